#include "task/snapshot_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support/manual_clock.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {
const SteadyTime FIRST = SteadyTime() + 100s;
}

// Before the publishing task starts there is no cut: nothing is past one, nothing to pause
// for. Then each tick's snapshot opens the next cut (one period on while unlocked), and the
// reader pauses until the first fixed cut after now.
TEST(SnapshotGate, CutsOpenOneTickAfterAnother) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    EXPECT_FALSE(gate.next_cut_after(FIRST));
    EXPECT_FALSE(gate.past_the_cut(FIRST + 1h));
    EXPECT_FALSE(gate.any_snapshot_taken());
    gate.start(FIRST, 10ms, 30ms);
    EXPECT_EQ(gate.open_cut(), FIRST);
    EXPECT_FALSE(gate.past_the_cut(FIRST));
    EXPECT_TRUE(gate.past_the_cut(FIRST + 1ns));
    EXPECT_EQ(gate.next_cut_after(FIRST - 1ms), FIRST);
    EXPECT_EQ(gate.next_cut_after(FIRST), FIRST + 10ms);  // strictly after
    EXPECT_FALSE(gate.next_cut_after(FIRST + 10ms));      // not fixed yet: the tick is late

    gate.snapshot_taken(false);  // the extra snapshot at the start opens nothing
    EXPECT_TRUE(gate.any_snapshot_taken());
    EXPECT_EQ(gate.open_cut(), FIRST);
    const TickPhase::State state = gate.snapshot_taken(true);
    EXPECT_FALSE(state.locked);
    EXPECT_EQ(gate.open_cut(), FIRST + 10ms);
    EXPECT_FALSE(gate.past_the_cut(FIRST + 10ms));
    EXPECT_EQ(gate.next_cut_after(FIRST + 10ms), FIRST + 20ms);
}

// The tick's wait for the drain: no wait once drained past the cut, or while the reader is
// parked on a silent bus or reopening; otherwise at most half a period.
TEST(SnapshotGate, TickWaitsForTheDrainAtMostHalfAPeriod) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    gate.start(FIRST, 10ms, 30ms);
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

// A frame that arrived after the open cut is held: the reader sleeps until the following cut
// (the tick runs meanwhile, without waiting for it) and goes on once the snapshot is taken. A
// tick that never comes lets it go after the hold limit, and no later frame waits until a
// snapshot is taken.
TEST(SnapshotGate, FramePastTheCutWaitsForItsTicksSnapshot) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    EXPECT_TRUE(gate.hold_until_taken(FIRST, {}));  // not started: nothing to wait for
    const auto start = clock.now();
    gate.start(start, 10ms, 30ms);
    gate.snapshot_taken(true);  // open: start + 10 ms; following: start + 20 ms
    clock.advance(10ms + 200us);

    std::jthread tick([&] {
        clock.wait_for_deadline(start + 20ms);  // the reader sleeps until the following cut
        // The reader has read up to its frame: the tick does not wait.
        EXPECT_EQ(gate.wait_for_drain({}), SnapshotGate::Drain::Ready);
        gate.snapshot_taken(true);
        clock.jump(20ms - 10ms - 200us);
    });
    EXPECT_TRUE(gate.hold_until_taken(start + 10ms + 100us, {}));
    tick.join();
    EXPECT_EQ(clock.now(), start + 20ms);

    // Open: start + 20 ms, following: start + 30 ms. The tick never comes.
    std::jthread never([&] {
        clock.wait_for_deadline(start + 30ms);
        clock.advance(10ms);
        clock.wait_for_sleep();
        clock.advance(29ms);  // within the hold limit: still waiting
        clock.jump(1ms);
    });
    EXPECT_FALSE(gate.hold_until_taken(start + 20ms + 100us, {}));
    never.join();
    EXPECT_TRUE(gate.hold_until_taken(start + 20ms + 200us, {}));  // no wait after a give-up
    gate.snapshot_taken(true);
    EXPECT_FALSE(gate.past_the_cut(start + 30ms));
}
