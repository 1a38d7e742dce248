#include "imu_motion.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tavix::sim;

namespace {

using Quat = std::array<double, 4>;  // x, y, z, w

Quat multiply(const Quat& a, const Quat& b) {
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// R v for the unit quaternion q.
std::array<double, 3> rotate(const Quat& q, const std::array<double, 3>& v) {
    const Quat p = multiply(multiply(q, {v[0], v[1], v[2], 0}), {-q[0], -q[1], -q[2], q[3]});
    return {p[0], p[1], p[2]};
}

double degrees(double radians) {
    return radians * 180 / 3.141592653589793;
}

}  // namespace

// The orientation follows the body rates: q(t + dt) = q(t) (x) exp(w dt / 2) to first order;
// gravity turned back into the world by the orientation is (0, 0, g); the angles stay within
// 60 degrees and each turn returns to level.
TEST(ImuMotion, OrientationFollowsTheRatesAndTheAccelerationIsGravityTurned) {
    constexpr double dt = 1e-4;
    for (double t : {0.3, 1.0, 2.9, 4.4, 6.5, 8.0, 11.7, 13.1, 15.0, 17.2, 20.5}) {
        const MotionSample now = motion_at(t);
        const MotionSample next = motion_at(t + dt);
        const auto& w = now.angular_velocity;
        const double norm = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        const double half = norm * dt / 2;
        const double k = norm > 0 ? std::sin(half) / norm : 0;
        const Quat step = {w[0] * k, w[1] * k, w[2] * k, std::cos(half)};
        const Quat predicted = multiply(now.orientation, step);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(predicted[i], next.orientation[i], 1e-7) << "t=" << t << " i=" << i;

        const auto g = rotate(now.orientation, now.acceleration);
        EXPECT_NEAR(g[0], 0, 1e-9) << t;
        EXPECT_NEAR(g[1], 0, 1e-9) << t;
        EXPECT_NEAR(g[2], GRAVITY, 1e-9) << t;

        const double angle =
            2 * std::atan2(std::hypot(now.orientation[0], now.orientation[1], now.orientation[2]),
                           now.orientation[3]);
        EXPECT_LE(degrees(angle), 60.0) << t;
    }
    for (double t : {0.0, TURN_SECONDS, 2 * TURN_SECONDS}) {
        const MotionSample level = motion_at(t);
        EXPECT_NEAR(level.orientation[3], 1.0, 1e-12) << t;
        EXPECT_NEAR(
            level.angular_velocity[0] + level.angular_velocity[1] + level.angular_velocity[2], 0.0,
            1e-12)
            << t;
    }
}
