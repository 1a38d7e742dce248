// The link watch: the CAN controller's error frames, read on a socket of their own so the data
// socket sees exactly the IMU's frames; the state and error counters a real controller reports;
// and the data link's receive counts, summed over every socket it had. All of it goes into the
// link health record for the diagnostics.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "can/controller_state.h"
#include "can/link_slot.h"
#include "can/timings.h"
#include "health/link_health.h"
#include "task/clock.h"

namespace tavix {

using ControllerQuery = std::function<ControllerStatus(const std::string& interface_name)>;

struct LinkWatchEnvironment {
    CanOpener open_error_frames;  // open_socketcan_error_frames in the node
    ControllerQuery query;        // query_controller in the node
    CanTimings timings;
    TaskClock& clock;  // the cycles' time; the error link waits for frames on its own
    LinkHealth& health;
    std::stop_token stop;
};

// Runs until stop is asked. An error-frame socket that cannot be opened, or whose interface is
// removed, is tried again every cycle; meanwhile the record says why it cannot read.
void watch_link(const std::string& interface_name, std::shared_ptr<LinkSlot> data_link,
                const LinkWatchEnvironment& environment);

}  // namespace tavix
