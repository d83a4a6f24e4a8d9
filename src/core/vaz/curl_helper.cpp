/*
 * Sends HTTP requests through a libcurl easy handle and turns failures into one error type that
 * maps to the program's status codes. A request is created with a URL and a configuration
 * function, then given method, timeout, headers and body, and perform() runs the transfer. During
 * it libcurl calls static callbacks that reach the request through their user pointer, collecting
 * header lines and reply under size limits and feeding out the body. perform() resets this
 * per-transfer state first, so results of one run do not leak into the next. Method and target can
 * also be read back, with a "request-target" header taking precedence, and a separate function
 * writes the current date in RFC 2822 form.
 */
#include "core/vaz/curl_helper.h"

#include "pki/http/http_date.h"
#include "pki/http/parsed_request.h"
#include "rtc/curl.h"
#include "rtc/useragent.h"
#include "utils/log.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

namespace vaz {

namespace {

constexpr const char* TAG = "KytVaz";

// Changes only A to Z, independent of the locale; other bytes, including those of UTF-8 sequences,
// pass through unchanged.
std::string LowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The descriptive user agent, built once for the whole process.
const std::string& SharedUserAgent()
{
    // The initialisation of a function-local static is thread-safe and runs once, so the returned
    // reference stays valid for later requests.
    static const std::string agent = [] {
        // The first call only asks for the size, which counts the terminating NUL.
        const int needed = KytUserAgent_GetString(nullptr, 0);
        if (needed <= 0)
            return std::string(KYT_CURL_USER_AGENT);
        std::string text(static_cast<size_t>(needed), '\0');
        // A different count from the second call means the text does not match the buffer, so the
        // fixed agent is used instead.
        if (KytUserAgent_GetString(text.data(), text.size()) != needed)
            return std::string(KYT_CURL_USER_AGENT);
        // Drops the terminator from the string's length: a needed size of 11 leaves 10 characters.
        text.resize(static_cast<size_t>(needed) - 1);
        return text;
    }();
    return agent;
}

// The path of a URL as libcurl's URL parser reads it, or the parser's error text.
pki::Result<std::string, std::string> UrlPath(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed)
        return pki::Err{std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY))};
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK)
        return pki::Err{std::string(curl_url_strerror(rc))};
    char* path = nullptr;
    // The path excludes the query, and with flags of 0 its percent escapes are not decoded.
    rc = curl_url_get(parsed.get(), CURLUPART_PATH, &path, 0);
    if (rc != CURLUE_OK)
        return pki::Err{std::string(curl_url_strerror(rc))};
    std::string text = path ? path : "/";
    // The text was allocated by libcurl and must go back through curl_free, after it has been
    // copied into the string.
    curl_free(path);
    return text;
}

bool HasLineBreakOrNul(std::string_view text)
{
    // The length of 3 is given explicitly because a view built from the bare literal would end
    // before the NUL and never look for it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Accepts only bytes 0x21 to 0x7e other than the colon, so blanks, control characters and
// non-ASCII bytes are refused.
bool IsHeaderName(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ':')
            return false;
    return true;
}

std::optional<KytVazStatusCode> StatusOfHttp(uint32_t status)
{
    switch (status) {
    case 400:
        return KYT_VAZ_STATUS_BAD_REQUEST;
    case 401:
        return KYT_VAZ_STATUS_UNAUTHORIZED;
    case 403:
        return KYT_VAZ_STATUS_FORBIDDEN;
    case 404:
        return KYT_VAZ_STATUS_NOT_FOUND;
    default:
        // An empty result leaves the choice to to_status(), which logs the error before it falls
        // back to the internal status.
        return std::nullopt;
    }
}

// Lets a unique_ptr own a whole header list: freeing the head frees every entry behind it.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

std::string ErrorResponseBody_DebugString(const ErrorResponseBody& body)
{
    std::string text = "ErrorResponseBody(type=\"" + body.type + "\", title=\"" + body.title +
                       "\", status=" + std::to_string(body.status) + ", detail=\"" + body.detail +
                       "\", invalid_params=";
    // A missing list prints as "none", while a present but empty one prints as "[]", so the two
    // can be told apart.
    if (!body.invalid_params)
        return text + "none)";
    text += "[";
    for (size_t i = 0; i < body.invalid_params->size(); ++i) {
        const InvalidParam& param = (*body.invalid_params)[i];
        text += (i ? ", " : "") + param.name + ": " + param.reason;
    }
    return text + "])";
}

// ---- CurlRequestError ----

CurlRequestError CurlRequestError::internal(CURLcode code, std::string text)
{
    // TransferError() relies on this: when libcurl left no message in the error buffer, the
    // general text for the code is used.
    if (text.empty())
        text = curl_easy_strerror(code);
    return CurlRequestError(Internal{code, std::move(text)});
}

const char* CurlRequestError::kind_name() const
{
    // Indexed by the variant's position, so the order of these names must match the order of the
    // alternatives in value_.
    static constexpr const char* kNames[] = {"Body", "Code", "Internal", "Other"};
    return kNames[value_.index()];
}

std::string CurlRequestError::to_string() const
{
    if (const auto* body = std::get_if<Body>(&value_))
        return "http error body: " + ErrorResponseBody_DebugString(body->body);
    if (const auto* code = std::get_if<Code>(&value_))
        return "http status code " + std::to_string(code->status);
    if (const auto* internal = std::get_if<Internal>(&value_))
        return "curl internal error: " + internal->text;
    return "curl other error: " + std::get<Other>(value_).message;
}

// Unlike to_string(), this names the kind and includes the numeric libcurl code, for example
// "Code(404)" or "Internal(28: ...)".
std::string CurlRequestError::debug_string() const
{
    std::string payload;
    if (const auto* body = std::get_if<Body>(&value_))
        payload = ErrorResponseBody_DebugString(body->body);
    else if (const auto* code = std::get_if<Code>(&value_))
        payload = std::to_string(code->status);
    else if (const auto* internal = std::get_if<Internal>(&value_))
        payload = std::to_string(static_cast<int>(internal->code)) + ": " + internal->text;
    else
        payload = std::get<Other>(value_).message;
    return std::string(kind_name()) + "(" + payload + ")";
}

KytVazStatusCode CurlRequestError::to_status() const
{
    std::optional<KytVazStatusCode> status;
    // The status comes from the parsed error document, not from the response line of the transfer.
    if (const auto* body = std::get_if<Body>(&value_))
        status = StatusOfHttp(body->body.status);
    else if (const auto* code = std::get_if<Code>(&value_))
        status = StatusOfHttp(code->status);
    if (status)
        return *status;
    // Reached by libcurl and other errors, which carry no HTTP status, and by unmapped ones: a 503
    // is logged here and reported as internal.
    KYT_LOG_E(TAG, "curl error: %s", debug_string().c_str());
    return KYT_VAZ_STATUS_INTERNAL;
}

// ---- CurlRequest ----

CurlRequest::CurlRequest(CURL* handle, std::string target) : handle_(handle), target_(std::move(target)) {}

// Takes the handle and leaves null behind, so only one object releases it. The reply buffers,
// counters and error buffer are not moved, because perform() sets them up again and registers the
// callbacks with the new address.
CurlRequest::CurlRequest(CurlRequest&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), headers_(std::move(other.headers_)),
      body_(std::move(other.body_)), response_headers_(std::move(other.response_headers_)),
      method_(std::move(other.method_)), target_(std::move(other.target_))
{
}

CurlRequest& CurlRequest::operator=(CurlRequest&& other) noexcept
{
    if (this != &other) {
        // The old handle must be released before it is overwritten, or it would leak; the
        // self-check above keeps an object from releasing the handle it is about to keep.
        Release();
        handle_ = std::exchange(other.handle_, nullptr);
        headers_ = std::move(other.headers_);
        body_ = std::move(other.body_);
        response_headers_ = std::move(other.response_headers_);
        method_ = std::move(other.method_);
        target_ = std::move(other.target_);
    }
    return *this;
}

CurlRequest::~CurlRequest()
{
    Release();
}

void CurlRequest::Release()
{
    // Gives back the trust store reference of the configuration and frees the handle.
    KytCurl_Cleanup(handle_);
    // Cleared so that a later Release() cannot free the same handle twice.
    handle_ = nullptr;
}

pki::Result<CurlRequest, CurlRequestError> CurlRequest::create(std::string_view url, ConfigureFunction configure)
{
    // libcurl takes a C string, so a NUL would silently cut the URL and the request would go to a
    // different address than the caller named.
    if (url.find('\0') != std::string_view::npos)
        return pki::Err{CurlRequestError::other("the URL holds a NUL character")};
    const std::string text(url);
    CURL* handle = curl_easy_init();
    if (!handle)
        return pki::Err{CurlRequestError::internal(CURLE_FAILED_INIT, "curl_easy_init failure")};
    // From here the request owns the handle: every early return frees it and the trust store reference.
    CurlRequest request(handle, {});

    // Without its configuration the handle would verify the server against libcurl's own CA store, or not at
    // all: such a request is never sent.
    if (!configure || !configure(handle))
        return pki::Err{CurlRequestError::other("the HTTP client configuration failed")};
    // Only HTTP(S), also after redirects: a URL from a broker reply must not reach other protocols.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The reply headers are the server's: a proxy's answer to CONNECT is not kept among them.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // The proxy that applies to the URL's host, then the URL.
    if (KytCurl_SetUrl(handle, text.c_str()) != 1) {
        // The helper reports no libcurl code, so the URL is set once more just to obtain one for
        // the error. If that succeeds, CURLE_FAILED_INIT stands in; the request is given up either
        // way.
        CURLcode rc = curl_easy_setopt(handle, CURLOPT_URL, text.c_str());
        return pki::Err{CurlRequestError::internal(rc == CURLE_OK ? CURLE_FAILED_INIT : rc)};
    }
    curl_easy_setopt(handle, CURLOPT_USERAGENT, SharedUserAgent().c_str());

    auto path = UrlPath(text);
    if (!path)
        return pki::Err{CurlRequestError::other(path.error())};
    // Kept as the default answer of target(); a "request-target" header added later overrides it
    // there.
    request.target_ = std::move(path.value());
    return request;
}

// Records the method in lower case as well as setting it on the handle, because perform() and
// lower_method() read method_. Until this is called method_ is empty, and lower_method() fails
// unless a "request-target" header is present.
void CurlRequest::set_method(HttpMethod method)
{
    if (!handle_)
        return;
    switch (method) {
    case HttpMethod::Get:
        curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        method_ = "get";
        break;
    case HttpMethod::Post:
        curl_easy_setopt(handle_, CURLOPT_POST, 1L);
        method_ = "post";
        break;
    case HttpMethod::Put:
        curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L); // libcurl's PUT
        method_ = "put";
        break;
    }
}

pki::Result<void, CurlRequestError> CurlRequest::set_timeout(uint64_t milliseconds)
{
    if (!handle_)
        return pki::Err{CurlRequestError::internal(CURLE_FAILED_INIT)};
    // The clamp matters where long has 32 bits: 3000000000 would not fit and becomes 2147483647. A
    // value of 0 means no time limit to libcurl.
    const long value = milliseconds > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(milliseconds);
    CURLcode rc = curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, value);
    if (rc != CURLE_OK)
        return pki::Err{CurlRequestError::internal(rc)};
    return {};
}

// Groups values under the lower-case name in the order they came. Adding "Accept" with a and then
// "accept" with b gives one entry holding both, which perform() sends as two lines and
// joined_header() returns as "a, b". Names and values are not checked until perform().
void CurlRequest::add_header(std::string_view name, std::string_view value)
{
    std::string lower = LowerAscii(name);
    for (auto& [key, values] : headers_) {
        if (key == lower) {
            values.emplace_back(value);
            return;
        }
    }
    headers_.emplace_back(std::move(lower), std::vector<std::string>{std::string(value)});
}

// Replaces any earlier body. perform() announces its length only for POST and PUT.
void CurlRequest::set_body(std::string body)
{
    body_ = std::move(body);
}

// Stored names are already in lower case, so lowering the argument makes the lookup
// case-insensitive. Nothing is found before a transfer has completed or after one that failed in
// libcurl, but the headers of a reply with an error status are available.
std::optional<std::string> CurlRequest::response_header(std::string_view name) const
{
    const std::string lower = LowerAscii(name);
    for (const auto& [key, value] : response_headers_)
        if (key == lower)
            return value;
    return std::nullopt;
}

size_t CurlRequest::HeaderCallback(char* data, size_t size, size_t count, void* self)
{
    auto* request = static_cast<CurlRequest*>(self);
    const size_t n = size * count; // libcurl hands header lines with size 1
    // Counts every line received, even those dropped below, so that interim and redirected replies
    // use up the same limit.
    request->header_bytes_ += n;
    if (request->header_bytes_ > kMaxReplyHeaderBytes) {
        request->reply_too_large_ = true;
        // A return value other than n makes libcurl abort the transfer; the flag tells
        // TransferError() why.
        return 0;
    }
    if (auto line = curl_helper_detail::KeptHeaderLine(std::string_view(data, n)))
        request->header_lines_.push_back(std::move(*line));
    // A dropped line still counts as handled, since a smaller number would end the transfer.
    return n;
}

size_t CurlRequest::WriteCallback(char* data, size_t size, size_t count, void* self)
{
    auto* request = static_cast<CurlRequest*>(self);
    const size_t n = size * count;
    // Comparing with the room left avoids a sum that could overflow. The subtraction cannot wrap
    // because this check keeps reply_ within the limit: with a limit of 100 and 90 bytes held, 10
    // more fit and 11 are refused.
    if (n > kMaxReplyBytes - request->reply_.size()) {
        request->reply_too_large_ = true;
        return 0; // libcurl ends the transfer with its write error
    }
    request->reply_.append(data, n);
    return n;
}

size_t CurlRequest::ReadCallback(char* data, size_t size, size_t count, void* self)
{
    auto* request = static_cast<CurlRequest*>(self);
    const size_t room = size * count;
    // A body of 10 bytes with room for 4 goes out as 4, 4, 2 and then 0, which tells libcurl that
    // the data has ended. The offset never passes the body's size, so the difference cannot wrap.
    const size_t n = std::min(room, request->body_.size() - request->body_offset_);
    std::memcpy(data, request->body_.data() + request->body_offset_, n);
    request->body_offset_ += n;
    return n;
}

CurlRequestError CurlRequest::TransferError(CURLcode code) const
{
    // Tested first because libcurl itself would report only a write error, which hides that the
    // size limit was the cause.
    if (reply_too_large_)
        return CurlRequestError::internal(code, "the reply is larger than the request accepts");
    // The buffer is a member, so its text is still readable after perform() has detached it from
    // the handle. The length search is bounded in case no NUL is found.
    const size_t length = strnlen(error_buffer_.data(), error_buffer_.size());
    return CurlRequestError::internal(code, std::string(error_buffer_.data(), length));
}

// Can be called again on the same request: method, headers and body are kept, while everything a
// transfer produces is reset first.
pki::Result<std::string, CurlRequestError> CurlRequest::perform()
{
    // The handle is null once the request has been moved from.
    if (!handle_)
        return pki::Err{CurlRequestError::internal(CURLE_FAILED_INIT)};
    header_lines_.clear();
    header_bytes_ = 0;
    reply_.clear();
    body_offset_ = 0;
    reply_too_large_ = false;
    response_headers_.clear();

    // 1. "Expect:" first (libcurl never waits for 100-continue), then every value of every name in order.
    std::unique_ptr<curl_slist, SlistDeleter> list(curl_slist_append(nullptr, "Expect:"));
    if (!list)
        return pki::Err{CurlRequestError::internal(CURLE_OUT_OF_MEMORY)};
    for (const auto& [name, values] : headers_) {
        // Names and values are checked before anything is sent, because a line break in either
        // would let one header turn into several.
        if (!IsHeaderName(name))
            return pki::Err{CurlRequestError::other("invalid header name")};
        for (const std::string& value : values) {
            if (HasLineBreakOrNul(value))
                return pki::Err{CurlRequestError::other("header '" + name + "' holds a line break or NUL")};
            // libcurl drops a "name:" line without a value; "name;" is its way to send one with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            if (!curl_slist_append(list.get(), line.c_str())) // appends behind the head, which stays
                return pki::Err{CurlRequestError::internal(CURLE_OUT_OF_MEMORY)};
        }
    }
    // libcurl keeps the pointer without copying the list, so the list must live until the transfer
    // is over and be detached before it is freed.
    CURLcode rc = curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list.get());
    if (rc != CURLE_OK)
        return pki::Err{CurlRequestError::internal(rc)};

    // 2. The body of POST and PUT comes from the read callback; its length is announced. Touching
    // CURLOPT_POSTFIELDS turns a request into a POST, so a PUT announces its length as an upload's instead.
    if (method_ == "post" || method_ == "put") {
        const auto length = static_cast<curl_off_t>(body_.size());
        if (*method_ == "post") {
            // A null field pointer makes libcurl fetch the POST data through the read callback
            // instead of from memory.
            rc = curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
            if (rc == CURLE_OK)
                rc = curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, length);
        } else {
            rc = curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, length);
        }
        if (rc != CURLE_OK) {
            // The list is freed on return, so the handle must stop pointing at it on this early
            // exit too.
            curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
            return pki::Err{CurlRequestError::internal(rc)};
        }
    }

    // 3. The callbacks of this transfer.
    error_buffer_.assign(CURL_ERROR_SIZE, '\0');
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CurlRequest::HeaderCallback);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlRequest::WriteCallback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    // An empty body needs no read callback: its announced length is 0, so there is nothing to
    // fetch.
    if (!body_.empty()) {
        curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &CurlRequest::ReadCallback);
        curl_easy_setopt(handle_, CURLOPT_READDATA, this);
    }

    // 4. The transfer.
    rc = curl_easy_perform(handle_);
    // The handle must not point at the list, the buffer or this object after the call.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK)
        return pki::Err{TransferError(rc)};

    // 5., 6. The kept header lines, split at their first ": "; a later value replaces an earlier one.
    response_headers_ = curl_helper_detail::ResponseHeaders(header_lines_);
    header_lines_.clear();

    // 7. The status.
    long status = 0;
    rc = curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK)
        return pki::Err{CurlRequestError::internal(rc)};

    // 8. 200: the body, as text.
    if (status == 200) {
        if (auto fault = pki::http::check_utf8(reply_))
            return pki::Err{CurlRequestError::other(fault->to_string())};
        // Moves the text out instead of copying it; the next perform() clears whatever state the
        // member is left in.
        return std::move(reply_);
    }
    // 9. Every other status is a failure: the problem-details record when the body is one, else the status.
    auto record = ReadErrorResponseBody(reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size());
    // A 404 whose body reads as a record becomes a Body error with its details; with any other
    // body it becomes Code 404.
    if (record)
        return pki::Err{CurlRequestError::body(std::move(record.value()))};
    return pki::Err{CurlRequestError::code(static_cast<uint32_t>(status))};
}

// The name must be passed in lower case, since it is compared directly with the stored names. Each
// name has one entry, so the first match holds all its values.
pki::Result<std::string, pki::http::HttpRequestError> CurlRequest::joined_header(std::string_view lower_name) const
{
    for (const auto& [name, values] : headers_) {
        if (name != lower_name)
            continue;
        std::string joined;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                joined += ", ";
            joined += values[i];
        }
        return joined;
    }
    return pki::Err{pki::http::HttpRequestError::other("expected header '" + std::string(lower_name) +
                                                       "' is missing")};
}

namespace {

// The method and the target of a "request-target" value, split at its first blank.
pki::Result<std::pair<std::string, std::string>, pki::http::HttpRequestError> SplitRequestTarget(
    const std::string& value)
{
    // "get /abc" gives "get" and "/abc". Later blanks stay in the target, and a value without a
    // blank is an error.
    const size_t blank = value.find(' ');
    if (blank == std::string::npos)
        return pki::Err{pki::http::HttpRequestError::other("invalid 'Request-Target' header: " + value)};
    return std::make_pair(value.substr(0, blank), value.substr(blank + 1));
}

} // namespace

pki::Result<std::string, pki::http::HttpRequestError> CurlRequest::lower_method() const
{
    // An error here just means that the header is absent, so it is dropped and the request's own
    // method is used. A header that is present but malformed is reported instead.
    auto relayed = joined_header("request-target");
    if (relayed) {
        auto parts = SplitRequestTarget(relayed.value());
        if (!parts)
            return pki::Err{std::move(parts.error())};
        // The header's value is kept as the caller wrote it, so "POST" has to be lowered to match
        // the form of method_.
        return LowerAscii(parts.value().first);
    }
    if (!method_)
        return pki::Err{pki::http::HttpRequestError::other("method is missing")};
    return *method_;
}

pki::Result<std::string, pki::http::HttpRequestError> CurlRequest::target() const
{
    auto relayed = joined_header("request-target");
    if (relayed) {
        auto parts = SplitRequestTarget(relayed.value());
        if (!parts)
            return pki::Err{std::move(parts.error())};
        return std::move(parts.value().second);
    }
    // The path found by create(), without the query.
    return target_;
}

namespace curl_helper_detail {

std::optional<std::string> KeptHeaderLine(std::string_view raw)
{
    // Strips one line ending, either CRLF or a lone LF: "ETag: x" followed by CRLF is kept as
    // "ETag: x".
    std::string_view line = raw;
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
        line.remove_suffix(2);
    else if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    // Blank lines end a header block, status lines start one (interim and redirected replies included).
    if (line.empty() || line.substr(0, 5) == "HTTP/" || pki::http::check_utf8(line))
        return std::nullopt;
    return std::string(line);
}

// Lines of every reply in a redirect chain arrive here together. For a name they share the last
// reply wins, but a header sent only by an earlier reply remains.
std::vector<std::pair<std::string, std::string>> ResponseHeaders(const std::vector<std::string>& lines)
{
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& line : lines) {
        // Only the first separator counts, so "a: b: c" has the value "b: c". A line without a
        // colon followed by a blank is skipped.
        const size_t split = line.find(": ");
        if (split == std::string::npos)
            continue;
        std::string name = LowerAscii(std::string_view(line).substr(0, split));
        std::string value = line.substr(split + 2);
        auto found = std::find_if(headers.begin(), headers.end(),
                                  [&](const auto& entry) { return entry.first == name; });
        // "X-A: 1" followed by "x-a: 2" leaves one entry, "x-a" with "2", at the position of the
        // first.
        if (found != headers.end())
            found->second = std::move(value);
        else
            headers.emplace_back(std::move(name), std::move(value));
    }
    return headers;
}

} // namespace curl_helper_detail

} // namespace vaz

// Writes the current UTC time, or with a null buffer returns the size needed, terminator included.
// The result is -1 when the buffer is too small, and nothing is written then.
int32_t KytChrono_GetRfc2822Date(char* buffer, size_t size)
{
    // The IMF-fixdate of HTTP has the same fields; RFC 2822 writes the zone as a number.
    std::string text = pki::http::format_imf_fixdate(static_cast<int64_t>(std::time(nullptr)));
    // Keeps the subtraction below from wrapping around on a text shorter than the zone name.
    if (text.size() < 3)
        return -1;
    // Swaps the three letters "GMT" for five characters, so the 29 characters of an IMF-fixdate
    // become 31 and the needed size is 32.
    text.replace(text.size() - 3, 3, "+0000");
    const auto needed = static_cast<int32_t>(text.size() + 1);
    if (!buffer)
        return needed;
    if (size < text.size() + 1)
        return -1;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return needed;
}
