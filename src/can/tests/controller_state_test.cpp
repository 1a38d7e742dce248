#include "can/controller_state.h"

#include <gtest/gtest.h>
#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

using namespace tavix;

namespace {

// Builds a kernel answer: one netlink message with nested attributes.
class Answer {
  public:
    explicit Answer(std::uint16_t type = RTM_NEWLINK) {
        bytes_.resize(NLMSG_LENGTH(sizeof(ifinfomsg)));
        header().nlmsg_type = type;
    }
    // Opens a nested attribute; close() ends the innermost.
    Answer& open(unsigned short type) {
        open_.push_back(bytes_.size());
        add(type, nullptr, 0);
        return *this;
    }
    Answer& close() {
        auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + open_.back());
        attribute->rta_len = static_cast<unsigned short>(bytes_.size() - open_.back());
        open_.pop_back();
        return *this;
    }
    Answer& add(unsigned short type, const void* data, std::size_t size) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + RTA_SPACE(size));
        auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        if (size) std::memcpy(RTA_DATA(attribute), data, size);
        return *this;
    }
    Answer& text(unsigned short type, const char* value) {
        return add(type, value, std::strlen(value) + 1);
    }
    template <class T>
    Answer& value(unsigned short type, T v) {
        return add(type, &v, sizeof v);
    }
    ControllerStatus read(std::size_t cut = 0) {
        header().nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
        return controller_status_from(bytes_.data(), bytes_.size() - cut);
    }

  private:
    nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    std::vector<char> bytes_;
    std::vector<std::size_t> open_;
};

}  // namespace

TEST(ControllerState, CanAttributesOfTheLinkAnswer) {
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
    EXPECT_EQ(real.read(), (ControllerStatus{CAN_STATE_ERROR_PASSIVE, 96, 3}));

    // A driver without error counters.
    Answer state_only;
    state_only.open(IFLA_LINKINFO)
        .text(IFLA_INFO_KIND, "can")
        .open(IFLA_INFO_DATA)
        .value<std::uint32_t>(IFLA_CAN_STATE, CAN_STATE_BUS_OFF)
        .close()
        .close();
    EXPECT_EQ(state_only.read(), (ControllerStatus{CAN_STATE_BUS_OFF, UNKNOWN, UNKNOWN}));
}

TEST(ControllerState, NothingKnownFromAnythingElse) {
    Answer virtual_bus;
    virtual_bus.text(IFLA_IFNAME, "vcan0").open(IFLA_LINKINFO).text(IFLA_INFO_KIND, "vcan").close();
    EXPECT_EQ(virtual_bus.read(), ControllerStatus{});

    Answer error(NLMSG_ERROR);
    error.open(IFLA_LINKINFO)
        .open(IFLA_INFO_DATA)
        .value<std::uint32_t>(IFLA_CAN_STATE, CAN_STATE_BUS_OFF)
        .close()
        .close();
    EXPECT_EQ(error.read(), ControllerStatus{});

    // An answer cut short inside the state attribute.
    Answer cut;
    cut.open(IFLA_LINKINFO)
        .open(IFLA_INFO_DATA)
        .value<std::uint32_t>(IFLA_CAN_STATE, CAN_STATE_BUS_OFF)
        .close()
        .close();
    EXPECT_EQ(cut.read(2), ControllerStatus{});
    EXPECT_EQ(controller_status_from(nullptr, 0), ControllerStatus{});
}
