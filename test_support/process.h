// Runs a program as a child process for tests: its exit, stdout and stderr.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavix::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when it ended by a signal
    int signal = 0;      // the signal that ended it, or 0
    bool timed_out = false;
    int spawn_error = 0;  // the system's error when the child could not be started
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Environment changes on top of this process's environment: a value sets, nullopt unsets.
    std::map<std::string, std::optional<std::string>> env;
    std::string working_directory;
    // The child's standard input: a file or a FIFO the test writes to; /dev/null when empty.
    std::string input_path;
    std::chrono::milliseconds timeout{30000};
    // Sent after the given delay, while the child runs (0: none).
    int signal_after_delay = 0;
    std::chrono::milliseconds signal_delay{0};
    // Sent once this text has appeared on the child's stdout or stderr, or on one of them
    // that many times (0: none).
    int signal_on_output = 0;
    std::string signal_trigger;
    int signal_trigger_times = 1;
    // Sent once another thread has set this flag (0: none): for a child that should run until
    // the test has seen what it waits for. The flag must outlive the call.
    int signal_on_request = 0;
    const std::atomic<bool>* request = nullptr;
};

// The system calls that start and signal the child. Tests replace them to reach the paths
// where starting fails.
struct ProcessCalls {
    int (*make_pipe)(int fds[2], int flags);
    pid_t (*fork)();
    int (*kill)(pid_t pid, int signal);
};
const ProcessCalls& system_process_calls();

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                          const ProcessCalls& calls = system_process_calls());

// Splits a text at a separator character.
std::vector<std::string> split(const std::string& text, char separator);

}  // namespace tavix::test
