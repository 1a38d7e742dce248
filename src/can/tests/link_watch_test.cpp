#include "can/link_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "can/bus_errors.h"
#include "test_support/fake_can_bus.h"

using namespace tavix;
using namespace std::chrono_literals;
using test::FakeCanBus;

namespace {

// The watch over a data link and an error-frame link on fake buses, on a thread of its own.
struct Watched {
    std::shared_ptr<FakeCanBus> data = std::make_shared<FakeCanBus>();
    std::shared_ptr<FakeCanBus> errors = std::make_shared<FakeCanBus>();
    std::shared_ptr<LinkSlot> slot = std::make_shared<LinkSlot>(data);
    LinkHealth health;
    std::stop_source stop;
    std::jthread thread;
    CanOpener open_errors = FakeCanBus::opener_for(errors);
    ControllerQuery query = [](const std::string&) { return ControllerStatus{}; };

    void start() {
        LinkWatchEnvironment env{open_errors, query, {}, stop.get_token()};
        env.timings.watch_cycle = 5ms;
        thread = std::jthread([this, env] { watch_link("can0", slot, health, env); });
    }
    ~Watched() {
        stop.request_stop();
        if (thread.joinable()) thread.join();
    }
    template <class P>
    bool eventually(P predicate) {
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end) {
            if (predicate()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return predicate();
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
    ASSERT_TRUE(w.eventually([&] { return w.health.bus_state == BusState::ErrorWarning; }));
    w.errors->deliver(error_frame(CAN_ERR_BUSOFF));
    ASSERT_TRUE(w.eventually([&] { return w.health.bus_state == BusState::BusOff; }));
    w.errors->deliver(error_frame(CAN_ERR_RESTARTED));
    ASSERT_TRUE(w.eventually([&] { return w.health.bus_state == BusState::ErrorActive; }));
    EXPECT_EQ(w.health.bus_off_frames, 1u);
    EXPECT_EQ(w.health.restarted_frames, 1u);
    // Frames on the data link are none of its business.
    w.data->deliver(error_frame(CAN_ERR_BUSOFF));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(w.health.bus_state, BusState::ErrorActive);
}

TEST(LinkWatch, ReceiveCountsAreSummedOverEveryLinkTheSlotHeld) {
    Watched w;
    for (int i = 0; i < 3; ++i) w.data->deliver(test::extended_frame(0x0B0101B0, {1}));
    read_all(*w.data);
    w.start();
    ASSERT_TRUE(w.eventually([&] { return w.health.frames_read == 3u; }));
    // The interface came back: a new socket, counting from zero.
    auto second = std::make_shared<FakeCanBus>();
    for (int i = 0; i < 2; ++i) second->deliver(test::extended_frame(0x0B0101B0, {1}));
    read_all(*second);
    w.slot->store(second);
    ASSERT_TRUE(w.eventually([&] { return w.health.frames_read == 5u; })) << w.health.frames_read;
    second->deliver(test::extended_frame(0x0B0101B0, {1}));
    read_all(*second);
    EXPECT_TRUE(w.eventually([&] { return w.health.frames_read == 6u; })) << w.health.frames_read;
}

TEST(LinkWatch, ErrorLinkThatCannotOpenOrIsRemovedIsTriedAgain) {
    Watched w;
    auto opens = std::make_shared<std::atomic<int>>(0);
    w.open_errors = [errors = w.errors, opens](const std::string&) -> OpenedLink {
        if ((*opens)++ < 2) return {nullptr, os_error(EPERM)};
        return {errors, {}};
    };
    w.start();
    ASSERT_TRUE(w.eventually([&] { return w.health.error_frames_unreadable == EPERM; }));
    ASSERT_TRUE(w.eventually([&] { return w.health.error_frames_unreadable == 0; }));
    EXPECT_EQ(opens->load(), 3);
    w.errors->deliver_read_error(ENODEV);
    ASSERT_TRUE(w.eventually([&] { return opens->load() == 4; }));
    w.errors->deliver(error_frame(CAN_ERR_BUSOFF));
    EXPECT_TRUE(w.eventually([&] { return w.health.bus_state == BusState::BusOff; }));
}

TEST(LinkWatch, ControllerStateAndCountersAreKept) {
    Watched w;
    w.query = [](const std::string& name) {
        return name == "can0" ? ControllerStatus{2, 130, 7} : ControllerStatus{};
    };
    w.start();
    ASSERT_TRUE(w.eventually([&] { return w.health.tx_errors == 130; }));
    EXPECT_EQ(w.health.controller_state, 2);
    EXPECT_EQ(w.health.rx_errors, 7);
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
    ASSERT_TRUE(w.eventually([&] { return w.health.bus_state == BusState::BusOff; }));
    w.errors->deliver_read_error(ENETDOWN);
    ASSERT_TRUE(w.eventually([&] { return w.health.bus_state == BusState::ErrorActive; }));
    EXPECT_EQ(opens->load(), 1) << "a down interface keeps its socket";
    // Removed and back: the new socket starts error-active.
    w.errors->deliver(error_frame(CAN_ERR_BUSOFF));
    ASSERT_TRUE(w.eventually([&] { return w.health.bus_state == BusState::BusOff; }));
    w.errors->deliver_read_error(ENODEV);
    ASSERT_TRUE(w.eventually([&] { return opens->load() == 2; }));
    EXPECT_TRUE(w.eventually([&] { return w.health.bus_state == BusState::ErrorActive; }));
    EXPECT_EQ(w.health.bus_off_frames, 2u);
}
