/*
 * Keeps a broker account's login record in memory and its device code on disk. Init builds a
 * configured OAuth client, swaps it in, sets the state file path and then loads the file into that
 * client; WriteFile takes the device code back out of the client and saves it. While no path is
 * set, loading and writing return -1 without touching the disk. The file lock covers the path and
 * the file, not the swap of the OAuth client or the proof-of-possession token, which is not
 * written out.
 */
#include "core/vaz/vaz_oauth_data.h"

#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_private_files.h"
#include "core/vaz/vaz_util.h"
#include "rtc/oauth.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define TAG "KytVaz"

namespace {

// A state file holds one short code; anything much larger is no state file of ours.
constexpr size_t kStateFileLimit = 64 * 1024;

// Missing is kept apart from Unreadable because a start without a state file is normal and gets no
// warning. The loader treats TooLarge as damage and moves the file aside, while an unreadable file
// stays where it is.
enum class ReadResult { Read, Missing, Unreadable, TooLarge };

ReadResult ReadSmallFile(const std::string& path, std::string& text)
{
    // O_NOFOLLOW makes a symbolic link in the last component fail the open; errno is then not
    // ENOENT, so the result is Unreadable rather than Missing.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    struct stat st {};
    ReadResult result = ReadResult::Read;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        result = ReadResult::Unreadable;
    else if (static_cast<unsigned long long>(st.st_size) > kStateFileLimit)
        result = ReadResult::TooLarge;
    char buffer[4096];
    // The limit is checked again while reading, since the file can grow after fstat. Exactly 65536
    // bytes still pass; one more gives TooLarge. After a failure the text may hold a partial read,
    // so it counts only with Read.
    while (result == ReadResult::Read) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            result = ReadResult::Unreadable;
        else if (n == 0)
            break;
        else if (text.size() + static_cast<size_t>(n) > kStateFileLimit)
            result = ReadResult::TooLarge;
        else
            text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return result;
}

} // namespace

struct KytVazOAuthData {
    KytOAuthClient* oauthClient = nullptr;
    std::string stateFilePath;
    std::optional<std::string> popToken;
    std::mutex fileLock; // the state file: one load or write at a time
};

KytVazOAuthData* KytVazOAuthData_New()
{
    auto* record = new (std::nothrow) KytVazOAuthData();
    if (!record)
        return nullptr;
    record->oauthClient = KytOAuthClient_New();
    if (!record->oauthClient) {
        delete record;
        return nullptr;
    }
    return record;
}

void KytVazOAuthData_Free(KytVazOAuthData* record)
{
    if (!record)
        return;
    KytOAuthClient_Free(record->oauthClient);
    delete record;
}

KytOAuthClient* KytVazOAuthData_GetOAuthClient(KytVazOAuthData* record)
{
    return record ? record->oauthClient : nullptr;
}

int KytVazOAuthData_Init(KytVazOAuthData* record, const KytVazConfiguration* configuration)
{
    if (!record || !configuration)
        return -1;
    char folder[KYT_VAZ_PATH_LENGTH + 1] = {};
    if (KytVazUtil_GetVazPath(folder, sizeof(folder), configuration->realm.c_str()) < 1)
        return -1;
    KytOAuthClient* fresh = KytOAuthClient_New();
    if (!fresh)
        return -1;
    if (!KytOAuthClient_SetBaseUrl(fresh, configuration->identityServerUri.c_str()) ||
        !KytOAuthClient_SetClientId(fresh, configuration->clientId.c_str()) ||
        !KytOAuthClient_SetScope(fresh, KYT_VAZ_OAUTH_SCOPE)) {
        KytOAuthClient_Free(fresh);
        return -1;
    }
    // The old client goes only after the new one has taken all three settings, so the early
    // returns above leave the record as it was. Pointers taken earlier from GetOAuthClient are
    // dead from here on.
    KytOAuthClient_Free(record->oauthClient);
    record->oauthClient = fresh;
    {
        std::lock_guard<std::mutex> guard(record->fileLock);
        record->stateFilePath.clear();
        // Without its folder the state simply is not kept; the login itself still works.
        if (KytVazFiles_MakePrivateFolder(folder))
            record->stateFilePath = std::string(folder) + "/" + KYT_VAZ_OAUTH_STATE_NAME + ".cfg";
    }
    // Called after the guard's block has ended: LoadFile locks the same non-recursive mutex and
    // would deadlock inside it.
    KytVazOAuthData_LoadFile(record);
    return 1;
}

const char* KytVazOAuthData_GetStateFilePath(KytVazOAuthData* record)
{
    return record ? record->stateFilePath.c_str() : nullptr;
}

int KytVazOAuthData_LoadFile(KytVazOAuthData* record)
{
    if (!record)
        return -1;
    std::lock_guard<std::mutex> guard(record->fileLock);
    if (record->stateFilePath.empty())
        return -1;
    std::string text;
    const ReadResult read = ReadSmallFile(record->stateFilePath, text);
    if (read == ReadResult::Missing)
        return -1;
    if (read == ReadResult::Unreadable) {
        KYT_LOG_W(TAG, "The login state file %s cannot be read", record->stateFilePath.c_str());
        return -1;
    }
    // With exceptions off, bad JSON parses to a discarded value, and TooLarge gives a null value.
    // Neither is an object, so both take the damaged path below, as does an empty file.
    const nlohmann::json document =
        read == ReadResult::Read ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
    if (!document.is_object()) {
        // Kept for a look rather than overwritten by the next write; its contents are not logged (they may hold
        // a device code).
        const std::string aside = record->stateFilePath + KYT_VAZ_OAUTH_DAMAGED_SUFFIX;
        const bool moved = std::rename(record->stateFilePath.c_str(), aside.c_str()) == 0;
        const std::string outcome = moved ? "kept as " + aside : std::string("it could not be moved aside");
        KYT_LOG_W(TAG, "The login state file %s is damaged (%s); %s", record->stateFilePath.c_str(),
                  read == ReadResult::TooLarge ? "too large" : "not a JSON object", outcome.c_str());
        return -1;
    }
    // A file holding {} or a number as device_code still loads with 1, but it clears the client's
    // device code.
    const auto code = document.find("device_code");
    if (code != document.end() && code->is_string())
        KytOAuthClient_SetDeviceCode(record->oauthClient, code->get_ref<const std::string&>().c_str());
    else
        KytOAuthClient_SetDeviceCode(record->oauthClient, nullptr);
    return 1;
}

int KytVazOAuthData_WriteFile(KytVazOAuthData* record)
{
    if (!record)
        return -1;
    std::lock_guard<std::mutex> guard(record->fileLock);
    if (record->stateFilePath.empty())
        return -1;
    nlohmann::json document = nlohmann::json::object();
    if (const char* code = KytOAuthClient_GetDeviceCode(record->oauthClient))
        document["device_code"] = code;
    // The default handler would throw on a device code that is not valid UTF-8; this one writes
    // U+FFFD in its place.
    const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return KytVazFiles_WritePrivate(record->stateFilePath.c_str(), text.data(), text.size()) ? 1 : -1;
}

const char* KytVazOAuthData_GetPopToken(KytVazOAuthData* record)
{
    return record && record->popToken ? record->popToken->c_str() : nullptr;
}

bool KytVazOAuthData_SetPopToken(KytVazOAuthData* record, const char* token)
{
    if (!record)
        return false;
    try {
        if (token)
            record->popToken = std::string(token);
        else
            record->popToken.reset();
    } catch (...) {
        // When the copy fails the earlier token is still set; dropping it keeps callers from going
        // on with a token that was to be replaced.
        record->popToken.reset();
        return false;
    }
    return true;
}

const char* KytVazOAuthData_GetAccessToken(KytVazOAuthData* record, bool device)
{
    if (!record || !record->oauthClient)
        return nullptr;
    return KytOAuthClient_GetAccessToken(record->oauthClient, device);
}
