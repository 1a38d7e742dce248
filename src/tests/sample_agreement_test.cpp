// The receive task and the publishing task together, over the in-process bus, on a clock moved
// by hand: every sample set the IMU sends is published exactly once, also when the drain or the
// tick is late within its bound; beyond the bounds the counts say what happened.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "can/can_handler.h"
#include "console/messages.h"
#include "ros_node/ros_handler.h"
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
    // Every message holds one set's values throughout.
    bool each_message_is_one_set() {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_) {
            const double n = std::round(m.angular_velocity.x / std::numbers::pi * 18000);
            if (m.linear_acceleration.x != n / 100 || m.orientation.w != n || m.orientation.z != n)
                return false;
        }
        return true;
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

// IMU 1-1 on the in-process bus: the CAN handler, the publishing task, the supervision and the
// link watch all run on one manual clock, and the handler and the publishing task share a gate
// on it.
struct Node {
    test::ManualClock clock;
    std::shared_ptr<test::FakeCanBus> bus = std::make_shared<test::FakeCanBus>(clock);
    SharedImu device = make_shared_record(new_imu_device(1, 1, "imu_frame"));
    std::shared_ptr<SnapshotGate> gate = std::make_shared<SnapshotGate>(clock);
    LinkHealth health;
    Sink sink;
    std::stop_source stop;
    std::jthread handler;
    TaskClock::time_point start;

    Node() {
        set_locale("en-US");
        const CanHandlerEnvironment env{
            .open = test::FakeCanBus::opener_for(bus),
            .open_error_frames =
                [](const std::string&) {
                    return OpenedLink{nullptr, os_error(ENODEV)};
                },
            .query_controller = [](const std::string&) { return ControllerStatus{}; },
            .timings = {},
            .clock = clock,
            .health = health,
            .publisher =
                [this](SharedImu d, std::uint8_t period_ms, std::stop_token s) {
                    run_publish_cycles(d, std::chrono::milliseconds(period_ms), sink,
                                       {.clock = clock,
                                        .health = health,
                                        .gate = gate.get(),
                                        .options = {},
                                        .stop = std::move(s)});
                },
            .gate = gate,
            .stop = stop.get_token()};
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
    // Time to `offset` after the start, once both tasks wait on the clock again.
    void step_to(std::chrono::nanoseconds offset) {
        clock.wait_for_sleep(TASKS);
        clock.advance(start + offset - clock.now());
    }
    void send_set(int n, TaskClock::time_point at) {
        bus->deliver(value_frame(0xB2, n), at);
        bus->deliver(value_frame(0xB3, n), at);
        bus->deliver(float_frame(0xB4, n), at);
        bus->deliver(float_frame(0xB5, n), at);
    }
    std::uint64_t overwritten() {
        return device->with([](const ImuDevice& d) {
            std::uint64_t total = 0;
            for (auto n : d.overwritten_unpublished) total += n;
            return total;
        });
    }
};

std::vector<int> one_to(int n) {
    std::vector<int> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
}

}  // namespace

// Sets at every phase of the period, the cut's neighbourhood included, and two in one period
// now and then: each set in exactly one message, whole, nothing overwritten, no tick waiting on
// a bound.
TEST(SampleAgreement, EverySetOnceAtAnyPhase) {
    Node node;
    const std::chrono::microseconds phases[] = {100us, 3ms, 9400us, 9600us, 9900us, 5ms, 9499us};
    int n = 0;
    for (int k = 1; k <= 14; ++k) {
        const auto phase = phases[k % std::size(phases)];
        node.step_to((k - 1) * PERIOD + phase);
        node.send_set(++n, node.clock.now());
        if (k % 5 == 0) node.send_set(++n, node.clock.now());  // two sets in one period
        node.step_to(k * PERIOD);
    }
    node.step_to(16 * PERIOD);
    EXPECT_EQ(node.sink.sets_seen(n), one_to(n));
    EXPECT_TRUE(node.sink.each_message_is_one_set());
    EXPECT_EQ(node.overwritten(), 0u);
    EXPECT_EQ(node.health.drain_waits_given_up.load(), 0u);
    EXPECT_EQ(node.health.holds_given_up.load(), 0u);
    EXPECT_GE(node.health.snapshots_asked.load(), 2u);  // the periods with two sets
}

// The reader wakes late: by less than half a period the tick waits for it; by more the tick
// gives up, and the set still goes out once (the next set asks for a snapshot before it
// replaces it).
TEST(SampleAgreement, LateDrainWithinAndBeyondTheBound) {
    for (const auto late : {2ms, 7ms}) {
        Node node;
        node.step_to(PERIOD - 3ms);
        node.send_set(1, node.clock.now());
        node.step_to(PERIOD + 1ms);
        // A heartbeat after the cut: the reader then pauses until the next cut instead of
        // parking as on a silent bus.
        node.bus->deliver(extended_frame(0x0B0101B0, {1}));
        node.clock.wait_for_deadline(node.start + 2 * PERIOD - CUT_BEFORE_TICK);
        const auto tick = node.start + 2 * PERIOD;
        node.step_to(2 * PERIOD - 3ms);
        node.bus->stall_reads();
        node.send_set(2, node.clock.now());
        node.clock.jump(3ms);  // the tick is due; the reader is held up
        node.bus->wait_for_stalled_read();
        node.clock.wait_for_deadline(tick + PERIOD / 2);  // the tick waits for the drain
        node.clock.advance(late);  // beyond the bound, the tick has given up before the drain
        node.bus->resume_reads();
        node.step_to(3 * PERIOD - 2ms);
        node.send_set(3, node.clock.now());
        node.step_to(5 * PERIOD);
        EXPECT_EQ(node.sink.sets_seen(3), one_to(3)) << late.count();
        EXPECT_EQ(node.overwritten(), 0u) << late.count();
        const bool beyond = late > PERIOD / 2;
        EXPECT_EQ(node.health.drain_waits_given_up.load(), beyond ? 1u : 0u) << late.count();
        EXPECT_GE(node.health.ticks_waited_for_drain.load(), beyond ? 0u : 1u) << late.count();
    }
}

// The publishing task is stuck in a send while sets keep coming: the reader holds the set that
// would replace an unpublished one up to the hold limit. Released in time, every set goes out
// once; too late, the hold is given up and the replaced set is counted.
TEST(SampleAgreement, LateTickWithinAndBeyondTheHoldLimit) {
    for (const auto stuck_for : {HOLD_FOR_SNAPSHOT_LIMIT - 5ms, HOLD_FOR_SNAPSHOT_LIMIT + 5ms}) {
        Node node;
        const auto cut = [&node](int k) { return node.start + k * PERIOD - CUT_BEFORE_TICK; };
        node.step_to(PERIOD - 3ms);
        node.send_set(1, node.clock.now());
        node.sink.hold();
        node.clock.jump(3ms);  // set 1 is published, and the send does not return
        node.sink.sets_seen(1);
        node.clock.wait_for_deadline(cut(2));  // the reader waits for the next cut
        node.clock.jump(PERIOD - 3ms);
        node.send_set(2, node.clock.now());
        node.clock.jump(3ms);
        node.clock.wait_for_deadline(cut(3));  // set 2 applied: set 1 was taken
        node.clock.jump(PERIOD - 3ms);
        node.send_set(3, node.clock.now());
        node.clock.jump(3ms);  // set 3 would replace set 2, which no snapshot has taken
        node.clock.wait_for_deadline(node.clock.now() + HOLD_FOR_SNAPSHOT_LIMIT);
        node.clock.advance(stuck_for);
        node.sink.release();
        node.step_to(16 * PERIOD);
        const bool beyond = stuck_for > HOLD_FOR_SNAPSHOT_LIMIT;
        const std::vector<int> expected = beyond ? std::vector<int>{1, 3} : one_to(3);
        EXPECT_EQ(node.sink.sets_seen(expected.size()), expected) << stuck_for.count();
        EXPECT_EQ(node.overwritten(), beyond ? 4u : 0u) << stuck_for.count();
        EXPECT_EQ(node.health.holds_given_up.load(), beyond ? 1u : 0u) << stuck_for.count();
    }
}

// With nothing on the bus the reader parks, and no tick waits for it.
TEST(SampleAgreement, SilentBusNeverMakesATickWait) {
    Node node;
    node.step_to(PERIOD);
    const auto waited = node.health.ticks_waited_for_drain.load();
    for (int k = 2; k <= 8; ++k) node.step_to(k * PERIOD);
    EXPECT_EQ(node.health.ticks_waited_for_drain.load(), waited);
    EXPECT_EQ(node.health.drain_waits_given_up.load(), 0u);
    EXPECT_EQ(node.sink.sets_seen(0), std::vector<int>{});
}
