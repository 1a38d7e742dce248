/*
 * Builds rtnetlink link answers in memory and checks what controller_status_from makes of them,
 * with no socket or interface needed. Each test nests attributes with open and close, then passes
 * the bytes through read. Complete CAN answers must give the state and any counters; the other
 * inputs must give a default ControllerStatus.
 */
#include "can/controller_state.h"

#include <gtest/gtest.h>
#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "test_support/rtnetlink_answer.h"

using namespace tavix;

namespace {

using test::Answer;

// Shortens only the length passed on, not the buffer; cut must not exceed the answer's size, or
// the unsigned subtraction wraps.
ControllerStatus read(Answer& answer, std::size_t cut = 0) {
    const std::vector<char>& bytes = answer.bytes();
    return controller_status_from(bytes.data(), bytes.size() - cut);
}

}  // namespace

TEST(ControllerState, CanAttributesOfTheLinkAnswer) {
    // Transmit errors come first, then receive errors; unequal values expose a swap.
    const can_berr_counter counters{96, 3};
    Answer real;
    real.text(IFLA_IFNAME, "can0")
        .open(IFLA_LINKINFO)
        .text(IFLA_INFO_KIND, "can")
        .open(IFLA_INFO_DATA)
        .value<std::uint32_t>(IFLA_CAN_STATE, CAN_STATE_ERROR_PASSIVE)
        .value(IFLA_CAN_BERR_COUNTER, counters)
        .close()
        .close();
    EXPECT_EQ(read(real), (ControllerStatus{CAN_STATE_ERROR_PASSIVE, 96, 3}));

    // A driver without error counters.
    Answer state_only;
    state_only.open(IFLA_LINKINFO)
        .text(IFLA_INFO_KIND, "can")
        .open(IFLA_INFO_DATA)
        .value<std::uint32_t>(IFLA_CAN_STATE, CAN_STATE_BUS_OFF)
        .close()
        .close();
    EXPECT_EQ(read(state_only), (ControllerStatus{CAN_STATE_BUS_OFF, LinkHealthCounts::UNKNOWN,
                                                  LinkHealthCounts::UNKNOWN}));
}

TEST(ControllerState, NothingKnownFromAnythingElse) {
    Answer virtual_bus;
    virtual_bus.text(IFLA_IFNAME, "vcan0").open(IFLA_LINKINFO).text(IFLA_INFO_KIND, "vcan").close();
    EXPECT_EQ(read(virtual_bus), ControllerStatus{});

    Answer error(NLMSG_ERROR);
    error.open(IFLA_LINKINFO)
        .open(IFLA_INFO_DATA)
        .value<std::uint32_t>(IFLA_CAN_STATE, CAN_STATE_BUS_OFF)
        .close()
        .close();
    EXPECT_EQ(read(error), ControllerStatus{});

    // An answer cut short inside the state attribute.
    Answer cut;
    cut.open(IFLA_LINKINFO)
        .open(IFLA_INFO_DATA)
        .value<std::uint32_t>(IFLA_CAN_STATE, CAN_STATE_BUS_OFF)
        .close()
        .close();
    // Netlink nests have no trailer, so the message ends in the 4-byte state: cutting 2 leaves
    // half of it, which must not be read.
    EXPECT_EQ(read(cut, 2), ControllerStatus{});
    EXPECT_EQ(controller_status_from(nullptr, 0), ControllerStatus{});
}
