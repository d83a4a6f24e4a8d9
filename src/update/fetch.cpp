/*
 * Downloads a URL into a string or a file through one shared routine. GetText and GetFile each
 * prepare a Sink, and Perform runs the request while libcurl hands the body to Write piece by
 * piece. Write notes in the Sink why it stopped, and Perform reads those flags afterwards to
 * choose the error.
 */
#include "update/fetch.h"

#include "rtc/curl.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kyt_update::fetch {
namespace {

// Exactly one of text and file is set by the caller; limit counts for text alone, as files use
// FILE_LIMIT. Perform fills in handle, which Write needs to ask for the status.
struct Sink {
    CURL* handle = nullptr;
    std::string* text = nullptr; // either text ...
    size_t limit = 0;
    FILE* file = nullptr; // ... or a file
    unsigned long long written = 0;
    bool tooLarge = false;
    bool writeFailed = false;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer with a write error.
size_t Write(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    if (size && count > SIZE_MAX / size)
        return 0;
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return 0; // an error page is never kept
    if (sink->text) {
        // A body of exactly the limit passes: with limit 10 and 8 bytes held, 2 more are kept and
        // 3 are refused.
        if (sink->text->size() + n > sink->limit) {
            sink->tooLarge = true;
            return 0;
        }
        sink->text->append(data, n);
        return n;
    }
    if (sink->written + n > FILE_LIMIT) {
        sink->tooLarge = true;
        return 0;
    }
    const size_t done = std::fwrite(data, 1, n, sink->file);
    if (done != n)
        sink->writeFailed = true;
    sink->written += done;
    return done;
}

Status Perform(const std::string& url, const std::string& userAgent, Sink& sink, bool noTimeout)
{
    CURL* h = curl_easy_init();
    if (!h)
        return MakeError(UpdateErrorKind::Http, "no request could be made");
    sink.handle = h;
    KytCurl_Config(h);
    if (KytCurl_SetUrl(h, url.c_str()) != 1) {
        KytCurl_Cleanup(h);
        return MakeError(UpdateErrorKind::Url, url);
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    if (noTimeout) {
        // A package takes as long as it takes; a stalled transfer still ends.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
        // Ends the transfer when it stays below 1 byte per second for 60 seconds.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    }
    const CURLcode rc = KytCurl_Perform(h, false, nullptr);
    // Status and success are read from the handle, so both must come before the cleanup.
    const long status = KytCurl_GetResponseCode(h);
    const bool ok = KytCurl_IsSuccess(h, rc);
    KytCurl_Cleanup(h);
    if (ok && !sink.writeFailed)
        return std::nullopt;
    // The flags go first because libcurl reports both cases as the same write error, which would
    // hide the cause.
    if (sink.tooLarge)
        return MakeError(UpdateErrorKind::Http, url + ": the reply is larger than allowed");
    if (sink.writeFailed)
        return MakeError(UpdateErrorKind::Io, url + ": the file could not be written");
    if (status != 0 && (status < 200 || status > 299))
        return MakeError(UpdateErrorKind::Http, url + ": HTTP status " + std::to_string(status));
    return MakeError(UpdateErrorKind::Http, url + ": " + curl_easy_strerror(rc));
}

} // namespace

Status GetText(const std::string& url, const std::string& userAgent, size_t limit, std::string* body)
{
    std::string text;
    Sink sink;
    sink.text = &text;
    sink.limit = limit;
    if (Status error = Perform(url, userAgent, sink, false))
        return error;
    *body = std::move(text);
    return std::nullopt;
}

Status GetFile(const std::string& url, const std::string& userAgent, const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return IoError(errno, path);
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        // Saved at once, as close and unlink may change errno.
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return IoError(e, path);
    }
    Sink sink;
    sink.file = file;
    Status error = Perform(url, userAgent, sink, true);
    // fclose also flushes buffered data, so a full disk may show up only here. It runs after a
    // failed request too, but the earlier error is the one kept.
    if (std::fclose(file) != 0 && !error)
        error = IoError(errno, path);
    if (error)
        ::unlink(path.c_str());
    return error;
}

} // namespace kyt_update::fetch
