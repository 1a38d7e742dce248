// The diagnostics task: every "~diagnostic_period", the link's health on "/diagnostics".
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "diagnostics/health_report.h"
#include "health/link_health.h"
#include "imu/imu.h"
#include "task/clock.h"

namespace tavix {

// Where the diagnostics cycles' reports go.
class DiagnosticsSink {
  public:
    virtual ~DiagnosticsSink() = default;
    virtual void publish(const diagnostics::HealthReport& report) = 0;
};

struct DiagnosticsEnvironment {
    TaskClock& clock;  // the cycles' time, and the "now" the IMU's silence is measured to
    // Read by the cycles; the registration watch beside them writes its own group.
    LinkHealth& health;
    std::stop_token stop;  // never asked in the node
};

// A period of zero or less would publish without pause: the cycles keep at least this one.
inline constexpr std::chrono::milliseconds SHORTEST_DIAGNOSTICS_PERIOD{10};

// One report at the start, then one every period on the clock's schedule: a late cycle runs
// once, and the next at the schedule's next slot after it, never a burst of the missed ones.
// Works on a snapshot of the record and a copy of the counts, so no lock is held while the sink
// publishes. Runs until stop is asked.
void run_diagnostics_cycles(const std::string& interface_name, const SharedImu& device,
                            std::chrono::nanoseconds period, DiagnosticsSink& sink,
                            const DiagnosticsEnvironment& environment);

// Advertises "/diagnostics" and runs the cycles from the start (waiting for the IMU is worth
// seeing), every `period_s` seconds (~diagnostic_period as its rule took it). Beside them, once
// a second, a RegistrationWatch asks the master whether it still knows this node: a master started
// again does not, and is given the node's registrations and the parameters it read, so that
// /imu_data reaches its subscribers. Every ROS failure is a crash, and so is a master that refuses
// the registrations.
void run_diagnostics(const std::string& interface_name, SharedImu device, double period_s,
                     const DiagnosticsEnvironment& environment);

}  // namespace tavix
