// A publisher for one of the layer's message types: advertising with queue size 5, not
// latched; publishing converts the message and completes its header.
#pragma once

#include <ros/node_handle.h>
#include <ros/publisher.h>
#include <ros/time.h>

#include <cstdint>
#include <string>

#include "msg_conv/complex_type.h"
#include "ros1/error.h"
#include "ros1/master.h"

namespace tavix::ros1 {

inline constexpr std::uint32_t PUBLISH_QUEUE_SIZE = 5;

// The ROS message each layer type converts into.
template <class T>
struct RosMessageOf;
template <>
struct RosMessageOf<msg_conv::Imu> {
    using type = msg_conv::RosImu;
};
template <>
struct RosMessageOf<msg_conv::Vector3> {
    using type = msg_conv::RosVector3;
};
template <>
struct RosMessageOf<msg_conv::MagneticField> {
    using type = msg_conv::RosMagneticField;
};

template <class T>
class Publisher {
  public:
    using RosMessage = typename RosMessageOf<T>::type;

    // Registers the topic with the master. The client must be started; call inside a
    // MasterPhase. The master is asked first: once it is gone, the library's registration times
    // out and still reports success (confirm_publisher tells).
    static Result<Publisher> advertise(const std::string& topic) {
        try {
            if (auto reached = check_master(); std::holds_alternative<RosInterfaceError>(reached))
                return std::get<RosInterfaceError>(reached);
            ros::NodeHandle node;
            ros::Publisher pub = node.advertise<RosMessage>(topic, PUBLISH_QUEUE_SIZE, false);
            if (!pub) return RosInterfaceError::ros_error("advertising " + topic + " failed");
            return Publisher(std::move(pub));
        } catch (const std::exception& e) {
            return RosInterfaceError::ros_error(e.what());
        }
    }

    // Converts and sends the message. A zero stamp becomes the ROS time now; the client
    // numbers header.seq 0, 1, 2 ... per topic.
    Result<std::monostate> publish(const T& message) const {
        thread_local RosMessage out;
        convert(message, out);
        if (!pub_)
            return RosInterfaceError::ros_error("publisher of " + pub_.getTopic() +
                                                " is not valid");
        try {
            pub_.publish(out);
        } catch (const std::exception& e) {
            return RosInterfaceError::ros_error(e.what());
        }
        return std::monostate{};
    }

    std::string topic() const { return pub_.getTopic(); }

  private:
    explicit Publisher(ros::Publisher pub) : pub_(std::move(pub)) {}

    // A stamped message's zero stamp means "the time of sending".
    template <class In, class Out>
    static void convert(const In& in, Out& out) {
        msg_conv::to_ros(in, out);
        if (out.header.stamp.sec == 0 && out.header.stamp.nsec == 0)
            out.header.stamp = ros::Time::now();
    }
    static void convert(const msg_conv::Vector3& in, msg_conv::RosVector3& out) {
        out = msg_conv::to_ros(in);
    }

    ros::Publisher pub_;
};

}  // namespace tavix::ros1
