// Text helpers for the little HTTP/1.1 the communication layer speaks: status lines, header lines, field values and
// bodies. A message is a byte range with its length; nothing needs to be NUL-terminated. New texts are freed with
// free().
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>

// Results of KytHttp_ParseStatusLine, in the order of its tests ("HTTP/1.1 200 OK").
constexpr int KYT_HTTP_STATUS_LINE_NULL = -1000;
constexpr int KYT_HTTP_STATUS_LINE_SHORT = -1001;        // shorter than 15 characters
constexpr int KYT_HTTP_STATUS_LINE_PREFIX = -1002;       // does not begin with "HTTP/"
constexpr int KYT_HTTP_STATUS_LINE_MAJOR = -1003;        // character 5 is not a digit
constexpr int KYT_HTTP_STATUS_LINE_DOT = -1004;          // character 6 is not a dot
constexpr int KYT_HTTP_STATUS_LINE_MINOR = -1005;        // character 7 is not a digit
constexpr int KYT_HTTP_STATUS_LINE_BLANK = -1006;        // character 8 is not a blank
constexpr int KYT_HTTP_STATUS_LINE_STATUS1 = -1007;      // character 9 is not 0 to 5
constexpr int KYT_HTTP_STATUS_LINE_STATUS2 = -1008;      // character 10 is not a digit
constexpr int KYT_HTTP_STATUS_LINE_STATUS3 = -1009;      // character 11 is not a digit
constexpr int KYT_HTTP_STATUS_LINE_REASON_BLANK = -1010; // character 12 is not a blank

// 1 with the values (each out may be NULL; the reason points into the line after the blank behind the status), or
// the code of the first failing test.
int KytHttp_ParseStatusLine(const char* line, int* major, int* minor, int* status, const char** reason);
// The lines of the head ended by CRLF, up to the blank line that ends the head (or the end of the range);
// *lines is one allocation (pointers, NULL after the last, characters). -1 when the length is below 16 or memory
// runs out.
int KytHttp_SplitHeaderLines(const char* message, size_t length, char*** lines);
// The value of the first line whose field name equals name ignoring ASCII case, without the blanks after the colon;
// NULL when none matches.
const char* KytHttp_GetFieldValue(char* const* lines, int count, const char* name);
// 1 with a new copy of everything after the first CRLF CRLF; -1 when there is no body or memory runs out.
int KytHttp_GetBody(const char* message, size_t length, char** body);
// 1 with a new copy of the body (Content-Length bytes when the field is present, else all after CRLF CRLF) and its
// length. -1 when the head cannot be split, the Content-Type is not exactly expectedType (when given), the length
// is not a positive number, or the message does not end exactly with the body.
int KytHttp_GetContent(const char* message, size_t length, char** body, size_t* bodyLength, const char* expectedType);
// 1 when the body (as GetBody) is a JSON object, which is stored in *object (comments allowed); -1 otherwise.
int KytHttp_GetJsonBody(const char* message, size_t length, nlohmann::json* object);
// A new text for logging: the head without its carriage returns, the body unchanged; NULL without CRLF CRLF.
char* KytHttp_FormatString(const char* message, size_t length);
