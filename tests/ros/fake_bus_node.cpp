// The node's whole start-up and tasks, with an in-process bus as its CAN interface and IMU 1-1
// on it: the ROS tier's running node on a host without SocketCAN. The IMU follows phases, each
// for a number of seconds (the last one for ever):
//   talk       heartbeat status 1, a whole sample set and the magnetic field every 10 ms
//   mag-error  the same, with magnetometer error code 5
//   quiet      nothing at all
//   until-input  nothing, until a line arrives on the standard input (the test's trigger)
// Its error frames come from a second in-process bus that stays silent.
//   fake_bus_node [--hold-stdout] [--phases PHASE:SECONDS,...,PHASE] [--quiet-for SECONDS]
//                 [--stamp-lag-ms MS] [--mag-every N] [ROS arguments...]
//   (--quiet-for S is --phases quiet:S,talk; the default is --phases talk)
// --stamp-lag-ms gives every frame a receive stamp that many milliseconds before its delivery,
// as a kernel stamp older than the read would be. --mag-every N: the magnetic field only every
// Nth period, numbered in its x axis (raw counts): 1, 2, 3 … with code 0, and negative with the
// error code, so a subscriber tells each sample and the ones the node must not send; the sample
// set of that period carries the same number in its angular velocity's z axis (raw counts), the
// other sets 0, so a subscriber tells which set a field frame came with.
// --hold-stdout: a thread takes stdout's lock at
// start and never gives it back, as one stuck writing to a pipe nobody drains; it prints "holding
// stdout" on stderr once the node's Ctrl-C thread runs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_report/hook.h"
#include "node.h"
#include "task/thread_name.h"
#include "test_support/fake_can_bus.h"

using namespace tavix;
using Clock = std::chrono::steady_clock;

namespace {

struct Phase {
    std::string kind;
    double seconds = -1;  // for ever
};

std::vector<Phase> parse_phases(const std::string& text) {
    std::vector<Phase> phases;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        const auto colon = item.find(':');
        Phase phase{item.substr(0, colon)};
        if (colon != std::string::npos) phase.seconds = std::atof(item.c_str() + colon + 1);
        if (phase.kind != "talk" && phase.kind != "mag-error" && phase.kind != "quiet" &&
            phase.kind != "until-input") {
            std::fprintf(stderr, "fake_bus_node: unknown phase %s\n", phase.kind.c_str());
            std::exit(2);
        }
        phases.push_back(phase);
    }
    if (phases.empty()) {
        std::fprintf(stderr, "fake_bus_node: no phases\n");
        std::exit(2);
    }
    return phases;
}

std::chrono::milliseconds g_stamp_lag{0};
int g_mag_every = 1;

// The number of period `period`'s field frame, or 0 when it has none.
long field_number(long period) {
    if (g_mag_every == 1 || period % g_mag_every != 0) return 0;
    return period / g_mag_every % 32767 + 1;
}

// The field frame of period `period`, if that period has one.
std::optional<can_frame> field_frame(long period, std::uint8_t mag_error) {
    if (g_mag_every == 1)
        return test::extended_frame(0x0B0101B6, {0x64, 0x00, 0x9C, 0xFF, 0, 0, mag_error});
    const long number = field_number(period);
    if (number == 0) return std::nullopt;
    const auto x = static_cast<std::uint16_t>(mag_error ? -number : number);
    return test::extended_frame(
        0x0B0101B6, {static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(x >> 8), 0x9C,
                     0xFF, 0, 0, mag_error});
}

// Angular velocity 10000, -10000 and, with a field every Nth period, the field's number.
can_frame angular_velocity_frame(long period) {
    if (g_mag_every == 1) return test::extended_frame(0x0B0101B2, {0x10, 0x27, 0xF0, 0xD8});
    const auto z = static_cast<std::uint16_t>(field_number(period));
    return test::extended_frame(0x0B0101B2,
                                {0x10, 0x27, 0xF0, 0xD8, static_cast<std::uint8_t>(z & 0xFF),
                                 static_cast<std::uint8_t>(z >> 8)});
}

// One period's frames, sent as a burst: the kernel would stamp them within microseconds of each
// other, however late this thread is scheduled between two of them.
void talk(test::FakeCanBus& bus, std::uint8_t mag_error, long period) {
    const auto received = Clock::now();
    const auto stamp = std::chrono::system_clock::now() - g_stamp_lag;
    const auto deliver = [&](const can_frame& frame) { bus.deliver(frame, received, stamp); };
    for (const can_frame& frame :
         {test::extended_frame(0x0B0101B0, {1}), test::extended_frame(0x0B0101B1, {}),
          angular_velocity_frame(period), test::extended_frame(0x0B0101B3, {}),
          test::extended_frame(0x0B0101B4, {0x00, 0x00, 0x80, 0x3F}),  // w = 1
          test::extended_frame(0x0B0101B5, {})})
        deliver(frame);
    if (const auto field = field_frame(period, mag_error)) deliver(*field);
    deliver(test::extended_frame(0x0B0101B7, {0x00, 0x00, 0x80, 0x3F}));
}

// Runs the phases on a fixed 10 ms schedule; the last phase never ends.
void run_imu(test::FakeCanBus& bus, const std::vector<Phase>& phases) {
    auto tick = Clock::now();
    long period = 0;
    for (std::size_t i = 0;; i = std::min(i + 1, phases.size() - 1)) {
        const Phase& phase = phases[i];
        const bool last = i + 1 == phases.size();
        if (phase.kind == "until-input") {
            std::string line;
            std::getline(std::cin, line);
            tick = Clock::now();
            continue;
        }
        const auto end = tick + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(phase.seconds));
        while (last || tick < end) {
            if (phase.kind != "quiet") talk(bus, phase.kind == "mag-error" ? 5 : 0, period);
            ++period;
            tick += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(tick);
        }
    }
}

// Whether a thread of this process has that name.
bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    crash_report::route_escaping_exceptions_to_crash();
    std::vector<Phase> phases{{"talk"}};
    bool hold_stdout = false;
    while (argc > 1 && std::strcmp(argv[1], "--hold-stdout") == 0) {
        hold_stdout = true;
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    while (argc > 2) {
        if (std::strcmp(argv[1], "--quiet-for") == 0) {
            phases = {{"quiet", std::atof(argv[2])}, {"talk"}};
        } else if (std::strcmp(argv[1], "--phases") == 0) {
            phases = parse_phases(argv[2]);
        } else if (std::strcmp(argv[1], "--stamp-lag-ms") == 0) {
            g_stamp_lag = std::chrono::milliseconds(std::atol(argv[2]));
        } else if (std::strcmp(argv[1], "--mag-every") == 0) {
            g_mag_every = std::max(1, std::atoi(argv[2]));
        } else {
            break;
        }
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    auto bus = std::make_shared<test::FakeCanBus>();
    auto error_frames = std::make_shared<test::FakeCanBus>();
    // Started before the node blocks its signals: this thread must never take them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::thread([bus, phases] {
        name_this_thread("fake_imu");  // so that a measurement can count it apart
        run_imu(*bus, phases);
    }).detach();
    if (hold_stdout) {
        // A thread stuck inside a write to stdout: it holds the stream's lock for ever.
        // It says so only once the node's Ctrl-C thread runs: a signal before that would end
        // the process by its default action, not the node's.
        std::thread([] {
            flockfile(stdout);
            while (!thread_named("ctrl_c"))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::fputs("holding stdout\n", stderr);
            for (;;) pause();
        }).detach();
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    node_main(argc, argv,
              {.open = test::FakeCanBus::opener_for(bus),
               .open_error_frames = test::FakeCanBus::opener_for(error_frames),
               .query_controller = [](const std::string&) { return ControllerStatus{}; }});
}
