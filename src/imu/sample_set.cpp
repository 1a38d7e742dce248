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

std::uint8_t needed_codes(const SetOrder& order) {
    const auto measurements = static_cast<std::uint8_t>(order.mask() & MEASUREMENTS);
    return measurements != 0 ? measurements : order.mask();
}

void keep_latest_rx(ImuDevice& device, std::optional<SteadyTime> before, SteadyTime latest) {
    device.last_rx = before && *before > latest ? *before : latest;
}

}  // namespace

bool SampleSet::is_member(const can_types::CanMessage& message) {
    return message.id[3] >= FIRST && message.id[3] <= LAST;
}

std::uint8_t SampleSet::expected_codes() const {
    const SetOrder* order = learner_.learned();
    return order ? order->mask() : 0;
}

std::uint8_t SampleSet::absent_codes() const {
    const SetOrder* order = learner_.learned();
    if (!order) return 0;
    return static_cast<std::uint8_t>(learner_.not_seen_for(order->period * 2) & order->mask());
}

std::chrono::nanoseconds SampleSet::set_period() const {
    const SetOrder* order = learner_.learned();
    return mode_ == Mode::Sets && order ? order->period : std::chrono::nanoseconds::zero();
}

bool SampleSet::far_apart(const SetOrder& order) const {
    return order.longest_inner_gap() > tick_;
}

SteadyTime SampleSet::start(const SetOrder& order) const {
    // A frame arrives late or on time, never early: the earliest start any frame gives is the
    // closest.
    SteadyTime earliest = members_[0].received;
    for (std::size_t i = 0; i < count_; ++i) {
        const int at = order.position(code_index(members_[i].message));
        earliest = std::min(earliest, members_[i].received - order.offsets[at]);
    }
    return earliest;
}

bool SampleSet::in_slots(const SetOrder& order) const {
    const SteadyTime begun = start(order);
    for (std::size_t i = 0; i < count_; ++i) {
        const int at = order.position(code_index(members_[i].message));
        if (members_[i].received - order.offsets[at] - begun > order.period / 2) return false;
    }
    return true;
}

bool SampleSet::has_needed(const SetOrder& order) const {
    const std::uint8_t needed = needed_codes(order);
    return (codes_ & needed) == needed;
}

bool SampleSet::must_close_before(const SetOrder& order, int position, SteadyTime received) const {
    if (count_ == 0) return false;
    if ((codes_ & (1u << order.codes[position])) != 0) return true;
    // Whatever it is, a frame that late leaves the set unable to be told whole.
    if (received - members_[0].received >= order.period * 3 / 2) return true;
    int last = -1;
    for (std::size_t i = 0; i < count_; ++i)
        last = std::max(last, order.position(code_index(members_[i].message)));
    if (position >= last) return false;
    // Right before the last one gathered: two adjacent frames swapped on the way, if it is no
    // later than a frame in its slot may be; else the next set's.
    if (position < last - 1) return true;
    return received - order.offsets[position] - start(order) > order.period / 2;
}

bool SampleSet::stale(const SetOrder& order, SteadyTime now) const {
    if (count_ == 0) return false;
    // In its slots with all it needs: no frame of the set is still due.
    if (has_needed(order) && in_slots(order))
        return now - start(order) > order.span() + order.period / 2;
    // Otherwise a late frame may still come, until the set cannot be told whole.
    return now - members_[0].received >= order.period * 3 / 2;
}

void SampleSet::clear_gathered() {
    count_ = 0;
    codes_ = 0;
}

void SampleSet::close(const SetOrder& order, const SteadyTime* next, Received& out,
                      ImuDevice& device) {
    if (count_ == 0) return;
    SteadyTime latest = members_[0].received;
    for (std::size_t i = 1; i < count_; ++i) latest = std::max(latest, members_[i].received);
    bool whole = false;
    if (has_needed(order)) {
        // Stretched past its slots (a stalled sender, a busy bus): whole if the next set began
        // within one and a half periods of it and the system dropped no frame meanwhile. A set
        // that lost its last frames and took the next one's makes that gap two periods.
        whole = in_slots(order) || (next && *next - members_[0].received < order.period * 3 / 2 &&
                                    frames_dropped_ == dropped_at_first_);
    }
    const std::optional<SteadyTime> before = device.last_rx;
    ++closed_;
    if (whole) {
        for (std::size_t i = 0; i < count_; ++i)
            apply_frame(device, members_[i].message, members_[i].received, members_[i].stamp);
        out.pushed_out += queue_sample(device, order.period);
        ImuSample& sample = device.completed.newest();
        sample.held = replaying_;
        sample.number = frames_dropped_ == dropped_at_last_whole_ && !count_unsure_ ? closed_ : 0;
        dropped_at_last_whole_ = frames_dropped_;
        count_unsure_ = false;
        ++out.complete;
        out.completed_at = latest;
        last_whole_at_ = latest;
    } else {
        missing_ = static_cast<std::uint8_t>(needed_codes(order) & ~codes_);
        ++out.incomplete;
    }
    keep_latest_rx(device, before, latest);
    clear_gathered();
}

void SampleSet::gather(const Member& m, Received& out, ImuDevice& device) {
    const SetOrder& order = *learner_.learned();
    const int position = order.position(code_index(m.message));
    // A code outside the order joins no set: a stray one, or a new one not yet learned in.
    if (position < 0) return;
    if (must_close_before(order, position, m.received))
        close(order, &m.received, out, device);
    else if (stale(order, m.received))
        close(order, nullptr, out, device);
    if (count_ == 0) dropped_at_first_ = frames_dropped_;
    members_[count_++] = m;
    codes_ = static_cast<std::uint8_t>(codes_ | code_bit(m.message));
    if ((codes_ & order.mask()) == order.mask() && in_slots(order))
        close(order, nullptr, out, device);
}

void SampleSet::apply_as_frame(const Member& m, Received& out, ImuDevice& device) {
    const std::optional<SteadyTime> before = device.last_rx;
    apply_frame(device, m.message, m.received, m.stamp);
    keep_latest_rx(device, before, m.received);
    out.pushed_out += queue_sample(device, std::chrono::nanoseconds::zero(), true);
}

void SampleSet::go_frames(Why why, SteadyTime at, Received& out, ImuDevice& device) {
    if (const SetOrder* order = learner_.learned(); order && count_ != 0)
        close(*order, nullptr, out, device);
    clear_gathered();
    mode_ = Mode::Frames;
    why_ = why;
    regular_since_ = at;
    count_unsure_ = true;
    doubting_ = false;  // what was kept in doubt goes out as frames too
    if (kept_count_ == 0) return;
    // What was kept while learning: the newest values, as the record would hold them.
    const std::optional<SteadyTime> before = device.last_rx;
    for (std::size_t k = 0; k < kept_count_; ++k)
        apply_frame(device, kept_[k].message, kept_[k].received, kept_[k].stamp);
    keep_latest_rx(device, before, kept_[kept_count_ - 1].received);
    out.pushed_out += queue_sample(device, std::chrono::nanoseconds::zero(), true);
    kept_count_ = 0;
}

void SampleSet::keep(const Member& m, Received& out, ImuDevice& device) {
    kept_[kept_count_++] = m;
    if (const SetOrder* order = learner_.learned()) {
        if (far_apart(*order)) {
            go_frames(Why::FramesFarApart, m.received, out, device);
            return;
        }
        // Each set kept goes out whole, oldest first, with its own frames' times.
        mode_ = Mode::Sets;
        why_ = Why::None;
        last_whole_at_ = m.received;
        cycles_seen_ = learner_.cycles_closed();
        gather_kept(out, device);
        return;
    }
    if (kept_count_ == KEPT_WHILE_LEARNING || m.received - kept_[0].received >= learning_hold())
        go_frames(Why::NoRegularOrder, m.received, out, device);
}

std::chrono::nanoseconds SampleSet::learning_hold() const {
    return std::max(LEARN_WITHIN, learner_.cycle_length() * 5);
}

void SampleSet::gather_kept(Received& out, ImuDevice& device) {
    // The newest kept frame is the one being taken: its set is not held.
    replaying_ = true;
    for (std::size_t k = 0; k + 1 < kept_count_; ++k) gather(kept_[k], out, device);
    replaying_ = false;
    if (kept_count_ != 0) gather(kept_[kept_count_ - 1], out, device);
    kept_count_ = 0;
}

bool SampleSet::cycle_closed(const Member& m, Received& out, ImuDevice& device) {
    cycles_seen_ = learner_.cycles_closed();
    const SetOrder& order = *learner_.learned();
    if (learner_.last_cycle_reordered()) {
        if (!doubting_) {
            // What is gathered closes by what it holds; the frames from here on wait.
            close(order, &m.received, out, device);
            doubting_ = true;
        }
        return false;
    }
    if (!doubting_) return false;
    // In order again (the sender stalled), or another order learned: what was kept is
    // gathered by it, this frame last.
    doubting_ = false;
    keep_doubtful(m, order, out);
    gather_kept(out, device);
    return true;
}

void SampleSet::keep_doubtful(const Member& m, const SetOrder& order, Received& out) {
    if (kept_count_ == KEPT_WHILE_LEARNING) {
        // Longer in doubt than the frames kept: their sets cannot be told, and are dropped.
        const auto sets = (kept_count_ + order.size - 1) / order.size;
        out.incomplete = static_cast<std::uint16_t>(out.incomplete + sets);
        count_unsure_ = true;
        kept_count_ = 0;
    }
    kept_[kept_count_++] = m;
}

Received SampleSet::restart(ImuDevice& device) {
    Received out;
    if (const SetOrder* order = learner_.learned(); order && count_ != 0)
        close(*order, nullptr, out, device);
    clear_gathered();
    // Frames kept for an order never learned: a set the node cannot tell whole.
    if (kept_count_ != 0) ++out.incomplete;
    kept_count_ = 0;
    doubting_ = false;
    cycles_seen_ = 0;
    learner_.restart();
    mode_ = Mode::Learning;
    count_unsure_ = true;
    why_ = Why::None;
    last_member_ = {};
    return out;
}

Received SampleSet::read_through(SteadyTime now, ImuDevice& device) {
    Received out;
    const SetOrder* order = learner_.learned();
    // In doubt, and no cycle can tell for the frames have stopped: one reordered cycle followed
    // by silence is a stall far likelier than an IMU in another order.
    if (mode_ == Mode::Sets && order && doubting_ && kept_count_ != 0 &&
        now - kept_[kept_count_ - 1].received > order->period * 2) {
        doubting_ = false;
        gather_kept(out, device);
    }
    if (mode_ == Mode::Sets && order && stale(*order, now)) close(*order, nullptr, out, device);
    // Frames kept for an order that does not come: they go out as frames, as later ones will.
    if (mode_ == Mode::Learning && kept_count_ != 0 && now - kept_[0].received >= learning_hold())
        go_frames(Why::NoRegularOrder, now, out, device);
    return out;
}

Received SampleSet::take(const can_types::CanMessage& message, SteadyTime received, RealTime stamp,
                         ImuDevice& device) {
    const auto silence = std::max(SILENCE, learner_.cycle_length() * 3);
    Received out = last_member_ != SteadyTime{} && received - last_member_ > silence
                       ? restart(device)
                       : read_through(received, device);
    out.ours = out.member = true;
    last_member_ = received;
    if (!device.last_rx || *device.last_rx < received) device.last_rx = received;
    const Member m{message, received, stamp};
    learner_.observe(code_index(message), received);
    const SetOrder* order = learner_.learned();
    switch (mode_) {
        case Mode::Learning:
            keep(m, out, device);
            break;
        case Mode::Sets:
            if (!order) {  // never so: only a restart drops the order, and it starts learning
                mode_ = Mode::Learning;
                keep(m, out, device);
                break;
            }
            if (far_apart(*order)) {
                go_frames(Why::FramesFarApart, received, out, device);
                apply_as_frame(m, out, device);
                break;
            }
            if (learner_.cycles_closed() == cycles_seen_ || !cycle_closed(m, out, device)) {
                if (doubting_)
                    keep_doubtful(m, *order, out);
                else
                    gather(m, out, device);
            }
            if (received - last_whole_at_ > std::max(NO_WHOLE_SET_FOR, order->period * 3))
                go_frames(Why::NoWholeSet, received, out, device);
            break;
        case Mode::Frames:
            if (!order || !learner_.holding() || far_apart(*order)) {
                regular_since_ = received;
            } else if (received - regular_since_ >= REGULAR_FOR &&
                       order->position(code_index(message)) == 0) {
                // Back to sets at a set's first frame, so the first one gathered is whole.
                mode_ = Mode::Sets;
                why_ = Why::None;
                last_whole_at_ = received;
                cycles_seen_ = learner_.cycles_closed();
                gather(m, out, device);
                break;
            }
            apply_as_frame(m, out, device);
            break;
    }
    return out;
}

}  // namespace tavix
