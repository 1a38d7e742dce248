// One sample set of the IMU: its measurement frames (0xB1, and 0xB2 to 0xB5) gathered as they
// are read, so that a whole set goes into the record and the queue of sets to publish in one
// step, and no message carries the values of two sets or of a set that lost frames.
//
// Three ways to take the frames:
// - learning: until the IMU's order is learned (at the start, after a silence or a new opening
//   of the interface) the frames are kept; once it is known they are gathered by it, so the
//   first sets go out too;
// - sets: each frame joins the set its place in the order points to; a whole set is queued.
//   A cycle of the learned codes in another order (a stalled sender, or an IMU that changed
//   its order) makes the sets after it doubtful: their frames are kept until a cycle shows
//   which order holds, and then gathered by it;
// - frames: a stream without a regular order, or whose frames lie further apart than a tick,
//   goes into the record frame by frame and the newest values are published each tick. A
//   regular order kept for a while brings the sets back.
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

// What the receive path did with one frame (or a read through a silence).
struct Received {
    bool ours = false;             // the identified IMU's frame
    bool member = false;           // and one of a sample set (0xB1 to 0xB5)
    std::uint16_t incomplete = 0;  // partial sets dropped before or at it
    std::uint16_t complete = 0;    // whole sets queued before or at it
    std::uint16_t pushed_out = 0;  // queued sets not yet published dropped to make room
    SteadyTime completed_at{};     // the newest whole set's last frame, with `complete`
};

class SampleSet {
  public:
    enum class Mode : std::uint8_t { Learning, Sets, Frames };
    // Why frames go out as they come.
    enum class Why : std::uint8_t { None, NoRegularOrder, FramesFarApart, NoWholeSet };

    // Frames kept while the order is learned: as many sets of five as the queue holds, so that
    // the sets gathered from them all wait for a tick. Learning takes four or five.
    static constexpr std::size_t KEPT_WHILE_LEARNING = SampleQueue::CAPACITY * SetOrder::MAX;
    // The longest the frames are kept unlearned: this (longer than the longest cycle, for a
    // slow IMU's first one to close), or five of the cycles seen if longer.
    static constexpr std::chrono::nanoseconds LEARN_WITHIN = std::chrono::milliseconds(1500);
    // Sets mode with no whole set for this long (or three periods) while frames come gives up
    // on the order.
    static constexpr std::chrono::nanoseconds NO_WHOLE_SET_FOR = std::chrono::seconds(2);
    // Frames mode goes back to sets once the order has held for this long.
    static constexpr std::chrono::nanoseconds REGULAR_FOR = std::chrono::seconds(2);
    // No member frame for this long (or three periods, if longer) is a silence: learning
    // starts afresh, for an IMU that rebooted may come back in another order. Longer than the
    // longest period an IMU keeps, so a slow one is never silent between its sets.
    static constexpr std::chrono::nanoseconds SILENCE = std::chrono::milliseconds(1500);

    // `tick`: the publishing task's period; a set whose frames lie further apart than it goes
    // out frame by frame, as each frame would otherwise wait for the set's last.
    explicit SampleSet(std::chrono::nanoseconds tick) : tick_(tick) {}

    // Whether the frame belongs to a sample set (0xB1 to 0xB5).
    static bool is_member(const can_types::CanMessage& message);

    // The socket's running count of frames the system dropped, before each frame is taken: a
    // set stretched past its slots is whole only if it did not move meanwhile.
    void note_frames_dropped(std::uint32_t count) { frames_dropped_ = count; }

    // A member frame of the identified IMU; the caller holds the record's lock.
    Received take(const can_types::CanMessage& message, SteadyTime received, RealTime stamp,
                  ImuDevice& device);
    // Every frame up to `now` has been read: a set that no later frame can join is closed.
    Received read_through(SteadyTime now, ImuDevice& device);
    // The interface was opened anew: what is gathered is closed and learning starts afresh.
    Received restart(ImuDevice& device);

    Mode mode() const { return mode_; }
    Why why_frames() const { return why_; }
    bool learned() const { return learner_.learned() != nullptr; }
    // No frame gathered or kept.
    bool empty() const { return count_ == 0 && kept_count_ == 0; }
    // Bit i: code 0xB1 + i. The codes of the learned order (none until learned), those the last
    // partial set lacked, and those of the order the IMU has not sent for two cycles.
    std::uint8_t expected_codes() const;
    std::uint8_t missing_codes() const { return missing_; }
    std::uint8_t absent_codes() const;
    // The period the IMU keeps its sets at, in sets mode; 0 otherwise.
    std::chrono::nanoseconds set_period() const;

  private:
    struct Member {
        can_types::CanMessage message;
        SteadyTime received;
        RealTime stamp;
    };

    // Sets mode: the frame joins its set, closing the gathered one first where it cannot.
    void gather(const Member& m, Received& out, ImuDevice& device);
    // The gathered set cannot take this frame.
    bool must_close_before(const SetOrder& order, int position, SteadyTime received) const;
    // No frame read after `now` can join the gathered set.
    bool stale(const SetOrder& order, SteadyTime now) const;
    // Closes the gathered set into the record: whole (queued) or dropped. `next`: the arrival
    // of the frame that closes it, none when its time ran out.
    void close(const SetOrder& order, const SteadyTime* next, Received& out, ImuDevice& device);
    void clear_gathered();
    // Every code the set needs is in: the order's measurement codes (0xB1 carries nothing
    // published, so a set never lacks it), or 0xB1 for an IMU that sends nothing else.
    bool has_needed(const SetOrder& order) const;
    // Each gathered frame within half a period of its slot.
    bool in_slots(const SetOrder& order) const;
    // When the set's first frame was sent, by the gathered frames' times and places.
    SteadyTime start(const SetOrder& order) const;

    // Learning: keeps the frame; once the order is known, gathers what was kept.
    void keep(const Member& m, Received& out, ImuDevice& device);
    // Sets mode: a cycle just closed at `m`; doubts the sets after a reordered one, gathers
    // what was kept once one is in order again. True when `m` was gathered with it.
    bool cycle_closed(const Member& m, Received& out, ImuDevice& device);
    // Keeps a frame while in doubt.
    void keep_doubtful(const Member& m, const SetOrder& order, Received& out);
    // What was kept, gathered by the learned order, oldest first.
    void gather_kept(Received& out, ImuDevice& device);
    // Frames mode: the frame goes into the record and its values are queued.
    void apply_as_frame(const Member& m, Received& out, ImuDevice& device);
    void go_frames(Why why, SteadyTime at, Received& out, ImuDevice& device);
    // Whether the learned order's frames lie further apart than a tick.
    bool far_apart(const SetOrder& order) const;
    std::chrono::nanoseconds learning_hold() const;

    std::chrono::nanoseconds tick_;
    SetOrderLearner learner_;
    Mode mode_ = Mode::Learning;
    Why why_ = Why::None;

    std::array<Member, SetOrder::MAX> members_{};
    std::size_t count_ = 0;
    std::uint8_t codes_ = 0;  // bit i: code 0xB1 + i is in
    std::uint8_t missing_ = 0;
    std::uint32_t dropped_at_first_ = 0;
    std::uint32_t frames_dropped_ = 0;
    // Every set closed, whole or not: the whole ones carry their count as ImuSample::number,
    // but the first after the count may have missed sets: the system dropped frames since the
    // whole one before, frames were dropped in doubt, or sets were not taken (learning,
    // frames as they come).
    std::uint64_t closed_ = 0;
    std::uint32_t dropped_at_last_whole_ = 0;
    bool count_unsure_ = true;

    std::array<Member, KEPT_WHILE_LEARNING> kept_{};
    std::size_t kept_count_ = 0;
    bool replaying_ = false;  // gathering what was kept
    bool doubting_ = false;   // sets mode, keeping frames until a cycle shows the order
    std::uint64_t cycles_seen_ = 0;

    SteadyTime last_member_{};    // the newest member frame's arrival; epoch: none yet
    SteadyTime last_whole_at_{};  // the newest whole set's last frame, or when sets mode began
    SteadyTime regular_since_{};  // frames mode: since when the order has held
};

// A partial set that no frame read after `now` can join is dropped; frames kept too long for an
// order go out as frames.
template <class WithRecord>
Received close_stale_set(SampleSet& set, SteadyTime now, WithRecord&& with_record) {
    if (set.empty()) return {};
    return with_record([&](ImuDevice& d) { return set.read_through(now, d); });
}

// The receive path's whole work for one frame read from the bus: only the identified IMU's
// frames count; a sample set's frames are gathered and go into the record whole, the others at
// once (a partial set whose time has passed by this frame's arrival is dropped first).
// `with_record(f)` runs f on the record under its lock and gives back f's result. The receive
// loop, the benchmarks, the fuzz target and the allocation test all come through here.
// Allocates nothing.
template <class WithRecord>
Received receive_frame(SampleSet& set, const ImuId& id, const can_frame& frame, SteadyTime received,
                       RealTime stamp, WithRecord&& with_record) {
    const auto message = can_types::from_frame(frame);
    if (!message || message->id[0] != id.class_ || message->id[1] != id.type_id ||
        message->id[2] != id.number)
        return close_stale_set(set, received, with_record);
    if (!SampleSet::is_member(*message)) {
        return with_record([&](ImuDevice& d) {
            Received out = set.empty() ? Received{} : set.read_through(received, d);
            apply_frame(d, *message, received, stamp);
            out.ours = true;
            return out;
        });
    }
    return with_record([&](ImuDevice& d) { return set.take(*message, received, stamp, d); });
}

}  // namespace tavix
