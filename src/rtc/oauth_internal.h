// Inside the OAuth client: the client record, its HTTPS exchange and the helpers that the device login
// (oauth.cpp) and the service certificate and authorisation (oauth_service.cpp) share. Not for other modules.
#pragma once

#include "rtc/certdata.h"
#include "rtc/oauth.h"

#include <mbedtls/platform_util.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kyt_oauth {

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

constexpr const char* kFormType = "Content-Type: application/x-www-form-urlencoded";
constexpr const char* kJsonType = "Content-Type: application/json";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A value for a form body or a query (application/x-www-form-urlencoded): every byte but the letters, digits and
// "-._~" as %XX with upper-case hexadecimal digits.
std::string FormValue(const std::string& value);
// True when the text and its NUL fit a buffer of `limit` bytes; logs the refusal otherwise.
bool Fits(const char* call, const char* what, const std::string& text, size_t limit);
// The text as a JSON object; none for anything else.
std::optional<Json> ParseObject(const std::string& text);
const std::string* StringField(const std::optional<Json>& document, const char* name); // NULL unless a text
std::string StringOr(const std::optional<Json>& document, const char* name, const char* fallback);

struct Reply {
    bool accepted = false; // transferred, with a status of the request's list
    long status = 0;
    std::string body;
};

struct Request {
    const char* call;
    std::string url;
    bool post = false;
    std::optional<std::string> body; // POST body; none sends an empty one
    std::vector<std::string> headers;
    const long* accepted; // ended by 0
};

// One exchange; `stop` is the client's stop event, which ends it early only on the client's polling thread.
Reply Exchange(const Request& request, kyt_event stop);

std::string ClientUniqueId(); // the application object's client unique id text; empty when there is none
std::string DataFolder();     // the application object's data folder; empty when there is none

} // namespace kyt_oauth

struct KytOAuthClient {
    KytCallback callbacks[2] = {};
    std::optional<std::string> baseUrl;
    std::optional<std::string> clientId;
    std::optional<std::string> scope;
    std::optional<std::string> deviceCode;
    char certFolder[kyt_oauth::kFolderSize] = "";
    KytCertData* certs = nullptr;
    KytOAuthJwt* deviceToken = nullptr;
    KytOAuthJwt* serviceToken = nullptr;
    std::optional<kyt_oauth::Json> deviceAuthorization;
    std::optional<kyt_oauth::Json> tokenReply;
    std::optional<kyt_oauth::Json> openIdConfig;
    std::optional<kyt_oauth::Json> userInfo;
    std::optional<kyt_oauth::Json> serviceAuthorization;
    char codeVerifier[KYT_OAUTH_CODE_VERIFIER_LENGTH + 1] = "";
    std::optional<kyt_oauth::Json> serviceTokenReply;

    std::thread polling;
    kyt_event stop = nullptr;
    kyt_event finish = nullptr;
    std::mutex threadLock; // the polling thread's handle

    std::mutex lock;              // everything above but the thread handle and the events
    std::deque<std::string> kept; // texts handed out by the getters, under `lock`

    // A copy of the text that stays readable after the field it came from changed; under `lock`.
    const char* Keep(const std::string& text)
    {
        for (auto it = kept.rbegin(); it != kept.rend(); ++it)
            if (*it == text)
                return it->c_str();
        kept.push_back(text);
        if (kept.size() > kyt_oauth::kKeptTexts)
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

namespace kyt_oauth {

// Fetches the OpenID configuration when it is missing; true when it is there.
bool EnsureConfiguration(KytOAuthClient* client);
// The service authorisation: assertion, PKCE authorisation request, then the code grant; 1 or -1.
int ServiceAuthorization(KytOAuthClient* client);

} // namespace kyt_oauth
