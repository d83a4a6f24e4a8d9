// X.509 certificates (RFC 5280) as the system reads, checks and writes them back: Certificate with its
// TBSCertificate, Validity and Time, DER in both directions, PEM, and the accessors chain validation uses.
//
// One profile is read: version 3 with an extensions field. Version 1 or 2, a missing extensions field, and issuer
// or subject unique identifiers are refused. The system never builds a certificate; it decodes, checks (see
// verifier.h) and re-encodes. Every reader keeps what its writer needs (the serial number's content bytes, each
// Time's form, the names and extensions as Parts of this library read them), so a DER certificate re-encodes to
// its input bytes and its signature can be checked over TBSCertificate::to_der. Where a name or extension is not
// DER (extension.h, name.h say where), the re-encoding differs and such a certificate fails its signature check.
//
// Readers read exactly their fields in order and leave bytes after a record's last field unread; bytes after the
// certificate are ignored. Failures are DerErrors (DerError Message texts):
//   missing element n of Certificate / TBSCertificate / Validity:
//     "invalid length n, expected struct Certificate with 3 elements" / "... struct TBSCertificate" /
//     "... struct Validity with 2 elements"
//   any failure of the version element, or a version other than 3:
//     "invalid value: [TBSCertificate] V1 certificates unsupported. Only V3 certificates are supported, expected a
//     supported certificate"
//   a Time neither UTCTime nor GeneralizedTime: "invalid value: [Time] invalid variant, expected either UTCTime or
//   GeneralizedTime"
// Errors of the fields' own readers pass through unchanged. A decoded Certificate shares nothing with the input.
//
// Certificate::from_pem takes a block labelled exactly "CERTIFICATE" (WrongPemLabel otherwise) and reads its data
// (DecodeFailed "certificate"); to_pem writes that label (EncodeFailed "certificate").
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "pki/asn1/date.h"
#include "pki/asn1/values.h"
#include "pki/der/der_error.h"
#include "pki/result.h"
#include "pki/x509/algorithm_identifier.h"
#include "pki/x509/certificate_error.h"
#include "pki/x509/extension.h"
#include "pki/x509/keys.h"
#include "pki/x509/name.h"
#include "pki/x509/pem.h"

namespace pki {
class DerReader;
class DerWriter;
} // namespace pki

namespace pki::x509 {

// The number encoded in the certificate.
enum class Version : uint8_t { V1 = 0, V2 = 1, V3 = 2 };

// UTCTime or GeneralizedTime, in the form it was read (never converted).
struct Time {
    std::variant<UTCTimeAsn1, GeneralizedTimeAsn1> value;

    const Date& date() const;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<Time, DerError> decode(DerReader& reader);
    bool operator==(const Time&) const = default;
};

struct Validity {
    Time not_before;
    Time not_after;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<Validity, DerError> decode(DerReader& reader);
    bool operator==(const Validity&) const = default;
};

struct TBSCertificate {
    Version version = Version::V3;  // [0] EXPLICIT INTEGER
    IntegerAsn1 serial_number;      // content bytes as read, any length and sign
    AlgorithmIdentifier signature;
    Name issuer;
    Validity validity;
    Name subject;
    SubjectPublicKeyInfo subject_public_key_info;
    Extensions extensions;          // [3] EXPLICIT

    // The bytes over which the issuer's signature is checked.
    Result<std::vector<uint8_t>, DerError> to_der() const;
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<TBSCertificate, DerError> decode(DerReader& reader);
    bool operator==(const TBSCertificate&) const = default;
};

// What basic constraints and names make of a certificate.
enum class CertificateRole : uint8_t {
    SelfIssuedAuthority, // basic constraints with ca true, issuer equal to subject
    Authority,           // ca true, issuer not equal to subject
    EndEntity,           // ca false
    Undetermined,        // no basic constraints, or no ca value in them
};

struct Certificate {
    TBSCertificate tbs_certificate;
    AlgorithmIdentifier signature_algorithm;
    BitStringAsn1 signature_value; // the unused-bits byte, then the signature

    static Result<Certificate, DerError> from_der(std::span<const uint8_t> der);
    Result<std::vector<uint8_t>, DerError> to_der() const;
    static Result<Certificate, CertificateError> from_pem(const Pem& pem);
    Result<Pem, CertificateError> to_pem() const;

    Name subject_name() const { return tbs_certificate.subject; }
    SubjectPublicKeyInfo into_public_key() && { return std::move(tbs_certificate.subject_public_key_info); }

    // The first extension of the identifier, read by reference; ExtensionNotFound with its name when there is
    // none ("subject key identifier", "authority key identifier", "basic constraints").
    Result<std::span<const uint8_t>, CertificateError> subject_key_identifier() const;
    Result<const AuthorityKeyIdentifier*, CertificateError> authority_key_identifier() const;
    Result<const BasicConstraints*, CertificateError> basic_constraints() const;
    CertificateRole role() const;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<Certificate, DerError> decode(DerReader& reader);
    bool operator==(const Certificate&) const = default;
};

} // namespace pki::x509
