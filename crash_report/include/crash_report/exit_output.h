// Output on the way out of a crash: the notice, the report printed when no file could be
// written, and stdout's last flush. None of it may wait without bound: another thread can hold
// a stream's lock while it blocks in a write to a pipe nobody drains (rosconsole writes its
// WARN and ERROR lines to stderr), and the process must still end.
#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

namespace tavix::crash_report {

using ExitClock = std::chrono::steady_clock;

// All the console output of one crash shares this much time.
inline constexpr std::chrono::milliseconds EXIT_OUTPUT_BUDGET{1000};

enum class ExitWrite {
    written,    // all of the text
    error,      // the stream refused it (closed, say)
    timed_out,  // the reader did not take it in time; part of it may have been written
};

// Writes text to the stream's file descriptor, each write(2) after poll(POLLOUT), by `end`.
// Under the stream's lock when it can be had within a short wait, so that two crashing threads
// do not interleave; without it otherwise. The descriptor is never made non-blocking: it may
// share its file description with the user's terminal.
ExitWrite write_before(std::FILE* stream, std::string_view text, ExitClock::time_point end);

// Flushes what the stream holds, unless another thread holds its lock or the descriptor cannot
// take it without blocking by `end`.
void flush_before(std::FILE* stream, ExitClock::time_point end) noexcept;

}  // namespace tavix::crash_report
