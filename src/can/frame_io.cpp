#include "can/frame_io.h"

#include <algorithm>
#include <thread>

namespace tavix {

DataFrameRead read_data_frame(CanLink& link, SteadyTime deadline, ReadPacing* pacing,
                              TaskClock& clock) {
    bool paused = false;
    for (;;) {
        can_frame frame;
        const std::error_code error = link.try_read(frame);
        if (!error) {
            if (frame.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) continue;
            return {frame, {}, link.last_arrival()};
        }
        if (error == std::errc::no_such_device) return {std::nullopt, error, {}};
        const bool empty = error == std::errc::resource_unavailable_try_again;
        if (empty && pacing) pacing->read_through(link.queue_empty_at());
        if (clock.now() >= deadline) return {};
        // Other read errors (a bus going down, a short read) are dropped; only an empty socket
        // is waited for.
        if (!empty) continue;
        if (pacing && !paused) {
            // Once per read; the zero wait makes the link ask the system again.
            paused = pacing->pause(deadline);
            link.wait_readable(clock.now());
            continue;
        }
        if (pacing) pacing->parked(true);
        link.wait_readable(deadline);
        if (pacing) pacing->parked(false);
    }
}

bool is_queue_full(std::error_code error) {
    return error == std::errc::resource_unavailable_try_again ||
           error == std::errc::no_buffer_space;
}

std::error_code write_frame(CanLink& link, const can_frame& frame, SteadyTime deadline) {
    using namespace std::chrono;
    for (;;) {
        const std::error_code error = link.try_write(frame);
        if (!error) return {};
        if (error == std::errc::interrupted) continue;
        if (!is_queue_full(error)) return error;
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero()) return error;
        if (error == std::errc::resource_unavailable_try_again) {
            link.wait_writable(std::max(duration_cast<milliseconds>(left), milliseconds(1)));
        } else {
            // The device's transmit queue is full; it drains by itself as frames leave, and
            // the socket may well poll writable meanwhile, so pause instead of spinning.
            std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(1), left));
        }
    }
}

}  // namespace tavix
