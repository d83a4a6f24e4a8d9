// The viewing end of a session. A KytSharee connects to a sharer directly or through the broker, runs the viewer's
// side of the protocol from HANDSHAKE to Active, hands the received graphics updates to its owner (decoded into the
// owner's frame buffer when one is set), sends the local keyboard and mouse input and ends with TERMINATE. Its first
// member is the shared core (session/shared.h).
//
// Threads: until Active the protocol runs on the owner's connect thread (KytSharee_ConnectUrl, then
// KytSharee_RunUntilActive); KytSharee_Start then starts the receive thread ("KytSharee Recv") and the input send
// thread ("KytSharee Send"). Stop and Free wake both threads (stop event, then a disconnect of the transport when
// they do not end in time), join them and only then free what they use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/input.h"
#include "core/proto_control.h"
#include "core/proto_display.h"
#include "core/status.h"
#include "rtc/cert.h"
#include "session/shared.h"
#include "utils/callback.h"
#include "utils/callback_name.h"
#include "utils/event.h"
#include "utils/guid.h"

struct KytSharee;
struct KytViewerFrame;
struct KytCodec;
struct KytRecorder;
struct KytVaz;
struct KytTransport;

constexpr uint32_t KYT_SHAREE_CONNECT_TIMEOUT = 20000; // ms, what the owner's connect thread gives ConnectUrl
constexpr int KYT_SHAREE_DEFAULT_PORT = 4489;
constexpr int KYT_SHAREE_CONNECT_LOOPBACK = -1005; // "IsConnectionLoopback" refused the target
constexpr size_t KYT_SHAREE_CONNECT_URL_MAX = 256;
constexpr const char* KYT_WEBSOCKET_TRANSPORT_ENV = "KYT_WEBSOCKET_TRANSPORT";

// Callbacks, the registered context first, the session second:
// "GraphicsUpdate" (update record of a graphics update, decoded into the frame buffer first when one is set)
using KytShareeGraphicsUpdateFn = void (*)(void* context, KytSharee* sharee, const KytProtoUpdateMsg* update);
// "Close" (status): the receive thread ended without a close request
using KytShareeCloseFn = void (*)(void* context, KytSharee* sharee, KytStatus status);
// "ChannelOpen", "ChannelStart", "ChannelClose": the channel manager's "Open", "Start", "Close"
using KytShareeChannelFn = void (*)(void* context, KytSharee* sharee, const char* name, int32_t id, void* channel);
// "VerifyCertificate" (certificate, the TLS layer's verification flags, 0): positive accepts
using KytShareeVerifyCertificateFn = int (*)(void* context, KytSharee* sharee, KytCert* cert, uint32_t flags,
                                             int reserved);
// "IsConnectionLoopback" (host, port): TRUE refuses the direct connection
using KytShareeIsLoopbackFn = bool (*)(void* context, KytSharee* sharee, const char* host, int port);
// "OnAssociateInfo", "OnAssociateResponse": the result is the association step's
using KytShareeAssociateFn = int (*)(void* context, KytSharee* sharee, const KytProtoAssociateMsg* msg);
// "OnSystemInfoRsp"
using KytShareeSystemInfoFn = void (*)(void* context, KytSharee* sharee, const KytProtoSystemMsg* msg);
// "Activated": the result is the step's
using KytShareeActivatedFn = int (*)(void* context, KytSharee* sharee);
// "Terminated": the receive thread is ending
using KytShareeTerminatedFn = void (*)(void* context, KytSharee* sharee);
// "Authenticate" registers "Credentials" (auth/auth.h KytAuthCredentialsFn) on the authentication object;
// "OnSurfaceListReq" and "OnSurfaceListRsp" register "OnListReq" and "OnListRsp" on the surface manager.

// The names with their types, for registrations the compiler checks.
inline constexpr KytCallbackName<KytShareeGraphicsUpdateFn> KYT_SHAREE_GRAPHICS_UPDATE{"GraphicsUpdate"};
inline constexpr KytCallbackName<KytShareeCloseFn> KYT_SHAREE_CLOSE{"Close"};
inline constexpr KytCallbackName<KytShareeChannelFn> KYT_SHAREE_CHANNEL_OPEN{"ChannelOpen"};
inline constexpr KytCallbackName<KytShareeChannelFn> KYT_SHAREE_CHANNEL_START{"ChannelStart"};
inline constexpr KytCallbackName<KytShareeChannelFn> KYT_SHAREE_CHANNEL_CLOSE{"ChannelClose"};
inline constexpr KytCallbackName<KytShareeVerifyCertificateFn> KYT_SHAREE_VERIFY_CERTIFICATE{"VerifyCertificate"};
inline constexpr KytCallbackName<KytShareeIsLoopbackFn> KYT_SHAREE_IS_CONNECTION_LOOPBACK{"IsConnectionLoopback"};
inline constexpr KytCallbackName<KytShareeAssociateFn> KYT_SHAREE_ASSOCIATE_INFO{"OnAssociateInfo"};
inline constexpr KytCallbackName<KytShareeAssociateFn> KYT_SHAREE_ASSOCIATE_RESPONSE{"OnAssociateResponse"};
inline constexpr KytCallbackName<KytShareeSystemInfoFn> KYT_SHAREE_SYSTEM_INFO_RSP{"OnSystemInfoRsp"};
inline constexpr KytCallbackName<KytShareeActivatedFn> KYT_SHAREE_ACTIVATED{"Activated"};
inline constexpr KytCallbackName<KytShareeTerminatedFn> KYT_SHAREE_TERMINATED{"Terminated"};

// ---- Life cycle ----

// A session over the settings, which it takes over (freed with it). Null on failure.
KytSharee* KytSharee_New(KytSettings* settings);
// Removes it from the sharee manager, stops and joins its threads, disconnects and frees everything.
void KytSharee_Free(KytSharee* sharee);
// Refuses an unknown name and a function whose type is not the callback's (logged).
bool KytSharee_RegisterCallback(KytSharee* sharee, const char* name, KytCallbackFunction function, void* context);
// The same through a typed name: a function of another type does not compile.
template <typename F>
bool KytSharee_RegisterCallback(KytSharee* sharee, KytCallbackName<F> name, std::type_identity_t<F> function,
                                void* context)
{
    return KytSharee_RegisterCallback(sharee, name.text, KytCallbackFunction(function), context);
}
KytShared* KytSharee_GetShared(KytSharee* sharee);

// ---- Connecting (the connect thread) ----

// KytSharee_ConnectUrlEx with the broker allowed.
int KytSharee_ConnectUrl(KytSharee* sharee, const char* target, uint32_t timeoutMs, kyt_event cancel);
// Target "[scheme://]host[:port]": an id or name without a port goes to the broker when allowed (its results other
// than -22 are final); everything else connects directly (port 4489 when none is given). Positive with the session
// in Handshake, 0 when cancelled, negative on failure with the status set where the reason is known.
int KytSharee_ConnectUrlEx(KytSharee* sharee, const char* target, bool brokerAllowed, uint32_t timeoutMs,
                           kyt_event cancel);
// Direct connection: TCP with TLS when EncryptionEnabled, WebSocket when KYT_WEBSOCKET_TRANSPORT is true, then
// HANDSHAKE. 1, 0 or negative as above.
int KytSharee_Connect(KytSharee* sharee, const char* host, int port, uint32_t timeoutMs, kyt_event cancel);
// Takes a connected transport as the session's (one without a session transport yet); 1, -1.
int KytSharee_SetTransport(KytSharee* sharee, KytTransport* transport);
// Sends the viewer's HANDSHAKE (protocol 20.2.3); the send result.
int KytSharee_SendHandshake(KytSharee* sharee);
// The TLS layer's check of the sharer's certificate: the trust store for the broker's peer id, then for the connect
// text, then "VerifyCertificate"; -1 when that is not registered.
int KytSharee_VerifyCertificate(void* user, KytCert* peer, const char* serverName, const char* hostName,
                                uint32_t* flags, void* reserved);
// Runs receive steps until Active (1), cancel (0) or failure (-1: a step failed or the state reached Final),
// waiting at most 1000 ms at a time on the cancel event and the transport.
int KytSharee_RunUntilActive(KytSharee* sharee, kyt_event cancel);
void KytSharee_SetVaz(KytSharee* sharee, KytVaz* vaz);
const char* KytSharee_GetConnectUrl(KytSharee* sharee);
uint64_t KytSharee_GetStartTime(KytSharee* sharee);
uint32_t KytSharee_GetVazServerVersion(KytSharee* sharee);
uint32_t KytSharee_GetVazVersion(KytSharee* sharee);
uint32_t KytSharee_GetVynVersion(KytSharee* sharee);
uint32_t KytSharee_GetConnectTime(KytSharee* sharee);
KytCert* KytSharee_GetPeerCertificate(KytSharee* sharee); // the caller frees it
// "<connect text> (<peer version>) | Vaz v<n> Vyn v<n> | <seconds>s", cut to the buffer; the length written.
int KytSharee_GetConnectionInfo(KytSharee* sharee, char* buffer, size_t size);

// ---- Running ----

// Clears the stop event, makes sure the channel manager exists, starts the receive thread; 1 (a connection start is
// counted), or -1.
int KytSharee_Start(KytSharee* sharee);
// Stops and joins the threads (disconnecting the transport when they do not end within 1000 ms and the flag is set,
// or always when they still do not end), frees the channel manager and counts a connection stop.
void KytSharee_Stop(KytSharee* sharee, bool disconnect);
// One receive step: 1 also when nothing complete is buffered; the handler's result otherwise.
int KytSharee_CheckEventHandles(KytSharee* sharee);
void KytSharee_TransitionToState(KytSharee* sharee, uint32_t state);
// Sends TERMINATE with the session's status, then disconnects and frees the transport.
void KytSharee_Disconnect(KytSharee* sharee);
int KytSharee_SendStatus(KytSharee* sharee, KytStatus status);

// The frame buffer that graphics updates are decoded into before "GraphicsUpdate" (4 bytes a pixel, BGRX); null
// removes it. The owner keeps it alive while the session may decode into it.
void KytSharee_SetFrameBuffer(KytSharee* sharee, uint8_t* frame, uint32_t stride, uint32_t width, uint32_t height);
// The session's viewer frame (session/viewer_frame.h), which every graphics update decodes into before
// "GraphicsUpdate"; it lives as long as the session. KytSharee_SetFrameBuffer lends it the owner's buffer.
KytViewerFrame* KytSharee_GetViewerFrame(KytSharee* sharee);

// ---- Input ----

int KytSharee_SendMouseEvent(KytSharee* sharee, uint8_t flags, uint16_t x, uint16_t y);
int KytSharee_SendScrollEvent(KytSharee* sharee, uint8_t flags, int16_t horizontal, int16_t vertical);
int KytSharee_SendKeyboardEvent(KytSharee* sharee, uint8_t flags, uint16_t code);
int KytSharee_SendUnicodeEvent(KytSharee* sharee, uint8_t flags, const uint8_t* bytes, size_t length);
int KytSharee_SendToggleEvent(KytSharee* sharee, uint8_t flags, uint16_t state);
int KytSharee_SendActionEvent(KytSharee* sharee, uint8_t flags, uint16_t action);
// One INPUT message of at most 16 events; the send result.
int KytSharee_SendInput(KytSharee* sharee, const KytInputEvent* events, uint16_t count);
// Passes of the input send thread's loop since Start: a thread that waits for what it needs stays near one pass
// per message.
uint32_t KytSharee_GetInputPasses(KytSharee* sharee);
// Wake-ups of the receive thread since Start: one per message or event, none while a partial header waits.
uint32_t KytSharee_GetReceivePasses(KytSharee* sharee);

// ---- Requests ----

int KytSharee_SendAssociateRequest(KytSharee* sharee);
int KytSharee_SendCapabilities(KytSharee* sharee);
int KytSharee_SendRefreshRequest(KytSharee* sharee, KytProtoUpdateMsg* update);
int KytSharee_SendSuppressRequest(KytSharee* sharee, KytProtoUpdateMsg* update);
int KytSharee_SendSystemInfoRequest(KytSharee* sharee, uint16_t infoType);

// ---- Recording ----

int KytSharee_StartRecording(KytSharee* sharee); // 1, or 0 without a recorder
void KytSharee_StopRecording(KytSharee* sharee);
bool KytSharee_IsRecording(KytSharee* sharee);

// ---- Fields ----

void KytSharee_SetSessionId(KytSharee* sharee, const KytGuid* id);
void KytSharee_GetSessionId(KytSharee* sharee, KytGuid* id);
KytCodec* KytSharee_GetCodec(KytSharee* sharee);
KytSettings* KytSharee_GetSettings(KytSharee* sharee);
KytStatus KytSharee_GetStatus(KytSharee* sharee);
uint32_t KytSharee_GetSurfaceWidth(KytSharee* sharee);
uint32_t KytSharee_GetSurfaceHeight(KytSharee* sharee);
const char* KytSharee_GetPassword(KytSharee* sharee);
const char* KytSharee_GetUsername(KytSharee* sharee);

// ---- Shared core ----

void KytSharee_Close(KytSharee* sharee, KytStatus status);
int32_t KytSharee_Closing(KytSharee* sharee);
uint32_t KytSharee_GetState(KytSharee* sharee);
KytAuth* KytSharee_GetAuth(KytSharee* sharee);
KytCapabilities* KytSharee_GetCapabilities(KytSharee* sharee);
bool KytSharee_SetPassword(KytSharee* sharee, const char* password);
bool KytSharee_SetUsername(KytSharee* sharee, const char* username);
int KytSharee_GetEventHandles(KytSharee* sharee, kyt_event* handles);
int32_t KytSharee_GetChannelState(KytSharee* sharee, const char* name);
