#include "can/can_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "console/messages.h"
#include "test_support/captured_log.h"
#include "test_support/fake_can_bus.h"
#include "test_support/manual_clock.h"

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

// What waits on the clock while the IMU is looked for (the receive task and the link watch),
// and once it is known (the supervision too).
constexpr std::size_t DISCOVERING = 2;
constexpr std::size_t SUPERVISING = 3;

ControllerStatus no_controller(const std::string&) {
    return {};
}

// The handler on a fake bus and a manual clock, on a thread of its own, stopped and joined at
// the end.
struct RunningHandler {
    test::ManualClock clock;
    std::shared_ptr<FakeCanBus> bus = std::make_shared<FakeCanBus>(clock);
    std::shared_ptr<FakeCanBus> errors = std::make_shared<FakeCanBus>(clock);
    SharedImu device;
    SharedSettings settings = make_shared_record(DeviceSettings{});
    LinkHealth health;
    SnapshotGate gate{clock};  // no publishing task: never started
    std::stop_source stop;
    std::jthread thread;

    RunningHandler(std::int64_t type_id, std::int64_t number) {
        set_locale("en-US");
        device = make_shared_record(new_imu_device(type_id, number, "imu_frame"));
    }
    CanOpener open;  // the bus, unless a test sets its own
    void start() {
        const CanHandlerEnvironment env{.open = open ? open : FakeCanBus::opener_for(bus),
                                        .open_error_frames = FakeCanBus::opener_for(errors),
                                        .query_controller = no_controller,
                                        .timings = fast_timings(),
                                        .clock = clock,
                                        .health = health,
                                        .publisher = {},
                                        .gate = gate,
                                        .stop = stop.get_token()};
        thread = std::jthread([this, env] { run_can_handler("can0", device, settings, env); });
    }
    ~RunningHandler() {
        stop.request_stop();
        clock.jump(1h);  // ends every wait on the clock
        if (thread.joinable()) thread.join();
    }
    // Until the handler's tasks have done all they can and wait on the clock again.
    void settle(std::size_t tasks) { clock.wait_for_sleep(tasks); }
    // Time moves on by `step`, each task running what falls due.
    void pass(std::chrono::nanoseconds step, std::size_t tasks) {
        settle(tasks);
        clock.advance(step);
        settle(tasks);
    }
    std::optional<ImuId> id() {
        return device->with([](const ImuDevice& d) { return d.id; });
    }
};

OpenedLink refusing_opener(const std::string&) {
    return {nullptr, os_error(ENODEV)};
}

CanHandlerEnvironment refusing_environment(LinkHealth& health, SnapshotGate& gate) {
    return {.open = refusing_opener,
            .open_error_frames = refusing_opener,
            .query_controller = no_controller,
            .timings = {},
            .clock = steady_task_clock(),
            .health = health,
            .publisher = {},
            .gate = gate,
            .stop = {}};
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
    h.settle(SUPERVISING);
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
        h.settle(SUPERVISING);
        EXPECT_EQ(h.id(), (ImuId{0x0B, 2, 7}));
    }
}

TEST(Discovery, FirstOfTwoImusWinsAndTheOtherIsKeptOut) {
    RunningHandler h(0, 0);
    h.bus->deliver(extended_frame(0x0B0201B0, {1}));
    h.bus->deliver(extended_frame(0x0B0101B0, {1}));
    h.bus->deliver(extended_frame(0x0B0101B6, {0xE8, 0x03}));  // queued before the filter
    h.start();
    h.settle(SUPERVISING);
    EXPECT_EQ(h.id(), (ImuId{0x0B, 2, 1}));
    h.bus->deliver(extended_frame(0x0B0101B6, {0xE8, 0x03}));
    h.bus->deliver(extended_frame(0x0B0201B6, {0x18, 0xFC}));
    h.settle(SUPERVISING);
    EXPECT_EQ(h.device->with([](const ImuDevice& d) { return d.mag_raw; }), (Vec3{-1000.0, 0, 0}));
}

TEST(Discovery, WarnsOnlyAfterSilence) {
    test::CapturedLog log;
    RunningHandler h(0, 0);
    h.start();
    const auto warnings = [&] { return texts(log.records(), LogLevel::Warn).size(); };
    // Silent: a warning once 150 ms have passed without a frame, and every 150 ms after.
    h.pass(149ms, DISCOVERING);
    EXPECT_EQ(warnings(), 0u);
    h.pass(1ms, DISCOVERING);
    ASSERT_EQ(warnings(), 1u);
    EXPECT_EQ(texts(log.records(), LogLevel::Warn)[0],
              "No CAN message for too long, please check the CAN device or network.");
    h.pass(150ms, DISCOVERING);
    EXPECT_EQ(warnings(), 2u);

    // Any frame, even another device's, starts the limit again.
    for (int i = 0; i < 4; ++i) {
        h.bus->deliver(extended_frame(0x0C0101B0, {1}), h.clock.now());
        h.pass(100ms, DISCOVERING);
    }
    EXPECT_EQ(warnings(), 2u);
    h.pass(49ms, DISCOVERING);
    EXPECT_EQ(warnings(), 2u);
    h.pass(1ms, DISCOVERING);
    EXPECT_EQ(warnings(), 3u);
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
            h.settle(99);  // never: the handler crashes first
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
    h.settle(SUPERVISING);
    EXPECT_EQ(*h.bus->filter(), (can_types::CanFilter{0x0B020500, 0x1FFFFF00}));
    EXPECT_EQ(
        texts(log.records(), LogLevel::Info),
        (std::vector<std::string>{"Currently only receiving can messages from IMU devices:2-5"}));
    const auto settings = h.settings->with([](const DeviceSettings& s) { return s; });
    EXPECT_TRUE(settings.pending);  // nothing heard yet: not written
    // The model's period from the table (2: W385), in each of the four settings.
    const std::uint8_t period = model_period(new_imu_device(0, 0, "f"), 2);
    EXPECT_EQ(settings.values, (std::array<std::uint8_t, 4>{period, period, period, period}));
}

TEST(Handler, OpenFailureCrashesWithTheLocalizedText) {
    EXPECT_EXIT(
        {
            set_locale("zh-CN");
            auto device = make_shared_record(new_imu_device(1, 1, "f"));
            LinkHealth health;
            SnapshotGate gate(steady_task_clock());
            run_can_handler("can9", device, make_shared_record(DeviceSettings{}),
                            refusing_environment(health, gate));
        },
        testing::ExitedWithCode(101), "\n无法打开CAN设备\n");
}

TEST(ReceiveLoop, AppliesTheImusFramesAndWarnsOnSilence) {
    test::CapturedLog log;
    RunningHandler h(1, 1);
    h.start();
    h.settle(SUPERVISING);
    h.bus->deliver(extended_frame(0x0B0101B2, {0x10, 0x27, 0xF0, 0xD8}), h.clock.now());
    h.bus->deliver(extended_frame(0x0B0101B0, {1}), h.clock.now());
    h.settle(SUPERVISING);
    // The heartbeat at once; the angular velocity with the rest of its sample set, once the
    // IMU's sets have shown their order.
    EXPECT_EQ(h.device->with([](const ImuDevice& d) { return d.heartbeat_status; }), 1);
    EXPECT_FALSE(h.device->with([](const ImuDevice& d) { return d.new_data; }));
    for (int set = 0; set < 4; ++set) {
        if (set != 0) {
            h.pass(10ms, SUPERVISING);
            h.bus->deliver(extended_frame(0x0B0101B2, {0x10, 0x27, 0xF0, 0xD8}), h.clock.now());
        }
        for (std::uint32_t code : {0xB3, 0xB4, 0xB5})
            h.bus->deliver(extended_frame(0x0B010100 | code, {}), h.clock.now());
        h.settle(SUPERVISING);
    }
    h.pass(10ms, SUPERVISING);
    h.bus->deliver(extended_frame(0x0B0101B2, {0x10, 0x27, 0xF0, 0xD8}), h.clock.now());
    h.settle(SUPERVISING);
    const auto d = h.device->with([](const ImuDevice& d) { return d; });
    EXPECT_EQ(d.angular_velocity.x, 1.7453292519943295);
    EXPECT_EQ(d.heartbeat_status, 1);
    EXPECT_EQ(d.last_rx, h.clock.now());
    // The IMU now falls silent: the warning once 100 ms have passed without a frame.
    const auto silence_warnings = [&] {
        const auto warnings = texts(log.records(), LogLevel::Warn);
        return std::count(warnings.begin(), warnings.end(),
                          "No CAN message for too long, please check the CAN device or network.");
    };
    h.pass(99ms, SUPERVISING);
    EXPECT_EQ(silence_warnings(), 0);
    h.pass(1ms, SUPERVISING);
    EXPECT_EQ(silence_warnings(), 1);
}

// A removed interface (an unplugged USB adapter) is opened again once it is back, with the same
// filter; reading and writing both move to the new socket.
TEST(Handler, RemovedInterfaceIsOpenedAgainWhenItComesBack) {
    test::CapturedLog log;
    RunningHandler h(1, 1);
    auto second = std::make_shared<FakeCanBus>(h.clock);
    auto opened = std::make_shared<std::atomic<int>>(0);
    h.open = [first = h.bus, second, opened](const std::string&) -> OpenedLink {
        const int call = (*opened)++;
        if (call == 0) return {first, {}};
        if (call < 3) return {nullptr, os_error(ENODEV)};
        return {second, {}};
    };
    h.start();
    h.settle(SUPERVISING);
    h.bus->deliver(extended_frame(0x0B0101B0, {0}), h.clock.now());
    // Each supervision cycle acts on the record as it was when the cycle before ended.
    h.pass(10ms, SUPERVISING);
    h.pass(10ms, SUPERVISING);
    ASSERT_EQ(h.bus->written().size(), 1u);  // the state command
    EXPECT_EQ(h.device->with([](const ImuDevice& d) { return d.interface_reopened; }), 0u);

    // Gone: tried again every 100 ms (the reopen interval), with the silence warning after each
    // 100 ms (the receive limit) without a frame.
    h.bus->deliver_read_error(ENODEV);
    h.settle(SUPERVISING);
    EXPECT_EQ(opened->load(), 2);
    const auto warned_before = texts(log.records(), LogLevel::Warn).size();
    h.pass(100ms, SUPERVISING);
    EXPECT_EQ(opened->load(), 3);
    EXPECT_GT(texts(log.records(), LogLevel::Warn).size(), warned_before);
    h.pass(100ms, SUPERVISING);
    EXPECT_EQ(opened->load(), 4);
    EXPECT_EQ(second->filter(), h.bus->filter());

    second->deliver(extended_frame(0x0B0101B6, {0x10, 0x27}), h.clock.now());
    second->deliver(extended_frame(0x0B0101B0, {0}), h.clock.now());
    h.settle(SUPERVISING);
    EXPECT_TRUE(h.device->with([](const ImuDevice& d) { return d.mag_raw.has_value(); }));
    // The record knows the sets now come over another opening (the IMU's clock is fitted anew).
    EXPECT_EQ(h.device->with([](const ImuDevice& d) { return d.interface_reopened; }), 1u);
    // The supervision may already have written there; it does again, for status 0.
    const auto written_before = second->written().size();
    h.pass(10ms, SUPERVISING);
    h.pass(10ms, SUPERVISING);
    ASSERT_GT(second->written().size(), written_before);
    EXPECT_EQ(second->written().back().can_id, 0x0B010103u | CAN_EFF_FLAG);
}

TEST(Handler, SettingsGoOutOnceTheImuReportsItsState) {
    RunningHandler h(1, 1);
    h.start();
    h.settle(SUPERVISING);
    h.bus->deliver(extended_frame(0x0B0101B0, {1}), h.clock.now());
    h.pass(10ms, SUPERVISING);
    h.pass(10ms, SUPERVISING);
    const auto written = h.bus->written();
    ASSERT_EQ(written.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(written[i].can_id, (0x0B010111u + i) | CAN_EFF_FLAG);
        EXPECT_EQ(written[i].can_dlc, 1);
        EXPECT_EQ(written[i].data[0], model_period(new_imu_device(0, 0, "f"), 1));
    }
}
