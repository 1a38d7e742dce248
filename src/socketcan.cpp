/*
 * Opens a raw CAN socket on a named interface and wraps it in a link that filters, reads and
 * writes whole frames. The socket is non-blocking, so reads and writes try the call first and wait
 * in poll only when the kernel has nothing to give or no room. Reads are bounded by the caller's
 * deadline; failures of setup and writes come back as values, not exceptions.
 */
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "can_link.h"

namespace tavix {
namespace {

// Clamped at zero because ppoll rejects a negative timeout; 1.5 s left becomes {1, 500000000}.
timespec time_left(Deadline deadline) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), Deadline::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Owns the descriptor and closes it once; a copy would close the same number again, so copying is
// deleted.
class SocketCanLink : public CanLink {
public:
    explicit SocketCanLink(int fd) : fd_(fd) {}
    ~SocketCanLink() override { ::close(fd_); }
    SocketCanLink(const SocketCanLink&) = delete;
    SocketCanLink& operator=(const SocketCanLink&) = delete;

    std::optional<int> install_filter(const can_types::CanFilter& filter) override {
        const can_filter raw = filter.to_can_filter();
        // Replaces the socket's whole filter list with this single filter.
        if (::setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, &raw, sizeof raw) != 0) return errno;
        return std::nullopt;
    }

    std::optional<can_frame> read_data_frame(Deadline deadline) override {
        for (;;) {
            can_frame frame;
            const ssize_t n = ::read(fd_, &frame, sizeof frame);
            if (n == static_cast<ssize_t>(sizeof frame)) {
                if (frame.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) continue;
                return frame;
            }
            const bool would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            // Checked after the read, so a frame already queued is still returned when the
            // deadline has passed.
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            if (!would_block) continue;  // a read error or a short frame is dropped
            pollfd p{fd_, POLLIN, 0};
            const timespec left = time_left(deadline);
            ::ppoll(&p, 1, &left, nullptr);
        }
    }

    std::optional<int> write_frame(const can_frame& frame) override {
        for (;;) {
            const ssize_t n = ::write(fd_, &frame, sizeof frame);
            if (n == static_cast<ssize_t>(sizeof frame)) return std::nullopt;
            // Zero or a short count leaves errno unset, so EIO stands in for it.
            if (n >= 0) return EIO;  // a CAN frame is never written in part
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            // The device's transmit queue is full: it drains by itself as frames leave.
            if (errno == ENOBUFS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            return errno;
        }
    }

private:
    int fd_;
};

}  // namespace

std::variant<std::shared_ptr<CanLink>, std::string> open_socketcan(const std::string& interface_name) {
    const unsigned index = ::if_nametoindex(interface_name.c_str());
    if (index == 0) return std::string(std::strerror(errno));
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return std::string(std::strerror(errno));
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::string(std::strerror(err));
    }
    // From here the link owns the descriptor.
    return std::make_shared<SocketCanLink>(fd);
}

}  // namespace tavix
