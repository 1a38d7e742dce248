// Conversion of the layer's messages into the ROS client's message values.
#pragma once

#include <chrono>
#include <cstdint>

#include "msg_conv/message_types.h"
#include "msg_conv/ros_messages.h"

namespace tavix::msg_conv {

struct RosTime {
    std::uint32_t sec = 0;
    std::uint32_t nsec = 0;
    friend bool operator==(const RosTime&, const RosTime&) = default;
};

// Crashes for a time before the epoch or 2^32 seconds or more after it.
RosTime to_ros_time(std::chrono::system_clock::time_point t);

// Fills `out` in place (its strings keep their capacity). Crashes on a covariance whose length
// is not nine, checking orientation, angular velocity, then linear acceleration.
void to_ros(const Imu& in, RosImu& out);
RosImu to_ros(const Imu& in);
RosVector3 to_ros(const Vector3& in);
// In place, as the Imu's; crashes on a covariance whose length is not nine.
void to_ros(const MagneticField& in, RosMagneticField& out);

}  // namespace tavix::msg_conv
