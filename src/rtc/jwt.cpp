#include "rtc/jwt.h"

#include "rtc/cert.h"
#include "rtc/crypto.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

struct KytJwt {
    std::string raw;
    bool hasRaw = false;
    std::optional<Json> header;
    std::optional<Json> payload;
    std::vector<uint8_t> signature;
};

namespace {

std::optional<Json> ParseJson(const char* text, size_t length)
{
    Json value = Json::parse(text, text + length, nullptr, false, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

bool EncodeUrl(const void* data, size_t length, std::string& out)
{
    const int needed = KytBase64_EncodeUrl(data, length, nullptr, 0);
    if (needed <= 0)
        return false;
    out.assign(static_cast<size_t>(needed), '\0');
    if (KytBase64_EncodeUrl(data, length, out.data(), out.size()) != needed)
        return false;
    out.resize(static_cast<size_t>(needed) - 1);
    return true;
}

bool DecodeUrl(const std::string& part, std::vector<uint8_t>& out)
{
    if (part.empty())
        return false;
    const int needed = KytBase64_DecodeUrl(part.data(), part.size(), nullptr, 0);
    if (needed <= 0)
        return false;
    out.assign(static_cast<size_t>(needed), 0);
    if (KytBase64_DecodeUrl(part.data(), part.size(), out.data(), out.size()) != needed)
        return false;
    out.resize(static_cast<size_t>(needed) - 1); // the zero after the bytes
    return true;
}

// The three dot-separated parts of a compact token; false unless there are exactly three.
bool SplitToken(const std::string& text, std::string parts[3])
{
    size_t first = text.find('.');
    if (first == std::string::npos)
        return false;
    size_t second = text.find('.', first + 1);
    if (second == std::string::npos || text.find('.', second + 1) != std::string::npos)
        return false;
    parts[0] = text.substr(0, first);
    parts[1] = text.substr(first + 1, second - first - 1);
    parts[2] = text.substr(second + 1);
    return true;
}

// The payload member addressed by a dotted name; NULL when any step is missing.
const Json* Find(const KytJwt* token, const char* name)
{
    if (!token || !name || !token->payload)
        return nullptr;
    const Json* node = &*token->payload;
    const char* start = name;
    while (true) {
        const char* dot = std::strchr(start, '.');
        std::string key = dot ? std::string(start, dot) : std::string(start);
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
    try {
        const std::string headerText = token->header->dump();
        const std::string payloadText = token->payload->dump();
        std::string header, payload;
        if (!EncodeUrl(headerText.data(), headerText.size(), header) ||
            !EncodeUrl(payloadText.data(), payloadText.size(), payload) || header.size() > KYT_JWT_PART_MAX_LENGTH ||
            payload.size() > KYT_JWT_PART_MAX_LENGTH)
            return -1;
        const std::string signingInput = header + "." + payload;
        uint8_t hash[32];
        if (!kyt_Digest(KYT_DIGEST_SHA256, signingInput.data(), signingInput.size(), hash))
            return -1;
        KytPkey* key = KytPkey_New();
        if (!key)
            return -1;
        uint8_t signature[KYT_JWT_SIGNATURE_MAX_SIZE];
        size_t signatureLength = sizeof(signature);
        int rc = KytPkey_ParseKeyFile(key, privateKeyFile, nullptr);
        if (rc == 0)
            rc = KytPkey_Sign(key, KYT_DIGEST_SHA256, hash, sizeof(hash), signature, &signatureLength);
        KytPkey_Free(key);
        if (rc != 0)
            return -1;
        std::string encodedSignature;
        if (!EncodeUrl(signature, signatureLength, encodedSignature))
            return -1;
        token->raw = signingInput + "." + encodedSignature;
        token->hasRaw = true;
        token->signature.assign(signature, signature + signatureLength);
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
    uint8_t hash[32];
    if (!kyt_Digest(KYT_DIGEST_SHA256, signingInput.data(), signingInput.size(), hash))
        return false;
    KytPkey* key = KytPkey_New();
    if (!key)
        return false;
    bool valid = false;
    if (KytPkey_ParsePublicKeyFile(key, publicKeyFile) == 0) {
        const char* expected = KeyAlgorithm(key);
        if (expected && alg->get_ref<const std::string&>() == expected)
            valid = KytPkey_Verify(key, KYT_DIGEST_SHA256, hash, sizeof(hash), signature.data(), signature.size()) == 0;
    }
    KytPkey_Free(key);
    return valid;
}

double KytJwt_GetPayloadDoubleValue(const KytJwt* token, const char* name)
{
    if (!token)
        return -1;
    const Json* value = Find(token, name);
    return value && value->is_number() ? value->get<double>() : 0;
}

const char* KytJwt_GetPayloadStringValue(const KytJwt* token, const char* name)
{
    const Json* value = Find(token, name);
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
