// I/O requests: the unit of work that travels between a channel and whatever hosts it. A request is a fixed record
// with explicit ownership flags; handing it to another owner copies the record and hands over (or copies) its
// buffers, never counts references. KytIoQueue is the locked first-in first-out ring in which a channel parks its
// requests until its worker thread takes them.
#pragma once

#include <cstdint>

#include "utils/event.h"

// ---- Buffers ----

constexpr uint32_t KYT_IO_BUFFER_HEAP = 0x1;      // the descriptor itself is released through free
constexpr uint32_t KYT_IO_BUFFER_OWNS_DATA = 0x2; // data is released through free

using KytIoFreeFn = void (*)(void* memory);

struct KytIoBuffer {
    uint32_t flags;
    uint32_t length;  // valid bytes at data
    void* data;       // may point into someone else's memory while KYT_IO_BUFFER_OWNS_DATA is clear
    KytIoFreeFn free; // releases data and the descriptor; the system allocator's free by default
};

KytIoBuffer* KytIoBuffer_New(); // a zeroed heap descriptor; null when memory is short
void KytIoBuffer_Init(KytIoBuffer* buffer);
void KytIoBuffer_Zero(KytIoBuffer* buffer);
void KytIoBuffer_Free(KytIoBuffer* buffer);
// The destination takes over owned data (the source keeps its pointer but no longer releases it), or gets a private
// copy of data it does not own. The destination keeps its own KYT_IO_BUFFER_HEAP bit. False when the copy cannot be
// allocated (or the source claims bytes without data).
bool KytIoBuffer_Transfer(KytIoBuffer* destination, KytIoBuffer* source);
KytIoBuffer* KytIoBuffer_Duplicate(KytIoBuffer* source); // null on failure

// ---- Requests ----

enum KytChannelIrpType : uint32_t {
    KYT_CHANNEL_IRP_NONE = 0, // the stop record a channel posts to its own queue
    KYT_CHANNEL_IRP_SEND = 1,
    KYT_CHANNEL_IRP_RECV = 2,
    KYT_CHANNEL_IRP_INIT_BEGIN = 3,
    KYT_CHANNEL_IRP_INIT_FINISH = 4,
    KYT_CHANNEL_IRP_REGISTER = 5,
    KYT_CHANNEL_IRP_UNREGISTER = 6,
    KYT_CHANNEL_IRP_OPEN = 7,
    KYT_CHANNEL_IRP_CLOSE = 8,
    KYT_CHANNEL_IRP_START = 9,
    KYT_CHANNEL_IRP_STOP = 10,
    KYT_CHANNEL_IRP_SUSPEND = 11,
    KYT_CHANNEL_IRP_RESUME = 12,
    KYT_CHANNEL_IRP_ACCESS = 13,
    KYT_CHANNEL_IRP_ACCESS_IS_ENABLED = 20, // input a 16-bit item, output one byte 0 or 1
    KYT_CHANNEL_IRP_ACCESS_CAN_ENABLE = 21, // same layout
    KYT_CHANNEL_IRP_CUSTOM = 0x10000,       // channel-specific types lie above 0xFFFF
};

constexpr uint32_t KYT_IO_REQUEST_HEAP = 0x1;        // the record is released through free
constexpr uint32_t KYT_IO_REQUEST_STOP = 0x4;        // the stop record of a channel's own queue (type 0)
constexpr uint32_t KYT_IO_REQUEST_SYNCHRONOUS = 0x8; // the sender waits on event for the completion

struct KytIoRequest;
// Called once by the consumer with 1 for success or -1 for failure; the output is filled by then.
using KytIoCompleteFn = int (*)(KytIoRequest* request, int32_t status);

struct KytIoRequest {
    uint32_t flags;
    uint32_t type; // KytChannelIrpType or a channel-specific type
    KytIoBuffer input;
    KytIoBuffer output;
    KytIoCompleteFn complete;
    KytIoFreeFn free; // releases the record while KYT_IO_REQUEST_HEAP is set
    uint32_t id;      // id of a request in flight across a pipe
    int32_t status;
    kyt_event event; // manual-reset event of a synchronous request
    void* context;   // owner-defined
};

KytIoRequest* KytIoRequest_New(); // zeroed heap record; null when memory is short
void KytIoRequest_Init(KytIoRequest* request);
void KytIoRequest_Zero(KytIoRequest* request);
void KytIoRequest_Free(KytIoRequest* request);
// Copies every field of the source over the destination, which keeps its own KYT_IO_REQUEST_HEAP bit and free
// function, then transfers both buffers; false when a buffer copy fails.
bool KytIoRequest_Transfer(KytIoRequest* destination, KytIoRequest* source);
KytIoRequest* KytIoRequest_Duplicate(KytIoRequest* source); // null on failure
// The default completion: frees the request and answers 1 whatever the status.
int KytIoRequest_DefaultComplete(KytIoRequest* request, int32_t status);

// "Send" to "Access" for 1 to 13, "Unknown" otherwise.
const char* KytChannel_GetIrpName(uint32_t type);

// ---- Queues ----

struct KytIoQueue;
// Runs under the queue's lock on the transitions empty -> non-empty (false) and non-empty -> empty (true).
using KytIoQueueNotifyFn = void (*)(KytIoQueue* queue, bool becameEmpty);

constexpr int32_t KYT_IO_QUEUE_INITIAL_CAPACITY = 32;
// What a queue may hold at most unless told otherwise: the bytes of the records' buffers plus the size of each
// record, so that many tiny records count as well as a few large ones.
constexpr uint64_t KYT_IO_QUEUE_DEFAULT_LIMIT = 16ull * 1024 * 1024;
// How long a receiving end waits for its worker to make room before it gives the record up.
constexpr uint32_t KYT_IO_QUEUE_FULL_WAIT_MS = 10000;

KytIoQueue* KytIoQueue_New(); // null on failure
// Copies the record into the ring (its buffers then belong to the queue); the ring doubles when full. False for a
// null queue, when the ring cannot grow, or when the record would take the queue past its limit (the caller still
// owns the record). A record without data always fits (a stop record must get through), and so does the first
// record of an empty queue whatever its size.
bool KytIoQueue_Enqueue(KytIoQueue* queue, const KytIoRequest* request);
// The same, but a record that does not fit yet waits up to `milliseconds` for the consumer to make room (no lock is
// held while it waits): the producer is slowed to the consumer's pace. When there is still no room then, the queue
// is cut off from its producer: this and every later EnqueueWait is refused at once (a stream with a record missing
// cannot be trusted any more), while Enqueue still takes the queue's own records. Never called by the queue's own
// consumer, which would wait for itself.
bool KytIoQueue_EnqueueWait(KytIoQueue* queue, const KytIoRequest* request, uint32_t milliseconds);
bool KytIoQueue_IsCutOff(KytIoQueue* queue);
// What a channel's receiving end does with a record of its peer: EnqueueWait for KYT_IO_QUEUE_FULL_WAIT_MS, and when
// that cuts the queue off, one error line under the channel's log tag `tag` (none for the records refused after).
bool KytIoQueue_EnqueueFromPeer(KytIoQueue* queue, const KytIoRequest* request, const char* tag);
// The most the queue holds (see KYT_IO_QUEUE_DEFAULT_LIMIT); 0 removes the limit.
void KytIoQueue_SetLimit(KytIoQueue* queue, uint64_t bytes);
uint64_t KytIoQueue_GetLimit(KytIoQueue* queue);
// What the queued records take now, counted as the limit counts them.
uint64_t KytIoQueue_Bytes(KytIoQueue* queue);
// Transfers the oldest record into the caller's record; false when empty.
bool KytIoQueue_Dequeue(KytIoQueue* queue, KytIoRequest* request);
// Records still queued are dropped without completion; their buffers are released.
void KytIoQueue_Free(KytIoQueue* queue);
kyt_event KytIoQueue_GetEmptyEvent(KytIoQueue* queue);     // signalled while the queue is empty
kyt_event KytIoQueue_GetAvailableEvent(KytIoQueue* queue); // signalled while it holds a record
int32_t KytIoQueue_Count(KytIoQueue* queue);
int32_t KytIoQueue_Capacity(KytIoQueue* queue);
void KytIoQueue_SetNotify(KytIoQueue* queue, KytIoQueueNotifyFn notify); // null restores the default
