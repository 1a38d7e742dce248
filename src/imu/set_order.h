// The order of the IMU's sample set, learned from the stream: which of 0xB1 to 0xB5 the IMU
// sends and in which order, so that sets are gathered by position and a set that lost frames is
// never taken for a whole one. Plain values and arrival times; allocates nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "task/clock.h"

namespace tavix {

// A set's frames in sending order, codes as 0 to 4 for 0xB1 to 0xB5: the first is the one that
// follows the longest gap, each offset the time from the first frame to that one.
struct SetOrder {
    static constexpr std::size_t MAX = 5;
    std::array<std::uint8_t, MAX> codes{};
    std::array<std::chrono::nanoseconds, MAX> offsets{};
    std::size_t size = 0;
    // The mean length of the cycles in a row that taught the order (the last PERIOD_CYCLES
    // weighing most): the IMU's own period, which may be another than its model's.
    std::chrono::nanoseconds period{0};

    // Bit i: code 0xB1 + i is sent.
    std::uint8_t mask() const;
    // The code's place in the order; -1 for a code the IMU does not send.
    int position(std::uint8_t code) const;
    // From the first frame to the last.
    std::chrono::nanoseconds span() const {
        return size == 0 ? std::chrono::nanoseconds::zero() : offsets[size - 1];
    }
    // The longest time between two frames of a set.
    std::chrono::nanoseconds longest_inner_gap() const;
    bool same_codes(const SetOrder& other) const;
};

// Learns the order from cycles of the stream. A cycle runs until a frame whose code it holds
// already, which begins the next: when no frame was lost it holds each code once, and it lasts
// a period. Its gaps (the first one wrapping round from its last frame to the frame that closed
// it) show where a set begins: after the gap that is longer than 1.5 times every other. An IMU
// that spreads its frames evenly shows no such gap, and its set is taken to begin with its
// lowest code. The order counts once a few cycles in a row agree (many more to move where a
// learned set begins); a cycle that lacks a code the IMU sent lately, lasts outside the
// periods an IMU keeps or disagrees (a swap) begins the count again. The order, with its
// offsets, is taken from the cycle that reaches the count, and stays until the count is
// reached again (a code that appeared or stopped is followed so) or learning starts afresh.
// A stray code only holds the count back until it is no longer sent.
class SetOrderLearner {
  public:
    static constexpr int CYCLES_TO_LEARN = 3;
    // Once learned, the same codes in another order (another code after the longest gap, or
    // two swapped) take this many cycles in a row: an IMU keeps its order while it runs, but a
    // sender or a host that stalls at the same place in a few sets in a row moves the longest
    // gap, and a set begun at the wrong code mixes two of the IMU's. An IMU that reboots into
    // another order is silent first, and learning starts afresh.
    static constexpr int CYCLES_TO_MOVE_THE_START = 64;
    // The periods an IMU keeps, 400 down to 1 set a second whatever its model, with a fifth
    // to spare for the jitter of a cycle's first frames.
    static constexpr std::chrono::nanoseconds SHORTEST_CYCLE = std::chrono::microseconds(2000);
    static constexpr std::chrono::nanoseconds LONGEST_CYCLE = std::chrono::milliseconds(1250);
    // A code not seen for this long (or three cycles, if longer) while others come is no
    // longer sent.
    static constexpr std::chrono::nanoseconds CODE_GONE_AFTER = std::chrono::seconds(1);

    // A member frame's code (0 to 4) as it arrived.
    void observe(std::uint8_t code, SteadyTime received);
    // Null until learned.
    const SetOrder* learned() const { return learned_.size == 0 ? nullptr : &learned_; }
    // Everything seen so far is dropped (a silence, a new opening of the interface).
    void restart() { *this = SetOrderLearner(); }

    // Bit i: code 0xB1 + i was sent lately.
    std::uint8_t sent() const { return sent_; }
    // How long the cycles last, by the latest one that held every code sent; 0: none yet.
    std::chrono::nanoseconds cycle_length() const { return candidate_.period; }
    // The cycles keep agreeing with the learned order: at least CYCLES_TO_LEARN in a row in
    // its codes and order.
    bool holding() const {
        return learned_.size != 0 && agreeing_ >= CYCLES_TO_LEARN &&
               candidate_.same_codes(learned_);
    }
    // How many cycles closed that showed an order, and whether the newest of them held the
    // learned codes in another order (a stalled sender, or an IMU that changed its order).
    std::uint64_t cycles_closed() const { return cycles_closed_; }
    bool last_cycle_reordered() const { return reordered_; }
    // Bit i: code 0xB1 + i was sent lately but not for this long before the newest frame.
    std::uint8_t not_seen_for(std::chrono::nanoseconds how_long) const;

  private:
    static constexpr int AGREEING_AT_MOST = 1 << 20;
    // The period is averaged over this many cycles at most.
    static constexpr int PERIOD_CYCLES = 64;
    // The cycle ends at a frame of `closing_code` arriving at `closing`.
    void close_cycle(std::uint8_t closing_code, SteadyTime closing);
    // Codes not seen lately leave `sent_`, and the learned order if it holds one of them.
    void expire_codes(SteadyTime now);

    std::array<std::uint8_t, SetOrder::MAX> cycle_codes_{};
    std::array<SteadyTime, SetOrder::MAX> cycle_times_{};
    std::size_t cycle_size_ = 0;
    std::uint8_t cycle_mask_ = 0;
    std::uint8_t sent_ = 0;  // codes seen lately
    std::array<SteadyTime, SetOrder::MAX> last_seen_{};
    SteadyTime newest_{};
    SetOrder candidate_;
    int agreeing_ = 0;  // cycles in a row in the candidate's order
    SetOrder learned_;
    std::uint64_t cycles_closed_ = 0;
    bool reordered_ = false;
};

}  // namespace tavix
