// Cost of the receive path's pure work per frame, and of building and converting one IMU
// message.
#include <benchmark/benchmark.h>

#include "can_types/can_message.h"
#include "imu/message_building.h"
#include "imu/sample_set.h"
#include "msg_conv/complex_type.h"

using namespace tavix;

namespace {
std::array<can_frame, 8> imu_frames() {
    std::array<can_frame, 8> frames{};
    const std::uint8_t codes[8] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].can_id = (0x0B010100u | codes[i]) | CAN_EFF_FLAG;
        frames[i].can_dlc = 8;
        for (std::uint8_t k = 0; k < 8; ++k)
            frames[i].data[k] = static_cast<std::uint8_t>(i * 8 + k);
    }
    frames[0].data[0] = 1;
    return frames;
}
}  // namespace

// The receive path's per-frame step (conversion, identity check, gathering the set, decoding),
// cycling through the IMU's frames as they arrive: a set every 10 ms, its frames 0.1 ms apart.
// The queue is emptied as a publishing task would, so every set is gathered whole.
static void BM_ReceivePathPerFrame(benchmark::State& state) {
    ImuDevice device = new_imu_device(1, 1, "imu_frame");
    SampleSet set(std::chrono::milliseconds(10));
    const auto frames = imu_frames();
    SteadyTime set_start{std::chrono::seconds(1)};
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ & 7;
        if (k == 0) {
            set_start += std::chrono::milliseconds(10);
            device.completed.clear();
        }
        const can_frame& f = frames[k];
        const SteadyTime now = set_start + std::chrono::microseconds(100) * k;
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(
            receive_frame(set, *device.id, f, now, {}, [&](auto&& step) { return step(device); }));
        benchmark::DoNotOptimize(device);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivePathPerFrame);

// Snapshot copy, message build and conversion into sensor_msgs::Imu, reusing storage as the
// publishing task does.
static void BM_BuildAndConvertImuMessage(benchmark::State& state) {
    ImuDevice device = new_imu_device(1, 1, "imu_frame");
    ImuDevice snapshot;
    msg_conv::Imu message;
    msg_conv::RosImu ros_message;
    for (auto _ : state) {
        snapshot = device;
        build_imu_message(snapshot, message);
        msg_conv::to_ros(message, ros_message);
        benchmark::DoNotOptimize(ros_message);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndConvertImuMessage);
