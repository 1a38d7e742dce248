#include "imu_motion.h"

#include <cmath>
#include <numbers>

namespace tavix::sim {
namespace {

// The turn's angle over its phase x in [0, 2 pi): A sin x (1 - cos x) / 2 starts and ends at 0
// with zero rate, so one axis's turn hands over to the next without a jump; |angle| <= 0.65 A.
constexpr double AMPLITUDE = 90.0 * std::numbers::pi / 180.0;  // at most 58.5 degrees

}  // namespace

MotionSample motion_at(double t) {
    const double cycle = std::fmod(t, 3 * TURN_SECONDS);
    const int axis = static_cast<int>(cycle / TURN_SECONDS) % 3;
    const double w = 2 * std::numbers::pi / TURN_SECONDS;
    const double x = w * (cycle - axis * TURN_SECONDS);
    const double angle = AMPLITUDE * std::sin(x) * (1 - std::cos(x)) / 2;
    const double rate = AMPLITUDE * w * (std::cos(x) - std::cos(2 * x)) / 2;

    MotionSample s{};
    // A turn about one axis from level: the body's rate is the angle's rate on that axis.
    s.orientation[axis] = std::sin(angle / 2);
    s.orientation[3] = std::cos(angle / 2);
    s.angular_velocity[axis] = rate;
    // Gravity seen from the body: R^T (0, 0, g), R the turn about the axis by the angle.
    const double c = std::cos(angle), sn = std::sin(angle);
    if (axis == 0) s.acceleration = {0, GRAVITY * sn, GRAVITY * c};
    if (axis == 1) s.acceleration = {-GRAVITY * sn, 0, GRAVITY * c};
    if (axis == 2) s.acceleration = {0, 0, GRAVITY};
    return s;
}

}  // namespace tavix::sim
