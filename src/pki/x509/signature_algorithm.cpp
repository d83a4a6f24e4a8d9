/*
 * Maps a signature algorithm to its names, digest and X.509 identifiers through one constant
 * table, and signs or verifies messages with it. Lookups by value index the table; lookups by JSON
 * name or OID scan it. Signing and verifying hash the whole message with the row's digest, turn
 * the key's integers into big-endian bytes and hand both to the RSA functions, whose text errors
 * are wrapped in SignatureOpError.
 */
#include "pki/x509/signature_algorithm.h"

#include "pki/x509/algorithm_identifier.h"
#include "pki/x509/keys.h"
#include "pki/x509/oids.h"
#include "pki/x509/rsa.h"

namespace pki::x509 {

std::string SignatureOpError::text() const
{
    switch (kind) {
    case Kind::RsaFailure:
        return "RSA error: " + detail;
    case Kind::BadSignature:
        return "invalid signature";
    case Kind::UnsupportedAlgorithm:
        return "unsupported algorithm: " + detail;
    }
    return {};
}

namespace signature_algorithm {
namespace {

// One algorithm's facts. The two function pointers build the OID or identifier when called, so the
// table itself holds no such objects.
struct Row {
    SignatureAlgorithm algorithm;
    std::string_view debug;
    std::string_view json;
    DigestAlgorithm digest;
    ObjectIdentifier (*oid)();
    AlgorithmIdentifier (*identifier)();
};

// Rows must stand in the order of the enumeration's numbers, because row_of uses the value as the
// index: RsaSha384 is 3 and finds the fourth row. A row out of place would pair an algorithm with
// another's digest and OID.
const Row kRows[] = {
    {SignatureAlgorithm::RsaSha1, "RsaSha1", "RS1", DigestAlgorithm::Sha1, oids::sha1_with_rsa_encryption,
     AlgorithmIdentifier::new_sha1_with_rsa_encryption},
    {SignatureAlgorithm::RsaSha224, "RsaSha224", "RS224", DigestAlgorithm::Sha224, oids::sha224_with_rsa_encryption,
     AlgorithmIdentifier::new_sha224_with_rsa_encryption},
    {SignatureAlgorithm::RsaSha256, "RsaSha256", "RS256", DigestAlgorithm::Sha256, oids::sha256_with_rsa_encryption,
     AlgorithmIdentifier::new_sha256_with_rsa_encryption},
    {SignatureAlgorithm::RsaSha384, "RsaSha384", "RS384", DigestAlgorithm::Sha384, oids::sha384_with_rsa_encryption,
     AlgorithmIdentifier::new_sha384_with_rsa_encryption},
    {SignatureAlgorithm::RsaSha512, "RsaSha512", "RS512", DigestAlgorithm::Sha512, oids::sha512_with_rsa_encryption,
     AlgorithmIdentifier::new_sha512_with_rsa_encryption},
};

// Values outside 0..4 (a byte from outside cast to the enumeration) fall back on the first row rather than read
// past the table.
const Row& row_of(SignatureAlgorithm algorithm)
{
    const auto index = static_cast<size_t>(algorithm);
    return kRows[index < std::size(kRows) ? index : 0];
}

} // namespace

Result<SignatureAlgorithm, std::string> from_json_name(std::string_view name)
{
    for (const Row& row : kRows) {
        // The comparison is case-sensitive, so "rs256" is refused.
        if (row.json == name)
            return row.algorithm;
    }
    std::string expected;
    // The separator depends on whether the text is still empty: the first pass adds `RS1` alone,
    // the second adds a comma before `RS224`, so no comma leads or trails.
    for (const Row& row : kRows)
        expected += (expected.empty() ? "`" : ", `") + std::string(row.json) + "`";
    return Err{"unknown variant `" + std::string(name) + "`, expected one of " + expected};
}

std::string_view json_name(SignatureAlgorithm algorithm)
{
    return row_of(algorithm).json;
}

std::string_view debug_text(SignatureAlgorithm algorithm)
{
    return row_of(algorithm).debug;
}

Result<SignatureAlgorithm, SignatureOpError> from_algorithm_identifier(const AlgorithmIdentifier& identifier)
{
    for (const Row& row : kRows) {
        if (identifier.algorithm == row.oid())
            return row.algorithm;
    }
    return Err{SignatureOpError::unsupported_algorithm(identifier.algorithm.to_dotted_string())};
}

AlgorithmIdentifier to_algorithm_identifier(SignatureAlgorithm algorithm)
{
    return row_of(algorithm).identifier();
}

size_t digest_length(SignatureAlgorithm algorithm)
{
    return x509::digest_length(row_of(algorithm).digest);
}

std::vector<uint8_t> digest(SignatureAlgorithm algorithm, std::span<const uint8_t> message)
{
    return x509::digest(row_of(algorithm).digest, message);
}

Result<std::vector<uint8_t>, SignatureOpError> sign(SignatureAlgorithm algorithm, std::span<const uint8_t> message,
                                                    const PrivateKey& key)
{
    const RSAPrivateKey& rsa = key.rsa();
    // The components passed on are spans that own nothing, so these vectors must hold the bytes
    // until the signing call returns.
    const std::vector<uint8_t> n = rsa.modulus().as_unsigned_bytes_be();
    const std::vector<uint8_t> e = rsa.public_exponent().as_unsigned_bytes_be();
    const std::vector<uint8_t> d = rsa.private_exponent().as_unsigned_bytes_be();
    const std::vector<uint8_t> p = rsa.primes().first.as_unsigned_bytes_be();
    const std::vector<uint8_t> q = rsa.primes().second.as_unsigned_bytes_be();
    const DigestAlgorithm digest_algorithm = row_of(algorithm).digest;
    auto signature = rsa_pkcs1_v15_sign({n, e, d, p, q}, digest_algorithm, x509::digest(digest_algorithm, message));
    if (!signature)
        return Err{SignatureOpError::rsa_failure(std::move(signature).error())};
    return std::move(signature).value();
}

Result<void, SignatureOpError> verify(SignatureAlgorithm algorithm, const SubjectPublicKeyInfo& key,
                                      std::span<const uint8_t> message, std::span<const uint8_t> signature)
{
    // The key type decides before any hashing: a key that is not RSA is reported as unsupported,
    // whatever the algorithm.
    const auto* rsa = std::get_if<SubjectPublicKey::Rsa>(&key.subject_public_key.value);
    if (!rsa)
        return Err{SignatureOpError::unsupported_algorithm("elliptic curves")};
    const std::vector<uint8_t> n = rsa->key.modulus.as_unsigned_bytes_be();
    const std::vector<uint8_t> e = rsa->key.public_exponent.as_unsigned_bytes_be();
    const DigestAlgorithm digest_algorithm = row_of(algorithm).digest;
    auto verified = rsa_pkcs1_v15_verify({n, e}, digest_algorithm, x509::digest(digest_algorithm, message), signature);
    // An error here means the key was refused, while a successful result holding false means the
    // signature does not match. The error must be tested first, since only a successful result has
    // a value to read.
    if (!verified)
        return Err{SignatureOpError::rsa_failure(std::move(verified).error())};
    if (!*verified)
        return Err{SignatureOpError::bad_signature()};
    return {};
}

} // namespace signature_algorithm
} // namespace pki::x509
