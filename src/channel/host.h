// The channel host runs the server ends of the channels. In process (the sharer hosts its own channels) the host
// is made by the channel manager with itself as owner: its channels register directly with the manager, and the
// host carries the four named callbacks "Open", "Start", "Close" and "GetByName" through which its platform
// companion (made by the platform entry "KytChannelHost") learns of channel objects and finds them by name.
//
// Standalone (in the channel host process) the host dials the manager's control channel, registers each channel
// by name (the reply names the pipe of the channel's proxy), dials one pipe per open channel, answers the proxies'
// control commands 7 to 13 and carries requests both ways in request frames. Its table of operations forwards
// every channel call over those pipes and the control channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/channel.h"
#include "utils/callback.h"
#include "utils/event.h"

struct KytChannelHost;
struct KytChannelManager;
struct KytNngMessage;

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
// The name field of a Register request: up to 31 characters, NUL-padded.
constexpr size_t KYT_CHANNEL_HOST_NAME_FIELD = 32;
// {status, handle, GUID (16 bytes), URL length (8-bit), URL (127 bytes), 4 reserved bytes}.
constexpr size_t KYT_CHANNEL_REGISTER_REPLY_SIZE = 156;
constexpr size_t KYT_CHANNEL_REGISTER_URL_FIELD = 127;
// The handle of the local channel in control commands is its registration id plus this.
constexpr uint32_t KYT_CHANNEL_LOCAL_HANDLE_BASE = 1024;
// How long a synchronous access query waits for the session side before it answers false.
constexpr uint32_t KYT_CHANNEL_HOST_ACCESS_QUERY_TIMEOUT_MS = 10000;

// With a manager: an in-process host whose channels register with that manager. Without one: a standalone host
// for the control channel URL (at most 511 characters). Null when memory is short or neither is given.
KytChannelHost* KytChannelHost_New(KytChannelManager* manager, const char* controlUrl);
// In process 1. Standalone: starts the dispatch thread and dials the control channel; 1, or -1 (stopped again).
int KytChannelHost_Start(KytChannelHost* host);
void KytChannelHost_Stop(KytChannelHost* host);
void KytChannelHost_Free(KytChannelHost* host);
bool KytChannelHost_RegisterCallback(KytChannelHost* host, const char* name, KytCallbackFunction function,
                                     void* context);
// Calls every entry function with the host's channel entry points; 0, or the negative reply of InitBegin. A
// standalone host sends InitBegin {3, count} first and InitFinish {4, 1} last.
int KytChannelHost_LoadChannels(KytChannelHost* host, const KytChannelEntryFn* entries, int32_t count);
// The "Open", "Start" or "Close" callback's result; 0 when none is registered.
int KytChannelHost_OpenChannel(KytChannelHost* host, const char* name, void* channel);
int KytChannelHost_StartChannel(KytChannelHost* host, const char* name, void* channel);
int KytChannelHost_CloseChannel(KytChannelHost* host, const char* name, void* channel);
void* KytChannelHost_GetChannelByName(KytChannelHost* host, const char* name);

// The control commands of the manager's proxies (7 Open to 13 Access), as registered for "NngChannelOnRequest":
// each reply is a new 4-byte status (-1 for a short request or an unknown handle), or an empty message for an
// unknown command.
KytNngMessage* KytChannelHost_HandleControlRequest(KytNngMessage* request, void* host);
// The completion of a request that a proxy sent: the response frame goes back on the request's open channel (its
// context), then the request is freed; 0.
int KytChannelHost_IrpComplete(KytIoRequest* request, int32_t status);
// A request frame or response frame received on an open channel's pipe.
void KytChannelHost_HandleNotification(KytNngMessage* message, KytChannelHandle* openChannel);

// The table handed to channel entries: the owning manager's in process, the host's own standalone.
KytChannelEntryPoints* KytChannelHost_GetEntryPoints(KytChannelHost* host);
bool KytChannelHost_IsStandalone(KytChannelHost* host);
// The id of the next request sent to a proxy: one counter for the whole host, taken atomically by any thread.
uint32_t KytChannelHost_NextRequestId(KytChannelHost* host);
// Set once the control channel's connection to the manager went away (standalone); null in process.
kyt_event KytChannelHost_GetDisconnectedEvent(KytChannelHost* host);
void KytChannelHost_SetAccessQueryTimeout(KytChannelHost* host, uint32_t milliseconds);
// Requests sent to proxies and not answered yet.
int32_t KytChannelHost_GetRequestsInFlight(KytChannelHost* host);
