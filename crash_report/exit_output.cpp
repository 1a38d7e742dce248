#include "crash_report/exit_output.h"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tavix::crash_report {
namespace {

// How long to wait for a stream's lock: a thread that prints a line lets go within this; one
// that holds it longer is stuck.
constexpr std::chrono::milliseconds LOCK_WAIT{100};
constexpr std::chrono::milliseconds LOCK_RETRY{2};

// Linux reports a pipe writable when at least a page of it is free: a write of that much or less
// then never blocks.
constexpr std::size_t SURELY_WRITABLE = 4096;

bool lock_before(std::FILE* stream, ExitClock::time_point end) {
    const ExitClock::time_point lock_end = std::min(end, ExitClock::now() + LOCK_WAIT);
    while (ftrylockfile(stream) != 0) {
        if (ExitClock::now() >= lock_end) return false;
        std::this_thread::sleep_for(LOCK_RETRY);
    }
    return true;
}

int millis_until(ExitClock::time_point end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - ExitClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// true once fd can take a write, false when `end` passed first; error set on a poll failure.
bool writable_before(int fd, ExitClock::time_point end, bool& error) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, millis_until(end));
        if (n > 0) {
            // POLLERR or POLLNVAL: the write that follows reports it.
            return true;
        }
        if (n == 0) return false;
        if (errno != EINTR) {
            error = true;
            return false;
        }
    }
}

ExitWrite write_fd_before(int fd, std::string_view text, ExitClock::time_point end) {
    while (!text.empty()) {
        bool error = false;
        if (!writable_before(fd, end, error))
            return error ? ExitWrite::error : ExitWrite::timed_out;
        // A pipe's free page takes this much at once; a larger write could block.
        const std::size_t chunk = std::min(text.size(), SURELY_WRITABLE);
        const ssize_t n = ::write(fd, text.data(), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ExitWrite::error;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ExitWrite::written;
}

}  // namespace

ExitWrite write_before(std::FILE* stream, std::string_view text, ExitClock::time_point end) {
    const int fd = fileno(stream);
    if (fd < 0) return ExitWrite::error;
    const bool locked = lock_before(stream, end);
    // What the stream still buffers goes first, where it can go without blocking.
    if (locked) flush_before(stream, end);
    const ExitWrite result = write_fd_before(fd, text, end);
    if (locked) funlockfile(stream);
    return result;
}

void flush_before(std::FILE* stream, ExitClock::time_point end) noexcept {
    if (!lock_before(stream, end)) return;
    const std::size_t pending = __fpending(stream);
    bool error = false;
    if (pending > 0 && pending <= SURELY_WRITABLE && writable_before(fileno(stream), end, error))
        fflush_unlocked(stream);
    funlockfile(stream);
}

}  // namespace tavix::crash_report
