// The primitive DER values of the public-key library: their value types (content bytes kept as read, so a record
// re-encodes as it was read) and the readers that take the next value of a DerReader.
//
// Contract:
// - Every reader looks at the next tag (peek_tag, past pending wrapper headers), refuses a tag the value may not
//   have with InvalidData, then reads the whole value and decodes its content. Every reader also takes an implicit
//   context tag 0x80..0x8F in place of its own (the value behind ContextTagN).
//   read_boolean 0x01; read_null 0x05; read_small_integer 0x02; read_utf8_string 0x0C; read_byte_string,
//   read_ia5_string, read_printable_string 0x02 0x03 0x04 0x0C 0x12 0x13 0x16 and any tag while raw_der is on
//   (the whole encoding is then the value); read_object_identifier 0x02 0x03 0x04 0x06 0x17 0x18, and while
//   header_only is on any tag, taking the next two bytes as the content (the date readers do the same, date.h).
// - Texts of the Message errors: "invalid value: illegal root node, expected a valid buffer representing an OID"
//   (and "illegal first child node", "illegal child node value"); "invalid value: invalid charset, expected a
//   buffer representing a string using the right charset".
// - Value types: each is an aggregate holding its content with encode()/decode() hooks; der_tag is its
//   universal tag. IntegerAsn1 keeps the INTEGER's two's-complement content unchanged; BitStringAsn1 keeps its
//   unused-bits byte first; the string types keep their bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pki/asn1/object_identifier.h"
#include "pki/der/der_error.h"
#include "pki/result.h"

namespace pki {

class DerReader;
class DerWriter;

Result<bool, DerError> read_boolean(DerReader& reader);
Result<void, DerError> read_null(DerReader& reader);
// INTEGER 0..255: empty content TruncatedData, negative UnsupportedValue, a redundant leading zero InvalidData,
// above 255 UnsupportedValue. Always present when it succeeds.
Result<std::optional<uint8_t>, DerError> read_small_integer(DerReader& reader);
Result<std::string, DerError> read_utf8_string(DerReader& reader);
Result<std::vector<uint8_t>, DerError> read_byte_string(DerReader& reader);
Result<std::vector<uint8_t>, DerError> read_ia5_string(DerReader& reader);
Result<std::vector<uint8_t>, DerError> read_printable_string(DerReader& reader);
Result<ObjectIdentifier, DerError> read_object_identifier(DerReader& reader);
// The content of the next OBJECT IDENTIFIER or date value: the tag check of those readers, with its header_only
// escape (two bytes taken as the content, into `two`), then the whole value. The span is valid until the next
// read on the reader.
Result<std::span<const uint8_t>, DerError> read_identifier_or_date_content(DerReader& reader, uint8_t (&two)[2]);

// RFC 3629 UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), else InvalidData.
Result<std::string, DerError> check_utf8(std::span<const uint8_t> bytes);
bool is_ia5_string(std::span<const uint8_t> bytes);
// A-Z a-z 0-9, space and ' ( ) + , - . / : = ?
bool is_printable_string(std::span<const uint8_t> bytes);

// The DerError Message of an object-identifier error read from DER.
DerError object_identifier_der_error(const ObjectIdentifierError& error);

struct Null {
    static constexpr uint8_t der_tag = 0x05;
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<Null, DerError> decode(DerReader& reader);
    bool operator==(const Null&) const = default;
};

struct IntegerAsn1 {
    static constexpr uint8_t der_tag = 0x02;
    std::vector<uint8_t> content;

    // The big-endian magnitude of a non-negative INTEGER: one leading 0x00 of a longer content dropped; an empty
    // content gives 00.
    std::vector<uint8_t> as_unsigned_bytes_be() const;
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<IntegerAsn1, DerError> decode(DerReader& reader);
    bool operator==(const IntegerAsn1&) const = default;
};

struct BitStringAsn1 {
    static constexpr uint8_t der_tag = 0x03;
    std::vector<uint8_t> content; // first byte: unused bits in the last byte

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<BitStringAsn1, DerError> decode(DerReader& reader);
    bool operator==(const BitStringAsn1&) const = default;
};

struct OctetStringAsn1 {
    static constexpr uint8_t der_tag = 0x04;
    std::vector<uint8_t> content;

    Result<uint64_t, DerError> encode(DerWriter& writer) const; // under the writer's primitive tag (0x04)
    static Result<OctetStringAsn1, DerError> decode(DerReader& reader);
    bool operator==(const OctetStringAsn1&) const = default;
};

struct Utf8StringAsn1 {
    static constexpr uint8_t der_tag = 0x0C;
    std::string text;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<Utf8StringAsn1, DerError> decode(DerReader& reader);
    bool operator==(const Utf8StringAsn1&) const = default;
};

struct NumericStringAsn1 {
    static constexpr uint8_t der_tag = 0x12;
    std::vector<uint8_t> content;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<NumericStringAsn1, DerError> decode(DerReader& reader);
    bool operator==(const NumericStringAsn1&) const = default;
};

struct PrintableStringAsn1 {
    static constexpr uint8_t der_tag = 0x13;
    std::vector<uint8_t> content;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<PrintableStringAsn1, DerError> decode(DerReader& reader);
    bool operator==(const PrintableStringAsn1&) const = default;
};

struct IA5StringAsn1 {
    static constexpr uint8_t der_tag = 0x16;
    std::vector<uint8_t> content;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<IA5StringAsn1, DerError> decode(DerReader& reader);
    bool operator==(const IA5StringAsn1&) const = default;
};

struct ObjectIdentifierAsn1 {
    static constexpr uint8_t der_tag = 0x06;
    ObjectIdentifier oid;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<ObjectIdentifierAsn1, DerError> decode(DerReader& reader);
    bool operator==(const ObjectIdentifierAsn1&) const = default;
};

} // namespace pki
