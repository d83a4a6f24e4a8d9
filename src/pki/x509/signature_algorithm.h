// The five signature algorithms of the system: RSA with SHA-1 or SHA-2, always RSASSA-PKCS1-v1_5 (RFC 8017
// section 8.2). Each value is one byte, 0 to 4, in this order; callers that keep it as a number use these values.
//
// The operations of the enumeration are in namespace signature_algorithm:
//   value  debug text   JSON name  digest   bytes  X.509 signature algorithm
//   0      "RsaSha1"    "RS1"      SHA-1    20     1.2.840.113549.1.1.5  sha1WithRSAEncryption
//   1      "RsaSha224"  "RS224"    SHA-224  28     1.2.840.113549.1.1.14 sha224WithRSAEncryption
//   2      "RsaSha256"  "RS256"    SHA-256  32     1.2.840.113549.1.1.11 sha256WithRSAEncryption
//   3      "RsaSha384"  "RS384"    SHA-384  48     1.2.840.113549.1.1.12 sha384WithRSAEncryption
//   4      "RsaSha512"  "RS512"    SHA-512  64     1.2.840.113549.1.1.13 sha512WithRSAEncryption
// Signing uses the private key's modulus, exponents and primes without random blinding (the signature of a key
// and message is always the same); verifying takes an RSA SubjectPublicKeyInfo. Elliptic-curve keys can be read
// but never sign or verify here. All functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pki/result.h"

namespace pki::x509 {

struct AlgorithmIdentifier;
struct PrivateKey;
struct SubjectPublicKeyInfo;

enum class SignatureAlgorithm : uint8_t {
    RsaSha1 = 0,
    RsaSha224 = 1,
    RsaSha256 = 2,
    RsaSha384 = 3,
    RsaSha512 = 4,
};

// Why a signature could not be made or checked. Cases in this order; text() gives the description.
struct SignatureOpError {
    enum class Kind : uint8_t {
        RsaFailure,           // the RSA facility refused the key or the operation; detail: its description
        BadSignature,         // verification failed
        UnsupportedAlgorithm, // detail: "elliptic curves" or the dotted text of an unknown signature algorithm
    };
    Kind kind;
    std::string detail;

    static SignatureOpError rsa_failure(std::string context) { return {Kind::RsaFailure, std::move(context)}; }
    static SignatureOpError bad_signature() { return {Kind::BadSignature, {}}; }
    static SignatureOpError unsupported_algorithm(std::string algorithm)
    {
        return {Kind::UnsupportedAlgorithm, std::move(algorithm)};
    }

    std::string text() const;
    std::string to_string() const { return text(); }
    bool operator==(const SignatureOpError&) const = default;
};

namespace signature_algorithm {

// The name matched exactly; another text is the JSON reader's unknown-variant error, naming the five.
Result<SignatureAlgorithm, std::string> from_json_name(std::string_view name);
std::string_view json_name(SignatureAlgorithm algorithm);
std::string_view debug_text(SignatureAlgorithm algorithm);

// By the identifier's OID alone (parameters ignored); another OID is UnsupportedAlgorithm with its dotted text.
Result<SignatureAlgorithm, SignatureOpError> from_algorithm_identifier(const AlgorithmIdentifier& identifier);
// The table's OID with NULL parameters.
AlgorithmIdentifier to_algorithm_identifier(SignatureAlgorithm algorithm);

size_t digest_length(SignatureAlgorithm algorithm);
std::vector<uint8_t> digest(SignatureAlgorithm algorithm, std::span<const uint8_t> message);

// The signature, as many bytes as the key's modulus.
Result<std::vector<uint8_t>, SignatureOpError> sign(SignatureAlgorithm algorithm, std::span<const uint8_t> message,
                                                    const PrivateKey& key);
Result<void, SignatureOpError> verify(SignatureAlgorithm algorithm, const SubjectPublicKeyInfo& key,
                                      std::span<const uint8_t> message, std::span<const uint8_t> signature);

} // namespace signature_algorithm
} // namespace pki::x509
