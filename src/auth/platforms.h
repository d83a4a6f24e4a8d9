// The sharer's check of the account that an SRD logon hands over, the search for a user's session and process
// privileges. On Linux the password and the account go through PAM (the service is a setting, "drex" by default,
// "login" where that service is not installed), groups through getgrouplist and sessions through logind or utmp.
// Process privileges do not exist here: enabling one always succeeds and changes nothing.
#pragma once

#include <cstdint>

#include "core/status.h"

struct KytSrd;
struct KytSettings;
struct KytPrivilege; // a guard holding the name of an enabled privilege

// Windows logon errors that refusals are expressed in.
constexpr uint32_t KYT_LOGON_ERROR_LOGON_FAILURE = 1326; // unknown user name or wrong password
constexpr uint32_t KYT_LOGON_ERROR_ACCOUNT_RESTRICTION = 1327;
constexpr uint32_t KYT_LOGON_ERROR_INVALID_LOGON_HOURS = 1328;
constexpr uint32_t KYT_LOGON_ERROR_INVALID_WORKSTATION = 1329;
constexpr uint32_t KYT_LOGON_ERROR_PASSWORD_EXPIRED = 1330;
constexpr uint32_t KYT_LOGON_ERROR_ACCOUNT_DISABLED = 1331;
constexpr uint32_t KYT_LOGON_ERROR_NO_LOGON_SERVERS = 1311;
constexpr uint32_t KYT_LOGON_ERROR_INTERNAL = 1359;
constexpr uint32_t KYT_LOGON_ERROR_ACCOUNT_EXPIRED = 1793;
constexpr uint32_t KYT_LOGON_ERROR_PASSWORD_MUST_CHANGE = 1907;
constexpr uint32_t KYT_LOGON_ERROR_ACCOUNT_LOCKED_OUT = 1909;

// Defaults of the settings "AuthPamService" and "AuthFailureDelay" (ms).
constexpr const char* KYT_PLATFORMS_DEFAULT_PAM_SERVICE = "drex";
constexpr const char* KYT_PLATFORMS_FALLBACK_PAM_SERVICE = "login";
constexpr uint32_t KYT_PLATFORMS_DEFAULT_FAILURE_DELAY = 2000;

// 0 when the account is accepted; -1 otherwise, after storing the refusal's status in the SRD object. The password
// must pass PAM's authentication and account steps; then the account must be the session's user (sessionSid, the
// "S-1-22-1-<uid>" text of that user, or NULL) or a member of "sudo", "wheel", a group of the "AuthGroups"
// setting or "drex-users". Every refusal that reached PAM returns no earlier than the failure delay after the call
// began, so an unknown user and a wrong password take the same time and give the same answer.
int KytPlatforms_AuthenticateUser(KytSrd* srd, const char* username, const char* password, const char* sessionSid);
// TRUE and the id of the first active session of the account ("user" or "host\user", ASCII case ignored).
bool KytPlatforms_FindUserSession(const char* account, uint32_t* sessionId);
// A guard holding the name (NULL for a NULL or empty name); nothing is changed in the process.
KytPrivilege* KytPlatforms_EnablePrivilege(const char* name);
// Frees the guard (NULL ignored).
void KytPlatforms_DisablePrivilege(KytPrivilege* guard);

// Process-wide configuration of the account check. From the settings: "AuthPamService" (text), "AuthGroups" (text,
// group names separated by commas); missing values keep the defaults.
void KytPlatforms_ApplySettings(const KytSettings* settings);
void KytPlatforms_SetPamService(const char* service); // NULL or empty: the default
void KytPlatforms_SetAllowedGroups(const char* groups);
void KytPlatforms_SetFailureDelay(uint32_t milliseconds);

// What the account's shadow record tells (all false when it cannot be read).
struct KytLogonAccountState {
    bool locked;     // password field starts with '!'
    bool mustChange; // last change on day 0
    bool expired;    // expiry day reached
    bool aged;       // password older than its maximum age
};

// The Windows logon error of a PAM refusal (step as KytPamStep, code a PAM error), the status that the viewer
// receives for it, and its text. A stack's account step that ends in a plain PAM_AUTH_ERR (a pam_deny after the
// module that refused) is told apart by the shadow record.
uint32_t KytPlatforms_LogonErrorOfPam(int step, int code, const KytLogonAccountState& account);
KytStatus KytPlatforms_StatusOfLogonError(uint32_t error);
const char* KytPlatforms_LogonErrorText(uint32_t error);
