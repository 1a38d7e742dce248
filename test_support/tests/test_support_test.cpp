// The test helpers' own failure paths: a child that cannot be started, a master that never
// answers.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/process.h"
#include "test_support/ros_master.h"

using namespace tavix::test;
using namespace std::chrono_literals;

namespace {

std::size_t open_fds() {
    std::size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

// Processes whose parent is this one, running or not yet reaped.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR* dir = opendir("/proc");
    while (const dirent* e = readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        // Any process may end while it is read (ESRCH): it is then no child of ours.
        std::string text;
        if (FILE* stat = std::fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "r")) {
            char buffer[4096];
            text.assign(buffer, std::fread(buffer, 1, sizeof buffer, stat));
            std::fclose(stat);
        }
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == getpid()) out.push_back(pid);
    }
    closedir(dir);
    return out;
}

// Fakes that record instead of acting; kill never reaches the system.
std::vector<pid_t> g_killed;
int g_pipes_made = 0;
int record_kill(pid_t pid, int) {
    g_killed.push_back(pid);
    return 0;
}
pid_t failing_fork() {
    errno = EAGAIN;
    return -1;
}
int second_pipe_fails(int fds[2], int flags) {
    if (++g_pipes_made == 2) {
        errno = EMFILE;
        return -1;
    }
    return pipe2(fds, flags);
}
pid_t fork_must_not_run() {
    ADD_FAILURE() << "fork after a failed pipe";
    errno = EINVAL;
    return -1;
}

}  // namespace

TEST(RunProcess, ChildThatCannotBeStartedIsReportedWithoutSignalsOrLeaks) {
    struct Case {
        const char* what;
        ProcessCalls calls;
        int error;
    };
    const Case cases[] = {
        {"fork fails", {pipe2, failing_fork, record_kill}, EAGAIN},
        {"second pipe fails", {second_pipe_fails, fork_must_not_run, record_kill}, EMFILE},
    };
    for (const auto& c : cases) {
        g_killed.clear();
        g_pipes_made = 0;
        ProcessOptions options;
        options.timeout = 0ms;  // a kill at once, were there a child
        options.signal_after_delay = SIGTERM;
        const std::size_t fds_before = open_fds();
        const ProcessResult r = run_process({"/bin/true"}, options, c.calls);
        EXPECT_EQ(r.spawn_error, c.error) << c.what;
        EXPECT_EQ(r.exit_code, -1) << c.what;
        EXPECT_TRUE(g_killed.empty())
            << c.what << ": kill(" << (g_killed.empty() ? 0 : g_killed[0]) << ")";
        EXPECT_EQ(open_fds(), fds_before) << c.what;
    }
}

TEST(RunProcess, StartedChildReportsItsOutputAndStatus) {
    const ProcessResult r = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(r.spawn_error, 0);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

// A signal on request goes out once the flag is set, one on output once the text has appeared
// as often as asked; neither before. A child that is not signalled ends by itself with 3 (after
// a pause that leaves room for a wrong signal).
TEST(RunProcess, SignalsFollowTheirTriggers) {
    struct Case {
        const char* what;
        bool requested;
        int trigger_times;  // 0: a signal on request
        bool signalled;
    };
    const Case cases[] = {
        {"requested", true, 0, true},
        {"not requested", false, 0, false},
        {"the text twice, wanted twice", false, 2, true},
        {"the text twice, wanted three times", false, 3, false},
    };
    for (const auto& c : cases) {
        std::atomic<bool> request{c.requested};
        ProcessOptions options;
        options.timeout = 20s;
        if (c.trigger_times == 0) {
            options.signal_on_request = SIGTERM;
            options.request = &request;
        } else {
            options.signal_on_output = SIGTERM;
            options.signal_trigger = "ready";
            options.signal_trigger_times = c.trigger_times;
        }
        const char* script = c.signalled ? "echo ready; echo ready; exec sleep 30"
                                         : "echo ready; echo ready; sleep 0.5; exit 3";
        const ProcessResult r = run_process({"/bin/sh", "-c", script}, options);
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.exit_code, c.signalled ? -1 : 3) << c.what;
        EXPECT_EQ(r.signal, c.signalled ? SIGTERM : 0) << c.what;
    }
}

TEST(RosMaster, MasterThatNeverAnswersIsStoppedBeforeTheThrow) {
    ASSERT_TRUE(children().empty());
    EXPECT_THROW(RosMaster({"/bin/sh", "-c", "exec sleep 30", "sh"}, 300ms), std::runtime_error);
    EXPECT_TRUE(children().empty());
}
