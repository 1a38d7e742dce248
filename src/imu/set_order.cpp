#include "imu/set_order.h"

#include <algorithm>

namespace tavix {

std::uint8_t SetOrder::mask() const {
    std::uint8_t out = 0;
    for (std::size_t i = 0; i < size; ++i) out |= static_cast<std::uint8_t>(1u << codes[i]);
    return out;
}

int SetOrder::position(std::uint8_t code) const {
    for (std::size_t i = 0; i < size; ++i)
        if (codes[i] == code) return static_cast<int>(i);
    return -1;
}

std::chrono::nanoseconds SetOrder::longest_inner_gap() const {
    std::chrono::nanoseconds longest{0};
    for (std::size_t i = 1; i < size; ++i) longest = std::max(longest, offsets[i] - offsets[i - 1]);
    return longest;
}

bool SetOrder::same_codes(const SetOrder& other) const {
    if (size != other.size) return false;
    for (std::size_t i = 0; i < size; ++i)
        if (codes[i] != other.codes[i]) return false;
    return true;
}

void SetOrderLearner::expire_codes(SteadyTime now) {
    const auto gone_after = std::max(CODE_GONE_AFTER, candidate_.period * 3);
    for (std::uint8_t c = 0; c < SetOrder::MAX; ++c) {
        const auto bit = static_cast<std::uint8_t>(1u << c);
        if ((sent_ & bit) == 0 || now - last_seen_[c] <= gone_after) continue;
        // The learned order stays until one without it is learned: a set never needs 0xB1,
        // and one lacking another code was partial already.
        sent_ = static_cast<std::uint8_t>(sent_ & ~bit);
    }
}

std::uint8_t SetOrderLearner::not_seen_for(std::chrono::nanoseconds how_long) const {
    std::uint8_t out = 0;
    for (std::uint8_t c = 0; c < SetOrder::MAX; ++c)
        if ((sent_ & (1u << c)) != 0 && newest_ - last_seen_[c] > how_long)
            out = static_cast<std::uint8_t>(out | (1u << c));
    return out;
}

void SetOrderLearner::observe(std::uint8_t code, SteadyTime received) {
    const auto bit = static_cast<std::uint8_t>(1u << code);
    last_seen_[code] = received;
    newest_ = received;
    expire_codes(received);
    if ((cycle_mask_ & bit) != 0) {  // at the latest the sixth frame
        close_cycle(code, received);
        cycle_size_ = 0;
        cycle_mask_ = 0;
    }
    sent_ |= bit;
    cycle_codes_[cycle_size_] = code;
    cycle_times_[cycle_size_] = received;
    ++cycle_size_;
    cycle_mask_ |= bit;
}

void SetOrderLearner::close_cycle(std::uint8_t closing_code, SteadyTime closing) {
    // Closed by another code than its first: the next cycle's first frame was lost, and the
    // cycle's length and its wrapping gap would be measured to the wrong frame.
    if (closing_code != cycle_codes_[0]) {
        agreeing_ = 0;
        return;
    }
    const auto lasted = closing - cycle_times_[0];
    if (lasted < SHORTEST_CYCLE || lasted > LONGEST_CYCLE) {
        agreeing_ = 0;
        return;
    }
    if (cycle_mask_ != sent_) {  // it lost a frame
        agreeing_ = 0;
        return;
    }
    const std::size_t n = cycle_size_;
    std::array<std::chrono::nanoseconds, SetOrder::MAX> gaps{};
    gaps[0] = closing - cycle_times_[n - 1];
    for (std::size_t i = 1; i < n; ++i) gaps[i] = cycle_times_[i] - cycle_times_[i - 1];
    std::size_t longest = 0, lowest = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (gaps[i] > gaps[longest]) longest = i;
        if (cycle_codes_[i] < cycle_codes_[lowest]) lowest = i;
    }
    bool clear = true;
    for (std::size_t i = 0; i < n; ++i)
        if (i != longest && gaps[i] * 3 >= gaps[longest] * 2) clear = false;
    const std::size_t first = clear ? longest : lowest;

    SetOrder order;
    order.size = n;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t k = (first + j) % n;
        order.codes[j] = cycle_codes_[k];
        order.offsets[j] =
            j == 0 ? std::chrono::nanoseconds::zero() : order.offsets[j - 1] + gaps[k];
    }
    order.period = lasted;
    // Each cycle must last as long as the one before within a quarter: far more than the IMU's
    // clock drifts or a frame is late, far less than a lost set.
    const auto off = lasted - candidate_.period;
    const bool same_length = (off < off.zero() ? -off : off) * 4 <= candidate_.period;
    const bool agrees = agreeing_ > 0 && order.same_codes(candidate_) && same_length;
    agreeing_ = agrees ? std::min(agreeing_ + 1, AGREEING_AT_MOST) : 1;
    // The period: the mean of the cycles in a row, the newest ones counting most once many
    // have agreed, so one cycle's jitter does not become the IMU's period.
    const int weight = std::min(agreeing_, PERIOD_CYCLES);
    if (agrees) order.period = candidate_.period + (lasted - candidate_.period) / weight;
    candidate_ = order;
    // Not again on every later cycle: one late frame must not widen the window of the sets
    // after it.
    const bool start_moved =
        learned_.size != 0 && order.mask() == learned_.mask() && !order.same_codes(learned_);
    if (agreeing_ == (start_moved ? CYCLES_TO_MOVE_THE_START : CYCLES_TO_LEARN))
        learned_ = candidate_;
    // The learned order's period follows the cycles that keep agreeing with it.
    if (agreeing_ > CYCLES_TO_LEARN && order.same_codes(learned_)) learned_.period = order.period;
    ++cycles_closed_;
    reordered_ = start_moved && !order.same_codes(learned_);
}

}  // namespace tavix
