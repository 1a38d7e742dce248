// Runs the node's publishing task against a real ROS master, feeding the IMU record with
// decoded CAN frames in a scripted way, for the ROS tests:
//   publisher_harness imu [FRAME_NAME]   five measurements, 50 ms apart
//   publisher_harness mag                 magnetic samples with error code 5, then 0
//   publisher_harness rate SECONDS        a measurement every millisecond
// It waits for a subscriber on /imu_data before it starts.
#include <ros/ros.h>
#include <ros/topic_manager.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "imu/frame_decoding.h"
#include "node.h"
#include "ros1/node.h"
#include "ros_node/ros_handler.h"
#include "ros_node/ros_log.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {

void apply(const SharedImu& device, std::uint8_t code,
           std::initializer_list<std::uint8_t> payload) {
    const can_types::CanMessage m{{0x0B, 1, 1, code}, can_types::CanData(payload)};
    const auto now = std::chrono::steady_clock::now();
    device->with([&](ImuDevice& d) { apply_frame(d, m, now); });
}

// The frames applied since the last call make one whole set, queued for publishing as the
// receive path queues a set.
void queue_set(const SharedImu& device) {
    device->with([](ImuDevice& d) { queue_sample(d); });
}

std::uint8_t lo(int v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}
std::uint8_t hi(int v) {
    return static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "imu";
    route_log_through_rosconsole();
    ros1::set_process_arguments(1, argv);
    if (auto started = ros1::start_client(std::string(NODE_NAME));
        std::holds_alternative<ros1::RosInterfaceError>(started)) {
        std::fprintf(stderr, "%s\n", std::get<ros1::RosInterfaceError>(started).debug().c_str());
        return 2;
    }
    const std::string frame = mode == "imu" && argc > 2 ? argv[2] : std::string(DEFAULT_FRAME_NAME);
    SharedImu device = make_shared_record(new_imu_device(1, 1, frame));
    static LinkHealth health;
    // No receive task: records are written directly, so no tick waits for a drain.
    static SnapshotGate gate(steady_task_clock());
    gate.set_parked(true);
    std::thread([device] {
        run_ros_publisher(device, ModelPeriod::from_milliseconds(10),
                          {.clock = steady_task_clock(),
                           .health = health,
                           .gate = gate,
                           .options = {},
                           .stop = {}});
    }).detach();
    while (ros::TopicManager::instance()->getNumSubscribers("/imu_data") == 0)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);

    if (mode == "imu") {
        for (int i = 1; i <= 5; ++i) {
            apply(device, 0xB2, {lo(i * 1000), hi(i * 1000), lo(-i * 1000), hi(-i * 1000), 0, 0});
            apply(device, 0xB3, {lo(i * 100), hi(i * 100), 0, 0, lo(981), hi(981)});
            queue_set(device);
            std::this_thread::sleep_for(50ms);
        }
    } else if (mode == "mag") {
        apply(device, 0xB6, {0x64, 0x00, 0x38, 0xFF, 0x2C, 0x01, 0x05});  // 100, -200, 300, error 5
        apply(device, 0xB7, {0x00, 0x00, 0x00, 0x3F});                    // 0.5
        std::this_thread::sleep_for(300ms);
        apply(device, 0xB6, {0x64, 0x00, 0x38, 0xFF, 0x2C, 0x01, 0x00});
        std::this_thread::sleep_for(1000ms);
    } else if (mode == "rate") {
        const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            apply(device, 0xB2, {lo(i), hi(i), 0, 0, 0, 0});
            queue_set(device);
            std::this_thread::sleep_for(1ms);
        }
    }
    std::this_thread::sleep_for(300ms);
    std::fflush(stdout);
    _exit(0);
}
