/*
 * Runs a ROS master as a child process and talks to it over XML-RPC on the loopback address. The
 * constructor settles the port and command line once, so every start(), including the one in
 * restart(), brings up a master at the same address. start() returns only after the child has
 * answered a call, and stop() only after the child is gone. The parameter and lookup methods build
 * their arguments and pass through call(), which reduces a reply to success or failure.
 */
#include "test_support/ros_master.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlrpcpp/XmlRpcClient.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tavix::test {

int free_port() {
    // The port in the address stays 0, which makes the kernel pick an unused one at bind;
    // getsockname then reads back its choice.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

RosMaster::RosMaster()
    : RosMaster({"/usr/bin/python3", "/usr/bin/rosmaster", "--core"}, std::chrono::seconds(30)) {}

RosMaster::RosMaster(std::vector<std::string> command, std::chrono::milliseconds startup_limit)
    : command_(std::move(command)), startup_limit_(startup_limit) {
    port_ = free_port();
    uri_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
    command_.push_back("-p");
    command_.push_back(std::to_string(port_));
    start();
}

void RosMaster::restart() {
    stop();
    start();
}

void RosMaster::start() {
    std::vector<std::string> command = command_;
    std::vector<char*> argv;
    // The pointers refer to the strings in the local copy, so it has to stay alive and unchanged
    // until execv.
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::system_error(errno, std::system_category(), "fork for rosmaster");
    if (pid_ == 0) {
        // Quiet: its log goes to its own files under ROS_HOME.
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, which exit() would run a second time.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + startup_limit_;
    while (std::chrono::steady_clock::now() < deadline) {
        XmlRpc::XmlRpcValue params, result;
        params[0] = "/test";
        // Fails while nothing listens yet, so the loop retries every 50 ms until the deadline.
        if (call("getPid", params, result)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // No destructor runs for a constructor that throws: stop the child here.
    stop();
    throw std::runtime_error("rosmaster did not start on port " + std::to_string(port_));
}

RosMaster::~RosMaster() {
    stop();
}

void RosMaster::pause() {
    kill(pid_, SIGSTOP);
}

void RosMaster::resume() {
    kill(pid_, SIGCONT);
}

void RosMaster::stop() {
    // A negative or zero pid would make kill address whole groups of processes. Resetting pid_
    // below makes a second stop() harmless, as when start() throws during restart() and the
    // destructor runs later.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        kill(pid_, SIGCONT);  // a stopped master takes the SIGTERM only once running
        int status = 0;
        // Reaps the child and waits for its end, so its listening socket is closed before
        // restart() starts the next master on that port.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

bool RosMaster::call(const char* method, XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result) {
    XmlRpc::XmlRpcClient client("127.0.0.1", port_, "/");
    const bool ok = client.execute(method, params, result);
    client.close();
    // A master replies with [status, message, value], and status 1 means success. The type is
    // checked first because only an array can be indexed; callers read their value from result[2].
    return ok && result.getType() == XmlRpc::XmlRpcValue::TypeArray && int(result[0]) == 1;
}

void RosMaster::set_param(const std::string& name, const XmlRpc::XmlRpcValue& value) {
    XmlRpc::XmlRpcValue params, result;
    params[0] = "/test";
    params[1] = name;
    params[2] = value;
    if (!call("setParam", params, result)) throw std::runtime_error("setParam " + name + " failed");
}

void RosMaster::delete_param(const std::string& name) {
    XmlRpc::XmlRpcValue params, result;
    params[0] = "/test";
    params[1] = name;
    // The outcome is ignored, so deleting a parameter that is not set is no error.
    call("deleteParam", params, result);
}

void RosMaster::clear_node_params() {
    delete_param("/tavix_imu");
}

std::optional<std::string> RosMaster::lookup_node(const std::string& name) {
    XmlRpc::XmlRpcValue params, result;
    params[0] = "/test";
    params[1] = name;
    if (!call("lookupNode", params, result)) return std::nullopt;
    return std::string(result[2]);
}

std::optional<std::string> RosMaster::lookup_service(const std::string& name) {
    XmlRpc::XmlRpcValue params, result;
    params[0] = "/test";
    params[1] = name;
    if (!call("lookupService", params, result)) return std::nullopt;
    return std::string(result[2]);
}

bool RosMaster::publishes(const std::string& node, const std::string& topic) {
    XmlRpc::XmlRpcValue params, result;
    params[0] = "/test";
    if (!call("getSystemState", params, result)) return false;
    // The state is [publishers, subscribers, services], hence index 0 here and 1 in subscribers().
    XmlRpc::XmlRpcValue& publishers = result[2][0];  // [[topic, [node, ...]], ...]
    for (int i = 0; i < publishers.size(); ++i) {
        if (std::string(publishers[i][0]) != topic) continue;
        for (int j = 0; j < publishers[i][1].size(); ++j)
            if (std::string(publishers[i][1][j]) == node) return true;
    }
    return false;
}

// Gives 0 for an unlisted topic and also when the call itself fails.
int RosMaster::subscribers(const std::string& topic) {
    XmlRpc::XmlRpcValue params, result;
    params[0] = "/test";
    if (!call("getSystemState", params, result)) return 0;
    XmlRpc::XmlRpcValue& subscribers = result[2][1];  // [[topic, [node, ...]], ...]
    for (int i = 0; i < subscribers.size(); ++i)
        if (std::string(subscribers[i][0]) == topic) return subscribers[i][1].size();
    return 0;
}

bool request_node_shutdown(const std::string& node_uri) {
    // http://HOST:PORT/
    const auto host_at = node_uri.find("://") + 3;
    const auto colon = node_uri.find(':', host_at);
    const auto slash = node_uri.find('/', colon);
    const std::string host = node_uri.substr(host_at, colon - host_at);
    const int port = std::stoi(node_uri.substr(colon + 1, slash - colon - 1));
    XmlRpc::XmlRpcClient client(host.c_str(), port, "/");
    XmlRpc::XmlRpcValue params, result;
    params[0] = "/test";
    params[1] = "asked by the test";
    const bool ok = client.execute("shutdown", params, result);
    client.close();
    return ok && result.getType() == XmlRpc::XmlRpcValue::TypeArray && int(result[0]) == 1;
}

}  // namespace tavix::test
