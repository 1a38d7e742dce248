#include "task/imu_clock.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "task/tick_phase.h"

namespace tavix {
namespace {

constexpr double ns(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count());
}

}  // namespace

double ImuClock::off_line_ns() const {
    return std::max(nominal_ * OFF_LINE, ns(OFF_LINE_MINIMUM));
}

ImuClock::ImuClock(nanoseconds model_period)
    : nominal_(ns(model_period)), silence_(model_period * TickPhase::SILENT_PERIODS) {
    points_.resize(CAPACITY);
    // Blocks count periods: an IMU far faster than its model puts more of them in the window.
    const auto block_sets = std::max<std::int64_t>(1, std::llround(ns(BLOCK) / nominal_));
    floors_.reserve(CAPACITY / static_cast<std::size_t>(block_sets) + 2);
    hull_.reserve(floors_.capacity());
    above_.reserve(CAPACITY);
}

void ImuClock::restart() {
    first_ = count_ = 0;
    line_.reset();
    offset_ = latest_ = 0;
    off_line_ = bunched_ = 0;
    last_fit_at_ = 0;
    const std::uint64_t restarts = state_.restarts + 1;
    state_ = {};
    state_.restarts = restarts;
}

std::int64_t ImuClock::step_by_time(std::int64_t at) {
    const Point& last = point(count_ - 1);
    // Sets lost in between leave whole periods, counted from where the last few sets put the
    // last one's arrival (their median), so an early or late set moves no later index.
    const double period = line_ ? line_->period : nominal_;
    const std::size_t recent = std::min(count_, RECENT);
    for (std::size_t i = 0; i < recent; ++i) {
        const Point& p = point(count_ - 1 - i);
        recent_[i] = static_cast<double>(p.at - last.at) -
                     period * static_cast<double>(p.index - last.index);
    }
    std::nth_element(recent_.begin(), recent_.begin() + recent / 2, recent_.begin() + recent);
    const double from = static_cast<double>(last.at) + recent_[recent / 2];
    return std::llround((static_cast<double>(at) - from) / period);
}

void ImuClock::add(std::int64_t at, std::uint64_t number) {
    std::int64_t index = 0;
    if (count_ != 0) {
        Point& last = points_[(first_ + count_ - 1) % CAPACITY];
        const std::int64_t step = step_by_time(at);
        if (number != 0 && last.number != 0 && number > last.number) {
            // Counted by the receive path: a set later than its count allows is late (a host
            // that took it late), unless it came as far after the set before as the count
            // says while both lie later than it allows: then sets went by that the receive
            // path never saw (the IMU paused), and the time tells.
            const auto counted = static_cast<std::int64_t>(number - last.number);
            const double spacing = static_cast<double>(at - last.at);
            const bool regular =
                std::abs(spacing - nominal_ * static_cast<double>(counted)) < nominal_ / 2;
            index = last.index + (step > counted && regular ? step : counted);
        } else {
            // This set falls where the last one was placed: the last came more than half a
            // period late and was counted a period too far. It goes back one, where that
            // leaves room.
            if (step <= 0 && count_ >= 2 && point(count_ - 2).index < last.index - 1) --last.index;
            index = last.index + std::max<std::int64_t>(1, step);
        }
    }
    if (count_ == CAPACITY) {
        first_ = (first_ + 1) % CAPACITY;
        --count_;
    }
    points_[(first_ + count_) % CAPACITY] = {index, at, number};
    ++count_;
    while (count_ > 1 && at - point(0).at > WINDOW.count()) {
        first_ = (first_ + 1) % CAPACITY;
        --count_;
    }
}

std::optional<SteadyTime> ImuClock::stamp(SteadyTime arrival, std::uint64_t opening,
                                          std::uint64_t number) {
    const std::int64_t at = arrival.time_since_epoch().count();
    if (count_ != 0 && (opening != opening_ || at - point(count_ - 1).at > silence_.count()))
        restart();
    opening_ = opening;
    add(at, number);

    std::optional<SteadyTime> out;
    constexpr std::uint32_t WINDOW_BITS = (1u << OFF_LINE_OF) - 1;
    // A bunch after a long wait: one pair of close arrivals alone (two sets in one USB transfer)
    // is no stalled host.
    bool bunched = false;
    if (count_ >= 3) {
        const auto spacing = static_cast<double>(at - point(count_ - 2).at);
        const auto waited = static_cast<double>(point(count_ - 2).at - point(count_ - 3).at);
        bunched = spacing < nominal_ * BUNCHED && waited > nominal_ * WAITED;
    }
    bunched_ = ((bunched_ << 1) | (bunched ? 1u : 0u)) & WINDOW_BITS;
    if (line_ && state_.converged) {
        const double above = static_cast<double>(at) - line_->at_index(point(count_ - 1).index);
        const double off_line = off_line_ns();
        const bool off = above < -off_line || (above > latest_ + off_line && bunched_ == 0);
        off_line_ = ((off_line_ << 1) | (off ? 1u : 0u)) & WINDOW_BITS;
        if (std::popcount(off_line_) >= static_cast<int>(OFF_LINE_AT_LEAST)) {
            // The IMU's beats moved: a new line from this set on.
            restart();
            add(at, number);
        }
    }
    const Point& newest = point(count_ - 1);
    if (line_ && state_.converged) {
        const std::int64_t sets =
            last_stamp_ ? std::max<std::int64_t>(1, newest.index - last_stamped_index_) : 1;
        const double step = ns(MAX_STEP) * static_cast<double>(sets);
        offset_ = std::clamp(0.0, offset_ - step, offset_ + step);
        const double beat = line_->at_index(newest.index) + offset_;
        SteadyTime s{nanoseconds(std::llround(beat))};
        // In this order: never before the stamp before, never after its own arrival.
        if (last_stamp_ && s < *last_stamp_) s = *last_stamp_;
        out = std::min(s, arrival);
    }
    last_stamp_ = out.value_or(arrival);
    last_stamped_index_ = newest.index;
    return out;
}

void ImuClock::refit_if_due() {
    if (count_ == 0 || point(count_ - 1).at - last_fit_at_ < REFIT_EVERY.count()) return;
    // The IMU's beats moved: a new line from the next set on.
    if (!refit()) restart();
}

bool ImuClock::refit() {
    if (count_ < 2) return true;
    const Point& oldest = point(0);
    const Point& newest = point(count_ - 1);
    // Once a second, whether or not the window gives a line yet.
    last_fit_at_ = newest.at;
    double provisional = nominal_;
    if (line_) {
        provisional = line_->period;
    } else {
        // Least squares through every arrival: good enough to pick each block's floor.
        double mean_k = 0, mean_t = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            mean_k += static_cast<double>(point(i).index - oldest.index);
            mean_t += static_cast<double>(point(i).at - oldest.at);
        }
        mean_k /= static_cast<double>(count_);
        mean_t /= static_cast<double>(count_);
        double kk = 0, kt = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const double k = static_cast<double>(point(i).index - oldest.index) - mean_k;
            kk += k * k;
            kt += k * (static_cast<double>(point(i).at - oldest.at) - mean_t);
        }
        if (kk > 0) provisional = kt / kk;
    }
    Line line;
    // Twice: the floors picked against the first line's slope are the truer ones.
    if (!fit_floors(provisional, line) || !fit_floors(line.period, line)) return true;

    // The line's height: one in a thousand arrivals lie below it, so that stamps are seldom
    // after an arrival and a few early sets do not set it.
    above_.clear();
    for (std::size_t i = 0; i < count_; ++i)
        above_.push_back(static_cast<double>(point(i).at) - line.at_index(point(i).index));
    const auto rank = [&](std::size_t r) {
        std::nth_element(above_.begin(), above_.begin() + static_cast<std::ptrdiff_t>(r),
                         above_.end());
        return above_[r];
    };
    const double height = rank(count_ / 1000 + 1);
    line.at += height;
    const double low = rank(count_ / 100) - height;
    latest_ = rank(count_ * 99 / 100) - height;

    if (line_ && state_.converged && last_stamp_) {
        // No jump at the newest set: the stamps move over to the new line by MAX_STEP a set.
        const double moved = line_->at_index(newest.index) - line.at_index(newest.index);
        // Arrivals this much earlier than before: the IMU's phase jumped.
        if (moved > off_line_ns()) return false;
        offset_ += moved;
    } else {
        offset_ = 0;
    }
    line_ = line;

    state_.period_ns = line.period;
    state_.spread = nanoseconds(std::llround(latest_ - low));
    state_.converged = newest.at - oldest.at >= CONVERGED_AFTER.count() &&
                       std::abs(line.period / nominal_ - 1) <= PERIOD_WITHIN;
    return true;
}

bool ImuClock::fit_floors(double period, Line& line) {
    const Point& oldest = point(0);
    const auto above = [&](const Point& p) {
        return static_cast<double>(p.at - oldest.at) -
               period * static_cast<double>(p.index - oldest.index);
    };
    const std::int64_t block_sets = std::max<std::int64_t>(1, std::llround(ns(BLOCK) / nominal_));
    const auto enough = static_cast<std::size_t>(
        std::max<double>(FLOOR_RANK + 1, BLOCK_FILLED * static_cast<double>(block_sets)));

    floors_.clear();
    std::array<const Point*, FLOOR_RANK + 1> lowest{};
    std::size_t in_block = 0;
    std::int64_t block = oldest.index / block_sets;
    const auto close_block = [&] {
        if (in_block >= enough) floors_.push_back(*lowest[FLOOR_RANK]);
        in_block = 0;
    };
    for (std::size_t i = 0; i < count_; ++i) {
        const Point& p = point(i);
        if (p.index / block_sets != block) {
            close_block();
            block = p.index / block_sets;
        }
        // The FLOOR_RANK + 1 lowest so far, lowest first.
        std::size_t slot = std::min(in_block, FLOOR_RANK + 1);
        while (slot > 0 && above(*lowest[slot - 1]) > above(p)) {
            if (slot <= FLOOR_RANK) lowest[slot] = lowest[slot - 1];
            --slot;
        }
        if (slot <= FLOOR_RANK) lowest[slot] = &p;
        ++in_block;
    }
    close_block();
    if (floors_.size() < 2) return false;

    // The lower convex hull of the floors, against the provisional line.
    const auto x = [&](const Point& p) { return static_cast<double>(p.index - oldest.index); };
    const auto turns_left = [&](const Point& a, const Point& b, const Point& c) {
        return (x(b) - x(a)) * (above(c) - above(a)) - (above(b) - above(a)) * (x(c) - x(a)) > 0;
    };
    hull_.clear();
    double mean_x = 0;
    for (const Point& f : floors_) {
        while (hull_.size() >= 2 && !turns_left(hull_[hull_.size() - 2], hull_.back(), f))
            hull_.pop_back();
        hull_.push_back(f);
        mean_x += x(f);
    }
    mean_x /= static_cast<double>(floors_.size());
    std::size_t edge = 0;
    while (edge + 2 < hull_.size() && x(hull_[edge + 1]) < mean_x) ++edge;
    const Point& a = hull_[edge];
    const Point& b = hull_[edge + 1];
    line.index = a.index;
    line.at = static_cast<double>(a.at);
    line.period = static_cast<double>(b.at - a.at) / static_cast<double>(b.index - a.index);
    return true;
}

}  // namespace tavix
