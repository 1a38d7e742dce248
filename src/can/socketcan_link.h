// The link over an open socket that delivers one CAN frame per message: a raw CAN socket
// bound to an interface, or a socket pair in tests.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "can/can_link.h"

namespace tavix {

// A kernel receive stamp (realtime) on the steady clock, given the read's own steady and
// realtime readings and when the queue was last found empty.
ArrivalTime arrival_from_stamp(const timespec& stamp, SteadyTime read_at, RealTime read_real,
                               SteadyTime empty_at);

// Takes ownership of `fd`, which must be non-blocking. Asks for receive stamps.
std::shared_ptr<CanLink> socketcan_link_over(int fd);

// The receive buffer asked for (SO_RCVBUF's value; the kernel doubles it).
inline constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

// Asks for a receive buffer of `bytes`: beyond net.core.rmem_max where CAP_NET_ADMIN allows
// it (SO_RCVBUFFORCE), else capped there (SO_RCVBUF). The kernel doubles what it grants.
void ask_for_receive_buffer(int fd, int bytes);

// SocketCAN: a raw CAN socket bound to the named interface, non-blocking, with a receive
// buffer of RECEIVE_BUFFER_BYTES (capped at net.core.rmem_max without CAP_NET_ADMIN).
OpenedLink open_socketcan(const std::string& interface_name);

// A second raw socket on the interface that reads only the controller's error frames of the
// watched classes (see bus_errors.h): no data frames.
OpenedLink open_socketcan_error_frames(const std::string& interface_name);

}  // namespace tavix
