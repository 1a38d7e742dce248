/*
 * Checks how a crash ends the process, first with the default handling and then with a handler
 * installed. Each crash runs inside EXPECT_EXIT, which executes the statement in a child process
 * and matches its exit code and standard error, so a handler set there does not reach the other
 * tests.
 */
#include "crash_report/fatal.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tavix::crash_report;

// Before any handler is installed a crash shows its message and location and ends with 101.
TEST(DefaultCrash, PrintsMessageAndLocationAndExits101) {
    EXPECT_EXIT(crash("Failed building the Runtime: Os { code: 24 }"), testing::ExitedWithCode(101),
                "crash_report/tests/fatal_test.cpp:[0-9]+:\nFailed building the Runtime: Os");
}

TEST(DefaultCrash, WithoutTextAndFromAWorkerThread) {
    // The join must not return: the crash has to end the whole process and not just its thread,
    // otherwise the block would finish normally and the death test would fail.
    EXPECT_EXIT(
        {
            std::thread t([] { crash(std::nullopt); });
            t.join();
        },
        testing::ExitedWithCode(101), "crash without a message");
}

TEST(DefaultCrash, FailedResultFormCarriesTheDebugForm) {
    // The argument is plain text but the expectation is a regular expression, hence the escaped
    // parentheses.
    EXPECT_EXIT(
        crash_on_error(R"(ParameterNotFound("can_device"))"), testing::ExitedWithCode(101),
        "A result that had to succeed held an error: ParameterNotFound\\(\"can_device\"\\)");
    EXPECT_EXIT(crash_with("Failed to send can message", "Os { code: 100 }"),
                testing::ExitedWithCode(101), "Failed to send can message: Os \\{ code: 100 \\}");
}

namespace {
[[noreturn]] void exit_with_line(const CrashInfo& info) {
    std::fprintf(stderr, "hook:%s:%u:%s", info.file.c_str(), info.line,
                 info.message.value_or("<none>").c_str());
    // _exit does not flush the C streams, so the text has to be out before it.
    std::fflush(stderr);
    _exit(1);
}
}  // namespace

TEST(CrashHandler, ReplacesTheDefaultHandling) {
    EXPECT_EXIT(
        {
            set_crash_handler(exit_with_line);
            crash("boom");
        },
        testing::ExitedWithCode(1), "hook:crash_report/tests/fatal_test.cpp:[0-9]+:boom");
}
