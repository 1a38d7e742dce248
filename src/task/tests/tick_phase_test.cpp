#include "task/tick_phase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace tavix;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

constexpr nanoseconds PERIOD = 10ms;
const SteadyTime T0 = SteadyTime() + 1000s;

struct ImuModel {
    std::string name;
    double ppm = 0;                   // the IMU's clock against ours
    nanoseconds set_spread{500us};    // first frame to last (the completion)
    nanoseconds start_phase{0};       // of the first completion after the first cut
    nanoseconds jitter{0};            // completions off their beat by up to this, either way
    nanoseconds imu_period = PERIOD;  // by the IMU's clock
    nanoseconds silence_from{0}, silence_for{0};  // no sets in between (0: none)
    int lose_every = 0;                           // every so many sets, one is lost (0: none)
    int late_every = 0;  // every so many sets, one comes late (a stalled sender)
    nanoseconds late_by{4ms};
    bool locks = true;
};

struct Set {
    SteadyTime first_frame, completion;
};

std::vector<Set> sets_of(const ImuModel& m, int count) {
    std::vector<Set> sets;
    std::uint32_t noise = 12345;
    const double period = static_cast<double>(m.imu_period.count()) / (1 + m.ppm * 1e-6);
    for (int n = 0; n < count; ++n) {
        noise = noise * 1103515245u + 12345u;  // a fixed pseudo-random jitter
        const double spread = static_cast<double>((noise >> 8) % 2001) / 1000.0 - 1.0;
        const auto beat = nanoseconds(static_cast<std::int64_t>(period * n));
        if (m.silence_for > 0ns && beat >= m.silence_from && beat < m.silence_from + m.silence_for)
            continue;
        if (m.lose_every > 0 && n % m.lose_every == 7) continue;
        const auto late = m.late_every > 0 && n % m.late_every == 7 ? m.late_by : 0ns;
        const auto completion =
            T0 + m.start_phase + beat + late +
            nanoseconds(static_cast<std::int64_t>(spread * static_cast<double>(m.jitter.count())));
        sets.push_back({completion - m.set_spread, completion});
    }
    return sets;
}

}  // namespace

// Completions in, cuts out, as the gate drives it: cut k + 1 is fixed when tick k - 1 takes its
// snapshot (half a millisecond after cut k - 1), from the completions seen by then. Once locked,
// no window between two cuts holds two sets, also while the cut moves towards its target. Once
// settled (from 300 ticks after the first set, and after a silence from 300 ticks after the
// return), the schedule stays locked through lost and late sets, and every interval is the IMU's
// period within the step, every cut lies after its set's completion by at most margin + step (+ the
// jitter), and each window between cuts holds exactly one whole set. An IMU at another rate never
// locks, and the ticks keep the nominal period.
TEST(TickPhase, CutsFollowTheImusSets) {
    const ImuModel models[] = {
        {.name = "500 ppm fast, set within 0.5 ms"},
        {.name = "500 ppm slow", .ppm = -500, .start_phase = 3ms},
        {.name = "in step", .ppm = 0, .start_phase = 9900us},
        {.name = "fast, spread over 4 ms", .ppm = 500, .set_spread = 4ms, .start_phase = 200us},
        {.name = "slow, spread evenly over 8 ms",
         .ppm = -500,
         .set_spread = 8ms,
         .start_phase = 6ms},
        {.name = "jitter of 150 us",
         .ppm = 300,
         .set_spread = 4ms,
         .start_phase = 7ms,
         .jitter = 150us},
        {.name = "a silence and the return",
         .ppm = 500,
         .set_spread = 4ms,
         .start_phase = 4ms,
         .silence_from = 5s,
         .silence_for = 700ms},
        {.name = "a set lost every 40",
         .ppm = 500,
         .set_spread = 4ms,
         .start_phase = 8ms,
         .lose_every = 40},
        {.name = "a set 4 ms late every 50",
         .ppm = -500,
         .set_spread = 4ms,
         .start_phase = 2ms,
         .late_every = 50},
        {.name = "a set 450 us late every 30: the margin covers it",
         .ppm = 500,
         .set_spread = 4ms,
         .start_phase = 5ms,
         .jitter = 50us,
         .late_every = 30,
         .late_by = 450us},
        {.name = "50 Hz", .imu_period = 20ms, .locks = false},
        {.name = "1000 sets a second", .imu_period = 1ms, .locks = false},
    };
    constexpr int TICKS = 1500;
    for (const ImuModel& m : models) {
        SCOPED_TRACE(m.name);
        const std::vector<Set> sets = sets_of(m, TICKS * 12);
        TickPhase phase(PERIOD);
        std::vector<SteadyTime> cuts{T0, phase.next_cut(T0)};
        std::vector<TickPhase::State> states{phase.state(), phase.state()};
        std::size_t fed = 0;
        for (int k = 1; k < TICKS; ++k) {
            const auto seen_by = cuts[k - 1] + 500us;
            while (fed < sets.size() && sets[fed].completion <= seen_by)
                phase.completed(sets[fed++].completion);
            cuts.push_back(phase.next_cut(cuts[k]));
            states.push_back(phase.state());
        }
        const double imu_period = static_cast<double>(m.imu_period.count()) / (1 + m.ppm * 1e-6);
        const auto settled_after = [&](SteadyTime t) { return t + 300 * PERIOD; };
        auto checked_from = settled_after(sets.front().completion);
        if (m.silence_for > 0ns) checked_from = settled_after(T0 + m.silence_from + m.silence_for);
        int checked = 0;
        std::size_t s = 0;
        for (int k = 1; k + 1 < TICKS; ++k) {
            const auto from = cuts[k], to = cuts[k + 1];
            const auto interval = static_cast<double>((to - from).count());
            if (!m.locks) {
                EXPECT_FALSE(states[k + 1].locked) << k;
                EXPECT_EQ(to - from, PERIOD) << k;
                continue;
            }
            while (s < sets.size() && sets[s].completion <= from) ++s;
            // Once locked, never two sets before one cut, also while the cut moves.
            // A late set may pass a cut that is still on its way to the target.
            const bool late_beyond_margin = m.late_every > 0 && m.late_by > TickPhase::MAX_MARGIN;
            const bool settled = from >= checked_from;
            if (states[k + 1].locked && s + 1 < sets.size() && !late_beyond_margin &&
                (m.late_every == 0 || settled)) {
                EXPECT_GT(sets[s + 1].completion, to) << k;
            }
            if (from < checked_from) continue;
            ++checked;
            EXPECT_TRUE(states[k + 1].locked) << k;
            // A lost set leaves its window empty; a late one lands in the next window. Neither
            // moves the cuts.
            if (m.lose_every > 0 || late_beyond_margin) continue;
            EXPECT_NEAR(interval, imu_period,
                        static_cast<double>((TickPhase::MAX_STEP + 1us).count()))
                << k;
            ASSERT_LT(s + 1, sets.size());
            // Exactly one set in (from, to], all of its frames.
            EXPECT_GT(sets[s].first_frame, from) << k;
            EXPECT_LE(sets[s].completion, to) << k;
            EXPECT_GT(sets[s + 1].completion, to) << k;
            // The fitted line itself moves with the jitter of the sets in its window (by about
            // a quarter of the jitter at the window's end, for 64 sets).
            EXPECT_LE(to - sets[s].completion,
                      states[k + 1].margin + TickPhase::MAX_STEP + m.jitter + m.jitter / 4 + 1us)
                << k;
        }
        if (m.locks) {
            EXPECT_GT(checked, 500);
        }
    }
}

// The margin follows the jitter within its bounds, and a frozen cut keeps the fitted period.
TEST(TickPhase, MarginFromTheJitterAndFrozenSteps) {
    const std::pair<nanoseconds, nanoseconds> cases[] = {
        {0us, TickPhase::MIN_MARGIN}, {200us, 300us}, {2ms, TickPhase::MAX_MARGIN}};
    for (const auto& [jitter, margin] : cases) {
        TickPhase phase(PERIOD);
        auto at = T0;
        for (std::size_t n = 0; n < TickPhase::WINDOW; ++n, at += PERIOD)
            phase.completed(at + (n % 2 ? jitter : -jitter) / 2);
        const auto cut = at - PERIOD + 5ms;  // 5 ms after the last completion
        const auto next = phase.next_cut(cut, true);
        EXPECT_EQ(next, cut + phase.state().period);
        EXPECT_TRUE(phase.state().locked);
        EXPECT_NEAR(static_cast<double>(phase.state().period.count()),
                    static_cast<double>(nanoseconds(PERIOD).count()), 10'000.0);
        EXPECT_NEAR(static_cast<double>(phase.state().margin.count()),
                    static_cast<double>(margin.count()), 1000.0)
            << jitter.count();
        EXPECT_NEAR(static_cast<double>(phase.state().cut_after_set.count()), 5e6, 50'000.0);
    }
}
