// ObjectIdentifier: the value of an OBJECT IDENTIFIER, built from dotted text, turned into and read from DER
// content bytes (tag 0x06; headers are the reader's and writer's business), printed as dotted text, compared.
//
// Contract:
// - root is 0, 1 or 2; first_node 0 to 39 under every root (so the combined first arc fits one byte); child_nodes
//   are 64-bit arcs. Equality compares all three.
// - from_text: components split at every "." (empty ones kept); root and first node as unsigned 8-bit decimals,
//   children as unsigned 64-bit decimals; no trimming. Errors: IllegalRootNode, IllegalFirstChildNode,
//   IllegalChildNodeValue, nothing built partially.
// - to_der_content never fails and writes any 64-bit arc. from_der_content: empty content or a first byte of 120
//   or more is IllegalRootNode; a node whose value would pass 2^64 - 129 is IllegalChildNodeValue; leading 0x80
//   bytes add nothing (a node of value 0 reached through them is left out); an unfinished last node is dropped.
// - ObjectIdentifierAsn1 is the field type that writes and reads it as a DER value (asn1/values.h); the
//   identifier itself is encodable the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pki/der/der_error.h"
#include "pki/result.h"

namespace pki {

class DerReader;
class DerWriter;

struct ObjectIdentifierError {
    enum class Kind : uint8_t { IllegalRootNode, IllegalFirstChildNode, IllegalChildNodeValue };
    Kind kind;
    std::string to_string() const; // the case name
    bool operator==(const ObjectIdentifierError&) const = default;
};

struct ObjectIdentifier {
    static constexpr uint8_t der_tag = 0x06;

    uint8_t root = 0;
    uint8_t first_node = 0;
    std::vector<uint64_t> child_nodes;

    static Result<ObjectIdentifier, ObjectIdentifierError> from_text(std::string_view text);
    static Result<ObjectIdentifier, ObjectIdentifierError> from_der_content(std::span<const uint8_t> content);
    std::string to_dotted_string() const;
    std::vector<uint8_t> to_der_content() const;

    // As an OBJECT IDENTIFIER value (the same as ObjectIdentifierAsn1).
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<ObjectIdentifier, DerError> decode(DerReader& reader);

    bool operator==(const ObjectIdentifier&) const = default;
};

} // namespace pki
