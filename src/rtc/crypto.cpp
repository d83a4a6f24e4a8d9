/*
 * Computes digests, HMACs, random bytes and Base64 text on top of mbed TLS and the public-key
 * library's codec. The general digests and HMAC choose the algorithm by type at run time, while
 * MD4, MD5 and SHA-1 also have entries on their own context types, generated from one set of
 * templates. A streamed computation runs Init, then Updates, then one Final: a failed Init has
 * already freed the context, a failed Update leaves it to the caller, and Final frees it whether
 * or not it succeeds. Startup and Cleanup keep a counted flag under a lock.
 */
#include "rtc/crypto.h"

#include "pki/x509/base64.h"
#include "utils/log.h"

#include <mbedtls/ripemd160.h>

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace {

// The digest of a type, or null for a type outside the table or not available. MD2 is refused here even when the
// installed mbed TLS carries it: it is broken and this system never offers it.
const mbedtls_md_info_t* DigestInfo(KytDigestType type)
{
    switch (type) {
    case KYT_DIGEST_MD4:
        return mbedtls_md_info_from_type(MBEDTLS_MD_MD4);
    case KYT_DIGEST_MD5:
        return mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
    case KYT_DIGEST_SHA1:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case KYT_DIGEST_SHA224:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA224);
    case KYT_DIGEST_SHA256:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case KYT_DIGEST_SHA384:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case KYT_DIGEST_SHA512:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    case KYT_DIGEST_RIPEMD160:
        return mbedtls_md_info_from_type(MBEDTLS_MD_RIPEMD160);
    default:
        return nullptr;
    }
}

// A null pointer is accepted as long as nothing would be read from it, so empty messages and empty
// HMAC keys pass.
bool ValidInput(const void* data, size_t length)
{
    return data != nullptr || length == 0;
}

// Sets up `context` for the type (with HMAC when hmac) and starts it; on failure the context is freed.
bool StartContext(mbedtls_md_context_t* context, KytDigestType type, bool hmac, const void* key, size_t keyLength)
{
    if (!context)
        return false;
    // Comes before the checks because the failure paths below free the context, which needs it to
    // be in the initialised state.
    mbedtls_md_init(context);
    const mbedtls_md_info_t* info = DigestInfo(type);
    if (!info || (hmac && !ValidInput(key, keyLength))) {
        mbedtls_md_free(context);
        return false;
    }
    int rc = mbedtls_md_setup(context, info, hmac ? 1 : 0);
    if (rc == 0)
        rc = hmac ? mbedtls_md_hmac_starts(context, static_cast<const unsigned char*>(key), keyLength)
                  : mbedtls_md_starts(context);
    if (rc != 0) {
        mbedtls_md_free(context);
        return false;
    }
    return true;
}

// Writes the full digest without knowing the size of out, so the caller must provide
// kyt_Digest_Size bytes, 32 for SHA-256 for example. A context that was initialised but not set
// up, or was already finished, has no md_info: its size is 0 and the call fails.
bool FinishContext(mbedtls_md_context_t* context, uint8_t* out, bool hmac)
{
    if (!context)
        return false;
    bool ok = out != nullptr && mbedtls_md_get_size(context->md_info) > 0 &&
              (hmac ? mbedtls_md_hmac_finish(context, out) : mbedtls_md_finish(context, out)) == 0;
    mbedtls_md_free(context);
    return ok;
}

// The three fixed-digest families share one shape; each is described by its mbed TLS calls and size.
struct Md4Family {
    using Context = mbedtls_md4_context;
    static constexpr size_t kSize = 16;
    static void Init(Context* c) { mbedtls_md4_init(c); }
    static int Starts(Context* c) { return mbedtls_md4_starts_ret(c); }
    static int Update(Context* c, const unsigned char* d, size_t n) { return mbedtls_md4_update_ret(c, d, n); }
    static int Finish(Context* c, unsigned char* out) { return mbedtls_md4_finish_ret(c, out); }
    static void Free(Context* c) { mbedtls_md4_free(c); }
};

struct Md5Family {
    using Context = mbedtls_md5_context;
    static constexpr size_t kSize = 16;
    static void Init(Context* c) { mbedtls_md5_init(c); }
    static int Starts(Context* c) { return mbedtls_md5_starts_ret(c); }
    static int Update(Context* c, const unsigned char* d, size_t n) { return mbedtls_md5_update_ret(c, d, n); }
    static int Finish(Context* c, unsigned char* out) { return mbedtls_md5_finish_ret(c, out); }
    static void Free(Context* c) { mbedtls_md5_free(c); }
};

struct Sha1Family {
    using Context = mbedtls_sha1_context;
    static constexpr size_t kSize = 20;
    static void Init(Context* c) { mbedtls_sha1_init(c); }
    static int Starts(Context* c) { return mbedtls_sha1_starts_ret(c); }
    static int Update(Context* c, const unsigned char* d, size_t n) { return mbedtls_sha1_update_ret(c, d, n); }
    static int Finish(Context* c, unsigned char* out) { return mbedtls_sha1_finish_ret(c, out); }
    static void Free(Context* c) { mbedtls_sha1_free(c); }
};

template <typename F> bool FixedInit(typename F::Context* context)
{
    if (!context)
        return false;
    F::Init(context);
    if (F::Starts(context) != 0) {
        F::Free(context);
        return false;
    }
    return true;
}

template <typename F> bool FixedUpdate(typename F::Context* context, const void* data, size_t length)
{
    if (!context || !ValidInput(data, length))
        return false;
    return F::Update(context, static_cast<const unsigned char*>(data), length) == 0;
}

// The size is tested before finishing, and the context is freed even when the buffer is too small:
// 16 bytes for SHA-1, which needs 20, lose the computation, and it cannot be retried.
template <typename F> bool FixedFinal(typename F::Context* context, uint8_t* out, size_t outSize)
{
    if (!context)
        return false;
    bool ok = out != nullptr && outSize >= F::kSize && F::Finish(context, out) == 0;
    F::Free(context);
    return ok;
}

// Checks the arguments before a context exists, so those failures need no freeing. After that each
// path frees it once: FixedInit on its own failure, the branch after FixedUpdate, or FixedFinal.
template <typename F> bool FixedDigest(const void* data, size_t length, uint8_t* out, size_t outSize)
{
    if (!out || outSize < F::kSize || !ValidInput(data, length))
        return false;
    typename F::Context context;
    if (!FixedInit<F>(&context))
        return false;
    if (!FixedUpdate<F>(&context, data, length)) {
        F::Free(&context);
        return false;
    }
    return FixedFinal<F>(&context, out, outSize);
}

// Guards the count and the flag below, which have to change together.
std::mutex g_startupLock;
int32_t g_startupCount = 0;
bool g_initialised = false;

// The codec is the public-key library's (strict, padding as each form wants it); these entries add the buffer
// protocol of the header and the limits of an int-sized answer.
int CopyOut(const std::string& text, char* buffer, size_t needed)
{
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<int>(needed);
}

// With a null buffer it returns the size to allocate, zero byte included; otherwise it writes the
// text and returns the same number.
int Base64Encode(const void* data, size_t length, char* buffer, size_t size, bool url)
{
    if (!ValidInput(data, length))
        return -1;
    const size_t whole = length / 3;
    const size_t rest = length % 3;
    // Tested before the multiplication. The 5 leaves room for a last group of 4 and the zero byte,
    // so the largest accepted whole, 536870910, gives at most 2147483645.
    if (whole > (static_cast<size_t>(INT_MAX) - 5) / 4)
        return -1;
    // For 5 bytes whole is 1 and rest is 2: the padded form takes 4 + 4 = 8 characters, the URL
    // form 4 + 3 = 7, as it has no padding.
    const size_t chars = whole * 4 + (rest == 0 ? 0 : (url ? rest + 1 : 4));
    const size_t needed = chars + 1;
    if (!buffer)
        return static_cast<int>(needed);
    if (size < needed)
        return -1;
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), length);
    return CopyOut(url ? pki::x509::base64url_encode(bytes) : pki::x509::base64_encode(bytes), buffer, needed);
}

} // namespace

size_t kyt_Digest_Size(KytDigestType type)
{
    const mbedtls_md_info_t* info = DigestInfo(type);
    return info ? mbedtls_md_get_size(info) : 0;
}

bool kyt_Digest(KytDigestType type, const void* data, size_t length, uint8_t* out)
{
    if (!out || !ValidInput(data, length))
        return false;
    mbedtls_md_context_t context;
    if (!kyt_Digest_Init(&context, type))
        return false;
    if (!kyt_Digest_Update(&context, data, length)) {
        mbedtls_md_free(&context);
        return false;
    }
    return FinishContext(&context, out, false);
}

bool kyt_Digest_Init(mbedtls_md_context_t* context, KytDigestType type)
{
    return StartContext(context, type, false, nullptr, 0);
}

bool kyt_Digest_Update(mbedtls_md_context_t* context, const void* data, size_t length)
{
    if (!context || !ValidInput(data, length))
        return false;
    return mbedtls_md_update(context, static_cast<const unsigned char*>(data), length) == 0;
}

// FinishContext cannot see the size, so it is tested here; too small a buffer ends the computation
// and frees the context. A context without md_info skips the test and fails in FinishContext.
bool kyt_Digest_Final(mbedtls_md_context_t* context, uint8_t* out, size_t size)
{
    if (context && context->md_info && size < mbedtls_md_get_size(context->md_info)) {
        mbedtls_md_free(context);
        return false;
    }
    return FinishContext(context, out, false);
}

bool kyt_HMAC(KytDigestType type, const void* key, size_t keyLength, const void* data, size_t length, uint8_t* out)
{
    if (!out || !ValidInput(data, length))
        return false;
    mbedtls_md_context_t context;
    if (!kyt_HMAC_Init(&context, type, key, keyLength))
        return false;
    if (!kyt_HMAC_Update(&context, data, length)) {
        mbedtls_md_free(&context);
        return false;
    }
    return kyt_HMAC_Final(&context, out);
}

bool kyt_HMAC_Init(mbedtls_md_context_t* context, KytDigestType type, const void* key, size_t keyLength)
{
    return StartContext(context, type, true, key, keyLength);
}

// The context must come from kyt_HMAC_Init: one from kyt_Digest_Init has no HMAC pads and mbed TLS
// refuses it.
bool kyt_HMAC_Update(mbedtls_md_context_t* context, const void* data, size_t length)
{
    if (!context || !ValidInput(data, length))
        return false;
    return mbedtls_md_hmac_update(context, static_cast<const unsigned char*>(data), length) == 0;
}

bool kyt_HMAC_Final(mbedtls_md_context_t* context, uint8_t* out)
{
    return FinishContext(context, out, true);
}

// Unlike kyt_Digest, this and its MD5 and SHA-1 siblings are told the room in out and fail when it
// is short.
bool kyt_MD4(const void* data, size_t length, uint8_t* out, size_t outSize)
{
    return FixedDigest<Md4Family>(data, length, out, outSize);
}

bool kyt_MD5(const void* data, size_t length, uint8_t* out, size_t outSize)
{
    return FixedDigest<Md5Family>(data, length, out, outSize);
}

bool kyt_SHA1(const void* data, size_t length, uint8_t* out, size_t outSize)
{
    return FixedDigest<Sha1Family>(data, length, out, outSize);
}

bool kyt_MD4_Init(mbedtls_md4_context* context)
{
    return FixedInit<Md4Family>(context);
}

bool kyt_MD5_Init(mbedtls_md5_context* context)
{
    return FixedInit<Md5Family>(context);
}

bool kyt_SHA1_Init(mbedtls_sha1_context* context)
{
    return FixedInit<Sha1Family>(context);
}

bool kyt_MD4_Update(mbedtls_md4_context* context, const void* data, size_t length)
{
    return FixedUpdate<Md4Family>(context, data, length);
}

bool kyt_MD5_Update(mbedtls_md5_context* context, const void* data, size_t length)
{
    return FixedUpdate<Md5Family>(context, data, length);
}

bool kyt_SHA1_Update(mbedtls_sha1_context* context, const void* data, size_t length)
{
    return FixedUpdate<Sha1Family>(context, data, length);
}

bool kyt_MD4_Final(mbedtls_md4_context* context, uint8_t* out, size_t outSize)
{
    return FixedFinal<Md4Family>(context, out, outSize);
}

bool kyt_MD5_Final(mbedtls_md5_context* context, uint8_t* out, size_t outSize)
{
    return FixedFinal<Md5Family>(context, out, outSize);
}

bool kyt_SHA1_Final(mbedtls_sha1_context* context, uint8_t* out, size_t outSize)
{
    return FixedFinal<Sha1Family>(context, out, outSize);
}

// Has the shape of mbed TLS's random callback, where 0 means success and other values are errors,
// so it can be passed where the library asks for a generator.
int mbedtls_f_rng(void* context, unsigned char* out, size_t length)
{
    (void)context;
    if (!out && length > 0) {
        KYT_LOG_E("tolvern", "entropy source failure!");
        return KYT_CRYPTO_ERR_ENTROPY_SOURCE_FAILED;
    }
    size_t done = 0;
    // getrandom may deliver less than asked: for 600 bytes with 256 delivered, the next call asks
    // for 344 at out + 256. A length of 0 never enters the loop.
    while (done < length) {
        const ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            KYT_LOG_E("tolvern", "entropy source failure!");
            return KYT_CRYPTO_ERR_ENTROPY_SOURCE_FAILED;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

bool KytCrypto_Startup()
{
    std::lock_guard<std::mutex> lock(g_startupLock);
    // Stops at the maximum because a signed overflow is undefined behaviour.
    if (g_startupCount < INT32_MAX)
        ++g_startupCount;
    g_initialised = true;
    return true;
}

// The result tells whether the flag is still set, not whether the call worked: after two Startups
// the first Cleanup gives true and the second false. Extra calls leave the count at 0.
bool KytCrypto_Cleanup()
{
    std::lock_guard<std::mutex> lock(g_startupLock);
    if (g_startupCount > 0)
        --g_startupCount;
    if (g_startupCount == 0)
        g_initialised = false;
    return g_initialised;
}

int KytBase64_Encode(const void* data, size_t length, char* buffer, size_t size)
{
    return Base64Encode(data, length, buffer, size, false);
}

int KytBase64_EncodeUrl(const void* data, size_t length, char* buffer, size_t size)
{
    return Base64Encode(data, length, buffer, size, true);
}

// The returned number includes the zero byte, so a caller subtracts 1 to get the data length: 4
// decoded bytes give 5.
int KytBase64_DecodeUrl(const char* text, size_t length, uint8_t* buffer, size_t size)
{
    if (!ValidInput(text, length))
        return -1;
    // Padding is optional; when present it closes a group of four and is at most two characters.
    size_t chars = length;
    // At most two characters are taken off; a third padding sign stays among the digits and is
    // refused below.
    while (chars > 0 && length - chars < 2 && text[chars - 1] == '=')
        --chars;
    // With padding the total has to be a multiple of 4: QQ== passes with chars 2, while QQ= fails.
    if (chars != length && length % 4 != 0)
        return -1;
    // One digit left over carries 6 bits, too few for a byte.
    const size_t rest = chars % 4;
    if (rest == 1)
        return -1;
    // Two extra digits give 1 byte and three give 2, so 7 digits make 3 + 2 = 5 bytes.
    const size_t bytes = chars / 4 * 3 + (rest == 0 ? 0 : rest - 1);
    if (bytes > static_cast<size_t>(INT_MAX) - 1)
        return -1;
    const size_t needed = bytes + 1;
    // The digits alone (the padding was checked above); any character outside the alphabet fails here.
    auto decoded = pki::x509::base64url_decode(std::string_view(text, chars));
    if (!decoded)
        return -1;
    // Comes after decoding, so a size query also rejects malformed text.
    if (!buffer)
        return static_cast<int>(needed);
    if (size < needed)
        return -1;
    // An empty result may have a null data pointer, which memcpy must not get even for 0 bytes.
    if (!decoded->empty())
        std::memcpy(buffer, decoded->data(), decoded->size());
    buffer[decoded->size()] = 0;
    return static_cast<int>(needed);
}
