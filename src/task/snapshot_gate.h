// Where the receive task and the publishing task agree on each tick's snapshot of the IMU
// record. Each tick has a cut: the tick takes its snapshot once the receive task has queued
// every sample set that completed before the cut (waiting at most half a period, and never for
// a reader parked on a silent bus or reopening its interface). A set completed after the cut
// stays queued in the record for a later tick. The cuts follow the IMU's own clock
// (`TickPhase`): each is fixed one tick ahead, when the tick before it takes its snapshot. The
// gate has its own lock, never held with the record's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "task/clock.h"
#include "task/tick_phase.h"

namespace tavix {

class SnapshotGate {
  public:
    explicit SnapshotGate(TaskClock& clock) : clock_(clock) {}

    TaskClock& clock() { return clock_; }

    // The publishing task, once: the first tick's cut and the period.
    void start(SteadyTime first_cut, std::chrono::nanoseconds period);

    // The publishing task.
    // The cut of the next tick to take.
    SteadyTime open_cut() const;
    enum class Drain { Ready, Waited, GivenUp, Stopped };
    // Before the snapshot of the open cut.
    Drain wait_for_drain(const std::stop_token& stop);
    // A snapshot was taken. `at_cut`: the open cut's, so the next cut opens and the one after
    // it is fixed (`catching_up`: a tick run late, which moves no cut); otherwise the extra
    // snapshot at the start. Gives where the cuts stand against the IMU's sets.
    TickPhase::State snapshot_taken(bool at_cut, bool catching_up = false);

    // The receive task.
    // A sample set completed at `at` (the kernel's stamp of its last frame).
    void set_completed(SteadyTime at);
    // Whether any snapshot was taken yet (before it, nothing counts as overwritten). No lock.
    bool any_snapshot_taken() const { return any_taken_.load(std::memory_order_acquire); }
    // The first fixed cut after `now`; nothing before the publishing task runs, or when the
    // fixed ones have passed.
    std::optional<SteadyTime> next_cut_after(SteadyTime now) const;
    // Every frame that arrived before `time` is in the record.
    void drained_through(SteadyTime time);
    // The receive task waits for the next frame with its queue empty, or reopens its
    // interface: no tick waits for it.
    void set_parked(bool parked);

  private:
    TaskClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<TickPhase> phase_;
    std::chrono::nanoseconds period_{0};
    SteadyTime open_cut_{};
    SteadyTime following_cut_{};
    SteadyTime drained_{};
    bool parked_ = false;
    bool frozen_ = false;  // the next cut fixed keeps the phase: a drain wait was given up
    // A copy of "any snapshot taken" for the receive task's per-set check.
    std::atomic<bool> any_taken_{false};
};

}  // namespace tavix
