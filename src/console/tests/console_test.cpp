#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tavix;

namespace {
// Colour is decided once per process; this binary runs with it forced on.
const bool g_colour_forced = (setenv("CLICOLOR_FORCE", "1", 1), true);
}  // namespace

TEST(StdoutColourRule, FirstMatchingRuleWins) {
    struct Case {
        const char* force;
        const char* no_color;
        const char* clicolor;
        bool tty;
        bool on;
    };
    const Case cases[] = {
        {"1", nullptr, nullptr, false, true},  // forced on a pipe
        {"1", "1", nullptr, false, true},      // force beats NO_COLOR
        {"0", nullptr, nullptr, true, true},   // force "0" is no force
        {"0", nullptr, nullptr, false, false},
        {nullptr, "", nullptr, true, false},  // NO_COLOR even when empty
        {nullptr, "1", nullptr, true, false},
        {nullptr, nullptr, "0", true, false},
        {nullptr, nullptr, "1", false, false},  // CLICOLOR alone does not colour a pipe
        {nullptr, nullptr, nullptr, true, true},
        {nullptr, nullptr, nullptr, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stdout_colour_rule(c.force, c.no_color, c.clicolor, c.tty), c.on)
            << (c.force ? c.force : "-") << " " << (c.no_color ? c.no_color : "-") << " "
            << (c.clicolor ? c.clicolor : "-") << " " << c.tty;
    }
}

TEST(Colored, WrapsAndReopensAfterNestedReset) {
    ASSERT_TRUE(g_colour_forced && stdout_colour_enabled());
    EXPECT_EQ(colored("ok", "green"), "\x1b[32mok\x1b[0m");
    EXPECT_EQ(colored("a\x1b[31mred\x1b[0mb", "green"),
              "\x1b[32ma\x1b[31mred\x1b[0m\x1b[32mb\x1b[0m");
    EXPECT_EQ(colored("x", "bright_red"), "\x1b[91mx\x1b[0m");
}

TEST(PrintColored, WritesOneColouredLine) {
    testing::internal::CaptureStdout();
    print_colored("ROS initialization started.", "green");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\x1b[32mROS initialization started.\x1b[0m\n");
}
