// The CAN link the node's tasks use: SocketCAN on a real or virtual interface, or an
// in-process bus in tests. A link offers single non-blocking attempts and readiness waits;
// reading and writing whole frames is built on them once, for every kind of link.
#pragma once

#include <linux/can.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "can_types/can_message.h"
#include "task/clock.h"

namespace tavix {

using Deadline = std::chrono::steady_clock::time_point;

// When a frame arrived. The kernel stamps each frame as it takes it from the interface, on the
// realtime clock; `received` is that moment on the steady clock. Without a stamp, both are the
// time of the read.
struct ArrivalTime {
    Deadline received{};
    RealTime stamp{};
    bool kernel_stamped = false;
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
    virtual Deadline queue_empty_at() const = 0;
    // Returns when a frame may be waiting, or at the deadline; the next read asks the system.
    virtual void wait_readable(Deadline deadline) = 0;

    // One write attempt: no error when the whole frame was taken.
    virtual std::error_code try_write(const can_frame& frame) = 0;
    // Returns when a write may succeed, or after the timeout.
    virtual void wait_writable(std::chrono::milliseconds timeout) = 0;

    // Safe to call from any thread while another reads.
    virtual ReceiveCounts receive_counts() const = 0;
};

// What waiting for a data frame gives: the frame; nothing once the deadline has passed; or no
// frame and ENODEV: the interface was removed, and this socket will never read again (the
// kernel says so once, on a single read).
struct DataFrameRead {
    std::optional<can_frame> frame;
    std::error_code interface_gone;
    ArrivalTime arrival;  // with a frame
};

// What a paced reader does with an empty queue: it reports how far it has read, sleeps once
// (so that what arrives meanwhile is taken in one go) and looks again; if the queue is still
// empty it parks until the next frame, saying so.
class ReadPacing {
  public:
    virtual ~ReadPacing() = default;
    // Every frame that arrived before `time` has been read.
    virtual void read_through(Deadline time) = 0;
    // Sleeps until the next look is worth it, but not past the deadline. False without a sleep
    // when the reader should look again first: a link answers "empty" from its last look
    // without asking the system, and what it has read through may lie before a cut that has
    // passed since.
    virtual bool pause(Deadline deadline) = 0;
    // The reader waits for the next frame (true), or has woken (false).
    virtual void parked(bool parked) = 0;
};

// Remote-request and error frames are skipped and other read errors dropped; none of them
// restarts the deadline. Without pacing an empty queue is waited on at once. Time is read on
// `clock`.
DataFrameRead read_data_frame(CanLink& link, Deadline deadline, ReadPacing* pacing = nullptr,
                              TaskClock& clock = steady_task_clock());

// Whether a write failed only because the socket or the device's transmit queue is full
// (EAGAIN, ENOBUFS): it may succeed later, as frames leave. An unplugged or silent bus keeps it
// full, since nothing acknowledges the frames.
bool is_queue_full(std::error_code error);

// Writes one whole frame, waiting while the queue is full, but not past the deadline: then the
// last full-queue error comes back. Gives back any other failure at once.
std::error_code write_frame(CanLink& link, const can_frame& frame, Deadline deadline);

// The link the writer and the link watch use. The receive task, which owns the reading, puts a
// new link here when it opens a removed interface again. A mutex held for a pointer copy, not
// std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's internal lock after a load
// with relaxed order, so the load's read and the next store are not ordered (ThreadSanitizer
// reports it).
class LinkSlot {
  public:
    explicit LinkSlot(std::shared_ptr<CanLink> link) : link_(std::move(link)) {}
    std::shared_ptr<CanLink> load() const {
        std::lock_guard lock(mutex_);
        return link_;
    }
    // The old link ends up in the argument, released after the lock: closing it is a system call.
    void store(std::shared_ptr<CanLink> link) {
        std::lock_guard lock(mutex_);
        link_.swap(link);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<CanLink> link_;
};

// The writing side of the node's link: each write goes to the link in the slot at that moment.
class CanWriteHalf {
  public:
    explicit CanWriteHalf(std::shared_ptr<LinkSlot> slot) : slot_(std::move(slot)) {}
    explicit CanWriteHalf(std::shared_ptr<CanLink> link)
        : slot_(std::make_shared<LinkSlot>(std::move(link))) {}
    std::error_code write_frame(const can_frame& frame, Deadline deadline) {
        return tavix::write_frame(*slot_->load(), frame, deadline);
    }

  private:
    std::shared_ptr<LinkSlot> slot_;
};

// What opening an interface gives: the link, or no link and the system's error.
struct OpenedLink {
    std::shared_ptr<CanLink> link;
    std::error_code error;
};

// Opens an interface by name.
using CanOpener = std::function<OpenedLink(const std::string&)>;

}  // namespace tavix
