// The session core that both ends of a session have in common. It is the first member of the sharer session and of
// the viewer session, so a pointer to either end is also a pointer to its KytShared. It owns the protocol
// sub-objects (sharing state, authentication, input, capabilities, access control, surface manager), the transport
// and its send lock, the protocol state, the stop event, the last status and the framed receive of one message.
// Each end adds its own handlers per state; the receive step, the STATUS rule, the capability application and the
// access-control reactions are here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/proto.h"
#include "core/status.h"
#include "utils/event.h"
#include "utils/guid.h"

struct KytAccessControl;
struct KytApp;
struct KytAuth;
struct KytCapabilities;
struct KytChannelInfo;
struct KytChannelManager;
struct KytInput;
struct KytSettings;
struct KytSharing;
struct KytSurfaceManager;
struct KytTransport;

enum KytSharedState : uint32_t {
    KYT_SHARED_STATE_INITIAL = 0,
    KYT_SHARED_STATE_HANDSHAKE = 1,
    KYT_SHARED_STATE_NEGOTIATE = 2,
    KYT_SHARED_STATE_AUTHENTICATE = 3,
    KYT_SHARED_STATE_ASSOCIATE = 4,
    KYT_SHARED_STATE_CAPABILITIES = 5,
    KYT_SHARED_STATE_CHANNELS = 6,
    KYT_SHARED_STATE_ACTIVE = 7,
    KYT_SHARED_STATE_FINAL = 8,
};

constexpr uint32_t KYT_SHARED_RECEIVE_TIMEOUT = 10000;    // ms for the rest of a message after its first 4 bytes
// The largest body the sharing end takes before the viewer is authenticated: HANDSHAKE, NEGOTIATE and the
// AUTHENTICATE messages of SRP, SRD and PFP need far less (their biggest field is a 1 KB SRP number).
constexpr uint32_t KYT_SHARED_UNAUTHENTICATED_MAX_BODY = 0x4000;
constexpr KytStatus KYT_SHARED_STATUS_FATAL = 0xC0000000; // a STATUS code at or above it ends the session

struct KytShared;

// The operation slots that the owning end fills, so that other components can ask the session for something
// without knowing its side. Viewer: refresh request (argument: the update record), suppress request (the update
// record), system-information request (a pointer to the 16-bit value). Sharer: the first slot sends an association
// response (a pointer to the status).
using KytSharedOperation = int (*)(KytShared* shared, void* argument);
constexpr int KYT_SHARED_OPERATION_REFRESH = 0;
constexpr int KYT_SHARED_OPERATION_ASSOCIATE_RESPONSE = 0;
constexpr int KYT_SHARED_OPERATION_SUPPRESS = 1;
constexpr int KYT_SHARED_OPERATION_SYSTEM_INFO = 2;
constexpr int KYT_SHARED_OPERATION_COUNT = 3;

using KytSharedCompanionFreeFn = void (*)(void* companion);

struct KytShared {
    void* companion = nullptr; // the end's platform companion, freed through companionFree with the session
    KytSharedCompanionFreeFn companionFree = nullptr;
    KytSharedOperation operations[KYT_SHARED_OPERATION_COUNT]{};
    uint8_t side = 0;                                      // 1 sharing end, 0 viewing end
    std::atomic<uint32_t> state{KYT_SHARED_STATE_INITIAL}; // KytSharedState; written by the reading thread only
    std::atomic<int32_t> closing{-1}; // -1 until a close is requested, 1 after; 0: ended without a close request
    std::atomic<KytStatus> status{0};
    KytAuth* auth = nullptr;
    KytInput* input = nullptr;
    kyt_event stopEvent = nullptr; // manual reset
    uint32_t receiveTimeout = KYT_SHARED_RECEIVE_TIMEOUT;
    KytSharing* sharing = nullptr;
    KytSettings* settings = nullptr; // given by the creator
    char* certificateFile = nullptr;
    char* privateKeyFile = nullptr;
    std::mutex sendLock; // every write to the transport; also guards the transport pointer's hand-over
    KytAccessControl* accessControl = nullptr;
    KytTransport* transport = nullptr;
    KytCapabilities* capabilities = nullptr;
    KytSurfaceManager* surfaceManager = nullptr;
    KytChannelManager* channelManager = nullptr; // created and freed by the ends
    KytChannelInfo* channelInfo = nullptr;       // likewise
    KytApp* app = nullptr;
    KytGuid connectionId{};
    bool connectionCounted = false; // a connection start was counted and its stop is still due
};

// Creates the sub-objects with the session's side flag (set side and settings first); FALSE at the first failure,
// what was made staying for KytShared_Uninit.
bool KytShared_Init(KytShared* shared);
// Frees the sharing, authentication, input, capabilities and access-control objects and the surface manager, the stop
// event, the application reference, the certificate and key paths. Transport, channel manager and channel info
// belong to the ends.
void KytShared_Uninit(KytShared* shared);
// One framed message of the transport's receive buffer into the header record, nothing consumed: positive when the
// whole message is buffered, 0 when fewer than 4 bytes are, negative when the transport fails, the header announces
// a body above the protocol's cap or the rest does not arrive within the receive time-out.
int KytShared_RecvMsg(KytShared* shared, KytProtoHeader* header);
// Sends the framed message under the send lock; the transport's result, -1 without a transport.
int KytShared_SendMsg(KytShared* shared, const KytProtoHeader* header);
int KytShared_TransportWrite(KytShared* shared, const uint8_t* data, uint32_t length);
// Frames a message whose body the writer produces and sends it; the send result, -1 when framing fails.
int KytShared_WriteMsg(KytShared* shared, uint8_t type, KytProtoBodyWriter writer, const void* message);
// STATUS: the body's code becomes the session's status; 1 for an informational code, -1 (and Final) for a fatal one.
// The caller's transition moves to Final; this reads and reports.
int KytShared_RecvStatus(KytShared* shared, KytStream* s, bool* fatal);
int KytShared_SendStatus(KytShared* shared, KytStatus status);
int KytShared_SendTerminate(KytShared* shared, KytStatus status);
// Applies the peer's (viewer) or the own (sharer) capabilities to access control, input, sharing and surfaces; 1.
int KytShared_NegotiateCapabilities(KytShared* shared);
int KytShared_OnAccessControlEnable(KytShared* shared, KytAccessControl* ac, uint16_t kind);
int KytShared_OnSharingSuspend(KytShared* shared, KytSharing* sharing, const char* reason);
int KytShared_OnSharingResume(KytShared* shared, KytSharing* sharing);
// Telemetry of the session ("user_events", timed by the connection id) and the application's connection counters;
// a stop is counted only after a start. 1, 0 for a null session.
int KytShared_CountConnection(KytShared* shared, bool start);
uint32_t KytShared_GetState(KytShared* shared); // Final for null
const char* KytShared_GetStateName(uint32_t state);
// Stores the new state (logged under the end's logger) and sets the stop event on Final.
void KytShared_TransitionToState(KytShared* shared, const char* logger, uint32_t state);
// closing := 1, status := the code, stop event set.
void KytShared_Close(KytShared* shared, KytStatus status);
KytAccessControl* KytShared_GetAccessControl(KytShared* shared);
KytInput* KytShared_GetInput(KytShared* shared);
KytSharing* KytShared_GetSharing(KytShared* shared);
KytSurfaceManager* KytShared_GetSurfaceManager(KytShared* shared);
void KytShared_SetReceiveTimeout(KytShared* shared, uint32_t milliseconds);
// Calls an operation slot; -1 when the end left it empty.
int KytShared_CallOperation(KytShared* shared, int slot, void* argument);

// Session telemetry: each counted connection is a timed event of the telemetry front end (core/analytics.h); the
// events also go to this hook, which does nothing unless set.
struct KytSessionTelemetryEvent {
    const char* name;        // "user_events"
    const char* eventType;   // "session"
    const char* eventTypeEx; // "start" or "stop"
    bool server;             // group "event_info": the sharing end
    bool start;              // a timed event's start, or its stop
    KytGuid id;              // the connection id that keys the timed event
};
using KytSessionTelemetryHook = void (*)(void* context, const KytSessionTelemetryEvent* event);
void KytShared_SetTelemetryHook(KytSessionTelemetryHook hook, void* context); // null removes it
