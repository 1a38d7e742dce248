// The receive path and the publish cycle's snapshot, message building and IMU clock allocate
// nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "can_types/can_message.h"
#include "imu/message_building.h"
#include "imu/sample_set.h"
#include "task/imu_clock.h"

namespace {
// Per thread, so allocations on other threads do not disturb the counts compared below.
thread_local std::size_t g_allocations = 0;
}

// Replaces the global operator for the whole test program. malloc(0) may return null, which would
// look like a failure here, so a size of 0 asks for one byte.
void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

using namespace tavix;

TEST(Allocation, ReceivePathAllocatesNothing) {
    ImuDevice device = new_imu_device(0, 0, "a frame name longer than the small buffer");
    device.id = ImuId{0x0B, 1, 1};
    can_frame frames[8] = {};
    const std::uint8_t codes[8] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
    for (int i = 0; i < 8; ++i) {
        frames[i].can_id = (0x0B010100u | codes[i]) | CAN_EFF_FLAG;
        frames[i].can_dlc = 8;
    }
    SampleSet set(std::chrono::milliseconds(10));
    const auto with_record = [&](auto&& step) { return step(device); };
    const std::size_t before = g_allocations;
    // A set every 10 ms, its frames 0.1 ms apart: learning, the sets kept gathered, then sets
    // gathered and queued; the queue, never taken, overflows.
    int whole = 0;
    for (int round = 0; round < 100; ++round) {
        const SteadyTime set_start{std::chrono::seconds(1) + std::chrono::milliseconds(10) * round};
        for (int i = 0; i < 8; ++i) {
            const SteadyTime now = set_start + std::chrono::microseconds(100) * i;
            const Received got = receive_frame(set, *device.id, frames[i], now, {}, with_record);
            ASSERT_TRUE(got.ours);
            whole += got.complete;
        }
    }
    EXPECT_EQ(g_allocations - before, 0u);
    EXPECT_EQ(set.mode(), SampleSet::Mode::Sets);
    EXPECT_EQ(whole, 100);
    EXPECT_TRUE(device.mag_raw);
}

TEST(Allocation, SnapshotAndMessageRebuildReuseTheirStorage) {
    // A name that fitted the small buffer would never allocate, and the test would prove nothing.
    ImuDevice device = new_imu_device(1, 1, "a frame name longer than the small buffer");
    ImuDevice snapshot = device;
    msg_conv::Imu message;
    // The first build obtains the message's storage, so it must come before the count is taken.
    build_imu_message(snapshot, message);
    const std::size_t before = g_allocations;
    for (int i = 0; i < 100; ++i) {
        device.angular_velocity.x = i;
        snapshot = device;
        build_imu_message(snapshot, message);
    }
    EXPECT_EQ(g_allocations - before, 0u);
    EXPECT_EQ(message.angular_velocity.x, 99);
}

TEST(Allocation, ImuClockAllocatesNothingOnceBuilt) {
    ImuClock clock(std::chrono::milliseconds(10));
    const std::size_t before = g_allocations;
    // Over two and a half minutes of sets, 3 ms late at most: a full window, and its refits.
    for (std::int64_t k = 0; k < 15000; ++k) {
        const SteadyTime at{
            std::chrono::nanoseconds(1'000'000'000'000 + k * 9'995'000 + (k * 7919) % 3'000'000)};
        clock.stamp(at);
        clock.refit_if_due();
    }
    EXPECT_EQ(g_allocations - before, 0u);
    EXPECT_TRUE(clock.state().converged);
}
