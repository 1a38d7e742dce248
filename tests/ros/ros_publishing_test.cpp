// What the node publishes, as real subscribers see it: /imu_data field by field, the optional
// stamp and covariance parameters, the magnetic field in both forms, the rate.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

#include "ros_tier.h"

using namespace tavix::test;
using namespace tavix::test::ros_tier;

TEST_F(RosTier, ImuMessagesFieldByField) {
    for (const auto& frame : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ProcessResult listener;
        std::thread listen([&] {
            listener = run_process({IMU_LISTENER, "--count", "5"}, options());
        });
        std::vector<std::string> args = {PUBLISHER_HARNESS, "imu"};
        if (frame) args.push_back(*frame);
        const ProcessResult harness = run_process(args, options());
        listen.join();
        EXPECT_EQ(harness.exit_code, 0) << harness.err;
        const auto lines = stamped_lines(listener.out, "imu");
        ASSERT_EQ(lines.size(), 5u) << listener.out;
        const auto now = static_cast<unsigned>(std::time(nullptr));
        for (unsigned i = 0; i < 5; ++i) {
            const StampedLine& l = lines[i];
            EXPECT_EQ(l.seq, i);           // numbered per topic from 0
            EXPECT_NEAR(l.sec, now, 30u);  // stamped with the ROS time when sent
            EXPECT_EQ(l.frame, frame.value_or("imu_frame"));
            ASSERT_EQ(l.values.size(), 37u);
            EXPECT_EQ(std::vector<double>(l.values.begin(), l.values.begin() + 4),
                      (std::vector<double>{0, 0, 0, 1}));
            const double raw = (i + 1) * 1000.0;
            EXPECT_EQ(l.values[4], raw / 18000.0 * 3.141592653589793);
            EXPECT_EQ(l.values[5], -raw / 18000.0 * 3.141592653589793);
            EXPECT_EQ(l.values[6], 0.0);
            EXPECT_EQ(l.values[7], (i + 1) * 100 / 100.0);
            EXPECT_EQ(l.values[9], 9.81);
            for (std::size_t k = 10; k < 37; ++k) EXPECT_EQ(l.values[k], 0.0);
        }
    }
}

// The optional private parameters when bad: refused before start-up finishes, with a message
// naming the parameter. Each rule's refusals are in the unit tier (parameter_rules_test); here
// one as the master holds it (text where a number belongs), and the refusal that takes a
// second parameter from the master (/use_sim_time).
TEST_F(RosTier, OptionalParametersRefusedWhenBad) {
    const std::string refused = FAILED_RESULT + "RosError(\"~";
    master_->clear_node_params();
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    master_->set_param("/tavix_imu/magnetic_field_to_tesla", "1e-6");
    const ProcessResult text = node();
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_TRUE(reason(text).starts_with(
        refused +
        "magnetic_field_to_tesla must be a finite number greater than 0 (double or integer): "
        "found the text \\\"1e-6\\\" (write the number as YAML reads one: 1.0e-6, unquoted)"))
        << reason(text);
    EXPECT_EQ(text.out.find("ROS initialization finished."), std::string::npos);

    master_->clear_node_params();
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    master_->set_param("/tavix_imu/stamp_source", "imu_clock");
    master_->set_param("/use_sim_time", true);
    const ProcessResult sim = node();
    master_->delete_param("/use_sim_time");
    EXPECT_TRUE(reason(sim).starts_with(refused + "stamp_source must be \\\"publish\\\" while "
                                                  "/use_sim_time is true: imu_clock stamps are the "
                                                  "computer's own clock"))
        << reason(sim);
}

// The optional private parameters when good: listed on a line of their own and seen in the
// messages. Frames stamped 3 s before they are read.
TEST_F(RosTier, OptionalParametersListedAndSeenInTheMessages) {
    struct Good {
        const char* name;
        std::map<std::string, XmlRpc::XmlRpcValue> params;
        const char* listed;  // the line after "Loaded param", or nothing
        bool reception;
        double orientation, angular_velocity, linear_acceleration;  // covariance diagonals
    };
    const Good good[] = {
        {"none set", {}, nullptr, false, 0, 0, 0},
        // The IMU's clock takes seconds to fit: the first messages carry the receive stamps.
        {"all set",
         {{"stamp_source", "imu_clock"},
          {"orientation_stddev", 0.0},
          {"angular_velocity_stddev", 0.5},
          {"linear_acceleration_stddev", 2}},
         "Loaded private params { stamp_source: \"imu_clock\", orientation_stddev: 0, "
         "angular_velocity_stddev: 0.5, linear_acceleration_stddev: 2 }",
         true,
         0,
         0.25,
         4},
        {"publish named",
         {{"stamp_source", "publish"}},
         "Loaded private params { stamp_source: \"publish\" }",
         false,
         0,
         0,
         0},
    };
    for (const Good& c : good) {
        master_->clear_node_params();
        master_->set_param("/tavix_imu/can_device", "fake0");
        for (const auto& [name, value] : c.params) master_->set_param("/tavix_imu/" + name, value);
        ProcessResult listener;
        std::thread listen([&] {
            listener = run_process({IMU_LISTENER, "--count", "5"}, options());
        });
        std::this_thread::sleep_for(1500ms);  // subscribed before the node starts
        ProcessOptions o = options();
        o.signal_after_delay = SIGINT;
        o.signal_delay = 5s;
        RunningNode running({"--stamp-lag-ms", "3000"}, o);
        listen.join();
        const auto received_by = std::chrono::system_clock::now();
        const ProcessResult& r = running.ended();
        EXPECT_EQ(r.exit_code, 255) << c.name << r.err;
        const auto loaded = r.out.find("Loaded param Params");
        ASSERT_NE(loaded, std::string::npos) << c.name << r.out;
        const auto line_start = r.out.find('\n', loaded) + 1;
        const std::string next_line =
            r.out.substr(line_start, r.out.find('\n', line_start) - line_start);
        if (c.listed)
            EXPECT_TRUE(next_line.ends_with(c.listed)) << c.name << ": " << r.out;
        else
            EXPECT_EQ(next_line, "") << c.name;  // the empty line that always follows
        const auto lines = stamped_lines(listener.out, "imu");
        ASSERT_EQ(lines.size(), 5u) << c.name << listener.out;
        for (const StampedLine& l : lines) {
            const auto stamp = std::chrono::system_clock::time_point(
                std::chrono::seconds(l.sec) + std::chrono::nanoseconds(l.nsec));
            const auto age = received_by - stamp;
            if (c.reception) {
                EXPECT_GE(age, 3s) << c.name;  // the frame's stamp, not the time of sending
                EXPECT_LT(age, 10s) << c.name;
            } else {
                EXPECT_LT(age, 2s) << c.name;
            }
            const std::vector<double> expected[] = {
                {c.orientation, 0, 0, 0, c.orientation, 0, 0, 0, c.orientation},
                {c.angular_velocity, 0, 0, 0, c.angular_velocity, 0, 0, 0, c.angular_velocity},
                {c.linear_acceleration, 0, 0, 0, c.linear_acceleration, 0, 0, 0,
                 c.linear_acceleration}};
            for (int m = 0; m < 3; ++m)
                EXPECT_EQ(std::vector<double>(l.values.begin() + 10 + 9 * m,
                                              l.values.begin() + 19 + 9 * m),
                          expected[m])
                    << c.name << " covariance " << m;
        }
    }
}

// With its factor set, the stamped field: in tesla, in the IMU's frame, stamped by the
// /imu_data rule, one message per field frame and none for a frame with an error code, and
// paired with /imu_data by message_filters as an orientation filter pairs them.
TEST_F(RosTier, StampedMagneticFieldOncePerFieldFrame) {
    struct Case {
        const char* name;
        std::map<std::string, XmlRpc::XmlRpcValue> params;
        const char* listed;
        double to_tesla;
        double variance;
        bool reception;
    };
    const Case cases[] = {
        {"publish stamps, microtesla, no covariance",
         {{"magnetic_field_to_tesla", 1e-6}},
         "Loaded private params { magnetic_field_to_tesla: 1e-06 }",
         1e-6,
         0,
         false},
        {"reception stamps, an integer factor, a covariance",
         {{"stamp_source", "reception"},
          {"magnetic_field_to_tesla", 1},
          {"magnetic_field_stddev", 0.5}},
         "Loaded private params { stamp_source: \"reception\", magnetic_field_to_tesla: 1, "
         "magnetic_field_stddev: 0.5 }",
         1,
         0.25,
         true},
    };
    for (const Case& c : cases) {
        master_->clear_node_params();
        master_->set_param("/tavix_imu/can_device", "fake0");
        master_->set_param("/tavix_imu/frame_name", "mag_frame");
        for (const auto& [name, value] : c.params) master_->set_param("/tavix_imu/" + name, value);
        // Both end on their counts, the durations only bound a stalled run; the node runs
        // until both have ended.
        ProcessResult listener, pairs;
        std::thread listen([&] {
            listener =
                run_process({IMU_LISTENER, "--field-count", "10", "--duration", "40"}, options());
        });
        std::thread pair([&] {
            pairs = run_process({FIELD_PAIRS, "--count", "20", "--duration", "40"}, options());
        });
        std::this_thread::sleep_for(1500ms);  // subscribed before the node starts
        ProcessOptions o = options();
        o.signal_on_request = SIGINT;
        o.timeout = 60s;
        // The field every third period; its first 2 s with an error code.
        RunningNode running(
            {"--phases", "mag-error:2,talk", "--mag-every", "3", "--stamp-lag-ms", "3000"}, o);
        listen.join();
        pair.join();
        const auto received_by = std::chrono::system_clock::now();
        running.request_signal();
        const ProcessResult& r = running.ended();
        EXPECT_EQ(r.exit_code, 255) << c.name << r.err;
        EXPECT_NE(r.out.find(c.listed), std::string::npos) << c.name << r.out;
        const auto fields = stamped_lines(listener.out, "field");
        ASSERT_EQ(fields.size(), 10u) << c.name << listener.out;
        long previous_number = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const StampedLine& l = fields[i];
            if (i > 0) {
                EXPECT_EQ(l.seq, fields[i - 1].seq + 1) << c.name;
            }
            EXPECT_EQ(l.frame, "mag_frame") << c.name;
            ASSERT_EQ(l.values.size(), 12u) << c.name;
            // The sample's number (x, raw counts at scale 1): positive (no frame with an error
            // code), and each one once.
            const long number = std::lround(l.values[0] / c.to_tesla);
            EXPECT_GT(number, previous_number) << c.name << " message " << i;
            previous_number = number;
            EXPECT_EQ(l.values[0], static_cast<double>(number) * c.to_tesla) << c.name;
            EXPECT_EQ(l.values[1], -100 * c.to_tesla) << c.name;
            EXPECT_EQ(std::vector<double>(l.values.begin() + 3, l.values.end()),
                      (std::vector<double>{c.variance, 0, 0, 0, c.variance, 0, 0, 0, c.variance}))
                << c.name;
            // The field frame's stamp, 3 s old when read; or the time of sending. The listener
            // ends while the node still publishes, so its last message is the newest.
            const auto stamp = std::chrono::system_clock::time_point(
                std::chrono::seconds(l.sec) + std::chrono::nanoseconds(l.nsec));
            const auto age = received_by - stamp;
            if (c.reception) {
                EXPECT_GE(age, 3s) << c.name;
                EXPECT_LT(age, 12s) << c.name;
            } else if (i + 1 == fields.size()) {
                EXPECT_LT(age, 2s) << c.name;
            }
        }
        // The bare vector goes on as defined.
        EXPECT_NE(listener.out.find("\nmag "), std::string::npos) << c.name;
        // One clock and one frame: the pairs form, each field with its own set (the bus numbers
        // the set in its angular velocity's z) and within a period of it. A set overwritten by
        // the next before its tick (a busy machine) has no message, and a set sent in one tick
        // with a late one shares its time with it (stamped when sent): its field may pair with
        // that neighbour, and only that is let through.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(pairs.out, m,
                                      std::regex("pairs ([0-9]+) within_ns [0-9]+ "
                                                 "same_frame (yes|no)\npublished([ 0-9]*)\n"
                                                 "crowded([ 0-9]*)\n")))
            << c.name << pairs.out << pairs.err;
        EXPECT_EQ(m[1], "20") << c.name << pairs.out;
        EXPECT_EQ(m[2], "yes") << c.name;
        std::set<long> published;
        std::istringstream numbers(m[3]);
        for (long n; numbers >> n;) published.insert(n);
        std::set<long> crowded;
        std::istringstream crowded_numbers(m[4]);
        for (long n; crowded_numbers >> n;) crowded.insert(n);
        int own_sets = 0;
        for (const auto& line : split(pairs.out, '\n')) {
            long long difference_ns = 0;
            long imu_number = 0;
            double field_x = 0;
            if (std::sscanf(line.c_str(), "pair %lld %ld %lf", &difference_ns, &imu_number,
                            &field_x) != 3)
                continue;
            const long field_number = std::lround(field_x / c.to_tesla);
            if (!published.contains(field_number) || crowded.contains(field_number)) continue;
            ++own_sets;
            EXPECT_EQ(imu_number, field_number) << c.name << pairs.out;
            EXPECT_LT(std::llabs(difference_ns), 10'000'000) << c.name << pairs.out;
        }
        EXPECT_GT(own_sets, 10) << c.name << pairs.out;
    }
}

TEST_F(RosTier, MagneticDataAndItsErrorLog) {
    ProcessResult listener, rosout;
    std::thread listen([&] {
        listener = run_process({IMU_LISTENER, "--duration", "4"}, options());
    });
    std::thread log([&] {
        rosout = run_process({"/usr/bin/python3", ROSOUT_LISTENER, "4"}, options());
    });
    std::this_thread::sleep_for(1500ms);  // both subscribed before the harness publishes
    const ProcessResult harness = run_process({PUBLISHER_HARNESS, "mag"}, options());
    listen.join();
    log.join();
    EXPECT_EQ(harness.exit_code, 0) << harness.err;
    EXPECT_NE(listener.out.find("mag 50 -100 150\n"), std::string::npos) << listener.out;
    EXPECT_EQ(listener.out.find("imu "), std::string::npos);
    EXPECT_NE(rosout.out.find("log 8 /tavix_imu: Failed to get magnetic data, error code: 5\n"),
              std::string::npos)
        << rosout.out << rosout.err;
    EXPECT_NE(harness.err.find("]: Failed to get magnetic data, error code: 5\n"),
              std::string::npos);
}

TEST_F(RosTier, ImuRateHeldAt100Hz) {
    ProcessResult listener;
    std::thread listen([&] {
        listener = run_process({IMU_LISTENER, "--duration", "5", "--stats", "--quiet"}, options());
    });
    const ProcessResult harness = run_process({PUBLISHER_HARNESS, "rate", "6"}, options());
    listen.join();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listener.out, m, std::regex("rate_hz=([0-9.]+)")))
        << listener.out;
    const double rate = std::stod(m[1]);
    EXPECT_GT(rate, 95.0) << listener.out;
    EXPECT_LT(rate, 105.0) << listener.out;
}
