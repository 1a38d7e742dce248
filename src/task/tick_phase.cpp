#include "task/tick_phase.h"

#include <algorithm>
#include <cmath>

namespace tavix {

void TickPhase::forget() {
    count_ = 0;
    fitted_ = false;
}

void TickPhase::completed(time_point at) {
    if (count_ != 0) {
        // Exactly one set per period, or the IMU runs at another rate, fell silent or the
        // frames were lost: start the window again.
        const auto interval = at - newest_;
        if (interval < nominal_ / 2 || interval > nominal_ * 3 / 2) forget();
    }
    if (count_ == 0) base_ = at;
    if (count_ == WINDOW) {
        // Slide the window and keep its numbers small: the oldest kept becomes the base.
        const double shift = completions_[1];
        for (std::size_t i = 1; i < WINDOW; ++i) completions_[i - 1] = completions_[i] - shift;
        base_ += std::chrono::nanoseconds(static_cast<std::int64_t>(shift));
        --count_;
    }
    completions_[count_++] = static_cast<double>((at - base_).count());
    newest_ = at;
    fitted_ = false;
}

void TickPhase::fit() {
    const double n = static_cast<double>(count_);
    const double mean_i = (n - 1) / 2;
    double mean_t = 0;
    for (std::size_t i = 0; i < count_; ++i) mean_t += completions_[i];
    mean_t /= n;
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const double di = static_cast<double>(i) - mean_i;
        sxx += di * di;
        sxy += di * (completions_[i] - mean_t);
    }
    fitted_period_ = sxy / sxx;
    fitted_base_ = mean_t - fitted_period_ * mean_i;
    double deviation = 0;
    for (std::size_t i = 0; i < count_; ++i)
        deviation += std::abs(completions_[i] - (fitted_base_ + fitted_period_ * i));
    deviation /= n;
    state_.margin =
        std::clamp(nanoseconds(static_cast<std::int64_t>(3 * deviation)), MIN_MARGIN, MAX_MARGIN);
    state_.period = nanoseconds(std::llround(fitted_period_));
    fitted_ = true;
}

TickPhase::time_point TickPhase::next_cut(time_point cut, bool frozen) {
    if (count_ != 0 && cut + nominal_ - newest_ > 3 * nominal_) forget();
    if (!locked()) {
        state_ = {.locked = false, .period = nominal_, .cut_after_set = {}, .margin = {}};
        return cut + nominal_;
    }
    if (!fitted_) fit();
    state_.locked = true;
    const time_point candidate = cut + state_.period;
    // Where the candidate lies after the set completed before it, on the fitted line.
    const double t = static_cast<double>((candidate - base_).count());
    const double sets = std::floor((t - fitted_base_) / fitted_period_);
    const auto after_set = nanoseconds(std::llround(t - (fitted_base_ + sets * fitted_period_)));
    nanoseconds step{0};
    if (!frozen) {
        // Later only up to the target, which lies before the next completion; from beyond the
        // target, earlier, however far that is.
        step = after_set > state_.margin ? -std::min(MAX_STEP, after_set - state_.margin)
                                         : std::min(MAX_STEP, state_.margin - after_set);
    }
    state_.cut_after_set = after_set + step;
    return candidate + step;
}

}  // namespace tavix
