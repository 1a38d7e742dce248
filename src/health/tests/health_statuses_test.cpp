/*
 * Feeds health_report with hand-built IMU records, link counts and a fixed time, then compares
 * each status's level, message and values with literal expectations. The builders in the first
 * anonymous namespace give every test the same instant and an IMU last heard a chosen time ago, so
 * no test sleeps or reads a clock. Most tests walk a table of cases and start from default counts,
 * setting just the fields their statuses depend on. The last test expands the field tables of
 * link_health.h into an array of movers, changes one field at a time from a common base, and
 * checks both the reported value and the README.
 */
#include "health/health_statuses.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <type_traits>

#include "imu/sample_set.h"

using namespace tavix;
using namespace std::chrono_literals;
using diagnostics::Level;
using diagnostics::Status;

namespace {

// Far enough from the clock's zero that subtracting the ages used below, up to 75.3 s, stays
// positive. A time of 0 in the counts means none yet, so an age must not land there.
const SteadyTime NOW = SteadyTime() + 1000s;

// Turns a status's key-value list into a map, so comparisons ignore the order in which values were
// added. A key that occurs twice keeps its last value, and at() throws on a value the status left
// out, which fails the test.
std::map<std::string, std::string> values_of(const Status& status) {
    std::map<std::string, std::string> out;
    for (const auto& kv : status.values) out[kv.key] = kv.value;
    return out;
}

// An identified IMU whose last frame came the given time before NOW. Below
// LinkHealth::OFFLINE_AFTER (2 s) it counts as heard, from 2 s on as offline; callers choose the
// side by the age they pass.
ImuDevice heard_imu(std::chrono::milliseconds ago) {
    ImuDevice d = new_imu_device(0, 0, "imu_frame");
    d.id = ImuId{IMU_CLASS, 1, 1};
    d.last_rx = NOW - ago;
    d.heartbeat_status = 1;
    return d;
}

}  // namespace

// Pins the offline limit as inclusive: 1999 ms of silence is still OK and 2000 ms is an ERROR. An
// IMU never heard is a WARN instead, with or without fixed IDs.
TEST(HealthStatuses, LinkAndImuDataFollowWhatWasHeard) {
    struct Case {
        const char* name;
        ImuDevice device;
        Level link;
        std::string link_message;
        Level imu_data;
        std::string imu_data_message;
        // Whether the report leaves "/imu_data" to the rate check, which it does here just while
        // the IMU is heard.
        bool measure_rate;
    };
    // Neither device has been heard. IDs 0, 0 give the discovery message, while 2, 5 make the
    // status name the IMU it waits for.
    ImuDevice discovering = new_imu_device(0, 0, "imu_frame");
    ImuDevice fixed = new_imu_device(2, 5, "imu_frame");
    const Case cases[] = {
        {"discovery, nothing heard", discovering, Level::Warn, "Waiting for an IMU's heartbeat",
         Level::Warn, "Waiting for the IMU; nothing published", false},
        {"fixed IDs, nothing heard", fixed, Level::Warn, "Waiting for IMU 2-5 (W385)", Level::Warn,
         "Waiting for the IMU; nothing published", false},
        {"talking", heard_imu(5ms), Level::Ok, "IMU heard", Level::Ok, "", true},
        {"just under the limit", heard_imu(1999ms), Level::Ok, "IMU heard", Level::Ok, "", true},
        {"offline at the limit", heard_imu(2000ms), Level::Error, "IMU offline: no frame for 2.0 s",
         Level::Error, "IMU offline; nothing published", false},
        {"offline long", heard_imu(75300ms), Level::Error, "IMU offline: no frame for 75.3 s",
         Level::Error, "IMU offline; nothing published", false},
    };
    LinkHealthCounts counts;  // identified: the CAN handler gave the model's period
    counts.receive.model_period_ms = 10;
    counts.receive.taken_as = static_cast<std::uint8_t>(SampleSet::Mode::Sets);
    // 10 ms in nanoseconds, equal to the model's period, so the expected rate below is 1000 / 10 =
    // 100 Hz.
    counts.receive.set_period_ns = 10'000'000;
    for (const auto& c : cases) {
        const auto report = health_report(c.device, counts, "can0", NOW);
        EXPECT_EQ(report.can_link.level, c.link) << c.name;
        EXPECT_EQ(report.can_link.message, c.link_message) << c.name;
        EXPECT_EQ(report.measure_rate, c.measure_rate) << c.name;
        // The level and message columns are compared where the report settles "/imu_data" itself.
        // Where the rate is to be measured, the expected rate is checked in their place.
        if (!c.measure_rate) {
            EXPECT_EQ(report.imu_data.level, c.imu_data) << c.name;
            EXPECT_EQ(report.imu_data.message, c.imu_data_message) << c.name;
        } else {
            EXPECT_EQ(report.expected_rate_hz, 100.0) << c.name;
        }
    }
}

// An IMU that keeps another period than its model's: the ticks cannot follow it, and
// "/imu_data" says so beside the rate check.
TEST(HealthStatuses, ImuDataWarnsOfAnImuOffItsModelsPeriod) {
    struct Case {
        // The fitted period in nanoseconds; 0 means not yet known, which shows as "unknown" and
        // warns of nothing.
        std::int64_t imu_period_ns;
        bool locked;
        Level level;
        std::string message;
        std::string value;
    };
    // The warning needs both an unlocked tick and a clear difference: 10.2 ms is 2 % off and
    // warns, 10.05 ms is 0.5 % off and does not, and 10.12 ms is 1.2 % off but locked. The message
    // rounds to three significant digits (6.67), the value to three decimals (6.667).
    const Case cases[] = {
        {0, false, Level::Ok, "", "unknown"},
        {6'666'667, false, Level::Warn, "IMU period 6.67 ms, the model's 10 ms", "6.667"},
        {20'000'000, false, Level::Warn, "IMU period 20 ms, the model's 10 ms", "20.000"},
        {10'200'000, false, Level::Warn, "IMU period 10.2 ms, the model's 10 ms", "10.200"},
        {10'050'000, false, Level::Ok, "", "10.050"},  // within 1 %: not yet locked
        {10'120'000, true, Level::Ok, "", "10.120"},   // locked: the ticks follow it
    };
    for (const auto& c : cases) {
        // taken_as stays at its initial 0, learning, so neither the missing-sets ERROR nor the
        // warning about frames sent as they come can hide the period's own message.
        LinkHealthCounts counts;
        counts.receive.model_period_ms = 10;
        counts.publishing.imu_period_ns = c.imu_period_ns;
        counts.publishing.ticks_locked = c.locked;
        const auto report = health_report(heard_imu(5ms), counts, "can0", NOW);
        EXPECT_EQ(report.imu_data.level, c.level) << c.imu_period_ns;
        EXPECT_EQ(report.imu_data.message, c.message) << c.imu_period_ns;
        EXPECT_EQ(values_of(report.imu_data).at("IMU period (ms)"), c.value) << c.imu_period_ns;
    }
}

// Set frames that keep coming without making a whole set for a second are an ERROR naming the
// codes missing; a bus with only heartbeats, or sets whole now and then, is not.
TEST(HealthStatuses, ImuDataErrsWhileSetsNeverComeWhole) {
    // Turns an age into the nanosecond count the receive task's fields hold. Subtracting a
    // nanoseconds duration gives the result at least that resolution, so count() needs no further
    // conversion.
    const auto ns = [](std::chrono::nanoseconds before_now) {
        return (NOW - before_now).time_since_epoch().count();
    };
    struct Case {
        const char* name;
        std::int64_t first, newest, last_whole;
        // Bit i stands for code 0xB1 + i: 0b01000 has bit 3 set and reads 0xB4, 0b00011 reads
        // 0xB1, 0xB2.
        std::uint8_t missing;
        Level level;
        std::string message;
    };
    // The gap runs from the last whole set, or from the first set frame if none was whole, to the
    // newest set frame and not to NOW: 1600 - 100 ms gives 1.5 s, 2005 - 5 ms gives 2.0 s. In the
    // heartbeat case the gap is 3 - 1.2 = 1.8 s, yet there is no error because the newest set
    // frame is itself 1.2 s old.
    const Case cases[] = {
        {"never whole, 1.5 s", ns(1600ms), ns(100ms), 0, 0b01000, Level::Error,
         "No whole sample set for 1.5 s: 0xB4 missing"},
        {"last whole 2 s ago", ns(60s), ns(5ms), ns(2005ms), 0b00011, Level::Error,
         "No whole sample set for 2.0 s: 0xB1, 0xB2 missing"},
        {"not yet a second", ns(900ms), ns(5ms), 0, 0b01000, Level::Ok, ""},
        {"whole lately", ns(60s), ns(5ms), ns(15ms), 0b10000, Level::Ok, ""},
        {"heartbeats only since", ns(60s), ns(1200ms), ns(3s), 0b01000, Level::Ok, ""},
        {"no set frame yet", 0, 0, 0, 0, Level::Ok, ""},
    };
    for (const auto& c : cases) {
        LinkHealthCounts counts;
        counts.receive.model_period_ms = 10;
        // The missing-sets ERROR is raised just where whole sets are taken; with the initial
        // learning mode the first two cases would stay OK.
        counts.receive.taken_as = static_cast<std::uint8_t>(SampleSet::Mode::Sets);
        counts.receive.first_set_frame_ns = c.first;
        counts.receive.newest_set_frame_ns = c.newest;
        counts.receive.last_whole_set_ns = c.last_whole;
        counts.receive.missing_codes = c.missing;
        const auto report = health_report(heard_imu(5ms), counts, "can0", NOW);
        EXPECT_EQ(report.imu_data.level, c.level) << c.name;
        EXPECT_EQ(report.imu_data.message, c.message) << c.name;
    }
}

// How the frames are taken decides the rate the check expects (the IMU's own, at most one set a
// tick; none while learning or taking frames as they come) and a WARN naming why frames go out
// as they come; only whole sets make the missing-sets ERROR.
TEST(HealthStatuses, ImuDataFollowsHowTheFramesAreTaken) {
    const auto ns = [](std::chrono::nanoseconds before_now) {
        return (NOW - before_now).time_since_epoch().count();
    };
    using Mode = SampleSet::Mode;
    using Why = SampleSet::Why;
    struct Case {
        const char* name;
        Mode mode;
        Why why;
        std::int64_t set_period_ns;
        bool measure_rate;
        double rate_hz;
        Level level;
        std::string message;
    };
    // The expected rate follows the learned set period within limits. 100 ms gives 10 Hz; 2.5 ms
    // would be 400 Hz but is held to the 100 Hz of the 10 ms ticks; 10.05 ms would be about 99.5
    // Hz but counts as the model's 100. Learning and frames as they come expect no rate, so both
    // columns are false and 0.
    const Case cases[] = {
        {"learning", Mode::Learning, Why::None, 0, false, 0, Level::Ok, ""},
        {"sets at the model's rate", Mode::Sets, Why::None, 10'000'000, true, 100, Level::Ok, ""},
        {"a cycle learned a little long", Mode::Sets, Why::None, 10'050'000, true, 100, Level::Ok,
         ""},
        {"10 sets a second", Mode::Sets, Why::None, 100'000'000, true, 10, Level::Ok, ""},
        {"400 sets a second: one a tick", Mode::Sets, Why::None, 2'500'000, true, 100, Level::Ok,
         ""},
        {"no regular order", Mode::Frames, Why::NoRegularOrder, 0, false, 0, Level::Warn,
         "Frames published as they come: the IMU's frames keep no regular order"},
        {"far apart", Mode::Frames, Why::FramesFarApart, 0, false, 0, Level::Warn,
         "Frames published as they come: the frames of a set lie further apart than a tick"},
        {"no whole set", Mode::Frames, Why::NoWholeSet, 0, false, 0, Level::Warn,
         "Frames published as they come: no whole set for 2 s"},
    };
    for (const auto& c : cases) {
        LinkHealthCounts counts;
        counts.receive.model_period_ms = 10;
        counts.receive.taken_as = static_cast<std::uint8_t>(c.mode);
        counts.receive.frames_why = static_cast<std::uint8_t>(c.why);
        counts.receive.set_period_ns = c.set_period_ns;
        // Frames for 1.6 s without a whole set: an ERROR only where sets are taken.
        counts.receive.first_set_frame_ns = ns(1600ms);
        // Recent, so the frames still count as arriving, and 1595 ms after the first one, which is
        // past the one-second limit.
        counts.receive.newest_set_frame_ns = ns(5ms);
        const auto report = health_report(heard_imu(5ms), counts, "can0", NOW);
        EXPECT_EQ(report.measure_rate, c.measure_rate) << c.name;
        EXPECT_EQ(report.expected_rate_hz, c.rate_hz) << c.name;
        // Rows that take whole sets all end in the missing-sets ERROR, so their level and message
        // columns go unused. Their measure_rate and rate are still compared, since the error does
        // not switch those off.
        const bool sets = c.mode == Mode::Sets;
        EXPECT_EQ(report.imu_data.level, sets ? Level::Error : c.level) << c.name;
        if (!sets) {
            EXPECT_EQ(report.imu_data.message, c.message) << c.name;
        }
    }
}

// Compares whole maps for the link and "/imu_data", so a value that appears unasked fails as
// surely as one that is lost. Later steps change the same counts further, so their order matters.
TEST(HealthStatuses, LinkValuesAndTheHardwareId) {
    LinkHealthCounts counts;
    counts.bus.frames_read = 1234;
    counts.bus.frames_dropped = 7;
    counts.supervision.settings_written = 4;
    counts.supervision.state_commands_sent = 2;
    counts.publishing.imu_published = 99;
    // 2.5 ms in nanoseconds, shown in seconds as 0.0025.
    counts.publishing.newest_measurement_age_ns = 2'500'000;
    counts.publishing.ticks_waited_for_drain = 11;
    counts.publishing.drain_waits_given_up = 3;
    // Adds to the 1 set not sent in time: 4 + 1 gives the 5 under "Sample sets overwritten
    // unpublished".
    counts.receive.sets_pushed_out = 4;
    counts.publishing.sets_not_sent_in_time = 1;  // both sides' drops are one figure
    counts.receive.incomplete_sets = 8;
    counts.publishing.sets_superseded = 2;
    counts.receive.taken_as = static_cast<std::uint8_t>(SampleSet::Mode::Sets);
    counts.receive.set_period_ns = 9'995'000;
    // Bit 0 alone, so the value lists 0xB1. missing_codes stays 0 and shows as "none".
    counts.receive.absent_codes = 0b00001;
    counts.publishing.ticks_locked = true;
    // 412345 ns is 0.412345 ms, shown to three decimals as 0.412.
    counts.publishing.cut_after_set_ns = 412'345;
    counts.publishing.cut_margin_ns = 400'000;
    counts.bus.frames_unstamped = 6;
    counts.publishing.reception_stamps = true;
    counts.master.registered_again = 2;
    // Stored as a time and shown as an age against the now passed in: 1.5 s.
    counts.master.registered_again_ns = (NOW - 1500ms).time_since_epoch().count();
    ImuDevice heard = heard_imu(250ms);
    const auto report = health_report(heard, counts, "can1", NOW);
    EXPECT_EQ(report.hardware_id, "IMU 1-1 (W470) on can1");
    // There is no receive buffer entry here: its count is still 0, unknown, and the value is left
    // out until a size is set further down.
    EXPECT_EQ(values_of(report.can_link),
              (std::map<std::string, std::string>{{"Interface", "can1"},
                                                  {"IMU", "1-1 (W470)"},
                                                  {"Seconds since last frame", "0.250"},
                                                  {"Heartbeat status", "1"},
                                                  {"Frames read", "1234"},
                                                  {"Frames dropped by kernel", "7"},
                                                  {"Settings written", "4"},
                                                  {"State commands sent", "2"}}));
    EXPECT_EQ(report.imu_published, 99u);
    EXPECT_EQ(
        values_of(report.imu_data),
        (std::map<std::string, std::string>{{"Messages published", "99"},
                                            {"Age of newest measurement at publish (s)", "0.0025"},
                                            {"Sample sets overwritten unpublished", "5"},
                                            {"Incomplete sample sets", "8"},
                                            {"Codes the last incomplete set lacked", "none"},
                                            {"Sample sets superseded (IMU faster than ticks)", "2"},
                                            {"Published as", "whole sets"},
                                            {"IMU set period (ms)", "9.995"},
                                            {"Codes not sent lately", "0xB1"},
                                            {"Ticks locked to the IMU", "yes"},
                                            {"Cut after the set (ms)", "0.412"},
                                            {"Cut margin (ms)", "0.400"},
                                            {"Ticks that waited for the drain", "11"},
                                            {"Drain waits given up", "3"},
                                            {"IMU period (ms)", "unknown"},
                                            {"Frames without kernel stamp", "6"},
                                            {"Stamp source", "reception"},
                                            {"Stamp source in force", "reception"},
                                            {"IMU clock period (us)", "unknown"},
                                            {"Arrival spread p99-p1 (ms)", "unknown"},
                                            {"Registered again with a new master", "2"},
                                            {"Last registered again (s ago)", "1.5"}}));

    // Stamps on the IMU's clock: the receive stamps until its fit converges.
    counts.publishing.imu_clock_stamps = true;
    // Picoseconds shown in microseconds: 10005.002501 lies just above the halfway point and rounds
    // up to 10005.003. reception_stamps is still true from above, so this part also shows that the
    // IMU's clock wins when both flags are set.
    counts.publishing.imu_clock_period_ps = 10'005'002'501;
    counts.publishing.arrival_spread_ns = 1'960'400;
    const auto fitting = values_of(health_report(heard_imu(250ms), counts, "can1", NOW).imu_data);
    EXPECT_EQ(fitting.at("Stamp source"), "imu_clock");
    EXPECT_EQ(fitting.at("Stamp source in force"), "reception (fitting the IMU's clock)");
    EXPECT_EQ(fitting.at("IMU clock period (us)"), "10005.003");
    EXPECT_EQ(fitting.at("Arrival spread p99-p1 (ms)"), "1.960");
    // Moves just the source in force; the configured source was already the IMU's clock while the
    // fit was pending.
    counts.publishing.imu_clock_fitted = true;
    EXPECT_EQ(values_of(health_report(heard_imu(250ms), counts, "can1", NOW).imu_data)
                  .at("Stamp source in force"),
              "imu_clock");

    counts.bus.receive_buffer = 425984;  // reported by the data socket
    EXPECT_EQ(values_of(health_report(heard_imu(250ms), counts, "can1", NOW).can_link)
                  .at("Receive buffer (bytes)"),
              "425984");

    // Default counts and an unheard device give the placeholder texts. An age of HEALTH_UNKNOWN
    // reads "none yet", and with both stamp flags false the stamp source is "publish".
    const auto waiting = health_report(new_imu_device(0, 0, "f"), {}, "can1", NOW);
    EXPECT_EQ(waiting.hardware_id, "IMU on can1 (not yet identified)");
    const auto values = values_of(waiting.can_link);
    EXPECT_EQ(values.at("IMU"), "not yet identified");
    EXPECT_EQ(values.at("Seconds since last frame"), "never");
    EXPECT_EQ(values.at("Heartbeat status"), "none yet");
    EXPECT_EQ(values_of(waiting.imu_data).at("Age of newest measurement at publish (s)"),
              "none yet");
    EXPECT_EQ(values_of(waiting.imu_data).at("Stamp source"), "publish");
}

TEST(HealthStatuses, BusFromErrorFramesAndTheController) {
    struct Case {
        const char* name;
        BusState state;
        // The errno of opening the error-frame socket, whose system text ends the message; 0 means
        // the frames are being read.
        int unreadable;
        Level level;
        std::string message;
    };
    // An unreadable socket raises OK to WARN but does not lower a worse level: bus-off stays an
    // ERROR and just gains the reason in its message.
    const Case cases[] = {
        {"active", BusState::ErrorActive, 0, Level::Ok, "Error-active"},
        {"warning", BusState::ErrorWarning, 0, Level::Warn, "Error-warning"},
        {"passive", BusState::ErrorPassive, 0, Level::Warn, "Error-passive"},
        {"bus-off", BusState::BusOff, 0, Level::Error, "Bus-off"},
        {"unreadable", BusState::ErrorActive, ENODEV, Level::Warn,
         "Error-active; error frames cannot be read: No such device"},
        {"bus-off, then unreadable", BusState::BusOff, EPERM, Level::Error,
         "Bus-off; error frames cannot be read: Operation not permitted"},
    };
    for (const auto& c : cases) {
        // controller_state stays HEALTH_UNKNOWN, so the status has to come from bus_state. A
        // reported controller state would take its place.
        LinkHealthCounts counts;
        counts.bus.bus_state = c.state;
        counts.bus.error_frames_unreadable = c.unreadable;
        const Status bus = health_report(heard_imu(1ms), counts, "can0", NOW).can_bus;
        EXPECT_EQ(bus.level, c.level) << c.name;
        EXPECT_EQ(bus.message, c.message) << c.name;
    }

    LinkHealthCounts counts;
    counts.bus.controller_frames = 3;
    counts.bus.bus_off_frames = 1;
    counts.bus.restarted_frames = 1;
    // With the controller state and both error counters unknown, their three values are left out
    // and do not show as -1.
    const auto virtual_bus = values_of(health_report(heard_imu(1ms), counts, "can0", NOW).can_bus);
    EXPECT_EQ(virtual_bus, (std::map<std::string, std::string>{{"Controller error frames", "3"},
                                                               {"Bus-off frames", "1"},
                                                               {"Restarted frames", "1"}}));
    counts.bus.controller_state = 1;  // CAN_STATE_ERROR_WARNING
    counts.bus.tx_errors = 96;
    // A reported zero differs from HEALTH_UNKNOWN and must show as "0".
    counts.bus.rx_errors = 0;
    const auto real_bus = values_of(health_report(heard_imu(1ms), counts, "can0", NOW).can_bus);
    EXPECT_EQ(real_bus.at("Controller state"), "error-warning");
    EXPECT_EQ(real_bus.at("Transmit error counter"), "96");
    EXPECT_EQ(real_bus.at("Receive error counter"), "0");
}

TEST(HealthStatuses, MagnetometerErrorCodeAndScale) {
    struct Case {
        const char* name;
        std::optional<Vec3> field;
        std::uint8_t error;
        std::optional<float> scale;
        Level level;
        std::string message;
        std::string scale_known;
    };
    // An error code outranks a received field, and whether the scale is known is reported apart
    // from the level. 255, the largest code the byte holds, must print as a number and not as a
    // character.
    const Case cases[] = {
        {"nothing yet", std::nullopt, 0, std::nullopt, Level::Ok, "No field received yet", "no"},
        {"good", Vec3{1, 2, 3}, 0, 0.5f, Level::Ok, "Field received", "yes"},
        {"error code", Vec3{1, 2, 3}, 5, 0.5f, Level::Error, "The IMU reports error code 5", "yes"},
        {"error, no scale", Vec3{1, 2, 3}, 255, std::nullopt, Level::Error,
         "The IMU reports error code 255", "no"},
    };
    for (const auto& c : cases) {
        ImuDevice d = heard_imu(1ms);
        d.mag_raw = c.field;
        d.mag_error = c.error;
        d.mag_scale = c.scale;
        const Status m = health_report(d, {}, "can0", NOW).magnetometer;
        EXPECT_EQ(m.level, c.level) << c.name;
        EXPECT_EQ(m.message, c.message) << c.name;
        EXPECT_EQ(values_of(m).at("Scale known"), c.scale_known) << c.name;
        EXPECT_EQ(values_of(m).at("Error code"), std::to_string(c.error)) << c.name;
    }
    // Offline, the last error code is history: the status says why nothing comes.
    ImuDevice offline = heard_imu(3s);
    offline.mag_raw = Vec3{1, 2, 3};
    offline.mag_error = 5;
    // Three seconds of silence is past the limit, so being offline replaces the error code in the
    // message, while the code itself stays among the values.
    const Status m = health_report(offline, {}, "can0", NOW).magnetometer;
    EXPECT_EQ(m.level, Level::Error);
    EXPECT_EQ(m.message, "IMU offline");
    EXPECT_EQ(values_of(m).at("Error code"), "5");
    EXPECT_EQ(values_of(m).at("Stamped fields not finite"), "0");
    LinkHealthCounts counts;
    counts.publishing.fields_not_finite = 2;
    EXPECT_EQ(values_of(health_report(offline, counts, "can0", NOW).magnetometer)
                  .at("Stamped fields not finite"),
              "2");
}

namespace {

// Every value of the report's four statuses, by key.
std::map<std::string, std::string> all_values(const LinkHealthCounts& counts) {
    // Heard 250 ms ago, so the statuses take their online form and the values follow the counts.
    // The four statuses share one map here: a key used by two of them would keep the later one's
    // value and hide a change in the other.
    const auto report = health_report(heard_imu(250ms), counts, "can0", NOW);
    std::map<std::string, std::string> out;
    for (const Status* s :
         {&report.can_link, &report.can_bus, &report.imu_data, &report.magnetometer})
        for (const auto& kv : s->values) out[kv.key] = kv.value;
    return out;
}

// A field moved far enough to show in any of its value's forms.
template <class T>
void move_on(T& field) {
    // bool and BusState are one byte wide too, so they need their branches before the size checks:
    // adding 7 to true gives true again, and a scoped enum has no addition. The 8-byte step must
    // survive unit changes and rounding: 123456789 ns shows as about 0.123 s or 123.457 ms, and as
    // picoseconds it is still 123.457 us.
    if constexpr (std::is_same_v<T, bool>)
        field = !field;
    else if constexpr (std::is_same_v<T, BusState>)
        field = BusState::ErrorPassive;
    else if constexpr (sizeof(T) == 1)
        field = static_cast<T>(field + 7);
    else if constexpr (sizeof(T) <= 4)
        field = static_cast<T>(field + 4099);
    else
        field = static_cast<T>(field + 123'456'789);
}

// One row for each field of the health tables. The mover is a plain function pointer, which works
// because the lambdas that fill it capture nothing.
struct Counter {
    const char* name;
    const char* shown;  // its /diagnostics value
    void (*move)(LinkHealthCounts&);
};

// Makes one array row from a table entry, with the field's name as text and a mover for that
// field. The trailing comma lets a table's rows follow one another. The four macros after it
// differ just in the group they reach into.
#define TAVIX_BUS_COUNTER(type, name, initial, shown) \
    {#name, shown, [](LinkHealthCounts& c) { move_on(c.bus.name); }},
#define TAVIX_RECEIVE_COUNTER(type, name, initial, shown) \
    {#name, shown, [](LinkHealthCounts& c) { move_on(c.receive.name); }},
#define TAVIX_SUPERVISION_COUNTER(type, name, initial, shown) \
    {#name, shown, [](LinkHealthCounts& c) { move_on(c.supervision.name); }},
#define TAVIX_PUBLISHING_COUNTER(type, name, initial, shown) \
    {#name, shown, [](LinkHealthCounts& c) { move_on(c.publishing.name); }},
#define TAVIX_MASTER_COUNTER(type, name, initial, shown) \
    {#name, shown, [](LinkHealthCounts& c) { move_on(c.master.name); }},
// A field added to one of these tables joins the check by itself. A new group needs its own row
// macro and a line here, or its fields go unchecked.
const Counter COUNTERS[] = {TAVIX_BUS_HEALTH(TAVIX_BUS_COUNTER)
                                TAVIX_RECEIVE_HEALTH(TAVIX_RECEIVE_COUNTER)
                                    TAVIX_SUPERVISION_HEALTH(TAVIX_SUPERVISION_COUNTER)
                                        TAVIX_PUBLISHING_HEALTH(TAVIX_PUBLISHING_COUNTER)
                                            TAVIX_MASTER_HEALTH(TAVIX_MASTER_COUNTER)};

}  // namespace

// Each counter declared with a /diagnostics value moves that value, and the README's
// diagnostics table lists it.
TEST(HealthStatuses, EachCounterShowsInItsValueAndTheReadme) {
    // Where every value shows: a controller that reports its state, locked ticks, a fitted
    // IMU clock, a known receive buffer.
    LinkHealthCounts base;
    base.receive.model_period_ms = 10;
    base.bus.receive_buffer = 212992;
    // Zero is a reported state. From HEALTH_UNKNOWN the controller's values would be absent from
    // the first report and the lookup below would stop the test.
    base.bus.controller_state = 0;
    base.bus.tx_errors = base.bus.rx_errors = 0;
    base.publishing.ticks_locked = true;
    base.publishing.imu_clock_period_ps = 10'000'000'000;
    // Both stamp flags are false in the base, so the source starts as "publish" and turning on
    // either flag alone has to change it.
    const auto before = all_values(base);

    std::ifstream readme_file(README_PATH);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened gives an empty string, which the next check catches before each value is
    // reported as unlisted.
    const std::string readme((std::istreambuf_iterator<char>(readme_file)),
                             std::istreambuf_iterator<char>());
    ASSERT_FALSE(readme.empty()) << README_PATH;
    std::size_t shown = 0;
    for (const Counter& c : COUNTERS) {
        // An empty name marks a field that shows just in a message or not at all, so there is no
        // value to compare.
        if (std::string(c.shown).empty()) continue;
        ++shown;
        // A fresh copy of the base each time, so one field differs. Two fields that share a value,
        // such as sets_pushed_out and sets_not_sent_in_time, must each move it alone.
        LinkHealthCounts moved = base;
        c.move(moved);
        const auto after = all_values(moved);
        // Stops here with the field's name, since at() on the next line would throw for a missing
        // key.
        ASSERT_TRUE(before.contains(c.shown)) << c.name << ": no value " << c.shown;
        EXPECT_NE(after.at(c.shown), before.at(c.shown)) << c.name << " does not move " << c.shown;
        // The name is searched with its backquotes, so a longer name that contains it, or plain
        // prose, does not count as a listing.
        EXPECT_NE(readme.find("`" + std::string(c.shown) + "`"), std::string::npos)
            << c.shown << " is not in the README";
    }
    // Guards against a loop that skipped every row and so passed without checking anything.
    EXPECT_GT(shown, 0u);
}
