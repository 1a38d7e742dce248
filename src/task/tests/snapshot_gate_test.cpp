#include "task/snapshot_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support/manual_clock.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {
const SteadyTime FIRST = SteadyTime() + 100s;
}

// Before the publishing task starts there is no cut: nothing to pause for. Then each tick's
// snapshot opens the next cut (one period on while unlocked), and the reader pauses until the first
// fixed cut after now.
TEST(SnapshotGate, CutsOpenOneTickAfterAnother) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    EXPECT_FALSE(gate.next_cut_after(FIRST));
    EXPECT_FALSE(gate.any_snapshot_taken());
    gate.start(FIRST, 10ms);
    EXPECT_EQ(gate.open_cut(), FIRST);
    EXPECT_EQ(gate.next_cut_after(FIRST - 1ms), FIRST);
    EXPECT_EQ(gate.next_cut_after(FIRST), FIRST + 10ms);  // strictly after
    EXPECT_FALSE(gate.next_cut_after(FIRST + 10ms));      // not fixed yet: the tick is late

    gate.snapshot_taken(false);  // the extra snapshot at the start opens nothing
    EXPECT_TRUE(gate.any_snapshot_taken());
    EXPECT_EQ(gate.open_cut(), FIRST);
    const TickPhase::State state = gate.snapshot_taken(true);
    EXPECT_FALSE(state.locked);
    EXPECT_EQ(gate.open_cut(), FIRST + 10ms);
    EXPECT_EQ(gate.next_cut_after(FIRST + 10ms), FIRST + 20ms);
}

// The tick's wait for the drain: no wait once drained past the cut, or while the reader is
// parked on a silent bus or reopening; otherwise at most half a period.
TEST(SnapshotGate, TickWaitsForTheDrainAtMostHalfAPeriod) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    gate.start(FIRST, 10ms);
    const std::stop_token none;

    gate.drained_through(FIRST);
    EXPECT_EQ(gate.wait_for_drain(none), SnapshotGate::Drain::Ready);
    gate.snapshot_taken(true);  // open: FIRST + 10 ms
    gate.set_parked(true);
    EXPECT_EQ(gate.wait_for_drain(none), SnapshotGate::Drain::Ready);
    gate.set_parked(false);

    // Drained late, within the bound.
    std::jthread late([&] {
        clock.wait_for_sleep();
        clock.jump(4ms);
        gate.drained_through(FIRST + 10ms);
    });
    EXPECT_EQ(gate.wait_for_drain(none), SnapshotGate::Drain::Waited);
    late.join();
    gate.snapshot_taken(true);  // open: FIRST + 20 ms

    // Never drained: given up once half a period has passed on the clock.
    std::jthread never([&] {
        clock.wait_for_sleep();
        clock.advance(4ms);
        clock.jump(1ms);
    });
    const auto before = clock.now();
    EXPECT_EQ(gate.wait_for_drain(none), SnapshotGate::Drain::GivenUp);
    EXPECT_EQ(clock.now() - before, 5ms);
}
