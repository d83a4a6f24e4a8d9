// The channel side of one session. The sharer's session core creates a server-end manager, the viewer's a
// client-end one; the manager loads its end's channels, negotiates with the peer which channels open and under
// which id, carries channel data between the session and the channels, starts and stops them with the session,
// reports every channel state change and offers the local channel "KytLocal" to the application. The manager is
// itself the KytChannelEntryPoints table that in-process channels receive (its first member).
//
// A server end hosts its channels in process, under an in-process KytChannelHost whose platform companion (the
// platform entry "KytChannelHost") loads them, or out of process in a channel host process joined over IPC. The
// out-of-process mode needs the IPC channel and is refused for now: Load fails with "Channel manager start failed".
#pragma once

#include <cstdint>

#include "channel/access.h"
#include "channel/channel.h"
#include "channel/iorequest.h"
#include "core/proto.h"
#include "utils/callback.h"

struct KytChannelManager;

// Manager states.
enum KytChannelManagerState : int32_t {
    KYT_CHANNEL_MANAGER_INITIAL = 0,
    KYT_CHANNEL_MANAGER_LOADED = 1, // server: channels loaded; client: list request sent
    KYT_CHANNEL_MANAGER_LISTED = 2, // server: list answered; client: open request sent
    KYT_CHANNEL_MANAGER_READY = 3,  // ids assigned
};

// Channel list values.
constexpr uint32_t KYT_CHANNEL_LIST_STOPPED = 4;           // the channel starts stopped
constexpr uint32_t KYT_CHANNEL_NOT_AVAILABLE = 0x80000001; // answer to an open request
constexpr int32_t KYT_CHANNEL_TABLE_SIZE = 256;            // records in each of the four tables

// Callbacks, registered by name; the registered context comes first.
using KytChannelManagerWriteFn = int32_t (*)(void* context, const uint8_t* data, uint32_t length); // "Write"
// "Open", "Close", "Start" and "Stop".
using KytChannelManagerChannelFn = void (*)(void* context, const char* name, int32_t id, void* channel);
using KytChannelManagerStartHostFn = int32_t (*)(void* context);                           // "StartChannelHost"
using KytChannelManagerStopHostFn = void (*)(void* context);                               // "StopChannelHost"
using KytChannelManagerStateFn = void (*)(void* context, const char* name, int32_t state); // "OnChannelStateChange"

// ---- Life cycle ----

KytChannelManager* KytChannelManager_New(bool server, bool outOfProcess, KytAccessControl* accessControl);
// Null when the access control is missing or memory is short.
KytChannelManager* KytChannelManager_NewForOwner(bool server, bool outOfProcess, KytAccessControl* accessControl,
                                                 const char* owner);
bool KytChannelManager_RegisterCallback(KytChannelManager* manager, const char* name, KytCallbackFn function,
                                        void* context);
template <typename R, typename... A>
bool KytChannelManager_RegisterCallback(KytChannelManager* manager, const char* name, R (*function)(A...),
                                        void* context)
{
    return KytChannelManager_RegisterCallback(manager, name, reinterpret_cast<KytCallbackFn>(function), context);
}
void KytChannelManager_SetChannelsStateOnOpen(KytChannelManager* manager, int32_t stopped);
int KytChannelManager_Load(KytChannelManager* manager);
// 1 on a server; on a client the result of sending the ChannelListReq.
int KytChannelManager_Begin(KytChannelManager* manager);
// CHANNEL messages (class 0, type 6) and channel data (class 1); any other message is ignored with 1. -1 when a
// CHANNEL body cannot be read.
int KytChannelManager_RecvMsg(KytChannelManager* manager, const KytProtoHeader* message);
int KytChannelManager_Activate(KytChannelManager* manager); // -1 unless ready
void KytChannelManager_StartStoppedChannels(KytChannelManager* manager);
void KytChannelManager_OnAccessControlEnable(KytChannelManager* manager, uint16_t item);
int KytChannelManager_Terminate(KytChannelManager* manager);
void KytChannelManager_Free(KytChannelManager* manager);

// ---- Out of process (refused until the IPC channel is available) ----

int KytChannelManager_LoadProxies(KytChannelManager* manager);        // -1
int KytChannelManager_WaitForHost(KytChannelManager* manager);        // -1
int KytChannelManager_RestartChannelHost(KytChannelManager* manager); // -1

// ---- Queries ----

int32_t KytChannelManager_GetState(KytChannelManager* manager);
// The reported state of the named remote channel; 7 when it is unknown or not open.
int32_t KytChannelManager_GetChannelState(KytChannelManager* manager, const char* name);
void* KytChannelManager_GetLocalHandle(KytChannelManager* manager, const char* name); // the local channel object
KytChannelHost* KytChannelManager_GetChannelHost(KytChannelManager* manager);
bool KytChannelManager_IsOutOfProcess(KytChannelManager* manager);
// The id the session carries the named remote channel's data under; -1 when it has none.
int32_t KytChannelManager_GetChannelId(KytChannelManager* manager, const char* name);

// ---- Local requests ----

// Hands the request to the open local channel of that name (event 0); the event callback's result, -1 when no such
// channel is open. A request flagged KYT_IO_REQUEST_SYNCHRONOUS is prepared for KytChannelManager_LocalReturn,
// which must then be called once.
int KytChannelManager_LocalSendIrp(KytChannelManager* manager, const char* name, KytIoRequest* request);
// Waits for a synchronous local request: 1 when it completed with a status of 0 or more, else -1 (also on
// time-out, after which a late completion no longer touches the request).
int KytChannelManager_LocalReturn(KytChannelManager* manager, KytIoRequest* request, uint32_t milliseconds);
// Init, then type and input (not owned), default completion, flags 0.
void KytChannelManager_IrpInit(KytIoRequest* request, uint32_t type, void* data, uint32_t length);

// The manager's own table of operations, as in-process channels receive it.
KytChannelEntryPoints* KytChannelManager_GetEntryPoints(KytChannelManager* manager);
