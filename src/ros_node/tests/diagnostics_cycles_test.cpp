// The diagnostics cycles on a clock moved by hand: each step runs exactly the reports that fall
// due, and each report is measured at the clock's time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ros_node/diagnostics_task.h"
#include "ros_node/registration_watch.h"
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

    void start(std::chrono::nanoseconds period, std::size_t sleepers = 1) {
        thread = std::jthread([this, period] {
            run_diagnostics_cycles("can0", device, period, sink,
                                   {.clock = clock, .health = health, .stop = stop.get_token()});
        });
        clock.wait_for_sleep(sleepers);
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
// cycle runs once, and the next at the original schedule's next slot: no burst of the missed.
TEST(DiagnosticsCycles, ShortestPeriodAndAFixedSchedule) {
    DiagnosticsCycles c;
    c.start(0s);
    c.clock.advance(SHORTEST_DIAGNOSTICS_PERIOD - 1ns);
    EXPECT_EQ(c.sink.reports().size(), 1u);
    c.clock.advance(1ns);
    EXPECT_EQ(c.sink.reports().size(), 2u);
    c.clock.advance(3 * SHORTEST_DIAGNOSTICS_PERIOD + SHORTEST_DIAGNOSTICS_PERIOD / 2);
    EXPECT_EQ(c.sink.reports().size(), 3u);
    c.clock.advance(SHORTEST_DIAGNOSTICS_PERIOD / 2 - 1ns);
    EXPECT_EQ(c.sink.reports().size(), 3u);
    c.clock.advance(1ns);
    EXPECT_EQ(c.sink.reports().size(), 4u);
}

// The registration check runs beside the reports: a master that answers nothing for 30
// periods holds up no report (one per period all along, none extra after), the stuck check is
// not started again and counts as no answer from its deadline on. A master that then answers
// that it no longer knows the node is given the registrations right after that check, and again
// at each slot until they all went, whatever the checks say meanwhile.
TEST(DiagnosticsCycles, AMasterThatDoesNotAnswerHoldsUpNoReportAndOneThatForgotIsRenewed) {
    DiagnosticsCycles c;
    const SteadyTime start = c.clock.now();
    std::atomic<int> checks{0}, renewals{0};
    std::atomic<bool> answer = true;    // what the master says once it answers
    std::atomic<int> renewals_fail{0};  // how many renewals to come find no master
    std::stop_source release;
    RegistrationWatch watch(
        c.clock, 1s, 3s,
        [&]() -> std::optional<bool> {
            // The first check hangs, as on a stopped master, until 30 periods have passed.
            if (checks++ == 0) c.clock.sleep_until(start + 31s, release.get_token());
            return answer.load();
        },
        [&] {
            ++renewals;
            if (renewals_fail > 0) {
                // Part of the registrations went, then the master stopped answering: it knows
                // the node, but not all of it.
                --renewals_fail;
                answer = true;
                return false;
            }
            answer = true;  // registered: the master knows the node from here on
            return true;
        });
    // However the test ends (a cycle that waits on the check makes the clock throw), the cycles
    // and the check end before the watch goes.
    struct EndFirst {
        DiagnosticsCycles& c;
        std::stop_source& release;
        ~EndFirst() {
            c.stop.request_stop();
            release.request_stop();
            c.clock.jump(1h);
            if (c.thread.joinable()) c.thread.join();
        }
    } end_first{c, release};
    c.start(1s, 2);
    EXPECT_EQ(watch.verdict(), RegistrationWatch::Verdict::NotYet);
    for (int second = 1; second <= 30; ++second) {
        c.clock.advance(1s);
        EXPECT_EQ(c.sink.reports().size(), 1u + second) << second;
        // Started at 1 s, past its deadline from 4 s on.
        EXPECT_EQ(watch.verdict(), second < 4 ? RegistrationWatch::Verdict::NotYet
                                              : RegistrationWatch::Verdict::NoAnswer)
            << second;
    }
    EXPECT_EQ(checks.load(), 1);
    c.clock.advance(1s);  // the check returns at 31 s; the next one at the next slot, 32 s
    EXPECT_EQ(c.sink.reports().size(), 32u);
    EXPECT_EQ(watch.verdict(), RegistrationWatch::Verdict::Known);
    for (int second = 32; second <= 35; ++second) c.clock.advance(1s);
    EXPECT_EQ(c.sink.reports().size(), 36u);
    EXPECT_EQ(checks.load(), 5);
    EXPECT_EQ(renewals.load(), 0);

    // Forgotten at 36 s; the first renewal stops part-way, and the next slot's renewal goes on
    // though the master now knows the node.
    answer = false;
    renewals_fail = 1;
    c.clock.advance(1s);
    EXPECT_EQ(renewals.load(), 1);
    EXPECT_EQ(watch.verdict(), RegistrationWatch::Verdict::Forgotten);
    c.clock.advance(1s);
    EXPECT_EQ(renewals.load(), 2);
    EXPECT_EQ(watch.verdict(), RegistrationWatch::Verdict::Known);
    c.clock.advance(1s, 3);
    EXPECT_EQ(renewals.load(), 2);
    EXPECT_EQ(checks.load(), 10);
    EXPECT_EQ(c.sink.reports().size(), 41u);
}
