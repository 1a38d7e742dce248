// The CAN link the node's tasks use: SocketCAN on a real or virtual interface, or an
// in-process bus in tests. A link offers single non-blocking attempts and readiness waits;
// reading and writing whole frames is built on them once, for every kind of link
// (can/frame_io.h).
#pragma once

#include <linux/can.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "can_types/can_message.h"
#include "task/clock.h"

namespace tavix {

// When a frame arrived. The kernel stamps each frame as it takes it from the interface, on the
// realtime clock; `received` is that moment on the steady clock. Without a stamp, both are the
// time of the read.
struct ArrivalTime {
    SteadyTime received{};
    RealTime stamp{};
    bool kernel_stamped = false;
    // The system's running count of frames it dropped for this socket, as of this frame.
    std::uint32_t frames_dropped = 0;
};

// Every failure of the CAN layer is the system's error number as an error_code; its message()
// is the system's text ("No such device").
inline std::error_code os_error(int errno_value) {
    return {errno_value, std::system_category()};
}

// What a link has read so far, and how many frames the system dropped for it because its
// receive queue was full (as last reported by the system).
struct ReceiveCounts {
    std::uint64_t frames_read = 0;
    std::uint32_t frames_dropped = 0;
    std::uint32_t receive_buffer = 0;    // bytes the system gave the receive queue; 0: unknown
    std::uint64_t frames_unstamped = 0;  // read without the kernel's receive stamp
};

class CanLink {
  public:
    virtual ~CanLink() = default;

    // Lets only frames matching the filter through from now on.
    virtual std::error_code install_filter(const can_types::CanFilter& filter) = 0;

    // One read attempt: no error with a frame. EAGAIN when nothing is waiting; a link may also
    // give it without asking the system when its last look found the queue empty.
    virtual std::error_code try_read(can_frame& frame) = 0;
    // When the frame try_read last gave arrived.
    virtual ArrivalTime last_arrival() const = 0;
    // When a read last found the queue empty (the time taken just before asking): every frame
    // that arrived before it has been read.
    virtual SteadyTime queue_empty_at() const = 0;
    // Returns when a frame may be waiting, or at the deadline; the next read asks the system.
    virtual void wait_readable(SteadyTime deadline) = 0;

    // One write attempt: no error when the whole frame was taken.
    virtual std::error_code try_write(const can_frame& frame) = 0;
    // Returns when a write may succeed, or after the timeout.
    virtual void wait_writable(std::chrono::milliseconds timeout) = 0;

    // Safe to call from any thread while another reads.
    virtual ReceiveCounts receive_counts() const = 0;
};

// What opening an interface gives: the link, or no link and the system's error.
struct OpenedLink {
    std::shared_ptr<CanLink> link;
    std::error_code error;
};

// Opens an interface by name.
using CanOpener = std::function<OpenedLink(const std::string&)>;

}  // namespace tavix
