// General names (RFC 5280 GeneralName) as the alternative-name and authority-key-identifier extensions carry
// them: seven alternatives, the closed vocabulary of this system (OtherName [0] and X400Address [3] are refused).
//
// Writing (the case's context number N in brackets): every alternative but the directory name is written under
// the implicit tag 0x80+N in place of the value's own header (a constructed EDIPartyName therefore as 0xA5, with
// its fields directly inside); a DirectoryName is written under the explicit tag A4 around the Name's complete
// encoding, since Name is a CHOICE. IA5 strings, IP addresses and registered identifiers are written as held.
//
// Reading: the whole tag byte decides the alternative, and both forms 0x80+N and 0xA0+N are taken for each one:
// 0x80+N as the implicit form (for a primitive alternative its content follows the header), 0xA0+N with the
// complete inner value and its own tag inside. A directory name has the Name's own SEQUENCE header inside either
// 84 or A4 and is written back as A4. An EDIPartyName's fields follow its 85 or A5 header directly. The tag is
// looked at past the pending wrapper headers (the A1 of an authority key identifier). At least two bytes must be
// there to peek at, else TruncatedData; an alternative running past its element is TruncatedData.
//
// EDIPartyName fields: RFC 5280's form, [0] and [1] explicit around a complete DirectoryString (A0 L 0C L ...),
// is written and read, so a certificate carrying one re-encodes byte for byte. The implicit form (80/81 and the
// string's bytes) is read too; its string type is not on the wire, so it becomes a PrintableString when every
// byte is of that set and a UTF8String otherwise (invalid UTF-8 is InvalidData), and it is written back in the
// explicit form. A missing name assigner is absent; an empty record or one with only a name assigner fails with
// "invalid length 0|1, expected struct EDIPartyName with 2 elements".
//
// Failure texts (DerError Message): "invalid value: [GeneralName] OtherName not supported, expected a supported
// choice", the same with X400Address, and "invalid value: [GeneralName] unknown choice value, expected a
// supported GeneralName choice". Encoding does not fail beyond what the writer reports.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "pki/asn1/object_identifier.h"
#include "pki/asn1/values.h"
#include "pki/der/der_error.h"
#include "pki/result.h"
#include "pki/x509/name.h"

namespace pki {
class DerReader;
class DerWriter;
} // namespace pki

namespace pki::x509 {

struct EDIPartyName {
    std::optional<DirectoryString> name_assigner; // [0]
    DirectoryString party_name;                   // [1]

    // The record's header (tag 0x30, 0x31, 0x80..0x8F, or the [5] header of a general name) and its fields.
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<EDIPartyName, DerError> decode(DerReader& reader);
    bool operator==(const EDIPartyName&) const = default;
};

struct GeneralName {
    // Cases in this order (index = case number); the RFC 5280 context number in brackets.
    struct RFC822Name {                  // [1]
        IA5StringAsn1 value;
        bool operator==(const RFC822Name&) const = default;
    };
    struct DNSName {                     // [2]
        IA5StringAsn1 value;
        bool operator==(const DNSName&) const = default;
    };
    struct DirectoryName {               // [4]
        Name value;
        bool operator==(const DirectoryName&) const = default;
    };
    struct EDIPartyName {                // [5]
        x509::EDIPartyName value;
        bool operator==(const EDIPartyName&) const = default;
    };
    struct URI {                         // [6]
        IA5StringAsn1 value;
        bool operator==(const URI&) const = default;
    };
    struct IpAddress {                   // [7], any length
        std::vector<uint8_t> bytes;
        bool operator==(const IpAddress&) const = default;
    };
    struct RegisteredId {                // [8]
        ObjectIdentifier oid;
        bool operator==(const RegisteredId&) const = default;
    };

    std::variant<RFC822Name, DNSName, DirectoryName, EDIPartyName, URI, IpAddress, RegisteredId> value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<GeneralName, DerError> decode(DerReader& reader);
    bool operator==(const GeneralName&) const = default;
};

// A SEQUENCE OF GeneralName, possibly empty, in stored order (copies are deep).
using GeneralNames = std::vector<GeneralName>;

} // namespace pki::x509
