// DER length fields: every legal spelling read, the minimal form written and sized.
#include "pki/der/length.h"

#include <gtest/gtest.h>

#include <limits>

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Length, ReadEveryForm) {
    const struct {
        Bytes field;
        uint64_t length;
        size_t consumed;
    } ok[] = {
        {{0x00}, 0, 1},
        {{0x7F}, 127, 1},
        {{0x80}, 0, 1}, // no indefinite form: 0x80 is length 0
        {{0x81, 0x05}, 5, 2}, // long form where the short would do
        {{0x82, 0x00, 0x05}, 5, 3}, // leading zero byte
        {{0x81, 0xC8}, 200, 2},
        {{0x82, 0x01, 0x2C, 0xEE}, 300, 3},
        {{0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::numeric_limits<uint64_t>::max(), 9},
    };
    for (const auto& c : ok) {
        SliceSource src(c.field);
        auto r = read_length(src);
        ASSERT_TRUE(r) << testing::PrintToString(c.field);
        EXPECT_EQ(r.value(), c.length);
        EXPECT_EQ(src.offset(), c.consumed);
    }
    const struct {
        Bytes field;
        DerError error;
    } bad[] = {
        {{}, DerError::truncated_data()},
        {{0x82, 0x01}, DerError::truncated_data()},
        {{0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}, DerError::unsupported_value()},
        {{0xFF}, DerError::unsupported_value()},
    };
    for (const auto& c : bad) {
        SliceSource src(c.field);
        auto r = read_length(src);
        ASSERT_FALSE(r) << testing::PrintToString(c.field);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Length, SizeAndWriteMinimalForm) {
    const struct {
        uint64_t length;
        Bytes field;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x80}},
        {255, {0x81, 0xFF}},
        {256, {0x82, 0x01, 0x00}},
        {300, {0x82, 0x01, 0x2C}},
        {std::numeric_limits<uint64_t>::max(), {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(length_field_size(c.length), c.field.size()) << c.length;
        Bytes out;
        EXPECT_EQ(write_length(out, c.length), c.field.size());
        EXPECT_EQ(out, c.field);
    }
}

TEST(Length, FixedSinkThatIsFullIsInvalidSink) {
    uint8_t two[2];
    EXPECT_EQ(write_length(std::span<uint8_t>(two), 5).value(), 1u);
    EXPECT_EQ(write_length(std::span<uint8_t>(two), 300).error(), DerError::invalid_sink());
}

TEST(Length, WholeEncodingSizeSaturates) {
    EXPECT_EQ(whole_encoding_size(5), 7u);
    EXPECT_EQ(whole_encoding_size(200), 203u);
    EXPECT_EQ(whole_encoding_size(std::numeric_limits<uint64_t>::max() - 3), std::numeric_limits<uint64_t>::max());
}

} // namespace
} // namespace pki
