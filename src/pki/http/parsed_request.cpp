/*
 * Runs http_parser once over a byte buffer, gathers what its callbacks report in one shared
 * Collector, and turns that into a request the signature code can query through
 * ParsedHttpRequestView. Reading stops at the end of the header block, so a body is left alone.
 * Input that ends early is no error: parse() drops the piece that was cut off, and the view
 * reports a missing method or target when asked. Header values stay raw bytes until header_values
 * checks them as UTF-8.
 */
#include "pki/http/parsed_request.h"

#include <http_parser.h>

#include <cstring>

namespace pki::http {
namespace {

bool is_space_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Folds only `name`, so the caller must pass `lower_name` already in lower case: "Host" matches
// "host", but nothing matches "Host".
bool equals_lower(std::string_view name, std::string_view lower_name)
{
    if (name.size() != lower_name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != lower_name[i])
            return false;
    }
    return true;
}

// What the parser's callbacks collect. Each piece of data is recorded with where it ended in the input: data
// that runs to the input's end was cut off there, and its line is not complete.
struct Collector {
    const char* begin = nullptr;
    const char* end = nullptr;
    ParsedHttpRequest request;
    std::string url;
    bool url_seen = false;
    bool url_complete = false;
    bool in_value = false;         // the last callback was a header value
    bool last_value_complete = false;
    const char* error = nullptr;   // our own refusal, reported instead of the parser's callback error
    bool headers_complete = false;
};

Collector& collector_of(http_parser* parser)
{
    return *static_cast<Collector*>(parser->data);
}

int on_url(http_parser* parser, const char* at, size_t length)
{
    Collector& c = collector_of(parser);
    c.url_seen = true;
    c.url.append(at, length);
    // With "GET /a" the target touches the end of the input and may be only a part; a following
    // space proves it whole.
    c.url_complete = at + length < c.end;
    return 0;
}

int on_header_field(http_parser* parser, const char* at, size_t length)
{
    Collector& c = collector_of(parser);
    std::vector<HttpHeaderLine>& headers = c.request.headers;
    // A name after a value, or the very first name, opens a new line; otherwise the piece extends
    // the current name.
    if (c.in_value || headers.empty()) {
        if (headers.size() == ParsedHttpRequest::kMaxHeaderLines) {
            c.error = "too many headers";
            return 1;
        }
        headers.emplace_back();
        c.in_value = false;
    }
    headers.back().name.append(at, length);
    // A name kept as "Host " would match no lookup, so the whole request is refused instead.
    for (size_t i = 0; i < length; ++i) {
        if (is_space_or_tab(at[i])) {
            c.error = "invalid header name (white space)";
            return 1;
        }
    }
    return 0;
}

int on_header_value(http_parser* parser, const char* at, size_t length)
{
    Collector& c = collector_of(parser);
    if (c.in_value) {
        // A second piece of one value in one input: a continuation line.
        c.error = "obsolete line folding in a header value";
        return 1;
    }
    c.in_value = true;
    // back() is valid because the parser reports a name, which adds the line, before its value.
    c.request.headers.back().value.assign(at, length);
    c.last_value_complete = at + length < c.end;
    return 0;
}

int on_headers_complete(http_parser* parser)
{
    Collector& c = collector_of(parser);
    c.headers_complete = true;
    http_parser_pause(parser, 1); // what follows the header block is not ours to read
    return 0;
}

// The end is trimmed first and bounds the second loop, so an all-blank value becomes empty. For "
// a b\t", end goes from 5 to 4 and start to 1, leaving "a b".
void trim_value(std::string& value)
{
    size_t end = value.size();
    while (end > 0 && is_space_or_tab(value[end - 1]))
        --end;
    size_t start = 0;
    while (start < end && is_space_or_tab(value[start]))
        ++start;
    value = value.substr(start, end - start);
}

} // namespace

std::string Utf8Error::to_string() const
{
    if (error_length == 0)
        return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(error_length) + " bytes from index " +
           std::to_string(valid_up_to);
}

// Returns the first fault, or nullopt for valid text, the empty one included. The bytes 41 E2 82
// give index 1 with length 0 (cut short), while 41 E2 82 41 give index 1 with length 2.
std::optional<Utf8Error> check_utf8(std::string_view bytes)
{
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t lead = s[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t width = 0;
        uint8_t low = 0x80, high = 0xBF; // the range of the second byte
        // C0 and C1 are left out because they could only begin an overlong form of an ASCII
        // character.
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            // After E0 a lower second byte would be an overlong form; after ED a higher one would
            // encode a surrogate, as ED A0 80 does for U+D800.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            // The same for four bytes: F0 needs 90 or more to avoid overlong forms, and F4 at most
            // 8F to stay within U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return Utf8Error{i, 1};
        }
        // The bad sequence is the lead and the continuation bytes that still fit.
        for (size_t k = 1; k < width; ++k) {
            if (i + k >= n)
                return Utf8Error{i, 0};
            const uint8_t b = s[i + k];
            if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
                return Utf8Error{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

Result<ParsedHttpRequest, HttpParseError> ParsedHttpRequest::parse(std::span<const uint8_t> bytes)
{
    Collector c;
    c.begin = reinterpret_cast<const char*>(bytes.data());
    c.end = c.begin + bytes.size();

    http_parser_settings settings;
    // http_parser calls every callback pointer that is not null, so the unused ones must be
    // zeroed.
    std::memset(&settings, 0, sizeof(settings));
    settings.on_url = on_url;
    settings.on_header_field = on_header_field;
    settings.on_header_value = on_header_value;
    settings.on_headers_complete = on_headers_complete;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &c;
    if (!bytes.empty())
        http_parser_execute(&parser, &settings, c.begin, bytes.size());

    if (c.error)
        return Err{HttpParseError{c.error}};
    const auto status = static_cast<http_errno>(parser.http_errno);
    // HPE_PAUSED is the normal end, set by on_headers_complete; HPE_OK means the input ran out
    // before the header block did.
    if (status != HPE_OK && status != HPE_PAUSED)
        return Err{HttpParseError{http_errno_description(status)}};

    ParsedHttpRequest& request = c.request;
    // parser.method has no unset value, since zero already means DELETE, so it is read only once a
    // target shows that the method was complete.
    if (c.url_seen)
        request.method = http_method_str(static_cast<http_method>(parser.method));
    if (c.url_complete)
        request.path = std::move(c.url);
    // An input that ends inside a header line: that line was not recognised (its name alone, or a value cut off).
    if (!c.headers_complete && !request.headers.empty() && !(c.in_value && c.last_value_complete))
        request.headers.pop_back();
    for (HttpHeaderLine& line : request.headers)
        trim_value(line.value);
    // `request` is a reference into the local Collector, so without the move it would be copied.
    return std::move(request);
}

// Values keep their order in the input, and an absent header gives an empty list. One matching
// value that is not UTF-8 fails the whole lookup; bad bytes under other names do not matter.
Result<std::vector<std::string>, Utf8Error> ParsedHttpRequest::header_values(std::string_view lower_name) const
{
    std::vector<std::string> values;
    for (const HttpHeaderLine& line : headers) {
        if (!equals_lower(line.name, lower_name))
            continue;
        if (std::optional<Utf8Error> fault = check_utf8(line.value))
            return Err{*fault};
        values.push_back(line.value);
    }
    return values;
}

// Two lines "a" and "b" give "a, b". An absent header gives the empty text, the same as one
// present with an empty value.
Result<std::string, HttpRequestError> ParsedHttpRequestView::header_concatenated_values(
    std::string_view lower_name) const
{
    Result<std::vector<std::string>, Utf8Error> values = request_.header_values(lower_name);
    if (!values)
        return Err{HttpRequestError::header_value_not_text(std::string(lower_name))};
    std::string joined;
    for (size_t i = 0; i < values->size(); ++i) {
        if (i > 0)
            joined += ", ";
        joined += (*values)[i];
    }
    return joined;
}

Result<std::string, HttpRequestError> ParsedHttpRequestView::lower_method() const
{
    if (!request_.method)
        return Err{HttpRequestError::other("method is missing")};
    return lower_ascii(*request_.method);
}

// A target cut off by the end of the input left the path unset, so it is reported as missing
// rather than passed on shortened.
Result<std::string, HttpRequestError> ParsedHttpRequestView::target() const
{
    if (!request_.path)
        return Err{HttpRequestError::other("target is missing")};
    return *request_.path;
}

} // namespace pki::http
