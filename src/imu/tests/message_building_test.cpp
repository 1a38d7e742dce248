/*
 * Checks how device state turns into outgoing IMU and magnetic field messages. Each test fills an
 * ImuDevice by hand, runs a builder on it and compares the message fields exactly, without
 * tolerances, so a change in rounding or in the order of multiplications can fail a test. The
 * magnetic path has two steps: magnetic_vector scales the raw counts, then
 * build_magnetic_field_message applies the unit factor to that result and takes the frame name and
 * stamp from the device.
 */
#include "imu/message_building.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tavix;

TEST(BuildImuMessage, CopiesTheSnapshotWithZeroSeqStampAndCovariances) {
    ImuDevice d = new_imu_device(0, 0, "");
    d.angular_velocity = {1, 2, 3};
    d.linear_acceleration = {-4, 5, 9.81};
    msg_conv::Imu m = build_imu_message(d);
    EXPECT_EQ(m.header.seq, 0u);
    EXPECT_EQ(m.header.stamp.time_since_epoch().count(), 0);
    EXPECT_EQ(m.header.frame_id, "");
    EXPECT_EQ(m.orientation.x, 0);
    EXPECT_EQ(m.orientation.w, 1);  // identity until orientation frames arrive
    EXPECT_EQ(m.angular_velocity.y, 2);
    EXPECT_EQ(m.linear_acceleration.z, 9.81);
    for (const auto* cov : {&m.orientation_covariance, &m.angular_velocity_covariance,
                            &m.linear_acceleration_covariance}) {
        EXPECT_EQ(*cov, std::vector<double>(9, 0.0));
    }
    // Rebuilding into the same message resets what a previous use left behind.
    d.frame_name = "base_imu";
    d.orientation = {0.1, 0.2, 0.3, 0.4};
    // Leftovers of the wrong value and the wrong length: the covariance has to return to nine
    // zeros, not just have its three ones cleared.
    m.header.seq = 9;
    m.orientation_covariance.assign(3, 1.0);
    build_imu_message(d, m);
    EXPECT_EQ(m.header.seq, 0u);
    EXPECT_EQ(m.header.frame_id, "base_imu");
    EXPECT_EQ(m.orientation.z, 0.3);
    EXPECT_EQ(m.orientation_covariance, std::vector<double>(9, 0.0));
}

TEST(BuildImuMessage, OptionsSetTheReceptionStampAndCovarianceDiagonals) {
    ImuDevice d = new_imu_device(0, 0, "f");
    // The count is far above 2^53, so a detour through a double, or a cut to microseconds, would
    // lose the final digits and fail the comparison.
    d.completed_stamp = RealTime{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
    ImuMessageOptions options;
    options.reception_stamp = true;
    options.angular_velocity_stddev = 0.5;
    // A deviation of zero gives the same nine zeros as one left unset.
    options.linear_acceleration_stddev = 0.0;
    const msg_conv::Imu m = build_imu_message(d, options);
    EXPECT_EQ(m.header.stamp, d.completed_stamp);  // the raw stamp, to the nanosecond
    EXPECT_EQ(m.orientation_covariance, std::vector<double>(9, 0.0));  // not set: unknown
    // The deviation is squared, 0.5 * 0.5 = 0.25, and sits at indexes 0, 4 and 8 of the row-major
    // 3x3 matrix.
    EXPECT_EQ(m.angular_velocity_covariance,
              (std::vector<double>{0.25, 0, 0, 0, 0.25, 0, 0, 0, 0.25}));
    EXPECT_EQ(m.linear_acceleration_covariance, std::vector<double>(9, 0.0));
}

TEST(MagneticVector, ScaledOnceBothPartsAreKnown) {
    ImuDevice d = new_imu_device(0, 0, "f");
    EXPECT_FALSE(magnetic_vector(d));
    d.mag_raw = Vec3{100, -200, 300};
    EXPECT_FALSE(magnetic_vector(d));
    d.mag_raw.reset();
    d.mag_scale = 0.5f;
    EXPECT_FALSE(magnetic_vector(d));
    d.mag_raw = Vec3{100, -200, 300};
    auto v = magnetic_vector(d);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->x, 50);
    EXPECT_EQ(v->y, -100);
    EXPECT_EQ(v->z, 150);
    // Zero counts as a known scale, so a vector still comes back. -200 * 0.0 is -0.0, which
    // compares equal to 0.0, hence the signbit check.
    d.mag_scale = 0.0f;
    v = magnetic_vector(d);
    EXPECT_EQ(v->x, 0.0);
    EXPECT_TRUE(std::signbit(v->y));  // negative zero
    d.mag_raw = Vec3{3, 0, 0};
    d.mag_scale = 0.01f;  // widened before multiplying
    EXPECT_EQ(magnetic_vector(d)->x, 3 * 0.009999999776482582);
}

TEST(BuildMagneticFieldMessage, TeslaStampFrameAndCovariance) {
    ImuDevice d = new_imu_device(0, 0, "base_imu");
    // Scaled by 0.01 this is about {0.03, -2, 0}. With the factor 1e308 at the end, x stays finite
    // near 3e306 but y passes the double limit of about 1.8e308: one overflowing component is
    // enough for a refusal.
    d.mag_raw = Vec3{3, -200, 0};
    d.mag_scale = 0.01f;
    // The two stamps differ by 2 ns, so taking the wrong one shows.
    d.mag_stamp = RealTime{std::chrono::nanoseconds(1'700'000'000'000'000'007)};
    d.completed_stamp = RealTime{std::chrono::nanoseconds(1'700'000'000'000'000'009)};
    const msg_conv::Vector3 field = *magnetic_vector(d);
    msg_conv::MagneticField m;
    m.header.seq = 4;
    m.magnetic_field_covariance.assign(2, 1.0);
    EXPECT_TRUE(build_magnetic_field_message(d, field, {.to_tesla = 1e-6, .stddev = std::nullopt},
                                             false, m));
    EXPECT_EQ(m.header.seq, 0u);
    EXPECT_EQ(m.header.stamp, RealTime{});  // filled with the time of sending
    EXPECT_EQ(m.header.frame_id, "base_imu");
    // The scaled field, as on the bare topic, then the factor: each step in 64 bits.
    EXPECT_EQ(m.magnetic_field.x, 3 * 0.009999999776482582 * 1e-6);
    EXPECT_EQ(m.magnetic_field.y, -200 * 0.009999999776482582 * 1e-6);
    EXPECT_EQ(m.magnetic_field.z, 0.0);
    EXPECT_EQ(m.magnetic_field_covariance, std::vector<double>(9, 0.0));  // unknown

    build_magnetic_field_message(d, field, {.to_tesla = 1e-4, .stddev = 2e-7}, true, m);
    EXPECT_EQ(m.header.stamp, d.mag_stamp);  // the field frame's own stamp
    EXPECT_EQ(m.magnetic_field.y, -200 * 0.009999999776482582 * 1e-4);
    const double variance = 2e-7 * 2e-7;
    EXPECT_EQ(m.magnetic_field_covariance,
              (std::vector<double>{variance, 0, 0, 0, variance, 0, 0, 0, variance}));

    // A factor that overflows the product with a field of -2: never a message of infinities.
    EXPECT_FALSE(build_magnetic_field_message(d, field, {.to_tesla = 1e308, .stddev = std::nullopt},
                                              true, m));
}
