// The CAN link the node's tasks use: SocketCAN on a real or virtual interface, or an
// in-process bus in tests.
#pragma once

#include <linux/can.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "can_types/can_message.h"

namespace tavix {

using Deadline = std::chrono::steady_clock::time_point;

class CanLink {
public:
    virtual ~CanLink() = default;

    // Lets only frames matching the filter through; gives back errno on failure.
    virtual std::optional<int> install_filter(const can_types::CanFilter& filter) = 0;

    // The next data frame, or nothing once the deadline has passed. Remote-request and error
    // frames are skipped and read errors dropped; none of them restarts the deadline.
    virtual std::optional<can_frame> read_data_frame(Deadline deadline) = 0;

    // Writes one whole frame, waiting while the transmit queue is momentarily full; gives back
    // errno on any other failure.
    virtual std::optional<int> write_frame(const can_frame& frame) = 0;
};

// The two halves of an open link once its filter is set: the receive loop reads, the link
// supervision writes. The kernel serialises a read and a write on the same socket.
class CanReadHalf {
public:
    explicit CanReadHalf(std::shared_ptr<CanLink> link) : link_(std::move(link)) {}
    std::optional<can_frame> read_data_frame(Deadline deadline) { return link_->read_data_frame(deadline); }

private:
    std::shared_ptr<CanLink> link_;
};

class CanWriteHalf {
public:
    explicit CanWriteHalf(std::shared_ptr<CanLink> link) : link_(std::move(link)) {}
    std::optional<int> write_frame(const can_frame& frame) { return link_->write_frame(frame); }

private:
    std::shared_ptr<CanLink> link_;
};

// Opens an interface by name: the link, or the system's description of the failure.
using CanOpener = std::function<std::variant<std::shared_ptr<CanLink>, std::string>(const std::string&)>;

// SocketCAN: a raw CAN socket bound to the named interface, non-blocking.
std::variant<std::shared_ptr<CanLink>, std::string> open_socketcan(const std::string& interface_name);

}  // namespace tavix
