// When the publishing task takes its snapshots, shared with the receive task: tick k is due
// k periods after the first. The receive task drains its socket just before each tick, so one
// wake-up takes a whole cycle's frames and all of them make that tick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "imu/imu.h"

namespace tavix {

class PublishSchedule {
  public:
    void start(MonotonicTime first_tick, std::chrono::nanoseconds period) {
        first_ns_.store(first_tick.time_since_epoch().count(), std::memory_order_relaxed);
        period_ns_.store(period.count(), std::memory_order_release);
    }

    // The first tick after `now`; nothing before the schedule has started.
    std::optional<MonotonicTime> next_tick_after(MonotonicTime now) const {
        const std::int64_t period = period_ns_.load(std::memory_order_acquire);
        if (period <= 0) return std::nullopt;
        const std::int64_t first = first_ns_.load(std::memory_order_relaxed);
        const std::int64_t t = now.time_since_epoch().count();
        const std::int64_t next = t < first ? first : first + ((t - first) / period + 1) * period;
        return MonotonicTime(std::chrono::nanoseconds(next));
    }

  private:
    std::atomic<std::int64_t> first_ns_{0};
    std::atomic<std::int64_t> period_ns_{0};
};

}  // namespace tavix
