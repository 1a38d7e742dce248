/*
 * Turns three termination signals into an orderly end of the process. They are blocked first and
 * then collected by sigwait on a detached thread, so the ending runs as ordinary code and not
 * inside a signal handler.
 */
#include "ctrl_c.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "crash_report/debug_form.h"
#include "crash_report/fatal.h"
#include "task/thread_name.h"

namespace tavix {
namespace {

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

std::error_code register_ctrl_c_handler() {
    const sigset_t set = interrupt_signals();
    // Blocking comes before the thread starts, so the waiting thread inherits the mask that
    // sigwait needs. The error is the return value, not errno.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return {rc, std::system_category()};
    try {
        std::thread([set] {
            name_this_thread("ctrl_c");
            int signal = 0;
            if (const int rc = sigwait(&set, &signal); rc != 0)
                crash_report::crash_with("Critical system error while waiting for Ctrl-C",
                                         crash_report::debug_os_error(rc));
            end_as_asked();
        }).detach();
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

}  // namespace tavix
