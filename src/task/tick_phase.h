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

#include "task/clock.h"

namespace tavix {

class TickPhase {
  public:
    using nanoseconds = std::chrono::nanoseconds;

    // Sets that complete one per period for this many periods lock the schedule (a few may be
    // missing: lost frames, a stalled sender).
    static constexpr std::size_t WINDOW = 64;
    static constexpr std::size_t MISSING_AT_MOST = WINDOW / 8;
    // From this many completions on, each is placed on the beat the fitted line predicts; one
    // more than a quarter period off its beat is left out (a late set, a second one within a
    // period), and this many of those in a row start the learning again.
    static constexpr std::size_t FIT_FROM = 8;
    static constexpr std::size_t OFF_BEAT_IN_A_ROW = 8;
    // No set for this many periods unlocks.
    static constexpr int SILENT_PERIODS = 25;
    // The most a cut moves against the interval before it.
    static constexpr nanoseconds MAX_STEP = std::chrono::microseconds(50);
    // The margin after a completion: three times the mean absolute deviation of the
    // completions from the fitted line, or more when sets came later than that lately (the
    // latest by which they came, fading by 1/1024 a set, plus LATE_SLACK), within these bounds.
    static constexpr nanoseconds LATE_SLACK = std::chrono::microseconds(100);
    static constexpr nanoseconds MIN_MARGIN = std::chrono::microseconds(200);
    static constexpr nanoseconds MAX_MARGIN = std::chrono::milliseconds(1);

    explicit TickPhase(nanoseconds nominal_period) : nominal_(nominal_period) {}

    // A set completed at `at` (kernel-stamped, on the task clock).
    void completed(SteadyTime at);

    // The cut after `cut`. Unlocked: one nominal period later. Locked: one fitted period later,
    // moved at most MAX_STEP towards the target; never later across a completion (that would
    // put two sets before one cut): from the wrong side of the target it moves earlier.
    // `frozen`: no step (catch-up ticks, a drain given up). No set for SILENT_PERIODS before
    // the new cut unlocks.
    SteadyTime next_cut(SteadyTime cut, bool frozen = false);

    struct State {
        bool locked = false;
        nanoseconds period{0};         // fitted; the nominal one while unlocked
        nanoseconds cut_after_set{0};  // the last cut's distance after the set before it
        nanoseconds margin{0};         // the target distance
    };
    State state() const { return state_; }

  private:
    struct Beat {
        double index;  // which period of the IMU's, from the window's first
        double at;     // nanoseconds after base_
    };
    // Learning starts again from this completion.
    void start(SteadyTime at);
    void add(double index, SteadyTime at);
    bool locked() const;
    // Fits completion = fitted_base_ + index × fitted_period_ over the window (least squares),
    // and the margin.
    void fit();

    nanoseconds nominal_;
    std::array<Beat, WINDOW> beats_{};
    std::size_t count_ = 0;
    std::size_t off_beat_ = 0;  // completions left out in a row
    SteadyTime base_{};
    SteadyTime newest_{};
    double fitted_base_ = 0;
    double fitted_period_ = 0;
    bool fitted_ = false;
    double late_ = 0;  // how late sets came after their beat lately, nanoseconds
    State state_;
};

}  // namespace tavix
