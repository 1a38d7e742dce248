// The ROS message types the node publishes, usable from C++20.
//
// The generated ROS 1 messages take std::allocator<void> and ask it for `rebind`, which C++20
// removed. An allocator type that still answers `rebind` with std::allocator gives the very
// same message layout, wire format, type name and MD5 sum, with std::string and std::vector
// members.
#pragma once

#include <geometry_msgs/Vector3.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/MagneticField.h>

#include <memory>

namespace tavix::msg_conv {

struct RosAllocator : std::allocator<void> {
    template <class U>
    struct rebind {
        using other = std::allocator<U>;
    };
};

using RosImu = sensor_msgs::Imu_<RosAllocator>;
using RosVector3 = geometry_msgs::Vector3_<RosAllocator>;
using RosMagneticField = sensor_msgs::MagneticField_<RosAllocator>;

}  // namespace tavix::msg_conv
