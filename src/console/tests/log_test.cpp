/*
 * Checks that a record reaches the sink with the caller's location, and that the console printer
 * gives the right format on the right stream. The first test captures records, and the second
 * captures the process's output streams.
 */
#include "console/log.h"

#include <gtest/gtest.h>

#include "test_support/captured_log.h"

using namespace tavix;

TEST(Log, RecordCarriesTheCallersLocation) {
    test::CapturedLog captured;
    // The log call must stay on the line right below this one, or the expected number is off.
    const unsigned line = __LINE__ + 1;
    log(LogLevel::Warn, "No CAN message for too long");
    const auto records = captured.records();
    // Stops the test here on a wrong count, since the checks below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Warn);
    EXPECT_EQ(records[0].text, "No CAN message for too long");
    EXPECT_EQ(records[0].file, "src/console/tests/log_test.cpp");
    EXPECT_EQ(records[0].line, line);
}

TEST(Log, ConsoleLineFormatAndStream) {
    // Colour is forced on in this binary: the tag of WARN and ERROR is coloured, INFO's is not.
    EXPECT_EQ(format_console_line(LogLevel::Info, "Device online", "src/a.cpp", 12),
              "[INFO @ src/a.cpp:12]: Device online");
    EXPECT_EQ(format_console_line(LogLevel::Error, "Device offline", "src/a.cpp", 3),
              "\x1b[31m[ERROR @ src/a.cpp:3]:\x1b[0m Device offline");
    // Both streams are captured together, so a line on the wrong one fails both comparisons.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_console_line(LogLevel::Info, "to stdout", "f.cpp", 1);
    print_console_line(LogLevel::Warn, "to stderr", "f.cpp", 2);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[INFO @ f.cpp:1]: to stdout\n");
    EXPECT_EQ(err, "\x1b[33m[WARN @ f.cpp:2]:\x1b[0m to stderr\n");
}
