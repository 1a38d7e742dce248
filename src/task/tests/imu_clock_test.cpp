#include "task/imu_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tavix {
namespace {

using namespace std::chrono_literals;

constexpr double MS = 1e6;
constexpr double US = 1e3;
// Where the made-up IMU's beats begin on the steady clock, and its least delay.
constexpr double START = 1000e9;
constexpr double LEAST = 0.15 * MS;

// One set as the IMU measured it and as it arrived.
struct Arrival {
    std::int64_t index;
    double beat;  // when the IMU measured it, ns
    double at;    // when its last frame arrived: beat + LEAST + the delay above that
};

// The IMU's sets for `seconds`: beat k at START + k × period, delayed by delay(k, beat) above
// LEAST; `keep(k)` false leaves a set out.
std::vector<Arrival> arrivals(double seconds, double period,
                              const std::function<double(std::int64_t, double)>& delay,
                              const std::function<bool(std::int64_t)>& keep = {}) {
    std::vector<Arrival> out;
    for (std::int64_t k = 0; k * period < seconds * 1e9; ++k) {
        if (keep && !keep(k)) continue;
        const double beat = START + static_cast<double>(k) * period;
        out.push_back({k, beat, beat + LEAST + delay(k, beat)});
    }
    return out;
}

std::function<double(std::int64_t, double)> uniform(double most) {
    auto source = std::make_shared<std::mt19937_64>(7);
    return [source, most](std::int64_t, double) {
        return std::uniform_real_distribution<double>(0, most)(*source);
    };
}

// A USB adapter: frames handed over at the next transfer of `every` on the host's own grid.
std::function<double(std::int64_t, double)> transfers(double every) {
    return [every](std::int64_t, double beat) {
        const double reached = beat + LEAST;
        const double grid = 0.37 * every;  // the host's transfers, at a phase of their own
        return std::ceil((reached - grid) / every) * every + grid - reached;
    };
}

struct Stamped {
    Arrival arrival;
    std::optional<double> stamp;
};

// Each set's number as the receive path gives it (0: none).
using Numbering = std::function<std::uint64_t(const Arrival&)>;
// The receive path saw every set, lost ones too (it counts a set that lost a frame).
const Numbering COUNTED = [](const Arrival& a) { return static_cast<std::uint64_t>(a.index) + 1; };

std::vector<Stamped> run(ImuClock& clock, const std::vector<Arrival>& sets,
                         const Numbering& number = {}) {
    std::vector<Stamped> out;
    for (const Arrival& a : sets) {
        const SteadyTime at{std::chrono::nanoseconds(std::llround(a.at))};
        const auto s = clock.stamp(at, 0, number ? number(a) : 0);
        clock.refit_if_due();
        out.push_back(
            {a, s ? std::optional<double>(static_cast<double>(s->time_since_epoch().count()))
                  : std::nullopt});
    }
    return out;
}

// Every stamp (the arrival where none is given) never after its arrival and never before
// the one before it.
void expect_ordered(const std::vector<Stamped>& stamped) {
    double before = 0;
    for (const Stamped& s : stamped) {
        const double stamp = s.stamp.value_or(std::round(s.arrival.at));
        ASSERT_LE(stamp, std::round(s.arrival.at)) << "set " << s.arrival.index;
        ASSERT_GE(stamp, before) << "set " << s.arrival.index;
        before = stamp;
    }
}

// From `from_seconds` on (the beats' time): every set stamped from the line, within `within`
// of its beat plus the least delay, and stamps spaced within 1 µs of the true period. A set
// that arrived below the line is stamped with its arrival (never after it comes first), which
// breaks the spacing: at most one in a hundred.
void expect_on_the_beats(const std::vector<Stamped>& stamped, double period, double from_seconds,
                         double within = 0.1 * MS) {
    const Stamped* before = nullptr;
    double worst = 0, worst_spacing = 0;
    std::size_t checked = 0, at_arrival = 0;
    for (const Stamped& s : stamped) {
        if (s.arrival.beat - START < from_seconds * 1e9) continue;
        ASSERT_TRUE(s.stamp) << "set " << s.arrival.index << " not stamped from the line";
        ++checked;
        worst = std::max(worst, std::abs(*s.stamp - (s.arrival.beat + LEAST)));
        if (*s.stamp == std::round(s.arrival.at)) {
            ++at_arrival;
            before = nullptr;
            continue;
        }
        if (before)
            worst_spacing = std::max(
                worst_spacing,
                std::abs(*s.stamp - *before->stamp -
                         period * static_cast<double>(s.arrival.index - before->arrival.index)));
        before = &s;
    }
    ASSERT_GT(checked, 0u) << "no set after " << from_seconds << " s";
    EXPECT_LE(worst, within) << "farthest from beat + least delay, ns";
    EXPECT_LE(worst_spacing, 1 * US) << "spacing off the period, ns";
    EXPECT_LE(at_arrival, checked / 100) << "sets stamped with their arrival";
}

struct ClockCase {
    std::string name;
    double ppm;  // the IMU's clock against the host's: positive runs fast, a shorter period
    std::function<double(std::int64_t, double)> delay;
    double seconds;
    double settled_after;  // seconds, once the window spans the delays' pattern
};

TEST(ImuClock, FollowsTheBeatsUnderEachKindOfDelay) {
    const std::vector<ClockCase> cases = {
        {"500 ppm fast, uniform 0-3 ms", 500, uniform(3 * MS), 60, 12},
        {"500 ppm slow, uniform 0-3 ms", -500, uniform(3 * MS), 60, 12},
        {"20 ppm fast, uniform 0-3 ms", 20, uniform(3 * MS), 60, 12},
        {"20 ppm slow, uniform 0-3 ms", -20, uniform(3 * MS), 60, 12},
        {"500 ppm fast, 1 ms transfers", 500, transfers(1 * MS), 60, 12},
        {"500 ppm slow, 1 ms transfers", -500, transfers(1 * MS), 60, 12},
        {"500 ppm fast, 2 ms transfers", 500, transfers(2 * MS), 60, 12},
        {"500 ppm slow, 2 ms transfers", -500, transfers(2 * MS), 60, 12},
        // The sawtooth repeats every 50 s: the window spans two teeth after 100 s.
        {"20 ppm fast, 1 ms transfers", 20, transfers(1 * MS), 300, 140},
        {"20 ppm slow, 1 ms transfers", -20, transfers(1 * MS), 300, 140},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double period = 10 * MS / (1 + c.ppm * 1e-6);
        ImuClock clock(10ms);
        const auto stamped = run(clock, arrivals(c.seconds, period, c.delay));
        expect_ordered(stamped);
        expect_on_the_beats(stamped, period, c.settled_after);
        EXPECT_TRUE(clock.state().converged);
        EXPECT_NEAR(clock.state().period_ns, period, 100);
        EXPECT_EQ(clock.state().restarts, 0u);
    }
}

TEST(ImuClock, StampsArrivalsUntilConverged) {
    ImuClock clock(10ms);
    const auto stamped = run(clock, arrivals(20, 10 * MS, uniform(2 * MS)));
    for (const Stamped& s : stamped) {
        const double after = s.arrival.beat - START;
        if (after < ImuClock::CONVERGED_AFTER.count() - 0.01 * MS) {
            ASSERT_FALSE(s.stamp) << "set " << s.arrival.index;
        }
    }
    expect_on_the_beats(stamped, 10 * MS, 12);
    // The arrivals' spread above the line: the delays' 0-2 ms.
    EXPECT_NEAR(clock.state().spread.count(), 1.96 * MS, 0.05 * MS);

    // An IMU 1.5 % off its model is measured, never trusted.
    ImuClock off(10ms);
    for (const Stamped& s : run(off, arrivals(30, 10.15 * MS, uniform(2 * MS))))
        ASSERT_FALSE(s.stamp) << "set " << s.arrival.index;
    EXPECT_FALSE(off.state().converged);
    EXPECT_NEAR(off.state().period_ns, 10.15 * MS, 1 * US);
}

// Sets late by more than half a period (a bus busy for a moment, a frame read without its
// kernel stamp): each keeps its own arrival as stamp, the numbering of the sets after it holds.
TEST(ImuClock, ASetLateByMoreThanHalfAPeriodMovesNoOtherSet) {
    auto delay = uniform(2 * MS);
    const auto late = [delay](std::int64_t k, double beat) {
        return delay(k, beat) + (k == 3000 ? 6 * MS : k == 3500 ? 8 * MS : 0);
    };
    for (const Numbering& number : {Numbering{}, COUNTED}) {
        SCOPED_TRACE(number ? "counted" : "by arrivals");
        ImuClock clock(10ms);
        const auto stamped = run(clock, arrivals(60, 10 * MS, late), number);
        expect_ordered(stamped);
        EXPECT_EQ(clock.state().restarts, 0u);
        std::vector<Stamped> others;
        for (const Stamped& s : stamped)
            if (s.arrival.index != 3000 && s.arrival.index != 3500) others.push_back(s);
        expect_on_the_beats(others, 10 * MS, 12);
    }
}

// The delays' floor drops by 0.3 ms (another adapter's path, a bus less busy): the stamps move
// by at most MAX_STEP a set beyond the period all along, and lie on the new floor once the
// window holds only sets from after the drop (before, its line leans across the two).
TEST(ImuClock, ANewFitMovesTheStampsByBoundedSteps) {
    const double period = 10 * MS / 1.0005;
    auto delay = uniform(2 * MS);
    const auto lower = [delay](std::int64_t k, double beat) {
        return delay(k, beat) - (beat - START >= 40e9 ? 0.3 * MS : 0);
    };
    ImuClock clock(10ms);
    const auto stamped = run(clock, arrivals(180, period, lower));
    expect_ordered(stamped);
    EXPECT_EQ(clock.state().restarts, 0u);
    const double step = static_cast<double>(ImuClock::MAX_STEP.count());
    double widest = 0;
    const Stamped* before = nullptr;
    for (const Stamped& s : stamped) {
        if (s.arrival.beat - START < 12e9 || !s.stamp || *s.stamp == std::round(s.arrival.at)) {
            before = nullptr;  // from the line only, not a set stamped with its own arrival
            continue;
        }
        if (before) widest = std::max(widest, std::abs(*s.stamp - *before->stamp - period));
        before = &s;
    }
    EXPECT_LE(widest, step + 100);  // the step, and the fitted period's own error (10 ppm)
    EXPECT_GT(widest, step / 2);    // the stamps did move over
    std::vector<Stamped> settled;
    for (const Stamped& s : stamped)
        if (s.arrival.beat - START >= 165e9) settled.push_back(s);
    for (Stamped& s : settled) s.arrival.beat -= 0.3 * MS;  // the new floor
    expect_on_the_beats(settled, period, 165);
}

TEST(ImuClock, LostSetsAndAnEarlyOutlierDoNotMoveTheLine) {
    const double period = 10 * MS / 1.0005;
    auto delay = uniform(3 * MS);
    // A set 2 ms before it could have arrived while learning, another once converged.
    const auto with_outliers = [delay](std::int64_t k, double beat) {
        if (k == 300 || k == 3000) return -2 * MS - LEAST;
        return delay(k, beat);
    };
    // One in fifty lost, and a run of 20 (a fault on the bus, shorter than a silence). Told by
    // the arrivals alone, or counted by the receive path: it counts the sets that lost a frame,
    // never saw the run. The first set after the run is then stamped a period after the one
    // before, as if nothing had gone by; the next one puts the count right.
    const auto keep = [](std::int64_t k) { return k % 50 != 49 && (k < 4000 || k >= 4020); };
    const Numbering without_the_run = [](const Arrival& a) {
        return static_cast<std::uint64_t>(a.index + 1 - (a.index >= 4020 ? 20 : 0));
    };
    for (const bool numbered : {false, true}) {
        SCOPED_TRACE(numbered);
        ImuClock clock(10ms);
        const auto stamped = run(clock, arrivals(60, period, with_outliers, keep),
                                 numbered ? without_the_run : Numbering{});
        expect_ordered(stamped);
        bool outlier_seen = false;
        for (const Stamped& s : stamped) {
            if (s.arrival.index != 3000) continue;
            // Never after its own arrival, and its neighbours keep the beat.
            ASSERT_TRUE(s.stamp);
            EXPECT_EQ(*s.stamp, std::round(s.arrival.at));
            outlier_seen = true;
        }
        EXPECT_TRUE(outlier_seen);
        std::vector<Stamped> others;
        for (const Stamped& s : stamped) {
            if (s.arrival.index == 4020 && numbered) {
                EXPECT_NEAR(*s.stamp - (s.arrival.beat + LEAST), -20 * period, 0.1 * MS);
                continue;
            }
            if (s.arrival.index != 3000) others.push_back(s);
        }
        expect_on_the_beats(others, period, 12);
        EXPECT_EQ(clock.state().restarts, 0u);
    }
}

TEST(ImuClock, RestartsAfterASilenceAPhaseJumpAndANewOpening) {
    const double period = 10 * MS;
    auto delay = uniform(2 * MS);
    // A silence of 1 s at 30 s; at 60 s the IMU reboots and its beats move 3.7 ms earlier.
    std::vector<Arrival> sets;
    for (const Arrival& a : arrivals(100, period, delay)) {
        const double after = a.beat - START;
        if (after >= 30e9 && after < 31e9) continue;
        Arrival moved = a;
        if (after >= 60e9) {
            moved.beat -= 3.7 * MS;
            moved.at -= 3.7 * MS;
        }
        sets.push_back(moved);
    }
    ImuClock clock(10ms);
    const auto stamped = run(clock, sets);
    expect_ordered(stamped);
    EXPECT_EQ(clock.state().restarts, 2u);
    std::size_t unstamped_after_silence = 0, unstamped_after_jump = 0;
    for (const Stamped& s : stamped) {
        const double after = s.arrival.beat - START;
        if (after >= 31e9 && after < 40e9 && !s.stamp) ++unstamped_after_silence;
        if (after >= 60.1e9 && after < 69e9 && !s.stamp) ++unstamped_after_jump;
    }
    // The arrival stamps sets again until a new line has converged.
    EXPECT_GT(unstamped_after_silence, 800u);
    EXPECT_GT(unstamped_after_jump, 800u);
    std::vector<Stamped> between, last;
    for (const Stamped& s : stamped) (s.arrival.index < 6000 ? between : last).push_back(s);
    expect_on_the_beats(between, period, 43);
    expect_on_the_beats(last, period, 73);

    // The beats move 4.5 ms later: every set beyond the window's latest.
    std::vector<Arrival> later;
    for (Arrival a : arrivals(40, period, delay)) {
        if (a.beat - START >= 25e9) {
            a.beat += 4.5 * MS;
            a.at += 4.5 * MS;
        }
        later.push_back(a);
    }
    // Counted by the receive path too: the sets come a period apart, not bunched.
    ImuClock moved(10ms), counted(10ms);
    const auto after_later = run(moved, later);
    expect_ordered(after_later);
    EXPECT_EQ(moved.state().restarts, 1u);
    expect_ordered(run(counted, later, COUNTED));
    EXPECT_EQ(counted.state().restarts, 1u);
    std::vector<Stamped> since;
    for (const Stamped& s : after_later)
        if (s.arrival.beat - START >= 37e9) since.push_back(s);
    expect_on_the_beats(since, period, 37);

    // The interface opened again: its sets start a new line at once.
    ImuClock reopened(10ms);
    for (const Arrival& a : arrivals(15, period, delay)) {
        reopened.stamp(SteadyTime{std::chrono::nanoseconds(std::llround(a.at))});
        reopened.refit_if_due();
    }
    ASSERT_TRUE(reopened.state().converged);
    EXPECT_FALSE(reopened.stamp(
        SteadyTime{std::chrono::nanoseconds(std::llround(START + 15e9 + LEAST))}, 1));
    EXPECT_EQ(reopened.state().restarts, 1u);
}

TEST(ImuClock, FollowsAClockThatDrifts) {
    // The IMU's clock slows by 20 ppm in ten minutes, as it warms.
    std::vector<Arrival> sets;
    auto delay = uniform(2 * MS);
    double beat = START;
    for (std::int64_t k = 0; beat - START < 300e9; ++k) {
        const double period = 10 * MS * (1 + 20e-6 * (beat - START) / 600e9);
        sets.push_back({k, beat, beat + LEAST + delay(k, beat)});
        beat += period;
    }
    ImuClock clock(10ms);
    const auto stamped = run(clock, sets);
    expect_ordered(stamped);
    double worst = 0;
    for (const Stamped& s : stamped) {
        if (s.arrival.beat - START < 12e9) continue;
        ASSERT_TRUE(s.stamp);
        worst = std::max(worst, std::abs(*s.stamp - (s.arrival.beat + LEAST)));
    }
    EXPECT_LE(worst, 0.1 * MS);
}

// A host that takes the sets late for a second, every 20 or 50 ms (each time those that came
// meanwhile, microseconds apart), as a stalled guest does: counted by the receive path, the
// sets keep their beats on the line all along. No restart, no two stamps closer than half a
// period, every stamp within 0.1 ms of its beat plus the least delay.
TEST(ImuClock, SetsTakenLateAndBunchedKeepTheirBeats) {
    const double period = 10 * MS;
    for (const double wake : {20 * MS, 50 * MS}) {
        SCOPED_TRACE(wake / MS);
        std::vector<Arrival> sets = arrivals(60, period, uniform(2 * MS));
        double before = 0;
        for (Arrival& a : sets) {
            const double after = a.beat - START;
            if (after >= 40e9 && after < 41e9)
                a.at = std::max(before + 20 * US,
                                START + 40e9 + std::ceil((a.at - START - 40e9) / wake) * wake);
            before = a.at;
        }
        ImuClock clock(10ms);
        const auto stamped = run(clock, sets, COUNTED);
        expect_ordered(stamped);
        EXPECT_EQ(clock.state().restarts, 0u);
        expect_on_the_beats(stamped, period, 12);
        double last = 0;
        for (const Stamped& s : stamped) {
            if (s.arrival.beat - START < 12e9) continue;
            const double stamp = s.stamp.value_or(s.arrival.at);
            EXPECT_GT(stamp - last, period / 2) << "set " << s.arrival.index;
            last = stamp;
        }
    }
}

}  // namespace
}  // namespace tavix
