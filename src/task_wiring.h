// Every task's environment, built in one place from what the tasks share: the bus access, the
// clock, the health record and the snapshot gate. The node, the agreement test and the
// frame-to-subscriber bench start the same wiring; only the bus and the publishing task's sink
// differ.
#pragma once

#include <functional>
#include <stop_token>

#include "can/can_handler.h"
#include "can/can_link.h"
#include "can/link_watch.h"
#include "health/link_health.h"
#include "imu/message_building.h"
#include "ros_node/diagnostics_task.h"
#include "ros_node/ros_handler.h"
#include "task/clock.h"
#include "task/model_period.h"
#include "task/snapshot_gate.h"

namespace tavix {

// How the node reaches the bus: SocketCAN and rtnetlink (real_bus()) in the driver, the
// in-process bus in tests and benchmarks.
struct BusAccess {
    CanOpener open;               // the data link
    CanOpener open_error_frames;  // the link watch's error frames
    ControllerQuery query_controller;
};

// What the tasks share. Everything referred to outlives the tasks.
struct TaskWiring {
    BusAccess bus;
    TaskClock& clock;
    LinkHealth& health;
    SnapshotGate& gate;  // on `clock`
    ImuMessageOptions options;
    std::stop_token stop;  // never asked in the node
};

// The publishing task's body once the IMU is known, with its environment: run_ros_publisher in
// the node, the cycles on a test's own sink otherwise.
using PublishingBody = std::function<void(SharedImu, ModelPeriod, const RosPublisherEnvironment&)>;

struct TaskEnvironments {
    CanHandlerEnvironment can_handler;  // starts the publishing task with its environment
    DiagnosticsEnvironment diagnostics;
};

TaskEnvironments task_environments(const TaskWiring& wiring, PublishingBody publishing);

}  // namespace tavix
