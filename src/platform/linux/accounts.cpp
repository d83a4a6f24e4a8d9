/*
 * Answers questions about Linux accounts: whether PAM accepts a password, what the passwd and
 * shadow databases say of a user, whether the user is in a group, and which session is active. The
 * PAM check runs a whole transaction in one call, with a callback supplying name and password.
 * Database lookups retry with growing buffers and copy what they need out of them. The session
 * search asks logind first and then turns to utmp records, whose file name and read position are
 * process-wide and so guarded by one mutex.
 */
#include "platform/linux/accounts.h"

#include <grp.h>
#include <limits.h>
#include <paths.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytLinuxAccount";

// Borrowed pointers that reach Converse through PAM's data argument; they must stay valid until
// the transaction ends.
struct Conversation {
    const char* user;
    const char* password;
};

// Replies are released with free on the PAM side, so each must be its own heap copy.
char* CopyText(const char* text)
{
    return text ? strdup(text) : nullptr;
}

// Answers hidden prompts with the password and visible ones with the user name; messages are only logged.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !responses || !data)
        return PAM_CONV_ERR;
    auto* conversation = static_cast<Conversation*>(data);
    // Zeroed so that a message that is no prompt keeps a null reply. On success PAM takes over the
    // array; on failure it must be freed here.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        if (!message) {
            continue;
        }
        switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            replies[i].resp = CopyText(conversation->password);
            break;
        case PAM_PROMPT_ECHO_ON:
            replies[i].resp = CopyText(conversation->user);
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            KYT_LOG_D(TAG, "PAM message: %s", message->msg ? message->msg : "");
            continue;
        default:
            continue;
        }
        if (!replies[i].resp) {
            // If the third prompt's copy fails, i is 2, so replies 0 and 1 are wiped and freed.
            // They are wiped because they may hold the password.
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp) {
                    explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
                    std::free(replies[j].resp);
                }
            }
            std::free(replies);
            return PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// PAM's failure delay is replaced by the caller's own, so that every refusal takes the same time.
void NoDelay(int, unsigned, void*)
{
}

std::mutex g_utmpLock;
std::string g_utmpFile; // empty: the system's

} // namespace

KytPamResult KytLinuxPam_Check(const char* service, const char* user, const char* password)
{
    if (!service || !user || !password)
        return {PAM_SYSTEM_ERR, KYT_PAM_STEP_START};
    Conversation conversation{user, password};
    const pam_conv conv{Converse, &conversation};
    pam_handle_t* handle = nullptr;
    int code = pam_start(service, user, &conv, &handle);
    if (code != PAM_SUCCESS) {
        if (handle)
            pam_end(handle, code);
        return {code, KYT_PAM_STEP_START};
    }
    void (*delay)(int, unsigned, void*) = NoDelay;
    // Must be set before pam_authenticate, whose failure would otherwise bring PAM's own delay.
    code = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay));
    if (code != PAM_SUCCESS) {
        pam_end(handle, code);
        return {code, KYT_PAM_STEP_START};
    }
    KytPamResult result{PAM_SUCCESS, KYT_PAM_STEP_DONE};
    code = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (code != PAM_SUCCESS) {
        result = {code, KYT_PAM_STEP_AUTHENTICATE};
    } else {
        // A right password is not enough: this step asks whether the account may be used now, for
        // instance whether it has expired. The step in the result tells the caller which of the
        // two refused.
        code = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (code != PAM_SUCCESS)
            result = {code, KYT_PAM_STEP_ACCOUNT};
    }
    // Takes the last code so that modules can clean up according to the outcome.
    pam_end(handle, code);
    return result;
}

const char* KytLinuxPam_ErrorName(int code)
{
    const char* text = pam_strerror(nullptr, code);
    return text ? text : "unknown PAM error";
}

bool KytLinuxPam_ServiceExists(const char* service)
{
    // The name is appended to a folder, so slashes and the two dot names are refused to keep the
    // path to a direct entry of that folder.
    if (!service || !*service || std::strchr(service, '/') || std::strcmp(service, ".") == 0 ||
        std::strcmp(service, "..") == 0)
        return false;
    for (const char* folder : {"/etc/pam.d/", "/usr/lib/pam.d/", "/lib/pam.d/"}) {
        const std::string path = std::string(folder) + service;
        if (access(path.c_str(), R_OK) == 0)
            return true;
    }
    return false;
}

bool KytLinuxAccount_Lookup(const char* user, KytLinuxAccount* account)
{
    if (!user || !*user || !account)
        return false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // ERANGE means the buffer is too small; it doubles from 16 KiB up to 1 MiB, then the lookup
    // gives up. The strings in entry point into this buffer, so it must live until they are
    // copied.
    while ((error = getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !found)
        return false;
    *account = KytLinuxAccount{};
    account->name = found->pw_name;
    account->uid = found->pw_uid;
    account->gid = found->pw_gid;

    spwd shadowEntry{};
    spwd* shadowFound = nullptr;
    std::vector<char> shadowBuffer(16384);
    while ((error = getspnam_r(user, &shadowEntry, shadowBuffer.data(), shadowBuffer.size(), &shadowFound)) == ERANGE &&
           shadowBuffer.size() < (1u << 20))
        shadowBuffer.resize(shadowBuffer.size() * 2);
    // A shadow entry that cannot be read does not fail the lookup; the flags then keep the values
    // of a fresh KytLinuxAccount.
    if (error == 0 && shadowFound) {
        account->shadowRead = true;
        account->locked = shadowFound->sp_pwdp && shadowFound->sp_pwdp[0] == '!';
        account->mustChange = shadowFound->sp_lstchg == 0;
        // Shadow dates count days since 1970. With a last change on day 20000 and a maximum of 90,
        // day 20090 still passes and 20091 is aged. Expiry holds from the named day itself, and -1
        // means no limit. A last change of 0 sets mustChange and is kept out of aged.
        const long today = static_cast<long>(time(nullptr) / (24 * 60 * 60));
        account->expired = shadowFound->sp_expire != -1 && today >= shadowFound->sp_expire;
        account->aged = shadowFound->sp_lstchg > 0 && shadowFound->sp_max != -1 &&
                        today - shadowFound->sp_lstchg > shadowFound->sp_max;
    }
    explicit_bzero(shadowBuffer.data(), shadowBuffer.size()); // it held the password hash
    return true;
}

// Gives 1 for a member, 0 when no match is found and -1 when the group cannot be resolved.
int KytLinuxAccount_IsMember(const KytLinuxAccount& account, const char* group)
{
    if (!group || !*group)
        return -1;
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    int error = 0;
    while ((error = getgrnam_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 22))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !found)
        return -1;
    const gid_t wanted = found->gr_gid;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    // A negative return means the array was too small, with count raised to the number needed: for
    // 100 groups the first pass fails at 64 and the second has room. If count did not grow or
    // passes 65536, only the primary group is compared.
    while (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > 65536)
            return account.gid == wanted ? 1 : 0;
        groups.resize(static_cast<size_t>(count));
    }
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<size_t>(i)] == wanted)
            return 1;
    }
    return 0;
}

std::string KytLinuxAccount_SidText(uid_t uid)
{
    return "S-1-22-1-" + std::to_string(uid);
}

std::string KytLinuxAccount_HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return {};
    return name;
}

bool KytLinuxSessions_HaveLogind()
{
    return access("/run/systemd/sessions", F_OK) == 0 && sd_booted() > 0;
}

bool KytLinuxSessions_FindActive(uid_t uid, uint32_t* id)
{
    if (!id)
        return false;
    char** sessions = nullptr;
    const int count = sd_get_sessions(&sessions);
    bool found = false;
    if (count > 0 && sessions) {
        // Runs on after a match because each string and the array must be freed here; found keeps
        // the first match.
        for (int i = 0; i < count; ++i) {
            const char* session = sessions[i];
            uid_t owner = 0;
            char* state = nullptr;
            if (!found && session && sd_session_get_uid(session, &owner) >= 0 && owner == uid &&
                sd_session_get_state(session, &state) >= 0 && state && std::strcmp(state, "active") == 0) {
                char* end = nullptr;
                errno = 0;
                const unsigned long number = std::strtoul(session, &end, 10);
                // The whole id must be a number: "42" passes, while "c1" stops at its first
                // character and is skipped, so a later session may still match.
                if (end != session && *end == '\0' && errno == 0 && number <= UINT32_MAX) {
                    *id = static_cast<uint32_t>(number);
                    found = true;
                } else {
                    KYT_LOG_D(TAG, "logind session %s has no numeric id; skipped", session);
                }
            }
            std::free(state);
            std::free(sessions[i]);
        }
        std::free(sessions);
        return found;
    }
    // Also reached when logind lists no sessions or the call fails.
    std::free(sessions);

    // No logind: the utmp records of logged-on users.
    std::lock_guard<std::mutex> lock(g_utmpLock);
    if (utmpxname(g_utmpFile.empty() ? _PATH_UTMPX : g_utmpFile.c_str()) != 0)
        return false;
    setutxent();
    while (const utmpx* record = getutxent()) {
        if (record->ut_type != USER_PROCESS)
            continue;
        // ut_user has no terminating zero when the name fills it, so the copy has one byte more.
        // Records hold names, not uids, so each name is looked up to compare its uid.
        char name[sizeof(record->ut_user) + 1] = {};
        std::memcpy(name, record->ut_user, sizeof(record->ut_user));
        KytLinuxAccount account;
        if (!KytLinuxAccount_Lookup(name, &account) || account.uid != uid)
            continue;
        *id = static_cast<uint32_t>(record->ut_session);
        found = true;
        break;
    }
    endutxent();
    // Puts the process-wide file name back for other users of the utmp functions.
    if (!g_utmpFile.empty())
        utmpxname(_PATH_UTMPX);
    return found;
}

// A null or empty path selects the system's file. The setting takes effect at the next search that
// falls back to utmp.
void KytLinuxSessions_SetUtmpFile(const char* path)
{
    std::lock_guard<std::mutex> lock(g_utmpLock);
    g_utmpFile = path ? path : "";
}
