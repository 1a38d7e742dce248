// This node's registrations given to a master started again under it. Such a master knows
// nothing of the node, and the client library never registers again by itself; the node's
// peers keep their connections (they are peer to peer), but no new subscriber could find it.
#pragma once

#include <optional>
#include <string>

#include "ros1/error.h"
#include "ros1/master.h"

namespace tavix::ros1 {

// The node's own addresses: its XML-RPC URI and its services' rosrpc URI. Taken once, while the
// client library runs (its connection manager goes away as it shuts down).
struct NodeAddresses {
    std::string node_uri;
    std::string service_uri;
};
NodeAddresses node_addresses();

struct RegisteredAgain {
    int topics = 0;    // publications registered
    int services = 0;  // services registered
    int params = 0;    // parameters put back
};

// Registers each topic this node advertised (with its type) and its services under the node's
// own URIs, then puts each parameter the node read at start-up back where the master has none
// (never /use_sim_time or /run_id). It never advertises anew: that would drop the subscribers
// connected. Nothing: the master stopped answering on the way, another node holds the name, or
// the client library is shutting down; try again later. An error: the master answered with a
// refusal, or the node subscribes to a topic (the client library cannot be handed its
// publishers again: /clock under /use_sim_time).
Result<std::optional<RegisteredAgain>> register_again(const NodeAddresses& addresses);

}  // namespace tavix::ros1
