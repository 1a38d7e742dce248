// Link supervision: online/offline from the last frame heard, the state command while the
// IMU's heartbeat asks for it, and the four settings written once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "can_link.h"
#include "imu.h"
#include "shared.h"

namespace tavix {

struct DeviceSettings {
    bool pending = false;  // the values have not been written into the IMU yet
    std::array<std::uint8_t, 4> values{10, 10, 10, 10};
};

using SharedSettings = SharedHandle<DeviceSettings>;

// The node's time limits; tests run the same code on a faster clock.
struct CanTimings {
    std::chrono::nanoseconds discovery_limit = std::chrono::seconds(3);
    std::chrono::nanoseconds receive_limit = std::chrono::seconds(1);
    std::chrono::nanoseconds supervision_cycle = std::chrono::milliseconds(100);
    std::chrono::nanoseconds offline_after = std::chrono::seconds(2);
};

// Runs until stop is asked (never, in the node). A failed send is a crash.
void supervise_link(CanWriteHalf writer, SharedSettings settings, SharedImu device,
                    const CanTimings& timings = {}, std::stop_token stop = {});

}  // namespace tavix
