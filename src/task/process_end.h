// How the process ends when it is asked to (Ctrl-C, SIGTERM, a ROS shutdown request): status
// 255 and nothing more printed.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace tavix {

inline constexpr int INTERRUPT_EXIT_STATUS = 255;

[[noreturn]] inline void end_as_asked() {
    // Every line is flushed as it is written. A thread may hold stdout's lock inside a write to
    // a pipe nobody drains: then skip the flush rather than wait for ever.
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    // Other threads are running: end without the static destructors they may use.
    _exit(INTERRUPT_EXIT_STATUS);
}

}  // namespace tavix
