/*
 * Hashes messages and makes or checks RSA PKCS#1 v1.5 signatures by calling mbed TLS. Signing and
 * verifying share one path: refuse absent key components, import the raw bytes into a fresh
 * context, let the library complete and check the key, and only then run the RSA operation. Both
 * take a digest already computed, so the caller hashes first and must name the same algorithm in
 * both steps.
 */
#include "pki/x509/rsa.h"

#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include <initializer_list>

namespace pki::x509 {
namespace {

// Must stay in step with digest_length: the hash call writes as many bytes as this type produces
// into a buffer sized by that function, so a mismatched pair could write past its end.
mbedtls_md_type_t md_type(DigestAlgorithm algorithm)
{
    switch (algorithm) {
    case DigestAlgorithm::Sha1:
        return MBEDTLS_MD_SHA1;
    case DigestAlgorithm::Sha224:
        return MBEDTLS_MD_SHA224;
    case DigestAlgorithm::Sha256:
        return MBEDTLS_MD_SHA256;
    case DigestAlgorithm::Sha384:
        return MBEDTLS_MD_SHA384;
    case DigestAlgorithm::Sha512:
        return MBEDTLS_MD_SHA512;
    }
    return MBEDTLS_MD_NONE;
}

// Ties the mbed TLS context to a scope, so each early return frees the key numbers. A copied
// context would share those heap-held numbers and free them twice. The padding mode set here makes
// the generic pkcs1 calls use v1.5.
class RsaContext {
public:
    RsaContext() { mbedtls_rsa_init(&ctx_, MBEDTLS_RSA_PKCS_V15, 0); }
    ~RsaContext() { mbedtls_rsa_free(&ctx_); }
    RsaContext(const RsaContext&) = delete;
    RsaContext& operator=(const RsaContext&) = delete;
    mbedtls_rsa_context* get() { return &ctx_; }

private:
    mbedtls_rsa_context ctx_;
};

// mbed TLS takes a zero component for one it should derive from the others; here every component must be given.
bool all_given(std::initializer_list<std::span<const uint8_t>> parts)
{
    for (std::span<const uint8_t> part : parts) {
        // An empty part keeps this true and so counts as absent, just like {0, 0}; {0, 1} clears
        // it at the second byte and passes.
        bool zero = true;
        for (uint8_t b : part)
            zero = zero && b == 0;
        if (zero)
            return false;
    }
    return true;
}

Result<void, std::string> check_digest(DigestAlgorithm algorithm, std::span<const uint8_t> message_digest)
{
    if (message_digest.size() != digest_length(algorithm))
        return Err{mbedtls_error_text(MBEDTLS_ERR_RSA_BAD_INPUT_DATA)};
    return {};
}

} // namespace

size_t digest_length(DigestAlgorithm algorithm)
{
    switch (algorithm) {
    case DigestAlgorithm::Sha1:
        return 20;
    case DigestAlgorithm::Sha224:
        return 28;
    case DigestAlgorithm::Sha256:
        return 32;
    case DigestAlgorithm::Sha384:
        return 48;
    case DigestAlgorithm::Sha512:
        return 64;
    }
    return 0;
}

std::vector<uint8_t> digest(DigestAlgorithm algorithm, std::span<const uint8_t> message)
{
    std::vector<uint8_t> out(digest_length(algorithm));
    // Cannot fail for a digest mbed TLS is built with; all five are part of its default build.
    mbedtls_md(mbedtls_md_info_from_type(md_type(algorithm)), message.data(), message.size(), out.data());
    return out;
}

std::string mbedtls_error_text(int code)
{
    char text[256] = {};
    mbedtls_strerror(code, text, sizeof text);
    return text;
}

Result<std::vector<uint8_t>, std::string> rsa_pkcs1_v15_sign(const RsaPrivateComponents& key, DigestAlgorithm algorithm,
                                                             std::span<const uint8_t> message_digest)
{
    if (auto checked = check_digest(algorithm, message_digest); !checked)
        return Err{std::move(checked).error()};
    if (!all_given({key.modulus, key.public_exponent, key.private_exponent, key.prime1, key.prime2}))
        return Err{mbedtls_error_text(MBEDTLS_ERR_RSA_BAD_INPUT_DATA)};
    RsaContext rsa;
    int ret = mbedtls_rsa_import_raw(rsa.get(), key.modulus.data(), key.modulus.size(), key.prime1.data(),
                                     key.prime1.size(), key.prime2.data(), key.prime2.size(),
                                     key.private_exponent.data(), key.private_exponent.size(),
                                     key.public_exponent.data(), key.public_exponent.size());
    // Completion must come before the public check, which tests the modulus and exponent in the
    // finished context. The first nonzero code skips the later steps and becomes the error.
    if (ret == 0)
        ret = mbedtls_rsa_complete(rsa.get());
    if (ret == 0)
        ret = mbedtls_rsa_check_pubkey(rsa.get());
    if (ret != 0)
        return Err{mbedtls_error_text(ret)};
    // Leading zero bytes of the modulus do not count: 257 bytes starting with one zero byte give a
    // 256-byte signature. The signing call takes no buffer size and relies on this length.
    std::vector<uint8_t> signature(mbedtls_rsa_get_len(rsa.get()));
    // No random generator: no blinding. The private operation checks its result with the public key, so an
    // inconsistent key is refused rather than giving a wrong signature.
    ret = mbedtls_rsa_pkcs1_sign(rsa.get(), nullptr, nullptr, MBEDTLS_RSA_PRIVATE, md_type(algorithm),
                                 static_cast<unsigned int>(message_digest.size()), message_digest.data(),
                                 signature.data());
    if (ret != 0)
        return Err{mbedtls_error_text(ret)};
    return signature;
}

Result<bool, std::string> rsa_pkcs1_v15_verify(const RsaPublicComponents& key, DigestAlgorithm algorithm,
                                               std::span<const uint8_t> message_digest,
                                               std::span<const uint8_t> signature)
{
    if (!all_given({key.modulus, key.public_exponent}))
        return Err{mbedtls_error_text(MBEDTLS_ERR_RSA_BAD_INPUT_DATA)};
    RsaContext rsa;
    int ret = mbedtls_rsa_import_raw(rsa.get(), key.modulus.data(), key.modulus.size(), nullptr, 0, nullptr, 0,
                                     nullptr, 0, key.public_exponent.data(), key.public_exponent.size());
    if (ret == 0)
        ret = mbedtls_rsa_complete(rsa.get());
    if (ret == 0)
        ret = mbedtls_rsa_check_pubkey(rsa.get());
    if (ret != 0)
        return Err{mbedtls_error_text(ret)};
    // Tested after the key, so a refused key is an error even when the signature also has the
    // wrong size. The verify call takes no signature length and reads as many bytes as the modulus
    // has, so a shorter buffer must not reach it; with a 2048-bit key, any size but 256 answers
    // false.
    if (message_digest.size() != digest_length(algorithm) || signature.size() != mbedtls_rsa_get_len(rsa.get()))
        return false;
    ret = mbedtls_rsa_pkcs1_verify(rsa.get(), nullptr, nullptr, MBEDTLS_RSA_PUBLIC, md_type(algorithm),
                                   static_cast<unsigned int>(message_digest.size()), message_digest.data(),
                                   signature.data());
    // Every nonzero code from this step counts as a mismatch, whatever its cause.
    return ret == 0;
}

} // namespace pki::x509
