/*
 * Turns a broker URL into the base URL of its web API, downloads and parses the JSON configuration
 * published there, and supplies the path, name, version and signature helpers around it. Control
 * runs from KytVazConfiguration_New to KytVazUtil_GetConfiguration, which fetches into a bounded
 * buffer and parses into a local object, so a caller's configuration changes only once everything
 * has succeeded. The realm is stored as received and is checked as a folder name only when a path
 * is built from it. Path, name and URL results leave through one copy helper that either fits the
 * whole text or fails.
 */
#include "core/vaz/vaz_util.h"

#include "core/app.h"
#include "core/vaz/vaz_internal.h"
#include "grell_ffi/http_signatures.h"
#include "rtc/curl.h"
#include "utils/env.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/url.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#define TAG "KytVaz"

namespace {

// The most of a configuration document that is read; a longer reply is no configuration.
constexpr size_t kConfigurationBodyLimit = 256 * 1024;
// Counts the NUL, so a base URL of 256 characters or more fails before any request is made.
constexpr size_t kHttpUrlSize = 256;

// Copies text into out when it fits with its NUL.
int CopyOut(char* out, size_t size, const std::string& text)
{
    // The size has to cover the NUL: a text of 9 characters needs 10 bytes. On failure out is left
    // as it was.
    if (!out || size == 0 || text.size() + 1 > size)
        return -1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

bool IsPublicHost(const char* host)
{
    // The whole host must match, so a sub-domain of either name counts as an ordinary host and
    // keeps its scheme, port and path.
    return strcasecmp(host, KYT_VAZ_PUBLIC_HOST) == 0 || strcasecmp(host, KYT_VAZ_PUBLIC_TEST_HOST) == 0;
}

// A realm is used as a folder name: only a plain name is accepted.
bool IsUsableRealm(const char* realm)
{
    if (!realm || !realm[0] || std::strcmp(realm, ".") == 0 || std::strcmp(realm, "..") == 0)
        return false;
    for (const char* c = realm; *c; ++c) {
        // With a signed char, the bytes of a non-ASCII UTF-8 character would be negative, fall
        // below 0x20 and make the realm unusable.
        unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f || byte == '/' || byte == '\\')
            return false;
    }
    return true;
}

int RealmFolder(char* out, size_t size, const char* base, const char* realm)
{
    // The realm is checked before it is joined, because a separator or ".." could lead the path
    // out of the base folder.
    if (!out || size == 0 || !IsUsableRealm(realm) || !base || !base[0])
        return -1;
    // Built in a local buffer so that a failed join leaves out untouched.
    char path[KYT_APP_PATH_SIZE] = {};
    if (!KytPath_Combine(path, sizeof(path), base, KYT_VAZ_FOLDER) || !KytPath_Append(path, sizeof(path), realm))
        return -1;
    return CopyOut(out, size, path);
}

// The data folder or the server folder of the application object.
std::string AppFolder(bool server)
{
    KytApp* app = KytApp_Get();
    const char* folder = server ? KytApp_GetServerPath(app) : KytApp_GetDataPath(app);
    // The text is copied before the release, so the result does not depend on the application
    // object. A null folder becomes an empty string, which the callers refuse.
    std::string result = folder ? folder : "";
    KytApp_Release();
    return result;
}

// Handed to WriteBounded through libcurl's user pointer; the flag lets GetConfiguration reject a
// reply that passed the limit.
struct BoundedBody {
    std::string text;
    bool overflow = false;
};

size_t WriteBounded(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<BoundedBody*>(user);
    // libcurl may deliver one reply in many pieces, so the limit applies to the running total.
    // With 262000 bytes held, a piece of 144 reaches exactly 262144 and is stored, while one of
    // 145 is refused.
    size_t bytes = size * count;
    if (body->text.size() + bytes > kConfigurationBodyLimit) {
        body->overflow = true;
        return 0; // libcurl ends the transfer with its write error
    }
    body->text.append(data, bytes);
    return bytes;
}

// Reads one string member: absent → `absent`, a string → its text, anything else → a failure.
enum class Member { Text, Absent, Bad };
Member ReadMember(const nlohmann::json& document, const char* name, std::string* text)
{
    auto it = document.find(name);
    if (it == document.end())
        return Member::Absent;
    // A JSON null is present but not a string, so it is Bad rather than Absent: a null router
    // address fails the document instead of falling back to the broker URL.
    if (!it->is_string())
        return Member::Bad;
    *text = it->get<std::string>();
    return Member::Text;
}

// The configuration in a document's text; false for anything but a complete JSON object.
bool ParseConfiguration(const std::string& body, const char* brokerUrl, KytVazConfiguration* out)
{
    // The last argument turns exceptions off; a syntax error then yields a discarded value, which
    // is tested below.
    nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return false;
    std::string router;
    std::string identity;
    std::string pki;
    std::string realm;
    std::string clientId;
    switch (ReadMember(document, "vaz_router_uri", &router)) {
    case Member::Bad:
        return false;
    case Member::Absent:
        // The fallback is the broker URL as the caller gave it, not the derived web address, so a
        // wss scheme is kept.
        router = brokerUrl;
        break;
    case Member::Text:
        break;
    }
    if (ReadMember(document, "sarvo_uri", &identity) != Member::Text ||
        ReadMember(document, "grell_uri", &pki) != Member::Text ||
        ReadMember(document, "realm", &realm) != Member::Text ||
        ReadMember(document, "drex_client_id", &clientId) != Member::Text)
        return false;
    // Reached only after all members have been read, so a refused document leaves out unchanged.
    out->routerUri.Set(router.c_str());
    out->identityServerUri.Set(identity.c_str());
    out->pkiUri.Set(pki.c_str());
    out->realm.Set(realm.c_str());
    out->clientId.Set(clientId.c_str());
    return true;
}

} // namespace

int KytVazUtil_GetVazHttpUrl(char* out, size_t size, const char* brokerUrl)
{
    if (!out || size == 0 || !brokerUrl)
        return -1;
    // The scheme is compared ignoring case; the URL splitter knows default ports by the lower-case names only.
    std::string text = brokerUrl;
    size_t schemeEnd = text.find("://");
    if (schemeEnd != std::string::npos) {
        for (size_t i = 0; i < schemeEnd; ++i)
            text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    KytUrl url{};
    if (KytUrl_Split(text.c_str(), &url, 0) < 1)
        return -1;
    std::string result;
    if (IsPublicHost(url.host)) {
        result = std::string("https://api.") + url.host;
    } else {
        const char* base = nullptr;
        if (std::strcmp(url.scheme, "https") == 0 || std::strcmp(url.scheme, "wss") == 0)
            base = "https://";
        else if (std::strcmp(url.scheme, "http") == 0 || std::strcmp(url.scheme, "ws") == 0)
            base = "http://";
        if (!base) {
            KytUrl_Free(&url);
            return -1;
        }
        // A colon inside the host marks an IPv6 address, which needs brackets to keep it apart
        // from the port: "::1" with port 443 gives "[::1]:443".
        bool ipv6 = std::strchr(url.host, ':') != nullptr;
        result = base;
        result += ipv6 ? "[" : "";
        result += url.host;
        result += ipv6 ? "]" : "";
        result += ":" + std::to_string(url.port) + url.path;
    }
    // Must come after the last use of host, scheme, port and path; the early return above frees
    // the URL for itself.
    KytUrl_Free(&url);
    if (!result.empty() && result.back() == '/')
        result.pop_back();
    return CopyOut(out, size, result);
}

int KytVazUtil_GetConfiguration(const char* brokerUrl, KytVazConfiguration* configuration)
{
    if (!configuration || !brokerUrl)
        return -1;
    char httpUrl[kHttpUrlSize] = {};
    if (KytVazUtil_GetVazHttpUrl(httpUrl, sizeof(httpUrl), brokerUrl) < 1)
        return -1;
    std::string requestUrl = std::string(httpUrl) + "/" + KYT_VAZ_CONFIGURATION_PATH;

    CURL* handle = curl_easy_init();
    if (!handle)
        return -1;
    BoundedBody body;
    // Each later step runs only while ok holds, and no step returns early, so every outcome
    // reaches the cleanup of the handle.
    bool ok = KytCurl_SetUrl(handle, requestUrl.c_str()) >= 1;
    if (ok && !KytCurl_Config(handle)) {
        KYT_LOG_W(TAG, "KytWebPki_CurlConfig failure!");
        ok = false;
    }
    if (ok) {
        ok = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteBounded) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    }
    if (ok) {
        CURLcode result = KytCurl_Perform(handle, false, nullptr);
        // An error status carries an error page, not the document.
        ok = KytCurl_IsSuccess(handle, result) && !body.overflow;
    }
    KytCurl_Cleanup(handle);
    if (!ok)
        return -1;

    KytVazConfiguration parsed;
    if (!ParseConfiguration(body.text, brokerUrl, &parsed))
        return -1;
    *configuration = parsed;
    return 1;
}

KytVazConfiguration* KytVazConfiguration_New(const char* brokerUrl)
{
    auto* configuration = new (std::nothrow) KytVazConfiguration();
    if (!configuration)
        return nullptr;
    // A null URL is refused in this call too. The caller gets either a filled object, to be
    // released with KytVazConfiguration_Free, or null, and is blocked while the transfer runs.
    if (KytVazUtil_GetConfiguration(brokerUrl, configuration) < 1) {
        delete configuration;
        return nullptr;
    }
    return configuration;
}

const char* KytVazConfiguration_GetRealm(const KytVazConfiguration* configuration)
{
    // The text belongs to the configuration and must not be used after that is freed; the same
    // holds for the getters below.
    return configuration ? configuration->realm.c_str() : nullptr;
}

const char* KytVazConfiguration_GetRouterUri(const KytVazConfiguration* configuration)
{
    return configuration ? configuration->routerUri.c_str() : nullptr;
}

const char* KytVazConfiguration_GetIdentityServerUri(const KytVazConfiguration* configuration)
{
    return configuration ? configuration->identityServerUri.c_str() : nullptr;
}

const char* KytVazConfiguration_GetPkiUri(const KytVazConfiguration* configuration)
{
    return configuration ? configuration->pkiUri.c_str() : nullptr;
}

const char* KytVazConfiguration_GetClientId(const KytVazConfiguration* configuration)
{
    return configuration ? configuration->clientId.c_str() : nullptr;
}

void KytVazConfiguration_Free(KytVazConfiguration* configuration)
{
    delete configuration;
}

int KytVazUtil_WriteLastRealmUsed(KytVaz* /*client*/, const char* realm)
{
    if (!realm)
        return -1;
    std::string data = AppFolder(false);
    if (data.empty())
        return -1;
    char folder[KYT_APP_PATH_SIZE] = {};
    char file[KYT_APP_PATH_SIZE] = {};
    if (!KytPath_Combine(folder, sizeof(folder), data.c_str(), KYT_VAZ_FOLDER) ||
        !KytPath_Combine(file, sizeof(file), folder, KYT_VAZ_LAST_REALM_FILE))
        return -1;
    // The outcome is not looked at here: if the folder is missing, the save below fails and gives
    // -1.
    KytFile_MakePath(folder, nullptr, true);
    // The realm is only a JSON value here, escaped by the library, so it needs no check as a
    // folder name.
    nlohmann::json document = {{"realm", realm}};
    // A realm that is not UTF-8 cannot be a JSON text; replace such bytes rather than fail the write.
    std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return KytFile_Save(file, text.data(), text.size()) ? 1 : -1;
}

int KytVazUtil_GetVazPath(char* out, size_t size, const char* realm)
{
    // The temporary string lives until the call has returned, so its pointer stays valid
    // throughout. An empty application folder fails inside RealmFolder.
    return RealmFolder(out, size, AppFolder(false).c_str(), realm);
}

int KytVazUtil_GetServerVazPath(char* out, size_t size, const char* realm)
{
    return RealmFolder(out, size, AppFolder(true).c_str(), realm);
}

int KytVazUtil_GetComputerName(char* out, size_t size)
{
    if (!out || size == 0)
        return -1;
    char name[KYT_COMPUTER_NAME_MAX_CHARS + 1] = {};
    size_t length = sizeof(name);
    // A successful read of an empty name also takes the fallback, which needs a buffer of at least
    // 9 bytes.
    if (GetComputerNameExX(KytComputerNameNetBIOS, name, &length) && name[0])
        return CopyOut(out, size, name);
    return CopyOut(out, size, "hostname");
}

int KytVazUtil_GetDnsDomain(char* out, size_t size)
{
    if (!out || size == 0)
        return -1;
    char domain[KYT_COMPUTER_NAME_MAX_CHARS + 1] = {};
    size_t length = sizeof(domain);
    // There is no fallback name here, and an empty domain counts as success because a machine need
    // not belong to one.
    if (!GetComputerNameExX(KytComputerNameDnsDomain, domain, &length))
        return -1;
    return CopyOut(out, size, domain);
}

uint32_t KytVazUtil_GetVazVersion()
{
    // Read as a signed number so that a negative setting is recognised: -1 gives the default
    // instead of 4294967295.
    int32_t version = KytEnv_GetIntValue(VAZ_VERSION, static_cast<int32_t>(KYT_VAZ_DEFAULT_VERSION));
    return version > 0 ? static_cast<uint32_t>(version) : KYT_VAZ_DEFAULT_VERSION;
}

int KytVazUtil_CreateHttpSignature(const char* keyPath, const char* keyId, const char* signingString, char* out,
                                   size_t size)
{
    if (!keyPath || !keyId || !signingString || !out || size == 0)
        return -1;
    size_t keySize = 0;
    uint8_t* key = KytFile_Load(keyPath, &keySize, 0);
    // free accepts null, so one branch serves both an unreadable file and an empty one.
    if (!key || keySize == 0) {
        free(key);
        return -1;
    }
    GrellHttpSignatureConf conf{};
    // The structure only points at the caller's texts and the loaded key, so the key must stay
    // intact until the signature call returns.
    conf.key_id = keyId;
    conf.signing_string = signingString;
    conf.private_key_pem = key;
    conf.private_key_pem_len = keySize;
    conf.algorithm_code = 6; // rsa-sha256
    uint8_t signed_ = Grell_HttpSignature_Create(&conf, out, size);
    // Done before the result is examined, so the key is wiped on failure too. Unlike a memset
    // before free, this call is not optimised away.
    explicit_bzero(key, keySize);
    free(key);
    return signed_ ? 1 : -1;
}
