// The CAN side's time limits. The defaults are the node's; tests run the same code on a
// faster clock.
#pragma once

#include <chrono>

#include "health/link_health.h"

namespace tavix {

struct CanTimings {
    std::chrono::nanoseconds discovery_limit = std::chrono::seconds(3);
    std::chrono::nanoseconds receive_limit = std::chrono::seconds(1);
    std::chrono::nanoseconds supervision_cycle = std::chrono::milliseconds(100);
    std::chrono::nanoseconds offline_after = LinkHealth::OFFLINE_AFTER;
    // How often a removed interface is looked for again.
    std::chrono::nanoseconds reopen_interval = std::chrono::milliseconds(100);
    // How often the link watch refreshes the counts and asks the controller for its state.
    std::chrono::nanoseconds watch_cycle = std::chrono::milliseconds(250);
};

}  // namespace tavix
