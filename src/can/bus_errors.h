// What the CAN controller's error frames say about the bus: its error state (active, warning,
// passive, bus-off) and how often each watched class was reported.
#pragma once

#include <linux/can.h>
#include <linux/can/error.h>

#include "health/link_health.h"

namespace tavix {

// The classes the link watch asks the kernel for: controller problems (which carry the warning,
// passive and active states), bus-off, and the controller's restart.
inline constexpr can_err_mask_t WATCHED_ERROR_CLASSES =
    CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;

// The state after one frame. Bus-off holds until the controller restarts or reports
// error-active again; a frame that is no error frame changes nothing.
BusState bus_state_after(BusState state, const can_frame& frame);

// Counts the frame's watched classes and moves the record's bus state. Only the link watch
// calls it.
void note_error_frame(LinkHealth& health, const can_frame& frame);

}  // namespace tavix
