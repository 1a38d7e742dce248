/*
 * Sends single requests to the ROS master and turns its answers into results or errors, with a
 * time limit on each exchange. Every request goes through exchange, which opens its own connection
 * and stops at the deadline of the phase current on the calling thread. call_master unpacks the
 * usual three-part answer; check_master and node_standing read the outcome themselves, because for
 * them a refusal is information and not a failure. A MasterPhase also runs a watchdog thread,
 * which covers calls the client library makes by itself and which never pass through exchange.
 */
#include "ros1/master.h"

#include <ros/master.h>
#include <ros/names.h>
#include <ros/this_node.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcClient.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tavix::ros1 {
namespace {

using Clock = std::chrono::steady_clock;

// After the deadline the node's own calls have given up; the watchdog waits this much longer,
// so a call that ran out reports its error through its caller, and the watchdog catches only
// the client library's calls.
constexpr std::chrono::seconds WATCHDOG_GRACE{1};

// The innermost phase open on this thread, null outside any. It is per thread, so a phase opened
// on one thread does not shorten requests made on another.
thread_local MasterPhase* t_phase = nullptr;

// The type is tested first because size() throws on a value that has no size, such as an int.
bool is_array_of(XmlRpc::XmlRpcValue& value, int size) {
    return value.getType() == XmlRpc::XmlRpcValue::TypeArray && value.size() == size;
}

}  // namespace

// Phases nest: the new one remembers the current phase and takes its place. An inner phase gets a
// full limit of its own, but the outer watchdog keeps running. With a limit of L seconds, an inner
// phase opened 2 s into the outer one has its deadline at L + 2, yet the outer watchdog fires at L
// + 1.
MasterPhase::MasterPhase(std::string what, MasterFailure fail)
    : what_(std::move(what)), deadline_(Clock::now() + MASTER_PHASE_LIMIT), outer_(t_phase) {
    t_phase = this;
    watchdog_ = std::jthread([this, fail](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // The predicate is constantly false, so a spurious wake-up does not end the wait; only the
        // time or a stop request does. The mutex is local because no data is shared through it.
        woken.wait_until(lock, stop, deadline_ + WATCHDOG_GRACE, [] { return false; });
        // Runs on the watchdog thread, not on the thread that opened the phase, so the callback
        // must not rely on that thread's state.
        if (!stop.stop_requested()) fail(ran_out());
    });
}

// Phases must end on the thread that opened them and in reverse order, or t_phase would point at a
// phase already gone. Destroying the jthread member then requests the stop and joins, so the
// watchdog does not outlive the object it reads.
MasterPhase::~MasterPhase() {
    t_phase = outer_;
}

RosInterfaceError MasterPhase::ran_out() const {
    return RosInterfaceError::ros_error(
        "Client error: the ROS master at " + ros::master::getURI() + " did not answer within " +
        std::to_string(MASTER_PHASE_LIMIT.count()) + " s while " + what_);
}

namespace {

// Answered means a response without an XML-RPC fault, whatever its status code says. Unreachable
// also covers a request that could not be sent and a fault.
enum class Exchange { Answered, Unreachable, RanOut };

// One request on a connection of its own, given up at the innermost phase's deadline.
Exchange exchange(const char* method, const XmlRpc::XmlRpcValue& params,
                  XmlRpc::XmlRpcValue& response) {
    // Requests inside one phase share its deadline: what the first one uses up is missing for the
    // next. Outside a phase each request has the full limit.
    const auto deadline = t_phase ? t_phase->deadline() : Clock::now() + MASTER_PHASE_LIMIT;
    XmlRpc::XmlRpcClient client(ros::master::getHost().c_str(),
                                static_cast<int>(ros::master::getPort()), "/");
    // The library's blocking execute waits on the dispatcher without limit: drive it in slices.
    bool done = client.executeNonBlock(method, params) ? client.executeCheckDone(response) : true;
    while (!done) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        // With 250 ms left the slices are 100, 100 and 50 ms, so the last wait does not run past
        // the deadline.
        const auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(100));
        client._disp.work(std::chrono::duration<double>(slice).count());
        done = client.executeCheckDone(response);
    }
    const bool fault = client.isFault();
    client.close();
    if (!done) return Exchange::RanOut;
    // A lost connection is "done" with an empty answer.
    return !fault && response.valid() ? Exchange::Answered : Exchange::Unreachable;
}

RosInterfaceError ran_out(const char* method) {
    if (t_phase) return t_phase->ran_out();
    return RosInterfaceError::ros_error("Client error: the ROS master at " + ros::master::getURI() +
                                        " did not answer " + method + " within " +
                                        std::to_string(MASTER_PHASE_LIMIT.count()) + " s");
}

}  // namespace

// Gives the third element of a successful answer: [1, "ok", 42] yields 42, while [-1, "no", 0]
// yields "Server error: no". If answered is given, it is set on every outcome, and it is true for
// a refusal too; register_again uses that to tell a refusal from a master that is away.
Result<XmlRpc::XmlRpcValue> call_master(const char* method, const XmlRpc::XmlRpcValue& params,
                                        bool* answered) {
    XmlRpc::XmlRpcValue response;
    const Exchange outcome = exchange(method, params, response);
    if (answered) *answered = outcome == Exchange::Answered;
    if (outcome == Exchange::RanOut) return ran_out(method);
    // [code, status message, value]; code 1 is success.
    if (outcome == Exchange::Answered && is_array_of(response, 3) &&
        response[0].getType() == XmlRpc::XmlRpcValue::TypeInt &&
        response[1].getType() == XmlRpc::XmlRpcValue::TypeString) {
        if (static_cast<int>(response[0]) == 1) return response[2];
        return RosInterfaceError::ros_error("Server error: " + std::string(response[1]));
    }
    // Reached when the master was unreachable and also when its answer had another shape; in the
    // second case answered is true.
    return RosInterfaceError::ros_error(std::string("Client error: ") + method +
                                        " on the ROS master at " + ros::master::getURI() +
                                        " failed");
}

std::string master_uri() {
    return ros::master::getURI();
}

std::string node_name() {
    return ros::this_node::getName();
}

// Any fault-free answer is enough; the status code and the pid are not looked at.
Result<std::monostate> check_master() {
    XmlRpc::XmlRpcValue params, response;
    params[0] = ros::this_node::getName();
    switch (exchange("getPid", params, response)) {
        case Exchange::Answered:
            return std::monostate{};
        case Exchange::RanOut:
            return ran_out("getPid");
        case Exchange::Unreachable:
            break;
    }
    return RosInterfaceError::ros_error("Client error: the ROS master at " + ros::master::getURI() +
                                        " cannot be reached");
}

// The name is resolved first, since the master lists full names. For node "/a" and topic "/t", the
// entry ["/t", ["/b", "/a"]] gives true. Entries of another shape are skipped, so false can also
// mean that the list was not understood.
Result<bool> lists_publisher(const std::string& name) {
    const std::string topic = ros::names::resolve(name);
    XmlRpc::XmlRpcValue params;
    const std::string node = ros::this_node::getName();
    params[0] = node;
    auto state = call_master("getSystemState", params);
    if (auto* e = std::get_if<RosInterfaceError>(&state)) return *e;
    // [publishers, subscribers, services], each a list of [name, [node, ...]].
    auto& lists = std::get<XmlRpc::XmlRpcValue>(state);
    if (is_array_of(lists, 3) && lists[0].getType() == XmlRpc::XmlRpcValue::TypeArray) {
        XmlRpc::XmlRpcValue& publishers = lists[0];
        for (int i = 0; i < publishers.size(); ++i) {
            XmlRpc::XmlRpcValue& entry = publishers[i];
            if (!is_array_of(entry, 2) || entry[0].getType() != XmlRpc::XmlRpcValue::TypeString ||
                static_cast<std::string&>(entry[0]) != topic ||
                entry[1].getType() != XmlRpc::XmlRpcValue::TypeArray)
                continue;
            for (int j = 0; j < entry[1].size(); ++j) {
                if (entry[1][j].getType() == XmlRpc::XmlRpcValue::TypeString &&
                    static_cast<std::string&>(entry[1][j]) == node)
                    return true;
            }
        }
    }
    return false;
}

// Compares the URI the master holds for this node's name with the node's own. Uses exchange
// directly, because call_master would turn the "unknown node" code into an error.
Result<NodeStanding> node_standing() {
    XmlRpc::XmlRpcValue params, response;
    const std::string node = ros::this_node::getName();
    params[0] = node;
    params[1] = node;
    switch (exchange("lookupNode", params, response)) {
        case Exchange::Answered:
            // [1, message, uri] when known; [-1, "unknown node", ""] otherwise.
            if (is_array_of(response, 3) && response[0].getType() == XmlRpc::XmlRpcValue::TypeInt) {
                if (static_cast<int>(response[0]) != 1) return NodeStanding::Unknown;
                if (response[2].getType() == XmlRpc::XmlRpcValue::TypeString &&
                    static_cast<std::string&>(response[2]) !=
                        ros::XMLRPCManager::instance()->getServerURI())
                    return NodeStanding::Another;
                return NodeStanding::Ours;
            }
            // An answer of the wrong shape ends in the same error as an unreachable master.
            break;
        case Exchange::RanOut:
            return ran_out("lookupNode");
        case Exchange::Unreachable:
            break;
    }
    return RosInterfaceError::ros_error(
        std::string("Client error: lookupNode on the ROS master at ") + ros::master::getURI() +
        " failed");
}

RosInterfaceError not_listed(const std::string& name) {
    return RosInterfaceError::ros_error("Client error: the ROS master at " + ros::master::getURI() +
                                        " does not list " + ros::this_node::getName() +
                                        " as a publisher of " + ros::names::resolve(name));
}

RosInterfaceError forgotten() {
    return RosInterfaceError::ros_error("Client error: the ROS master at " + ros::master::getURI() +
                                        " no longer knows " + ros::this_node::getName());
}

// Turns a plain "not listed" into an error, so a caller has only one failure case to handle.
Result<std::monostate> confirm_publisher(const std::string& name) {
    auto listed = lists_publisher(name);
    if (auto* e = std::get_if<RosInterfaceError>(&listed)) return *e;
    if (!std::get<bool>(listed)) return not_listed(name);
    return std::monostate{};
}

}  // namespace tavix::ros1
