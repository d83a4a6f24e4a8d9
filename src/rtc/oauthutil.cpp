/*
 * Prepares a curl handle for a broker request and judges the finished transfer. Callers create the
 * handle with the first function, perform it themselves and pass the result to the second.
 */
#include "rtc/oauthutil.h"

#include "utils/log.h"

namespace {
constexpr const char* TAG = "KytOAuth";
}

CURL* KytOAuthUtil_GetCurlRequest(const char* url, KytStream* reply)
{
    CURL* handle = curl_easy_init();
    if (!handle)
        return nullptr;
    KytCurl_SetUrl(handle, url);
    KytCurl_Config(handle);
    if (reply) {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, KytCurl_WriteCallback);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, reply);
    }
    return handle;
}

bool KytOAuthUtil_CheckCurlError(const char* call, CURL* handle, CURLcode result, const long* accepted, long* status)
{
    const char* name = call ? call : "";
    if (result != CURLE_OK) {
        KYT_LOG_W(TAG, "curl_easy_perform failure on call \"%s\": %s", name, curl_easy_strerror(result));
        return true;
    }
    const long code = KytCurl_GetResponseCode(handle);
    // Stored before the list is searched, so the caller also learns a refused status.
    if (status)
        *status = code;
    // With {200, 400, 0} a 404 runs to the closing 0 and is refused; a NULL list accepts no
    // status.
    for (const long* entry = accepted; entry && *entry; ++entry)
        if (*entry == code)
            return false;
    KYT_LOG_I(TAG, "Curl request returned bad response on call \"%s\" (HTTP response=%ld)", name, code);
    return true;
}
