// The primitive value readers and value types: tags each takes, contents, the Message texts.
#include "pki/asn1/values.h"

#include <gtest/gtest.h>

#include <functional>

#include "pki/asn1/element_cursor.h"
#include "pki/der/der_reader.h"

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;

// The expected texts are the error's whole rendering, with the Message wrapper and its quotes, so
// a change of wording in the readers shows up as a failed row.
const std::string kCharset =
    "Message(\"invalid value: invalid charset, expected a buffer representing a string using the right charset\")";
const std::string kRootNode =
    "Message(\"invalid value: illegal root node, expected a valid buffer representing an OID\")";

// Runs a reader over bytes and renders its outcome: the value's rendering or the error's text.
struct Case {
    const char* what;
    Bytes input;
    std::string outcome;
};

// The reader callback has to return a string, because success and failure are both compared with
// the row's outcome as text. The raw flag is set on the DerReader before the read and changes what
// the string readers return, as the end of the Strings test shows.
template <typename F> void run(const Case& c, F&& reader, bool raw = false) {
    auto r = DerReader::from_bytes(c.input);
    r.set_raw_der(raw);
    auto got = reader(r);
    EXPECT_EQ(got, c.outcome) << c.what;
}

// Two digits and the terminating NUL fit in the four-byte buffer. Empty content gives an empty
// string, which is what the empty IA5String row expects.
std::string hex(std::span<const uint8_t> b) {
    std::string out;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X", x);
        out += buf;
    }
    return out;
}

// Folds a result into one string: render is called only on success, so it may use the value
// without checking, and a failure gives the error's own text.
template <typename R, typename Render> std::string outcome(const R& r, Render render) {
    return r ? render(r.value()) : r.error().to_string();
}

TEST(Values, Boolean) {
    // Only FF and 00 are taken as content; 01 is refused although BER would read it as true. The
    // implicit row's 0x81 is the context-specific class bit 0x80 plus tag number 1, which the
    // reader takes in place of the universal tag 0x01.
    const Case cases[] = {
        {"true", {0x01, 0x01, 0xFF}, "true"},
        {"false", {0x01, 0x01, 0x00}, "false"},
        {"other byte", {0x01, 0x01, 0x01}, "InvalidData"},
        {"empty", {0x01, 0x00}, "TruncatedData"},
        {"two bytes", {0x01, 0x02, 0xFF, 0xFF}, "InvalidData"},
        {"wrong tag", {0x04, 0x01, 0xFF}, "InvalidData"},
        {"implicit tag", {0x81, 0x01, 0xFF}, "true"},
        {"no input", {}, "TruncatedData"},
    };
    for (const auto& c : cases)
        run(c, [](DerReader& r) { return outcome(read_boolean(r), [](bool v) { return std::string(v ? "true" : "false"); }); });
}

TEST(Values, Null) {
    // NULL must have length 0, so a single content byte is an error even when it is zero.
    const Case cases[] = {
        {"null", {0x05, 0x00}, "ok"},
        {"content", {0x05, 0x01, 0x00}, "InvalidData"},
        {"implicit", {0x85, 0x00}, "ok"},
        {"wrong tag", {0x04, 0x00}, "InvalidData"},
    };
    for (const auto& c : cases) run(c, [](DerReader& r) {
            auto got = read_null(r);
            return got ? std::string("ok") : got.error().to_string();
        });
}

TEST(Values, SmallInteger) {
    // 255 needs the bytes 00 FF because FF alone is the negative number -1. In 00 05 the zero is
    // redundant, since 05 already has its top bit clear, so it is malformed (InvalidData). 01 00
    // is well formed but is 256, one more than a uint8_t holds, hence UnsupportedValue.
    const Case cases[] = {
        {"5", {0x02, 0x01, 0x05}, "5"},
        {"255", {0x02, 0x02, 0x00, 0xFF}, "255"},
        {"0", {0x02, 0x01, 0x00}, "0"},
        {"redundant zero", {0x02, 0x02, 0x00, 0x05}, "InvalidData"},
        {"negative", {0x02, 0x01, 0xFF}, "UnsupportedValue"},
        {"256", {0x02, 0x02, 0x01, 0x00}, "UnsupportedValue"},
        {"empty", {0x02, 0x00}, "TruncatedData"},
        {"17 bytes", {0x02, 0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "UnsupportedValue"},
        {"16 zero bytes then 1", {0x02, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "InvalidData"},
        {"implicit", {0x82, 0x01, 0x03}, "3"},
        {"wrong tag", {0x04, 0x01, 0x03}, "InvalidData"},
    };
    for (const auto& c : cases)
        run(c, [](DerReader& r) {
            // The reader's value is itself an optional, and it is dereferenced unchecked, so a row
            // that reads successfully must yield a number.
            return outcome(read_small_integer(r), [](const std::optional<uint8_t>& v) { return std::to_string(*v); });
        });
}

TEST(Values, Strings) {
    const auto bytes = [](const std::vector<uint8_t>& v) { return hex(v); };
    // The refused sequences fail for different reasons: C3 28 has no continuation byte after its
    // lead, C0 AF is a two-byte form of '/', ED A0 80 is the surrogate U+D800, F4 90 80 80 is
    // U+110000, and E2 82 lacks the third byte its lead announces.
    const Case utf8[] = {
        {"bad sequence", {0x0C, 0x02, 0xC3, 0x28}, "InvalidData"},
        {"empty", {0x0C, 0x00}, ""},
        {"two-byte", {0x0C, 0x02, 0xC3, 0xA9}, "\xC3\xA9"},
        {"overlong", {0x0C, 0x02, 0xC0, 0xAF}, "InvalidData"},
        {"surrogate", {0x0C, 0x03, 0xED, 0xA0, 0x80}, "InvalidData"},
        {"above U+10FFFF", {0x0C, 0x04, 0xF4, 0x90, 0x80, 0x80}, "InvalidData"},
        {"four-byte", {0x0C, 0x04, 0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
        {"cut", {0x0C, 0x02, 0xE2, 0x82}, "InvalidData"},
        {"PrintableString tag", {0x13, 0x01, 0x41}, "InvalidData"},
    };
    for (const auto& c : utf8)
        run(c, [](DerReader& r) { return outcome(read_utf8_string(r), [](const std::string& s) { return s; }); });

    // The star and the at sign lie outside the PrintableString set. The last row shows that this
    // reader also takes a UTF8String tag, while read_utf8_string above refuses a PrintableString
    // tag.
    const Case printable[] = {
        {"star", {0x13, 0x03, 0x41, 0x2A, 0x42}, kCharset},
        {"allowed marks", {0x13, 0x05, 0x41, 0x27, 0x3D, 0x3F, 0x20}, "41273D3F20"},
        {"all punctuation", {0x13, 0x0B, '\'', '(', ')', '+', ',', '-', '.', '/', ':', '=', '?'}, "2728292B2C2D2E2F3A3D3F"},
        {"at sign", {0x13, 0x01, '@'}, kCharset},
        {"UTF8String tag taken", {0x0C, 0x01, 0x41}, "41"},
    };
    for (const auto& c : printable) run(c, [&](DerReader& r) { return outcome(read_printable_string(r), bytes); });

    // 7F is the highest byte IA5String allows and 80 the first one refused.
    const Case ia5[] = {
        {"high byte", {0x16, 0x01, 0x80}, kCharset},
        {"ascii", {0x16, 0x02, 0x61, 0x7F}, "617F"},
        {"empty", {0x16, 0x00}, ""},
    };
    for (const auto& c : ia5) run(c, [&](DerReader& r) { return outcome(read_ia5_string(r), bytes); });

    // Content comes back as it stands: the BIT STRING keeps its leading 00 and the INTEGER its
    // redundant zero, with none of the checks read_small_integer makes.
    const Case byte_strings[] = {
        {"BIT STRING keeps its unused-bits byte", {0x03, 0x03, 0x00, 0xAB, 0xCD}, "00ABCD"},
        {"INTEGER content unchanged", {0x02, 0x02, 0x00, 0x05}, "0005"},
        {"NumericString", {0x12, 0x01, 0x31}, "31"},
        {"SEQUENCE refused", {0x30, 0x00}, "InvalidData"},
        {"OID refused", {0x06, 0x01, 0x2A}, "InvalidData"},
        {"implicit", {0x87, 0x01, 0x7F}, "7F"},
    };
    for (const auto& c : byte_strings) run(c, [&](DerReader& r) { return outcome(read_byte_string(r), bytes); });
    // In raw mode the header is returned along with the content, so the empty SEQUENCE gives 3000
    // and not an empty string. The same bytes without raw mode are refused in the table above.
    run({"raw mode takes any tag", {0x30, 0x00}, "3000"}, [&](DerReader& r) { return outcome(read_byte_string(r), bytes); }, true);
    run({"raw mode for a checked string", {0x30, 0x00}, "3000"}, [&](DerReader& r) { return outcome(read_ia5_string(r), bytes); }, true);
}

TEST(Values, ObjectIdentifierReader) {
    // The first content byte packs two arcs as 40 times the first plus the second: 55 is 85, or 2
    // * 40 + 5, giving 2.5, and 2A is 42, giving 1.2. The child node row holds one arc in ten
    // base-128 bytes whose bits spell 2^64 - 1, which is refused as too large.
    const Case cases[] = {
        {"common name", {0x06, 0x03, 0x55, 0x04, 0x03}, "2.5.4.3"},
        {"root node", {0x06, 0x01, 0x78}, kRootNode},
        {"empty", {0x06, 0x00}, kRootNode},
        {"child node",
         {0x06, 0x0B, 0x2A, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         "Message(\"invalid value: illegal child node value, expected a valid buffer representing an OID\")"},
        {"SEQUENCE", {0x30, 0x00}, "InvalidData"},
        {"OCTET STRING tag taken", {0x04, 0x01, 0x2A}, "1.2"},
        {"implicit", {0x88, 0x01, 0x2A}, "1.2"},
    };
    for (const auto& c : cases)
        run(c, [](DerReader& r) {
            return outcome(read_object_identifier(r), [](const ObjectIdentifier& o) { return o.to_dotted_string(); });
        });
    // No row above produces this error, so its text is checked by building the error directly.
    EXPECT_EQ(object_identifier_der_error({ObjectIdentifierError::Kind::IllegalFirstChildNode}).to_string(),
              "Message(\"invalid value: illegal first child node, expected a valid buffer representing an OID\")");
}

TEST(Values, HeaderOnlyTakesTwoBytesAsContent) {
    // In header-only mode the first two bytes are the content itself and not a tag and a length.
    // 30 is 48, or 1 * 40 + 8, and 2A is 42. The third byte stays unread, so the position is 2,
    // and the read turns the mode off again.
    const Bytes input = {0x30, 0x2A, 0x03};
    auto r = DerReader::from_bytes(input);
    r.set_header_only(true);
    auto oid = read_object_identifier(r);
    ASSERT_TRUE(oid) << oid.error().to_string();
    EXPECT_EQ(oid.value().to_dotted_string(), "1.8.42"); // content 30 2A
    EXPECT_FALSE(r.header_only());
    EXPECT_EQ(r.position(), 2u);
    // One byte is fewer than the two this mode takes, so the read must fail and not run past the
    // input.
    const Bytes one = {0x30};
    auto s = DerReader::from_bytes(one);
    s.set_header_only(true);
    EXPECT_EQ(read_object_identifier(s).error(), DerError::truncated_data());
}

TEST(Values, TypesRoundTrip) {
    // Checks both directions: the value must encode to exactly these bytes, and the bytes must
    // decode to an equal value. The ASSERT leaves only this lambda, so the types after a failing
    // one are still tried.
    const auto round_trip = [](const auto& value, const Bytes& der) {
        using T = std::decay_t<decltype(value)>;
        EXPECT_EQ(der::to_bytes(value).value(), der);
        auto back = der::from_der<T>(der);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(back.value(), value);
    };
    // The wrapper types hold raw content: the integer 128 is given with its sign byte 00, and the
    // bit string with its unused-bits byte.
    round_trip(IntegerAsn1{{0x00, 0x80}}, {0x02, 0x02, 0x00, 0x80});
    round_trip(BitStringAsn1{{0x00, 0xAB}}, {0x03, 0x02, 0x00, 0xAB});
    round_trip(OctetStringAsn1{{0x01, 0x02}}, {0x04, 0x02, 0x01, 0x02});
    round_trip(Utf8StringAsn1{"abc"}, {0x0C, 0x03, 0x61, 0x62, 0x63});
    round_trip(NumericStringAsn1{{'1', ' '}}, {0x12, 0x02, 0x31, 0x20});
    round_trip(PrintableStringAsn1{{'A'}}, {0x13, 0x01, 0x41});
    round_trip(IA5StringAsn1{{'a', '@'}}, {0x16, 0x02, 0x61, 0x40});
    round_trip(ObjectIdentifierAsn1{ObjectIdentifier::from_text("2.5.4.3").value()}, {0x06, 0x03, 0x55, 0x04, 0x03});
    round_trip(ObjectIdentifier::from_text("1.2").value(), {0x06, 0x01, 0x2A});
    round_trip(Null{}, {0x05, 0x00});
    round_trip(true, {0x01, 0x01, 0xFF});
    // A plain uint8_t gets the leading 00 from the encoder, since 80 alone would read as -128.
    round_trip(uint8_t{128}, {0x02, 0x02, 0x00, 0x80});
    round_trip(std::string("x"), {0x0C, 0x01, 0x78});
}

TEST(Values, IntegerUnsignedBytes) {
    // At most one leading zero, the sign byte, is dropped: 00 00 80 keeps its second zero. A lone
    // 00 stays, and empty content also gives 00, so the magnitude is never empty.
    const struct {
        Bytes content, magnitude;
    } cases[] = {
        {{0x00, 0x80}, {0x80}},
        {{0x00, 0x00, 0x80}, {0x00, 0x80}},
        {{0x00}, {0x00}},
        {{}, {0x00}},
        {{0x7F, 0xFF}, {0x7F, 0xFF}},
    };
    for (const auto& c : cases) EXPECT_EQ(IntegerAsn1{c.content}.as_unsigned_bytes_be(), c.magnitude);
}

} // namespace
} // namespace pki
