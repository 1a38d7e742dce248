// What the node publishes, built from a snapshot of the IMU record.
#pragma once

#include <optional>

#include "imu/imu.h"
#include "msg_conv/message_types.h"

namespace tavix {

// Fills `out` from the snapshot: seq 0 and the epoch as stamp (both filled in when sending),
// the frame name, the measurements unchanged, nine zeros per covariance. Reuses `out`'s
// storage, so a message kept across cycles is rebuilt without allocating.
void build_imu_message(const ImuDevice& snapshot, msg_conv::Imu& out);
msg_conv::Imu build_imu_message(const ImuDevice& snapshot);

// The raw field times the scale (widened to 64 bits), once both are known.
std::optional<msg_conv::Vector3> magnetic_vector(const ImuDevice& snapshot);

}  // namespace tavix
