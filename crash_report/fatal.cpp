#include "crash_report/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "crash_report/exit_output.h"

namespace tavix::crash_report {
namespace {

std::atomic<CrashHandler> g_handler{nullptr};

// Set while this thread runs the handler. A crash raised inside it (a throw that reaches the
// terminate handler, a failed step) would otherwise enter the handler again, and again.
thread_local bool t_in_handler = false;

[[noreturn]] void default_crash(const CrashInfo& info) {
    const std::string& text =
        info.message ? *info.message : std::string("(crash without a message)");
    flush_stdout_unless_held();
    std::fprintf(stderr, "fatal error at %s:%u:\n%s\n", info.file.c_str(), info.line, text.c_str());
    std::fflush(stderr);
    // Other threads may still be running: skip static destructors.
    _exit(101);
}

}  // namespace

void flush_stdout_unless_held() noexcept {
    flush_before(stdout, ExitClock::now());
}

void set_crash_handler(CrashHandler handler) noexcept {
    g_handler.store(handler);
}

[[gnu::noinline]] void crash(std::optional<std::string_view> message, std::source_location where) {
    CrashInfo info;
    if (message) info.message.emplace(*message);
    info.file = where.file_name();
    info.line = where.line();
    if (CrashHandler handler = g_handler.load()) {
        if (t_in_handler) {
            const char note[] = "fatal runtime error: crashed again while handling a crash\n";
            [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
            std::abort();
        }
        t_in_handler = true;
        handler(info);
        std::abort();  // a handler that returns is itself a fault
    }
    default_crash(info);
}

void crash_with(std::string_view context, std::string_view error_debug,
                std::source_location where) {
    std::string message;
    message.reserve(context.size() + 2 + error_debug.size());
    message.append(context).append(": ").append(error_debug);
    crash(std::string_view(message), where);
}

}  // namespace tavix::crash_report
