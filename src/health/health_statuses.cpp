/*
 * Turns the IMU's device record and the link counters into one diagnostics report with statuses
 * for the CAN link, the bus, the IMU data and the magnetometer. health_report is the way in: it
 * works out once whether the IMU is awaited, heard or offline, then hands that result to the link,
 * data and magnetometer builders so that they agree within a report. The bus status is judged from
 * the counters alone, so it can be good while the IMU is silent. Nothing is kept between calls;
 * ages and time limits are measured against the caller's now.
 */
#include "health/health_statuses.h"

#include <linux/can/netlink.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "imu/sample_set.h"

namespace tavix {
namespace {

using diagnostics::Level;
using diagnostics::Status;

// Fixed-point seconds, rounded by snprintf: 1,500,000,000 ns gives "1.500" with the default three
// decimals and "1.5" with one. Negative durations keep their sign.
std::string seconds_text(std::chrono::nanoseconds duration, int decimals = 3) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals,
                  std::chrono::duration<double>(duration).count());
    return text;
}

// Type 3 with number 12 reads "3-12", followed by the model's name in brackets when find_model
// knows the type. An unknown type still gives a usable name, so the lookup result must be checked
// before its name is read.
std::string imu_name(const ImuDevice& device) {
    if (!device.id) return "not yet identified";
    const std::string number =
        std::to_string(device.id->type_id) + "-" + std::to_string(device.id->number);
    const ImuConfig* model = find_model(device, device.id->type_id);
    return model ? number + " (" + model->name + ")" : number;
}

// Waiting means that no frame has ever been heard, which is kept apart from Offline, where frames
// came and then stopped. Offline therefore implies that last_rx holds a time.
enum class LinkState { Waiting, Heard, Offline };

// The limit itself counts as offline: with a limit of 1 s, a frame heard 0.999 s ago gives Heard
// and one heard exactly 1 s ago gives Offline. A device never heard stays Waiting however long
// that lasts.
LinkState link_state(const ImuDevice& device, SteadyTime now,
                     std::chrono::nanoseconds offline_after) {
    if (!device.last_rx) return LinkState::Waiting;
    return now - *device.last_rx >= offline_after ? LinkState::Offline : LinkState::Heard;
}

// Expects a state worked out from the same device and now, because the offline branch reads
// last_rx without checking it.
Status can_link(const ImuDevice& device, const LinkHealthCounts& counts,
                const std::string& interface_name, LinkState state, SteadyTime now) {
    Status status;
    switch (state) {
        case LinkState::Waiting:
            // The identity can be known before any frame has been heard, so the text names the IMU
            // awaited when there is an id and otherwise asks for any heartbeat.
            status.level = Level::Warn;
            status.message = device.id ? "Waiting for IMU " + imu_name(device)
                                       : "Waiting for an IMU's heartbeat";
            break;
        case LinkState::Heard:
            status.message = "IMU heard";
            break;
        case LinkState::Offline:
            status.level = Level::Error;
            // The age is taken afresh from now, so this text grows from report to report while the
            // silence lasts.
            status.message =
                "IMU offline: no frame for " + seconds_text(now - *device.last_rx, 1) + " s";
            break;
    }
    // The rows are filled for every state, so the counters stay readable during a fault. Time and
    // heartbeat depend on last_rx, so a device never heard shows "never" and "none yet" instead of
    // a number that no frame brought.
    status.values = {
        {"Interface", interface_name},
        {"IMU", imu_name(device)},
        {"Seconds since last frame",
         device.last_rx ? seconds_text(now - *device.last_rx) : "never"},
        {"Heartbeat status", device.last_rx ? std::to_string(device.heartbeat_status) : "none yet"},
        {"Frames read", std::to_string(counts.bus.frames_read)},
        {"Frames dropped by kernel", std::to_string(counts.bus.frames_dropped)},
        {"Settings written", std::to_string(counts.supervision.settings_written)},
        {"State commands sent", std::to_string(counts.supervision.state_commands_sent)},
    };
    // A size of zero means that none is known, and the row is left out rather than shown as 0
    // bytes.
    if (counts.bus.receive_buffer != 0)
        status.values.push_back(
            {"Receive buffer (bytes)", std::to_string(counts.bus.receive_buffer)});
    return status;
}

// A controller's own state: the level it gives the bus, the status text and the value text.
struct ControllerStateRow {
    int state;  // CAN_STATE_* of linux/can/netlink.h
    Level level;
    const char* message;
    const char* value;
};
// Searched by state number, so the order of the rows does not matter. A state added here gets its
// level, its message and its value text together; one left out is treated by can_bus as
// unrecognised.
constexpr ControllerStateRow CONTROLLER_STATES[] = {
    {CAN_STATE_ERROR_ACTIVE, Level::Ok, "Error-active", "error-active"},
    {CAN_STATE_ERROR_WARNING, Level::Warn, "Error-warning", "error-warning"},
    {CAN_STATE_ERROR_PASSIVE, Level::Warn, "Error-passive", "error-passive"},
    {CAN_STATE_BUS_OFF, Level::Error, "Bus-off", "bus-off"},
    {CAN_STATE_STOPPED, Level::Error, "Stopped", "stopped"},
    {CAN_STATE_SLEEPING, Level::Warn, "Sleeping", "sleeping"},
};

// Nothing for a value this build does not know.
const ControllerStateRow* controller_state_row(int state) {
    for (const ControllerStateRow& row : CONTROLLER_STATES)
        if (row.state == state) return &row;
    return nullptr;
}

// The bus state as error frames last told it. Error-active leaves the switch and shares the final
// return, so a value outside the enum would also read as Ok.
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
    const ControllerStateRow* controller = controller_state_row(counts.bus.controller_state);
    // A state number missing from the table gives no row, so the level then comes from the error
    // frames even though the "Controller state" row below says "unknown".
    Status status = controller ? Status{controller->level, controller->message, {}}
                               : from_error_frames(counts.bus.bus_state);
    // The field holds an errno value. Unreadable error frames raise Ok to Warn but never lower an
    // Error: a bus-off stays an Error and only has the reason added to its message.
    if (counts.bus.error_frames_unreadable != 0) {
        if (status.level == Level::Ok) status.level = Level::Warn;
        status.message += "; error frames cannot be read: ";
        status.message += std::strerror(counts.bus.error_frames_unreadable);
    }
    status.values = {
        {"Controller error frames", std::to_string(counts.bus.controller_frames)},
        {"Bus-off frames", std::to_string(counts.bus.bus_off_frames)},
        {"Restarted frames", std::to_string(counts.bus.restarted_frames)},
    };
    // Only a real controller reports these; a virtual interface has none.
    if (counts.bus.controller_state != LinkHealthCounts::UNKNOWN)
        status.values.push_back({"Controller state", controller ? controller->value : "unknown"});
    // The transmit counter decides for both rows: when it is unknown, the receive counter is not
    // shown either.
    if (counts.bus.tx_errors != LinkHealthCounts::UNKNOWN) {
        status.values.push_back({"Transmit error counter", std::to_string(counts.bus.tx_errors)});
        status.values.push_back({"Receive error counter", std::to_string(counts.bus.rx_errors)});
    }
    return status;
}

// A count of millionths of the unit shown (ns as ms, ps as us), to three decimals.
std::string millionths_text(std::int64_t millionths) {
    // For example, 2,500,000 ns gives "2.500" as milliseconds, and 1,000,000 ps gives "1.000" as
    // microseconds.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(millionths) / 1e6);
    return text;
}

// The configured choice, in order of precedence: the IMU's clock wins over reception when both
// flags are set, and publish is what remains when neither is.
std::string stamp_source(const LinkHealthCounts::Publishing& p) {
    if (p.imu_clock_stamps) return "imu_clock";
    return p.reception_stamps ? "reception" : "publish";
}

// Differs from the configured source only while the IMU's clock is chosen but not yet fitted;
// until then the stamps are those of reception.
std::string stamp_source_in_force(const LinkHealthCounts::Publishing& p) {
    if (p.imu_clock_stamps && !p.imu_clock_fitted) return "reception (fitting the IMU's clock)";
    return stamp_source(p);
}

// Whether the IMU keeps a period more than 1 % away from its model's: the ticks then keep the
// model's period and cannot follow it.
bool off_the_models_period(std::int64_t imu_period_ns, std::int64_t model_period_ns) {
    // A period of zero or less is not known yet and counts as no deviation. Otherwise the test
    // stays in whole numbers: for a model period of 10,000,000 ns, a difference of 100,000 ns is
    // exactly 1 % and passes, while 100,001 ns is off.
    if (imu_period_ns <= 0 || model_period_ns <= 0) return false;
    const std::int64_t off = imu_period_ns - model_period_ns;
    return (off < 0 ? -off : off) * 100 > model_period_ns;
}

// Three significant digits without trailing zeros, for use inside a sentence: 10,000,000 ns gives
// "10" and 12,345,678 ns gives "12.3".
std::string period_text(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", static_cast<double>(ns) / 1e6);
    return text;
}

// Bit 0 stands for code 0xB1 and bit 4 for 0xB5, so a mask of 0x05 gives "0xB1, 0xB3". Higher bits
// are ignored, and a mask with none of the five set gives "none".
std::string codes_text(std::uint8_t mask) {
    std::string text;
    for (int i = 0; i < 5; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", 0xB1 + i);
        text += text.empty() ? code : std::string(", ") + code;
    }
    return text.empty() ? "none" : text;
}

// The mode is cast from a stored counter field, so the return after the switch catches a number
// that matches no enumerator.
std::string taken_as_text(SampleSet::Mode mode) {
    switch (mode) {
        case SampleSet::Mode::Learning:
            return "learning the IMU's order";
        case SampleSet::Mode::Sets:
            return "whole sets";
        case SampleSet::Mode::Frames:
            return "frames as they come";
    }
    return "unknown";
}

// Why::None gives "unknown" too, since this text is only asked for once frames are going out
// singly and a reason is expected.
std::string frames_why_text(std::uint8_t why) {
    switch (static_cast<SampleSet::Why>(why)) {
        case SampleSet::Why::NoRegularOrder:
            return "the IMU's frames keep no regular order";
        case SampleSet::Why::FramesFarApart:
            return "the frames of a set lie further apart than a tick";
        case SampleSet::Why::NoWholeSet:
            return "no whole set for 2 s";
        case SampleSet::Why::None:
            break;
    }
    return "unknown";
}

// Set frames keep arriving (the newest within a second) and none has made a whole set for a
// second: the IMU sends sets without some of their frames, or a fault loses them.
std::optional<std::chrono::nanoseconds> without_whole_sets(const LinkHealthCounts::Receive& r,
                                                           SteadyTime now) {
    constexpr auto LIMIT = std::chrono::seconds(1);
    // Loaded one by one: the first may not show yet beside the newest.
    if (r.newest_set_frame_ns == 0 || r.first_set_frame_ns == 0) return std::nullopt;
    const SteadyTime newest{std::chrono::nanoseconds(r.newest_set_frame_ns)};
    // Before the first whole set, the wait is counted from the first set frame, so a freshly
    // started IMU gets a full second before it is reported.
    const SteadyTime since{std::chrono::nanoseconds(
        r.last_whole_set_ns != 0 ? r.last_whole_set_ns : r.first_set_frame_ns)};
    // With the last whole set at 11.0 s, the newest frame at 12.4 s and now at 12.5 s, the result
    // is 1.4 s. If the newest frame is a second old or more, the frames have stopped altogether
    // and nothing is given back. A whole set stamped later than the newest frame makes the
    // difference negative, which also gives nothing.
    if (now - newest >= LIMIT || newest - since < LIMIT) return std::nullopt;
    return newest - since;
}

// The checks run from least to most pressing, and each match replaces the whole status, so the
// last one to match wins. The values are filled in only afterwards, because an earlier fill would
// be wiped by those assignments.
Status imu_data(const LinkHealthCounts& counts, LinkState state, std::int64_t model_period_ns,
                SteadyTime now) {
    Status status;
    if (state == LinkState::Waiting)
        status = {Level::Warn, "Waiting for the IMU; nothing published", {}};
    if (state == LinkState::Offline) status = {Level::Error, "IMU offline; nothing published", {}};
    const std::int64_t imu_period = counts.publishing.imu_period_ns;
    // Ticks locked to the IMU follow its own period, so a deviation from the model's matters only
    // while they are not locked.
    if (state == LinkState::Heard && !counts.publishing.ticks_locked &&
        off_the_models_period(imu_period, model_period_ns))
        status = {Level::Warn,
                  "IMU period " + period_text(imu_period) + " ms, the model's " +
                      period_text(model_period_ns) + " ms",
                  {}};
    const auto taken_as = static_cast<SampleSet::Mode>(counts.receive.taken_as);
    if (state == LinkState::Heard && taken_as == SampleSet::Mode::Frames)
        status = {Level::Warn,
                  std::string("Frames published as they come: ") +
                      frames_why_text(counts.receive.frames_why),
                  {}};
    // Applies only once whole sets are the chosen form. While the order is being learned, or when
    // frames go out singly, a lack of whole sets is expected and is no Error here.
    if (const auto lacking = without_whole_sets(counts.receive, now);
        state == LinkState::Heard && taken_as == SampleSet::Mode::Sets && lacking)
        status = {Level::Error,
                  "No whole sample set for " + seconds_text(*lacking, 1) +
                      " s: " + codes_text(counts.receive.missing_codes) + " missing",
                  {}};
    // Measurements that do not exist yet are written as words, so a zero is not taken for a
    // reading. The cut figures depend on the lock, and the arrival spread on a fitted clock
    // period. The overwritten row adds up losses on the receiving and the publishing side.
    status.values = {
        {"Messages published", std::to_string(counts.publishing.imu_published)},
        {"Age of newest measurement at publish (s)",
         counts.publishing.newest_measurement_age_ns == LinkHealthCounts::UNKNOWN
             ? "none yet"
             : seconds_text(std::chrono::nanoseconds(counts.publishing.newest_measurement_age_ns),
                            4)},
        {"Sample sets overwritten unpublished",
         std::to_string(counts.receive.sets_pushed_out + counts.publishing.sets_not_sent_in_time)},
        {"Incomplete sample sets", std::to_string(counts.receive.incomplete_sets)},
        {"Codes the last incomplete set lacked", codes_text(counts.receive.missing_codes)},
        {"Sample sets superseded (IMU faster than ticks)",
         std::to_string(counts.publishing.sets_superseded)},
        {"Published as", taken_as_text(taken_as)},
        {"IMU set period (ms)", counts.receive.set_period_ns > 0
                                    ? millionths_text(counts.receive.set_period_ns)
                                    : "unknown"},
        {"Codes not sent lately", codes_text(counts.receive.absent_codes)},
        {"Ticks locked to the IMU", counts.publishing.ticks_locked ? "yes" : "no"},
        {"Cut after the set (ms)", counts.publishing.ticks_locked
                                       ? millionths_text(counts.publishing.cut_after_set_ns)
                                       : "unknown"},
        {"Cut margin (ms)", counts.publishing.ticks_locked
                                ? millionths_text(counts.publishing.cut_margin_ns)
                                : "unknown"},
        {"Ticks that waited for the drain",
         std::to_string(counts.publishing.ticks_waited_for_drain)},
        {"Drain waits given up", std::to_string(counts.publishing.drain_waits_given_up)},
        {"IMU period (ms)", imu_period > 0 ? millionths_text(imu_period) : "unknown"},
        {"Frames without kernel stamp", std::to_string(counts.bus.frames_unstamped)},
        {"Stamp source", stamp_source(counts.publishing)},
        {"Stamp source in force", stamp_source_in_force(counts.publishing)},
        {"IMU clock period (us)", counts.publishing.imu_clock_period_ps > 0
                                      ? millionths_text(counts.publishing.imu_clock_period_ps)
                                      : "unknown"},
        {"Arrival spread p99-p1 (ms)", counts.publishing.imu_clock_period_ps > 0
                                           ? millionths_text(counts.publishing.arrival_spread_ns)
                                           : "unknown"},
        {"Registered again with a new master", std::to_string(counts.master.registered_again)},
        {"Last registered again (s ago)",
         counts.master.registered_again_ns == 0
             ? "never"
             : seconds_text(
                   now - SteadyTime(std::chrono::nanoseconds(counts.master.registered_again_ns)),
                   1)},
    };
    return status;
}

// Offline is tested before the error code, because the code stays in the device record after the
// IMU falls silent. An error code in turn outranks a field already received.
Status magnetometer(const ImuDevice& device, const LinkHealthCounts& counts, LinkState state) {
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
        {"Stamped fields not finite", std::to_string(counts.publishing.fields_not_finite)},
        {"Stamped fields overwritten unpublished",
         std::to_string(counts.publishing.fields_overwritten)},
    };
    return status;
}

}  // namespace

diagnostics::HealthReport health_report(const ImuDevice& device, const LinkHealthCounts& counts,
                                        const std::string& interface_name, SteadyTime now,
                                        std::chrono::nanoseconds offline_after) {
    // Worked out once from a single now, so that one report cannot call the link heard and the
    // data offline.
    const LinkState state = link_state(device, now, offline_after);
    diagnostics::HealthReport report;
    report.hardware_id = device.id ? "IMU " + imu_name(device) + " on " + interface_name
                                   : "IMU on " + interface_name + " (not yet identified)";
    report.can_link = can_link(device, counts, interface_name, state, now);
    report.can_bus = can_bus(counts);
    // The model's period, as the CAN handler found it once the IMU was identified.
    const std::int64_t model_period_ns = std::int64_t{counts.receive.model_period_ms} * 1'000'000;
    report.imu_data = imu_data(counts, state, model_period_ns, now);
    report.imu_published = counts.publishing.imu_published;
    // The rate the IMU keeps its sets at (as the ticks fitted it, else as its order was
    // learned), at most one a tick, and the model's within 1 %; not measured while the order is
    // learned or frames go out as they come.
    std::int64_t imu_period_ns = counts.publishing.imu_period_ns > 0
                                     ? counts.publishing.imu_period_ns
                                     : counts.receive.set_period_ns;
    // Within 1 % the model's exact period is used, so the expected rate does not wander with the
    // fit. A period still unknown also becomes the model's here, because the check treats zero as
    // no deviation.
    if (!off_the_models_period(imu_period_ns, model_period_ns)) imu_period_ns = model_period_ns;
    // The test for a positive model period also keeps the division below from dividing by zero. In
    // other cases measure_rate and the expected rate are left as the report was constructed.
    if (state == LinkState::Heard && model_period_ns > 0 && counts.receive.set_period_ns > 0) {
        report.measure_rate = true;
        // The longer period sets the rate. With a model period of 10 ms, an IMU at 8 ms still
        // gives 100 Hz, since a tick sends at most one message, while an IMU at 12.5 ms gives 80
        // Hz.
        report.expected_rate_hz =
            1e9 / static_cast<double>(std::max(model_period_ns, imu_period_ns));
    }
    report.magnetometer = magnetometer(device, counts, state);
    return report;
}

}  // namespace tavix
