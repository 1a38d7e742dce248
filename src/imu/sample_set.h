// One sample set of the IMU: its measurement frames (0xB1, and 0xB2 to 0xB5) gathered as they
// are read, so that a whole set goes into the record and the queue of sets to publish in one
// step, and no message carries the values of two sets or of a set that lost frames.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "can_types/can_message.h"
#include "imu/frame_decoding.h"
#include "imu/imu.h"
#include "imu/set_order.h"

namespace tavix {

class SampleSet {
  public:
    // The IMU's period: what the set's window and the learning of its order are held against.
    explicit SampleSet(std::chrono::nanoseconds period) : period_(period), learner_(period) {}

    // Whether the frame belongs to a sample set (0xB1 to 0xB5).
    static bool is_member(const can_types::CanMessage& message);

    // Learns the IMU's order from a member frame as it arrives, before it is judged: the frame
    // that completes the learning is judged by the order learned.
    void learn(const can_types::CanMessage& message, SteadyTime received);

    // The gathered frames cannot take this one: they must be closed first. Once the IMU's order
    // is learned: the code is in already; the start its place implies lies more than half a
    // period after the set's; or its place
    // in the order is before the gathered ones' (the next set), unless right before the last
    // one (two adjacent frames swapped on the way). Until then: the code is in already; its
    // code is below the highest gathered, unless right before it (the codes are taken to come
    // in their own order); the frame comes 3/4 of a period after the set's first (a set's frames
    // lie within 4/5 of a period when the gap before it is the longest of five, and jitter needs
    // room); or a gap came before it longer than half a period and than the gap before the set
    // (times 1.5, plus a twentieth of a period), which brings the sets back into step after a lost
    // frame.
    bool must_close_before(const can_types::CanMessage& message, SteadyTime received) const;
    // A partial set that no frame read after `now` can join: `now` is how far the queue has been
    // read, or the next frame's arrival time, never a wake-up time.
    bool stale(SteadyTime now) const;

    // Adds a member frame; true once the set is whole.
    bool add(const can_types::CanMessage& message, SteadyTime received, RealTime stamp);
    // Each code of the learned order is in. Until it is learned: each of 0xB2 to 0xB5 is in,
    // and the gap before the set is longer than every gap within it (or it is the first set
    // read), so that an evenly spread IMU, whose sets cannot be told apart yet, publishes none.
    bool whole() const;

    struct Closed {
        bool whole = false;    // it went into the record and the queue
        bool dropped = false;  // a queued set not yet published was dropped to make room
    };
    // Closes the set into the record and empties it; the caller holds the record's lock. A
    // whole set's frames are applied in arrival order (the record's measurement time and stamp
    // are the last frame's) and its values queued for publishing. A partial set's values never
    // reach the record, only its last frame's time as `last_rx`. `last_rx` never goes back.
    Closed close_into(ImuDevice& device);

    bool empty() const { return count_ == 0; }
    bool learned() const { return learner_.learned() != nullptr; }
    // Bit i: code 0xB1 + i. The codes a whole set holds (0xB2 to 0xB5 until the order is
    // learned), and those the last partial set lacked.
    std::uint8_t expected_codes() const;
    std::uint8_t missing_codes() const { return missing_; }

  private:
    struct Member {
        can_types::CanMessage message;
        SteadyTime received;
        RealTime stamp;
    };
    static constexpr std::size_t CAPACITY = SetOrder::MAX;

    // The learned order if it holds the code.
    const SetOrder* order_for(std::uint8_t code) const;
    // When the set's first frame was sent, by the gathered frames' times and places.
    SteadyTime learned_start(const SetOrder& order) const;
    // How long after its start a set's frames may arrive: its span, and half the IMU's period
    // (as learned). Each frame belongs to the set whose start its place in the order points
    // nearest to: a frame late by less than half a period (a stalled sender, a bunching
    // adapter) still joins its set, one of the next set never does.
    std::chrono::nanoseconds window(const SetOrder& order) const;
    // The latest place in the order of the gathered frames; -1 for none.
    int last_position(const SetOrder& order) const;
    // The highest code index (0 for 0xB1) gathered; -1 for none.
    int highest_code() const;

    std::chrono::nanoseconds period_;
    SetOrderLearner learner_;
    std::array<Member, CAPACITY> members_{};
    std::size_t count_ = 0;
    std::uint8_t codes_ = 0;  // bit i: code 0xB1 + i is in
    std::uint8_t missing_ = 0;
    // When the last member frame arrived (none yet: the epoch), the gap before the gathered
    // set's first frame (none before it: zero), and the longest gap between its frames.
    SteadyTime last_arrival_{};
    std::chrono::nanoseconds lead_gap_{0};
    std::chrono::nanoseconds inner_gap_{0};
};

// What the receive path did with one frame.
struct Received {
    bool ours = false;        // the identified IMU's frame
    bool member = false;      // and one of a sample set (0xB1 to 0xB5)
    bool incomplete = false;  // a partial set was dropped before or at it
    bool complete = false;    // a whole set was queued before or at it
    bool overwrote = false;   // a queued set not yet published was dropped to make room
};

// Closes the gathered frames into the record and says what became of them. A set closed before
// a frame that cannot join it may still be whole: the order learned at that frame, or learned
// anew, holds fewer codes than the first rules asked for.
template <class WithRecord>
void close_gathered(SampleSet& set, Received& out, WithRecord&& with_record) {
    const SampleSet::Closed closed = with_record([&](ImuDevice& d) { return set.close_into(d); });
    if (!closed.whole) {
        out.incomplete = true;
        return;
    }
    out.complete = true;
    out.overwrote = out.overwrote || closed.dropped;
}

// A partial set that no frame read after `now` can join is dropped.
template <class WithRecord>
Received close_stale_set(SampleSet& set, SteadyTime now, WithRecord&& with_record) {
    Received out;
    if (set.stale(now)) close_gathered(set, out, with_record);
    return out;
}

// The receive path's whole work for one frame read from the bus: a partial set whose time has
// passed by this frame's arrival is dropped first, whatever the frame (a heartbeat does not keep
// it open); only the identified IMU's frames count; a sample set's frames are gathered and go
// into the record whole, the others at once. `with_record(f)` runs f on the record under its
// lock and gives back f's result. The receive loop, the benchmarks, the fuzz target and the
// allocation test all come through here. Allocates nothing.
template <class WithRecord>
Received receive_frame(SampleSet& set, const ImuId& id, const can_frame& frame, SteadyTime received,
                       RealTime stamp, WithRecord&& with_record) {
    Received out = close_stale_set(set, received, with_record);
    const auto message = can_types::from_frame(frame);
    if (!message || message->id[0] != id.class_ || message->id[1] != id.type_id ||
        message->id[2] != id.number)
        return out;
    out.ours = true;
    if (!SampleSet::is_member(*message)) {
        with_record([&](ImuDevice& d) { apply_frame(d, *message, received, stamp); });
        return out;
    }
    out.member = true;
    set.learn(*message, received);
    if (set.must_close_before(*message, received)) close_gathered(set, out, with_record);
    if (set.add(*message, received, stamp)) close_gathered(set, out, with_record);
    return out;
}

}  // namespace tavix
