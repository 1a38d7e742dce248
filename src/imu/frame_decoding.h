// Decoding of the IMU's CAN frames into the shared IMU record, and the frames sent to it.
#pragma once

#include <cstdint>

#include "can_types/can_message.h"
#include "imu/imu.h"

namespace tavix {

// Function codes (identifier byte 3).
enum FunctionCode : std::uint8_t {
    STATE_COMMAND = 0x03,
    SETTING_1 = 0x11,
    HEARTBEAT = 0xB0,
    DATA_B1 = 0xB1,
    ANGULAR_VELOCITY = 0xB2,
    LINEAR_ACCELERATION = 0xB3,
    ORIENTATION_WX = 0xB4,
    ORIENTATION_YZ = 0xB5,
    MAGNETIC_FIELD = 0xB6,
    MAGNETIC_SCALE = 0xB7,
};

// Records `now` as the last receive time and applies the frame's effect. The caller holds the
// record's lock and has checked the identifier prefix. Allocates nothing, never fails.
void apply_frame(ImuDevice& device, const can_types::CanMessage& message, MonotonicTime now);

// Whether a heartbeat payload is one the node understands (none, or status 0 or 1).
bool is_valid_heartbeat(const can_types::CanData& data);

// A frame to the IMU: identifier 0x0B, type id, number, code.
can_types::CanMessage command_message(const ImuId& id, std::uint8_t code,
                                      std::initializer_list<std::uint8_t> payload);

// The state command that brings the IMU into its working state.
can_types::CanMessage state_command(const ImuId& id);

}  // namespace tavix
