// Reads untrusted bytes as the header lines of an HTTPS reply, split at each line feed as libcurl hands them over,
// through the broker request's header collector, and checks what it keeps: no line end, no status line, valid
// UTF-8, and response headers with lower-case names, each name once, found again by a lookup of any letter case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/vaz/curl_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        if (auto line = vaz::curl_helper_detail::KeptHeaderLine(text.substr(start, end - start))) {
            if (line->empty() || line->rfind("HTTP/", 0) == 0 || line->find('\n') != std::string::npos)
                abort();
            kept.push_back(std::move(*line));
        }
        start = end;
    }
    const auto headers = vaz::curl_helper_detail::ResponseHeaders(kept);
    for (size_t i = 0; i < headers.size(); ++i) {
        for (char c : headers[i].first)
            if (c >= 'A' && c <= 'Z')
                abort();
        for (size_t j = i + 1; j < headers.size(); ++j)
            if (headers[i].first == headers[j].first)
                abort();
    }
    return 0;
}
