// The "CAN bus" status from what the kernel says of the controller, read as the link watch reads
// it, beside what the error frames said.
#include <gtest/gtest.h>
#include <linux/can/netlink.h>
#include <linux/if_link.h>

#include "can/controller_state.h"
#include "health/health_statuses.h"
#include "test_support/rtnetlink_answer.h"

using namespace tavix;
using diagnostics::Level;

namespace {

// A CAN link's answer, with the link info nesting first the kind and then a data block. The state
// goes in as a raw number, so a case can pass one that the kernel does not define. The error
// counters are fixed at 8 for sending and 0 for receiving.
std::vector<char> can_link_answer(std::uint32_t state) {
    test::Answer answer;
    answer.text(IFLA_IFNAME, "can0")
        .open(IFLA_LINKINFO)
        .text(IFLA_INFO_KIND, "can")
        .open(IFLA_INFO_DATA)
        .value<std::uint32_t>(IFLA_CAN_STATE, state)
        .value(IFLA_CAN_BERR_COUNTER, can_berr_counter{8, 0})
        .close()
        .close();
    return answer.bytes();
}

// A virtual link names its kind but has no data block, so there is no controller state to read and
// the level has to come from the error frames.
std::vector<char> vcan_answer() {
    test::Answer answer;
    answer.text(IFLA_IFNAME, "vcan0").open(IFLA_LINKINFO).text(IFLA_INFO_KIND, "vcan").close();
    return answer.bytes();
}

}  // namespace

// Each case pairs a kernel answer with an error-frame state that may disagree with it. A known
// controller state wins: active beside a bus-off frame gives Ok. Without one, as with vcan or the
// value 42, the error frames decide: 42 beside error-passive gives Warn.
TEST(BusLevel, ControllerStateSetsTheLevelWhereThereIsOne) {
    struct Case {
        const char* name;
        std::vector<char> answer;
        BusState from_error_frames;
        Level level;
        std::string message;
    };
    const Case cases[] = {
        {"active", can_link_answer(CAN_STATE_ERROR_ACTIVE), BusState::ErrorActive, Level::Ok,
         "Error-active"},
        // Restarted by down/up after a bus-off: no error frame said so.
        {"active after a bus-off frame", can_link_answer(CAN_STATE_ERROR_ACTIVE), BusState::BusOff,
         Level::Ok, "Error-active"},
        {"warning", can_link_answer(CAN_STATE_ERROR_WARNING), BusState::ErrorActive, Level::Warn,
         "Error-warning"},
        {"passive", can_link_answer(CAN_STATE_ERROR_PASSIVE), BusState::ErrorActive, Level::Warn,
         "Error-passive"},
        // Started on a controller already off the bus: no frame will come.
        {"bus-off, no frame", can_link_answer(CAN_STATE_BUS_OFF), BusState::ErrorActive,
         Level::Error, "Bus-off"},
        {"stopped", can_link_answer(CAN_STATE_STOPPED), BusState::ErrorActive, Level::Error,
         "Stopped"},
        {"sleeping", can_link_answer(CAN_STATE_SLEEPING), BusState::ErrorActive, Level::Warn,
         "Sleeping"},
        {"unknown state value", can_link_answer(42), BusState::ErrorPassive, Level::Warn,
         "Error-passive"},
        {"vcan, quiet", vcan_answer(), BusState::ErrorActive, Level::Ok, "Error-active"},
        {"vcan, bus-off frame", vcan_answer(), BusState::BusOff, Level::Error, "Bus-off"},
    };
    for (const Case& c : cases) {
        const ControllerStatus controller =
            controller_status_from(c.answer.data(), c.answer.size());
        LinkHealthCounts counts;
        counts.bus.controller_state = controller.state;
        counts.bus.tx_errors = controller.tx_errors;
        counts.bus.rx_errors = controller.rx_errors;
        counts.bus.bus_state = c.from_error_frames;
        // Keeps the count in step with the state: bus-off goes with one such frame, the other
        // states with none.
        counts.bus.bus_off_frames = c.from_error_frames == BusState::BusOff ? 1 : 0;
        const ImuDevice device = new_imu_device(0, 0, "imu_frame");
        const diagnostics::Status bus = health_report(device, counts, "can0", SteadyTime()).can_bus;
        // The case name is printed because all cases share these two checks; a failed EXPECT lets
        // the remaining cases run.
        EXPECT_EQ(bus.level, c.level) << c.name;
        EXPECT_EQ(bus.message, c.message) << c.name;
    }
}
