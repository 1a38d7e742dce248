// to_ros_time over its whole valid range, and the covariance copy of nine elements.
#include <cstring>

#include "msg_conv/complex_type.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8 + 9 * 8) return -1;
    std::int64_t ns;
    std::memcpy(&ns, data, 8);
    // Outside [0, 2^32 s) the conversion ends the process by design; the unit tests cover that.
    constexpr std::int64_t LIMIT = 4294967296LL * 1'000'000'000LL;
    if (ns < 0 || ns >= LIMIT)
        ns = static_cast<std::int64_t>(static_cast<std::uint64_t>(ns) % LIMIT);
    const auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
    const tavix::msg_conv::RosTime r = tavix::msg_conv::to_ros_time(t);
    if (r.nsec >= 1'000'000'000u || std::int64_t(r.sec) * 1'000'000'000 + r.nsec != ns)
        __builtin_trap();

    tavix::msg_conv::Imu imu;
    imu.header.stamp = t;
    imu.orientation_covariance.resize(9);
    std::memcpy(imu.orientation_covariance.data(), data + 8, 9 * 8);
    imu.angular_velocity_covariance = imu.orientation_covariance;
    imu.linear_acceleration_covariance = imu.orientation_covariance;
    const tavix::msg_conv::RosImu out = tavix::msg_conv::to_ros(imu);
    if (std::memcmp(out.orientation_covariance.data(), imu.orientation_covariance.data(), 9 * 8) !=
        0)
        __builtin_trap();
    if (out.header.stamp.sec != r.sec || out.header.stamp.nsec != r.nsec) __builtin_trap();
    return 0;
}
