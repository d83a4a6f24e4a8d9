/*
 * Turns connection URLs into records, applies those records to session settings, and builds the
 * web URLs of the link service. Parsing splits the URL, lets NewRecord copy what it needs into a
 * record, and only then wipes the query and frees the split parts, so a record never depends on
 * them. Expanding copies a record's fields into the settings. The two base URLs are process-wide
 * strings behind one mutex: setters normalise them through SetBase, and readers get their own
 * copies, so no caller holds the lock or a pointer into them.
 */
#include "core/urlprotocol.h"

#include "core/settings.h"
#include "utils/url.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

// Owns its three strings, each allocated with strdup and therefore released with free. Kinds 2 and
// 3 fill link, kind 1 fills targetId, and the field that does not belong to the kind stays null.
struct KytUrlProtocol {
    uint32_t kind = 0;
    char* targetId = nullptr;
    char* password = nullptr;
    char* link = nullptr;

    ~KytUrlProtocol()
    {
        std::free(targetId);
        if (password) {
            // The writes go through a volatile pointer because a compiler may drop plain stores to
            // memory that is about to be freed.
            volatile char* p = password; // the password does not outlive the record in the heap
            while (*p)
                *p++ = '\0';
        }
        std::free(password);
        std::free(link);
    }
};

namespace {

constexpr const char* kInvitationPrefix = "inv+";
constexpr const char* kUniquePrefix = "uni+";
constexpr const char* kPasswordName = "password";

// Guards both base URLs below; every read and write of them after start-up takes it.
std::mutex g_lock;
std::string g_linkService = KYT_URL_PROTOCOL_LINK_SERVICE_DEFAULT;
std::string g_invitationPage = KYT_URL_PROTOCOL_INVITATION_PAGE_DEFAULT;

char* Copy(const std::string& text)
{
    return strdup(text.c_str());
}

void SetBase(std::string& base, const char* url, const char* fallback)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The assignment copies the text, so the caller's buffer may go away afterwards.
    base = url && *url ? url : fallback;
    // Callers append a path that starts with "/", so trailing slashes would double it. The size
    // check keeps one character: "///" ends as "/", not as an empty base.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a "%" not followed by two hexadecimal digits stays as it is. None when a NUL byte results,
// since the value could not be handed on whole.
std::optional<std::string> Unescape(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        // The tests run left to right and stop at the first failure, so a "%" at the end of the
        // text meets the terminator at p[1] and p[2] is never read.
        if (*p == '%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
            // For "%41" this gives 4 * 16 + 1 = 65, the letter "A"; the step of 2 below and the
            // loop's own increment then pass all three characters.
            const char c = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
            if (c == '\0')
                return std::nullopt;
            out.push_back(c);
            p += 2;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

// The text after the first "+" of the URL rebuilt without its query, with one trailing "/" removed.
char* LinkOf(const KytUrl& parts)
{
    char* rebuilt = nullptr;
    if (KytUrl_Make(&parts, &rebuilt) != 1)
        return nullptr;
    std::string link;
    if (const char* plus = std::strchr(rebuilt, '+'))
        link = plus + 1;
    std::free(rebuilt);
    if (!link.empty() && link.back() == '/')
        link.pop_back();
    return Copy(link);
}

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A new record for the split URL of the scheme "drex"; NULL when memory runs out or the link cannot be rebuilt.
KytUrlProtocol* NewRecord(KytUrl& parts)
{
    auto* record = new (std::nothrow) KytUrlProtocol;
    if (!record)
        return nullptr;
    // Falls to false only when a needed copy or the link fails; an absent or unusable password
    // leaves it true, and the record is then made without one.
    bool ok = true;
    if (StartsWith(parts.host, kInvitationPrefix) || StartsWith(parts.host, kUniquePrefix)) {
        record->kind = StartsWith(parts.host, kInvitationPrefix) ? KYT_URL_PROTOCOL_KIND_INVITATION
                                                                 : KYT_URL_PROTOCOL_KIND_UNIQUE;
        record->link = LinkOf(parts);
        ok = record->link != nullptr;
    } else {
        record->kind = KYT_URL_PROTOCOL_KIND_TARGET_ID;
        record->targetId = strdup(parts.host);
        ok = record->targetId != nullptr;
    }
    if (ok && parts.query) {
        KytUrlQueryPair first{};
        // At most one pair is read, so a password behind another parameter, as in
        // "?a=1&password=x", is not found.
        if (KytUrl_ParseQuery(&parts, '&', 1, &first) == 1 && std::strcmp(first.name, kPasswordName) == 0 &&
            first.value) {
            if (std::optional<std::string> value = Unescape(first.value)) {
                // Copy stops at a NUL, but Unescape has already refused such values, so the
                // password is copied whole.
                record->password = Copy(*value);
                ok = record->password != nullptr;
                // The decoded text is a second copy of the password, cleared here before the
                // string releases its memory.
                volatile char* p = value->data();
                for (size_t i = 0; i < value->size(); ++i)
                    p[i] = '\0';
            }
        }
    }
    if (!ok) {
        // The destructor frees whatever was already set, including a partly filled record's
        // strings.
        delete record;
        return nullptr;
    }
    return record;
}

} // namespace

bool KytUrlProtocol_Parse(KytUrlProtocol** out, const char* url)
{
    if (out)
        *out = nullptr;
    if (!url)
        return false;
    KytUrl parts{};
    if (KytUrl_Split(url, &parts, KYT_URL_ALLOW_ZERO_PORT) != 1)
        return false;
    const bool result = parts.scheme && strcasecmp(parts.scheme, KYT_URL_PROTOCOL_SCHEME) == 0;
    // With a null output the call only tests whether the URL belongs to the scheme. The record
    // must be made before the query is cleared below, since the password is read from there.
    if (out && result)
        *out = NewRecord(parts);
    if (parts.query) // it may hold the password
        std::memset(parts.query, 0, std::strlen(parts.query));
    KytUrl_Free(&parts);
    return result;
}

int KytUrlProtocol_Expand(const KytUrlProtocol* record, KytSettings* settings)
{
    if (!record || !settings)
        return -1;
    // This runs before the kind is looked at, so a password is applied even when the result is 0.
    // A record without one leaves the setting as it was.
    if (record->password)
        KytSettings_SetTargetPassword(settings, record->password);
    switch (record->kind) {
    case KYT_URL_PROTOCOL_KIND_TARGET_ID:
        // Unlike the two link kinds, this one does not touch the link settings.
        KytSettings_SetTargetId(settings, record->targetId);
        return 1;
    case KYT_URL_PROTOCOL_KIND_INVITATION:
        KytSettings_SetInvitationLink(settings, record->link);
        KytSettings_SetUniqueLink(settings, nullptr);
        return 1;
    case KYT_URL_PROTOCOL_KIND_UNIQUE:
        KytSettings_SetUniqueLink(settings, record->link);
        KytSettings_SetInvitationLink(settings, nullptr);
        return 1;
    default:
        return 0;
    }
}

void KytUrlProtocol_Free(KytUrlProtocol* record)
{
    delete record;
}

uint32_t KytUrlProtocol_GetKind(const KytUrlProtocol* record)
{
    return record ? record->kind : 0;
}

// Like the other text getters, this returns a pointer owned by the record: it ends with
// KytUrlProtocol_Free and must not be freed by the caller.
const char* KytUrlProtocol_GetTargetId(const KytUrlProtocol* record)
{
    return record ? record->targetId : nullptr;
}

const char* KytUrlProtocol_GetPassword(const KytUrlProtocol* record)
{
    return record ? record->password : nullptr;
}

const char* KytUrlProtocol_GetLink(const KytUrlProtocol* record)
{
    return record ? record->link : nullptr;
}

char* KytUrlProtocol_CreateUrl(const char* text)
{
    if (!text)
        return nullptr;
    KytUrl parts{};
    const bool split = KytUrl_Split(text, &parts, KYT_URL_NO_SCHEME | KYT_URL_ALLOW_ZERO_PORT) == 1;
    char* result = nullptr;
    // The scheme is looked at only after a successful split. "abc" takes this branch and becomes
    // the base URL plus "/abc", while "host/abc" goes on to the next one.
    if (!split || (!parts.scheme && !std::strchr(text, '/'))) {
        char* base = KytUrlProtocol_GetLinkServiceUrl();
        if (base)
            result = Copy(std::string(base) + "/" + text);
        std::free(base);
    } else if (!parts.scheme) {
        result = Copy(std::string("https://") + text);
    } else if (std::strcmp(parts.scheme, KYT_URL_PROTOCOL_SCHEME) == 0) {
        result = KytUrlProtocol_CreateUrl(parts.host);
    } else {
        result = Copy(text);
    }
    KytUrl_Free(&parts);
    return result;
}

char* KytUrlProtocol_CreateKeyUrl(const char* url)
{
    if (!url)
        return nullptr;
    KytUrl parts{};
    if (KytUrl_Split(url, &parts, 0) != 1)
        return nullptr;
    char* result = nullptr;
    // A path of just "/" names no link and gives null.
    if (std::strcmp(parts.scheme, "https") == 0 && std::strlen(parts.path) > 1) {
        const std::string path = std::string("/key") + parts.path;
        KytUrl key{};
        // These fields borrow from parts and from the local path string, so key is not freed
        // itself and both must stay alive until KytUrl_Make returns.
        key.scheme = parts.scheme;
        key.host = parts.host;
        // A port of 0 stands for no explicit port: 443 becomes 0, 8443 is kept.
        key.port = parts.port == 443 ? 0 : parts.port;
        key.path = const_cast<char*>(path.c_str());
        if (KytUrl_Make(&key, &result) != 1)
            result = nullptr;
    }
    KytUrl_Free(&parts);
    return result;
}

void KytUrlProtocol_SetLinkServiceUrl(const char* url)
{
    SetBase(g_linkService, url, KYT_URL_PROTOCOL_LINK_SERVICE_DEFAULT);
}

char* KytUrlProtocol_GetLinkServiceUrl()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return Copy(g_linkService);
}

void KytUrlProtocol_SetInvitationPageUrl(const char* url)
{
    SetBase(g_invitationPage, url, KYT_URL_PROTOCOL_INVITATION_PAGE_DEFAULT);
}

char* KytUrlProtocol_GetInvitationPageUrl()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The text is joined while the lock is held, so the base cannot change halfway through.
    return Copy(g_invitationPage + KYT_URL_PROTOCOL_INVITATION_PAGE_PATH);
}

void KytUrlProtocol_ApplySettings(const KytSettings* settings)
{
    // The two setters lock separately, so another thread can briefly see the new link service
    // together with the old invitation page.
    KytUrlProtocol_SetLinkServiceUrl(settings ? KytSettings_GetLinkServiceUrl(settings) : nullptr);
    KytUrlProtocol_SetInvitationPageUrl(settings ? KytSettings_GetInvitationPageUrl(settings) : nullptr);
}
