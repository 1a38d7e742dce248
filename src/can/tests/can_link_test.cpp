#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "can/frame_io.h"
#include "can/socketcan_link.h"
#include "test_support/fake_can_bus.h"
#include "test_support/manual_clock.h"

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
    const auto frame = read_data_frame(bus, std::chrono::steady_clock::now() + 1s).frame;
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->can_id, 0x00Bu);
}

TEST(ReadDataFrame, RemovedInterfaceIsPassedUpAtOnce) {
    FakeCanBus bus;
    bus.deliver_read_error(ENODEV);
    const auto start = std::chrono::steady_clock::now();
    const DataFrameRead got = read_data_frame(bus, start + 10s);
    EXPECT_FALSE(got.frame);
    EXPECT_EQ(got.interface_gone, std::errc::no_such_device);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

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
    const DataFrameRead got = read_data_frame(bus, start + 100ms);
    EXPECT_FALSE(got.frame);
    EXPECT_FALSE(got.interface_gone);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

namespace {
// Pauses on the manual clock until `until`, and records what the reader reports.
struct RecordingPacing : ReadPacing {
    explicit RecordingPacing(TaskClock& clock) : clock(clock) {}
    TaskClock& clock;
    SteadyTime until;
    std::vector<SteadyTime> read_through_at;
    std::vector<bool> parks;
    int pauses = 0;
    int look_first = 0;  // pauses that ask the reader to look again instead of sleeping
    void read_through(SteadyTime time) override { read_through_at.push_back(time); }
    bool pause(SteadyTime deadline) override {
        ++pauses;
        if (look_first > 0) {
            --look_first;
            return false;
        }
        clock.sleep_until(std::min(until, deadline), {});
        return true;
    }
    void parked(bool parked) override { parks.push_back(parked); }
};
}  // namespace

TEST(ReadDataFrame, PacedReadPausesOnceThenTakesWhatArrivedInOrderWithArrivalTimes) {
    test::ManualClock clock;
    FakeCanBus bus(clock);
    RecordingPacing pacing(clock);
    const SteadyTime start = clock.now();
    pacing.until = start + 10ms;
    std::vector<DataFrameRead> got;
    std::jthread reader([&] {
        for (int i = 0; i < 3; ++i) got.push_back(read_data_frame(bus, start + 1s, &pacing, clock));
    });
    clock.wait_for_sleep();  // the empty queue: the reader pauses
    for (std::uint8_t n = 1; n <= 3; ++n) {
        bus.deliver(extended_frame(0x0B0101B2, {n}));
        clock.advance(1ms);  // nobody is due: the reader sleeps on
    }
    clock.jump(7ms);
    reader.join();
    ASSERT_EQ(got.size(), 3u);
    for (std::uint8_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(got[n - 1].frame);
        EXPECT_EQ(got[n - 1].frame->data[0], n);
        EXPECT_EQ(got[n - 1].arrival.received, start + (n - 1) * 1ms);
    }
    EXPECT_EQ(pacing.pauses, 1);
    EXPECT_EQ(pacing.read_through_at, std::vector<SteadyTime>{start});
    EXPECT_TRUE(pacing.parks.empty());
}

TEST(ReadDataFrame, StillEmptyAfterThePauseParksUntilTheNextFrame) {
    test::ManualClock clock;
    FakeCanBus bus(clock);
    RecordingPacing pacing(clock);
    const SteadyTime start = clock.now();
    pacing.until = start + 10ms;
    DataFrameRead got;
    std::jthread reader([&] { got = read_data_frame(bus, start + 1s, &pacing, clock); });
    clock.wait_for_sleep();
    clock.advance(10ms);  // looked again, still empty: parked until a frame comes
    ASSERT_EQ(pacing.parks, std::vector<bool>{true});
    bus.deliver(extended_frame(0x0B0101B2, {9}));
    reader.join();
    ASSERT_TRUE(got.frame);
    EXPECT_EQ(pacing.parks, (std::vector<bool>{true, false}));
    EXPECT_EQ(pacing.read_through_at, (std::vector<SteadyTime>{start, start + 10ms}));
    EXPECT_EQ(pacing.pauses, 1);
}

// A pause that asks for another look first: the reader asks the link again at once, reports
// that look, and only then pauses for real.
TEST(ReadDataFrame, PauseThatAsksForAnotherLookReadsAgainFirst) {
    test::ManualClock clock;
    FakeCanBus bus(clock);
    RecordingPacing pacing(clock);
    pacing.look_first = 1;
    const SteadyTime start = clock.now();
    pacing.until = start + 10ms;
    DataFrameRead got;
    std::jthread reader([&] { got = read_data_frame(bus, start + 1s, &pacing, clock); });
    clock.wait_for_deadline(start + 10ms);
    EXPECT_EQ(pacing.pauses, 2);
    EXPECT_EQ(pacing.read_through_at, (std::vector<SteadyTime>{start, start}));
    bus.deliver(extended_frame(0x0B0101B2, {9}));
    clock.jump(10ms);  // the reader ends its pause, reads the frame and returns
    reader.join();
    ASSERT_TRUE(got.frame);
    EXPECT_TRUE(pacing.parks.empty());
}

TEST(WriteFrame, FullQueueIsWaitedForUntilTheDeadlineOtherErrorsAreReturned) {
    FakeCanBus bus;
    const can_frame f = extended_frame(0x0B010103, {0x0B, 1, 1, 1});
    const auto far = std::chrono::steady_clock::now() + 60s;
    bus.refuse_writes(5, ENOBUFS);
    EXPECT_FALSE(write_frame(bus, f, far));
    bus.refuse_writes(3, EAGAIN);
    EXPECT_FALSE(write_frame(bus, f, far));
    EXPECT_EQ(bus.written().size(), 2u);
    EXPECT_EQ(bus.write_attempts(), 10u);

    // A queue that stays full is given up at the deadline, with its error.
    bus.fail_writes_with(ENOBUFS);
    const auto start = std::chrono::steady_clock::now();
    const std::error_code full = write_frame(bus, f, start + 30ms);
    EXPECT_EQ(full, std::errc::no_buffer_space);
    EXPECT_TRUE(is_queue_full(full));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_GT(bus.write_attempts(), 11u);

    bus.fail_writes_with(ENETDOWN);
    const std::error_code down = write_frame(bus, f, far);
    EXPECT_EQ(down, os_error(ENETDOWN));
    EXPECT_FALSE(is_queue_full(down));
}

TEST(SocketCan, UnknownInterfaceGivesTheSystemsText) {
    const OpenedLink opened = open_socketcan("nosuchcan7");
    EXPECT_FALSE(opened.link);
    EXPECT_EQ(opened.error, std::errc::no_such_device);
    EXPECT_EQ(opened.error.message(), "No such device");
}

// The socket link over a socket pair that keeps message boundaries, as a CAN socket does.
class SocketLink : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
        link_ = socketcan_link_over(fds[0]);
        peer_ = fds[1];
    }
    void TearDown() override { ::close(peer_); }

    void send(const can_frame& frame, std::size_t size = sizeof(can_frame)) {
        ASSERT_EQ(::send(peer_, &frame, size, 0), static_cast<ssize_t>(size));
    }
    static can_frame numbered(std::uint32_t n) {
        return extended_frame(0x0B0101B2,
                              {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
    }

    std::shared_ptr<CanLink> link_;
    int peer_ = -1;
};

TEST_F(SocketLink, FramesComeInOrderAcrossBatchesAndAreCounted) {
    constexpr std::uint32_t count = 140;  // more than one batch
    for (std::uint32_t n = 0; n < count; ++n) send(numbered(n));
    for (std::uint32_t n = 0; n < count; ++n) {
        can_frame frame{};
        ASSERT_FALSE(link_->try_read(frame)) << n;
        EXPECT_EQ(frame.data[0] | frame.data[1] << 8, static_cast<int>(n));
    }
    can_frame frame{};
    EXPECT_EQ(link_->try_read(frame), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(link_->receive_counts().frames_read, count);
    EXPECT_EQ(link_->receive_counts().frames_dropped, 0u);
}

// The kernel stamps a frame when it is sent to the link, not when the link reads it.
TEST_F(SocketLink, FramesCarryTheKernelsReceiveStampNotTheReadTime) {
    send(numbered(1));
    const RealTime real_after_send = std::chrono::system_clock::now();
    const SteadyTime steady_after_send = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30ms);  // read late
    can_frame frame{};
    ASSERT_FALSE(link_->try_read(frame));
    const ArrivalTime arrival = link_->last_arrival();
    EXPECT_TRUE(arrival.kernel_stamped);
    EXPECT_LE(arrival.stamp, real_after_send);
    EXPECT_GT(arrival.stamp, real_after_send - 1s);
    EXPECT_LE(arrival.received, steady_after_send + 1ms);  // well before the read
    EXPECT_EQ(link_->receive_counts().frames_unstamped, 0u);
}

// A control message cut short (here by descriptors passed beside the frame) may hold anything:
// the frame gets the read time and is counted.
TEST_F(SocketLink, TruncatedControlMessageFallsBackToTheReadTimeAndIsCounted) {
    can_frame sent = numbered(2);
    iovec data{&sent, sizeof sent};
    int fds[8];
    for (int& fd : fds) fd = STDIN_FILENO;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)]{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
    ASSERT_EQ(::sendmsg(peer_, &message, 0), static_cast<ssize_t>(sizeof sent));
    std::this_thread::sleep_for(30ms);
    const SteadyTime before_read = std::chrono::steady_clock::now();
    can_frame frame{};
    ASSERT_FALSE(link_->try_read(frame));
    EXPECT_EQ(frame.data[0], 2);
    const ArrivalTime arrival = link_->last_arrival();
    EXPECT_FALSE(arrival.kernel_stamped);
    EXPECT_GE(arrival.received, before_read);
    EXPECT_EQ(link_->receive_counts().frames_unstamped, 1u);
}

TEST(ArrivalFromStamp, AgeIsClampedToTheLastEmptyReadAndAStepBackFallsBackToTheReadTime) {
    const SteadyTime read_at = SteadyTime() + 1000s;
    const RealTime read_real = RealTime() + std::chrono::hours(24 * 365 * 50);
    const auto stamp_at = [&](std::chrono::nanoseconds before) {
        const auto t = (read_real - before).time_since_epoch();
        return timespec{
            static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count()),
            static_cast<long>((t % 1s).count())};
    };
    struct Case {
        const char* name;
        std::chrono::nanoseconds age;
        SteadyTime empty_at;
        SteadyTime received;
    };
    const Case cases[] = {
        {"young", 3ms, read_at - 1s, read_at - 3ms},
        {"older than the last empty read", 5s, read_at - 20ms, read_at - 20ms},
        {"clock stepped back", -2s, read_at - 1s, read_at},
        {"no age", 0ms, read_at - 1s, read_at},
    };
    for (const Case& c : cases) {
        const ArrivalTime a = arrival_from_stamp(stamp_at(c.age), read_at, read_real, c.empty_at);
        EXPECT_EQ(a.received, c.received) << c.name;
        EXPECT_TRUE(a.kernel_stamped) << c.name;
        EXPECT_EQ(a.stamp, read_real - c.age) << c.name;  // the raw stamp, whatever its age
    }
}

namespace {

int rmem_max() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    int value = 0;
    in >> value;
    return value;
}

// Whether this process may set a receive buffer beyond rmem_max.
bool may_force_receive_buffer() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const int bytes = 4096;
    const bool forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
    ::close(fd);
    return forced;
}

// The buffer the link reports after asking for `asked` on a fresh socket pair: 0 on failure.
std::uint32_t granted_receive_buffer(int asked) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds) != 0) return 0;
    ask_for_receive_buffer(fds[0], asked);
    const std::uint32_t granted = socketcan_link_over(fds[0])->receive_counts().receive_buffer;
    ::close(fds[1]);
    return granted;
}

// Gives up CAP_NET_ADMIN (effective and permitted) for the rest of this process.
bool drop_net_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned word = CAP_NET_ADMIN / 32, bit = 1u << (CAP_NET_ADMIN % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// The buffer asked for, and the kernel's doubling of what it grants: beyond rmem_max only
// where the process may force it. Both sizes ask for more than rmem_max allows.
TEST(ReceiveBuffer, GrantedAsAskedWhereForcedElseCappedAtRmemMax) {
    const int cap = rmem_max();
    ASSERT_GT(cap, 0);
    const bool forced = may_force_receive_buffer();
    for (const int asked : {RECEIVE_BUFFER_BYTES, 2 * cap}) {
        const auto expected =
            static_cast<std::uint32_t>(2 * (forced ? asked : std::min(asked, cap)));
        EXPECT_EQ(granted_receive_buffer(asked), expected)
            << "asked " << asked << ", rmem_max " << cap << ", forced " << forced;
    }
    // Without CAP_NET_ADMIN (the service's case), always capped.
    EXPECT_EXIT(
        {
            if (!drop_net_admin() || may_force_receive_buffer()) std::_Exit(2);
            const std::uint32_t granted = granted_receive_buffer(2 * cap);
            std::fprintf(stderr, "granted %u\n", granted);
            std::_Exit(granted == static_cast<std::uint32_t>(2 * cap) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SocketLink, ShortMessageIsAReadErrorAndTheNextFrameStillComes) {
    send(numbered(1), 5);
    send(numbered(2));
    can_frame frame{};
    EXPECT_EQ(link_->try_read(frame), os_error(EIO));
    ASSERT_FALSE(link_->try_read(frame));
    EXPECT_EQ(frame.data[0], 2);
    EXPECT_EQ(link_->receive_counts().frames_read, 1u);
}

TEST_F(SocketLink, FrameArrivingAfterTheQueueRanDryIsRead) {
    send(numbered(1));
    ASSERT_TRUE(read_data_frame(*link_, std::chrono::steady_clock::now() + 1s).frame);
    // The last batch came back short; a frame sent now must still be found by the next read.
    std::jthread late([this] {
        std::this_thread::sleep_for(20ms);
        send(numbered(2));
    });
    const auto frame = read_data_frame(*link_, std::chrono::steady_clock::now() + 2s).frame;
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data[0], 2);
    send(numbered(3));
    const auto next = read_data_frame(*link_, std::chrono::steady_clock::now() + 2s).frame;
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data[0], 3);
}

// Over loopback UDP, which reports the drops of a full receive queue as a CAN socket does.
TEST(SocketLinkDrops, EveryFrameSentIsReadOrCountedDroppedOverSeveralOverflows) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    const int on = 1;
    const int small = 1;  // the kernel rounds it up to its minimum: room for a few datagrams
    ASSERT_EQ(::setsockopt(receiver, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on), 0);
    ASSERT_EQ(::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::shared_ptr<CanLink> link = socketcan_link_over(receiver);

    std::uint64_t sent = 0;
    const auto send_and_drain = [&](int frames) {
        for (int n = 0; n < frames; ++n, ++sent) {
            const can_frame frame = extended_frame(0x0B0101B2, {static_cast<std::uint8_t>(n)});
            ASSERT_EQ(::sendto(sender, &frame, sizeof frame, 0,
                               reinterpret_cast<const sockaddr*>(&address), sizeof address),
                      static_cast<ssize_t>(sizeof frame));
        }
        can_frame frame{};
        while (!link->try_read(frame)) {
        }
        link->wait_readable(
            std::chrono::steady_clock::now());  // the next read asks the system again
    };
    for (int round = 0; round < 3; ++round) {
        send_and_drain(100);
        // A frame carries the drop count of when it was queued: one queued after the overflow
        // brings the count up to date.
        send_and_drain(1);
        const ReceiveCounts counts = link->receive_counts();
        EXPECT_GT(counts.frames_read, 0u) << round;
        EXPECT_GT(counts.frames_dropped, 0u) << round;
        EXPECT_EQ(counts.frames_read + counts.frames_dropped, sent) << round;
    }
    ::close(sender);
}
