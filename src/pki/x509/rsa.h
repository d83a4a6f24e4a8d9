// Message digests and RSASSA-PKCS1-v1_5 (RFC 8017 section 8.2) over mbed TLS, for the signature code.
//
// Keys come as their components, each an unsigned big-endian magnitude (no sign byte needed; leading zero bytes
// are allowed). Signing builds the private key from the modulus, public exponent, private exponent and the two
// primes, and applies it without random blinding: the scheme is deterministic, so the same key and digest always
// give the same signature, and the library needs no random source. Each call uses fresh mbed TLS objects, so the
// functions may run on any number of threads at once.
//
// Failures are mbed TLS's own descriptions of its error codes (for example "RSA - Bad input parameters to
// function"). Verification answers false for a signature that does not match, and an error only when the public
// key itself is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pki/result.h"

namespace pki::x509 {

enum class DigestAlgorithm : uint8_t { Sha1, Sha224, Sha256, Sha384, Sha512 };

// 20, 28, 32, 48 or 64.
size_t digest_length(DigestAlgorithm algorithm);
std::vector<uint8_t> digest(DigestAlgorithm algorithm, std::span<const uint8_t> message);

struct RsaPrivateComponents {
    std::span<const uint8_t> modulus;
    std::span<const uint8_t> public_exponent;
    std::span<const uint8_t> private_exponent;
    std::span<const uint8_t> prime1;
    std::span<const uint8_t> prime2;
};

struct RsaPublicComponents {
    std::span<const uint8_t> modulus;
    std::span<const uint8_t> public_exponent;
};

// The signature of `message_digest` (which must be digest_length(algorithm) bytes), as many bytes as the modulus.
Result<std::vector<uint8_t>, std::string> rsa_pkcs1_v15_sign(const RsaPrivateComponents& key, DigestAlgorithm algorithm,
                                                             std::span<const uint8_t> message_digest);

// Whether `signature` is the key's signature of `message_digest`; an error when the key is refused.
Result<bool, std::string> rsa_pkcs1_v15_verify(const RsaPublicComponents& key, DigestAlgorithm algorithm,
                                               std::span<const uint8_t> message_digest,
                                               std::span<const uint8_t> signature);

// mbed TLS's description of one of its error codes.
std::string mbedtls_error_text(int code);

} // namespace pki::x509
