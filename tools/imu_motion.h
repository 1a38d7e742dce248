// The simulated IMU's motion with --motion: a slow, smooth turn about x, then y, then z, each
// away from level and back, never past 60 degrees, so that roll, pitch and yaw stay clear of
// their singularity. Plain code over plain values, so that it can be checked alone.
#pragma once

#include <array>

namespace tavix::sim {

// Seconds each axis's turn takes; the whole motion repeats every three turns.
inline constexpr double TURN_SECONDS = 6.0;
inline constexpr double GRAVITY = 9.81;  // m/s^2, along the world's +z

struct MotionSample {
    std::array<double, 4> orientation;       // the body in the world: x, y, z, w
    std::array<double, 3> angular_velocity;  // rad/s, in the body's frame
    std::array<double, 3> acceleration;      // m/s^2 in the body's frame: gravity, turned
};

// The motion at `t` seconds from its start.
MotionSample motion_at(double t);

}  // namespace tavix::sim
