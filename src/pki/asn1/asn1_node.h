// Asn1Node: any DER value as a tree, read through the library's own value readers and tag wrappers and written
// back through its writer. It keeps what the writer needs to give back the bytes it read: a DER input (minimal
// lengths, BOOLEAN as 00/FF, canonical object identifiers and dates) re-encodes to the same bytes. Used where a
// value's structure is not known in advance (tests against other implementations, fuzzing, benchmarks).
//
// How a value is taken, by its tag:
// - 0x30, 0x31: a list of nodes (SEQUENCE, SET); 0xA0..0xAF: a list of nodes under an implicit context tag
//   (an explicit tag is the one-element case); both re-encode with their own tag.
// - 0x01 BOOLEAN, 0x05 NULL, 0x06 OBJECT IDENTIFIER, 0x17 UTCTime, 0x18 GeneralizedTime: their typed values.
// - 0x02, 0x03, 0x04, 0x0C, 0x12, 0x13, 0x16 and the implicit tags 0x80..0x8F: their content bytes.
// - any other tag: the whole encoding as Asn1RawDer.
// Nesting deeper than kMaxDepth is UnsupportedValue (the input decides the depth, the stack must not).
#pragma once

#include <cstdint>
#include <vector>

#include "pki/asn1/date.h"
#include "pki/asn1/object_identifier.h"
#include "pki/asn1/tag_wrappers.h"

namespace pki {

struct Asn1Node {
    enum class Kind : uint8_t { Constructed, Bytes, Boolean, Null, Oid, UtcTime, GeneralizedTime, Raw };
    static constexpr unsigned kMaxDepth = 64;

    Kind kind = Kind::Null;
    uint8_t tag = 0x05;
    std::vector<uint8_t> bytes;     // Bytes: the content; Raw: the whole encoding
    std::vector<Asn1Node> children; // Constructed
    bool boolean = false;
    ObjectIdentifier oid;
    Date date;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<Asn1Node, DerError> decode(DerReader& reader);

    bool operator==(const Asn1Node&) const = default;
};

} // namespace pki
