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

#include "can/bus_errors.h"

namespace tavix {
namespace {

// Reads come in batches of up to BATCH frames, one system call each, and are handed out one
// by one; once a batch comes back short the queue is taken as empty until the next wait, so a
// frame arriving alone costs a wait and a read, and a burst far less.
class SocketCanLink : public CanLink {
  public:
    explicit SocketCanLink(int fd) : fd_(fd) {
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
        // Only the reading task counts, so a plain store keeps the count exact.
        frames_read_.store(frames_read_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        return {};
    }

    void wait_readable(Deadline deadline) override {
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), Deadline::duration::zero());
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
                static_cast<std::uint32_t>(receive_buffer_)};
    }

  private:
    // A publishing cycle's frames on a saturated 1 Mbit/s bus (about 90) in one call.
    static constexpr std::size_t BATCH = 128;

    // 0 with at least one message received, or errno.
    int receive_batch() {
        // The kernel shrinks msg_controllen to what it filled in: the slots of the last batch get
        // their room back (slot 0 also after a failed call).
        for (std::size_t i = 0; i < std::max<std::size_t>(received_, 1); ++i)
            messages_[i].msg_hdr.msg_controllen = sizeof controls_[i];
        const int n = ::recvmmsg(fd_, messages_.data(), BATCH, MSG_DONTWAIT, nullptr);
        next_ = received_ = 0;
        if (n < 0) {
            const int error = errno;
            queue_drained_ = error == EAGAIN || error == EWOULDBLOCK;
            return error;
        }
        if (n == 0) {
            queue_drained_ = true;
            return EAGAIN;
        }
        received_ = static_cast<std::size_t>(n);
        queue_drained_ = received_ < BATCH;
        // The kernel attaches its running count of frames dropped for this socket once there are
        // any.
        for (std::size_t i = 0; i < received_; ++i) {
            msghdr& header = messages_[i].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    std::uint32_t dropped = 0;
                    std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                    frames_dropped_.store(dropped, std::memory_order_relaxed);
                }
            }
        }
        return 0;
    }

    int fd_;
    int receive_buffer_ = 0;  // set once, before any other thread sees the link
    std::array<can_frame, BATCH> frames_{};
    std::array<iovec, BATCH> iovecs_{};
    std::array<mmsghdr, BATCH> messages_{};
    alignas(cmsghdr) char controls_[BATCH][CMSG_SPACE(sizeof(std::uint32_t))]{};
    std::size_t next_ = 0;
    std::size_t received_ = 0;
    bool queue_drained_ = false;
    std::atomic<std::uint64_t> frames_read_{0};
    std::atomic<std::uint32_t> frames_dropped_{0};
};

}  // namespace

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

OpenedLink open_socketcan(const std::string& interface_name) {
    const int fd = bound_can_socket(interface_name, [](int) { return true; });
    if (fd < 0) return {nullptr, os_error(errno)};
    // Only for the drop count on reads; a kernel without it just reports none.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // Room to ride out a stall of the reader. A queued frame counts about 768 bytes against the
    // buffer (Linux 6.1), and the kernel doubles the size asked for: 4 MiB holds some 10,000
    // frames, a second of a saturated 1 Mbit/s bus. Without CAP_NET_ADMIN the kernel caps the
    // size at net.core.rmem_max instead (212992 by default, about 550 frames).
    const int wanted = RECEIVE_BUFFER_BYTES;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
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
