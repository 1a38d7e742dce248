// Cost of stamping a set on the IMU's clock, in the publishing task: the per-set step, and the
// refit once a second over a full window (two minutes of sets at 100 a second).
#include <benchmark/benchmark.h>

#include <random>

#include "task/imu_clock.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {

// An IMU 500 ppm fast whose sets arrive 0 to 2 ms late, from set `first` on.
class Arrivals {
  public:
    SteadyTime next() {
        const double beat = 1e12 + static_cast<double>(k_++) * 1e7 / 1.0005;
        return SteadyTime{
            std::chrono::nanoseconds(static_cast<std::int64_t>(beat + delay_(source_)))};
    }

  private:
    std::int64_t k_ = 0;
    std::mt19937_64 source_{1};
    std::uniform_real_distribution<double> delay_{0, 2e6};
};

}  // namespace

// The per-set step, with a full window.
static void BM_ImuClockPerSet(benchmark::State& state) {
    ImuClock clock(10ms);
    Arrivals arrivals;
    for (int i = 0; i < 13000; ++i) {
        clock.stamp(arrivals.next());
        clock.refit_if_due();
    }
    for (auto _ : state) benchmark::DoNotOptimize(clock.stamp(arrivals.next()));
}
BENCHMARK(BM_ImuClockPerSet);

// The refit over a full window, once a second after the tick's messages have gone.
static void BM_ImuClockRefitOverAFullWindow(benchmark::State& state) {
    ImuClock clock(10ms);
    Arrivals arrivals;
    for (int i = 0; i < 13000; ++i) {
        clock.stamp(arrivals.next());
        clock.refit_if_due();
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 101; ++i) clock.stamp(arrivals.next());  // just over a second
        state.ResumeTiming();
        clock.refit_if_due();
    }
}
BENCHMARK(BM_ImuClockRefitOverAFullWindow)->Unit(benchmark::kMicrosecond);
