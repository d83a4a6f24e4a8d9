// A received HTTP/1 request as the signature verifier reads it: the request line and the header lines, parsed from
// raw bytes by Debian's http-parser, and the request view over it that the signature code asks its three questions.
//
// ParsedHttpRequest::parse reads the request line and at most 64 header lines (kMaxHeaderLines); a 65th header line
// is a parse failure. A request that ends early is no failure: what was recognised is kept (the method once the
// request line's first space is seen, the target once its end is seen, each header line once its line end is seen).
// The header block ends the parse; bytes after it (a body) are not looked at. On top of the parser's own rules a
// header name holding white space (a space before the colon) and a folded header value (obs-fold, a line starting
// with white space) are refused, as HTTP/1.1 asks a server to; white space around a header value is not part of it.
// The parsed request holds copies of the method, the target and the header lines: it does not borrow the input.
//
// Header values are bytes; header_values checks them as UTF-8 when they are asked for, and the first value that is
// not valid UTF-8 ends the call with its Utf8Error. Header names are compared after lower-casing their ASCII letters.
//
// ParsedHttpRequestView answers HttpRequestView over a parsed request that must outlive it. Nothing here keeps
// state between calls or logs; every call runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pki/http/http_signature.h"
#include "pki/result.h"

namespace pki::http {

// A byte sequence that is not valid UTF-8: where the first bad sequence starts, and its length in bytes when it is
// a whole bad sequence (0 when the text ends inside a sequence).
struct Utf8Error {
    size_t valid_up_to = 0;
    size_t error_length = 0;
    std::string to_string() const; // "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 ..."
};

// The first UTF-8 fault of `bytes` (overlong forms, surrogates and code points above U+10FFFF are faults), if any.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// A request the parser refused; the text is the parser's description ("invalid HTTP method", "too many headers").
struct HttpParseError {
    std::string description;
    const std::string& to_string() const { return description; }
};

struct HttpHeaderLine {
    std::string name;  // as written
    std::string value; // bytes, not yet checked as text; without the white space around it
};

struct ParsedHttpRequest {
    static constexpr size_t kMaxHeaderLines = 64;

    std::optional<std::string> method; // as the request line has it ("GET")
    std::optional<std::string> path;   // the request target exactly as written
    std::vector<HttpHeaderLine> headers;

    static Result<ParsedHttpRequest, HttpParseError> parse(std::span<const uint8_t> bytes);

    // The values, in request order, of every header line whose lower-cased name equals `lower_name`.
    Result<std::vector<std::string>, Utf8Error> header_values(std::string_view lower_name) const;
};

// The request view of the signature code over a parsed request.
class ParsedHttpRequestView final : public HttpRequestView {
public:
    explicit ParsedHttpRequestView(const ParsedHttpRequest& request) : request_(request) {}

    // The header_values of the name joined with ", "; an absent header is the empty text.
    Result<std::string, HttpRequestError> header_concatenated_values(std::string_view lower_name) const override;
    Result<std::string, HttpRequestError> lower_method() const override; // "method is missing" when absent
    Result<std::string, HttpRequestError> target() const override;       // "target is missing" when absent

private:
    const ParsedHttpRequest& request_;
};

} // namespace pki::http
