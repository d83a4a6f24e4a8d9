// The broker account's login state: the OAuth client configured for the broker's identity service, the state
// file that keeps the device code across restarts, and the proof-of-possession token. Owned by one broker client
// (or the login window that made it); used from the user-interface thread and the broker thread in turn.
//
// Contract:
// - The state file is "oauth.cfg" in the realm's folder under "vaz" in the data folder: a compact JSON object
//   {"device_code": text}, or {} while the OAuth client holds no device code. The folder is made 0700 and the file
//   is written whole with mode 0600 (a temporary file renamed into place), so a failed write keeps the old file.
// - A state file that is not a JSON object is damaged: loading it logs a warning (without its contents), moves it
//   aside to "oauth.cfg.damaged" (replacing an older one) and fails, so the next write never silently replaces
//   what may still be looked at.
// - Init replaces the OAuth client: it must not run while another thread uses the record's client. Load and
//   write take the record's lock; the device code, the proof-of-possession token and access tokens are secrets
//   and are never logged.
#pragma once

#include "core/vaz/vaz.h"

struct KytOAuthClient;
struct KytVazConfiguration;

constexpr const char* KYT_VAZ_OAUTH_STATE_NAME = "oauth";         // the state file is "<name>.cfg"
constexpr const char* KYT_VAZ_OAUTH_DAMAGED_SUFFIX = ".damaged";  // where a damaged state file is moved
constexpr const char* KYT_VAZ_OAUTH_SCOPE = "openid profile";

KytVazOAuthData* KytVazOAuthData_New();             // NULL when memory runs out
void KytVazOAuthData_Free(KytVazOAuthData* record); // frees the OAuth client and the token; NULL is ignored
KytOAuthClient* KytVazOAuthData_GetOAuthClient(KytVazOAuthData* record); // NULL for NULL

// A new OAuth client for the configuration's identity server (base URL, client id, scope "openid profile"), the
// realm's folder made, the state file path set and the file loaded (its result does not count). 1, or -1 when no
// client can be made, the configuration is NULL or the realm gives no folder; the old client is kept then.
int KytVazOAuthData_Init(KytVazOAuthData* record, const KytVazConfiguration* configuration);
// The state file's path, "" before Init (NULL for NULL). Borrowed until the next Init.
const char* KytVazOAuthData_GetStateFilePath(KytVazOAuthData* record);
// Reads the state file: its "device_code" text, or none, becomes the OAuth client's device code. 1, or -1 for no
// path, a missing or unreadable file, or a damaged one (then kept aside as described above).
int KytVazOAuthData_LoadFile(KytVazOAuthData* record);
// Writes the OAuth client's device code (or {}) to the state file. 1 when written, else -1.
int KytVazOAuthData_WriteFile(KytVazOAuthData* record);

// The proof-of-possession token, or NULL; setting NULL leaves none. Borrowed until the next set.
const char* KytVazOAuthData_GetPopToken(KytVazOAuthData* record);
bool KytVazOAuthData_SetPopToken(KytVazOAuthData* record, const char* token); // FALSE when memory runs out

// An access token of the OAuth client: the device token (device set) or the service token, each obtained first
// when there is none or it has expired. NULL when there is none. Borrowed from the OAuth client.
const char* KytVazOAuthData_GetAccessToken(KytVazOAuthData* record, bool device);
