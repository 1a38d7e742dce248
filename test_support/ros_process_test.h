// The fixture of the tests that run whole ROS processes: one real rosmaster for the suite, a
// fresh folder per test (ROS_HOME and TMPDIR, so crash reports land there), and the children's
// environment, cleared of everything of the caller's that would change what the node prints or
// where roslaunch looks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/process.h"
#include "test_support/ros_master.h"

namespace tavix::test {

class RosProcessTest : public testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The children's environment, with the changes given on top (nullopt unsets).
    ProcessOptions options(std::map<std::string, std::optional<std::string>> env = {}) const;

    // The crash reason printed in the node's notice, or "<no notice>".
    static std::string reason(const ProcessResult& result);
    // The crash reports written into this test's folder.
    std::vector<std::filesystem::path> reports() const;

    static RosMaster* master_;
    std::filesystem::path tmp_;
};

}  // namespace tavix::test
