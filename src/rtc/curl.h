// The HTTP client wrapper: the common options of every libcurl easy handle the program uses (time-outs, redirects,
// the user agent, the proxy, and peer verification against the program's own web trust store instead of any CA
// file), the reply write function into a byte stream, and the error kinds that the broker services report.
//
// The web trust store's CA chain reaches libcurl as an in-memory PEM blob (CURLOPT_CAINFO_BLOB), built from the
// store's certificates when the handle is configured; the system's CA file and folder are switched off. libcurl on
// this system is built over OpenSSL (mbed TLS builds are accepted too).
#pragma once

#include "utils/stream.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

constexpr const char* KYT_CURL_USER_AGENT = "DrexKyt/20.2.3";
constexpr long KYT_CURL_CONNECT_TIMEOUT_S = 5;
constexpr long KYT_CURL_TIMEOUT_S = 10;
constexpr long KYT_CURL_MAX_REDIRECTS = 3;

// The TLS back ends a handle may run over (libcurl's numbering).
constexpr int KYT_CURL_BACKEND_OPENSSL = CURLSSLBACKEND_OPENSSL;
constexpr int KYT_CURL_BACKEND_MBEDTLS = CURLSSLBACKEND_MBEDTLS;

// Error kinds of the broker services' requests.
enum class RequestErrorKind : int {
    Internal = 0,
    Version = 1,
    Capabilities = 2,
    Unresolved = 3,
    Unreachable = 4,
    Unavailable = 5,
    Transport = 6,
    Memory = 7,
    State = 8,
    Protocol = 9,
    Header = 10,
    Payload = 11,
    Size = 12,
    Type = 13,
    Value = 14,
    Offset = 15,
    Flags = 16,
    Argument = 17,
    Timeout = 18,
    Cancelled = 19,
    Response = 20, // carries the HTTP status
    NotImplemented = 21,
    Io = 22,       // carries an errno value
    Transfer = 23, // carries a CURLcode
};

struct RequestError {
    RequestErrorKind kind;
    long value; // the carried status, errno or CURLcode; 0 for the other kinds
};

// The text the error shows ("Internal error", "HTTP Response error 404", the I/O error's text, "Transfer error "
// and libcurl's text) with its NUL: the length written, or -1 when the buffer is missing or too small (the text is
// then cut and still terminated when the buffer has room for the NUL).
int RequestError_ToString(const RequestError* error, char* buffer, size_t size);
// The debugging form: the kind name, with the carried value in parentheses for Response, Io and Transfer.
int RequestError_DebugString(const RequestError* error, char* buffer, size_t size);
const char* RequestError_KindName(RequestErrorKind kind); // NULL for a value outside the table

// Applies the common options; true on success. The handle's CURLOPT_PRIVATE pointer belongs to the wrapper (it
// remembers the trust store reference). A handle whose configuration failed has no CA chain, so its HTTPS
// requests fail verification; it is still freed with KytCurl_Cleanup.
bool KytCurl_Config(CURL* handle);
// Sets the URL and, when a proxy applies to its host, the proxy; 1 or -1.
int KytCurl_SetUrl(CURL* handle, const char* url);
// Performs the request: with `post` a POST with an empty "Expect:" header added. With `headers` the caller's list is
// used, handed back (possibly grown) and freed by the caller; without it the wrapper frees any list it built. The
// libcurl result code (CURLE_OK on success). The HTTP status is not judged here: see KytCurl_IsSuccess.
CURLcode KytCurl_Perform(CURL* handle, bool post, curl_slist** headers);
// libcurl write function appending size * count bytes to the KytStream given as data; the bytes taken, 0 when the
// stream cannot grow (libcurl then aborts with its write error).
size_t KytCurl_WriteCallback(char* data, size_t size, size_t count, void* stream);
// Frees the handle and gives back the trust store reference its configuration took; nothing for NULL.
void KytCurl_Cleanup(CURL* handle);

// The HTTP status of the last transfer of the handle; 0 when there was none.
long KytCurl_GetResponseCode(CURL* handle);
// True when the transfer succeeded and the server answered with a 2xx status.
bool KytCurl_IsSuccess(CURL* handle, CURLcode result);
