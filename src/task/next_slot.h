// Where a periodic task runs next after a late cycle: once, and then on its own schedule, never
// a burst of the slots it missed.
#pragma once

#include <chrono>

#include "task/clock.h"

namespace tavix {

// The first slot of the schedule `slot` + k × `period` (k ≥ 1) that lies after `now`.
inline SteadyTime next_slot_after(SteadyTime slot, std::chrono::nanoseconds period,
                                  SteadyTime now) {
    const SteadyTime next = slot + period;
    if (next > now) return next;
    return next + period * ((now - next) / period + 1);
}

}  // namespace tavix
