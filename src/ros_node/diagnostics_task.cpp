#include "ros_node/diagnostics_task.h"

#include <algorithm>
#include <chrono>

#include "diagnostics/diagnostics_publisher.h"
#include "health/health_statuses.h"
#include "ros1/error.h"
#include "ros1/master.h"
#include "ros_node/ros_failure.h"
#include "task/sleeper.h"

namespace tavix {

void run_diagnostics(const std::string& interface_name, SharedImu device,
                     const DiagnosticsEnvironment& environment) {
    std::string error;
    std::unique_ptr<diagnostics::DiagnosticsPublisher> publisher;
    {
        ros1::MasterPhase phase("advertising /diagnostics", master_failure);
        if (auto reached = ros1::check_master();
            auto* e = std::get_if<ros1::RosInterfaceError>(&reached))
            ros_failure(e->debug());
        publisher = diagnostics::DiagnosticsPublisher::advertise(error);
        if (!publisher) ros_failure(ros1::RosInterfaceError::ros_error(error).debug());
        if (auto listed = ros1::confirm_publisher("/diagnostics");
            auto* e = std::get_if<ros1::RosInterfaceError>(&listed))
            ros_failure(e->debug());
    }
    // A period of zero or less would publish without pause.
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::max(publisher->period(), 0.01)));
    Sleeper sleeper(environment.stop);
    ImuDevice snapshot;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        device->with([&snapshot](const ImuDevice& d) { snapshot = d; });
        const auto report = health_report(snapshot, environment.health.counts(), interface_name,
                                          std::chrono::steady_clock::now());
        if (!publisher->publish(report, error))
            ros_failure(ros1::RosInterfaceError::ros_error(error).debug());
        // A master started again knows nothing of this node, and the client library never
        // registers again: end as for a registration the master does not list, so that a
        // respawn registers anew. A master that does not answer is left to the lost-master path.
        if (auto known = ros1::knows_this_node();
            std::holds_alternative<bool>(known) && !std::get<bool>(known))
            ros_failure(ros1::not_listed("/diagnostics").debug());
        next += period;
        if (!sleeper.until(next)) return;
    }
}

}  // namespace tavix
