#include "ros1/node.h"

#include <ros/init.h>
#include <ros/master.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ros1/master.h"

namespace tavix::ros1 {
namespace {
std::vector<std::string> g_arguments;
// The library forgets that it was started once it has shut down.
std::atomic<bool> g_started{false};
}  // namespace

void set_process_arguments(int argc, char** argv) {
    g_arguments.assign(argv, argv + argc);
}

std::optional<std::string> master_address(const std::vector<std::string>& arguments) {
    constexpr std::string_view REMAP = "__master:=";
    std::optional<std::string> address;
    for (const std::string& a : arguments)
        if (a.starts_with(REMAP)) address = a.substr(REMAP.size());
    if (address) return address;
    if (const char* env = std::getenv("ROS_MASTER_URI")) return std::string(env);
    return std::nullopt;
}

bool is_parseable_master_address(std::string_view address) {
    // Without one of the two schemes the library takes no host at all, and fails.
    for (std::string_view scheme : {"http://", "rosrpc://"}) {
        if (address.starts_with(scheme))
            return address.substr(scheme.size()).find(':') != std::string_view::npos;
    }
    return false;
}

Result<std::monostate> start_client(const std::string& node_name) {
    try {
        std::vector<std::string> arguments = g_arguments;
        if (arguments.empty()) arguments.push_back(node_name);
        if (const auto address = master_address(arguments);
            address && !is_parseable_master_address(*address)) {
            return RosInterfaceError::ros_error("Client error: the ROS master address [" +
                                                *address + "] is not of the form http://host:port");
        }
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        int argc = static_cast<int>(argv.size());
        ros::init(argc, argv.data(), node_name, ros::init_options::NoSigintHandler);
        // Starting asks the master for parameters and registers /rosout and the logger services.
        MasterPhase phase("starting the client", crash_on_master_failure);
        if (auto reached = check_master(); std::holds_alternative<RosInterfaceError>(reached))
            return std::get<RosInterfaceError>(reached);
        // Without a limit the library retries every call to a lost master for ever.
        ros::master::setRetryTimeout(ros::WallDuration(5.0));
        ros::start();
        g_started = true;
    } catch (const std::exception& e) {
        return RosInterfaceError::ros_error(e.what());
    }
    return std::monostate{};
}

bool client_shut_down() {
    return g_started && (!ros::ok() || ros::isShuttingDown());
}

void wait_for_client_stop(std::chrono::milliseconds limit) {
    // The library unregisters from the master before it reports that it is no longer ok.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ros::ok() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void crash_on_master_failure(const RosInterfaceError& error) {
    crash_report::crash_on_error(error.debug());
}

}  // namespace tavix::ros1
