#include "crash_report/hook.h"
#include "node.h"

int main(int argc, char** argv) {
    // Until the crash hook is installed, an escaping exception gets the default crash handling.
    tavix::crash_report::route_escaping_exceptions_to_crash();
    tavix::node_main(argc, argv);
}
