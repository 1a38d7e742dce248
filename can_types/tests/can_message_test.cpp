/*
 * Pins down the frame conversions and the prefix filter against literal identifier words, so the
 * expected bit layout does not come from the code under test. The cases cover the flag bits, empty
 * and over-long frames, the crash on an oversized identifier and a round trip.
 */
#include "can_types/can_message.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tavix::can_types;

namespace {
// A dlc of 0xFF stands for the data's own size; any other value goes in unchanged, so a test can
// claim more bytes than it supplies. At most eight data bytes fit.
can_frame make_frame(canid_t id, std::initializer_list<std::uint8_t> data,
                     std::uint8_t dlc = 0xFF) {
    can_frame f{};
    f.can_id = id;
    f.can_dlc = dlc == 0xFF ? static_cast<std::uint8_t>(data.size()) : dlc;
    std::copy(data.begin(), data.end(), f.data);
    return f;
}
}  // namespace

TEST(ToFrame, ExtendedIdentifierWordLengthAndZeroPadding) {
    const can_frame f = to_frame({{0x0B, 0x01, 0x01, 0x03}, {0x0B, 0x01, 0x01, 0x01}});
    // The extended flag is bit 31, which turns the leading 0x0B into 0x8B.
    EXPECT_EQ(f.can_id, 0x8B010103u);
    EXPECT_EQ(f.can_dlc, 4);
    const std::uint8_t expected[8] = {0x0B, 0x01, 0x01, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(f.data, expected, 8), 0);
    EXPECT_EQ(f.__pad, 0);
    EXPECT_EQ(f.__res0, 0);

    const can_frame empty = to_frame({{0x0B, 0x02, 0x05, 0x11}, {}});
    EXPECT_EQ(empty.can_dlc, 0);
    EXPECT_EQ(empty.can_id, 0x8B020511u);
    EXPECT_EQ(to_frame({{0x1F, 0xFF, 0xFF, 0xFF}, {}}).can_id, 0x9FFFFFFFu);
}

TEST(ToFrame, IdentifierBeyond29BitsCrashes) {
    // The crash ends the process, so the call runs in a child, whose exit status and stderr text
    // are checked.
    EXPECT_EXIT(to_frame({{0x20, 0, 0, 0}, {}}), testing::ExitedWithCode(101),
                "does not fit in 29 bits");
}

TEST(FromFrame, ExtendedFramesConvertStandardOnesAreAbsent) {
    auto m = from_frame(make_frame(0x0B0101B2 | CAN_EFF_FLAG, {1, 2, 3}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, (std::array<std::uint8_t, 4>{0x0B, 0x01, 0x01, 0xB2}));
    EXPECT_EQ(m->data, (CanData{1, 2, 3}));

    EXPECT_FALSE(from_frame(make_frame(0x00B, {1})));
    // Flag bits other than the extended one are dropped from the identifier.
    auto rtr = from_frame(make_frame(0x1FFFFFFF | CAN_EFF_FLAG | CAN_RTR_FLAG, {}));
    ASSERT_TRUE(rtr);
    EXPECT_EQ(rtr->id, (std::array<std::uint8_t, 4>{0x1F, 0xFF, 0xFF, 0xFF}));
}

TEST(FromFrame, LengthFieldAboveEightKeepsEightBytes) {
    auto m = from_frame(make_frame(0x0B0101B2 | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8}, 15));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data.size(), 8u);
    EXPECT_EQ(m->data[7], 8);
}

TEST(FromFrame, RoundTripsWithToFrame) {
    const CanMessage m{{0x0B, 0x02, 0x07, 0xB4}, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x3F}};
    // The left side is an optional, so an absent result fails the comparison too.
    EXPECT_EQ(from_frame(to_frame(m)), m);
}

TEST(ForPrefix, ComparesIdentifierBits8To28) {
    const CanFilter f = for_prefix({0x0B, 0x02, 0x05});
    EXPECT_EQ(f.id, 0x0B020500u);
    EXPECT_EQ(f.mask, 0x1FFFFF00u);
    EXPECT_TRUE(f.matches(0x0B0205B0 | CAN_EFF_FLAG));
    // The flag bit lies outside the mask, so the identifier passes with or without it.
    EXPECT_TRUE(f.matches(0x0B020500));
    EXPECT_FALSE(f.matches(0x0B0206B0 | CAN_EFF_FLAG));
    EXPECT_FALSE(f.matches(0x0C0205B0 | CAN_EFF_FLAG));
    const can_filter raw = f.to_can_filter();
    EXPECT_EQ(raw.can_id, 0x0B020500u);
    EXPECT_EQ(raw.can_mask, 0x1FFFFF00u);
}
