// Initialisation of the ROS client library under the node's name.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "crash_report/fatal.h"
#include "ros1/error.h"

namespace tavix::ros1 {

// The process's arguments, for the client library's remappings (__name:=, __ns:=, topic:=...).
// main hands them over before init_node runs.
void set_process_arguments(int argc, char** argv);

// Initialises the client library under the name, with no interrupt handling of its own, and
// registers with the master; fails at once (no endless retry) when the master is unreachable.
Result<std::monostate> start_client(const std::string& node_name);

// Starts the client, then runs the loader and gives back its result. A loader that throws is
// a crash with the error's "JoinError::Panic(...)" form.
template <class T>
Result<T> init_node(const std::string& node_name,
                    std::function<Result<T>(const std::string&)> loader) {
    if (auto started = start_client(node_name); std::holds_alternative<RosInterfaceError>(started))
        return std::get<RosInterfaceError>(started);
    try {
        return loader(node_name);
    } catch (const std::exception& e) {
        crash_report::crash_on_error(std::string("JoinError::Panic(") + e.what() + ")");
    }
}

}  // namespace tavix::ros1
