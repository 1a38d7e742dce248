/*
 * Decides how the process ends when ROS fails: as a requested end if the client is already
 * shutting down, otherwise as a crash.
 */
#include "ros_node/ros_failure.h"

#include "crash_report/fatal.h"
#include "ros1/node.h"
#include "task/process_end.h"

namespace tavix {

void ros_failure(const std::string& error_debug, std::string_view context,
                 std::source_location where) {
    if (ros1::client_shut_down()) end_after_shutdown_request();
    if (context.empty()) crash_report::crash_on_error(error_debug, where);
    crash_report::crash_with(context, error_debug, where);
}

void master_failure(const ros1::RosInterfaceError& error) {
    // No location is passed on, so the crash names this call.
    ros_failure(error.debug());
}

void end_after_shutdown_request() {
    ros1::wait_for_client_stop(CLIENT_STOP_WAIT);
    end_as_asked();
}

}  // namespace tavix
