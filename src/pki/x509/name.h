// Distinguished names (RFC 5280 Name) as the certificates and certification requests hold them: a list of sets
// (RelativeDistinguishedName) of attributes (AttributeTypeAndValue), each a type identifier with a
// DirectoryString value.
//
// The vocabulary is closed: nine attribute types (AttributeKind) whose values are PrintableStrings or UTF8Strings.
// Decoding any other attribute type or string type fails the whole decode; the e-mail address attribute
// (1.2.840.113549.1.9.1) is refused by a message of its own. The decoder derives each attribute's kind from its
// type; the encoder writes attribute_type and ignores the kind; the text form and find_common_name look at the
// kind only.
//
// Encoding writes sets and attributes in stored order, never sorted (a set is 0x31 whatever tag it was read
// with; SEQUENCE and SET headers are both read). The encoder validates nothing.
//
// The text form is label + value for each attribute, separated by "," across set boundaries, nothing escaped
// ("CN=a,O=b,OU=c"). Equality is exact: same sets, same attributes in the same order, same types, kinds, string
// cases and bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pki/asn1/object_identifier.h"
#include "pki/asn1/values.h"
#include "pki/der/der_error.h"
#include "pki/result.h"

namespace pki {
class DerReader;
class DerWriter;
} // namespace pki

namespace pki::x509 {

// Case numbers from 0, in this order.
enum class AttributeKind : uint8_t {
    CommonName,             // 2.5.4.3  "CN="
    Surname,                // 2.5.4.4  "SURNAME="
    SerialNumber,           // 2.5.4.5  "SN="
    CountryName,            // 2.5.4.6  "C="
    LocalityName,           // 2.5.4.7  "L="
    StateOrProvinceName,    // 2.5.4.8  "ST="
    StreetName,             // 2.5.4.9  "STREET NAME="
    OrganisationName,       // 2.5.4.10 "O="
    OrganisationalUnitName, // 2.5.4.11 "OU="
};

// The label of the kind in the text form ("CN=", ...).
std::string_view attribute_label(AttributeKind kind);
// The kind's attribute type as dotted text ("2.5.4.3", ...).
std::string_view attribute_type_text(AttributeKind kind);

// A PrintableString (written with tag 0x13) or a UTF8String (0x0C).
struct DirectoryString {
    using PrintableString = PrintableStringAsn1; // case 0
    using Utf8String = Utf8StringAsn1;           // case 1
    std::variant<PrintableString, Utf8String> value;

    static DirectoryString printable(std::vector<uint8_t> bytes) { return {PrintableStringAsn1{std::move(bytes)}}; }
    static DirectoryString utf8(std::string text) { return {Utf8StringAsn1{std::move(text)}}; }
    bool is_printable() const { return value.index() == 0; }
    // The string's bytes as stored.
    std::span<const uint8_t> bytes() const;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<DirectoryString, DerError> decode(DerReader& reader);
    bool operator==(const DirectoryString&) const = default;
};

struct AttributeTypeAndValue {
    ObjectIdentifier attribute_type; // what the encoder writes
    AttributeKind kind;              // derived from attribute_type by the decoder
    DirectoryString value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<AttributeTypeAndValue, DerError> decode(DerReader& reader);
    bool operator==(const AttributeTypeAndValue&) const = default;
};

struct RelativeDistinguishedName {
    std::vector<AttributeTypeAndValue> attributes;

    Result<uint64_t, DerError> encode(DerWriter& writer) const; // a SET (0x31)
    static Result<RelativeDistinguishedName, DerError> decode(DerReader& reader);
    bool operator==(const RelativeDistinguishedName&) const = default;
};

struct Name {
    std::vector<RelativeDistinguishedName> rdns;

    // One set holding one common name: 2.5.4.3 with the UTF8String `text` (not validated).
    static Name new_common_name(std::string text);
    // The text form as a new text.
    std::string text() const;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<Name, DerError> decode(DerReader& reader);
    bool operator==(const Name&) const = default;
};

// Receives the text form bit by bit; false when it cannot take more, which stops the walk.
using TextSink = std::function<bool(std::string_view)>;

// Writes the text form into the sink; false when the sink failed.
bool to_text(const Name& name, const TextSink& sink);

// The string of the first attribute of kind CommonName, or null. Allocates nothing.
const DirectoryString* find_common_name(const Name& name);

// A DirectoryString as text: a view of the stored bytes, or a copy with each invalid UTF-8 sequence replaced by
// U+FFFD when there was one. Holds the copy itself; the view stays valid while the DirectoryString does.
class LossyText {
public:
    explicit LossyText(std::string_view view) : view_(view) {}
    explicit LossyText(std::string repaired) : owned_(std::move(repaired)) {}
    std::string_view view() const { return owned_ ? std::string_view(*owned_) : view_; }
    bool is_copy() const { return owned_.has_value(); }
    operator std::string_view() const { return view(); }

private:
    std::string_view view_;
    std::optional<std::string> owned_;
};

LossyText to_utf8_lossy(const DirectoryString& string);

} // namespace pki::x509
