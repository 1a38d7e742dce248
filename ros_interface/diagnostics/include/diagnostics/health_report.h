// The node's health in plain values: one report per update of "/diagnostics". Plain C++17,
// since the library that publishes it is built as C++17.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavix::diagnostics {

// diagnostic_msgs/DiagnosticStatus levels.
enum class Level : std::uint8_t { Ok = 0, Warn = 1, Error = 2 };

struct KeyValue {
    std::string key;
    std::string value;
};

struct Status {
    Level level = Level::Ok;
    std::string message;
    std::vector<KeyValue> values;
};

// The statuses' names; the updater puts the node's name in front ("tavix_imu: CAN link").
inline constexpr const char* CAN_LINK = "CAN link";
inline constexpr const char* CAN_BUS = "CAN bus";
inline constexpr const char* IMU_DATA = "/imu_data";
inline constexpr const char* MAGNETOMETER = "Magnetometer";

struct HealthReport {
    std::string hardware_id;
    Status can_link;
    Status can_bus;
    // "/imu_data": while `measure_rate` is set, the updater's rate check over the published
    // count gives the level and message, `imu_data` adds its values and, when it is not OK,
    // its own level and message; otherwise `imu_data` is the whole status and the rate check
    // starts afresh.
    Status imu_data;
    bool measure_rate = false;
    double expected_rate_hz = 0;
    std::uint64_t imu_published = 0;
    Status magnetometer;
};

}  // namespace tavix::diagnostics
