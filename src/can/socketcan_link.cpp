#include "can/socketcan_link.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "can/bus_errors.h"

namespace tavix {
namespace {

// Reads come in batches of up to BATCH frames, one system call each, and are handed out one
// by one; once a batch comes back short the queue is taken as empty until the next wait, so a
// frame arriving alone costs a wait and a read, and a burst far less.
class SocketCanLink : public CanLink {
  public:
    explicit SocketCanLink(int fd) : fd_(fd), empty_at_(std::chrono::steady_clock::now()) {
        // Receive stamps; a raw CAN socket has it set before its bind already.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        socklen_t size = sizeof receive_buffer_;
        if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, &size) != 0)
            receive_buffer_ = 0;
        for (std::size_t i = 0; i < BATCH; ++i) {
            iovecs_[i] = {&frames_[i], sizeof(can_frame)};
            messages_[i].msg_hdr.msg_iov = &iovecs_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
            messages_[i].msg_hdr.msg_control = controls_[i];
            messages_[i].msg_hdr.msg_controllen = sizeof controls_[i];
        }
    }
    ~SocketCanLink() override { ::close(fd_); }
    SocketCanLink(const SocketCanLink&) = delete;
    SocketCanLink& operator=(const SocketCanLink&) = delete;

    std::error_code install_filter(const can_types::CanFilter& filter) override {
        const can_filter raw = filter.to_can_filter();
        if (::setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, &raw, sizeof raw) != 0)
            return os_error(errno);
        return {};
    }

    std::error_code try_read(can_frame& frame) override {
        if (next_ == received_) {
            if (queue_drained_) return os_error(EAGAIN);
            if (const int error = receive_batch()) return os_error(error);
        }
        const std::size_t i = next_++;
        if (messages_[i].msg_len != sizeof(can_frame))
            return os_error(EIO);  // a short read is no classic frame
        frame = frames_[i];
        last_ = i;
        // Only the reading task counts, so a plain store keeps the count exact.
        frames_read_.store(frames_read_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        return {};
    }

    ArrivalTime last_arrival() const override { return arrivals_[last_]; }
    SteadyTime queue_empty_at() const override { return empty_at_; }

    void wait_readable(SteadyTime deadline) override {
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), SteadyTime::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                               static_cast<long>(ns % 1'000'000'000)};
        pollfd p{fd_, POLLIN, 0};
        ::ppoll(&p, 1, &timeout, nullptr);
        queue_drained_ = false;
    }

    std::error_code try_write(const can_frame& frame) override {
        const ssize_t n = ::write(fd_, &frame, sizeof frame);
        if (n == static_cast<ssize_t>(sizeof frame)) return {};
        return os_error(n < 0 ? errno : EIO);  // a CAN frame is never taken in part
    }

    void wait_writable(std::chrono::milliseconds timeout) override {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(timeout.count()));
    }

    ReceiveCounts receive_counts() const override {
        return {frames_read_.load(std::memory_order_relaxed),
                frames_dropped_.load(std::memory_order_relaxed),
                static_cast<std::uint32_t>(receive_buffer_),
                frames_unstamped_.load(std::memory_order_relaxed)};
    }

  private:
    // The steady and the realtime clock as of one moment: the realtime clock read on both sides
    // of the steady one, the closest of a few tries. A thread preempted between two plain reads
    // (a guest's vCPU taken away, an interrupt) would move every stamp of the batch that far on
    // the steady clock, and the stamps made from it.
    static std::pair<SteadyTime, RealTime> read_clocks() {
        std::pair<SteadyTime, RealTime> best{std::chrono::steady_clock::now(),
                                             std::chrono::system_clock::now()};
        auto closest = RealTime::duration::max();
        for (int tries = 0; tries < 3; ++tries) {
            const RealTime before = std::chrono::system_clock::now();
            const SteadyTime steady = std::chrono::steady_clock::now();
            const auto apart = std::chrono::system_clock::now() - before;
            // Negative: the realtime clock stepped back between the two reads.
            if (apart >= RealTime::duration::zero() && apart < closest) {
                closest = apart;
                best = {steady, before + apart / 2};
            }
            if (closest < std::chrono::microseconds(5)) break;
        }
        return best;
    }

    // A publishing cycle's frames on a saturated 1 Mbit/s bus (about 90) in one call.
    static constexpr std::size_t BATCH = 128;

    // 0 with at least one message received, or errno.
    int receive_batch() {
        // The kernel shrinks msg_controllen to what it filled in: the slots of the last batch get
        // their room back (slot 0 also after a failed call).
        for (std::size_t i = 0; i < std::max<std::size_t>(received_, 1); ++i)
            messages_[i].msg_hdr.msg_controllen = sizeof controls_[i];
        const SteadyTime asked_at = std::chrono::steady_clock::now();
        const int n = ::recvmmsg(fd_, messages_.data(), BATCH, MSG_DONTWAIT, nullptr);
        next_ = received_ = 0;
        if (n <= 0) {
            const int error = n < 0 ? errno : EAGAIN;
            queue_drained_ = error == EAGAIN || error == EWOULDBLOCK;
            if (queue_drained_) empty_at_ = asked_at;
            return error;
        }
        received_ = static_cast<std::size_t>(n);
        const auto [read_at, read_real] = read_clocks();
        for (std::size_t i = 0; i < received_; ++i) arrivals_[i] = arrival(i, read_at, read_real);
        queue_drained_ = received_ < BATCH;
        if (queue_drained_) empty_at_ = asked_at;
        return 0;
    }

    // The control messages of slot i: the kernel's running count of frames dropped for this
    // socket (once there are any) and the frame's receive stamp.
    ArrivalTime arrival(std::size_t i, SteadyTime read_at, RealTime read_real) {
        msghdr& header = messages_[i].msg_hdr;
        std::optional<timespec> stamp;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
                std::uint32_t dropped = 0;
                std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                frames_dropped_.store(dropped, std::memory_order_relaxed);
            } else if (c->cmsg_type == SCM_TIMESTAMPNS &&
                       c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                stamp.emplace();
                std::memcpy(&*stamp, CMSG_DATA(c), sizeof(timespec));
            }
        }
        // A control buffer that was too small comes back cut short without an error: whatever
        // it holds may be wrong.
        const std::uint32_t dropped = frames_dropped_.load(std::memory_order_relaxed);
        if (!stamp || (header.msg_flags & MSG_CTRUNC)) {
            frames_unstamped_.store(frames_unstamped_.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
            return {read_at, read_real, false, dropped};
        }
        ArrivalTime out = arrival_from_stamp(*stamp, read_at, read_real, empty_at_);
        out.frames_dropped = dropped;
        return out;
    }

    int fd_;
    int receive_buffer_ = 0;  // set once, before any other thread sees the link
    std::array<can_frame, BATCH> frames_{};
    std::array<iovec, BATCH> iovecs_{};
    std::array<mmsghdr, BATCH> messages_{};
    std::array<ArrivalTime, BATCH> arrivals_{};
    std::size_t last_ = 0;
    SteadyTime empty_at_;
    // Room for the stamp and the drop count; a smaller buffer gets a cut-down stamp.
    static constexpr std::size_t CONTROL_BYTES =
        CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t));
    alignas(cmsghdr) char controls_[BATCH][CONTROL_BYTES]{};
    std::size_t next_ = 0;
    std::size_t received_ = 0;
    bool queue_drained_ = false;
    std::atomic<std::uint64_t> frames_read_{0};
    std::atomic<std::uint32_t> frames_dropped_{0};
    std::atomic<std::uint64_t> frames_unstamped_{0};
};

}  // namespace

ArrivalTime arrival_from_stamp(const timespec& stamp, SteadyTime read_at, RealTime read_real,
                               SteadyTime empty_at) {
    const RealTime stamped{std::chrono::duration_cast<RealTime::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec))};
    const auto age = read_real - stamped;
    // The realtime clock stepped back since the stamp: its age says nothing.
    if (age < RealTime::duration::zero()) return {read_at, stamped, true};
    // Nothing read now arrived before the last read that found the queue empty; that also
    // bounds a clock stepped forward.
    const auto bound = std::max(read_at - empty_at, SteadyTime::duration::zero());
    const auto steady_age = std::min<SteadyTime::duration>(
        std::chrono::duration_cast<SteadyTime::duration>(age), bound);
    return {read_at - steady_age, stamped, true};
}

std::shared_ptr<CanLink> socketcan_link_over(int fd) {
    return std::make_shared<SocketCanLink>(fd);
}

namespace {

// A non-blocking raw socket bound to the interface, set up by `configure` before the bind so
// that no frame arrives under other settings; -1 with errno on failure.
template <class Configure>
int bound_can_socket(const std::string& interface_name, Configure configure) {
    const unsigned index = ::if_nametoindex(interface_name.c_str());
    if (index == 0) return -1;
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return -1;
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    if (!configure(fd) || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

void ask_for_receive_buffer(int fd, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

OpenedLink open_socketcan(const std::string& interface_name) {
    // Stamped from the first frame on.
    const int fd = bound_can_socket(interface_name, [](int fd) {
        const int on = 1;
        return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    });
    if (fd < 0) return {nullptr, os_error(errno)};
    // Only for the drop count on reads; a kernel without it just reports none.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // Room to ride out a stall of the reader. A queued frame counts about 768 bytes against the
    // buffer (Linux 6.1), and the kernel doubles the size asked for: 4 MiB holds some 10,000
    // frames, a second of a saturated 1 Mbit/s bus. Without CAP_NET_ADMIN the kernel caps the
    // size at net.core.rmem_max instead (212992 by default, about 550 frames).
    ask_for_receive_buffer(fd, RECEIVE_BUFFER_BYTES);
    return {socketcan_link_over(fd), {}};
}

OpenedLink open_socketcan_error_frames(const std::string& interface_name) {
    const int fd = bound_can_socket(interface_name, [](int fd) {
        // No data frames at all (an empty filter list), only the watched error classes.
        const can_err_mask_t classes = WATCHED_ERROR_CLASSES;
        return ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) == 0 &&
               ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &classes, sizeof classes) == 0;
    });
    if (fd < 0) return {nullptr, os_error(errno)};
    return {socketcan_link_over(fd), {}};
}

}  // namespace tavix
