/*
 * Finds out a link's kind by sending the kernel one RTM_GETLINK request over a netlink socket and
 * reading the reply. ask_link_kind does the socket work and hands the received bytes to
 * link_kind_from, which needs no socket and so can be fed made-up answers. Failures come back as a
 * LinkKind with a reason, and may_send_onto turns the result into a yes or no.
 */
#include "link_kind.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tavix::sim {
namespace {

// RTA_OK stops the walk once the bytes left can't hold the next attribute, so a length running
// past the end is never followed. The mask drops the flag bits, such as NLA_F_NESTED, that may be
// set in rta_type beside the type.
const rtattr* find_attribute(const void* data, std::size_t length, unsigned short type) {
    auto* attribute = static_cast<const rtattr*>(data);
    auto left = static_cast<int>(length);
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
        if ((attribute->rta_type & NLA_TYPE_MASK) == type) return attribute;
    return nullptr;
}

LinkKind unknown(std::string why) {
    return {LinkKind::Outcome::unknown, "", std::move(why)};
}

// Only ENODEV means the link is absent; other errors leave its kind unknown.
LinkKind from_errno(int error) {
    if (error == ENODEV) return {LinkKind::Outcome::no_such_interface, "", std::strerror(error)};
    return unknown(std::strerror(error));
}

}  // namespace

LinkKind link_kind_from(const void* answer, std::size_t length) {
    auto* message = static_cast<const nlmsghdr*>(answer);
    auto left = static_cast<unsigned>(length);
    // NLMSG_OK fails when nlmsg_len exceeds the bytes left, so a truncated message falls through
    // to the last return.
    for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return unknown("a cut-short error answer");
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            // Netlink carries errno values negated: -19 becomes 19, ENODEV.
            return from_errno(-error->error);
        }
        if (message->nlmsg_type != RTM_NEWLINK) continue;
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return unknown("a cut-short answer");
        auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
        const rtattr* info = find_attribute(IFLA_RTA(link), IFLA_PAYLOAD(message), IFLA_LINKINFO);
        const rtattr* kind =
            info ? find_attribute(RTA_DATA(info), RTA_PAYLOAD(info), IFLA_INFO_KIND) : nullptr;
        // A whole answer without a kind is still known; its empty name matches no virtual bus.
        if (!kind) return {LinkKind::Outcome::known, "", ""};
        const auto* text = static_cast<const char*>(RTA_DATA(kind));
        // strnlen keeps the read inside the attribute even if the name has no terminating NUL.
        return {LinkKind::Outcome::known, std::string(text, strnlen(text, RTA_PAYLOAD(kind))), ""};
    }
    return unknown(length == 0 ? "no answer" : "a cut-short answer");
}

LinkKind ask_link_kind(const std::string& interface_name) {
    const unsigned index = ::if_nametoindex(interface_name.c_str());
    if (index == 0) return from_errno(errno);
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return from_errno(errno);
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.link.ifi_family = AF_UNSPEC;
    // The index picks a single link, so one recv is enough.
    request.link.ifi_index = static_cast<int>(index);
    // One link's answer is a few kilobytes.
    alignas(nlmsghdr) std::array<char, 32768> answer;
    const timeval limit{1, 0};
    LinkKind result;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        // errno is read here because close may overwrite it.
        result = from_errno(errno);
    } else {
        // MSG_TRUNC: the answer's whole length, so that a cut one is never read as whole.
        const ssize_t n = ::recv(fd, answer.data(), answer.size(), MSG_TRUNC);
        if (n < 0)
            result = errno == EAGAIN ? unknown("no answer within a second") : from_errno(errno);
        else if (static_cast<std::size_t>(n) > answer.size())
            result = unknown("an answer longer than expected");
        else
            result = link_kind_from(answer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return result;
}

// Forcing overrides even an unknown outcome.
bool may_send_onto(const LinkKind& link, bool forced) {
    return forced || (link.outcome == LinkKind::Outcome::known &&
                      (link.kind == "vcan" || link.kind == "vxcan"));
}

}  // namespace tavix::sim
