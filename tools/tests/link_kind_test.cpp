/*
 * Feeds hand-built rtnetlink answers to link_kind_from and passes each result to may_send_onto, so
 * neither a socket nor a real CAN interface is needed. The helpers build answers with a kind,
 * without one, or with an error; a table then pairs each with the number of bytes received and the
 * expected result.
 */
#include "link_kind.h"

#include <gtest/gtest.h>
#include <linux/if_link.h>

#include <cerrno>
#include <optional>

#include "test_support/rtnetlink_answer.h"

using tavix::sim::link_kind_from;
using tavix::sim::LinkKind;
using tavix::sim::may_send_onto;
using tavix::test::Answer;
using Outcome = LinkKind::Outcome;

namespace {

std::vector<char> with_kind(const char* kind) {
    Answer a;
    a.text(IFLA_IFNAME, "bus0").open(IFLA_LINKINFO).text(IFLA_INFO_KIND, kind).close();
    return a.bytes();
}

// Leaves out IFLA_LINKINFO altogether, so the search for the kind ends at the outer attribute.
std::vector<char> without_kind() {
    Answer a;
    a.text(IFLA_IFNAME, "eth0");
    return a.bytes();
}

// Takes a positive errno and stores it negated, as the kernel does. The message is 36 bytes: a
// 16-byte header and a 20-byte nlmsgerr.
std::vector<char> error_answer(int error) {
    struct {
        nlmsghdr header;
        nlmsgerr body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = NLMSG_ERROR;
    message.body.error = -error;
    const auto* bytes = reinterpret_cast<const char*>(&message);
    return {bytes, bytes + sizeof message};
}

// Stands for the answer's full size, which the table can't name while it is still building the
// vector.
constexpr std::size_t WHOLE = ~std::size_t{0};

}  // namespace

// What each kernel answer means, and whether the simulator sends onto it, with and without
// --force: only a virtual bus it could name, unless forced.
TEST(SimLinkKind, SendsOnlyOntoAVirtualBusItCouldTell) {
    struct Case {
        const char* name;
        std::vector<char> answer;
        std::size_t length;  // of the answer, as far as it was received
        Outcome outcome;
        const char* kind;
        bool sends;
    };
    // The shortened lengths leave nlmsg_len as it was: the error answer cut to 20 bytes still
    // claims 36, so NLMSG_OK rejects it before its error is read. Length 0 takes the separate "no
    // answer" path.
    Case cases[] = {
        {"vcan", with_kind("vcan"), WHOLE, Outcome::known, "vcan", true},
        {"vxcan", with_kind("vxcan"), WHOLE, Outcome::known, "vxcan", true},
        {"real CAN", with_kind("can"), WHOLE, Outcome::known, "can", false},
        {"another kind", with_kind("veth"), WHOLE, Outcome::known, "veth", false},
        {"no kind (Ethernet, loopback)", without_kind(), WHOLE, Outcome::known, "", false},
        {"no such interface", error_answer(ENODEV), WHOLE, Outcome::no_such_interface, "", false},
        {"an error answer", error_answer(EPERM), WHOLE, Outcome::unknown, "", false},
        {"a cut-short error answer", error_answer(EPERM), 20, Outcome::unknown, "", false},
        {"a cut-short answer", with_kind("vcan"), 40, Outcome::unknown, "", false},
        {"a header only", with_kind("vcan"), 16, Outcome::unknown, "", false},
        {"no answer", with_kind("vcan"), 0, Outcome::unknown, "", false},
    };
    for (Case& c : cases) {
        const LinkKind link =
            link_kind_from(c.answer.data(), c.length == WHOLE ? c.answer.size() : c.length);
        EXPECT_EQ(link.outcome, c.outcome) << c.name;
        EXPECT_EQ(link.kind, c.kind) << c.name;
        // A result that isn't known must say why, whatever the wording.
        if (link.outcome != Outcome::known) {
            EXPECT_FALSE(link.why.empty()) << c.name;
        }
        EXPECT_EQ(may_send_onto(link, false), c.sends) << c.name;
        // Forcing must win in every case, including those with no usable answer.
        EXPECT_TRUE(may_send_onto(link, true)) << c.name;
    }
}
