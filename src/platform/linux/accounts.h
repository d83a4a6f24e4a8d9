// Local accounts on Linux: the password and account checks of a PAM service, the account's records (passwd and,
// when readable, shadow), group membership through getgrouplist, and the active session of a user through logind
// or, where logind keeps no sessions, the utmp records.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// Where a PAM check stopped.
enum KytPamStep : int {
    KYT_PAM_STEP_START = 0,        // pam_start or setting an item failed
    KYT_PAM_STEP_AUTHENTICATE = 1, // pam_authenticate refused
    KYT_PAM_STEP_ACCOUNT = 2,      // pam_acct_mgmt refused
    KYT_PAM_STEP_DONE = 3,         // both passed
};

struct KytPamResult {
    int code; // PAM_SUCCESS or the PAM error code of the step that refused
    KytPamStep step;
};

// Runs pam_authenticate and then pam_acct_mgmt of the service for the user, answering every hidden prompt with the
// password. Null passwords are refused (PAM_DISALLOW_NULL_AUTHTOK). PAM's own failure delay is taken over, so the
// caller decides how long a refusal takes.
KytPamResult KytLinuxPam_Check(const char* service, const char* user, const char* password);
// The PAM error text of a code.
const char* KytLinuxPam_ErrorName(int code);
// TRUE when the service has its own file in /etc/pam.d or /usr/lib/pam.d (PAM would otherwise use "other").
bool KytLinuxPam_ServiceExists(const char* service);

struct KytLinuxAccount {
    std::string name; // as the passwd database holds it
    uid_t uid = 0;
    gid_t gid = 0;
    bool shadowRead = false; // the shadow record was readable (root)
    bool locked = false;     // its password field starts with '!'
    bool mustChange = false; // its last change is day 0: the password must be changed at the next logon
    bool expired = false;    // the account's expiry day has come
    bool aged = false;       // the password is older than its maximum age
};

// TRUE and the account's records; FALSE when the passwd database has no such user.
bool KytLinuxAccount_Lookup(const char* user, KytLinuxAccount* account);
// 1 when the account belongs to the group (as its primary group or as a listed member), 0 when it does not, -1
// when there is no group of that name.
int KytLinuxAccount_IsMember(const KytLinuxAccount& account, const char* group);
// The SID-like text of an account, "S-1-22-1-" and the decimal uid (the form Samba gives Unix users).
std::string KytLinuxAccount_SidText(uid_t uid);
// The machine's host name (the domain of local accounts); empty when unknown.
std::string KytLinuxAccount_HostName();

// TRUE and the numeric id of the first active session of the uid: logind's sessions in its order when it keeps
// any, else the user-process records of the utmp file.
bool KytLinuxSessions_FindActive(uid_t uid, uint32_t* id);
// Replaces the utmp file that the search reads (NULL: the system's); for tests.
void KytLinuxSessions_SetUtmpFile(const char* path);
// FALSE when logind is not running (no sessions to ask it for).
bool KytLinuxSessions_HaveLogind();
