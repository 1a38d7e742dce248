// The diagnostics task: every "~diagnostic_period", the link's health on "/diagnostics".
#pragma once

#include <stop_token>
#include <string>

#include "health/link_health.h"
#include "imu/imu.h"

namespace tavix {

// Advertises "/diagnostics" and publishes the health report every period, from the start:
// waiting for the IMU is worth seeing. Works on a snapshot of the record and a copy of the
// counts, so no lock is held while it publishes. Every ROS failure is a crash.
struct DiagnosticsEnvironment {
    LinkHealth& health;
    std::stop_token stop;  // never asked in the node
};

void run_diagnostics(const std::string& interface_name, SharedImu device,
                     const DiagnosticsEnvironment& environment);

}  // namespace tavix
