#include "pki/http/parsed_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using pki::http::check_utf8;
using pki::http::HttpHeaderLine;
using pki::http::ParsedHttpRequest;
using pki::http::ParsedHttpRequestView;

pki::Result<ParsedHttpRequest, pki::http::HttpParseError> Parse(std::string_view text)
{
    return ParsedHttpRequest::parse({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string Headers(const ParsedHttpRequest& request)
{
    std::string out;
    for (const HttpHeaderLine& line : request.headers)
        out += "[" + line.name + "=" + line.value + "]";
    return out;
}

std::string Repeat(std::string_view line, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += line;
    return out;
}

TEST(ParsedRequest, ReadsTheRequestLineAndHeaderLines)
{
    struct Case {
        std::string text;
        std::optional<std::string> method, path;
        std::string headers;
    };
    const std::vector<Case> cases = {
        {"GET /x HTTP/1.1\r\nHost: a\r\nDate: Tue, 15 Dec 2026 01:00:00 GMT\r\n\r\n", "GET", "/x",
         "[Host=a][Date=Tue, 15 Dec 2026 01:00:00 GMT]"},
        // Values without the white space around them; empty values; repeated names kept in order.
        {"POST /a?b=c%20d HTTP/1.1\r\nX:  two  words \t\r\nEmpty:\r\nX: 2\r\n\r\nbody bytes \x01\xff", "POST",
         "/a?b=c%20d", "[X=two  words][Empty=][X=2]"},
        {"GET / HTTP/1.1\r\nLast:\r\n\r\n", "GET", "/", "[Last=]"},
        // LF line ends, no header lines.
        {"DELETE /item/7 HTTP/1.0\n\n", "DELETE", "/item/7", ""},
        // The target exactly as written.
        {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", ""},
        {"PUT http://h:1/p/../q HTTP/1.1\r\n\r\n", "PUT", "http://h:1/p/../q", ""},
        // The input ends early: what was recognised stays.
        {"GET /x HTTP/1.1\r\nA: 1\r\nB: par", "GET", "/x", "[A=1]"},
        {"GET /x HTTP/1.1\r\nA: 1\r\nB: 2\r\n", "GET", "/x", "[A=1][B=2]"},
        {"GET /x HTTP/1.1\r\nA: 1\r\nB", "GET", "/x", "[A=1]"},
        {"GET /x HTTP/1.1\r\n", "GET", "/x", ""},
        {"GET /x", "GET", std::nullopt, ""},
        {"GE", std::nullopt, std::nullopt, ""},
        {"", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Parse(c.text);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(parsed->method, c.method);
        EXPECT_EQ(parsed->path, c.path);
        EXPECT_EQ(Headers(*parsed), c.headers);
    }
}

TEST(ParsedRequest, RefusesWhatIsNoRequest)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"get /x HTTP/1.1\r\n\r\n", "invalid HTTP method"},
        {"GET /x HTTP/1.1\r\nA : 1\r\n\r\n", "invalid header name (white space)"},
        {"GET /x HTTP/1.1\r\nA: 1\r\n  folded\r\n\r\n", "obsolete line folding in a header value"},
        {"GET /x HTTP/1.1\r\nBad\x01Name: 1\r\n\r\n", "invalid character in header"},
        {"HTTP/1.1 200 OK\r\n\r\n", "invalid HTTP method"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto parsed = Parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().to_string(), error);
    }
}

TEST(ParsedRequest, HoldsAtMost64HeaderLines)
{
    const std::string start = "GET / HTTP/1.1\r\n";
    auto full = Parse(start + Repeat("A: 1\r\n", 64) + "\r\n");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->headers.size(), 64u);

    for (const std::string& text : {start + Repeat("A: 1\r\n", 65) + "\r\n", start + Repeat("A: 1\r\n", 65)}) {
        auto over = Parse(text);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().to_string(), "too many headers");
    }
}

TEST(ParsedRequest, HeaderValuesByLowerCaseName)
{
    auto parsed = Parse("GET / HTTP/1.1\r\nAuthorization: one\r\nX: y\r\nAUTHORIZATION: two\r\n"
                        "authorization: three\r\nAuthorizationX: no\r\n\r\n");
    ASSERT_TRUE(parsed);
    auto values = parsed->header_values("authorization");
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::string>{"one", "two", "three"}));
    auto none = parsed->header_values("http-authorization");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The name is compared as given: a caller's capitals match nothing.
    auto capitals = parsed->header_values("Authorization");
    ASSERT_TRUE(capitals);
    EXPECT_TRUE(capitals->empty());
}

TEST(ParsedRequest, AValueThatIsNoUtf8EndsTheSearch)
{
    auto parsed = Parse("GET / HTTP/1.1\r\nA: ok\r\nA: caf\xc3\r\nA: later\r\nB: fine\r\n\r\n");
    ASSERT_TRUE(parsed);
    auto values = parsed->header_values("a");
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().to_string(), "incomplete utf-8 byte sequence from index 3");
    ASSERT_TRUE(parsed->header_values("b"));

    ParsedHttpRequestView view(*parsed);
    auto joined = view.header_concatenated_values("a");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().to_string(), "couldn't convert http header value to string for header key a");
}

TEST(ParsedRequest, ViewAnswersTheThreeQuestions)
{
    auto parsed = Parse("PATCH /Some/Path?Q HTTP/1.1\r\nVaz-Peer-Id: p1\r\nvaz-peer-id: p2\r\n\r\n");
    ASSERT_TRUE(parsed);
    ParsedHttpRequestView view(*parsed);
    EXPECT_EQ(view.header_concatenated_values("vaz-peer-id").value(), "p1, p2");
    EXPECT_EQ(view.header_concatenated_values("date").value(), "");
    EXPECT_EQ(view.lower_method().value(), "patch");
    EXPECT_EQ(view.target().value(), "/Some/Path?Q");

    ParsedHttpRequest empty;
    ParsedHttpRequestView nothing(empty);
    EXPECT_EQ(nothing.lower_method().error().to_string(), "unexpected error: method is missing");
    EXPECT_EQ(nothing.target().error().to_string(), "unexpected error: target is missing");
}

TEST(ParsedRequest, Utf8Check)
{
    struct Case {
        std::string bytes;
        std::string error; // empty: valid
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii", ""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", ""},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},                 // overlong
        {"x\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 1"},            // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},             // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},         // above U+10FFFF
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto error = check_utf8(c.bytes);
        EXPECT_EQ(error ? error->to_string() : "", c.error);
    }
}

} // namespace
