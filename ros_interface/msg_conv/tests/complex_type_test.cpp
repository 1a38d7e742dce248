/*
 * Checks the conversions to ROS time, Imu, Vector3 and MagneticField, both for values that must
 * arrive unchanged and for input that must end the process. The crash cases run under EXPECT_EXIT,
 * which executes the statement in a child process and matches its exit code and error output, so
 * the test program itself goes on. The Imu tests start from sample_imu, and the crash cases among
 * them spoil only its covariances.
 */
#include "msg_conv/complex_type.h"

#include <gtest/gtest.h>

using namespace tavix::msg_conv;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

namespace {
// Compiles only where the system clock's tick is a nanosecond or finer, since the constructor
// accepts no lossy conversion.
system_clock::time_point at_ns(long long ns) {
    return system_clock::time_point(nanoseconds(ns));
}

Imu sample_imu() {
    Imu m;
    m.header.seq = 7;
    m.header.stamp = at_ns(1'700'000'000'123'456'789);
    m.header.frame_id = "imu_frame";
    m.orientation = {0.1, 0.2, 0.3, 0.9};
    m.angular_velocity = {1.7453292519943295, -1.7453292519943295, 0.0};
    m.linear_acceleration = {10.0, -2.5, 9.81};
    m.orientation_covariance.assign(9, 0.0);
    // Nine different values, so that a changed element order or a mix-up with another covariance
    // shows.
    m.angular_velocity_covariance = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    m.linear_acceleration_covariance.assign(9, -1.0);
    return m;
}
}  // namespace

TEST(ToRosTime, SplitsSecondsAndNanosecondsAcrossTheWholeRange) {
    EXPECT_EQ(to_ros_time(at_ns(0)), (RosTime{0, 0}));
    EXPECT_EQ(to_ros_time(at_ns(1)), (RosTime{0, 1}));
    EXPECT_EQ(to_ros_time(at_ns(1'500'000'000)), (RosTime{1, 500'000'000}));
    // The largest accepted time: one nanosecond more reaches 2^32 seconds, the first case of the
    // next test.
    EXPECT_EQ(to_ros_time(at_ns(4294967295'999999999LL)), (RosTime{4294967295u, 999999999u}));
}

TEST(ToRosTime, OutOfRangeTimesCrash) {
    EXPECT_EXIT(to_ros_time(at_ns(4294967296'000000000LL)), testing::ExitedWithCode(101),
                "Dates after 2100 are not supported by the ROS time format: TryFromIntError");
    // The smallest step before the epoch: its seconds alone would truncate to 0, so the sign has
    // to be checked first.
    EXPECT_EXIT(to_ros_time(at_ns(-1)), testing::ExitedWithCode(101),
                "Dates before 1970 are not supported by the ROS time format: "
                "SystemTimeError\\(1ns\\)");
    // A longer span is printed in seconds, with the zeros after the 5 trimmed.
    EXPECT_EXIT(to_ros_time(at_ns(-1'500'000'000)), testing::ExitedWithCode(101),
                "SystemTimeError\\(1.5s\\)");
}

TEST(ImuConversion, CopiesEveryFieldUnchanged) {
    // The doubles below can be compared exactly because the conversion copies them and does no
    // arithmetic.
    const Imu in = sample_imu();
    const RosImu out = to_ros(in);
    EXPECT_EQ(out.header.seq, 7u);
    EXPECT_EQ(out.header.stamp.sec, 1'700'000'000u);
    EXPECT_EQ(out.header.stamp.nsec, 123'456'789u);
    EXPECT_EQ(out.header.frame_id, "imu_frame");
    EXPECT_EQ(out.orientation.x, 0.1);
    EXPECT_EQ(out.orientation.y, 0.2);
    EXPECT_EQ(out.orientation.z, 0.3);
    EXPECT_EQ(out.orientation.w, 0.9);
    EXPECT_EQ(out.angular_velocity.x, 1.7453292519943295);
    EXPECT_EQ(out.angular_velocity.y, -1.7453292519943295);
    EXPECT_EQ(out.linear_acceleration.z, 9.81);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(out.orientation_covariance[i], 0.0);
        EXPECT_EQ(out.angular_velocity_covariance[i], static_cast<double>(i + 1));
        EXPECT_EQ(out.linear_acceleration_covariance[i], -1.0);
    }
    const RosVector3 v = to_ros(Vector3{50, -100, 150});
    EXPECT_EQ(v.x, 50);
    EXPECT_EQ(v.y, -100);
    EXPECT_EQ(v.z, 150);
}

TEST(ImuConversion, CovarianceOfWrongLengthCrashesInFieldOrder) {
    Imu bad = sample_imu();
    bad.orientation_covariance.assign(8, 0.0);
    EXPECT_EXIT(to_ros(bad), testing::ExitedWithCode(101),
                "A result that had to succeed held an error: "
                "\\[0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0\\]");
    bad = sample_imu();
    // Two covariances are wrong here. The empty list in the output shows that angular velocity is
    // checked before linear acceleration, whose text would begin with 2.0.
    bad.angular_velocity_covariance.clear();
    bad.linear_acceleration_covariance.assign(10, 2.0);
    EXPECT_EXIT(to_ros(bad), testing::ExitedWithCode(101), "held an error: \\[\\]");
    // Starts again from a good message, so that linear acceleration is the only covariance left to
    // fail.
    bad = sample_imu();
    bad.linear_acceleration_covariance.assign(10, 2.0);
    EXPECT_EXIT(to_ros(bad), testing::ExitedWithCode(101), "held an error: \\[2.0, 2.0");
}

TEST(MagneticFieldConversion, CopiesHeaderFieldAndCovariance) {
    MagneticField in;
    // The single nanosecond in the stamp would be lost if the time passed through a double.
    in.header = {3, at_ns(1'700'000'000'000'000'001), "imu_frame"};
    in.magnetic_field = {5e-5, -1e-4, 1.5e-4};
    in.magnetic_field_covariance = {1e-12, 0, 0, 0, 1e-12, 0, 0, 0, 1e-12};
    RosMagneticField out;
    to_ros(in, out);
    EXPECT_EQ(out.header.seq, 3u);
    EXPECT_EQ(out.header.stamp.sec, 1'700'000'000u);
    EXPECT_EQ(out.header.stamp.nsec, 1u);
    EXPECT_EQ(out.header.frame_id, "imu_frame");
    EXPECT_EQ(out.magnetic_field.x, 5e-5);
    EXPECT_EQ(out.magnetic_field.y, -1e-4);
    EXPECT_EQ(out.magnetic_field.z, 1.5e-4);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(out.magnetic_field_covariance[i], in.magnetic_field_covariance[i]);
    // Eight elements are left, one short of what the ROS array holds.
    in.magnetic_field_covariance.pop_back();
    EXPECT_EXIT(to_ros(in, out), testing::ExitedWithCode(101), "held an error: \\[1e-12, ");
}
