// The channel host runs the server ends of the channels. In process (the sharer hosts its own channels) the host
// is made by the channel manager with itself as owner: its channels register directly with the manager, and the
// host carries the four named callbacks "Open", "Start", "Close" and "GetByName" through which its platform
// companion (made by the platform entry "KytChannelHost") learns of channel objects and finds them by name.
// Standalone (a separate channel host process) the host joins the manager's control channel over IPC; that mode
// needs the IPC channel and is refused for now (KytChannelHost_Start and the forwarding operations fail with -1
// and an error log).
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "utils/callback.h"

struct KytChannelHost;
struct KytChannelManager;

// What the platform entry "KytChannelHost" returns: an object whose second pointer slot is its free function.
struct KytChannelHostCompanion {
    void* object;
    void (*free)(void* companion);
};

// "Open", "Start" and "Close": (context, channel name, 0, channel object).
using KytChannelHostChannelFn = int (*)(void* context, const char* name, int32_t id, void* channel);
// "GetByName": (context, channel name) -> the channel object, or null.
using KytChannelHostGetByNameFn = void* (*)(void* context, const char* name);

constexpr int32_t KYT_CHANNEL_HOST_MAX_CHANNELS = 128;

// With a manager: an in-process host whose channels register with that manager. Without one: a standalone host
// for the control channel URL. Null when memory is short (or a standalone host gets no URL).
KytChannelHost* KytChannelHost_New(KytChannelManager* manager, const char* controlUrl);
int KytChannelHost_Start(KytChannelHost* host); // in process 1; standalone -1 for now
void KytChannelHost_Stop(KytChannelHost* host);
void KytChannelHost_Free(KytChannelHost* host);
bool KytChannelHost_RegisterCallback(KytChannelHost* host, const char* name, KytCallbackFn function, void* context);
template <typename R, typename... A>
bool KytChannelHost_RegisterCallback(KytChannelHost* host, const char* name, R (*function)(A...), void* context)
{
    return KytChannelHost_RegisterCallback(host, name, reinterpret_cast<KytCallbackFn>(function), context);
}
// Calls every entry function with the host's channel entry points; 0, or negative when the channels cannot be
// loaded (a standalone host, for now).
int KytChannelHost_LoadChannels(KytChannelHost* host, const KytChannelEntryFn* entries, int32_t count);
// The "Open", "Start" or "Close" callback's result; 0 when none is registered.
int KytChannelHost_OpenChannel(KytChannelHost* host, const char* name, void* channel);
int KytChannelHost_StartChannel(KytChannelHost* host, const char* name, void* channel);
int KytChannelHost_CloseChannel(KytChannelHost* host, const char* name, void* channel);
void* KytChannelHost_GetChannelByName(KytChannelHost* host, const char* name);
// The table handed to channel entries: the owning manager's in process, the host's own standalone.
KytChannelEntryPoints* KytChannelHost_GetEntryPoints(KytChannelHost* host);
bool KytChannelHost_IsStandalone(KytChannelHost* host);
// The id of the next request sent to a proxy: one counter for the whole host, taken atomically by any thread.
uint32_t KytChannelHost_NextRequestId(KytChannelHost* host);
