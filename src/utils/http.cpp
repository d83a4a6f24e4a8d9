/*
 * Takes apart complete HTTP/1.1 messages held in memory and keeps no state between calls. Bodies
 * are found by searching for the first CRLF CRLF, while header fields come from a separate split
 * of the head into lines. KytHttp_GetContent joins both and checks type and length before it
 * copies, whereas KytHttp_GetBody takes whatever follows the head and feeds the JSON reader. Field
 * values and reason texts are pointers into the caller's buffers and live only as long as those
 * do.
 */
#include "utils/http.h"

#include "utils/memory.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr const char* kHeadEnd = "\r\n\r\n";
constexpr size_t kHeadEndLength = 4;
constexpr size_t kMinMessageLength = 16;
constexpr size_t kMinStatusLineLength = 15;
constexpr const char* kContentLength = "Content-Length";
constexpr const char* kContentType = "Content-Type";

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The offset of the first CRLF CRLF, -1 when there is none.
int64_t FindHeadEnd(const char* message, size_t length)
{
    // The marker search takes a 32-bit length, so a longer range is refused instead of being cut
    // short by the cast.
    if (!message || length > UINT32_MAX)
        return -1;
    return KytMemory_FindMarker(message, static_cast<uint32_t>(length), kHeadEnd, kHeadEndLength);
}

// Adds the terminator that a message range lacks, so the copy works as a C string. A NUL inside
// the data is copied too, and string functions stop there.
char* CopyBytes(const char* data, size_t length)
{
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    if (length)
        std::memcpy(copy, data, length);
    copy[length] = '\0';
    return copy;
}

// A Content-Length value: decimal digits, optionally followed by blanks; -1 for anything else or too large.
int64_t ParseLength(const char* text)
{
    int64_t value = 0;
    const char* p = text;
    for (; IsDigit(*p); ++p) {
        // Tested before multiplying: the largest value let through is 922337203685477579, and ten
        // times that plus 9 still fits an int64_t.
        if (value > (INT64_MAX - 9) / 10)
            return -1;
        value = value * 10 + (*p - '0');
    }
    if (p == text)
        return -1;
    while (*p == ' ' || *p == '\t')
        ++p;
    // "42 " gives 42, while "42, 42" stops at the comma and gives -1.
    return *p ? -1 : value;
}

} // namespace

int KytHttp_ParseStatusLine(const char* line, int* major, int* minor, int* status, const char** reason)
{
    if (!line)
        return KYT_HTTP_STATUS_LINE_NULL;
    // Guarantees that the fixed positions read below, up to the reason at 13, lie inside the text.
    // strnlen looks at no more than 15 characters, the length of "HTTP/1.1 200 OK".
    if (strnlen(line, kMinStatusLineLength) < kMinStatusLineLength)
        return KYT_HTTP_STATUS_LINE_SHORT;
    if (std::strncmp(line, "HTTP/", 5) != 0)
        return KYT_HTTP_STATUS_LINE_PREFIX;
    if (!IsDigit(line[5]))
        return KYT_HTTP_STATUS_LINE_MAJOR;
    if (line[6] != '.')
        return KYT_HTTP_STATUS_LINE_DOT;
    if (!IsDigit(line[7]))
        return KYT_HTTP_STATUS_LINE_MINOR;
    if (line[8] != ' ')
        return KYT_HTTP_STATUS_LINE_BLANK;
    if (line[9] < '0' || line[9] > '5')
        return KYT_HTTP_STATUS_LINE_STATUS1;
    if (!IsDigit(line[10]))
        return KYT_HTTP_STATUS_LINE_STATUS2;
    if (!IsDigit(line[11]))
        return KYT_HTTP_STATUS_LINE_STATUS3;
    if (line[12] != ' ')
        return KYT_HTTP_STATUS_LINE_REASON_BLANK;
    // The outs are written only after the last test, so a refused line leaves the caller's
    // variables untouched.
    if (major)
        *major = line[5] - '0';
    if (minor)
        *minor = line[7] - '0';
    if (status)
        *status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (reason)
        *reason = line + 13;
    return 1;
}

int KytHttp_SplitHeaderLines(const char* message, size_t length, char*** lines)
{
    if (!message || !lines || length < kMinMessageLength)
        return -1;
    *lines = nullptr;
    // First pass: count the lines and their characters. The blank line ends the head, so a body line is never
    // taken for a header field.
    size_t count = 0;
    size_t characters = 0;
    size_t start = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (message[i] != '\r' || message[i + 1] != '\n')
            continue;
        // start is already behind the previous CRLF, so a CRLF found right there encloses an empty
        // line.
        if (i == start)
            break;
        ++count;
        // One more than the line length, for its terminator: "HTTP/1.1 200 OK" and "A: b" need 16
        // + 5 = 21.
        characters += i - start + 1;
        start = i + 2;
        ++i;
    }
    // The extra pointer is the closing NULL. With 8-byte pointers, two lines take 24 bytes of
    // pointers, and the characters follow in the same block, so a single free() releases both.
    const size_t pointers = (count + 1) * sizeof(char*);
    char** array = static_cast<char**>(std::malloc(pointers + characters));
    if (!array)
        return -1;
    char* text = reinterpret_cast<char*>(array) + pointers;
    start = 0;
    for (size_t n = 0; n < count; ++n) {
        // Cannot come back NULL, because the first pass counted these same line ends from the same
        // starts. A change to how one pass finds lines has to be made in the other as well.
        const char* end = static_cast<const char*>(memmem(message + start, length - start, kLineEnd, 2));
        const size_t lineLength = static_cast<size_t>(end - (message + start));
        array[n] = text;
        std::memcpy(text, message + start, lineLength);
        text[lineLength] = '\0';
        text += lineLength + 1;
        start += lineLength + 2;
    }
    array[count] = nullptr;
    *lines = array;
    return static_cast<int>(count);
}

const char* KytHttp_GetFieldValue(char* const* lines, int count, const char* name)
{
    if (!lines || !name)
        return nullptr;
    const size_t nameLength = std::strlen(name);
    for (int i = 0; i < count && lines[i]; ++i) {
        const char* line = lines[i];
        const char* colon = std::strchr(line, ':');
        // Passes over the status line, which has no colon, and fields with nothing behind the
        // colon; a later line of the same name can still match.
        if (!colon || colon[1] == '\0')
            continue;
        // Without the length test, the name "Content" would match a "Content-Type" line, since
        // only nameLength characters are compared.
        if (static_cast<size_t>(colon - line) != nameLength || strncasecmp(line, name, nameLength) != 0)
            continue;
        const char* value = colon + 1;
        while (*value == ' ' || *value == '\t')
            ++value;
        return value;
    }
    return nullptr;
}

int KytHttp_GetBody(const char* message, size_t length, char** body)
{
    if (!body)
        return -1;
    *body = nullptr;
    if (length < kMinMessageLength)
        return -1;
    const int64_t end = FindHeadEnd(message, length);
    if (end < 0)
        return -1;
    const size_t start = static_cast<size_t>(end) + kHeadEndLength;
    // A message that ends with its head has no body, which counts as a failure and not as an empty
    // text.
    if (start >= length)
        return -1;
    *body = CopyBytes(message + start, length - start);
    return *body ? 1 : -1;
}

int KytHttp_GetContent(const char* message, size_t length, char** body, size_t* bodyLength, const char* expectedType)
{
    if (!body)
        return -1;
    *body = nullptr;
    if (bodyLength)
        *bodyLength = 0;
    char** lines = nullptr;
    const int count = KytHttp_SplitHeaderLines(message, length, &lines);
    if (count < 0)
        return -1;
    const int64_t end = FindHeadEnd(message, length);
    int64_t contentLength = -1;
    bool ok = end >= 0;
    if (ok && expectedType) {
        const char* type = KytHttp_GetFieldValue(lines, count, kContentType);
        ok = type && std::strcmp(type, expectedType) == 0;
    }
    const size_t start = ok ? static_cast<size_t>(end) + kHeadEndLength : 0;
    if (ok) {
        const char* field = KytHttp_GetFieldValue(lines, count, kContentLength);
        contentLength = field ? ParseLength(field) : static_cast<int64_t>(length - start);
        // With a 40-byte head in a 45-byte message the field must say 5; 4 or 6 is refused.
        // Without the field the remaining 5 bytes are taken, and a remainder of 0 fails the first
        // half of the test.
        ok = contentLength > 0 && static_cast<uint64_t>(contentLength) == length - start;
    }
    // type and field point into this block, so it is released only after their last use.
    std::free(lines);
    if (!ok)
        return -1;
    *body = CopyBytes(message + start, static_cast<size_t>(contentLength));
    if (!*body)
        return -1;
    if (bodyLength)
        *bodyLength = static_cast<size_t>(contentLength);
    return 1;
}

int KytHttp_GetJsonBody(const char* message, size_t length, nlohmann::json* object)
{
    if (!object)
        return -1;
    char* body = nullptr;
    if (KytHttp_GetBody(message, length, &body) != 1)
        return -1;
    int result = -1;
    try {
        // Parsing stops at the terminator KytHttp_GetBody added. With exceptions switched off,
        // malformed text yields a discarded value, which is_object() refuses, so *object changes
        // only on success.
        nlohmann::json value = nlohmann::json::parse(body, nullptr, false, true);
        if (value.is_object()) {
            *object = std::move(value);
            result = 1;
        }
    } catch (const std::exception&) {
        result = -1;
    }
    std::free(body);
    return result;
}

char* KytHttp_FormatString(const char* message, size_t length)
{
    const int64_t end = FindHeadEnd(message, length);
    if (end < 0)
        return nullptr;
    const size_t headLength = static_cast<size_t>(end) + kHeadEndLength;
    // Dropping characters can only shorten the text, so the message length plus a terminator is
    // enough.
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (!text)
        return nullptr;
    char* out = text;
    for (size_t i = 0; i < headLength; ++i) {
        if (message[i] != '\r')
            *out++ = message[i];
    }
    // The body moves up to where the shortened head ended: "A\r\n\r\nB" has a head of 5 bytes, 3
    // of them are kept, and B lands at index 3.
    std::memcpy(out, message + headLength, length - headLength);
    out[length - headLength] = '\0';
    return text;
}
