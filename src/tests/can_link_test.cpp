/*
 * Drives read_data_frame and write_frame against the in-process bus, which is given frames, read
 * errors and write refusals before or during the call. The last test asks the system itself for an
 * interface name that should not exist.
 */
#include "can_link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "fake_can_bus.h"

using namespace tavix;
using namespace std::chrono_literals;
using test::extended_frame;
using test::FakeCanBus;

TEST(ReadDataFrame, SkipsRemoteErrorAndFailedReads) {
    FakeCanBus bus;
    can_frame remote = extended_frame(0x0B0101B2, {});
    remote.can_id |= CAN_RTR_FLAG;
    can_frame error = extended_frame(0x0B0101B2, {1});
    error.can_id = CAN_ERR_FLAG | 0x4;
    bus.deliver(remote);
    bus.deliver(error);
    bus.deliver_read_error(ENETDOWN);
    bus.deliver(test::standard_frame(0x00B, {7}));  // standard frames are data frames too
    const auto frame = read_data_frame(bus, std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->can_id, 0x00Bu);
}

// Remote frames every 5 ms would keep prolonging a wait that restarted with each frame; one fixed
// deadline ends it after 100 ms. The bus is declared before the thread, whose destructor stops and
// joins it, so the bus outlives its use.
TEST(ReadDataFrame, OneDeadlineCoversEverySkippedFrame) {
    FakeCanBus bus;
    std::jthread junk([&bus](std::stop_token stop) {
        can_frame remote = extended_frame(0x0B0101B2, {});
        remote.can_id |= CAN_RTR_FLAG;
        while (!stop.stop_requested()) {
            bus.deliver(remote);
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_data_frame(bus, start + 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(WriteFrame, FullQueueIsWaitedForOtherErrorsAreReturned) {
    FakeCanBus bus;
    const can_frame f = extended_frame(0x0B010103, {0x0B, 1, 1, 1});
    bus.refuse_writes(5, ENOBUFS);
    EXPECT_EQ(write_frame(bus, f), std::nullopt);
    bus.refuse_writes(3, EAGAIN);
    EXPECT_EQ(write_frame(bus, f), std::nullopt);
    EXPECT_EQ(bus.written().size(), 2u);
    // Five refusals and a success, then three and a success: 6 + 4 = 10 attempts for two frames.
    EXPECT_EQ(bus.write_attempts(), 10u);
    bus.fail_writes_with(ENETDOWN);
    EXPECT_EQ(write_frame(bus, f), ENETDOWN);
}

TEST(SocketCan, UnknownInterfaceGivesTheSystemsText) {
    auto opened = open_socketcan("nosuchcan7");
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), "No such device");
}
