// The broker client: a reference-counted object holding everything the broker road needs about this machine and
// its connection (broker URL and discovered configuration, protocol version, connection state and events, the
// broker-assigned identity, the unique ids of client, server and machine, peer certificate sets, the RPC link,
// brokered sessions, login state, clock difference and branding).
//
// Contract:
// - There is one process-wide default client (KytVaz_Get(NULL)) and one client per broker URL in a process-wide
//   registry (KytVaz_Get(url), exact text match). Get/AddRef/Release may be called from any thread: the counts, the
//   default slot and the registry are guarded by one process-wide lock; the last Release stops and destroys the
//   client on the caller's thread. A NULL client given to AddRef/GetRef/Release means the default client.
// - The edit lock guards only URL, enabled and on-demand: the user interface brackets its changes with
//   KytVaz_EditEnter/KytVaz_EditLeave and reads the changed flag as it leaves. The other getters and setters take
//   no lock: while the broker thread runs it is the only writer of state, identity and RPC fields.
// - Texts are fixed-capacity fields: a longer value is cut at the capacity (given per setter below). Returned
//   texts are borrowed from the client and stay valid until the field is next written.
// - Every state change goes through one rule: a change to the value held does nothing; otherwise the new value is
//   stored, the connected event is signalled exactly while the state is Connected, and "VazClientOnStateChange"
//   is called on the changing thread, with no lock held.
// - The vaz token, the proof-of-possession token and access tokens are secrets: never logged.
#pragma once

#include "utils/callback.h"

#include <cstddef>
#include <cstdint>

struct KytVaz;
struct KytSettings;
struct KytServer;
struct KytCert;
struct KytTransport;
struct KytVazHttpClient; // the machine-registration client
struct KytVazOAuthData;  // the login state

// Environment variables read at creation.
constexpr const char* VAZ_VERSION = "VAZ_VERSION";                       // broker protocol version, 2 or 3 (default 3)
constexpr const char* VAZ_RECONNECTION_DELAY = "VAZ_RECONNECTION_DELAY"; // ms, default 30000

constexpr uint32_t KYT_VAZ_DEFAULT_VERSION = 3;
constexpr uint32_t KYT_VAZ_IDLE_DELAY = 60000;             // ms
constexpr uint32_t KYT_VAZ_CONNECT_TIMEOUT = 10000;        // ms
constexpr int32_t KYT_VAZ_DEFAULT_RECONNECTION_DELAY = 30000; // ms

// Capability bits.
constexpr uint32_t KYT_VAZ_CAPABILITY_V2 = 0x01;             // set by a version-2 capabilities reply
constexpr uint32_t KYT_VAZ_CAPABILITY_RELAY_REQUIRED = 0x20;
constexpr uint32_t KYT_VAZ_CAPABILITY_LOGIN_REQUIRED = 0x40;

// Field capacities in characters (the NUL comes on top).
constexpr size_t KYT_VAZ_ID_LENGTH = 127;
constexpr size_t KYT_VAZ_TOKEN_LENGTH = 36;
constexpr size_t KYT_VAZ_NAME_LENGTH = 127;      // machine name, URLs, configuration members, branding
constexpr size_t KYT_VAZ_INFO_LENGTH = 255;      // connection information, user agent
constexpr size_t KYT_VAZ_PATH_LENGTH = 511;      // broker folders
constexpr size_t KYT_VAZ_UNIQUE_ID_LENGTH = 36;  // unique ids and the authentication context id

// The connection state.
enum KytVazState : uint32_t {
    KYT_VAZ_STATE_INITIAL = 0,       // never set by the client
    KYT_VAZ_STATE_IDLE = 1,          // created, refreshed or waiting to connect
    KYT_VAZ_STATE_CONNECTING = 2,    // a connection attempt runs
    KYT_VAZ_STATE_CONNECTED = 3,     // identified with the broker; connected event signalled
    KYT_VAZ_STATE_DISCONNECTING = 4, // left Connected; the RPC link is being torn down
    KYT_VAZ_STATE_DISCONNECTED = 5,  // after a disconnect or a failed attempt
    KYT_VAZ_STATE_RECONNECTING = 6,  // never set by the client
    KYT_VAZ_STATE_FAILURE = 7,       // an attempt failed after the RPC link was up; followed by Disconnected
    KYT_VAZ_STATE_FINAL = 8,         // never set by the client
};

// Named callbacks.
constexpr const char* KYT_VAZ_CB_ON_STATE_CHANGE = "VazClientOnStateChange";
constexpr const char* KYT_VAZ_CB_ON_GET_ACCESS_TOKEN = "VazClientOnGetAccessToken";
constexpr const char* KYT_VAZ_CB_VERIFY_X509_CERTIFICATE = "VerifyX509Certificate";
// Called after every state change on the thread that made it; the result is ignored.
using KytVazOnStateChangeFn = int (*)(void* context, KytVaz* client, uint32_t state);
// Writes an access token (NUL-terminated) into the buffer and returns a positive value, or returns 0 or less.
using KytVazOnGetAccessTokenFn = int (*)(void* context, KytVaz* client, char* buffer, size_t size);
// The slot "VerifyX509Certificate" takes a function of any type and is never called by the client.

// Life cycle and registry.
KytVaz* KytVaz_Get(const char* url); // one more reference; NULL when creation fails
KytVaz* KytVaz_GetOnce(bool loadIds); // NULL when a default client exists (its count untouched)
int32_t KytVaz_AddRef(KytVaz* client);  // the new count; 0 without a default client
int32_t KytVaz_GetRef(KytVaz* client);  // the count; 0 without a default client
void KytVaz_Release(KytVaz* client);    // at 0: stop, take out of its slot or the registry, destroy
bool KytVaz_CompareUrl(KytVaz* client, const char* url); // exact match of the broker URL (NULL counts as "")
KytVaz* KytVaz_New(bool loadIds);       // internal: a new client with count 0, not registered; NULL on failure
void KytVaz_Free(KytVaz* client);       // internal: stops and destroys
int KytVaz_Init(KytVaz* client);        // copies the unique ids of the application object; 1
// Sets one of the named callbacks; a NULL function removes it. FALSE for an unknown name or a wrong type.
bool KytVaz_RegisterCallback(KytVaz* client, const char* name, KytCallbackFunction function, void* context);

// Signals the stop event (it stays signalled), waits for the broker thread when one was started (core/vaz/
// vaz_thread.h), then disconnects. On the broker thread itself it only signals. 1.
int KytVaz_Stop(KytVaz* client);

// Edit section and settings.
void KytVaz_EditEnter(KytVaz* client);
bool KytVaz_EditLeave(KytVaz* client); // the changed flag, cleared as the lock is left
void KytVaz_SetSettings(KytVaz* client, KytSettings* settings); // borrowed; imports from it
void KytVaz_ImportSettings(KytVaz* client, KytSettings* settings);
void KytVaz_ExportSettings(KytVaz* client, KytSettings* settings);

// Getters.
const char* KytVaz_GetUrl(KytVaz* client);
const char* KytVaz_GetHttpUrl(KytVaz* client);
const char* KytVaz_GetId(KytVaz* client);
const char* KytVaz_GetToken(KytVaz* client);
const char* KytVaz_GetLocalId(KytVaz* client); // the vaz id while Connected, else ""; "" for NULL
const char* KytVaz_GetMachineName(KytVaz* client);
const char* KytVaz_GetUserAgent(KytVaz* client);
const char* KytVaz_GetClientType(KytVaz* client); // "none" in the service process, else "desktop"
const char* KytVaz_GetServerType(KytVaz* client); // "none", "unattended" or "standalone"
const char* KytVaz_GetClientUniqueId(KytVaz* client); // NULL in the service process or when empty
const char* KytVaz_GetServerUniqueId(KytVaz* client); // NULL when empty
const char* KytVaz_GetMachineUniqueId(KytVaz* client); // NULL when empty
int64_t KytVaz_GetClockDiff(KytVaz* client); // seconds, positive when the broker's clock is ahead
const char* KytVaz_GetConnectionInfo(KytVaz* client);
const char* KytVaz_GetGrellUrl(KytVaz* client); // PKI URI of the configuration
const char* KytVaz_GetBrandingUrl(KytVaz* client);
const char* KytVaz_GetBrandingHash(KytVaz* client);
uint32_t KytVaz_GetVersion(KytVaz* client);
uint32_t KytVaz_GetState(KytVaz* client); // KYT_VAZ_STATE_FAILURE for NULL
bool KytVaz_GetEnabled(KytVaz* client);
bool KytVaz_GetOnDemand(KytVaz* client);
bool KytVaz_IsServiceProcess(KytVaz* client);
bool KytVaz_LoginRequired(KytVaz* client);
bool KytVaz_VynRelayRequired(KytVaz* client);
const char* KytVaz_GetPopToken(KytVaz* client); // the login state's proof-of-possession token, or NULL
const char* KytVaz_GetAuthContextId(KytVaz* client); // "" when none
uint32_t KytVaz_GetZorvPeerId(KytVaz* client); // this peer's router id, read from the live RPC peer; 0 without one
// The loaded certificate of the server peer set, else of the broker id set, else the server's certificate, else
// NULL. Borrowed.
KytCert* KytVaz_GetServerCert(KytVaz* client);
const char* KytVaz_GetServerPeerCertPath(KytVaz* client);
const char* KytVaz_GetServerPeerKeyPath(KytVaz* client);
KytVazHttpClient* KytVaz_GetHttpClient(KytVaz* client); // internal; NULL when none

// Setters.
void KytVaz_SetUrl(KytVaz* client, const char* url); // NULL as ""; cut at 127; changed when it differs
void KytVaz_SetEnabled(KytVaz* client, bool enabled);
int KytVaz_SetOnDemand(KytVaz* client, bool onDemand); // 1
void KytVaz_SetId(KytVaz* client, const char* id);       // NULL empties; cut at 127
void KytVaz_SetToken(KytVaz* client, const char* token); // NULL empties; cut at 36
void KytVaz_SetPopToken(KytVaz* client, const char* token); // NULL leaves none
void KytVaz_SetClockDiff(KytVaz* client, int64_t seconds);
void KytVaz_SetVersion(KytVaz* client, uint32_t version);
void KytVaz_SetServer(KytVaz* client, KytServer* server); // borrowed
void KytVaz_SetServiceProcess(KytVaz* client, bool serviceProcess);
void KytVaz_SetLoginRequired(KytVaz* client, bool required);
int KytVaz_SetBrandingUrl(KytVaz* client, const char* url);   // 1, or -1 when cut at 127
int KytVaz_SetBrandingHash(KytVaz* client, const char* hash); // 1, or -1 when cut at 127
int KytVaz_SetAuthContextId(KytVaz* client, const char* text); // NULL clears → 1; a GUID text → 1; else -1
void KytVaz_ResetClientUniqueId(KytVaz* client);
void KytVaz_ResetServerUniqueId(KytVaz* client);

// The server certificate of a KytServer, for KytVaz_GetServerCert's last fallback. The sharing server's library
// installs it (the broker library does not link the session library); without one that fallback gives NULL.
using KytVazServerCertFn = KytCert* (*)(KytServer* server);
void KytVaz_SetServerCertFunction(KytVazServerCertFn function);

// What a sharer's brokered session asks of the sharing server, installed by the application the same way (null
// members or no table: the session gathers no host candidate and cannot hand its transport over).
struct KytVazSharerFunctions {
    int (*gatherHosts)(KytServer* server, const char* id, char** json); // > 0 with a malloc'd JSON list
    KytSettings* (*getSettings)(KytServer* server);
    // A new sharer on the transport (ownership passes), attached to the server: 1; -1 when no sharer could be made
    // (the transport stays the caller's).
    int (*startSharer)(KytServer* server, KytSettings* settings, const char* userId, KytTransport* transport);
};
void KytVaz_SetSharerFunctions(const KytVazSharerFunctions* functions); // borrowed for the process's life
const KytVazSharerFunctions* KytVaz_GetSharerFunctions();

// The access token: the "VazClientOnGetAccessToken" callback first, else the login state's OAuth client. The
// token's length (> 0), 0 when there is none, -1 when the buffer is too small (it then holds a cut token).
int KytVaz_GetAccessToken(KytVaz* client, char* buffer, size_t size);

// After a synchronous RPC call: TRUE (and an ERROR line) when the RPC result is below 0 or the status is not 0.
bool KytVaz_CheckError(const char* callName, uint32_t status, int32_t rpcResult);

// The connection state handed to the user interface: a heap record whose texts are copies or NULL.
struct KytVazClientInfo;
KytVazClientInfo* KytVazClientInfo_New(uint32_t state, const char* localId, const char* url,
                                       const char* connectionInfo); // NULL when memory runs out
KytVazClientInfo* KytVazClientInfo_Clone(const KytVazClientInfo* info); // NULL for NULL
void KytVazClientInfo_Free(KytVazClientInfo* info);                     // NULL is ignored
uint32_t KytVazClientInfo_GetState(const KytVazClientInfo* info);
const char* KytVazClientInfo_GetLocalId(const KytVazClientInfo* info);
const char* KytVazClientInfo_GetUrl(const KytVazClientInfo* info);
const char* KytVazClientInfo_GetConnectionInfo(const KytVazClientInfo* info);
