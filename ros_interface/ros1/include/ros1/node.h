// Initialisation of the ROS client library under the node's name.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash_report/fatal.h"
#include "ros1/error.h"
#include "ros1/master.h"

namespace tavix::ros1 {

// The process's arguments, for the client library's remappings (__name:=, __ns:=, topic:=...).
// main hands them over before init_node runs.
void set_process_arguments(int argc, char** argv);

// The master address the client library will use: the last "__master:=" argument, else
// ROS_MASTER_URI; nothing when neither is given (the library then takes its default).
std::optional<std::string> master_address(const std::vector<std::string>& arguments);

// The client library's own rule for a master address: "http://" or "rosrpc://", then a host,
// ":" and a port. It stops the process with a breakpoint trap on any other address.
bool is_parseable_master_address(std::string_view address);

// Initialises the client library under the name, with no interrupt handling of its own, and
// registers with the master; fails at once (no endless retry) when the master address cannot
// be parsed or the master is unreachable, and crashes when it does not answer within
// MASTER_PHASE_LIMIT. A later call of the library to a master that refuses it gives up
// after 5 s.
Result<std::monostate> start_client(const std::string& node_name);

// Whether the client library was asked to shut down (a shutdown request through its API, or
// another node registering under the same name) and has stopped or is stopping.
bool client_shut_down();

// Waits until the client library has finished a shutdown it began (its unregistrations from
// the master done), at most `limit`.
void wait_for_client_stop(std::chrono::milliseconds limit);

// The start-up's answer to a master that does not answer: a crash with the error.
[[noreturn]] void crash_on_master_failure(const RosInterfaceError& error);

// Starts the client, then runs the loader and gives back its result. A loader that throws is
// a crash with the error's "JoinError::Panic(...)" form.
template <class T>
Result<T> init_node(const std::string& node_name,
                    std::function<Result<T>(const std::string&)> loader) {
    if (auto started = start_client(node_name); std::holds_alternative<RosInterfaceError>(started))
        return std::get<RosInterfaceError>(started);
    try {
        MasterPhase phase("reading the parameters", crash_on_master_failure);
        return loader(node_name);
    } catch (const std::exception& e) {
        // Fixed output, parsed by tools: the crash text carries this form.
        crash_report::crash_on_error(std::string("JoinError::Panic(") + e.what() + ")");
    }
}

}  // namespace tavix::ros1
