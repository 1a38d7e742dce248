// The node's start-up sequence.
#pragma once

#include <string_view>

#include "can/can_link.h"
#include "can/socketcan_link.h"
#include "version.h"

namespace tavix {

inline constexpr std::string_view NODE_NAME = "tavix_imu";
inline constexpr std::string_view DEFAULT_FRAME_NAME = "imu_frame";

// Chooses the console language (printing its line) and installs the crash hook for the whole
// process, with the program's name and version.
void install_crash_hook();

// Registers the Ctrl-C handler, installs the crash hook, starts ROS and loads the parameters,
// builds the shared records, starts the CAN handler on the interface `open` gives (its error
// frames read through `open_error_frames`) and the diagnostics, then waits for ever.
[[noreturn]] void node_main(int argc, char** argv, CanOpener open = open_socketcan,
                            CanOpener open_error_frames = open_socketcan_error_frames);

}  // namespace tavix
