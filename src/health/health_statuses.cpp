#include "health/health_statuses.h"

#include <linux/can/netlink.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace tavix {
namespace {

using diagnostics::Level;
using diagnostics::Status;

std::string seconds_text(std::chrono::nanoseconds duration, int decimals = 3) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals,
                  std::chrono::duration<double>(duration).count());
    return text;
}

std::string imu_name(const ImuDevice& device) {
    if (!device.id) return "not yet identified";
    const std::string number =
        std::to_string(device.id->type_id) + "-" + std::to_string(device.id->number);
    const ImuConfig* model = find_model(device, device.id->type_id);
    return model ? number + " (" + model->name + ")" : number;
}

enum class LinkState { Waiting, Heard, Offline };

LinkState link_state(const ImuDevice& device, MonotonicTime now,
                     std::chrono::nanoseconds offline_after) {
    if (!device.last_rx) return LinkState::Waiting;
    return now - *device.last_rx >= offline_after ? LinkState::Offline : LinkState::Heard;
}

Status can_link(const ImuDevice& device, const LinkHealthCounts& counts,
                const std::string& interface_name, LinkState state, MonotonicTime now) {
    Status status;
    switch (state) {
        case LinkState::Waiting:
            status.level = Level::Warn;
            status.message = device.id ? "Waiting for IMU " + imu_name(device)
                                       : "Waiting for an IMU's heartbeat";
            break;
        case LinkState::Heard:
            status.message = "IMU heard";
            break;
        case LinkState::Offline:
            status.level = Level::Error;
            status.message =
                "IMU offline: no frame for " + seconds_text(now - *device.last_rx, 1) + " s";
            break;
    }
    status.values = {
        {"Interface", interface_name},
        {"IMU", imu_name(device)},
        {"Seconds since last frame",
         device.last_rx ? seconds_text(now - *device.last_rx) : "never"},
        {"Heartbeat status", device.last_rx ? std::to_string(device.heartbeat_status) : "none yet"},
        {"Frames read", std::to_string(counts.frames_read)},
        {"Frames dropped by kernel", std::to_string(counts.frames_dropped)},
        {"Settings written", std::to_string(counts.settings_written)},
        {"State commands sent", std::to_string(counts.state_commands_sent)},
    };
    if (counts.receive_buffer != 0)
        status.values.push_back({"Receive buffer (bytes)", std::to_string(counts.receive_buffer)});
    return status;
}

const char* controller_state_name(int state) {
    switch (state) {
        case CAN_STATE_ERROR_ACTIVE:
            return "error-active";
        case CAN_STATE_ERROR_WARNING:
            return "error-warning";
        case CAN_STATE_ERROR_PASSIVE:
            return "error-passive";
        case CAN_STATE_BUS_OFF:
            return "bus-off";
        case CAN_STATE_STOPPED:
            return "stopped";
        case CAN_STATE_SLEEPING:
            return "sleeping";
        default:
            return "unknown";
    }
}

// The level a controller's own state gives the bus, with its message; nothing for a value this
// build does not know.
std::optional<Status> from_controller_state(int state) {
    switch (state) {
        case CAN_STATE_ERROR_ACTIVE:
            return Status{Level::Ok, "Error-active", {}};
        case CAN_STATE_ERROR_WARNING:
            return Status{Level::Warn, "Error-warning", {}};
        case CAN_STATE_ERROR_PASSIVE:
            return Status{Level::Warn, "Error-passive", {}};
        case CAN_STATE_BUS_OFF:
            return Status{Level::Error, "Bus-off", {}};
        case CAN_STATE_STOPPED:
            return Status{Level::Error, "Stopped", {}};
        case CAN_STATE_SLEEPING:
            return Status{Level::Warn, "Sleeping", {}};
        default:
            return std::nullopt;
    }
}

Status from_error_frames(BusState state) {
    switch (state) {
        case BusState::ErrorWarning:
            return {Level::Warn, "Error-warning", {}};
        case BusState::ErrorPassive:
            return {Level::Warn, "Error-passive", {}};
        case BusState::BusOff:
            return {Level::Error, "Bus-off", {}};
        case BusState::ErrorActive:
            break;
    }
    return {Level::Ok, "Error-active", {}};
}

Status can_bus(const LinkHealthCounts& counts) {
    // A controller that reports its state is the truth: a restart after bus-off by "ip link set
    // down/up" or a replug sends no error frame. Error frames serve where there is none (vcan).
    Status status = from_controller_state(counts.controller_state)
                        .value_or(from_error_frames(counts.bus_state));
    if (counts.error_frames_unreadable != 0) {
        if (status.level == Level::Ok) status.level = Level::Warn;
        status.message += "; error frames cannot be read: ";
        status.message += std::strerror(counts.error_frames_unreadable);
    }
    status.values = {
        {"Controller error frames", std::to_string(counts.controller_frames)},
        {"Bus-off frames", std::to_string(counts.bus_off_frames)},
        {"Restarted frames", std::to_string(counts.restarted_frames)},
    };
    // Only a real controller reports these; a virtual interface has none.
    if (counts.controller_state != UNKNOWN)
        status.values.push_back(
            {"Controller state", controller_state_name(counts.controller_state)});
    if (counts.tx_errors != UNKNOWN) {
        status.values.push_back({"Transmit error counter", std::to_string(counts.tx_errors)});
        status.values.push_back({"Receive error counter", std::to_string(counts.rx_errors)});
    }
    return status;
}

std::string milliseconds_text(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e6);
    return text;
}

Status imu_data(const LinkHealthCounts& counts, LinkState state) {
    Status status;
    if (state == LinkState::Waiting)
        status = {Level::Warn, "Waiting for the IMU; nothing published", {}};
    if (state == LinkState::Offline) status = {Level::Error, "IMU offline; nothing published", {}};
    status.values = {
        {"Messages published", std::to_string(counts.imu_published)},
        {"Age of newest measurement at publish (s)",
         counts.newest_measurement_age_ns == UNKNOWN
             ? "none yet"
             : seconds_text(std::chrono::nanoseconds(counts.newest_measurement_age_ns), 4)},
        {"Sample sets overwritten unpublished", std::to_string(counts.sets_overwritten)},
        {"Incomplete sample sets", std::to_string(counts.incomplete_sets)},
        {"Ticks locked to the IMU", counts.ticks_locked ? "yes" : "no"},
        {"Cut after the set (ms)",
         counts.ticks_locked ? milliseconds_text(counts.cut_after_set_ns) : "unknown"},
        {"Cut margin (ms)",
         counts.ticks_locked ? milliseconds_text(counts.cut_margin_ns) : "unknown"},
        {"Ticks that waited for the drain", std::to_string(counts.ticks_waited_for_drain)},
        {"Drain waits given up", std::to_string(counts.drain_waits_given_up)},
        {"Snapshot waits given up", std::to_string(counts.holds_given_up)},
        {"Frames without kernel stamp", std::to_string(counts.frames_unstamped)},
        {"Stamp source", counts.reception_stamps ? "reception" : "publish"},
    };
    return status;
}

Status magnetometer(const ImuDevice& device, LinkState state) {
    Status status;
    if (state == LinkState::Offline) {
        // The error code and field below are the last ones heard, not the IMU's now.
        status = {Level::Error, "IMU offline", {}};
    } else if (device.mag_error != 0) {
        status = {
            Level::Error, "The IMU reports error code " + std::to_string(device.mag_error), {}};
    } else {
        status.message = device.mag_raw ? "Field received" : "No field received yet";
    }
    status.values = {
        {"Error code", std::to_string(device.mag_error)},
        {"Field received", device.mag_raw ? "yes" : "no"},
        {"Scale known", device.mag_scale ? "yes" : "no"},
    };
    return status;
}

}  // namespace

diagnostics::HealthReport health_report(const ImuDevice& device, const LinkHealthCounts& counts,
                                        const std::string& interface_name, MonotonicTime now,
                                        std::chrono::nanoseconds offline_after) {
    const LinkState state = link_state(device, now, offline_after);
    diagnostics::HealthReport report;
    report.hardware_id = device.id ? "IMU " + imu_name(device) + " on " + interface_name
                                   : "IMU on " + interface_name + " (not yet identified)";
    report.can_link = can_link(device, counts, interface_name, state, now);
    report.can_bus = can_bus(counts);
    report.imu_data = imu_data(counts, state);
    report.imu_published = counts.imu_published;
    if (state == LinkState::Heard && device.id) {
        const ImuConfig* model = find_model(device, device.id->type_id);
        if (model && model->period_ms > 0) {
            report.measure_rate = true;
            report.expected_rate_hz = 1000.0 / model->period_ms;
        }
    }
    report.magnetometer = magnetometer(device, state);
    return report;
}

}  // namespace tavix
