// A task clock moved by hand, for one task sleeping on it: each step of the test runs exactly
// the task's cycles that fall due, whatever the machine's load.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "task/clock.h"

namespace tavix::test {

class ManualClock : public TaskClock {
  public:
    time_point now() override;
    bool sleep_until(time_point deadline, const std::stop_token& stop) override;

    // Waits until the task sleeps.
    void wait_for_sleep();
    // Waits until the task sleeps, moves time forward by `step` and, when that wakes the task,
    // waits until it has run its cycle and sleeps again.
    void advance(std::chrono::nanoseconds step);
    // advance(step) `count` times.
    void advance(std::chrono::nanoseconds step, int count);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    time_point now_{std::chrono::hours(1)};
    bool sleeping_ = false;
    time_point wake_at_{};
    std::uint64_t sleeps_ = 0;
};

}  // namespace tavix::test
