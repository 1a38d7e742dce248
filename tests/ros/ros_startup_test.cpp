// The node's start-up, its parameters and how its process ends: signals, a shutdown request,
// a closed or stuck console.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "ros_tier.h"

using namespace tavix::test;
using namespace tavix::test::ros_tier;

namespace {

// Runs the node as a child process and judges it from outside: exit status, console text, crash
// reason and report files. Parameters go onto master_ first, because the node reads them while it
// starts. Most runs name a CAN interface that does not exist, so a node that gets through start-up
// still ends by itself with exit code 1. The tests that need a node that keeps running use the
// fake bus binary instead and end it by a signal or a shutdown request. A stop on request is
// expected to give 255.
XmlRpc::XmlRpcValue list_value() {
    XmlRpc::XmlRpcValue v;
    v[0] = 1;
    v[1] = 2;
    return v;
}

}  // namespace

TEST_F(RosTier, StartUpLinesInOrderWithOnlyTheInterfaceSet) {
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    const ProcessResult r = node();
    EXPECT_EQ(r.exit_code, 1);
    // regex_match has to cover the whole output, so an extra, missing or reordered line fails.
    // Only the source line number in the log prefix is left open.
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex(
            "Setting language to en-US because LANG is not set\n"
            "\n"
            "ROS initialization started.\n"
            "ROS initialization finished.\n"
            "\n"
            "\\[INFO @ src/node.cpp:[0-9]+\\]: Loaded param Params \\{ can_device: \"nosuchcan0\", "
            "frame_name: None, specify_id_type: None, specify_id_number: None \\}\n"
            "\n")))
        << r.out;
    // The interface does not exist on this machine: the localized crash, with a report.
    EXPECT_EQ(reason(r), "Failed to open CAN device");
    // Only the start of the path is checked, since the rest of the report's name differs from run
    // to run.
    EXPECT_NE(r.err.find("The report file is located at \"" + tmp_.string() + "/report-"),
              std::string::npos);
}

TEST_F(RosTier, ParameterKinds) {
    // What `expect` is compared with depends on crash_at_load: the crash reason when true,
    // standard output when false.
    struct Case {
        const char* name;
        std::function<void(RosMaster&)> set;
        std::string expect;  // in the Loaded param line, or the crash reason
        bool crash_at_load;
    };
    const Case cases[] = {
        {"integers and a decimal string",
         [](RosMaster& m) {
             // One id as text and one as an integer: both must come out as plain numbers, Some(3)
             // and Some(4).
             m.set_param("/tavix_imu/specify_id_type", "3");
             m.set_param("/tavix_imu/specify_id_number", 4);
         },
         "specify_id_type: Some(3), specify_id_number: Some(4) }", false},
        {"negative string",
         [](RosMaster& m) {
             // A leading sign is part of the accepted text: "-7" loads as -7 and "+2" as 2.
             m.set_param("/tavix_imu/specify_id_type", "-7");
             m.set_param("/tavix_imu/specify_id_number", "+2");
         },
         "specify_id_type: Some(-7), specify_id_number: Some(2) }", false},
        {"empty frame name", [](RosMaster& m) { m.set_param("/tavix_imu/frame_name", ""); },
         "frame_name: Some(\"\"),", false},
        {"double id", [](RosMaster& m) { m.set_param("/tavix_imu/specify_id_type", 1.0); },
         FAILED_RESULT + "RosError(\"Server error: Response data has unexpected structure: ", true},
        {"boolean id", [](RosMaster& m) { m.set_param("/tavix_imu/specify_id_number", true); },
         FAILED_RESULT + "RosError(\"Server error: Response data has unexpected structure: ", true},
        {"list frame name",
         [](RosMaster& m) { m.set_param("/tavix_imu/frame_name", list_value()); },
         FAILED_RESULT + "RosError(\"Server error: Response data has unexpected structure: ", true},
        {"decimal id", [](RosMaster& m) { m.set_param("/tavix_imu/specify_id_type", "7.0"); },
         FAILED_RESULT + "RosError(\"Server error: Response data has unexpected structure: ", true},
        {"integer interface",
         [](RosMaster& m) {
             // The loop has already set this parameter to a string, so the case takes that out and
             // puts an integer in its place.
             m.delete_param("/tavix_imu/can_device");
             m.set_param("/tavix_imu/can_device", 5);
         },
         FAILED_RESULT + "RosError(\"Server error: Response data has unexpected structure: ", true},
        {"missing interface", [](RosMaster& m) { m.delete_param("/tavix_imu/can_device"); },
         FAILED_RESULT + "ParameterNotFound(\"can_device\")", true},
    };
    for (const auto& c : cases) {
        // Parameters stay on the master between runs. Without this, the double id of one case
        // would also crash the cases after it.
        master_->clear_node_params();
        master_->set_param("/tavix_imu/can_device", "nosuchcan0");
        // Runs after the interface is set, so that a case can replace or delete it.
        c.set(*master_);
        const ProcessResult r = node();
        // 1 in both kinds of case: parameters that load well only bring the node as far as opening
        // nosuchcan0, which fails.
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_NE(r.out.find("ROS initialization started.\n"), std::string::npos) << c.name;
        if (c.crash_at_load) {
            EXPECT_TRUE(reason(r).starts_with(c.expect)) << c.name << ": " << reason(r);
            // The parameters are loaded between the "started" and "finished" lines, so a bad one
            // must leave the second unprinted.
            EXPECT_EQ(r.out.find("ROS initialization finished."), std::string::npos) << c.name;
        } else {
            EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.name << ": " << r.out;
        }
    }
}

TEST_F(RosTier, IdRuleAfterLoading) {
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    // A type without a number is half an ID, and the node must refuse it.
    master_->set_param("/tavix_imu/specify_id_type", 1);
    ProcessResult r = node();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(reason(r).starts_with(
        "Incorrect ID specification. You cannot set the Type ID or Number to zero"));
    // The type set above is still on the master, so this run sees the pair 1 and 2 and gets past
    // the ID check to the interface.
    master_->set_param("/tavix_imu/specify_id_number", 2);
    r = node();
    EXPECT_NE(r.out.find("]: Set IMU device,Model-number:1-2\n"), std::string::npos) << r.out;
    EXPECT_EQ(reason(r), "Failed to open CAN device");
}

TEST_F(RosTier, ParametersAreReadUnderTheNodesNameWhateverTheRemapping) {
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    // A decoy where the remapped name would look. Reading it would show "wrong" in the output.
    master_->set_param("/robot/other/can_device", "wrong");
    const ProcessResult r = node({"__ns:=/robot", "__name:=other"});
    EXPECT_NE(r.out.find("can_device: \"nosuchcan0\""), std::string::npos) << r.out << r.err;
}

TEST_F(RosTier, ChineseStartUp) {
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    const ProcessResult r = node({}, {{"LANG", "zh_CN.UTF-8"}});
    EXPECT_TRUE(r.out.starts_with(
        "Setting language to zh-CN because LANG=zh_CN.UTF-8\n\nROS初始化开始。\nROS初始化完成。\n"))
        << r.out;
    EXPECT_NE(r.err.find("tavix_imu 因为下列原因意外退出: \n\n无法打开CAN设备\n\n"),
              std::string::npos)
        << r.err;
}

TEST_F(RosTier, UnreachableMasterFailsFast) {
    const ProcessResult r =
        node({}, {{"ROS_MASTER_URI", "http://127.0.0.1:" + std::to_string(free_port()) + "/"}});
    EXPECT_EQ(r.exit_code, 1);
    // The failure has to come from the refused connection, not from run_process giving up on a
    // hanging node.
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(reason(r).starts_with(FAILED_RESULT + "RosError(\"Client error: ")) << reason(r);
}

TEST_F(RosTier, UnsetMasterAddressTakesTheLocalDefault) {
    // Only meaningful while nothing answers at the default address.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(11311);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect() returns 0 only if something accepted. The node would then reach a master, and the
    // error expected below would not come.
    const bool taken = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    if (taken) GTEST_SKIP() << "something listens on 127.0.0.1:11311";
    // nullopt takes the variable out of the environment. An empty string is a different case,
    // rejected as an address in the test of unparseable ones.
    const ProcessResult r = node({}, {{"ROS_MASTER_URI", std::nullopt}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(reason(r), FAILED_RESULT +
                             "RosError(\"Client error: the ROS master at http://localhost:11311 "
                             "cannot be reached\")");
}

TEST_F(RosTier, SignalsEndWith255AndPrintNothing) {
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    std::mt19937 random(42);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (int i = 0; i < 8; ++i) {
            ProcessOptions o = options();
            o.signal_on_output = signal;
            // Even runs signal at the first line of output and odd runs once ROS initialization
            // has begun, so each signal gets four runs at either point.
            o.signal_trigger = i % 2 ? "ROS initialization started." : "Setting language";
            const ProcessResult r = run_process({TAVIX_IMU}, o);
            // A process killed by a signal has no exit status of its own, so 255 shows that the
            // node handled the signal and exited itself.
            EXPECT_EQ(r.exit_code, 255) << "signal " << signal << " run " << i << " " << r.err;
            EXPECT_EQ(r.err, "") << "signal " << signal;
            EXPECT_EQ(r.out.find("had a problem"), std::string::npos);
        }
    }
}

TEST_F(RosTier, UnparseableMasterAddressIsAFailedStartNotASignal) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> env;
        std::string address;
    };
    // The last case has a good address in the environment and a bad one in the argument. The error
    // must name "foo", so the argument has precedence.
    const Case cases[] = {
        {{}, "http://localhost", "http://localhost"}, {{}, "foo", "foo"},
        {{}, "localhost:11311", "localhost:11311"},   {{}, "", ""},
        {{"__master:=foo"}, master_->uri(), "foo"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = node(c.args, {{"ROS_MASTER_URI", c.env}});
        EXPECT_EQ(r.signal, 0) << c.address;
        EXPECT_EQ(r.exit_code, 1) << c.address;
        EXPECT_EQ(reason(r), FAILED_RESULT + "RosError(\"Client error: the ROS master address [" +
                                 c.address + "] is not of the form http://host:port\")");
        EXPECT_EQ(reports().size(), 1u) << c.address;
        // Cleared so that the next case again counts exactly one report.
        for (const auto& f : reports()) fs::remove(f);
    }
    // An address the client library takes is still taken: the later argument wins.
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    // Only the last of the three addresses is usable. Start-up finishes with it, and the exit code
    // of 1 then comes from the missing interface.
    const ProcessResult r =
        node({"__master:=foo", "__master:=" + master_->uri()}, {{"ROS_MASTER_URI", "foo"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("ROS initialization finished."), std::string::npos) << r.out << r.err;
}

// In the bash command, `true` exits at once and closes the read end of the pipe, and the sleep
// gives it time to. $0 is the node's path, and the status goes to stderr, which is not the pipe.
TEST_F(RosTier, ConsolePipeClosedEarlyIsNoDeathBySignal) {
    // The reader is gone before the node writes its first line.
    const ProcessResult r = run_process(
        {"/bin/bash", "-c", "( sleep 0.5; \"$0\"; echo \"status $?\" >&2 ) | true", TAVIX_IMU},
        options({{"ROS_MASTER_URI", "http://127.0.0.1:" + std::to_string(free_port()) + "/"}}));
    // Death by SIGPIPE would make bash print 141, that is 128 + 13.
    EXPECT_NE(r.err.find("status 1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot be reached"), std::string::npos) << r.err;
}

TEST_F(RosTier, ShutdownRequestEndsWith255) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    // The node runs on a thread from here on. The destructor joins it, so a failing ASSERT may
    // leave the test early.
    RunningNode running({}, options());
    const auto uri = registered(*master_, "/tavix_imu");
    ASSERT_TRUE(uri);
    std::this_thread::sleep_for(1s);  // publishing
    ASSERT_TRUE(request_node_shutdown(*uri));
    const ProcessResult& r = running.ended();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.err.find("had a problem"), std::string::npos) << r.err;
    // Stopping on request is no crash, so no report may be written.
    EXPECT_TRUE(reports().empty());
    // It ended only once it had unregistered: nothing of it is left on the master.
    for (const char* topic : {"/imu_data", "/magnetic_data", "/diagnostics", "/rosout"})
        EXPECT_FALSE(master_->publishes("/tavix_imu", topic)) << topic;
}

TEST_F(RosTier, StdoutHeldByAStuckWriterStillEndsOnSignal) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    ProcessOptions o = options();
    o.signal_on_output = SIGTERM;
    // The signal goes out once this text is seen, when the writer is already stuck.
    o.signal_trigger = "holding stdout";
    const ProcessResult r = run_process({FAKE_BUS_NODE, "--hold-stdout"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255) << r.err;
}
