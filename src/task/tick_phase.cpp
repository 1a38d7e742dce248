/*
 * Fits a straight line through recent completion times and steers the cuts along it. New
 * completions are placed on numbered beats, and storing one invalidates the fit, which is redone
 * when the next completion or locked cut needs it. Until the window is full and dense enough, cuts
 * advance by the nominal period. Nothing here locks, so callers must serialize their calls.
 */
#include "task/tick_phase.h"

#include <algorithm>
#include <cmath>

namespace tavix {

void TickPhase::start(SteadyTime at) {
    count_ = 0;
    off_beat_ = 0;
    fitted_ = false;
    late_ = 0;
    base_ = at;
    add(0, at);
}

void TickPhase::add(double index, SteadyTime at) {
    if (count_ == WINDOW) {
        // Slide the window and keep its numbers small: the oldest kept becomes the origin.
        const Beat origin = beats_[1];
        for (std::size_t i = 1; i < WINDOW; ++i)
            beats_[i - 1] = {beats_[i].index - origin.index, beats_[i].at - origin.at};
        // The stored indices and times now count from the second-oldest beat, so base_ must move
        // by the same offset.
        base_ += nanoseconds(std::llround(origin.at));
        fitted_base_ -= origin.at - fitted_period_ * origin.index;
        index -= origin.index;
        --count_;
    }
    beats_[count_++] = {index, static_cast<double>((at - base_).count())};
    newest_ = at;
    off_beat_ = 0;
    fitted_ = false;
}

void TickPhase::completed(SteadyTime at) {
    if (count_ == 0) return start(at);
    if (count_ < FIT_FROM) {
        // Too few to fit: one set per nominal period, or learning starts again.
        const auto interval = at - newest_;
        // At 10 ms nominal, gaps from 5 to 15 ms count as consecutive beats; any other makes this
        // completion the new first beat.
        if (interval < nominal_ / 2 || interval > nominal_ * 3 / 2) return start(at);
        return add(beats_[count_ - 1].index + 1, at);
    }
    if (!fitted_) fit();
    const double t = static_cast<double>((at - base_).count());
    const double beat = std::round((t - fitted_base_) / fitted_period_);
    const double off = t - (fitted_base_ + beat * fitted_period_);
    // With a 10 ms period, 12 ms after the last fitted beat is 2 ms off and kept, 13 ms is 3 ms
    // off and left out. The index test refuses a second completion on the same beat.
    if (beat <= beats_[count_ - 1].index || std::abs(off) > fitted_period_ / 4) {
        if (++off_beat_ >= OFF_BEAT_IN_A_ROW) start(at);
        return;
    }
    late_ = std::max(off, late_ - late_ / 1024);
    add(beat, at);
}

bool TickPhase::locked() const {
    // 64 beats without gaps span 63 indices; a span up to 71 passes, so at most 8 are missing.
    return count_ == WINDOW &&
           beats_[count_ - 1].index - beats_[0].index < double(WINDOW + MISSING_AT_MOST);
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
    state_.margin =
        std::clamp(nanoseconds(static_cast<std::int64_t>(std::max(3 * deviation, late))),
                   MIN_MARGIN, MAX_MARGIN);
    state_.period = nanoseconds(std::llround(fitted_period_));
    fitted_ = true;
}

SteadyTime TickPhase::next_cut(SteadyTime cut, bool frozen) {
    // Emptying the window makes locked() false just below and sends the next completion to start.
    if (count_ != 0 && cut + nominal_ - newest_ > SILENT_PERIODS * nominal_) count_ = 0;
    if (!locked()) {
        state_ = {.locked = false, .period = nominal_, .cut_after_set = {}, .margin = {}};
        return cut + nominal_;
    }
    if (!fitted_) fit();
    state_.locked = true;
    const SteadyTime candidate = cut + state_.period;
    // Where the candidate lies after the set completed before it, on the fitted line.
    const double t = static_cast<double>((candidate - base_).count());
    // Rounding down picks the latest fitted completion at or before the candidate, so after_set is
    // never negative beyond rounding.
    const double beats = std::floor((t - fitted_base_) / fitted_period_);
    const auto after_set = nanoseconds(std::llround(t - (fitted_base_ + beats * fitted_period_)));
    // With a 300 us margin, 100 us after a set gives +50 us, 320 us gives -20 us, and 9.9 ms gives
    // -50 us instead of moving forward across the next completion.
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
