/*
 * Makes and checks compact signed tokens held in a KytJwt. On the making side the caller sets
 * header and payload as JSON text, then KytJwt_SignJwt encodes both, signs the joined text and
 * keeps the result as raw. On the reading side KytJwt_Load splits and decodes a text into the same
 * fields, and KytJwt_IsValid checks the signature against the text itself, not against JSON
 * written out again. The payload getters share one lookup by dotted name, and they work on
 * unverified claims too, so a caller that relies on them calls KytJwt_IsValid first.
 */
#include "rtc/jwt.h"

#include "pki/jwt/jwt.h"
#include "pki/x509/base64.h"
#include "pki/x509/keys.h"
#include "pki/x509/signature_algorithm.h"
#include "rtc/cert.h"
#include "rtc/crypto.h"

#include <mbedtls/platform_util.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Json = nlohmann::ordered_json;

// The state shared by both directions. An empty optional means the part is absent or was refused,
// and an empty signature means there is nothing to verify.
struct KytJwt {
    std::string raw;
    // Tells "no text yet" from an empty text: after loading "" the flag is true and KytJwt_GetRaw
    // returns "" instead of NULL.
    bool hasRaw = false;
    // The ordered JSON type keeps members in the order they were given, so the signed text follows
    // the caller's order and not an alphabetical one.
    std::optional<Json> header;
    std::optional<Json> payload;
    std::vector<uint8_t> signature;
};

namespace {

std::optional<Json> ParseJson(const char* text, size_t length)
{
    // The last two arguments turn off exceptions and comment support, so bad text comes back as a
    // discarded value that the next test turns into nullopt.
    Json value = Json::parse(text, text + length, nullptr, false, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::string EncodeUrl(std::string_view bytes)
{
    return pki::x509::base64url_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// A part's bytes; padding is tolerated (at most two "=" closing a group of four), an empty part is refused.
bool DecodeUrl(std::string_view part, std::vector<uint8_t>& out)
{
    if (part.empty())
        return false;
    std::string_view digits = part;
    // Removes at most two "=" signs. A third one stays in the digits and is left to the decoder.
    while (!digits.empty() && part.size() - digits.size() < 2 && digits.back() == '=')
        digits.remove_suffix(1);
    // Padding must complete a group of four: "QUI=" has 4 characters and passes, while "QQ=" has 3
    // and is refused. A part without padding skips this test.
    if (digits.size() != part.size() && part.size() % 4 != 0)
        return false;
    auto bytes = pki::x509::base64url_decode(digits);
    if (!bytes)
        return false;
    out = std::move(bytes).value();
    return true;
}

// The three parts of a compact token (the library's split at the first and the last dot); false unless there are
// exactly three.
bool SplitToken(const std::string& text, std::string parts[3])
{
    auto split = pki::jwt::split_token(text);
    // Because the split takes the first and the last dot, extra dots end up in the middle part:
    // "a.b.c.d" gives the payload "b.c", which is refused here.
    if (!split || split->payload.find('.') != std::string_view::npos)
        return false;
    parts[0] = split->header;
    parts[1] = split->payload;
    parts[2] = split->signature;
    return true;
}

// The key's RSA record for the public-key library, from mbed TLS's DER of it; nothing for a key of another kind.
std::optional<pki::x509::SubjectPublicKeyInfo> RsaPublicKey(const KytPkey* key)
{
    mbedtls_pk_context* pk = KytPkey_GetHandle(key);
    if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA)
        return std::nullopt;
    std::vector<unsigned char> der(4096);
    const int written = mbedtls_pk_write_pubkey_der(pk, der.data(), der.size()); // at the buffer's end
    if (written <= 0)
        return std::nullopt;
    // mbed TLS writes DER backwards from the end of the buffer, so the record is the last
    // `written` bytes; the front of the buffer holds nothing useful.
    auto info = pki::x509::SubjectPublicKeyInfo::from_der(std::span<const uint8_t>(der).last(static_cast<size_t>(written)));
    if (!info)
        return std::nullopt;
    return std::move(info).value();
}

// The private counterpart of RsaPublicKey: the key goes through DER into the public-key library's
// type, wrapped with the RSA algorithm identifier because PKCS #1 data carries none.
std::optional<pki::x509::PrivateKey> RsaPrivateKey(const KytPkey* key)
{
    mbedtls_pk_context* pk = KytPkey_GetHandle(key);
    if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA)
        return std::nullopt;
    std::vector<unsigned char> der(8192);
    const int written = mbedtls_pk_write_key_der(pk, der.data(), der.size()); // PKCS #1, at the buffer's end
    // The result is collected in a variable instead of being returned early, so that a failed
    // parse also reaches the wipe of the private key bytes below.
    std::optional<pki::x509::PrivateKey> out;
    if (written > 0) {
        if (auto rsa = pki::x509::RSAPrivateKey::from_der(std::span<const uint8_t>(der).last(static_cast<size_t>(written))))
            out = pki::x509::PrivateKey{{0, pki::x509::AlgorithmIdentifier::new_rsa_encryption(), std::move(rsa).value()}};
    }
    mbedtls_platform_zeroize(der.data(), der.size());
    return out;
}

// The signature of the key's own scheme over the input: RSASSA-PKCS1-v1_5 with SHA-256 through the public-key
// library for an RSA key, ECDSA with SHA-256 through mbed TLS for an EC key.
bool SignInput(const KytPkey* key, const std::string& input, std::vector<uint8_t>& signature)
{
    if (mbedtls_pk_get_type(KytPkey_GetHandle(key)) == MBEDTLS_PK_RSA) {
        std::optional<pki::x509::PrivateKey> rsa = RsaPrivateKey(key);
        if (!rsa)
            return false;
        auto signed_bytes = pki::x509::signature_algorithm::sign(
            pki::x509::SignatureAlgorithm::RsaSha256,
            {reinterpret_cast<const uint8_t*>(input.data()), input.size()}, *rsa);
        // KytJwt_IsValid refuses signatures above this size, so a larger one must not be issued.
        // 512 bytes is the signature of a 4096-bit RSA key.
        if (!signed_bytes || signed_bytes->size() > KYT_JWT_SIGNATURE_MAX_SIZE)
            return false;
        signature = std::move(signed_bytes).value();
        return true;
    }
    uint8_t hash[32];
    if (!kyt_Digest(KYT_DIGEST_SHA256, input.data(), input.size(), hash))
        return false;
    uint8_t bytes[KYT_JWT_SIGNATURE_MAX_SIZE];
    // The length goes in as the room in the buffer and is read afterwards as the size of the
    // signature, which varies for DER-encoded ECDSA.
    size_t length = sizeof(bytes);
    if (KytPkey_Sign(key, KYT_DIGEST_SHA256, hash, sizeof(hash), bytes, &length) != 0)
        return false;
    signature.assign(bytes, bytes + length);
    return true;
}

// The payload member addressed by a dotted name; NULL when any step is missing.
const Json* Find(const KytJwt* token, const char* name)
{
    if (!token || !name || !token->payload)
        return nullptr;
    const Json* node = &*token->payload;
    const char* start = name;
    // Takes one name step per round. For "a.b" the first round finds "a" in the payload and moves
    // start behind the dot; the second finds "b" in that object, sees no further dot and returns
    // it. A member whose own name contains a dot cannot be reached this way.
    while (true) {
        const char* dot = std::strchr(start, '.');
        std::string key = dot ? std::string(start, dot) : std::string(start);
        // Checked on each round, so a path that goes on through a number, text or array ends as
        // missing.
        if (!node->is_object())
            return nullptr;
        auto it = node->find(key);
        if (it == node->end())
            return nullptr;
        node = &*it;
        if (!dot)
            return node;
        start = dot + 1;
    }
}

// The header algorithm that the key's own signature scheme stands for; NULL for a key of another kind.
const char* KeyAlgorithm(const KytPkey* key)
{
    switch (mbedtls_pk_get_type(KytPkey_GetHandle(key))) {
    case MBEDTLS_PK_RSA:
        return "RS256";
    case MBEDTLS_PK_ECKEY:
    case MBEDTLS_PK_ECDSA:
        return "ES256";
    default:
        return nullptr;
    }
}

} // namespace

KytJwt* KytJwt_New()
{
    return new (std::nothrow) KytJwt;
}

void KytJwt_Free(KytJwt* token)
{
    delete token;
}

int KytJwt_SetHeader(KytJwt* token, const char* json)
{
    if (!token)
        return -1;
    // A failed parse empties the field instead of keeping the earlier value, so signing cannot go
    // on with a stale header. The raw text stays as it was until the next signing or load.
    token->header = json ? ParseJson(json, std::strlen(json)) : std::nullopt;
    return token->header ? 1 : -1;
}

int KytJwt_SetPayload(KytJwt* token, const char* json)
{
    if (!token)
        return -1;
    token->payload = json ? ParseJson(json, std::strlen(json)) : std::nullopt;
    return token->payload ? 1 : -1;
}

int KytJwt_SignJwt(KytJwt* token, const char* privateKeyFile)
{
    if (!token || !token->header || !token->payload || !privateKeyFile)
        return -1;
    // The JSON library and the string operations report failure by throwing; the handler turns
    // that into -1 so that no exception leaves through this interface.
    try {
        const std::string header = EncodeUrl(token->header->dump());
        const std::string payload = EncodeUrl(token->payload->dump());
        // The limit applies to each part alone, while KytJwt_IsValid applies it to both parts and
        // their dot together: two parts of 600 characters can be signed but, at 1201, do not pass
        // the check.
        if (header.size() > KYT_JWT_PART_MAX_LENGTH || payload.size() > KYT_JWT_PART_MAX_LENGTH)
            return -1;
        const std::string signingInput = header + "." + payload;
        KytPkey* key = KytPkey_New();
        if (!key)
            return -1;
        std::vector<uint8_t> signature;
        const bool ok = KytPkey_ParseKeyFile(key, privateKeyFile, nullptr) == 0 && SignInput(key, signingInput, signature);
        // Freed before the outcome is looked at, so the success and the failure return share one
        // release.
        KytPkey_Free(key);
        if (!ok)
            return -1;
        const std::string encodedSignature =
            EncodeUrl({reinterpret_cast<const char*>(signature.data()), signature.size()});
        // The token is changed only after signing has succeeded; the failure returns above leave
        // an earlier text and signature in place.
        token->raw = signingInput + "." + encodedSignature;
        token->hasRaw = true;
        token->signature = std::move(signature);
        return 1;
    } catch (const std::exception&) {
        return -1;
    }
}

const char* KytJwt_GetRaw(const KytJwt* token)
{
    return token && token->hasRaw ? token->raw.c_str() : nullptr;
}

int KytJwt_Load(KytJwt* token, const char* text)
{
    if (!token || !text)
        return -1;
    try {
        // The text is kept before it is checked, so KytJwt_GetRaw also returns a text that was
        // refused. The decoded fields are cleared first, so that nothing of an earlier token is
        // mixed with this one.
        token->raw = text;
        token->hasRaw = true;
        token->header.reset();
        token->payload.reset();
        token->signature.clear();
        std::string parts[3];
        if (!SplitToken(token->raw, parts))
            return -1;
        std::vector<uint8_t> header, payload, signature;
        if (!DecodeUrl(parts[0], header) || !DecodeUrl(parts[1], payload))
            return -1;
        auto headerJson = ParseJson(reinterpret_cast<const char*>(header.data()), header.size());
        if (!headerJson || !headerJson->is_object())
            return -1;
        // Stored before the payload is examined: a failed load may leave the header, or the header
        // and payload, set. The signature comes last, so after such a failure it is empty and
        // KytJwt_IsValid returns false.
        token->header = std::move(headerJson);
        auto payloadJson = ParseJson(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!payloadJson || !payloadJson->is_object())
            return -1;
        token->payload = std::move(payloadJson);
        if (!DecodeUrl(parts[2], signature) || signature.empty())
            return -1;
        token->signature = std::move(signature);
        return 1;
    } catch (const std::exception&) {
        return -1;
    }
}

bool KytJwt_IsValid(const KytJwt* token, const char* publicKeyFile)
{
    if (!token || !token->hasRaw || !publicKeyFile || !token->header || token->signature.empty() ||
        token->signature.size() > KYT_JWT_SIGNATURE_MAX_SIZE)
        return false;
    std::string parts[3];
    if (!SplitToken(token->raw, parts))
        return false;
    // Rebuilt from the encoded parts as received. Encoding the parsed JSON again could change
    // spacing or escapes and so the signed bytes.
    const std::string signingInput = parts[0] + "." + parts[1];
    if (signingInput.size() > KYT_JWT_PART_MAX_LENGTH)
        return false;
    // The kept signature must be the one of the kept text (a failed Load may leave an older one).
    std::vector<uint8_t> signature;
    if (!DecodeUrl(parts[2], signature) || signature != token->signature)
        return false;
    auto alg = token->header->find("alg");
    if (alg == token->header->end() || !alg->is_string())
        return false;
    KytPkey* key = KytPkey_New();
    if (!key)
        return false;
    bool valid = false;
    if (KytPkey_ParsePublicKeyFile(key, publicKeyFile) == 0) {
        // The scheme follows from the key in the file; the token's "alg" has to equal it and
        // cannot select another one.
        const char* expected = KeyAlgorithm(key);
        if (expected && alg->get_ref<const std::string&>() == expected) {
            if (std::string_view(expected) == "RS256") {
                const std::optional<pki::x509::SubjectPublicKeyInfo> rsa = RsaPublicKey(key);
                valid = rsa && pki::x509::signature_algorithm::verify(
                                   pki::x509::SignatureAlgorithm::RsaSha256, *rsa,
                                   {reinterpret_cast<const uint8_t*>(signingInput.data()), signingInput.size()},
                                   signature);
            } else {
                uint8_t hash[32];
                valid = kyt_Digest(KYT_DIGEST_SHA256, signingInput.data(), signingInput.size(), hash) &&
                        KytPkey_Verify(key, KYT_DIGEST_SHA256, hash, sizeof(hash), signature.data(),
                                       signature.size()) == 0;
            }
        }
    }
    KytPkey_Free(key);
    return valid;
}

double KytJwt_GetPayloadDoubleValue(const KytJwt* token, const char* name)
{
    if (!token)
        return -1;
    const Json* value = Find(token, name);
    // Integers count as numbers and are converted, so 5 comes back as 5.0. A stored 0 looks like
    // an absent member; KytJwt_HasPayloadDoubleValue tells them apart.
    return value && value->is_number() ? value->get<double>() : 0;
}

const char* KytJwt_GetPayloadStringValue(const KytJwt* token, const char* name)
{
    const Json* value = Find(token, name);
    // The pointer leads into the token's payload, so it ends with the token or with the next call
    // that replaces the payload.
    return value && value->is_string() ? value->get_ref<const std::string&>().c_str() : nullptr;
}

bool KytJwt_HasPayloadDoubleValue(const KytJwt* token, const char* name)
{
    const Json* value = Find(token, name);
    return value && value->is_number();
}

bool KytJwt_HasPayloadStringValue(const KytJwt* token, const char* name)
{
    const Json* value = Find(token, name);
    return value && value->is_string();
}
