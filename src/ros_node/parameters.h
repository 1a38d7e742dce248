// The node's four parameters, read once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ros1/error.h"

namespace tavix {

struct Params {
    std::string can_device;
    std::optional<std::string> frame_name;
    std::optional<std::int64_t> specify_id_type;
    std::optional<std::int64_t> specify_id_number;

    // Params { can_device: "can0", frame_name: None, specify_id_type: Some(1), ... }
    std::string debug() const;
};

// Reads /<node>/can_device (required), then frame_name, specify_id_type and specify_id_number
// (absent when not set). Stops at the first error.
ros1::Result<Params> load_params(const std::string& node_name);

}  // namespace tavix
