// The time a periodic task reads and sleeps on: the steady clock in the node, a clock moved by
// hand in tests, so that what a task does in each cycle does not depend on how busy the
// machine is.
#pragma once

#include <chrono>
#include <stop_token>

#include "task/sleeper.h"

namespace tavix {

class TaskClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~TaskClock() = default;
    virtual time_point now() = 0;
    // Sleeps until the deadline; false when stop was asked.
    virtual bool sleep_until(time_point deadline, const std::stop_token& stop) = 0;
};

class SteadyTaskClock final : public TaskClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    bool sleep_until(time_point deadline, const std::stop_token& stop) override {
        return Sleeper(stop).until(deadline);
    }
};

// The one steady clock every task shares.
inline TaskClock& steady_task_clock() {
    static SteadyTaskClock clock;
    return clock;
}

}  // namespace tavix
