// The ROS interface layer's own message types, in the node's native types.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavix::msg_conv {

struct Header {
    std::uint32_t seq = 0;
    std::chrono::system_clock::time_point stamp{};  // the epoch means "fill in when sending"
    std::string frame_id;
};

struct Quaternion {
    double x = 0, y = 0, z = 0, w = 0;
};

struct Vector3 {
    double x = 0, y = 0, z = 0;
};

// Covariances are row-major 3x3 matrices: the conversion accepts exactly nine elements.
struct Imu {
    Header header;
    Quaternion orientation;
    std::vector<double> orientation_covariance;
    Vector3 angular_velocity;
    std::vector<double> angular_velocity_covariance;
    Vector3 linear_acceleration;
    std::vector<double> linear_acceleration_covariance;
};

// The stamped field in tesla; the covariance as the Imu's.
struct MagneticField {
    Header header;
    Vector3 magnetic_field;
    std::vector<double> magnetic_field_covariance;
};

}  // namespace tavix::msg_conv
