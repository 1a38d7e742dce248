#include "imu/sample_set.h"

#include <gtest/gtest.h>

#include <string>

#include "imu/frame_decoding.h"

using namespace tavix;
using namespace std::chrono_literals;
using can_types::CanData;
using can_types::CanMessage;

namespace {
const SteadyTime T0{std::chrono::seconds(5)};
constexpr auto PERIOD = 10ms;

// A frame of set `n`: angular velocity and acceleration carry n in x, orientation n in w and z.
CanMessage member(std::uint8_t code, std::uint8_t n) {
    return CanMessage{{0x0B, 0x01, 0x01, code}, CanData{n, 0, 0, 0, 0, 0, 0, 0}};
}
}  // namespace

// Frames in any order and spacing; what closes a set early (a repeated code; a gap longer than
// half a period and than the one before the set); what the record holds once applied.
TEST(SampleSet, GathersOneSetAndClosesAPartialOne) {
    struct Case {
        std::string name;
        std::string codes;  // in arrival order, one hex digit each: 1 = 0xB1 ... 5 = 0xB5
        std::chrono::microseconds spacing;
        std::string outcome;  // per frame: '.' staged, 'C' completes, 'x' closes the set first
    };
    const Case cases[] = {
        {"in code order", "12345", 1000us, "....C"},
        {"no 0xB1", "2345", 0us, "...C"},
        {"any order", "53142", 2000us, "....C"},
        {"0xB1 of the next set after a complete one", "234511", 100us, "...C.x"},
        {"a repeated code closes the partial set", "12324", 100us, "...x."},
        {"a late frame still joins its set", "12345", 3ms, "....C"},
        {"a gap longer than half a period begins a set", "123", 6ms, ".x."},
    };
    for (const auto& c : cases) {
        SampleSet set(PERIOD);
        std::string outcome;
        SteadyTime at = T0;
        for (const char digit : c.codes) {
            const auto message = member(static_cast<std::uint8_t>(0xB0 + (digit - '0')), 1);
            ASSERT_TRUE(SampleSet::is_member(message));
            if (set.must_close_before(message, at)) {
                outcome += 'x';
                ImuDevice d = new_imu_device(1, 1, "f");
                set.apply_to(d);
                EXPECT_TRUE(set.empty());
                set.add(message, at, {});
            } else {
                outcome += set.add(message, at, {}) ? 'C' : '.';
                if (outcome.back() == 'C') {
                    ImuDevice d = new_imu_device(1, 1, "f");
                    set.apply_to(d);
                }
            }
            at += c.spacing;
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
    for (std::uint8_t code : {0xB0, 0xB6, 0xB7, 0x03})
        EXPECT_FALSE(SampleSet::is_member(member(code, 1))) << int(code);
}

// Reading that starts in the middle of a set, or a set that lost its first frames: the next
// set's first frames still join it (a late frame cannot be told from the next set's), but the
// gap before the set after is then the longest within a gathered set, so that set begins on its
// own and the sets are back in step.
TEST(SampleSet, BackInStepAfterASetThatLostItsFirstFrames) {
    SampleSet set(PERIOD);
    ImuDevice d = new_imu_device(1, 1, "f");
    std::string outcome;
    const auto receive = [&](std::uint8_t code, std::chrono::microseconds at) {
        const auto message = member(code, 1);
        if (set.must_close_before(message, T0 + at)) {
            outcome += 'x';
            set.apply_to(d);
        }
        const bool complete = set.add(message, T0 + at, {});
        if (complete) set.apply_to(d);
        outcome += complete ? 'C' : '.';
    };
    const auto send = [&](std::uint8_t from, std::uint8_t to, std::chrono::microseconds start) {
        for (std::uint8_t code = from; code <= to; ++code)  // a set within 0.4 ms
            receive(code, start + 100us * (code - 0xB1));
    };
    send(0xB1, 0xB5, 0ms);
    send(0xB3, 0xB5, 10ms);  // 0xB1 and 0xB2 lost
    send(0xB1, 0xB5, 20ms);
    send(0xB1, 0xB5, 30ms);
    send(0xB1, 0xB5, 40ms);
    EXPECT_EQ(outcome,
              "....C"
              "..."
              ".C..."
              "x....C"
              "....C");
}

// Applied in arrival order: the record's values are the set's, its time and stamp the last
// frame's; a set older than a period is stale.
TEST(SampleSet, AppliesInArrivalOrderWithTheLastFramesStamp) {
    SampleSet set(PERIOD);
    ImuDevice d = new_imu_device(1, 1, "f");
    apply_frame(d, member(0xB2, 9), T0 - 1s);  // an older set's value
    const RealTime stamp_of_last{std::chrono::seconds(1'700'000'000) + 77ns};
    EXPECT_FALSE(set.add(member(0xB5, 7), T0, {}));
    EXPECT_FALSE(set.add(member(0xB2, 7), T0 + 1ms, {}));
    EXPECT_FALSE(set.add(member(0xB4, 7), T0 + 2ms, {}));
    EXPECT_FALSE(set.stale(T0 + PERIOD));
    EXPECT_TRUE(set.stale(T0 + PERIOD + 1ns));
    EXPECT_TRUE(set.add(member(0xB3, 7), T0 + 3ms, stamp_of_last));
    set.apply_to(d);
    EXPECT_EQ(d.angular_velocity, (Vec3{7 / 18000.0 * 3.141592653589793, 0, 0}));
    EXPECT_EQ(d.linear_acceleration.x, 0.07);
    EXPECT_EQ(d.measured_at, T0 + 3ms);
    EXPECT_EQ(d.measured_stamp, stamp_of_last);
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.stale(T0 + 1h));
}

// Only the identified IMU's extended frames count; a set's frames leave the record untouched
// until the set is whole, other frames go in at once.
TEST(ReceiveFrame, OnlyTheImusFramesAndWholeSets) {
    struct Case {
        const char* what;
        canid_t can_id;
        bool ours;
    };
    const Case cases[] = {
        {"ours", 0x0B0101B6u | CAN_EFF_FLAG, true},
        {"other number", 0x0B0102B6u | CAN_EFF_FLAG, false},
        {"other type", 0x0B0201B6u | CAN_EFF_FLAG, false},
        {"other class", 0x0C0101B6u | CAN_EFF_FLAG, false},
        {"standard frame", 0x0B6u, false},
    };
    const ImuId id{0x0B, 1, 1};
    for (const auto& c : cases) {
        ImuDevice d = new_imu_device(1, 1, "f");
        SampleSet set(PERIOD);
        can_frame f{};
        f.can_id = c.can_id;
        f.can_dlc = 7;
        const Received got =
            receive_frame(set, id, f, T0, {}, [&](auto&& step) { return step(d); });
        EXPECT_EQ(got.ours, c.ours) << c.what;
        EXPECT_EQ(d.mag_raw.has_value(), c.ours) << c.what;
        EXPECT_EQ(d.last_rx.has_value(), c.ours) << c.what;
    }

    ImuDevice d = new_imu_device(1, 1, "f");
    SampleSet set(PERIOD);
    const auto receive = [&](std::uint8_t code, std::uint8_t n) {
        const can_frame f = can_types::to_frame(member(code, n));
        return receive_frame(set, id, f, T0, {}, [&](auto&& step) { return step(d); });
    };
    for (std::uint8_t code : {0xB1, 0xB2, 0xB3, 0xB4}) {
        const Received got = receive(code, 3);
        EXPECT_TRUE(got.ours && !got.complete && !got.incomplete) << int(code);
        EXPECT_FALSE(d.new_data) << int(code);
        EXPECT_FALSE(d.last_rx) << int(code);
    }
    Received got = receive(0xB5, 3);
    EXPECT_TRUE(got.complete && !got.overwrote && !got.incomplete);
    EXPECT_TRUE(d.new_data);
    EXPECT_EQ(d.angular_velocity.x, 3 / 18000.0 * 3.141592653589793);
    // The next set replaces one no snapshot took; a partial one is closed by a repeated code.
    for (std::uint8_t code : {0xB2, 0xB3, 0xB4, 0xB5}) got = receive(code, 4);
    EXPECT_TRUE(got.complete && got.overwrote);
    d.new_data = false;
    receive(0xB2, 5);
    got = receive(0xB2, 6);
    EXPECT_TRUE(got.incomplete && !got.complete && !got.overwrote);
    EXPECT_EQ(d.angular_velocity.x, 5 / 18000.0 * 3.141592653589793);
}
