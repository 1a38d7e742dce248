// The receive task and the publishing task together, over the in-process bus, on a clock moved
// by hand: an IMU on a clock of its own sends sample sets spread over milliseconds; every set is
// published exactly once and whole, with its own stamp, one message per tick at most.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include "can/can_handler.h"
#include "console/messages.h"
#include "ros_node/ros_handler.h"
#include "task_wiring.h"
#include "test_support/fake_can_bus.h"
#include "test_support/manual_clock.h"

using namespace tavix;
using namespace std::chrono_literals;
using test::extended_frame;

namespace {

constexpr auto PERIOD = 10ms;
// What waits on the clock: the reader, the publisher, the supervision and the link watch.
constexpr std::size_t TASKS = 4;

// Keeps every /imu_data message; can hold the next publish until released, as a publishing
// task stuck in a slow send.
class Sink : public PublishSink {
  public:
    void publish_imu(const msg_conv::Imu& message) override {
        std::unique_lock lock(mutex_);
        messages_.push_back(message);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
    }
    void publish_magnetic(const msg_conv::Vector3&) override {}
    void publish_magnetic_field(const msg_conv::MagneticField&) override {}

    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // The sets the messages carry, by their angular velocity's first axis (raw counts).
    std::vector<int> sets_seen(std::size_t at_least) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return messages_.size() >= at_least; });
        std::vector<int> sets;
        for (const auto& m : messages_)
            sets.push_back(
                static_cast<int>(std::lround(m.angular_velocity.x / std::numbers::pi * 18000)));
        return sets;
    }
    // The messages that do not hold one set's values throughout, by their angular velocity.
    std::vector<int> torn() {
        std::lock_guard lock(mutex_);
        std::vector<int> out;
        for (const auto& m : messages_) {
            const double n = std::round(m.angular_velocity.x / std::numbers::pi * 18000);
            if (m.linear_acceleration.x != n / 100 || m.orientation.w != n || m.orientation.z != n)
                out.push_back(static_cast<int>(n));
        }
        return out;
    }
    std::vector<msg_conv::Imu> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<msg_conv::Imu> messages_;
    bool hold_ = false;
};

can_frame value_frame(std::uint8_t code, int n) {
    const auto lo = static_cast<std::uint8_t>(n), hi = static_cast<std::uint8_t>(n >> 8);
    return extended_frame(0x0B010100 | code, {lo, hi, 0, 0, 0, 0, 0, 0});
}

can_frame float_frame(std::uint8_t code, int n) {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(n));
    const auto b = [bits](int i) { return static_cast<std::uint8_t>(bits >> (8 * i)); };
    return extended_frame(0x0B010100 | code, {b(0), b(1), b(2), b(3), b(0), b(1), b(2), b(3)});
}

ImuMessageOptions reception_stamps() {
    ImuMessageOptions options;
    options.reception_stamp = true;
    return options;
}

// Set n's frame of `code`: every published field the node copies carries n.
can_frame set_frame(std::uint8_t code, int n) {
    return code == 0xB4 || code == 0xB5 ? float_frame(code, n) : value_frame(code, n);
}

// IMU 1-1 on the in-process bus: the CAN handler, the publishing task, the supervision and the
// link watch all run on one manual clock, and the handler and the publishing task share a gate
// on it. The messages carry reception stamps.
struct Node {
    test::ManualClock clock;
    std::shared_ptr<test::FakeCanBus> bus = std::make_shared<test::FakeCanBus>(clock);
    SharedImu device = make_shared_record(new_imu_device(1, 1, "imu_frame"));
    SnapshotGate gate{clock};
    LinkHealth health;
    Sink sink;
    std::stop_source stop;
    std::jthread handler;
    SteadyTime start;
    std::size_t on_clock = TASKS;  // fewer while a test holds the publishing task in a send

    Node() {
        set_locale("en-US");
        const CanHandlerEnvironment env =
            task_environments(
                {.bus = {.open = test::FakeCanBus::opener_for(bus),
                         .open_error_frames =
                             [](const std::string&) {
                                 return OpenedLink{nullptr, os_error(ENODEV)};
                             },
                         .query_controller = [](const std::string&) { return ControllerStatus{}; }},
                 .clock = clock,
                 .health = health,
                 .gate = gate,
                 .options = reception_stamps(),
                 .stop = stop.get_token()},
                [this](SharedImu d, std::uint8_t period_ms, const RosPublisherEnvironment& e) {
                    run_publish_cycles(d, std::chrono::milliseconds(period_ms), sink, e);
                })
                .can_handler;
        start = clock.now();
        handler = std::jthread([this, env] {
            run_can_handler("can0", device, make_shared_record(DeviceSettings{}), env);
        });
        clock.wait_for_sleep(TASKS);
    }
    ~Node() {
        sink.release();
        bus->resume_reads();
        stop.request_stop();
        clock.jump(1h);  // ends every wait on the clock
        handler.join();
    }
    // Time to `at`, once every task waits on the clock again.
    void step_to(SteadyTime at) {
        clock.wait_for_sleep(on_clock);
        if (at > clock.now()) clock.advance(at - clock.now());
    }
    void step_to(std::chrono::nanoseconds offset) { step_to(start + offset); }
    // Set n, its frames 0xB1 to 0xB5 spread evenly over `spread` from `first`, each delivered
    // at its time; `missing`: a code the IMU loses. Gives the last frame's time.
    SteadyTime send_set(int n, SteadyTime first, std::chrono::nanoseconds spread,
                        std::uint8_t missing = 0) {
        SteadyTime at = first;
        for (std::uint8_t code = 0xB1; code <= 0xB5; ++code) {
            at = first + spread * (code - 0xB1) / 4;
            if (code == missing) continue;
            step_to(at);
            bus->deliver(set_frame(code, n), at);
        }
        return at;
    }
};

std::vector<int> one_to(int n) {
    std::vector<int> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
}

RealTime stamp_at(SteadyTime at) {
    return RealTime(at.time_since_epoch());  // the fake bus stamps frames with the test's clock
}

}  // namespace

// An IMU 500 ppm fast, each set spread over 4 ms, one set losing a frame: once the ticks lock
// to the IMU, every message holds one set whole, stamped with its last frame's time, no set
// goes out twice, and every set sent is seen or counted as overwritten; the set that lost a
// frame is closed by the next one's first frame and counted as incomplete.
TEST(SampleAgreement, EverySetOnceWholeAndStampedAsTheIMUsClockDrifts) {
    Node node;
    constexpr int SETS = 400, PARTIAL = 250;
    const auto imu_period = std::chrono::nanoseconds(std::llround(1e7 / (1 + 500e-6)));
    std::map<int, RealTime> completed;  // set -> its last frame's stamp
    for (int n = 1; n <= SETS; ++n) {
        const auto first = node.start + 3ms + imu_period * n;
        const auto last = node.send_set(n, first, 4ms, n == PARTIAL ? 0xB4 : 0);
        completed[n] = stamp_at(last);
    }
    const bool locked = node.health.publishing.ticks_locked.load();
    node.step_to(node.clock.now() + 5 * PERIOD);
    const auto messages = node.sink.messages();
    std::vector<int> seen;
    for (const auto& m : messages) {
        const int n =
            static_cast<int>(std::lround(m.angular_velocity.x / std::numbers::pi * 18000));
        seen.push_back(n);
        if (n != PARTIAL) {
            EXPECT_EQ(m.header.stamp, completed[n]) << "set " << n;
        }
    }
    const std::vector<int> torn = node.sink.torn();
    EXPECT_TRUE(torn.empty() || torn == std::vector<int>{PARTIAL}) << testing::PrintToString(torn);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a set went out twice";
    EXPECT_EQ(seen.size() + node.health.receive.sets_overwritten.load(), std::size_t{SETS});
    EXPECT_LE(node.health.receive.sets_overwritten.load(), 1u);  // at most the partial set
    EXPECT_EQ(node.health.receive.incomplete_sets.load(), 1u);
    EXPECT_TRUE(locked);
    EXPECT_EQ(node.health.publishing.drain_waits_given_up.load(), 0u);
    EXPECT_EQ(node.health.receive.holds_given_up.load(), 0u);
}

// The publishing task is stuck in a send while sets keep coming: the reader holds the frames
// past the open cut up to the hold limit. Released in time, every set goes out once; too late,
// the hold is given up and the sets that then meet in one window are counted as overwritten.
TEST(SampleAgreement, LateTickWithinAndBeyondTheHoldLimit) {
    for (const auto stuck_for : {HOLD_FOR_SNAPSHOT_LIMIT - 5ms, HOLD_FOR_SNAPSHOT_LIMIT + 35ms}) {
        Node node;
        node.send_set(1, node.start + 5ms, 1ms);
        node.sink.hold();
        node.on_clock = TASKS - 1;
        node.clock.wait_for_sleep(TASKS);
        node.clock.jump(node.start + PERIOD + 1ms - node.clock.now());
        node.sink.sets_seen(1);  // set 1 is published, and the send does not return
        const auto stuck_at = node.clock.now();
        int n = 1;
        auto first = node.start + 15ms;  // one set per period
        for (; first - stuck_at < stuck_for; first += PERIOD) node.send_set(++n, first, 1ms);
        node.step_to(stuck_at + stuck_for);
        node.on_clock = TASKS;
        node.sink.release();
        for (int k = 0; k < 3; ++k, first += PERIOD) node.send_set(++n, first, 1ms);
        node.step_to(node.clock.now() + 3 * PERIOD);
        const bool beyond = stuck_for > HOLD_FOR_SNAPSHOT_LIMIT;
        const std::vector<int> seen = node.sink.sets_seen(1);
        EXPECT_EQ(node.health.receive.holds_given_up.load(), beyond ? 1u : 0u) << stuck_for.count();
        EXPECT_EQ(seen.size() + node.health.receive.sets_overwritten.load(), std::size_t(n))
            << stuck_for.count();
        if (!beyond) {
            EXPECT_EQ(seen, one_to(n)) << stuck_for.count();
        } else {
            EXPECT_GT(node.health.receive.sets_overwritten.load(), 0u) << stuck_for.count();
        }
        EXPECT_TRUE(node.sink.torn().empty()) << stuck_for.count();
    }
}

// With nothing on the bus the reader parks, and no tick waits for it.
TEST(SampleAgreement, SilentBusNeverMakesATickWait) {
    Node node;
    node.step_to(PERIOD);
    const auto waited = node.health.publishing.ticks_waited_for_drain.load();
    for (int k = 2; k <= 8; ++k) node.step_to(k * PERIOD);
    EXPECT_EQ(node.health.publishing.ticks_waited_for_drain.load(), waited);
    EXPECT_EQ(node.health.publishing.drain_waits_given_up.load(), 0u);
    EXPECT_EQ(node.sink.sets_seen(0), std::vector<int>{});
}
