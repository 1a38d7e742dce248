/*
 * Checks how CAN error frames drive the bus state and its counters. The first test feeds single
 * frames to bus_state_after, a step from one state to the next; the second sends a sequence
 * through note_error_frame, which keeps state and counts in one LinkHealth. There the order
 * matters, since each frame acts on the state the one before left.
 */
#include "can/bus_errors.h"

#include <gtest/gtest.h>

using namespace tavix;

namespace {

// The controller byte is stored whatever the length, so a frame with len 1 still holds a status in
// data[1], beyond its stated payload. The short-frame case relies on this: the state must stay at
// warning although that byte says active.
can_frame error_frame(canid_t classes, std::uint8_t controller = 0,
                      std::uint8_t len = CAN_ERR_DLC) {
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | classes;
    f.len = len;
    f.data[1] = controller;
    return f;
}

constexpr auto ACTIVE = BusState::ErrorActive;
constexpr auto WARNING = BusState::ErrorWarning;
constexpr auto PASSIVE = BusState::ErrorPassive;
constexpr auto BUS_OFF = BusState::BusOff;

}  // namespace

TEST(BusErrors, StateAfterEachKindOfFrame) {
    struct Case {
        const char* name;
        BusState before;
        can_frame frame;
        BusState after;
    };
    // Lacks CAN_ERR_FLAG, yet its identifier contains 0x100, the CAN_ERR_RESTARTED bit. Code that
    // tested class bits without the flag would turn warning into active here.
    can_frame data{};
    data.can_id = CAN_EFF_FLAG | 0x0B0101B0;
    data.len = 8;
    data.data[1] = CAN_ERR_CRTL_RX_PASSIVE;
    const Case cases[] = {
        {"rx warning", ACTIVE, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING), WARNING},
        {"tx warning", ACTIVE, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING), WARNING},
        {"tx passive", WARNING, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE), PASSIVE},
        {"passive and warning bits", ACTIVE,
         error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_RX_WARNING), PASSIVE},
        {"back to warning", PASSIVE, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING), WARNING},
        {"back to active", PASSIVE, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE), ACTIVE},
        {"overflow only", WARNING, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW), WARNING},
        {"bus-off", PASSIVE, error_frame(CAN_ERR_BUSOFF), BUS_OFF},
        {"bus-off holds a warning", BUS_OFF, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING),
         BUS_OFF},
        {"bus-off holds a passive", BUS_OFF, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE),
         BUS_OFF},
        {"restarted clears bus-off", BUS_OFF, error_frame(CAN_ERR_RESTARTED), ACTIVE},
        {"active clears bus-off", BUS_OFF, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE), ACTIVE},
        {"short controller frame", WARNING, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE, 1),
         WARNING},
        {"other class", PASSIVE, error_frame(CAN_ERR_PROT | CAN_ERR_BUSERROR), PASSIVE},
        {"data frame", WARNING, data, WARNING},
    };
    for (const auto& c : cases) EXPECT_EQ(bus_state_after(c.before, c.frame), c.after) << c.name;
}

TEST(BusErrors, EachWatchedClassIsCountedAndTheRecordMoves) {
    LinkHealth health;
    note_error_frame(health, error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE));
    // One frame with two classes raises both counters, giving two controller frames and one
    // bus-off frame in the end. Bus-off wins over the passive status it carries.
    note_error_frame(health, error_frame(CAN_ERR_BUSOFF | CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE));
    // Read before the restart frame, which sets the state back to active.
    EXPECT_EQ(health.bus.bus_state, BUS_OFF);
    note_error_frame(health, error_frame(CAN_ERR_RESTARTED));
    can_frame data{};
    data.can_id = CAN_ERR_BUSOFF;  // the bus-off bit in a standard identifier: no error frame
    note_error_frame(health, data);
    const LinkHealthCounts counts = health.counts();
    EXPECT_EQ(counts.bus.bus_state, ACTIVE);
    EXPECT_EQ(counts.bus.controller_frames, 2u);
    EXPECT_EQ(counts.bus.bus_off_frames, 1u);
    EXPECT_EQ(counts.bus.restarted_frames, 1u);
}
