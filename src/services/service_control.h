// KytService: the application's process-wide client of the unattended service. While the service runs it hosts the
// machine's sessions; the application mirrors its broker, channel, access-control and sharer states through named
// callbacks, sends the user's settings and actions to it, and lets it register and enrol the machine with the
// broker. The wire protocol is services/service_control_msg.h.
//
// Contract:
// - One reference-counted record per process: KytService_Get creates it on first use and adds a reference,
//   KytService_Release drops one and frees the record with the last (its channels are stopped first, so no
//   callback runs after it returns). Get and Release are meant for one thread (the UI thread, or the main thread of
//   a command); they are also safe to call from several.
// - KytService_Connect opens the broadcast (its failure is tolerated) and the control channel and starts them; both
//   dial in the background, so the service may come up later, go away and come back: "OnConnect" is raised when
//   the control channel's pipe connects, and on a lost pipe the cached broker state becomes 5 (Disconnected) with
//   no texts ("OnVazStateChange") and "OnDisconnect" follows.
// - Callbacks receive their registered context first. "OnVazStateChange" is raised with the client's lock held
//   (its handler must not report a broker state back into the client) on a channel worker thread or the channel
//   layer's pipe-event thread; the others are raised without the lock. "OnPfpNegotiate" runs on the control
//   channel's worker thread, which waits for its answer.
// - Operations on a record without a control channel, or closed by KytService_Close, fail (-1, false, or result
//   code 1). A request to a service
//   that is not there fails after its time-out (10 s, 60 s for enrolment).
// - Passwords are never cut to fit their 64-byte field: a longer one is refused (-1, with an ERROR line) and
//   nothing is sent.
// - A failed GetAccessControlState is never stored as a value: the item keeps its last known state, or has none.
// - All log lines go to the logger "KytService".
#pragma once

#include "utils/callback.h"

#include <cstdint>

struct KytService;
struct KytVazClientInfo; // core/vaz/vaz.h
struct KytOAuthClient;   // rtc/oauth.h
struct KytSettings;      // core/settings.h
struct KytChannelInfo;   // session/sharing.h
struct KytSharerInfo;    // session/sharing.h
struct KytAccessControl; // session/access_control.h
struct KytAccessControlList;
struct KytAccessControlDef;

// ---- Callbacks ----

constexpr const char* KYT_SERVICE_ON_VAZ_STATE_CHANGE = "OnVazStateChange";
constexpr const char* KYT_SERVICE_ON_CHANNEL_STATE_CHANGE = "OnChannelStateChange";
constexpr const char* KYT_SERVICE_ON_ACCESS_CONTROL_STATE_CHANGE = "OnAccessControlStateChange";
constexpr const char* KYT_SERVICE_ON_SHARER_STATE_CHANGE = "OnSharerStateChange";
constexpr const char* KYT_SERVICE_ON_CLIENT_BRANDING_CHANGE = "OnClientBrandingChange";
constexpr const char* KYT_SERVICE_ON_PFP_NEGOTIATE = "OnPfpNegotiate";
constexpr const char* KYT_SERVICE_ON_CONNECT = "OnConnect";
constexpr const char* KYT_SERVICE_ON_DISCONNECT = "OnDisconnect";

// The broker state is owned by the client and valid during the call (KytVazClientInfo_Clone keeps a copy).
using KytServiceVazStateChangeFn = void (*)(void* context, const KytVazClientInfo* info);
using KytServiceChannelStateChangeFn = void (*)(void* context, int32_t state, const char* name);
using KytServiceAccessControlStateChangeFn = void (*)(void* context, uint16_t itemId, uint16_t itemState);
using KytServiceSharerStateChangeFn = void (*)(void* context, uint8_t active, uint8_t paused);
// "OnClientBrandingChange", "OnConnect" and "OnDisconnect".
using KytServiceEventFn = void (*)(void* context);
// 1 permit, 0 refuse.
using KytServicePfpNegotiateFn = int32_t (*)(void* context, const char* friendlyName, const char* friendlyText);

// ---- Result codes of the registration and enrolment operations ----

constexpr int KYT_SERVICE_REGISTRATION_SUCCESS = 0;
constexpr int KYT_SERVICE_REGISTRATION_FAILURE = 1;   // no argument or channel, channel error, time-out, bad reply
constexpr int KYT_SERVICE_REGISTRATION_HTTP_401 = 2;  // "wndOAuth.lblStatus401Error"
constexpr int KYT_SERVICE_REGISTRATION_HTTP_403 = 3;  // "wndOAuth.lblStatus403Error"
constexpr int KYT_SERVICE_REGISTRATION_REFUSED = 4;   // the service answered -2 with HTTP status 0

// ---- Lifecycle ----

// The process-wide record, created on first use, with one more reference; NULL (no reference) when it cannot be
// made.
KytService* KytService_Get();
// Drops one reference and returns the number left; the last one frees the record. Nothing happens without one.
int KytService_Release();
// Opens and starts the broadcast and the control channel: 1, or -1 when the control channel cannot be made or
// started. Called once per record.
int KytService_Connect(KytService* service);
// Ends the record's requests for good: requests waiting for a reply (or for the service to come) end at once as
// failed, and later ones fail at once without being sent; notifications and callbacks go on until the last
// Release. For the owner of the record, before it waits for threads that may be inside a request. Any thread but
// not a callback of the record; NULL does nothing.
void KytService_Close(KytService* service);
// One of the eight callbacks by name; false for an unknown name, a function of another type or a NULL service.
bool KytService_RegisterCallback(KytService* service, const char* name, KytCallbackFunction function, void* context);
// The time-outs of requests (default 10000 ms) and of the enrolment requests (default 60000 ms); a value <= 0
// keeps the current one.
void KytService_SetRequestTimeouts(KytService* service, int32_t requestMs, int32_t enrollMs);

// ---- State ----

// Whether the unattended service runs: it holds its instance lock in the system folder (KytSingleton_IsServicePresent,
// platform/linux/singleton.h). None of its endpoints is dialled for this: the control channel's one-peer listener
// would take the probe for its peer. Any thread; no record needed.
bool KytService_IsServiceRunning();

bool KytService_IsConnected(KytService* service); // the control channel has a pipe; false for NULL
// The local id and the URL of the last broker state, NULL before the first one (or with no id or URL). The text is
// a copy valid until the next call of the same function on this thread.
const char* KytService_GetVazId(KytService* service);
const char* KytService_GetVazUrl(KytService* service);
// A copy of the last broker state (free it with KytVazClientInfo_Free), NULL before the first one.
KytVazClientInfo* KytService_GetVazState(KytService* service);

// Where the fetches below store what the service answers: the functions of the session objects (their library sits
// above this one). Installed once by the application; KytService_InstallStateSink(nullptr) removes them.
struct KytServiceStateSink {
    bool (*SetChannelState)(KytChannelInfo* info, const char* name, int32_t state);
    int (*SetAccessControlList)(KytAccessControl* accessControl, const KytAccessControlList* list);
    // The entry the access control holds for an item (NULL for none): kept when the service does not answer.
    const KytAccessControlDef* (*GetAccessControlDef)(KytAccessControl* accessControl, uint16_t itemId);
    bool (*SetSharing)(KytSharerInfo* info, bool sharing);
    bool (*SetSharingPaused)(KytSharerInfo* info, bool paused);
};
void KytService_InstallStateSink(const KytServiceStateSink* sink);

// The states of "KytClipboard", "KytFileTransfer", "KytExec" and "KytChat", in this order, into an internal
// KytChannelInfo: a failed answer ends the fetch (the channels after it keep their states), an answer above 6 is
// skipped. 1 when every channel answered, -1 otherwise (also without a sink or an argument).
int KytService_FetchCurrentChannelState(KytService* service, KytChannelInfo* info);
// The list of items 1 to 6 into the access control; an item whose request fails keeps the entry the access control
// held for it, or is left out when it held none. 1 when the list was handed over, -1 otherwise (nothing answered,
// no sink or no argument: the access control is left as it was).
int KytService_FetchCurrentAccessControlState(KytService* service, KytAccessControl* accessControl);
// The entries of the items 1 to 6 that answered, into a caller's list; their number (0 to 6).
int KytService_GetAccessControlList(KytService* service, KytAccessControlList* list);
// The sharing and paused flags (both false while the service is not connected, without asking). 1, or -1 without a
// sink or an argument.
int KytService_FetchCurrentSharerState(KytService* service, KytSharerInfo* info);

// ---- Settings and actions ----
// Notifications: 1 sent, -1 not. Requests with an i32 reply: the reply, or -1.

// AllowNoPassword, AllowPersonalPassword and PersonalPassword of the settings.
int KytService_SetClientSettings(KytService* service, const KytSettings* settings);
int KytService_SetInvitationPassword(KytService* service, const char* password);
int KytService_SendReloadSettings(KytService* service);
int KytService_DisconnectClient(KytService* service);
int32_t KytService_SuspendClient(KytService* service);
int32_t KytService_ResumeClient(KytService* service);
int32_t KytService_SendAccessControlNotification(KytService* service, uint16_t itemId, uint16_t value);

// Registration and enrolment: KYT_SERVICE_REGISTRATION_* codes.
int KytService_RegisterMachine(KytService* service, KytOAuthClient* oauth, const char* brokerUrl);
int KytService_UnregisterMachine(KytService* service, KytOAuthClient* oauth, const char* brokerUrl);
// On 0, *registered (when given) tells whether the machine is registered.
int KytService_IsMachineRegistered(KytService* service, const char* brokerUrl, bool* registered);
int KytService_EnrollMachineWithToken(KytService* service, const char* token, const char* brokerUrl); // URL or NULL
int KytService_EnrollMachineWithId(KytService* service, const char* tokenId, const char* brokerUrl);

// The channel host's windows: the channel-host control channel is opened on first use (a failure to start it
// leaves none, so the next call tries again). 1 sent, -1 not.
int KytService_ShowFileTransfers(KytService* service);
int KytService_SendFile(KytService* service);
int KytService_ShowChatWindow(KytService* service);

// ---- Entry points of the protocol handlers (channel threads) ----

void KytService_UpdateVazState(KytService* service, uint32_t state, const char* localId, const char* url,
                               const char* connectionInfo);
void KytService_UpdateChannelState(KytService* service, int32_t state, const char* name);
void KytService_UpdateAccessControlState(KytService* service, uint16_t itemId, uint16_t itemState);
void KytService_UpdateSharerState(KytService* service, uint8_t active, uint8_t paused);
void KytService_UpdateClientBranding(KytService* service);
// The answer of "OnPfpNegotiate", or -1 when none is registered.
int32_t KytService_OnPfpNegotiate(KytService* service, const char* friendlyName, const char* friendlyText);
