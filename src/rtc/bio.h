// I/O layers: a layer is built from a static definition (type, flags, name and
// fifteen operation slots) and points to the layer below it and to the object
// that does its work. Callers read and write the head of a chain; every layer
// passes its traffic down. Six buffered operations over a layer's receive buffer
// are installed into every layer.
#pragma once

#include "utils/bipbuffer.h"
#include "utils/event.h"

#include <cstdint>

// The layer owns its context and frees it in Uninit; layers get it at Init, no definition sets it.
constexpr uint32_t KYT_BIO_FLAG_OWNER = 0x10000;

// Layer kinds.
constexpr uint32_t KYT_BIO_TYPE_TCP = 1;
constexpr uint32_t KYT_BIO_TYPE_TLS = 4;
constexpr uint32_t KYT_BIO_TYPE_WEBSOCKET = 7;
constexpr uint32_t KYT_BIO_TYPE_TRANSPORT = 32;
constexpr uint32_t KYT_BIO_TYPE_MOCK = 0x10000000;

constexpr uint32_t KYT_BIO_NAME_SIZE = 64;

// Event mask bits: 0x01 the events of readable data, 0x02 the auxiliary event of a Tcp layer.
constexpr uint32_t KYT_BIO_EVENT_READ = 0x01;
constexpr uint32_t KYT_BIO_EVENT_AUX = 0x02;
constexpr uint32_t KYT_BIO_EVENT_DEFAULT = 5; // the mask every caller passes

// Call codes: (pointer argument; integer argument).
constexpr int KYT_BIO_CTRL_SET_SERVER_NAME = 1001;     // (host text; -)
constexpr int KYT_BIO_CTRL_SET_CERT = 1004;            // (KytCert or NULL; -)
constexpr int KYT_BIO_CTRL_SET_SOCKET = 1005;          // (socket cast to a pointer; kyt_event or 0)
constexpr int KYT_BIO_CTRL_GET_SOCKET = 1006;          // (pointer to a socket; -)
constexpr int KYT_BIO_CTRL_SET_VERIFY_CALLBACK = 2001; // (function; user pointer)
constexpr int KYT_BIO_CTRL_GET_PEER_CERT = 3001;       // (buffer; buffer size)
constexpr int KYT_BIO_CTRL_GET_BIP_BUFFER = 3002;      // (pointer to a KytBipBuffer pointer; -)

struct KytBio;

// The wait handles collected from a chain; never more than one wait can take.
struct KytBioReactor {
    uint32_t count;
    kyt_event handles[KYT_MAXIMUM_WAIT_OBJECTS];
};

// Operation slots; every one takes the layer first, times are milliseconds.
using KytBioInitFn = int (*)(KytBio* bio, uint32_t flags);
using KytBioUninitFn = int (*)(KytBio* bio);
using KytBioEventFn = int (*)(KytBio* bio, KytBioReactor* reactor, uint32_t mask);
using KytBioWaitFn = uint32_t (*)(KytBio* bio, uint32_t timeoutMs, uint32_t mask);
using KytBioCallFn = int (*)(KytBio* bio, int code, void* ptr, intptr_t arg);
using KytBioReadFn = int (*)(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs);
using KytBioWriteFn = int (*)(KytBio* bio, const void* data, uint32_t size, uint32_t flags);
using KytBioPeekFn = int (*)(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs);
using KytBioCloseFn = int (*)(KytBio* bio, uint32_t code);
using KytBioFillDataFn = int (*)(KytBio* bio, uint32_t timeoutMs);
using KytBioWaitDataFn = int (*)(KytBio* bio, uint32_t count, uint32_t timeoutMs);
using KytBioViewDataFn = uint8_t* (*)(KytBio* bio, uint32_t count);
using KytBioSeekDataFn = bool (*)(KytBio* bio, uint32_t count);
using KytBioFindMarkerFn = int (*)(KytBio* bio, const void* marker, uint32_t length);
using KytBioWaitMarkerFn = int (*)(KytBio* bio, const void* marker, uint32_t length, uint32_t timeoutMs);

// One static record per layer kind.
struct KytBioDef {
    uint32_t type;
    uint32_t flags;
    char name[KYT_BIO_NAME_SIZE];
    KytBioInitFn Init;
    KytBioUninitFn Uninit;
    KytBioEventFn Event;
    KytBioWaitFn Wait;
    KytBioCallFn Call;
    KytBioReadFn Read;
    KytBioWriteFn Write;
    KytBioPeekFn Peek;
    KytBioCloseFn Close;
    KytBioFillDataFn FillData;
    KytBioWaitDataFn WaitData;
    KytBioViewDataFn ViewData;
    KytBioSeekDataFn SeekData;
    KytBioFindMarkerFn FindMarker;
    KytBioWaitMarkerFn WaitMarker;
};

// One layer: a copy of its definition (layers OR their Init flags into def.flags), the layer below (NULL at the
// bottom) and the layer's working object.
struct KytBio {
    KytBioDef def;
    KytBio* next;
    void* context;
};

// A copy of the definition with the default Wait when it has none and the six standard buffered operations; NULL
// for a NULL definition or when memory runs out.
KytBio* KytBio_New(const KytBioDef* def);
void KytBio_Free(KytBio* bio);      // Uninit, then free (no Close)
void KytBio_ChainFree(KytBio* bio); // Close(0), Uninit and free for every layer from this one down
const char* KytBio_GetName(KytBio* bio);
uint32_t KytBio_GetType(KytBio* bio);
uint32_t KytBio_GetFlags(KytBio* bio);
bool KytBio_IsOwner(KytBio* bio);
KytBio* KytBio_GetNext(KytBio* bio);
void KytBio_SetNext(KytBio* bio, KytBio* next);
void* KytBio_GetContext(KytBio* bio);
void KytBio_SetContext(KytBio* bio, void* context);
KytBio* KytBio_FindByType(KytBio* head, uint32_t type); // walking down from head; NULL when none
KytBipBuffer* KytBio_GetBipBuffer(KytBio* bio);         // through call 3002

// Dispatchers: the layer's slot with the same arguments. An empty slot answers its failure result
// (-1, KYT_WAIT_FAILED, NULL or false).
int KytBio_Init(KytBio* bio, uint32_t flags);
int KytBio_Uninit(KytBio* bio);
int KytBio_Event(KytBio* bio, KytBioReactor* reactor, uint32_t mask);
uint32_t KytBio_Wait(KytBio* bio, uint32_t timeoutMs, uint32_t mask);
int KytBio_Call(KytBio* bio, int code, void* ptr, intptr_t arg);
int KytBio_Read(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs);
int KytBio_Write(KytBio* bio, const void* data, uint32_t size, uint32_t flags);
int KytBio_Peek(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs);
int KytBio_Close(KytBio* bio, uint32_t code);
int KytBio_FillData(KytBio* bio, uint32_t timeoutMs);
int KytBio_WaitData(KytBio* bio, uint32_t count, uint32_t timeoutMs);
uint8_t* KytBio_ViewData(KytBio* bio, uint32_t count);
bool KytBio_SeekData(KytBio* bio, uint32_t count);
int KytBio_FindMarker(KytBio* bio, const void* marker, uint32_t length);
int KytBio_WaitMarker(KytBio* bio, const void* marker, uint32_t length, uint32_t timeoutMs);

void KytBioReactor_Init(KytBioReactor* reactor);
void KytBioReactor_Uninit(KytBioReactor* reactor);
bool KytBioReactor_AddEvent(KytBioReactor* reactor, kyt_event handle); // false when 64 are held (or NULL)
uint32_t KytBioReactor_Wait(KytBioReactor* reactor, uint32_t timeoutMs);
// The chain's handles (default mask) followed by the receive buffer's data event when there is a buffer; their
// count. `handles` (NULL to count only) has room for KYT_MAXIMUM_WAIT_OBJECTS + 1.
int KytBio_GetEventHandles(KytBio* chain, KytBipBuffer* buffer, kyt_event* handles);
// The Event operation of a layer that buffers over a chain of its own: the buffer's data event (for the read mask)
// and the chain's handles; 1, or -1 when the reactor refused one.
int KytBio_AddBufferedEvents(KytBio* chain, KytBipBuffer* buffer, KytBioReactor* reactor, uint32_t mask);

// The standard buffered operations over the layer's receive buffer (call 3002) and its next layer.
int KytStdBio_FillData(KytBio* bio, uint32_t timeoutMs); // bytes appended by one Read below, 0, or -1
// 1 (at once when count bytes are already buffered, however full the buffer is), 0 on time-out, -1.
int KytStdBio_WaitData(KytBio* bio, uint32_t count, uint32_t timeoutMs);
uint8_t* KytStdBio_ViewData(KytBio* bio, uint32_t count); // count contiguous buffered bytes; NULL when fewer
bool KytStdBio_SeekData(KytBio* bio, uint32_t count);     // consumes count buffered bytes
// Offset of the first occurrence (0 also when absent), -1 without a next layer.
int KytStdBio_FindMarker(KytBio* bio, const void* marker, uint32_t length);
int KytStdBio_WaitMarker(KytBio* bio, const void* marker, uint32_t length, uint32_t timeoutMs); // 1, 0, -1
// As WaitMarker for a marker that must end within the first `limit` buffered bytes: -1 once that many are buffered
// without it. The deadline holds however the bytes arrive, and each scan resumes where the previous one stopped.
int KytStdBio_WaitMarkerWithin(KytBio* bio, const void* marker, uint32_t length, uint32_t limit, uint32_t timeoutMs);
// Room for count bytes to lie contiguously from the first buffered byte on: grows the storage when it is smaller than
// count, else moves the buffered bytes to the front when the rest could not follow them; false when memory runs out.
bool KytBio_MakeRoom(KytBipBuffer* buffer, size_t count);
