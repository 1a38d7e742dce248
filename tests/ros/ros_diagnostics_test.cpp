// "/diagnostics" as a subscriber sees it while the link and the magnetometer change.
#include <signal.h>

#include <algorithm>
#include <map>

#include "ros_tier.h"

using namespace tavix::test;
using namespace tavix::test::ros_tier;

namespace {

// One status as the diagnostics listener prints it.
struct DiagnosticLine {
    double at = 0;
    std::string name, message, hardware_id;
    int level = -1;
    std::map<std::string, std::string> values;
};

std::vector<DiagnosticLine> diagnostic_lines(const std::string& out) {
    std::vector<DiagnosticLine> lines;
    for (const auto& line : split(out, '\n')) {
        const auto fields = split(line, '\t');
        if (fields.size() < 6 || fields[0] != "diag") continue;
        DiagnosticLine d;
        d.at = std::stod(fields[1]);
        d.name = fields[2];
        d.level = std::stoi(fields[3]);
        d.message = fields[4];
        d.hardware_id = fields[5];
        // The updater's placeholder while it adds the statuses.
        if (d.message == "Node starting up") continue;
        for (std::size_t i = 6; i < fields.size(); ++i) {
            const auto eq = fields[i].find('=');
            d.values[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
        }
        lines.push_back(d);
    }
    return lines;
}

std::vector<const DiagnosticLine*> of_status(const std::vector<DiagnosticLine>& lines,
                                             const std::string& name) {
    std::vector<const DiagnosticLine*> out;
    for (const auto& l : lines)
        if (l.name == "tavix_imu: " + name) out.push_back(&l);
    return out;
}

// The levels a status went through, repeats folded.
std::vector<int> level_path(const std::vector<const DiagnosticLine*>& lines) {
    std::vector<int> path;
    for (const auto* l : lines)
        if (path.empty() || path.back() != l->level) path.push_back(l->level);
    return path;
}

bool is_subsequence(const std::vector<int>& wanted, const std::vector<int>& path) {
    std::size_t i = 0;
    for (int level : path)
        if (i < wanted.size() && level == wanted[i]) ++i;
    return i == wanted.size();
}

std::string text_of(const std::vector<int>& path) {
    std::string s;
    for (int level : path) s += std::to_string(level) + " ";
    return s;
}

}  // namespace

TEST_F(RosTier, DiagnosticsFollowTheLinkAndTheMagnetometer) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    master_->set_param("/tavix_imu/diagnostic_period", 0.5);
    ProcessResult listener;
    std::thread listen([&] {
        listener = run_process({"/usr/bin/python3", DIAGNOSTICS_LISTENER, "18"}, options());
    });
    std::this_thread::sleep_for(1500ms);  // subscribed before the node starts
    ProcessOptions o = options();
    o.signal_after_delay = SIGINT;
    o.signal_delay = 15s;
    // Waiting for a heartbeat, talking, silent long enough to be offline, back with a
    // magnetometer error, and the error cleared.
    RunningNode running({"--phases", "quiet:3,talk:4,quiet:3.5,mag-error:2.5,talk"}, o);
    EXPECT_EQ(running.ended().exit_code, 255) << running.result.err;
    listen.join();
    const auto lines = diagnostic_lines(listener.out);
    ASSERT_FALSE(lines.empty()) << listener.out << listener.err;

    // Levels: 0 OK, 1 WARN, 2 ERROR.
    struct Case {
        std::string status;
        std::vector<int> path;
        bool exact;  // or in this order, with other levels between
    };
    const Case cases[] = {
        {"CAN link", {1, 0, 2, 0}, true},  // waiting, talking, offline, back
        // The rate check may also say too low as the data stops, before the link is offline.
        {"/imu_data", {1, 0, 2, 0}, false},
        {"Magnetometer", {0, 2, 0}, true},  // no error; offline, then code 5; cleared
        {"CAN bus", {0}, true},             // no error frames
    };
    for (const auto& c : cases) {
        const auto path = level_path(of_status(lines, c.status));
        if (c.exact)
            EXPECT_EQ(path, c.path) << c.status << ": " << text_of(path);
        else
            EXPECT_TRUE(is_subsequence(c.path, path)) << c.status << ": " << text_of(path);
    }

    const auto link = of_status(lines, "CAN link");
    ASSERT_GE(link.size(), 4u);
    EXPECT_EQ(link.front()->message, "Waiting for an IMU's heartbeat");
    EXPECT_EQ(link.front()->hardware_id, "IMU on fake0 (not yet identified)");
    EXPECT_EQ(link.front()->values.at("Seconds since last frame"), "never");
    const DiagnosticLine& last = *link.back();
    EXPECT_EQ(last.hardware_id, "IMU 1-1 (W470) on fake0");
    EXPECT_EQ(last.values.at("Interface"), "fake0");
    EXPECT_EQ(last.values.at("IMU"), "1-1 (W470)");
    EXPECT_EQ(last.values.at("Heartbeat status"), "1");
    EXPECT_EQ(last.values.at("Settings written"), "4");
    EXPECT_GT(std::stoul(last.values.at("Frames read")), 1000u);
    EXPECT_EQ(last.values.at("Frames dropped by kernel"), "0");
    const auto offline =
        std::find_if(link.begin(), link.end(), [](auto* l) { return l->level == 2; });
    ASSERT_NE(offline, link.end());
    EXPECT_TRUE((*offline)->message.starts_with("IMU offline: no frame for "))
        << (*offline)->message;

    const auto imu_data = of_status(lines, "/imu_data");
    const auto met = std::find_if(imu_data.begin(), imu_data.end(),
                                  [](auto* l) { return l->message == "Desired frequency met"; });
    ASSERT_NE(met, imu_data.end());
    EXPECT_EQ((*met)->values.at("Target frequency (Hz)"), "100.000000");
    EXPECT_NE((*met)->values.at("Age of newest measurement at publish (s)"), "none yet");
    // The last talk runs for seconds: the ticks have locked to its whole sets.
    EXPECT_EQ(imu_data.back()->values.at("Ticks locked to the IMU"), "yes");
    EXPECT_EQ(imu_data.back()->values.at("Incomplete sample sets"), "0")
        << imu_data.back()->values.at("Codes the last incomplete set lacked");

    const auto magnetometer = of_status(lines, "Magnetometer");
    const auto first_error = std::find_if(magnetometer.begin(), magnetometer.end(),
                                          [](auto* l) { return l->level == 2; });
    ASSERT_NE(first_error, magnetometer.end());
    EXPECT_EQ((*first_error)->message, "IMU offline");
    const auto in_error = std::find_if(first_error, magnetometer.end(), [](auto* l) {
        return l->message == "The IMU reports error code 5";
    });
    ASSERT_NE(in_error, magnetometer.end());
    EXPECT_EQ((*in_error)->level, 2);
    EXPECT_EQ((*in_error)->values.at("Error code"), "5");
    EXPECT_EQ(magnetometer.back()->values.at("Scale known"), "yes");

    // ~diagnostic_period: updates every half second, not every second.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < link.size(); ++i) gaps.push_back(link[i]->at - link[i - 1]->at);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 0.5, 0.2);
}
