#include "task/tick_phase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavix {

void TickPhase::start(SteadyTime at) {
    count_ = 0;
    off_beat_ = 0;
    fitted_ = false;
    late_ = 0;
    base_ = at;
    add(0, at);
}

void TickPhase::drop_oldest() {
    const Beat origin = beats_[1];
    for (std::size_t i = 1; i < count_; ++i)
        beats_[i - 1] = {beats_[i].index - origin.index, beats_[i].at - origin.at,
                         beats_[i].left_out};
    base_ += nanoseconds(std::llround(origin.at));
    fitted_base_ -= origin.at - fitted_period_ * origin.index;
    --count_;
}

void TickPhase::add(double index, SteadyTime at) {
    if (count_ == WINDOW) {
        index -= beats_[1].index;
        drop_oldest();
    }
    beats_[count_++] = {index, static_cast<double>((at - base_).count()), off_beat_};
    newest_ = at;
    off_beat_ = 0;
    fitted_ = false;
}

bool TickPhase::evenly_spaced() const {
    const double mean = (beats_[count_ - 1].at - beats_[0].at) / static_cast<double>(count_ - 1);
    for (std::size_t k = 1; k < count_; ++k)
        if (std::abs(beats_[k].at - beats_[k - 1].at - mean) > mean / 4) return false;
    return true;
}

std::size_t TickPhase::left_out() const {
    // Those before the window's first beat are no longer in it.
    std::size_t sum = off_beat_;
    for (std::size_t k = 1; k < count_; ++k) sum += beats_[k].left_out;
    return sum;
}

void TickPhase::completed(SteadyTime at) {
    if (count_ == 0) return start(at);
    if (count_ < FIT_FROM) {
        // Too few to fit: one set per period of the IMU's within the range, or learning starts
        // again.
        const auto interval = at - newest_;
        if (interval < nominal_ / PERIOD_RANGE || interval > nominal_ * PERIOD_RANGE)
            return start(at);
        add(beats_[count_ - 1].index + 1, at);
        // Two lengths of interval among them: a lost or late set, or a changed rate. One period
        // taken for another would put every later set on the wrong beat.
        if (count_ == FIT_FROM && !evenly_spaced()) drop_oldest();
        return;
    }
    if (!fitted_) fit();
    const double t = static_cast<double>((at - base_).count());
    const double beat = std::round((t - fitted_base_) / fitted_period_);
    const double off = t - (fitted_base_ + beat * fitted_period_);
    if (beat <= beats_[count_ - 1].index || std::abs(off) > fitted_period_ / 4) {
        ++off_beat_;
        if (off_beat_ >= OFF_BEAT_IN_A_ROW || left_out() > LEFT_OUT_AT_MOST) start(at);
        return;
    }
    late_ = std::max(off, late_ - late_ / 1024);
    add(beat, at);
    // More missing than a locked window may miss: the IMU now runs slower, or lost too many.
    const double beats = beats_[count_ - 1].index - beats_[0].index + 1;
    if (beats - static_cast<double>(count_) > static_cast<double>(MISSING_AT_MOST)) start(at);
}

void TickPhase::fit() {
    const double n = static_cast<double>(count_);
    double mean_i = 0, mean_t = 0;
    for (std::size_t k = 0; k < count_; ++k) {
        mean_i += beats_[k].index;
        mean_t += beats_[k].at;
    }
    mean_i /= n;
    mean_t /= n;
    double sxx = 0, sxy = 0;
    for (std::size_t k = 0; k < count_; ++k) {
        const double di = beats_[k].index - mean_i;
        sxx += di * di;
        sxy += di * (beats_[k].at - mean_t);
    }
    fitted_period_ = sxx > 0 ? sxy / sxx : static_cast<double>(nominal_.count());
    fitted_base_ = mean_t - fitted_period_ * mean_i;
    double deviation = 0;
    for (std::size_t k = 0; k < count_; ++k)
        deviation += std::abs(beats_[k].at - (fitted_base_ + fitted_period_ * beats_[k].index));
    deviation /= n;
    const double late = late_ + static_cast<double>(LATE_SLACK.count());
    margin_ = std::clamp(nanoseconds(static_cast<std::int64_t>(std::max(3 * deviation, late))),
                         MIN_MARGIN, MAX_MARGIN);
    imu_period_ = nanoseconds(std::llround(fitted_period_));
    fitted_ = true;
}

SteadyTime TickPhase::next_cut(SteadyTime cut, bool frozen) {
    if (count_ != 0 && cut + nominal_ - newest_ > SILENT_PERIODS * nominal_) {
        count_ = 0;
        imu_period_ = {};
    }
    if (count_ >= FIT_FROM && !fitted_) fit();
    const double off_nominal = std::abs(fitted_period_ / static_cast<double>(nominal_.count()) - 1);
    locked_ = count_ == WINDOW && off_nominal <= (locked_ ? STAY_WITHIN : LOCK_WITHIN);
    if (!locked_) {
        state_ = {.locked = false,
                  .period = nominal_,
                  .imu_period = imu_period_,
                  .cut_after_set = {},
                  .margin = {}};
        return cut + nominal_;
    }
    const SteadyTime candidate = cut + imu_period_;
    // Where the candidate lies after the set completed before it, on the fitted line.
    const double t = static_cast<double>((candidate - base_).count());
    const double beats = std::floor((t - fitted_base_) / fitted_period_);
    const auto after_set = nanoseconds(std::llround(t - (fitted_base_ + beats * fitted_period_)));
    nanoseconds step{0};
    if (!frozen) {
        // Later only up to the target, which lies before the next completion; from beyond the
        // target, earlier, however far that is.
        step = after_set > margin_ ? -std::min(MAX_STEP, after_set - margin_)
                                   : std::min(MAX_STEP, margin_ - after_set);
    }
    state_ = {.locked = true,
              .period = imu_period_,
              .imu_period = imu_period_,
              .cut_after_set = after_set + step,
              .margin = margin_};
    return candidate + step;
}

}  // namespace tavix
