#include "can/can_link.h"

#include <thread>

namespace tavix {

std::optional<can_frame> read_data_frame(CanLink& link, Deadline deadline) {
    for (;;) {
        can_frame frame;
        const std::error_code error = link.try_read(frame);
        if (!error) {
            if (frame.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) continue;
            return frame;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // A read error is dropped; only an empty socket is waited for.
        if (error == std::errc::resource_unavailable_try_again) link.wait_readable(deadline);
    }
}

std::error_code write_frame(CanLink& link, const can_frame& frame) {
    for (;;) {
        const std::error_code error = link.try_write(frame);
        if (!error) return {};
        if (error == std::errc::interrupted) continue;
        if (error == std::errc::resource_unavailable_try_again) {
            link.wait_writable(std::chrono::milliseconds(100));
        } else if (error == std::errc::no_buffer_space) {
            // The device's transmit queue is full; it drains by itself as frames leave, and
            // the socket may well poll writable meanwhile, so pause instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            return error;
        }
    }
}

}  // namespace tavix
