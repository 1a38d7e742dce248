// The benchmarks' main: the IMU record's announcement line is not part of what is measured.
#include <benchmark/benchmark.h>

#include "console/log.h"

int main(int argc, char** argv) {
    tavix::set_log_sink([](tavix::LogLevel, std::string_view, const char*, std::uint32_t) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
