// The errors of certificates and chain validation: CertificateError, ChainError and KeyIdError. Each is a choice
// of cases in a fixed order, each case with its fields; text() gives the case's description, a case that wraps
// another error showing its own phrase and then the wrapped error's text:
//
//   CertificateError
//   0  GenerationFailed  "couldn't generate certificate: " + source
//   1  InvalidCertificate "invalid certificate '" + id + "': " + source
//   2  EncodeFailed      "(asn1) couldn't serialize " + element + ": " + DerError
//   3  DecodeFailed      "(asn1) couldn't deserialize " + element + ": " + DerError
//   4  SignatureFailed   "signature error: " + SignatureOpError
//   5  KeyIdFailed       "key id generation error: " + KeyIdError
//   6  ChainFailed       "CA chain error: " + ChainError
//   7  RequestFailed     "CSR error: " + CertificationRequestError
//   8  ExtensionNotFound "extension not found: " + name
//   9  MissingBuilderArgument "missing required builder argument `" + arg + "`"
//   10 NotYetValid       "certificate is not yet valid (not before: " + date + ", now: " + date + ")"
//   11 Expired           "certificate expired (not after: " + date + ", now: " + date + ")"
//   12 WrongPemLabel     "invalid PEM label: " + label
//
//   ChainError
//   0 PathLengthExceeded "chain depth doesn't satisfy basic constraints extension: certificate '" + id +
//                        "' has pathlen of " + n
//   1 MissingRoot        "chain is missing a root certificate"
//   2 IssuerNotCa        "issuer certificate '" + id + "' is not a CA"
//   3 AuthorityKeyIdMismatch "authority key id doesn't match (expected: " + b64 + ", got: " + b64 + ")"
//   4 IssuerNameMismatch "issuer name doesn't match (expected: " + name + ", got: " + name + ")"
//
//   KeyIdError: EncodeFailed as above; InvalidKey "invalid key: " + KeyRecordError.
//
// Ids and names are the Name text form ("O=DrexKyt Tests,CN=leaf"); dates are Date::to_text ("2020-01-05
// 07:08:09"); key identifiers standard base64 with padding. A wrapped CertificateError is held behind a shared,
// immutable pointer: copies are cheap and equality compares what is pointed to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pki/asn1/date.h"
#include "pki/der/der_error.h"
#include "pki/x509/certification_request.h"
#include "pki/x509/keys.h"
#include "pki/x509/signature_algorithm.h"

namespace pki::x509 {

struct ChainError {
    struct PathLengthExceeded {
        std::string id; // the CA's subject
        uint8_t path_length;
        bool operator==(const PathLengthExceeded&) const = default;
    };
    struct MissingRoot {
        bool operator==(const MissingRoot&) const = default;
    };
    struct IssuerNotCa {
        std::string id; // the issuer's subject
        bool operator==(const IssuerNotCa&) const = default;
    };
    struct AuthorityKeyIdMismatch {
        std::vector<uint8_t> expected; // the child's authority key identifier
        std::vector<uint8_t> actual;   // the issuer's subject key identifier
        bool operator==(const AuthorityKeyIdMismatch&) const = default;
    };
    struct IssuerNameMismatch {
        std::string expected; // the child's issuer name
        std::string actual;   // the issuer's subject
        bool operator==(const IssuerNameMismatch&) const = default;
    };

    std::variant<PathLengthExceeded, MissingRoot, IssuerNotCa, AuthorityKeyIdMismatch, IssuerNameMismatch> value;

    std::string text() const;
    std::string to_string() const { return text(); }
    bool operator==(const ChainError&) const = default;
};

struct KeyIdError {
    struct EncodeFailed {
        std::string_view element;
        DerError source;
        bool operator==(const EncodeFailed&) const = default;
    };
    struct InvalidKey {
        KeyRecordError source;
        bool operator==(const InvalidKey&) const = default;
    };

    std::variant<EncodeFailed, InvalidKey> value;

    std::string text() const;
    std::string to_string() const { return text(); }
    bool operator==(const KeyIdError&) const = default;
};

struct CertificateError;

// A wrapped CertificateError (never null).
class BoxedCertificateError {
public:
    explicit BoxedCertificateError(CertificateError error);
    const CertificateError& operator*() const { return *error_; }
    const CertificateError* operator->() const { return error_.get(); }
    bool operator==(const BoxedCertificateError& other) const;

private:
    std::shared_ptr<const CertificateError> error_;
};

struct CertificateError {
    enum class Kind : uint8_t {
        GenerationFailed,
        InvalidCertificate,
        EncodeFailed,
        DecodeFailed,
        SignatureFailed,
        KeyIdFailed,
        ChainFailed,
        RequestFailed,
        ExtensionNotFound,
        MissingBuilderArgument,
        NotYetValid,
        Expired,
        WrongPemLabel,
    };

    struct GenerationFailed {
        BoxedCertificateError source;
        bool operator==(const GenerationFailed&) const = default;
    };
    struct InvalidCertificate {
        std::string id; // the subject of the certificate at fault, in text form
        BoxedCertificateError source;
        bool operator==(const InvalidCertificate&) const = default;
    };
    struct EncodeFailed {
        std::string_view element; // "certificate", "tbs certificate"
        DerError source;
        bool operator==(const EncodeFailed&) const = default;
    };
    struct DecodeFailed {
        std::string_view element;
        DerError source;
        bool operator==(const DecodeFailed&) const = default;
    };
    struct SignatureFailed {
        SignatureOpError source;
        bool operator==(const SignatureFailed&) const = default;
    };
    struct KeyIdFailed {
        KeyIdError source;
        bool operator==(const KeyIdFailed&) const = default;
    };
    struct ChainFailed {
        ChainError source;
        bool operator==(const ChainFailed&) const = default;
    };
    struct RequestFailed {
        CertificationRequestError source;
        bool operator==(const RequestFailed&) const = default;
    };
    struct ExtensionNotFound {
        std::string_view name; // "subject key identifier", "authority key identifier", "basic constraints"
        bool operator==(const ExtensionNotFound&) const = default;
    };
    struct MissingBuilderArgument {
        std::string_view arg; // "now", "chain"
        bool operator==(const MissingBuilderArgument&) const = default;
    };
    struct NotYetValid {
        Date not_before;
        Date time; // the date compared with
        bool operator==(const NotYetValid&) const = default;
    };
    struct Expired {
        Date not_after;
        Date time; // the date compared with
        bool operator==(const Expired&) const = default;
    };
    struct WrongPemLabel {
        std::string label;
        bool operator==(const WrongPemLabel&) const = default;
    };

    std::variant<GenerationFailed, InvalidCertificate, EncodeFailed, DecodeFailed, SignatureFailed, KeyIdFailed,
                 ChainFailed, RequestFailed, ExtensionNotFound, MissingBuilderArgument, NotYetValid, Expired,
                 WrongPemLabel>
        value;

    static CertificateError invalid_certificate(std::string id, CertificateError source);
    static CertificateError chain_failed(ChainError source) { return {ChainFailed{std::move(source)}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    std::string text() const;
    std::string to_string() const { return text(); }
    bool operator==(const CertificateError&) const = default;
};

} // namespace pki::x509
