#include "can/supervision.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "test_support/fake_can_bus.h"
#include "console/messages.h"
#include "test_support/captured_log.h"

using namespace tavix;
using namespace std::chrono_literals;
using test::FakeCanBus;

namespace {

// Supervision of IMU 1-1 on a fake bus, with a 10 ms cycle and offline after 200 ms.
struct Supervised {
    std::shared_ptr<FakeCanBus> bus = std::make_shared<FakeCanBus>();
    SharedImu device = make_shared_record(new_imu_device(1, 1, "f"));
    SharedSettings settings = make_shared_record(DeviceSettings{true, {7, 8, 9, 10}});
    std::jthread thread;

    Supervised() {
        set_locale("en-US");
        CanTimings t;
        t.supervision_cycle = 10ms;
        t.offline_after = 200ms;
        thread = std::jthread([this, t](std::stop_token stop) {
            supervise_link(CanWriteHalf(bus), settings, device, t, stop);
        });
    }
    // The IMU is heard now, with the given heartbeat status.
    void heard(std::uint8_t status) {
        device->with([status](ImuDevice& d) {
            d.last_rx = std::chrono::steady_clock::now();
            d.heartbeat_status = status;
        });
    }
    // Keeps the IMU heard for a while.
    void keep_heard(std::uint8_t status, std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            heard(status);
            std::this_thread::sleep_for(5ms);
        }
    }
    std::vector<std::uint32_t> written_ids() const {
        std::vector<std::uint32_t> ids;
        for (const auto& f : bus->written()) ids.push_back(f.can_id & CAN_EFF_MASK);
        return ids;
    }
};

std::size_t count(const std::vector<test::LogRecord>& records, LogLevel level, const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : records) n += r.level == level && r.text == text;
    return n;
}

}  // namespace

TEST(Supervision, SilentImuGetsNothing) {
    Supervised s;
    test::CapturedLog log;
    std::this_thread::sleep_for(300ms);
    s.thread.request_stop();
    s.thread.join();
    EXPECT_TRUE(s.bus->written().empty());
    EXPECT_TRUE(log.records().empty());
}

TEST(Supervision, StateCommandWhileStatusZeroThenSettingsOnce) {
    Supervised s;
    test::CapturedLog log;
    s.keep_heard(0, 150ms);
    auto ids = s.written_ids();
    ASSERT_GE(ids.size(), 5u);  // about one per 10 ms cycle
    for (auto id : ids) EXPECT_EQ(id, 0x0B010103u);
    const auto state = s.bus->written()[0];
    EXPECT_EQ(state.can_dlc, 4);
    EXPECT_EQ(std::vector<int>(state.data, state.data + 4), (std::vector<int>{0x0B, 1, 1, 1}));
    EXPECT_EQ(count(log.records(), LogLevel::Info, "Device online"), 1u);

    const std::size_t before = ids.size();
    s.keep_heard(1, 150ms);
    ids = s.written_ids();
    ASSERT_GE(ids.size(), before + 4);
    const std::vector<std::uint32_t> settings(ids.end() - 4, ids.end());
    EXPECT_EQ(settings, (std::vector<std::uint32_t>{0x0B010111, 0x0B010112, 0x0B010113, 0x0B010114}));
    const auto written = s.bus->written();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(written[written.size() - 4 + i].can_dlc, 1);
        EXPECT_EQ(written[written.size() - 4 + i].data[0], 7 + i);
    }
    // The settings are the last frames written: no state command once the status is 1.
    for (std::size_t i = before; i < ids.size() - 4; ++i) EXPECT_EQ(ids[i], 0x0B010103u);
    EXPECT_FALSE(s.settings->with([](const DeviceSettings& d) { return d.pending; }));
}

TEST(Supervision, OfflineOnlineCycleAndTheReportRate) {
    Supervised s;
    test::CapturedLog log;
    s.keep_heard(1, 100ms);  // online; settings go out here
    const auto settings_written = s.bus->written().size();
    EXPECT_EQ(settings_written, 4u);
    std::this_thread::sleep_for(190ms);
    EXPECT_EQ(count(log.records(), LogLevel::Error, "Device offline"), 0u);  // below the limit: online
    std::this_thread::sleep_for(600ms);
    // Offline from about 200 ms of silence, reported at most every 200 ms.
    const auto offline = count(log.records(), LogLevel::Error, "Device offline");
    EXPECT_GE(offline, 2u);
    EXPECT_LE(offline, 4u);
    s.keep_heard(1, 50ms);
    EXPECT_EQ(count(log.records(), LogLevel::Info, "Device online"), 2u);
    // The settings are never written again, the state command only while status is 0.
    EXPECT_EQ(s.bus->written().size(), settings_written);
    s.keep_heard(0, 50ms);
    EXPECT_GT(s.bus->written().size(), settings_written);
    EXPECT_EQ(s.written_ids().back(), 0x0B010103u);
}

TEST(Supervision, FailedSendCrashesNamingTheSystemError) {
    EXPECT_EXIT(
        {
            Supervised s;
            s.bus->fail_writes_with(ENETDOWN);
            s.keep_heard(0, 1000ms);
        },
        testing::ExitedWithCode(101),
        "Failed to send can message: Os \\{ code: 100, message: \"Network is down\" \\}");
}

TEST(Supervision, FullTransmitQueueIsRetriedNotFatal) {
    Supervised s;
    s.bus->refuse_writes(50, ENOBUFS);
    s.keep_heard(0, 200ms);
    EXPECT_GE(s.bus->written().size(), 1u);
    EXPECT_GE(s.bus->write_attempts(), 51u);
}
