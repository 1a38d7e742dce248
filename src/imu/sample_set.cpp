#include "imu/sample_set.h"

#include <algorithm>

namespace tavix {
namespace {

constexpr auto FIRST = static_cast<std::uint8_t>(FunctionCode::DataB1);
constexpr auto LAST = static_cast<std::uint8_t>(FunctionCode::OrientationYz);
// 0xB2 to 0xB5: the frames that carry the published values.
constexpr std::uint8_t MEASUREMENTS = 0b11110;

// 0 to 4 for 0xB1 to 0xB5.
std::uint8_t code_index(const can_types::CanMessage& message) {
    return static_cast<std::uint8_t>(message.id[3] - FIRST);
}

std::uint8_t code_bit(const can_types::CanMessage& message) {
    return static_cast<std::uint8_t>(1u << code_index(message));
}

}  // namespace

bool SampleSet::is_member(const can_types::CanMessage& message) {
    return message.id[3] >= FIRST && message.id[3] <= LAST;
}

const SetOrder* SampleSet::order_for(std::uint8_t code) const {
    const SetOrder* order = learner_.learned();
    return order && order->position(code) >= 0 ? order : nullptr;
}

SteadyTime SampleSet::learned_start(const SetOrder& order) const {
    // A frame arrives late or on time, never early: the earliest start any frame gives is the
    // closest.
    SteadyTime start = members_[0].received;
    for (std::size_t i = 0; i < count_; ++i) {
        const int at = order.position(code_index(members_[i].message));
        if (at >= 0) start = std::min(start, members_[i].received - order.offsets[at]);
    }
    return start;
}

std::chrono::nanoseconds SampleSet::window(const SetOrder& order) const {
    return order.span() + order.period / 2;
}

int SampleSet::highest_code() const {
    int highest = -1;
    for (std::size_t i = 0; i < count_; ++i)
        highest = std::max(highest, static_cast<int>(code_index(members_[i].message)));
    return highest;
}

int SampleSet::last_position(const SetOrder& order) const {
    int last = -1;
    for (std::size_t i = 0; i < count_; ++i)
        last = std::max(last, order.position(code_index(members_[i].message)));
    return last;
}

bool SampleSet::must_close_before(const can_types::CanMessage& message, SteadyTime received) const {
    if (count_ == 0) return false;
    if ((codes_ & code_bit(message)) != 0) return true;
    if (const SetOrder* order = order_for(code_index(message))) {
        // The beat its place gives it is nearer the next set's than this one's.
        const auto offset = order->offsets[order->position(code_index(message))];
        if (received - offset - learned_start(*order) > order->period / 2) return true;
        return order->position(code_index(message)) < last_position(*order) - 1;
    }
    if (received - members_[0].received > period_ * 3 / 4) return true;
    // Until the order is learned, the codes are taken to come in their own order: one below
    // the highest gathered, but for the one right before it (two adjacent frames swapped),
    // begins the next set. So the rest of a set held up by a stalled sender is never completed
    // by the next set's first frames.
    if (code_index(message) + 1 < highest_code()) return true;
    const auto gap = received - last_arrival_;
    const auto between_sets = std::max(lead_gap_ * 3 / 2 + period_ / 20, period_ / 2);
    return gap > between_sets;
}

bool SampleSet::stale(SteadyTime now) const {
    if (count_ == 0) return false;
    if (const SetOrder* order = order_for(code_index(members_[0].message)))
        return now - learned_start(*order) > window(*order);
    return now - members_[0].received > period_ * 3 / 4;
}

void SampleSet::learn(const can_types::CanMessage& message, SteadyTime received) {
    learner_.observe(code_index(message), received);
    if (learned() && !order_for(code_index(message))) learner_.forget();
}

bool SampleSet::add(const can_types::CanMessage& message, SteadyTime received, RealTime stamp) {
    // A repeated code closes the set first (must_close_before), so there is always room.
    if (count_ == CAPACITY) return false;
    const bool after_another = last_arrival_ != SteadyTime{};
    if (count_ == 0) {
        lead_gap_ = after_another ? received - last_arrival_ : std::chrono::nanoseconds::zero();
        inner_gap_ = std::chrono::nanoseconds::zero();
    } else {
        inner_gap_ = std::max(inner_gap_, received - last_arrival_);
    }
    last_arrival_ = received;
    members_[count_++] = {message, received, stamp};
    codes_ |= code_bit(message);
    return whole();
}

bool SampleSet::whole() const {
    if (count_ == 0) return false;
    if (const SetOrder* order = learner_.learned())
        return (codes_ & order->mask()) == order->mask();
    // The first set read has no gap before it (zero).
    const bool after_quiet_gap =
        lead_gap_ == std::chrono::nanoseconds::zero() || lead_gap_ > inner_gap_;
    return (codes_ & MEASUREMENTS) == MEASUREMENTS && after_quiet_gap;
}

std::uint8_t SampleSet::expected_codes() const {
    const SetOrder* order = learner_.learned();
    return order ? order->mask() : MEASUREMENTS;
}

SampleSet::Closed SampleSet::close_into(ImuDevice& device) {
    if (count_ == 0) return {};
    const std::optional<SteadyTime> before = device.last_rx;
    SteadyTime latest = members_[0].received;
    for (std::size_t i = 1; i < count_; ++i) latest = std::max(latest, members_[i].received);
    Closed closed;
    if (whole()) {
        for (std::size_t i = 0; i < count_; ++i)
            apply_frame(device, members_[i].message, members_[i].received, members_[i].stamp);
        closed = {.whole = true, .dropped = queue_sample(device)};
    } else {
        missing_ = static_cast<std::uint8_t>(expected_codes() & ~codes_);
    }
    device.last_rx = before && *before > latest ? *before : latest;
    count_ = 0;
    codes_ = 0;
    return closed;
}

}  // namespace tavix
