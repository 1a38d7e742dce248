// The node's own exchanges with the ROS master: calls on a connection of their own that give up
// at a deadline, the watchdog over each step that waits on the master, the reachability check
// and the confirmation that a registration took.
//
// The client library's own master calls wait without limit on a master that accepts the
// connection and never answers (stopped, hung): its retry timeout bounds only the retries after
// a call failed. Every step of the node that waits on the master therefore runs inside a
// MasterPhase, whose watchdog ends the process with an error naming the step.
#pragma once

#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "ros1/error.h"

namespace tavix::ros1 {

// How long one step (starting the client, reading the parameters, one advertisement with its
// confirmation) may wait on the master.
inline constexpr std::chrono::seconds MASTER_PHASE_LIMIT{10};

// What a phase that ran out does with its error; it does not return.
using MasterFailure = void (*)(const RosInterfaceError& error);

// A step that waits on the master, named for the error ("advertising /imu_data"). While it
// lives, the node's own master calls on this thread give up at its deadline, and a watchdog
// hands the phase's error to `fail` shortly after the deadline (the client library's calls
// cannot be given up). Phases nest: calls follow the innermost.
class MasterPhase {
  public:
    MasterPhase(std::string what, MasterFailure fail);
    ~MasterPhase();
    MasterPhase(const MasterPhase&) = delete;
    MasterPhase& operator=(const MasterPhase&) = delete;

    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    // "Client error: the ROS master at <uri> did not answer within 10 s while <what>".
    RosInterfaceError ran_out() const;

  private:
    std::string what_;
    std::chrono::steady_clock::time_point deadline_;
    MasterPhase* outer_;
    std::jthread watchdog_;
};

// Calls the master on a connection of its own: the value of a [1, message, value] answer; a
// failure status gives "Server error: <message>", a master that cannot be reached "Client
// error: <method> on the ROS master at <uri> failed". It gives up at the innermost phase's
// deadline (outside any phase, MASTER_PHASE_LIMIT from now) with the phase's error. Call only
// once the client library knows the master's address. `answered`, when given: whether the
// master answered at all (a failure it answered is its refusal).
Result<XmlRpc::XmlRpcValue> call_master(const char* method, const XmlRpc::XmlRpcValue& params,
                                        bool* answered = nullptr);

// The master's URI, and this node's resolved name, as the client library knows them.
std::string master_uri();
std::string node_name();

// Whether the master answers, as getPid: "Client error: the ROS master at <uri> cannot be
// reached" when it does not.
Result<std::monostate> check_master();

// Whether the master lists this node among the publishers of the topic (the name as the node
// advertised it; remappings apply): a client library that lost its master still reports an
// advertisement as successful.
Result<std::monostate> confirm_publisher(const std::string& name);
Result<bool> lists_publisher(const std::string& name);

// What the master says of this node's name (lookupNode). It knows the node from the node's
// first registration on; a master started again after that does not.
enum class NodeStanding {
    Ours,     // registered under this node's URI
    Unknown,  // not registered: a master started again
    Another,  // registered under another URI: another node took the name
};
// An error only when the master does not answer.
Result<NodeStanding> node_standing();

// "Client error: the ROS master at <uri> does not list <node> as a publisher of <topic>".
RosInterfaceError not_listed(const std::string& name);

// "Client error: the ROS master at <uri> no longer knows <node>": a master started again.
RosInterfaceError forgotten();

}  // namespace tavix::ros1
