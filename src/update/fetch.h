// The updater's two GET requests over the program's HTTP client (rtc/curl.h: trust store, proxy, time-outs,
// redirects): a page into memory, within a size limit, and a file onto disk under a name of the caller's (a
// temporary one; the caller renames it once the file has been checked). A reply with a status outside 2xx is a
// failure (Http) and its body is never kept.
#pragma once

#include "update/error.h"

#include <cstddef>
#include <string>

namespace kyt_update::fetch {

constexpr size_t PAGE_LIMIT = 1024 * 1024;                        // a page larger than this is refused
constexpr unsigned long long FILE_LIMIT = 1024ULL * 1024 * 1024; // nor is a package file larger than 1 GiB

Status GetText(const std::string& url, const std::string& userAgent, size_t limit, std::string* body);
// Creates or truncates the file (mode 0600) and writes the body into it; on failure the file is removed.
Status GetFile(const std::string& url, const std::string& userAgent, const std::string& path);

} // namespace kyt_update::fetch
