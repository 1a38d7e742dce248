/*
 * Folds CAN error frames one by one into a bus state and counters. bus_state_after is a pure
 * function of the old state and the frame; note_error_frame applies it to the shared health
 * record.
 */
#include "can/bus_errors.h"

namespace tavix {
namespace {

// The controller's state byte; a short error frame carries none.
std::uint8_t controller_detail(const can_frame& frame) {
    return frame.len >= 2 ? frame.data[1] : 0;
}

}  // namespace

BusState bus_state_after(BusState state, const can_frame& frame) {
    if (!(frame.can_id & CAN_ERR_FLAG)) return state;
    const canid_t classes = frame.can_id & CAN_ERR_MASK;
    // Tested before bus-off, so a frame reporting both ends as error-active.
    if (classes & CAN_ERR_RESTARTED) return BusState::ErrorActive;
    if (classes & CAN_ERR_BUSOFF) return BusState::BusOff;
    if (!(classes & CAN_ERR_CRTL)) return state;
    const std::uint8_t detail = controller_detail(frame);
    if (detail & CAN_ERR_CRTL_ACTIVE) return BusState::ErrorActive;
    // Passive or warning bits cannot lift bus-off; the active bit above can.
    if (state == BusState::BusOff) return state;
    // Passive outranks warning when both bits are set.
    if (detail & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) return BusState::ErrorPassive;
    if (detail & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) return BusState::ErrorWarning;
    return state;
}

void note_error_frame(LinkHealth& health, const can_frame& frame) {
    if (!(frame.can_id & CAN_ERR_FLAG)) return;
    const canid_t classes = frame.can_id & CAN_ERR_MASK;
    if (classes & CAN_ERR_CRTL) count_up(health.bus.controller_frames);
    if (classes & CAN_ERR_BUSOFF) count_up(health.bus.bus_off_frames);
    if (classes & CAN_ERR_RESTARTED) count_up(health.bus.restarted_frames);
    // The load and store are separate steps, so a second writer could lose an update.
    health.bus.bus_state.store(
        bus_state_after(health.bus.bus_state.load(std::memory_order_relaxed), frame),
        std::memory_order_relaxed);
}

}  // namespace tavix
