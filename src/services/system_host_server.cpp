/*
 * Serves the client end's messages on the control and graphics channels by turning them into calls
 * on one KytSystem, and turns that system's callbacks into notifications to the client. An
 * incoming payload has its code read, is checked against the codes its channel and message kind
 * accept, is decoded and ends in a platform call; requests also return a reply message. In the
 * other direction a callback enters a gate, loads its channel and sends, except that damage sets a
 * named event instead. The gate's counter and closing flag let a channel be replaced or the server
 * freed while callbacks run on other threads: first the channel is swapped or the gate closed,
 * then the count must reach zero. A server is created, put to work by Listen and ended by Free.
 */
#include "services/system_host_server.h"

#include "rtc/nng_channel.h"
#include "services/ipc_channel.h"
#include "services/ipc_names.h"
#include "services/named_event.h"
#include "services/system_host_msg.h"
#include "utils/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

struct KytSystemHostServer {
    // Read by the report callbacks on the platform's threads; written in Listen and Free only.
    std::atomic<KytNngChannel*> control{nullptr};
    // Null until Listen has started the channel. A report arriving before that finds no channel
    // and fails with -1.
    std::atomic<KytNngChannel*> graphics{nullptr};
    // Used by the channel handlers as well as for callback registration, so it has to stay valid
    // until both channels are freed and the callbacks detached.
    KytSystem* system = nullptr;
    // True when the server created the system itself and Free must release it; false for a system
    // lent by the caller.
    bool ownsSystem = false;
    // Selects the transport in the channel URLs: inproc when true, ipc when false. Fixed at
    // creation, before Listen reads it.
    bool inProcess = false;
    // The damage notice: set when the platform reports a change of the desktop; opened in Listen, freed in Free
    // after the callbacks are detached and the reports in flight have returned.
    std::atomic<KytNamedEvent*> damage{nullptr};
    // Reports in flight: Free and a channel replaced in Listen wait until none uses the old channel.
    std::mutex gateLock;
    // Signalled when busy drops to 0; waiters recheck the count under gateLock.
    std::condition_variable gateIdle;
    // Guarded by gateLock. Two callbacks running at once make it 2, and a waiter goes on only
    // after both have returned.
    int busy = 0;
    // Guarded by gateLock and not reset once set: from then on new reports are turned away without
    // being counted.
    bool closing = false;
};

namespace {

constexpr const char* TAG = "KytSystemHostServer";

using M = SystemHostMessage;

// Holds a report callback inside the server for its duration; entered() is false once Free began.
class Report {
public:
    // The closing test and the increment share one lock, so a report is either counted before the
    // gate closes, and waited for, or refused.
    explicit Report(KytSystemHostServer* server) : server_(server)
    {
        std::lock_guard<std::mutex> g(server_->gateLock);
        if (!server_->closing) {
            ++server_->busy;
            entered_ = true;
        }
    }
    ~Report()
    {
        // A refused report did not raise busy, so lowering it here would end another report's
        // protection early.
        if (!entered_)
            return;
        std::lock_guard<std::mutex> g(server_->gateLock);
        // Notifying with the lock still held matters: the waiter may delete the server as soon as
        // it sees 0, and it cannot return from its wait until this thread is done with the
        // condition variable.
        if (--server_->busy == 0)
            server_->gateIdle.notify_all();
    }
    bool entered() const { return entered_; }

private:
    // Borrowed; the counted entry is what keeps the server alive until the destructor runs.
    KytSystemHostServer* server_;
    bool entered_ = false;
};

// Blocks until no report is inside the gate. With close false new reports may still enter, so the
// caller has to swap the channel pointer beforehand: reports counted later then load the new one.
// It must not be called from within a report, whose own entry would keep busy above 0.
void WaitIdle(KytSystemHostServer* server, bool close)
{
    std::unique_lock<std::mutex> g(server->gateLock);
    // Set under the same lock as the wait, so no report can slip in between closing the gate and
    // finding it idle.
    if (close)
        server->closing = true;
    server->gateIdle.wait(g, [server] { return server->busy == 0; });
}

// Sends one report. A report on the control channel never waits for a sharer: with none connected it is dropped
// at once. While one is connected the send may wait the socket's send time-out for the pipe, so that a burst of
// reports (a position, then a cursor) is not lost to a pipe that is still busy with the previous one.
int SendReport(KytSystemHostServer* server, std::atomic<KytNngChannel*>& slot, const char* operation,
               const SystemHostMsg& msg)
{
    Report report(server);
    // The pointer is loaded after entering the gate. Loaded earlier, it could be swapped out and
    // freed before this report was counted.
    KytNngChannel* channel = report.entered() ? slot.load() : nullptr;
    if (!channel) {
        KYT_LOG_E(TAG, "called %s on closed channel", operation);
        return -1;
    }
    // The slot's address tells which channel this is. Graphics reports skip the test and go
    // straight to the send.
    if (&slot == &server->control && !KytNngChannel_IsConnected(channel)) {
        KYT_LOG_D(TAG, "%s dropped: no sharer is connected", operation);
        return -1;
    }
    KytNngMessage* message = KytSystemHostMsg_New(&msg);
    if (!message)
        return -1;
    // The message is freed here only when the send fails; after a result of 1 it must not be
    // touched again.
    if (KytNngChannel_SendNotification(channel, message) != 1) {
        KytNngMessage_Free(message);
        return -1;
    }
    return 1;
}

// Coordinates are signed because the pointer may have negative positions, while the record keeps
// their 16 bits unsigned: x = -5 is stored as 65531 and becomes -5 again when read as signed.
int OnMousePosition(void* context, KytSystem*, uint8_t flags, int16_t x, int16_t y)
{
    SystemHostMsg msg{};
    msg.code = static_cast<uint32_t>(M::MousePosition);
    msg.flags = flags;
    msg.x = static_cast<uint16_t>(x);
    msg.y = static_cast<uint16_t>(y);
    auto* server = static_cast<KytSystemHostServer*>(context);
    return SendReport(server, server->control, "send_mouse_position", msg);
}

// Copies the cursor record but not the blocks it points to. They must stay valid until SendReport
// returns, by which time the payload has been built from them. A block with a length but no data
// makes building the message fail, and the result is -1.
int OnMouseCursor(void* context, KytSystem*, KytMouseCursorDef* cursor)
{
    auto* server = static_cast<KytSystemHostServer*>(context);
    if (!cursor)
        return -1;
    SystemHostMsg msg{};
    msg.code = static_cast<uint32_t>(M::MouseCursor);
    msg.cursor = *cursor;
    return SendReport(server, server->control, "send_mouse_cursor", msg);
}

// The whole record is copied into the message, so the platform's own record is not needed after
// the return. A null record gives -1 before the gate is entered.
int OnSurfaceChange(void* context, KytSystem*, SurfaceChangeMessage* message)
{
    auto* server = static_cast<KytSystemHostServer*>(context);
    if (!message)
        return -1;
    SystemHostMsg msg{};
    msg.code = static_cast<uint32_t>(M::SurfaceChange);
    msg.surfaceChange = *message;
    return SendReport(server, server->graphics, "send_surface_change", msg);
}

// Carries the code alone, a 4-byte payload: the client learns that something changed, not what.
int OnDisplayChange(void* context, KytSystem*)
{
    auto* server = static_cast<KytSystemHostServer*>(context);
    SystemHostMsg msg{};
    msg.code = static_cast<uint32_t>(M::DisplayChange);
    return SendReport(server, server->graphics, "send_display_change", msg);
}

// Needs no channel, so damage can be signalled before a client connects. It still enters the gate,
// because Free releases the event once the gate is idle. Without an event the answer is -1.
int OnDamage(void* context, KytSystem*)
{
    auto* server = static_cast<KytSystemHostServer*>(context);
    Report report(server);
    if (!report.entered())
        return -1;
    KytNamedEvent* damage = server->damage.load();
    return damage && KytNamedEvent_Set(damage) ? 1 : -1;
}

// Attaches or detaches the five callbacks, with the server as their context. Both lists must name
// the same callbacks: one left out of the detach list could still be called with a server that has
// been deleted.
void RegisterReports(KytSystemHostServer* server, bool attach)
{
    KytSystem* system = server->system;
    if (attach) {
        KytSystem_RegisterCallback(system, KYT_SYSTEM_CALLBACK_DAMAGE, &OnDamage, server);
        KytSystem_RegisterCallback(system, KYT_SYSTEM_CALLBACK_MOUSE_POSITION, &OnMousePosition, server);
        KytSystem_RegisterCallback(system, KYT_SYSTEM_CALLBACK_MOUSE_CURSOR, &OnMouseCursor, server);
        KytSystem_RegisterCallback(system, KYT_SYSTEM_CALLBACK_SURFACE_CHANGE, &OnSurfaceChange, server);
        KytSystem_RegisterCallback(system, KYT_SYSTEM_CALLBACK_DISPLAY_CHANGE, &OnDisplayChange, server);
        return;
    }
    for (const char* name :
         {KYT_SYSTEM_CALLBACK_MOUSE_POSITION, KYT_SYSTEM_CALLBACK_MOUSE_CURSOR, KYT_SYSTEM_CALLBACK_SURFACE_CHANGE,
          KYT_SYSTEM_CALLBACK_DISPLAY_CHANGE, KYT_SYSTEM_CALLBACK_DAMAGE})
        KytSystem_RegisterCallback(system, name, static_cast<KytCallbackFn>(nullptr), server);
}

// Builds the 4-byte -1 reply. Returns NULL when no message can be created or written, so callers
// pass on a possible NULL.
KytNngMessage* ErrorReply()
{
    KytNngMessage* reply = KytNngMessage_New();
    if (reply && KytSystemHostReply_WriteError(reply) != 1) {
        KytNngMessage_Free(reply);
        return nullptr;
    }
    return reply;
}

// A reply written by fill, or the error reply when fill fails.
template <typename Fill> KytNngMessage* Reply(Fill&& fill)
{
    KytNngMessage* reply = KytNngMessage_New();
    if (!reply)
        return nullptr;
    // A failed fill may have left a partial payload, so that message is dropped and a new one
    // carries the error.
    if (fill(reply) != 1) {
        KytNngMessage_Free(reply);
        return ErrorReply();
    }
    return reply;
}

// For notifications, which have no reply: the message is logged and dropped.
void Unhandled(uint32_t code)
{
    KYT_LOG_E(TAG, "Unhandled message type, discarding: %s", KytSystemHostMsg_GetName(code));
}

// For a valid code that does not belong to this channel's requests: the client gets the error
// reply rather than silence.
KytNngMessage* InvalidRequest(uint32_t code)
{
    KYT_LOG_E(TAG, "invalid message type %u", code);
    return ErrorReply();
}

// The first switch is the list of accepted codes, the second dispatches them after decoding. A new
// notification has to be added to both: present in the first alone, it would fall into the
// second's default and be applied as performance flags. The handler does not free the message.
void OnControlNotification(KytNngMessage* message, void* context)
{
    KytSystem* system = static_cast<KytSystemHostServer*>(context)->system;
    const uint8_t* data = KytNngMessage_GetData(message);
    const uint32_t length = KytNngMessage_GetLength(message);
    uint32_t code = 0;
    if (KytSystemHostMsg_ReadCode(data, length, &code) != 1)
        return;
    const M kind = static_cast<M>(code);
    switch (kind) {
    case M::MouseEvent:
    case M::ScrollEvent:
    case M::KeyboardEvent:
    case M::UnicodeEvent:
    case M::ToggleEvent:
    case M::ActionEvent:
    case M::SetCodecQualityMode:
    case M::SetCodecId:
    case M::SetPerformanceFlags:
        break;
    default:
        Unhandled(code);
        return;
    }
    SystemHostMsg msg{};
    if (KytSystemHostMsg_Decode(data, length, &msg) != 1)
        return;
    switch (kind) {
    case M::MouseEvent:
        KytSystem_MouseEvent(system, msg.flags, msg.x, msg.y);
        break;
    case M::ScrollEvent:
        KytSystem_ScrollEvent(system, msg.flags, msg.horizontal, msg.vertical);
        break;
    case M::KeyboardEvent:
        KytSystem_KeyboardEvent(system, msg.flags, msg.keyCode);
        break;
    case M::UnicodeEvent:
        // All 4 bytes are passed whatever the character's length; the number that counts is in the
        // flags, flags / 64 + 1. Flags of 128 mean 3 bytes.
        KytSystem_UnicodeEvent(system, msg.flags, msg.unicode, sizeof(msg.unicode));
        break;
    case M::ToggleEvent:
        KytSystem_ToggleEvent(system, msg.flags, msg.states);
        break;
    case M::ActionEvent:
        KytSystem_ActionEvent(system, msg.flags, msg.action);
        break;
    case M::SetCodecQualityMode:
        KytSystem_SetCodecQualityMode(system, msg.qualityMode);
        break;
    case M::SetCodecId:
        KytSystem_SetCodecId(system, msg.codecId);
        break;
    default: // SetPerformanceFlags
        KytSystem_SetPerformanceFlags(system, msg.performanceFlags);
        break;
    }
}

// Every failure before the platform call yields the error reply. The default case stands for
// SetCodecDef, so a code added to the test above the decode needs its own case as well.
KytNngMessage* OnControlRequest(KytNngMessage* request, void* context)
{
    KytSystem* system = static_cast<KytSystemHostServer*>(context)->system;
    const uint8_t* data = KytNngMessage_GetData(request);
    const uint32_t length = KytNngMessage_GetLength(request);
    uint32_t code = 0;
    if (KytSystemHostMsg_ReadCode(data, length, &code) != 1)
        return ErrorReply();
    const M kind = static_cast<M>(code);
    if (kind != M::GetSystemInfo && kind != M::IsCodecSupported && kind != M::SetCodecDef)
        return InvalidRequest(code);
    SystemHostMsg msg{};
    if (KytSystemHostMsg_Decode(data, length, &msg) != 1)
        return ErrorReply();
    switch (kind) {
    case M::GetSystemInfo: {
        // Starts from the block the client sent, so fields the platform leaves alone go back with
        // the client's values.
        KytSystemInfo info = msg.systemInfo;
        // A result of 0 or less does not produce the error reply: the reply's first word becomes
        // 0, which the client's reader reports as 0 and not as the malformed -1.
        const bool filled = KytSystem_GetInfo(system, &info) > 0;
        return Reply([&](KytNngMessage* r) { return KytSystemHostReply_WriteSystemInfo(r, filled, &info); });
    }
    case M::IsCodecSupported: {
        const int answer = KytSystem_IsCodecSupported(system, msg.codecId);
        // Keeps the low byte only. The client takes 1 alone as supported, so an answer of -1
        // travels as 255 and reads as not supported, as does 0.
        return Reply([&](KytNngMessage* r) { return KytSystemHostReply_WriteResultByte(r, uint8_t(answer & 0xFF)); });
    }
    default: { // SetCodecDef
        const int answer = KytSystem_SetCodecDef(system, &msg.codecDef);
        // The byte is passed on for information: the client's reader returns 1 for any well-formed
        // reply, even one carrying a failure.
        return Reply([&](KytNngMessage* r) { return KytSystemHostReply_WriteResultByte(r, uint8_t(answer & 0xFF)); });
    }
    }
}

// Filters before decoding, as on the control channel; here the default case stands for
// UpdateDesktop, so a further code needs both an entry in the test and a case.
void OnGraphicsNotification(KytNngMessage* message, void* context)
{
    KytSystem* system = static_cast<KytSystemHostServer*>(context)->system;
    const uint8_t* data = KytNngMessage_GetData(message);
    const uint32_t length = KytNngMessage_GetLength(message);
    uint32_t code = 0;
    if (KytSystemHostMsg_ReadCode(data, length, &code) != 1)
        return;
    const M kind = static_cast<M>(code);
    if (kind != M::SetSurfaceId && kind != M::SetCaptureSurfaceId && kind != M::ReadyForSurfaceUpdate &&
        kind != M::UpdateDesktop) {
        Unhandled(code);
        return;
    }
    SystemHostMsg msg{};
    if (KytSystemHostMsg_Decode(data, length, &msg) != 1)
        return;
    switch (kind) {
    case M::SetSurfaceId:
        KytSystem_SetSurfaceId(system, msg.surfaceId);
        break;
    case M::SetCaptureSurfaceId:
        KytSystem_SetCaptureSurfaceId(system, msg.surfaceId);
        break;
    case M::ReadyForSurfaceUpdate:
        KytSystem_ReadyForSurfaceUpdate(system);
        break;
    default: // UpdateDesktop
        KytSystem_UpdateDesktop(system);
        break;
    }
}

// Answers requests on the graphics channel. The default case stands for GetCaptureSurfaceId.
// EnumSurfaces and GetGraphicsUpdate pass Decode without a length check, so extra bytes after
// their code do not lead to an error.
KytNngMessage* OnGraphicsRequest(KytNngMessage* request, void* context)
{
    KytSystem* system = static_cast<KytSystemHostServer*>(context)->system;
    const uint8_t* data = KytNngMessage_GetData(request);
    const uint32_t length = KytNngMessage_GetLength(request);
    uint32_t code = 0;
    if (KytSystemHostMsg_ReadCode(data, length, &code) != 1)
        return ErrorReply();
    const M kind = static_cast<M>(code);
    if (kind != M::EnumSurfaces && kind != M::GetGraphicsUpdate && kind != M::SetSurfaceDimensions &&
        kind != M::GetCaptureSurfaceId)
        return InvalidRequest(code);
    SystemHostMsg msg{};
    if (KytSystemHostMsg_Decode(data, length, &msg) != 1)
        return ErrorReply();
    switch (kind) {
    case M::EnumSurfaces: {
        SurfaceDescriptor surfaces[KYT_SURFACE_MAX] = {};
        const int count = KytSystem_EnumSurfaces(system, surfaces, KYT_SURFACE_MAX);
        // An empty list is an error as well: the client's reader refuses a count of 0.
        if (count < 1) {
            KYT_LOG_E(TAG, "enum_surfaces invalid surface count %d", count);
            return ErrorReply();
        }
        // Caps the count at the array's size, so the writer cannot read past it should the
        // platform report more. Two surfaces give a reply of 6 + 2 × 32 = 70 bytes.
        const auto n = static_cast<uint16_t>(std::min(count, KYT_SURFACE_MAX));
        return Reply([&](KytNngMessage* r) { return KytSystemHostReply_WriteEnumSurfaces(r, surfaces, n); });
    }
    case M::GetGraphicsUpdate: {
        KytNngMessage* reply = KytNngMessage_New();
        if (!reply)
            return nullptr;
        KytSystemReply target = KytSystemHostReply_ForMessage(reply);
        // The platform writes straight into the reply, avoiding a copy of the update. On a result
        // of 0 or less whatever it wrote is discarded with the message.
        const int rv = KytSystem_GetGraphicsUpdate(system, &target);
        if (rv <= 0) {
            KYT_LOG_E(TAG, "get_graphics_update failed with %d", rv);
            KytNngMessage_Free(reply);
            return ErrorReply();
        }
        return reply; // as the platform wrote it
    }
    case M::SetSurfaceDimensions:
        // The platform takes 16-bit sizes: a larger value cannot be a surface and is refused, not cut.
        if (msg.width > 0xFFFF || msg.height > 0xFFFF) {
            // The limit is inclusive: 65535 passes, while 65536 would turn into 0 when cut to 16
            // bits.
            KYT_LOG_E(TAG, "set_surface_dimensions invalid size %ux%u", msg.width, msg.height);
            return ErrorReply();
        }
        // Height goes first here although the message carries width first: 1920x1080 is passed as
        // 1080, 1920. The OK reply says that the size was in range and handed over, not that the
        // platform applied it.
        KytSystem_SetSurfaceDimensions(system, static_cast<uint16_t>(msg.height), static_cast<uint16_t>(msg.width));
        return Reply([](KytNngMessage* r) { return KytSystemHostReply_WriteOk(r); });
    default: { // GetCaptureSurfaceId
        const uint16_t id = KytSystem_GetCaptureSurfaceId(system);
        return Reply([&](KytNngMessage* r) { return KytSystemHostReply_WriteSurfaceId(r, id); });
    }
    }
}

void OnGraphicsPipeDisconnected(KytNngConnectionContext*, void* context)
{
    // The sharer went away: the platform releases capture and codec state and sets itself up again at the next
    // capture, so that a later sharer is served as the first was.
    KytSystem_Uninit(static_cast<KytSystemHostServer*>(context)->system);
}

// Listens on one channel; on success the channel replaces (and frees) the one held before.
int ListenChannel(KytSystemHostServer* server, IpcObject kind, std::atomic<KytNngChannel*>& slot,
                  KytNngChannelNotificationFn onNotification, KytNngChannelRequestFn onRequest,
                  KytNngChannelPipeFn onDisconnected)
{
    KytIpcName* name = KytIpc_GetObjectName(static_cast<uint32_t>(kind));
    if (!name)
        return -1;
    // The URL is built from the name's string, so the name is freed only afterwards.
    auto url = nng_channel::format_url(server->inProcess ? KYT_NNG_TRANSPORT_INPROC : KYT_NNG_TRANSPORT_IPC,
                                       KytIpc_GetObjectNameString(name));
    KytIpc_FreeObjectName(name);
    if (!url)
        return -1;
    KytNngSocket* socket = KytNngSocket_ListenEx(url.value().c_str(), KYT_NNG_PROTOCOL_PAIR, false);
    if (!socket) {
        KYT_LOG_E(TAG, "cannot listen on %s", url.value().c_str());
        return -1;
    }
    KytNngChannel* channel = KytNngChannel_New(socket);
    // From here on the channel owns the socket: it is freed directly only when no channel could be
    // made, and later failures free the channel alone.
    if (!channel) {
        KytNngSocket_Free(socket);
        return -1;
    }
    // Callbacks are registered before the channel starts, so the first message already finds its
    // handler.
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_NOTIFICATION, onNotification, server);
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_REQUEST, onRequest, server);
    if (onDisconnected)
        KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_PIPE_DISCONNECTED, onDisconnected, server);
    if (KytNngChannel_Start(channel) != 1) {
        KYT_LOG_E(TAG, "cannot start the channel on %s", url.value().c_str());
        KytNngChannel_Free(channel);
        return -1;
    }
    // The new channel is published only once it runs. A failure before this point leaves the slot,
    // and any channel in it, as it was.
    KytNngChannel* previous = slot.exchange(channel);
    if (previous) {
        WaitIdle(server, false); // no report still sends on the old channel
        KytNngChannel_Free(previous);
    }
    return 1;
}

// Does not free the system on failure, even with owns set; that stays with the caller.
KytSystemHostServer* NewServer(KytSystem* system, bool owns, bool inProcess)
{
    auto* server = new (std::nothrow) KytSystemHostServer;
    if (!server)
        return nullptr;
    server->system = system;
    server->ownsSystem = owns;
    server->inProcess = inProcess;
    return server;
}

} // namespace

// Creates a server with its own platform system. If the server cannot be allocated, the system is
// freed here, since no server exists to do it.
KytSystemHostServer* KytSystemHostServer_New(bool inProcess)
{
    KytSystem* system = KytPlatform_SystemNew(nullptr);
    if (!system) {
        KYT_LOG_E(TAG, "no desktop platform object");
        return nullptr;
    }
    KytSystem_Init(system); // its answer is not consulted: the platform sets itself up again when it captures
    KytSystemHostServer* server = NewServer(system, true, inProcess);
    if (!server)
        KytSystem_Free(system);
    return server;
}

// Uses the caller's system, which is initialised here but not freed by the server, so it has to
// outlive it. On failure it still belongs to the caller.
KytSystemHostServer* KytSystemHostServer_NewWithSystem(KytSystem* system, bool inProcess)
{
    if (!system)
        return nullptr;
    KytSystem_Init(system);
    return NewServer(system, false, inProcess);
}

int KytSystemHostServer_Listen(KytSystemHostServer* server)
{
    if (!server)
        return -1;
    // Created once and kept over repeated calls. If creation leaves it null, listening goes on
    // without a damage notice and the next call tries again.
    if (!server->damage.load()) {
        if (KytIpcName* name = KytIpc_GetObjectName(static_cast<uint32_t>(IpcObject::ControlSystemGfx))) {
            const std::string event = KytSystemHost_DamageEventName(KytIpc_GetObjectNameString(name));
            KytIpc_FreeObjectName(name);
            server->damage = KytNamedEvent_Create(event.c_str(), false);
        }
    }
    // Done after the event exists, so the first damage report can set it. Reports sent before the
    // channels below are up fail with -1.
    RegisterReports(server, true);
    // The control channel's sends do not wait for a sharer (see SendReport); its replies to requests, like every
    // send on the graphics channel, wait for the pipe rather than being dropped while it is busy.
    if (ListenChannel(server, IpcObject::ControlSystem, server->control, &OnControlNotification, &OnControlRequest,
                      nullptr) != 1)
        return -1;
    if (ListenChannel(server, IpcObject::ControlSystemGfx, server->graphics, &OnGraphicsNotification,
                      &OnGraphicsRequest, &OnGraphicsPipeDisconnected) != 1)
        return -1;
    return 1;
}

// Takes the server down in dependency order: stop the channels, detach the callbacks, close the
// gate and wait, then free what the reports used. Must not be called from a report callback, which
// would wait for itself.
void KytSystemHostServer_Free(KytSystemHostServer* server)
{
    if (!server)
        return;
    // Stopped but not freed yet: a report already in the gate may still hold this pointer.
    if (KytNngChannel* control = server->control.load())
        KytNngChannel_Stop(control);
    if (KytNngChannel* graphics = server->graphics.load())
        KytNngChannel_Stop(graphics);
    RegisterReports(server, false);
    WaitIdle(server, true); // reports raised before the callbacks were detached have returned
    KytNngChannel_Free(server->control.exchange(nullptr));
    KytNngChannel_Free(server->graphics.exchange(nullptr));
    KytNamedEvent_Free(server->damage.exchange(nullptr));
    // Comes after the channels are freed, because their handlers call into the system with the
    // server as context.
    if (server->ownsSystem)
        KytSystem_Free(server->system);
    delete server;
}

// Enters New, Listen and Free into the table under fixed names. The casts erase the signatures, so
// a caller has to cast each entry back to its real function type before calling it.
bool KytSystemHostServer_RegisterPlatformEntries(KytPlatformTable* table)
{
    bool ok = KytPlatform_SetEntry(table, "KytSystemHostServerNew",
                                   reinterpret_cast<KytPlatformFn>(&KytSystemHostServer_New));
    // The call stands left of && so that it runs even after an earlier failure. If only the first
    // entry fails, the other two are still set and the result is false.
    ok = KytPlatform_SetEntry(table, "KytSystemHostServerListen",
                              reinterpret_cast<KytPlatformFn>(&KytSystemHostServer_Listen)) &&
         ok;
    ok = KytPlatform_SetEntry(table, "KytSystemHostServerFree",
                              reinterpret_cast<KytPlatformFn>(&KytSystemHostServer_Free)) &&
         ok;
    return ok;
}
