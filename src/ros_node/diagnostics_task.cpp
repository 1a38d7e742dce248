#include "ros_node/diagnostics_task.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

#include "console/log.h"
#include "diagnostics/diagnostics_publisher.h"
#include "health/health_statuses.h"
#include "ros1/error.h"
#include "ros1/master.h"
#include "ros1/node.h"
#include "ros1/registration.h"
#include "ros_node/registration_watch.h"
#include "ros_node/ros_failure.h"
#include "task/next_slot.h"

namespace tavix {
namespace {

class RosDiagnosticsSink : public DiagnosticsSink {
  public:
    explicit RosDiagnosticsSink(std::unique_ptr<diagnostics::DiagnosticsPublisher> publisher)
        : publisher_(std::move(publisher)) {}

    void publish(const diagnostics::HealthReport& report) override {
        ros_value(publisher_->publish(report));
    }

  private:
    std::unique_ptr<diagnostics::DiagnosticsPublisher> publisher_;
};

}  // namespace

void run_diagnostics_cycles(const std::string& interface_name, const SharedImu& device,
                            std::chrono::nanoseconds period, DiagnosticsSink& sink,
                            const DiagnosticsEnvironment& environment) {
    period = std::max<std::chrono::nanoseconds>(period, SHORTEST_DIAGNOSTICS_PERIOD);
    TaskClock& clock = environment.clock;
    ImuDevice snapshot;
    auto next = clock.now();
    for (;;) {
        device->with([&snapshot](const ImuDevice& d) { snapshot = d; });
        sink.publish(
            health_report(snapshot, environment.health.counts(), interface_name, clock.now()));
        next = next_slot_after(next, period, clock.now());
        if (!clock.sleep_until(next, environment.stop)) return;
    }
}

void run_diagnostics(const std::string& interface_name, SharedImu device, double period_s,
                     const DiagnosticsEnvironment& environment) {
    std::optional<RosDiagnosticsSink> sink;
    {
        ros1::MasterPhase phase("advertising /diagnostics", master_failure);
        ros_value(ros1::check_master());
        sink.emplace(ros_value(diagnostics::DiagnosticsPublisher::advertise()));
        ros_value(ros1::confirm_publisher("/diagnostics"));
    }
    // The parameter's rule keeps the seconds finite and at most an hour: they convert.
    const auto period =
        std::max<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(period_s)),
                                           SHORTEST_DIAGNOSTICS_PERIOD);
    // A master that does not answer is left to the lost-master path. A check held up longer
    // than the exchange's own limit (a name lookup that never ends) reads as no answer; only
    // the next check waits for it, never a report. The master knows the node as it should
    // while it lists it under this node's URI as the publisher of /diagnostics, the topic it
    // always has: a topic advertised on a new master (a first magnetic sample) makes the node
    // known there, and nothing else. Another node holding the name: a master that saw it
    // register shuts this one down; a new master never knew this one, and the node crashes
    // after three checks that said so.
    LinkHealth::Master& registrations = environment.health.master;
    TaskClock& clock = environment.clock;
    const ros1::NodeAddresses addresses = ros1::node_addresses();
    int held_by_another = 0;
    RegistrationWatch watch(
        clock, std::chrono::seconds(1), ros1::MASTER_PHASE_LIMIT,
        [&held_by_another]() -> std::optional<bool> {
            if (ros1::client_shut_down()) return std::nullopt;
            const auto standing = ros1::node_standing();
            if (std::holds_alternative<ros1::RosInterfaceError>(standing)) return std::nullopt;
            const auto held = std::get<ros1::NodeStanding>(standing);
            held_by_another = held == ros1::NodeStanding::Another ? held_by_another + 1 : 0;
            // The client library is never shut down by the node: a loud end, as for a refusal.
            if (held_by_another == 3)
                ros_failure(ros1::RosInterfaceError::ros_error(
                                "Client error: the ROS master at " + ros1::master_uri() +
                                " holds " + ros1::node_name() + " under another URI")
                                .debug());
            if (held != ros1::NodeStanding::Ours) return held == ros1::NodeStanding::Another;
            const auto listed = ros1::lists_publisher("/diagnostics");
            if (std::holds_alternative<ros1::RosInterfaceError>(listed)) return std::nullopt;
            return std::get<bool>(listed);
        },
        [&registrations, &clock, &addresses] {
            const auto done = ros_value(ros1::register_again(addresses));
            if (!done) return false;
            count_up(registrations.registered_again);
            registrations.registered_again_ns.store(clock.now().time_since_epoch().count(),
                                                    std::memory_order_relaxed);
            log(LogLevel::Info, "Registered again with the ROS master at " + ros1::master_uri() +
                                    ": " + std::to_string(done->topics) + " topics, " +
                                    std::to_string(done->services) + " services, " +
                                    std::to_string(done->params) + " parameters put back");
            return true;
        });
    run_diagnostics_cycles(interface_name, device, period, *sink, environment);
}

}  // namespace tavix
