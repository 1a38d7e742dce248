/*
 * Runs a small logging program as a child process and compares the bytes it prints with exact
 * expected lines. Each case sets the locale, format and colour through the child's environment, so
 * the test's own process never changes its logging.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {
// Runs the child program with extra environment settings; gives back its stdout, or its stderr.
std::string run_child(const std::string& env, bool stderr_only = false,
                      const std::string& colour = "-u CLICOLOR_FORCE NO_COLOR=1") {
    // The order of redirections matters: "2>&1 >/dev/null" first points stderr at the pipe and
    // then drops stdout; reversed, both would be dropped. If popen fails, the result stays empty
    // and the comparisons fail.
    const std::string cmd = "env -u ROSCONSOLE_FORMAT " + colour + " " + env + " " ROS_LOG_CHILD +
                            (stderr_only ? " 2>&1 >/dev/null" : " 2>/dev/null");
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf{};
        while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        pclose(p);
    }
    return out;
}
}  // namespace

TEST(RosLog, ConsoleLineInTheNodesFormat) {
    // Whatever the locale, the bytes of the texts come through unchanged.
    for (const char* lang : {"LANG=zh_CN.UTF-8", "LANG=C", "LANG="}) {
        const std::string out = run_child(lang);
        EXPECT_EQ(out,
                  "[INFO @ src/ros_node/tests/ros_log_child.cpp:7]: Loaded param Params { "
                  "can_device: \"can0\" }\n"
                  "[INFO @ src/ros_node/tests/ros_log_child.cpp:8]: 设备已上线\n")
            << lang;
    }
}

TEST(RosLog, UserFormatWinsAndFollowsTheNodesColourRule) {
    const std::string format = "'ROSCONSOLE_FORMAT=custom:${severity}:${message}'";
    EXPECT_EQ(run_child(format),
              "custom: INFO:Loaded param Params { can_device: \"can0\" }\n"
              "custom: INFO:设备已上线\n");
    EXPECT_EQ(run_child(format, true), "custom: WARN:warned\n");
    // The colour codes wrap the whole formatted line, before its newline.
    EXPECT_EQ(run_child(format, true, "-u NO_COLOR CLICOLOR_FORCE=1"),
              "\x1b[33mcustom: WARN:warned\x1b[0m\n");
}
