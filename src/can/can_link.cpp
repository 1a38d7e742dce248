#include "can/can_link.h"

#include <cerrno>
#include <thread>

namespace tavix {

std::optional<can_frame> read_data_frame(CanLink& link, Deadline deadline) {
    for (;;) {
        can_frame frame;
        const int error = link.try_read(frame);
        if (error == 0) {
            if (frame.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) continue;
            return frame;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // A read error is dropped; only an empty socket is waited for.
        if (error == EAGAIN || error == EWOULDBLOCK) link.wait_readable(deadline);
    }
}

std::optional<int> write_frame(CanLink& link, const can_frame& frame) {
    for (;;) {
        const int error = link.try_write(frame);
        switch (error) {
            case 0: return std::nullopt;
            case EINTR: continue;
            case EAGAIN: link.wait_writable(std::chrono::milliseconds(100)); continue;
            // The device's transmit queue is full; it drains by itself as frames leave, and
            // the socket may well poll writable meanwhile, so pause instead of spinning.
            case ENOBUFS: std::this_thread::sleep_for(std::chrono::milliseconds(1)); continue;
            default: return error;
        }
    }
}

}  // namespace tavix
