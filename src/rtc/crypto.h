// Message digests and HMAC over mbed TLS with one numbering of digest types, the random-byte callback handed to
// mbed TLS, the crypto module's start-up count, and base64 (standard with padding, URL-safe without).
#pragma once

#include <mbedtls/md.h>
#include <mbedtls/md4.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

#include <cstddef>
#include <cstdint>

// The digest numbering of kyt_Digest and kyt_HMAC (mbed TLS's own numbering). MD2 is never available.
enum KytDigestType : int {
    KYT_DIGEST_NONE = 0,
    KYT_DIGEST_MD2 = 1,
    KYT_DIGEST_MD4 = 2,
    KYT_DIGEST_MD5 = 3,
    KYT_DIGEST_SHA1 = 4,
    KYT_DIGEST_SHA224 = 5,
    KYT_DIGEST_SHA256 = 6,
    KYT_DIGEST_SHA384 = 7,
    KYT_DIGEST_SHA512 = 8,
    KYT_DIGEST_RIPEMD160 = 9,
};

// mbed TLS's "entropy source failed" code, returned by mbedtls_f_rng.
constexpr int KYT_CRYPTO_ERR_ENTROPY_SOURCE_FAILED = -0x3C;

// Digest size in bytes of the type; 0 for a type that is not available.
size_t kyt_Digest_Size(KytDigestType type);

// All digest functions return true on success. `out` must hold the digest size of the type.
bool kyt_Digest(KytDigestType type, const void* data, size_t length, uint8_t* out);
// Streaming digest on a caller-owned context; Final finishes and frees it (a failed Init frees it too).
bool kyt_Digest_Init(mbedtls_md_context_t* context, KytDigestType type);
bool kyt_Digest_Update(mbedtls_md_context_t* context, const void* data, size_t length);
// Fails (and still frees the context) when `size` is below the digest size.
bool kyt_Digest_Final(mbedtls_md_context_t* context, uint8_t* out, size_t size);

bool kyt_HMAC(KytDigestType type, const void* key, size_t keyLength, const void* data, size_t length, uint8_t* out);
bool kyt_HMAC_Init(mbedtls_md_context_t* context, KytDigestType type, const void* key, size_t keyLength);
bool kyt_HMAC_Update(mbedtls_md_context_t* context, const void* data, size_t length);
bool kyt_HMAC_Final(mbedtls_md_context_t* context, uint8_t* out);

// One-shot fixed digests; false when outSize is below 16 (MD4, MD5) or 20 (SHA-1).
bool kyt_MD4(const void* data, size_t length, uint8_t* out, size_t outSize);
bool kyt_MD5(const void* data, size_t length, uint8_t* out, size_t outSize);
bool kyt_SHA1(const void* data, size_t length, uint8_t* out, size_t outSize);

bool kyt_MD4_Init(mbedtls_md4_context* context);
bool kyt_MD5_Init(mbedtls_md5_context* context);
bool kyt_SHA1_Init(mbedtls_sha1_context* context);
bool kyt_MD4_Update(mbedtls_md4_context* context, const void* data, size_t length);
bool kyt_MD5_Update(mbedtls_md5_context* context, const void* data, size_t length);
bool kyt_SHA1_Update(mbedtls_sha1_context* context, const void* data, size_t length);
// Finish and free the context; false when outSize is below the digest size.
bool kyt_MD4_Final(mbedtls_md4_context* context, uint8_t* out, size_t outSize);
bool kyt_MD5_Final(mbedtls_md5_context* context, uint8_t* out, size_t outSize);
bool kyt_SHA1_Final(mbedtls_sha1_context* context, uint8_t* out, size_t outSize);

// The random callback in mbed TLS's form (context unused): fills `out` from the system's random source (getrandom);
// 0, or KYT_CRYPTO_ERR_ENTROPY_SOURCE_FAILED after logging "entropy source failure!".
int mbedtls_f_rng(void* context, unsigned char* out, size_t length);

// Adds one to the process-wide start-up count; true.
bool KytCrypto_Startup();
// Takes one off the count (never below 0); true while starts remain.
bool KytCrypto_Cleanup();

// Base64. Without a buffer: the size needed including the terminating zero. With a buffer of at least that size:
// writes the result and its zero and returns that size. With a smaller buffer: -1.
int KytBase64_Encode(const void* data, size_t length, char* buffer, size_t size);
int KytBase64_EncodeUrl(const void* data, size_t length, char* buffer, size_t size);
// Decodes URL-safe base64 (padding optional) into the bytes followed by a zero byte; -1 for invalid text.
int KytBase64_DecodeUrl(const char* text, size_t length, uint8_t* buffer, size_t size);
