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

}  // namespace

const ProcessCalls& system_process_calls() {
    static const ProcessCalls calls{::pipe2, ::fork, ::kill};
    return calls;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                          const ProcessCalls& calls) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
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
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (calls.make_pipe(out_pipe, O_CLOEXEC) != 0) return not_started(errno);
    if (calls.make_pipe(err_pipe, O_CLOEXEC) != 0) {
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
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // A FIFO as input blocks here until the test opens it for writing.
        const std::string input =
            options.input_path.empty() ? std::string("/dev/null") : options.input_path;
        const int in = open(input.c_str(), O_RDONLY);
        if (in < 0) _exit(125);
        dup2(in, STDIN_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(126);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    bool delayed_sent = options.signal_after_delay == 0;
    bool trigger_sent = options.signal_on_output == 0;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (!delayed_sent && elapsed >= options.signal_delay) {
            calls.kill(pid, options.signal_after_delay);
            delayed_sent = true;
        }
        if (elapsed >= options.timeout && !result.timed_out) {
            result.timed_out = true;
            calls.kill(pid, SIGKILL);
        }
        if (poll(fds, 2, 10) < 0 && errno != EINTR) break;
        for (auto& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0) {
                (p.fd == out_pipe[0] ? result.out : result.err)
                    .append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(p.fd);
                p.fd = -1;
                --open_fds;
            }
        }
        if (!trigger_sent && (result.out.find(options.signal_trigger) != std::string::npos ||
                              result.err.find(options.signal_trigger) != std::string::npos)) {
            calls.kill(pid, options.signal_on_output);
            trigger_sent = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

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
