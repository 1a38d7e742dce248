// Logs one record through rosconsole, for the routing tests to read its console line.
#include "console/log.h"
#include "ros_node/ros_log.h"

int main() {
    tavix::route_log_through_rosconsole();
    tavix::log(tavix::LogLevel::Info, "Loaded param Params { can_device: \"can0\" }");
    tavix::log(tavix::LogLevel::Info, "设备已上线");
    tavix::log(tavix::LogLevel::Warn, "warned");
    return 0;
}
