// The publishing cycles on a clock moved by hand: each step runs exactly the ticks that fall
// due, so every count below is exact whatever the machine's load.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "imu/frame_decoding.h"
#include "ros_node/ros_handler.h"
#include "test_support/captured_log.h"
#include "test_support/manual_clock.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {

// Records what the cycles publish; can hold the next /imu_data message until released, as a
// send that takes long.
class RecordingSink : public PublishSink {
  public:
    void publish_imu(const msg_conv::Imu& message) override {
        std::unique_lock lock(mutex_);
        imu_.push_back(message);
        holding_ = hold_next_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_next_; });
        holding_ = false;
    }
    void publish_magnetic(const msg_conv::Vector3& field) override {
        std::lock_guard lock(mutex_);
        magnetic_.push_back(field);
    }
    void publish_magnetic_field(const msg_conv::MagneticField& message) override {
        std::lock_guard lock(mutex_);
        fields_.push_back(message);
    }
    std::vector<msg_conv::MagneticField> fields() const {
        std::lock_guard lock(mutex_);
        return fields_;
    }
    std::vector<msg_conv::Imu> imu() const {
        std::lock_guard lock(mutex_);
        return imu_;
    }
    std::vector<msg_conv::Vector3> magnetic() const {
        std::lock_guard lock(mutex_);
        return magnetic_;
    }
    void hold_next() {
        std::lock_guard lock(mutex_);
        hold_next_ = true;
    }
    void wait_until_holding() {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [this] { return holding_; }));
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_next_ = false;
        changed_.notify_all();
    }
    // Until a message carries the value in its angular velocity's x axis.
    bool wait_for_x(double x) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(
            lock, 10s, [&] { return !imu_.empty() && imu_.back().angular_velocity.x == x; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<msg_conv::Imu> imu_;
    std::vector<msg_conv::Vector3> magnetic_;
    std::vector<msg_conv::MagneticField> fields_;
    bool hold_next_ = false;
    bool holding_ = false;
};

// The cycles on a thread of their own; `clock` is a manual one unless a test says otherwise.
struct Cycles {
    test::ManualClock manual;
    TaskClock& clock;
    SharedImu device = make_shared_record(new_imu_device(0, 0, "imu_frame"));
    RecordingSink sink;
    LinkHealth health;
    SnapshotGate gate{clock};
    ImuMessageOptions options;
    std::stop_source stop;
    std::jthread thread;

    // No receive task here: the gate sees it parked, so no tick waits for a drain.
    explicit Cycles(TaskClock* other_clock = nullptr) : clock(other_clock ? *other_clock : manual) {
        gate.set_parked(true);
    }
    void start(std::chrono::milliseconds period) {
        thread = std::jthread([this, period] {
            run_publish_cycles(device, period, sink,
                               {.clock = clock,
                                .health = health,
                                .gate = gate,
                                .options = options,
                                .stop = stop.get_token()});
        });
        if (&clock == &manual) manual.wait_for_sleep();
    }
    // The next `ticks` periods pass, each tick running in turn.
    void pass(std::chrono::milliseconds period, int ticks = 1) {
        for (int i = 0; i < ticks; ++i) {
            manual.advance(period);
            manual.wait_for_sleep();
        }
    }
    ~Cycles() {
        sink.release();
        stop.request_stop();
        manual.jump(1h);
        if (thread.joinable()) thread.join();
    }
};

// The record's values as the receive path leaves them with a whole set: marked and queued.
void store_set(ImuDevice& d) {
    d.new_data = true;
    queue_sample(d);
}

void store_measurement(SharedImu& device, double x) {
    device->with([x](ImuDevice& d) {
        d.angular_velocity.x = x;
        store_set(d);
    });
}

}  // namespace

TEST(PublishCycles, ImuMessageOnlyForANewSet) {
    Cycles c;
    c.device->with([](ImuDevice& d) {
        d.angular_velocity = {1, 2, 3};
        store_set(d);
    });
    c.start(10ms);
    EXPECT_EQ(c.sink.imu().size(), 1u);  // the back-to-back first two ticks send it once
    c.pass(10ms, 3);
    EXPECT_EQ(c.sink.imu().size(), 1u);  // nothing new
    for (int i = 0; i < 3; ++i) {
        c.device->with([i](ImuDevice& d) {
            d.linear_acceleration.x = i;
            store_set(d);
        });
        c.pass(10ms);
        EXPECT_EQ(c.sink.imu().size(), 2u + i);
    }
    const auto imu = c.sink.imu();
    EXPECT_EQ(imu[0].angular_velocity.y, 2);
    EXPECT_EQ(imu[0].header.frame_id, "imu_frame");
    EXPECT_EQ(imu[3].linear_acceleration.x, 2);
    EXPECT_EQ(imu[3].angular_velocity.z, 3);  // the latest value of what was not renewed
    EXPECT_FALSE(c.device->with([](const ImuDevice& d) { return d.new_data; }));
    EXPECT_TRUE(c.sink.magnetic().empty());
}

TEST(PublishCycles, MagneticGatingAndErrorLog) {
    test::CapturedLog log;
    Cycles c;
    c.device->with([](ImuDevice& d) { d.mag_raw = Vec3{100, -200, 300}; });
    c.start(10ms);
    c.pass(10ms, 3);  // a field without its scale
    c.device->with([](ImuDevice& d) {
        d.mag_raw.reset();
        d.mag_scale = 0.5f;
    });
    c.pass(10ms, 3);  // a scale without a field
    EXPECT_TRUE(c.sink.magnetic().empty());
    EXPECT_TRUE(log.records().empty());

    c.device->with([](ImuDevice& d) {
        d.mag_raw = Vec3{100, -200, 300};
        d.mag_error = 5;
    });
    c.pass(10ms, 5);
    EXPECT_TRUE(c.sink.magnetic().empty());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 5u);  // one per tick
    for (const auto& r : records) {
        EXPECT_EQ(r.level, LogLevel::Error);
        EXPECT_EQ(r.text, "Failed to get magnetic data, error code: 5");
    }

    c.device->with([](ImuDevice& d) { d.mag_error = 0; });
    c.pass(10ms, 5);
    const auto magnetic = c.sink.magnetic();
    ASSERT_EQ(magnetic.size(), 5u);  // the same vector on every tick
    for (const auto& v : magnetic) {
        EXPECT_EQ(v.x, 50);
        EXPECT_EQ(v.y, -100);
        EXPECT_EQ(v.z, 150);
    }
    EXPECT_EQ(log.records().size(), 5u);
    EXPECT_TRUE(c.sink.imu().empty());
    EXPECT_TRUE(c.sink.fields().empty());  // without its factor, no stamped field
}

TEST(PublishCycles, StampedFieldOncePerFieldFrameAndNeverWithAnErrorCode) {
    Cycles c;
    c.options.magnetic_field = MagneticFieldOptions{.to_tesla = 1e-6, .stddev = std::nullopt};
    // A field frame as the receive path applies it, arriving `late` after now.
    const auto field_frame = [&c](int x, std::uint8_t error = 0,
                                  std::chrono::nanoseconds late = 0ns) {
        const auto lo = static_cast<std::uint8_t>(x), hi = static_cast<std::uint8_t>(x >> 8);
        const can_types::CanMessage frame{{0x0B, 0x01, 0x01, 0xB6},
                                          can_types::CanData{lo, hi, 0, 0, 0, 0, error}};
        c.device->with([&](ImuDevice& d) { apply_frame(d, frame, c.manual.now() + late); });
    };
    field_frame(100);
    c.start(10ms);  // no scale yet: neither topic
    c.pass(10ms, 2);
    EXPECT_TRUE(c.sink.fields().empty());
    c.device->with([](ImuDevice& d) { d.mag_scale = 0.5f; });
    c.pass(10ms, 4);  // the sample that waited for its scale, once
    ASSERT_EQ(c.sink.fields().size(), 1u);
    EXPECT_EQ(c.sink.fields()[0].magnetic_field.x, 50 * 1e-6);
    EXPECT_EQ(c.sink.magnetic().size(), 4u);  // the bare vector on every tick

    field_frame(200);
    field_frame(300);  // two frames within one tick: both, in order
    c.pass(10ms, 3);
    field_frame(400, 5);  // with an error code: nothing, the frame is never sent later
    c.pass(10ms, 3);
    field_frame(500);
    c.pass(10ms);
    const auto fields = c.sink.fields();
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1].magnetic_field.x, 100 * 1e-6);
    EXPECT_EQ(fields[2].magnetic_field.x, 150 * 1e-6);
    EXPECT_EQ(fields[3].magnetic_field.x, 250 * 1e-6);
    for (const auto& f : fields) {
        EXPECT_EQ(f.header.frame_id, "imu_frame");
        EXPECT_EQ(f.magnetic_field_covariance, std::vector<double>(9, 0.0));
    }

    // A frame that arrived after the coming tick's cut goes with the tick after it, even when
    // a newer frame came meanwhile: every field frame goes out once.
    field_frame(600, 0, 10ms);
    c.pass(10ms);
    EXPECT_EQ(c.sink.fields().size(), 4u);
    field_frame(700, 0, 10ms);
    c.pass(10ms);
    ASSERT_EQ(c.sink.fields().size(), 5u);
    EXPECT_EQ(c.sink.fields()[4].magnetic_field.x, 300 * 1e-6);
    c.pass(10ms);
    ASSERT_EQ(c.sink.fields().size(), 6u);
    EXPECT_EQ(c.sink.fields()[5].magnetic_field.x, 350 * 1e-6);
    EXPECT_EQ(c.health.publishing.fields_overwritten.load(), 0u);

    // Eleven between two ticks, more than the record keeps: the newest eight, in order, and the
    // three before them counted.
    for (int x = 1000; x < 1011; ++x) field_frame(x);
    c.pass(10ms);
    const auto burst = c.sink.fields();
    ASSERT_EQ(burst.size(), 14u);
    for (std::size_t i = 6; i < 14; ++i)
        EXPECT_EQ(burst[i].magnetic_field.x, (1003 + static_cast<int>(i) - 6) * 0.5 * 1e-6);
    EXPECT_EQ(c.health.publishing.fields_overwritten.load(), 3u);
}

// A factor whose product with the field overflows: no stamped field of infinities, each such
// frame counted once; the bare vector goes on.
TEST(PublishCycles, StampedFieldThatOverflowsIsCountedNotPublished) {
    Cycles c;
    c.options.magnetic_field = MagneticFieldOptions{.to_tesla = 1e308, .stddev = std::nullopt};
    c.device->with([&c](ImuDevice& d) {
        apply_frame(d, can_types::CanMessage{{0x0B, 0x01, 0x01, 0xB6}, can_types::CanData{100}},
                    c.manual.now());
        d.mag_scale = 0.5f;
    });
    c.start(10ms);
    c.pass(10ms, 3);
    EXPECT_TRUE(c.sink.fields().empty());
    EXPECT_EQ(c.health.publishing.fields_not_finite.load(), 1u);
    EXPECT_EQ(c.sink.magnetic().size(), 5u);
}

TEST(PublishCycles, OverrunIsCaughtUpWithoutShiftingTheSchedule) {
    Cycles c;
    c.device->with([](ImuDevice& d) {
        d.mag_raw = Vec3{1, 1, 1};
        d.mag_scale = 1.0f;
        store_set(d);
    });
    c.sink.hold_next();
    c.thread = std::jthread([&c] {
        run_publish_cycles(c.device, 20ms, c.sink,
                           {.clock = c.manual,
                            .health = c.health,
                            .gate = c.gate,
                            .options = {},
                            .stop = c.stop.get_token()});
    });
    // The first tick's send takes five periods.
    c.sink.wait_until_holding();
    c.manual.jump(100ms);
    c.sink.release();
    c.manual.wait_for_sleep();
    // Ticks due at 0, 0, 20, 40, 60, 80 and 100 ms have all run; the next is due at 120 ms. A
    // schedule shifted by the overrun would have run two and wait until 140 ms.
    EXPECT_EQ(c.sink.magnetic().size(), 7u);
    c.pass(20ms);
    EXPECT_EQ(c.sink.magnetic().size(), 8u);
}

TEST(PublishCycles, EachImuMessageIsCountedWithItsNewestMeasurementsAge) {
    Cycles c;
    c.start(10ms);
    for (int i = 0; i < 3; ++i) {
        c.device->with([&c](ImuDevice& d) {
            d.completed_at = c.manual.now() - 40ms;
            store_set(d);
        });
        c.pass(10ms);
    }
    EXPECT_EQ(c.health.publishing.imu_published, c.sink.imu().size());
    EXPECT_EQ(c.health.publishing.imu_published, 3u);
    // Stored 40 ms before it was marked, published at the next tick, 10 ms later.
    EXPECT_EQ(std::chrono::nanoseconds(c.health.publishing.newest_measurement_age_ns.load()), 50ms);
}

// A measurement stored while a tick takes its snapshot keeps its mark for the next tick: the
// cycles run on real time here, against a writer that stores as fast as it is published.
TEST(PublishCycles, EveryStoredMeasurementIsPublished) {
    Cycles c(&steady_task_clock());
    c.start(1ms);
    for (int i = 1; i <= 300; ++i) {
        store_measurement(c.device, i);
        ASSERT_TRUE(c.sink.wait_for_x(i)) << "measurement " << i << " was never published";
    }
}

// Queued sets go out oldest first, as many per tick as the ticks left unused allow (up to
// UNUSED_TICKS_KEPT more than one); the surplus of an IMU faster than the ticks is dropped,
// oldest first, and counted; a set completed after the tick's cut waits for the next tick.
TEST(PublishCycles, QueuedSetsWithinTheTicksCredit) {
    Cycles c;
    double next = 1;
    const auto queue_sets = [&](int count, SteadyTime at) {
        c.device->with([&](ImuDevice& d) {
            for (int k = 0; k < count; ++k) {
                d.angular_velocity.x = next++;
                d.completed_at = at;
                queue_sample(d);
            }
            d.new_data = true;
        });
    };
    const auto sent = [&c] {
        std::vector<double> x;
        for (const auto& m : c.sink.imu()) x.push_back(m.angular_velocity.x);
        return x;
    };
    c.start(10ms);

    // Two sets a tick. The two ticks at the start found none, so the first two ticks send both;
    // then one message a tick, the newer set, the older dropped.
    for (int tick = 0; tick < 4; ++tick) {
        queue_sets(2, c.manual.now());
        c.pass(10ms);
    }
    EXPECT_EQ(sent(), (std::vector<double>{1, 2, 3, 4, 6, 8}));
    EXPECT_EQ(c.health.publishing.sets_not_sent_in_time.load(), 2u);

    // Six ticks without a set leave four messages to later ticks: seven sets at once make five
    // messages, the oldest two dropped.
    c.pass(10ms, 6);
    queue_sets(7, c.manual.now());
    c.pass(10ms);
    EXPECT_EQ(sent(), (std::vector<double>{1, 2, 3, 4, 6, 8, 11, 12, 13, 14, 15}));
    EXPECT_EQ(c.health.publishing.sets_not_sent_in_time.load(), 4u);
    EXPECT_EQ(c.health.publishing.imu_published.load(), 11u);

    // A set completed after the coming tick's cut waits for the tick after it.
    queue_sets(1, c.manual.now() + 10ms);
    c.pass(10ms);
    EXPECT_EQ(sent().size(), 11u);
    c.pass(10ms);
    EXPECT_EQ(sent().back(), 16);
    EXPECT_FALSE(c.device->with([](const ImuDevice& d) { return d.new_data; }));
}

// What a tick takes besides late sets: of values queued frame by frame only the newest goes
// out; the sets of an IMU faster than the ticks beyond the allowance are superseded, not lost;
// sets held while the IMU's order was learned all go out, oldest first, beside the allowance,
// but for an IMU faster than the ticks, whose held sets keep the rate bound too.
TEST(PublishCycles, FramesSupersededSetsAndHeldSets) {
    Cycles c;
    double next = 1;
    const auto queue = [&](int count, std::chrono::nanoseconds set_period, bool frames, bool held) {
        c.device->with([&](ImuDevice& d) {
            for (int k = 0; k < count; ++k) {
                d.angular_velocity.x = next++;
                d.completed_at = c.manual.now();
                queue_sample(d, set_period, frames);
                d.completed.newest().held = held;
            }
            d.new_data = true;
        });
    };
    const auto sent = [&c] {
        std::vector<double> x;
        for (const auto& m : c.sink.imu()) x.push_back(m.angular_velocity.x);
        return x;
    };
    c.start(10ms);
    c.pass(10ms, 6);              // four ticks' allowance unused
    queue(8, 10ms, false, true);  // eight held sets: all of them
    queue(1, 10ms, false, false);
    c.pass(10ms);
    EXPECT_EQ(sent(), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    queue(3, 0ns, true, false);  // three frames' values in a tick: the newest
    c.pass(10ms);
    EXPECT_EQ(sent().back(), 12);
    EXPECT_EQ(sent().size(), 10u);
    // An IMU at 400 Hz: the credit the ticks above left (four) goes first, then one set a tick.
    for (int tick = 0; tick < 4; ++tick) {
        queue(4, 2500us, false, false);
        c.pass(10ms);
    }
    EXPECT_EQ(sent(),
              (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 19, 20, 24, 28}));
    EXPECT_EQ(c.health.publishing.sets_superseded.load(), 8u);
    EXPECT_EQ(c.health.publishing.sets_not_sent_in_time.load(), 0u);
    // Its held sets too keep the rate bound: one a tick, the rest superseded.
    queue(6, 2500us, false, true);
    c.pass(10ms);
    EXPECT_EQ(sent().size(), 19u);
    EXPECT_EQ(sent().back(), 34);
    EXPECT_EQ(c.health.publishing.sets_superseded.load(), 13u);
}

// A flooded bus completes more sets between a tick's cut and the tick than the queue holds: the
// sets before the cut are pushed out, and each tick sends the oldest left rather than nothing.
TEST(PublishCycles, AQueueOverrunBeyondTheCutStillSendsOneSetATick) {
    Cycles c;
    double next = 1;
    c.start(10ms);
    for (int tick = 0; tick < 3; ++tick) {
        c.device->with([&](ImuDevice& d) {
            for (std::size_t k = 0; k < SampleQueue::CAPACITY + 4; ++k) {
                d.angular_velocity.x = next++;
                // The first before the coming tick's cut, the rest after it.
                d.completed_at = c.manual.now() + (k == 0 ? 0ms : 10ms);
                queue_sample(d);
            }
            d.new_data = true;
        });
        c.pass(10ms);
    }
    std::vector<double> sent;
    for (const auto& m : c.sink.imu()) sent.push_back(m.angular_velocity.x);
    // 20 sets a tick, the first four pushed out; one message a tick (the credit of the first
    // ticks lets the first tick send one only, as nothing else was due).
    EXPECT_EQ(sent, (std::vector<double>{5, 25, 45}));
}

// Sets queued before the first snapshot (the IMU sent while "/imu_data" was being advertised):
// the first snapshot sends the newest; the older ones were never due to a tick of their own, so
// they are dropped without being counted.
TEST(PublishCycles, SetsBeforeTheFirstSnapshotAreNotCountedDropped) {
    Cycles c;
    c.device->with([](ImuDevice& d) {
        for (int n = 1; n <= 3; ++n) {
            d.angular_velocity.x = n;
            store_set(d);
        }
    });
    c.start(10ms);
    c.pass(10ms, 2);
    const auto imu = c.sink.imu();
    ASSERT_EQ(imu.size(), 1u);
    EXPECT_EQ(imu[0].angular_velocity.x, 3);
    EXPECT_EQ(c.health.publishing.sets_not_sent_in_time.load(), 0u);
}
