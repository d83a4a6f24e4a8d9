/*
 * Checks the HTTP message helpers on literal texts: parsing a status line, splitting a head into
 * lines and looking fields up in them, and taking out the body as text, as length-checked content
 * or as a JSON object. Several tests walk a table of inputs with the result each must give. A
 * field lookup needs the array and count from an earlier split. Line arrays, bodies and formatted
 * text come back allocated, and the tests release them with std::free.
 */
#include "utils/http.h"

#include "utils/stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(Http, ParseStatusLineTable)
{
    struct Case {
        const char* line;
        int result;
    };
    // Apart from the null, short and valid rows, each row spoils one position of the same
    // 15-character line, so the code tells which position was refused. "HTTP/1.1 2000OK" has three
    // valid status digits and fails at the next character, where a blank must stand.
    const Case cases[] = {
        {nullptr, KYT_HTTP_STATUS_LINE_NULL},
        {"HTTP/1.1 200 O", KYT_HTTP_STATUS_LINE_SHORT}, // 14 characters
        {"", KYT_HTTP_STATUS_LINE_SHORT},
        {"HTTQ/1.1 200 OK", KYT_HTTP_STATUS_LINE_PREFIX},
        {"HTTP/x.1 200 OK", KYT_HTTP_STATUS_LINE_MAJOR},
        {"HTTP/1,1 200 OK", KYT_HTTP_STATUS_LINE_DOT},
        {"HTTP/1.x 200 OK", KYT_HTTP_STATUS_LINE_MINOR},
        {"HTTP/1.1_200 OK", KYT_HTTP_STATUS_LINE_BLANK},
        {"HTTP/1.1 600 OK", KYT_HTTP_STATUS_LINE_STATUS1},
        {"HTTP/1.1 2x0 OK", KYT_HTTP_STATUS_LINE_STATUS2},
        {"HTTP/1.1 20x OK", KYT_HTTP_STATUS_LINE_STATUS3},
        {"HTTP/1.1 2000OK", KYT_HTTP_STATUS_LINE_REASON_BLANK},
        {"HTTP/1.1 200 OK", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KytHttp_ParseStatusLine(c.line, nullptr, nullptr, nullptr, nullptr), c.result)
            << (c.line ? c.line : "(null)");
    }

    int major = 0;
    int minor = 0;
    int status = 0;
    const char* reason = nullptr;
    ASSERT_EQ(KytHttp_ParseStatusLine("HTTP/1.1 200 OK", &major, &minor, &status, &reason), 1);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(status, 200);
    EXPECT_STREQ(reason, "OK");
    // The outputs still hold the first line's values, so a minor of 0 and a status of 407 show
    // that this call wrote them anew.
    ASSERT_EQ(KytHttp_ParseStatusLine("HTTP/1.0 407 Proxy Authentication Required", &major, &minor, &status, &reason),
              1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(status, 407);
    EXPECT_STREQ(reason, "Proxy Authentication Required");
}

TEST(Http, SplitHeaderLinesAndFieldValues)
{
    const std::string message = "HTTP/1.1 101 Switching Protocols\r\n"
                                "Upgrade: websocket\r\n"
                                "content-length: 5\r\n"
                                "Empty:\r\n"
                                "Tight:value\r\n"
                                "Sec-WebSocket-Accept:   abc=\r\n"
                                "\r\n"
                                "Content-Type: smuggled\r\n";
    char** lines = nullptr;
    const int count = KytHttp_SplitHeaderLines(message.data(), message.size(), &lines);
    ASSERT_EQ(count, 6); // the blank line ends the head: body lines are not header lines
    EXPECT_STREQ(lines[0], "HTTP/1.1 101 Switching Protocols");
    EXPECT_STREQ(lines[5], "Sec-WebSocket-Accept:   abc=");
    // The array has one entry more than the count: a closing null pointer.
    EXPECT_EQ(lines[6], nullptr);

    struct Case {
        const char* name;
        const char* value; // nullptr: not found
    };
    // Names match without regard to case but only in full, so neither a shorter nor a longer name
    // finds Content-Length. One, three or no blanks may precede the value. A field without a value
    // counts as not found.
    const Case cases[] = {
        {"Content-Length", "5"},          {"UPGRADE", "websocket"},  {"Content-Lengt", nullptr},
        {"Content-Length2", nullptr},     {"Empty", nullptr},        {"Tight", "value"},
        {"Sec-WebSocket-Accept", "abc="}, {"Content-Type", nullptr},
    };
    for (const Case& c : cases) {
        const char* value = KytHttp_GetFieldValue(lines, count, c.name);
        if (c.value) {
            EXPECT_STREQ(value, c.value) << c.name;
        } else {
            EXPECT_EQ(value, nullptr) << c.name;
        }
    }
    EXPECT_EQ(KytHttp_GetFieldValue(lines, count, nullptr), nullptr);
    EXPECT_EQ(KytHttp_GetFieldValue(nullptr, count, "Upgrade"), nullptr);
    // One free releases the whole result; the lines are not freed one by one.
    std::free(lines);

    EXPECT_EQ(KytHttp_SplitHeaderLines("HTTP/1.1 200 OK", 15, &lines), -1); // below 16 bytes
    EXPECT_EQ(KytHttp_SplitHeaderLines(nullptr, 100, &lines), -1);
    const std::string noBreak(40, 'x');
    // Text without a line end gives 0 lines, not an error, and still an allocated array that must
    // be freed.
    ASSERT_EQ(KytHttp_SplitHeaderLines(noBreak.data(), noBreak.size(), &lines), 0);
    EXPECT_EQ(lines[0], nullptr);
    std::free(lines);
}

TEST(Http, SplitDoesNotReadPastTheRange)
{
    // The range ends inside a CRLF: the half pair is not a line end.
    const std::string message = "HTTP/1.1 200 OK\r\nA: b\r";
    char** lines = nullptr;
    // The 22 bytes hold one full CRLF, after the status line, so "A: b" with its lone carriage
    // return is not counted.
    ASSERT_EQ(KytHttp_SplitHeaderLines(message.data(), message.size(), &lines), 1);
    std::free(lines);
}

TEST(Http, GetBody)
{
    const std::string message = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody text";
    char* body = nullptr;
    ASSERT_EQ(KytHttp_GetBody(message.data(), message.size(), &body), 1);
    EXPECT_STREQ(body, "body text");
    std::free(body);
    const std::string noBody = "HTTP/1.1 204 No Content\r\n\r\n";
    EXPECT_EQ(KytHttp_GetBody(noBody.data(), noBody.size(), &body), -1);
    // The pointer still held the address freed above, so this shows that a failed call resets it.
    EXPECT_EQ(body, nullptr);
    const std::string noEnd = "HTTP/1.1 200 OK\r\nA: b\r\nbody";
    EXPECT_EQ(KytHttp_GetBody(noEnd.data(), noEnd.size(), &body), -1);
    EXPECT_EQ(KytHttp_GetBody(message.data(), 15, &body), -1);
}

TEST(Http, GetContentTable)
{
    struct Case {
        const char* message;
        const char* expectedType;
        int result;
        const char* body = nullptr;
    };
    // The expected type is compared with the whole field value, so a charset after it breaks the
    // match; a null type skips the check. Without Content-Length the body is all that follows the
    // blank line. With it, the number must equal the bytes present: 5 fits "hello" but not the six
    // bytes of "hello!".
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", nullptr, 1, "hello"},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", "application/json", 1,
         "{}"},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n\r\n{}", "application/json", -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "application/json", -1}, // no type at all
        {"HTTP/1.1 200 OK\r\nX: y\r\n\r\nwhole rest", nullptr, 1, "whole rest"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", nullptr, -1},  // larger than what is there
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello!", nullptr, -1}, // bytes after the body
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", nullptr, -1},       // not positive
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", nullptr, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", nullptr, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello", nullptr, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nbody without head end", nullptr, -1},
        {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 3\r\nabc", nullptr, 1, "Content-Length: 3\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        char* body = nullptr;
        // A value no row expects, so a success that leaves the length unwritten is caught.
        size_t length = 99;
        const int result = KytHttp_GetContent(c.message, std::strlen(c.message), &body, &length, c.expectedType);
        ASSERT_EQ(result, c.result);
        if (result == 1) {
            EXPECT_STREQ(body, c.body);
            EXPECT_EQ(length, std::strlen(c.body));
        } else {
            EXPECT_EQ(body, nullptr);
        }
        std::free(body);
    }
}

TEST(Http, GetContentOfAStreamBuiltReply)
{
    KytStream* s = KytStream_New(nullptr, 256, true);
    ASSERT_NE(s, nullptr);
    const char* json = "{\"ok\":true}";
    ASSERT_GT(KytStream_Format(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s",
                               std::strlen(json), json),
              0);
    const char* data = reinterpret_cast<const char*>(s->buffer);
    // The position after formatting is the number of bytes written: 71 of head plus 11 of JSON.
    const size_t size = KytStream_GetPosition(s);
    char* body = nullptr;
    ASSERT_EQ(KytHttp_GetContent(data, size, &body, nullptr, "application/json"), 1);
    EXPECT_STREQ(body, json);
    std::free(body);
    KytStream_Free(s);
}

TEST(Http, GetJsonBody)
{
    struct Case {
        const char* message;
        int result;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n{\"id\": 7 /* comment */}", 1},
        {"HTTP/1.1 200 OK\r\n\r\n[1, 2]", -1}, // not an object
        {"HTTP/1.1 200 OK\r\n\r\n{broken", -1},
        {"HTTP/1.1 200 OK\r\nnothing", -1},
    };
    for (const Case& c : cases) {
        nlohmann::json object;
        EXPECT_EQ(KytHttp_GetJsonBody(c.message, std::strlen(c.message), &object), c.result) << c.message;
        if (c.result == 1) {
            EXPECT_EQ(object.at("id"), 7);
        }
    }
    // The message is valid and 21 bytes long, so the null output is what makes this fail.
    EXPECT_EQ(KytHttp_GetJsonBody("HTTP/1.1 200 OK\r\n\r\n{}", 21, nullptr), -1);
}

TEST(Http, FormatString)
{
    // The length is given because the text holds a zero byte: 27 bytes of head with its blank
    // line, then "line", CRLF, "end", the zero, "x" and the literal's own closing zero make 39.
    const std::string message = std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\nline\r\nend\0x", 39);
    char* text = KytHttp_FormatString(message.data(), message.size());
    ASSERT_NE(text, nullptr);
    // Three carriage returns leave the head, so the 36 bytes before the zero become the 33
    // compared here.
    EXPECT_EQ(std::string(text, std::strlen("GET / HTTP/1.1\nHost: h\n\nline\r\nend")),
              "GET / HTTP/1.1\nHost: h\n\nline\r\nend"); // body carriage returns stay
    std::free(text);
    EXPECT_EQ(KytHttp_FormatString("no head end", 11), nullptr);
    EXPECT_EQ(KytHttp_FormatString(nullptr, 10), nullptr);
}

} // namespace
