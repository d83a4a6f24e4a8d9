// The sharing end of a session. A KytSharer takes over an accepted connection (or a brokered transport), answers
// the viewer's HANDSHAKE, offers the authentication types its settings allow, authenticates, associates the viewer
// with the desktop session, exchanges capabilities, lets the channel manager open the channels and, once Active,
// paces graphics updates from the system host to the viewer and hands the viewer's input to the system host. Its
// first member is the shared core (session/shared.h), whose first two fields are the companion slot
// {object, free function} that the channel companions hang themselves on.
//
// Threads: until Active the receive steps run on the thread that services the pending sharer (the listening
// server's); KytSharer_Start then starts the receive thread ("KytSharer Recv"), which starts the paced send thread
// ("KytSharer Send"). Stop and Free wake both (stop event; a disconnect of the transport when they do not end in
// time), join them and only then free what they use. No thread is ever killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/mouse.h"
#include "core/proto.h"
#include "core/proto_control.h"
#include "core/proto_display.h"
#include "core/status.h"
#include "core/surface.h"
#include "services/system_interface.h"
#include "session/shared.h"
#include "utils/callback.h"
#include "utils/event.h"

struct KytAcceptor;
struct KytSharer;
struct KytSystemHostClient;
struct KytTransport;

constexpr uint32_t KYT_SHARER_STOP_WAIT = 1000;      // ms a stopping thread is given
constexpr uint32_t KYT_SHARER_DISCONNECT_WAIT = 250; // ms between TERMINATE and the disconnect
constexpr uint32_t KYT_SHARER_FRAME_RATE = 30;       // frames per second at creation, and the maximum
constexpr uint32_t KYT_SHARER_FRAME_RATE_MIN = 1;
// The next graphics update is fetched only once the transport holds at most this many bytes unsent (the socket's
// unsent bytes and those still in the transport's layers), so that a slow viewer or link gets fewer, fresher frames
// instead of a queue of old ones. The socket's low-water mark is set to it as well.
constexpr uint32_t KYT_SHARER_SEND_LOW_WATER = 0x20000;
// One wait for the transport to drain; the send loop then looks at its stop flag and the frame rate and waits again.
constexpr uint32_t KYT_SHARER_DRAIN_WAIT = 250;
constexpr int KYT_SHARER_ACCEPT_REFUSED = -1015; // the transport refused the acceptor's chain
constexpr int KYT_SHARER_MAX_SURFACES = 16;

// Callbacks, the registered context first, the sharer second:
// "OnClose" (status): the receive thread ended without a close request
using KytSharerCloseFn = void (*)(void* context, KytSharer* sharer, KytStatus status);
// "Terminate" (TERMINATE message): the viewer ended the session
using KytSharerTerminateFn = void (*)(void* context, KytSharer* sharer, const KytProtoTerminateMsg* msg);
// "GetAssociateInfo" (ASSOCIATE message of subtype 1 to fill)
using KytSharerAssociateInfoFn = void (*)(void* context, KytSharer* sharer, KytProtoAssociateMsg* msg);
// "OnAssociateRequest" (the request): 1 or more accepts; the owner answers with KytSharer_SendAssociateResponse
using KytSharerAssociateRequestFn = int (*)(void* context, KytSharer* sharer, const KytProtoAssociateMsg* msg);
// "OnUpdateRefresh", "OnUpdateSuppress" (UPDATE message of subtype 2 or 3)
using KytSharerUpdateFn = void (*)(void* context, KytSharer* sharer, const KytProtoUpdateMsg* msg);
// "Activated": the result is KytSharer_Activate's
using KytSharerActivatedFn = int (*)(void* context, KytSharer* sharer);
// "Terminated": the receive thread is ending
using KytSharerTerminatedFn = void (*)(void* context, KytSharer* sharer);
// "StartSystemHost" (owner name or null), "StopSystemHost": a negative result refuses
using KytSharerStartSystemHostFn = int (*)(void* context, KytSharer* sharer, const char* owner);
using KytSharerStopSystemHostFn = int (*)(void* context, KytSharer* sharer);
// "OnNegotiate" (NEGOTIATE record to fill with the offered flags and types)
using KytSharerNegotiateFn = void (*)(void* context, KytSharer* sharer, KytProtoNegotiateMsg* msg);
// "ChannelManagerStartChannelHost", "ChannelManagerStopChannelHost", "ChannelManagerOnChannelStateChange": given to
// the channel manager as its "StartChannelHost", "StopChannelHost", "OnChannelStateChange" (channel/manager.h
// signatures, the registered context first). "Authenticate" registers "Credentials" on the authentication object.
// "ChannelOpen" and "ChannelClose" are kept for the owner; the sharer does not call them.

// ---- Life cycle ----

// A sharer over the settings (not owned: they must outlive it). Null on failure.
KytSharer* KytSharer_New(KytSettings* settings);
// Stops and joins the threads, frees the channel manager, disconnects, then releases the companion, the session
// user id and everything else.
void KytSharer_Free(KytSharer* sharer);
// Takes over the acceptor's chain and certificate (the acceptor is freed): 1 in Handshake, -1015 when the chain is
// refused, -1 when no transport can be made.
int KytSharer_Accept(KytSharer* sharer, KytAcceptor* acceptor);
// Takes over a connected transport (a previous one is freed) and enters Handshake; 1.
int KytSharer_SetTransport(KytSharer* sharer, KytTransport* transport);
bool KytSharer_RegisterCallback(KytSharer* sharer, const char* name, KytCallbackFunction function, void* context);
KytShared* KytSharer_GetShared(KytSharer* sharer);

// ---- Running ----

// One receive step: 1 also when nothing complete is buffered, -1 at once once terminated, else the handler's
// result. A KytSharer_Start asked for from inside the step (the "Activated" handler) runs when the step is over.
int KytSharer_CheckEventHandles(KytSharer* sharer);
// Active work: capture surface to the system host, channels activated, "Activated" (its result), active flag.
int KytSharer_Activate(KytSharer* sharer);
// Clears the stop event and starts the receive thread; 1 (a connection start counted) or -1.
int KytSharer_Start(KytSharer* sharer);
// Stops and joins the threads (disconnecting the transport when they do not end within 1000 ms), then frees the
// system-host client; counts a connection stop.
void KytSharer_Stop(KytSharer* sharer, bool disconnect);
// TERMINATE with the session's status (unless send-blocked); then, after 250 ms, disconnects the transport and,
// when no thread of the sharer can still use it, frees it.
void KytSharer_Disconnect(KytSharer* sharer);
void KytSharer_TransitionToState(KytSharer* sharer, uint32_t state);
int KytSharer_SendStatus(KytSharer* sharer, KytStatus status);
// KYT_ASSOCIATE_MSG of subtype 3 carrying the status.
int KytSharer_SendAssociateResponse(KytSharer* sharer, KytStatus status);

// ---- Fields ----

int KytSharer_SetCertificateFile(KytSharer* sharer, const char* path);
int KytSharer_SetPrivateKeyFile(KytSharer* sharer, const char* path);
int KytSharer_SetSessionUserId(KytSharer* sharer, const char* id); // null clears it
const char* KytSharer_GetSessionUserId(KytSharer* sharer);
void KytSharer_SetUnattendedMode(KytSharer* sharer, bool unattended);
void KytSharer_SetChannelsStateOnOpen(KytSharer* sharer, int32_t state);
void KytSharer_SetStatus(KytSharer* sharer, KytStatus status);
void KytSharer_SetFreeCallback(KytSharer* sharer, KytSharedCompanionFreeFn function, void* context);
bool KytSharer_IsActive(KytSharer* sharer);
bool KytSharer_IsTerminated(KytSharer* sharer);
bool KytSharer_IsSendBlocked(KytSharer* sharer);
KytChannelInfo* KytSharer_GetChannelInfo(KytSharer* sharer);
KytChannelManager* KytSharer_GetChannelManager(KytSharer* sharer);
KytSettings* KytSharer_GetSettings(KytSharer* sharer);
uint32_t KytSharer_GetFrameRate(KytSharer* sharer);
uint16_t KytSharer_GetSurfaceId(KytSharer* sharer);
uint64_t KytSharer_GetUpdateCount(KytSharer* sharer); // graphics updates written so far
// How the send loop paced itself so far. fetches: graphics updates asked of the system host (an answer may be
// "nothing new"); drainWaits: times it waited for the transport to drain before a fetch; damageStarts: fetches that a
// damage notice started ahead of the frame schedule, damageUpdates: those of them that wrote an update.
struct KytSharerPacing {
    uint64_t fetches;
    uint64_t drainWaits;
    uint64_t damageStarts;
    uint64_t damageUpdates;
};
// Fills the counters (all 0 for a NULL sharer).
void KytSharer_GetPacing(KytSharer* sharer, KytSharerPacing* pacing);
KytSystemHostClient* KytSharer_GetSystemHostClient(KytSharer* sharer);
// The tick count (ms) when the connection was handed to the session; the pending time-out counts from there.
uint64_t KytSharer_GetConnectedTime(KytSharer* sharer);
// False once the viewer has closed its connection or it was shut down here (a relayed one: once it is gone).
bool KytSharer_IsPeerConnected(KytSharer* sharer);
// The viewer's address as text for a log line ("203.0.113.7:50512"), "a relayed peer" without a socket.
std::string KytSharer_GetPeerAddress(KytSharer* sharer);

// The shared operations.
void KytSharer_Close(KytSharer* sharer, KytStatus status);
int32_t KytSharer_Closing(KytSharer* sharer);
uint32_t KytSharer_GetState(KytSharer* sharer);
KytAuth* KytSharer_GetAuth(KytSharer* sharer);
KytCapabilities* KytSharer_GetCapabilities(KytSharer* sharer);
bool KytSharer_SetPassword(KytSharer* sharer, const char* password);
bool KytSharer_SetUsername(KytSharer* sharer, const char* username);
KytStatus KytSharer_GetStatus(KytSharer* sharer);
// The stop event and the transport's handles; their number.
uint32_t KytSharer_GetEventHandles(KytSharer* sharer, kyt_event* handles, uint32_t capacity);
int32_t KytSharer_GetChannelState(KytSharer* sharer, const char* name);

// ---- The system host ----

int KytSharer_Attach(KytSharer* sharer);
int KytSharer_AttachToOwner(KytSharer* sharer, const char* owner);
int KytSharer_Detach(KytSharer* sharer);
bool KytSharer_IsAttached(KytSharer* sharer);
int KytSharer_CreateChannelManager(KytSharer* sharer, const char* owner);
int32_t KytSharer_ChannelWrite(void* context, const uint8_t* data, uint32_t length);
int KytSharer_SendCapabilities(KytSharer* sharer);
int KytSharer_RecvCapabilities(KytSharer* sharer, KytStream* s);
int KytSharer_RecvInput(KytSharer* sharer, KytStream* s);
// One fetch-and-write under the graphics lock: 1, the write's result, or -1.
int KytSharer_SendGraphicsUpdate(KytSharer* sharer);
void KytSharer_PauseGraphicUpdates(KytSharer* sharer);
void KytSharer_ResumeGraphicUpdates(KytSharer* sharer);
int KytSharer_OnMouseCursor(KytSharer* sharer, const KytMouseCursorDef* cursor);
int KytSharer_OnMousePosition(KytSharer* sharer, uint8_t flags, int16_t x, int16_t y);
int KytSharer_OnMouseState(KytSharer* sharer, uint8_t state);
int KytSharer_OnSurfaceChange(KytSharer* sharer, const SurfaceChangeMessage* message);
int KytSharer_ReadyForSurfaceUpdate(KytSharer* sharer);
int KytSharer_EnumSurfaces(KytSharer* sharer, SurfaceDescriptor* surfaces, uint16_t maximum);
int KytSharer_GetCaptureSurfaceId(KytSharer* sharer);
int KytSharer_SetCaptureSurfaceId(KytSharer* sharer, uint16_t id);
int KytSharer_GetSystemInfo(KytSharer* sharer, KytSystemInfo* info);
int KytSharer_SetSurfaceId(KytSharer* sharer, uint16_t id);
