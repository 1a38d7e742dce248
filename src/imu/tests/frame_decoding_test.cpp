/*
 * Feeds hand-built frames straight into apply_frame and checks which fields of the device record
 * each code changes and which it leaves alone. Payloads are little-endian, and the expected values
 * are compared exactly, so a change in scaling, operand order or float width shows up as a
 * failure. Most tests start from a fresh record and apply several frames in turn, so later checks
 * depend on what earlier frames left there. The command builders are checked at the end for their
 * identifier and payload layout.
 */
#include "imu/frame_decoding.h"

#include <gtest/gtest.h>

using namespace tavix;
using can_types::CanData;
using can_types::CanMessage;

namespace {
const SteadyTime T1{std::chrono::seconds(5)};

// The identifier bytes are class, type, number and code, most significant first. The payload may
// be shorter than eight bytes, which the zero-fill checks rely on.
CanMessage frame(std::uint8_t code, std::initializer_list<std::uint8_t> payload) {
    return CanMessage{{0x0B, 0x01, 0x01, code}, CanData(payload)};
}

ImuDevice fresh() {
    return new_imu_device(0, 0, "imu_frame");
}
}  // namespace

TEST(ApplyFrame, AngularVelocityDividesThenMultipliesByPi) {
    ImuDevice d = fresh();
    // Bytes 0x10 0x27 make 0x2710 = 10000, and 10000 / 18000 * pi = 1.745...; 0xD8F0 is -10000 as
    // a signed 16-bit value. The last two bytes are nonzero but must not reach any axis.
    apply_frame(d, frame(0xB2, {0x10, 0x27, 0xF0, 0xD8, 0x00, 0x00, 0x34, 0x12}), T1);
    EXPECT_EQ(d.angular_velocity.x, 1.7453292519943295);
    EXPECT_EQ(d.angular_velocity.y, -1.7453292519943295);
    EXPECT_EQ(d.angular_velocity.z, 0.0);
    EXPECT_TRUE(d.new_data);
    EXPECT_EQ(d.last_rx, T1);
    // The order matters to the last bit for some values: (raw / 18000) * pi.
    for (int raw : {1, 3, 7, 99, 12345, -32768, 32767}) {
        // Masking after the shift gives the two's complement bytes for negative values too: -32768
        // goes out as 0x00 0x80.
        apply_frame(d,
                    frame(0xB2, {static_cast<std::uint8_t>(raw & 0xFF),
                                 static_cast<std::uint8_t>((raw >> 8) & 0xFF)}),
                    T1);
        EXPECT_EQ(d.angular_velocity.x, static_cast<double>(raw) / 18000.0 * 3.141592653589793);
    }
}

TEST(ApplyFrame, AccelerationWithShortPayloadZeroFilled) {
    ImuDevice d = fresh();
    // Nonzero start values show that an axis missing from the payload is overwritten with zero,
    // not kept.
    d.linear_acceleration = {7, 7, 7};
    apply_frame(d, frame(0xB3, {0xE8, 0x03, 0x18, 0xFC}), T1);
    EXPECT_EQ(d.linear_acceleration, (Vec3{10.0, -10.0, 0.0}));
    // 0xFF06 is -250, giving -2.5 at a hundredth per count; y must fall from -10 to 0 since its
    // bytes are absent.
    apply_frame(d, frame(0xB3, {0x06, 0xFF}), T1);
    EXPECT_EQ(d.linear_acceleration, (Vec3{-2.5, 0.0, 0.0}));
    EXPECT_TRUE(d.new_data);
}

TEST(ApplyFrame, OrientationHalvesWidenExactly) {
    ImuDevice d = fresh();
    // The first float (0x3F800000 = 1.0) lands in w and the second (0x3F000000 = 0.5) in x, while
    // Quat lists w last.
    apply_frame(d, frame(0xB4, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x3F}), T1);
    EXPECT_EQ(d.orientation, (Quat{0.5, 0.0, 0.0, 1.0}));  // y and z keep their values
    apply_frame(d, frame(0xB5, {0x0A, 0xD7, 0x23, 0x3C, 0x00, 0x00, 0x80, 0xBF}), T1);
    // 0x3C23D70A is the float nearest 0.01; widened to double it keeps the float's error, so
    // comparing with 0.01 would fail.
    EXPECT_EQ(d.orientation.y, 0.009999999776482582);
    EXPECT_EQ(d.orientation.z, -1.0);
    EXPECT_EQ(d.orientation.x, 0.5);
}

TEST(ApplyFrame, HeartbeatStatusRules) {
    struct Case {
        std::uint8_t before;
        std::initializer_list<std::uint8_t> payload;
        std::uint8_t after;
    };
    // Only the first byte counts, and an empty payload reads as status 0, so it clears a status of
    // 1.
    const Case cases[] = {
        {1, {}, 0},           {0, {0x01}, 1},
        {1, {0x00, 0x07}, 0}, {1, {0x05}, 1},  // status 2 or more: no effect
        {0, {0x02}, 0},
    };
    for (const auto& c : cases) {
        ImuDevice d = fresh();
        d.heartbeat_status = c.before;
        apply_frame(d, frame(0xB0, c.payload), T1);
        EXPECT_EQ(d.heartbeat_status, c.after);
        EXPECT_EQ(d.last_rx, T1);
        EXPECT_FALSE(d.new_data);
    }
}

TEST(ApplyFrame, MagneticFrames) {
    const RealTime stamp1{std::chrono::seconds(1'700'000'000)};
    const RealTime stamp2 = stamp1 + std::chrono::milliseconds(30);
    ImuDevice d = fresh();
    // The seventh byte is the error code; 0xFF9C is -100.
    apply_frame(d, frame(0xB6, {0x64, 0x00, 0x9C, 0xFF, 0x00, 0x00, 0x03}), T1, stamp1);
    ASSERT_TRUE(d.mag_raw);
    EXPECT_EQ(*d.mag_raw, (Vec3{100.0, -100.0, 0.0}));
    EXPECT_EQ(d.mag_error, 3);
    EXPECT_FALSE(d.new_data);
    EXPECT_EQ(d.mag_frames, 1u);
    EXPECT_EQ(d.mag_stamp, stamp1);
    apply_frame(d, frame(0xB7, {0x0A, 0xD7, 0x23, 0x3C}), T1, stamp2);
    ASSERT_TRUE(d.mag_scale);
    EXPECT_EQ(*d.mag_scale, 0.01f);
    EXPECT_EQ(static_cast<double>(*d.mag_scale), 0.009999999776482582);
    EXPECT_EQ(d.mag_frames, 1u);  // the scale is no field sample
    EXPECT_EQ(d.mag_stamp, stamp1);
    // The one-byte payload also zero-fills the error byte, which is what resets the earlier 3.
    apply_frame(d, frame(0xB6, {0x01}), T1, stamp2);  // a later good sample clears the error
    EXPECT_EQ(*d.mag_raw, (Vec3{1.0, 0.0, 0.0}));
    EXPECT_EQ(d.mag_error, 0);
    EXPECT_FALSE(d.new_data);
    EXPECT_EQ(d.mag_frames, 2u);
    EXPECT_EQ(d.mag_stamp, stamp2);
    EXPECT_NE(d.completed_stamp, stamp2);  // the measurements' stamp is their own
}

TEST(ApplyFrame, DataFrameAndUnknownCodes) {
    ImuDevice d = fresh();
    const ImuDevice before = d;
    apply_frame(d, frame(0xB1, {1, 2, 3, 4, 5, 6, 7, 8}), T1);
    EXPECT_TRUE(d.new_data);
    EXPECT_EQ(d.angular_velocity, before.angular_velocity);
    for (std::uint8_t code : {0xC0, 0x03, 0x11, 0x00, 0xFF}) {
        // A new record for each code, because new_data is already true in d after the 0xB1 frame.
        ImuDevice e = fresh();
        apply_frame(e, frame(code, {1, 2, 3, 4, 5, 6, 7, 8}), T1);
        EXPECT_EQ(e.last_rx, T1);
        EXPECT_FALSE(e.new_data);
        EXPECT_EQ(e.heartbeat_status, 0);
        EXPECT_EQ(e.orientation, before.orientation);
        EXPECT_FALSE(e.mag_raw);
        EXPECT_FALSE(e.mag_scale);
    }
}

TEST(Commands, StateCommandAndSettingLayout) {
    const ImuId id{0x0B, 2, 5};
    const CanMessage state = state_command(id);
    EXPECT_EQ(state.id, (std::array<std::uint8_t, 4>{0x0B, 2, 5, 0x03}));
    EXPECT_EQ(state.data, (CanData{0x0B, 2, 5, 0x01}));
    const CanMessage setting = command_message(id, setting_code(2), {10});
    // 0x0B020513 with the extended-frame flag 0x80000000 set; the low byte 0x13 is what
    // setting_code(2) yields.
    EXPECT_EQ(can_types::to_frame(setting).can_id, 0x8B020513u);
    EXPECT_EQ(setting.data, (CanData{10}));
}

// The newest measurement keeps its arrival and receive stamp; other frames leave them.
TEST(ApplyFrame, MeasurementKeepsItsArrivalAndStamp) {
    ImuDevice d = fresh();
    const RealTime stamp{std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123)};
    for (std::uint8_t code : {0xB1, 0xB2, 0xB3, 0xB4, 0xB5}) {
        // Each code arrives at its own microsecond offset, so a code that failed to update
        // completed_at would leave the previous one's time.
        apply_frame(d, frame(code, {1}), T1 + std::chrono::microseconds(code), stamp);
        EXPECT_EQ(d.completed_at, T1 + std::chrono::microseconds(code));
    }
    EXPECT_EQ(d.completed_stamp, stamp);
    for (std::uint8_t code : {0xB6, 0xB7, 0xB0})
        apply_frame(d, frame(code, {1}), T1 + std::chrono::hours(1), {});
    EXPECT_EQ(d.completed_stamp, stamp);
    EXPECT_EQ(d.completed_at, T1 + std::chrono::microseconds(0xB5));
}
