// What a failure of the ROS client means for the node.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ros1/error.h"

namespace tavix {

// A ROS failure is a crash, except while the client shuts down on request: then it is part of
// the shutdown, and the process ends as asked. The crash names the caller's location, as a
// crash at the call would.
[[noreturn]] void ros_failure(const std::string& error_debug, std::string_view context = {},
                              std::source_location where = std::source_location::current());

// The value of a ROS call's result; its error is a ROS failure, with `context` when given,
// located at the caller.
template <class T>
T ros_value(ros1::Result<T> result, std::string_view context = {},
            std::source_location where = std::source_location::current()) {
    if (auto* error = std::get_if<ros1::RosInterfaceError>(&result))
        ros_failure(error->debug(), context, where);
    return std::move(std::get<T>(result));
}

// A master that stopped answering during a step: as any ROS failure.
[[noreturn]] void master_failure(const ros1::RosInterfaceError& error);

// How long the end waits, after a shutdown request, for the client library to unregister.
inline constexpr std::chrono::seconds CLIENT_STOP_WAIT{2};

// Ends with the interrupt status once the client library has unregistered from the master (at
// most CLIENT_STOP_WAIT): roscpp reports the shutdown as soon as it begins, and ending then
// would leave the node's registrations on the master.
[[noreturn]] void end_after_shutdown_request();

}  // namespace tavix
