#include "task/tick_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Completions one after another, set n this long after set n - 1 (nanoseconds).
std::vector<SteadyTime> completions(int count, const std::function<double(int)>& period_before) {
    std::vector<SteadyTime> at;
    double t = 0;
    for (int n = 0; n < count; ++n) {
        if (n > 0) t += period_before(n);
        at.push_back(T0 + nanoseconds(std::llround(t)));
    }
    return at;
}

struct Ticks {
    std::vector<SteadyTime> cuts;
    std::vector<TickPhase::State> states;  // as they stood once each cut was fixed
};

// Completions in, cuts out, as the gate drives it: cut k + 1 is fixed when tick k - 1 takes its
// snapshot (half a millisecond after cut k - 1), from the completions seen by then.
Ticks run_ticks(nanoseconds nominal, const std::vector<SteadyTime>& completed, int ticks) {
    TickPhase phase(nominal);
    Ticks run{{T0, phase.next_cut(T0)}, {}};
    run.states = {phase.state(), phase.state()};
    std::size_t fed = 0;
    for (int k = 1; k < ticks; ++k) {
        const auto seen_by = run.cuts[k - 1] + 500us;
        while (fed < completed.size() && completed[fed] <= seen_by)
            phase.completed(completed[fed++]);
        run.cuts.push_back(phase.next_cut(run.cuts[k]));
        run.states.push_back(phase.state());
    }
    return run;
}

// The completions in (from, to].
std::ptrdiff_t sets_within(const std::vector<SteadyTime>& completed, SteadyTime from,
                           SteadyTime to) {
    return std::upper_bound(completed.begin(), completed.end(), to) -
           std::upper_bound(completed.begin(), completed.end(), from);
}

double ns(nanoseconds d) {
    return static_cast<double>(d.count());
}

}  // namespace

// Once locked, no window between two cuts holds two sets, also while the cut moves towards its
// target. Once settled (from 300 ticks after the first set, and after a silence from 300 ticks
// after the return), the schedule stays locked through lost and late sets, and every interval is
// the IMU's period within the step, every cut lies after its set's completion by at most margin +
// step (+ the jitter), and each window between cuts holds exactly one whole set. An IMU at another
// rate never locks, and the ticks keep the nominal period.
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
        std::vector<SteadyTime> completed;
        for (const Set& set : sets) completed.push_back(set.completion);
        const auto [cuts, states] = run_ticks(PERIOD, completed, TICKS);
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

// Against each period a model may have, only an IMU within 1 % of it locks: the ticks then run
// at the IMU's period with one set between cuts, each cut at most margin + step after its set.
// Any other keeps the ticks at the model's period, and from its first fit on the state tells
// the IMU's period within 1 us, never a multiple of it: an IMU at half or twice the rate is not
// taken for one at the model's with every other beat missing or extra.
TEST(TickPhase, LocksOnlyNearTheModelsPeriod) {
    struct Case {
        double sets_a_second;  // against a 10 ms model; the same ratio against the others
        bool locks;
    };
    const Case cases[] = {{50, false},  {98, false},  {99.5, true}, {100.5, true},
                          {102, false}, {150, false}, {200, false}};
    constexpr int TICKS = 1000;
    constexpr int SETTLED = 600;  // lock and the cut's walk to its target, at 50 us a tick
    for (const nanoseconds nominal : {5ms, 10ms, 20ms}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << nominal / 1ms << " ms model, " << c.sets_a_second << " sets a second");
            const double imu_period = ns(nominal) * 100 / c.sets_a_second;
            const auto completed = completions(TICKS * 3, [&](int) { return imu_period; });
            const auto [cuts, states] = run_ticks(nominal, completed, TICKS);
            for (int k = 1; k + 1 < TICKS; ++k) {
                const TickPhase::State& state = states[k + 1];
                if (state.imu_period != 0ns) {
                    EXPECT_NEAR(ns(state.imu_period), imu_period, 1e3) << k;
                }
                if (k < SETTLED) continue;
                EXPECT_NE(state.imu_period, 0ns) << k;
                EXPECT_EQ(state.locked, c.locks) << k;
                const auto from = cuts[k], to = cuts[k + 1];
                if (!c.locks) {
                    EXPECT_EQ(state.period, nominal) << k;
                    EXPECT_EQ(to - from, nominal) << k;
                    continue;
                }
                EXPECT_EQ(state.period, state.imu_period) << k;
                EXPECT_NEAR(ns(to - from), imu_period, ns(TickPhase::MAX_STEP + 1us)) << k;
                EXPECT_EQ(sets_within(completed, from, to), 1) << k;
                const auto last = std::upper_bound(completed.begin(), completed.end(), to) - 1;
                EXPECT_LE(to - *last, state.margin + TickPhase::MAX_STEP) << k;
            }
        }
    }
}

// An IMU drifting from 100.5 to 101.2 sets a second keeps the lock; one past 1.5 % off loses
// it, and coming back to 101.2 does not lock again, only within 1 %. Each change of the lock
// happens at its own band.
TEST(TickPhase, LockHoldsWithinTheWiderBand) {
    struct Point {
        int set;
        double sets_a_second;
        bool locked;  // at this set, once there
    };
    const Point path[] = {{0, 100.5, false},    {1000, 100.5, true},  {3000, 101.2, true},
                          {4000, 101.2, true},  {5000, 102, false},   {6000, 102, false},
                          {7000, 101.2, false}, {8000, 101.2, false}, {9000, 100.5, true},
                          {10000, 100.5, true}};
    const auto rate = [&](int n) {
        const Point* p = path;
        n = std::min(n, std::end(path)[-1].set);
        while (p[1].set < n) ++p;
        const double along = static_cast<double>(n - p[0].set) / (p[1].set - p[0].set);
        return p[0].sets_a_second + along * (p[1].sets_a_second - p[0].sets_a_second);
    };
    // Sets go on beyond the path's end, so that no silence ends the run.
    const auto completed = completions(11000, [&](int n) { return 1e9 / rate(n); });
    const auto [cuts, states] = run_ticks(PERIOD, completed, 10000);
    int changes = 0;
    for (std::size_t k = 1; k < states.size(); ++k) {
        if (states[k].locked == states[k - 1].locked) continue;
        ++changes;
        const double off = std::abs(ns(states[k].imu_period) / ns(PERIOD) - 1);
        if (states[k].locked)
            EXPECT_LE(off, TickPhase::LOCK_WITHIN) << k;
        else
            EXPECT_GT(off, TickPhase::STAY_WITHIN) << k;
    }
    EXPECT_EQ(changes, 3);  // locks, unlocks past 1.5 %, locks again within 1 %
    std::size_t k = 0;
    for (const Point& p : path) {
        if (p.set == 0) continue;
        SCOPED_TRACE(p.set);
        while (cuts[k] < completed[p.set]) ++k;
        EXPECT_EQ(states[k].locked, p.locked);
    }
}

// Learning measures the IMU's period through a lost set and after a change of rate (a second
// set within each period, or a beat missing in each, starts it again), never telling a period
// the IMU did not keep; a silence forgets it.
TEST(TickPhase, LearnsTheImusPeriodAnew) {
    struct Case {
        std::string name;
        double sets_a_second;  // for the first `change_at` sets
        int change_at;
        double then;  // sets a second
        int sets;
        bool locks;
        double imu_sets_a_second;  // 0: not known
    };
    const Case cases[] = {
        {"the second set lost", 50, 1, 100, 1000, true, 100},
        {"100, then 50", 100, 300, 50, 1000, false, 50},
        {"100, then 200", 100, 300, 200, 2000, false, 200},
        {"100, then 150", 100, 300, 150, 2000, false, 150},
        {"50, then 100", 50, 150, 100, 1000, true, 100},
        {"200, then 100", 200, 600, 100, 1000, true, 100},
        {"50, then silent for 300 ms", 50, 150, 50, 300, false, 0},
    };
    constexpr int TICKS = 630;  // 6.3 s
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto completed = completions(
            c.sets, [&](int n) { return 1e9 / (n <= c.change_at ? c.sets_a_second : c.then); });
        const auto [cuts, states] = run_ticks(PERIOD, completed, TICKS);
        // Never a period the IMU did not keep: not a line through a lost set, nor a mix.
        const auto kept = [&](nanoseconds period) {
            return period == 0ns || std::abs(ns(period) - 1e9 / c.sets_a_second) <= 1e3 ||
                   std::abs(ns(period) - 1e9 / c.then) <= 1e3;
        };
        for (std::size_t k = 0; k < states.size(); ++k)
            EXPECT_TRUE(kept(states[k].imu_period)) << k << ": " << states[k].imu_period.count();
        const TickPhase::State& state = states.back();
        EXPECT_EQ(state.locked, c.locks);
        EXPECT_EQ(state.period, c.locks ? state.imu_period : PERIOD);
        if (c.imu_sets_a_second == 0)
            EXPECT_EQ(state.imu_period, 0ns);
        else
            EXPECT_NEAR(ns(state.imu_period), 1e9 / c.imu_sets_a_second, 1e3);
    }
}
