#include "channel/host.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "channel/manager.h"
#include "utils/dispatch.h"
#include "utils/event.h"
#include "utils/hashtable.h"
#include "utils/log.h"

struct KytNngChannel; // the IPC channel of the standalone mode

namespace {

constexpr const char* TAG = "KytChannelHost";
constexpr size_t URL_MAX = 511;
constexpr size_t HOST_URL_MAX = 127;

enum CallbackIndex {
    CB_OPEN,
    CB_START,
    CB_CLOSE,
    CB_GET_BY_NAME,
    CB_COUNT,
};

const KytCallback CALLBACKS[] = {
    {"Open", nullptr, nullptr},      {"Start", nullptr, nullptr}, {"Close", nullptr, nullptr},
    {"GetByName", nullptr, nullptr}, {nullptr, nullptr, nullptr},
};

struct HostChannel;

// A registration of the standalone host.
struct HostRegistration {
    KytChannelHost* host;
    HostChannel* channel; // null until opened
    const char* name;     // the channel's own string
    uint32_t handle;      // from the manager (the proxy's registration id, plus 1024 for the local channel)
    uint32_t flags;
    uint8_t guid[16];
    uint8_t urlLength;
    char url[HOST_URL_MAX + 1];
    KytChannelInitEventFn entry;
    void* context;
};

// An open channel of the standalone host.
struct HostChannel {
    HostRegistration* registration;
    int32_t state;
    std::recursive_mutex* lock;
    KytChannelOpenEventFn event;
    void* channel;
    KytNngChannel* pipe;
};

void FreeRequest(void* value)
{
    KytIoRequest_Free(static_cast<KytIoRequest*>(value));
}

} // namespace

struct KytChannelHost {
    KytChannelEntryPoints entryPoints; // the forwarding table of a standalone host
    KytCallback callbacks[CB_COUNT + 1];
    KytChannelEntryPoints* channelEntryPoints;
    KytChannelManager* manager;
    bool standalone;
    char controlUrl[URL_MAX + 1];
    KytNngChannel* controlChannel;
    int32_t registrationCount;
    HostRegistration registrations[KYT_CHANNEL_HOST_MAX_CHANNELS];
    int32_t openCount;
    HostChannel openChannels[KYT_CHANNEL_HOST_MAX_CHANNELS];
    KytDispatchQueue* dispatch; // "ChannelHost Inbound IRPs"; its thread comes with the control channel
    kyt_event changedEvent;
    kyt_event stopEvent;
    KytHashTable* requests; // 32-bit id -> the copy of a request sent to a proxy
    std::atomic<uint32_t> nextRequestId;
};

namespace {

KytChannelHost* FromEntryPoints(KytChannelEntryPoints* entryPoints)
{
    return reinterpret_cast<KytChannelHost*>(entryPoints);
}

void Unavailable(const char* what)
{
    KYT_LOG_E(TAG, "%s: a standalone channel host needs the IPC channel, which this build lacks", what);
}

// The standalone forwarding table. Until the IPC channel exists, every operation that would cross it fails.
int HostRegisterChannel(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle**, const char* name, uint32_t,
                        KytChannelInitEventFn entry)
{
    if (!entryPoints || !name || !entry)
        return -1;
    KytChannelHost* host = FromEntryPoints(entryPoints);
    if (host->registrationCount >= KYT_CHANNEL_HOST_MAX_CHANNELS)
        return -1;
    Unavailable("RegisterChannel");
    return -1;
}

int HostUnregisterChannel(KytChannelInitHandle*)
{
    Unavailable("UnregisterChannel");
    return -1;
}

int HostOpenChannel(KytChannelInitHandle*, void*, KytChannelHandle**, KytChannelOpenEventFn)
{
    Unavailable("OpenChannel");
    return -1;
}

int HostStartChannel(KytChannelHandle*)
{
    return 1;
}

int HostCloseChannel(KytChannelHandle*)
{
    Unavailable("CloseChannel");
    return -1;
}

int HostQueryOption(KytChannelHandle*)
{
    return -1;
}

int HostWrite(KytChannelHandle*, const void*, int32_t)
{
    return -1;
}

int HostSendIrp(KytChannelHandle*, KytIoRequest* request, int32_t)
{
    if (request && request->type == KYT_CHANNEL_IRP_RECV) {
        KYT_LOG_E(TAG, "ChannelCall called on irp of type KYT_CHANNEL_IRP_RECV");
        return -1;
    }
    Unavailable("SendIrp");
    return -1;
}

bool HostIsAccessEnabled(KytChannelHandle*, uint16_t)
{
    return false;
}

bool HostCanEnableAccess(KytChannelHandle*, uint16_t)
{
    return false;
}

KytChannelHost* HostGetChannelHost(KytChannelEntryPoints* entryPoints)
{
    return entryPoints ? FromEntryPoints(entryPoints) : nullptr;
}

int CallChannelCallback(KytChannelHost* host, CallbackIndex index, const char* name, void* channel)
{
    if (!host)
        return 0;
    const KytCallback& cb = host->callbacks[index];
    if (!cb.function)
        return 0;
    return reinterpret_cast<KytChannelHostChannelFn>(cb.function)(cb.context, name, 0, channel);
}

} // namespace

KytChannelHost* KytChannelHost_New(KytChannelManager* manager, const char* controlUrl)
{
    if (!manager && !controlUrl)
        return nullptr;
    auto* host = new (std::nothrow) KytChannelHost{};
    if (!host)
        return nullptr;
    KytCallback_Init(host->callbacks, CALLBACKS);
    if (manager) {
        host->manager = manager;
        host->channelEntryPoints = KytChannelManager_GetEntryPoints(manager);
        return host;
    }
    host->standalone = true;
    std::strncpy(host->controlUrl, controlUrl, URL_MAX);
    KytChannelEntryPoints& ep = host->entryPoints;
    ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
    ep.RegisterChannel = HostRegisterChannel;
    ep.UnregisterChannel = HostUnregisterChannel;
    ep.OpenChannel = HostOpenChannel;
    ep.StartChannel = HostStartChannel;
    ep.CloseChannel = HostCloseChannel;
    ep.QueryOption = HostQueryOption;
    ep.Write = HostWrite;
    ep.SendIrp = HostSendIrp;
    ep.IsAccessEnabled = HostIsAccessEnabled;
    ep.CanEnableAccess = HostCanEnableAccess;
    ep.GetChannelHost = HostGetChannelHost;
    host->channelEntryPoints = &host->entryPoints;
    host->requests = KytHashTable_New(true, 0);
    host->dispatch = KytDispatchQueue_New("ChannelHost Inbound IRPs", 0);
    host->changedEvent = kyt_event_create(true, false);
    host->stopEvent = kyt_event_create(true, false);
    if (!host->requests || !host->dispatch || !host->changedEvent || !host->stopEvent) {
        KytChannelHost_Free(host);
        return nullptr;
    }
    KytHashTable_SetHashFunction(host->requests, KytHashTable_IdentityHash);
    KytHashTable_SetKeyCompareFunction(host->requests, KytHashTable_PointerCompare);
    KytHashTable_SetValueFreeFunction(host->requests, FreeRequest);
    return host;
}

int KytChannelHost_Start(KytChannelHost* host)
{
    if (!host)
        return -1;
    if (!host->standalone)
        return 1;
    KYT_LOG_E(TAG, "Failed to open control channel %s: the IPC channel is missing from this build", host->controlUrl);
    KytChannelHost_Stop(host);
    return -1;
}

void KytChannelHost_Stop(KytChannelHost* host)
{
    if (!host || !host->standalone)
        return;
    if (host->stopEvent)
        kyt_event_set(host->stopEvent);
    if (host->dispatch)
        KytDispatch_Quit(host->dispatch, 0);
}

void KytChannelHost_Free(KytChannelHost* host)
{
    if (!host)
        return;
    KytChannelHost_Stop(host);
    if (host->changedEvent)
        kyt_event_close(host->changedEvent);
    if (host->stopEvent)
        kyt_event_close(host->stopEvent);
    if (host->requests)
        KytHashTable_Free(host->requests);
    if (host->dispatch)
        KytDispatchQueue_Free(host->dispatch);
    for (int32_t i = 0; i < host->openCount; ++i)
        delete host->openChannels[i].lock;
    delete host;
}

bool KytChannelHost_RegisterCallback(KytChannelHost* host, const char* name, KytCallbackFn function, void* context)
{
    return host && KytCallback_Register(host->callbacks, name, function, context);
}

int KytChannelHost_LoadChannels(KytChannelHost* host, const KytChannelEntryFn* entries, int32_t count)
{
    if (!host || (!entries && count > 0))
        return -1;
    if (host->standalone) {
        Unavailable("LoadChannels");
        return -1;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i])
            entries[i](host->channelEntryPoints);
    }
    return 0;
}

int KytChannelHost_OpenChannel(KytChannelHost* host, const char* name, void* channel)
{
    return CallChannelCallback(host, CB_OPEN, name, channel);
}

int KytChannelHost_StartChannel(KytChannelHost* host, const char* name, void* channel)
{
    return CallChannelCallback(host, CB_START, name, channel);
}

int KytChannelHost_CloseChannel(KytChannelHost* host, const char* name, void* channel)
{
    return CallChannelCallback(host, CB_CLOSE, name, channel);
}

void* KytChannelHost_GetChannelByName(KytChannelHost* host, const char* name)
{
    if (!host || !name)
        return nullptr;
    const KytCallback& cb = host->callbacks[CB_GET_BY_NAME];
    if (!cb.function)
        return nullptr;
    return reinterpret_cast<KytChannelHostGetByNameFn>(cb.function)(cb.context, name);
}

KytChannelEntryPoints* KytChannelHost_GetEntryPoints(KytChannelHost* host)
{
    return host ? host->channelEntryPoints : nullptr;
}

bool KytChannelHost_IsStandalone(KytChannelHost* host)
{
    return host && host->standalone;
}

uint32_t KytChannelHost_NextRequestId(KytChannelHost* host)
{
    return host ? host->nextRequestId.fetch_add(1, std::memory_order_relaxed) : 0;
}
