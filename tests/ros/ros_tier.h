// The ROS tier's shared fixture: the node's process against a real ROS master, and the helpers
// the themes share (the node on the in-process bus, the master's view of it, imu_listener's
// stamped lines).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "test_support/ros_process_test.h"

namespace tavix::test::ros_tier {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string FAILED_RESULT = "A result that had to succeed held an error: ";

class RosTier : public RosProcessTest {
  protected:
    // The node itself, with no bus: enough for start-up and parameters.
    ProcessResult node(std::vector<std::string> args = {},
                       std::map<std::string, std::optional<std::string>> env = {}) {
        args.insert(args.begin(), TAVIX_IMU);
        return run_process(args, options(env));
    }
};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The node on the in-process bus, run on a thread of its own until it ends. With the options'
// signal_on_request, request_signal() sends it: once the test has seen what it waited for.
struct RunningNode {
    ProcessResult result;
    std::atomic<bool> signal_requested{false};
    std::thread thread;
    RunningNode(std::vector<std::string> args, ProcessOptions options) {
        args.insert(args.begin(), FAKE_BUS_NODE);
        options.request = &signal_requested;
        thread = std::thread([this, args, options] { result = run_process(args, options); });
    }
    void request_signal() { signal_requested = true; }
    ~RunningNode() {
        if (thread.joinable()) thread.join();
    }
    const ProcessResult& ended() {
        thread.join();
        return result;
    }
};

// Waits until the master knows the node, and gives its address.
inline std::optional<std::string> registered(RosMaster& master, const std::string& name) {
    for (int i = 0; i < 200; ++i) {
        if (auto uri = master.lookup_node(name)) return uri;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// imu_listener's line for a stamped message.
struct StampedLine {
    unsigned seq, sec, nsec;
    // "imu": orientation 4, angular velocity 3, acceleration 3, covariances 27;
    // "field": the field 3, its covariance 9
    std::vector<double> values;
    std::string frame;
};

inline std::vector<StampedLine> stamped_lines(const std::string& out, const std::string& kind) {
    std::vector<StampedLine> lines;
    const std::string start = kind + " ";
    for (const auto& line : split(out, '\n')) {
        if (!line.starts_with(start)) continue;
        StampedLine l;
        const auto frame_at = line.find(" frame=");
        l.frame = line.substr(frame_at + 7);
        const auto fields = split(line.substr(start.size(), frame_at - start.size()), ' ');
        l.seq = std::stoul(fields[0]);
        l.sec = std::stoul(fields[1]);
        l.nsec = std::stoul(fields[2]);
        for (std::size_t i = 3; i < fields.size(); ++i) l.values.push_back(std::stod(fields[i]));
        lines.push_back(l);
    }
    return lines;
}

}  // namespace tavix::test::ros_tier
