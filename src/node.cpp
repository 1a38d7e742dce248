/*
 * Brings the process up in a fixed order and then parks the main thread. The crash hook and the
 * log route come before ROS and the parameters, so a failure in those later steps already has them
 * to report through. The parameters become one settings record, one device record and one set of
 * health counts, which the two worker threads work from. After that the main thread only polls for
 * a ROS shutdown and ends the process when it sees one.
 */
#include "node.h"

#include <chrono>
#include <thread>

#include "can/can_handler.h"
#include "can/controller_state.h"
#include "can/socketcan_link.h"
#include "console/console.h"
#include "console/log.h"
#include "console/messages.h"
#include "crash_report/debug_form.h"
#include "crash_report/fatal.h"
#include "crash_report/hook.h"
#include "ctrl_c.h"
#include "imu/imu.h"
#include "ros1/node.h"
#include "ros_node/diagnostics_task.h"
#include "ros_node/parameters.h"
#include "ros_node/ros_failure.h"
#include "ros_node/ros_handler.h"
#include "ros_node/ros_log.h"
#include "task/thread_name.h"

namespace tavix {

void install_crash_hook() {
    std::string language = select_language();
    crash_report::install_hook(
        {std::string(NODE_NAME), std::string(NODE_VERSION), std::move(language)});
}

BusAccess real_bus() {
    return {open_socketcan, open_socketcan_error_frames, query_controller};
}

void node_main(int argc, char** argv, const BusAccess& bus) {
    if (const std::error_code error = register_ctrl_c_handler())
        crash_report::crash_with("Error setting Ctrl-C handler",
                                 "System(" + crash_report::debug_os_error(error.value()) + ")");
    install_crash_hook();
    route_log_through_rosconsole();

    write_stdout_line("");
    print_colored(translate("ros-init-start"), "green");
    // The arguments have to be handed over before init_node. load_params goes along as a callback,
    // and ros_value either takes the Params out of the result or crashes on the error.
    ros1::set_process_arguments(argc, argv);
    const Params params = ros_value(ros1::init_node<Params>(std::string(NODE_NAME), load_params));
    print_colored(translate("ros-init-finish"), "green");
    write_stdout_line("");
    log(LogLevel::Info, "Loaded param " + params.debug());
    if (const std::string set = params.private_params_text(); !set.empty())
        log(LogLevel::Info, "Loaded private params { " + set + " }");
    write_stdout_line("");

    // From here on an unset id and an id set to 0 are the same: both reach new_imu_device as 0.
    const std::int64_t type_id = params.specify_id_type.value_or(0);
    const std::int64_t number = params.specify_id_number.value_or(0);
    const std::string frame_name = params.frame_name.value_or(std::string(DEFAULT_FRAME_NAME));
    SharedSettings settings = make_shared_record(DeviceSettings{});
    SharedImu device = make_shared_record(new_imu_device(type_id, number, frame_name));
    // Locals of a function that never returns: they outlive every task, even while the
    // process exits.
    LinkHealth health;
    // Stored before either thread starts, so neither can see the flags' defaults in place of the
    // configured stamp source.
    health.publishing.reception_stamps.store(params.message_options.reception_stamp);
    health.publishing.imu_clock_stamps.store(params.message_options.imu_clock_stamp);
    TaskClock& clock = steady_task_clock();
    SnapshotGate gate(clock);
    // The empty stop token has no stop state behind it, so the tasks' waits never end by a stop
    // request.
    const TaskEnvironments environments = task_environments({.bus = bus,
                                                             .clock = clock,
                                                             .health = health,
                                                             .gate = gate,
                                                             .options = params.message_options,
                                                             .stop = {}},
                                                            run_ros_publisher);
    // The thread owns copies of the interface name and the environment, and shares the device and
    // settings records through their handles. It is detached: nothing joins it, and it ends with
    // the process.
    std::thread([device_name = params.can_device, device, settings,
                 environment = environments.can_handler] {
        name_this_thread("can_receive");
        run_can_handler(device_name, device, settings, environment);
    }).detach();
    std::thread([device_name = params.can_device, device, period = params.diagnostic_period,
                 environment = environments.diagnostics] {
        name_this_thread("diagnostics");
        run_diagnostics(device_name, device, period, environment);
    }).detach();

    // A ROS shutdown request (rosnode kill, another node taking the name) stops the client but
    // not the process: end as Ctrl-C does, rather than live on mute.
    while (!ros1::client_shut_down()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // node_main is [[noreturn]], so this call must end the process; coming back from it would be
    // undefined behaviour.
    end_after_shutdown_request();
}

}  // namespace tavix
