/*
 * Keeps a time that moves only when a test moves it, and for each thread a record of whether it is
 * blocked, until when and on what. Tasks block through wait_until or sleep_until; the test waits
 * until enough of them are blocked and then moves the time on. The clock's mutex is taken with the
 * caller's lock already held, so that order must be kept.
 */
#include "test_support/manual_clock.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tavix::test {
namespace {
// A waiter looks at its condition at least this often: a notification sent while it was
// between its check and its wait is never lost for longer.
constexpr auto RECHECK = std::chrono::milliseconds(1);
// A test that waits longer than this for a task to come back to the clock has hung.
constexpr auto HUNG = std::chrono::seconds(10);
}  // namespace

SteadyTime ManualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::set_blocked(bool blocked, SteadyTime deadline, const void* on) {
    std::lock_guard lock(mutex_);
    Waiter& w = waiters_[std::this_thread::get_id()];
    // Rechecks within one wait end here, so the count rises only when a thread blocks anew, which
    // is what advance looks for.
    if (blocked == w.blocked) return;
    if (blocked) ++w.waits;
    w.blocked = blocked;
    w.deadline = deadline;
    w.on = on;
    changed_.notify_all();
}

void ManualClock::notify_all(std::condition_variable_any& changed) {
    {
        std::lock_guard lock(mutex_);
        // The mark is cleared before the thread wakes, so wait_for_sleep cannot take a notified
        // task for an idle one before it has run.
        for (auto& [id, w] : waiters_)
            if (w.blocked && w.on == &changed) w.blocked = false;
        changed_.notify_all();
    }
    changed.notify_all();
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock,
                             std::condition_variable_any& changed, SteadyTime deadline,
                             const std::function<bool()>& ready, const std::stop_token& stop) {
    for (;;) {
        // Checked and marked with the caller's lock held, so that a waking() in between is
        // impossible.
        const bool is_ready = ready();
        if (is_ready || stop.stop_requested() || now() >= deadline) {
            set_blocked(false, deadline);
            // A condition that holds is reported as true even at the deadline or after a stop.
            return is_ready;
        }
        set_blocked(true, deadline, &changed);
        changed.wait_for(lock, RECHECK);
    }
}

bool ManualClock::sleep_until(SteadyTime deadline, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    wait_until(
        lock, never, deadline, [] { return false; }, stop);
    return !stop.stop_requested();
}

template <class Condition>
void ManualClock::wait_or_throw(std::unique_lock<std::mutex>& lock, Condition condition) {
    if (changed_.wait_for(lock, HUNG, condition)) return;
    std::string waiting;
    for (const auto& [id, w] : waiters_) {
        if (!w.blocked) continue;
        waiting +=
            " " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::microseconds>(w.deadline - now_).count()) +
            " us";
    }
    throw std::runtime_error(
        "ManualClock: a task did not come back to the clock; blocked until (from now):" +
        (waiting.empty() ? std::string(" none") : waiting));
}

void ManualClock::wait_for_sleep(std::size_t tasks) {
    std::unique_lock lock(mutex_);
    wait_or_throw(lock, [&] {
        std::size_t blocked = 0;
        for (const auto& [id, w] : waiters_) blocked += w.blocked;
        return blocked >= tasks;
    });
}

void ManualClock::wait_for_deadline(SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    wait_or_throw(lock, [&] {
        for (const auto& [id, w] : waiters_)
            if (w.blocked && w.deadline == deadline) return true;
        return false;
    });
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    std::unique_lock lock(mutex_);
    now_ += step;
    // Each due thread is noted with its wait count. If that was 7, the step ends once the thread
    // is blocked again with 8 or more; a 7 means it has not woken yet. A due thread that ends
    // instead never blocks again, and the wait throws after the HUNG limit.
    std::vector<std::pair<std::thread::id, std::uint64_t>> due;
    for (const auto& [id, w] : waiters_)
        if (w.blocked && w.deadline <= now_) due.emplace_back(id, w.waits);
    wait_or_throw(lock, [&] {
        for (const auto& [id, waits] : due) {
            const Waiter& w = waiters_[id];
            if (!w.blocked || w.waits == waits) return false;
        }
        return true;
    });
}

void ManualClock::advance(std::chrono::nanoseconds step, int count) {
    for (int i = 0; i < count; ++i) advance(step);
}

// Does not wait for the tasks that come due, so it also works when one will not return to the
// clock. They notice the new time at their next recheck.
void ManualClock::jump(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
}

}  // namespace tavix::test
