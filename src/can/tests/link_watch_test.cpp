#include "can/link_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "can/bus_errors.h"
#include "test_support/fake_can_bus.h"
#include "test_support/manual_clock.h"

using namespace tavix;
using namespace std::chrono_literals;
using test::FakeCanBus;

namespace {

constexpr auto CYCLE = 100ms;

// The watch over a data link and an error-frame link on fake buses and a manual clock, on a
// thread of its own.
struct Watched {
    test::ManualClock clock;
    std::shared_ptr<FakeCanBus> data = std::make_shared<FakeCanBus>(clock);
    std::shared_ptr<FakeCanBus> errors = std::make_shared<FakeCanBus>(clock);
    std::shared_ptr<LinkSlot> slot = std::make_shared<LinkSlot>(data);
    LinkHealth health;
    std::stop_source stop;
    std::jthread thread;
    CanOpener open_errors = FakeCanBus::opener_for(errors);
    ControllerQuery query = [](const std::string&) { return ControllerStatus{}; };

    void start() {
        CanTimings timings;
        timings.watch_cycle = CYCLE;
        const LinkWatchEnvironment env{.open_error_frames = open_errors,
                                       .query = query,
                                       .timings = timings,
                                       .clock = clock,
                                       .health = health,
                                       .stop = stop.get_token()};
        thread = std::jthread([this, env] { watch_link("can0", slot, env); });
        clock.wait_for_sleep();
    }
    ~Watched() {
        stop.request_stop();
        clock.jump(1h);
        if (thread.joinable()) thread.join();
    }
    // Until the watch has read what was delivered and waits again.
    void settle() { clock.wait_for_sleep(); }
    // One whole cycle: the counts and the controller's state are taken at its end.
    void cycle() {
        settle();
        clock.advance(CYCLE);
        settle();
    }
};

can_frame error_frame(canid_t classes, std::uint8_t controller = 0) {
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | classes;
    f.len = CAN_ERR_DLC;
    f.data[1] = controller;
    return f;
}

// Reads every frame waiting on the bus, as the receive task would.
void read_all(FakeCanBus& bus) {
    can_frame f;
    while (!bus.try_read(f)) {
    }
}

}  // namespace

TEST(LinkWatch, ErrorFramesOnItsOwnLinkSetTheBusState) {
    Watched w;
    w.start();
    w.errors->deliver(error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING));
    w.settle();
    EXPECT_EQ(w.health.bus.bus_state, BusState::ErrorWarning);
    w.errors->deliver(error_frame(CAN_ERR_BUSOFF));
    w.settle();
    EXPECT_EQ(w.health.bus.bus_state, BusState::BusOff);
    w.errors->deliver(error_frame(CAN_ERR_RESTARTED));
    w.settle();
    EXPECT_EQ(w.health.bus.bus_state, BusState::ErrorActive);
    EXPECT_EQ(w.health.bus.controller_frames, 1u);
    EXPECT_EQ(w.health.bus.bus_off_frames, 1u);
    EXPECT_EQ(w.health.bus.restarted_frames, 1u);
    // An error frame on the data link (where a filter would let one through) is none of its
    // business, a whole cycle later.
    w.data->deliver(error_frame(CAN_ERR_BUSOFF));
    w.cycle();
    EXPECT_EQ(w.health.bus.bus_state, BusState::ErrorActive);
    EXPECT_EQ(w.health.bus.bus_off_frames, 1u);
}

TEST(LinkWatch, ReceiveCountsAreSummedOverEveryLinkTheSlotHeld) {
    Watched w;
    for (int i = 0; i < 3; ++i) w.data->deliver(test::extended_frame(0x0B0101B0, {1}));
    read_all(*w.data);
    w.start();
    w.cycle();
    EXPECT_EQ(w.health.bus.frames_read, 3u);
    // The interface came back: a new socket, counting from zero.
    auto second = std::make_shared<FakeCanBus>(w.clock);
    for (int i = 0; i < 2; ++i) second->deliver(test::extended_frame(0x0B0101B0, {1}));
    read_all(*second);
    w.slot->store(second);
    w.cycle();
    EXPECT_EQ(w.health.bus.frames_read, 5u);
    second->deliver(test::extended_frame(0x0B0101B0, {1}));
    read_all(*second);
    w.cycle();
    EXPECT_EQ(w.health.bus.frames_read, 6u);
}

TEST(LinkWatch, ErrorLinkThatCannotOpenOrIsRemovedIsTriedAgainEachCycle) {
    Watched w;
    auto opens = std::make_shared<std::atomic<int>>(0);
    w.open_errors = [errors = w.errors, opens](const std::string&) -> OpenedLink {
        if ((*opens)++ < 2) return {nullptr, os_error(EPERM)};
        return {errors, {}};
    };
    w.start();
    EXPECT_EQ(opens->load(), 1);
    EXPECT_EQ(w.health.bus.error_frames_unreadable, EPERM);
    w.cycle();
    EXPECT_EQ(opens->load(), 2);
    EXPECT_EQ(w.health.bus.error_frames_unreadable, EPERM);
    w.cycle();
    EXPECT_EQ(opens->load(), 3);
    EXPECT_EQ(w.health.bus.error_frames_unreadable, 0);
    w.errors->deliver_read_error(ENODEV);
    w.settle();
    EXPECT_EQ(w.health.bus.error_frames_unreadable, ENODEV);
    w.cycle();
    EXPECT_EQ(opens->load(), 4);
    w.errors->deliver(error_frame(CAN_ERR_BUSOFF));
    w.settle();
    EXPECT_EQ(w.health.bus.bus_state, BusState::BusOff);
}

TEST(LinkWatch, ControllerStateAndCountersAreKept) {
    Watched w;
    w.query = [](const std::string& name) {
        return name == "can0" ? ControllerStatus{2, 130, 7} : ControllerStatus{};
    };
    w.start();
    w.cycle();
    EXPECT_EQ(w.health.bus.controller_state, 2);
    EXPECT_EQ(w.health.bus.tx_errors, 130);
    EXPECT_EQ(w.health.bus.rx_errors, 7);
}

TEST(LinkWatch, InterfaceSetDownOrErrorLinkOpenedAgainForgetsTheBusOff) {
    Watched w;
    auto opens = std::make_shared<std::atomic<int>>(0);
    w.open_errors = [errors = w.errors, opens](const std::string&) -> OpenedLink {
        ++*opens;
        return {errors, {}};
    };
    w.start();
    // Down and up again: the kernel says so once, as a read error, and sends no restart frame.
    w.errors->deliver(error_frame(CAN_ERR_BUSOFF));
    w.settle();
    EXPECT_EQ(w.health.bus.bus_state, BusState::BusOff);
    w.errors->deliver_read_error(ENETDOWN);
    w.settle();
    EXPECT_EQ(w.health.bus.bus_state, BusState::ErrorActive);
    w.cycle();
    EXPECT_EQ(opens->load(), 1) << "a down interface keeps its socket";
    // Removed and back: the new socket starts error-active.
    w.errors->deliver(error_frame(CAN_ERR_BUSOFF));
    w.errors->deliver_read_error(ENODEV);
    w.settle();
    EXPECT_EQ(w.health.bus.bus_state, BusState::BusOff);
    w.cycle();
    EXPECT_EQ(opens->load(), 2);
    EXPECT_EQ(w.health.bus.bus_state, BusState::ErrorActive);
    EXPECT_EQ(w.health.bus.bus_off_frames, 2u);
}
