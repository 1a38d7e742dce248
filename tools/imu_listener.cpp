// Subscribes to what tavix_imu publishes and prints it, one line per message:
//   imu SEQ SEC NSEC OX OY OZ OW AVX AVY AVZ LAX LAY LAZ COV... frame=FRAME_ID
//   mag X Y Z
//   field SEQ SEC NSEC X Y Z COV... frame=FRAME_ID    (/magnetic_field, when the node sends it)
// With --arrivals it prints "arrival WALL_SECONDS ANGULAR_VELOCITY_X SEQ SEC NSEC" per
// /imu_data message (the header's seq and stamp last).
// With --stats it prints, at the end, the count, rate, period jitter and latency of
// /imu_data, and how many sample sets it saw: the simulated IMU numbers its sets in the
// angular velocity's first axis (raw counts), so sets_seen counts the distinct numbers, and
// seq_lost the messages missing between the first and the last (header.seq gaps). With
// --numbered (the simulator's --numbered: every published field carries the set's number) it
// also counts the messages that mix two sets (torn) and the sets seen in more than one
// message (twice); --numbered-codes CODES (as B2+B3) checks only the fields of those frames, for
// an IMU that sends no others. Ends after --duration SECONDS, --count N messages on /imu_data or
// --field-count N on /magnetic_field, whichever comes first.
#include <ros/ros.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msg_conv/ros_messages.h"

namespace {

struct Options {
    double duration = 0;
    long count = 0;
    long field_count = 0;
    bool stats = false;
    bool quiet = false;
    bool arrivals = false;
    bool numbered = false;
    std::string numbered_codes = "B2+B3+B4+B5";  // whose fields carry the set's number
};

std::vector<double> g_arrivals;   // seconds, wall clock
std::vector<double> g_latencies;  // arrival minus stamp, seconds
long g_imu_count = 0;
long g_field_count = 0;
Options g_options;
std::vector<bool> g_sets_seen;  // by set number, modulo 32768
long g_seq_lost = 0;
long g_last_seq = -1;
long g_torn = 0;
long g_twice = 0;

void on_imu(const tavix::msg_conv::RosImu::ConstPtr& message) {
    const tavix::msg_conv::RosImu& m = *message;
    const double now = ros::WallTime::now().toSec();
    ++g_imu_count;
    if (g_options.stats) {
        g_arrivals.push_back(now);
        g_latencies.push_back(now - m.header.stamp.toSec());
        const long raw = std::lround(m.angular_velocity.x / M_PI * 18000);
        if (g_sets_seen.empty()) g_sets_seen.resize(32768);
        const auto set = static_cast<std::size_t>(raw & 32767);
        // Numbers wrap after 32768 sets (5 minutes at 100 Hz): counted within one lap.
        if (g_options.numbered && g_sets_seen[set]) ++g_twice;
        g_sets_seen[set] = true;
        if (g_options.numbered) {
            const double n = static_cast<double>(raw);
            const auto has = [](const char* code) {
                return g_options.numbered_codes.find(code) != std::string::npos;
            };
            if ((has("B3") && std::lround(m.linear_acceleration.x * 100) != raw) ||
                (has("B4") && m.orientation.w != n) || (has("B5") && m.orientation.z != n))
                ++g_torn;
        }
        if (g_last_seq >= 0) g_seq_lost += static_cast<long>(m.header.seq) - g_last_seq - 1;
        g_last_seq = m.header.seq;
    }
    if (g_options.arrivals) {
        std::printf("arrival %.6f %.17g %u %u %u\n", now, m.angular_velocity.x, m.header.seq,
                    m.header.stamp.sec, m.header.stamp.nsec);
    } else if (!g_options.quiet) {
        std::printf("imu %u %u %u %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g",
                    m.header.seq, m.header.stamp.sec, m.header.stamp.nsec, m.orientation.x,
                    m.orientation.y, m.orientation.z, m.orientation.w, m.angular_velocity.x,
                    m.angular_velocity.y, m.angular_velocity.z, m.linear_acceleration.x,
                    m.linear_acceleration.y, m.linear_acceleration.z);
        for (double c : m.orientation_covariance) std::printf(" %.17g", c);
        for (double c : m.angular_velocity_covariance) std::printf(" %.17g", c);
        for (double c : m.linear_acceleration_covariance) std::printf(" %.17g", c);
        std::printf(" frame=%s\n", m.header.frame_id.c_str());
        std::fflush(stdout);
    }
    if (g_options.count > 0 && g_imu_count >= g_options.count) ros::shutdown();
}

void on_magnetic(const tavix::msg_conv::RosVector3::ConstPtr& message) {
    const tavix::msg_conv::RosVector3& v = *message;
    if (g_options.quiet) return;
    std::printf("mag %.17g %.17g %.17g\n", v.x, v.y, v.z);
    std::fflush(stdout);
}

void on_field(const tavix::msg_conv::RosMagneticField::ConstPtr& message) {
    const tavix::msg_conv::RosMagneticField& m = *message;
    if (!g_options.quiet) {
        std::printf("field %u %u %u %.17g %.17g %.17g", m.header.seq, m.header.stamp.sec,
                    m.header.stamp.nsec, m.magnetic_field.x, m.magnetic_field.y,
                    m.magnetic_field.z);
        for (double c : m.magnetic_field_covariance) std::printf(" %.17g", c);
        std::printf(" frame=%s\n", m.header.frame_id.c_str());
        std::fflush(stdout);
    }
    if (g_options.field_count > 0 && ++g_field_count >= g_options.field_count) ros::shutdown();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(
        std::min<double>(values.size() - 1, std::ceil(p * values.size()) - 1))];
}

void print_stats() {
    std::printf("stats count=%ld", g_imu_count);
    std::printf(" sets_seen=%ld seq_lost=%ld",
                static_cast<long>(std::count(g_sets_seen.begin(), g_sets_seen.end(), true)),
                g_seq_lost);
    if (g_options.numbered) std::printf(" torn=%ld twice=%ld", g_torn, g_twice);
    if (g_arrivals.size() >= 2) {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < g_arrivals.size(); ++i)
            gaps.push_back(g_arrivals[i] - g_arrivals[i - 1]);
        double mean = 0;
        for (double g : gaps) mean += g;
        mean /= gaps.size();
        double var = 0;
        for (double g : gaps) var += (g - mean) * (g - mean);
        const double span = g_arrivals.back() - g_arrivals.front();
        std::printf(" rate_hz=%.3f mean_period_ms=%.3f jitter_stddev_ms=%.3f max_gap_ms=%.3f",
                    gaps.size() / span, mean * 1e3, std::sqrt(var / gaps.size()) * 1e3,
                    *std::max_element(gaps.begin(), gaps.end()) * 1e3);
        std::printf(" latency_p50_ms=%.3f latency_p99_ms=%.3f latency_max_ms=%.3f",
                    percentile(g_latencies, 0.5) * 1e3, percentile(g_latencies, 0.99) * 1e3,
                    percentile(g_latencies, 1.0) * 1e3);
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ros::init(argc, argv, "imu_listener", ros::init_options::AnonymousName);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--duration" && i + 1 < argc)
            g_options.duration = std::atof(argv[++i]);
        else if (arg == "--count" && i + 1 < argc)
            g_options.count = std::atol(argv[++i]);
        else if (arg == "--field-count" && i + 1 < argc)
            g_options.field_count = std::atol(argv[++i]);
        else if (arg == "--stats")
            g_options.stats = true;
        else if (arg == "--quiet")
            g_options.quiet = true;
        else if (arg == "--arrivals")
            g_options.arrivals = true;
        else if (arg == "--numbered")
            g_options.numbered = true;
        else if (arg == "--numbered-codes" && i + 1 < argc)
            g_options.numbered_codes = argv[++i];
    }
    ros::NodeHandle node;
    const auto hints = ros::TransportHints().tcpNoDelay();
    ros::Subscriber imu = node.subscribe("/imu_data", 1000, on_imu, hints);
    ros::Subscriber mag = node.subscribe("/magnetic_data", 1000, on_magnetic, hints);
    ros::Subscriber field = node.subscribe("/magnetic_field", 1000, on_field, hints);
    std::printf("listening\n");
    std::fflush(stdout);
    ros::WallTimer stop;
    if (g_options.duration > 0) {
        stop = node.createWallTimer(
            ros::WallDuration(g_options.duration),
            [](const ros::WallTimerEvent&) { ros::shutdown(); }, true);
    }
    ros::spin();
    if (g_options.stats) print_stats();
    return 0;
}
