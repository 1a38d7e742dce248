// The node's start-up sequence.
#pragma once

#include <string_view>

#include "task_wiring.h"
#include "version.h"

namespace tavix {

inline constexpr std::string_view NODE_NAME = "tavix_imu";
inline constexpr std::string_view DEFAULT_FRAME_NAME = "imu_frame";

// Chooses the console language (printing its line) and installs the crash hook for the whole
// process, with the program's name and version.
void install_crash_hook();

// SocketCAN and rtnetlink.
BusAccess real_bus();

// Registers the Ctrl-C handler, installs the crash hook, starts ROS and loads the parameters,
// builds the shared records, starts the CAN handler on the interface `bus` opens and the
// diagnostics, then waits for ever.
[[noreturn]] void node_main(int argc, char** argv, const BusAccess& bus);

}  // namespace tavix
