// Where the receive task and the publishing task agree on each tick's snapshot of the IMU
// record. Each tick has a cut: the tick takes its snapshot once the receive task has applied
// every sample set that completed before the cut (waiting at most half a period, and never for
// a reader parked on a silent bus or reopening its interface); a frame that arrived after the
// cut waits, unread or held, until that snapshot is taken, so it goes with a later tick. At most
// one snapshot per tick: sets that cannot each have a tick are overwritten. The cuts follow the
// IMU's own clock (`TickPhase`): each is fixed one tick ahead, when the tick before it takes its
// snapshot. The gate has its own lock, never held with the record's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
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

    // The publishing task, once: the first tick's cut, the period, and how long the receive
    // task holds a frame for a snapshot that does not come.
    void start(SteadyTime first_cut, std::chrono::nanoseconds period,
               std::chrono::nanoseconds hold_limit);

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
    // Whether a frame that arrived at `received` lies after the open cut. No lock.
    bool past_the_cut(SteadyTime received) const {
        return received.time_since_epoch().count() > open_cut_ns_.load(std::memory_order_acquire);
    }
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
    // Holds a frame that arrived at `received`, after the open cut, until that cut's snapshot
    // is taken: sleeps until the next cut (by then the tick has normally run), then waits for
    // the snapshot up to the hold limit. False when that wait ran out; after it, none waits
    // until a snapshot has been taken, so a stuck publisher does not slow the reading to a
    // frame per hold limit.
    bool hold_until_taken(SteadyTime received, const std::stop_token& stop);

  private:
    bool held_frame_free(SteadyTime received) const {
        return received <= open_cut_ || given_up_at_ == snapshots_;
    }

    TaskClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<TickPhase> phase_;
    std::chrono::nanoseconds period_{0};
    std::chrono::nanoseconds hold_limit_{0};
    SteadyTime open_cut_{};
    SteadyTime following_cut_{};
    SteadyTime drained_{};
    bool parked_ = false;
    bool frozen_ = false;  // the next cut fixed keeps the phase: a drain wait was given up
    std::uint64_t snapshots_ = 0;
    std::optional<std::uint64_t> given_up_at_;  // snapshots_ when a hold ran out
    // Copies of open_cut_ (steady nanoseconds; none before the start) and of "snapshots_ > 0"
    // for the receive task's per-frame checks.
    std::atomic<std::int64_t> open_cut_ns_{std::numeric_limits<std::int64_t>::max()};
    std::atomic<bool> any_taken_{false};
};

}  // namespace tavix
