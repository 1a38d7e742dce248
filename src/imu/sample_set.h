// One sample set of the IMU: its measurement frames (0xB1, and 0xB2 to 0xB5) gathered as they
// are read, so that the set goes into the record in one step and no message carries the values
// of two sets. The frames of a set may come in any order and spacing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "can_types/can_message.h"
#include "imu/frame_decoding.h"
#include "imu/imu.h"

namespace tavix {

class SampleSet {
  public:
    // The IMU's period: what the gaps between frames and the age of a partial set are held
    // against.
    explicit SampleSet(std::chrono::nanoseconds period) : period_(period) {}

    // Whether the frame belongs to a sample set (0xB1 to 0xB5).
    static bool is_member(const can_types::CanMessage& message);

    // The gathered frames cannot take this one: its code is in already, or a gap came before
    // it that is longer than half a period and than the gap before the set (times 1.5, plus
    // 0.5 ms). An IMU sends each set as a burst, so the longest gap lies between two sets:
    // the gathered set is incomplete and must be applied first. Frames may come in any order
    // (a bus or driver may swap two); the gap rule brings the sets back into step after a lost
    // frame, or when the node starts reading in the middle of a set.
    bool must_close_before(const can_types::CanMessage& message, SteadyTime received) const;
    // A partial set that has waited longer than a period by `now`, on a bus gone silent.
    bool stale(SteadyTime now) const;

    // Adds a member frame; true once each of 0xB2 to 0xB5 is in.
    bool add(const can_types::CanMessage& message, SteadyTime received, RealTime stamp);

    // Applies the gathered frames in the order they arrived (so the record's measurement time
    // and stamp are the last frame's) and empties the set. The caller holds the record's lock.
    // Gives whether it replaced values that no snapshot had taken (`new_data` still set).
    bool apply_to(ImuDevice& device);

    bool empty() const { return count_ == 0; }

  private:
    struct Member {
        can_types::CanMessage message;
        SteadyTime received;
        RealTime stamp;
    };
    static constexpr std::size_t CAPACITY = 5;

    std::chrono::nanoseconds period_;
    std::array<Member, CAPACITY> members_{};
    std::size_t count_ = 0;
    std::uint8_t codes_ = 0;  // bit i: code 0xB1 + i is in
    // When the last member frame arrived (none yet: the epoch), and the gap before the
    // gathered set's first frame.
    SteadyTime last_arrival_{};
    std::chrono::nanoseconds lead_gap_{0};
};

// What the receive path did with one frame.
struct Received {
    bool ours = false;        // the identified IMU's frame
    bool incomplete = false;  // a partial set went into the record before it
    bool complete = false;    // it completed a set, which went into the record
    bool overwrote = false;   // a set replaced values that no snapshot had taken
};

// The receive path's whole work for one frame read from the bus: only the identified IMU's
// frames count; a sample set's frames are gathered and go into the record whole, the others at
// once. `with_record(f)` runs f on the record under its lock and gives back f's result. The
// receive loop, the benchmarks, the fuzz target and the allocation test all come through here.
// Allocates nothing.
template <class WithRecord>
Received receive_frame(SampleSet& set, const ImuId& id, const can_frame& frame, SteadyTime received,
                       RealTime stamp, WithRecord&& with_record) {
    Received out;
    const auto message = can_types::from_frame(frame);
    if (!message || message->id[0] != id.class_ || message->id[1] != id.type_id ||
        message->id[2] != id.number)
        return out;
    out.ours = true;
    if (!SampleSet::is_member(*message)) {
        with_record([&](ImuDevice& d) { apply_frame(d, *message, received, stamp); });
        return out;
    }
    if (set.must_close_before(*message, received)) {
        out.incomplete = true;
        out.overwrote = with_record([&](ImuDevice& d) { return set.apply_to(d); });
    }
    if (set.add(*message, received, stamp)) {
        out.complete = true;
        out.overwrote = with_record([&](ImuDevice& d) { return set.apply_to(d); }) || out.overwrote;
    }
    return out;
}

// A partial set that has waited longer than a period by `now` goes into the record as it is.
template <class WithRecord>
Received close_stale_set(SampleSet& set, SteadyTime now, WithRecord&& with_record) {
    Received out;
    if (!set.stale(now)) return out;
    out.incomplete = true;
    out.overwrote = with_record([&](ImuDevice& d) { return set.apply_to(d); });
    return out;
}

}  // namespace tavix
