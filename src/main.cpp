#include <signal.h>

#include "crash_report/hook.h"
#include "node.h"

int main(int argc, char** argv) {
    // A console piped into a reader that has gone (`| head`) gives write errors, not a death
    // by signal.
    signal(SIGPIPE, SIG_IGN);
    // Until the crash hook is installed, an escaping exception gets the default crash handling.
    tavix::crash_report::route_escaping_exceptions_to_crash();
    tavix::node_main(argc, argv, tavix::real_bus());
}
