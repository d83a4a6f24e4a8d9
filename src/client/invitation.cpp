/*
 * Creates, publishes and opens invitations, which are JSON documents exchanged with the link
 * service over HTTP. The inviting side gets a document with a fresh password and id from
 * KytInvitation_New, adds the target id and broker URL, and has KytInvitation_Create post it and
 * keep the link that comes back; members set after that are not part of what was posted. The
 * invited side calls KytInvitation_LoadInvitation, which fetches the document behind a link and
 * copies its members into the settings. Both directions run their transfer through Perform and
 * Collect.
 */
#include "client/invitation.h"

#include "auth/credentials.h"
#include "core/analytics.h"
#include "core/settings.h"
#include "core/urlprotocol.h"
#include "rtc/curl.h"
#include "utils/guid.h"
#include "utils/log.h"
#include "utils/string.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

using Json = nlohmann::ordered_json;

struct KytInvitation {
    // Set only by a successful Post and empty before that; KytInvitation_Fetch does not store the
    // link it was given.
    std::string link;
    Json document = Json::object();
};

namespace {

constexpr const char* TAG = "KytInvitation";
constexpr const char* kCreatePath = "inv";
constexpr const char* kEventCategory = "user_events";
constexpr size_t kMaxReply = 1024 * 1024;
constexpr uint32_t kAuthSrp = 2;
constexpr const char* kTrimmed = " \r\n";

// Reports an invitation event: "create" from KytInvitation_New, so before anything is posted, and
// "open" from a successful KytInvitation_Fetch.
void LogEvent(const char* kind)
{
    KytAnalyticsParameterList* list = KytAnalyticsParameterList_New();
    if (!list)
        return;
    KytAnalyticsParameterList_AddString(list, nullptr, "event_type", "invitation");
    KytAnalyticsParameterList_AddString(list, nullptr, "event_type_ex", kind);
    KytAnalytics_LogParameters(kEventCategory, list);
    KytAnalyticsParameterList_Free(list);
}

// The text belongs to the document, so the pointer is good only until that member is set again,
// the document is replaced by a fetch or the invitation is freed. A member that is missing or no
// string gives NULL.
const char* StringMember(const KytInvitation* invitation, const char* name)
{
    if (!invitation || !invitation->document.is_object())
        return nullptr;
    auto it = invitation->document.find(name);
    return it != invitation->document.end() && it->is_string() ? it->get_ref<const std::string&>().c_str() : nullptr;
}

// Adds the member or replaces its earlier value. The text is not checked for UTF-8 here; a bad one
// shows up only when Post serialises the document.
bool SetMember(KytInvitation* invitation, const char* name, const char* value)
{
    if (!invitation || !value)
        return false;
    try {
        invitation->document[name] = value;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The reply body, collected up to kMaxReply bytes.
struct Reply {
    std::string body;
    bool overflow = false;
};

// Curl's write callback. Returning 0 for a chunk that holds data makes curl abort the transfer,
// and the overflow flag tells Perform that the abort came from here and not from the network.
size_t Collect(char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<Reply*>(user);
    // Keeps size * count from wrapping around before the limit is checked.
    if (size && count > SIZE_MAX / size)
        return 0;
    const size_t n = size * count;
    if (reply->body.size() + n > kMaxReply) {
        reply->overflow = true;
        return 0;
    }
    try {
        reply->body.append(data, n);
    } catch (const std::bad_alloc&) {
        reply->overflow = true;
        return 0;
    }
    return n;
}

// Transfer covers both a failed connection and a status other than 2xx; Answer means that Collect
// gave up on the body. The callers turn these into their own error codes.
enum class Outcome { Done, Transfer, Answer };

// One request on a configured handle; Done only for a complete transfer with a 2xx status.
Outcome Perform(CURL* handle, bool post, curl_slist** headers, Reply& reply, const char* what)
{
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = KytCurl_Perform(handle, post, headers);
    // Has to be checked before the curl result: an abort by Collect also makes rc an error, and
    // would otherwise be reported as Transfer.
    if (reply.overflow) {
        KYT_LOG_W(TAG, "the %s answer is larger than %zu bytes", what, kMaxReply);
        return Outcome::Answer;
    }
    if (!KytCurl_IsSuccess(handle, rc)) {
        // Only a completed transfer has a status worth logging; for other failures rc is the
        // cause.
        if (rc == CURLE_OK)
            KYT_LOG_W(TAG, "the link service answered the %s request with HTTP status %ld", what,
                      KytCurl_GetResponseCode(handle));
        return Outcome::Transfer;
    }
    return Outcome::Done;
}

CURL* NewHandle(const char* url)
{
    CURL* handle = curl_easy_init();
    if (!handle)
        return nullptr;
    KytCurl_SetUrl(handle, url);
    KytCurl_Config(handle);
    return handle;
}

// A link as the link service hands them out: 1 to 255 characters of a URL, one the key URL can be made of.
bool IsLink(const std::string& text)
{
    static const char kUrlCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                         "-._~:/?#[]@!$&'()*+,;=%";
    // Turns away answers that are plainly something else: an HTML page, for example, already fails
    // on its first "<", which is not among the URL characters.
    if (text.empty() || text.size() > KYT_INVITATION_LINK_MAX ||
        text.find_first_not_of(kUrlCharacters) != std::string::npos)
        return false;
    // A trial run of the two steps KytInvitation_Fetch will take with this link. The results are
    // thrown away; it only matters that a key URL can be made.
    char* url = KytUrlProtocol_CreateUrl(text.c_str());
    char* key = url ? KytUrlProtocol_CreateKeyUrl(url) : nullptr;
    const bool ok = key != nullptr;
    std::free(url);
    std::free(key);
    return ok;
}

// Sends the document and stores the returned link. The work goes in stages, each with its own
// error code: build the request, transfer it, then judge the answer.
int Post(KytInvitation* invitation)
{
    std::string body;
    std::string url;
    std::string page;
    try {
        body = invitation->document.dump(-1, ' ', false, Json::error_handler_t::strict);
        char* base = KytUrlProtocol_GetLinkServiceUrl();
        char* landing = KytUrlProtocol_GetInvitationPageUrl();
        // Both addresses are needed, the one to post to and the one for the Merivo-DstUrl header.
        // If either is NULL, url stays empty and the check below ends the call.
        if (base && landing) {
            url = std::string(base) + "/" + kCreatePath;
            page = landing;
        }
        std::free(base);
        std::free(landing);
    } catch (const std::exception&) {
        return KYT_INVITATION_CREATE_ERROR_REQUEST; // a text that is no UTF-8 among the members
    }
    if (url.empty())
        return KYT_INVITATION_CREATE_ERROR_REQUEST;
    CURL* handle = NewHandle(url.c_str());
    if (!handle)
        return KYT_INVITATION_CREATE_ERROR_REQUEST;
    curl_slist* headers = nullptr;
    for (const std::string& line :
         {std::string("Content-Type: application/json"), std::string("Merivo-IdParam: id"), "Merivo-DstUrl: " + page}) {
        // curl_slist_append copies the line, so the temporary strings may go. It returns NULL on
        // failure without freeing the list, so the old head is kept until the new one is known to
        // be good.
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown) {
            curl_slist_free_all(headers);
            KytCurl_Cleanup(handle);
            return KYT_INVITATION_CREATE_ERROR_REQUEST;
        }
        headers = grown;
    }
    // Must come before COPYPOSTFIELDS, which copies as many bytes as this size says.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
    Reply reply;
    const Outcome outcome = Perform(handle, true, &headers, reply, "create");
    // Freed only now because curl reads the list during the transfer. Perform was given its
    // address, so this frees whatever head it holds afterwards.
    curl_slist_free_all(headers);
    KytCurl_Cleanup(handle);
    if (outcome == Outcome::Transfer)
        return KYT_INVITATION_CREATE_ERROR_TRANSFER;
    if (outcome == Outcome::Answer)
        return KYT_INVITATION_CREATE_ERROR_ANSWER;
    char* trimmed = KytString_TrimAll(reply.body.c_str(), kTrimmed, std::strlen(kTrimmed));
    if (!trimmed)
        return KYT_INVITATION_CREATE_ERROR_ANSWER;
    const std::string link = trimmed;
    std::free(trimmed);
    // A body holding a NUL is cut there by the trim; a cut answer is no link either.
    if (std::strlen(reply.body.c_str()) != reply.body.size() || !IsLink(link)) {
        KYT_LOG_W(TAG, "the link service's answer (%zu bytes) is no invitation link", reply.body.size());
        return KYT_INVITATION_CREATE_ERROR_LINK;
    }
    // Reached only with a checked link, so a failed attempt leaves the link of an earlier
    // successful one in place.
    invitation->link = link;
    return KYT_INVITATION_CREATED;
}

// An invitation document: a JSON object with a non-empty "targetId" text.
std::optional<Json> ParseDocument(const std::string& text)
{
    // Parses without exceptions: malformed text gives a discarded value, which is turned into an
    // empty optional like any other unusable document.
    Json parsed = Json::parse(text, nullptr, false, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto target = parsed.find("targetId");
    if (target == parsed.end() || !target->is_string() || target->get_ref<const std::string&>().empty())
        return std::nullopt;
    return parsed;
}

// Copies what the document has into the settings. A missing target id, broker URL or password
// leaves its setting untouched, while the username is written in every case.
void Apply(const KytInvitation* invitation, KytSettings* settings)
{
    if (const char* target = KytInvitation_GetTargetId(invitation))
        KytSettings_SetTargetId(settings, target);
    if (const char* vazUrl = KytInvitation_GetVazUrl(invitation))
        KytSettings_SetVazUrl(settings, vazUrl);
    // The authentication type changes only together with a password; a document without one keeps
    // the type already set.
    if (const char* password = KytInvitation_GetPassword(invitation)) {
        KytSettings_SetTargetPassword(settings, password);
        KytSettings_SetAuthenticationType(settings, kAuthSrp);
    }
    const char* id = KytInvitation_GetId(invitation);
    // Without an id the username is the bare prefix. A name that is too long is cut at
    // KYT_INVITATION_USERNAME_MAX bytes, so the end of the id is lost and not the prefix.
    std::string username = std::string(KYT_INVITATION_USERNAME_PREFIX) + (id ? id : "");
    if (username.size() > KYT_INVITATION_USERNAME_MAX)
        username.resize(KYT_INVITATION_USERNAME_MAX);
    KytSettings_SetTargetUsername(settings, username.c_str());
}

} // namespace

KytInvitation* KytInvitation_NewEmpty()
{
    return new (std::nothrow) KytInvitation;
}

// Gives either a complete invitation, with both password and id, or NULL. Target id and broker URL
// are still missing and are the caller's to set.
KytInvitation* KytInvitation_New()
{
    KytInvitation* invitation = KytInvitation_NewEmpty();
    if (!invitation)
        return nullptr;
    char password[KYT_INVITATION_PASSWORD_LENGTH + 1] = {};
    KytGuid guid{};
    char id[KYT_GUID_STRING_LENGTH + 1] = {};
    // The chain stops at the first step that fails, and each step uses the output of the one
    // before it: the password is generated before it is stored, the GUID before it is turned into
    // text.
    const bool ok = KytCredentials_GeneratePassword(password, KYT_INVITATION_PASSWORD_LENGTH, true) &&
                    SetMember(invitation, "password", password) && KytGuid_Generate(&guid) &&
                    KytGuid_BinToStr(&guid, id, 0) && SetMember(invitation, "id", id);
    // Clears the stack copy whether or not the chain succeeded. The volatile pointer keeps the
    // compiler from dropping writes to a buffer that is not read again; the document keeps its own
    // copy.
    volatile char* p = password;
    for (size_t i = 0; i < sizeof(password); ++i)
        p[i] = '\0';
    if (!ok) {
        KytInvitation_Free(invitation);
        return nullptr;
    }
    LogEvent("create");
    return invitation;
}

// Overwrites the password inside the document before the memory is given back. Pointers from the
// getters are invalid afterwards.
void KytInvitation_Free(KytInvitation* invitation)
{
    if (!invitation)
        return;
    auto password = invitation->document.is_object() ? invitation->document.find("password")
                                                     : invitation->document.end();
    if (password != invitation->document.end() && password->is_string()) {
        std::string& text = password->get_ref<std::string&>();
        // Writes in place over the string's own storage; assigning a new text could leave the old
        // characters behind in released memory.
        volatile char* p = text.data();
        for (size_t i = 0; i < text.size(); ++i)
            p[i] = '\0';
    }
    delete invitation;
}

bool KytInvitation_SetTargetId(KytInvitation* invitation, const char* targetId)
{
    return SetMember(invitation, "targetId", targetId);
}

bool KytInvitation_SetVazUrl(KytInvitation* invitation, const char* vazUrl)
{
    return SetMember(invitation, "vazUrl", vazUrl);
}

// Stops exceptions that Post lets through, such as memory running out while the answer is copied,
// so callers see only result codes.
int KytInvitation_Create(KytInvitation* invitation)
{
    if (!invitation)
        return KYT_INVITATION_CREATE_ERROR_REQUEST;
    try {
        return Post(invitation);
    } catch (const std::exception&) {
        return KYT_INVITATION_CREATE_ERROR_REQUEST;
    }
}

// An empty string, not NULL, as long as no link has been created; NULL is only for a NULL
// invitation.
const char* KytInvitation_GetDrexLink(const KytInvitation* invitation)
{
    return invitation ? invitation->link.c_str() : nullptr;
}

const char* KytInvitation_GetPassword(const KytInvitation* invitation)
{
    return StringMember(invitation, "password");
}

bool KytInvitation_HasPassword(const KytInvitation* invitation)
{
    return KytInvitation_GetPassword(invitation) != nullptr;
}

const char* KytInvitation_GetId(const KytInvitation* invitation)
{
    return StringMember(invitation, "id");
}

const char* KytInvitation_GetTargetId(const KytInvitation* invitation)
{
    return StringMember(invitation, "targetId");
}

const char* KytInvitation_GetVazUrl(const KytInvitation* invitation)
{
    return StringMember(invitation, "vazUrl");
}

// Replaces the whole document with the one behind the link, including a password or id generated
// earlier. On failure the document stays as it was, and the code tells which step failed.
int KytInvitation_Fetch(KytInvitation* invitation, const char* link)
{
    if (!invitation || !link)
        return KYT_INVITATION_LOAD_ERROR_ARGUMENT;
    try {
        char* url = KytUrlProtocol_CreateUrl(link);
        if (!url)
            return KYT_INVITATION_LOAD_ERROR_URL;
        CURL* handle = curl_easy_init();
        if (!handle) {
            std::free(url);
            return KYT_INVITATION_LOAD_ERROR_HANDLE;
        }
        // The link itself is not requested; the key URL derived from it is where the JSON document
        // is read.
        char* key = KytUrlProtocol_CreateKeyUrl(url);
        std::free(url);
        if (!key) {
            curl_easy_cleanup(handle);
            return KYT_INVITATION_LOAD_ERROR_KEY_URL;
        }
        KytCurl_SetUrl(handle, key);
        std::free(key);
        KytCurl_Config(handle);
        Reply reply;
        const Outcome outcome = Perform(handle, false, nullptr, reply, "load");
        KytCurl_Cleanup(handle);
        if (outcome == Outcome::Transfer)
            return KYT_INVITATION_LOAD_ERROR_TRANSFER;
        if (outcome == Outcome::Answer)
            return KYT_INVITATION_LOAD_ERROR_ANSWER;
        std::optional<Json> document = ParseDocument(reply.body);
        if (!document) {
            KYT_LOG_W(TAG, "the link service's answer (%zu bytes) is no invitation", reply.body.size());
            return KYT_INVITATION_LOAD_ERROR_DOCUMENT;
        }
        // Done last, after ParseDocument has found a target id, so a rejected answer cannot
        // disturb the current document.
        invitation->document = std::move(*document);
    } catch (const std::exception&) {
        return KYT_INVITATION_LOAD_ERROR_ARGUMENT;
    }
    LogEvent("open");
    return KYT_INVITATION_LOADED;
}

// Uses a temporary invitation, which starts without a password or id, so what reaches the settings
// comes from the fetched document.
int KytInvitation_LoadInvitation(const char* link, KytSettings* settings)
{
    if (!settings || !link)
        return KYT_INVITATION_LOAD_ERROR_ARGUMENT;
    KytInvitation* invitation = KytInvitation_NewEmpty();
    if (!invitation)
        return KYT_INVITATION_LOAD_ERROR_ARGUMENT;
    const int result = KytInvitation_Fetch(invitation, link);
    // The settings are touched only after a complete load; any error code means they are
    // unchanged.
    if (result == KYT_INVITATION_LOADED)
        Apply(invitation, settings);
    KytInvitation_Free(invitation);
    return result;
}
