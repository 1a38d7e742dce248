#include "can/supervision.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "console/messages.h"
#include "test_support/captured_log.h"
#include "test_support/fake_can_bus.h"
#include "test_support/manual_clock.h"

using namespace tavix;
using namespace std::chrono_literals;
using test::FakeCanBus;

namespace {

constexpr auto CYCLE = 10ms;

// Supervision of IMU 1-1 on a fake bus and a clock moved by hand, with a 10 ms cycle and
// offline after 200 ms. Each step runs exactly one supervision cycle.
struct Supervised {
    std::shared_ptr<FakeCanBus> bus = std::make_shared<FakeCanBus>();
    SharedImu device = make_shared_record(new_imu_device(1, 1, "f"));
    SharedSettings settings = make_shared_record(DeviceSettings{true, {7, 8, 9, 10}});
    test::ManualClock clock;
    LinkHealth health;
    std::jthread thread;

    Supervised() {
        set_locale("en-US");
        CanTimings t;
        t.supervision_cycle = CYCLE;
        t.offline_after = 200ms;
        thread = std::jthread([this, t](std::stop_token stop) {
            supervise_link(CanWriteHalf(bus), settings, device, {t, clock, health, stop});
        });
        clock.wait_for_sleep();
    }
    // The IMU is heard now, with the given heartbeat status.
    void heard(std::uint8_t status) {
        device->with([this, status](ImuDevice& d) {
            d.last_rx = clock.now();
            d.heartbeat_status = status;
        });
    }
    // The IMU is heard before each of the next cycles.
    void heard_for(std::uint8_t status, int cycles) {
        for (int i = 0; i < cycles; ++i) {
            heard(status);
            clock.advance(CYCLE);
        }
    }
    std::vector<std::uint32_t> written_ids() const {
        std::vector<std::uint32_t> ids;
        for (const auto& f : bus->written()) ids.push_back(f.can_id & CAN_EFF_MASK);
        return ids;
    }
};

std::size_t count(const std::vector<test::LogRecord>& records, LogLevel level,
                  const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : records) n += r.level == level && r.text == text;
    return n;
}

}  // namespace

TEST(Supervision, SilentImuGetsNothing) {
    Supervised s;
    test::CapturedLog log;
    s.clock.advance(CYCLE, 30);
    EXPECT_TRUE(s.bus->written().empty());
    EXPECT_TRUE(log.records().empty());
}

TEST(Supervision, StateCommandWhileStatusZeroThenSettingsOnce) {
    Supervised s;
    test::CapturedLog log;
    // A cycle looks at the record as it was when the cycle before ended: the first sees nothing
    // heard, each later one a status 0 and sends the state command.
    s.heard_for(0, 15);
    auto ids = s.written_ids();
    EXPECT_EQ(ids, std::vector<std::uint32_t>(14, 0x0B010103u));
    const auto state = s.bus->written()[0];
    EXPECT_EQ(state.can_dlc, 4);
    EXPECT_EQ(std::vector<int>(state.data, state.data + 4), (std::vector<int>{0x0B, 1, 1, 1}));
    EXPECT_EQ(count(log.records(), LogLevel::Info, "Device online"), 1u);

    // One more state command for the last status 0, then the four settings, then nothing.
    s.heard_for(1, 15);
    ids = s.written_ids();
    ASSERT_EQ(ids.size(), 19u);
    EXPECT_EQ(ids[14], 0x0B010103u);
    const std::vector<std::uint32_t> settings(ids.begin() + 15, ids.end());
    EXPECT_EQ(settings,
              (std::vector<std::uint32_t>{0x0B010111, 0x0B010112, 0x0B010113, 0x0B010114}));
    const auto written = s.bus->written();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(written[15 + i].can_dlc, 1);
        EXPECT_EQ(written[15 + i].data[0], 7 + i);
    }
    EXPECT_FALSE(s.settings->with([](const DeviceSettings& d) { return d.pending; }));
}

TEST(Supervision, SendsTakenAreCounted) {
    Supervised s;
    s.heard_for(0, 3);  // the first cycle sees nothing heard yet
    EXPECT_EQ(s.health.supervision.state_commands_sent, 2u);
    s.bus->refuse_writes(1000, ENOBUFS);  // a full queue: nothing taken, nothing counted
    s.heard_for(0, 3);
    EXPECT_EQ(s.health.supervision.state_commands_sent, 2u);
    s.bus->refuse_writes(0, 0);
    s.heard_for(1, 3);
    EXPECT_EQ(s.health.supervision.state_commands_sent, 3u);
    EXPECT_EQ(s.health.supervision.settings_written, 4u);
    EXPECT_EQ(s.health.supervision.settings_written, s.bus->written().size() - 3);
}

TEST(Supervision, OfflineOnlineCycleAndTheReportRate) {
    Supervised s;
    test::CapturedLog log;
    s.heard_for(1, 10);  // online; the settings go out here
    const auto last_heard = s.clock.now() - CYCLE;
    const auto settings_written = s.bus->written().size();
    EXPECT_EQ(settings_written, 4u);
    EXPECT_EQ(count(log.records(), LogLevel::Info, "Device online"), 1u);

    // Offline once 200 ms passed without a frame, reported at most every 200 ms.
    std::vector<std::chrono::milliseconds> reports;  // silence at each report
    for (int i = 0; i < 80; ++i) {
        const auto before = count(log.records(), LogLevel::Error, "Device offline");
        s.clock.advance(CYCLE);
        if (count(log.records(), LogLevel::Error, "Device offline") > before)
            reports.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.now() - last_heard));
    }
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_GE(reports[0], 200ms);
    EXPECT_LE(reports[0], 200ms + 2 * CYCLE);
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_EQ(reports[i] - reports[i - 1], 200ms);

    s.heard_for(1, 3);
    EXPECT_EQ(count(log.records(), LogLevel::Info, "Device online"), 2u);
    // The settings are never written again, the state command only while status is 0.
    EXPECT_EQ(s.bus->written().size(), settings_written);
    s.heard_for(0, 3);
    EXPECT_GT(s.bus->written().size(), settings_written);
    EXPECT_EQ(s.written_ids().back(), 0x0B010103u);
}

TEST(Supervision, FailedSendCrashesNamingTheSystemError) {
    EXPECT_EXIT(
        {
            Supervised s;
            s.bus->fail_writes_with(ENETDOWN);
            s.heard_for(0, 3);
        },
        testing::ExitedWithCode(101),
        "Failed to send can message: Os \\{ code: 100, message: \"Network is down\" \\}");
}

// A bus that acknowledges nothing (an unplugged IMU) keeps the transmit queue full for good.
TEST(Supervision, FullTransmitQueueNeverStopsTheCycles) {
    Supervised s;
    test::CapturedLog log;
    s.bus->fail_writes_with(ENOBUFS);
    // The state command is tried again every cycle, each try given up within its cycle.
    s.heard_for(0, 2);
    for (int i = 0; i < 5; ++i) {
        const auto attempts = s.bus->write_attempts();
        s.heard_for(0, 1);
        EXPECT_GT(s.bus->write_attempts(), attempts) << "cycle " << i;
    }
    EXPECT_TRUE(s.bus->written().empty());

    // The settings stay pending while nothing is taken.
    s.heard_for(1, 5);
    EXPECT_TRUE(
        s.settings->with([](const DeviceSettings& d) { return d.pending && d.taken == 0; }));

    // Offline comes on time, as on a healthy link.
    const auto last_heard = s.clock.now() - CYCLE;
    while (count(log.records(), LogLevel::Error, "Device offline") == 0) {
        ASSERT_LE(s.clock.now() - last_heard, 1s);
        s.clock.advance(CYCLE);
    }
    EXPECT_GE(s.clock.now() - last_heard, 200ms);
    EXPECT_LE(s.clock.now() - last_heard, 200ms + 2 * CYCLE);

    // Once frames are taken again, the settings go out, each once.
    s.bus->fail_writes_with(0);
    s.heard_for(1, 5);
    EXPECT_EQ(s.written_ids(),
              (std::vector<std::uint32_t>{0x0B010111, 0x0B010112, 0x0B010113, 0x0B010114}));
    EXPECT_FALSE(s.settings->with([](const DeviceSettings& d) { return d.pending; }));
}

TEST(Supervision, InterruptedSettingsResumeAtTheFirstFrameNotTaken) {
    Supervised s;
    s.bus->fail_writes_with(ENOBUFS, 2);  // two settings taken, then the queue stays full
    s.heard_for(1, 5);
    EXPECT_TRUE(
        s.settings->with([](const DeviceSettings& d) { return d.pending && d.taken == 2; }));
    s.bus->fail_writes_with(0);
    s.heard_for(1, 5);
    EXPECT_EQ(s.written_ids(),
              (std::vector<std::uint32_t>{0x0B010111, 0x0B010112, 0x0B010113, 0x0B010114}));
    const auto written = s.bus->written();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(written[i].data[0], 7 + i);
    EXPECT_FALSE(s.settings->with([](const DeviceSettings& d) { return d.pending; }));
}
