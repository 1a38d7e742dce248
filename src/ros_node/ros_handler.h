// The publishing task: at every tick, the whole sample sets the receive task queued before the
// tick's cut become "/imu_data" messages (as many as the tick's allowance, oldest first), and a
// snapshot of the IMU record "/magnetic_data" (once field and scale are known and good) and, with
// its factor set, "/magnetic_field" (when a new field frame arrived).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "health/link_health.h"
#include "imu/imu.h"
#include "imu/message_building.h"
#include "msg_conv/message_types.h"
#include "task/model_period.h"
#include "task/shared.h"
#include "task/snapshot_gate.h"

namespace tavix {

// Where the cycles' messages go.
class PublishSink {
  public:
    virtual ~PublishSink() = default;
    virtual void publish_imu(const msg_conv::Imu& message) = 0;
    virtual void publish_magnetic(const msg_conv::Vector3& field) = 0;
    // The stamped field in tesla, once per field frame; only with its factor set.
    virtual void publish_magnetic_field(const msg_conv::MagneticField& message) = 0;
};

// How long before each tick its cut lies: every set completed before the cut makes the tick,
// and the receive task has this long to put them into the record. The host's time, not the
// IMU's: it holds for periods of 2.5 ms and more (a fifth of the period at most).
inline constexpr std::chrono::microseconds CUT_BEFORE_TICK{500};
// A tick takes the queued sets completed before its cut and sends, oldest first, as many as its
// allowance: one, plus one for each earlier tick that sent nothing, up to this many more; the
// older ones beyond it are dropped and counted. So a set that missed its tick goes out with the
// next, and over any run of ticks the messages exceed the ticks by at most this many.
inline constexpr std::size_t UNUSED_TICKS_KEPT = 4;

struct RosPublisherEnvironment {
    TaskClock& clock;    // the ticks' time
    LinkHealth& health;  // each /imu_data message, with its newest measurement's age
    // Where the cycles agree with the receive task, on `clock`: each tick's snapshot waits for
    // the receive task's drain up to the tick's cut, and the cuts follow the IMU's clock.
    SnapshotGate& gate;
    ImuMessageOptions options;
    std::stop_token stop;
};

// The cycles: a first one at the start, then a tick every period, the first immediate. Each
// tick comes CUT_BEFORE_TICK after its cut, and the cuts follow the IMU's own clock once it
// sends one set per period near the model's (the phase moves by small steps, the period is the
// IMU's); otherwise tick k is due k periods after the start. Overdue ticks run at once until
// the schedule is caught up; each tick sends the sets completed before its cut, so those queued
// meanwhile go out with the overdue ticks. Sets that no tick can send (an IMU faster than the
// ticks) are dropped, oldest first, and counted.
// Runs until stop is asked.
void run_publish_cycles(const SharedImu& device, std::chrono::nanoseconds period, PublishSink& sink,
                        const RosPublisherEnvironment& environment);

// Advertises "/imu_data" and runs the cycles, publishing through ROS. Every ROS failure is a
// crash. "/magnetic_data" is advertised at its first good sample, once per process;
// "/magnetic_field" at its first message.
void run_ros_publisher(SharedImu device, ModelPeriod period,
                       const RosPublisherEnvironment& environment);

}  // namespace tavix
