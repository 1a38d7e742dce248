// The Ctrl-C handler: SIGINT, SIGTERM and SIGHUP end the process with status 255.
#pragma once

#include <optional>
#include <string>

namespace tavix {

inline constexpr int INTERRUPT_EXIT_STATUS = 255;

// Blocks the three signals in the calling thread, and so in every thread started after it, and
// waits for them on a thread of its own. Call before any other thread exists. Gives back the
// error's debug form when it cannot be set up.
std::optional<std::string> register_ctrl_c_handler();

}  // namespace tavix
