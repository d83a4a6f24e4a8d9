// The channel side of one session. The sharer's session core creates a server-end manager, the viewer's a
// client-end one; the manager loads its end's channels, negotiates with the peer which channels open and under
// which id, carries channel data between the session and the channels, starts and stops them with the session,
// reports every channel state change and offers the local channel "KytLocal" to the application. The manager is
// itself the KytChannelEntryPoints table that in-process channels receive (its first member).
//
// A server end hosts its channels in process, under an in-process KytChannelHost whose platform companion (the
// platform entry "KytChannelHost") loads them, or out of process in a channel host process joined over IPC: one
// KytChannelProxy per channel listens on a pipe of its own, the manager serves the control channel the host dials,
// and its owner's "StartChannelHost" and "StopChannelHost" start and stop the host process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/access.h"
#include "channel/channel.h"
#include "channel/iorequest.h"
#include "core/proto.h"
#include "utils/callback.h"

struct KytChannelManager;
struct KytChannelProxy;
struct KytNngMessage;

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
bool KytChannelManager_RegisterCallback(KytChannelManager* manager, const char* name, KytCallbackFunction function,
                                        void* context);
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

// ---- Out of process ----

// The time limits of a starting channel host: InitBegin within 3000 ms, then InitFinish within 10000 ms.
constexpr uint32_t KYT_CHANNEL_INIT_BEGIN_TIMEOUT_MS = 3000;
constexpr uint32_t KYT_CHANNEL_INIT_FINISH_TIMEOUT_MS = 10000;

// Creates the proxies of "KytLocal", "KytClipboard", "KytFileTransfer", "KytExec" and "KytChat", each listening (once
// Load starts it) on the pipe named after its channel id, for the owner when one is set. 1, or -1 without a control
// channel holder.
int KytChannelManager_LoadProxies(KytChannelManager* manager);
// Waits up to 3000 ms for the host's InitBegin, then up to 10000 ms for its InitFinish: 1, or -1 after logging
// "Timeout reached while waiting for channel InitBegin" or "... InitFinish".
int KytChannelManager_WaitForHost(KytChannelManager* manager);
// Detaches the proxies, stops the host, listens again, starts the host, waits for it and reopens, restarts or stops
// each channel as its state says. 1, or -1 when the host did not come back (the host is then not counted as loaded)
// or a channel could not be restored.
int KytChannelManager_RestartChannelHost(KytChannelManager* manager);
// The host's requests on the control channel (3 InitBegin, 4 InitFinish, 5 Register, 6 Unregister), as registered
// for "NngChannelOnRequest": a new reply message each time.
KytNngMessage* KytChannelManager_HandleControlRequest(KytNngMessage* request, void* manager);
// The default "StartChannelHost" and "StopChannelHost" (context: the manager), for owners that bring none. Start
// runs the host program by its absolute path with an argument vector (the program, and "--owner" with the owner
// when one is set), never through a shell, keeps the process and waits for the host; -1 when it cannot be started.
// Stop ends that process and reaps it.
int32_t KytChannelManager_DefaultStartChannelHost(void* manager);
void KytChannelManager_DefaultStopChannelHost(void* manager);
// The host program: the path set here, else "DrexHost" beside the running executable. Only absolute paths are
// taken (false otherwise); null restores the default.
bool KytChannelManager_SetHostProgram(const char* path);
int KytChannelManager_GetHostProgram(char* buffer, size_t size);        // its length, -1 when it does not fit
int32_t KytChannelManager_GetHostProcessId(KytChannelManager* manager); // 0 when the default start ran none
bool KytChannelManager_IsHostLoaded(KytChannelManager* manager);
KytChannelProxy* KytChannelManager_GetProxy(KytChannelManager* manager, const char* name); // ignoring case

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
// The index of a registration of this manager in its table; -1 for a free record or null.
int32_t KytChannelManager_GetRegistrationId(KytChannelInitHandle* initHandle);
KytAccessControl* KytChannelManager_GetAccessControl(KytChannelManager* manager);
