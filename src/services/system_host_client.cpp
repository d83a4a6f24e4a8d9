/*
 * Talks to the system host over two message channels, one for control and input, the other for
 * surfaces and graphics. Connecting dials control, then graphics, then opens the damage notice.
 * Outgoing calls build a SystemHostMsg and pass it to Notify, which sends one way, or to Request,
 * which blocks for a reply that the calling method checks. Incoming notifications reach one
 * handler per channel, which decodes them and calls the sink with the owner pointer. The client
 * struct is the shared state and has no lock, so the sink belongs in place before connecting, and
 * no other call may overlap KytSystemHostClient_Free.
 */
#include "services/system_host_client.h"
#include "services/named_event.h"

#include "rtc/nng_channel.h"
#include "services/ipc_channel.h"
#include "services/ipc_names.h"
#include "services/system_host_msg.h"
#include "utils/log.h"

#include <chrono>
#include <cstring>
#include <new>

// Both channel slots are null until a connect succeeds for them, and Channel turns a null slot
// into a logged failure.
struct KytSystemHostClient {
    KytNngChannel* control = nullptr;
    KytNngChannel* graphics = nullptr;
    // Handed back to the sink as its first argument; not owned, so it is not freed with the
    // client.
    KytSharer* owner = nullptr;
    // Chooses the transport in ConnectChannel: in-process or between processes.
    bool inProcess = false;
    KytSystemHostClientSink sink{};
    KytNamedEvent* damage = nullptr; // the system host's damage notice, opened with the graphics channel
};

namespace {

constexpr const char* TAG = "KytSystemHostClient";
// How long a notification waits for a busy system host to take it.
constexpr std::chrono::seconds NOTIFY_PATIENCE{5};

using M = SystemHostMessage;

// The channel an operation needs, or NULL after logging that it was called without one. The system host may go
// away at any time: the operation then fails with its error result and the process carries on.
KytNngChannel* Channel(KytSystemHostClient* client, bool graphics, const char* operation)
{
    // A null client takes the same path as an unconnected one, so the public methods built on
    // Notify and Request need no null check of their own.
    KytNngChannel* channel = client ? (graphics ? client->graphics : client->control) : nullptr;
    if (!channel)
        KYT_LOG_E(TAG, "%s called on disconnected channel", operation);
    return channel;
}

// One-way send that can block its caller while the host is busy. It returns nothing, so the caller
// is not told of a loss. The same message is offered again until the channel takes it with a
// result of 1; until then it still belongs to this function.
void Notify(KytSystemHostClient* client, bool graphics, const char* operation, const SystemHostMsg& msg)
{
    KytNngChannel* channel = Channel(client, graphics, operation);
    if (!channel)
        return;
    KytNngMessage* message = KytSystemHostMsg_New(&msg);
    if (!message)
        return;
    // A host busy with its display lets its queue fill and the send time out: input is not thrown away for that
    // (a typed key would be missing), it waits for room while the host is there, up to a bound.
    const auto giveUp = std::chrono::steady_clock::now() + NOTIFY_PATIENCE;
    // The deadline is checked between attempts, not during one, so a message gets at least one try
    // and the wait can run past the bound. If a send took 2 s to time out, attempts would end at
    // 2, 4 and 6 s and the message would be given up at 6 s, not at 5.
    while (KytNngChannel_SendNotification(channel, message) != 1) {
        if (!KytNngChannel_IsConnected(channel) || std::chrono::steady_clock::now() >= giveUp) {
            KYT_LOG_W(TAG, "%s lost: the system host did not take it", operation);
            KytNngMessage_Free(message);
            return;
        }
    }
}

// Sends the request and waits for the reply for the channel's own time-out: 1 with the reply, -1 on failure.
int Request(KytSystemHostClient* client, bool graphics, const char* operation, const SystemHostMsg& msg,
            KytNngMessage** reply)
{
    // Callers must not free anything when this function fails: on -1 no reply is handed over.
    KytNngChannel* channel = Channel(client, graphics, operation);
    if (!channel)
        return -1;
    KytNngMessage* request = KytSystemHostMsg_New(&msg);
    if (!request)
        return -1;
    *reply = nullptr;
    const int rv =
        KytNngChannel_SendRequestWithTimeout(channel, request, reply, KytNngChannel_GetRequestTimeout(channel));
    if (rv == 1)
        return 1;
    // With 0 the request did go out and is no longer ours; freeing it in that case as well would
    // free it twice.
    if (rv < 0)
        KytNngMessage_Free(request); // not sent: still ours
    KYT_LOG_E(TAG, "%s failed: %s", operation, rv == 0 ? "no reply in time" : "the request was not sent");
    return -1;
}

// Starts a message with its code set and the other fields value-initialised; the public methods
// then fill in just the fields that belong to their code.
SystemHostMsg Code(M code)
{
    SystemHostMsg msg{};
    msg.code = static_cast<uint32_t>(code);
    return msg;
}

// Shared by both handlers for codes they do not dispatch. A control code arriving on the graphics
// channel ends here too, because each handler knows its own codes alone.
void Unhandled(uint32_t code)
{
    KYT_LOG_E(TAG, "Unhandled message type, discarding: %s", KytSystemHostMsg_GetName(code));
}

// Runs for notifications on the control channel; context is the client given at registration. The
// message is read here and not freed.
void OnControlNotification(KytNngMessage* message, void* context)
{
    auto* client = static_cast<KytSystemHostClient*>(context);
    const uint8_t* data = KytNngMessage_GetData(message);
    const uint32_t length = KytNngMessage_GetLength(message);
    uint32_t code = 0;
    // A message without a readable code is dropped with no log line. So is a known code whose body
    // does not decode, or whose sink function is null.
    if (KytSystemHostMsg_ReadCode(data, length, &code) != 1)
        return;
    const KytSystemHostClientSink& sink = client->sink;
    SystemHostMsg msg{};
    switch (static_cast<M>(code)) {
    case M::MouseState:
        if (KytSystemHostMsg_Decode(data, length, &msg) == 1 && sink.OnMouseState)
            sink.OnMouseState(client->owner, msg.mouseState);
        break;
    case M::MousePosition:
        // The coordinates are reinterpreted as signed: a field holding 0xFFFF reaches the sink as
        // -1, not 65535.
        if (KytSystemHostMsg_Decode(data, length, &msg) == 1 && sink.OnMousePosition)
            sink.OnMousePosition(client->owner, msg.flags, static_cast<int16_t>(msg.x), static_cast<int16_t>(msg.y));
        break;
    case M::MouseCursor:
        if (KytSystemHostMsg_Decode(data, length, &msg) == 1 && sink.OnMouseCursor)
            sink.OnMouseCursor(client->owner, &msg.cursor);
        break;
    default:
        Unhandled(code);
        break;
    }
}

// Graphics-channel counterpart of OnControlNotification, with the same context and the same silent
// drop of undecodable messages.
void OnGraphicsNotification(KytNngMessage* message, void* context)
{
    auto* client = static_cast<KytSystemHostClient*>(context);
    const uint8_t* data = KytNngMessage_GetData(message);
    const uint32_t length = KytNngMessage_GetLength(message);
    uint32_t code = 0;
    if (KytSystemHostMsg_ReadCode(data, length, &code) != 1)
        return;
    // A reference to the client's own table, not a copy, so a sink replaced while a handler runs
    // would be seen halfway through.
    const KytSystemHostClientSink& sink = client->sink;
    SystemHostMsg msg{};
    switch (static_cast<M>(code)) {
    case M::SurfaceChange:
        if (KytSystemHostMsg_Decode(data, length, &msg) == 1 && sink.OnSurfaceChange)
            sink.OnSurfaceChange(client->owner, &msg.surfaceChange);
        break;
    case M::DisplayChange:
        // The body is decoded merely to check it: the sink function receives the owner and nothing
        // from the message.
        if (KytSystemHostMsg_Decode(data, length, &msg) == 1 && sink.ReadyForSurfaceUpdate)
            sink.ReadyForSurfaceUpdate(client->owner);
        break;
    default:
        Unhandled(code);
        break;
    }
}

// Dials one channel; on success it replaces (and frees) the one held before. -1 leaves the slot as it was.
int ConnectChannel(KytSystemHostClient* client, IpcObject kind, const char* owner, KytNngChannel** slot,
                   KytNngChannelNotificationFn handler)
{
    // The owner here is a text that selects the host's object names, unrelated to the client's
    // owner pointer.
    KytIpcName* name = owner ? KytIpc_GetObjectNameForOwner(static_cast<uint32_t>(kind), owner)
                             : KytIpc_GetObjectName(static_cast<uint32_t>(kind));
    if (!name)
        return -1;
    auto url = nng_channel::format_url(client->inProcess ? KYT_NNG_TRANSPORT_INPROC : KYT_NNG_TRANSPORT_IPC,
                                       KytIpc_GetObjectNameString(name));
    // Freed before the result is checked, so the success and failure paths both release the name.
    KytIpc_FreeObjectName(name);
    if (!url)
        return -1;
    KytNngSocket* socket = KytNngSocket_ConnectEx(url.value().c_str(), KYT_NNG_PROTOCOL_PAIR);
    if (!socket) {
        KYT_LOG_E(TAG, "cannot create a socket for %s", url.value().c_str());
        return -1;
    }
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel) {
        // Without a channel the socket is still ours to free. Once the channel exists, the failure
        // path below frees the channel alone.
        KytNngSocket_Free(socket);
        return -1;
    }
    // Registered before the start so that the handler is in place for the first notification. The
    // raw client pointer becomes the context, so the client must outlive the channel.
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_NOTIFICATION, handler, client);
    if (KytNngChannel_Start(channel) != 1) {
        KYT_LOG_E(TAG, "cannot connect to %s", url.value().c_str());
        KytNngChannel_Free(channel);
        return -1;
    }
    // The slot is switched to the started channel before the old one is freed, so it does not
    // point at a freed channel in between.
    KytNngChannel* previous = *slot;
    *slot = channel;
    KytNngChannel_Free(previous);
    return 1;
}

// Opens the damage notice of the graphics channel's system host (kept when one is open already); without it the
// sharer paces itself by its schedule alone.
void OpenDamage(KytSystemHostClient* client, const char* owner)
{
    if (client->damage)
        return;
    // Must be the same name that ConnectChannel dials for graphics, since the event name is
    // derived from it.
    KytIpcName* name = owner ? KytIpc_GetObjectNameForOwner(static_cast<uint32_t>(IpcObject::ControlSystemGfx), owner)
                             : KytIpc_GetObjectName(static_cast<uint32_t>(IpcObject::ControlSystemGfx));
    if (!name)
        return;
    const std::string event = KytSystemHost_DamageEventName(KytIpc_GetObjectNameString(name));
    KytIpc_FreeObjectName(name);
    client->damage = KytNamedEvent_Create(event.c_str(), false);
    // Not an error for the connect: ConnectBoth still returns 1, and
    // KytSystemHostClient_GetDamageEvent then gives null.
    if (!client->damage)
        KYT_LOG_W(TAG, "no damage notice (%s): updates follow the frame schedule only", event.c_str());
}

// Both channels are needed for success. The order matters on failure: if control fails, graphics
// is not tried and the damage notice is not opened.
int ConnectBoth(KytSystemHostClient* client, const char* owner)
{
    if (!client)
        return -1;
    if (ConnectChannel(client, IpcObject::ControlSystem, owner, &client->control, &OnControlNotification) != 1)
        return -1;
    // If this fails, the control channel just dialled stays in its slot; a later connect replaces
    // it, or KytSystemHostClient_Free releases it.
    if (ConnectChannel(client, IpcObject::ControlSystemGfx, owner, &client->graphics, &OnGraphicsNotification) != 1)
        return -1;
    OpenDamage(client, owner);
    return 1;
}

} // namespace

// Opens no channel. Allocation failure gives null, not an exception.
KytSystemHostClient* KytSystemHostClient_New(KytSharer* owner, bool inProcess)
{
    auto* client = new (std::nothrow) KytSystemHostClient;
    if (!client)
        return nullptr;
    client->owner = owner;
    client->inProcess = inProcess;
    return client;
}

// The table is copied, so the caller's struct need not outlive the call. A null sink clears the
// functions, after which decoded notifications go nowhere.
void KytSystemHostClient_SetSink(KytSystemHostClient* client, const KytSystemHostClientSink* sink)
{
    if (client)
        client->sink = sink ? *sink : KytSystemHostClientSink{};
}

// Uses the object names without an owner. Calling it again dials new channels, each replacing its
// predecessor only once it has started.
int KytSystemHostClient_Connect(KytSystemHostClient* client)
{
    return ConnectBoth(client, nullptr);
}

int KytSystemHostClient_ConnectForOwner(KytSystemHostClient* client, const char* owner)
{
    // A null owner is refused here, because ConnectBoth would take it to mean the names without an
    // owner and reach a different host.
    if (!owner || !nng_channel::is_valid_utf8(owner, std::strlen(owner)))
        return -1;
    return ConnectBoth(client, owner);
}

// The channels go first: their handlers hold the client pointer, so deleting the client before
// they are stopped would leave them a dangling context.
void KytSystemHostClient_Free(KytSystemHostClient* client)
{
    if (!client)
        return;
    if (client->control) {
        KytNngChannel_Stop(client->control);
        KytNngChannel_Free(client->control);
    }
    if (client->graphics) {
        KytNngChannel_Stop(client->graphics);
        KytNngChannel_Free(client->graphics);
    }
    KytNamedEvent_Free(client->damage);
    delete client;
}

// Null when no damage notice could be opened, so callers must check. The event is tied to the
// client's named event and must not be used after KytSystemHostClient_Free.
kyt_event KytSystemHostClient_GetDamageEvent(KytSystemHostClient* client)
{
    return client && client->damage ? KytNamedEvent_GetEvent(client->damage) : nullptr;
}

void KytSystemHostClient_ResetDamage(KytSystemHostClient* client)
{
    if (client && client->damage)
        KytNamedEvent_Reset(client->damage);
}

// True only while both channels are up; one lost channel is enough for false.
bool KytSystemHostClient_IsConnected(KytSystemHostClient* client)
{
    return client && client->control && client->graphics && KytNngChannel_IsConnected(client->control) &&
           KytNngChannel_IsConnected(client->graphics);
}

int KytSystemHostClient_EnumSurfaces(KytSystemHostClient* client, SurfaceDescriptor* surfaces, uint16_t capacity)
{
    KytNngMessage* reply = nullptr;
    // A null array is refused before anything is sent.
    if (!surfaces || Request(client, true, "enum_surfaces", Code(M::EnumSurfaces), &reply) != 1)
        return -1;
    const int count = KytSystemHostReply_ReadEnumSurfaces(KytNngMessage_GetData(reply), KytNngMessage_GetLength(reply),
                                                          surfaces, capacity);
    // Freed only after the descriptors were read into the caller's array, since the reader works
    // on the reply's own bytes.
    KytNngMessage_Free(reply);
    return count;
}

// The struct goes both ways: its present content travels in the request, and the host's answer
// replaces it.
bool KytSystemHostClient_GetSystemInfo(KytSystemHostClient* client, KytSystemInfo* info)
{
    if (!info)
        return false;
    SystemHostMsg msg = Code(M::GetSystemInfo);
    msg.systemInfo = *info;
    KytNngMessage* reply = nullptr;
    if (Request(client, false, "get_system_info", msg, &reply) != 1)
        return false;
    // Read into a local first, so a reply that does not parse leaves the caller's struct as it
    // was.
    KytSystemInfo filled{};
    const int rv =
        KytSystemHostReply_ReadSystemInfo(KytNngMessage_GetData(reply), KytNngMessage_GetLength(reply), &filled);
    KytNngMessage_Free(reply);
    if (rv != 1)
        return false;
    *info = filled;
    return true;
}

void KytSystemHostClient_MouseEvent(KytSystemHostClient* client, uint8_t flags, uint16_t x, uint16_t y)
{
    SystemHostMsg msg = Code(M::MouseEvent);
    msg.flags = flags;
    msg.x = x;
    msg.y = y;
    Notify(client, false, "mouse_event", msg);
}

void KytSystemHostClient_ScrollEvent(KytSystemHostClient* client, uint8_t flags, int16_t horizontal, int16_t vertical)
{
    SystemHostMsg msg = Code(M::ScrollEvent);
    msg.flags = flags;
    msg.horizontal = horizontal;
    msg.vertical = vertical;
    Notify(client, false, "scroll_event", msg);
}

void KytSystemHostClient_KeyboardEvent(KytSystemHostClient* client, uint8_t flags, uint16_t keyCode)
{
    SystemHostMsg msg = Code(M::KeyboardEvent);
    msg.flags = flags;
    msg.keyCode = keyCode;
    Notify(client, false, "keyboard_event", msg);
}

// Reads exactly four bytes whatever they hold and looks for no terminator, so a shorter character
// must come in a buffer filled up to four.
void KytSystemHostClient_UnicodeEvent(KytSystemHostClient* client, uint8_t flags, const uint8_t* data)
{
    if (!data)
        return;
    SystemHostMsg msg = Code(M::UnicodeEvent);
    msg.flags = flags;
    for (int i = 0; i < 4; ++i)
        msg.unicode[i] = data[i];
    Notify(client, false, "unicode_event", msg);
}

void KytSystemHostClient_ToggleEvent(KytSystemHostClient* client, uint8_t flags, uint16_t states)
{
    SystemHostMsg msg = Code(M::ToggleEvent);
    msg.flags = flags;
    msg.states = states;
    Notify(client, false, "toggle_event", msg);
}

void KytSystemHostClient_ActionEvent(KytSystemHostClient* client, uint8_t flags, uint16_t action)
{
    SystemHostMsg msg = Code(M::ActionEvent);
    msg.flags = flags;
    msg.action = action;
    Notify(client, false, "action_event", msg);
}

void KytSystemHostClient_SetSurfaceId(KytSystemHostClient* client, uint16_t id)
{
    SystemHostMsg msg = Code(M::SetSurfaceId);
    msg.surfaceId = id;
    Notify(client, true, "set_surface_id", msg);
}

void KytSystemHostClient_SetCaptureSurfaceId(KytSystemHostClient* client, uint16_t id)
{
    SystemHostMsg msg = Code(M::SetCaptureSurfaceId);
    msg.surfaceId = id;
    Notify(client, true, "set_capture_surface_id", msg);
}

// On 1 the caller owns the reply and must free it. On -1 the caller's pointer is left untouched,
// so it should not be read unless it was initialised.
int KytSystemHostClient_GetGraphicsUpdate(KytSystemHostClient* client, KytNngMessage** reply)
{
    if (!reply)
        return -1;
    KytNngMessage* received = nullptr;
    if (Request(client, true, "get_graphics_update", Code(M::GetGraphicsUpdate), &received) != 1)
        return -1;
    if (KytSystemHostReply_CheckGraphicsUpdate(KytNngMessage_GetData(received), KytNngMessage_GetLength(received)) !=
        1) {
        // A reply that fails the check is freed here, as the caller does not get to see it.
        KytNngMessage_Free(received);
        return -1;
    }
    *reply = received; // not copied: the caller writes its bytes from offset 8
    return 1;
}

// False also covers a missing channel, a time-out and an unreadable reply, so it does not prove
// that the host lacks the codec.
bool KytSystemHostClient_IsCodecSupported(KytSystemHostClient* client, uint16_t codecId)
{
    SystemHostMsg msg = Code(M::IsCodecSupported);
    msg.codecId = codecId;
    KytNngMessage* reply = nullptr;
    if (Request(client, false, "is_codec_supported", msg, &reply) != 1)
        return false;
    const int rv = KytSystemHostReply_ReadCodecSupported(KytNngMessage_GetData(reply), KytNngMessage_GetLength(reply));
    KytNngMessage_Free(reply);
    return rv == 1;
}

void KytSystemHostClient_SetCodecQualityMode(KytSystemHostClient* client, uint32_t mode)
{
    SystemHostMsg msg = Code(M::SetCodecQualityMode);
    msg.qualityMode = mode;
    Notify(client, false, "set_codec_quality_mode", msg);
}

// Sent as a request, unlike the other codec setters, so the caller learns whether the host
// confirmed the definition.
bool KytSystemHostClient_SetCodecDef(KytSystemHostClient* client, const KytCodecDef* def)
{
    if (!def)
        return false;
    SystemHostMsg msg = Code(M::SetCodecDef);
    msg.codecDef = *def;
    KytNngMessage* reply = nullptr;
    if (Request(client, false, "set_codec_def", msg, &reply) != 1)
        return false;
    const int rv = KytSystemHostReply_ReadCodecDef(KytNngMessage_GetData(reply), KytNngMessage_GetLength(reply));
    KytNngMessage_Free(reply);
    return rv == 1;
}

// Height comes before width in the parameters: a 1920 by 1080 surface is passed as (1080, 1920).
bool KytSystemHostClient_SetSurfaceDimensions(KytSystemHostClient* client, uint32_t height, uint32_t width)
{
    SystemHostMsg msg = Code(M::SetSurfaceDimensions);
    msg.width = width;
    msg.height = height;
    KytNngMessage* reply = nullptr;
    if (Request(client, true, "set_surface_dimensions", msg, &reply) != 1)
        return false;
    const int rv = KytSystemHostReply_ReadOk(KytNngMessage_GetData(reply), KytNngMessage_GetLength(reply));
    KytNngMessage_Free(reply);
    return rv == 1;
}

void KytSystemHostClient_SetCodecId(KytSystemHostClient* client, uint16_t codecId)
{
    SystemHostMsg msg = Code(M::SetCodecId);
    msg.codecId = codecId;
    Notify(client, false, "set_codec_id", msg);
}

void KytSystemHostClient_SetPerformanceFlags(KytSystemHostClient* client, uint32_t flags)
{
    SystemHostMsg msg = Code(M::SetPerformanceFlags);
    msg.performanceFlags = flags;
    Notify(client, false, "set_performance_flags", msg);
}

// Returns -1 when no reply came; otherwise the reader's result is passed on unchanged.
int KytSystemHostClient_GetCaptureSurfaceId(KytSystemHostClient* client)
{
    KytNngMessage* reply = nullptr;
    if (Request(client, true, "get_capture_surface_id", Code(M::GetCaptureSurfaceId), &reply) != 1)
        return -1;
    const int id = KytSystemHostReply_ReadSurfaceId(KytNngMessage_GetData(reply), KytNngMessage_GetLength(reply));
    KytNngMessage_Free(reply);
    return id;
}

// Carries no fields beyond its code and goes out on the graphics channel. It is the outgoing
// message, distinct from the sink function of the same name that DisplayChange triggers.
void KytSystemHostClient_ReadyForSurfaceUpdate(KytSystemHostClient* client)
{
    Notify(client, true, "ready_for_surface_update", Code(M::ReadyForSurfaceUpdate));
}
