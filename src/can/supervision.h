// Link supervision: online/offline from the last frame heard, the state command while the
// IMU's heartbeat asks for it, and the four settings written once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "can/link_slot.h"
#include "can/timings.h"
#include "health/link_health.h"
#include "imu/imu.h"
#include "task/clock.h"
#include "task/shared.h"

namespace tavix {

struct DeviceSettings {
    bool pending = false;  // the values have not all been written into the IMU yet
    std::array<std::uint8_t, 4> values{10, 10, 10, 10};
    std::size_t taken = 0;  // how many of the values, in order, the link has taken so far
};

using SharedSettings = SharedHandle<DeviceSettings>;

struct SupervisionEnvironment {
    CanTimings timings;
    TaskClock& clock;    // every cycle reads and sleeps on it
    LinkHealth& health;  // the settings written and the state commands sent
    std::stop_token stop;
};

// Runs until stop is asked (never, in the node). The sends of one cycle get that cycle's time:
// a frame the full transmit queue has not taken by then waits for a later cycle. Any other
// failed send is a crash.
void supervise_link(CanWriteHalf writer, SharedSettings settings, SharedImu device,
                    const SupervisionEnvironment& environment);

}  // namespace tavix
