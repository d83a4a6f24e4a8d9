/*
 * Runs a device login against an identity server: it asks for a device code, polls the token
 * endpoint on a thread of its own, then serves the token, the user name and the logout. A request
 * is built from client state copied under client->lock, sent by Exchange with that lock released,
 * and its JSON reply is stored under the lock again. The stored replies are the state machine:
 * tokenReply decides whether polling goes on, deviceAuthorization gives the interval and
 * openIdConfig the endpoints. A second lock, threadLock, guards just the std::thread object.
 * SendAuthorizationRequest has to come before polling, since it supplies the device code and
 * clears what the last login left behind.
 */
#include "rtc/oauth.h"

#include "utils/app.h"
#include "rtc/oauth_internal.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using namespace kyt_oauth;

namespace {

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

using SuccessFn = void(void* context);

// PollingThread fires callbacks[0], so the success entry has to stay first. The row of nulls ends
// the table.
const KytCallback kCallbackTemplate[] = {
    KytCallback_Declare<SuccessFn>(KYT_OAUTH_CALLBACK_SUCCESS),
    {nullptr, nullptr, nullptr},
};

// The reply stream, held to kReplyLimit bytes.
size_t WriteLimited(char* data, size_t size, size_t count, void* stream)
{
    // Dividing the room left by size avoids computing size * count, which could overflow. With 100
    // bytes left and size 1, a count of 101 is refused and 100 is taken. Returning 0 for a block
    // that is not empty makes libcurl fail the transfer, so an oversized reply ends as an error
    // and not as a cut text.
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
    // A nonzero result makes libcurl abort the transfer.
    return kyt_event_is_set(static_cast<kyt_event>(stop)) ? 1 : 0;
}

// The caller holds client->lock. Clearing tokenReply matters most: IsAuthorizationPending reads
// its absence as still pending, so a final reply left from the last login would end a new polling
// thread before its first request.
void DropDeviceLogin(KytOAuthClient* client)
{
    KytOAuthJwt_Free(client->deviceToken);
    client->deviceToken = nullptr;
    client->tokenReply.reset();
    client->userInfo.reset();
}
} // namespace

namespace kyt_oauth {

// Percent-encodes all bytes but letters, digits and "-._~", so a value cannot break out of its
// form field or query parameter. A space (0x20) becomes "%20" and ':' (0x3A) becomes "%3A": the
// high four bits pick the first digit, the low four the second.
std::string FormValue(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The bytes must be unsigned: as a negative char, a byte above 0x7F would index kHex out of
    // range.
    for (const unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Formats in two passes, the first only measuring. A formatting error or an empty result gives an
// empty string.
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    // A va_list is used up by the call that reads it, so the measuring pass gets a copy and the
    // writing pass the original.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        // The extra byte is the string's own terminator, where vsnprintf puts its NUL. Without it
        // the last character would be cut.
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
    // The refused text itself stays out of the log, as it may be a form with a device code or a
    // header with a token.
    KYT_LOG_D(TAG, "%s of call \"%s\" exceeds %zu characters", what, call, limit - 1);
    return false;
}

// The false argument turns parse exceptions off, so malformed text comes back as a discarded
// value. Valid JSON that is no object, such as an array or a number, is refused as well, which
// lets callers look up names without checking the type.
std::optional<Json> ParseObject(const std::string& text)
{
    Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    return document;
}

// The result points into the document and dies when that is replaced or cleared. For a document of
// the client, hold client->lock while using it and copy what must outlive the lock. A value of
// another JSON type counts as missing.
const std::string* StringField(const std::optional<Json>& document, const char* name)
{
    if (!document)
        return nullptr;
    auto it = document->find(name);
    if (it == document->end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string*>();
}

// The fallback must not be null, since a std::string is built from it.
std::string StringOr(const std::optional<Json>& document, const char* name, const char* fallback)
{
    const std::string* value = StringField(document, name);
    return value ? *value : std::string(fallback);
}

// Sends one request and blocks until it ends, so callers must not hold client->lock. A setup
// failure returns the Reply as it was constructed. The body is copied even when the status is
// refused, so callers have to test accepted before they use it.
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
    // Only the polling thread's own requests can be cut short. The stop event may still be set
    // from an earlier Stop, and without this comparison it would also abort a logout or user
    // lookup made on another thread.
    if (stop && stop == tl_pollingStop) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, stop);
    }
    // libcurl keeps the POSTFIELDS pointer without copying the text, so body has to live until the
    // transfer is done. When the request has no body, the reference keeps the temporary empty
    // string alive.
    const std::string& body = request.body ? *request.body : std::string();
    // A post without a body, as Logout sends, still sets an empty text of size 0. Otherwise
    // libcurl would try to read the body through its read callback.
    if (request.post) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_slist* headers = nullptr;
    bool ok = true;
    for (const std::string& line : request.headers) {
        // On failure curl_slist_append returns null and leaves the old list intact, so headers
        // keeps its value until the new head is known and can still be freed below.
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown) {
            ok = false;
            break;
        }
        headers = grown;
    }
    if (ok) {
        const CURLcode rc = KytCurl_Perform(handle, request.post, &headers);
        // The check reads the handle and the body is copied out of the stream, so both must come
        // before the cleanup calls.
        reply.accepted = !KytOAuthUtil_CheckCurlError(request.call, handle, rc, request.accepted, &reply.status);
        const size_t length = KytStream_GetPosition(&stream);
        reply.body.assign(reinterpret_cast<const char*>(stream.buffer), length);
    }
    curl_slist_free_all(headers);
    KytCurl_Cleanup(handle);
    KytStream_Uninit(&stream);
    return reply;
}

// The client unique id text of the application object; empty when there is none.
std::string ClientUniqueId()
{
    KytApp* app = KytApp_Get();
    const KytUniqueId* id = KytApp_GetUniqueId(app);
    // The text is copied before the application object is released, so the result does not depend
    // on its lifetime.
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

// Fetches the OpenID configuration once and keeps it. Threads that find it missing together may
// each fetch it, and the last one to finish stores its copy. A reply that is no JSON object stores
// nothing, so the next call tries again.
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
    // The list is passed without a length, so the 0 marks its end.
    static const long accepted[] = {200, 0};
    request.accepted = accepted;
    Reply reply = Exchange(request, client->stop);
    if (!reply.accepted)
        return false;
    std::lock_guard<std::mutex> guard(client->lock);
    client->openIdConfig = ParseObject(reply.body);
    return client->openIdConfig.has_value();
}

} // namespace kyt_oauth

namespace {

// Polls until a valid token arrives, the server gives a final answer or stop is set. A failed
// transfer leaves tokenReply as it was, so the login still counts as pending and the next round
// tries again.
void PollingThread(KytOAuthClient* client)
{
    // Marks this thread's exchanges as the ones OnProgress may abort.
    tl_pollingStop = client->stop;
    KytTimer timer;
    KytTimer_Create(&timer, 0, 0);
    KytTimer_Start(&timer, 0);
    while (KytOAuthClient_IsAuthorizationPending(client)) {
        const int32_t left = KytTimer_GetTimeout(&timer, 0);
        // The stop event doubles as the sleep between polls, so a stop request ends the wait at
        // once.
        if (kyt_wait_single(client->stop, left < 0 ? KYT_INFINITE : static_cast<uint32_t>(left)) == KYT_WAIT_OBJECT_0)
            break;
        // The interval is read again each round, and the timer restarts before the request, so the
        // time the request takes counts towards the wait that follows.
        KytTimer_SetDelay(&timer, KytOAuthClient_GetPollInterval(client));
        KytTimer_Start(&timer, 0);
        if (KytOAuthClient_GetAccessToken(client, true)) {
            KytCallback entry;
            {
                std::lock_guard<std::mutex> guard(client->lock);
                // The entry is copied so that the callback runs without the lock. The callback may
                // call client functions that take this lock, and std::mutex is not recursive.
                entry = client->callbacks[0];
            }
            KytCallback_Notify<SuccessFn>(entry);
            break;
        }
    }
    // Set last and on each way out of the loop: StartTokenRequestThread takes it as proof that
    // joining this thread will not block for long.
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
    // The parts are checked together, so after a partial failure the destructor meets null members
    // and has to cope with them.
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
    // The polling thread uses the client through a raw pointer, so it has to be joined before the
    // delete.
    KytOAuthClient_StopTokenRequestThread(client);
    delete client;
}

namespace {

// Shared by the four setters, with the member pointer choosing the text to replace. An empty text
// is stored as a value and differs from null, which clears the field.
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
    // Keep runs under the lock, as it reads a field that a setter may replace at any moment.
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
    // Cleared first, so the early failure below leaves an empty text as well.
    buffer[0] = '\0';
    std::lock_guard<std::mutex> guard(client->lock);
    if (!client->baseUrl || !client->clientId)
        return -1;
    const int n = std::snprintf(buffer, size, "%s/auth/fclogout?iss=%s", client->baseUrl->c_str(),
                                FormValue(*client->clientId).c_str());
    // snprintf returns the length the whole text needs without its NUL, so a text of 40 characters
    // needs a size of 41. With a size of 40, n equals size and the cut text is discarded.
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
    // The polling thread copies the entry when the token arrives, so a registration made while it
    // polls still takes effect.
    return KytCallback_Register(client->callbacks, name, function, context);
}

// Opens a new login. The old device code, token and replies stay in place until the new reply has
// been parsed, so a refused or failed request leaves the previous login usable.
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
        // The FormValue temporaries live until the end of this statement, so their c_str pointers
        // are good for the whole Format call.
        request.body = Format("client_id=%s&scope=%s&auth_type=%s&prompt=select_account",
                              FormValue(*client->clientId).c_str(), FormValue(*client->scope).c_str(), "none");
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
    // The code points into deviceAuthorization and is copied into its own field. A reply without
    // one clears the field, so an old code is never polled on behalf of the new login.
    const std::string* code = StringField(client->deviceAuthorization, "device_code");
    if (code)
        client->deviceCode = *code;
    else
        client->deviceCode.reset();
    DropDeviceLogin(client);
    return 1;
}

// Works in two locked steps. A thread that has finished is moved out and joined without
// threadLock, then the state is checked again because another caller may have started a thread in
// between.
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
    // Both events are cleared before the thread exists. Clearing them afterwards could wipe out a
    // stop request or the finish signal of a thread that ended quickly.
    kyt_event_reset(client->stop);
    kyt_event_reset(client->finish);
    try {
        client->polling = std::thread([client] { PollingThread(client); });
    } catch (const std::system_error&) {
        KYT_LOG_E(TAG, "the token polling thread cannot be started");
        // With no thread to set it, the finish event is set here so that nobody waits on it
        // forever.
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
        // A thread that joins itself would deadlock. When no thread is held, get_id gives the id
        // of no thread, which never equals the caller's.
        if (client->polling.get_id() == std::this_thread::get_id()) {
            // From the success callback: the thread leaves once it returns; the next Start or Free joins it.
            kyt_event_set(client->stop);
            return 1;
        }
        // Moving the thread into a local gives the join to one caller, and the join runs without
        // threadLock because the success callback may itself call Start or Stop, which need that
        // lock.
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
    // An error that is no string is compared as its JSON text: the number 7 becomes "7", matches
    // neither name and ends the login.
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
    constexpr double kMaxSeconds = 2147483.0;      // the timer's range
    // The cap comes before the cast and keeps the product within int: 2147483 * 1000 is
    // 2147483000, just under 2147483647. The cast drops the fraction first, so 5.9 seconds gives
    // 5000 ms.
    return static_cast<int>(seconds >= kMaxSeconds ? kMaxSeconds : seconds) * 1000;
}

// A result of 1 says that a reply was parsed, not that a token was stored. An error reply, or a
// token that does not load as a JWT, also gives 1, so callers have to look at deviceToken.
int KytOAuthClient_SendTokenRequest(KytOAuthClient* client)
{
    if (!client)
        return -1;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        // The old token goes before anything can fail, so no failure below leaves an outdated
        // token behind.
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
        request.body = Format("grant_type=%s&client_id=%s&device_code=%s", FormValue(kDeviceGrant).c_str(),
                              FormValue(*client->clientId).c_str(), FormValue(*client->deviceCode).c_str());
    }
    if (!Fits(request.call, "URL", request.url, kUrlLimit) || !Fits(request.call, "Body", *request.body, kFormLimit))
        return -1;
    // Status 400 is accepted because OAuth token endpoints use it for "authorization_pending" and
    // other errors, whose body has to be parsed to decide whether polling goes on.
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
            KytOAuthJwt_Free(client->deviceToken); // another thread's request may have stored one meanwhile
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

// Returns the stored token while it is valid, otherwise requests one and looks again. The lock is
// released in between because the request functions take it themselves. The device flag picks both
// the field and the way to renew it.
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
    // Success of the request is not enough: it may have brought only an error reply, or another
    // thread may have dropped the token since. The raw text is copied under the lock because a new
    // request frees its holder.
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
    // The endpoint and the token are fetched without the lock, since both functions take it.
    // Either of them may start further requests.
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
    // A reply that is no object leaves userInfo empty, so this returns null and the next call asks
    // again.
    client->userInfo = ParseObject(reply.body);
    return client->Keep(StringField(client->userInfo, "username"));
}

// Until the server has accepted the logout nothing is dropped, so a failed call can be repeated
// with the same device code.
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
        // The code is kept in a local so that it can be compared after the exchange, during which
        // another thread may store a new one.
        code = *client->deviceCode;
        request.url = Format("%s/auth/device-logout?code=%s", client->baseUrl->c_str(), FormValue(code).c_str());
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
