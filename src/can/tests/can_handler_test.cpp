#include "can/can_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "console/messages.h"
#include "test_support/captured_log.h"
#include "test_support/fake_can_bus.h"

using namespace tavix;
using namespace std::chrono_literals;
using test::extended_frame;
using test::FakeCanBus;

namespace {

const bool g_no_colour = (setenv("NO_COLOR", "1", 1), unsetenv("CLICOLOR_FORCE"), true);

CanTimings fast_timings() {
    CanTimings t;
    t.discovery_limit = 150ms;
    t.receive_limit = 100ms;
    t.supervision_cycle = 10ms;
    t.offline_after = 200ms;
    return t;
}

// The handler on a fake bus, on a thread of its own, stopped and joined at the end.
struct RunningHandler {
    std::shared_ptr<FakeCanBus> bus = std::make_shared<FakeCanBus>();
    SharedImu device;
    SharedSettings settings = make_shared_record(DeviceSettings{});
    std::stop_source stop;
    std::jthread thread;

    RunningHandler(std::int64_t type_id, std::int64_t number) {
        set_locale("en-US");
        device = make_shared_record(new_imu_device(type_id, number, "imu_frame"));
    }
    CanOpener open;  // the bus, unless a test sets its own
    void start() {
        CanHandlerEnvironment env;
        env.open = open ? open : FakeCanBus::opener_for(bus);
        env.timings = fast_timings();
        env.stop = stop.get_token();
        thread = std::jthread([this, env] { run_can_handler("can0", device, settings, env); });
    }
    ~RunningHandler() {
        stop.request_stop();
        if (thread.joinable()) thread.join();
    }
    std::optional<ImuId> id() {
        return device->with([](const ImuDevice& d) { return d.id; });
    }
    template <class P>
    bool eventually(P predicate, std::chrono::milliseconds timeout = 2000ms) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (predicate()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return predicate();
    }
};

OpenedLink refusing_opener(const std::string&) {
    return {nullptr, os_error(ENODEV)};
}

std::vector<std::string> texts(const std::vector<test::LogRecord>& records, LogLevel level) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r.level == level) out.push_back(r.text);
    return out;
}

}  // namespace

TEST(Discovery, SkipsWhatIsNoValidHeartbeatAndTakesTheFirstThatIs) {
    ASSERT_TRUE(g_no_colour);
    test::CapturedLog log;
    RunningHandler h(0, 0);
    h.bus->deliver(test::standard_frame(0x00B, {1}));
    h.bus->deliver(extended_frame(0x0C0101B0, {1}));  // other class
    h.bus->deliver(extended_frame(0x0B0101B2, {1}));  // not a heartbeat
    h.bus->deliver(extended_frame(0x0B0101B0, {2}));  // status 2 or more
    h.bus->deliver(extended_frame(0x0B0101B0, {0x01}));
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.bus->filter().has_value(); }));
    EXPECT_EQ(h.id(), (ImuId{0x0B, 1, 1}));
    EXPECT_EQ(*h.bus->filter(), (can_types::CanFilter{0x0B010100, 0x1FFFFF00}));
    EXPECT_EQ(texts(log.records(), LogLevel::Info),
              (std::vector<std::string>{
                  "Waiting for heartbeat from any imu...", "Found IMU device,Model-number:1-1",
                  "Currently only receiving can messages from IMU devices:1-1"}));
    EXPECT_TRUE(texts(log.records(), LogLevel::Warn).empty());
}

TEST(Discovery, HeartbeatWithoutPayloadOrStatusZeroIsAccepted) {
    for (auto payload :
         {std::initializer_list<std::uint8_t>{}, std::initializer_list<std::uint8_t>{0x00}}) {
        RunningHandler h(0, 0);
        h.bus->deliver(extended_frame(0x0B0207B0, payload));
        h.start();
        ASSERT_TRUE(h.eventually([&] { return h.id().has_value(); }));
        EXPECT_EQ(h.id(), (ImuId{0x0B, 2, 7}));
    }
}

TEST(Discovery, FirstOfTwoImusWinsAndTheOtherIsKeptOut) {
    RunningHandler h(0, 0);
    h.bus->deliver(extended_frame(0x0B0201B0, {1}));
    h.bus->deliver(extended_frame(0x0B0101B0, {1}));
    h.bus->deliver(extended_frame(0x0B0101B3, {0xE8, 0x03}));  // queued before the filter
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.bus->filter().has_value(); }));
    EXPECT_EQ(h.id(), (ImuId{0x0B, 2, 1}));
    h.bus->deliver(extended_frame(0x0B0101B3, {0xE8, 0x03}));
    h.bus->deliver(extended_frame(0x0B0201B3, {0x18, 0xFC}));
    ASSERT_TRUE(h.eventually(
        [&] { return h.device->with([](const ImuDevice& d) { return d.new_data; }); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h.device->with([](const ImuDevice& d) { return d.linear_acceleration; }),
              (Vec3{-10.0, 0, 0}));
}

// The warning's times are checked against when the bus last carried a frame, never counted in a
// window: a busy machine may delay a warning, but never bring one early.
TEST(Discovery, WarnsOnlyAfterSilence) {
    using Clock = std::chrono::steady_clock;
    test::CapturedLog log;
    RunningHandler h(0, 0);
    const auto started = Clock::now();
    h.start();
    // Silent: a warning per 150 ms.
    ASSERT_TRUE(h.eventually([&] { return texts(log.records(), LogLevel::Warn).size() >= 2; }));
    std::vector<Clock::time_point> warned;
    for (const auto& r : log.records())
        if (r.level == LogLevel::Warn) warned.push_back(r.at);
    EXPECT_GE(warned[0] - started, 150ms);
    EXPECT_GE(warned[1] - warned[0], 150ms);
    EXPECT_EQ(texts(log.records(), LogLevel::Warn)[0],
              "No CAN message for too long, please check the CAN device or network.");

    // Junk every 50 ms restarts the limit each time: no warning within 150 ms of a frame.
    const std::size_t before = log.records().size();
    std::vector<Clock::time_point> delivered;
    for (int i = 0; i < 8; ++i) {
        delivered.push_back(Clock::now());
        h.bus->deliver(extended_frame(0x0C0101B0, {1}));
        std::this_thread::sleep_for(50ms);
    }
    const auto records = log.records();
    for (std::size_t i = before; i < records.size(); ++i) {
        // A warning logged before the first frame still belongs to the silence.
        if (records[i].level != LogLevel::Warn || records[i].at < delivered.front()) continue;
        Clock::time_point last_frame = delivered.front();
        for (const auto& d : delivered)
            if (d <= records[i].at) last_frame = d;
        EXPECT_GE(records[i].at - last_frame, 150ms) << "a warning " << i << " came too soon";
    }
}

TEST(Discovery, UnknownModelCrashesAfterTheFoundLine) {
    EXPECT_EXIT(
        {
            set_log_sink([](LogLevel, std::string_view text, const char*, std::uint32_t) {
                fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
            });
            RunningHandler h(0, 0);
            h.bus->deliver(extended_frame(0x0B0301B0, {1}));
            h.start();
            std::this_thread::sleep_for(2s);
        },
        testing::ExitedWithCode(101),
        "Found IMU device,Model-number:3-1\nCurrently only receiving can messages from IMU "
        "devices:3-1\n"
        "(.|\n)*No imu config found for model id: 3");
}

TEST(Handler, FixedIdentityNeedsNoDiscovery) {
    RunningHandler h(2, 5);
    test::CapturedLog log;
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.bus->filter().has_value(); }));
    EXPECT_EQ(*h.bus->filter(), (can_types::CanFilter{0x0B020500, 0x1FFFFF00}));
    EXPECT_EQ(
        texts(log.records(), LogLevel::Info),
        (std::vector<std::string>{"Currently only receiving can messages from IMU devices:2-5"}));
    const auto settings = h.settings->with([](const DeviceSettings& s) { return s; });
    EXPECT_TRUE(settings.pending);  // nothing heard yet: not written
    EXPECT_EQ(settings.values, (std::array<std::uint8_t, 4>{10, 10, 10, 10}));
}

TEST(Handler, OpenFailureCrashesWithTheLocalizedText) {
    EXPECT_EXIT(
        {
            set_locale("zh-CN");
            auto device = make_shared_record(new_imu_device(1, 1, "f"));
            CanHandlerEnvironment env;
            env.open = refusing_opener;
            run_can_handler("can9", device, make_shared_record(DeviceSettings{}), env);
        },
        testing::ExitedWithCode(101), "\n无法打开CAN设备\n");
}

TEST(ReceiveLoop, AppliesTheImusFramesAndWarnsOnSilence) {
    test::CapturedLog log;
    RunningHandler h(1, 1);
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.bus->filter().has_value(); }));
    h.bus->deliver(extended_frame(0x0B0101B2, {0x10, 0x27, 0xF0, 0xD8}));
    h.bus->deliver(extended_frame(0x0B0101B0, {1}));
    ASSERT_TRUE(h.eventually([&] {
        return h.device->with([](const ImuDevice& d) { return d.heartbeat_status == 1; });
    }));
    const auto d = h.device->with([](const ImuDevice& d) { return d; });
    EXPECT_EQ(d.angular_velocity.x, 1.7453292519943295);
    EXPECT_TRUE(d.last_rx);
    // The IMU now falls silent: one warning per 100 ms.
    ASSERT_TRUE(h.eventually([&] { return texts(log.records(), LogLevel::Warn).size() >= 2; }));
}

// A removed interface (an unplugged USB adapter) is opened again once it is back, with the same
// filter; reading and writing both move to the new socket.
TEST(Handler, RemovedInterfaceIsOpenedAgainWhenItComesBack) {
    test::CapturedLog log;
    RunningHandler h(1, 1);
    auto second = std::make_shared<FakeCanBus>();
    auto opened = std::make_shared<std::atomic<int>>(0);
    h.open = [first = h.bus, second, opened](const std::string&) -> OpenedLink {
        const int call = (*opened)++;
        if (call == 0) return {first, {}};
        if (call < 3) return {nullptr, os_error(ENODEV)};
        return {second, {}};
    };
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.bus->filter().has_value(); }));
    h.bus->deliver(extended_frame(0x0B0101B0, {0}));
    ASSERT_TRUE(h.bus->wait_for_writes(1, 2000ms));  // the state command

    h.bus->deliver_read_error(ENODEV);
    ASSERT_TRUE(h.eventually([&] { return second->filter().has_value(); }));
    EXPECT_EQ(opened->load(), 4);
    EXPECT_EQ(second->filter(), h.bus->filter());
    EXPECT_FALSE(texts(log.records(), LogLevel::Warn).empty());  // silent while it was gone

    second->deliver(extended_frame(0x0B0101B2, {0x10, 0x27}));
    second->deliver(extended_frame(0x0B0101B0, {0}));
    ASSERT_TRUE(h.eventually([&] {
        return h.device->with([](const ImuDevice& d) { return d.angular_velocity.x != 0; });
    }));
    ASSERT_TRUE(second->wait_for_writes(1, 2000ms));
    EXPECT_EQ(second->written()[0].can_id, 0x0B010103u | CAN_EFF_FLAG);
}

TEST(Handler, SettingsGoOutOnceTheImuReportsItsState) {
    RunningHandler h(1, 1);
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.bus->filter().has_value(); }));
    h.bus->deliver(extended_frame(0x0B0101B0, {1}));
    ASSERT_TRUE(h.bus->wait_for_writes(4, 2000ms));
    const auto written = h.bus->written();
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(written[i].can_id, (0x0B010111u + i) | CAN_EFF_FLAG);
        EXPECT_EQ(written[i].can_dlc, 1);
        EXPECT_EQ(written[i].data[0], 10);
    }
}
