// The diagnostics cycles on a clock moved by hand: each step runs exactly the reports that fall
// due, and each report is measured at the clock's time.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "ros_node/diagnostics_task.h"
#include "test_support/manual_clock.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {

class RecordingSink : public DiagnosticsSink {
  public:
    void publish(const diagnostics::HealthReport& report) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(report);
    }
    std::vector<diagnostics::HealthReport> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<diagnostics::HealthReport> reports_;
};

std::string value_of(const diagnostics::Status& status, const std::string& key) {
    for (const auto& kv : status.values)
        if (kv.key == key) return kv.value;
    return "(no " + key + ")";
}

struct DiagnosticsCycles {
    test::ManualClock clock;
    SharedImu device = make_shared_record(new_imu_device(0, 0, "imu_frame"));
    LinkHealth health;
    RecordingSink sink;
    std::stop_source stop;
    std::jthread thread;

    void start(std::chrono::nanoseconds period) {
        thread = std::jthread([this, period] {
            run_diagnostics_cycles("can0", device, period, sink,
                                   {.clock = clock, .health = health, .stop = stop.get_token()});
        });
        clock.wait_for_sleep();
    }
    ~DiagnosticsCycles() {
        stop.request_stop();
        clock.jump(1h);
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

// A report at the start and one per period, each with the counts and the record as they stood
// then and the IMU's silence measured to the clock's time: heard, then offline once no frame
// came for the offline limit.
TEST(DiagnosticsCycles, OneReportPerPeriodWithTheCountsAndSilenceOfItsTime) {
    DiagnosticsCycles c;
    c.device->with([&](ImuDevice& d) {
        d.id = ImuId{IMU_CLASS, 1, 1};
        d.last_rx = c.clock.now();
    });
    c.health.bus.frames_read.store(7);
    c.start(1s);
    ASSERT_EQ(c.sink.reports().size(), 1u);

    c.health.bus.frames_read.store(42);
    c.clock.advance(999ms);
    EXPECT_EQ(c.sink.reports().size(), 1u) << "a report before its period";
    c.clock.advance(1ms);
    c.clock.advance(1s);
    const auto reports = c.sink.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(value_of(reports[0].can_link, "Frames read"), "7");
    EXPECT_EQ(value_of(reports[1].can_link, "Frames read"), "42");
    EXPECT_EQ(reports[0].can_link.level, diagnostics::Level::Ok);
    EXPECT_EQ(reports[1].can_link.message, "IMU heard");
    EXPECT_EQ(reports[2].can_link.level, diagnostics::Level::Error);
    EXPECT_EQ(reports[2].can_link.message, "IMU offline: no frame for 2.0 s");
    EXPECT_NE(reports[2].hardware_id.find(" on can0"), std::string::npos) << reports[2].hardware_id;
}

// A period of zero would publish without pause: the cycles keep the shortest period. A late
// cycle runs at once and the schedule stays where it was.
TEST(DiagnosticsCycles, ShortestPeriodAndAFixedSchedule) {
    DiagnosticsCycles c;
    c.start(0s);
    c.clock.advance(SHORTEST_DIAGNOSTICS_PERIOD - 1ns);
    EXPECT_EQ(c.sink.reports().size(), 1u);
    c.clock.advance(1ns);
    EXPECT_EQ(c.sink.reports().size(), 2u);
    // Three periods late: the three due reports run one after another, then it sleeps until
    // the next period of the original schedule.
    c.clock.advance(3 * SHORTEST_DIAGNOSTICS_PERIOD + SHORTEST_DIAGNOSTICS_PERIOD / 2);
    EXPECT_EQ(c.sink.reports().size(), 5u);
    c.clock.advance(SHORTEST_DIAGNOSTICS_PERIOD / 2);
    EXPECT_EQ(c.sink.reports().size(), 6u);
}
