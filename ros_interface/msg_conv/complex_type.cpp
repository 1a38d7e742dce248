/*
 * Turns the layer's messages into ROS messages field by field, and ends the process on a time or
 * covariance that the ROS form cannot hold. Both in-place to_ros overloads take the same path:
 * copy_header splits the stamp through to_ros_time, then the vectors are copied and each
 * covariance goes through copy_covariance. No state is kept between calls. A crash can come after
 * part of the output has been filled.
 */
#include "msg_conv/complex_type.h"

#include <algorithm>
#include <string>

#include "crash_report/debug_form.h"
#include "crash_report/fatal.h"

namespace tavix::msg_conv {
namespace {

// The diagnostic form of a span of time, as in "1ns", "1.5µs", "2.000000001s".
std::string debug_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(d.count());
    struct Unit {
        std::uint64_t per;
        const char* suffix;
    };
    const Unit unit = ns >= 1'000'000'000 ? Unit{1'000'000'000, "s"}
                      : ns >= 1'000'000   ? Unit{1'000'000, "ms"}
                      : ns >= 1'000       ? Unit{1'000, "µs"}
                                          : Unit{1, "ns"};
    std::string out = std::to_string(ns / unit.per);
    if (std::uint64_t frac = ns % unit.per; frac != 0) {
        std::string digits = std::to_string(frac);
        // Pads the remainder to the unit's width, or 2'000'000'001 ns would read as "2.1s":
        // 1'000'000'000 has ten digits, so "1" gets 10 - 1 - 1 = 8 zeros in front.
        digits.insert(0, std::to_string(unit.per).size() - 1 - digits.size(), '0');
        // Trailing zeros go: 1'500'000'000 ns leaves "500000000", cut to "5" for "1.5s". A nonzero
        // remainder keeps at least one digit.
        digits.erase(digits.find_last_not_of('0') + 1);
        out.append(".").append(digits);
    }
    return out.append(unit.suffix);
}

template <std::size_t N>
void copy_covariance(const std::vector<double>& in, boost::array<double, N>& out) {
    // N comes from the ROS array's type. std::copy checks no length itself, so a longer input
    // would write past the array.
    if (in.size() != N) crash_report::crash_on_error(crash_report::debug_f64_sequence(in));
    std::copy(in.begin(), in.end(), out.begin());
}

}  // namespace

RosTime to_ros_time(std::chrono::system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    // Tested before the division, which truncates toward zero: -1 ns would give 0 seconds and pass
    // the range check below.
    if (since.count() < 0) {
        crash_report::crash_with("Dates before 1970 are not supported by the ROS time format",
                                 "SystemTimeError(" + debug_duration(-since) + ")");
    }
    const auto secs = since.count() / 1'000'000'000;
    // 4294967295 is the last second that fits; 4294967296 would wrap to 0 in the cast below.
    if (secs > 0xFFFFFFFFll) {
        // Fixed output, parsed by tools: the error's form is part of the crash text.
        crash_report::crash_with("Dates after 2100 are not supported by the ROS time format",
                                 "TryFromIntError(())");
    }
    return RosTime{static_cast<std::uint32_t>(secs),
                   static_cast<std::uint32_t>(since.count() % 1'000'000'000)};
}

namespace {

template <class RosHeader>
void copy_header(const Header& in, RosHeader& out) {
    out.seq = in.seq;
    // A stamp at the epoch passes through as 0 and 0, which Publisher replaces with the time of
    // sending.
    const RosTime stamp = to_ros_time(in.stamp);
    out.stamp.sec = stamp.sec;
    out.stamp.nsec = stamp.nsec;
    out.frame_id = in.frame_id;
}

}  // namespace

void to_ros(const Imu& in, RosImu& out) {
    copy_header(in.header, out.header);
    out.orientation.x = in.orientation.x;
    out.orientation.y = in.orientation.y;
    out.orientation.z = in.orientation.z;
    out.orientation.w = in.orientation.w;
    copy_covariance(in.orientation_covariance, out.orientation_covariance);
    out.angular_velocity = to_ros(in.angular_velocity);
    copy_covariance(in.angular_velocity_covariance, out.angular_velocity_covariance);
    out.linear_acceleration = to_ros(in.linear_acceleration);
    copy_covariance(in.linear_acceleration_covariance, out.linear_acceleration_covariance);
}

void to_ros(const MagneticField& in, RosMagneticField& out) {
    copy_header(in.header, out.header);
    out.magnetic_field = to_ros(in.magnetic_field);
    copy_covariance(in.magnetic_field_covariance, out.magnetic_field_covariance);
}

RosImu to_ros(const Imu& in) {
    RosImu out;
    to_ros(in, out);
    return out;
}

RosVector3 to_ros(const Vector3& in) {
    RosVector3 out;
    out.x = in.x;
    out.y = in.y;
    out.z = in.z;
    return out;
}

}  // namespace tavix::msg_conv
