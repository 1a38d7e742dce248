// What the node publishes, built from a snapshot of the IMU record.
#pragma once

#include <optional>

#include "imu/imu.h"
#include "msg_conv/message_types.h"

namespace tavix {

// The stamped magnetic field, published when its factor is set.
struct MagneticFieldOptions {
    double to_tesla = 1;           // from the field as the IMU's scale yields it
    std::optional<double> stddev;  // tesla; without one, nine zeros (unknown)
};

// What the node adds to the IMU's own values, from its optional parameters.
struct ImuMessageOptions {
    // header.stamp: the newest measurement's receive stamp instead of the time of sending.
    bool reception_stamp = false;
    // header.stamp of /imu_data: the set's beat on the IMU's own clock, as fitted to the sets'
    // arrivals, with reception_stamp set: the receive stamp until the fit has converged, and
    // the magnetic field's stamps.
    bool imu_clock_stamp = false;
    // Standard deviations: each covariance's diagonal is the square, the rest zeros; without
    // one, nine zeros (unknown).
    std::optional<double> orientation_stddev;
    std::optional<double> angular_velocity_stddev;
    std::optional<double> linear_acceleration_stddev;
    std::optional<MagneticFieldOptions> magnetic_field;
};

// Fills `out` from the snapshot: seq 0 and the epoch as stamp (both filled in when sending),
// the frame name, the measurements unchanged, nine zeros per covariance; the options change the
// stamp and covariances. Reuses `out`'s storage, so a message kept across cycles is rebuilt
// without allocating.
void build_imu_message(const ImuDevice& snapshot, msg_conv::Imu& out,
                       const ImuMessageOptions& options = {});
msg_conv::Imu build_imu_message(const ImuDevice& snapshot, const ImuMessageOptions& options = {});

// The raw field times the scale (widened to 64 bits), once both are known.
std::optional<msg_conv::Vector3> magnetic_vector(const ImuDevice& snapshot);

// Fills `out` with `field` (as magnetic_vector gives it) times the factor to tesla: seq 0, the
// stamp by the Imu's rule (the newest field frame's receive stamp, or the epoch: the time of
// sending), the frame name, the covariance from the standard deviation. Reuses `out`'s storage.
// False when a component of the product is not finite (a factor near the largest double): such
// a message must not go out.
bool build_magnetic_field_message(const ImuDevice& snapshot, const msg_conv::Vector3& field,
                                  const MagneticFieldOptions& magnetic, bool reception_stamp,
                                  msg_conv::MagneticField& out);

}  // namespace tavix
