// Installs the crash hook and crashes the way the first argument says; for the hook's tests.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash_report/hook.h"

namespace {

[[gnu::always_inline]] inline void inlined_raise(const char* text) {
    tavix::crash_report::crash(text);
}

[[gnu::noinline]] void outer_function(const char* text) {
    inlined_raise(text);
}

// A handler that throws, as the hook would if it failed inside.
void throwing_handler(const tavix::crash_report::CrashInfo&) {
    std::fputs("handler entered\n", stderr);
    throw std::runtime_error("inside the handler");
}

// The first crash starts a second one on another thread while it is still in the handler.
void handler_crashing_on_another_thread(const tavix::crash_report::CrashInfo& info) {
    std::fprintf(stderr, "handler entered for %s\n", info.message->c_str());
    if (*info.message == "second") _exit(1);
    std::thread([] { tavix::crash_report::crash("second"); }).join();
}

}  // namespace

int main(int argc, char** argv) {
    const char* lang = std::getenv("LANG");
    tavix::crash_report::install_hook({"tavix_imu", "2.1.0", lang ? lang : "en"});
    const std::string mode = argc > 1 ? argv[1] : "text";
    const char* reason = argc > 2 ? argv[2] : "boom";
    if (mode == "text") tavix::crash_report::crash(reason);
    if (mode == "none") tavix::crash_report::crash(std::nullopt);
    if (mode == "inline") outer_function(reason);
    if (mode == "thread") {
        std::thread([reason] { tavix::crash_report::crash(reason); }).join();
    }
    if (mode == "exception") {
        std::thread([reason] { throw std::runtime_error(reason); }).join();
    }
    if (mode == "nontext") {
        std::thread([] { throw 42; }).join();
    }
    if (mode == "two-threads") {
        std::thread a([] { tavix::crash_report::crash("first"); });
        std::thread b([] { tavix::crash_report::crash("second"); });
        a.join();
        b.join();
    }
    if (mode == "throw-in-handler") {
        tavix::crash_report::set_crash_handler(throwing_handler);
        tavix::crash_report::crash(reason);
    }
    if (mode == "crash-on-another-thread-in-handler") {
        tavix::crash_report::set_crash_handler(handler_crashing_on_another_thread);
        tavix::crash_report::crash("first");
    }
    if (mode == "stuck-stderr" || mode == "stuck-stdout") {
        // The stream becomes a pipe nobody reads; a thread writes to it until it blocks inside
        // the write, holding the stream's lock, and then the crash comes.
        const bool err = mode == "stuck-stderr";
        FILE* stream = err ? stderr : stdout;
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], err ? STDERR_FILENO : STDOUT_FILENO) < 0) return 4;
        const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
        std::thread([stream] {
            const std::string block(1 << 16, 'x');
            for (;;) std::fwrite(block.data(), 1, block.size(), stream);
        }).detach();
        int queued = 0;
        while (ioctl(fds[0], FIONREAD, &queued) == 0 && queued < capacity) usleep(1000);
        tavix::crash_report::crash(reason);
    }
    if (mode == "closed-stderr") {
        close(STDERR_FILENO);
        tavix::crash_report::crash(reason);
    }
    return 3;  // a crash never comes back here
}
