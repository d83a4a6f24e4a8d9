// "KytLocal", the session channel with id 1 that carries local requests between the sharing session and the local
// application or channel host, in particular the local user's answer to an access request. Its server end queues
// the requests it gets and works them off on a worker thread of its own ("KytLocal"); both ends hand local requests
// (event 12) to KytLocalChannel_LocalEvent.
#pragma once

#include <cstdint>

#include "channel/access.h"
#include "channel/channel.h"

struct KytLocalChannel;

// Request types of the local channel.
constexpr uint32_t KYT_LOCAL_IRP_ACCESS_REQUEST = 0x10001;  // input: 16-bit access-control item, 16-bit seconds
constexpr uint32_t KYT_LOCAL_IRP_ACCESS_RESPONSE = 0x10002; // input: 16-bit kind, 16-bit reason
constexpr uint32_t KYT_LOCAL_IRP_REQUEST_3 = 0x10003;       // no input
constexpr uint32_t KYT_LOCAL_IRP_REQUEST_4 = 0x10004;       // no input
constexpr uint32_t KYT_LOCAL_IRP_REQUEST_5 = 0x10005;       // no input

constexpr uint32_t KYT_LOCAL_CLIENT_FLAGS = 0xE0000;
constexpr uint32_t KYT_LOCAL_SERVER_FLAGS = 0xF0000;

// The handlers the owner sets, run on the worker thread.
using KytLocalAccessRequestFn = void (*)(KytLocalChannel* channel, uint16_t item, uint16_t seconds); // 0x10001
using KytLocalRequestFn = void (*)(KytLocalChannel* channel); // 0x10003, 0x10004, 0x10005
// Called with the channel, the event and the request (null for events without one) for events 5, 6, 9 and 10.
using KytLocalEventHookFn = void (*)(KytLocalChannel* channel, uint32_t event, KytIoRequest* request);

int KytLocalClient_ChannelEntry(KytChannelEntryPoints* entryPoints); // flags 0xE0000
int KytLocalServer_ChannelEntry(KytChannelEntryPoints* entryPoints); // flags 0xF0000

KytAccessControl* KytLocalChannel_GetAccessControl(KytLocalChannel* channel);
void KytLocalChannel_SetAccessControl(KytLocalChannel* channel, KytAccessControl* accessControl);
// Another channel of the same host, by name: the host's "GetByName" callback; null without one.
void* KytLocalChannel_GetChannelByName(KytLocalChannel* channel, const char* name);
// Handles a local request: 0x10002 answers the access control; 1.
int KytLocalChannel_LocalEvent(KytLocalChannel* channel, KytIoRequest* request);
// Sends the local user's answer (0x10002) to the other end through SendIrp; its result.
int KytLocalChannel_SendAccessResponse(KytLocalChannel* channel, uint16_t kind, uint16_t reason);

void KytLocalChannel_SetAccessRequestHandler(KytLocalChannel* channel, KytLocalAccessRequestFn handler);
// For 0x10003, 0x10004 and 0x10005; false for any other type.
bool KytLocalChannel_SetRequestHandler(KytLocalChannel* channel, uint32_t type, KytLocalRequestFn handler);
void KytLocalChannel_SetEventHook(KytLocalChannel* channel, KytLocalEventHookFn hook);
bool KytLocalChannel_IsServer(KytLocalChannel* channel);
// The application-side object that handles the channel's requests (its companion); null until one is linked.
void KytLocalChannel_SetCompanion(KytLocalChannel* channel, void* companion);
void* KytLocalChannel_GetCompanion(KytLocalChannel* channel);
