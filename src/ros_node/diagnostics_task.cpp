#include "ros_node/diagnostics_task.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

#include "diagnostics/diagnostics_publisher.h"
#include "health/health_statuses.h"
#include "ros1/error.h"
#include "ros1/master.h"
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

    // A master started again knows nothing of this node, and the client library never
    // registers again: end, so that a respawn registers anew.
    void forgotten() override { ros_failure(ros1::forgotten().debug()); }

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
        if (environment.registration &&
            environment.registration->verdict() == RegistrationWatch::Verdict::Forgotten)
            sink.forgotten();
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
    // the next check waits for it, never a report.
    RegistrationWatch registration(environment.clock, period, ros1::MASTER_PHASE_LIMIT, [] {
        const auto known = ros1::knows_this_node();
        return std::holds_alternative<bool>(known) ? std::optional(std::get<bool>(known))
                                                   : std::nullopt;
    });
    DiagnosticsEnvironment with_registration = environment;
    with_registration.registration = &registration;
    run_diagnostics_cycles(interface_name, device, period, *sink, with_registration);
}

}  // namespace tavix
