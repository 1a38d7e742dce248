// The publishing task: every period, a snapshot of the IMU record becomes "/imu_data" (when
// new measurements arrived) and "/magnetic_data" (once field and scale are known and good).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "imu/imu.h"
#include "imu/link_health.h"
#include "imu/publish_schedule.h"
#include "msg_conv/message_types.h"
#include "task/shared.h"

namespace tavix {

// Where the cycles' messages go.
class PublishSink {
  public:
    virtual ~PublishSink() = default;
    virtual void publish_imu(const msg_conv::Imu& message) = 0;
    virtual void publish_magnetic(const msg_conv::Vector3& field) = 0;
};

// The cycles on a fixed schedule: the first tick is immediate, tick k is due k periods after
// the start, and overdue ticks run at once until the schedule is caught up. Runs until the
// stop token is set. Each /imu_data message is counted in `health`, with its newest
// measurement's age, when one is given; the ticks are announced in `schedule`, when given.
void run_publish_cycles(const SharedImu& device, std::chrono::nanoseconds period, PublishSink& sink,
                        std::stop_token stop = {}, LinkHealth* health = nullptr,
                        PublishSchedule* schedule = nullptr);

// Advertises "/imu_data" and runs the cycles, publishing through ROS. Every ROS failure is a
// crash. "/magnetic_data" is advertised at its first good sample, once per process.
void run_ros_publisher(SharedImu device, std::uint8_t period_ms, std::stop_token stop = {},
                       SharedLinkHealth health = nullptr,
                       std::shared_ptr<PublishSchedule> schedule = nullptr);

}  // namespace tavix
