#include "task/snapshot_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support/manual_clock.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {
const TaskClock::time_point FIRST = TaskClock::time_point() + 100s;
}

TEST(SnapshotGate, NextCutAfterAGivenTime) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    EXPECT_FALSE(gate.next_cut_after(FIRST));  // the publishing task has not started
    gate.start(FIRST, 10ms, 1ms, 30ms);
    struct Case {
        std::chrono::microseconds after_first;
        std::chrono::microseconds next_cut;
    };
    const Case cases[] = {
        {-500ms, -1ms},  // before the first cut: the first
        {-1ms, 9ms},     // at a cut: the one after
        {0ms, 9ms},     {3ms, 9ms}, {8999us, 9ms}, {9ms, 19ms}, {12345ms, 12349ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gate.next_cut_after(FIRST + c.after_first), FIRST + c.next_cut)
            << c.after_first.count();
}

// The tick's wait for the drain: no wait once drained past the cut, while the reader is parked
// on a silent bus, or while it holds a frame for a snapshot; otherwise at most half a period.
TEST(SnapshotGate, TickWaitsForTheDrainAtMostHalfAPeriod) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    gate.start(FIRST, 10ms, 1ms, 30ms);
    const std::stop_token none;

    gate.drained_through(FIRST - 1ms);
    EXPECT_EQ(gate.wait_for_drain(FIRST, none), SnapshotGate::Drain::Ready);
    gate.set_parked(true);
    EXPECT_EQ(gate.wait_for_drain(FIRST + 10ms, none), SnapshotGate::Drain::Ready);
    gate.set_parked(false);

    // Drained late, within the bound.
    std::jthread late([&] {
        clock.wait_for_sleep();
        clock.jump(4ms);
        gate.drained_through(FIRST + 9ms);
    });
    EXPECT_EQ(gate.wait_for_drain(FIRST + 10ms, none), SnapshotGate::Drain::Waited);
    late.join();

    // Never drained: given up once half a period has passed on the clock.
    std::jthread never([&] {
        clock.wait_for_sleep();
        clock.advance(4ms);
        clock.jump(1ms);
    });
    const auto before = clock.now();
    EXPECT_EQ(gate.wait_for_drain(FIRST + 20ms, none), SnapshotGate::Drain::GivenUp);
    EXPECT_EQ(clock.now() - before, 5ms);
}

// A held frame asks for a snapshot: the publishing task's sleep ends at once; a wait that runs
// past the hold limit is given up, and no later one waits until a snapshot is taken.
TEST(SnapshotGate, AskedSnapshotWakesThePublisherAndGivesUpAfterAPeriod) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::Skipped);  // nobody to ask yet
    gate.start(clock.now(), 10ms, 1ms, 30ms);

    std::jthread publisher([&](std::stop_token stop) {
        while (gate.sleep_until_tick(clock.now() + 1h, stop) == SnapshotGate::Wake::SnapshotAsked)
            gate.snapshot_taken(std::nullopt);
    });
    EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::Taken);
    EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::Taken);
    publisher.request_stop();
    publisher.join();

    std::jthread waits_out([&] {
        clock.wait_for_sleep();
        clock.advance(29ms);  // within the limit: still waiting
        clock.jump(1ms);
    });
    EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::GivenUp);
    waits_out.join();
    EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::Skipped);
    gate.snapshot_taken(std::nullopt);
    std::jthread answers([&] {
        clock.wait_for_sleep();
        gate.snapshot_taken(std::nullopt);
    });
    EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::Taken);
}

// A frame that arrived after a cut waits for that tick's snapshot (and lets the tick go on);
// one from before the cut, or after a snapshot already taken, does not.
TEST(SnapshotGate, FrameAfterACutWaitsForItsTicksSnapshot) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    EXPECT_TRUE(gate.wait_for_the_tick_before(FIRST, {}));  // not started: nothing to wait for
    gate.start(FIRST, 10ms, 1ms, 30ms);
    gate.snapshot_taken(FIRST);
    EXPECT_TRUE(gate.wait_for_the_tick_before(FIRST + 8ms, {}));  // before the next cut

    std::jthread tick([&] {
        clock.wait_for_sleep();
        // The reader has read up to its frame: the tick does not wait.
        EXPECT_EQ(gate.wait_for_drain(FIRST + 10ms, {}), SnapshotGate::Drain::Ready);
        gate.snapshot_taken(FIRST + 10ms);
    });
    EXPECT_TRUE(gate.wait_for_the_tick_before(FIRST + 9500us, {}));
    tick.join();

    std::jthread never([&] {
        clock.wait_for_sleep();
        clock.jump(30ms);
    });
    EXPECT_FALSE(gate.wait_for_the_tick_before(FIRST + 19500us, {}));  // the tick never came
}

// Asked snapshots come from a budget that each tick's snapshot refills by one: a burst of
// bunched sets is served, an IMU faster than the ticks gets one extra message per tick.
TEST(SnapshotGate, AskedSnapshotsComeFromABudgetEachTickRefills) {
    test::ManualClock clock;
    SnapshotGate gate(clock);
    gate.start(FIRST, 10ms, 1ms, 30ms);
    std::jthread publisher([&](std::stop_token stop) {
        while (gate.sleep_until_tick(clock.now() + 1h, stop) == SnapshotGate::Wake::SnapshotAsked)
            gate.snapshot_taken(std::nullopt);
    });
    for (int i = 0; i < SnapshotGate::ASK_BUDGET; ++i)
        EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::Taken) << i;
    EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::Refused);
    gate.snapshot_taken(FIRST + 10ms);
    EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::Taken);
    EXPECT_EQ(gate.ask_for_snapshot({}), SnapshotGate::Hold::Refused);
    publisher.request_stop();
}
