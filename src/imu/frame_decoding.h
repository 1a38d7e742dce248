// Decoding of the IMU's CAN frames into the shared IMU record, and the frames sent to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "can_types/can_message.h"
#include "imu/imu.h"

namespace tavix {

// Function codes (identifier byte 3).
enum class FunctionCode : std::uint8_t {
    StateCommand = 0x03,
    // The four settings, 0x11 to 0x14, one byte each. The node writes the model's period in
    // whole milliseconds into all four, once, when the IMU's heartbeat first reports a status
    // other than 0 (the link supervision); what each setting means beyond that is the IMU's.
    Setting1 = 0x11,
    Heartbeat = 0xB0,
    DataB1 = 0xB1,
    AngularVelocity = 0xB2,
    LinearAcceleration = 0xB3,
    OrientationWx = 0xB4,
    OrientationYz = 0xB5,
    MagneticField = 0xB6,
    MagneticScale = 0xB7,
};

inline FunctionCode function_code(const can_types::CanMessage& message) {
    return static_cast<FunctionCode>(message.id[3]);
}

// The code of setting `index` (0 to 3).
inline FunctionCode setting_code(std::size_t index) {
    return static_cast<FunctionCode>(static_cast<std::uint8_t>(FunctionCode::Setting1) + index);
}

// Records `received` as the last receive time and applies the frame's effect; a measurement
// keeps `stamp` as its receive stamp. The caller holds the record's lock and has checked the
// identifier prefix. Allocates nothing, never fails.
void apply_frame(ImuDevice& device, const can_types::CanMessage& message, SteadyTime received,
                 RealTime stamp = {});

// Whether a heartbeat payload is one the node understands (none, or status 0 or 1).
bool is_valid_heartbeat(const can_types::CanData& data);

// A frame to the IMU: identifier 0x0B, type id, number, code.
can_types::CanMessage command_message(const ImuId& id, FunctionCode code,
                                      std::initializer_list<std::uint8_t> payload);

// The state command that brings the IMU into its working state.
can_types::CanMessage state_command(const ImuId& id);

}  // namespace tavix
