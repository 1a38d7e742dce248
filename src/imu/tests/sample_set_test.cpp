#include "imu/sample_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imu/frame_decoding.h"

using namespace tavix;
using namespace std::chrono_literals;
using can_types::CanData;
using can_types::CanMessage;

namespace {
const SteadyTime T0{std::chrono::seconds(5)};
constexpr std::chrono::nanoseconds PERIOD = 10ms;
constexpr auto BURST = 100us;  // frames of a set sent as a burst
const ImuId ID{0x0B, 1, 1};

// Set n's frame of `code`: every value the record takes from it is n (0xB2 and 0xB3 in raw
// counts, 0xB4 and 0xB5 as floats).
CanMessage member(std::uint8_t code, int n) {
    if (code == 0xB4 || code == 0xB5) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(n));
        const auto b = [bits](int i) { return static_cast<std::uint8_t>(bits >> (8 * i)); };
        return CanMessage{{0x0B, 0x01, 0x01, code},
                          CanData{b(0), b(1), b(2), b(3), b(0), b(1), b(2), b(3)}};
    }
    const auto lo = static_cast<std::uint8_t>(n), hi = static_cast<std::uint8_t>(n >> 8);
    return CanMessage{{0x0B, 0x01, 0x01, code}, CanData{lo, hi, lo, hi, lo, hi, 0, 0}};
}

// "125" -> bit i for 0xB1 + i.
std::uint8_t mask_of(const std::string& digits) {
    std::uint8_t mask = 0;
    for (const char d : digits) mask |= static_cast<std::uint8_t>(1u << (d - '1'));
    return mask;
}

// The set whose values a queued sample holds in the fields of `codes`, or -1 when they come
// from more than one set.
int set_of(const ImuSample& s, std::uint8_t codes) {
    std::vector<double> values;
    const auto rate = [](double v) { return std::round(v / std::numbers::pi * 18000); };
    if (codes & mask_of("2"))
        for (const double v : {s.angular_velocity.x, s.angular_velocity.y, s.angular_velocity.z})
            values.push_back(rate(v));
    if (codes & mask_of("3"))
        for (const double v :
             {s.linear_acceleration.x, s.linear_acceleration.y, s.linear_acceleration.z})
            values.push_back(std::round(v * 100));
    if (codes & mask_of("4")) values.insert(values.end(), {s.orientation.w, s.orientation.x});
    if (codes & mask_of("5")) values.insert(values.end(), {s.orientation.y, s.orientation.z});
    if (values.empty() || std::count(values.begin(), values.end(), values[0]) != std::ssize(values))
        return -1;
    return static_cast<int>(values[0]);
}

RealTime stamp_at(SteadyTime at) {
    return RealTime(at.time_since_epoch());
}

// The receive path as the receive loop drives it, on one record, with a publishing task that
// takes every queued sample at once: keeps every sample taken, counts the partial sets dropped
// and any step that moved `last_rx` back.
struct Receiver {
    explicit Receiver(std::chrono::nanoseconds tick = PERIOD) : set(tick) {}

    Received receive(std::uint8_t code, int n, SteadyTime at) {
        set.note_frames_dropped(frames_dropped);
        return note(receive_frame(set, ID, can_types::to_frame(member(code, n)), at, stamp_at(at),
                                  [&](auto&& step) { return step(d); }));
    }
    Received note_restart() { return note(set.restart(d)); }
    // Everything up to `at` read, nothing more in the queue.
    Received read_through(SteadyTime at) {
        return note(close_stale_set(set, at, [&](auto&& step) { return step(d); }));
    }
    // The sets taken, oldest first, by their values in the fields of `codes` (-1: mixed).
    std::vector<int> sets(std::uint8_t codes) const {
        std::vector<int> out;
        for (const ImuSample& s : taken)
            if (!s.frames) out.push_back(set_of(s, codes));
        return out;
    }

    SampleSet set;
    ImuDevice d = new_imu_device(1, 1, "f");
    std::vector<ImuSample> taken;
    int incomplete = 0;
    std::uint32_t frames_dropped = 0;
    bool last_rx_went_back = false;

  private:
    Received note(const Received& got) {
        incomplete += got.incomplete;
        if (d.last_rx && last_rx_seen && *d.last_rx < *last_rx_seen) last_rx_went_back = true;
        if (d.last_rx) last_rx_seen = d.last_rx;
        for (std::size_t k = 0; k < d.completed.size(); ++k) taken.push_back(d.completed[k]);
        d.completed.clear();
        return got;
    }
    std::optional<SteadyTime> last_rx_seen;
};

// One frame sent: its code, its set, when it arrives.
struct Sent {
    std::uint8_t code;
    int n;
    SteadyTime at;
};

// Sets `from` to `to` of an IMU sending `codes` (one digit each, 1 = 0xB1) in that order, each
// set's frames `spacing` apart from the start of its period, the first period at `begin`.
std::vector<Sent> stream(const std::string& codes, int from, int to,
                         std::chrono::nanoseconds period, std::chrono::nanoseconds spacing,
                         SteadyTime begin = T0) {
    std::vector<Sent> out;
    for (int n = from; n <= to; ++n)
        for (std::size_t j = 0; j < codes.size(); ++j)
            out.push_back({static_cast<std::uint8_t>(0xB0 + (codes[j] - '0')), n,
                           begin + period * (n - from) + spacing * static_cast<int>(j)});
    return out;
}

std::vector<Sent> operator+(std::vector<Sent> a, const std::vector<Sent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int> numbers(int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; ++n) out.push_back(n);
    return out;
}

std::vector<int> except(std::vector<int> all, const std::vector<int>& gone) {
    std::erase_if(all, [&](int n) { return std::find(gone.begin(), gone.end(), n) != gone.end(); });
    return all;
}
}  // namespace

// Streams of every kind through the receive path, on a manual clock (the frames' arrival
// times). Each row: the sets taken whole (none mixed, none twice, in order: exactly those the
// row names, so the sets lost are exactly those it leaves out), and how the frames are taken at
// the end.
TEST(SampleSet, EveryStreamItsSetsWholeAndOnce) {
    constexpr auto MS = 1ms;
    // A sender stalled in the middle of every seventh set: its last four frames 6.5 to 9.5 ms
    // after the first, the next set's first 0.5 ms after them.
    std::vector<Sent> stalled = stream("12345", 1, 60, PERIOD, MS);
    for (Sent& s : stalled)
        if (s.n % 7 == 3 && s.code != 0xB1) s.at += 5500us;
    // B1 B2 B3 of set 20 with B4 B5 of set 21: a boundary lost.
    std::vector<Sent> boundary = stream("12345", 1, 40, PERIOD, MS);
    std::erase_if(boundary, [](const Sent& s) {
        return (s.n == 20 && s.code >= 0xB4) || (s.n == 21 && s.code <= 0xB3);
    });
    // A stray 0xB1 between sets 100 and 101 of an IMU that never sends it.
    std::vector<Sent> stray = stream("2345", 1, 200, PERIOD, BURST);
    stray.insert(stray.begin() + 400, Sent{0xB1, 100, T0 + PERIOD * 99 + 5ms});
    // Frames lost now and then: 0xB3 of set 30, 0xB1 and 0xB2 of set 45.
    std::vector<Sent> lossy = stream("12345", 1, 60, PERIOD, MS);
    std::erase_if(lossy, [](const Sent& s) {
        return (s.n == 30 && s.code == 0xB3) || (s.n == 45 && s.code <= 0xB2);
    });
    std::vector<Sent> mid_set = stream("12345", 1, 30, PERIOD, MS);
    mid_set.erase(mid_set.begin(), mid_set.begin() + 2);
    const SteadyTime later = T0 + 10s;

    struct Row {
        const char* name;
        std::vector<Sent> sent;
        std::vector<int> whole;  // the sets taken
        std::string codes;       // those each taken set holds the values of
        SampleSet::Mode mode = SampleSet::Mode::Sets;
    };
    const Row rows[] = {
        {"the model's rate, a burst", stream("12345", 1, 50, PERIOD, BURST), numbers(1, 50),
         "2345"},
        {"the model's rate, frames 1 ms apart", stream("12345", 1, 50, PERIOD, MS), numbers(1, 50),
         "2345"},
        {"10 sets a second", stream("12345", 1, 30, 100ms, MS), numbers(1, 30), "2345"},
        {"20 sets a second, three codes", stream("234", 1, 40, 50ms, MS), numbers(1, 40), "234"},
        {"one code a set, every 50 ms", stream("2", 1, 40, 50ms, 0ms), numbers(1, 40), "2"},
        {"400 sets a second", stream("12345", 1, 200, 2500us, 200us), numbers(1, 200), "2345"},
        {"1 set a second", stream("12345", 1, 8, 1s, MS), numbers(1, 8), "2345"},
        {"a sender stalled for 9 ms in a set", stalled, numbers(1, 60), "2345"},
        {"frames lost", lossy, except(numbers(1, 60), {30, 45}), "2345"},
        {"a boundary lost", boundary, except(numbers(1, 40), {20, 21}), "2345"},
        {"the IMU reboots into another order",
         stream("12345", 1, 40, PERIOD, MS) + stream("34512", 41, 80, PERIOD, 1500us, later),
         numbers(1, 80), "2345"},
        {"0xB1 stops",
         stream("12345", 1, 100, PERIOD, MS) +
             stream("2345", 101, 400, PERIOD, MS, T0 + PERIOD * 100),
         numbers(1, 400), "2345"},
        {"0xB4 appears",
         stream("1235", 1, 50, PERIOD, MS) + stream("12354", 51, 100, PERIOD, MS, T0 + PERIOD * 50),
         numbers(1, 100), "235"},
        {"a stray code", stray, numbers(1, 200), "2345"},
        {"the start in the middle of a set", mid_set, numbers(2, 30), "2345"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Receiver r;
        for (const Sent& s : row.sent) r.receive(s.code, s.n, s.at);
        r.read_through(row.sent.back().at + 2s);
        const std::vector<int> sets = r.sets(mask_of(row.codes));
        EXPECT_EQ(sets, row.whole);
        std::vector<int> lost, extra;
        std::set_difference(row.whole.begin(), row.whole.end(), sets.begin(), sets.end(),
                            std::back_inserter(lost));
        std::set_difference(sets.begin(), sets.end(), row.whole.begin(), row.whole.end(),
                            std::back_inserter(extra));
        EXPECT_TRUE(lost.empty() && extra.empty()) << "lost " << testing::PrintToString(lost)
                                                   << ", extra " << testing::PrintToString(extra);
        // Each set with its own frames' time and stamp: the last of those it was taken with.
        for (const ImuSample& sample : r.taken) {
            const int n = set_of(sample, mask_of(row.codes));
            SteadyTime last{};
            bool one_of_its_own = false;
            for (const Sent& s : row.sent) {
                if (s.n != n) continue;
                if (mask_of(row.codes) & (1u << (s.code - 0xB1))) last = std::max(last, s.at);
                one_of_its_own = one_of_its_own || s.at == sample.completed_at;
            }
            EXPECT_TRUE(one_of_its_own && sample.completed_at >= last) << n;
            EXPECT_EQ(sample.completed_stamp, stamp_at(sample.completed_at)) << n;
        }
        EXPECT_EQ(r.set.mode(), row.mode);
        EXPECT_FALSE(r.last_rx_went_back);
        EXPECT_EQ(r.d.last_rx, row.sent.back().at);
    }
}

// What the rows above count as lost is counted: each partial set once, with the codes it
// lacked; a set stretched past its slots whose next set began late, or while the system dropped
// frames, is dropped too; one followed by silence as well.
TEST(SampleSet, PartialAndUntoldSetsAreDroppedAndCounted) {
    struct Case {
        const char* name;
        std::function<void(std::vector<Sent>&)> change;
        std::uint32_t drops_at_set_10 = 0;  // the system drops a frame elsewhere during set 10
        std::vector<int> lost;
        std::string missing;
    };
    const Case cases[] = {
        {"0xB3 lost",
         [](auto& v) { std::erase_if(v, [](auto& s) { return s.n == 10 && s.code == 0xB3; }); },
         0,
         {10},
         "3"},
        {"0xB1 lost: never needed",
         [](auto& v) { std::erase_if(v, [](auto& s) { return s.n == 10 && s.code == 0xB1; }); },
         0,
         {},
         ""},
        {"stretched, the next set on time",
         [](auto& v) {
             for (auto& s : v)
                 if (s.n == 10 && s.code > 0xB1) s.at += 5500us;
         },
         0,
         {},
         ""},
        {"stretched while the system dropped a frame",
         [](auto& v) {
             for (auto& s : v)
                 if (s.n == 10 && s.code > 0xB1) s.at += 5500us;
         },
         1,
         {10},
         ""},
        {"stretched, the next set's first frame half a period late",
         [](auto& v) {
             for (auto& s : v) {
                 if (s.n == 10 && s.code > 0xB1) s.at += 5500us;
                 if (s.n == 11) s.at += 5ms;
             }
         },
         0,
         {10},
         ""},
        {"stretched, then silence",
         [](auto& v) {
             std::erase_if(v, [](auto& s) { return s.n > 10; });
             for (auto& s : v)
                 if (s.n == 10 && s.code > 0xB1) s.at += 5500us;
         },
         0,
         {10},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sent> sent = stream("12345", 1, 20, PERIOD, 1ms);
        c.change(sent);
        Receiver r;
        for (const Sent& s : sent) {
            r.frames_dropped = s.n == 10 && s.code == 0xB4 ? c.drops_at_set_10 : r.frames_dropped;
            r.receive(s.code, s.n, s.at);
        }
        r.read_through(sent.back().at + 1s);
        const int last = sent.back().n;
        EXPECT_EQ(r.sets(mask_of("2345")), except(numbers(1, last), c.lost));
        EXPECT_EQ(r.incomplete, std::ssize(c.lost));
        // Each whole set carries its place among the sets closed, whole or not (here its own
        // number), but the first one taken, and the first whole one after the system dropped
        // a frame: 0, unknown.
        for (const ImuSample& s : r.taken) {
            const int n = set_of(s, mask_of("2345"));
            const bool unsure = n == 1 || (c.drops_at_set_10 != 0 && n == 11);
            EXPECT_EQ(s.number, unsure ? 0u : std::uint64_t(n)) << n;
        }
        if (!c.missing.empty()) {
            EXPECT_EQ(r.set.missing_codes(), mask_of(c.missing));
        }
    }
}

// Streams without a regular order, or with their frames further apart than a tick, go into the
// record frame by frame: each frame's values are queued as it comes (a tick publishes the
// newest), and the record holds the newest of each field. Frames sent by hand 20 to 60 ms apart
// give one sample per frame once the node has given up learning (within LEARN_WITHIN of the
// first); an IMU whose order holds again for REGULAR_FOR brings its sets back.
TEST(SampleSet, FramesWithoutARegularOrderGoOutAsTheyCome) {
    Receiver r;
    SteadyTime at = T0;
    std::vector<SteadyTime> arrivals;
    std::uint32_t seed = 7;
    for (int k = 0; k < 120; ++k) {
        seed = seed * 1103515245u + 12345u;
        at += std::chrono::milliseconds(20 + (seed >> 16) % 41);
        const auto code = static_cast<std::uint8_t>(0xB2 + k % 3);
        r.receive(code, k, at);
        arrivals.push_back(at);
    }
    EXPECT_EQ(r.set.mode(), SampleSet::Mode::Frames);
    // Three codes whose gaps are all longer than a tick: learned or not, never a set.
    EXPECT_EQ(r.set.why_frames(), SampleSet::Why::FramesFarApart);
    ASSERT_FALSE(r.taken.empty());
    EXPECT_LE(r.taken.front().completed_at - T0, SampleSet::LEARN_WITHIN + 60ms);
    // From the first sample on, one per frame, each with its frame's time.
    std::vector<SteadyTime> sampled;
    for (const ImuSample& s : r.taken) {
        EXPECT_TRUE(s.frames);
        sampled.push_back(s.completed_at);
    }
    EXPECT_EQ(sampled,
              std::vector<SteadyTime>(std::find(arrivals.begin(), arrivals.end(), sampled.front()),
                                      arrivals.end()));
    EXPECT_EQ(r.sets(mask_of("2")), std::vector<int>{});  // no set among them
    EXPECT_EQ(r.d.angular_velocity.x, 117 / 18000.0 * std::numbers::pi);
    EXPECT_EQ(r.d.linear_acceleration.x, 1.18);
    EXPECT_EQ(r.incomplete, 0);

    // The same node, then a regular IMU: its sets come back within REGULAR_FOR and a little.
    const SteadyTime begin = at + PERIOD;
    for (const Sent& s : stream("12345", 1000, 1400, PERIOD, BURST, begin))
        r.receive(s.code, s.n, s.at);
    EXPECT_EQ(r.set.mode(), SampleSet::Mode::Sets);
    const std::vector<int> sets = r.sets(mask_of("2345"));
    ASSERT_FALSE(sets.empty());
    EXPECT_LE(sets.front(), 1000 + 250);
    EXPECT_EQ(sets, numbers(sets.front(), 1400));

    // A regular IMU whose frames lie further apart than a tick: frames as they come.
    Receiver spread;
    for (const Sent& s : stream("234", 1, 20, 100ms, 30ms)) spread.receive(s.code, s.n, s.at);
    EXPECT_EQ(spread.set.mode(), SampleSet::Mode::Frames);
    EXPECT_EQ(spread.set.why_frames(), SampleSet::Why::FramesFarApart);
    EXPECT_EQ(spread.taken.back().completed_at, T0 + 100ms * 19 + 60ms);
}

// A silence, or a new opening of the interface, starts learning afresh: what was gathered is
// closed, and the sets after it are gathered by the order they show.
TEST(SampleSet, LearnsAfreshAfterASilenceOrANewOpening) {
    Receiver r;
    for (const Sent& s : stream("12345", 1, 20, PERIOD, BURST)) r.receive(s.code, s.n, s.at);
    ASSERT_TRUE(r.set.learned());
    EXPECT_EQ(r.set.set_period(), PERIOD);
    r.d.completed.clear();
    r.note_restart();
    EXPECT_FALSE(r.set.learned());
    EXPECT_EQ(r.set.mode(), SampleSet::Mode::Learning);
    // Back in another order, at another rate. The sets kept while it is learned go out held
    // (beside the ticks' allowance), those after not.
    for (const Sent& s : stream("45123", 21, 40, 20ms, BURST, T0 + 1s))
        r.receive(s.code, s.n, s.at);
    EXPECT_EQ(r.sets(mask_of("2345")), numbers(1, 40));
    std::vector<int> held;
    for (const ImuSample& sample : r.taken)
        if (sample.held) held.push_back(set_of(sample, mask_of("2345")));
    EXPECT_EQ(held, (std::vector<int>{1, 2, 3, 21, 22, 23}));
    // Counted one by one from the second whole set of each learning: the count cannot say what
    // went by before the first.
    std::uint64_t before = 0;
    for (const ImuSample& sample : r.taken) {
        const int n = set_of(sample, mask_of("2345"));
        EXPECT_EQ(sample.number == 0, n == 1 || n == 21) << n;
        if (sample.number != 0 && before != 0) EXPECT_EQ(sample.number, before + 1) << n;
        before = sample.number;
    }
    EXPECT_EQ(r.set.set_period(), 20ms);
    EXPECT_EQ(r.set.expected_codes(), mask_of("12345"));
}

// Only the identified IMU's extended frames count; a set's frames leave the values alone until
// the set is whole (only `last_rx` moves at once), other frames go in at once; a full queue
// drops its oldest set, but values of frames that newer ones supersede are no loss.
TEST(ReceiveFrame, OnlyTheImusFramesAndWholeSets) {
    struct Case {
        const char* what;
        canid_t can_id;
        bool ours;
    };
    const Case cases[] = {
        {"ours", 0x0B0101B6u | CAN_EFF_FLAG, true},
        {"other number", 0x0B0102B6u | CAN_EFF_FLAG, false},
        {"other type", 0x0B0201B6u | CAN_EFF_FLAG, false},
        {"other class", 0x0C0101B6u | CAN_EFF_FLAG, false},
        {"standard frame", 0x0B6u, false},
    };
    for (const auto& c : cases) {
        ImuDevice d = new_imu_device(1, 1, "f");
        SampleSet set(PERIOD);
        can_frame f{};
        f.can_id = c.can_id;
        f.can_dlc = 7;
        const Received got =
            receive_frame(set, ID, f, T0, {}, [&](auto&& step) { return step(d); });
        EXPECT_EQ(got.ours, c.ours) << c.what;
        EXPECT_FALSE(got.member) << c.what;
        EXPECT_EQ(d.mag_raw.has_value(), c.ours) << c.what;
        EXPECT_EQ(d.last_rx.has_value(), c.ours) << c.what;
    }
    for (std::uint8_t code : {0xB0, 0xB6, 0xB7, 0x03})
        EXPECT_FALSE(SampleSet::is_member(member(code, 1))) << int(code);

    ImuDevice d = new_imu_device(1, 1, "f");
    SampleSet set(PERIOD);
    const auto receive = [&](const Sent& s) {
        return receive_frame(set, ID, can_types::to_frame(member(s.code, s.n)), s.at,
                             stamp_at(s.at), [&](auto&& step) { return step(d); });
    };
    for (const Sent& s : stream("12345", 1, 3, PERIOD, BURST)) {
        const Received got = receive(s);
        EXPECT_TRUE(got.ours && got.member && got.complete == 0 && got.incomplete == 0);
        EXPECT_FALSE(d.new_data);  // learning: kept, not applied
        EXPECT_EQ(d.last_rx, s.at);
    }
    Received got;
    for (const Sent& s : stream("12345", 4, 4, PERIOD, BURST, T0 + 3 * PERIOD)) got = receive(s);
    EXPECT_TRUE(set.learned());
    EXPECT_EQ(d.completed.size(), 4u);  // the kept sets, and the one that taught the order
    EXPECT_EQ(d.angular_velocity.x, 4 / 18000.0 * std::numbers::pi);
    // Sets nobody takes fill the queue; the one after drops the oldest.
    int n = 5;
    for (; n <= int(SampleQueue::CAPACITY); ++n)
        for (const Sent& s : stream("12345", n, n, PERIOD, BURST, T0 + (n - 1) * PERIOD))
            EXPECT_EQ(receive(s).pushed_out, 0) << n;
    for (const Sent& s : stream("12345", n, n, PERIOD, BURST, T0 + (n - 1) * PERIOD))
        got = receive(s);
    EXPECT_TRUE(got.complete == 1 && got.pushed_out == 1);
    EXPECT_EQ(d.completed.size(), SampleQueue::CAPACITY);
    EXPECT_EQ(set_of(d.completed[0], mask_of("2345")), 2);

    SampleQueue frames;
    ImuSample values;
    values.frames = true;
    for (int k = 0; k <= int(SampleQueue::CAPACITY); ++k) EXPECT_FALSE(frames.push(values)) << k;
}

// Sets that keep losing one code or another, none of them for long: no whole set for 2 s, and
// the frames go out as they come. A code of the order not sent for two periods is named
// meanwhile.
TEST(SampleSet, NoWholeSetForTwoSecondsGoesOverToFrames) {
    Receiver r;
    for (const Sent& s : stream("12345", 1, 10, PERIOD, BURST)) r.receive(s.code, s.n, s.at);
    ASSERT_EQ(r.set.mode(), SampleSet::Mode::Sets);
    std::vector<Sent> lossy = stream("12345", 11, 260, PERIOD, BURST, T0 + 10 * PERIOD);
    std::erase_if(lossy, [](const Sent& s) { return s.code == 0xB2 + s.n % 4; });
    for (const Sent& s : lossy) r.receive(s.code, s.n, s.at);
    EXPECT_EQ(r.set.mode(), SampleSet::Mode::Frames);
    EXPECT_EQ(r.set.why_frames(), SampleSet::Why::NoWholeSet);
    EXPECT_EQ(r.sets(mask_of("2345")), numbers(1, 10));
    EXPECT_TRUE(r.taken.back().frames);
    EXPECT_EQ(r.taken.back().completed_at, lossy.back().at);

    Receiver absent;
    for (const Sent& s : stream("12345", 1, 10, PERIOD, BURST)) absent.receive(s.code, s.n, s.at);
    for (const Sent& s : stream("2345", 11, 13, PERIOD, BURST, T0 + 10 * PERIOD))
        absent.receive(s.code, s.n, s.at);
    EXPECT_EQ(absent.set.absent_codes(), mask_of("1"));
    EXPECT_EQ(absent.sets(mask_of("2345")), numbers(1, 12));  // 13 waits for its time to pass
}

// A sender stalled at the same place in three sets in a row (0xB4 held up): the longest gap
// moves for those cycles, yet the learned start stays, so no set begins at 0xB4 and none mixes
// two; an IMU that keeps another order for CYCLES_TO_MOVE_THE_START cycles is followed.
TEST(SampleSet, AFewStalledSetsDoNotMoveTheLearnedStart) {
    Receiver r;
    const auto spread = std::chrono::microseconds(1ms);
    int n = 1;
    const auto send = [&](int count, std::chrono::nanoseconds stall) {
        for (int k = 0; k < count; ++k, ++n)
            for (std::uint8_t code = 0xB1; code <= 0xB5; ++code)
                r.receive(code, n,
                          T0 + PERIOD * n + spread * (code - 0xB1) + (code >= 0xB4 ? stall : 0ns));
    };
    send(6, 0ns);
    ASSERT_TRUE(r.set.learned());
    send(3, 4ms);  // 0xB3 to 0xB4: 5 ms; 0xB5 to the next 0xB1: 2 ms
    send(6, 0ns);
    EXPECT_EQ(r.sets(mask_of("12345")), numbers(1, n - 1));

    Receiver moved;
    for (const Sent& s : stream("12345", 1, 6, PERIOD, spread)) moved.receive(s.code, s.n, s.at);
    ASSERT_TRUE(moved.set.learned());
    // The IMU now sends 0xB4 and 0xB5 first, without a silence: followed once it has kept that
    // for long enough, and no set taken meanwhile mixes two.
    const int cycles = SetOrderLearner::CYCLES_TO_MOVE_THE_START + 4;
    for (const Sent& s : stream("45123", 7, 7 + cycles, PERIOD, spread, T0 + 6 * PERIOD))
        moved.receive(s.code, s.n, s.at);
    const std::vector<int> sets = moved.sets(mask_of("12345"));
    EXPECT_EQ(std::count(sets.begin(), sets.end(), -1), 0);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back(), 7 + cycles);
}

// A slow IMU that changes its order without a silence: in doubt for longer than a set may be
// missing, its frames go out as frames; once the new order is learned and has held, the sets
// come back, gathered by it, none mixed.
TEST(SampleSet, ASlowImuInAnotherOrderComesBackToSets) {
    Receiver r;
    for (const Sent& s : stream("12345", 1, 10, 100ms, 1ms)) r.receive(s.code, s.n, s.at);
    ASSERT_EQ(r.set.mode(), SampleSet::Mode::Sets);
    const int last = 10 + SetOrderLearner::CYCLES_TO_MOVE_THE_START + 40;
    for (const Sent& s : stream("45123", 11, last, 100ms, 1ms, T0 + 1s))
        r.receive(s.code, s.n, s.at);
    EXPECT_EQ(r.set.mode(), SampleSet::Mode::Sets);
    const std::vector<int> sets = r.sets(mask_of("12345"));
    EXPECT_EQ(std::count(sets.begin(), sets.end(), -1), 0) << testing::PrintToString(sets);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back(), last);
    EXPECT_TRUE(
        std::any_of(r.taken.begin(), r.taken.end(), [](const ImuSample& s) { return s.frames; }));
}
