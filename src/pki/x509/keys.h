// RSA key records and the keys read from PEM: SubjectPublicKeyInfo (X.509), RSAPublicKey and RSAPrivateKey
// (PKCS #1), PrivateKeyInfo (PKCS #8), with their DER layouts, readers and writers.
//
// PrivateKey::from_pem takes "PRIVATE KEY" (PKCS #8) and "RSA PRIVATE KEY" (PKCS #1, turned into a PrivateKeyInfo
// with rsaEncryption and NULL parameters); PublicKey::from_pem takes "PUBLIC KEY" (SubjectPublicKeyInfo) and
// "RSA PUBLIC KEY" (PKCS #1). Labels are compared exactly; another label is WrongPemLabel.
//
// Readers keep every INTEGER's content bytes as read, so a key re-encodes to its input. Their failures are
// DerError Messages ("invalid value: [PrivateKeyInfo] ..., expected ..." or "invalid length N, expected ...").
// An RSAPrivateKey must hold the nine INTEGERs of a two-prime PKCS #1 key, the first (the version) 0: the signing
// code reads the modulus, exponents and primes from it, so a shorter or multi-prime key is refused when read.
// A PKCS #8 key must be an rsaEncryption key of version 0; trailing optional PKCS #8 elements are not read.
// An elliptic-curve SubjectPublicKeyInfo is read (its key bits kept as they are) but cannot sign or verify here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pki/asn1/values.h"
#include "pki/der/der_error.h"
#include "pki/result.h"
#include "pki/x509/algorithm_identifier.h"
#include "pki/x509/pem.h"

namespace pki::x509 {

// Why a key could not be read or written. Cases in this order; text() gives the description.
struct KeyRecordError {
    enum class Kind : uint8_t { EncodeFailed, DecodeFailed, RsaFailure, WrongPemLabel };
    Kind kind;
    std::string_view element; // EncodeFailed, DecodeFailed: the record ("private key info (pkcs8)", ...)
    DerError source = DerError::invalid_data(); // EncodeFailed, DecodeFailed
    std::string detail;                        // RsaFailure: the RSA facility's description; WrongPemLabel: the label

    static KeyRecordError encode_failed(std::string_view element, DerError source);
    static KeyRecordError decode_failed(std::string_view element, DerError source);
    static KeyRecordError rsa_failure(std::string context);
    static KeyRecordError wrong_pem_label(std::string label);

    std::string text() const;
    std::string to_string() const { return text(); }
    bool operator==(const KeyRecordError&) const = default;
};

// PKCS #1: SEQUENCE { INTEGER modulus, INTEGER publicExponent }.
struct RSAPublicKey {
    IntegerAsn1 modulus;
    IntegerAsn1 public_exponent;

    static Result<RSAPublicKey, DerError> from_der(std::span<const uint8_t> der);
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<RSAPublicKey, DerError> decode(DerReader& reader);
    bool operator==(const RSAPublicKey&) const = default;
};

// The key of a SubjectPublicKeyInfo: RSA (BIT STRING holding 00 and the RSAPublicKey's DER) or an elliptic-curve
// key (the BIT STRING's content, unused-bits byte first, unchanged).
struct SubjectPublicKey {
    struct Rsa {
        RSAPublicKey key;
        bool operator==(const Rsa&) const = default;
    };
    struct Ec {
        BitStringAsn1 key;
        bool operator==(const Ec&) const = default;
    };
    std::variant<Rsa, Ec> value;

    bool operator==(const SubjectPublicKey&) const = default;
};

// X.509: SEQUENCE { AlgorithmIdentifier, BIT STRING }.
struct SubjectPublicKeyInfo {
    AlgorithmIdentifier algorithm;
    SubjectPublicKey subject_public_key;

    // rsaEncryption with NULL parameters and the RSA key of these components.
    static SubjectPublicKeyInfo from_rsa_components(IntegerAsn1 modulus, IntegerAsn1 public_exponent);
    static Result<SubjectPublicKeyInfo, DerError> from_der(std::span<const uint8_t> der);
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<SubjectPublicKeyInfo, DerError> decode(DerReader& reader);
    bool operator==(const SubjectPublicKeyInfo&) const = default;
};

// PKCS #1: SEQUENCE OF INTEGER, in the order version, modulus, publicExponent, privateExponent, prime1, prime2,
// exponent1, exponent2, coefficient.
struct RSAPrivateKey {
    std::vector<IntegerAsn1> integers;

    // The elements by position; a key built with fewer elements gives an empty INTEGER (the number 0, which the
    // RSA facility refuses).
    const IntegerAsn1& modulus() const { return element(1); }
    const IntegerAsn1& public_exponent() const { return element(2); }
    const IntegerAsn1& private_exponent() const { return element(3); }
    std::pair<const IntegerAsn1&, const IntegerAsn1&> primes() const { return {element(4), element(5)}; }
    const IntegerAsn1& element(size_t index) const;

    static Result<RSAPrivateKey, DerError> from_der(std::span<const uint8_t> der);
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<RSAPrivateKey, DerError> decode(DerReader& reader);
    bool operator==(const RSAPrivateKey&) const = default;
};

// PKCS #8: SEQUENCE { INTEGER version, AlgorithmIdentifier, OCTET STRING holding the RSAPrivateKey's DER }.
struct PrivateKeyInfo {
    uint8_t version = 0;
    AlgorithmIdentifier private_key_algorithm;
    RSAPrivateKey private_key;

    static Result<PrivateKeyInfo, DerError> from_der(std::span<const uint8_t> der);
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<PrivateKeyInfo, DerError> decode(DerReader& reader);
    bool operator==(const PrivateKeyInfo&) const = default;
};

struct PrivateKey {
    PrivateKeyInfo info;

    static Result<PrivateKey, KeyRecordError> from_pem(const Pem& pem);
    // rsaEncryption with NULL parameters, the modulus and public exponent copied byte for byte.
    SubjectPublicKeyInfo to_public_key() const;
    const RSAPrivateKey& rsa() const { return info.private_key; }
    bool operator==(const PrivateKey&) const = default;
};

struct PublicKey {
    SubjectPublicKeyInfo info;

    static Result<PublicKey, KeyRecordError> from_pem(const Pem& pem);
    bool operator==(const PublicKey&) const = default;
};

} // namespace pki::x509
