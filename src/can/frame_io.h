// Whole frames over any CAN link: waiting for the next data frame (with the receive task's
// pacing) and writing one frame while the queue is full, up to a deadline.
#pragma once

#include <linux/can.h>

#include <optional>
#include <system_error>

#include "can/can_link.h"
#include "task/clock.h"

namespace tavix {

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
    virtual void read_through(SteadyTime time) = 0;
    // Sleeps until the next look is worth it, but not past the deadline. False without a sleep
    // when the reader should look again first: a link answers "empty" from its last look
    // without asking the system, and what it has read through may lie before a cut that has
    // passed since.
    virtual bool pause(SteadyTime deadline) = 0;
    // The reader waits for the next frame (true), or has woken (false).
    virtual void parked(bool parked) = 0;
};

// Remote-request and error frames are skipped and other read errors dropped; none of them
// restarts the deadline. Without pacing an empty queue is waited on at once. Time is read on
// `clock`.
DataFrameRead read_data_frame(CanLink& link, SteadyTime deadline, ReadPacing* pacing = nullptr,
                              TaskClock& clock = steady_task_clock());

// Whether a write failed only because the socket or the device's transmit queue is full
// (EAGAIN, ENOBUFS): it may succeed later, as frames leave. An unplugged or silent bus keeps it
// full, since nothing acknowledges the frames.
bool is_queue_full(std::error_code error);

// Writes one whole frame, waiting while the queue is full, but not past the deadline: then the
// last full-queue error comes back. Gives back any other failure at once.
std::error_code write_frame(CanLink& link, const can_frame& frame, SteadyTime deadline);

}  // namespace tavix
