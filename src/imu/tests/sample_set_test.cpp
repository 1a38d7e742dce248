#include "imu/sample_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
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

// The receive path as the receive loop drives it, on one record: counts the partial sets
// dropped and any step that moved `last_rx` back.
struct Receiver {
    explicit Receiver(std::chrono::nanoseconds period) : set(period) {}

    Received receive(std::uint8_t code, int n, SteadyTime at) {
        return note(receive_frame(set, ID, can_types::to_frame(member(code, n)), at, stamp_at(at),
                                  [&](auto&& step) { return step(d); }));
    }
    // Everything up to `at` read, nothing more in the queue.
    Received read_through(SteadyTime at) {
        return note(close_stale_set(set, at, [&](auto&& step) { return step(d); }));
    }
    // The sets queued, oldest first, by their values in the fields of `codes`.
    std::vector<int> queued(std::uint8_t codes) const {
        std::vector<int> sets;
        for (std::size_t k = 0; k < d.completed.size(); ++k)
            sets.push_back(set_of(d.completed[k], codes));
        return sets;
    }

    SampleSet set;
    ImuDevice d = new_imu_device(1, 1, "f");
    int incomplete = 0;
    bool last_rx_went_back = false;

  private:
    Received note(const Received& got) {
        incomplete += got.incomplete;
        if (d.last_rx && last_rx_seen && *d.last_rx < *last_rx_seen) last_rx_went_back = true;
        if (d.last_rx) last_rx_seen = d.last_rx;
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
// set's frames `spacing` apart from the start of its period.
std::vector<Sent> stream(const std::string& codes, int from, int to,
                         std::chrono::nanoseconds period, std::chrono::nanoseconds spacing) {
    std::vector<Sent> out;
    for (int n = from; n <= to; ++n)
        for (std::size_t j = 0; j < codes.size(); ++j)
            out.push_back({static_cast<std::uint8_t>(0xB0 + (codes[j] - '0')), n,
                           T0 + period * n + spacing * static_cast<int>(j)});
    return out;
}
}  // namespace

// Before the order is learned: frames in code order, two adjacent ones swapped, any spacing;
// what closes a set early (a repeated code; a code below the gathered ones, as the rest of a set
// held up and the next set's first frames; a frame 3/4 of a period after the first; a gap longer
// than half a period and than the one before the set); a set spread as evenly as the gaps
// between sets is never whole.
TEST(SampleSet, UntilLearnedGathersOneSetAndClosesAPartialOne) {
    struct Case {
        std::string name;
        std::string codes;  // in arrival order, one digit each: 1 = 0xB1 ... 5 = 0xB5
        std::chrono::microseconds spacing;
        std::string outcome;  // per frame: '.' gathered, 'C' completes, 'x' closes the set first
    };
    const Case cases[] = {
        {"in code order", "12345", 1000us, "....C"},
        {"no 0xB1", "2345", 0us, "...C"},
        {"two adjacent ones swapped", "13245", 1500us, "....C"},
        {"a code below the gathered ones begins a set", "34512", 1000us, "...x."},
        {"the last one held up past the next set's first", "123415", 100us, "....x."},
        {"0xB1 of the next set after a complete one", "234511", 100us, "...C.x"},
        {"a repeated code closes the partial set", "12324", 100us, "...x."},
        {"a late frame still joins its set", "12345", 1800us, "....C"},
        {"a frame 3/4 of a period after the first begins a set", "12345", 2000us, "....x"},
        {"a gap longer than half a period begins a set", "123", 6ms, ".x."},
        {"no longer gap before the set than within it", "23452345", 2000us, "...C...."},
    };
    for (const auto& c : cases) {
        SampleSet set(PERIOD);
        ImuDevice d = new_imu_device(1, 1, "f");
        std::string outcome;
        SteadyTime at = T0;
        for (const char digit : c.codes) {
            const auto message = member(static_cast<std::uint8_t>(0xB0 + (digit - '0')), 1);
            ASSERT_TRUE(SampleSet::is_member(message));
            if (set.must_close_before(message, at)) {
                EXPECT_FALSE(set.whole()) << c.name;
                set.close_into(d);
                EXPECT_TRUE(set.empty());
                set.add(message, at, {});
                outcome += 'x';
            } else if (set.add(message, at, {})) {
                set.close_into(d);
                outcome += 'C';
            } else {
                outcome += '.';
            }
            at += c.spacing;
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_FALSE(set.learned()) << c.name;
    }
    for (std::uint8_t code : {0xB0, 0xB6, 0xB7, 0x03})
        EXPECT_FALSE(SampleSet::is_member(member(code, 1))) << int(code);
}

// Reading that starts in the middle of a set, or a set that lost its first frames, before the
// order is learned: the next set's first frames must not complete it. They come most of a
// period after its first, so the partial set is dropped and the next one begins with them.
TEST(SampleSet, UntilLearnedASetThatLostItsFirstFramesIsNotCompletedByTheNext) {
    for (const auto spacing : {BURST, std::chrono::microseconds(1ms)}) {
        Receiver r(PERIOD);
        std::string outcome;
        const auto send = [&](int n, std::uint8_t from) {
            for (std::uint8_t code = from; code <= 0xB5; ++code) {
                const Received got = r.receive(code, n, T0 + PERIOD * n + spacing * (code - 0xB1));
                outcome += got.incomplete ? "x" : "";
                outcome += got.complete ? 'C' : '.';
            }
        };
        send(1, 0xB1);
        send(2, 0xB3);  // 0xB1 and 0xB2 lost
        send(3, 0xB1);
        send(4, 0xB1);
        EXPECT_EQ(outcome,
                  "....C"
                  "..."
                  "x....C"
                  "....C")
            << spacing.count();
        EXPECT_EQ(r.queued(mask_of("2345")), (std::vector<int>{1, 3, 4})) << spacing.count();
        EXPECT_EQ(r.d.angular_velocity.x, 4 / 18000.0 * std::numbers::pi);
        EXPECT_FALSE(r.last_rx_went_back);
    }
}

// An IMU's numbered sets through the receive path, for a burst IMU and one spreading its
// frames 1 ms apart, at periods of 5, 10 and 20 ms: frames lost, two adjacent ones swapped,
// reading begun in the middle of a set, IMUs that never send one of the codes. No queued sample
// ever mixes two sets; once the order is learned, exactly the whole sets are queued, each with
// its last frame's arrival as measurement time, and the partial ones are counted and dropped.
TEST(SampleSet, QueuesExactlyTheWholeSetsOnceTheOrderIsLearned) {
    constexpr int SETS = 12;
    // Sets 1 to 7 teach the order, even when a run lost while learning delays it; later sets
    // lose frames.
    constexpr int LEARNED = 8;
    struct Case {
        const char* name;
        std::string codes = "12345";                      // as the IMU sends them, in order
        std::vector<std::pair<int, std::string>> lost{};  // set and its codes
        std::pair<int, std::size_t> swapped{};  // set, and the place delayed past the next
        int late = 0;                // a set whose frames come 4/5 of the quiet gap after it late
        bool jitter = false;         // each frame late by up to a tenth of the spacing
        std::size_t unread = 0;      // frames sent before reading began
        std::vector<int> partial{};  // sets from LEARNED on that lost frames
        std::string missing{};       // codes the last partial set lacked
        double faster = 1;           // the IMU's rate against its model's
    };
    const Case cases[] = {
        {.name = "every set whole"},
        {.name = "every frame a little late", .jitter = true},
        {.name = "0xB1 lost", .lost = {{9, "1"}}, .partial = {9}, .missing = "1"},
        {.name = "0xB2 lost", .lost = {{9, "2"}}, .partial = {9}, .missing = "2"},
        {.name = "0xB3 lost", .lost = {{9, "3"}}, .partial = {9}, .missing = "3"},
        {.name = "0xB4 lost", .lost = {{9, "4"}}, .partial = {9}, .missing = "4"},
        {.name = "the last one lost", .lost = {{9, "5"}}, .partial = {9}, .missing = "5"},
        {.name = "the same one lost in four sets in a row",
         .lost = {{9, "5"}, {10, "5"}, {11, "5"}, {12, "5"}},
         .partial = {9, 10, 11, 12},
         .missing = "5"},
        {.name = "the first two lost together",
         .lost = {{9, "12"}},
         .partial = {9},
         .missing = "12"},
        {.name = "a run lost across the boundary of two sets",
         .lost = {{9, "345"}, {10, "12"}},
         .partial = {9, 10},
         .missing = "12"},
        {.name = "the first two lost, the rest late by most of the gap after the set",
         .lost = {{9, "12"}},
         .late = 9,
         .partial = {9},
         .missing = "12"},
        {.name = "a run lost across a boundary while learning, and one later",
         .lost = {{3, "345"}, {4, "12"}, {9, "345"}, {10, "12"}},
         .partial = {9, 10},
         .missing = "12"},
        {.name = "the first two swapped", .swapped = {9, 0}},
        {.name = "two in the middle swapped", .swapped = {9, 1}},
        {.name = "the last two swapped", .swapped = {9, 3}},
        {.name = "an IMU that never sends 0xB1", .codes = "2345"},
        {.name = "an IMU that never sends 0xB4", .codes = "1235"},
        {.name = "0xB3 lost by an IMU that never sends 0xB4",
         .codes = "1235",
         .lost = {{9, "3"}},
         .partial = {9},
         .missing = "3"},
        {.name = "reading begins in the middle of a set", .unread = 2},
        {.name = "an IMU at 1.5 times its model's rate", .faster = 1.5},
        {.name = "an IMU at 1.5 times its model's rate losing a run across a boundary",
         .lost = {{9, "345"}, {10, "12"}},
         .partial = {9, 10},
         .missing = "12",
         .faster = 1.5},
        {.name = "an IMU at half its model's rate", .faster = 0.5},
    };
    for (const auto period : {5ms, 10ms, 20ms}) {
        for (const auto spacing : {BURST, std::chrono::microseconds(1ms)}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << c.name << ", period " << period.count()
                                                << " ms, spacing " << spacing.count() << " us");
                const auto imu_period = std::chrono::nanoseconds(
                    std::llround(static_cast<double>(period.count()) * 1e6 / c.faster));
                // A set that does not fit in the IMU's period is no IMU's.
                if (spacing * static_cast<int>(c.codes.size() - 1) * 2 > imu_period) continue;
                std::vector<Sent> sent = stream(c.codes, 1, SETS, imu_period, spacing);
                if (c.swapped.first != 0) {
                    const auto first = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) {
                        return s.n == c.swapped.first;
                    });
                    // A frame arrives late, never early: the first of the two comes a quarter
                    // of the spacing after the second.
                    const auto delayed = first + static_cast<std::ptrdiff_t>(c.swapped.second);
                    std::rotate(delayed, delayed + 1, delayed + 2);
                    delayed[1].at = delayed[0].at + spacing / 4;
                }
                const auto quiet = imu_period - spacing * static_cast<int>(c.codes.size() - 1);
                for (std::size_t k = 0; k < sent.size(); ++k) {
                    if (sent[k].n == c.late) sent[k].at += quiet * 4 / 5;
                    if (c.jitter) sent[k].at += spacing * static_cast<int>(k * 7 % 10) / 100;
                }
                std::erase_if(sent, [&](const Sent& s) {
                    return std::any_of(c.lost.begin(), c.lost.end(), [&](const auto& lost) {
                        return lost.first == s.n &&
                               (mask_of(lost.second) & (1u << (s.code - 0xB1)));
                    });
                });
                sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.unread));

                Receiver r(period);
                // Partial sets closed by frames of set LEARNED or before.
                int incomplete_before = 0;
                std::vector<SteadyTime> last_arrival(SETS + 1);
                for (const Sent& s : sent) {
                    r.receive(s.code, s.n, s.at);
                    if (s.n <= LEARNED) incomplete_before = r.incomplete;
                    last_arrival[s.n] = std::max(last_arrival[s.n], s.at);
                }
                r.read_through(sent.back().at + imu_period);

                const std::uint8_t codes = mask_of(c.codes);
                const std::vector<int> queued = r.queued(codes);
                EXPECT_EQ(std::count(queued.begin(), queued.end(), -1), 0)
                    << testing::PrintToString(queued);
                EXPECT_TRUE(std::is_sorted(queued.begin(), queued.end()));
                EXPECT_EQ(std::adjacent_find(queued.begin(), queued.end()), queued.end());
                std::vector<int> after_learning, expected;
                for (std::size_t k = 0; k < queued.size(); ++k) {
                    if (queued[k] < LEARNED) continue;
                    after_learning.push_back(queued[k]);
                    EXPECT_EQ(r.d.completed[k].measured_at, last_arrival[queued[k]]);
                    EXPECT_EQ(r.d.completed[k].measured_stamp, stamp_at(last_arrival[queued[k]]));
                }
                for (int n = LEARNED; n <= SETS; ++n)
                    if (std::find(c.partial.begin(), c.partial.end(), n) == c.partial.end())
                        expected.push_back(n);
                EXPECT_EQ(after_learning, expected);
                EXPECT_EQ(r.incomplete - incomplete_before, std::ssize(c.partial));
                EXPECT_TRUE(r.set.learned());
                EXPECT_EQ(r.set.expected_codes(), codes);
                if (!c.missing.empty()) {
                    EXPECT_EQ(r.set.missing_codes(), mask_of(c.missing));
                }
                EXPECT_TRUE(r.set.empty());
                EXPECT_FALSE(r.last_rx_went_back);
                EXPECT_EQ(r.d.last_rx, sent.back().at);
            }
        }
    }
}

// Once learned, a frame joins its set while the start its place implies lies less than half the
// IMU's period after the set's start, as the frames show it (the first one possibly late): the
// last one up to the set's span plus half a period after the start. A frame later than that
// begins a set, and a partial set is stale once that time has been read through.
TEST(SampleSet, AFrameJoinsItsSetOnlyWithinTheSetsWindow) {
    struct Case {
        std::chrono::nanoseconds period, spacing, window;
    };
    const Case cases[] = {
        {10ms, BURST, 5400us},  // span 0.4 ms, plus half a period
        {5ms, 1ms, 6500us},     // span 4 ms, plus half a period
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "period " << c.period.count() << " ns");
        const auto span = c.spacing * 4;
        Receiver r(c.period);
        for (const Sent& s : stream("12345", 1, 5, c.period, c.spacing))
            r.receive(s.code, s.n, s.at);
        ASSERT_TRUE(r.set.learned());
        const auto send_first_four = [&](int n, std::chrono::nanoseconds first_late_by) {
            for (Sent s : stream("1234", n, n, c.period, c.spacing)) {
                if (s.code == 0xB1) s.at += first_late_by;
                r.receive(s.code, s.n, s.at);
            }
        };
        const auto start = [&](int n) { return T0 + c.period * n; };
        send_first_four(6, 0ns);
        EXPECT_TRUE(r.receive(0xB5, 6, start(6) + c.window).complete);

        const int incomplete_before = r.incomplete;
        send_first_four(7, c.spacing * 9 / 10);  // 0xB2 still shows when the set began
        EXPECT_FALSE(r.read_through(start(7) + c.window).incomplete);
        EXPECT_FALSE(r.set.empty());
        const Received got = r.receive(0xB5, 7, start(7) + c.window + 1ns);
        EXPECT_TRUE(got.incomplete && !got.complete);
        EXPECT_EQ(r.set.missing_codes(), mask_of("5"));
        // Alone, it stands for a set begun a span before it.
        const SteadyTime alone_from = start(7) + c.window + 1ns - span;
        EXPECT_FALSE(r.set.stale(alone_from + c.window));
        EXPECT_TRUE(r.set.stale(alone_from + c.window + 1ns));
        send_first_four(8, 0ns);
        EXPECT_EQ(r.incomplete - incomplete_before, 2);  // set 7 without 0xB5, its 0xB5 alone
        EXPECT_FALSE(r.read_through(start(8) + c.window).incomplete);
        EXPECT_TRUE(r.read_through(start(8) + c.window + 1ns).incomplete);
        EXPECT_TRUE(r.set.empty());
        const std::vector<int> queued = r.queued(mask_of("2345"));
        ASSERT_FALSE(queued.empty());
        EXPECT_EQ(queued.back(), 6);
        EXPECT_EQ(r.d.last_rx, start(8) + 3 * c.spacing);
        EXPECT_FALSE(r.last_rx_went_back);
    }
}

// An IMU that begins to send a code outside the learned order, after the set's last one, is
// not the IMU learned: its sets are gathered by the first rules until the new order is learned,
// so each one queued after the first that had it holds its value too.
TEST(SampleSet, LearnsAnewWhenTheImuSendsAnotherCode) {
    Receiver r(PERIOD);
    for (const Sent& s : stream("1235", 1, 5, PERIOD, BURST)) r.receive(s.code, s.n, s.at);
    ASSERT_EQ(r.set.expected_codes(), mask_of("1235"));
    for (const Sent& s : stream("12354", 6, 12, PERIOD, BURST)) r.receive(s.code, s.n, s.at);
    EXPECT_TRUE(r.set.learned());
    EXPECT_EQ(r.set.expected_codes(), mask_of("12345"));
    std::vector<int> with_b4;
    for (std::size_t k = 0; k < r.d.completed.size(); ++k)
        if (r.d.completed[k].measured_at > T0 + PERIOD * 7)
            with_b4.push_back(set_of(r.d.completed[k], mask_of("12345")));
    EXPECT_EQ(with_b4, (std::vector<int>{7, 8, 9, 10, 11, 12}));
}

// A sender stalled at the same place in three sets in a row (0xB4 held up): the longest gap
// moves for those cycles, yet the learned start stays, so no set begins at 0xB4 and none mixes
// two; an IMU that keeps the new start for CYCLES_TO_MOVE_THE_START cycles is followed.
TEST(SampleSet, AFewStalledSetsDoNotMoveTheLearnedStart) {
    Receiver r(PERIOD);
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
    // Every set whole and queued once, none mixed (the queue keeps the newest 16).
    std::vector<int> expected;
    for (int k = 1; k < n; ++k) expected.push_back(k);
    EXPECT_EQ(r.queued(mask_of("12345")), expected);

    Receiver moved(PERIOD);
    for (const Sent& s : stream("12345", 1, 6, PERIOD, spread)) moved.receive(s.code, s.n, s.at);
    ASSERT_TRUE(moved.set.learned());
    // The IMU now sends 0xB4 and 0xB5 first: followed once it has kept that for long enough.
    const int cycles = SetOrderLearner::CYCLES_TO_MOVE_THE_START + 4;
    for (const Sent& s : stream("45123", 7, 7 + cycles, PERIOD, spread))
        moved.receive(s.code, s.n, s.at);
    const auto last = moved.d.completed[moved.d.completed.size() - 1];
    EXPECT_EQ(set_of(last, mask_of("12345")), 7 + cycles);
}

// The set gathered when the order is learned may be closed by the frame that teaches it, and
// whole by the learned order though not by the first rules (an IMU without 0xB4; one spreading
// its frames evenly): it is queued and counted whole. Every set is closed once, whole or not,
// and exactly the whole ones are queued.
TEST(SampleSet, ASetWholeByTheOrderJustLearnedIsCountedWhole) {
    constexpr int SETS = 8;
    for (const auto& [codes, spacing] :
         {std::pair<std::string, std::chrono::nanoseconds>{"1235", BURST}, {"1234", PERIOD / 4}}) {
        SCOPED_TRACE(codes);
        Receiver r(PERIOD);
        int complete = 0;
        SteadyTime last{};
        for (const Sent& s : stream(codes, 1, SETS, PERIOD, spacing)) {
            complete += r.receive(s.code, s.n, s.at).complete;
            last = s.at;
        }
        complete += r.read_through(last + PERIOD).complete;
        EXPECT_TRUE(r.set.learned());
        EXPECT_EQ(static_cast<std::size_t>(complete), r.d.completed.size());
        EXPECT_EQ(r.incomplete + complete, SETS);
        EXPECT_GE(complete, SETS - 4);
        const std::vector<int> queued = r.queued(mask_of(codes));
        EXPECT_EQ(std::count(queued.begin(), queued.end(), -1), 0);
    }
}

// A whole set goes into the record in arrival order (its values, the last frame's time and
// stamp) and into the queue; a partial one leaves the values alone and moves only `last_rx`,
// never back; a set older than 3/4 of a period is stale until the order is learned.
TEST(SampleSet, ClosesAWholeSetIntoRecordAndQueueAndAPartialOneIntoNeither) {
    SampleSet set(PERIOD);
    ImuDevice d = new_imu_device(1, 1, "f");
    apply_frame(d, member(0xB2, 9), T0 - 1s);  // an older set's value
    const RealTime stamp_of_last{std::chrono::seconds(1'700'000'000) + 77ns};
    EXPECT_FALSE(set.add(member(0xB5, 7), T0, {}));
    EXPECT_FALSE(set.add(member(0xB2, 7), T0 + 1ms, {}));
    EXPECT_FALSE(set.add(member(0xB4, 7), T0 + 2ms, {}));
    EXPECT_FALSE(set.stale(T0 + PERIOD * 3 / 4));
    EXPECT_TRUE(set.stale(T0 + PERIOD * 3 / 4 + 1ns));
    EXPECT_TRUE(set.add(member(0xB3, 7), T0 + 3ms, stamp_of_last));
    const SampleSet::Closed whole = set.close_into(d);
    EXPECT_TRUE(whole.whole);
    EXPECT_FALSE(whole.dropped);
    EXPECT_EQ(d.angular_velocity,
              (Vec3{7 / 18000.0 * std::numbers::pi, 7 / 18000.0 * std::numbers::pi,
                    7 / 18000.0 * std::numbers::pi}));
    EXPECT_EQ(d.linear_acceleration.x, 0.07);
    EXPECT_EQ(d.measured_at, T0 + 3ms);
    EXPECT_EQ(d.measured_stamp, stamp_of_last);
    EXPECT_EQ(d.last_rx, T0 + 3ms);
    ASSERT_EQ(d.completed.size(), 1u);
    EXPECT_EQ(d.completed[0].angular_velocity, d.angular_velocity);
    EXPECT_EQ(d.completed[0].orientation, (Quat{7, 7, 7, 7}));
    EXPECT_EQ(d.completed[0].measured_stamp, stamp_of_last);
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.stale(T0 + 1h));

    set.add(member(0xB2, 8), T0 + 10ms, {});
    set.add(member(0xB4, 8), T0 + 11ms, {});
    apply_frame(d, member(0xB0, 0), T0 + 12ms);  // a heartbeat read after them
    const SampleSet::Closed partial = set.close_into(d);
    EXPECT_FALSE(partial.whole);
    EXPECT_FALSE(partial.dropped);
    EXPECT_EQ(d.angular_velocity.x, 7 / 18000.0 * std::numbers::pi);
    EXPECT_EQ(d.orientation.w, 7);
    EXPECT_EQ(d.completed.size(), 1u);
    EXPECT_EQ(d.last_rx, T0 + 12ms);
    EXPECT_EQ(set.missing_codes(), mask_of("35"));
    set.add(member(0xB2, 9), T0 + 20ms, {});
    set.close_into(d);
    EXPECT_EQ(d.last_rx, T0 + 20ms);
}

// Only the identified IMU's extended frames count; a set's frames leave the record untouched
// until the set is whole, other frames go in at once; a full queue drops its oldest set.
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

    Receiver r(PERIOD);
    for (std::uint8_t code : {0xB1, 0xB2, 0xB3, 0xB4}) {
        const Received got = r.receive(code, 1, T0 + BURST * (code - 0xB1));
        EXPECT_TRUE(got.ours && got.member && !got.complete && !got.incomplete) << int(code);
        EXPECT_FALSE(r.d.new_data) << int(code);
        EXPECT_FALSE(r.d.last_rx) << int(code);
    }
    Received got = r.receive(0xB5, 1, T0 + 4 * BURST);
    EXPECT_TRUE(got.complete && !got.overwrote && !got.incomplete);
    EXPECT_EQ(r.d.angular_velocity.x, 1 / 18000.0 * std::numbers::pi);
    EXPECT_EQ(r.d.completed.size(), 1u);
    // Sets nobody takes fill the queue; the one after drops the oldest.
    int n = 2;
    for (; n <= int(SampleQueue::CAPACITY); ++n)
        for (const Sent& s : stream("12345", n, n, PERIOD, BURST))
            EXPECT_FALSE(r.receive(s.code, s.n, s.at).overwrote) << n;
    for (const Sent& s : stream("12345", n, n, PERIOD, BURST)) got = r.receive(s.code, s.n, s.at);
    EXPECT_TRUE(got.complete && got.overwrote);
    EXPECT_EQ(r.d.completed.size(), SampleQueue::CAPACITY);
    EXPECT_EQ(set_of(r.d.completed[0], mask_of("2345")), 2);
}
