// What a failure of the ROS client means for the node.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace tavix {

// A ROS failure is a crash, except while the client shuts down on request: then it is part of
// the shutdown, and the process ends as asked. The crash names the caller's location, as a
// crash at the call would.
[[noreturn]] void ros_failure(const std::string& error_debug, std::string_view context = {},
                              std::source_location where = std::source_location::current());

}  // namespace tavix
