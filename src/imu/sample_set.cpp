/*
 * Keeps the frames of one set in arrival order, with a bit mask of the codes seen. For each frame
 * the caller asks must_close_before, applies the set if told to, then calls add, and applies again
 * when add returns true. apply_to keeps last_arrival_, from which the next set's lead gap is
 * measured.
 */
#include "imu/sample_set.h"

#include <algorithm>

namespace tavix {
namespace {

constexpr auto FIRST = static_cast<std::uint8_t>(FunctionCode::DataB1);
constexpr auto LAST = static_cast<std::uint8_t>(FunctionCode::OrientationYz);
// 0xB2 to 0xB5: the frames that carry the published values.
constexpr std::uint8_t MEASUREMENTS = 0b11110;

// Members only: a code below FIRST would give a negative shift.
std::uint8_t code_bit(const can_types::CanMessage& message) {
    return static_cast<std::uint8_t>(1u << (message.id[3] - FIRST));
}

}  // namespace

bool SampleSet::is_member(const can_types::CanMessage& message) {
    return message.id[3] >= FIRST && message.id[3] <= LAST;
}

bool SampleSet::must_close_before(const can_types::CanMessage& message, SteadyTime received) const {
    if (count_ == 0) return false;
    if ((codes_ & code_bit(message)) != 0) return true;
    const auto gap = received - last_arrival_;
    // With a 10 ms period the limit is at least 5 ms; a lead gap of 9.6 ms raises it to 14.9 ms.
    const auto between_sets =
        std::max(lead_gap_ * 3 / 2 + std::chrono::microseconds(500), period_ / 2);
    return gap > between_sets;
}

bool SampleSet::stale(SteadyTime now) const {
    return count_ != 0 && now - members_[0].received > period_;
}

bool SampleSet::add(const can_types::CanMessage& message, SteadyTime received, RealTime stamp) {
    // A repeated code closes the set first (must_close_before), so there is always room.
    if (count_ == CAPACITY) return false;
    // Must run before last_arrival_ is overwritten below.
    if (count_ == 0)
        lead_gap_ = last_arrival_ == SteadyTime{} ? std::chrono::nanoseconds::zero()
                                                  : received - last_arrival_;
    last_arrival_ = received;
    members_[count_++] = {message, received, stamp};
    codes_ |= code_bit(message);
    // 0xB1 is not waited for; one that comes after completion starts the next set.
    return (codes_ & MEASUREMENTS) == MEASUREMENTS;
}

bool SampleSet::apply_to(ImuDevice& device) {
    // Read first, because applying measurement frames sets new_data.
    const bool unpublished = device.new_data;
    for (std::size_t i = 0; i < count_; ++i)
        apply_frame(device, members_[i].message, members_[i].received, members_[i].stamp);
    count_ = 0;
    codes_ = 0;
    return unpublished;
}

}  // namespace tavix
