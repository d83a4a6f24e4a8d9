// PKCS #10 certification requests (RFC 2986): built for a subject name and an RSA private key, signed, written
// as DER for the enrolment's PKI request; also read back from DER or PEM ("CERTIFICATE REQUEST").
//
// DER as written:
//   CertificationRequestInfo: SEQUENCE { INTEGER 0, Name, SubjectPublicKeyInfo, [0] attributes as A0 00 }
//   CertificationRequest:     SEQUENCE { CertificationRequestInfo, AlgorithmIdentifier, BIT STRING signature }
// generate signs exactly the DER of the info as it writes it; the signature algorithm identifier has NULL
// parameters and the BIT STRING holds 00 then the signature bytes. The request is not verified here.
// The reader takes only what the writer writes: version 0 and an empty attribute set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pki/asn1/values.h"
#include "pki/der/der_error.h"
#include "pki/result.h"
#include "pki/x509/algorithm_identifier.h"
#include "pki/x509/keys.h"
#include "pki/x509/name.h"
#include "pki/x509/pem.h"
#include "pki/x509/signature_algorithm.h"

namespace pki::x509 {

// Why a request could not be made, written or read. Cases in this order; text() gives the description.
struct CertificationRequestError {
    enum class Kind : uint8_t { EncodeFailed, DecodeFailed, SignatureFailed, WrongPemLabel };
    Kind kind;
    std::string_view element;                   // EncodeFailed, DecodeFailed
    DerError source = DerError::invalid_data(); // EncodeFailed, DecodeFailed
    SignatureOpError signature_error = SignatureOpError::bad_signature(); // SignatureFailed
    std::string label = {};                                               // WrongPemLabel

    static CertificationRequestError encode_failed(std::string_view element, DerError source);
    static CertificationRequestError decode_failed(std::string_view element, DerError source);
    static CertificationRequestError signature_failed(SignatureOpError source);
    static CertificationRequestError wrong_pem_label(std::string label);

    std::string text() const;
    std::string to_string() const { return text(); }
    bool operator==(const CertificationRequestError&) const = default;
};

struct CertificationRequestInfo {
    uint8_t version = 0;
    Name subject;
    SubjectPublicKeyInfo subject_public_key_info;
    // attributes: always the empty set

    // Version 0, the empty attribute set.
    static CertificationRequestInfo make(Name subject, SubjectPublicKeyInfo subject_public_key_info);

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<CertificationRequestInfo, DerError> decode(DerReader& reader);
    bool operator==(const CertificationRequestInfo&) const = default;
};

struct CertificationRequest {
    CertificationRequestInfo certification_request_info;
    AlgorithmIdentifier signature_algorithm;
    BitStringAsn1 signature; // 00, then the signature bytes

    // The request for `subject` with the key's public part, signed with the key.
    static Result<CertificationRequest, CertificationRequestError> generate(Name subject, const PrivateKey& key,
                                                                            SignatureAlgorithm algorithm);
    Result<std::vector<uint8_t>, CertificationRequestError> to_der() const;
    static Result<CertificationRequest, CertificationRequestError> from_der(std::span<const uint8_t> der);
    static Result<CertificationRequest, CertificationRequestError> from_pem(const Pem& pem);

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<CertificationRequest, DerError> decode(DerReader& reader);
    bool operator==(const CertificationRequest&) const = default;
};

} // namespace pki::x509
