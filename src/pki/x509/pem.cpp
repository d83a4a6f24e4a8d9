/*
 * Finds the first PEM block by searching for its markers from left to right, each search starting
 * where the last one ended, then strips line breaks and decodes the base64. Writing goes the other
 * way, from data bytes to wrapped lines between header and footer.
 */
#include "pki/x509/pem.h"

#include "pki/x509/base64.h"

namespace pki::x509 {
namespace {

constexpr std::string_view kBegin = "-----BEGIN";
constexpr std::string_view kEnd = "-----END";
constexpr std::string_view kDashes = "-----";
constexpr size_t kLineLength = 64;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string PemParseError::text() const
{
    switch (kind) {
    case Kind::BadBase64:
        return "couldn't decode base64: " + base64_error;
    case Kind::MissingHeader:
        return "header not found";
    case Kind::BadHeader:
        return "invalid pem header";
    case Kind::MissingFooter:
        return "footer not found";
    }
    return {};
}

Result<Pem, PemParseError> Pem::parse(std::string_view text)
{
    const size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos)
        return Err{PemParseError::missing_header()};
    const size_t label_start = begin + kBegin.size();
    // The label ends at the first dash, so it cannot contain one: "X-Y" is read as "X".
    const size_t label_end = text.find('-', label_start);
    if (label_end == std::string_view::npos)
        return Err{PemParseError::bad_header()};
    const size_t dashes = text.find(kDashes, label_end);
    if (dashes == std::string_view::npos)
        return Err{PemParseError::bad_header()};
    const size_t body_start = dashes + kDashes.size();
    // Searching from the body onwards ignores an "-----END" that stands before the header.
    const size_t body_end = text.find(kEnd, body_start);
    if (body_end == std::string_view::npos)
        return Err{PemParseError::missing_footer()};

    const std::string_view body = text.substr(body_start, body_end - body_start);
    std::string joined;
    // CR is dropped only when the body also has an LF; without one, the body goes to the decoder
    // unchanged.
    if (body.find('\n') != std::string_view::npos) {
        joined.reserve(body.size());
        for (char c : body) {
            if (c != '\r' && c != '\n')
                joined.push_back(c);
        }
    } else {
        joined.assign(body);
    }
    auto data = base64_decode(joined);
    if (!data)
        return Err{PemParseError::bad_base64(std::move(data).error())};
    // kBegin has no trailing space, so the raw label starts with one; trimming removes it and
    // to_text puts it back.
    return Pem{std::string(trim(text.substr(label_start, label_end - label_start))), std::move(data).value()};
}

std::string Pem::to_text() const
{
    const std::string body = base64_encode(data);
    std::string out;
    // The 7 covers the space, five dashes and LF of the header line; the footer needs less.
    out.reserve(2 * (kBegin.size() + label.size() + 7) + body.size() + body.size() / kLineLength + 2);
    out.append(kBegin).append(" ").append(label).append(kDashes).append("\n");
    // The last append takes what is left: 100 characters give lines of 64 and 36.
    for (size_t at = 0; at < body.size(); at += kLineLength)
        out.append(body, at, kLineLength).append("\n");
    out.append(kEnd).append(" ").append(label).append(kDashes);
    return out;
}

} // namespace pki::x509
