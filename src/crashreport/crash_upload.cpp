/*
 * Sends the crash reports waiting in a database to a web address and records how each attempt
 * ended. The pass over the pending reports decides for each one whether it is skipped, left
 * waiting or posted, and only the posting step touches the network. The post builds a form in
 * libcurl, runs one blocking transfer and hands back the trimmed answer as the report's remote id.
 * The time of the last attempt is kept in the database, so the hourly limit also holds between
 * separate passes.
 */
#include "crashreport/crash_upload.h"

#include "utils/log.h"

#include <curl/curl.h>

#include <ctime>
#include <vector>

#ifndef KYT_CRASH_UPLOAD_URL_RELEASE
#define KYT_CRASH_UPLOAD_URL_RELEASE ""
#endif
#ifndef KYT_CRASH_UPLOAD_URL_DEBUG
#define KYT_CRASH_UPLOAD_URL_DEBUG ""
#endif

namespace {

constexpr const char* TAG = "KytCrashReporter";
constexpr size_t kMaxAnswer = 256;
constexpr int64_t kRateLimitSeconds = 60 * 60;
constexpr long kUploadTimeoutSeconds = 120;

// Must return the full byte count even when it keeps less, because libcurl takes a smaller number
// as a write error and ends the transfer. With 250 bytes held, a chunk of 20 adds 6 and still
// reports 20.
size_t CollectAnswer(char* data, size_t size, size_t count, void* user)
{
    auto* answer = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    if (answer->size() < kMaxAnswer)
        answer->append(data, std::min(bytes, kMaxAnswer - answer->size()));
    return bytes;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

const char* KytCrashUpload_DefaultUrl(bool debug)
{
    return debug ? KYT_CRASH_UPLOAD_URL_DEBUG : KYT_CRASH_UPLOAD_URL_RELEASE;
}

int KytCrashUpload_Post(const std::string& url, const std::string& reportPath,
                        const std::map<std::string, std::string>& annotations, std::string* remoteId)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // it is case-sensitive and also turns away an empty address.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return -1;
    CURL* curl = curl_easy_init();
    if (!curl)
        return -1;
    curl_mime* form = curl_mime_init(curl);
    for (const auto& [name, value] : annotations) {
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.c_str(), value.size());
    }
    curl_mimepart* file = curl_mime_addpart(form);
    curl_mime_name(file, "upload_file_minidump");
    CURLcode code = curl_mime_filedata(file, reportPath.c_str());
    std::string answer;
    // Stays 0 when the report file could not be attached, since the transfer is then not run.
    long status = 0;
    if (code == CURLE_OK) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kUploadTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectAnswer);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_mime_free(form);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || status < 200 || status > 299) {
        KYT_LOG_W(TAG, "the upload of %s failed (%s, HTTP %ld)", reportPath.c_str(), curl_easy_strerror(code), status);
        return -1;
    }
    if (remoteId)
        *remoteId = Trim(answer);
    return 1;
}

int KytCrashUpload_ProcessPending(KytCrashDatabase* database, const std::string& url,
                                  const std::map<std::string, std::string>& annotations, bool rateLimit)
{
    std::vector<KytCrashReportRecord> pending;
    if (!database || KytCrashDatabase_List(database, KytCrashReportPending, &pending) != 1)
        return 0;
    int uploaded = 0;
    for (const KytCrashReportRecord& report : pending) {
        bool enabled = false;
        // Read anew for each report, so a switch turned off midway holds for the reports after it;
        // a failed read counts as off.
        if (KytCrashDatabase_GetUploadsEnabled(database, &enabled) != 1)
            enabled = false;
        // A report the user asked for goes whatever the switch and the limit say.
        if (!report.uploadRequested) {
            if (!enabled) {
                KytCrashDatabase_SkipUpload(database, report.id);
                continue;
            }
            int64_t last = 0;
            // An unknown last attempt does not hold a report back. An attempt 3000 seconds ago
            // does, as 3000 is below 3600.
            if (rateLimit && KytCrashDatabase_GetLastUploadAttempt(database, &last) == 1 &&
                std::time(nullptr) - last < kRateLimitSeconds)
                continue; // stays pending for a later round
        }
        // Stamped before the post, so a failed attempt uses up the hour too, and so does one the
        // user asked for.
        KytCrashDatabase_SetLastUploadAttempt(database, static_cast<int64_t>(std::time(nullptr)));
        std::string remoteId;
        const bool done = KytCrashUpload_Post(url, report.path, annotations, &remoteId) == 1;
        KytCrashDatabase_RecordUploadAttempt(database, report.id, done, remoteId);
        if (done) {
            KYT_LOG_I(TAG, "crash report %s uploaded", report.id.c_str());
            ++uploaded;
        }
    }
    return uploaded;
}
