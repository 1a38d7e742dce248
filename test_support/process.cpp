/*
 * Forks and execs a program with its stdout and stderr on two pipes, then polls both until they
 * end. run_process builds the environment and argument arrays, makes the pipes, forks, hands the
 * read ends to collect_output and reaps the child only afterwards. The signals go out from inside
 * the polling loop, so no timer or helper thread is involved. A failed pipe or fork returns early
 * with the error in spawn_error, while a failure in the forked child shows as exit code 125, 126
 * or 127.
 */
#include "test_support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavix::test {
namespace {

ProcessResult not_started(int error) {
    ProcessResult result;
    result.spawn_error = error;
    return result;
}

// This process's environment with the options' changes: a value sets, nothing removes.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        // Only the first '=' splits, so "A=b=c" gives the key A and the value "b=c".
        const char* eq = std::strchr(*e, '=');
        if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [key, value] : options.env) {
        if (value) {
            env[key] = *value;
        } else {
            env.erase(key);
        }
    }
    std::vector<std::string> strings;
    for (const auto& [key, value] : env) strings.push_back(key + "=" + value);
    return strings;
}

// The null-ended pointer array execve takes; `strings` must outlive it.
std::vector<char*> c_array(std::vector<std::string>& strings) {
    // The pointers lead into the strings' own buffers, and a short string may keep its text inside
    // the string object, so the vector must neither grow nor change while the array is in use.
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the child: the pipes as stdout and stderr, the input, no blocked signal, then the program.
[[noreturn]] void exec_child(char* const* argp, char* const* envp, int out_fd, int err_fd,
                             const ProcessOptions& options) {
    // dup2 gives copies without close-on-exec, so these survive execve while the pipes' original
    // descriptors, made with O_CLOEXEC, close there.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    // A FIFO as input blocks here until the test opens it for writing.
    const std::string input =
        options.input_path.empty() ? std::string("/dev/null") : options.input_path;
    // Opened before the chdir below, so a relative input path counts from the caller's directory,
    // not from working_directory.
    const int in = open(input.c_str(), O_RDONLY);
    if (in < 0) _exit(125);
    dup2(in, STDIN_FILENO);
    // A signal mask passes through fork and execve: a signal blocked in the calling thread would
    // stay blocked in the program, and a SIGTERM sent to it would have no effect.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
        _exit(126);
    // execve does not search PATH, and it returns only when it fails.
    execve(argp[0], argp, envp);
    _exit(127);
}

// Counts overlapping matches too, as the search resumes one character after each hit: "aa" occurs
// twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Reads both pipes until the child closes them, sending the options' signals on the way and
// killing the child at the timeout. Closes both descriptors.
void collect_output(pid_t pid, int out_fd, int err_fd, const ProcessOptions& options,
                    const ProcessCalls& calls, ProcessResult& result) {
    const auto start = std::chrono::steady_clock::now();
    // A signal that is not wanted counts as already sent, so each of the three goes out at most
    // once.
    bool delayed_sent = options.signal_after_delay == 0;
    bool trigger_sent = options.signal_on_output == 0;
    bool request_sent = options.signal_on_request == 0 || options.request == nullptr;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (!delayed_sent && elapsed >= options.signal_delay) {
            calls.kill(pid, options.signal_after_delay);
            delayed_sent = true;
        }
        if (!request_sent && options.request->load()) {
            calls.kill(pid, options.signal_on_request);
            request_sent = true;
        }
        if (elapsed >= options.timeout && !result.timed_out) {
            result.timed_out = true;
            calls.kill(pid, SIGKILL);
        }
        // The 10 ms limit keeps the loop turning while the child is silent, so that delays,
        // requests and the timeout are still noticed.
        if (poll(fds, 2, 10) < 0 && errno != EINTR) break;
        for (auto& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0) {
                (p.fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(p.fd);
                // poll skips negative descriptors, so the other pipe can be read on alone.
                p.fd = -1;
                --open_fds;
            }
        }
        // Searches all the output so far, so a text split between two reads is still found. The
        // streams are counted apart: with two times wanted, one match on each does not fire.
        if (!trigger_sent &&
            (occurrences(result.out, options.signal_trigger) >= options.signal_trigger_times ||
             occurrences(result.err, options.signal_trigger) >= options.signal_trigger_times)) {
            calls.kill(pid, options.signal_on_output);
            trigger_sent = true;
        }
    }
    for (const auto& p : fds)
        if (p.fd >= 0) close(p.fd);
}

}  // namespace

const ProcessCalls& system_process_calls() {
    static const ProcessCalls calls{::pipe2, ::fork, ::kill};
    return calls;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                          const ProcessCalls& calls) {
    std::vector<std::string> env_strings = child_environment(options);
    std::vector<char*> envp = c_array(env_strings);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = c_array(args);

    int out_pipe[2], err_pipe[2];
    if (calls.make_pipe(out_pipe, O_CLOEXEC) != 0) return not_started(errno);
    if (calls.make_pipe(err_pipe, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return not_started(error);
    }
    // Without a child there must be no kill later: kill(-1, ...) signals every process we may.
    const pid_t pid = calls.fork();
    if (pid < 0) {
        const int error = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        return not_started(error);
    }
    if (pid == 0) exec_child(argp.data(), envp.data(), out_pipe[1], err_pipe[1], options);
    // The parent must drop its write ends: while one is open, the read ends never report end of
    // file and collect_output would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult result;
    collect_output(pid, out_pipe[0], err_pipe[0], options, calls, result);
    int status = 0;
    // Reaped only after the last possible kill: until then the pid stays the child's, even if it
    // has already ended, and cannot pass to another process.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// Keeps empty parts between separators but adds none after the last one: "a,,b" gives "a", "",
// "b", while "a,b," gives "a", "b". An empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t next = text.find(separator, pos);
        if (next == std::string::npos) {
            if (pos < text.size()) parts.push_back(text.substr(pos));
            break;
        }
        parts.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    return parts;
}

}  // namespace tavix::test
