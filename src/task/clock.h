// The time a task reads, sleeps and waits on: the steady clock in the node, a clock moved by
// hand in tests, so that what a task does in each cycle does not depend on how busy the
// machine is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "task/sleeper.h"

namespace tavix {

// Steady time: what tasks read, sleep on, wait for and measure ages with.
using SteadyTime = std::chrono::steady_clock::time_point;
// Real time: the realtime clock's readings, as the kernel stamps received frames with them and
// as message stamps carry them.
using RealTime = std::chrono::system_clock::time_point;

class TaskClock {
  public:
    virtual ~TaskClock() = default;
    virtual SteadyTime now() = 0;
    // Sleeps until the deadline; false when stop was asked.
    virtual bool sleep_until(SteadyTime deadline, const std::stop_token& stop) = 0;
    // Waits, `lock` held on entry and on return, until `ready()` holds, the deadline has passed
    // or stop was asked; gives ready()'s last answer. Whoever changes what `ready` reads does so
    // under the same mutex and notifies `changed`.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock,
                            std::condition_variable_any& changed, SteadyTime deadline,
                            const std::function<bool()>& ready, const std::stop_token& stop) = 0;
    // Wakes the waiters on `changed`; called with their mutex held. A clock moved by hand then
    // knows they run until they wait again.
    virtual void notify_all(std::condition_variable_any& changed) { changed.notify_all(); }
};

class SteadyTaskClock final : public TaskClock {
  public:
    SteadyTime now() override { return std::chrono::steady_clock::now(); }
    bool sleep_until(SteadyTime deadline, const std::stop_token& stop) override {
        return Sleeper(stop).until(deadline);
    }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& changed,
                    SteadyTime deadline, const std::function<bool()>& ready,
                    const std::stop_token& stop) override {
        return changed.wait_until(lock, stop, deadline, ready);
    }
};

// The one steady clock every task shares.
inline TaskClock& steady_task_clock() {
    static SteadyTaskClock clock;
    return clock;
}

}  // namespace tavix
