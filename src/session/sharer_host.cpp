// The sharer's link to the system host: attaching and the server-side channel manager, the capabilities it offers
// and applies, the paced graphics updates and the viewer's input on their way to the system host.
//
// Pacing of the graphics updates (the send thread): a fetch from the system host captures and encodes one frame, so
// it is made only when the frame can go out at once and when it may go out:
//  - on the frame schedule (1000 / frame rate ms), or at once on a damage notice of the system host while the
//    sharer is idle (its last update began more than one frame period ago): a change on a quiet screen is sent when
//    it happens instead of at the next tick;
//  - never two updates less than one frame period apart, whatever started them;
//  - only once the transport's unsent bytes are at most KYT_SHARER_SEND_LOW_WATER: while a slow viewer or link
//    holds the previous frames, the loop waits (woken by the socket's room, in bounded slices that watch the stop
//    event, no lock held) and then captures a fresh frame, so the viewer gets fewer, newer frames and the latency
//    stays bounded instead of growing with the socket buffers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "channel/manager.h"
#include "codec/codec.h"
#include "core/capabilities.h"
#include "core/input.h"
#include "core/settings.h"
#include "rtc/nng_socket.h"
#include "rtc/transport.h"
#include "services/system_host_client.h"
#include "session/sharer.h"
#include "session/sharer_internal.h"
#include "session/sharing.h"
#include "utils/env.h"
#include "utils/event.h"
#include "utils/log.h"
#include "utils/timer.h"

namespace {

constexpr const char* TAG = KYT_SHARER_TAG;
constexpr uint32_t GRAPHICS_HEAD_SIZE = 8;   // the system host's reply head: {id, kind}
constexpr int32_t GRAPHICS_KIND_NOTHING = 1; // nothing new to send
const uint16_t OFFERED_ACTIONS[] = {KYT_INPUT_ACTION_CTRL_X,     KYT_INPUT_ACTION_CTRL_C, KYT_INPUT_ACTION_CTRL_V,
                                    KYT_INPUT_ACTION_CTRL_ALT_V, KYT_INPUT_ACTION_CTRL_A, KYT_INPUT_ACTION_CTRL_Z,
                                    KYT_INPUT_ACTION_CTRL_Y};

// The address of the shared core, which the session-wide KytShared functions take. It points into
// the sharer itself, so it is valid exactly as long as the sharer is.
KytShared* Shared(KytSharer* sharer)
{
    return &sharer->shared;
}

// ---- The system host's reports ----

int SinkMouseState(KytSharer* owner, uint8_t state)
{
    return KytSharer_OnMouseState(owner, state);
}

int SinkMousePosition(KytSharer* owner, uint8_t flags, int16_t x, int16_t y)
{
    return KytSharer_OnMousePosition(owner, flags, x, y);
}

int SinkMouseCursor(KytSharer* owner, const KytMouseCursorDef* cursor)
{
    return KytSharer_OnMouseCursor(owner, cursor);
}

int SinkSurfaceChange(KytSharer* owner, const SurfaceChangeMessage* message)
{
    return KytSharer_OnSurfaceChange(owner, message);
}

int SinkReadyForSurfaceUpdate(KytSharer* owner)
{
    return KytSharer_ReadyForSurfaceUpdate(owner);
}

// The entries are matched by position, so their order must follow the members of
// KytSystemHostClientSink. The table lives for the whole program, so its address can be handed to
// each client without any question of ownership.
const KytSystemHostClientSink SHARER_SINK{SinkMouseState, SinkMousePosition, SinkMouseCursor, SinkSurfaceChange,
                                          SinkReadyForSurfaceUpdate};

// Stands between the channel manager and the owner's handler. The handler is looked up at each
// change, so one registered again later takes effect without touching the manager.
// KytSharer_CreateChannelManager installs this function only if a handler exists at that time.
void ForwardStateChange(void* context, const char* name, int32_t state)
{
    auto* sharer = static_cast<KytSharer*>(context);
    KytCallback_Notify<KytChannelManagerStateFn>(KytSharer_Callback(sharer, KYT_SHARER_CB_CHANNEL_STATE_CHANGE), name,
                                                 state);
}

// The frame period in whole milliseconds: 30 frames give 33, 24 give 41, 1 gives 1000. The clamp
// rules out a division by zero. The rate is read afresh on each call because
// KytSharer_RecvCapabilities can change it while the send loop runs.
uint32_t FrameInterval(KytSharer* sharer)
{
    const uint32_t rate =
        std::clamp<uint32_t>(sharer->frameRate.load(), KYT_SHARER_FRAME_RATE_MIN, KYT_SHARER_FRAME_RATE);
    return 1000 / rate;
}

} // namespace

// ---- Surface selection ----

// The viewer chose a surface: taken only when the sharer lets it select and the id is one of the surfaces the
// system host enumerated.
int KytSharer_OnSelectRequest(void* context, KytSurfaceManager* manager, const KytProtoSurfaceMsg* msg)
{
    auto* sharer = static_cast<KytSharer*>(context);
    if (!sharer || !msg)
        return -1;
    // A refusal returns 1, not -1: the message counts as handled and the current surface stays.
    // Only a missing sharer or message is reported as an error.
    if (!KytSurfaceManager_IsSelectEnabled(manager)) {
        KYT_LOG_W(TAG, "surface %u selected while selection is not enabled; refused", msg->surfaceId);
        return 1;
    }
    // The id is compared with the descriptors' own index fields, not with their positions in the
    // list. That list is the one last stored by KytSharer_SendCapabilities or
    // KytSharer_OnSurfaceChange.
    bool known = false;
    const uint16_t count = KytSurfaceManager_GetSurfaceCount(manager);
    for (int i = 0; i < count && !known; ++i)
        if (const SurfaceDescriptor* d = KytSurfaceManager_GetSurface(manager, i))
            known = d->index == msg->surfaceId;
    if (!known) {
        KYT_LOG_W(TAG, "surface %u is not one of the %u surfaces; refused", msg->surfaceId, count);
        return 1;
    }
    return KytSharer_SetSurfaceId(sharer, msg->surfaceId);
}

// ---- Attaching ----

int KytSharer_Attach(KytSharer* sharer)
{
    return KytSharer_AttachToOwner(sharer, nullptr);
}

// Builds the two halves of an attachment, the system-host client and the channel manager, each
// only when it is absent. A repeated call therefore completes an attach whose channel step failed,
// reusing the client that is already connected. The owner's start handler runs on every call,
// before either half is looked at. A null owner selects the plain variants of the connect and
// manager calls.
int KytSharer_AttachToOwner(KytSharer* sharer, const char* owner)
{
    if (!sharer)
        return -1;
    const KytCallback start = KytSharer_Callback(sharer, KYT_SHARER_CB_START_SYSTEM_HOST);
    if (start.function && KytCallback_Call<KytSharerStartSystemHostFn>(start, -1, sharer, owner) < 0)
        return -1;
    if (!sharer->systemHost) {
        KYT_LOG_D(TAG, "Starting system host...");
        KytSystemHostClient* client = KytSystemHostClient_New(sharer, !sharer->unattended);
        if (!client)
            return -1;
        // The sink is set before connecting, so that a report arriving as soon as the connection
        // stands already has a receiver.
        KytSystemHostClient_SetSink(client, &SHARER_SINK);
        const int connected =
            owner ? KytSystemHostClient_ConnectForOwner(client, owner) : KytSystemHostClient_Connect(client);
        KYT_LOG_D(TAG, "System host started...");
        // The client is stored in the sharer only after it has connected. A failed one is freed
        // here and is never seen by KytSharer_IsAttached or the send loop.
        if (connected != 1) {
            KYT_LOG_E(TAG, "Failed to connect to system host channel");
            KytSystemHostClient_Free(client);
            return -1;
        }
        sharer->systemHost = client;
    }
    if (!Shared(sharer)->channelManager) {
        KYT_LOG_D(TAG, "Init sharer channel...");
        if (KytSharer_CreateChannelManager(sharer, owner) < 0)
            return -1;
    }
    KYT_LOG_D(TAG, "Done sharer attach");
    return 1;
}

// Creates the server-side manager together with its channel info and wires its callbacks. It does
// nothing and returns 1 when a manager exists. Both objects are published in the shared core, and
// KytSharer_FreeChannelManager takes them out again.
int KytSharer_CreateChannelManager(KytSharer* sharer, const char* owner)
{
    if (!sharer)
        return -1;
    KytShared* shared = Shared(sharer);
    if (shared->channelManager)
        return 1;
    KytChannelManager* manager =
        owner ? KytChannelManager_NewForOwner(true, sharer->unattended, shared->accessControl, owner)
              : KytChannelManager_New(true, sharer->unattended, shared->accessControl);
    if (!manager)
        return -1;
    KytChannelInfo* info = KytChannelInfo_New(manager);
    // Nothing has been published yet, so the manager still belongs to this function and has to be
    // freed here.
    if (!info) {
        KytChannelManager_Free(manager);
        return -1;
    }
    KytChannelManager_SetChannelsStateOnOpen(manager, sharer->channelsStateOnOpen);
    KytChannelManager_RegisterCallback(manager, "Write", KytSharer_ChannelWrite, sharer);
    if (KytSharer_Callback(sharer, KYT_SHARER_CB_CHANNEL_STATE_CHANGE).function)
        KytChannelManager_RegisterCallback(manager, "OnChannelStateChange", ForwardStateChange, sharer);
    // The presence of the start handler decides for both callbacks, so that start and stop come
    // from the same side: either both from the owner, each with the context it was registered
    // with, or both defaults with the manager as context.
    const KytCallback startHost = KytSharer_Callback(sharer, KYT_SHARER_CB_START_CHANNEL_HOST);
    if (startHost.function) {
        const KytCallback stopHost = KytSharer_Callback(sharer, KYT_SHARER_CB_STOP_CHANNEL_HOST);
        KytChannelManager_RegisterCallback(manager, "StartChannelHost", KytCallback_FunctionOf(startHost),
                                           startHost.context);
        KytChannelManager_RegisterCallback(manager, "StopChannelHost", KytCallback_FunctionOf(stopHost),
                                           stopHost.context);
    } else {
        KytChannelManager_RegisterCallback(manager, "StartChannelHost", KytChannelManager_DefaultStartChannelHost,
                                           manager);
        KytChannelManager_RegisterCallback(manager, "StopChannelHost", KytChannelManager_DefaultStopChannelHost,
                                           manager);
    }
    // Stored before the load, so that a callback running from inside it already finds the manager
    // and its info through the sharer.
    shared->channelManager = manager;
    shared->channelInfo = info;
    // A failed load does not undo the creation. The manager stays in place and the result is still
    // 1; the failure is reported by closing the session with the channel subsystem status.
    if (KytChannelManager_Load(manager) <= 0) {
        KYT_LOG_E(TAG, "the channels could not be loaded");
        KytShared_Close(shared, KSTATUS_CHANNEL_SUBSYSTEM_FAILURE);
    }
    return 1;
}

// The info was made from the manager, so it goes first. Clearing both pointers makes
// KytSharer_IsAttached false and lets a later attach create a new pair.
void KytSharer_FreeChannelManager(KytSharer* sharer)
{
    KytShared* shared = Shared(sharer);
    KytChannelInfo_Free(shared->channelInfo);
    shared->channelInfo = nullptr;
    KytChannelManager_Free(shared->channelManager);
    shared->channelManager = nullptr;
}

// Ends the channel side and then asks the owner to stop the system host. The client in systemHost
// is left alone, so a later attach reuses it. When the owner's handler refuses, the result is -1,
// but the channel manager has already been freed by then.
int KytSharer_Detach(KytSharer* sharer)
{
    if (!sharer)
        return -1;
    KytSharer_FreeChannelManager(sharer);
    const KytCallback stop = KytSharer_Callback(sharer, KYT_SHARER_CB_STOP_SYSTEM_HOST);
    if (stop.function && KytCallback_Call<KytSharerStopSystemHostFn>(stop, 0, sharer) < 0)
        return -1;
    return 1;
}

bool KytSharer_IsAttached(KytSharer* sharer)
{
    return sharer && Shared(sharer)->channelManager && sharer->systemHost;
}

// The channel manager's "Write" callback, registered with the sharer as its context: what the
// channels send leaves through the same transport as the graphics updates. Once sending is blocked
// it fails without touching the transport.
int32_t KytSharer_ChannelWrite(void* context, const uint8_t* data, uint32_t length)
{
    auto* sharer = static_cast<KytSharer*>(context);
    if (!sharer || sharer->sendBlocked)
        return -1;
    return KytShared_TransportWrite(Shared(sharer), data, length);
}

// ---- Capabilities ----

int KytSharer_SendCapabilities(KytSharer* sharer)
{
    if (!sharer)
        return -1;
    KytShared* shared = Shared(sharer);
    const KytSettings* settings = shared->settings;
    KytCapsets* local = KytCapabilities_GetLocalCapsets(shared->capabilities);
    KytCapsetList* list = KytCapabilities_GetLocalList(shared->capabilities);
    // The list and the capsets are rebuilt from nothing on each call. Without this reset, a second
    // call would append the same capsets again.
    list->count = 0;
    local->transport = KytTransportCapset{};

    // Surfaces.
    KytSurfaceCapset& surface = local->surface;
    surface = KytSurfaceCapset{};
    surface.capset.flags = KYT_CAPSET_SURFACE_FLAG_LIST;
    if (KytSurfaceManager_IsSelectEnabled(shared->surfaceManager))
        surface.capset.flags |= KYT_CAPSET_SURFACE_FLAG_SELECT;
    if (KytSurfaceManager_IsMultiEnabled(shared->surfaceManager))
        surface.capset.flags |= KYT_CAPSET_SURFACE_FLAG_MULTI;
    SurfaceDescriptor surfaces[KYT_SHARER_MAX_SURFACES]{};
    const int found = KytSystemHostClient_EnumSurfaces(sharer->systemHost, surfaces, KYT_SHARER_MAX_SURFACES);
    // The enumeration can return a negative error, which becomes a count of 0 here. From this
    // point the count is within 0 to 16 and safe to use as an array bound.
    const int count = std::clamp(found, 0, KYT_SHARER_MAX_SURFACES);
    // The default found among the surfaces wins over the stored id, which is kept only when the
    // search returns a negative value. An id outside the list falls back to 0: with 2 surfaces, no
    // default and a stored id of 3, surface 0 is used. With no surfaces it is 0 too, and the size
    // below stays 0 by 0.
    const int candidate = KytSurfaceManager_GetDefaultSurfaceId(surfaces, count);
    uint16_t selected = sharer->surfaceId;
    if (candidate >= 0)
        selected = static_cast<uint16_t>(candidate);
    if (selected >= count)
        selected = 0;
    sharer->surfaceId = selected;
    uint32_t width = 0;
    uint32_t height = 0;
    if (count > 0) {
        // The flag is set in the local array before that array is copied into the capset and given
        // to the surface manager, so that both carry it.
        surfaces[selected].flags |= 0x08;
        width = static_cast<uint32_t>(surfaces[selected].logical.right - surfaces[selected].logical.left);
        height = static_cast<uint32_t>(surfaces[selected].logical.bottom - surfaces[selected].logical.top);
    }
    // The height comes before the width in this call. A refusal ends the exchange before anything
    // has been written to the viewer.
    if (!KytSystemHostClient_SetSurfaceDimensions(sharer->systemHost, height, width)) {
        KYT_LOG_W(TAG, "the system host refused the desktop size %ux%u", width, height);
        return -1;
    }
    surface.surfaces.msgType = KYT_SURFACE_MSG;
    surface.surfaces.subtype = KYT_SURFACE_LIST_REQUEST;
    surface.surfaces.width = static_cast<uint16_t>(width);
    surface.surfaces.height = static_cast<uint16_t>(height);
    surface.surfaces.count = static_cast<uint8_t>(count);
    std::copy(surfaces, surfaces + count, surface.surfaces.surfaces);
    KytSurfaceManager_SetSurfaceList(shared->surfaceManager, surfaces, count);

    // Updates.
    KytUpdateCapset& update = local->update;
    update = KytUpdateCapset{};
    // The two codecs are tested in different places: JPEG must be supported by the system host,
    // GFWX by the codec library in this process. Either or both may be missing from the offer. The
    // YCoCg-R flag is offered with JPEG unless the environment variable asks for the standard
    // form.
    if (KytSystemHostClient_IsCodecSupported(sharer->systemHost, KYT_CODEC_JPEG)) {
        const bool standard = KytEnv_GetBoolValue(KYT_CODEC_JPEG_STANDARD_ENV, false);
        update.codecs[update.codecCount++] = {KYT_CODEC_DEF_SIZE, KYT_CODEC_JPEG,
                                              standard ? 0u : KYT_CODEC_JPEG_FLAG_YCOCGR};
    }
    if (KytCodec_IsSupported(nullptr, KYT_CODEC_GFWX))
        update.codecs[update.codecCount++] = {KYT_CODEC_DEF_SIZE, KYT_CODEC_GFWX, 0};

    // Input actions, access control, mouse, system information.
    local->input = KytInputCapset{};
    for (uint16_t action : OFFERED_ACTIONS)
        KytInputActionList_Add(&local->input.actions, action, 0);
    // This action is offered only in unattended mode; the others above are offered in both modes.
    if (sharer->unattended)
        KytInputActionList_Add(&local->input.actions, KYT_INPUT_ACTION_SECURE_ATTENTION, 0);
    local->mouse = KytMouseCapset{};
    local->mouse.capset.flags = KYT_CAPSET_MOUSE_FLAGS;
    local->mouse.mouse = KYT_CAPSET_MOUSE_VALUE;
    local->access = KytAccessCapset{};
    // The order of this array is part of the protocol: position i becomes access kind i + 1 in the
    // loop below. Viewing is kind 1, clipboard kind 3 and chat kind 6. A new setting has to be
    // added at the end, together with the loop's limit.
    const uint32_t access[] = {
        KytSettings_GetAccessControlViewing(settings),   KytSettings_GetAccessControlInteract(settings),
        KytSettings_GetAccessControlClipboard(settings), KytSettings_GetAccessControlFileTransfer(settings),
        KytSettings_GetAccessControlExec(settings),      KytSettings_GetAccessControlChat(settings)};
    for (uint16_t kind = 1; kind <= 6; ++kind)
        local->access.list.entries[local->access.list.count++] = {kind, static_cast<uint8_t>(access[kind - 1]), 0};
    local->system = KytSystemCapset{};
    local->system.info.type = 1;
    // The data flag is set only when the system host filled in the record, so a capset without it
    // tells the viewer not to rely on the contents.
    if (KytSystemHostClient_GetSystemInfo(sharer->systemHost, &local->system.info))
        local->system.capset.flags |= KYT_CAPSET_FLAG_DATA;

    KytCapsetList_Add(list, &local->transport.capset, KYT_CAPSET_TRANSPORT);
    KytCapsetList_Add(list, &local->surface.capset, KYT_CAPSET_SURFACE);
    KytCapsetList_Add(list, &local->update.capset, KYT_CAPSET_UPDATE);
    KytCapsetList_Add(list, &local->input.capset, KYT_CAPSET_INPUT);
    KytCapsetList_Add(list, &local->mouse.capset, KYT_CAPSET_MOUSE);
    KytCapsetList_Add(list, &local->access.capset, KYT_CAPSET_ACCESS);
    KytCapsetList_Add(list, &local->system.capset, KYT_CAPSET_SYSTEM);
    // Tested only now, after the surface id, the desktop size and the surface list have been set.
    // A blocked sharer therefore still has its local state prepared, although nothing is sent.
    if (sharer->sendBlocked)
        return -1;
    KytProtoCapabilitiesMsg msg{};
    msg.msgType = KYT_CAPABILITIES_MSG;
    msg.list = list;
    return KytShared_WriteMsg(
        shared, KYT_CAPABILITIES_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteCapabilitiesMsg(s, static_cast<const KytProtoCapabilitiesMsg*>(m));
        },
        &msg);
}

// Reads the viewer's capsets, negotiates, and then passes the viewer's display choices on to the
// system host. Only the surface and update capsets are acted on here. An entry is recognised by
// its name, so the order in the message does not matter.
int KytSharer_RecvCapabilities(KytSharer* sharer, KytStream* s)
{
    if (!sharer || !s)
        return -1;
    KytShared* shared = Shared(sharer);
    if (KytCapabilities_Recv(shared->capabilities, s) != 1)
        return -1;
    KytShared_NegotiateCapabilities(shared);
    KytCapsetList* remote = KytCapabilities_GetRemoteList(shared->capabilities);
    for (uint8_t i = 0; i < remote->count; ++i) {
        KytCapset* capset = remote->capsets[i];
        if (!capset)
            continue;
        const char* name = capset->name.text;
        if (std::strcmp(name, KYT_CAPSET_SURFACE) == 0 && (capset->flags & KYT_CAPSET_SURFACE_FLAG_LIST)) {
            // The cast relies on the general capset being the first member of the specific one;
            // the name compared above tells which type it is.
            auto* surface = reinterpret_cast<KytSurfaceCapset*>(capset);
            if (!KytSystemHostClient_SetSurfaceDimensions(sharer->systemHost, surface->surfaces.height,
                                                          surface->surfaces.width))
                return -1;
            // The count comes from the viewer, so it is limited to the array's size before it is
            // used as an index. The entries are only logged; what takes effect is the overall
            // width and height above.
            const int count = std::min<int>(surface->surfaces.count, KYT_SURFACE_MAX);
            for (int j = 0; j < count; ++j) {
                const SurfaceDescriptor& d = surface->surfaces.surfaces[j];
                KYT_LOG_D(TAG, "[%d] x: %d y: %d w: %d h: %d flags: 0x%04X", d.index, d.logical.left, d.logical.top,
                          KytEdgeRect_GetWidth(&d.logical), KytEdgeRect_GetHeight(&d.logical), d.flags);
            }
        } else if (std::strcmp(name, KYT_CAPSET_UPDATE) == 0) {
            auto* update = reinterpret_cast<KytUpdateCapset*>(capset);
            const size_t codecs = std::min<size_t>(update->codecCount, KYT_CAPSET_MAX_CODECS);
            // Each definition the viewer sent is passed on, whichever codec is selected below, so
            // the system host knows the parameters of both.
            for (uint16_t id : {KYT_CODEC_JPEG, KYT_CODEC_GFWX})
                if (const KytCodecDef* def = KytProto_FindCodecDef(update->codecs, codecs, id))
                    KytSystemHostClient_SetCodecDef(sharer->systemHost, def);
            // A codec id of 0, or one this process does not support, becomes JPEG. A viewer that
            // states no preference, or an unknown one, still gets a usable selection.
            uint16_t codecId = update->codecId;
            if (codecId == 0 || !KytCodec_IsSupported(nullptr, codecId))
                codecId = KYT_CODEC_JPEG;
            KytSystemHostClient_SetCodecId(sharer->systemHost, codecId);
            KytSystemHostClient_SetCodecQualityMode(sharer->systemHost, update->qualityMode);
            // A rate outside 1 to 30 is ignored, not clamped: 15 is taken over, while 0 or 60
            // leaves the current rate as it was. The send loop picks the new value up on its next
            // pass.
            if (update->maxFrameRate >= KYT_SHARER_FRAME_RATE_MIN && update->maxFrameRate <= KYT_SHARER_FRAME_RATE)
                sharer->frameRate = update->maxFrameRate;
            KytSystemHostClient_SetPerformanceFlags(sharer->systemHost, update->desktopEffects);
        }
    }
    return 1;
}

// ---- Input ----

int KytSharer_RecvInput(KytSharer* sharer, KytStream* s)
{
    if (!sharer || !s)
        return -1;
    KytInput* input = Shared(sharer)->input;
    // With input disabled the message counts as handled and its body is left unread.
    if (!KytInput_IsEnabled(input))
        return 1;
    if (!KytStream_CheckSafeRead(s, 2))
        return -1;
    const uint16_t count = KytStream_Read_UINT16(s);
    KytSystemHostClient* host = sharer->systemHost;
    for (uint16_t i = 0; i < count; ++i) {
        // Each event is checked before its bytes are read. A message that breaks off returns -1,
        // but the events before the break have already gone to the system host.
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        const uint8_t type = KytStream_Read_UINT8(s);
        const uint8_t flags = KytStream_Read_UINT8(s);
        uint16_t a = 0;
        uint16_t b = 0;
        uint8_t unicode[4]{};
        switch (type) {
        case KYT_INPUT_EVENT_MOUSE:
        case KYT_INPUT_EVENT_SCROLL:
            if (!KytStream_CheckSafeRead(s, 4))
                return -1;
            a = KytStream_Read_UINT16(s);
            b = KytStream_Read_UINT16(s);
            break;
        case KYT_INPUT_EVENT_KEYBOARD:
        case KYT_INPUT_EVENT_TOGGLE:
        case KYT_INPUT_EVENT_ACTION:
            if (!KytStream_CheckSafeRead(s, 2))
                return -1;
            a = KytStream_Read_UINT16(s);
            break;
        case KYT_INPUT_EVENT_UNICODE: {
            // The two top bits of the flags hold the number of character bytes minus one: flags of
            // 0x80 give 2 + 1 = 3 bytes. The largest value is 4, which just fits the buffer.
            // Shorter characters are followed by zeros; a character of 4 bytes has no terminator.
            const size_t n = ((flags >> 6) & 3) + 1;
            if (!KytStream_CheckSafeRead(s, n))
                return -1;
            KytStream_Read(s, unicode, n);
            break;
        }
        default:
            break;
        }
        // Tested again for each event, because input can be switched off while a batch is being
        // handled. The test comes after the body has been read, so that the stream stays aligned
        // with the next event.
        if (!KytInput_IsEnabled(input))
            continue;
        switch (type) {
        case KYT_INPUT_EVENT_MOUSE:
            KytSystemHostClient_MouseEvent(host, flags, a, b);
            break;
        case KYT_INPUT_EVENT_SCROLL:
            // The wire values are read as unsigned and get their sign back here: 0xFFFF becomes a
            // scroll of -1.
            KytSystemHostClient_ScrollEvent(host, flags, static_cast<int16_t>(a), static_cast<int16_t>(b));
            break;
        case KYT_INPUT_EVENT_KEYBOARD:
            KytSystemHostClient_KeyboardEvent(host, flags, a);
            break;
        case KYT_INPUT_EVENT_UNICODE:
            KytSystemHostClient_UnicodeEvent(host, flags, unicode);
            break;
        case KYT_INPUT_EVENT_TOGGLE:
            KytSystemHostClient_ToggleEvent(host, flags, a);
            break;
        case KYT_INPUT_EVENT_ACTION:
            KytSystemHostClient_ActionEvent(host, flags, a);
            break;
        default:
            break;
        }
    }
    return 1;
}

// ---- Graphics ----

int KytSharer_SendGraphicsUpdate(KytSharer* sharer)
{
    if (!sharer)
        return -1;
    // The lock covers the fetch and the write together. KytSharer_PauseGraphicUpdates therefore
    // returns only when no update is half way, and none starts until the resume.
    std::lock_guard guard(sharer->graphicsLock); // released on every path
    KytNngMessage* reply = nullptr;
    if (KytSystemHostClient_GetGraphicsUpdate(sharer->systemHost, &reply) < 0 || !reply)
        return -1;
    // The data pointer below points into the reply, so the reply must live until the write has
    // returned. The owner frees it on every return from here on.
    std::unique_ptr<KytNngMessage, void (*)(KytNngMessage*)> owned(reply, KytNngMessage_Free);
    const uint32_t length = KytNngMessage_GetLength(reply);
    const uint8_t* data = KytNngMessage_GetData(reply);
    if (length < GRAPHICS_HEAD_SIZE || !data)
        return -1;
    int32_t kind = 0;
    // The kind is the second half of the 8-byte head. It is copied out because the buffer need not
    // be aligned for a 32-bit read. A negative kind, like "nothing new", gives 1 and not an error,
    // so the send loop carries on.
    std::memcpy(&kind, data + 4, sizeof(kind));
    if (kind < 0 || kind == GRAPHICS_KIND_NOTHING)
        return 1;
    if (length == GRAPHICS_HEAD_SIZE)
        return 1;
    if (sharer->sendBlocked)
        return -1;
    const int written =
        KytShared_TransportWrite(Shared(sharer), data + GRAPHICS_HEAD_SIZE, length - GRAPHICS_HEAD_SIZE);
    // Only a successful write is counted. The send loop compares this counter before and after the
    // call, as a result of 1 alone does not tell an update from an empty answer.
    if (written > 0)
        ++sharer->updates;
    return written;
}

// Keeps the graphics lock held after returning. The same thread must call
// KytSharer_ResumeGraphicUpdates, and soon: a send thread that is waiting for the lock does not
// look at its stop flag.
void KytSharer_PauseGraphicUpdates(KytSharer* sharer)
{
    if (sharer)
        sharer->graphicsLock.lock();
}

void KytSharer_ResumeGraphicUpdates(KytSharer* sharer)
{
    if (sharer)
        sharer->graphicsLock.unlock();
}

namespace {

// The system host's damage notice, or NULL while the sharer is not attached (the schedule alone paces it then).
kyt_event DamageEvent(KytSharer* sharer)
{
    return sharer->systemHost ? KytSystemHostClient_GetDamageEvent(sharer->systemHost) : nullptr;
}

// Waits until the transport's unsent bytes are at most the low-water mark: 1 then, 0 when the sharer is stopping or
// the wait ran out (the loop comes back), -1 once the transport is closed.
int WaitForDrain(KytSharer* sharer, KytTransport* transport)
{
    if (!transport || KytTransport_GetPendingBytes(transport) <= KYT_SHARER_SEND_LOW_WATER)
        return 1;
    // Counts real waits only; a transport holding 131072 bytes or less has already returned above.
    ++sharer->drainWaits;
    return KytTransport_WaitDrained(transport, KYT_SHARER_SEND_LOW_WATER, KYT_SHARER_DRAIN_WAIT,
                                    Shared(sharer)->stopEvent);
}

} // namespace

void KytSharer_SendThread(KytSharer* sharer)
{
    KytSetThreadName("KytSharer Send");
    KytShared* shared = Shared(sharer);
    // The transport stays until the receive thread, which joins this one, has ended.
    KytTransport* transport = shared->transport;
    if (transport)
        KytTransport_SetLowWater(transport, KYT_SHARER_SEND_LOW_WATER);
    uint64_t due = KytTime_Get() + FrameInterval(sharer);
    uint64_t lastUpdate = 0; // when the fetch of the last update written began
    bool updated = false;
    bool failed = false;
    while (!sharer->sendStop) {
        const uint32_t interval = FrameInterval(sharer);
        uint64_t now = KytTime_Get();
        // Before the first update there is no limit, so a damage notice may start the very first
        // fetch ahead of the schedule.
        const uint64_t earliest = updated ? lastUpdate + interval : 0; // the frame-rate limit
        const kyt_event damage = DamageEvent(sharer);
        const bool idle = now >= earliest;
        uint64_t until = due;
        // Example with a period of 33 ms: an early fetch at 1010 with a tick due at 1020 moves the
        // tick to 1053. The next wait ends at 1043, one period after the fetch, and the pass after
        // it listens for damage until 1053.
        if (damage && !idle && earliest < until)
            until = earliest; // from then on a damage notice may start the next fetch
        kyt_event handles[2] = {shared->stopEvent, damage};
        // While the frame period is still running, the damage event is left out of the wait. A
        // notice that is already set would otherwise end each wait at once and make the loop spin.
        // The stop event comes first in the array, so it is part of both forms.
        const uint32_t count = damage && idle ? 2 : 1;
        const uint32_t woke =
            kyt_wait_multi(count, handles, false, until > now ? static_cast<uint32_t>(until - now) : 0);
        if (woke == KYT_WAIT_OBJECT_0 || woke == KYT_WAIT_FAILED || sharer->sendStop)
            break;
        const bool early = woke == KYT_WAIT_OBJECT_0 + 1;
        now = KytTime_Get();
        // The wait ended at the frame-rate limit and not at a tick. The next pass finds the sharer
        // idle and adds the damage event to its wait.
        if (!early && now < due)
            continue;
        if (KytShared_GetState(shared) != KYT_SHARED_STATE_ACTIVE || !KytSharing_ShouldUpdate(shared->sharing)) {
            if (early)
                KytSystemHostClient_ResetDamage(sharer->systemHost); // nothing to send it to; the schedule looks again
            // The second value keeps the next tick in the future after a long delay: with a tick
            // due at 1000, a period of 33 and the time at 1100, the result is 1101 and not 1033.
            due = std::max(due + interval, now + 1);
            continue;
        }
        const int drained = WaitForDrain(sharer, transport);
        if (drained < 0) {
            failed = true;
            break;
        }
        // The tick and the damage notice are left as they are, so the fetch is still owed and is
        // tried again on the next pass.
        if (drained == 0)
            continue; // still full, or stopping: look again
        // The drain may have taken up to 250 ms, so the time is read again. Both the frame-rate
        // limit and the next tick count from the start of the fetch.
        now = KytTime_Get();
        if (damage)
            KytSystemHostClient_ResetDamage(sharer->systemHost); // changes after this point notify again
        const uint64_t before = sharer->updates.load();
        ++sharer->fetches;
        if (early)
            ++sharer->damageStarts;
        if (KytSharer_SendGraphicsUpdate(sharer) < 1) {
            failed = true;
            break;
        }
        // An empty answer does not move lastUpdate, so it does not hold back a fetch that a damage
        // notice starts shortly afterwards.
        if (sharer->updates.load() != before) {
            lastUpdate = now;
            updated = true;
            if (early)
                ++sharer->damageUpdates;
        }
        // The next tick one period after this fetch at the earliest: a late fetch does not make the next one early.
        due = std::max(due + interval, now + interval);
    }
    // A failure during a stop is expected, since stopping may disconnect the transport under a
    // running write. Only a failure while the sharer should be running closes the session.
    if (failed && !sharer->sendStop) {
        KYT_LOG_W(TAG, "a graphics update failed; the session ends");
        KytSharer_Close(sharer, KSTATUS_DISCONNECT_BY_REMOTE_SYSTEM);
    }
}

// ---- Reports of the system host ----

int KytSharer_OnMouseCursor(KytSharer* sharer, const KytMouseCursorDef* cursor)
{
    if (!sharer || KytSharer_GetState(sharer) != KYT_SHARED_STATE_ACTIVE)
        return -1;
    return KytInput_SendMouseCursor(Shared(sharer)->input, cursor);
}

// Signed coordinates keep their bit pattern in the unsigned fields: an x of -5 travels as 65531.
// Like the other mouse reports, it is refused with -1 outside Active.
int KytSharer_OnMousePosition(KytSharer* sharer, uint8_t flags, int16_t x, int16_t y)
{
    if (!sharer || KytSharer_GetState(sharer) != KYT_SHARED_STATE_ACTIVE)
        return -1;
    return KytInput_SendMousePosition(Shared(sharer)->input, flags, static_cast<uint16_t>(x), static_cast<uint16_t>(y));
}

int KytSharer_OnMouseState(KytSharer* sharer, uint8_t state)
{
    if (!sharer || KytSharer_GetState(sharer) != KYT_SHARED_STATE_ACTIVE)
        return -1;
    return KytInput_SetMouseState(Shared(sharer)->input, state);
}

// Unlike the mouse reports, this one is not tied to the Active state; only blocked sending refuses
// it.
int KytSharer_OnSurfaceChange(KytSharer* sharer, const SurfaceChangeMessage* message)
{
    if (!sharer || !message || sharer->sendBlocked)
        return -1;
    auto msg = std::make_unique<KytProtoSurfaceMsg>();
    msg->msgType = KYT_SURFACE_MSG;
    msg->subtype = KYT_SURFACE_LIST_REQUEST;
    msg->layout = message->layout;
    msg->width = message->width;
    msg->height = message->height;
    // The count is limited before it bounds the copy, so a longer report is cut to the first
    // KYT_SURFACE_MAX surfaces.
    msg->count = static_cast<uint8_t>(std::min<int>(message->count, KYT_SURFACE_MAX));
    std::copy(message->surfaces, message->surfaces + msg->count, msg->surfaces);
    // The new list is stored before the viewer is told. A selection sent in answer is then checked
    // in KytSharer_OnSelectRequest against the same surfaces the viewer was shown.
    KytSurfaceManager_SetSurfaceList(Shared(sharer)->surfaceManager, msg->surfaces, msg->count);
    return KytShared_WriteMsg(
        Shared(sharer), KYT_SURFACE_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteSurfaceMsg(s, static_cast<KytProtoSurfaceMsg*>(const_cast<void*>(m)));
        },
        msg.get());
}

// The result 1 says only that the notice was passed on to the system-host client.
int KytSharer_ReadyForSurfaceUpdate(KytSharer* sharer)
{
    if (!sharer)
        return -1;
    KytSystemHostClient_ReadyForSurfaceUpdate(sharer->systemHost);
    return 1;
}

int KytSharer_EnumSurfaces(KytSharer* sharer, SurfaceDescriptor* surfaces, uint16_t maximum)
{
    return sharer ? KytSystemHostClient_EnumSurfaces(sharer->systemHost, surfaces, maximum) : -1;
}

int KytSharer_GetCaptureSurfaceId(KytSharer* sharer)
{
    return sharer ? KytSystemHostClient_GetCaptureSurfaceId(sharer->systemHost) : -1;
}

// Changes the capture surface in the system host only; the sharer's own surfaceId keeps its value.
int KytSharer_SetCaptureSurfaceId(KytSharer* sharer, uint16_t id)
{
    if (!sharer)
        return -1;
    KytSystemHostClient_SetCaptureSurfaceId(sharer->systemHost, id);
    return 1;
}

int KytSharer_GetSystemInfo(KytSharer* sharer, KytSystemInfo* info)
{
    return sharer && info && KytSystemHostClient_GetSystemInfo(sharer->systemHost, info) ? 1 : -1;
}

// Remembers the id, which KytSharer_SendCapabilities falls back on when no default surface is
// found, and passes it to the system host. The id is not compared with the known surfaces here;
// KytSharer_OnSelectRequest does that for ids chosen by the viewer.
int KytSharer_SetSurfaceId(KytSharer* sharer, uint16_t id)
{
    if (!sharer)
        return -1;
    sharer->surfaceId = id;
    KytSystemHostClient_SetSurfaceId(sharer->systemHost, id);
    return 1;
}
