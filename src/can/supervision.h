// Link supervision: online/offline from the last frame heard, the state command while the
// IMU's heartbeat asks for it, and the four settings written once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "can/can_link.h"
#include "can/timings.h"
#include "imu/imu.h"
#include "imu/link_health.h"
#include "task/clock.h"
#include "task/shared.h"

namespace tavix {

struct DeviceSettings {
    bool pending = false;  // the values have not all been written into the IMU yet
    std::array<std::uint8_t, 4> values{10, 10, 10, 10};
    std::size_t taken = 0;  // how many of the values, in order, the link has taken so far
};

using SharedSettings = SharedHandle<DeviceSettings>;

// Runs until stop is asked (never, in the node). Each cycle reads and sleeps on `clock`. The
// sends of one cycle get that cycle's time: a frame the full transmit queue has not taken by
// then waits for a later cycle. Any other failed send is a crash. The settings written and
// the state commands sent are counted in `health` when one is given.
void supervise_link(CanWriteHalf writer, SharedSettings settings, SharedImu device,
                    const CanTimings& timings = {}, std::stop_token stop = {},
                    TaskClock& clock = steady_task_clock(), LinkHealth* health = nullptr);

}  // namespace tavix
