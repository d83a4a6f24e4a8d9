/*
 * Reads and writes the primitive DER values and checks their content. A reader first peeks at the
 * tag and compares it with the set it accepts, then has the DerReader load the value, and finally
 * decodes or copies the loaded content. The value types are thin shells over these readers: decode
 * wraps what a reader returns, and encode usually sets the type's tag on the writer and then
 * writes the stored bytes. Tag, read and decode must stay in that order, because content() refers
 * to the value loaded last.
 */
#include "pki/asn1/values.h"

#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"

namespace pki {

namespace {

// Implicit context tags pass whatever the list says, since such a tag replaces the value's own and
// no longer tells its type.
bool tag_in(uint8_t tag, std::initializer_list<uint8_t> tags) {
    if (is_implicit_tag(tag)) return true;
    for (uint8_t t : tags)
        if (t == tag) return true;
    return false;
}

// peek_tag, then the reader's tag set; InvalidData outside it.
Result<void, DerError> expect_tag(DerReader& reader, std::initializer_list<uint8_t> tags) {
    PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
    if (!tag_in(tag, tags)) return Err{DerError::invalid_data()};
    return {};
}

// Copies because the reader's content is a view that the next read may invalidate.
std::vector<uint8_t> copy_content(const DerReader& reader) {
    const auto c = reader.content();
    return std::vector<uint8_t>(c.begin(), c.end());
}

// One set shared by the integer, bit string, octet string and text types, so a decoder built on
// read_byte_string does not tell them apart by tag: IntegerAsn1 also accepts a value tagged 0x04.
constexpr std::initializer_list<uint8_t> kByteStringTags = {0x02, 0x03, 0x04, 0x0C, 0x12, 0x13, 0x16};

DerError charset_error() {
    return DerError::invalid_value("invalid charset", "a buffer representing a string using the right charset");
}

// The check runs on the copied bytes after the read, so the reader has already consumed the value
// when a charset error is returned.
Result<std::vector<uint8_t>, DerError> read_checked_string(DerReader& reader, bool (*check)(std::span<const uint8_t>)) {
    PKI_TRY_ASSIGN(std::vector<uint8_t> bytes, read_byte_string(reader));
    if (!check(bytes)) return Err{charset_error()};
    return bytes;
}

// The tag is pending state on the writer, so it has to be set before write_bytes produces the
// header.
Result<uint64_t, DerError> write_tagged(DerWriter& writer, uint8_t tag, std::span<const uint8_t> content) {
    writer.set_primitive_tag(tag);
    return writer.write_bytes(content);
}

} // namespace

Result<bool, DerError> read_boolean(DerReader& reader) {
    PKI_TRY(expect_tag(reader, {0x01}));
    PKI_TRY(reader.read_object());
    return decode_bool_content(reader.content());
}

Result<void, DerError> read_null(DerReader& reader) {
    PKI_TRY(expect_tag(reader, {0x05}));
    PKI_TRY(reader.read_object());
    return check_null_content(reader.content());
}

Result<std::optional<uint8_t>, DerError> read_small_integer(DerReader& reader) {
    PKI_TRY(expect_tag(reader, {0x02}));
    PKI_TRY(reader.read_object());
    auto c = reader.content();
    if (c.empty()) return Err{DerError::truncated_data()};
    // A set top bit in the first byte means a negative number in two's complement.
    if (c[0] >= 0x80) return Err{DerError::unsupported_value()};
    // A leading zero is allowed only where it keeps the next byte from reading as negative: 00 FF
    // is 255, 00 7F is refused as not minimal, and a lone 00 is zero and skips this branch.
    if (c[0] == 0x00 && c.size() > 1) {
        if (c[1] < 0x80) return Err{DerError::invalid_data()};
        c = c.subspan(1);
    }
    if (c.size() > 16) return Err{DerError::unsupported_value()};
    unsigned value = 0;
    for (uint8_t b : c) {
        // Tested before each shift, so value never grows past 0xFFFF. 01 00 00 stops here at its
        // third byte; 01 00 leaves the loop as 256 and is caught by the test after it.
        if (value > 0xFF) return Err{DerError::unsupported_value()};
        value = (value << 8) | b;
    }
    if (value > 0xFF) return Err{DerError::unsupported_value()};
    return std::optional<uint8_t>(static_cast<uint8_t>(value));
}

Result<std::string, DerError> read_utf8_string(DerReader& reader) {
    PKI_TRY(expect_tag(reader, {0x0C}));
    PKI_TRY(reader.read_object());
    return check_utf8(reader.content());
}

Result<std::vector<uint8_t>, DerError> read_byte_string(DerReader& reader) {
    PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
    // In raw mode the content is a whole encoding of some value, so its tag is not restricted.
    if (!reader.raw_der() && !tag_in(tag, kByteStringTags)) return Err{DerError::invalid_data()};
    PKI_TRY(reader.read_object());
    return copy_content(reader);
}

Result<std::vector<uint8_t>, DerError> read_ia5_string(DerReader& reader) { return read_checked_string(reader, is_ia5_string); }

Result<std::vector<uint8_t>, DerError> read_printable_string(DerReader& reader) {
    return read_checked_string(reader, is_printable_string);
}

// Carries the identifier error over into the reader's error type; the initial text also serves a
// kind outside the enumerators.
DerError object_identifier_der_error(const ObjectIdentifierError& error) {
    const char* found = "illegal root node";
    switch (error.kind) {
    case ObjectIdentifierError::Kind::IllegalRootNode: found = "illegal root node"; break;
    case ObjectIdentifierError::Kind::IllegalFirstChildNode: found = "illegal first child node"; break;
    case ObjectIdentifierError::Kind::IllegalChildNodeValue: found = "illegal child node value"; break;
    }
    return DerError::invalid_value(found, "a valid buffer representing an OID");
}

// The caller supplies the two-byte buffer because the returned span may point into it; the buffer
// must outlive the span.
Result<std::span<const uint8_t>, DerError> read_identifier_or_date_content(DerReader& reader, uint8_t (&two)[2]) {
    PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
    if (!tag_in(tag, {0x02, 0x03, 0x04, 0x06, 0x17, 0x18})) {
        // The escape applies only when the tag is outside the set. A tag inside it takes the
        // normal path below and leaves the header_only flag as it was.
        if (!reader.header_only()) return Err{DerError::invalid_data()};
        // Cleared on use so that the flag does not carry over to the next value.
        reader.set_header_only(false);
        if (auto r = reader.read_exact(two); !r) return Err{DerError::from_io_failure(std::move(r).error())};
        return std::span<const uint8_t>(two);
    }
    PKI_TRY(reader.read_object());
    return reader.content();
}

Result<ObjectIdentifier, DerError> read_object_identifier(DerReader& reader) {
    // Lives until from_der_content has turned the bytes into numbers, so the result does not
    // depend on this buffer.
    uint8_t two[2];
    PKI_TRY_ASSIGN(const std::span<const uint8_t> content, read_identifier_or_date_content(reader, two));
    auto oid = ObjectIdentifier::from_der_content(content);
    if (!oid) return Err{object_identifier_der_error(oid.error())};
    return std::move(oid).value();
}

// Walks the bytes one sequence at a time, rebuilding each code point to test its range, and
// returns a copy of the input. The length is passed explicitly, so embedded zero bytes are kept.
Result<std::string, DerError> check_utf8(std::span<const uint8_t> bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        // The lead byte gives the sequence length, the first payload bits and the smallest code
        // point that needs that length. Stray continuation bytes and leads from 0xF8 up match none
        // of the three patterns and are refused.
        if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
        else return Err{DerError::invalid_data()};
        // Checked before the loop reads ahead, so a sequence cut off at the end is an error and
        // not an overrun.
        if (n - i < len) return Err{DerError::invalid_data()};
        for (size_t k = 1; k < len; ++k) {
            const uint8_t c = bytes[i + k];
            if ((c & 0xC0) != 0x80) return Err{DerError::invalid_data()};
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // The minimum catches overlong forms, such as C0 80, which decodes to 0 but needs at least
        // 0x80. F4 90 80 80 gives 0x110000 and fails the upper limit.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Err{DerError::invalid_data()};
        i += len;
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Accepts the 7-bit range, control characters included; empty input passes.
bool is_ia5_string(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes)
        if (b >= 0x80) return false;
    return true;
}

// Characters common in addresses and names, such as '@', '*', '_' and '&', are outside the set.
// Empty input passes.
bool is_printable_string(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        const bool ok = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == ' ' ||
                        b == '\'' || b == '(' || b == ')' || b == '+' || b == ',' || b == '-' || b == '.' ||
                        b == '/' || b == ':' || b == '=' || b == '?';
        if (!ok) return false;
    }
    return true;
}

Result<uint64_t, DerError> Null::encode(DerWriter& writer) const { return writer.write_null(); }
Result<Null, DerError> Null::decode(DerReader& reader) {
    PKI_TRY(read_null(reader));
    return Null{};
}

// Does not look at the sign, so the caller must know that the number is not negative. 00 FF gives
// FF, a lone 00 stays 00, and just one zero is dropped however many lead.
std::vector<uint8_t> IntegerAsn1::as_unsigned_bytes_be() const {
    if (content.empty()) return {0x00};
    if (content.size() >= 2 && content[0] == 0x00) return std::vector<uint8_t>(content.begin() + 1, content.end());
    return content;
}
Result<uint64_t, DerError> IntegerAsn1::encode(DerWriter& writer) const { return write_tagged(writer, der_tag, content); }
// Content is kept byte for byte, with any leading zero, so encode reproduces it exactly.
Result<IntegerAsn1, DerError> IntegerAsn1::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(std::vector<uint8_t> bytes, read_byte_string(reader));
    return IntegerAsn1{std::move(bytes)};
}

Result<uint64_t, DerError> BitStringAsn1::encode(DerWriter& writer) const { return write_tagged(writer, der_tag, content); }
Result<BitStringAsn1, DerError> BitStringAsn1::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(std::vector<uint8_t> bytes, read_byte_string(reader));
    return BitStringAsn1{std::move(bytes)};
}

// Unlike its neighbours it sets no tag and relies on the writer's current primitive tag, so a tag
// set earlier on the same writer decides the header.
Result<uint64_t, DerError> OctetStringAsn1::encode(DerWriter& writer) const { return writer.write_bytes(content); }
Result<OctetStringAsn1, DerError> OctetStringAsn1::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(std::vector<uint8_t> bytes, read_byte_string(reader));
    return OctetStringAsn1{std::move(bytes)};
}

Result<uint64_t, DerError> Utf8StringAsn1::encode(DerWriter& writer) const {
    return write_tagged(writer, der_tag,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// The text has passed check_utf8 by the time it is stored; encode writes it without checking
// again.
Result<Utf8StringAsn1, DerError> Utf8StringAsn1::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(std::string text, read_utf8_string(reader));
    return Utf8StringAsn1{std::move(text)};
}

Result<uint64_t, DerError> NumericStringAsn1::encode(DerWriter& writer) const { return write_tagged(writer, der_tag, content); }
Result<NumericStringAsn1, DerError> NumericStringAsn1::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(std::vector<uint8_t> bytes, read_byte_string(reader));
    return NumericStringAsn1{std::move(bytes)};
}

Result<uint64_t, DerError> PrintableStringAsn1::encode(DerWriter& writer) const {
    return write_tagged(writer, der_tag, content);
}
// Characters outside the printable set make this fail with the charset error, as the 7-bit check
// does for IA5StringAsn1.
Result<PrintableStringAsn1, DerError> PrintableStringAsn1::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(std::vector<uint8_t> bytes, read_printable_string(reader));
    return PrintableStringAsn1{std::move(bytes)};
}

Result<uint64_t, DerError> IA5StringAsn1::encode(DerWriter& writer) const { return write_tagged(writer, der_tag, content); }
Result<IA5StringAsn1, DerError> IA5StringAsn1::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(std::vector<uint8_t> bytes, read_ia5_string(reader));
    return IA5StringAsn1{std::move(bytes)};
}

// Delegates so that a bare ObjectIdentifier and this field type share one encoding path, tag
// included.
Result<uint64_t, DerError> ObjectIdentifierAsn1::encode(DerWriter& writer) const { return oid.encode(writer); }
Result<ObjectIdentifierAsn1, DerError> ObjectIdentifierAsn1::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(ObjectIdentifier oid, read_object_identifier(reader));
    return ObjectIdentifierAsn1{std::move(oid)};
}

} // namespace pki
