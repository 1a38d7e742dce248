/*
 * Tells a restarted master about this node again by sending the registration calls directly,
 * without going through the client library's advertise. register_again first checks that the
 * library is running, that there are no subscriptions and that the name is free, then sends
 * topics, services and missing parameters in that order. The first call that fails ends the
 * attempt, and nothing is rolled back, so a later attempt goes through the whole list again.
 */
#include "ros1/registration.h"

#include <ros/connection_manager.h>
#include <ros/master.h>
#include <ros/names.h>
#include <ros/network.h>
#include <ros/publication.h>
#include <ros/service_manager.h>
#include <ros/service_publication.h>
#include <ros/this_node.h>
#include <ros/topic_manager.h>
#include <ros/xmlrpc_manager.h>

#include <string>
#include <vector>

#include "ros1/node.h"
#include "ros1/param_server.h"

namespace tavix::ros1 {
namespace {

// roscpp's own services: they cannot be listed, only looked up by name.
constexpr const char* CLIENT_SERVICES[] = {"~get_loggers", "~set_logger_level"};

}  // namespace

NodeAddresses node_addresses() {
    return {ros::XMLRPCManager::instance()->getServerURI(),
            "rosrpc://" + ros::network::getHost() + ":" +
                std::to_string(ros::ConnectionManager::instance()->getTCPPort())};
}

Result<std::optional<RegisteredAgain>> register_again(const NodeAddresses& addresses) {
    using Outcome = Result<std::optional<RegisteredAgain>>;
    const std::string node = ros::this_node::getName();
    const std::string& node_uri = addresses.node_uri;
    // A call that failed: refused if the master answered it, else try again later.
    bool answered = false;
    // Judges the most recent request, so it must be called before another one is sent. A refusal
    // goes to the caller as an error; silence becomes an empty result, which means try again.
    const auto failed = [&answered](const RosInterfaceError& error) -> Outcome {
        if (answered) return error;
        return std::optional<RegisteredAgain>();
    };
    // Every registration request goes through here, so that answered belongs to the call just
    // made.
    const auto call = [&answered](const char* method, const XmlRpc::XmlRpcValue& params) {
        return call_master(method, params, &answered);
    };
    if (client_shut_down()) return std::optional<RegisteredAgain>();
    std::vector<std::string> subscribed;
    ros::this_node::getSubscribedTopics(subscribed);
    if (!subscribed.empty())
        return RosInterfaceError::ros_error(forgotten().text + ", and its subscription to " +
                                            subscribed.front() + " cannot be registered again");

    // Never under a name another node holds: the master would shut that one down.
    auto standing = node_standing();
    // Unknown is the expected case, but Ours goes on too: an attempt that broke off after its
    // first topic leaves the node known with the rest still to register. A failed lookup counts as
    // "try later".
    if (std::holds_alternative<RosInterfaceError>(standing) ||
        std::get<NodeStanding>(standing) == NodeStanding::Another)
        return std::optional<RegisteredAgain>();

    // Counts this attempt only; they are lost if a later call fails.
    RegisteredAgain done;
    std::vector<std::string> topics;
    ros::this_node::getAdvertisedTopics(topics);
    for (const std::string& topic : topics) {
        const ros::PublicationPtr publication =
            ros::TopicManager::instance()->lookupPublication(topic);
        if (!publication) continue;  // unadvertised meanwhile
        XmlRpc::XmlRpcValue params;
        params[0] = node;
        params[1] = topic;
        params[2] = publication->getDataType();
        params[3] = node_uri;
        // The master wants caller, topic, type and the node's URI, in that order. The answer's
        // value is not used.
        auto registered = call("registerPublisher", params);
        if (auto* e = std::get_if<RosInterfaceError>(&registered)) return failed(*e);
        ++done.topics;
    }

    for (const char* name : CLIENT_SERVICES) {
        const std::string service = ros::names::resolve(name);
        // A service the library does not offer at present is skipped, not treated as an error.
        if (!ros::ServiceManager::instance()->lookupServicePublication(service)) continue;
        XmlRpc::XmlRpcValue params;
        params[0] = node;
        params[1] = service;
        // A service needs two addresses: the rosrpc URI that clients call and the node's XML-RPC
        // URI.
        params[2] = addresses.service_uri;
        params[3] = node_uri;
        auto registered = call("registerService", params);
        if (auto* e = std::get_if<RosInterfaceError>(&registered)) return failed(*e);
        ++done.services;
    }

    // Only where absent: whatever was set on the new master since is its owner's.
    for (const ParamRead& param : params_read()) {
        if (param.name == "/use_sim_time" || param.name == "/run_id") continue;
        XmlRpc::XmlRpcValue params;
        params[0] = node;
        params[1] = param.name;
        auto has = call("hasParam", params);
        if (auto* e = std::get_if<RosInterfaceError>(&has)) return failed(*e);
        auto& present = std::get<XmlRpc::XmlRpcValue>(has);
        if (present.getType() == XmlRpc::XmlRpcValue::TypeBoolean && static_cast<bool>(present))
            continue;
        // The array already holds node and name from hasParam; a third element makes it the
        // argument list of setParam.
        params[2] = param.value;
        auto set = call("setParam", params);
        if (auto* e = std::get_if<RosInterfaceError>(&set)) return failed(*e);
        ++done.params;
    }
    // The client library shut down on the way: its topics went, and nothing was given back.
    if (client_shut_down() || done.topics == 0) return std::optional<RegisteredAgain>();
    // At least one topic was registered by now. Two topics, two services and one missing parameter
    // give 2, 2 and 1.
    return std::optional<RegisteredAgain>(done);
}

}  // namespace tavix::ros1
