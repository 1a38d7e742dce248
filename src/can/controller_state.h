// What a CAN interface reports about its controller: the error state and the transmit and
// receive error counters, asked of the kernel over rtnetlink. Virtual interfaces (vcan) have no
// controller and report nothing. Also the link's kind, which tells a virtual bus from a real one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "health/link_health.h"

namespace tavix {

struct ControllerStatus {
    int state = LinkHealthCounts::UNKNOWN;  // CAN_STATE_* of linux/can/netlink.h
    int tx_errors = LinkHealthCounts::UNKNOWN;
    int rx_errors = LinkHealthCounts::UNKNOWN;
    friend bool operator==(const ControllerStatus&, const ControllerStatus&) = default;
};

// Asks the kernel for the named interface's link. Quiet: any failure is UNKNOWN values.
ControllerStatus query_controller(const std::string& interface_name);

// Reads the CAN attributes out of the kernel's answer (RTM_NEWLINK messages) to a link request.
ControllerStatus controller_status_from(const void* answer, std::size_t length);

}  // namespace tavix
