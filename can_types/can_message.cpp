/*
 * Converts between CanMessage and SocketCAN's can_frame, and builds the receive filter for a
 * three-byte identifier prefix. For a valid message to_frame and from_frame undo each other: one
 * sets the extended flag, the other requires it and strips it.
 */
#include "can_types/can_message.h"

#include <string>

#include "crash_report/fatal.h"

namespace tavix::can_types {

can_frame to_frame(const CanMessage& message) {
    // Bits 29 to 31 of the id word are SocketCAN flags, so a larger first byte would run into
    // them.
    if (message.id[0] > 0x1F) {
        crash_report::crash("CAN identifier does not fit in 29 bits: " +
                            std::to_string(message.id_value()));
    }
    can_frame frame{};
    frame.can_id = message.id_value() | CAN_EFF_FLAG;
    frame.can_dlc = static_cast<__u8>(message.data.size());
    std::copy_n(message.data.data(), message.data.size(), frame.data);
    return frame;
}

std::optional<CanMessage> from_frame(const can_frame& frame) {
    if ((frame.can_id & CAN_EFF_FLAG) == 0) return std::nullopt;
    const std::uint32_t id = frame.can_id & CAN_EFF_MASK;
    CanMessage message;
    message.id = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                  static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    const std::size_t len = std::min<std::size_t>(frame.can_dlc, CanData::CAPACITY);
    message.data = CanData(std::span<const std::uint8_t>(frame.data, len));
    return message;
}

CanFilter for_prefix(const std::array<std::uint8_t, 3>& prefix) {
    // {0x0B, 0x02, 0x05} gives id 0x0B020500; the mask ignores the last byte.
    return CanFilter{
        std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
            std::uint32_t{prefix[2]} << 8,
        0x1FFFFF00u,
    };
}

}  // namespace tavix::can_types
