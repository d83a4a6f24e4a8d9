/*
 * Downloads a product page, digs a version number out of its text and decides whether it is newer
 * than the running one. KytClientUpdate_Check drives the path: it fetches the page into a heap
 * copy, hands that to KytClientUpdate_Evaluate, which extracts, parses and compares, and then
 * frees the copy. The record carries the web address in and the version texts out. The latest text
 * is emptied at the start of both steps and filled only once a usable version was parsed, so an
 * old result cannot outlive a failed check.
 */
#include "core/client_update.h"

#include "core/settings_keys.h"
#include "rtc/curl.h"
#include "utils/log.h"
#include "utils/stream.h"
#include "utils/version.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char* TAG = "KytClientUpdate";
constexpr const char* kKey = "Drex.Version";

} // namespace

struct KytClientUpdate {
    char current[KYT_CLIENT_UPDATE_VERSION_SIZE] = {}; // first member: the running version's text
    char latest[KYT_CLIENT_UPDATE_VERSION_SIZE] = {};
    char extracted[KYT_CLIENT_UPDATE_VALUE_SIZE] = {};
    std::string website = KYT_SETTINGS_WEBSITE_URL_DEFAULT;
};

namespace {

// KytCurl_WriteCallback with a ceiling: a page that would grow past it ends the transfer.
size_t WriteBounded(char* data, size_t size, size_t count, void* user)
{
    // Dividing first keeps size * count from overflowing, and the test of size avoids a division
    // by zero. Returning 0 for a non-empty block makes libcurl abort with a write error, which
    // Fetch reports as a failed request.
    auto* stream = static_cast<KytStream*>(user);
    if (size && count > KYT_CLIENT_UPDATE_MAX_PAGE / size)
        return 0;
    if (KytStream_GetPosition(stream) + size * count > KYT_CLIENT_UPDATE_MAX_PAGE)
        return 0;
    return KytCurl_WriteCallback(data, size, count, user);
}

// The page text (heap, NUL-terminated, the caller frees it) and the fetch status.
int Fetch(const std::string& url, char** page)
{
    *page = nullptr;
    KytStream stream{};
    if (!KytStream_Init(&stream, nullptr, 4096, true))
        return KYT_CLIENT_UPDATE_NO_MEMORY;
    CURL* handle = curl_easy_init();
    if (!handle) {
        KytStream_Uninit(&stream);
        return KYT_CLIENT_UPDATE_NO_REQUEST;
    }
    int status = KYT_CLIENT_UPDATE_REQUEST_FAILED;
    if (KytCurl_SetUrl(handle, url.c_str()) == 1) {
        KytCurl_Config(handle);
        // These options come after KytCurl_Config because libcurl keeps the last value set for an
        // option.
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteBounded);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &stream);
        const CURLcode rc = KytCurl_Perform(handle, false, nullptr);
        if (!KytCurl_IsSuccess(handle, rc)) {
            // Only an answer that arrived with an unwanted status is logged here; a transport
            // error has no HTTP status to show.
            if (rc == CURLE_OK)
                KYT_LOG_W(TAG, "KytClientUpdate_Check: the web site answered HTTP %ld",
                          KytCurl_GetResponseCode(handle));
            status = KYT_CLIENT_UPDATE_REQUEST_FAILED;
        } else if (!KytStream_EnsureRemainingCapacity(&stream, 1)) {
            status = KYT_CLIENT_UPDATE_NO_ROOM;
        } else {
            const size_t length = KytStream_GetPosition(&stream);
            char* copy = static_cast<char*>(std::malloc(length + 1));
            if (!copy) {
                status = KYT_CLIENT_UPDATE_NO_MEMORY;
            } else {
                // The received bytes carry no terminator, but the parsing steps use C string
                // functions; the copy also outlives the stream.
                std::memcpy(copy, stream.buffer, length);
                copy[length] = '\0';
                *page = copy;
                status = KYT_CLIENT_UPDATE_FETCHED;
            }
        }
    }
    // The handle still holds the address of the local stream, so it is released first.
    KytCurl_Cleanup(handle);
    KytStream_Uninit(&stream);
    return status;
}

} // namespace

KytClientUpdate* KytClientUpdate_New()
{
    return new (std::nothrow) KytClientUpdate;
}

void KytClientUpdate_Free(KytClientUpdate* update)
{
    delete update;
}

int KytClientUpdate_SetWebsiteUrl(KytClientUpdate* update, const char* url)
{
    if (!update || !url || (std::strncmp(url, "https://", 8) != 0 && std::strncmp(url, "http://", 7) != 0))
        return -1;
    try {
        std::string website = url;
        while (!website.empty() && website.back() == '/')
            website.pop_back();
        // The address is replaced only once the new text is complete, so every -1 leaves the
        // former one in use.
        update->website = std::move(website);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 1;
}

int KytClientUpdate_ExtractVersion(const char* page, char* out)
{
    if (!page || !out)
        return -1;
    // Evaluate logs this buffer even when extraction fails, so it must be a valid, empty string by
    // then.
    out[0] = '\0';
    const char* key = std::strstr(page, kKey);
    const char* equals = key ? std::strchr(key + std::strlen(kKey), '=') : nullptr;
    if (!equals)
        return -1;
    size_t n = 0;
    // A line feed does not end the copy, but the parser stops at it after the digits.
    for (const char* p = equals + 1; *p && *p != '\r' && n < KYT_CLIENT_UPDATE_VALUE_SIZE - 1; ++p)
        out[n++] = *p;
    out[n] = '\0';
    return n ? static_cast<int>(n) : -1;
}

uint32_t KytClientUpdate_ParseVersion(const char* value, uint16_t* major, uint16_t* minor, uint16_t* patch)
{
    uint16_t parts[3] = {0, 0, 0};
    const char* p = value ? value : "";
    for (int i = 0; i < 3; ++i) {
        uint32_t number = 0;
        while (*p >= '0' && *p <= '9') {
            number = number * 10 + static_cast<uint32_t>(*p - '0');
            // Capping at each digit keeps the next step within 655359, so a long run of digits
            // cannot wrap: 70000 becomes 65535.
            if (number > 65535)
                number = 65535;
            ++p;
        }
        parts[i] = static_cast<uint16_t>(number);
        if (*p != '.')
            break;
        ++p;
    }
    if (major)
        *major = parts[0];
    if (minor)
        *minor = parts[1];
    if (patch)
        *patch = parts[2];
    return KytVersion_Make64(parts[0], parts[1], parts[2]);
}

int KytClientUpdate_Evaluate(KytClientUpdate* update, const char* page)
{
    if (!update || !page)
        return -1;
    update->latest[0] = '\0';
    const int extracted = KytClientUpdate_ExtractVersion(page, update->extracted);
    KYT_LOG_D(TAG, "KytClientUpdate_ExtractVersion: extract version: %s", update->extracted);
    if (extracted < 0)
        return -1;
    uint16_t major = 0, minor = 0, patch = 0;
    const uint32_t latest = KytClientUpdate_ParseVersion(update->extracted, &major, &minor, &patch);
    KYT_LOG_D(TAG, "KytClientUpdate_ParseVersion: update parse: %u", latest);
    if (latest == 0)
        return -1;
    // The text is rebuilt from the parsed parts, so a published 2021.1 is shown as 2021.1.0. More
    // than 14 characters do not fit and count as a failure.
    const int n = std::snprintf(update->latest, sizeof(update->latest), "%d.%d.%d", major, minor, patch);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(update->latest)) {
        update->latest[0] = '\0';
        return -1;
    }
    // Equal versions give 0. With 2020.2.3 running, 2021.1.0 compares as 20210100 against 20200203
    // and gives 1.
    return latest > KytVersion_Get64(nullptr, nullptr, nullptr) ? 1 : 0;
}

int KytClientUpdate_Check(KytClientUpdate* update)
{
    if (!update)
        return -1;
    update->latest[0] = '\0';
    uint16_t major = 0, minor = 0, patch = 0;
    KytVersion_Get64(&major, &minor, &patch);
    // Filled before the fetch, so the current version is available even when the request fails.
    const int n = std::snprintf(update->current, sizeof(update->current), "%d.%d.%d", major, minor, patch);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(update->current))
        return -1;
    char* page = nullptr;
    int status = KYT_CLIENT_UPDATE_NO_MEMORY;
    try {
        // Joining the address and the path can throw, which is turned into a status here; page is
        // then still null and freeing it does nothing.
        status = Fetch(update->website + KYT_CLIENT_UPDATE_PAGE_PATH, &page);
    } catch (const std::bad_alloc&) {
        status = KYT_CLIENT_UPDATE_NO_MEMORY;
    }
    KYT_LOG_D(TAG, "KytClientUpdate_Check: update check: %d", status);
    if (status != KYT_CLIENT_UPDATE_FETCHED) {
        std::free(page);
        return -1;
    }
    const int result = KytClientUpdate_Evaluate(update, page);
    std::free(page);
    return result;
}

// The pointer leads into the record: it is valid until the record is freed, and the next check
// rewrites the text behind it.
const char* KytClientUpdate_GetLatestVersion(const KytClientUpdate* update)
{
    return update ? update->latest : nullptr;
}

const char* KytClientUpdate_GetCurrentVersion(const KytClientUpdate* update)
{
    return update ? update->current : nullptr;
}
