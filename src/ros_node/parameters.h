// The node's four parameters, read once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "imu/message_building.h"
#include "ros1/error.h"

namespace tavix {

struct Params {
    std::string can_device;
    std::optional<std::string> frame_name;
    std::optional<std::int64_t> specify_id_type;
    std::optional<std::int64_t> specify_id_number;

    // The optional private parameters: ~stamp_source as given, and with the …_stddev ones what
    // they make of the messages.
    std::optional<std::string> stamp_source;
    ImuMessageOptions message_options;
    double diagnostic_period = 1.0;  // seconds

    // Params { can_device: "can0", frame_name: None, specify_id_type: Some(1), ... }: the four
    // fixed parameters only.
    std::string debug() const;
    // The private parameters that are set, as "stamp_source: \"reception\", …"; empty when none.
    std::string private_params_text() const;
};

// Reads /<node>/can_device (required), then frame_name, specify_id_type and specify_id_number
// (absent when not set), then the private parameters: ~diagnostic_period (finite, above 0, at
// most 3600), ~stamp_source ("publish",
// "reception" or "imu_clock", the last two refused with /use_sim_time true) and
// ~orientation_stddev, ~angular_velocity_stddev, ~linear_acceleration_stddev (finite, at least 0),
// ~magnetic_field_to_tesla (finite, above 0) and ~magnetic_field_stddev (finite, at least 0,
// only with the factor). Stops at the first error, which names the parameter and what it
// accepts.
ros1::Result<Params> load_params(const std::string& node_name);

}  // namespace tavix
