// Where the receive task and the publishing task agree on each tick's snapshot of the IMU
// record. Tick k is due k periods after the first; its cut is `margin` before it. The tick takes
// its snapshot once the receive task has applied every frame that arrived before the cut
// (waiting at most half a period, and never for a reader parked on a silent bus); a frame that
// arrived after the cut waits for that snapshot, so it goes with the next tick. A measurement
// is never overwritten before a snapshot took it: the receive task asks for a snapshot first and
// waits for it. Both waits of the receive task last at most the hold limit. The gate has its own
// lock, never held with the record's.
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

namespace tavix {

class SnapshotGate {
  public:
    using time_point = TaskClock::time_point;

    explicit SnapshotGate(TaskClock& clock) : clock_(clock) {}

    TaskClock& clock() { return clock_; }

    // The publishing task, once: its first tick and period, how long before each tick the cut
    // lies, and how long the receive task may wait for a snapshot it asked for.
    void start(time_point first_tick, std::chrono::nanoseconds period,
               std::chrono::nanoseconds margin, std::chrono::nanoseconds hold_limit);

    enum class Drain { Ready, Waited, GivenUp, Stopped };
    // Before the snapshot of the tick due at `tick`.
    Drain wait_for_drain(time_point tick, const std::stop_token& stop);

    enum class Wake { Tick, SnapshotAsked, Stopped };
    // Sleeps until `tick`, unless the receive task asks for a snapshot first.
    Wake sleep_until_tick(time_point tick, const std::stop_token& stop);

    // The publishing task has taken a snapshot: the one of the tick due at `tick`, or (nothing)
    // one the receive task asked for.
    void snapshot_taken(std::optional<time_point> tick);

    // The receive task: the first cut after `now`; nothing before the publishing task runs.
    std::optional<time_point> next_cut_after(time_point now) const;
    // Every frame that arrived before `time` is in the record (or waits for a snapshot).
    void drained_through(time_point time);
    // The receive task waits for the next frame with its queue empty: no tick waits for it.
    void set_parked(bool parked);
    // Before applying a frame that arrived at `received`: if a cut lies before it whose tick has
    // not taken its snapshot, waits for that snapshot. False when the wait ran out. After a wait
    // of the receive task's that ran out (this one or the next), neither waits until a snapshot
    // has been taken.
    bool wait_for_the_tick_before(time_point received, const std::stop_token& stop);
    // Asks for a snapshot now and waits for it, up to the hold limit. After a wait that ran out,
    // no later one waits until a snapshot has been taken: a stuck publisher must not slow the
    // reading to a frame per hold limit. Asked snapshots come from a budget that each tick's
    // snapshot adds one to, up to ASK_BUDGET: sets bunched by a stall all go out, but an IMU
    // faster than the ticks gets at most one extra message per tick (Refused). Nothing to wait
    // for before the publishing task runs.
    enum class Hold { Taken, GivenUp, Refused, Skipped };
    static constexpr int ASK_BUDGET = 10;
    Hold ask_for_snapshot(const std::stop_token& stop);

  private:
    TaskClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::chrono::nanoseconds period_{0};
    std::chrono::nanoseconds margin_{0};
    std::chrono::nanoseconds hold_limit_{0};
    time_point first_tick_{};
    time_point drained_{};
    bool parked_ = false;
    bool asked_ = false;
    std::uint64_t snapshots_ = 0;
    // Written under the mutex; the receive task reads them without it, once per frame.
    std::atomic<int> asks_left_{ASK_BUDGET};
    // Frames that arrived before this (steady nanoseconds) need not wait for a tick.
    std::atomic<std::int64_t> open_until_ns_{std::numeric_limits<std::int64_t>::max()};
    std::optional<time_point> last_tick_taken_;
    std::optional<std::uint64_t> given_up_at_;  // snapshots_ when a wait of the reader's ran out
};

}  // namespace tavix
