// A channel proxy stands, in the session's process, for one channel that runs in the channel host process. Towards
// the channel manager it behaves like a channel implementation (it registers, receives events and requests, and
// sends requests); towards the channel host it behaves like the manager: it turns channel events into control
// commands on the manager's control channel, and carries requests both ways over a pipe of its own, an IPC
// listener that the host process dials. The local proxy also hosts the client end of "KytLocal" in the session, so
// that the requests of the host's local channel reach the session.
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "utils/guid.h"

struct KytChannelProxy;
struct KytChannelManager;
struct KytNngChannel;
struct KytNngMessage;

// Registers a proxy for the channel with the manager. control points at the manager's holder of its control
// channel, read whenever a command is sent. Null when memory is short, the name is missing or too long, the URL is
// longer than 511 characters, or (local proxy) the client table has no entry of that name.
KytChannelProxy* KytChannelProxy_New(KytChannelManager* manager, KytNngChannel* const* control, const char* name,
                                     const char* url, uint32_t flags);
void KytChannelProxy_Free(KytChannelProxy* proxy);
// Listens on the pipe URL (the owner's endpoint only) and keeps the channel as the pipe: 1 or -1.
int KytChannelProxy_StartListener(KytChannelProxy* proxy);
// Stops and frees the pipe and fails the requests still in flight (status -1); a detached proxy refuses every
// channel event with -1.
void KytChannelProxy_Detach(KytChannelProxy* proxy);
// Commands {7, handle}, {9, handle} and {10, handle} on the control channel: the host's status, -1 when the command
// could not be sent or got no reply in time.
int32_t KytChannelProxy_ChannelControlOpen(KytChannelProxy* proxy);
int32_t KytChannelProxy_ChannelControlStart(KytChannelProxy* proxy);
int32_t KytChannelProxy_ChannelControlStop(KytChannelProxy* proxy);
// Forwards a request of the session side to the host under a new id: 1, or -1 when its frame could not be sent.
int KytChannelProxy_ChannelEventIrp(KytChannelProxy* proxy, KytIoRequest* request);
// A request frame or response frame from the host, as registered for "NngChannelOnNotification".
void KytChannelProxy_HandleNotification(KytNngMessage* message, void* proxy);
// A request the host sent: type 1 and types above 0xFFFF go to the manager's SendIrp, 20 and 21 are answered from
// the session's access control, any other is dropped with a log.
void KytChannelProxy_HandleCustomIrp(KytChannelProxy* proxy, KytIoRequest* request, int32_t parameter);
// Sends the response frame of a request from the host and frees the request; 1.
int KytChannelProxy_IrpComplete(KytIoRequest* request, int32_t status);

const KytGuid* KytChannelProxy_GetGuid(KytChannelProxy* proxy);
KytChannelInitHandle* KytChannelProxy_GetInitHandle(KytChannelProxy* proxy);
const char* KytChannelProxy_GetName(KytChannelProxy* proxy);
const char* KytChannelProxy_GetNngUrl(KytChannelProxy* proxy);
bool KytChannelProxy_IsLocal(KytChannelProxy* proxy);
bool KytChannelProxy_IsAttached(KytChannelProxy* proxy);
void* KytChannelProxy_GetLocalHandle(KytChannelProxy* proxy); // the local channel's client object
// The registration id in the manager, plus 1024 for the local proxy; -1 before the channel was first created.
int32_t KytChannelProxy_GetHandle(KytChannelProxy* proxy);
// Requests forwarded to the host and not answered yet.
int32_t KytChannelProxy_GetRequestsInFlight(KytChannelProxy* proxy);

// Matchers for list searches: the name ignoring case, the handle, the GUID.
bool KytChannelProxy_HasName(const void* proxy, void* name);
bool KytChannelProxy_HasId(const void* proxy, void* handle);
bool KytChannelProxy_HasGuid(const void* proxy, void* guid);
