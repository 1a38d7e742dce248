// The package as a robot team installs and starts it: the install rules, roslaunch finding the
// installed node and never a build tree, the launch files, a catkin workspace, the systemd
// units and drop-ins and the .network file, and scripts/run installing only what running needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support/ros_process_test.h"

using namespace tavix::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

class Packaging : public RosProcessTest {
  protected:
    // This build installed into a prefix of its own.
    fs::path install_prefix() {
        const fs::path prefix = tmp_ / "prefix";
        const ProcessResult r =
            run_process({CMAKE_COMMAND, "--install", BINARY_DIR, "--prefix", prefix.string()});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return prefix;
    }

    // A package folder holding package.xml and the launch files, as a source checkout does.
    fs::path package_folder(const fs::path& root) {
        const fs::path package = root / "tavix_imu";
        fs::create_directories(package);
        fs::copy_file(fs::path(SOURCE_DIR) / "package.xml", package / "package.xml");
        fs::copy(fs::path(SOURCE_DIR) / "launch", package / "launch");
        fs::copy(fs::path(SOURCE_DIR) / "config", package / "config");
        return package;
    }

    ProcessResult roslaunch(std::vector<std::string> args, ProcessOptions o) {
        args.insert(args.begin(), {"/usr/bin/python3", "/usr/bin/roslaunch"});
        return run_process(args, o);
    }
};

const std::string LOADED = "Loaded param Params { can_device: ";

}  // namespace

TEST_F(Packaging, RoslaunchStartsTheInstalledNodeNeverABuildTree) {
    // The build trees scripts/test makes are dot-folders, which roslaunch's search skips.
    const fs::path build = fs::relative(BINARY_DIR, SOURCE_DIR);
    EXPECT_TRUE(build.begin()->string().starts_with(".")) << build;

    struct Case {
        const char* name;
        std::vector<std::string> decoy_folders;
        bool installed;
        bool decoy_runs;
    };
    const Case cases[] = {
        {"dot-folder build trees and an install",
         {".build", ".build-asan", ".build-tsan"},
         true,
         false},
        {"dot-folder build trees, nothing installed", {".build", ".build-asan"}, false, false},
        // What the dot keeps away: a plain build folder is walked and its executable started.
        {"a plain build folder, nothing installed", {"build-asan"}, false, true},
    };
    const fs::path prefix = install_prefix();
    ASSERT_TRUE(fs::exists(prefix / ".catkin"));
    for (const auto& c : cases) {
        const fs::path packages = tmp_ / "packages";
        fs::remove_all(packages);
        const fs::path package = package_folder(packages);
        for (const auto& folder : c.decoy_folders)
            write_script(package / folder / "src" / "tavix_imu",
                         "echo DECOY " + folder + "\nexit 3");
        ProcessOptions o = options({{"ROS_PACKAGE_PATH", packages.string()}});
        if (c.installed) o.env["CMAKE_PREFIX_PATH"] = prefix.string();
        // The launch file by its path: by name, the installed copy would make it two.
        const ProcessResult r = roslaunch({(package / "launch/tavix_imu.launch").string(),
                                           "can_device:=nosuchcan5", "respawn:=false"},
                                          o);
        const std::string all = r.out + r.err;
        EXPECT_EQ(all.find("DECOY") != std::string::npos, c.decoy_runs) << c.name << "\n" << all;
        EXPECT_EQ(all.find(LOADED + "\"nosuchcan5\"") != std::string::npos, c.installed)
            << c.name << "\n"
            << all;
        if (!c.installed && !c.decoy_runs) {
            EXPECT_NE(all.find("Cannot locate node of type [tavix_imu]"), std::string::npos)
                << c.name << "\n"
                << all;
        }
    }
}

TEST_F(Packaging, PlainInstallHoldsTheNodeLaunchAndDeploymentFiles) {
    const fs::path prefix = install_prefix();
    const std::vector<std::string> manifest =
        split(read_file(fs::path(BINARY_DIR) / "install_manifest.txt"), '\n');
    for (const char* file :
         {"lib/tavix_imu/tavix_imu", "lib/tavix_imu/imu_plot", "lib/tavix_imu/wait_for_master",
          "share/tavix_imu/package.xml", "share/tavix_imu/README.md",
          "share/tavix_imu/launch/tavix_imu.launch", "share/tavix_imu/launch/two_imus.launch",
          "share/tavix_imu/config/tavix_imu.yaml", "share/tavix_imu/examples/sim_capture.log",
          "share/tavix_imu/deploy/tavix_imu.service", "share/tavix_imu/deploy/tavix_imu@.service",
          "share/tavix_imu/deploy/roscore.service", "share/tavix_imu/deploy/rosout.service",
          "share/tavix_imu/deploy/80-can0.network",
          "share/tavix_imu/deploy/tavix_imu-tmpfiles.conf",
          "share/tavix_imu/deploy/tavix_imu-sysctl.conf", ".catkin"}) {
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
        // Each file is in the manifest, so that it can be removed again.
        EXPECT_NE(std::find(manifest.begin(), manifest.end(), (prefix / file).string()),
                  manifest.end())
            << file;
    }
    // The test tools only as their own component: the simulator could spoof a robot's bus.
    const char* test_tools[] = {"lib/tavix_imu/imu_sim", "lib/tavix_imu/imu_listener",
                                "lib/tavix_imu/diagnostics_listener.py"};
    for (const char* file : test_tools) EXPECT_FALSE(fs::exists(prefix / file)) << file;
    const ProcessResult tools = run_process({CMAKE_COMMAND, "--install", BINARY_DIR, "--prefix",
                                             prefix.string(), "--component", "test_tools"});
    EXPECT_EQ(tools.exit_code, 0) << tools.out << tools.err;
    for (const char* file : test_tools) EXPECT_TRUE(fs::exists(prefix / file)) << file;
    // rosrun tavix_imu imu_plot: an executable in the package's lib folder.
    EXPECT_NE(fs::status(prefix / "lib/tavix_imu/imu_plot").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // Nothing of the tests is installed.
    for (const auto& entry : fs::recursive_directory_iterator(prefix))
        EXPECT_EQ(entry.path().string().find("test"), std::string::npos) << entry.path();

    // roslaunch by package name, with the prefix on the two paths.
    const ProcessResult r =
        roslaunch({"tavix_imu", "tavix_imu.launch", "can_device:=nosuchcan6", "respawn:=false"},
                  options({{"ROS_PACKAGE_PATH", (prefix / "share").string()},
                           {"CMAKE_PREFIX_PATH", prefix.string()}}));
    EXPECT_NE(r.out.find(LOADED + "\"nosuchcan6\""), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to open CAN device"), std::string::npos) << r.err;
}

TEST_F(Packaging, SystemdUnitAndNetworkFilePassTheirChecks) {
    const fs::path prefix = install_prefix();
    const fs::path unit = prefix / "share/tavix_imu/deploy/tavix_imu.service";
    const std::string text = read_file(unit);
    const std::string share = prefix.string() + "/share/tavix_imu";
    // Started by the adapter's device unit and by the master's, waiting for the interface in
    // its main process (never in a start step that would hold the boot), never bound to it; the
    // master is roscore.service's or one elsewhere, waited for; the driver follows a restart of
    // roscore.service in place (it is no part of it) and never pulls it in.
    for (const std::string& line : std::vector<std::string>{
             "    " + prefix.string() + "/lib/tavix_imu/wait_for_master --driver; \\\n",
             "exec /usr/bin/roslaunch --wait " + share +
                 "/launch/tavix_imu.launch \"can_device:=$$1\" \\\n        $${TAVIX_IMU_ARGS-}' "
                 "\\\n    wait-for-interface can0\n",
             std::string("After=roscore.service "),
             std::string("WantedBy=multi-user.target roscore.service "
                         "sys-subsystem-net-devices-can0.device\n"),
             std::string("EnvironmentFile=-/etc/default/tavix_imu\n"),
             "CMAKE_PREFIX_PATH=" + prefix.string() + "\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    for (const char* absent : {"BindsTo=", "ExecStartPre=", "TimeoutStartSec=infinity",
                               "Wants=roscore.service", "PartOf="})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << text;
    // The template: the interface's name as it stands in paths and arguments, escaped only in
    // the device unit's name.
    const std::string instance = read_file(prefix / "share/tavix_imu/deploy/tavix_imu@.service");
    for (const char* line :
         {"After=roscore.service sys-subsystem-net-devices-%i.device\n",
          "    wait-for-interface %I\n", "/lib/tavix_imu/wait_for_master --driver; \\\n",
          "WantedBy=multi-user.target roscore.service "
          "sys-subsystem-net-devices-%i.device\n"})
        EXPECT_NE(instance.find(line), std::string::npos) << line << instance;
    for (const char* absent : {"ExecStartPre=", "TimeoutStartSec=infinity", "/%i/", "_%i",
                               "Wants=roscore.service", "PartOf="})
        EXPECT_EQ(instance.find(absent), std::string::npos) << absent << instance;
    // The master without roscore's 10 s limit on its start; /rosout in a unit of its own that
    // follows it. Both, and the readiness step, on this computer's master whatever
    // /etc/default/tavix_imu names for the drivers.
    const std::string roscore = read_file(prefix / "share/tavix_imu/deploy/roscore.service");
    for (const std::string& line :
         {std::string("ExecStart=/usr/bin/rosmaster --core -p 11311\n"),
          "ExecStartPost=/usr/bin/env ROS_MASTER_URI=http://localhost:11311 " + prefix.string() +
              "/lib/tavix_imu/wait_for_master\n",
          std::string("Wants=rosout.service\n")})
        EXPECT_NE(roscore.find(line), std::string::npos) << line << roscore;
    const std::string rosout = read_file(prefix / "share/tavix_imu/deploy/rosout.service");
    for (const char* line : {"ExecStart=/usr/lib/rosout/rosout __name:=rosout "
                             "__master:=http://localhost:11311\n",
                             "PartOf=roscore.service\n", "After=roscore.service\n"})
        EXPECT_NE(rosout.find(line), std::string::npos) << line << rosout;
    const std::string tmpfiles =
        read_file(prefix / "share/tavix_imu/deploy/tavix_imu-tmpfiles.conf");
    EXPECT_NE(tmpfiles.find("\ne /var/lib/private/tavix_imu - - - 7d\n"), std::string::npos);
    const std::string sysctl = read_file(prefix / "share/tavix_imu/deploy/tavix_imu-sysctl.conf");
    EXPECT_NE(sysctl.find("\nnet.core.rmem_max = 4194304\n"), std::string::npos);

    // The template checked as the instance systemd would make of it.
    const fs::path units = tmp_ / "units";
    fs::create_directories(units);
    fs::copy_file(prefix / "share/tavix_imu/deploy/tavix_imu@.service",
                  units / "tavix_imu@can1.service");
    for (const char* name : {"roscore.service", "rosout.service"})
        fs::copy_file(prefix / "share/tavix_imu/deploy" / name, units / name);
    const ProcessResult verify =
        run_process({"/usr/bin/systemd-analyze", "verify", unit.string(),
                     (units / "tavix_imu@can1.service").string(),
                     (units / "roscore.service").string(), (units / "rosout.service").string()},
                    options());
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    for (const char* name :
         {"tavix_imu.service", "tavix_imu@can1.service", "roscore.service", "rosout.service"})
        EXPECT_EQ(verify.err.find(name), std::string::npos) << verify.err;
    // Sandboxed to what they need: an overall exposure of at most 2.0 each (the threshold is
    // ten times the figure shown), and the loopback-only drop-in shipped beside them.
    for (const fs::path& each : {unit, units / "tavix_imu@can1.service", units / "roscore.service",
                                 units / "rosout.service"}) {
        const ProcessResult security =
            run_process({"/usr/bin/systemd-analyze", "security", "--offline=yes", "--threshold=20",
                         each.string()},
                        options());
        EXPECT_EQ(security.exit_code, 0) << each << security.out << security.err;
        EXPECT_NE(security.out.find("Overall exposure level for " + each.filename().string()),
                  std::string::npos)
            << security.out;
    }
    const std::string loopback =
        read_file(prefix / "share/tavix_imu/deploy/tavix_imu-loopback.conf");
    EXPECT_NE(loopback.find("\n[Service]\nIPAddressAllow=localhost\nIPAddressDeny=any\n"),
              std::string::npos)
        << loopback;
    // Every unit gets it: the drop-in's own list and the README's commands name the four.
    for (const char* unit : {"roscore", "rosout", "tavix_imu", "tavix_imu@"})
        EXPECT_NE(loopback.find(std::string("/etc/systemd/system/") + unit +
                                ".service.d/loopback.conf\n"),
                  std::string::npos)
            << unit << loopback;
    const std::string readme = read_file(prefix / "share/tavix_imu/README.md");
    EXPECT_NE(readme.find("for u in roscore rosout tavix_imu tavix_imu@; do"), std::string::npos);

    // systemd-analyze does not read .network files: every key must be one systemd-networkd
    // knows (its parser table holds "Section.Key").
    fs::path networkd = "/usr/lib/systemd/systemd-networkd";
    if (!fs::exists(networkd)) networkd = "/lib/systemd/systemd-networkd";
    const std::string known = read_file(networkd);
    ASSERT_FALSE(known.empty());
    std::istringstream network(read_file(prefix / "share/tavix_imu/deploy/80-can0.network"));
    std::string section, line;
    int keys = 0;
    for (std::string line; std::getline(network, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const std::string key = section + "." + line.substr(0, line.find('='));
        EXPECT_NE(known.find(key + '\0'), std::string::npos) << key;
        ++keys;
    }
    EXPECT_EQ(keys, 4);
    EXPECT_EQ(known.find(std::string("CAN.Bogus") + '\0'), std::string::npos);  // exact lookup
}

// A driver's unit waits for its master, saying so for the journal (and, for a master without a
// /run_id, what it lacks and the fix), and never gives a master that may be someone else's a
// /run_id; roscore.service's step gives its own master one, asking again a master slow to answer
// right after its start.
TEST_F(Packaging, WaitForMasterSaysWhatItWaitsForAndSetsNoRunIdForADriver) {
    const std::string script = (fs::path(SOURCE_DIR) / "deploy/wait_for_master").string();
    ProcessOptions none = options({{"ROS_MASTER_URI", "http://127.0.0.1:1"}});
    none.timeout = 7s;
    const ProcessResult unreachable = run_process({"/usr/bin/python3", script, "--driver"}, none);
    EXPECT_TRUE(unreachable.timed_out) << unreachable.out << unreachable.err;
    EXPECT_NE(unreachable.out.find("waiting for the ROS master at http://127.0.0.1:1\n"),
              std::string::npos)
        << unreachable.out;

    RosMaster master;  // rosmaster --core: no /run_id yet
    ProcessOptions o = options({{"ROS_MASTER_URI", master.uri()}});
    o.timeout = 7s;
    const ProcessResult waiting = run_process({"/usr/bin/python3", script, "--driver"}, o);
    EXPECT_TRUE(waiting.timed_out) << waiting.out << waiting.err;
    EXPECT_NE(waiting.out.find("the ROS master at " + master.uri() +
                               " answers but has no /run_id: it was started as rosmaster --core, "
                               "not by roscore"),
              std::string::npos)
        << waiting.out;
    EXPECT_EQ(waiting.out.find("waiting for the ROS master"), std::string::npos) << waiting.out;
    // hasParam held past the script's 2 s socket time-out.
    const RosMaster slow({"/usr/bin/python3", MASTER_PROXY, master.uri(), "slow-once:hasParam:3"},
                         30s);
    ProcessOptions through = options({{"ROS_MASTER_URI", slow.uri()}});
    through.timeout = 30s;
    const ProcessResult ready = run_process({"/usr/bin/python3", script, "20"}, through);
    EXPECT_EQ(ready.exit_code, 0) << ready.err;
    const ProcessResult driver = run_process({"/usr/bin/python3", script, "--driver"}, o);
    EXPECT_FALSE(driver.timed_out);
    EXPECT_EQ(driver.exit_code, 0) << driver.err;
    EXPECT_EQ(driver.out, "");
}

TEST_F(Packaging, NoCatkinMarkerInTheSystemPrefix) {
    // Debian's catkin always searches /usr: the marker there would be a stray file of ours.
    const fs::path root = tmp_ / "destdir";
    ProcessOptions o = options({{"DESTDIR", root.string()}});
    const ProcessResult r =
        run_process({CMAKE_COMMAND, "--install", BINARY_DIR, "--prefix", "/usr"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(root / "usr/lib/tavix_imu/tavix_imu"));
    EXPECT_FALSE(fs::exists(root / "usr/.catkin"));
    // The units name the prefix, not the staging folder.
    EXPECT_NE(read_file(root / "usr/share/tavix_imu/deploy/roscore.service")
                  .find(" /usr/lib/tavix_imu/wait_for_master\n"),
              std::string::npos);
}

TEST_F(Packaging, LaunchFileNamespaceNameYamlAndRespawn) {
    const fs::path prefix = install_prefix();
    auto o = options({{"ROS_PACKAGE_PATH", (prefix / "share").string()},
                      {"CMAKE_PREFIX_PATH", prefix.string()}});
    // Under another namespace and name, the node reads its own parameters; the YAML file is
    // loaded after the arguments and wins.
    ProcessResult r =
        roslaunch({"tavix_imu", "tavix_imu.launch", "ns:=/robot", "node_name:=imu_a",
                   "respawn:=false", "can_device:=ignored0",
                   "params_file:=" + (fs::path(SOURCE_DIR) / "config/tavix_imu.yaml").string()},
                  o);
    EXPECT_NE(r.out.find(LOADED + "\"can0\", frame_name: Some(\"imu_link\"), specify_id_type: "
                                  "Some(0), specify_id_number: Some(0) }"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("process[robot/imu_a-1]: started"), std::string::npos) << r.out;

    // By default a crash is followed by a new start, each leaving a report; roslaunch itself
    // ends with 0 on SIGTERM, sent once it has seen the node end twice.
    o.signal_on_output = SIGTERM;
    o.signal_trigger = "[robot/imu_a-1] process has died";
    o.signal_trigger_times = 2;
    o.timeout = 60s;
    r = roslaunch({"tavix_imu", "tavix_imu.launch", "ns:=/robot", "node_name:=imu_a",
                   "can_device:=nosuchcan7", "respawn_delay:=1"},
                  o);
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::size_t reports = 0;
    for (const auto& e : fs::directory_iterator(tmp_))
        reports += e.path().filename().string().starts_with("report-");
    EXPECT_GE(reports, 2u);
}

TEST_F(Packaging, TwoImusEachWithItsParametersAndTopics) {
    // The node in the package is the one on the in-process bus, so both instances talk.
    const fs::path packages = tmp_ / "packages";
    const fs::path package = package_folder(packages);
    fs::create_symlink(FAKE_BUS_NODE, package / "tavix_imu");
    ProcessOptions o = options({{"ROS_PACKAGE_PATH", packages.string()}});
    o.signal_after_delay = SIGINT;
    o.signal_delay = 8s;
    std::optional<ProcessResult> topics;
    std::thread ask([&] {
        std::this_thread::sleep_for(6s);
        topics = run_process({"/usr/bin/python3", "-c",
                              "import rosgraph\n"
                              "for t, _ in sorted(rosgraph.Master('/t').getPublishedTopics('')): "
                              "print(t)"},
                             options());
    });
    const ProcessResult r = roslaunch({"tavix_imu", "two_imus.launch", "front_device:=fake_front",
                                       "rear_device:=fake_rear", "respawn:=false"},
                                      o);
    ask.join();
    EXPECT_NE(r.out.find(LOADED + "\"fake_front\", frame_name: Some(\"imu_front_link\")"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find(LOADED + "\"fake_rear\", frame_name: Some(\"imu_rear_link\")"),
              std::string::npos)
        << r.out;
    ASSERT_TRUE(topics);
    std::vector<std::string> published;
    for (const auto& line : split(topics->out, '\n'))
        if (line.starts_with("/") && line != "/rosout") published.push_back(line);
    EXPECT_EQ(published,
              (std::vector<std::string>{"/diagnostics", "/front/imu_data", "/front/magnetic_data",
                                        "/rear/imu_data", "/rear/magnetic_data"}))
        << topics->out << topics->err;
}

TEST_F(Packaging, ScriptsRunInstallsOnlyWhatRunningNeeds) {
    // apt-get and dpkg-query stand-ins: nothing is installed, and every request is recorded.
    const fs::path bin = tmp_ / "bin";
    const fs::path asked = tmp_ / "apt-get.args";
    write_script(bin / "dpkg-query", "exit 1");
    write_script(bin / "apt-get", "echo \"$@\" >> " + asked.string());
    write_script(bin / "cmake", "exit 0");
    const fs::path build = tmp_ / "build";
    write_script(build / "src" / "tavix_imu", "echo node started");
    ProcessOptions o = options({{"PATH", bin.string() + ":" + std::getenv("PATH")},
                                {"TAVIX_BUILD_DIR", build.string()},
                                {"TAVIX_RUN_PREPARED", std::nullopt}});
    const ProcessResult r =
        run_process({(fs::path(SOURCE_DIR) / "scripts/run").string(), "can0"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("node started"), std::string::npos);
    const std::string install = read_file(asked);
    EXPECT_NE(install.find("libroscpp-dev"), std::string::npos) << install;
    EXPECT_NE(install.find("python3-roslaunch"), std::string::npos) << install;
    for (const char* test_tool : {"gtest", "gmock", "benchmark", "clang", "qemu", "rospy",
                                  "rostopic", "catkin", "tomlplusplus", "busybox"})
        EXPECT_EQ(install.find(test_tool), std::string::npos) << test_tool << ": " << install;
}

TEST_F(Packaging, CatkinWorkspaceBuildsAndInstallsWithTheTestsOff) {
    const fs::path workspace = tmp_ / "ws";
    fs::create_directories(workspace / "src");
    fs::create_directory_symlink(SOURCE_DIR, workspace / "src" / "tavix_imu");
    ProcessOptions o = options();
    o.working_directory = workspace.string();
    o.timeout = 900s;
    const ProcessResult build =
        run_process({"/bin/bash", "-c",
                     "catkin_make -j2 -DCATKIN_ENABLE_TESTING=OFF -DCMAKE_BUILD_TYPE=Release "
                     "-DPYTHON_EXECUTABLE=/usr/bin/python3 install > build.log 2>&1 || "
                     "{ tail -n 40 build.log; exit 1; }"},
                    o);
    ASSERT_EQ(build.exit_code, 0) << build.out << build.err;
    // No test package was even looked for.
    const std::string cache = read_file(workspace / "build" / "CMakeCache.txt");
    EXPECT_EQ(cache.find("GTest_DIR:"), std::string::npos);
    EXPECT_EQ(cache.find("benchmark_DIR:"), std::string::npos);
    EXPECT_TRUE(fs::exists(workspace / "install/lib/tavix_imu/tavix_imu"));

    const ProcessResult r =
        run_process({"/bin/bash", "-c",
                     "source install/setup.bash && /usr/bin/python3 /usr/bin/roslaunch tavix_imu "
                     "tavix_imu.launch can_device:=nosuchcan8 respawn:=false"},
                    o);
    EXPECT_NE(r.out.find(LOADED + "\"nosuchcan8\""), std::string::npos) << r.out << r.err;
}
