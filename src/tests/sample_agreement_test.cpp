// The receive task and the publishing task together, over the in-process bus, on a clock moved
// by hand: an IMU on a clock of its own sends sample sets spread over milliseconds; every whole
// set is published exactly once, with its own stamp, and no message mixes two sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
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
// on it. The messages carry reception stamps. `model_period`: what the model table gives for
// the IMU (both real models: 10 ms).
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

    explicit Node(std::uint8_t model_period_ms = 10,
                  ImuMessageOptions options = reception_stamps()) {
        set_locale("en-US");
        device->with([&](ImuDevice& d) { d.models[1].period_ms = model_period_ms; });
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
                 .options = options,
                 .stop = stop.get_token()},
                [this](SharedImu d, ModelPeriod period, const RosPublisherEnvironment& e) {
                    run_publish_cycles(d, period.value(), sink, e);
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

// An IMU 500 ppm fast, each set spread over 40 % of its period, one set losing a frame: the
// ticks lock to the IMU, every whole set goes out once, in order, stamped with its last frame's
// time, and the set that lost a frame is dropped and counted, never published. The same for a
// model of 5, 10 and 20 ms: every timing follows the model's period, and the IMU is told it.
TEST(SampleAgreement, EveryWholeSetOnceAndStampedAsTheIMUsClockDrifts) {
    for (const std::uint8_t model_ms : {5, 10, 20}) {
        SCOPED_TRACE(testing::Message() << "model period " << int{model_ms} << " ms");
        Node node(model_ms);
        const std::chrono::nanoseconds model = std::chrono::milliseconds(model_ms);
        node.bus->deliver(extended_frame(0x0B0101B0, {0x01}), node.clock.now());  // operational
        constexpr int SETS = 400, PARTIAL = 250;
        const auto imu_period =
            std::chrono::nanoseconds(std::llround(model.count() / (1 + 500e-6)));
        std::map<int, RealTime> completed;  // set -> its last frame's stamp
        for (int n = 1; n <= SETS; ++n) {
            const auto first = node.start + model * 3 / 10 + imu_period * n;
            const auto last = node.send_set(n, first, model * 4 / 10, n == PARTIAL ? 0xB4 : 0);
            completed[n] = stamp_at(last);
        }
        const bool locked = node.health.publishing.ticks_locked.load();
        const auto fitted = node.health.publishing.imu_period_ns.load();
        node.step_to(node.clock.now() + 5 * model);
        const auto messages = node.sink.messages();
        std::vector<int> seen;
        for (const auto& m : messages) {
            const int n =
                static_cast<int>(std::lround(m.angular_velocity.x / std::numbers::pi * 18000));
            seen.push_back(n);
            EXPECT_EQ(m.header.stamp, completed[n]) << "set " << n;
        }
        std::vector<int> whole = one_to(SETS);
        whole.erase(whole.begin() + (PARTIAL - 1));
        EXPECT_EQ(seen, whole);
        EXPECT_TRUE(node.sink.torn().empty()) << testing::PrintToString(node.sink.torn());
        EXPECT_EQ(node.health.receive.sets_pushed_out.load(), 0u);
        EXPECT_EQ(node.health.publishing.sets_not_sent_in_time.load(), 0u);
        EXPECT_EQ(node.health.receive.incomplete_sets.load(), 1u);
        EXPECT_TRUE(locked);
        EXPECT_NEAR(static_cast<double>(fitted), static_cast<double>(imu_period.count()), 1e3);
        EXPECT_EQ(node.health.publishing.drain_waits_given_up.load(), 0u);
        // What /diagnostics expects, and the four settings the IMU was given.
        EXPECT_EQ(node.health.receive.model_period_ms.load(), model_ms);
        std::vector<std::pair<canid_t, int>> settings;
        for (const can_frame& f : node.bus->written())
            if ((f.can_id & 0xFF) >= 0x11 && (f.can_id & 0xFF) <= 0x14)
                settings.push_back({f.can_id & CAN_EFF_MASK, f.data[0]});
        EXPECT_EQ(settings, (std::vector<std::pair<canid_t, int>>{{0x0B010111, model_ms},
                                                                  {0x0B010112, model_ms},
                                                                  {0x0B010113, model_ms},
                                                                  {0x0B010114, model_ms}}));
    }
}

// Sets that complete after their tick's cut (a USB adapter delivering frames in transfers, a
// slow reader) go out with a later tick: a set late by up to four periods is not lost, and the
// messages never outrun the ticks.
TEST(SampleAgreement, LateSetsRideALaterTick) {
    Node node;
    // Sets 1 to 3 on time, then sets 4 to 7 held back and delivered at once with set 8, as a
    // transfer stamped on its arrival.
    int n = 0;
    for (; n < 3; ++n) node.send_set(n + 1, node.start + 13ms + PERIOD * n, 1ms);
    node.step_to(node.start + 13ms + PERIOD * 7);
    const auto transfer = node.clock.now();
    for (; n < 8; ++n)
        for (std::uint8_t code = 0xB1; code <= 0xB5; ++code)
            node.bus->deliver(set_frame(code, n + 1), transfer);
    for (; n < 12; ++n) node.send_set(n + 1, node.start + 13ms + PERIOD * n, 1ms);
    node.step_to(node.clock.now() + 3 * PERIOD);
    EXPECT_EQ(node.sink.sets_seen(12), one_to(12));
    EXPECT_EQ(node.health.publishing.sets_not_sent_in_time.load(), 0u);
    EXPECT_TRUE(node.sink.torn().empty());
}

// The publishing task is stuck in a send while sets keep coming: the receive task goes on
// reading and queues them. Released within the queue's length, the overdue ticks send every set
// once, in order; stuck longer, the oldest are dropped and counted, and the rest go out in order.
TEST(SampleAgreement, StalledPublisherLosesNothingTheQueueHolds) {
    for (const auto stuck_for :
         {(SampleQueue::CAPACITY - 2) * PERIOD, (SampleQueue::CAPACITY + 6) * PERIOD}) {
        Node node;
        // Sets 1 to 4 teach the node their order, and go out with the tick after set 4.
        for (int k = 0; k < 4; ++k) node.send_set(k + 1, node.start + 5ms + PERIOD * k, 1ms);
        node.sink.hold();
        node.on_clock = TASKS - 1;
        node.clock.wait_for_sleep(TASKS);
        node.clock.jump(node.start + 4 * PERIOD + 1ms - node.clock.now());
        node.sink.sets_seen(1);  // set 1 is published, and the send does not return
        const auto stuck_at = node.clock.now();
        int n = 4;
        auto first = node.start + 45ms;  // one set per period
        for (; first - stuck_at < stuck_for; first += PERIOD) node.send_set(++n, first, 1ms);
        node.step_to(stuck_at + stuck_for);
        node.on_clock = TASKS;
        node.sink.release();
        for (int k = 0; k < 3; ++k, first += PERIOD) node.send_set(++n, first, 1ms);
        node.step_to(node.clock.now() + 3 * PERIOD);
        const bool beyond = stuck_for > SampleQueue::CAPACITY * PERIOD;
        const std::vector<int> seen = node.sink.sets_seen(1);
        const auto overwritten = node.health.receive.sets_pushed_out.load() +
                                 node.health.publishing.sets_not_sent_in_time.load();
        EXPECT_EQ(seen.size() + overwritten, std::size_t(n)) << stuck_for.count();
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << stuck_for.count();
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << stuck_for.count();
        if (!beyond) {
            EXPECT_EQ(seen, one_to(n)) << stuck_for.count();
        } else {
            EXPECT_GT(overwritten, 0u) << stuck_for.count();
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

// Sets held back 0 to 2 ms at random, as a USB adapter hands them over, from an IMU 500 ppm
// fast, with stamps on the IMU's clock: the receive stamps while the clock is fitted, then
// stamps spaced by the IMU's period, close to each set's time before its delay, never after
// its last frame's stamp.
TEST(SampleAgreement, StampsOnTheIMUsClockAreFreeOfTheDelays) {
    ImuMessageOptions options = reception_stamps();
    options.imu_clock_stamp = true;
    Node node(10, options);
    node.bus->deliver(extended_frame(0x0B0101B0, {0x01}), node.clock.now());  // operational
    const auto imu_period = std::chrono::nanoseconds(std::llround(10e6 / (1 + 500e-6)));
    std::mt19937_64 source(3);
    std::uniform_int_distribution<std::int64_t> delay_ns(0, 2'000'000);
    constexpr int SETS = 1600;
    // Set -> its last frame's time before its delay, and that frame's stamp.
    std::map<int, RealTime> due, completed;
    for (int n = 1; n <= SETS; ++n) {
        const auto first = node.start + 3ms + imu_period * n;
        const auto held = std::chrono::nanoseconds(delay_ns(source));
        due[n] = stamp_at(first + 4ms);
        completed[n] = stamp_at(node.send_set(n, first + held, 4ms));
    }
    node.step_to(node.clock.now() + 50ms);
    const auto messages = node.sink.messages();
    ASSERT_EQ(messages.size(), std::size_t{SETS});
    EXPECT_TRUE(node.sink.torn().empty());
    std::size_t received = 0, received_late = 0;
    std::optional<RealTime> before;
    std::optional<std::pair<int, RealTime>> on_line;  // the last set stamped from the line
    std::chrono::nanoseconds widest_spacing{0};
    for (const auto& m : messages) {
        const int n =
            static_cast<int>(std::lround(m.angular_velocity.x / std::numbers::pi * 18000));
        ASSERT_LE(m.header.stamp, completed[n]) << "set " << n;
        if (before) {
            ASSERT_GE(m.header.stamp, *before) << "set " << n;
        }
        before = m.header.stamp;
        if (m.header.stamp == completed[n]) ++(n > 1200 ? received_late : received);
        // Once fitted (10 s of sets, and a refit a second): within 0.1 ms of the set's due time
        // (the bus here adds no delay of its own).
        if (n > 1200) {
            EXPECT_LE(std::chrono::abs(m.header.stamp - due[n]), 100us) << "set " << n;
            if (m.header.stamp != completed[n]) {
                // Spaced by the IMU's period, sets apart.
                if (on_line)
                    widest_spacing = std::max(widest_spacing,
                                              std::chrono::abs(m.header.stamp - on_line->second -
                                                               imu_period * (n - on_line->first)));
                on_line = {n, m.header.stamp};
            } else {
                on_line.reset();
            }
        }
    }
    EXPECT_GE(received, 990u);  // the first 10 s
    // Then only a set that arrived below the line keeps its own stamp: one in a hundred at most.
    EXPECT_LE(received_late, 4u);
    EXPECT_LE(widest_spacing, 1us);
    EXPECT_TRUE(node.health.publishing.imu_clock_fitted.load());
    EXPECT_NEAR(static_cast<double>(node.health.publishing.imu_clock_period_ps.load()),
                static_cast<double>(imu_period.count()) * 1e3, 1e5);
    EXPECT_NEAR(static_cast<double>(node.health.publishing.arrival_spread_ns.load()), 1.96e6,
                0.1e6);
}
