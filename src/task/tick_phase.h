// Where the publishing ticks' cuts lie against the IMU's own clock. The IMU completes a sample
// set every period by its clock, the ticks come every period by ours; two clocks at one rate
// drift through each other, so a fixed cut would sooner or later fall inside a set's frames and
// split it. From the completion times of the sets (the kernel's receive stamps of their last
// frames), this learns the IMU's period and where in it sets complete, and moves each cut a
// bounded step towards "completion + margin". An IMU at another rate than its model's is
// measured but not followed: the ticks keep the model's period. Plain code over plain values:
// no clock of its own.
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
    // Learning takes FIT_FROM sets in a row as one per period of the IMU's when every interval
    // between them lies within nominal / PERIOD_RANGE .. nominal × PERIOD_RANGE (50 and 200 sets
    // a second for a 10 ms model, well inside) and within a quarter of their mean: an IMU at
    // half or twice the model's rate is measured as such, not as missing beats, and a lost or
    // late set (an interval of another length) waits to slide out.
    static constexpr int PERIOD_RANGE = 4;
    // From this many completions on, each is placed on the beat the fitted line predicts; one
    // more than a quarter period off its beat is left out (a late set, a second one within a
    // period). Learning starts again after OFF_BEAT_IN_A_ROW of those in a row, more than
    // LEFT_OUT_AT_MOST of them in the window (the IMU now runs faster than the fit) or more
    // than MISSING_AT_MOST beats missing in the window (it now runs slower).
    static constexpr std::size_t FIT_FROM = 8;
    static constexpr std::size_t OFF_BEAT_IN_A_ROW = 8;
    static constexpr std::size_t LEFT_OUT_AT_MOST = WINDOW / 4;
    // The ticks take the fitted period only near the nominal one, for the publishing rate is the
    // model's: a full window whose fit lies within LOCK_WITHIN of it locks, and stays locked
    // until the fit leaves STAY_WITHIN. The half percent between them is far more than a fit
    // wanders (jitter moves it by hundredths of a percent) or a clock drifts with temperature
    // (tens of ppm), so an IMU near the edge does not switch the ticks' period to and fro; one
    // 2 % off never keeps the lock.
    static constexpr double LOCK_WITHIN = 0.01;
    static constexpr double STAY_WITHIN = 0.015;
    // No set for this many periods unlocks.
    static constexpr int SILENT_PERIODS = 25;
    // The times below are the bus's and the host's, which do not scale with the IMU's period;
    // they hold for periods of 2.5 to 40 ms (the widest margin stays under half of the shortest
    // period, the step moves a cut across the longest within a few seconds).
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
    // the new cut unlocks and forgets the IMU's period.
    SteadyTime next_cut(SteadyTime cut, bool frozen = false);

    struct State {
        bool locked = false;
        nanoseconds period{0};      // the ticks' interval: fitted when locked, else the nominal one
        nanoseconds imu_period{0};  // the IMU's by the latest fit, locked or not; 0: not known
        nanoseconds cut_after_set{0};  // the last cut's distance after the set before it
        nanoseconds margin{0};         // the target distance
    };
    State state() const { return state_; }

  private:
    struct Beat {
        double index;          // which period of the IMU's, from the window's first
        double at;             // nanoseconds after base_
        std::size_t left_out;  // completions left out between the beat before and this one
    };
    // Learning starts again from this completion.
    void start(SteadyTime at);
    void add(double index, SteadyTime at);
    // The oldest beat goes, and the next becomes the origin: that keeps the numbers small.
    void drop_oldest();
    // Every interval between the beats within a quarter of their mean.
    bool evenly_spaced() const;
    std::size_t left_out() const;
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
    nanoseconds margin_{0};
    nanoseconds imu_period_{0};
    bool locked_ = false;
    State state_;
};

}  // namespace tavix
