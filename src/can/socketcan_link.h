// The link over an open socket that delivers one CAN frame per message: a raw CAN socket
// bound to an interface, or a socket pair in tests.
#pragma once

#include <memory>

#include "can/can_link.h"

namespace tavix {

// Takes ownership of `fd`, which must be non-blocking.
std::shared_ptr<CanLink> socketcan_link_over(int fd);

}  // namespace tavix
