// Pairs /imu_data with /magnetic_field as an orientation filter does, through message_filters'
// approximate-time policy, and prints what it paired:
//   pair STAMP_DIFFERENCE_NS IMU_NUMBER FIELD_X   (one per pair: the /imu_data message's angular
//                                                 velocity z in raw counts, the field's x)
//   pairs N within_ns MAX_STAMP_DIFFERENCE same_frame yes|no
//   published NUMBER...   (the nonzero numbers of every /imu_data message it received)
//   crowded NUMBER...     (those of them with another /imu_data message stamped within a
//                          millisecond: a set sent in one tick with a late one, which a filter
//                          pairing by time cannot tell apart)
// The ROS tier's bus numbers the sets that come with a field frame in that axis, so a test
// tells whether a field was paired with its own set, and whether that set was published.
// Ends after --count N pairs or --duration SECONDS, whichever comes first.
#include <message_filters/subscriber.h>
#include <message_filters/sync_policies/approximate_time.h>
#include <message_filters/synchronizer.h>
#include <ros/ros.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "msg_conv/ros_messages.h"

using tavix::msg_conv::RosImu;
using tavix::msg_conv::RosMagneticField;

namespace {

long g_pairs = 0;
long g_wanted = 20;
std::int64_t g_max_difference_ns = 0;
bool g_same_frame = true;
std::vector<long> g_published;
std::vector<std::pair<long, std::int64_t>> g_stamps;  // every message's number and stamp

long number_of(const RosImu& imu) {
    return std::lround(imu.angular_velocity.z / M_PI * 18000);
}

void on_imu(const RosImu::ConstPtr& imu) {
    const long n = number_of(*imu);
    if (n != 0) g_published.push_back(n);
    g_stamps.emplace_back(n, static_cast<std::int64_t>(imu->header.stamp.toNSec()));
}

void on_pair(const RosImu::ConstPtr& imu, const RosMagneticField::ConstPtr& field) {
    ++g_pairs;
    const std::int64_t difference = (imu->header.stamp - field->header.stamp).toNSec();
    g_max_difference_ns = std::max(g_max_difference_ns, std::abs(difference));
    g_same_frame = g_same_frame && imu->header.frame_id == field->header.frame_id;
    std::printf("pair %lld %ld %.17g\n", static_cast<long long>(difference), number_of(*imu),
                field->magnetic_field.x);
    if (g_pairs >= g_wanted) ros::shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    ros::init(argc, argv, "field_pairs", ros::init_options::AnonymousName);
    double duration = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count") g_wanted = std::atol(argv[++i]);
        if (arg == "--duration") duration = std::atof(argv[++i]);
    }
    ros::NodeHandle node;
    const ros::Subscriber every_imu = node.subscribe("/imu_data", 1000, on_imu);
    message_filters::Subscriber<RosImu> imu(node, "/imu_data", 100);
    message_filters::Subscriber<RosMagneticField> field(node, "/magnetic_field", 100);
    using Policy = message_filters::sync_policies::ApproximateTime<RosImu, RosMagneticField>;
    message_filters::Synchronizer<Policy> pairs(Policy(100), imu, field);
    pairs.registerCallback(on_pair);
    const ros::WallTimer stop = node.createWallTimer(
        ros::WallDuration(duration), [](const ros::WallTimerEvent&) { ros::shutdown(); }, true);
    std::printf("listening\n");
    std::fflush(stdout);
    ros::spin();
    std::printf("pairs %ld within_ns %lld same_frame %s\n", g_pairs,
                static_cast<long long>(g_max_difference_ns), g_same_frame ? "yes" : "no");
    std::printf("published");
    for (long n : g_published) std::printf(" %ld", n);
    std::printf("\n");
    std::printf("crowded");
    for (std::size_t i = 0; i < g_stamps.size(); ++i) {
        if (g_stamps[i].first == 0) continue;
        for (std::size_t j = 0; j < g_stamps.size(); ++j) {
            if (j != i && std::abs(g_stamps[i].second - g_stamps[j].second) < 1'000'000) {
                std::printf(" %ld", g_stamps[i].first);
                break;
            }
        }
    }
    std::printf("\n");
    return 0;
}
