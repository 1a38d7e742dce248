#include "ros1/node.h"

#include <ros/init.h>
#include <ros/master.h>

#include <string>
#include <vector>

namespace tavix::ros1 {
namespace {
std::vector<std::string> g_arguments;
}  // namespace

void set_process_arguments(int argc, char** argv) {
    g_arguments.assign(argv, argv + argc);
}

Result<std::monostate> start_client(const std::string& node_name) {
    try {
        std::vector<std::string> arguments = g_arguments;
        if (arguments.empty()) arguments.push_back(node_name);
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        int argc = static_cast<int>(argv.size());
        ros::init(argc, argv.data(), node_name, ros::init_options::NoSigintHandler);
        if (!ros::master::check()) {
            return RosInterfaceError::ros_error("Client error: the ROS master at " +
                                                ros::master::getURI() + " cannot be reached");
        }
        ros::start();
    } catch (const std::exception& e) {
        return RosInterfaceError::ros_error(e.what());
    }
    return std::monostate{};
}

}  // namespace tavix::ros1
