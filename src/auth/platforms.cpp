/*
 * Decides whether a user name and password may open a session, with PAM judging the password and
 * group membership the permission. A check copies the shared settings under their lock, splits off
 * the domain, runs PAM and then applies the account and group rules; a refusal comes back as a
 * status and a log text. PAM codes first become logon error numbers, and one table maps these to
 * the viewer's status and the texts. The setters affect checks that start afterwards. The same
 * name splitting serves the search for a user's active session.
 */
#include "auth/platforms.h"

#include <security/pam_appl.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "platform/linux/accounts.h"
#include "srd/srd.h"
#include "utils/file.h"
#include "utils/log.h"

// The handle records the name and nothing else; enabling and disabling change no right of the
// process. The caller owns it until KytPlatforms_DisablePrivilege.
struct KytPrivilege {
    std::string name;
};

namespace {

constexpr const char* TAG = "KytPlatforms";
constexpr const char* DREX_USERS_GROUP = "drex-users";
constexpr const char* ADMINISTRATOR_GROUPS[] = {"sudo", "wheel"};

// The mutex guards the three other fields. It also makes the struct non-copyable, so
// KytPlatforms_AuthenticateUser copies them one by one; a new field needs a line there as well.
struct Config {
    std::mutex lock;
    std::string service = KYT_PLATFORMS_DEFAULT_PAM_SERVICE;
    std::vector<std::string> groups;
    uint32_t failureDelay = KYT_PLATFORMS_DEFAULT_FAILURE_DELAY;
};

Config& TheConfig()
{
    static Config config;
    return config;
}

struct ErrorRow {
    uint32_t error;
    KytStatus status;
    const char* kindText; // NULL: the kind "other"
    const char* systemText;
};

// Logon errors, the status the viewer receives and the texts of the log.
constexpr ErrorRow ERRORS[] = {
    {KYT_LOGON_ERROR_ACCOUNT_DISABLED, KSTATUS_AUTH_ACCOUNT_DISABLED, "Account is disabled", "the account is disabled"},
    {KYT_LOGON_ERROR_ACCOUNT_EXPIRED, KSTATUS_AUTH_ACCOUNT_EXPIRED, "Account is expired", "the account has expired"},
    {KYT_LOGON_ERROR_ACCOUNT_RESTRICTION, KSTATUS_AUTH_ACCOUNT_RESTRICTION, "Account restriction",
     "an account restriction prevents the logon"},
    {KYT_LOGON_ERROR_INVALID_LOGON_HOURS, KSTATUS_AUTH_INVALID_LOGON_HOURS, "Invalid logon hours",
     "the account may not log on at this time"},
    {KYT_LOGON_ERROR_INVALID_WORKSTATION, KSTATUS_AUTH_INVALID_WORKSTATION, "Invalid workstation",
     "the account may not log on from this computer"},
    {KYT_LOGON_ERROR_PASSWORD_EXPIRED, KSTATUS_AUTH_PASSWORD_EXPIRED, "Password expired",
     "the password of the account has expired"},
    {KYT_LOGON_ERROR_PASSWORD_MUST_CHANGE, KSTATUS_AUTH_PASSWORD_MUST_CHANGE, "Password must change",
     "the password must be changed before the first logon"},
    {KYT_LOGON_ERROR_LOGON_FAILURE, KSTATUS_AUTH_FAILURE, nullptr, "unknown user name or bad password"},
    {KYT_LOGON_ERROR_ACCOUNT_LOCKED_OUT, KSTATUS_AUTH_FAILURE, nullptr, "the account is locked"},
    {KYT_LOGON_ERROR_NO_LOGON_SERVERS, KSTATUS_AUTH_FAILURE, nullptr, "the account database is not available"},
    {KYT_LOGON_ERROR_INTERNAL, KSTATUS_AUTH_FAILURE, nullptr, "the logon could not be checked"},
};

const ErrorRow* FindError(uint32_t error)
{
    for (const ErrorRow& row : ERRORS) {
        if (row.error == error)
            return &row;
    }
    return nullptr;
}

// A refusal: its status and the text that is logged.
struct Refusal {
    KytStatus status = KSTATUS_AUTH_FAILURE;
    std::string text;
};

Refusal OtherRefusal(const std::string& message)
{
    return {KSTATUS_AUTH_FAILURE, "Authentication error: " + message};
}

Refusal LogonRefusal(const std::string& user, uint32_t error)
{
    const ErrorRow* row = FindError(error);
    // Rows without a kind text carry the plain failure status, the same one OtherRefusal sets. A
    // locked account therefore looks to the viewer like a wrong password, and only the log tells
    // the two apart.
    if (row && row->kindText)
        return {row->status, row->kindText};
    return OtherRefusal("LogonUserW failed (username = " + user + "): last_error=" + std::to_string(error) +
                        ", msg=" + KytPlatforms_LogonErrorText(error));
}

Refusal NoAccountRefusal(const std::string& name)
{
    return OtherRefusal("No account exists for user \"" + name + "\". User can't be authenticated");
}

bool IsLocalDomain(const std::string& domain)
{
    if (domain.empty() || domain == ".")
        return true;
    const std::string host = KytLinuxAccount_HostName();
    // When the host name is empty, no named domain counts as local, only an empty one or the dot.
    return !host.empty() && strcasecmp(host.c_str(), domain.c_str()) == 0;
}

// "domain\user" splits at the first backslash; the local machine's name (or ".") as domain means a local account,
// any other domain is handed to PAM with the whole name (as directory-joined machines name their users).
struct Qualified {
    std::string user;
    std::string domain;
    std::string pamUser;
};

// On a machine named "pc", "PC\ann" gives user "ann" and PAM name "ann", while "CORP\ann" gives
// user "ann" but keeps "CORP\ann" for PAM. A bare "ann" and ".\ann" both get the host name as
// domain, so later locality tests accept them. A name ending in the backslash yields an empty
// user, which the callers must handle.
Qualified Qualify(const char* name)
{
    Qualified qualified;
    const char* slash = std::strchr(name, '\\');
    if (!slash) {
        qualified.user = name;
        qualified.domain = KytLinuxAccount_HostName();
        qualified.pamUser = qualified.user;
        return qualified;
    }
    qualified.domain.assign(name, static_cast<size_t>(slash - name));
    qualified.user = slash + 1;
    qualified.pamUser = IsLocalDomain(qualified.domain) ? qualified.user : std::string(name);
    if (qualified.domain.empty() || qualified.domain == ".")
        qualified.domain = KytLinuxAccount_HostName();
    return qualified;
}

std::string ServiceToUse(const std::string& configured)
{
    // The test runs at every check and the configured name is left as it is, so a service
    // installed later is picked up without a restart.
    if (KytLinuxPam_ServiceExists(configured.c_str()))
        return configured;
    KYT_LOG_W(TAG, "PAM service \"%s\" is not installed; using \"%s\"", configured.c_str(),
              KYT_PLATFORMS_FALLBACK_PAM_SERVICE);
    return KYT_PLATFORMS_FALLBACK_PAM_SERVICE;
}

// The membership rules: administrators, the configured groups, then "drex-users".
bool IsAllowedMember(const KytLinuxAccount& account, const std::vector<std::string>& groups)
{
    for (const char* group : ADMINISTRATOR_GROUPS) {
        if (KytLinuxAccount_IsMember(account, group) == 1)
            return true;
    }
    for (const std::string& group : groups) {
        if (KytLinuxAccount_IsMember(account, group.c_str()) == 1)
            return true;
    }
    // Only a result of 1 grants access: 0 and negative results both refuse, and a negative one is
    // logged here as a missing group.
    const int member = KytLinuxAccount_IsMember(account, DREX_USERS_GROUP);
    if (member < 0)
        KYT_LOG_E(TAG, "LookupAccountNameA failed: no group named \"%s\"", DREX_USERS_GROUP);
    return member == 1;
}

// The account check; true when accepted, else the refusal.
bool CheckAccount(const char* username, const char* password, const char* sessionSid, const Config& config,
                  Refusal* refusal)
{
    const Qualified qualified = Qualify(username);
    KytLinuxAccount account;
    const bool known = KytLinuxAccount_Lookup(qualified.pamUser.c_str(), &account);

    // Unknown accounts go through PAM like any other, so that they take the same time and get the same answer.
    KytPamResult result{PAM_USER_UNKNOWN, KYT_PAM_STEP_AUTHENTICATE};
    // With an empty user name PAM is not called; the preset result then passes through the same
    // refusal path as an unknown user.
    if (!qualified.user.empty())
        result = KytLinuxPam_Check(ServiceToUse(config.service).c_str(), qualified.pamUser.c_str(), password);
    if (result.step != KYT_PAM_STEP_DONE) {
        KYT_LOG_D(TAG, "PAM refused at step %d: %s", static_cast<int>(result.step), KytLinuxPam_ErrorName(result.code));
        // The initialiser below fills the state by position, so its order must follow the
        // declaration of KytLogonAccountState. For an unknown account all flags stay false, and an
        // authentication error then reads as a plain logon failure.
        KytLogonAccountState state{};
        if (known)
            state = {account.locked, account.mustChange, account.expired, account.aged};
        *refusal = LogonRefusal(qualified.user, KytPlatforms_LogonErrorOfPam(result.step, result.code, state));
        return false;
    }
    // PAM can accept a name for which the account lookup found nothing. Such a user is refused,
    // because the rules below need the account's uid and groups.
    if (!known) {
        *refusal = NoAccountRefusal(username);
        return false;
    }

    // A user whose SID text equals the given one is accepted without any group membership. A
    // different SID is no refusal: the check goes on to the group rules, as it does when no SID is
    // given.
    if (sessionSid) {
        const std::string sid = KytLinuxAccount_SidText(account.uid);
        if (sid == sessionSid) {
            KYT_LOG_D(TAG, "User logged on is the same user as DrexKyt user. That user is valid to open a session");
            return true;
        }
        KYT_LOG_D(TAG,
                  "User logged on is NOT the same user as DrexKyt user. User logged on SID: %s, DrexKyt user SID: %s",
                  sid.c_str(), sessionSid);
    }
    if (IsAllowedMember(account, config.groups))
        return true;
    *refusal = OtherRefusal("User has to be member of Administrators, Remote Desktop Users or drex-users group.");
    return false;
}

std::vector<std::string> SplitGroups(const char* text)
{
    std::vector<std::string> groups;
    std::string current;
    // Trims blanks and tabs at both ends and drops names that are empty afterwards: " staff,
    // ,night crew " gives "staff" and "night crew", with the inner blank kept.
    auto flush = [&] {
        const size_t first = current.find_first_not_of(" \t");
        const size_t last = current.find_last_not_of(" \t");
        if (first != std::string::npos)
            groups.push_back(current.substr(first, last - first + 1));
        current.clear();
    };
    for (const char* p = text; p && *p; ++p) {
        if (*p == ',')
            flush();
        else
            current.push_back(*p);
    }
    // The last name has no comma after it, so it is added here; a null text leaves the list empty.
    flush();
    return groups;
}

} // namespace

uint32_t KytPlatforms_LogonErrorOfPam(int step, int code, const KytLogonAccountState& account)
{
    if (step == KYT_PAM_STEP_START)
        return KYT_LOGON_ERROR_INTERNAL;
    // The first flag that is set wins: an account both expired and due for a password change
    // reports the expiry. With no flag set, the refusal counts as a general restriction.
    if (step == KYT_PAM_STEP_ACCOUNT && code == PAM_AUTH_ERR) {
        // The password was right: the account step's modules refused.
        if (account.expired)
            return KYT_LOGON_ERROR_ACCOUNT_EXPIRED;
        if (account.mustChange)
            return KYT_LOGON_ERROR_PASSWORD_MUST_CHANGE;
        if (account.aged)
            return KYT_LOGON_ERROR_PASSWORD_EXPIRED;
        return KYT_LOGON_ERROR_ACCOUNT_RESTRICTION;
    }
    const bool locked = account.locked;
    const bool mustChange = account.mustChange;
    switch (code) {
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_CRED_INSUFFICIENT:
    case PAM_CRED_ERR:
    case PAM_MAXTRIES:
        // The lock flag matters only for these credential failures; an expiry or a denied
        // permission keeps its own error even on a locked account.
        return locked ? KYT_LOGON_ERROR_ACCOUNT_LOCKED_OUT : KYT_LOGON_ERROR_LOGON_FAILURE;
    case PAM_ACCT_EXPIRED:
        return KYT_LOGON_ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
        return mustChange ? KYT_LOGON_ERROR_PASSWORD_MUST_CHANGE : KYT_LOGON_ERROR_PASSWORD_EXPIRED;
    case PAM_AUTHTOK_EXPIRED:
        return KYT_LOGON_ERROR_PASSWORD_EXPIRED;
    case PAM_PERM_DENIED:
        return KYT_LOGON_ERROR_ACCOUNT_RESTRICTION;
    case PAM_AUTHINFO_UNAVAIL:
        return KYT_LOGON_ERROR_NO_LOGON_SERVERS;
    default:
        return KYT_LOGON_ERROR_INTERNAL;
    }
}

KytStatus KytPlatforms_StatusOfLogonError(uint32_t error)
{
    const ErrorRow* row = FindError(error);
    return row ? row->status : KSTATUS_AUTH_FAILURE;
}

const char* KytPlatforms_LogonErrorText(uint32_t error)
{
    const ErrorRow* row = FindError(error);
    return row ? row->systemText : "the logon failed";
}

int KytPlatforms_AuthenticateUser(KytSrd* srd, const char* username, const char* password, const char* sessionSid)
{
    // Malformed arguments return at once, without the delay, a log line or a status on srd.
    if (!username || !password || !KytFile_IsValidUtf8(username) || !KytFile_IsValidUtf8(password) ||
        (sessionSid && !KytFile_IsValidUtf8(sessionSid)))
        return -1;
    const auto started = std::chrono::steady_clock::now();
    Config snapshot;
    {
        // The lock is held only for the copy, so a slow PAM check or the failure delay of one
        // logon does not block the setters or other logons.
        Config& config = TheConfig();
        std::lock_guard<std::mutex> lock(config.lock);
        snapshot.service = config.service;
        snapshot.groups = config.groups;
        snapshot.failureDelay = config.failureDelay;
    }
    Refusal refusal;
    bool accepted = false;
    // A standard exception, such as a failed allocation, leaves accepted false and becomes an
    // ordinary refusal.
    try {
        accepted = CheckAccount(username, password, sessionSid, snapshot, &refusal);
    } catch (const std::exception&) {
        refusal = OtherRefusal("the account could not be checked");
    }
    if (accepted)
        return 0;
    KYT_LOG_I(TAG, "authenticate_user failed: %s", refusal.text.c_str());
    // The delay counts from the start of the check: with 2000 ms configured and 500 ms spent in
    // PAM, 1500 ms are waited here, and a check that took longer waits no more. Successful logons
    // skip it.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(snapshot.failureDelay));
    if (srd)
        KytSrd_SetAuthFailureStatus(srd, refusal.status);
    return -1;
}

bool KytPlatforms_FindUserSession(const char* account, uint32_t* sessionId)
{
    if (!account || !sessionId)
        return false;
    try {
        const Qualified qualified = Qualify(account);
        KytLinuxAccount found;
        // Names of a foreign domain are not searched for. A local name is tried as written and
        // then with its ASCII letters lowered, so "Ann" also finds the account "ann"; other UTF-8
        // bytes stay unchanged.
        bool known = IsLocalDomain(qualified.domain) && !qualified.user.empty();
        if (known && !KytLinuxAccount_Lookup(qualified.user.c_str(), &found)) {
            std::string lower = qualified.user;
            for (char& c : lower)
                c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            known = KytLinuxAccount_Lookup(lower.c_str(), &found);
        }
        // The account found must carry the requested name, apart from case; otherwise its sessions
        // are not considered. On this path *sessionId stays untouched.
        if (!known || strcasecmp(found.name.c_str(), qualified.user.c_str()) != 0) {
            KYT_LOG_W(TAG, "No account exists for user \"%s\"", account);
            return false;
        }
        return KytLinuxSessions_FindActive(found.uid, sessionId);
    } catch (const std::exception&) {
        return false;
    }
}

KytPrivilege* KytPlatforms_EnablePrivilege(const char* name)
{
    if (!name || !*name)
        return nullptr;
    try {
        // Allocation failure of the object or its string ends as NULL, like an empty name.
        return new KytPrivilege{name};
    } catch (const std::exception&) {
        return nullptr;
    }
}

void KytPlatforms_DisablePrivilege(KytPrivilege* guard)
{
    delete guard;
}

void KytPlatforms_ApplySettings(const KytSettings* settings)
{
    if (!settings)
        return;
    // A setting that does not read leaves the current value in place, whereas one that reads as
    // empty text resets the service to its default or clears the group list.
    const char* service = nullptr;
    if (KytSettings_GetStrValue(settings, "AuthPamService", &service) == 1)
        KytPlatforms_SetPamService(service);
    const char* groups = nullptr;
    if (KytSettings_GetStrValue(settings, "AuthGroups", &groups) == 1)
        KytPlatforms_SetAllowedGroups(groups);
}

void KytPlatforms_SetPamService(const char* service)
{
    Config& config = TheConfig();
    std::lock_guard<std::mutex> lock(config.lock);
    config.service = (service && *service) ? service : KYT_PLATFORMS_DEFAULT_PAM_SERVICE;
}

void KytPlatforms_SetAllowedGroups(const char* groups)
{
    // Splitting happens before the lock is taken, and the new list replaces the old one as a whole
    // instead of adding to it.
    std::vector<std::string> split = SplitGroups(groups);
    Config& config = TheConfig();
    std::lock_guard<std::mutex> lock(config.lock);
    config.groups = std::move(split);
}

void KytPlatforms_SetFailureDelay(uint32_t milliseconds)
{
    Config& config = TheConfig();
    std::lock_guard<std::mutex> lock(config.lock);
    config.failureDelay = milliseconds;
}
