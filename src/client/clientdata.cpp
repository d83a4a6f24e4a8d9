/*
 * Reads and writes small JSON records on the link service over HTTP, to look up or store the
 * target id that goes with a broker URL. Each public operation works on its own KytClientData, so
 * no state passes from one call to the next. Fetch takes the address from GetUrl, collects the
 * body through WriteCapped and leaves the parsed object in the record. The readers then let
 * MatchingTarget decide, while KytClientData_PersistTargetId edits the record and posts it to the
 * same URL, so its Fetch has to come first.
 */
#include "client/clientdata.h"

#include "core/urlprotocol.h"
#include "rtc/curl.h"

#include <nlohmann/json.hpp>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

using Json = nlohmann::ordered_json;

struct KytClientData {
    KytGuid key{};
    bool hasKey = false;
    // Empty until GetUrl builds it from the key. KytClientData_LoadClientData fills it in
    // beforehand, and then the key is not looked at.
    std::string url;
    // Starts as an empty object rather than null, so members can be set on it even when the
    // service had no record.
    Json record = Json::object();
};

namespace {

constexpr size_t kReplyRoom = 2048;
constexpr size_t kUrlRoom = 512;
constexpr long kNotFound = 404;

// The user pointer of WriteCapped: the stream that takes the bytes and the running total held
// against the cap.
struct Reply {
    KytStream* stream;
    size_t received;
};

// Returning fewer bytes than offered makes curl abort the transfer, so a reply over the cap fails
// as a whole and is not parsed in part. With 1048000 bytes received, a chunk of 1000 would reach
// 1049000, above 1048576, and is refused.
size_t WriteCapped(char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<Reply*>(user);
    // Keeps size * count from wrapping around before it is compared with the cap.
    if (size && count > SIZE_MAX / size)
        return 0;
    const size_t n = size * count;
    if (reply->received + n > KYT_CLIENT_DATA_MAX_REPLY)
        return 0;
    const size_t taken = KytCurl_WriteCallback(data, size, count, reply->stream);
    reply->received += taken;
    return taken;
}

// The caller owns both the handle and the header list. The list must outlive the transfer, because
// curl keeps a pointer to it and makes no copy.
CURL* NewRequest(const std::string& url, curl_slist** headers)
{
    CURL* handle = curl_easy_init();
    if (!handle)
        return nullptr;
    *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    KytCurl_SetUrl(handle, url.c_str());
    KytCurl_Config(handle);
    return handle;
}

// "vazUrl" of the record equals the broker URL ignoring case and "targetId" is a text: that text.
bool MatchingTarget(const Json& record, const char* vazUrl, std::string& targetId)
{
    auto broker = record.find("vazUrl");
    auto target = record.find("targetId");
    if (broker == record.end() || !broker->is_string() || target == record.end() || !target->is_string())
        return false;
    if (strcasecmp(broker->get_ref<const std::string&>().c_str(), vazUrl) != 0)
        return false;
    targetId = target->get_ref<const std::string&>();
    return true;
}

} // namespace

namespace kyt_client_data_detail {

const char* GetUrl(KytClientData* data)
{
    if (!data)
        return nullptr;
    if (data->url.empty()) {
        KytGuid key{};
        if (data->hasKey)
            key = data->key;
        char text[KYT_GUID_STRING_LENGTH + 1];
        char* base = KytUrlProtocol_GetLinkServiceUrl();
        if (!base || !KytGuid_BinToStr(&key, text, 0)) {
            std::free(base);
            return nullptr;
        }
        char url[kUrlRoom];
        int n = std::snprintf(url, sizeof(url), "%s/%s/%s", base, "key", text);
        std::free(base);
        // snprintf returns the length it needed: 511 characters just fit with their NUL, while 512
        // or more mean a cut URL, which would name a different record.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(url))
            return nullptr;
        data->url = url;
    }
    return data->url.c_str();
}

int Fetch(KytClientData* data)
{
    const char* url = GetUrl(data);
    if (!url)
        return -1;
    uint8_t room[kReplyRoom];
    KytStream stream;
    if (!KytStream_Init(&stream, room, sizeof(room), false))
        return -1;
    Reply reply{&stream, 0};
    curl_slist* headers = nullptr;
    int result = -1;
    CURL* handle = NewRequest(url, &headers);
    if (handle) {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteCapped);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
        CURLcode rc = KytCurl_Perform(handle, false, &headers);
        if (KytCurl_IsSuccess(handle, rc)) {
            const char* text = reinterpret_cast<const char*>(stream.buffer);
            // Parses exactly the bytes written to the stream, without relying on a NUL behind
            // them. Exceptions are off, so bad JSON comes back as a discarded value.
            Json parsed = Json::parse(text, text + KytStream_GetPosition(&stream), nullptr, false, false);
            if (!parsed.is_discarded() && parsed.is_object()) {
                // The record is replaced only here; every other outcome leaves it as it was.
                data->record = std::move(parsed);
                result = 1;
            } else {
                result = 0;
            }
        } else if (rc == CURLE_OK && KytCurl_GetResponseCode(handle) == kNotFound) {
            result = 0; // no record under this key yet
        }
        KytCurl_Cleanup(handle);
    }
    curl_slist_free_all(headers);
    KytStream_Uninit(&stream);
    return result;
}

} // namespace kyt_client_data_detail

KytClientData* KytClientData_New(const KytGuid* key)
{
    auto* data = new (std::nothrow) KytClientData;
    if (data && key && !KytGuid_IsNil(key)) {
        data->key = *key;
        data->hasKey = true;
    }
    return data;
}

void KytClientData_Free(KytClientData* data)
{
    delete data;
}

int KytClientData_LoadClientData(const char* link, const char* vazUrl, KytSettings* settings)
{
    if (!link || !settings)
        return -1;
    std::string targetId;
    bool found = false;
    try {
        char* linkUrl = KytUrlProtocol_CreateUrl(link);
        char* keyUrl = linkUrl ? KytUrlProtocol_CreateKeyUrl(linkUrl) : nullptr;
        std::free(linkUrl);
        if (!keyUrl)
            return -1;
        KytClientData* data = KytClientData_New(nullptr);
        if (data) {
            data->url = keyUrl;
            // Without a broker URL there is nothing to compare with, so no request is made and the
            // call ends in -1.
            if (vazUrl && kyt_client_data_detail::Fetch(data) == 1)
                found = MatchingTarget(data->record, vazUrl, targetId);
            KytClientData_Free(data);
        }
        std::free(keyUrl);
    } catch (const std::exception&) {
        return -1;
    }
    // An empty target id counts as not found, so the settings keep the one they have.
    if (!found || targetId.empty())
        return -1;
    if (targetId.size() > KYT_CLIENT_DATA_TARGET_ID_MAX)
        targetId.resize(KYT_CLIENT_DATA_TARGET_ID_MAX);
    KytSettings_SetTargetId(settings, targetId.c_str());
    return 1;
}

bool KytClientData_PersistTargetId(const KytGuid* key, const char* vazUrl, const char* targetId)
{
    if (!key || !vazUrl || !targetId)
        return false;
    KytClientData* data = KytClientData_New(key);
    if (!data)
        return false;
    bool ok = false;
    try {
        // A result of 0 goes on as well: the record is then still the empty object, and the post
        // carries just the two members set here.
        if (kyt_client_data_detail::Fetch(data) >= 0) {
            data->record["vazUrl"] = vazUrl;
            data->record["targetId"] = targetId;
            // Bytes that are not UTF-8 become replacement characters; the strict mode would throw
            // and nothing would be posted.
            const std::string body = data->record.dump(-1, ' ', false, Json::error_handler_t::replace);
            curl_slist* headers = nullptr;
            // The url member can be read directly because Fetch has already made GetUrl fill it.
            CURL* handle = NewRequest(data->url, &headers);
            if (handle) {
                headers = curl_slist_append(headers, "Merivo-Expiration: 0");
                // The size has to be set before COPYPOSTFIELDS, which uses it to know how many
                // bytes to copy.
                curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
                curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
                uint8_t room[256];
                KytStream stream;
                KytStream_Init(&stream, room, sizeof(room), false);
                Reply reply{&stream, 0};
                curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteCapped);
                curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
                CURLcode rc = headers ? KytCurl_Perform(handle, true, &headers) : CURLE_OUT_OF_MEMORY;
                ok = KytCurl_IsSuccess(handle, rc);
                KytCurl_Cleanup(handle);
                KytStream_Uninit(&stream);
            }
            curl_slist_free_all(headers);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    KytClientData_Free(data);
    return ok;
}

bool KytClientData_RetrieveTargetId(const KytGuid* key, const char* vazUrl, char* buffer, size_t size)
{
    if (!key || !vazUrl || !buffer || size == 0)
        return false;
    KytClientData* data = KytClientData_New(key);
    if (!data)
        return false;
    std::string targetId;
    bool found = false;
    try {
        found = kyt_client_data_detail::Fetch(data) == 1 && MatchingTarget(data->record, vazUrl, targetId);
    } catch (const std::exception&) {
        found = false;
    }
    KytClientData_Free(data);
    if (!found)
        return false;
    // Leaves one byte for the NUL: a 40-byte id in a buffer of 16 gives 15 bytes. A size of 1
    // gives an empty string and still returns true.
    const size_t n = std::min(targetId.size(), size - 1);
    std::memcpy(buffer, targetId.data(), n);
    buffer[n] = '\0';
    return true;
}
