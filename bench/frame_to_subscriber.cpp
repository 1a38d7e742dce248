// Latency from a sample set's last CAN frame arriving to a subscriber receiving the set on
// /imu_data: the node's CAN handler and publishing task run in this process over the in-process
// bus against a real rosmaster; a roscpp subscriber with tcpNoDelay (imu_listener --arrivals)
// runs in another. The IMU sends whole sets (0xB1 to 0xB5, spread evenly over SPREAD_MS) at
// SETS_PER_SECOND by this machine's clock; each carries its number in the angular velocity's x.
// A set has reached the subscriber with the first message that shows it or a later set: its
// latency is from its last frame being put on the bus to that message's arrival, the wait for
// the next publishing tick included.
// With DELAY_MS each set is held back by 0 to DELAY_MS at random (seeded), as a USB adapter
// does, and the node stamps by STAMP_SOURCE (publish, reception or imu_clock); it then prints
// how the stamps lie against each set's intended time (its last frame's schedule before the
// delay), from 15 s on: an IMU clock that is fitted spreads far less than the receive stamps.
//   .build/bench/frame_to_subscriber [SECONDS] [SETS_PER_SECOND] [SPREAD_MS] [DELAY_MS
//                                     [STAMP_SOURCE]]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "can/can_handler.h"
#include "console/log.h"
#include "ros1/node.h"
#include "ros_node/ros_handler.h"
#include "ros_node/ros_log.h"
#include "task_wiring.h"
#include "test_support/fake_can_bus.h"
#include "test_support/process.h"
#include "test_support/ros_master.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const double rate = argc > 2 ? std::atof(argv[2]) : 100;
    const double spread_ms = argc > 3 ? std::atof(argv[3]) : 4;
    const double delay_ms = argc > 4 ? std::atof(argv[4]) : 0;
    const std::string source = argc > 5 ? argv[5] : "publish";
    ImuMessageOptions options;
    if (source == "reception" || source == "imu_clock") options.reception_stamp = true;
    options.imu_clock_stamp = source == "imu_clock";
    if (!options.reception_stamp && source != "publish") {
        std::fprintf(stderr, "STAMP_SOURCE: publish, reception or imu_clock\n");
        return 2;
    }
    // Destroyed by hand before _exit, which skips destructors.
    std::optional<test::RosMaster> master(std::in_place);
    setenv("ROS_MASTER_URI", master->uri().c_str(), 1);
    setenv("ROS_IP", "127.0.0.1", 1);
    set_log_sink([](LogLevel, std::string_view, const char*, std::uint32_t) {});
    if (std::holds_alternative<ros1::RosInterfaceError>(ros1::start_client("tavix_imu"))) return 2;

    // The subscriber, in a process of its own.
    test::ProcessResult listened;
    std::thread listener([&] {
        test::ProcessOptions o;
        o.timeout = std::chrono::milliseconds(static_cast<long>((seconds + 30) * 1000));
        listened = test::run_process(
            {IMU_LISTENER, "--arrivals", "--duration", std::to_string(seconds + 3)}, o);
    });

    auto bus = std::make_shared<test::FakeCanBus>();
    auto device = make_shared_record(new_imu_device(1, 1, "imu_frame"));
    auto settings = make_shared_record(DeviceSettings{});
    static LinkHealth health;
    // As in the node: the receive task takes the queue at each publishing tick's cut.
    static SnapshotGate gate(steady_task_clock());
    const CanHandlerEnvironment env =
        task_environments(
            {.bus = {.open = test::FakeCanBus::opener_for(bus),
                     .open_error_frames =
                         test::FakeCanBus::opener_for(std::make_shared<test::FakeCanBus>()),
                     .query_controller = [](const std::string&) { return ControllerStatus{}; }},
             .clock = steady_task_clock(),
             .health = health,
             .gate = gate,
             .options = options,
             .stop = {}},
            run_ros_publisher)
            .can_handler;
    std::thread([&] { run_can_handler("fake0", device, settings, env); }).detach();
    std::this_thread::sleep_for(2s);  // the subscriber connects

    std::vector<double> sent;      // when each set's last frame went on the bus
    std::vector<double> intended;  // and when it was due, before its delay
    std::mt19937_64 delays(1);
    std::uniform_real_distribution<double> delay(0, delay_ms / 1000);
    const auto start = std::chrono::steady_clock::now();
    const double start_wall = wall_now();
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto gap = std::chrono::duration<double>(spread_ms / 1000 / 4);
    const auto at = [&](double sets) {
        return start +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(sets * period);
    };
    for (int k = 1;
         std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++k) {
        const int raw = k % 32768;
        const auto lo = static_cast<std::uint8_t>(raw & 0xFF);
        const auto hi = static_cast<std::uint8_t>(raw >> 8);
        const auto held = std::chrono::duration<double>(delay_ms > 0 ? delay(delays) : 0);
        intended.push_back(start_wall +
                           std::chrono::duration<double>(k * period + 4 * gap).count());
        for (std::uint32_t code = 0xB1; code <= 0xB5; ++code) {
            std::this_thread::sleep_until(
                at(k) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            (code - 0xB1) * gap + held));
            bus->deliver(test::extended_frame(0x0B010100 | code, {lo, hi, 0, 0, 0, 0, 0, 0}));
        }
        sent.push_back(wall_now());
    }
    listener.join();

    // Messages in arrival order, with the newest set each shows.
    std::vector<std::pair<int, double>> messages;
    std::vector<std::pair<int, double>> stamps;  // each message's set and header.stamp
    for (const auto& line : test::split(listened.out, '\n')) {
        double at = 0, avx = 0;
        unsigned long long seq = 0, sec = 0, nsec = 0;
        const int got = std::sscanf(line.c_str(), "arrival %lf %lf %llu %llu %llu", &at, &avx, &seq,
                                    &sec, &nsec);
        if (got < 2) continue;
        const int set = static_cast<int>(std::lround(avx * 18000 / std::numbers::pi));
        messages.emplace_back(set, at);
        if (got == 5) stamps.emplace_back(set, static_cast<double>(sec) + nsec * 1e-9);
    }
    // All sets, and those from 3 s on: by then the ticks have had 64 sets to lock to the IMU
    // and 200 ticks to move their cut after the sets.
    std::vector<double> latency, settled;
    const int settled_from = static_cast<int>(3 * rate);
    std::size_t m = 0;
    for (int j = 1; j <= static_cast<int>(sent.size()) && j < 32768; ++j) {
        while (m < messages.size() && messages[m].first < j) ++m;
        if (m == messages.size()) break;
        latency.push_back((messages[m].second - sent[j - 1]) * 1e3);
        if (j > settled_from) settled.push_back(latency.back());
    }
    if (latency.empty()) {
        std::printf("no messages paired\n");
        return 1;
    }
    const auto print = [](const char* what, std::vector<double> figures) {
        std::sort(figures.begin(), figures.end());
        const auto pct = [&](double p) {
            return figures[std::min(figures.size() - 1,
                                    static_cast<std::size_t>(p * figures.size()))];
        };
        if (figures.empty()) return;
        std::printf(
            "%s: latency set's last frame to subscriber p50 %.3f ms, p99 %.3f ms, max "
            "%.3f ms\n",
            what, pct(0.5), pct(0.99), figures.back());
    };
    std::printf("sets %zu (%zu reached the subscriber), messages %zu\n", sent.size(),
                latency.size(), messages.size());
    print("all sets", latency);
    print("from 3 s on", settled);
    if (delay_ms > 0) {
        // The stamps against each set's intended time, once any fit has had 15 s.
        std::vector<double> off;
        for (const auto& [set, stamp] : stamps)
            if (set > 15 * rate && set <= static_cast<int>(intended.size()))
                off.push_back((stamp - intended[set - 1]) * 1e3);
        std::sort(off.begin(), off.end());
        if (!off.empty()) {
            const auto pct = [&](double p) {
                return off[std::min(off.size() - 1, static_cast<std::size_t>(p * off.size()))];
            };
            std::printf(
                "%s stamps less the sets' intended times, sets delayed 0-%g ms, from 15 s "
                "on: p1 %.3f ms, p50 %.3f ms, p99 %.3f ms, spread p99-p1 %.3f ms over %zu\n",
                source.c_str(), delay_ms, pct(0.01), pct(0.5), pct(0.99), pct(0.99) - pct(0.01),
                off.size());
        }
    }
    std::fflush(stdout);
    // _exit, as the node's tasks still run; the master is stopped first, or it would outlive
    // the bench.
    master.reset();
    _exit(0);
}
