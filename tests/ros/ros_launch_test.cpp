// The launch file: roslaunch hands its arguments to the node.
#include "ros_tier.h"

using namespace tavix::test;
using namespace tavix::test::ros_tier;

// Runs roslaunch on the package's launch file from a temporary package folder and judges it by
// text alone. The first two launches start the node, and their output must show the arguments in
// the parameter lines it logs. The later runs only ask roslaunch for the command line it would
// use, to check the node name and the topic remappings.
TEST_F(RosTier, LaunchFileHandsTheArgumentsToTheNode) {
    // roslaunch finds the node in its package folder: a package.xml and the binary.
    const fs::path package = tmp_ / "packages" / "tavix_imu";
    fs::create_directories(package);
    fs::copy_file(fs::path(SOURCE_DIR) / "package.xml", package / "package.xml");
    fs::create_symlink(TAVIX_IMU, package / "tavix_imu");
    ProcessOptions o = options({{"ROS_PACKAGE_PATH", (tmp_ / "packages").string()}});
    // Left on the master by an earlier launch: the launch's own parameters replace the node's.
    master_->set_param("/tavix_imu/orientation_stddev", -1.0);
    // With respawn off, roslaunch ends by itself once its only node has exited, which lets
    // run_process return.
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
    EXPECT_EQ(r.out.find("Loaded private params"), std::string::npos);  // none set by default

    // Only two optional arguments are given, and the expected text closes its brace right after
    // 0.5, so an optional parameter listed after them would fail the match.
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
        // --args prints the named node's command line without starting it. The name must be the
        // one the launch file resolves to, hence /tavix_imu_can1 together with
        // node_name:=tavix_imu_can1.
        std::vector<std::string> argv{"/usr/bin/python3", "/usr/bin/roslaunch", "--args", node,
                                      std::string(SOURCE_DIR) + "/launch/tavix_imu.launch"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_process(argv, o).out;
    };
    const std::string second =
        command_line("/tavix_imu_can1", {"node_name:=tavix_imu_can1", "imu_topic:=/can1/imu_data",
                                         "magnetic_topic:=/can1/magnetic_data"});
    // The spaces around each remapping make it match as a whole argument; __name has none after
    // it, so it may also come last.
    for (const char* remap : {" /imu_data:=/can1/imu_data ",
                              " /magnetic_data:=/can1/magnetic_data ", " __name:=tavix_imu_can1"})
        EXPECT_NE(second.find(remap), std::string::npos) << remap << "\n" << second;
    const std::string first = command_line("/tavix_imu", {});
    EXPECT_NE(first.find(" __name:=tavix_imu"), std::string::npos) << first;
    // Searching for the left side alone catches a remapping to any target.
    EXPECT_EQ(first.find("/imu_data:="), std::string::npos) << first;
    EXPECT_EQ(first.find("/magnetic_data:="), std::string::npos) << first;
}
