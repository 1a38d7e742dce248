#include "test_support/manual_clock.h"

namespace tavix::test {

TaskClock::time_point ManualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualClock::sleep_until(time_point deadline, const std::stop_token& stop) {
    // Registered before the lock is taken: a stop already asked runs the callback right here.
    std::stop_callback on_stop(stop, [this] {
        std::lock_guard inner(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    sleeping_ = true;
    wake_at_ = deadline;
    ++sleeps_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= deadline || stop.stop_requested(); });
    sleeping_ = false;
    return !stop.stop_requested();
}

void ManualClock::wait_for_sleep() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return sleeping_; });
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return sleeping_; });
    now_ += step;
    if (now_ < wake_at_) return;
    const std::uint64_t slept = sleeps_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return sleeps_ != slept; });
}

void ManualClock::advance(std::chrono::nanoseconds step, int count) {
    for (int i = 0; i < count; ++i) advance(step);
}

}  // namespace tavix::test
