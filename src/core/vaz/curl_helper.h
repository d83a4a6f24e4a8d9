// The one-shot HTTPS request of the broker and relay services: created for one URL, given a method, a time-out,
// header lines and a body, performed once, synchronously on the calling thread, read and dropped. It wraps one
// libcurl easy handle configured by KytCurl_Config (rtc/curl.h: TLS against the program's web trust store, time-outs,
// redirects), with the process proxy, the descriptive user agent, header handling, reply collection and one error
// type, CurlRequestError.
//
// Contract:
// - CurlRequest::create (the request's constructor; "new" being a C++ keyword) fails with Other when the handle's
//   configuration fails: a request that cannot verify the server against the program's trust store is never sent.
//   It fails with Internal when libcurl refuses the URL and with Other when the URL parser refuses it.
// - Header names are kept in ASCII lower case in the order first added; values of one name in the order added, each
//   sent as a line of its own after an empty "Expect:" line. A name or value holding CR, LF or NUL is refused by
//   perform (Other) rather than sent as a line of its own.
// - perform answers the body of a 200 reply as text (valid UTF-8, else Other). Every other status is a failure,
//   never data: Body when the reply carries a problem-details record, else Code with the status. Transfer failures
//   (name, connection, TLS, time-out, proxy) are Internal. Reply bodies above kMaxReplyBytes and reply headers
//   above kMaxReplyHeaderBytes end the transfer as Internal.
// - response_header answers the last value of a reply header line "Name: value" (name compared in lower case) of
//   any reply of the transfer, redirects included; lines without ": " and status lines are not kept.
// - CurlRequest is the request view of the HTTP-signature code (pki::http::HttpRequestView): joined header values,
//   the lower-case method and the target, both taken from a "request-target" header when one is present.
// - A request belongs to its thread; requests on different threads are independent. Nothing here logs a header
//   value or a body. CurlRequestError::to_status logs the errors it maps to INTERNAL ("curl error: " and the
//   debug form, at error level under "KytVaz").
#pragma once

#include "core/vaz/records.h"
#include "core/vaz/vaz_status.h"
#include "pki/http/http_signature.h"
#include "pki/result.h"
#include "rtc/curl.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vaz {

enum class HttpMethod : uint8_t { Get, Post, Put };

// The debug form of a problem-details record: ErrorResponseBody(type="...", title="...", status=404, detail="...",
// invalid_params=[name: reason, ...]) ("invalid_params=none" without the list).
std::string ErrorResponseBody_DebugString(const ErrorResponseBody& body);

class CurlRequestError {
public:
    struct Body {
        ErrorResponseBody body;
    };
    struct Code {
        uint32_t status;
    };
    struct Internal {
        CURLcode code;
        std::string text; // libcurl's description
    };
    struct Other {
        std::string message;
    };
    using Value = std::variant<Body, Code, Internal, Other>;

    explicit CurlRequestError(Value value) : value_(std::move(value)) {}
    static CurlRequestError body(ErrorResponseBody body) { return CurlRequestError(Body{std::move(body)}); }
    static CurlRequestError code(uint32_t status) { return CurlRequestError(Code{status}); }
    static CurlRequestError internal(CURLcode code, std::string text = {});
    static CurlRequestError other(std::string message) { return CurlRequestError(Other{std::move(message)}); }

    const Value& value() const { return value_; }
    const char* kind_name() const; // "Body", "Code", "Internal", "Other"

    // "http error body: <record's debug form>", "http status code 502", "curl internal error: <libcurl's text>",
    // "curl other error: <message>".
    std::string to_string() const;
    // The kind's name and its payload in parentheses: Code(502), Internal(7: <text>), Other(<message>),
    // Body(<record's debug form>).
    std::string debug_string() const;
    // The broker status of a failed call: HTTP status 400, 401, 403, 404 (of the status line for Code, of the
    // record's "status" for Body) give BAD_REQUEST, UNAUTHORIZED, FORBIDDEN and NOT_FOUND; anything else is
    // INTERNAL, logged first.
    KytVazStatusCode to_status() const;

private:
    Value value_;
};

// The request view that HTTP signatures read (its header values, method and target): the signature library's own
// interface, which the broker's requests and parsed requests implement.
using SignableRequest = pki::http::HttpRequestView;

class CurlRequest final : public SignableRequest {
public:
    static constexpr size_t kMaxReplyBytes = 16u << 20;
    static constexpr size_t kMaxReplyHeaderBytes = 1u << 20;

    // The configuration step of a new handle; KytCurl_Config for every caller but the tests of a failing one.
    using ConfigureFunction = bool (*)(CURL* handle);

    static pki::Result<CurlRequest, CurlRequestError> create(std::string_view url,
                                                             ConfigureFunction configure = KytCurl_Config);

    CurlRequest(CurlRequest&& other) noexcept;
    CurlRequest& operator=(CurlRequest&& other) noexcept;
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;
    ~CurlRequest() override;

    void set_method(HttpMethod method);
    pki::Result<void, CurlRequestError> set_timeout(uint64_t milliseconds);
    void add_header(std::string_view name, std::string_view value);
    void set_body(std::string body);
    pki::Result<std::string, CurlRequestError> perform();
    std::optional<std::string> response_header(std::string_view name) const;

    // The request view. joined_header fails with "expected header '<name>' is missing".
    pki::Result<std::string, pki::http::HttpRequestError> joined_header(std::string_view lower_name) const;
    pki::Result<std::string, pki::http::HttpRequestError>
    header_concatenated_values(std::string_view lower_name) const override
    {
        return joined_header(lower_name);
    }
    pki::Result<std::string, pki::http::HttpRequestError> lower_method() const override;
    pki::Result<std::string, pki::http::HttpRequestError> target() const override;

    // What the request holds, for its callers and tests.
    const std::vector<std::pair<std::string, std::vector<std::string>>>& headers() const { return headers_; }
    const std::optional<std::string>& method_name() const { return method_; }

private:
    CurlRequest(CURL* handle, std::string target);

    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static size_t ReadCallback(char* data, size_t size, size_t count, void* self);
    CurlRequestError TransferError(CURLcode code) const;
    void Release();

    CURL* handle_ = nullptr;
    std::vector<std::pair<std::string, std::vector<std::string>>> headers_;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> response_headers_;
    std::optional<std::string> method_;
    std::string target_;

    // Transfer state of perform.
    std::vector<std::string> header_lines_;
    size_t header_bytes_ = 0;
    std::string reply_;
    size_t body_offset_ = 0;
    bool reply_too_large_ = false;
    std::string error_buffer_; // CURLOPT_ERRORBUFFER, CURL_ERROR_SIZE bytes
};

namespace curl_helper_detail {
// One raw reply header line as the collector keeps it: without its line end; nothing for a blank line, a status
// line ("HTTP/...") or a line that is not UTF-8.
std::optional<std::string> KeptHeaderLine(std::string_view raw);
// The response headers of the kept lines: each split at its first ": ", the name in ASCII lower case, a later
// value replacing an earlier one in the first one's place; lines without ": " are left out.
std::vector<std::pair<std::string, std::string>> ResponseHeaders(const std::vector<std::string>& lines);
} // namespace curl_helper_detail

} // namespace vaz

// The current UTC time as RFC 2822 text ("Tue, 05 Mar 2024 14:03:09 +0000", always 31 characters). Without a buffer:
// the size needed with the NUL (32). A smaller size: -1, nothing written. Otherwise the text, its NUL and the size.
int32_t KytChrono_GetRfc2822Date(char* buffer, size_t size);
