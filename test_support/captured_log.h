// Helpers shared by the node's tests: captured log records.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "console/log.h"

namespace tavix::test {

struct LogRecord {
    LogLevel level;
    std::string text;
    std::string file;
    std::uint32_t line;
    std::chrono::steady_clock::time_point at;  // when it was logged
};

// Collects every record logged while it lives.
class CapturedLog {
  public:
    CapturedLog();
    ~CapturedLog();
    std::vector<LogRecord> records() const;

  private:
    static void sink(LogLevel level, std::string_view text, const char* file, std::uint32_t line);
};

}  // namespace tavix::test
