/*
 * Builds the outgoing messages from a snapshot of the record, which it only reads. The magnetic
 * field takes two steps: magnetic_vector scales the raw counts, and build_magnetic_field_message
 * multiplies that result by the configured factor. Both kinds of message share one covariance rule
 * and carry the epoch as stamp unless the receive stamp is asked for.
 */
#include "imu/message_building.h"

#include <cmath>

namespace tavix {
namespace {

// A row-major 3x3 matrix has its diagonal at 0, 4 and 8: a deviation of 0.1 puts 0.01 there. The
// assign also wipes what a reused message held before.
void fill_covariance(std::vector<double>& covariance, const std::optional<double>& stddev) {
    covariance.assign(9, 0.0);
    if (stddev) covariance[0] = covariance[4] = covariance[8] = *stddev * *stddev;
}

}  // namespace

void build_imu_message(const ImuDevice& snapshot, msg_conv::Imu& out,
                       const ImuMessageOptions& options) {
    out.header.seq = 0;
    out.header.stamp = options.reception_stamp ? snapshot.completed_stamp
                                               : std::chrono::system_clock::time_point{};
    out.header.frame_id = snapshot.frame_name;
    const Quat& q = snapshot.orientation;
    out.orientation = {q.x, q.y, q.z, q.w};
    const Vec3& av = snapshot.angular_velocity;
    out.angular_velocity = {av.x, av.y, av.z};
    const Vec3& la = snapshot.linear_acceleration;
    out.linear_acceleration = {la.x, la.y, la.z};
    fill_covariance(out.orientation_covariance, options.orientation_stddev);
    fill_covariance(out.angular_velocity_covariance, options.angular_velocity_stddev);
    fill_covariance(out.linear_acceleration_covariance, options.linear_acceleration_stddev);
}

msg_conv::Imu build_imu_message(const ImuDevice& snapshot, const ImuMessageOptions& options) {
    msg_conv::Imu out;
    build_imu_message(snapshot, out, options);
    return out;
}

std::optional<msg_conv::Vector3> magnetic_vector(const ImuDevice& snapshot) {
    // The scale comes in a frame of its own, so field frames alone yield nothing.
    if (!snapshot.mag_raw || !snapshot.mag_scale) return std::nullopt;
    const double s = static_cast<double>(*snapshot.mag_scale);
    const Vec3& raw = *snapshot.mag_raw;
    return msg_conv::Vector3{raw.x * s, raw.y * s, raw.z * s};
}

bool build_magnetic_field_message(const ImuDevice& snapshot, const msg_conv::Vector3& field,
                                  const MagneticFieldOptions& magnetic, bool reception_stamp,
                                  msg_conv::MagneticField& out) {
    out.header.seq = 0;
    out.header.stamp = reception_stamp ? snapshot.mag_stamp : RealTime{};
    out.header.frame_id = snapshot.frame_name;
    const double k = magnetic.to_tesla;
    out.magnetic_field = {field.x * k, field.y * k, field.z * k};
    fill_covariance(out.magnetic_field_covariance, magnetic.stddev);
    // Checked on the product, so a NaN or infinite scale is caught as well as an overflow; `out`
    // is already filled when this gives false.
    return std::isfinite(out.magnetic_field.x) && std::isfinite(out.magnetic_field.y) &&
           std::isfinite(out.magnetic_field.z);
}

}  // namespace tavix
