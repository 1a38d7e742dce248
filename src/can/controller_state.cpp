#include "can/controller_state.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>

namespace tavix {
namespace {

// The attribute of the given type among those in [data, data + length); nullptr if none.
const rtattr* find_attribute(const void* data, std::size_t length, unsigned short type) {
    auto* attribute = static_cast<const rtattr*>(data);
    auto left = static_cast<int>(length);
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if ((attribute->rta_type & NLA_TYPE_MASK) == type) return attribute;
    }
    return nullptr;
}

const rtattr* find_nested(const rtattr* parent, unsigned short type) {
    return parent ? find_attribute(RTA_DATA(parent), RTA_PAYLOAD(parent), type) : nullptr;
}

// The link info attribute (IFLA_LINKINFO) of the answer's link message: nullptr for a link
// without one; nothing when the answer holds no link message.
std::optional<const rtattr*> link_info(const void* answer, std::size_t length) {
    auto* message = static_cast<const nlmsghdr*>(answer);
    auto left = static_cast<unsigned>(length);
    for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type != RTM_NEWLINK ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            continue;
        auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
        return find_attribute(IFLA_RTA(link), IFLA_PAYLOAD(message), IFLA_LINKINFO);
    }
    return std::nullopt;
}

}  // namespace

ControllerStatus controller_status_from(const void* answer, std::size_t length) {
    ControllerStatus status;
    if (const auto info = link_info(answer, length)) {
        const rtattr* data = find_nested(*info, IFLA_INFO_DATA);
        if (const rtattr* state = find_nested(data, IFLA_CAN_STATE);
            state && RTA_PAYLOAD(state) >= sizeof(std::uint32_t)) {
            std::uint32_t value = 0;
            std::memcpy(&value, RTA_DATA(state), sizeof value);
            status.state = static_cast<int>(value);
        }
        if (const rtattr* counters = find_nested(data, IFLA_CAN_BERR_COUNTER);
            counters && RTA_PAYLOAD(counters) >= sizeof(can_berr_counter)) {
            can_berr_counter value{};
            std::memcpy(&value, RTA_DATA(counters), sizeof value);
            status.tx_errors = value.txerr;
            status.rx_errors = value.rxerr;
        }
    }
    return status;
}

namespace {

// Asks the kernel for the named link; the answer's length, 0 when there is none.
std::size_t ask_for_link(const std::string& interface_name, std::span<char> answer) {
    const unsigned index = ::if_nametoindex(interface_name.c_str());
    if (index == 0) return 0;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return 0;
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = static_cast<int>(index);
    std::size_t length = 0;
    const timeval limit{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
        ::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
        if (n > 0) length = static_cast<std::size_t>(n);
    }
    ::close(fd);
    return length;
}

// One link's answer is a few kilobytes; a longer one is cut and read as far as it goes.
using LinkAnswer = std::array<char, 32768>;

}  // namespace

ControllerStatus query_controller(const std::string& interface_name) {
    alignas(nlmsghdr) LinkAnswer answer;
    const std::size_t length = ask_for_link(interface_name, answer);
    return length ? controller_status_from(answer.data(), length) : ControllerStatus{};
}

}  // namespace tavix
