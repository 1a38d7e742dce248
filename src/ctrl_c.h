// The Ctrl-C handler: SIGINT, SIGTERM and SIGHUP end the process with status 255.
#pragma once

#include <system_error>

#include "task/process_end.h"

namespace tavix {

// Blocks the three signals in the calling thread, and so in every thread started after it, and
// waits for them on a thread of its own. Call before any other thread exists. Gives back the
// system's error when it cannot be set up.
std::error_code register_ctrl_c_handler();

}  // namespace tavix
