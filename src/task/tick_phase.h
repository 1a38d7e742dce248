// Where the publishing ticks' cuts lie against the IMU's own clock. The IMU completes a sample
// set every period by its clock, the ticks come every period by ours; two clocks at one rate
// drift through each other, so a fixed cut would sooner or later fall inside a set's frames and
// split it. From the completion times of the sets (the kernel's receive stamps of their last
// frames), this learns the IMU's period and where in it sets complete, and moves each cut a
// bounded step towards "completion + margin". Plain code over plain values: no clock of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace tavix {

class TickPhase {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using nanoseconds = std::chrono::nanoseconds;

    // Sets that complete one per period for this many periods lock the schedule.
    static constexpr std::size_t WINDOW = 64;
    // The most a cut moves against the interval before it.
    static constexpr nanoseconds MAX_STEP = std::chrono::microseconds(50);
    // The margin after a completion: three times the mean absolute deviation of the
    // completions from the fitted period, within these bounds.
    static constexpr nanoseconds MIN_MARGIN = std::chrono::microseconds(200);
    static constexpr nanoseconds MAX_MARGIN = std::chrono::milliseconds(1);

    explicit TickPhase(nanoseconds nominal_period) : nominal_(nominal_period) {}

    // A set completed at `at` (kernel-stamped, on the task clock).
    void completed(time_point at);

    // The cut after `cut`. Unlocked: one nominal period later. Locked: one fitted period later,
    // moved at most MAX_STEP towards the target; never later across a completion (that would
    // put two sets before one cut): from the wrong side of the target it moves earlier.
    // `frozen`: no step (catch-up ticks, a drain given up). No set for three periods before the
    // new cut unlocks.
    time_point next_cut(time_point cut, bool frozen = false);

    struct State {
        bool locked = false;
        nanoseconds period{0};         // fitted; the nominal one while unlocked
        nanoseconds cut_after_set{0};  // the last cut's distance after the set before it
        nanoseconds margin{0};         // the target distance
    };
    State state() const { return state_; }

  private:
    void forget();
    bool locked() const { return count_ == WINDOW; }
    // Fits completion = base + i × period over the window (least squares), and the margin.
    void fit();

    nanoseconds nominal_;
    // The last completions, oldest first, as nanoseconds after `base_`.
    std::array<double, WINDOW> completions_{};
    std::size_t count_ = 0;
    time_point base_{};
    time_point newest_{};
    // The fit while locked: completion i at fitted_base_ + i × fitted_period_ (nanoseconds).
    double fitted_base_ = 0;
    double fitted_period_ = 0;
    bool fitted_ = false;
    State state_;
};

}  // namespace tavix
