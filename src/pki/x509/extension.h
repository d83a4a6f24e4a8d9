// X.509 version 3 extensions (RFC 5280 section 4.2) as a certificate holds them: an ordered list of Extension,
// each an identifier, a critical flag and a value decoded by the identifier into one of eight cases. Seven kinds
// are decoded into records; any other identifier, critical or not, is kept as the raw content of its OCTET STRING
// (Generic) and never refused. Chain validation reads the key identifiers and the basic constraints through
// extn_value_view.
//
// Writing: SEQUENCE { OID, BOOLEAN TRUE only when critical, OCTET STRING }; a decoded case's value is written
// inside the OCTET STRING, a Generic value's bytes are its content. The encoder writes extn_id as stored and the
// value by its case, without checking that the two agree. A false critical flag is never written.
//
// Reading (DerError Message texts "invalid value: [Extension] <what> is missing, expected valid <what>"):
// - an empty SEQUENCE: "id is missing"; the identifier alone: "critical is missing"; nothing after the flag:
//   "<Case> is missing" with the case name (AuthorityKeyIdentifier ... Generic).
// - the critical flag is an optional attempt: a BOOLEAN (0x01 or 0x80..0x8F, content FF or 00); any failure of
//   that attempt is dropped and the flag is false, the bytes it consumed still count.
// - bytes after the value inside the extension's SEQUENCE are not consumed: the list's next step starts at them.
// - an AuthorityKeyIdentifier or BasicConstraints never fails by itself: each field is an optional attempt, one
//   that fails or runs past the record is absent. A path length must be an INTEGER of 0 to 255.
// Re-encoding gives the bytes read except where the input was not DER: an explicit or malformed critical flag
// is dropped, a directory name read as 84 is written A4, a record field that failed is left out.
//
// ExtensionView: the same eight cases; the two alternative-name cases own a deep copy of their list, every other
// case refers into the Extension and must not outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "pki/asn1/object_identifier.h"
#include "pki/asn1/values.h"
#include "pki/der/der_error.h"
#include "pki/result.h"
#include "pki/x509/general_name.h"

namespace pki {
class DerReader;
class DerWriter;
} // namespace pki

namespace pki::x509 {

// A key identifier: bytes of any length, empty included.
using KeyIdentifier = std::vector<uint8_t>;

struct AuthorityKeyIdentifier {
    std::optional<KeyIdentifier> key_identifier;             // [0] IMPLICIT OCTET STRING
    std::optional<GeneralName> authority_cert_issuer;        // [1], one name (RFC 5280 allows a list)
    std::optional<IntegerAsn1> authority_cert_serial_number; // [2] IMPLICIT INTEGER, content as read

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<AuthorityKeyIdentifier, DerError> decode(DerReader& reader);
    bool operator==(const AuthorityKeyIdentifier&) const = default;
};

struct BasicConstraints {
    std::optional<bool> ca; // written when present, even when false
    std::optional<uint8_t> path_len_constraint;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<BasicConstraints, DerError> decode(DerReader& reader);
    bool operator==(const BasicConstraints&) const = default;
};

struct ExtensionValue {
    // Cases in this order (index = case number), with the identifier that selects them.
    struct AuthorityKeyIdentifier { // 2.5.29.35
        x509::AuthorityKeyIdentifier value;
        bool operator==(const AuthorityKeyIdentifier&) const = default;
    };
    struct SubjectKeyIdentifier { // 2.5.29.14
        KeyIdentifier key_identifier;
        bool operator==(const SubjectKeyIdentifier&) const = default;
    };
    struct KeyUsage { // 2.5.29.15: the BIT STRING content, bits not interpreted
        BitStringAsn1 bits;
        bool operator==(const KeyUsage&) const = default;
    };
    struct SubjectAltName { // 2.5.29.17
        GeneralNames names;
        bool operator==(const SubjectAltName&) const = default;
    };
    struct IssuerAltName { // 2.5.29.18
        GeneralNames names;
        bool operator==(const IssuerAltName&) const = default;
    };
    struct BasicConstraints { // 2.5.29.19
        x509::BasicConstraints value;
        bool operator==(const BasicConstraints&) const = default;
    };
    struct ExtendedKeyUsage { // 2.5.29.37: key purposes in their order, not interpreted
        std::vector<ObjectIdentifier> key_purposes;
        bool operator==(const ExtendedKeyUsage&) const = default;
    };
    struct Generic { // any other identifier: the OCTET STRING's content
        std::vector<uint8_t> bytes;
        bool operator==(const Generic&) const = default;
    };

    std::variant<AuthorityKeyIdentifier, SubjectKeyIdentifier, KeyUsage, SubjectAltName, IssuerAltName,
                 BasicConstraints, ExtendedKeyUsage, Generic>
        value;

    // The case's name as the failure texts give it ("BasicConstraints", ...).
    std::string_view case_name() const;
    bool operator==(const ExtensionValue&) const = default;
};

struct Extension {
    ObjectIdentifier extn_id;
    bool critical = false;
    ExtensionValue extn_value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<Extension, DerError> decode(DerReader& reader);
    bool operator==(const Extension&) const = default;
};

// A SEQUENCE OF Extension, possibly empty, in stored order.
using Extensions = std::vector<Extension>;

struct ExtensionView {
    struct AuthorityKeyIdentifier {
        const x509::AuthorityKeyIdentifier& value;
    };
    struct SubjectKeyIdentifier {
        std::span<const uint8_t> key_identifier;
    };
    struct KeyUsage {
        const BitStringAsn1& bits;
    };
    struct SubjectAltName {
        GeneralNames names; // a copy of its own
    };
    struct IssuerAltName {
        GeneralNames names; // a copy of its own
    };
    struct BasicConstraints {
        const x509::BasicConstraints& value;
    };
    struct ExtendedKeyUsage {
        std::span<const ObjectIdentifier> key_purposes;
    };
    struct Generic {
        std::span<const uint8_t> bytes;
    };

    std::variant<AuthorityKeyIdentifier, SubjectKeyIdentifier, KeyUsage, SubjectAltName, IssuerAltName,
                 BasicConstraints, ExtendedKeyUsage, Generic>
        value;
};

// The view of the extension's value; never fails.
ExtensionView extn_value_view(const Extension& extension);

} // namespace pki::x509
