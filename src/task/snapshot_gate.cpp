/*
 * Two tasks meet here under one mutex: one raises the drained mark or the parked flag, the other
 * waits until either satisfies the open cut. Taking that snapshot shifts the two fixed cuts
 * forward. Before `start` there is no phase, so completion times are dropped.
 */
#include "task/snapshot_gate.h"

namespace tavix {

void SnapshotGate::start(SteadyTime first_cut, std::chrono::nanoseconds period) {
    std::lock_guard lock(mutex_);
    phase_.emplace(period);
    period_ = period;
    open_cut_ = first_cut;
    following_cut_ = phase_->next_cut(first_cut);
    clock_.notify_all(changed_);
}

SteadyTime SnapshotGate::open_cut() const {
    std::lock_guard lock(mutex_);
    return open_cut_;
}

SnapshotGate::Drain SnapshotGate::wait_for_drain(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    const SteadyTime cut = open_cut_;
    const auto drained = [&] { return drained_ >= cut || parked_; };
    if (drained()) return Drain::Ready;
    const SteadyTime bound = clock_.now() + period_ / 2;
    // The predicate's answer comes first, so a drain seen at the deadline or during a stop still
    // counts as Waited.
    if (clock_.wait_until(lock, changed_, bound, drained, stop)) return Drain::Waited;
    if (stop.stop_requested()) return Drain::Stopped;
    // The reader is held up: what it reads later says nothing about the phase.
    frozen_ = true;
    return Drain::GivenUp;
}

TickPhase::State SnapshotGate::snapshot_taken(bool at_cut, bool catching_up) {
    std::lock_guard lock(mutex_);
    any_taken_.store(true, std::memory_order_release);
    if (at_cut && phase_) {
        open_cut_ = following_cut_;
        // Must follow the shift: with cuts 100 and 110, 110 opens and the phase derives the next
        // from it. A given-up wait freezes only this one step.
        following_cut_ = phase_->next_cut(open_cut_, catching_up || frozen_);
        frozen_ = false;
    }
    clock_.notify_all(changed_);
    return phase_ ? phase_->state() : TickPhase::State{};
}

void SnapshotGate::set_completed(SteadyTime at) {
    std::lock_guard lock(mutex_);
    if (phase_) phase_->completed(at);
}

std::optional<SteadyTime> SnapshotGate::next_cut_after(SteadyTime now) const {
    std::lock_guard lock(mutex_);
    if (!phase_) return std::nullopt;
    // Strict: for cuts 100 and 110, now = 100 gives 110.
    if (open_cut_ > now) return open_cut_;
    if (following_cut_ > now) return following_cut_;
    return std::nullopt;
}

void SnapshotGate::drained_through(SteadyTime time) {
    std::lock_guard lock(mutex_);
    // The mark never moves back, and an unchanged one wakes nobody.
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

}  // namespace tavix
