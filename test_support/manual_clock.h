// A task clock moved by hand, for any number of tasks sleeping and waiting on it: each step of
// a test runs exactly the cycles that fall due, whatever the machine's load.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "task/clock.h"

namespace tavix::test {

class ManualClock : public TaskClock {
  public:
    SteadyTime now() override;
    bool sleep_until(SteadyTime deadline, const std::stop_token& stop) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& changed,
                    SteadyTime deadline, const std::function<bool()>& ready,
                    const std::stop_token& stop) override;

    // Waits until at least `tasks` threads are blocked on the clock.
    void wait_for_sleep(std::size_t tasks = 1);
    // Waits until a thread is blocked on the clock with exactly this deadline.
    void wait_for_deadline(SteadyTime deadline);
    // Moves time forward by `step` and waits until every thread whose deadline that reached
    // has run and is blocked on the clock again.
    void advance(std::chrono::nanoseconds step);
    // advance(step) `count` times.
    void advance(std::chrono::nanoseconds step, int count);
    // Moves time forward without waiting for anyone (for a test that holds a task elsewhere).
    void jump(std::chrono::nanoseconds step);
    // The waiters on `changed` count as running until they block again, so that
    // wait_for_sleep() never takes a thread about to wake for one asleep.
    void notify_all(std::condition_variable_any& changed) override;

  private:
    struct Waiter {
        bool blocked = false;
        SteadyTime deadline{};
        std::uint64_t waits = 0;   // how many times it has blocked
        const void* on = nullptr;  // the condition it waits on
    };
    // Marks the calling thread blocked (once, until woken) or running.
    void set_blocked(bool blocked, SteadyTime deadline, const void* on = nullptr);
    template <class Condition>
    void wait_or_throw(std::unique_lock<std::mutex>& lock, Condition condition);

    std::mutex mutex_;
    std::condition_variable changed_;
    SteadyTime now_{std::chrono::hours(1)};
    std::map<std::thread::id, Waiter> waiters_;
};

}  // namespace tavix::test
