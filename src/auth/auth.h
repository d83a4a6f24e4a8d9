// One session end's authentication object. It chooses the authentication type from the NEGOTIATE lists, builds
// the method object of that type for its side (PFP, SRP client or server, SRD), drives it one message at a time,
// wraps every method message in the payload of KYT_AUTHENTICATE_MSG, reports success and failure with a status,
// counts failed attempts and tells the viewer whether another attempt is allowed. It sends nothing itself: every
// framed message goes out through its "Write" callback. Used only on its session's receive thread; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/proto_control.h"
#include "core/status.h"
#include "utils/callback.h"
#include "utils/stream.h"

struct KytAuth;
struct KytPfp;
struct KytSrd;

// Authentication types, one byte in type lists and in data messages.
constexpr uint32_t KYT_AUTH_TYPE_NONE = 0;
constexpr uint32_t KYT_AUTH_TYPE_PFP = 1;
constexpr uint32_t KYT_AUTH_TYPE_SRP = 2;
constexpr uint32_t KYT_AUTH_TYPE_NTLM = 4; // declared only: no method, offered by neither end; every step fails
constexpr uint32_t KYT_AUTH_TYPE_SRD = 8;

constexpr size_t KYT_AUTH_MAX_TYPES = 255; // longest local or remote type list kept

enum KytAuthState : uint32_t {
    KYT_AUTH_STATE_INITIAL = 0,
    KYT_AUTH_STATE_CONTINUE = 1, // a method exchange is running
    KYT_AUTH_STATE_FINISH = 2,   // the viewer's method has finished; it waits for the sharer's verdict
    KYT_AUTH_STATE_SUCCESS = 3,
    KYT_AUTH_STATE_CANCEL = 4,
    KYT_AUTH_STATE_FAILURE = 5,
    KYT_AUTH_STATE_FINAL = 6, // the sessions hand the object no more messages
};

// Choice and offered bits of the credentials record (its own numbering).
constexpr uint32_t KYT_AUTH_CREDENTIALS_PFP = 1;
constexpr uint32_t KYT_AUTH_CREDENTIALS_SRP = 2;
constexpr uint32_t KYT_AUTH_CREDENTIALS_SRD = 4;

// Filled by the "Credentials" callback when no begin callback takes over the set-up.
struct KytAuthCredentials {
    uint32_t choice;  // filled by the callback: KYT_AUTH_CREDENTIALS_*
    uint32_t offered; // filled before the call: the KYT_AUTH_CREDENTIALS_* bits of the common list
    uint8_t reserved[320];
    char username[512]; // NUL-terminated
    char password[256]; // NUL-terminated
};

// Callbacks, by name; the registered context comes first, the object second.
// "OnStateTransition": below 1 vetoes the transition.
using KytAuthStateTransitionFn = int (*)(void* context, KytAuth* auth, KytAuthState oldState, KytAuthState newState);
// "OnClientBegin" (above 0 go on, 0 cancel, below 0 fail), "OnServerBegin" (above 0 go on), and the notifications
// "OnServerAuthenticating" and "OnServerAuthSuccess" (result ignored).
using KytAuthEventFn = int (*)(void* context, KytAuth* auth);
// "OnSuccess" (viewer) and "OnFailure": their result is that of KytAuth_RecvMsg.
using KytAuthVerdictFn = int (*)(void* context, KytAuth* auth, const KytProtoAuthenticateMsg* msg);
// "Write": 1 or more when the framed message was sent.
using KytAuthWriteFn = int (*)(void* context, KytAuth* auth, const uint8_t* data, size_t length);
// "Credentials": below 1 stops the begin step.
using KytAuthCredentialsFn = int (*)(void* context, KytAuth* auth, KytAuthCredentials* credentials);

KytAuth* KytAuth_New(bool server);
void KytAuth_Free(KytAuth* auth);
bool KytAuth_RegisterCallback(KytAuth* auth, const char* name, KytCallbackFunction function, void* context);
// Starts an attempt: the viewer's begin step (set-up and first method step) or the sharer's (set-up only).
int KytAuth_Begin(KytAuth* auth);
// Handles one received KYT_AUTHENTICATE_MSG body at the stream's position: 1 handled, -1 failure, or a callback's
// result.
int KytAuth_RecvMsg(KytAuth* auth, KytStream* s);
// One method step: 1 more to come, 0 method finished, -1 failure. The output (NULL when none) is a heap buffer
// freed with free().
int KytAuth_Authenticate(KytAuth* auth, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength);
// Builds the method object of the type for the side; 1, or -1 when it cannot be built.
int KytAuth_Init(KytAuth* auth);
void KytAuth_Uninit(KytAuth* auth);
// 1 when taken, else the vetoing callback's result.
int KytAuth_TransitionToState(KytAuth* auth, KytAuthState state);
// Store at most KYT_AUTH_MAX_TYPES bytes and recompute the common list (local order, types the peer offers too).
bool KytAuth_SetLocalList(KytAuth* auth, const uint8_t* types, size_t count);
bool KytAuth_SetRemoteList(KytAuth* auth, const uint8_t* types, size_t count);
// The NEGOTIATE flags; the sharer's local and the viewer's remote setter mark the SRP extension when both flag
// words have bit 0 (nothing clears it).
void KytAuth_SetLocalFlags(KytAuth* auth, uint32_t flags);
void KytAuth_SetRemoteFlags(KytAuth* auth, uint32_t flags);
// TRUE and taken when the type is in the common list, else FALSE and the type is kept.
bool KytAuth_SetType(KytAuth* auth, uint32_t type);
bool KytAuth_IsSupported(const KytAuth* auth, uint32_t type);
bool KytAuth_IsTypeInList(const uint8_t* types, size_t count, uint32_t type);
bool KytAuth_IsSrpExtended(const KytAuth* auth);
bool KytAuth_IsInitialized(const KytAuth* auth);
bool KytAuth_ShouldRetry(const KytAuth* auth);
// Replace the stored copy (NULL clears); FALSE when memory fails.
bool KytAuth_SetUsername(KytAuth* auth, const char* username);
bool KytAuth_SetPassword(KytAuth* auth, const char* password);
bool KytAuth_SetNewPassword(KytAuth* auth, const char* password);
// The stored text (not a copy), or NULL.
const char* KytAuth_GetUsername(const KytAuth* auth);
const char* KytAuth_GetPassword(const KytAuth* auth);
uint32_t KytAuth_GetType(const KytAuth* auth);
KytAuthState KytAuth_GetState(const KytAuth* auth);
KytStatus KytAuth_GetStatus(const KytAuth* auth); // status of the last failure message received
// "None", "PFP", "SRP", "NTLM", "SRD"; "Unknown" for any other value.
const char* KytAuth_GetTypeName(uint32_t type);
// "Initial" ... "Final"; "Unknown" for any other value.
const char* KytAuth_GetStateName(uint32_t state);
KytPfp* KytAuth_GetPfp(const KytAuth* auth);
KytSrd* KytAuth_GetSrd(const KytAuth* auth);
void KytAuth_SetRememberPassword(KytAuth* auth, bool remember);
bool KytAuth_GetRememberPassword(const KytAuth* auth);
void KytAuth_SetAutomaticLogin(KytAuth* auth, bool automatic);
bool KytAuth_GetAutomaticLogin(const KytAuth* auth);
void KytAuth_SetMaxAttempts(KytAuth* auth, uint32_t attempts);
uint32_t KytAuth_GetMaxAttempts(const KytAuth* auth);
void KytAuth_SetNumAttempts(KytAuth* auth, uint32_t attempts);
uint32_t KytAuth_GetNumAttempts(const KytAuth* auth);
