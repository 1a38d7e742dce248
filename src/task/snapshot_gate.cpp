#include "task/snapshot_gate.h"

namespace tavix {

void SnapshotGate::start(time_point first_tick, std::chrono::nanoseconds period,
                         std::chrono::nanoseconds margin, std::chrono::nanoseconds hold_limit) {
    std::lock_guard lock(mutex_);
    first_tick_ = first_tick;
    period_ = period;
    margin_ = margin;
    hold_limit_ = hold_limit;
    open_until_ns_.store((first_tick - margin).time_since_epoch().count(),
                         std::memory_order_release);
    clock_.notify_all(changed_);
}

SnapshotGate::Drain SnapshotGate::wait_for_drain(time_point tick, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    const time_point cut = tick - margin_;
    // A reader holding a frame for a snapshot has drained what it can.
    const auto drained = [&] { return drained_ >= cut || parked_ || asked_; };
    if (drained()) return Drain::Ready;
    const time_point bound = clock_.now() + period_ / 2;
    if (clock_.wait_until(lock, changed_, bound, drained, stop)) return Drain::Waited;
    return stop.stop_requested() ? Drain::Stopped : Drain::GivenUp;
}

SnapshotGate::Wake SnapshotGate::sleep_until_tick(time_point tick, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (clock_.wait_until(
            lock, changed_, tick, [this] { return asked_; }, stop))
        return Wake::SnapshotAsked;
    return stop.stop_requested() ? Wake::Stopped : Wake::Tick;
}

void SnapshotGate::snapshot_taken(std::optional<time_point> tick) {
    std::lock_guard lock(mutex_);
    ++snapshots_;
    if (tick && (!last_tick_taken_ || *tick > *last_tick_taken_)) {
        last_tick_taken_ = tick;
        if (asks_left_.load(std::memory_order_relaxed) < ASK_BUDGET)
            asks_left_.fetch_add(1, std::memory_order_relaxed);
        open_until_ns_.store((*tick + period_ - margin_).time_since_epoch().count(),
                             std::memory_order_release);
    }
    asked_ = false;
    clock_.notify_all(changed_);
}

std::optional<SnapshotGate::time_point> SnapshotGate::next_cut_after(time_point now) const {
    std::lock_guard lock(mutex_);
    if (period_ <= std::chrono::nanoseconds::zero()) return std::nullopt;
    const auto first_cut = first_tick_ - margin_;
    if (now < first_cut) return first_cut;
    return first_cut + ((now - first_cut) / period_ + 1) * period_;
}

void SnapshotGate::drained_through(time_point time) {
    std::lock_guard lock(mutex_);
    if (time <= drained_) return;
    drained_ = time;
    clock_.notify_all(changed_);
}

void SnapshotGate::set_parked(bool parked) {
    std::lock_guard lock(mutex_);
    if (parked_ == parked) return;
    parked_ = parked;
    clock_.notify_all(changed_);
}

bool SnapshotGate::wait_for_the_tick_before(time_point received, const std::stop_token& stop) {
    // Most frames arrive before the next cut: no lock for them.
    if (received.time_since_epoch().count() < open_until_ns_.load(std::memory_order_acquire))
        return true;
    std::unique_lock lock(mutex_);
    if (period_ <= std::chrono::nanoseconds::zero()) return true;
    const time_point first_cut = first_tick_ - margin_;
    if (received < first_cut) return true;
    const time_point tick = first_tick_ + (received - first_cut) / period_ * period_;
    const auto taken = [&] { return last_tick_taken_ && *last_tick_taken_ >= tick; };
    if (taken()) return true;
    // Everything before this frame is in the record: the tick need not wait for the reader.
    if (received > drained_) {
        drained_ = received;
        clock_.notify_all(changed_);
    }
    if (given_up_at_ == snapshots_) return true;
    if (clock_.wait_until(lock, changed_, clock_.now() + hold_limit_, taken, stop) ||
        stop.stop_requested())
        return true;
    given_up_at_ = snapshots_;
    return false;
}

SnapshotGate::Hold SnapshotGate::ask_for_snapshot(const std::stop_token& stop) {
    // An IMU faster than the ticks comes here for most of its frames: no lock for them.
    if (asks_left_.load(std::memory_order_relaxed) == 0) return Hold::Refused;
    std::unique_lock lock(mutex_);
    if (period_ <= std::chrono::nanoseconds::zero()) return Hold::Skipped;
    if (given_up_at_ == snapshots_) return Hold::Skipped;
    if (asks_left_.load(std::memory_order_relaxed) == 0) return Hold::Refused;
    asks_left_.fetch_sub(1, std::memory_order_relaxed);
    const std::uint64_t before = snapshots_;
    asked_ = true;
    clock_.notify_all(changed_);
    const bool taken = clock_.wait_until(
        lock, changed_, clock_.now() + hold_limit_, [&] { return snapshots_ != before; }, stop);
    asked_ = false;
    if (taken) return Hold::Taken;
    if (stop.stop_requested()) return Hold::Skipped;
    given_up_at_ = snapshots_;
    return Hold::GivenUp;
}

}  // namespace tavix
