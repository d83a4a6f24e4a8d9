#include "rtc/oauth.h"

#include "core/app.h"
#include "pki/x509/base64.h"
#include "rtc/certdata.h"
#include "rtc/crypto.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/timer.h"
#include "utils/url.h"

#include <mbedtls/platform_util.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;

constexpr const char* TAG = "KytOAuth";

constexpr size_t kUrlLimit = 512;
constexpr size_t kServiceUrlLimit = 4096;
constexpr size_t kFormLimit = 512;
constexpr size_t kLoginBodyLimit = 2048;
constexpr size_t kJsonBodyLimit = 2048;
constexpr size_t kHeaderLimit = 2048;
constexpr size_t kReplyStart = 2048;
constexpr size_t kReplyLimit = 1 << 20;
constexpr size_t kFolderSize = 512;
constexpr size_t kKeptTexts = 64;
constexpr int kAssertionLifetimeS = 60;

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr const char* kFormType = "Content-Type: application/x-www-form-urlencoded";
constexpr const char* kJsonType = "Content-Type: application/json";

// No 0, 1, l or o; the i stands between k and m. 32 characters, so a random byte's low five bits pick one evenly.
constexpr char kVerifierAlphabet[] = "23456789abcdefghjkimnpqrstuvwxyz";
static_assert(sizeof(kVerifierAlphabet) - 1 == 32);

using SuccessFn = void(void* context);

const KytCallback kCallbackTemplate[] = {
    KytCallback_Declare<SuccessFn>(KYT_OAUTH_CALLBACK_SUCCESS),
    {nullptr, nullptr, nullptr},
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

// True when the text and its NUL fit a buffer of `limit` bytes; logs the refusal otherwise.
bool Fits(const char* call, const char* what, const std::string& text, size_t limit)
{
    if (text.size() < limit)
        return true;
    KYT_LOG_D(TAG, "%s of call \"%s\" exceeds %zu characters", what, call, limit - 1);
    return false;
}

std::optional<Json> ParseObject(const std::string& text)
{
    Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    return document;
}

const std::string* StringField(const std::optional<Json>& document, const char* name)
{
    if (!document)
        return nullptr;
    auto it = document->find(name);
    if (it == document->end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string*>();
}

std::string StringOr(const std::optional<Json>& document, const char* name, const char* fallback)
{
    const std::string* value = StringField(document, name);
    return value ? *value : std::string(fallback);
}

struct Reply {
    bool accepted = false;
    long status = 0;
    std::string body;
};

struct Request {
    const char* call;
    std::string url;
    bool post = false;
    std::optional<std::string> body; // POST body; none sends an empty one
    std::vector<std::string> headers;
    const long* accepted;
};

// The reply stream, held to kReplyLimit bytes.
size_t WriteLimited(char* data, size_t size, size_t count, void* stream)
{
    auto* s = static_cast<KytStream*>(stream);
    if (size != 0 && count > (kReplyLimit - KytStream_GetPosition(s)) / size)
        return 0;
    return KytCurl_WriteCallback(data, size, count, stream);
}

// The stop event of the client whose polling thread this is; NULL on every other thread.
thread_local kyt_event tl_pollingStop = nullptr;

// Cuts short an exchange of the polling thread once it is asked to stop.
int OnProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return kyt_event_is_set(static_cast<kyt_event>(stop)) ? 1 : 0;
}

// One exchange; `stop` is the client's stop event, which ends it early only on the client's polling thread.
Reply Exchange(const Request& request, kyt_event stop)
{
    Reply reply;
    KytStream stream;
    if (!KytStream_Init(&stream, nullptr, kReplyStart, true))
        return reply;
    CURL* handle = KytOAuthUtil_GetCurlRequest(request.url.c_str(), &stream);
    if (!handle) {
        KytStream_Uninit(&stream);
        return reply;
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteLimited);
    if (stop && stop == tl_pollingStop) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, stop);
    }
    const std::string& body = request.body ? *request.body : std::string();
    if (request.post) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_slist* headers = nullptr;
    bool ok = true;
    for (const std::string& line : request.headers) {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown) {
            ok = false;
            break;
        }
        headers = grown;
    }
    if (ok) {
        const CURLcode rc = KytCurl_Perform(handle, request.post, &headers);
        reply.accepted = !KytOAuthUtil_CheckCurlError(request.call, handle, rc, request.accepted, &reply.status);
        const size_t length = KytStream_GetPosition(&stream);
        reply.body.assign(reinterpret_cast<const char*>(stream.buffer), length);
    }
    curl_slist_free_all(headers);
    KytCurl_Cleanup(handle);
    KytStream_Uninit(&stream);
    return reply;
}

bool IsBlank(const std::string& text)
{
    for (unsigned char c : text)
        if (!std::isspace(c))
            return false;
    return true;
}

bool GenerateVerifier(char* out, size_t length)
{
    unsigned char random[KYT_OAUTH_CODE_VERIFIER_LENGTH];
    if (length > sizeof(random) || mbedtls_f_rng(nullptr, random, length) != 0)
        return false;
    for (size_t i = 0; i < length; ++i)
        out[i] = kVerifierAlphabet[random[i] & 31];
    out[length] = '\0';
    mbedtls_platform_zeroize(random, sizeof(random));
    return true;
}

std::string Base64Url(const uint8_t* data, size_t length)
{
    return pki::x509::base64url_encode(std::span<const uint8_t>(data, length));
}

// The client unique id text of the application object; empty when there is none.
std::string ClientUniqueId()
{
    KytApp* app = KytApp_Get();
    const KytUniqueId* id = KytApp_GetUniqueId(app);
    std::string text = id ? std::string(id->text) : std::string();
    KytApp_Release();
    return text;
}

std::string DataFolder()
{
    KytApp* app = KytApp_Get();
    const char* path = KytApp_GetDataPath(app);
    std::string text = path ? std::string(path) : std::string();
    KytApp_Release();
    return text;
}

} // namespace

struct KytOAuthClient {
    KytCallback callbacks[2] = {};
    std::optional<std::string> baseUrl;
    std::optional<std::string> clientId;
    std::optional<std::string> scope;
    std::optional<std::string> deviceCode;
    char certFolder[kFolderSize] = "";
    KytCertData* certs = nullptr;
    KytOAuthJwt* deviceToken = nullptr;
    KytOAuthJwt* serviceToken = nullptr;
    std::optional<Json> deviceAuthorization;
    std::optional<Json> tokenReply;
    std::optional<Json> openIdConfig;
    std::optional<Json> userInfo;
    std::optional<Json> serviceAuthorization;
    char codeVerifier[KYT_OAUTH_CODE_VERIFIER_LENGTH + 1] = "";
    std::optional<Json> serviceTokenReply;

    std::thread polling;
    kyt_event stop = nullptr;
    kyt_event finish = nullptr;
    std::mutex threadLock; // the polling thread's handle

    std::mutex lock;             // everything above but the thread handle and the events
    std::deque<std::string> kept; // texts handed out by the getters, under `lock`

    // A copy of the text that stays readable after the field it came from changed; under `lock`.
    const char* Keep(const std::string& text)
    {
        for (auto it = kept.rbegin(); it != kept.rend(); ++it)
            if (*it == text)
                return it->c_str();
        kept.push_back(text);
        if (kept.size() > kKeptTexts)
            kept.pop_front();
        return kept.back().c_str();
    }
    const char* Keep(const std::optional<std::string>& text) { return text ? Keep(*text) : nullptr; }
    const char* Keep(const std::string* text) { return text ? Keep(*text) : nullptr; }

    ~KytOAuthClient()
    {
        KytOAuthJwt_Free(deviceToken);
        KytOAuthJwt_Free(serviceToken);
        KytCertData_Free(certs);
        mbedtls_platform_zeroize(codeVerifier, sizeof(codeVerifier));
        if (stop)
            kyt_event_close(stop);
        if (finish)
            kyt_event_close(finish);
    }
};

namespace {

void DropDeviceLogin(KytOAuthClient* client)
{
    KytOAuthJwt_Free(client->deviceToken);
    client->deviceToken = nullptr;
    client->tokenReply.reset();
    client->userInfo.reset();
}

// Fetches the OpenID configuration when it is missing; true when it is there.
bool EnsureConfiguration(KytOAuthClient* client)
{
    Request request{"OpenIdConfigRequest", {}, false, std::nullopt, {}, nullptr};
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->openIdConfig)
            return true;
        if (!client->baseUrl)
            return false;
        request.url = Format("%s/%s", client->baseUrl->c_str(), "openid/.well-known/openid-configuration");
    }
    if (!Fits(request.call, "URL", request.url, kUrlLimit))
        return false;
    static const long accepted[] = {200, 0};
    request.accepted = accepted;
    Reply reply = Exchange(request, client->stop);
    if (!reply.accepted)
        return false;
    std::lock_guard<std::mutex> guard(client->lock);
    client->openIdConfig = ParseObject(reply.body);
    return client->openIdConfig.has_value();
}

int ServiceAuthorization(KytOAuthClient* client)
{
    if (!EnsureConfiguration(client))
        return -1;
    std::string endpoint, clientId, scope, baseUrl;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        const std::string* value = StringField(client->openIdConfig, "authorization_endpoint");
        if (!value || !client->clientId || !client->scope || !client->baseUrl)
            return -1;
        endpoint = *value;
        clientId = *client->clientId;
        scope = *client->scope;
        baseUrl = *client->baseUrl;
    }
    KytOAuthJwt* assertion = nullptr;
    if (KytOAuthClient_BuildJWT(client, &assertion) != 1)
        return -1;

    char verifier[KYT_OAUTH_CODE_VERIFIER_LENGTH + 1];
    uint8_t digest[32];
    if (!GenerateVerifier(verifier, KYT_OAUTH_CODE_VERIFIER_LENGTH) ||
        !kyt_Digest(KYT_DIGEST_SHA256, verifier, KYT_OAUTH_CODE_VERIFIER_LENGTH, digest)) {
        KytOAuthJwt_Free(assertion);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(client->lock);
        std::memcpy(client->codeVerifier, verifier, sizeof(verifier));
    }
    const std::string challenge = Base64Url(digest, sizeof(digest));
    char* escaped = curl_easy_escape(nullptr, scope.c_str(), static_cast<int>(scope.size()));
    const char* assertionText = KytOAuthJwt_GetRaw(assertion);
    Request authorize{"AuthorizeService", {}, false, std::nullopt, {}, nullptr};
    authorize.url = Format("%s?code_challenge=%s&code_challenge_method=%s&is_service=%s&scope=%s&client_id=%s"
                           "&response_type=%s&assertion=%s",
                           endpoint.c_str(), challenge.c_str(), "S256", "true", escaped ? escaped : "",
                           clientId.c_str(), "code", assertionText ? assertionText : "");
    curl_free(escaped);
    KytOAuthJwt_Free(assertion);
    if (!Fits(authorize.call, "URL", authorize.url, kServiceUrlLimit)) {
        mbedtls_platform_zeroize(verifier, sizeof(verifier));
        return -1;
    }
    static const long accepted200[] = {200, 0};
    authorize.accepted = accepted200;
    Reply reply = Exchange(authorize, client->stop);
    std::string code;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (reply.accepted)
            client->serviceAuthorization = ParseObject(reply.body);
        const std::string* value = reply.accepted ? StringField(client->serviceAuthorization, "auth_code") : nullptr;
        if (value)
            code = *value;
    }
    if (code.empty()) {
        mbedtls_platform_zeroize(verifier, sizeof(verifier));
        return -1;
    }

    Request login{"LoginService", Format("%s/%s", baseUrl.c_str(), "auth/token"), true, std::nullopt, {kFormType},
                  nullptr};
    login.body = Format("grant_type=%s&client_id=%s&code=%s&code_verifier=%s", "authorization_code",
                        clientId.c_str(), code.c_str(), verifier);
    mbedtls_platform_zeroize(verifier, sizeof(verifier));
    if (!Fits(login.call, "URL", login.url, kUrlLimit) || !Fits(login.call, "Body", *login.body, kLoginBodyLimit))
        return -1;
    static const long accepted200or400[] = {200, 400, 0};
    login.accepted = accepted200or400;
    reply = Exchange(login, client->stop);
    if (!reply.accepted)
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    client->serviceTokenReply = ParseObject(reply.body);
    const std::string* token = StringField(client->serviceTokenReply, "access_token");
    if (!token) {
        KYT_LOG_D(TAG, "Service can't get an access token. Error: %s - Error description: %s",
                  StringOr(client->serviceTokenReply, "error", "unknown").c_str(),
                  StringOr(client->serviceTokenReply, "error_description", "unknown").c_str());
        return -1;
    }
    KytOAuthJwt* holder = KytOAuthJwt_New();
    if (!holder || KytOAuthJwt_Load(holder, token->c_str()) != 1) {
        KYT_LOG_D(TAG, "The service access token does not read as a JWT");
        KytOAuthJwt_Free(holder);
        return -1;
    }
    KytOAuthJwt_Free(client->serviceToken);
    client->serviceToken = holder;
    return 1;
}

void PollingThread(KytOAuthClient* client)
{
    tl_pollingStop = client->stop;
    KytTimer timer;
    KytTimer_Create(&timer, 0, 0);
    KytTimer_Start(&timer, 0);
    while (KytOAuthClient_IsAuthorizationPending(client)) {
        const int32_t left = KytTimer_GetTimeout(&timer, 0);
        if (kyt_wait_single(client->stop, left < 0 ? KYT_INFINITE : static_cast<uint32_t>(left)) == KYT_WAIT_OBJECT_0)
            break;
        KytTimer_SetDelay(&timer, KytOAuthClient_GetPollInterval(client));
        KytTimer_Start(&timer, 0);
        if (KytOAuthClient_GetAccessToken(client, true)) {
            KytCallback entry;
            {
                std::lock_guard<std::mutex> guard(client->lock);
                entry = client->callbacks[0];
            }
            KytCallback_Notify<SuccessFn>(entry);
            break;
        }
    }
    kyt_event_set(client->finish);
}

} // namespace

KytOAuthClient* KytOAuthClient_New()
{
    auto* client = new (std::nothrow) KytOAuthClient;
    if (!client)
        return nullptr;
    client->stop = kyt_event_create(true, false);
    client->finish = kyt_event_create(true, false);
    client->certs = KytCertData_New();
    if (!client->stop || !client->finish || !client->certs || !KytCallback_Init(client->callbacks, kCallbackTemplate)) {
        delete client;
        return nullptr;
    }
    return client;
}

void KytOAuthClient_Free(KytOAuthClient* client)
{
    if (!client)
        return;
    KytOAuthClient_StopTokenRequestThread(client);
    delete client;
}

namespace {

bool SetText(KytOAuthClient* client, std::optional<std::string> KytOAuthClient::*field, const char* text)
{
    if (!client)
        return false;
    std::lock_guard<std::mutex> guard(client->lock);
    if (text)
        client->*field = std::string(text);
    else
        (client->*field).reset();
    return true;
}

const char* GetText(KytOAuthClient* client, std::optional<std::string> KytOAuthClient::*field)
{
    if (!client)
        return nullptr;
    std::lock_guard<std::mutex> guard(client->lock);
    return client->Keep(client->*field);
}

} // namespace

bool KytOAuthClient_SetBaseUrl(KytOAuthClient* client, const char* url)
{
    return SetText(client, &KytOAuthClient::baseUrl, url);
}

bool KytOAuthClient_SetClientId(KytOAuthClient* client, const char* id)
{
    return SetText(client, &KytOAuthClient::clientId, id);
}

bool KytOAuthClient_SetScope(KytOAuthClient* client, const char* scope)
{
    return SetText(client, &KytOAuthClient::scope, scope);
}

bool KytOAuthClient_SetDeviceCode(KytOAuthClient* client, const char* code)
{
    return SetText(client, &KytOAuthClient::deviceCode, code);
}

const char* KytOAuthClient_GetBaseUrl(KytOAuthClient* client)
{
    return GetText(client, &KytOAuthClient::baseUrl);
}

const char* KytOAuthClient_GetClientId(KytOAuthClient* client)
{
    return GetText(client, &KytOAuthClient::clientId);
}

const char* KytOAuthClient_GetScope(KytOAuthClient* client)
{
    return GetText(client, &KytOAuthClient::scope);
}

const char* KytOAuthClient_GetDeviceCode(KytOAuthClient* client)
{
    return GetText(client, &KytOAuthClient::deviceCode);
}

const char* KytOAuthClient_GetVerificationUri(KytOAuthClient* client)
{
    if (!client)
        return nullptr;
    std::lock_guard<std::mutex> guard(client->lock);
    return client->Keep(StringField(client->deviceAuthorization, "verification_uri"));
}

kyt_event KytOAuthClient_GetFinishEventHandle(KytOAuthClient* client)
{
    return client ? client->finish : nullptr;
}

KytCert* KytOAuthClient_GetServerCertificate(KytOAuthClient* client)
{
    if (!client)
        return nullptr;
    std::lock_guard<std::mutex> guard(client->lock);
    return KytCertData_GetServerCertificate(client->certs);
}

int KytOAuthClient_GetLogoutUrl(KytOAuthClient* client, char* buffer, size_t size)
{
    if (!client || !buffer || size == 0)
        return -1;
    buffer[0] = '\0';
    std::lock_guard<std::mutex> guard(client->lock);
    if (!client->baseUrl || !client->clientId)
        return -1;
    const int n = std::snprintf(buffer, size, "%s/auth/fclogout?iss=%s", client->baseUrl->c_str(),
                                client->clientId->c_str());
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 1;
}

bool KytOAuthClient_RegisterCallback(KytOAuthClient* client, const char* name, KytCallbackFunction function,
                                     void* context)
{
    if (!client)
        return false;
    std::lock_guard<std::mutex> guard(client->lock);
    return KytCallback_Register(client->callbacks, name, function, context);
}

int KytOAuthClient_SendAuthorizationRequest(KytOAuthClient* client)
{
    if (!client)
        return -1;
    Request request{"AuthorizationRequest", {}, true, std::nullopt, {kFormType}, nullptr};
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (!client->baseUrl || !client->clientId || !client->scope)
            return -1;
        request.url = Format("%s/%s", client->baseUrl->c_str(), "auth/device-authorization");
        request.body = Format("client_id=%s&scope=%s&auth_type=%s&prompt=select_account", client->clientId->c_str(),
                              client->scope->c_str(), "none");
    }
    if (!Fits(request.call, "URL", request.url, kUrlLimit) || !Fits(request.call, "Body", *request.body, kFormLimit))
        return -1;
    static const long accepted[] = {200, 0};
    request.accepted = accepted;
    Reply reply = Exchange(request, client->stop);
    if (!reply.accepted)
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    client->deviceAuthorization = ParseObject(reply.body);
    if (!client->deviceAuthorization)
        return -1;
    const std::string* code = StringField(client->deviceAuthorization, "device_code");
    if (code)
        client->deviceCode = *code;
    else
        client->deviceCode.reset();
    DropDeviceLogin(client);
    return 1;
}

int KytOAuthClient_StartTokenRequestThread(KytOAuthClient* client)
{
    if (!client)
        return -1;
    std::thread finished;
    {
        std::lock_guard<std::mutex> guard(client->threadLock);
        if (client->polling.joinable()) {
            if (!kyt_event_is_set(client->finish))
                return 1; // still polling
            finished = std::move(client->polling);
        }
    }
    if (finished.joinable())
        finished.join(); // it has set its finish event: it is leaving
    std::lock_guard<std::mutex> guard(client->threadLock);
    if (client->polling.joinable())
        return 1; // another caller started one meanwhile
    kyt_event_reset(client->stop);
    kyt_event_reset(client->finish);
    try {
        client->polling = std::thread([client] { PollingThread(client); });
    } catch (const std::system_error&) {
        KYT_LOG_E(TAG, "the token polling thread cannot be started");
        kyt_event_set(client->finish);
        return -1;
    }
    return 1;
}

int KytOAuthClient_StopTokenRequestThread(KytOAuthClient* client)
{
    if (!client)
        return -1;
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(client->threadLock);
        if (client->polling.get_id() == std::this_thread::get_id()) {
            // From the success callback: the thread leaves once it returns; the next Start or Free joins it.
            kyt_event_set(client->stop);
            return 1;
        }
        thread = std::move(client->polling);
        if (thread.joinable())
            kyt_event_set(client->stop);
    }
    if (thread.joinable())
        thread.join();
    return 1;
}

bool KytOAuthClient_IsAuthorizationPending(KytOAuthClient* client)
{
    if (!client)
        return false;
    std::lock_guard<std::mutex> guard(client->lock);
    if (!client->tokenReply)
        return true;
    const auto it = client->tokenReply->find("error");
    if (it == client->tokenReply->end())
        return false;
    const std::string error = it->is_string() ? it->get<std::string>() : it->dump();
    if (error == "authorization_pending" || error == "slow_down")
        return true;
    KYT_LOG_E(TAG, "IsAuthorizationPending error received: %s", error.c_str());
    return false;
}

int KytOAuthClient_GetPollInterval(KytOAuthClient* client)
{
    if (!client)
        return KYT_OAUTH_DEFAULT_POLL_INTERVAL_MS;
    std::lock_guard<std::mutex> guard(client->lock);
    if (!client->deviceAuthorization)
        return KYT_OAUTH_DEFAULT_POLL_INTERVAL_MS;
    const auto it = client->deviceAuthorization->find("interval");
    if (it == client->deviceAuthorization->end() || !it->is_number())
        return KYT_OAUTH_DEFAULT_POLL_INTERVAL_MS;
    const double seconds = it->get<double>();
    if (!(seconds >= 1))
        return KYT_OAUTH_DEFAULT_POLL_INTERVAL_MS; // 0, negative, NaN, or below one second once cut
    constexpr double kMaxSeconds = 2147483.0;   // the timer's range
    return static_cast<int>(seconds >= kMaxSeconds ? kMaxSeconds : seconds) * 1000;
}

int KytOAuthClient_SendTokenRequest(KytOAuthClient* client)
{
    if (!client)
        return -1;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        KytOAuthJwt_Free(client->deviceToken);
        client->deviceToken = nullptr;
    }
    if (!EnsureConfiguration(client))
        return -1;
    Request request{"TokenRequest", {}, true, std::nullopt, {kFormType}, nullptr};
    {
        std::lock_guard<std::mutex> guard(client->lock);
        const std::string* endpoint = StringField(client->openIdConfig, "token_endpoint");
        if (!endpoint || !client->clientId || !client->deviceCode)
            return -1;
        request.url = *endpoint;
        request.body = Format("grant_type=%s&client_id=%s&device_code=%s", kDeviceGrant, client->clientId->c_str(),
                              client->deviceCode->c_str());
    }
    if (!Fits(request.call, "URL", request.url, kUrlLimit) || !Fits(request.call, "Body", *request.body, kFormLimit))
        return -1;
    static const long accepted[] = {200, 400, 0};
    request.accepted = accepted;
    Reply reply = Exchange(request, client->stop);
    if (!reply.accepted)
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    client->tokenReply = ParseObject(reply.body);
    if (!client->tokenReply)
        return -1;
    const std::string* token = StringField(client->tokenReply, "access_token");
    if (token) {
        KytOAuthJwt* holder = KytOAuthJwt_New();
        if (holder && KytOAuthJwt_Load(holder, token->c_str()) == 1) {
            client->deviceToken = holder;
        } else {
            KYT_LOG_D(TAG, "The device access token does not read as a JWT");
            KytOAuthJwt_Free(holder);
        }
    } else if (const std::string* error = StringField(client->tokenReply, "error")) {
        KYT_LOG_D(TAG, "HTTP request on token endpoint returned an error: %s", error->c_str());
    } else {
        // The reply may hold other secrets (a refresh or id token): its size, never its text.
        KYT_LOG_D(TAG, "HTTP request on token endpoint returned an unknown response: (HTTP response=%ld, %zu bytes)",
                  reply.status, reply.body.size());
    }
    return 1;
}

const char* KytOAuthClient_GetAccessToken(KytOAuthClient* client, bool device)
{
    if (!client)
        return nullptr;
    KytOAuthJwt* KytOAuthClient::*field = device ? &KytOAuthClient::deviceToken : &KytOAuthClient::serviceToken;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        KytOAuthJwt* token = client->*field;
        if (token && KytOAuthJwt_IsValid(token) && KytOAuthJwt_GetRaw(token))
            return client->Keep(std::string(KytOAuthJwt_GetRaw(token)));
    }
    if ((device ? KytOAuthClient_SendTokenRequest(client) : ServiceAuthorization(client)) != 1)
        return nullptr;
    std::lock_guard<std::mutex> guard(client->lock);
    KytOAuthJwt* token = client->*field;
    if (!token || !KytOAuthJwt_IsValid(token) || !KytOAuthJwt_GetRaw(token))
        return nullptr;
    return client->Keep(std::string(KytOAuthJwt_GetRaw(token)));
}

const char* KytOAuthClient_GetUserInfoEndpoint(KytOAuthClient* client)
{
    if (!client || !EnsureConfiguration(client))
        return nullptr;
    std::lock_guard<std::mutex> guard(client->lock);
    return client->Keep(StringField(client->openIdConfig, "userinfo_endpoint"));
}

const char* KytOAuthClient_GetUsername(KytOAuthClient* client, bool device)
{
    if (!client)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (const std::string* name = StringField(client->userInfo, "username"))
            return client->Keep(*name);
    }
    const char* endpoint = KytOAuthClient_GetUserInfoEndpoint(client);
    if (!endpoint)
        return nullptr;
    const char* token = KytOAuthClient_GetAccessToken(client, device);
    if (!token)
        return nullptr;
    Request request{"GetUserInfoRequest", endpoint, false, std::nullopt, {}, nullptr};
    request.headers.push_back(Format("Authorization: %s %s", "Bearer", token));
    if (!Fits(request.call, "URL", request.url, kUrlLimit) ||
        !Fits(request.call, "Authorization header", request.headers[0], kHeaderLimit))
        return nullptr;
    static const long accepted[] = {200, 0};
    request.accepted = accepted;
    Reply reply = Exchange(request, client->stop);
    if (!reply.accepted)
        return nullptr;
    std::lock_guard<std::mutex> guard(client->lock);
    client->userInfo = ParseObject(reply.body);
    return client->Keep(StringField(client->userInfo, "username"));
}

int KytOAuthClient_Logout(KytOAuthClient* client)
{
    if (!client)
        return -1;
    Request request{"Logout", {}, true, std::nullopt, {}, nullptr};
    std::string code;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (!client->baseUrl || !client->deviceCode)
            return -1;
        code = *client->deviceCode;
        request.url = Format("%s/auth/device-logout?code=%s", client->baseUrl->c_str(), code.c_str());
    }
    if (!Fits(request.call, "URL", request.url, kUrlLimit))
        return -1;
    static const long accepted[] = {200, 0};
    request.accepted = accepted;
    if (!Exchange(request, client->stop).accepted)
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    if (client->deviceCode == code) // a new login that began meanwhile keeps its own
        client->deviceCode.reset();
    DropDeviceLogin(client);
    return 1;
}

int KytOAuthClient_InitCertificatePath(KytOAuthClient* client)
{
    if (!client)
        return -1;
    std::string baseUrl;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->baseUrl)
            baseUrl = *client->baseUrl;
    }
    KytUrl url{};
    std::string host;
    if (!baseUrl.empty() && KytUrl_Split(baseUrl.c_str(), &url, 0) == 1 && url.host)
        host = url.host;
    KytUrl_Free(&url);
    const bool safeHost = !host.empty() && host != "." && host != ".." && host.find('/') == std::string::npos &&
                          host.find('\\') == std::string::npos;
    const std::string uniqueId = ClientUniqueId();
    const std::string data = DataFolder();
    if (!safeHost || uniqueId.empty() || data.empty()) {
        KYT_LOG_W(TAG, "KytOAuthClient_GetOAuthPath failure: %d", -1);
        return -1;
    }
    const std::string sarvo = data + "/sarvo";
    const std::string folder = sarvo + "/" + host;
    if (folder.size() >= kFolderSize) {
        KYT_LOG_W(TAG, "KytOAuthClient_GetOAuthPath failure: %d", -1);
        return -1;
    }
    // The service key lives here: the folders are the user's alone.
    const uint32_t mode = 0700;
    for (const std::string& path : {sarvo, folder}) {
        if (!KytFile_Exists(path.c_str()) && !PathMakePathX(path.c_str(), &mode))
            return -1;
    }
    std::lock_guard<std::mutex> guard(client->lock);
    std::memcpy(client->certFolder, folder.c_str(), folder.size() + 1);
    return KytCertData_InitPaths(client->certs, client->certFolder, uniqueId.c_str()) ? 1 : -1;
}

int KytOAuthClient_GetCaChain(KytOAuthClient* client, bool* changed)
{
    if (!client || !changed)
        return -1;
    *changed = false;
    Request request{"GetCaChain", {}, false, std::nullopt, {}, nullptr};
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (!client->baseUrl)
            return -1;
        request.url = Format("%s/%s", client->baseUrl->c_str(), "pki/chain");
    }
    if (!Fits(request.call, "URL", request.url, kUrlLimit))
        return -1;
    static const long accepted[] = {200, 0};
    request.accepted = accepted;
    Reply reply = Exchange(request, client->stop);
    if (!reply.accepted)
        return -1;
    const std::string chain = reply.body.c_str(); // the text up to a NUL, as a zero-terminated reply reads
    if (IsBlank(chain))
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    if (KytCertData_CompareCaChain(client->certs, chain.c_str()) != 0) {
        *changed = true;
        if (!KytCertData_SaveChainFile(client->certs, chain.c_str()))
            return -1;
    }
    return 1;
}

int KytOAuthClient_RequestServiceCertificate(KytOAuthClient* client, const char* uniqueId)
{
    if (!client || !uniqueId || !*uniqueId)
        return -1;
    const char* token = KytOAuthClient_GetAccessToken(client, true);
    if (!token)
        return -1;
    Request request{"RequestServiceCertificate", {}, true, std::nullopt, {kJsonType}, nullptr};
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (!client->baseUrl || !client->clientId)
            return -1;
        char* csr = KytCertData_GetCsr(client->certs, uniqueId, true);
        if (!csr)
            return -1;
        Json body = {{"client_id", *client->clientId},
                     {"app_id", "drex-unattended"},
                     {"unique_id", uniqueId},
                     {"csr", csr}};
        std::free(csr);
        request.url = Format("%s/%s", client->baseUrl->c_str(), "service");
        request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    request.headers.push_back(Format("Authorization: %s %s", "Bearer", token));
    if (!Fits(request.call, "URL", request.url, kUrlLimit) ||
        !Fits(request.call, "Body", *request.body, kJsonBodyLimit) ||
        !Fits(request.call, "Authorization header", request.headers[1], kHeaderLimit))
        return -1;
    static const long accepted[] = {200, 0};
    request.accepted = accepted;
    Reply reply = Exchange(request, client->stop);
    if (!reply.accepted)
        return -1;
    const std::optional<Json> document = ParseObject(reply.body);
    const std::string* certificate = StringField(document, "certificate");
    if (!certificate || certificate->empty())
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    return KytCertData_SaveCrtFile(client->certs, certificate->c_str()) ? 1 : -1;
}

namespace {

// The stored certificate checked against the stored chain, kept as the set's certificate; 1 or -1.
int LoadStoredCertificate(KytOAuthClient* client, const std::string& uniqueId)
{
    std::lock_guard<std::mutex> guard(client->lock);
    KytCert* trust = KytCertData_GetTrustCa(client->certs);
    if (!trust) {
        KYT_LOG_W(TAG, "KytCertData_GetTrustCa failed");
        return -1;
    }
    KytCert* loaded = KytCertData_CertificateLoad(client->certs, trust, uniqueId.c_str(), false, nullptr);
    KytCert_Free(trust);
    if (!loaded) {
        KYT_LOG_D(TAG, "Certificate can't be loaded.");
        return -1;
    }
    const bool kept = KytCertData_SetServerCert(client->certs, loaded) != nullptr;
    KytCert_Free(loaded);
    return kept ? 1 : -1;
}

} // namespace

int KytOAuthClient_CertificateCreate(KytOAuthClient* client)
{
    if (!client)
        return -1;
    int status = KytOAuthClient_InitCertificatePath(client);
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_InitCertPath failure: %d", status);
        return status;
    }
    bool changed = false;
    status = KytOAuthClient_GetCaChain(client, &changed);
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_GetCaChain failure: %d", status);
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(client->lock);
        KytCert* trust = KytCertData_GetTrustCa(client->certs);
        if (!trust) {
            KYT_LOG_W(TAG, "KytCertData_GetTrustCa failed");
            return -1;
        }
        KytCert_Free(trust);
    }
    const std::string uniqueId = ClientUniqueId();
    status = KytOAuthClient_RequestServiceCertificate(client, uniqueId.c_str());
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_RequestServiceCertificate failure: %d", status);
        return status;
    }
    return LoadStoredCertificate(client, uniqueId);
}

int KytOAuthClient_CertificateLoad(KytOAuthClient* client)
{
    if (!client)
        return -1;
    int status = KytOAuthClient_InitCertificatePath(client);
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_InitCertPath failure: %d", status);
        return status;
    }
    bool changed = false;
    status = KytOAuthClient_GetCaChain(client, &changed);
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_GetCaChain failure: %d", status);
        return status;
    }
    if (changed)
        return -1;
    return LoadStoredCertificate(client, ClientUniqueId());
}

int KytOAuthClient_CertificateDelete(KytOAuthClient* client)
{
    if (!client)
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    return KytCertData_CertificateDelete(client->certs);
}

int KytOAuthClient_BuildJWT(KytOAuthClient* client, KytOAuthJwt** token)
{
    if (!client || !token)
        return -1;
    *token = nullptr;
    const std::string uniqueId = ClientUniqueId();
    std::lock_guard<std::mutex> guard(client->lock);
    const KytCert* certificate = KytCertData_GetServerCertificate(client->certs);
    const uint8_t* der = nullptr;
    const size_t derLength = certificate ? KytCert_GetRawData(certificate, &der) : 0;
    const char* keyFile = KytCertData_GetKeyFilePath(client->certs);
    if (!derLength || !keyFile || !*keyFile || !client->baseUrl || !client->scope || uniqueId.empty())
        return -1;
    uint8_t thumbprint[20];
    if (!kyt_Digest(KYT_DIGEST_SHA1, der, derLength, thumbprint))
        return -1;
    const Json header = {{"alg", "RS256"},
                         {"typ", "JWT"},
                         {"kid", "pub_rsa_" + uniqueId},
                         {"x5t", Base64Url(thumbprint, sizeof(thumbprint))}};
    const uint64_t now = KytUnixTime_Get();
    const Json payload = {{"iss", *client->baseUrl},   {"aud", *client->baseUrl},
                          {"sub", uniqueId},            {"uid", uniqueId},
                          {"scope", *client->scope},    {"permission", ""},
                          {"usr", "sarvo"},             {"iat", now},
                          {"exp", now + kAssertionLifetimeS}};
    KytOAuthJwt* holder = KytOAuthJwt_New();
    const auto dump = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
    if (!holder || KytOAuthJwt_SetHeader(holder, dump(header).c_str()) != 1 ||
        KytOAuthJwt_SetPayload(holder, dump(payload).c_str()) != 1 || KytOAuthJwt_SignJwt(holder, keyFile) != 1) {
        KytOAuthJwt_Free(holder);
        return -1;
    }
    *token = holder;
    return 1;
}
