// The HTTP text helpers and the URL splitter read replies and links from outside.
#include "utils/http.h"
#include "utils/url.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

// Feeds one NUL-terminated copy of the input to each parser in turn, whether or not the earlier
// ones accepted it. Parsed values are not checked, so what counts is crashes, sanitizer reports
// and leaks. Calls given no length have only the terminator to stop at, and a NUL inside the input
// can end their text early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* message = text.c_str();

    int major = 0, minor = 0, status = 0;
    const char* reason = nullptr;
    KytHttp_ParseStatusLine(message, &major, &minor, &status, &reason);

    char** lines = nullptr;
    const int count = KytHttp_SplitHeaderLines(message, size, &lines);
    if (count >= 0) {
        KytHttp_GetFieldValue(lines, count, "Content-Length");
        // One free releases the result; the lines are not freed one by one.
        std::free(lines);
    }
    char* body = nullptr;
    if (KytHttp_GetBody(message, size, &body) == 1)
        std::free(body);
    size_t bodyLength = 0;
    // Reset because it may still hold the pointer freed above.
    body = nullptr;
    if (KytHttp_GetContent(message, size, &body, &bodyLength, "application/json") == 1)
        std::free(body);
    nlohmann::json object;
    KytHttp_GetJsonBody(message, size, &object);
    std::free(KytHttp_FormatString(message, size));

    for (int flags : {0, 1, 2, 3}) {
        KytUrl url{};
        if (KytUrl_Split(message, &url, flags) == 1) {
            char* made = nullptr;
            if (KytUrl_Make(&url, &made) == 1)
                std::free(made);
            KytUrlQueryPair pairs[16];
            KytUrl_ParseQuery(&url, '&', 16, pairs);
            KytUrl_Free(&url);
        }
    }
    uint32_t address = 0;
    KytAddr_Parse(message, &address);
    return 0;
}
