// The SRD method object. On a session it carries the SRD exchange between the viewer, who hands over the credentials
// of an account on the sharer's machine, and the sharer, whose "OnLogon" or "OnChangePassword" handler checks them.
// Remote execution uses it in key-only mode and then protects the credentials of its tasks with Encrypt and Decrypt.
// Buffers returned through out pointers are malloc'd: the caller frees them with free(). Texts returned by the
// getters belong to the object. No lock: one thread at a time uses an object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "utils/callback.h"

struct KytSrd;

// "OnLogon": 0 accepts the account, -1 refuses it (the check may store the reason with KytSrd_SetAuthFailureStatus).
using KytSrdOnLogonFn = int (*)(void* context, KytSrd* srd, const char* username, const char* password);
// "OnChangePassword": 0 accepts the change, -1 refuses it.
using KytSrdOnChangePasswordFn = int (*)(void* context, KytSrd* srd, const char* username, const char* password,
                                         const char* newPassword);

constexpr size_t KYT_SRD_MAX_CREDENTIALS_SIZE = 1024; // largest data of a "Logon" or "Change" blob

// A new object of that side (server: the sharer) and mode (key-only: no credentials are handed over), or NULL.
KytSrd* KytSrd_New(bool server, bool keyOnly);
// Wipes and releases the state, the texts and the object; 0 (also for NULL).
int KytSrd_Free(KytSrd* srd);
// Registers "OnLogon" or "OnChangePassword"; false for a NULL object or another name.
bool KytSrd_RegisterCallback(KytSrd* srd, const char* name, KytCallbackFunction function, void* context);
// Builds the "Logon" blob (replacing an earlier blob); 1, or -1 when it would exceed 1024 bytes or an argument is NULL.
int KytSrd_SetCredentials(KytSrd* srd, const char* username, const char* password);
// Builds the "Change" blob (flag: nonzero is written as 1); 1, or -1 as above.
int KytSrd_SetChangeCredentials(KytSrd* srd, const char* username, const char* password, const char* newPassword,
                                int flag);
// Copies the certificate data that the binding tokens cover and turns binding on; 1, or -1 for a NULL object.
int KytSrd_SetCertData(KytSrd* srd, const uint8_t* data, size_t length);
// One step with the received message (NULL and 0 for the viewer's first): 1 more to come, 0 this side finished,
// -1 failure. -1 without touching anything when srd, output or outputLength is NULL; otherwise *output and
// *outputLength are cleared first, and a message to send (possible with 1 and with 0) comes back malloc'd in them.
int KytSrd_Authenticate(KytSrd* srd, const uint8_t* input, int length, uint8_t** output, uint32_t* outputLength);
// The delegated texts, parsed from the state's blob at the first call that finds one; NULL when there is none or it
// does not read. They stay valid until KytSrd_Free (on the viewer, until its blob is replaced).
const char* KytSrd_GetUsername(KytSrd* srd);
const char* KytSrd_GetPassword(KytSrd* srd);
const char* KytSrd_GetNewPassword(KytSrd* srd);
// True when the delegated blob is a readable "Change" blob.
bool KytSrd_IsChangeBlob(KytSrd* srd);
// The registered "OnLogon" result; -1 for a NULL object or when nothing is registered.
int KytSrd_OnLogon(KytSrd* srd, const char* username, const char* password);
// The registered "OnChangePassword" result; -1 for a NULL object or when nothing is registered.
int KytSrd_OnChangePassword(KytSrd* srd, const char* username, const char* password, const char* newPassword);
// Frames the payload (length, pad, payload, zero padding to 16) and protects it: 1 with a malloc'd buffer of 32 IV
// bytes and the encrypted frame; -1 with *output NULL before the keys exist or when the result would pass 65535 bytes.
int KytSrd_Encrypt(KytSrd* srd, const uint8_t* payload, uint16_t length, uint8_t** output, uint16_t* outputLength);
// Unprotects and unframes: 1 with a malloc'd buffer holding the payload; -1 with *output NULL for input shorter than
// 32 bytes, keys not derived, or a declared length past the frame.
int KytSrd_Decrypt(KytSrd* srd, const uint8_t* data, uint16_t length, uint8_t** output, uint16_t* outputLength);
// The failure status of the logon check (0 at creation), read by the authentication framework.
void KytSrd_SetAuthFailureStatus(KytSrd* srd, KytStatus status);
KytStatus KytSrd_GetAuthFailureStatus(const KytSrd* srd);
