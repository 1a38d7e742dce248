/*
 * Collects log records in one process-wide list under a mutex, as the sink is a static function. A
 * new capture clears that list, so captures must not overlap.
 */
#include "test_support/captured_log.h"

namespace tavix::test {
namespace {
std::mutex g_mutex;
std::vector<LogRecord> g_records;
}  // namespace

CapturedLog::CapturedLog() {
    std::lock_guard lock(g_mutex);
    g_records.clear();
    set_log_sink(sink);
}

CapturedLog::~CapturedLog() {
    set_log_sink(nullptr);
}

std::vector<LogRecord> CapturedLog::records() const {
    std::lock_guard lock(g_mutex);
    return g_records;
}

void CapturedLog::sink(LogLevel level, std::string_view text, const char* file,
                       std::uint32_t line) {
    // Read before locking, so waiting for the mutex does not shift the time.
    const auto at = std::chrono::steady_clock::now();
    std::lock_guard lock(g_mutex);
    g_records.push_back({level, std::string(text), file, line, at});
}

}  // namespace tavix::test
