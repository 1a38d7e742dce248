/*
 * Turns one received CAN frame into changes of the IMU record, and builds the command frames that
 * go the other way. The code in the identifier picks the case; the payload is padded with zeros,
 * read as little-endian numbers, scaled and stored. One measurement arrives spread over several
 * frames, so the record can hold a mix of old and new values until the last of them is applied.
 */
#include "imu/frame_decoding.h"

#include <array>
#include <bit>
#include <numbers>

namespace tavix {
namespace {

// The payload read to a fixed length; missing bytes count as zero.
template <std::size_t N>
std::array<std::uint8_t, N> padded(const can_types::CanData& data) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N && i < data.size(); ++i) out[i] = data[i];
    return out;
}

template <std::size_t N>
double i16_at(const std::array<std::uint8_t, N>& b, std::size_t i) {
    // Low byte first; the cast restores the sign: bytes 9C FF join to 65436, which becomes -100.
    return static_cast<double>(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
}

template <std::size_t N>
float f32_at(const std::array<std::uint8_t, N>& b, std::size_t i) {
    // Each byte is widened before its shift, as a byte promoted to int and shifted by 24 could
    // reach the sign bit. Bytes 00 00 80 3F give 1.0; a NaN pattern comes out as NaN.
    const std::uint32_t bits = std::uint32_t{b[i]} | std::uint32_t{b[i + 1]} << 8 |
                               std::uint32_t{b[i + 2]} << 16 | std::uint32_t{b[i + 3]} << 24;
    return std::bit_cast<float>(bits);
}

// Degrees per second in 0.01 steps to radians per second, divided first (bit-exact order).
double angular_rate(double raw) {
    // A raw 9000 is 90 degrees per second: 0.5 times pi, about 1.571.
    return raw / 18000.0 * std::numbers::pi;
}

// Magnetic frames bypass this: they keep their own stamp and leave `new_data` alone.
void record_measurement_time(ImuDevice& device, SteadyTime received, RealTime stamp) {
    device.new_data = true;
    device.completed_at = received;
    device.completed_stamp = stamp;
}

}  // namespace

bool is_valid_heartbeat(const can_types::CanData& data) {
    return data.empty() || data[0] < 2;
}

void apply_frame(ImuDevice& device, const can_types::CanMessage& message, SteadyTime received,
                 RealTime stamp) {
    // Set before the switch, so an unknown code or a refused heartbeat still counts as reception.
    // `received` may be older than the stored time when kept frames are replayed; SampleSet then
    // puts the later one back.
    device.last_rx = received;
    const can_types::CanData& data = message.data;
    const FunctionCode code = function_code(message);
    const auto mark_new_data = [&] { record_measurement_time(device, received, stamp); };
    switch (code) {
        case FunctionCode::Heartbeat:
            if (is_valid_heartbeat(data)) device.heartbeat_status = data.empty() ? 0 : data[0];
            break;
        case FunctionCode::DataB1:
            mark_new_data();
            break;
        case FunctionCode::AngularVelocity: {
            const auto b = padded<8>(data);
            device.angular_velocity = {angular_rate(i16_at(b, 0)), angular_rate(i16_at(b, 2)),
                                       angular_rate(i16_at(b, 4))};
            mark_new_data();
            break;
        }
        case FunctionCode::LinearAcceleration: {
            const auto b = padded<8>(data);
            device.linear_acceleration = {i16_at(b, 0) / 100.0, i16_at(b, 2) / 100.0,
                                          i16_at(b, 4) / 100.0};
            mark_new_data();
            break;
        }
        case FunctionCode::OrientationWx: {
            const auto b = padded<8>(data);
            device.orientation.w = f32_at(b, 0);
            device.orientation.x = f32_at(b, 4);
            mark_new_data();
            break;
        }
        case FunctionCode::OrientationYz: {
            const auto b = padded<8>(data);
            device.orientation.y = f32_at(b, 0);
            device.orientation.z = f32_at(b, 4);
            mark_new_data();
            break;
        }
        case FunctionCode::MagneticField: {
            // Three 16-bit values, then the error byte; a payload of six bytes reads as error 0.
            const auto b = padded<7>(data);
            device.mag_raw = Vec3{i16_at(b, 0), i16_at(b, 2), i16_at(b, 4)};
            device.mag_error = b[6];
            // The count before its increment picks the slot: the ninth frame finds 8, and 8 % 8 =
            // 0 overwrites the first.
            device.fields[device.mag_frames % ImuDevice::FIELDS_KEPT] = {
                .raw = *device.mag_raw, .error = b[6], .at = received, .stamp = stamp};
            ++device.mag_frames;
            device.mag_stamp = stamp;
            break;
        }
        case FunctionCode::MagneticScale:
            device.mag_scale = f32_at(padded<4>(data), 0);
            break;
        default:
            break;
    }
}

can_types::CanMessage command_message(const ImuId& id, FunctionCode code,
                                      std::initializer_list<std::uint8_t> payload) {
    return can_types::CanMessage{
        {id.class_, id.type_id, id.number, static_cast<std::uint8_t>(code)},
        can_types::CanData(payload)};
}

can_types::CanMessage state_command(const ImuId& id) {
    return command_message(id, FunctionCode::StateCommand,
                           {IMU_CLASS, id.type_id, id.number, 0x01});
}

}  // namespace tavix
