// The receive loop's whole work per frame over the in-process bus: reading a data frame,
// converting it, the identifier check, gathering the set and decoding under the record's lock.
#include <benchmark/benchmark.h>

#include "can/frame_io.h"
#include "imu/sample_set.h"
#include "task/shared.h"
#include "test_support/fake_can_bus.h"

using namespace tavix;

static void BM_ReceiveLoopPerFrame(benchmark::State& state) {
    test::FakeCanBus bus;
    auto device = make_shared_record(new_imu_device(1, 1, "imu_frame"));
    SampleSet set(std::chrono::milliseconds(10));
    const ImuId id{0x0B, 1, 1};
    std::array<can_frame, 5> frames;
    for (std::uint8_t i = 0; i < frames.size(); ++i)
        frames[i] = test::extended_frame(0x0B0101B1 + i, {1, 2, 3, 4, 5, 6, 7, 8});
    std::size_t n = 0;
    for (auto _ : state) {
        bus.deliver(frames[n++ % frames.size()]);
        const auto frame =
            read_data_frame(bus, std::chrono::steady_clock::now() + std::chrono::seconds(1)).frame;
        const SteadyTime now = std::chrono::steady_clock::now();
        receive_frame(set, id, *frame, now, {}, [&](auto&& step) { return device->with(step); });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveLoopPerFrame);
