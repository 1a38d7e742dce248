// A kernel answer to a link request, built by hand: one RTM_NEWLINK netlink message (or another
// type) with nested attributes, as the controller-state reader parses it.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tavix::test {

class Answer {
  public:
    explicit Answer(std::uint16_t type = RTM_NEWLINK) {
        bytes_.resize(NLMSG_LENGTH(sizeof(ifinfomsg)));
        header().nlmsg_type = type;
    }
    // Opens a nested attribute; close() ends the innermost.
    Answer& open(unsigned short type) {
        open_.push_back(bytes_.size());
        add(type, nullptr, 0);
        return *this;
    }
    Answer& close() {
        auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + open_.back());
        attribute->rta_len = static_cast<unsigned short>(bytes_.size() - open_.back());
        open_.pop_back();
        return *this;
    }
    Answer& add(unsigned short type, const void* data, std::size_t size) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + RTA_SPACE(size));
        auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        if (size) std::memcpy(RTA_DATA(attribute), data, size);
        return *this;
    }
    Answer& text(unsigned short type, const char* value) {
        return add(type, value, std::strlen(value) + 1);
    }
    template <class T>
    Answer& value(unsigned short type, T v) {
        return add(type, &v, sizeof v);
    }
    // The message, its length set.
    const std::vector<char>& bytes() {
        header().nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
        return bytes_;
    }

  private:
    nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    std::vector<char> bytes_;
    std::vector<std::size_t> open_;
};

}  // namespace tavix::test
