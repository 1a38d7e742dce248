// The CAN handler: opens the interface, starts the link watch, settles the IMU's identity (from
// the parameters or by its first heartbeat), filters the bus to that IMU, starts the
// supervision and publishing tasks and feeds every frame of the IMU into the shared record.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "can/can_link.h"
#include "can/link_watch.h"
#include "can/socketcan_link.h"
#include "can/supervision.h"
#include "task/snapshot_gate.h"

namespace tavix {

// Starts the publishing task for the identified IMU's period.
using PublisherTask = std::function<void(SharedImu, std::uint8_t period_ms, std::stop_token)>;

struct CanHandlerEnvironment {
    CanOpener open = open_socketcan;
    CanOpener open_error_frames = open_socketcan_error_frames;
    ControllerQuery query_controller = tavix::query_controller;
    CanTimings timings;
    PublisherTask publisher;  // the ROS publishing task in the node
    SharedLinkHealth health;  // counted into when given
    // Where the receive task and the publishing task agree on the snapshots: the receive task
    // wakes just before each tick instead of for every frame, and never overwrites a measurement
    // no snapshot has taken. Its clock is the receive task's. Without it, every frame is read
    // and applied as it arrives.
    std::shared_ptr<SnapshotGate> gate;
    std::stop_token stop;  // never set in the node
};

// Runs until stop is asked (never, in the node); the tasks it starts end with it.
void run_can_handler(const std::string& interface_name, SharedImu device, SharedSettings settings,
                     const CanHandlerEnvironment& environment);

}  // namespace tavix
