// The IMU's own clock, recovered from when its sample sets arrive. The IMU samples evenly on its
// crystal, but its frames carry no time: each set arrives one period after the one before by
// the IMU's clock, plus a delay (the bus, the adapter, the kernel) that is never below some
// least value and often far above it (a USB adapter hands frames over once per transfer, 1 ms
// or more). Over a window of a couple of minutes this fits the line of the IMU's beats along
// the lower edge of the arrivals: its slope is the IMU's period, and a set's beat on the line
// is when it was measured plus the least delay, free of the jitter above it.
//
// The fit: the window is cut into blocks of two seconds; each block's floor is its third
// lowest arrival against a provisional line (a low quantile, so that a single early set does
// not become the edge); the line is the edge of the floors' lower convex hull that spans their
// mean, the line under all floors closest to them on the whole. A sawtooth of delays, as USB
// transfers make it (repeating every 2 s at 500 ppm, every 50 s at 20 ppm), touches the hull
// at its teeth's bottoms once the window spans two of them.
//
// Plain code over plain values: no clock of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "task/clock.h"

namespace tavix {

class ImuClock {
  public:
    using nanoseconds = std::chrono::nanoseconds;

    // The window the line is fitted over, at most; its points are kept in fixed storage.
    static constexpr nanoseconds WINDOW = std::chrono::seconds(120);
    static constexpr std::size_t CAPACITY = 1 << 15;
    static constexpr nanoseconds BLOCK = std::chrono::seconds(2);
    // Which arrival of a block is its floor, counting from 0 as the lowest.
    static constexpr std::size_t FLOOR_RANK = 2;
    // A block with fewer sets than this fraction of its periods gives no floor.
    static constexpr double BLOCK_FILLED = 0.5;
    // Stamps come from the line once it spans this long and its period lies within
    // PERIOD_WITHIN of the model's (an IMU far off its model is not one to trust).
    static constexpr nanoseconds CONVERGED_AFTER = std::chrono::seconds(10);
    static constexpr double PERIOD_WITHIN = 0.01;
    static constexpr nanoseconds REFIT_EVERY = std::chrono::seconds(1);
    // A new fit moves the stamps by at most this much a set, so that their spacing stays
    // within a microsecond of the period.
    static constexpr nanoseconds MAX_STEP = std::chrono::nanoseconds(500);
    // Restarts: a silence that unlocks the ticks, a new opening of the interface, or, once
    // converged, OFF_LINE_AT_LEAST of the last OFF_LINE_OF sets earlier than the line or later
    // than the window's latest by more than OFF_LINE periods (OFF_LINE_MINIMUM at least), or a
    // refit whose line lies as far below the one before: a jump of the IMU's phase without a
    // silence (a single early set is an outlier). Smaller jumps are not told from a USB
    // adapter's transfers moving past the IMU's beats (a 1 or 2 ms step in every delay): the
    // refits follow them instead. Late sets count only where none of the last OFF_LINE_OF
    // came within BUNCHED periods of the one before after a wait of WAITED periods: sets that
    // bunch after a wait were held up on the way (a stalled host), the IMU's beats go on.
    static constexpr double OFF_LINE = 0.25;
    static constexpr nanoseconds OFF_LINE_MINIMUM = std::chrono::microseconds(2500);
    static constexpr unsigned OFF_LINE_OF = 16;
    static constexpr unsigned OFF_LINE_AT_LEAST = 8;
    static constexpr double BUNCHED = 0.25;
    static constexpr double WAITED = 1.5;

    explicit ImuClock(nanoseconds model_period);

    // A whole set arrived at `arrival` (the kernel's stamp of its last frame, on the steady
    // clock; a frame read without one arrives when read, late, which a fit along the lower
    // edge leaves aside) over the interface's `opening`-th opening. Gives its stamp on the steady
    // clock, never after `arrival` and never before the stamp given before it; nothing until the
    // line has converged (and again after a restart): the arrival is then the set's stamp.
    // `number`: the set's place among every set the receive path closed, whole or not (0:
    // unknown). It tells how many periods passed since the set before, where the arrivals
    // alone cannot: sets that a stalled host took late arrive bunched, as if others had been
    // lost in between. A set later than its count allows is taken as late, unless it came a
    // counted period after a set that was as late: sets went by unseen (an IMU that paused;
    // the first set after such a pause is stamped as if none had), and the arrivals tell.
    // Without a number, a set more than half a period late counts as a later one.
    std::optional<SteadyTime> stamp(SteadyTime arrival, std::uint64_t opening = 0,
                                    std::uint64_t number = 0);
    // Fits the line again once REFIT_EVERY has passed since the last fit, by the sets' times: a
    // pass over the window (a few hundred microseconds), kept apart from `stamp` so that the
    // caller runs it after sending what it stamped.
    void refit_if_due();

    struct State {
        bool converged = false;
        double period_ns = 0;   // the IMU's period by the line; 0 before the first fit
        nanoseconds spread{0};  // the arrivals above the line, 99th less 1st percentile
        std::uint64_t restarts = 0;
    };
    State state() const { return state_; }

  private:
    struct Point {
        std::int64_t index;        // the IMU's period, counted from the last restart
        std::int64_t at;           // ns since the clock's epoch
        std::uint64_t number = 0;  // as given to stamp
    };
    struct Line {
        std::int64_t index = 0;  // a point it is given at
        double at = 0;           // ns since the clock's epoch, there
        double period = 0;
        double at_index(std::int64_t k) const {
            return at + period * static_cast<double>(k - index);
        }
    };

    void restart();
    // Periods from the last point to `at`, by the arrivals alone.
    std::int64_t step_by_time(std::int64_t at);
    void add(std::int64_t at, std::uint64_t number);
    // False when the new line lies more than OFF_LINE periods below the one before: the IMU's
    // phase jumped earlier.
    bool refit();
    double off_line_ns() const;
    // The line along the floors' lower hull, given a provisional period; false with fewer
    // than two floors.
    bool fit_floors(double period, Line& line);
    const Point& point(std::size_t k) const { return points_[(first_ + k) % CAPACITY]; }

    double nominal_;
    nanoseconds silence_;
    std::vector<Point> points_;  // a ring of CAPACITY
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::uint64_t opening_ = 0;
    bool started_ = false;
    std::optional<Line> line_;
    std::int64_t last_fit_at_ = 0;
    double offset_ = 0;           // the stamps' distance from the line, fading by MAX_STEP a set
    double latest_ = 0;           // the window's 99th percentile of the arrivals above the line
    std::uint32_t off_line_ = 0;  // one bit a set, the newest lowest
    std::uint32_t bunched_ = 0;   // likewise
    std::optional<SteadyTime> last_stamp_;
    std::int64_t last_stamped_index_ = 0;
    // Scratch storage for the fit, kept so that a refit allocates nothing.
    static constexpr std::size_t RECENT = 31;
    std::array<double, RECENT> recent_{};
    std::vector<Point> floors_;
    std::vector<Point> hull_;
    std::vector<double> above_;
    State state_;
};

}  // namespace tavix
