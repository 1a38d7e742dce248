// CAN messages with a 29-bit extended identifier, and their SocketCAN frame form.
#pragma once

#include <linux/can.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace tavix::can_types {

// Up to eight payload bytes, stored inline.
class CanData {
  public:
    static constexpr std::size_t CAPACITY = 8;

    constexpr CanData() = default;
    // Keeps at most CAPACITY bytes.
    constexpr explicit CanData(std::span<const std::uint8_t> bytes)
        : len_(static_cast<std::uint8_t>(std::min(bytes.size(), CAPACITY))) {
        std::copy_n(bytes.begin(), len_, bytes_.begin());
    }
    constexpr CanData(std::initializer_list<std::uint8_t> bytes)
        : CanData(std::span<const std::uint8_t>(bytes.begin(), bytes.size())) {}

    constexpr std::size_t size() const { return len_; }
    constexpr bool empty() const { return len_ == 0; }
    constexpr const std::uint8_t* data() const { return bytes_.data(); }
    constexpr std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    constexpr std::span<const std::uint8_t> bytes() const { return {bytes_.data(), len_}; }

    friend constexpr bool operator==(const CanData& a, const CanData& b) {
        return std::ranges::equal(a.bytes(), b.bytes());
    }

  private:
    std::array<std::uint8_t, CAPACITY> bytes_{};
    std::uint8_t len_ = 0;
};

// The identifier is four bytes, most significant first; a valid one has byte 0 <= 0x1F.
struct CanMessage {
    std::array<std::uint8_t, 4> id{};
    CanData data;

    constexpr std::uint32_t id_value() const {
        return std::uint32_t{id[0]} << 24 | std::uint32_t{id[1]} << 16 | std::uint32_t{id[2]} << 8 |
               std::uint32_t{id[3]};
    }
    friend constexpr bool operator==(const CanMessage&, const CanMessage&) = default;
};

// One SocketCAN receive filter: a frame passes when (its id word & mask) == (id & mask).
struct CanFilter {
    std::uint32_t id = 0;
    std::uint32_t mask = 0;

    constexpr bool matches(std::uint32_t id_word) const { return (id_word & mask) == (id & mask); }
    constexpr can_filter to_can_filter() const { return can_filter{id, mask}; }
    friend constexpr bool operator==(const CanFilter&, const CanFilter&) = default;
};

// An extended data frame; crashes on an identifier of 2^29 or more.
can_frame to_frame(const CanMessage& message);

// Absent for a standard-format (11-bit) frame. A length field above 8 keeps 8 bytes.
std::optional<CanMessage> from_frame(const can_frame& frame);

// Admits exactly the extended frames whose first three identifier bytes are the prefix.
CanFilter for_prefix(const std::array<std::uint8_t, 3>& prefix);

}  // namespace tavix::can_types
