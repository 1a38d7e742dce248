// The process-wide fatal-error entry: every unrecoverable failure, on any thread, ends here.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tavix::crash_report {

// What one crash carries.
struct CrashInfo {
    std::optional<std::string> message;  // absent when the crash was raised without text
    std::string file;
    std::uint32_t line = 0;
};

// A crash handler never returns; it ends the process.
using CrashHandler = void (*)(const CrashInfo&);

// Replaces the current handler for the whole process. nullptr restores the default handling:
// the message and location on stderr, exit status 101.
void set_crash_handler(CrashHandler handler) noexcept;

// The one entry into crash handling. The backtrace of a crash report starts here, so it is
// never inlined. A crash on a thread that is already running the handler aborts after a short
// note on stderr; crashes on other threads each run the handler.
[[noreturn]] void crash(std::optional<std::string_view> message,
                        std::source_location where = std::source_location::current());

// Flushes stdout unless another thread holds its lock (inside a write to a pipe nobody drains,
// say) or the flush would block: an ending process must not wait on it. Every line is flushed
// as it is written.
void flush_stdout_unless_held() noexcept;

// The sentence of a crash on a result that had to succeed.
inline constexpr std::string_view FAILED_RESULT = "A result that had to succeed held an error";

// Crash with "<context>: <debug form of the error>".
[[noreturn]] void crash_with(std::string_view context, std::string_view error_debug,
                             std::source_location where = std::source_location::current());

// Crash with the failed-result sentence, ": " and the error's debug form.
[[noreturn]] inline void crash_on_error(
    std::string_view error_debug, std::source_location where = std::source_location::current()) {
    crash_with(FAILED_RESULT, error_debug, where);
}

}  // namespace tavix::crash_report
