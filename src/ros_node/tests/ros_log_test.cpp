#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {
// Runs the child program with an extra environment setting; gives back its stdout.
std::string run_child(const std::string& env) {
    const std::string cmd =
        "env -u CLICOLOR_FORCE NO_COLOR=1 " + env + " " ROS_LOG_CHILD " 2>/dev/null";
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

TEST(RosLog, UserFormatWins) {
    const std::string out = run_child("'ROSCONSOLE_FORMAT=custom:${severity}:${message}'");
    EXPECT_NE(out.find("custom:"), std::string::npos) << out;
    EXPECT_NE(out.find(":Loaded param Params"), std::string::npos) << out;
    EXPECT_EQ(out.find(" @ src/tests"), std::string::npos) << out;
}
