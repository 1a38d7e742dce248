#include <gtest/gtest.h>

#include <thread>

#include "ros_node/ros_handler.h"
#include "test_support/captured_log.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {

// Records what the cycles publish, with the time of each call.
class RecordingSink : public PublishSink {
  public:
    void publish_imu(const msg_conv::Imu& message) override {
        std::lock_guard lock(mutex_);
        imu_.push_back(message);
        if (slow_first_ && imu_.size() == 1) std::this_thread::sleep_for(*slow_first_);
    }
    void publish_magnetic(const msg_conv::Vector3& field) override {
        std::lock_guard lock(mutex_);
        magnetic_.push_back(field);
    }
    std::vector<msg_conv::Imu> imu() const {
        std::lock_guard lock(mutex_);
        return imu_;
    }
    std::vector<msg_conv::Vector3> magnetic() const {
        std::lock_guard lock(mutex_);
        return magnetic_;
    }
    std::optional<std::chrono::milliseconds> slow_first_;

  private:
    mutable std::mutex mutex_;
    std::vector<msg_conv::Imu> imu_;
    std::vector<msg_conv::Vector3> magnetic_;
};

struct Cycles {
    SharedImu device = make_shared_record(new_imu_device(0, 0, "imu_frame"));
    RecordingSink sink;
    LinkHealth health;
    std::jthread thread;
    void start(std::chrono::milliseconds period) {
        thread = std::jthread([this, period](std::stop_token stop) {
            run_publish_cycles(device, period, sink, stop, &health);
        });
    }
    void stop() {
        thread.request_stop();
        thread.join();
    }
};

}  // namespace

TEST(PublishCycles, ImuMessageOnlyWhenNewDataWasSet) {
    Cycles c;
    c.device->with([](ImuDevice& d) {
        d.new_data = true;
        d.angular_velocity = {1, 2, 3};
    });
    c.start(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.sink.imu().size(), 1u);  // the back-to-back first two cycles send it once
    for (int i = 0; i < 3; ++i) {
        c.device->with([i](ImuDevice& d) {
            d.new_data = true;
            d.linear_acceleration.x = i;
        });
        std::this_thread::sleep_for(60ms);
    }
    c.stop();
    const auto imu = c.sink.imu();
    ASSERT_EQ(imu.size(), 4u);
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
    std::this_thread::sleep_for(50ms);
    c.device->with([](ImuDevice& d) {
        d.mag_raw.reset();
        d.mag_scale = 0.5f;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(c.sink.magnetic().empty());
    EXPECT_TRUE(log.records().empty());

    c.device->with([](ImuDevice& d) {
        d.mag_raw = Vec3{100, -200, 300};
        d.mag_error = 5;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(c.sink.magnetic().empty());
    const auto records = log.records();
    ASSERT_GE(records.size(), 5u);  // one per cycle
    for (const auto& r : records) {
        EXPECT_EQ(r.level, LogLevel::Error);
        EXPECT_EQ(r.text, "Failed to get magnetic data, error code: 5");
    }

    c.device->with([](ImuDevice& d) { d.mag_error = 0; });
    std::this_thread::sleep_for(100ms);
    c.stop();
    const auto magnetic = c.sink.magnetic();
    ASSERT_GE(magnetic.size(), 5u);  // the same vector on every cycle
    for (const auto& v : magnetic) {
        EXPECT_EQ(v.x, 50);
        EXPECT_EQ(v.y, -100);
        EXPECT_EQ(v.z, 150);
    }
    EXPECT_TRUE(c.sink.imu().empty());
}

TEST(PublishCycles, OverrunIsCaughtUpWithoutShiftingTheSchedule) {
    Cycles c;
    c.device->with([](ImuDevice& d) {
        d.mag_raw = Vec3{1, 1, 1};
        d.mag_scale = 1.0f;
        d.new_data = true;
    });
    c.sink.slow_first_ = 100ms;  // the first cycle takes five periods
    const auto start = std::chrono::steady_clock::now();
    c.start(20ms);
    std::this_thread::sleep_until(start + 210ms);
    c.stop();
    // Ticks due at 0, 0, 20, ..., 200 ms: 12 cycles. A shifted schedule would give about 7.
    EXPECT_GE(c.sink.magnetic().size(), 10u);
}

TEST(PublishCycles, EveryStoredMeasurementIsPublished) {
    // A measurement stored right after the snapshot keeps its mark for the next cycle.
    Cycles c;
    c.start(1ms);
    for (int i = 1; i <= 300; ++i) {
        c.device->with([i](ImuDevice& d) {
            d.angular_velocity.x = i;
            d.new_data = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            const auto imu = c.sink.imu();
            seen = !imu.empty() && imu.back().angular_velocity.x == i;
            if (!seen) std::this_thread::yield();
        }
        ASSERT_TRUE(seen) << "measurement " << i << " was never published";
    }
    c.stop();
}

TEST(PublishCycles, EachImuMessageIsCountedWithItsNewestMeasurementsAge) {
    Cycles c;
    c.start(10ms);
    for (int i = 0; i < 3; ++i) {
        c.device->with([](ImuDevice& d) {
            d.new_data = true;
            d.measured_at = std::chrono::steady_clock::now() - 40ms;
        });
        std::this_thread::sleep_for(30ms);
    }
    c.stop();
    EXPECT_EQ(c.health.imu_published, c.sink.imu().size());
    EXPECT_EQ(c.health.imu_published, 3u);
    // Stored 40 ms before it was marked, published at the next 10 ms tick.
    const auto age = std::chrono::nanoseconds(c.health.newest_measurement_age_ns.load());
    EXPECT_GE(age, 40ms);
    EXPECT_LT(age, 1s);
}
