// The four statuses of "/diagnostics" worked out from plain values: a snapshot of the IMU
// record, the link's counts and the time now.
#pragma once

#include <chrono>
#include <string>

#include "diagnostics/health_report.h"
#include "health/link_health.h"
#include "imu/imu.h"

namespace tavix {

// "CAN link": WARN until the IMU is first heard, OK while it is heard, ERROR once it has been
// silent for `offline_after`. "/imu_data" follows the link until data flows, then the rate
// check decides. "CAN bus" comes from the controller's own state where it reports one, else
// from the error frames; "Magnetometer" from the IMU's error code, or says the IMU is offline.
diagnostics::HealthReport health_report(
    const ImuDevice& device, const LinkHealthCounts& counts, const std::string& interface_name,
    SteadyTime now, std::chrono::nanoseconds offline_after = LinkHealth::OFFLINE_AFTER);

}  // namespace tavix
