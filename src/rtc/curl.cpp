/*
 * Drives libcurl easy handles from configuration to release and turns request errors into text. A
 * handle goes through KytCurl_Config, then KytCurl_SetUrl and KytCurl_Perform for a request, and
 * ends in KytCurl_Cleanup. The handle's private pointer links the first step to the last: it holds
 * the trust store reference, so cleanup knows whether there is one to give back. The error
 * functions share one table, looked up by kind, and one bounded copy routine.
 */
#include "rtc/curl.h"

#include "rtc/crypto.h"
#include "rtc/proxy.h"
#include "rtc/webpki.h"
#include "utils/log.h"
#include "utils/url.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* TAG = "KytCurl";

// `name` serves the debugging form and `text` the display form. The trailing space in the Response
// and Transfer texts lets the value follow directly, and the Io text is empty because the system's
// message replaces it.
struct KindEntry {
    const char* name;
    const char* text;
};

// Indexed by RequestErrorKind.
constexpr KindEntry kKinds[] = {
    {"Internal", "Internal error"},
    {"Version", "Version error"},
    {"Capabilities", "Capabilities error"},
    {"Unresolved", "Unresolved error"},
    {"Unreachable", "Unreachable error"},
    {"Unavailable", "Unavailable error"},
    {"Transport", "Transport error"},
    {"Memory", "Memory error"},
    {"State", "State error"},
    {"Protocol", "Protocol error"},
    {"Header", "Header error"},
    {"Payload", "Payload error"},
    {"Size", "Size error"},
    {"Type", "Type error"},
    {"Value", "Value error"},
    {"Offset", "Offset error"},
    {"Flags", "Flags error"},
    {"Argument", "Argument error"},
    {"Timeout", "Timeout error"},
    {"Cancelled", "Cancelled error"},
    {"Response", "HTTP Response error "},
    {"NotImplemented", "NotImplemented error"},
    {"Io", ""},
    {"Transfer", "Transfer error "},
};

// The kind is used as an array index, so the table must keep one entry per enumerator in numeric
// order. The range check covers integers cast to the enum: 24 or -1 gives nullptr.
const KindEntry* FindKind(RequestErrorKind kind)
{
    const int index = static_cast<int>(kind);
    if (index < 0 || index >= static_cast<int>(sizeof(kKinds) / sizeof(kKinds[0])))
        return nullptr;
    return &kKinds[index];
}

// Returns the length without the NUL, or -1 if the text was cut. "State error" has 11 characters:
// a 12-byte buffer returns 11, while an 11-byte one receives "State erro" and returns -1.
int CopyOut(const std::string& text, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return text.size() < size ? static_cast<int>(text.size()) : -1;
}

// The trust store's certificates as PEM text, one block per certificate.
std::string ChainToPem(const mbedtls_x509_crt* chain)
{
    std::string pem;
    // An empty mbed TLS chain is a single zeroed node, so the raw data is tested as well as the
    // pointer; such a chain yields empty text.
    for (const mbedtls_x509_crt* crt = chain; crt && crt->raw.p && crt->raw.len; crt = crt->next) {
        // The first call only asks for the size and the second must return the same number. A
        // certificate that fails either call is left out and the others are still exported.
        int needed = KytBase64_Encode(crt->raw.p, crt->raw.len, nullptr, 0);
        if (needed <= 0)
            continue;
        std::string b64(static_cast<size_t>(needed), '\0');
        if (KytBase64_Encode(crt->raw.p, crt->raw.len, b64.data(), b64.size()) != needed)
            continue;
        // Drops the terminating zero that the size includes, which would otherwise end up inside
        // the PEM text. A 1000-byte certificate needs 1337 bytes, leaving 1336 characters: 20
        // lines of 64 and one of 56.
        b64.resize(static_cast<size_t>(needed) - 1);
        pem += "-----BEGIN CERTIFICATE-----\n";
        for (size_t i = 0; i < b64.size(); i += 64)
            pem += b64.substr(i, 64) + "\n";
        pem += "-----END CERTIFICATE-----\n";
    }
    return pem;
}

// The proxy URL in a form libcurl knows: "socks://" (SOCKS of either version) goes out as SOCKS5 with the host name.
std::string CurlProxyUrl(const char* url)
{
    std::string text = url ? url : "";
    // With "socks5h" the proxy resolves the host name, not this machine. The scheme is matched in
    // any letter case, and other URLs pass through unchanged.
    if (text.size() >= 8 && strncasecmp(text.c_str(), "socks://", 8) == 0)
        text = "socks5h://" + text.substr(8);
    return text;
}

} // namespace

const char* RequestError_KindName(RequestErrorKind kind)
{
    const KindEntry* entry = FindKind(kind);
    return entry ? entry->name : nullptr;
}

int RequestError_ToString(const RequestError* error, char* buffer, size_t size)
{
    const KindEntry* entry = error ? FindKind(error->kind) : nullptr;
    if (!entry) {
        // Leaves an empty string in the caller's buffer, so that old contents are not taken for an
        // error text.
        CopyOut("", buffer, size);
        return -1;
    }
    std::string text = entry->text;
    switch (error->kind) {
    case RequestErrorKind::Response:
        text += std::to_string(error->value);
        break;
    case RequestErrorKind::Io: {
        char scratch[256];
        // This form of strerror_r returns the message pointer and may leave scratch unused, so the
        // returned pointer is read and not the array.
        const char* message = strerror_r(static_cast<int>(error->value), scratch, sizeof(scratch));
        text = message ? message : "";
        break;
    }
    case RequestErrorKind::Transfer:
        text += curl_easy_strerror(static_cast<CURLcode>(error->value));
        break;
    default:
        break;
    }
    return CopyOut(text, buffer, size);
}

int RequestError_DebugString(const RequestError* error, char* buffer, size_t size)
{
    const KindEntry* entry = error ? FindKind(error->kind) : nullptr;
    if (!entry) {
        CopyOut("", buffer, size);
        return -1;
    }
    std::string text = entry->name;
    // Response with value 404 becomes "Response(404)", while Timeout stays "Timeout" whatever its
    // value holds.
    if (error->kind == RequestErrorKind::Response || error->kind == RequestErrorKind::Io ||
        error->kind == RequestErrorKind::Transfer)
        text.append("(").append(std::to_string(error->value)).append(")");
    return CopyOut(text, buffer, size);
}

bool KytCurl_Config(CURL* handle)
{
    if (!handle)
        return false;
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L); // time-outs without SIGALRM: handles run on many threads
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, KYT_CURL_CONNECT_TIMEOUT_S);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, KYT_CURL_TIMEOUT_S);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, KYT_CURL_MAX_REDIRECTS);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, KYT_CURL_USER_AGENT);

    // One trust store reference per handle, remembered in the handle's private pointer for KytCurl_Cleanup.
    char* held = nullptr;
    // A handle configured a second time finds its store here and takes no further reference, which
    // keeps one release in KytCurl_Cleanup enough.
    curl_easy_getinfo(handle, CURLINFO_PRIVATE, &held);
    KytWebPki* store = held ? reinterpret_cast<KytWebPki*>(held) : KytWebPki_Get();
    if (!store)
        return false;
    // Stored before the checks below, so that a handle whose configuration fails later still gives
    // its reference back in cleanup.
    if (!held)
        curl_easy_setopt(handle, CURLOPT_PRIVATE, reinterpret_cast<char*>(store));

    curl_tlssessioninfo* info = nullptr;
    CURLcode rc = curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info);
    if (rc != CURLE_OK || !info) {
        KYT_LOG_E(TAG, "curl_easy_getinfo(CURLINFO_TLS_SESSION) failure: %s", curl_easy_strerror(rc));
        return false;
    }
    // The in-memory CA blob set below works only with certain TLS back ends, so an unexpected one
    // fails the configuration here.
    if (info->backend != CURLSSLBACKEND_OPENSSL && info->backend != CURLSSLBACKEND_MBEDTLS) {
        KYT_LOG_E(TAG, "unexpected CURL backend! actual: %d, expected: %d (openssl)", static_cast<int>(info->backend),
                  KYT_CURL_BACKEND_OPENSSL);
        return false;
    }

    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl require that the certificate's name matches the host, on top of
    // the chain check.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);

    std::string pem = ChainToPem(KytWebPki_GetCaChainHandle(store));
    curl_blob blob{};
    blob.data = pem.data();
    blob.len = pem.size();
    // libcurl must take its own copy, because `pem` is destroyed when this function returns.
    blob.flags = CURL_BLOB_COPY;
    rc = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    if (rc != CURLE_OK) {
        KYT_LOG_W(TAG, "curl_easy_setopt failure: %s", curl_easy_strerror(rc));
        return false;
    }
    return true;
}

int KytCurl_SetUrl(CURL* handle, const char* url)
{
    if (!handle || !url)
        return -1;
    char proxyUrl[KYT_PROXY_URL_SIZE] = "";
    KytProxy* proxy = KytProxy_Get();
    bool usingProxy = false;
    KytUrl parts{};
    const bool haveHost = KytUrl_Split(url, &parts, 0) == 1;
    // A URL whose host cannot be split off gets no proxy, but is still handed to libcurl below.
    if (proxy && haveHost && KytProxy_IsEnabled(proxy, parts.host)) {
        // A SOCKS proxy wins over the others. The HTTPS proxy is tried only for https URLs, and
        // the HTTP proxy is the last resort for either scheme.
        bool found = KytProxy_GetProxy(proxy, KYT_PROXY_SOCKS, proxyUrl, sizeof(proxyUrl)) == 1;
        if (!found && parts.scheme && strcasecmp(parts.scheme, "https") == 0)
            found = KytProxy_GetProxy(proxy, KYT_PROXY_HTTPS, proxyUrl, sizeof(proxyUrl)) == 1;
        if (!found)
            found = KytProxy_GetProxy(proxy, KYT_PROXY_HTTP, proxyUrl, sizeof(proxyUrl)) == 1;
        if (!found)
            proxyUrl[0] = '\0';
        usingProxy = found;
        if (found) {
            std::string curlProxy = CurlProxyUrl(proxyUrl);
            // libcurl copies string options, so the local string may go out of scope after this
            // call.
            CURLcode rc = curl_easy_setopt(handle, CURLOPT_PROXY, curlProxy.c_str());
            if (rc != CURLE_OK)
                KYT_LOG_W(TAG, "curl_easy_setopt failure: %s", curl_easy_strerror(rc));
        }
    }
    KytUrl_Free(&parts);
    // Our choice is the whole rule: libcurl must not pick a proxy from the environment on its own.
    if (!usingProxy)
        curl_easy_setopt(handle, CURLOPT_PROXY, "");

    int result = 1;
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_URL, url);
    if (rc != CURLE_OK) {
        KYT_LOG_W(TAG, "curl_easy_setopt failure: %s", curl_easy_strerror(rc));
        result = -1;
    }
    // The request URL and the proxy's may carry user and password: both are logged masked. A query may carry codes
    // and tokens (a logout's device code, a signed assertion): it is logged as "?..." alone.
    char maskedUrl[KYT_URL_MAX_LENGTH];
    char maskedProxy[KYT_PROXY_URL_SIZE];
    KytProxy_MaskUrl(url, maskedUrl, sizeof(maskedUrl));
    KytProxy_MaskUrl(proxyUrl, maskedProxy, sizeof(maskedProxy));
    if (char* query = std::strchr(maskedUrl, '?')) {
        // The 5 bytes are "?..." and its NUL. If the question mark stands too near the end of the
        // buffer for them, the text is cut there instead.
        if (static_cast<size_t>(query - maskedUrl) + 5 <= sizeof(maskedUrl))
            std::memcpy(query, "?...", 5);
        else
            *query = '\0';
    }
    KYT_LOG_D(TAG, "curl url: %s (proxy: %s)", maskedUrl, maskedProxy);
    // Pairs with KytProxy_Get above, whether or not a proxy was chosen.
    if (proxy)
        KytProxy_Release();
    return result;
}

CURLcode KytCurl_Perform(CURL* handle, bool post, curl_slist** headers)
{
    if (!handle)
        return CURLE_BAD_FUNCTION_ARGUMENT;
    curl_slist* list = headers ? *headers : nullptr;
    if (post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // A header with nothing after the colon removes libcurl's own "Expect: 100-continue", so
        // the body is sent without waiting for an interim answer. A failed append leaves the old
        // list intact, and the request goes on with it.
        curl_slist* grown = curl_slist_append(list, "Expect:");
        if (grown)
            list = grown;
        else
            KYT_LOG_W(TAG, "failed to append Expect: header");
    }
    if (list)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(handle);
    if (rc != CURLE_OK)
        KYT_LOG_W(TAG, "curl_easy_perform failure: %s", curl_easy_strerror(rc));
    // The handle must not keep pointing at a list that is about to be freed.
    if (list)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    // An empty caller's list gets its first node here, so the head has to be handed back even
    // after a failed transfer.
    if (headers)
        *headers = list;
    else
        curl_slist_free_all(list);
    return rc;
}

size_t KytCurl_WriteCallback(char* data, size_t size, size_t count, void* stream)
{
    auto* s = static_cast<KytStream*>(stream);
    // Dividing first keeps size * count from wrapping to a small number that would pass the
    // capacity check.
    if (!s || (size && count > SIZE_MAX / size))
        return 0;
    const size_t n = size * count;
    // For an empty chunk 0 equals the amount offered, so libcurl does not see it as an error.
    if (n == 0)
        return 0;
    if (!data || !KytStream_EnsureRemainingCapacity(s, n))
        return 0;
    // The write position is read only after the capacity call, and the seek then moves it past the
    // new bytes so that the next chunk follows on.
    std::memcpy(s->pointer, data, n);
    KytStream_Seek(s, n);
    return n;
}

void KytCurl_Cleanup(CURL* handle)
{
    if (!handle)
        return;
    char* held = nullptr;
    // Must be read before curl_easy_cleanup, after which the handle no longer exists. The store is
    // released last, once the handle is gone.
    curl_easy_getinfo(handle, CURLINFO_PRIVATE, &held);
    curl_easy_cleanup(handle);
    if (held)
        KytWebPki_Release();
}

long KytCurl_GetResponseCode(CURL* handle)
{
    long code = 0;
    if (!handle || curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return 0;
    return code;
}

bool KytCurl_IsSuccess(CURL* handle, CURLcode result)
{
    if (result != CURLE_OK)
        return false;
    const long code = KytCurl_GetResponseCode(handle);
    // A redirect status left over after following, or a 304, counts as failure; a 204 without a
    // body counts as success.
    return code >= 200 && code <= 299;
}
