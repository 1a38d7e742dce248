// The node as it runs, plus a file with what its CAN socket has read and how many frames the
// kernel dropped for it, rewritten every 200 ms: for measurements on a loaded bus, read at a
// finer grain than the node's /diagnostics ("Frames read", "Frames dropped by kernel") gives.
//   node_with_receive_counts COUNTS_FILE [node arguments...]
// The file holds one line: "frames_read=N frames_dropped=M".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "can/socketcan_link.h"
#include "crash_report/hook.h"
#include "node.h"
#include "task/thread_name.h"

namespace {

void write_counts_for_ever(const std::string& path, const std::shared_ptr<tavix::CanLink>& link) {
    tavix::name_this_thread(
        "receive_counts");  // not the receive task's name, which it would inherit
    const std::string partial = path + ".partial";
    for (;;) {
        const tavix::ReceiveCounts counts = link->receive_counts();
        {
            std::ofstream out(partial, std::ios::trunc);
            out << "frames_read=" << counts.frames_read
                << " frames_dropped=" << counts.frames_dropped << '\n';
        }
        std::rename(partial.c_str(), path.c_str());  // readers never see half a line
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

int main(int argc, char** argv) {
    tavix::crash_report::route_escaping_exceptions_to_crash();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COUNTS_FILE [node arguments...]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    auto open = [path](const std::string& interface_name) {
        tavix::OpenedLink opened = tavix::open_socketcan(interface_name);
        if (opened.link) {
            // Started from the CAN handler's thread, so it inherits the node's blocked signals.
            std::thread([path, link = opened.link] { write_counts_for_ever(path, link); }).detach();
        }
        return opened;
    };
    argv[1] = argv[0];
    tavix::BusAccess bus = tavix::real_bus();
    bus.open = open;
    tavix::node_main(argc - 1, argv + 1, bus);
}
