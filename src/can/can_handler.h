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
#include "task/publishing_task.h"
#include "task/snapshot_gate.h"

namespace tavix {

// What the handler works with. Nothing has a default: the node names the real SocketCAN
// openers and the rtnetlink query, so no test reaches a real interface by leaving one out.
struct CanHandlerEnvironment {
    CanOpener open;                    // the data link: open_socketcan in the node
    CanOpener open_error_frames;       // the link watch's: open_socketcan_error_frames
    ControllerQuery query_controller;  // query_controller
    CanTimings timings;
    // The time of the receive task, the interface reopen, the supervision and the link watch
    // (the links wait for frames on their own).
    TaskClock& clock;
    LinkHealth& health;
    PublishingTask publisher;  // the ROS publishing task in the node; empty: none
    // Where the receive task and the publishing task agree on the snapshots, on `clock`: the
    // receive task wakes at each tick's cut instead of for every frame.
    SnapshotGate& gate;
    std::stop_token stop;  // never asked in the node
};

// Runs until stop is asked (never, in the node); the tasks it starts end with it.
void run_can_handler(const std::string& interface_name, SharedImu device, SharedSettings settings,
                     const CanHandlerEnvironment& environment);

}  // namespace tavix
