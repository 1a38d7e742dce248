// The node's whole start-up and tasks, with an in-process bus as its CAN interface and IMU 1-1
// talking on it (heartbeat status 1, measurements and the magnetic field every 10 ms): the ROS
// tier's running node on a host without SocketCAN.
//   fake_bus_node [--quiet-for SECONDS] [ROS arguments...]
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "crash_report/hook.h"
#include "node.h"
#include "test_support/fake_can_bus.h"

using namespace tavix;

int main(int argc, char** argv) {
    crash_report::route_escaping_exceptions_to_crash();
    double quiet_seconds = 0;
    if (argc > 2 && std::strcmp(argv[1], "--quiet-for") == 0) {
        quiet_seconds = std::atof(argv[2]);
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    auto bus = std::make_shared<test::FakeCanBus>();
    // Started before the node blocks its signals: this thread must never take them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::thread([bus, quiet_seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(quiet_seconds));
        for (;;) {
            bus->deliver(test::extended_frame(0x0B0101B0, {1}));
            bus->deliver(test::extended_frame(0x0B0101B2, {0x10, 0x27, 0xF0, 0xD8}));
            bus->deliver(test::extended_frame(0x0B0101B6, {0x64, 0x00, 0x9C, 0xFF, 0, 0, 0}));
            bus->deliver(test::extended_frame(0x0B0101B7, {0x00, 0x00, 0x80, 0x3F}));
            bus->deliver(test::extended_frame(0x0B0101B1, {}));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }).detach();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    node_main(argc, argv, test::FakeCanBus::opener_for(bus));
}
