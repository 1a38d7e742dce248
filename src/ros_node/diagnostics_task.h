// The diagnostics task: every "~diagnostic_period", the link's health on "/diagnostics".
#pragma once

#include <stop_token>
#include <string>

#include "imu/imu.h"
#include "imu/link_health.h"

namespace tavix {

// Advertises "/diagnostics" and publishes the health report every period, from the start:
// waiting for the IMU is worth seeing. Works on a snapshot of the record and a copy of the
// counts, so no lock is held while it publishes. Every ROS failure is a crash.
void run_diagnostics(const std::string& interface_name, SharedImu device, SharedLinkHealth health,
                     std::stop_token stop = {});

}  // namespace tavix
