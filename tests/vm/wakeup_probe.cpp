// The guest's own wake-up latency, measured apart from the node: sleeps 1 ms at a time until
// SIGINT or SIGTERM, then prints how late each wake-up came:
//   wake-up lateness: p50 0.08 ms, p99 0.41 ms, max 2.10 ms over 5123 sleeps, 0 later than 10 ms
// and then each wake-up later than 2 ms, as "late WALL_SECONDS MS" (the realtime clock when it
// came): the accounting excuses only the sets around those.
// A check that holds only on a guest that is not starved asks this figure first.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main() {
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::vector<double> lateness;
    lateness.reserve(1 << 20);
    struct Late {
        double wall_seconds, ms;
    };
    std::vector<Late> late;
    late.reserve(1 << 16);
    const timespec one_ms{0, 1'000'000};
    while (!g_stop) {
        const double before = now_ms();
        nanosleep(&one_ms, nullptr);
        if (g_stop) break;
        const double by = std::max(0.0, now_ms() - before - 1.0);
        lateness.push_back(by);
        if (by > 2.0 && late.size() < late.capacity()) late.push_back({wall_seconds(), by});
    }
    if (lateness.empty()) {
        std::printf("wake-up lateness: no sleeps\n");
        return 1;
    }
    std::sort(lateness.begin(), lateness.end());
    const auto at = [&](double q) {
        return lateness[std::min(lateness.size() - 1,
                                 static_cast<std::size_t>(q * lateness.size()))];
    };
    // Later than a publishing tick: a tick the node would have run late too.
    const auto beyond_a_tick =
        lateness.end() - std::upper_bound(lateness.begin(), lateness.end(), 10.0);
    std::printf(
        "wake-up lateness: p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu sleeps, %td later "
        "than 10 ms\n",
        at(0.5), at(0.99), lateness.back(), lateness.size(), beyond_a_tick);
    for (const Late& l : late) std::printf("late %.6f %.3f\n", l.wall_seconds, l.ms);
    return 0;
}
