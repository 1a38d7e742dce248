// What publishing the node's two topics costs roscpp itself, for comparing the node's CPU with:
// sensor_msgs/Imu on /imu_data and geometry_msgs/Vector3 on /magnetic_data, each 100 times a
// second on a fixed schedule, and nothing else (no CAN, no record, no diagnostics).
//   .build/bench/bare_publisher        (ROS_MASTER_URI from the environment)
#include <geometry_msgs/Vector3.h>
#include <ros/ros.h>
#include <sensor_msgs/Imu.h>

#include <chrono>
#include <thread>

int main(int argc, char** argv) {
    ros::init(argc, argv, "bare_publisher");
    ros::NodeHandle node;
    ros::Publisher imu = node.advertise<sensor_msgs::Imu>("/imu_data", 5);
    ros::Publisher magnetic = node.advertise<geometry_msgs::Vector3>("/magnetic_data", 5);
    sensor_msgs::Imu message;
    message.header.frame_id = "imu_frame";
    message.orientation.w = 1;
    geometry_msgs::Vector3 field;
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t k = 0; ros::ok(); ++k) {
        message.header.stamp = ros::Time::now();
        message.angular_velocity.x = k;
        imu.publish(message);
        field.x = k;
        magnetic.publish(field);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}
