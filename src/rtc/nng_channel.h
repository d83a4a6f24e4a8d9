// The local IPC channel: over one nng socket it carries notifications (one way), requests (each answered by one
// response with the same id) and responses. It receives into a bounded incoming queue (no further message is taken
// from nng while the queue is full), delivers notifications and requests to named callbacks on its worker thread,
// matches responses to waiting requests per connected pipe and reports pipes that connect and disconnect.
#pragma once

#include "rtc/nng_socket.h"
#include "utils/callback.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>

struct KytNngChannel;
struct KytNngConnectionContext;
struct KytNngPendingRequest;

// Callback names, in the registry's order, and their function types. The channel frees a notification after its
// callback returns; a request callback returns the response (a separate message, which the channel sends and
// frees) or NULL for no response; the pipe callbacks run on nng's thread.
constexpr const char* KYT_NNG_CALLBACK_NOTIFICATION = "NngChannelOnNotification";
constexpr const char* KYT_NNG_CALLBACK_REQUEST = "NngChannelOnRequest";
constexpr const char* KYT_NNG_CALLBACK_PIPE_CONNECTED = "NngChannelOnPipeConnected";
constexpr const char* KYT_NNG_CALLBACK_PIPE_DISCONNECTED = "NngChannelOnPipeDisconnected";
using KytNngChannelNotificationFn = void (*)(KytNngMessage* message, void* context);
using KytNngChannelRequestFn = KytNngMessage* (*)(KytNngMessage* request, void* context);
using KytNngChannelPipeFn = void (*)(KytNngConnectionContext* connection, void* context);

constexpr uint8_t KYT_NNG_DEFAULT_IN_FLIGHT_LIMIT = 10;
constexpr uint8_t KYT_NNG_DEFAULT_INCOMING_QUEUE_SIZE = 20;
constexpr int32_t KYT_NNG_IPC_REQUEST_TIMEOUT_MS = 10000;
constexpr int32_t KYT_NNG_INFINITE_TIMEOUT = -1;
constexpr uint32_t KYT_NNG_QUEUE_FULL_SLEEP_MS = 100;

// Results are 1 for success and -1 for failure unless stated; constructors return NULL on failure.

// A stopped channel over the socket (in-flight limit 10, incoming queue 20, request time-out 10000 ms on ipc and
// none on inproc). It owns the socket from then on; on failure the caller keeps it.
KytNngChannel* KytNngChannel_New(KytNngSocket* socket);
bool KytNngChannel_RegisterCallback(KytNngChannel* channel, const char* name, KytCallbackFunction function,
                                    void* context);
bool KytNngChannel_UnregisterCallback(KytNngChannel* channel, const char* name);
// Starts the worker thread, receiving and the pipe events, then listens or dials. A blocking dialer waits for its
// pipe; a listener or a non-blocking socket returns at once (the dialer keeps trying in the background).
int KytNngChannel_Start(KytNngChannel* channel);
// Closes the dialer or listener, wakes every waiting request (result 0) and stops the worker thread; no callback
// runs after it returns. Must not be called from the channel's own callbacks.
int KytNngChannel_Stop(KytNngChannel* channel);
// Stops the channel when it runs, waits for callers still inside it and frees it with its socket.
void KytNngChannel_Free(KytNngChannel* channel);
// Kind 0 with the next id. 1 when sent (the channel then owns the message); -1 leaves it with the caller.
int KytNngChannel_SendNotification(KytNngChannel* channel, KytNngMessage* message);
// 1 with the response in *response (the caller frees it); 0 on time-out or when the pipe went away; both consume
// the request. -1 when it could not be sent (in-flight limit, no pipe in time, send failure): the caller keeps it.
// A time-out of -1 waits without limit.
int KytNngChannel_SendRequestWithTimeout(KytNngChannel* channel, KytNngMessage* request, KytNngMessage** response,
                                         int32_t timeoutMs);
int KytNngChannel_SendRequest(KytNngChannel* channel, KytNngMessage* request, KytNngMessage** response);
// Registers the request in the pending request and sends it (1, consuming the request; -1 leaves it with the
// caller); the worker thread completes the pending request. The time-out bounds the wait for a pipe.
int KytNngChannel_SendRequestAsync(KytNngChannel* channel, KytNngMessage* request, KytNngPendingRequest* pending,
                                   int32_t timeoutMs);
// Waits for a request sent with SendRequestAsync: the result and response as SendRequestWithTimeout gives them. A
// request that gives up withdraws itself; a response that arrives later is discarded.
int KytNngChannel_WaitForResponse(KytNngChannel* channel, KytNngPendingRequest* pending, KytNngMessage** response,
                                  int32_t timeoutMs);
// Ends every request for good: the ones waiting for a response or a pipe end now (as on a lost pipe, result 0),
// later ones are refused (-1). Pipes, notifications and callbacks go on. For an owner that is about to stop the
// channel and must not wait for requests other threads have under way. 1, or -1 for NULL.
int KytNngChannel_CancelRequests(KytNngChannel* channel);
// Puts a notification straight into the incoming queue, as if it had been received; -1 when fewer than two places
// are left in the queue (the caller keeps the message).
int KytNngChannel_EnqueueNotification(KytNngChannel* channel, KytNngMessage* message);
// The number of connected pipes, copying at most count of their ids.
int KytNngChannel_GetPipes(KytNngChannel* channel, int32_t* ids, size_t count);
bool KytNngChannel_IsConnected(KytNngChannel* channel);
// Waits up to ms for a pipe: 1 connected, 0 at once on a polyamorous socket (requests there name their pipe), -1 on
// time-out, abort or failure.
int KytNngChannel_WaitForPipe(KytNngChannel* channel, int32_t ms);
int32_t KytNngChannel_GetRequestTimeout(KytNngChannel* channel);
void KytNngChannel_SetRequestTimeout(KytNngChannel* channel, int32_t ms);
void KytNngChannel_SetInFlightRequestLimit(KytNngChannel* channel, uint8_t limit);
void KytNngChannel_SetIncomingQueueSize(KytNngChannel* channel, uint8_t size);
void KytNngChannel_SetNonBlocking(KytNngChannel* channel, bool nonBlocking);
// Requests sent and not yet answered, withdrawn or lost with their pipe.
int32_t KytNngChannel_GetInFlightRequestCount(KytNngChannel* channel);

int32_t KytNngConnectionContext_GetPipeId(const KytNngConnectionContext* context);
uint32_t KytNngConnectionContext_GetProcessId(const KytNngConnectionContext* context); // 0 when not known

// A request waiting for its response; free it only once no wait on it runs (WaitForResponse withdraws it first).
KytNngPendingRequest* KytNngPendingRequest_New();
void KytNngPendingRequest_Free(KytNngPendingRequest* pending);          // NULL ignored
kyt_event KytNngPendingRequest_GetEvent(KytNngPendingRequest* pending); // set once the request completed
