// The node against a master that fails: one that stops answering, is started again, lists
// another registration, or is gone before an advertisement; a second node of the same name.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "ros_tier.h"

using namespace tavix::test;
using namespace tavix::test::ros_tier;

namespace {

// Until the master lists the node as the topic's publisher, at most 30 s.
bool publishes_within(RosMaster& master, const std::string& node, const std::string& topic) {
    for (int i = 0; i < 600; ++i) {
        if (master.publishes(node, topic)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

TEST_F(RosTier, MasterThatStopsAnsweringIsACrashNamingTheStep) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    // The node against `master`: one crash, its error naming the step.
    const auto expect_ran_out = [this](const RosMaster& master, const std::string& step) {
        const ProcessResult r =
            run_process({FAKE_BUS_NODE}, options({{"ROS_MASTER_URI", master.uri()}}));
        EXPECT_FALSE(r.timed_out) << step;
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(reason(r), FAILED_RESULT + "RosError(\"Client error: the ROS master at " +
                                 master.uri() + " did not answer within 10 s while " + step +
                                 "\")");
        EXPECT_EQ(reports().size(), 1u) << step;
        for (const auto& f : reports()) fs::remove(f);
    };
    // Stopped before the node starts: it takes the connection and never answers.
    RosMaster stopped;
    stopped.pause();
    expect_ran_out(stopped, "starting the client");
    // Stopped when /imu_data's publisher registers, once /diagnostics is confirmed: the client
    // library's own call hangs.
    const RosMaster proxy(
        {"/usr/bin/python3", MASTER_PROXY, master_->uri(), "stop-at:/imu_data:/diagnostics"}, 30s);
    expect_ran_out(proxy, "advertising /imu_data");
}

// Lines of a file that begin with the text.
static int lines_starting(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(text) ? 1 : 0;
    return n;
}

// A master that hangs while the node runs (stopped with SIGSTOP, every topic confirmed, the
// subscribers connected): /diagnostics and /imu_data go on while it answers nothing (twelve
// reports and 1000 messages arrive; a report that waited on the master would come once in
// 10 s), and the node runs on once it answers again.
TEST_F(RosTier, MasterThatHangsWhileTheNodeRunsHoldsUpNoTopic) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    RunningNode running({}, options());
    const auto uri = registered(*master_, "/tavix_imu");
    ASSERT_TRUE(uri);
    for (const char* topic : {"/diagnostics", "/imu_data", "/magnetic_data"})
        ASSERT_TRUE(publishes_within(*master_, "/tavix_imu", topic)) << topic;
    // The listeners write into files, read while they run; asked to end once the master
    // answers again (their own end unregisters them from it).
    const fs::path diagnostics_log = tmp_ / "diagnostics.log", imu_log = tmp_ / "imu.log";
    std::atomic<bool> end_listeners{false};
    const auto listener = [&](std::vector<std::string> args) {
        ProcessOptions o = options();
        o.timeout = 150s;
        o.signal_on_request = SIGINT;
        o.request = &end_listeners;
        return std::thread([args, o] { run_process(args, o); });
    };
    std::thread listen_diagnostics =
        listener({"/bin/sh", "-c", "exec /usr/bin/python3 \"$0\" 120 > \"$1\"",
                  DIAGNOSTICS_LISTENER, diagnostics_log.string()});
    std::thread listen_imu =
        listener({"/bin/sh", "-c", "exec \"$0\" --arrivals --duration 120 > \"$1\"", IMU_LISTENER,
                  imu_log.string()});
    for (int i = 0; i < 600 && (master_->subscribers("/diagnostics") == 0 ||
                                master_->subscribers("/imu_data") == 0);
         ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);      // each subscriber connects to the node after its listing
    const std::string report = "diag\t";  // one line per status, four per report
    const int reports_before = lines_starting(diagnostics_log, report);
    const int messages_before = lines_starting(imu_log, "arrival ");
    master_->pause();
    int reports_seen = 0, messages = 0;
    for (int i = 0; i < 1200 && (reports_seen < 12 || messages < 1000); ++i) {
        std::this_thread::sleep_for(50ms);
        reports_seen = (lines_starting(diagnostics_log, report) - reports_before) / 4;
        messages = lines_starting(imu_log, "arrival ") - messages_before;
    }
    master_->resume();
    EXPECT_GE(reports_seen, 12) << "reports while the master was stopped";
    EXPECT_GE(messages, 1000) << "/imu_data messages while the master was stopped";
    end_listeners = true;
    listen_diagnostics.join();
    listen_imu.join();

    ASSERT_TRUE(request_node_shutdown(*uri));
    EXPECT_EQ(running.ended().exit_code, 255) << running.result.err;
    EXPECT_TRUE(reports().empty());
}

// A master killed and started again on the same port under a running node, twice: each new
// master is given the node's topics, services and parameters. The node never ends and leaves
// no report; the subscriber connected before receives every message all along (the connection
// is peer to peer); one started after each restart gets /imu_data too; `rosparam get` finds the
// node's parameters; /diagnostics counts the registrations.
TEST_F(RosTier, MasterStartedAgainIsGivenTheNodesRegistrations) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    master_->set_param("/tavix_imu/diagnostic_period", 0.5);
    RunningNode running({}, options());
    const auto uri = registered(*master_, "/tavix_imu");
    ASSERT_TRUE(uri);
    for (const char* topic : {"/diagnostics", "/imu_data", "/magnetic_data"})
        ASSERT_TRUE(publishes_within(*master_, "/tavix_imu", topic)) << topic;
    const fs::path imu_log = tmp_ / "imu.log";
    std::atomic<bool> end_listener{false};
    ProcessOptions listening = options();
    listening.timeout = 150s;
    listening.signal_on_request = SIGINT;
    listening.request = &end_listener;
    std::thread listen_imu([&] {
        run_process({"/bin/sh", "-c", "exec \"$0\" --arrivals --stats --duration 120 > \"$1\"",
                     IMU_LISTENER, imu_log.string()},
                    listening);
    });
    for (int i = 0; i < 600 && master_->subscribers("/imu_data") == 0; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);  // the subscriber connects to the node after its listing

    for (int restart = 1; restart <= 2; ++restart) {
        const int before = lines_starting(imu_log, "arrival ");
        master_->restart();
        for (const char* topic : {"/imu_data", "/diagnostics", "/magnetic_data", "/rosout"})
            EXPECT_TRUE(publishes_within(*master_, "/tavix_imu", topic)) << topic << restart;
        EXPECT_EQ(master_->lookup_node("/tavix_imu"), uri);
        EXPECT_TRUE(master_->lookup_service("/tavix_imu/get_loggers")) << restart;
        EXPECT_TRUE(master_->lookup_service("/tavix_imu/set_logger_level")) << restart;
        const ProcessResult param =
            run_process({"/usr/bin/rosparam", "get", "/tavix_imu/can_device"}, options());
        EXPECT_EQ(param.out, "fake0\n") << param.err;
        // A private one too, with its type.
        const ProcessResult period =
            run_process({"/usr/bin/rosparam", "get", "/tavix_imu/diagnostic_period"}, options());
        EXPECT_EQ(period.out, "0.5\n") << period.err;
        const ProcessResult later =
            run_process({IMU_LISTENER, "--count", "20", "--duration", "20"}, options());
        const auto lines = split(later.out, '\n');
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("imu "); }),
                  20)
            << restart << later.out << later.err;
        EXPECT_GT(lines_starting(imu_log, "arrival "), before + 20) << restart;
    }
    const ProcessResult diagnostics =
        run_process({"/usr/bin/python3", DIAGNOSTICS_LISTENER, "3"}, options());
    EXPECT_NE(diagnostics.out.find("Registered again with a new master=2"), std::string::npos)
        << diagnostics.out << diagnostics.err;
    end_listener = true;
    listen_imu.join();
    const std::string listened = read_text(imu_log);
    EXPECT_NE(listened.find("seq_lost=0 "), std::string::npos)
        << listened.substr(listened.rfind("stats"));

    ASSERT_TRUE(request_node_shutdown(*uri));
    EXPECT_EQ(running.ended().exit_code, 255) << running.result.err;
    EXPECT_NE(
        running.result.out.find("Registered again with the ROS master at " + master_->uri() + ": "),
        std::string::npos)
        << running.result.out;
    EXPECT_TRUE(reports().empty());
}

// The two ends a master started again still brings: one that refuses the registrations given
// to it (the loud failure, with the master's own answer), and a node under /use_sim_time,
// whose /clock subscription cannot be handed its publishers again.
TEST_F(RosTier, MasterStartedAgainThatRefusesOrUnderSimulatedTimeIsACrash) {
    struct Case {
        const char* name;
        bool sim_time;
        std::string error;
    };
    for (const Case& c : {Case{"refused", false, "Server error: registration of ["},
                          Case{"simulated time", true,
                               "no longer knows /tavix_imu, and its subscription to /clock "
                               "cannot be registered again"}}) {
        SCOPED_TRACE(c.name);
        RosMaster master;
        master.set_param("/tavix_imu/can_device", "fake0");
        if (c.sim_time) master.set_param("/use_sim_time", true);
        const RosMaster proxy({"/usr/bin/python3", MASTER_PROXY, master.uri(),
                               c.sim_time ? "forward" : "refuse-again"},
                              30s);
        const std::size_t reports_before = reports().size();
        RunningNode running({}, options({{"ROS_MASTER_URI", proxy.uri()}}));
        for (const char* topic : {"/diagnostics", "/imu_data"})
            ASSERT_TRUE(publishes_within(master, "/tavix_imu", topic)) << topic;
        master.restart();
        const ProcessResult& r = running.ended();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(reports().size(), reports_before + 1);
    }
}

TEST_F(RosTier, MagneticConfirmationDoesNotHoldUpImuData) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    const fs::path release = tmp_ / "release";
    const RosMaster proxy({"/usr/bin/python3", MASTER_PROXY, master_->uri(),
                           "hold-confirm:/magnetic_data:" + release.string()},
                          30s);
    RunningNode running({}, options({{"ROS_MASTER_URI", proxy.uri()}}));
    const auto uri = registered(*master_, "/tavix_imu");
    ASSERT_TRUE(uri);
    for (int i = 0; i < 200 && !master_->publishes("/tavix_imu", "/magnetic_data"); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(master_->publishes("/tavix_imu", "/magnetic_data"));
    // The proxy holds the answer to /magnetic_data's confirmation (below the step's 10 s):
    // meanwhile /imu_data goes on.
    const ProcessResult listened =
        run_process({IMU_LISTENER, "--count", "50", "--duration", "8"}, options());
    std::ofstream(release.string()) << "go\n";
    const auto lines = split(listened.out, '\n');
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("imu "); }),
              50)
        << listened.out << listened.err;
    // Confirmed in the end: the node runs on until asked to stop.
    ASSERT_TRUE(request_node_shutdown(*uri));
    const ProcessResult& r = running.ended();
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_TRUE(reports().empty());
}

TEST_F(RosTier, RegistrationTheMasterDoesNotListIsACrash) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    RosMaster proxy({"/usr/bin/python3", MASTER_PROXY, master_->uri(), "drop-registrations"}, 30s);
    const ProcessResult r =
        run_process({FAKE_BUS_NODE}, options({{"ROS_MASTER_URI", proxy.uri()}}));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // /diagnostics and /imu_data are advertised side by side: either is the first to be missed.
    EXPECT_TRUE(
        reason(r).starts_with(FAILED_RESULT + "RosError(\"Client error: the ROS master at "))
        << reason(r);
    EXPECT_TRUE(std::regex_search(
        reason(r),
        std::regex(
            R"re( does not list /tavix_imu as a publisher of /(diagnostics|imu_data)"\)$)re")))
        << reason(r);
    // Both can be missed before the first crash ends the process, and each crashing thread
    // writes its own report: one or two, each of this fault.
    const auto written = reports();
    EXPECT_GE(written.size(), 1u);
    EXPECT_LE(written.size(), 2u);
    for (const auto& f : written)
        EXPECT_NE(read_text(f).find("does not list /tavix_imu as a publisher of /"),
                  std::string::npos)
            << read_text(f);
}

TEST_F(RosTier, SecondNodeWithTheSameNameEndsTheFirst) {
    master_->set_param("/tavix_imu/can_device", "fake0");
    RunningNode first({}, options());
    ASSERT_TRUE(registered(*master_, "/tavix_imu"));
    std::this_thread::sleep_for(1s);
    ProcessOptions second_options = options();
    second_options.signal_after_delay = SIGINT;
    second_options.signal_delay = 5s;
    RunningNode second({}, second_options);
    const ProcessResult& r = first.ended();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.err.find("had a problem"), std::string::npos) << r.err;
    EXPECT_EQ(second.ended().exit_code, 255);
}

TEST_F(RosTier, MasterGoneBeforeTheAdvertisementIsACrash) {
    auto own = std::make_unique<RosMaster>();
    own->set_param("/tavix_imu/can_device", "fake0");
    const fs::path trigger = tmp_ / "trigger";
    ASSERT_EQ(mkfifo(trigger.c_str(), 0600), 0);
    ProcessOptions o = options({{"ROS_MASTER_URI", own->uri()}});
    o.input_path = trigger.string();
    // The IMU is heard, and /imu_data advertised, only once the test writes a line.
    RunningNode running({"--phases", "until-input,talk"}, o);
    const int to_node = open(trigger.c_str(), O_WRONLY);  // once the node has started
    ASSERT_GE(to_node, 0);
    // /diagnostics' step (advertisement and confirmation) is over once its first array comes.
    ProcessOptions listen = options({{"ROS_MASTER_URI", own->uri()}});
    listen.signal_on_output = SIGTERM;
    listen.signal_trigger = "diag\t";
    const ProcessResult heard =
        run_process({"/usr/bin/python3", DIAGNOSTICS_LISTENER, "20"}, listen);
    ASSERT_NE(heard.out.find("diag\t"), std::string::npos) << heard.out << heard.err;
    own.reset();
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
    const std::string report = read_text(reports()[0]);
    EXPECT_NE(report.find("ros_handler.cpp"), std::string::npos) << report;
    EXPECT_EQ(report.find("diagnostics_task.cpp"), std::string::npos) << report;
}
