// What kind of network link an interface is, as the kernel names it over rtnetlink: the
// simulator's own check that it sends only onto a virtual CAN bus. Anything it cannot tell is
// reported as unknown, so that the simulator fails closed.
#pragma once

#include <cstddef>
#include <string>

namespace tavix::sim {

struct LinkKind {
    enum class Outcome {
        known,              // `kind` holds the kernel's name; empty for a link without one
        no_such_interface,  // the kernel knows no link of that name
        unknown,            // no answer, an error answer or a cut-short one: `why` says which
    };
    Outcome outcome = Outcome::unknown;
    std::string kind;
    std::string why;
};

// The kernel's answer to a link request, read.
LinkKind link_kind_from(const void* answer, std::size_t length);

// Asks the kernel, waiting at most a second for the answer.
LinkKind ask_link_kind(const std::string& interface_name);

// Whether simulated IMU frames may go onto such a link: a virtual CAN bus (vcan, vxcan) only,
// unless forced.
bool may_send_onto(const LinkKind& link, bool forced);

}  // namespace tavix::sim
