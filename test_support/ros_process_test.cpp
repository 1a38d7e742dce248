/*
 * Shares one ROS master among the tests of a suite and gives each test its own folder. SetUp
 * clears what an earlier test left in the shared master's parameters and makes the folder;
 * options() then points the child processes at both. reason() and reports() read back what a child
 * printed or left there, so reports() must be called before TearDown deletes the folder.
 */
#include "test_support/ros_process_test.h"

#include <unistd.h>

namespace tavix::test {

namespace fs = std::filesystem;

RosMaster* RosProcessTest::master_ = nullptr;

void RosProcessTest::SetUpTestSuite() {
    master_ = new RosMaster();
}

void RosProcessTest::TearDownTestSuite() {
    delete master_;
    master_ = nullptr;
}

void RosProcessTest::SetUp() {
    master_->clear_node_params();
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    // The pid keeps test runs going on at the same time apart; remove_all clears what an earlier
    // run with the same pid may have left.
    tmp_ = fs::temp_directory_path() / (std::string(test->test_suite_name()) + "-" +
                                        std::to_string(getpid()) + "-" + test->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
}

void RosProcessTest::TearDown() {
    fs::remove_all(tmp_);
}

ProcessOptions RosProcessTest::options(
    std::map<std::string, std::optional<std::string>> env) const {
    ProcessOptions o;
    o.env = {{"ROS_MASTER_URI", master_->uri()},
             {"ROS_HOME", tmp_.string()},
             {"TMPDIR", tmp_.string()},
             {"ROS_IP", "127.0.0.1"},
             {"LANG", std::nullopt},
             {"NO_COLOR", std::nullopt},
             {"CLICOLOR", std::nullopt},
             {"CLICOLOR_FORCE", std::nullopt},
             {"ROSCONSOLE_FORMAT", std::nullopt},
             {"ROS_NAMESPACE", std::nullopt},
             {"ROS_HOSTNAME", std::nullopt},
             {"ROS_PACKAGE_PATH", std::nullopt},
             {"CMAKE_PREFIX_PATH", std::nullopt}};
    // Assigns rather than inserts, so the caller's entry replaces a default: {"LANG", "C"} sets
    // LANG although it is unset above.
    for (auto& [k, v] : env) o.env[k] = v;
    o.timeout = std::chrono::seconds(30);
    return o;
}

std::string RosProcessTest::reason(const ProcessResult& result) {
    const std::string head = "tavix_imu had a problem and crashed with reason: \n\n";
    const auto start = result.err.find(head);
    if (start == std::string::npos) return "<no notice>";
    // The reason is the text between the two markers: head, then "boom", then "\n\nPlease check"
    // gives "boom".
    const auto end = result.err.find("\n\nPlease check", start);
    return result.err.substr(start + head.size(), end - start - head.size());
}

std::vector<fs::path> RosProcessTest::reports() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_))
        if (e.path().filename().string().starts_with("report-")) out.push_back(e.path());
    return out;
}

}  // namespace tavix::test
