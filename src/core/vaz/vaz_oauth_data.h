// The broker account's login state: the OAuth client configured for the broker's identity service, the state
// file that keeps the device code across restarts, and the proof-of-possession token. Owned by one broker client
// (or the login window that made it); used from the user-interface thread and the broker thread in turn.
// The proof-of-possession token is a secret: never logged.
#pragma once

#include "core/vaz/vaz.h"

struct KytOAuthClient;

KytVazOAuthData* KytVazOAuthData_New();             // NULL when memory runs out
void KytVazOAuthData_Free(KytVazOAuthData* record); // frees the OAuth client and the token; NULL is ignored
KytOAuthClient* KytVazOAuthData_GetOAuthClient(KytVazOAuthData* record); // NULL for NULL

// The proof-of-possession token, or NULL; setting NULL leaves none. Borrowed until the next set.
const char* KytVazOAuthData_GetPopToken(KytVazOAuthData* record);
bool KytVazOAuthData_SetPopToken(KytVazOAuthData* record, const char* token); // FALSE when memory runs out

// An access token of the OAuth client: the device token (device set) or the service token, each obtained first
// when there is none or it has expired. NULL when there is none. Borrowed from the OAuth client.
const char* KytVazOAuthData_GetAccessToken(KytVazOAuthData* record, bool device);
