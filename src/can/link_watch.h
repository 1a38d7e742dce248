// The link watch: the CAN controller's error frames, read on a socket of their own so the data
// socket sees exactly the IMU's frames; the state and error counters a real controller reports;
// and the data link's receive counts, summed over every socket it had. All of it goes into the
// link health record for the diagnostics.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "can/can_link.h"
#include "can/controller_state.h"
#include "can/timings.h"
#include "imu/link_health.h"

namespace tavix {

using ControllerQuery = std::function<ControllerStatus(const std::string& interface_name)>;

struct LinkWatchEnvironment {
    CanOpener open_error_frames;
    ControllerQuery query = query_controller;
    CanTimings timings;
    std::stop_token stop;
};

// Runs until stop is asked. An error-frame socket that cannot be opened, or whose interface is
// removed, is tried again every cycle; meanwhile the record says why it cannot read.
void watch_link(const std::string& interface_name, std::shared_ptr<LinkSlot> data_link,
                LinkHealth& health, const LinkWatchEnvironment& environment);

}  // namespace tavix
