// A real ROS master for tests: `rosmaster --core` on a free port, stopped by its pid.
#pragma once

#include <sys/types.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavix::test {

class RosMaster {
  public:
    RosMaster();   // starts it and waits until it answers
    ~RosMaster();  // stops it
    // Starts `command` followed by "-p PORT" and waits up to `startup_limit` for a master to
    // answer there; when none does, stops the child again and throws.
    RosMaster(std::vector<std::string> command, std::chrono::milliseconds startup_limit);
    RosMaster(const RosMaster&) = delete;
    RosMaster& operator=(const RosMaster&) = delete;

    const std::string& uri() const { return uri_; }
    int port() const { return port_; }

    // Stops the master with SIGSTOP: it takes connections and answers nothing.
    void pause();
    // SIGCONT: a paused master answers again.
    void resume();
    // Stops the master and starts a new one on the same port, as a restarted roscore: it knows
    // no node, topic or parameter of the old one.
    void restart();

    void set_param(const std::string& name, const XmlRpc::XmlRpcValue& value);
    void delete_param(const std::string& name);
    // Removes every parameter under /tavix_imu.
    void clear_node_params();
    // The XML-RPC address of a registered node, as rosnode finds it.
    std::optional<std::string> lookup_node(const std::string& name);
    // The rosrpc address of a registered service.
    std::optional<std::string> lookup_service(const std::string& name);
    // Whether the master lists the node as a publisher of the topic.
    bool publishes(const std::string& node, const std::string& topic);
    // How many nodes the master lists as the topic's subscribers.
    int subscribers(const std::string& topic);

  private:
    void start();
    void stop();
    bool call(const char* method, XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result);

    std::vector<std::string> command_;
    std::chrono::milliseconds startup_limit_{0};
    pid_t pid_ = -1;
    int port_ = 0;
    std::string uri_;
};

// A TCP port nobody listens on right now.
int free_port();

// Asks the node at an XML-RPC address to shut down, as `rosnode kill` does; true when it took
// the request.
bool request_node_shutdown(const std::string& node_uri);

}  // namespace tavix::test
