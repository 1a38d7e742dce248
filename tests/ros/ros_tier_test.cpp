// The node and its publishing task against a real ROS master, seen by real subscribers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "test_support/ros_process_test.h"

using namespace tavix::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the node, a build of it on a fake bus, or a publisher harness as child processes against a
// real ROS master, and checks exit codes, console text, crash reports and what subscribers in
// other processes received. Parameters go onto the master first, because the node reads them while
// starting. Where publisher and subscriber must overlap, one runs on a thread and is joined before
// its result is read. Stopping by signal or shutdown request is expected to give 255, a crash 1.
// Small parsers turn the listeners' text into structs for the assertions on fields, stamps,
// covariances and diagnostic levels.
const std::string FAILED_RESULT = "A result that had to succeed held an error: ";

// Adds only the shortcut for running the node. The master and the temporary directory used by the
// tests, master_ and tmp_, come from the base class.
class RosTier : public RosProcessTest {
  protected:
    // The node itself, with no bus: enough for start-up and parameters.
    ProcessResult node(std::vector<std::string> args = {},
                       std::map<std::string, std::optional<std::string>> env = {}) {
        // The program's path has to be the first element, so callers pass only the arguments that
        // follow it.
        args.insert(args.begin(), TAVIX_IMU);
        return run_process(args, options(env));
    }
};

// Takes the whole file at once. A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Indexing an unset XmlRpcValue turns it into an array and grows it to fit, so this gives the list
// [1, 2], a kind that no parameter of the node accepts.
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
    // The match has to span the complete output: a warning printed in between would fail it as
    // surely as a missing line. The source line number is the one free part.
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
    // The directory is the test's own, so the report cannot be one from another run. The end of
    // its name is left open.
    EXPECT_NE(r.err.find("The report file is located at \"" + tmp_.string() + "/report-"),
              std::string::npos);
}

TEST_F(RosTier, ParameterKinds) {
    // Each row changes one aspect of a working parameter set. crash_at_load decides whether
    // `expect` is looked up in the console output or in the crash reason.
    struct Case {
        const char* name;
        std::function<void(RosMaster&)> set;
        std::string expect;  // in the Loaded param line, or the crash reason
        bool crash_at_load;
    };
    const Case cases[] = {
        {"integers and a decimal string",
         [](RosMaster& m) {
             // Mixes the two spellings of a number, text and integer. Both must load to the same
             // kind of value.
             m.set_param("/tavix_imu/specify_id_type", "3");
             m.set_param("/tavix_imu/specify_id_number", 4);
         },
         "specify_id_type: Some(3), specify_id_number: Some(4) }", false},
        {"negative string",
         [](RosMaster& m) {
             // Signs are accepted in the text form and are not kept as text: "+2" is listed as 2.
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
             // Swaps the string the loop has just set for an integer, which is not accepted as an
             // interface name.
             m.delete_param("/tavix_imu/can_device");
             m.set_param("/tavix_imu/can_device", 5);
         },
         FAILED_RESULT + "RosError(\"Server error: Response data has unexpected structure: ", true},
        {"missing interface", [](RosMaster& m) { m.delete_param("/tavix_imu/can_device"); },
         FAILED_RESULT + "ParameterNotFound(\"can_device\")", true},
    };
    for (const auto& c : cases) {
        // The master outlives the cases and keeps what they set, so each begins with the node's
        // parameters removed.
        master_->clear_node_params();
        master_->set_param("/tavix_imu/can_device", "nosuchcan0");
        // Must follow the default interface, because two of the cases delete it.
        c.set(*master_);
        const ProcessResult r = node();
        // Does not tell the two kinds of case apart: good parameters end in a failure to open
        // nosuchcan0, also with 1. The checks below make the difference.
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_NE(r.out.find("ROS initialization started.\n"), std::string::npos) << c.name;
        if (c.crash_at_load) {
            EXPECT_TRUE(reason(r).starts_with(c.expect)) << c.name << ": " << reason(r);
            // Shows where the crash happened: loading comes before the "finished" line, so that
            // line must be absent.
            EXPECT_EQ(r.out.find("ROS initialization finished."), std::string::npos) << c.name;
        } else {
            EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.name << ": " << r.out;
        }
    }
}

TEST_F(RosTier, IdRuleAfterLoading) {
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    // Only half of the ID pair is given, and the node must reject it after loading, before it
    // tries the interface.
    master_->set_param("/tavix_imu/specify_id_type", 1);
    ProcessResult r = node();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(reason(r).starts_with(
        "Incorrect ID specification. You cannot set the Type ID or Number to zero"));
    // Completes the pair. The type of 1 is still on the master from the first run, which gives 1-2
    // in the log.
    master_->set_param("/tavix_imu/specify_id_number", 2);
    r = node();
    EXPECT_NE(r.out.find("]: Set IMU device,Model-number:1-2\n"), std::string::npos) << r.out;
    EXPECT_EQ(reason(r), "Failed to open CAN device");
}

TEST_F(RosTier, ParametersAreReadUnderTheNodesNameWhateverTheRemapping) {
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    // Lies where __ns and __name together would point. The node must not pick it up.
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
    // The crash text has to be in the same language as the start-up lines, on stderr.
    EXPECT_NE(r.err.find("tavix_imu 因为下列原因意外退出: \n\n无法打开CAN设备\n\n"),
              std::string::npos)
        << r.err;
}

TEST_F(RosTier, UnreachableMasterFailsFast) {
    const ProcessResult r =
        node({}, {{"ROS_MASTER_URI", "http://127.0.0.1:" + std::to_string(free_port()) + "/"}});
    EXPECT_EQ(r.exit_code, 1);
    // Tells a prompt failure from a node that was stopped by run_process after waiting too long.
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
    // The return value 0 means that a listener accepted the connection. With a master there the
    // node would start, so the test is skipped.
    const bool taken = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    if (taken) GTEST_SKIP() << "something listens on 127.0.0.1:11311";
    // An optional without a value means the variable is absent, and the node must then fall back
    // to localhost:11311.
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
            // Alternates between two moments, the language line and the start of ROS
            // initialization, since the signal must be handled the same before and during it.
            o.signal_trigger = i % 2 ? "ROS initialization started." : "Setting language";
            const ProcessResult r = run_process({TAVIX_IMU}, o);
            EXPECT_EQ(r.exit_code, 255) << "signal " << signal << " run " << i << " " << r.err;
            // Nothing at all may reach stderr, so neither a crash text nor a library's complaint
            // about the interrupted start.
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
    // The first four rows put a bad address in the environment: no port, no scheme and port, no
    // scheme, empty. The fifth leaves the environment good and overrides it with a bad __master
    // argument.
    const Case cases[] = {
        {{}, "http://localhost", "http://localhost"}, {{}, "foo", "foo"},
        {{}, "localhost:11311", "localhost:11311"},   {{}, "", ""},
        {{"__master:=foo"}, master_->uri(), "foo"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = node(c.args, {{"ROS_MASTER_URI", c.env}});
        // An abort inside the client library would show up here as a signal number. The node has
        // to fail in its own way instead.
        EXPECT_EQ(r.signal, 0) << c.address;
        EXPECT_EQ(r.exit_code, 1) << c.address;
        EXPECT_EQ(reason(r), FAILED_RESULT + "RosError(\"Client error: the ROS master address [" +
                                 c.address + "] is not of the form http://host:port\")");
        EXPECT_EQ(reports().size(), 1u) << c.address;
        // reports() lists what is in the directory now, so leftovers would make the next count 2.
        for (const auto& f : reports()) fs::remove(f);
    }
    // An address the client library takes is still taken: the later argument wins.
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    // The bad address stands in the environment and in the first argument, and the good one in the
    // last argument only. Start-up finishing proves which of them was used.
    const ProcessResult r =
        node({"__master:=foo", "__master:=" + master_->uri()}, {{"ROS_MASTER_URI", "foo"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("ROS initialization finished."), std::string::npos) << r.out << r.err;
}

// `true` closes the reading end at once while the subshell sleeps half a second. The node, passed
// as $0, then writes into a broken pipe. Its status is echoed to stderr, which stays open.
TEST_F(RosTier, ConsolePipeClosedEarlyIsNoDeathBySignal) {
    // The reader is gone before the node writes its first line.
    const ProcessResult r = run_process(
        {"/bin/bash", "-c", "( sleep 0.5; \"$0\"; echo \"status $?\" >&2 ) | true", TAVIX_IMU},
        options({{"ROS_MASTER_URI", "http://127.0.0.1:" + std::to_string(free_port()) + "/"}}));
    // A shell reports death by SIGPIPE as 128 + 13 = 141. Status 1 is the node's normal failure,
    // here because of the unreachable master.
    EXPECT_NE(r.err.find("status 1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot be reached"), std::string::npos) << r.err;
}

namespace {
// The node on the in-process bus, run on a thread of its own until it ends.
struct RunningNode {
    // Written by the thread and not guarded by a lock, so it may be read only after ended() has
    // joined.
    ProcessResult result;
    std::thread thread;
    // The parameters are captured by value because they are gone when the constructor returns.
    // `this` is captured too, so the object has to stay where it is while the thread runs.
    RunningNode(std::vector<std::string> args, ProcessOptions options) {
        args.insert(args.begin(), FAKE_BUS_NODE);
        thread = std::thread([this, args, options] { result = run_process(args, options); });
    }
    // Destroying a std::thread that is still joinable terminates the program, so a test that
    // leaves early through a failed ASSERT waits here for the process to end.
    ~RunningNode() {
        if (thread.joinable()) thread.join();
    }
    const ProcessResult& ended() {
        // May be called once per object: joining a second time throws std::system_error.
        thread.join();
        return result;
    }
};

// Also used in failure messages while roslaunch is still writing, when it gives the text so far.
std::string log_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the master knows the node, and gives its address.
std::optional<std::string> registered(RosMaster& master, const std::string& name) {
    // 200 tries with 50 ms between them give the node about 10 s to register.
    for (int i = 0; i < 200; ++i) {
        if (auto uri = master.lookup_node(name)) return uri;
        std::this_thread::sleep_for(50ms);
    }
    // The caller has to check for this before it uses the address.
    return std::nullopt;
}
}  // namespace

TEST_F(RosTier, ShutdownRequestEndsWith255) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    // Unlike node(), this does not block: the process runs on while the test talks to the master
    // and then to the node.
    RunningNode running({}, options());
    const auto uri = registered(*master_, "/tavix_imu");
    ASSERT_TRUE(uri);
    // Lets the node get past registration into publishing, so that the request interrupts normal
    // work and not start-up.
    std::this_thread::sleep_for(1s);  // publishing
    ASSERT_TRUE(request_node_shutdown(*uri));
    // Waits for the process to end, so the checks on the master below look at what was left
    // behind.
    const ProcessResult& r = running.ended();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.err.find("had a problem"), std::string::npos) << r.err;
    EXPECT_TRUE(reports().empty());
    // It ended only once it had unregistered: nothing of it is left on the master.
    for (const char* topic : {"/imu_data", "/magnetic_data", "/diagnostics", "/rosout"})
        EXPECT_FALSE(master_->publishes("/tavix_imu", topic)) << topic;
}

TEST_F(RosTier, StdoutHeldByAStuckWriterStillEndsOnSignal) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    ProcessOptions o = options();
    o.signal_on_output = SIGTERM;
    // Printed when the hold is in place. Signalling on this text, and not after a fixed time,
    // avoids hitting the node before its output is blocked.
    o.signal_trigger = "holding stdout";
    const ProcessResult r = run_process({FAKE_BUS_NODE, "--hold-stdout"}, o);
    // If the exit waited for stdout to drain, the node would never finish and run_process would
    // report a timeout.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255) << r.err;
}

TEST_F(RosTier, MasterThatStopsAnsweringIsACrashNamingTheStep) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    // The node against `master`: one crash, its error naming the step.
    const auto expect_ran_out = [this](const RosMaster& master, const std::string& step) {
        // Runs in the foreground to its end. The node gives up by itself after its 10 s, so a
        // timeout here means that the step had no limit.
        const ProcessResult r =
            run_process({FAKE_BUS_NODE}, options({{"ROS_MASTER_URI", master.uri()}}));
        EXPECT_FALSE(r.timed_out) << step;
        EXPECT_EQ(r.exit_code, 1) << r.err;
        // The full text is compared, including the 10 s and the step's name, so a changed limit or
        // wording has to be changed here too.
        EXPECT_EQ(reason(r), FAILED_RESULT + "RosError(\"Client error: the ROS master at " +
                                 master.uri() + " did not answer within 10 s while " + step +
                                 "\")");
        EXPECT_EQ(reports().size(), 1u) << step;
        // This helper is called twice in one test, and both calls expect a single report.
        for (const auto& f : reports()) fs::remove(f);
    };
    // Stopped before the node starts: it takes the connection and never answers.
    RosMaster stopped;
    // A suspended process keeps its listening socket, so the kernel still completes connections to
    // it. The node therefore sees silence and not a refusal.
    stopped.pause();
    expect_ran_out(stopped, "starting the client");
    // Stopped when /imu_data's publisher registers, once /diagnostics is confirmed: the client
    // library's own call hangs.
    const RosMaster proxy(
        {"/usr/bin/python3", MASTER_PROXY, master_->uri(), "stop-at:/imu_data:/diagnostics"}, 30s);
    // The parameters set on master_ still reach the node, because the proxy stands in front of
    // that master. Only the proxy's address may appear in the error.
    expect_ran_out(proxy, "advertising /imu_data");
}

namespace {

// roslaunch in the background, its output into a file; ended with SIGINT, as Ctrl-C ends it.
class BackgroundLaunch {
  public:
    // Prepares everything that needs memory before the fork: environment, argument strings and log
    // file. The child is left with only system calls to make.
    BackgroundLaunch(const fs::path& launch_file, const ProcessOptions& options,
                     const fs::path& log) {
        // Starts from this process's own environment. As a map it holds one value per name, so the
        // options below replace entries and do not add duplicates.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            // Splits at the first equals sign only: "A=b=c" gives the name A and the value "b=c".
            env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        }
        // An entry with a value sets or replaces the variable, and one without a value removes it.
        for (const auto& [key, value] : options.env) {
            if (value)
                env[key] = *value;
            else
                env.erase(key);
        }
        std::vector<std::string> env_strings;
        // All strings are in place before the pointers are taken. A later push_back could move
        // them and leave those pointers dangling.
        for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (std::string& e : env_strings) envp.push_back(e.data());
        // execve finds the end of the list by this null pointer.
        envp.push_back(nullptr);
        // Named, writable strings, because argv takes char*, and they must still exist when execve
        // reads them.
        std::string python = "/usr/bin/python3", roslaunch = "/usr/bin/roslaunch",
                    file = launch_file.string();
        char* argv[] = {python.data(), roslaunch.data(), file.data(), nullptr};
        // Truncates an older log. O_CLOEXEC closes this descriptor in roslaunch, while the dup2
        // copies do not inherit the flag and stay open as stdout and stderr.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Only the calling thread exists in the child. The calls made there, dup2, execve and
        // _exit, are allowed in that state even if another thread held a lock.
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execve(argv[0], argv, envp.data());
            // Reached only if execve failed. _exit leaves without running this test program's exit
            // handlers or flushing its buffers a second time. 127 is the shell's code for a
            // command not found.
            _exit(127);
        }
        ::close(fd);
    }
    // Waits until roslaunch is gone, which also means it has finished with its node. After this
    // the log no longer grows.
    ~BackgroundLaunch() {
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
};

// Until the master lists the node as the topic's publisher, at most 30 s.
bool publishes_within(RosMaster& master, const std::string& node, const std::string& topic) {
    // 600 tries, 50 ms apart, are the 30 s. The time of the calls to the master comes on top.
    for (int i = 0; i < 600; ++i) {
        if (master.publishes(node, topic)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

TEST_F(RosTier, MasterStartedAgainEndsTheNodeAndRespawnedItRegistersAnew) {
    // A master of this test's own, restarted on the same port under a node that roslaunch
    // respawns.
    RosMaster master;
    master.set_param("/tavix_imu/can_device", "fake0");
    // roslaunch looks packages up by their package.xml below ROS_PACKAGE_PATH, so a directory with
    // that file and the binary is enough of a package.
    const fs::path package = tmp_ / "packages/fake_imu_node";
    fs::create_directories(package);
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before roslaunch reads it.
    std::ofstream(package / "package.xml")
        << "<package format=\"2\"><name>fake_imu_node</name><version>0.0.0</version>"
           "<description>test</description><maintainer email=\"t@t\">t</maintainer>"
           "<license>BSD</license></package>\n";
    // The link's name is what the launch file gives as the node's type.
    fs::create_symlink(FAKE_BUS_NODE, package / "fake_bus_node");
    // With respawn on, roslaunch starts the node again about a second after it ends, for whatever
    // reason it ended.
    std::ofstream(tmp_ / "respawn.launch")
        << "<launch><node pkg=\"fake_imu_node\" type=\"fake_bus_node\" name=\"tavix_imu\" "
           "output=\"screen\" respawn=\"true\" respawn_delay=\"1\"/></launch>\n";
    // Declared outside the block, because it is read after the launch has ended.
    const fs::path log = tmp_ / "roslaunch.log";
    {
        // The inner block sets the lifetime: leaving it, also through a failed ASSERT, interrupts
        // roslaunch and waits for it.
        BackgroundLaunch launch(tmp_ / "respawn.launch",
                                options({{"ROS_MASTER_URI", master.uri()},
                                         {"ROS_PACKAGE_PATH", (tmp_ / "packages").string()}}),
                                log);
        // Restarted once every advertisement is made: a master lost while one is confirmed
        // ends the node by that step's own error.
        for (const char* topic : {"/diagnostics", "/imu_data", "/magnetic_data"})
            ASSERT_TRUE(publishes_within(master, "/tavix_imu", topic)) << topic << log_text(log);
        // The last confirmation, one call to the master, ends within milliseconds of the
        // registration the master lists.
        std::this_thread::sleep_for(1s);
        // Same port, so the node's master address stays valid, but the registrations are gone. The
        // running node has to notice that by itself.
        master.restart();
        // Its parameters went with the old master; a launch that set them sets them again only
        // when it starts again itself (the service units do so).
        master.set_param("/tavix_imu/can_device", "fake0");
        // The new master knows nothing of the first process, so a listing here can only come from
        // the one started after it.
        EXPECT_TRUE(publishes_within(master, "/tavix_imu", "/imu_data")) << log_text(log);
        EXPECT_TRUE(master.publishes("/tavix_imu", "/diagnostics"));
    }
    const std::string text = log_text(log);
    // The first process's end: it found itself missing from the master's list of publishers of
    // /diagnostics.
    EXPECT_NE(text.find("tavix_imu had a problem and crashed with reason: \n\n" + FAILED_RESULT +
                        "RosError(\"Client error: the ROS master at " + master.uri() +
                        " does not list /tavix_imu as a publisher of /diagnostics\")"),
              std::string::npos)
        << text;
    // Exactly one crash. The respawned node is ended by the launch's SIGINT and must not leave a
    // second report.
    EXPECT_EQ(reports().size(), 1u) << text;
}

TEST_F(RosTier, MagneticConfirmationDoesNotHoldUpImuData) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    const fs::path release = tmp_ / "release";
    // The proxy passes calls on to master_ but withholds one answer until the release file exists.
    // That file is how the test decides when the wait is over.
    const RosMaster proxy({"/usr/bin/python3", MASTER_PROXY, master_->uri(),
                           "hold-confirm:/magnetic_data:" + release.string()},
                          30s);
    // Only the node goes through the proxy. The listener and the test's own queries use master_
    // directly and are not held up.
    RunningNode running({}, options({{"ROS_MASTER_URI", proxy.uri()}}));
    const auto uri = registered(*master_, "/tavix_imu");
    ASSERT_TRUE(uri);
    // Up to 10 s for the registration itself. Once it is listed, the node has reached the
    // confirmation that the proxy holds.
    for (int i = 0; i < 200 && !master_->publishes("/tavix_imu", "/magnetic_data"); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(master_->publishes("/tavix_imu", "/magnetic_data"));
    // The proxy holds the answer to /magnetic_data's confirmation (below the step's 10 s):
    // meanwhile /imu_data goes on.
    const ProcessResult listened =
        run_process({IMU_LISTENER, "--count", "50", "--duration", "8"}, options());
    // Created before the results are judged, so that the node gets its answer within the 10 s it
    // allows.
    std::ofstream(release.string()) << "go\n";
    const auto lines = split(listened.out, '\n');
    // The listener prints one line per message, so 50 lines starting with "imu " are 50 messages
    // received during the hold.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("imu "); }),
              50)
        << listened.out << listened.err;
    // Confirmed in the end: the node runs on until asked to stop.
    ASSERT_TRUE(request_node_shutdown(*uri));
    // Had the held confirmation been counted as failed, the node would have crashed with 1 and
    // left a report.
    const ProcessResult& r = running.ended();
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_TRUE(reports().empty());
}

TEST_F(RosTier, RegistrationTheMasterDoesNotListIsACrash) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    // The node's calls succeed, but its registrations do not show up in the master's list. Only
    // the node's own check of that list can find this out.
    RosMaster proxy({"/usr/bin/python3", MASTER_PROXY, master_->uri(), "drop-registrations"}, 30s);
    const ProcessResult r =
        run_process({FAKE_BUS_NODE}, options({{"ROS_MASTER_URI", proxy.uri()}}));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // /diagnostics and /imu_data are advertised side by side: either is the first to be missed.
    EXPECT_TRUE(
        reason(r).starts_with(FAILED_RESULT + "RosError(\"Client error: the ROS master at "))
        << reason(r);
    // The raw string needs its own delimiter because the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_TRUE(std::regex_search(
        reason(r),
        std::regex(
            R"re( does not list /tavix_imu as a publisher of /(diagnostics|imu_data)"\)$)re")))
        << reason(r);
    // Both topics may be missing at the same time, yet the process must crash and report only
    // once.
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(RosTier, SecondNodeWithTheSameNameEndsTheFirst) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    RunningNode first({}, options());
    ASSERT_TRUE(registered(*master_, "/tavix_imu"));
    // Gives the first node time to be up and publishing before its name is taken.
    std::this_thread::sleep_for(1s);
    ProcessOptions second_options = options();
    // Nothing else would end the second node, which keeps the name. The delay leaves it enough
    // time to push the first one out.
    second_options.signal_after_delay = SIGINT;
    second_options.signal_delay = 5s;
    RunningNode second({}, second_options);
    // The first node gets no signal from the test. The master asks a node to shut down when
    // another registers under its name, and this must look like any other requested stop.
    const ProcessResult& r = first.ended();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.err.find("had a problem"), std::string::npos) << r.err;
    EXPECT_EQ(second.ended().exit_code, 255);
}

TEST_F(RosTier, MasterGoneBeforeTheAdvertisementIsACrash) {
    // Held by pointer so that the test can destroy the master in the middle of the run, while the
    // node still needs it.
    auto own = std::make_unique<RosMaster>();
    own->set_param("/tavix_imu/can_device", "fake0");
    const fs::path trigger = tmp_ / "trigger";
    // A named pipe lets the test choose the moment: the node's until-input phase lasts until a
    // line arrives through it.
    ASSERT_EQ(mkfifo(trigger.c_str(), 0600), 0);
    ProcessOptions o = options({{"ROS_MASTER_URI", own->uri()}});
    o.input_path = trigger.string();
    // The IMU is heard, and /imu_data advertised, only once the test writes a line.
    RunningNode running({"--phases", "until-input,talk"}, o);
    // Opening a named pipe for writing blocks until the other side has it open for reading, so no
    // separate wait for the process is needed.
    const int to_node = open(trigger.c_str(), O_WRONLY);  // once the node has started
    ASSERT_GE(to_node, 0);
    // /diagnostics' step (advertisement and confirmation) is over once its first array comes.
    ProcessOptions listen = options({{"ROS_MASTER_URI", own->uri()}});
    // Ends the listener at the first diagnostic line it prints. The 20 passed to it is only the
    // upper bound.
    listen.signal_on_output = SIGTERM;
    listen.signal_trigger = "diag\t";
    const ProcessResult heard =
        run_process({"/usr/bin/python3", DIAGNOSTICS_LISTENER, "20"}, listen);
    ASSERT_NE(heard.out.find("diag\t"), std::string::npos) << heard.out << heard.err;
    // The order matters: /diagnostics is confirmed, then the master goes, and only then may the
    // node hear the IMU and try to advertise /imu_data.
    own.reset();
    // Five bytes, "talk" and the newline. This ends the waiting phase and with it lets the
    // advertisement start.
    ASSERT_EQ(write(to_node, "talk\n", 5), 5);
    close(to_node);
    const ProcessResult& r = running.ended();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(
        reason(r).starts_with(FAILED_RESULT + "RosError(\"Client error: the ROS master at "))
        << reason(r);
    // From the publishing task's advertisement, not the diagnostics'.
    ASSERT_EQ(reports().size(), 1u);
    // The console text is the same whichever task failed, so the source file named in the report
    // tells them apart.
    const std::string report = read_text(reports()[0]);
    EXPECT_NE(report.find("ros_handler.cpp"), std::string::npos) << report;
    EXPECT_EQ(report.find("diagnostics_task.cpp"), std::string::npos) << report;
}

namespace {
// imu_listener's line for a stamped message.
struct StampedLine {
    // The sequence number, then the stamp in its two parts, whole seconds and the nanoseconds
    // within the second.
    unsigned seq, sec, nsec;
    // "imu": orientation 4, angular velocity 3, acceleration 3, covariances 27;
    // "field": the field 3, its covariance 9
    std::vector<double> values;
    // May be empty, which is a valid frame name in one of the tests.
    std::string frame;
};

// Picks the lines of one kind and leaves out the rest of the listener's output. A matching line
// must have three header numbers and a " frame=" part, in that form.
std::vector<StampedLine> stamped_lines(const std::string& out, const std::string& kind) {
    std::vector<StampedLine> lines;
    // The space belongs to the prefix, so that a longer word beginning with the same letters does
    // not match.
    const std::string start = kind + " ";
    for (const auto& line : split(out, '\n')) {
        if (!line.starts_with(start)) continue;
        StampedLine l;
        const auto frame_at = line.find(" frame=");
        // " frame=" is 7 characters long, so this is everything after it, including spaces or
        // nothing at all.
        l.frame = line.substr(frame_at + 7);
        // Cuts out the numbers between prefix and frame. For "imu 0 12 34 0 0 0 1 frame=f" the
        // prefix has 4 characters and frame_at is 19, so 15 characters remain: "0 12 34 0 0 0 1".
        const auto fields = split(line.substr(start.size(), frame_at - start.size()), ' ');
        l.seq = std::stoul(fields[0]);
        l.sec = std::stoul(fields[1]);
        l.nsec = std::stoul(fields[2]);
        // The first three fields went into seq, sec and nsec, so the values begin at index 3.
        for (std::size_t i = 3; i < fields.size(); ++i) l.values.push_back(std::stod(fields[i]));
        lines.push_back(l);
    }
    return lines;
}

}  // namespace

TEST_F(RosTier, ImuMessagesFieldByField) {
    // First without a frame argument, where "imu_frame" is expected, then with an empty one, which
    // must stay empty and not fall back to that default.
    for (const auto& frame : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ProcessResult listener;
        // The listener has to run at the same time as the harness, so it goes onto a thread and
        // starts first.
        std::thread listen([&] {
            listener = run_process({IMU_LISTENER, "--count", "5"}, options());
        });
        std::vector<std::string> args = {PUBLISHER_HARNESS, "imu"};
        if (frame) args.push_back(*frame);
        const ProcessResult harness = run_process(args, options());
        // `listener` is written on the other thread, so it may be read only from here on.
        listen.join();
        EXPECT_EQ(harness.exit_code, 0) << harness.err;
        const auto lines = stamped_lines(listener.out, "imu");
        ASSERT_EQ(lines.size(), 5u) << listener.out;
        const auto now = static_cast<unsigned>(std::time(nullptr));
        for (unsigned i = 0; i < 5; ++i) {
            const StampedLine& l = lines[i];
            EXPECT_EQ(l.seq, i);           // numbered per topic from 0
            EXPECT_NEAR(l.sec, now, 30u);  // stamped with the ROS time when sent
            EXPECT_EQ(l.frame, frame.value_or("imu_frame"));
            // 4 + 3 + 3 + 27. Asserted, not just expected, because the fixed indexes below rely on
            // it.
            ASSERT_EQ(l.values.size(), 37u);
            // The quaternion for no rotation, with w last.
            EXPECT_EQ(std::vector<double>(l.values.begin(), l.values.begin() + 4),
                      (std::vector<double>{0, 0, 0, 1}));
            // The harness counts its samples up from 1, so message i carries raw values of 1000,
            // 2000 and so on.
            const double raw = (i + 1) * 1000.0;
            // Hundredths of a degree per second to radians: 1000 / 18000 * pi is about 0.1745,
            // that is 10 degrees. The comparison is exact, so the value has to come through the
            // listener's text without loss.
            EXPECT_EQ(l.values[4], raw / 18000.0 * 3.141592653589793);
            EXPECT_EQ(l.values[5], -raw / 18000.0 * 3.141592653589793);
            EXPECT_EQ(l.values[6], 0.0);
            // Also in hundredths: 100 raw gives 1.0 for the first message.
            EXPECT_EQ(l.values[7], (i + 1) * 100 / 100.0);
            EXPECT_EQ(l.values[9], 9.81);
            // Indexes 10 to 36 are the three 3x3 covariances, all zero when no deviation is
            // configured.
            for (std::size_t k = 10; k < 37; ++k) EXPECT_EQ(l.values[k], 0.0);
        }
    }
}

// The optional private parameters: refused before start-up finishes when bad, with a message
// naming the parameter; when good, listed on a line of their own and seen in the messages.
TEST_F(RosTier, StampSourceAndCovarianceParameters) {
    // The tilde after the quote begins the parameter's private name, which each expected reason
    // continues.
    const std::string refused = FAILED_RESULT + "RosError(\"~";
    struct Bad {
        const char* name;
        const char* param;
        // Keeps the type each row was written with, so a number and a number as text reach the
        // master as different kinds.
        XmlRpc::XmlRpcValue value;
        std::string reason;
    };
    // The error is printed as a quoted string, so quotes inside it arrive with a backslash, hence
    // the doubled escapes. Some rows give only the beginning of the message, and starts_with
    // accepts that.
    const Bad bad[] = {
        {"unknown source", "stamp_source", "kernel",
         "stamp_source must be \\\"publish\\\" or \\\"reception\\\": found \\\"kernel\\\""},
        {"source of a wrong type", "stamp_source", 1, "stamp_source must be"},
        {"negative", "orientation_stddev", -0.5, "orientation_stddev must be a finite number"},
        {"not a number", "angular_velocity_stddev", std::nan(""),
         "angular_velocity_stddev must be a finite number"},
        {"infinite", "linear_acceleration_stddev", HUGE_VAL,
         "linear_acceleration_stddev must be a finite number"},
        {"text", "linear_acceleration_stddev", "0.1",
         "linear_acceleration_stddev must be a finite number"},
        {"zero factor", "magnetic_field_to_tesla", 0.0,
         "magnetic_field_to_tesla must be a finite number greater than 0"},
        {"negative factor", "magnetic_field_to_tesla", -1e-6,
         "magnetic_field_to_tesla must be a finite number greater than 0"},
        {"factor not a number", "magnetic_field_to_tesla", std::nan(""),
         "magnetic_field_to_tesla must be a finite number greater than 0"},
        {"factor as text", "magnetic_field_to_tesla", "1e-6",
         "magnetic_field_to_tesla must be a finite number greater than 0"},
        {"negative field stddev", "magnetic_field_stddev", -1e-6,
         "magnetic_field_stddev must be a finite number of at least 0"},
        {"field stddev without the factor", "magnetic_field_stddev", 1e-6,
         "magnetic_field_stddev must be set together with ~magnetic_field_to_tesla"},
    };
    for (const Bad& c : bad) {
        master_->clear_node_params();
        master_->set_param("/tavix_imu/can_device", "nosuchcan0");
        // One bad parameter on top of an otherwise working set, so the refusal can only be about
        // this one.
        master_->set_param(std::string("/tavix_imu/") + c.param, c.value);
        const ProcessResult r = node();
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_TRUE(reason(r).starts_with(refused + c.reason)) << c.name << ": " << reason(r);
        EXPECT_EQ(r.out.find("ROS initialization finished."), std::string::npos) << c.name;
    }
    master_->clear_node_params();
    master_->set_param("/tavix_imu/can_device", "nosuchcan0");
    master_->set_param("/tavix_imu/stamp_source", "reception");
    // Reception stamps are wall-clock times and would not fit simulated time, so the node must
    // refuse the two together.
    master_->set_param("/use_sim_time", true);
    const ProcessResult sim = node();
    // It lies outside the node's own names, so it is removed separately. If it stayed, the "all
    // set" case below would be refused as well.
    master_->delete_param("/use_sim_time");
    EXPECT_TRUE(reason(sim).starts_with(refused + "stamp_source must be \\\"publish\\\" while "
                                                  "/use_sim_time is true"))
        << reason(sim);

    // Good values: frames stamped 3 s before they are read.
    struct Good {
        const char* name;
        std::map<std::string, XmlRpc::XmlRpcValue> params;
        // A null pointer means that no such line may appear.
        const char* listed;  // the line after "Loaded param", or nothing
        bool reception;
        // Variances, so squares of the deviations set: 0.5 gives 0.25 and 2 gives 4.
        double orientation, angular_velocity, linear_acceleration;  // covariance diagonals
    };
    // The middle row sets a deviation to 0.0, which has the same effect as leaving it out but must
    // still be listed, and gives another as an integer.
    const Good good[] = {
        {"none set", {}, nullptr, false, 0, 0, 0},
        {"all set",
         {{"stamp_source", "reception"},
          {"orientation_stddev", 0.0},
          {"angular_velocity_stddev", 0.5},
          {"linear_acceleration_stddev", 2}},
         "Loaded private params { stamp_source: \"reception\", orientation_stddev: 0, "
         "angular_velocity_stddev: 0.5, linear_acceleration_stddev: 2 }",
         true,
         0,
         0.25,
         4},
        {"publish named",
         {{"stamp_source", "publish"}},
         "Loaded private params { stamp_source: \"publish\" }",
         false,
         0,
         0,
         0},
    };
    for (const Good& c : good) {
        // Otherwise the optional parameters of one case would be listed and applied in the next.
        master_->clear_node_params();
        master_->set_param("/tavix_imu/can_device", "fake0");
        for (const auto& [name, value] : c.params) master_->set_param("/tavix_imu/" + name, value);
        ProcessResult listener;
        std::thread listen([&] {
            listener = run_process({IMU_LISTENER, "--count", "5"}, options());
        });
        std::this_thread::sleep_for(1500ms);  // subscribed before the node starts
        ProcessOptions o = options();
        // The listener ends after five messages, but the node runs until told. 5 s leaves room for
        // its start and those messages.
        o.signal_after_delay = SIGINT;
        o.signal_delay = 5s;
        RunningNode running({"--stamp-lag-ms", "3000"}, o);
        listen.join();
        // Taken as soon as the messages are in and before waiting for the node to stop, as that
        // wait would make every stamp look older.
        const auto received_by = std::chrono::system_clock::now();
        const ProcessResult& r = running.ended();
        EXPECT_EQ(r.exit_code, 255) << c.name << r.err;
        const auto loaded = r.out.find("Loaded param Params");
        ASSERT_NE(loaded, std::string::npos) << c.name << r.out;
        // Steps past the end of the "Loaded param" line to take the whole line after it, which is
        // either the private list or empty.
        const auto line_start = r.out.find('\n', loaded) + 1;
        const std::string next_line =
            r.out.substr(line_start, r.out.find('\n', line_start) - line_start);
        // Compared at the end only, because the log's own prefix stands before the text.
        if (c.listed)
            EXPECT_TRUE(next_line.ends_with(c.listed)) << c.name << ": " << r.out;
        else
            EXPECT_EQ(next_line, "") << c.name;  // the empty line that always follows
        const auto lines = stamped_lines(listener.out, "imu");
        ASSERT_EQ(lines.size(), 5u) << c.name << listener.out;
        for (const StampedLine& l : lines) {
            // Joins both parts of the stamp into a time on the system clock, so that it can be
            // subtracted from received_by.
            const auto stamp = std::chrono::system_clock::time_point(
                std::chrono::seconds(l.sec) + std::chrono::nanoseconds(l.nsec));
            const auto age = received_by - stamp;
            if (c.reception) {
                // The frames are stamped 3 s back, so a younger message must have been stamped at
                // sending. The upper bounds leave slack for a slow machine.
                EXPECT_GE(age, 3s) << c.name;  // the frame's stamp, not the time of sending
                EXPECT_LT(age, 10s) << c.name;
            } else {
                EXPECT_LT(age, 2s) << c.name;
            }
            // Three 3x3 matrices, row by row, so the diagonal is at 0, 4 and 8. They stand in the
            // order in which the listener prints them.
            const std::vector<double> expected[] = {
                {c.orientation, 0, 0, 0, c.orientation, 0, 0, 0, c.orientation},
                {c.angular_velocity, 0, 0, 0, c.angular_velocity, 0, 0, 0, c.angular_velocity},
                {c.linear_acceleration, 0, 0, 0, c.linear_acceleration, 0, 0, 0,
                 c.linear_acceleration}};
            // Nine values each after the ten of orientation, velocity and acceleration: m = 0
            // takes indexes 10 to 18, m = 1 takes 19 to 27 and m = 2 takes 28 to 36.
            for (int m = 0; m < 3; ++m)
                EXPECT_EQ(std::vector<double>(l.values.begin() + 10 + 9 * m,
                                              l.values.begin() + 19 + 9 * m),
                          expected[m])
                    << c.name << " covariance " << m;
        }
    }
}

// With its factor set, the stamped field: in tesla, in the IMU's frame, stamped by the
// /imu_data rule, one message per field frame and none for a frame with an error code, and
// paired with /imu_data by message_filters as an orientation filter pairs them.
TEST_F(RosTier, StampedMagneticFieldOncePerFieldFrame) {
    struct Case {
        const char* name;
        std::map<std::string, XmlRpc::XmlRpcValue> params;
        const char* listed;
        // The factor from raw counts to the published field, used below to work back from a
        // message to its sample.
        double to_tesla;
        double variance;
        bool reception;
    };
    // The second case uses a factor of 1 given as an integer, so messages carry the raw counts,
    // and a deviation of 0.5, which gives the variance 0.25.
    const Case cases[] = {
        {"publish stamps, microtesla, no covariance",
         {{"magnetic_field_to_tesla", 1e-6}},
         "Loaded private params { magnetic_field_to_tesla: 1e-06 }",
         1e-6,
         0,
         false},
        {"reception stamps, an integer factor, a covariance",
         {{"stamp_source", "reception"},
          {"magnetic_field_to_tesla", 1},
          {"magnetic_field_stddev", 0.5}},
         "Loaded private params { stamp_source: \"reception\", magnetic_field_to_tesla: 1, "
         "magnetic_field_stddev: 0.5 }",
         1,
         0.25,
         true},
    };
    for (const Case& c : cases) {
        master_->clear_node_params();
        master_->set_param("/tavix_imu/can_device", "fake0");
        master_->set_param("/tavix_imu/frame_name", "mag_frame");
        for (const auto& [name, value] : c.params) master_->set_param("/tavix_imu/" + name, value);
        // Two subscribers at once: one prints each message for the checks on single fields, the
        // other only counts pairs of field and IMU data.
        ProcessResult listener, pairs;
        std::thread listen([&] {
            listener = run_process({IMU_LISTENER, "--duration", "7"}, options());
        });
        std::thread pair([&] {
            pairs = run_process({FIELD_PAIRS, "--count", "20", "--duration", "7"}, options());
        });
        std::this_thread::sleep_for(1500ms);  // subscribed before the node starts
        ProcessOptions o = options();
        o.signal_after_delay = SIGINT;
        // The listener has a head start of 1.5 s and runs for 7 s, so it ends about 5.5 s into the
        // node's run, before this signal.
        o.signal_delay = 6s;
        // The field every third period; its first 2 s with an error code.
        RunningNode running(
            {"--phases", "mag-error:2,talk", "--mag-every", "3", "--stamp-lag-ms", "3000"}, o);
        listen.join();
        pair.join();
        const auto received_by = std::chrono::system_clock::now();
        const ProcessResult& r = running.ended();
        EXPECT_EQ(r.exit_code, 255) << c.name << r.err;
        EXPECT_NE(r.out.find(c.listed), std::string::npos) << c.name << r.out;
        const auto fields = stamped_lines(listener.out, "field");
        // A low floor. At 100 periods a second, every third one carries a field, so the seconds
        // after the error phase bring many more.
        ASSERT_GE(fields.size(), 10u) << c.name << listener.out;
        // Starting from 0, the comparison in the loop also requires the first number to be
        // positive.
        long previous_number = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const StampedLine& l = fields[i];
            if (i > 0) {
                // No gap between neighbours, so nothing was lost on the way. The first message's
                // own number is left open.
                EXPECT_EQ(l.seq, fields[i - 1].seq + 1) << c.name;
            }
            EXPECT_EQ(l.frame, "mag_frame") << c.name;
            // Three field components and nine covariance values.
            ASSERT_EQ(l.values.size(), 12u) << c.name;
            // The sample's number (x, raw counts at scale 1): positive (no frame with an error
            // code), and each one once.
            const long number = std::lround(l.values[0] / c.to_tesla);
            // Strictly rising, so a field frame that was published twice fails here.
            EXPECT_GT(number, previous_number) << c.name << " message " << i;
            previous_number = number;
            // Exact on purpose: the published value must be the count times the factor, with no
            // other step in between.
            EXPECT_EQ(l.values[0], static_cast<double>(number) * c.to_tesla) << c.name;
            EXPECT_EQ(l.values[1], -100 * c.to_tesla) << c.name;
            // Without a deviation the variance is 0 and the whole matrix is zero.
            EXPECT_EQ(std::vector<double>(l.values.begin() + 3, l.values.end()),
                      (std::vector<double>{c.variance, 0, 0, 0, c.variance, 0, 0, 0, c.variance}))
                << c.name;
            // The field frame's stamp, 3 s old when read; or the time of sending. The listener
            // ends while the node still publishes, so its last message is the newest.
            const auto stamp = std::chrono::system_clock::time_point(
                std::chrono::seconds(l.sec) + std::chrono::nanoseconds(l.nsec));
            const auto age = received_by - stamp;
            if (c.reception) {
                EXPECT_GE(age, 3s) << c.name;
                EXPECT_LT(age, 12s) << c.name;
            } else if (i + 1 == fields.size()) {
                EXPECT_LT(age, 2s) << c.name;
            }
        }
        // The bare vector goes on as defined.
        EXPECT_NE(listener.out.find("\nmag "), std::string::npos) << c.name;
        // One clock and one frame: the pairs form, stamps within a period of each other.
        std::smatch m;
        // The pairing tool prints one summary: how many pairs, the largest distance of their
        // stamps, and whether the frames agreed.
        ASSERT_TRUE(std::regex_search(pairs.out, m,
                                      std::regex("pairs ([0-9]+) within_ns ([0-9]+) "
                                                 "same_frame (yes|no)")))
            << c.name << pairs.out << pairs.err;
        // The tool stops at 20, so fewer means that it ran out of time.
        EXPECT_EQ(m[1], "20") << c.name << pairs.out;
        // 10 ms in nanoseconds, one period at 100 Hz.
        EXPECT_LT(std::stol(m[2]), 10'000'000) << c.name << pairs.out;
        EXPECT_EQ(m[3], "yes") << c.name;
    }
}

TEST_F(RosTier, MagneticDataAndItsErrorLog) {
    ProcessResult listener, rosout;
    // Two listeners run side by side, since one frame with an error must be seen on /rosout and
    // must not disturb the data topic.
    std::thread listen([&] {
        listener = run_process({IMU_LISTENER, "--duration", "4"}, options());
    });
    std::thread log([&] {
        rosout = run_process({"/usr/bin/python3", ROSOUT_LISTENER, "4"}, options());
    });
    std::this_thread::sleep_for(1500ms);  // both subscribed before the harness publishes
    const ProcessResult harness = run_process({PUBLISHER_HARNESS, "mag"}, options());
    listen.join();
    log.join();
    EXPECT_EQ(harness.exit_code, 0) << harness.err;
    EXPECT_NE(listener.out.find("mag 50 -100 150\n"), std::string::npos) << listener.out;
    // The harness publishes only the magnetic side here, so an IMU message would come from
    // somewhere else.
    EXPECT_EQ(listener.out.find("imu "), std::string::npos);
    // Level 8 is ERROR in the ROS log message. The same text is looked for on the harness's stderr
    // below.
    EXPECT_NE(rosout.out.find("log 8 /tavix_imu: Failed to get magnetic data, error code: 5\n"),
              std::string::npos)
        << rosout.out << rosout.err;
    EXPECT_NE(harness.err.find("]: Failed to get magnetic data, error code: 5\n"),
              std::string::npos);
}

TEST_F(RosTier, ImuRateHeldAt100Hz) {
    ProcessResult listener;
    std::thread listen([&] {
        // Runs for 5 s within the harness's 6 s, and prints only the summary, so that printing
        // each message does not slow it down.
        listener = run_process({IMU_LISTENER, "--duration", "5", "--stats", "--quiet"}, options());
    });
    const ProcessResult harness = run_process({PUBLISHER_HARNESS, "rate", "6"}, options());
    listen.join();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listener.out, m, std::regex("rate_hz=([0-9.]+)")))
        << listener.out;
    const double rate = std::stod(m[1]);
    // Five percent either way, wide enough for a busy machine but not for a lost or doubled tick
    // in every ten.
    EXPECT_GT(rate, 95.0) << listener.out;
    EXPECT_LT(rate, 105.0) << listener.out;
}

TEST_F(RosTier, LaunchFileHandsTheArgumentsToTheNode) {
    // roslaunch finds the node in its package folder: a package.xml and the binary.
    const fs::path package = tmp_ / "packages" / "tavix_imu";
    fs::create_directories(package);
    // The project's real package.xml, so the launch file is tried with the package name it is used
    // with.
    fs::copy_file(fs::path(SOURCE_DIR) / "package.xml", package / "package.xml");
    fs::create_symlink(TAVIX_IMU, package / "tavix_imu");
    ProcessOptions o = options({{"ROS_PACKAGE_PATH", (tmp_ / "packages").string()}});
    // Left on the master by an earlier launch: the launch's own parameters replace the node's.
    master_->set_param("/tavix_imu/orientation_stddev", -1.0);
    // respawn is switched off because the node crashes on the missing interface, and roslaunch
    // would otherwise keep starting it.
    const ProcessResult r = run_process(
        {"/usr/bin/python3", "/usr/bin/roslaunch",
         std::string(SOURCE_DIR) + "/launch/tavix_imu.launch", "can_device:=nosuchcan3",
         "frame_name:=base_imu", "specify_id_type:=2", "specify_id_number:=7", "respawn:=false"},
        o);
    EXPECT_NE(
        r.out.find(
            "Loaded param Params { can_device: \"nosuchcan3\", frame_name: Some(\"base_imu\"), "
            "specify_id_type: Some(2), specify_id_number: Some(7) }"),
        std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("Set IMU device,Model-number:2-7"), std::string::npos);
    // Also shows that the leftover deviation of -1 was gone: the node would have refused it before
    // this point.
    EXPECT_EQ(r.out.find("Loaded private params"), std::string::npos);  // none set by default

    // The same launch with two optional arguments. Only those two may be listed, so arguments left
    // out do not become parameters.
    const ProcessResult with_options =
        run_process({"/usr/bin/python3", "/usr/bin/roslaunch",
                     std::string(SOURCE_DIR) + "/launch/tavix_imu.launch", "can_device:=nosuchcan3",
                     "respawn:=false", "stamp_source:=reception", "angular_velocity_stddev:=0.5"},
                    o);
    EXPECT_NE(with_options.out.find("Loaded private params { stamp_source: \"reception\", "
                                    "angular_velocity_stddev: 0.5 }"),
              std::string::npos)
        << with_options.out << with_options.err;
    // A second IMU's topics (tavix_imu@.service): remapped only when given.
    const auto command_line = [&](const std::string& node, std::vector<std::string> arguments) {
        // With --args, roslaunch prints the command it would use for the node and starts nothing.
        std::vector<std::string> argv{"/usr/bin/python3", "/usr/bin/roslaunch", "--args", node,
                                      std::string(SOURCE_DIR) + "/launch/tavix_imu.launch"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_process(argv, o).out;
    };
    const std::string second =
        command_line("/tavix_imu_can1", {"node_name:=tavix_imu_can1", "imu_topic:=/can1/imu_data",
                                         "magnetic_topic:=/can1/magnetic_data"});
    // The spaces around the topic remappings keep a longer name from passing as a match.
    for (const char* remap : {" /imu_data:=/can1/imu_data ",
                              " /magnetic_data:=/can1/magnetic_data ", " __name:=tavix_imu_can1"})
        EXPECT_NE(second.find(remap), std::string::npos) << remap << "\n" << second;
    const std::string first = command_line("/tavix_imu", {});
    EXPECT_NE(first.find(" __name:=tavix_imu"), std::string::npos) << first;
    // Looks for the operator too, so the topic's name alone would not count as a remapping.
    EXPECT_EQ(first.find("/imu_data:="), std::string::npos) << first;
    EXPECT_EQ(first.find("/magnetic_data:="), std::string::npos) << first;
}

namespace {
// One status as the diagnostics listener prints it.
struct DiagnosticLine {
    // The time the listener gives for the status, in seconds. Only differences between two of them
    // are used.
    double at = 0;
    std::string name, message, hardware_id;
    // -1 is no level of a diagnostic status, so a field that was never filled stands out.
    int level = -1;
    std::map<std::string, std::string> values;
};

// Reads tab-separated lines: the word "diag", time, name, level, message, hardware id, then any
// number of key=value fields. Tabs let names and messages contain spaces.
std::vector<DiagnosticLine> diagnostic_lines(const std::string& out) {
    std::vector<DiagnosticLine> lines;
    for (const auto& line : split(out, '\n')) {
        const auto fields = split(line, '\t');
        // The size is tested first, so a short or empty line is skipped before its fields are
        // used.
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
            // Splits at the first equals sign, so a value may contain others.
            const auto eq = fields[i].find('=');
            d.values[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
        }
        lines.push_back(d);
    }
    return lines;
}

// Returns pointers into `lines`, which therefore has to outlive the result and must not change
// meanwhile. The node's name is put in front, so callers pass the short one.
std::vector<const DiagnosticLine*> of_status(const std::vector<DiagnosticLine>& lines,
                                             const std::string& name) {
    std::vector<const DiagnosticLine*> out;
    for (const auto& l : lines)
        if (l.name == "tavix_imu: " + name) out.push_back(&l);
    return out;
}

// The levels a status went through, repeats folded.
std::vector<int> level_path(const std::vector<const DiagnosticLine*>& lines) {
    // The statuses come periodically, so a level lasts for many lines: 1, 1, 0, 0, 2 becomes 1, 0,
    // 2.
    std::vector<int> path;
    for (const auto* l : lines)
        if (path.empty() || path.back() != l->level) path.push_back(l->level);
    return path;
}

// Walks the path once and moves on in `wanted` at each hit. {1, 0, 2, 0} is found in {1, 0, 1, 2,
// 0}, where the second 1 is passed over, but not in {1, 2, 0}, which stops waiting for the second
// 0.
bool is_subsequence(const std::vector<int>& wanted, const std::vector<int>& path) {
    std::size_t i = 0;
    for (int level : path)
        if (i < wanted.size() && level == wanted[i]) ++i;
    return i == wanted.size();
}

// Only for failure messages, where a vector of levels should be readable.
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
        // Covers the node's whole life: 1.5 s of head start and 15 s of running end before the 18
        // s are over.
        listener = run_process({"/usr/bin/python3", DIAGNOSTICS_LISTENER, "18"}, options());
    });
    std::this_thread::sleep_for(1500ms);  // subscribed before the node starts
    ProcessOptions o = options();
    o.signal_after_delay = SIGINT;
    // The phases below add up to 13 s: quiet to 3, talk to 7, quiet to 10.5, magnetometer error to
    // 13. The last talk then has about 2 s before this signal.
    o.signal_delay = 15s;
    // Waiting for a heartbeat, talking, silent long enough to be offline, back with a
    // magnetometer error, and the error cleared.
    RunningNode running({"--phases", "quiet:3,talk:4,quiet:3.5,mag-error:2.5,talk"}, o);
    // ended() joins before the message is built, so reading running.result there is in order.
    EXPECT_EQ(running.ended().exit_code, 255) << running.result.err;
    listen.join();
    const auto lines = diagnostic_lines(listener.out);
    ASSERT_FALSE(lines.empty()) << listener.out << listener.err;

    // Levels: 0 OK, 1 WARN, 2 ERROR.
    struct Case {
        std::string status;
        std::vector<int> path;
        // True requires the folded path to match completely. False allows extra levels, but the
        // listed ones must still come in this order.
        bool exact;  // or in this order, with other levels between
    };
    // The magnetometer is in ERROR for two reasons in a row, offline and then code 5. Folding
    // leaves a single 2, and the messages further down tell them apart.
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
    // Four levels in the path need at least four statuses. front(), back() and the search below
    // rely on the list not being empty.
    ASSERT_GE(link.size(), 4u);
    EXPECT_EQ(link.front()->message, "Waiting for an IMU's heartbeat");
    EXPECT_EQ(link.front()->hardware_id, "IMU on fake0 (not yet identified)");
    // at() throws if the key is missing, so a renamed value fails the test and does not pass as
    // empty.
    EXPECT_EQ(link.front()->values.at("Seconds since last frame"), "never");
    // After the last change of state, so this one must carry what the node has learned about the
    // IMU since the first.
    const DiagnosticLine& last = *link.back();
    EXPECT_EQ(last.hardware_id, "IMU 1-1 (W470) on fake0");
    EXPECT_EQ(last.values.at("Interface"), "fake0");
    EXPECT_EQ(last.values.at("IMU"), "1-1 (W470)");
    EXPECT_EQ(last.values.at("Heartbeat status"), "1");
    EXPECT_EQ(last.values.at("Settings written"), "4");
    EXPECT_GT(std::stoul(last.values.at("Frames read")), 1000u);
    EXPECT_EQ(last.values.at("Frames dropped by kernel"), "0");
    // The first ERROR of the link, which falls in the second quiet phase.
    const auto offline =
        std::find_if(link.begin(), link.end(), [](auto* l) { return l->level == 2; });
    ASSERT_NE(offline, link.end());
    // Only the beginning is fixed, because the number of seconds that follows depends on when the
    // status was made.
    EXPECT_TRUE((*offline)->message.starts_with("IMU offline: no frame for "))
        << (*offline)->message;

    const auto imu_data = of_status(lines, "/imu_data");
    // Looks for the first status with the rate in order, as those made during the quiet phases
    // have nothing to measure.
    const auto met = std::find_if(imu_data.begin(), imu_data.end(),
                                  [](auto* l) { return l->message == "Desired frequency met"; });
    ASSERT_NE(met, imu_data.end());
    EXPECT_EQ((*met)->values.at("Target frequency (Hz)"), "100.000000");
    EXPECT_NE((*met)->values.at("Age of newest measurement at publish (s)"), "none yet");
    // The last talk runs for seconds: the ticks have locked to its whole sets.
    EXPECT_EQ(imu_data.back()->values.at("Ticks locked to the IMU"), "yes");
    EXPECT_EQ(imu_data.back()->values.at("Incomplete sample sets"), "0");

    const auto magnetometer = of_status(lines, "Magnetometer");
    const auto first_error = std::find_if(magnetometer.begin(), magnetometer.end(),
                                          [](auto* l) { return l->level == 2; });
    ASSERT_NE(first_error, magnetometer.end());
    // The earlier of the two reasons: the link was lost before the magnetometer reported anything.
    EXPECT_EQ((*first_error)->message, "IMU offline");
    // Searches on from the offline status, so the error code has to come after it.
    const auto in_error = std::find_if(first_error, magnetometer.end(), [](auto* l) {
        return l->message == "The IMU reports error code 5";
    });
    ASSERT_NE(in_error, magnetometer.end());
    EXPECT_EQ((*in_error)->level, 2);
    EXPECT_EQ((*in_error)->values.at("Error code"), "5");
    EXPECT_EQ(magnetometer.back()->values.at("Scale known"), "yes");

    // ~diagnostic_period: updates every half second, not every second.
    std::vector<double> gaps;
    // Neighbouring statuses of one name, so the gaps are the update period and not the spacing
    // between different statuses.
    for (std::size_t i = 1; i < link.size(); ++i) gaps.push_back(link[i]->at - link[i - 1]->at);
    std::sort(gaps.begin(), gaps.end());
    // The median ignores a few late or early updates. The tolerance accepts 0.3 to 0.7 s, which
    // leaves out a period of one second.
    EXPECT_NEAR(gaps[gaps.size() / 2], 0.5, 0.2);
}
