// DerReader: headers, lengths, look-ahead past pending wrapper headers, raw mode, limits and content checks.
#include "pki/der/der_reader.h"

#include <gtest/gtest.h>

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;

// Pads a hand-written header with content bytes, so that its declared length is really present and
// a length check can't be what fails.
Bytes with_filler(Bytes head, size_t filler) {
    head.insert(head.end(), filler, 0xEE);
    return head;
}

TEST(DerReader, ReadObjectTable) {
    // The position counts bytes as they stand in the input: 04 81 05 and five content bytes make 1
    // + 2 + 5 = 8, though the short form would need 7. In the 0x1F row the tag is a single byte
    // and 0x01 is already the length.
    const struct {
        const char* what;
        Bytes input;
        uint8_t tag;
        Bytes content;
        uint64_t position;
    } ok[] = {
        {"0x80 is length 0", {0x04, 0x80}, 0x04, {}, 2},
        {"long form for a short length", {0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, 0x04, {1, 2, 3, 4, 5}, 8},
        {"leading zero length byte", {0x04, 0x82, 0x00, 0x05, 1, 2, 3, 4, 5}, 0x04, {1, 2, 3, 4, 5}, 9},
        {"no multi-byte tag", {0x1F, 0x01, 0x00}, 0x1F, {0x00}, 3},
        {"trailing bytes stay unread", {0x02, 0x01, 0x05, 0xFF, 0xFF}, 0x02, {0x05}, 3},
    };
    for (const auto& c : ok) {
        auto r = DerReader::from_bytes(c.input);
        auto tag = r.read_object();
        ASSERT_TRUE(tag) << c.what << ": " << tag.error().to_string();
        EXPECT_EQ(tag.value(), c.tag) << c.what;
        EXPECT_EQ(Bytes(r.content().begin(), r.content().end()), c.content) << c.what;
        EXPECT_EQ(r.position(), c.position) << c.what;
    }
    // Nine length bytes don't fit a 64-bit length, hence a different error from the rest. In 04 03
    // AA the length 3 is no larger than the whole input of 3 bytes, but only 1 byte remains after
    // the header, so comparing with the total alone would miss it.
    const struct {
        const char* what;
        Bytes input;
        DerError error;
    } bad[] = {
        {"empty input", {}, DerError::truncated_data()},
        {"more than 8 length bytes", {0x04, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}, DerError::unsupported_value()},
        {"length beyond the whole input", {0x04, 0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, DerError::truncated_data()},
        {"length fits the input but not what remains", {0x04, 0x03, 0xAA}, DerError::truncated_data()},
        {"length field cut", {0x04, 0x82, 0x01}, DerError::truncated_data()},
    };
    for (const auto& c : bad) {
        auto r = DerReader::from_bytes(c.input);
        auto tag = r.read_object();
        ASSERT_FALSE(tag) << c.what;
        EXPECT_EQ(tag.error(), c.error) << c.what;
    }
}

TEST(DerReader, ForgedLengthAllocatesNothing) {
    // The declared length is 2^64 - 16. It has to be refused before any buffer is sized from it,
    // which the empty content afterwards shows.
    const Bytes input = {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};
    auto r = DerReader::from_bytes(input);
    EXPECT_EQ(r.read_object().error(), DerError::truncated_data());
    EXPECT_EQ(r.content().size(), 0u);
}

TEST(DerReader, EmptyInputPeek) {
    auto r = DerReader::from_bytes({});
    EXPECT_EQ(r.peek_tag().error(), DerError::truncated_data());
    EXPECT_EQ(r.peek_value_size().error(), DerError::truncated_data());
}

TEST(DerReader, RawModeTakesTheWholeEncoding) {
    // In raw mode the content includes the header. The mode lasts for one object: the following 05
    // 00 is read normally and yields empty content, not its two header bytes.
    const Bytes input = {0x02, 0x01, 0x05, 0x05, 0x00};
    auto r = DerReader::from_bytes(input);
    r.set_raw_der(true);
    ASSERT_EQ(r.read_object().value(), 0x02);
    EXPECT_EQ(Bytes(r.content().begin(), r.content().end()), (Bytes{0x02, 0x01, 0x05}));
    EXPECT_EQ(r.position(), 3u);
    EXPECT_FALSE(r.raw_der());
    ASSERT_EQ(r.read_object().value(), 0x05);
    EXPECT_TRUE(r.content().empty());
}

TEST(DerReader, PeekPastContainerHeadersThenConsumeThem) {
    // An OCTET STRING holding a BIT STRING holding an INTEGER.
    const Bytes input = {0x04, 0x06, 0x03, 0x04, 0x00, 0x02, 0x01, 0x07};
    auto r = DerReader::from_bytes(input);
    // Pending headers are pushed from the outermost inwards, in the order they stand in the input.
    r.push_pending_header(0x04);
    r.push_pending_header(0x03);
    EXPECT_EQ(r.peek_tag().value(), 0x02);
    EXPECT_EQ(r.position(), 0u);
    ASSERT_EQ(r.read_object().value(), 0x02);
    EXPECT_EQ(Bytes(r.content().begin(), r.content().end()), (Bytes{0x07}));
    EXPECT_EQ(r.position(), 8u);
    EXPECT_TRUE(r.pending_headers().empty());
}

TEST(DerReader, ImplicitPendingHeaderIsTheValuesOwn) {
    // Tag 0x83 lacks the constructed bit 0x20 that 0xA0 carries, so it replaces the value's own
    // tag and doesn't wrap another header. Skipping it would take the content byte 0xAB for a tag.
    const Bytes input = {0x83, 0x02, 0xAB, 0xCD};
    auto r = DerReader::from_bytes(input);
    r.push_pending_header(0x83);
    EXPECT_EQ(r.peek_tag().value(), 0x83);
    ASSERT_EQ(r.read_object().value(), 0x83);
    EXPECT_EQ(Bytes(r.content().begin(), r.content().end()), (Bytes{0xAB, 0xCD}));
}

TEST(DerReader, MismatchedPendingHeader) {
    // The input opens with 0xA1 while 0xA0 is expected. Looking ahead and consuming report the
    // same error but leave the pending list in different states, so a caller that wants to try
    // again has to know which one failed.
    const Bytes input = {0xA1, 0x03, 0x02, 0x01, 0x01};
    {
        auto r = DerReader::from_bytes(input);
        r.push_pending_header(0xA0);
        EXPECT_EQ(r.peek_tag().error(), DerError::invalid_data());
        EXPECT_TRUE(r.pending_headers().empty()); // the look-ahead empties the list
    }
    {
        auto r = DerReader::from_bytes(input);
        r.push_pending_header(0xA0);
        EXPECT_EQ(r.read_pending_headers().error(), DerError::invalid_data());
        EXPECT_EQ(r.pending_headers().size(), 1u); // the consuming step keeps it
        EXPECT_EQ(r.position(), 0u);
    }
}

TEST(DerReader, LookAheadIsBoundedByTenBytes) {
    // Three explicit headers with 3-byte length fields need 12 bytes before the value's tag.
    const Bytes input = with_filler({0xA0, 0x82, 0x02, 0x08, 0xA1, 0x82, 0x02, 0x04, 0xA2, 0x82, 0x02, 0x00}, 0x200);
    auto r = DerReader::from_bytes(input);
    r.push_pending_header(0xA0);
    r.push_pending_header(0xA1);
    r.push_pending_header(0xA2);
    EXPECT_EQ(r.peek_tag().error(), DerError::truncated_data());
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.peek_count(), DerReader::kPeekCapacity); // one read of at most ten bytes, nothing more
}

TEST(DerReader, PendingHeadersReturnTheLastHeader) {
    const Bytes input = {0xA0, 0x05, 0x03, 0x03, 0x07, 0x05, 0x00};
    auto r = DerReader::from_bytes(input);
    // With nothing pending the call succeeds and returns no header, which is different from an
    // error.
    EXPECT_FALSE(r.read_pending_headers().value().has_value());
    r.push_pending_header(0xA0);
    r.push_pending_header(0x03);
    auto h = r.read_pending_headers();
    ASSERT_TRUE(h);
    // The returned length is the one written in the header, so it counts the unused-bits byte as
    // well as the two bytes of 05 00.
    EXPECT_EQ(*h.value(), (DerHeader{0x03, 3}));
    EXPECT_EQ(r.position(), 5u); // both headers and the unused-bits byte, whatever its value
    EXPECT_EQ(r.read_object().value(), 0x05);
}

TEST(DerReader, OpenConstructed) {
    // The result is the content length of the opened value. Without a pending header SEQUENCE, SET
    // and the context tag 0x84 open, while 0x04 and 0xA0 don't. Under an implicit tag bit 0x20 is
    // ignored: 0xA5 without it is 0x85 and matches, 0xA4 gives 0x84 and doesn't. For A3 02 30 00
    // the outer header is consumed first and the 0 is the inner length.
    const struct {
        Bytes input;
        std::optional<uint8_t> pending;
        Result<uint64_t, DerError> expected;
    } cases[] = {
        {{0x30, 0x03, 0x02, 0x01, 0x05}, std::nullopt, uint64_t{3}},
        {{0x31, 0x00}, std::nullopt, uint64_t{0}},
        {{0x84, 0x02, 0x05, 0x00}, std::nullopt, uint64_t{2}},
        {{0x04, 0x00}, std::nullopt, Err{DerError::invalid_data()}},
        {{0xA0, 0x00}, std::nullopt, Err{DerError::invalid_data()}},
        // Under an implicit tag the context header is the value's own, in either form.
        {{0xA5, 0x03, 0x80, 0x01, 0x61}, uint8_t{0x85}, uint64_t{3}},
        {{0x85, 0x03, 0x80, 0x01, 0x61}, uint8_t{0x85}, uint64_t{3}},
        {{0xA4, 0x03, 0x80, 0x01, 0x61}, uint8_t{0x85}, Err{DerError::invalid_data()}},
        // Under an explicit tag the value's own header follows.
        {{0xA3, 0x02, 0x30, 0x00}, uint8_t{0xA3}, uint64_t{0}},
        {{0x30, 0x82, 0xFF, 0xFF}, std::nullopt, uint64_t{0xFFFF}}, // a budget, not compared with the input
    };
    for (const auto& c : cases) {
        auto r = DerReader::from_bytes(c.input);
        if (c.pending) r.push_pending_header(*c.pending);
        auto got = r.open_constructed();
        // Settles which side is present before the value or the error is read from both results.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << testing::PrintToString(c.input);
        if (got) EXPECT_EQ(got.value(), c.expected.value());
        else EXPECT_EQ(got.error(), c.expected.error());
    }
}

TEST(DerReader, PeekValueSize) {
    // The size covers the header too: 4 bytes plus 0x0100 = 256 makes 260. It is worked out from
    // the header alone, and the position doesn't move.
    const Bytes long_value = with_filler({0x30, 0x82, 0x01, 0x00}, 0x100);
    auto r = DerReader::from_bytes(long_value);
    EXPECT_EQ(r.peek_value_size().value(), 260u);
    EXPECT_EQ(r.position(), 0u);
    // A tag without a length byte gives no size to report.
    const Bytes one = {0x30};
    auto s = DerReader::from_bytes(one);
    EXPECT_EQ(s.peek_value_size().error(), DerError::truncated_data());
}

TEST(DerReader, ReadExactConsumesLookAheadFirst) {
    const Bytes input = {1, 2, 3, 4};
    auto r = DerReader::from_bytes(input);
    // The pending 0x81 is an implicit tag, so the peek returns the byte that is really there, 1,
    // without comparing the two.
    r.push_pending_header(0x81);
    EXPECT_EQ(r.peek_tag().value(), 1); // fills the look-ahead with all four bytes
    uint8_t out[3];
    ASSERT_TRUE(r.read_exact(out));
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{1, 2, 3}));
    // The position counts delivered bytes, not buffered ones: the fourth byte is already in the
    // look-ahead but hasn't been handed out.
    EXPECT_EQ(r.position(), 3u);
    EXPECT_EQ(r.read_exact(out).error().kind, IoFailure::Kind::UnexpectedEnd);
    EXPECT_EQ(r.position(), 4u); // what could be delivered stays consumed
}

TEST(DerReader, ContentChecks) {
    // DER allows just 0x00 and 0xFF for a boolean. Empty content counts as truncated, whereas a
    // second byte makes it invalid.
    const struct {
        Bytes content;
        Result<bool, DerError> value;
    } booleans[] = {
        {{0x00}, false},
        {{0xFF}, true},
        {{0x01}, Err{DerError::invalid_data()}},
        {{0xFF, 0xFF}, Err{DerError::invalid_data()}},
        {{}, Err{DerError::truncated_data()}},
    };
    for (const auto& c : booleans) {
        auto got = decode_bool_content(c.content);
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (got) EXPECT_EQ(got.value(), c.value.value());
        else EXPECT_EQ(got.error(), c.value.error());
    }
    // NULL carries no content, so even a single zero byte is refused.
    EXPECT_TRUE(check_null_content({}));
    const Bytes zero = {0x00};
    EXPECT_EQ(check_null_content(zero).error(), DerError::invalid_data());
}

} // namespace
} // namespace pki

namespace pki {
namespace {

// The look-ahead steps over a length field by its size as written: a long form DER would not use is accepted
// by the length reader, and counting it as its minimal size would read the wrong byte as the next tag, cut a
// raw value short and misplace every read after it.
TEST(DerReader, LookAheadStepsOverLengthFieldsAsWritten) {
    {
        // The length field 81 03 takes two bytes, which puts the inner tag at offset 3. Counted as
        // one byte, it would make offset 2, the 0x03, look like the tag.
        const Bytes input = {0xA0, 0x81, 0x03, 0x02, 0x01, 0x05};
        auto r = DerReader::from_bytes(input);
        r.push_pending_header(0xA0);
        EXPECT_EQ(r.peek_tag().value(), 0x02);
        ASSERT_EQ(r.read_object().value(), 0x02);
        EXPECT_EQ(Bytes(r.content().begin(), r.content().end()), (Bytes{0x05}));
    }
    {
        // The raw value is 1 + 2 + 2 = 5 bytes. Counting the length field as one byte would stop
        // at 4 and leave 0xBB to be read as the next tag.
        const Bytes input = {0x04, 0x81, 0x02, 0xAA, 0xBB, 0x05, 0x00};
        auto r = DerReader::from_bytes(input);
        r.set_raw_der(true);
        ASSERT_EQ(r.read_object().value(), 0x04);
        EXPECT_EQ(Bytes(r.content().begin(), r.content().end()), (Bytes{0x04, 0x81, 0x02, 0xAA, 0xBB}));
        EXPECT_EQ(r.read_object().value(), 0x05);
    }
    {
        // The size is 1 tag byte, 3 length bytes and 1 content byte, so 5; the minimal form of the
        // same value would give 3.
        const Bytes input = {0x30, 0x82, 0x00, 0x01, 0x05};
        auto r = DerReader::from_bytes(input);
        EXPECT_EQ(r.peek_value_size().value(), 5u);
    }
}

} // namespace
} // namespace pki
