// The contract between a channel implementation and whatever hosts it (the channel manager in the session's
// process, the channel host in a separate process, a channel proxy): channel names and ids, the entry tables, the
// registration flags, the table of operations handed to a channel, the two callback shapes and their events, the
// channel states, and the request frames that carry requests over a channel's pipe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/iorequest.h"
#include "utils/stream.h"

// ---- Names and ids ----

constexpr uint32_t KYT_CHANNEL_ID_LOCAL = 1;
constexpr uint32_t KYT_CHANNEL_ID_CLIPBOARD = 2;
constexpr uint32_t KYT_CHANNEL_ID_FILE_TRANSFER = 3;
constexpr uint32_t KYT_CHANNEL_ID_EXEC = 4;
constexpr uint32_t KYT_CHANNEL_ID_CHAT = 5;

constexpr const char* KYT_CHANNEL_NAME_LOCAL = "KytLocal"; // between a session and its application; never negotiated
constexpr const char* KYT_CHANNEL_NAME_CLIPBOARD = "KytClipboard";
constexpr const char* KYT_CHANNEL_NAME_FILE_TRANSFER = "KytFileTransfer";
constexpr const char* KYT_CHANNEL_NAME_EXEC = "KytExec";
constexpr const char* KYT_CHANNEL_NAME_CHAT = "KytChat";

constexpr size_t KYT_CHANNEL_NAME_MAX = 63; // characters, the NUL aside

// The fixed id of a channel name (compared exactly), 0 when unknown; the name of an id, null when unknown.
uint32_t KytChannel_GetIdByName(const char* name);
const char* KytChannel_GetNameById(uint32_t id);

// ---- Registration flags ----

constexpr uint32_t KYT_CHANNEL_FLAG_CLOSABLE = 0x1;             // a received ChannelCloseReq destroys the channel
constexpr uint32_t KYT_CHANNEL_FLAG_CLOSABLE_EXTRA = 0x2;       // kept only together with KYT_CHANNEL_FLAG_CLOSABLE
constexpr uint32_t KYT_CHANNEL_FLAG_SERVER = 0x10000;           // server end
constexpr uint32_t KYT_CHANNEL_FLAG_OPTION = 0x20000;           // reported by QueryOption
constexpr uint32_t KYT_CHANNEL_FLAG_DATA_AS_REQUESTS = 0x40000; // peer data arrives as a "Recv" request (event 0)
constexpr uint32_t KYT_CHANNEL_FLAG_LOCAL = 0x80000;            // local channel: own tables, never offered to the peer
constexpr uint32_t KYT_CHANNEL_FLAG_PROXY = 0x100000;           // stands for a channel in the channel host process

// ---- Operations, callbacks and events ----

struct KytChannelEntryPoints;
struct KytChannelInitHandle; // a registration; its layout belongs to the side that made it
struct KytChannelHandle;     // an open channel; likewise
struct KytChannelHost;

enum KytChannelEvent : uint32_t {
    KYT_CHANNEL_EVENT_REQUEST = 0,      // event: argument 1 is the KytIoRequest, taken over with KytIoRequest_Transfer
    KYT_CHANNEL_EVENT_REGISTERED = 1,   // entry
    KYT_CHANNEL_EVENT_UNREGISTERED = 2, // entry: the registration is being removed
    KYT_CHANNEL_EVENT_CREATE = 3,       // entry: make the channel object and call OpenChannel
    KYT_CHANNEL_EVENT_DESTROY = 4,      // entry: argument 1 the channel object, argument 2 the channel handle
    KYT_CHANNEL_EVENT_STARTED = 5,      // event
    KYT_CHANNEL_EVENT_STOPPED = 6,      // event: end the worker; on the entry callback: the peer asked to stop
    KYT_CHANNEL_EVENT_DATA = 8,         // event: argument 1 the bytes, argument 2 their length
    KYT_CHANNEL_EVENT_SUSPEND = 9,      // event (entry when not started)
    KYT_CHANNEL_EVENT_RESUME = 10,      // event (entry when not started)
    KYT_CHANNEL_EVENT_ACCESS = 11,      // event: argument 1 the item; entry: argument 1 the object, 2 the item
    KYT_CHANNEL_EVENT_LOCAL = 12,       // event: a local request (argument 1) handed back to a local channel
};

// Entry function of one channel end: registers the channel with the table it is given.
using KytChannelEntryFn = int (*)(KytChannelEntryPoints* entryPoints);
// Entry callback, given to RegisterChannel.
using KytChannelInitEventFn = int32_t (*)(KytChannelEntryPoints* entryPoints, void* context,
                                          KytChannelInitHandle* initHandle, uint32_t event, void* argument1,
                                          void* argument2);
// Event callback, given to OpenChannel.
using KytChannelOpenEventFn = int32_t (*)(void* channel, KytChannelHandle* handle, uint32_t event, void* argument1,
                                          void* argument2);

// The table of operations a host hands to a channel, in slot order; size is always 96.
struct KytChannelEntryPoints {
    uint32_t size;
    int (*RegisterChannel)(KytChannelEntryPoints* entryPoints, void* context, KytChannelInitHandle** initHandle,
                           const char* name, uint32_t flags, KytChannelInitEventFn entry);
    int (*UnregisterChannel)(KytChannelInitHandle* initHandle);
    int (*OpenChannel)(KytChannelInitHandle* initHandle, void* channel, KytChannelHandle** handle,
                       KytChannelOpenEventFn event);
    int (*StartChannel)(KytChannelHandle* handle);
    int (*CloseChannel)(KytChannelHandle* handle);
    int (*QueryOption)(KytChannelHandle* handle);
    int (*Write)(KytChannelHandle* handle, const void* data, int32_t length);
    int (*SendIrp)(KytChannelHandle* handle, KytIoRequest* request, int32_t parameter);
    bool (*IsAccessEnabled)(KytChannelHandle* handle, uint16_t item);
    bool (*CanEnableAccess)(KytChannelHandle* handle, uint16_t item);
    KytChannelHost* (*GetChannelHost)(KytChannelEntryPoints* entryPoints);
};
static_assert(sizeof(void*) != 8 || sizeof(KytChannelEntryPoints) == 96, "the table is 96 bytes");
constexpr uint32_t KYT_CHANNEL_ENTRY_POINTS_SIZE = 96;

// ---- Entry tables ----

// One record of an entry table; a table ends with a record whose entry function is null.
struct ChannelEntryTable {
    const char* name;
    KytChannelEntryFn entry;
    uint32_t flags; // KYT_CHANNEL_FLAG_LOCAL for "KytLocal"
};

// The tables of this build's channels live above the channels (channel/registry/registry.h), which build on this
// library; the manager, the proxies and the host companion find the channel ends in the tables installed here.
// Installs the client and the server table for the whole process (null: an empty table, no channels). Safe from any
// thread; the tables must outlive every use (the registry's are static).
void KytChannel_SetEntryTables(const ChannelEntryTable* client, const ChannelEntryTable* server);
// The installed table of that end; never null (an empty table until one is installed).
const ChannelEntryTable* KytChannel_GetEntryTable(bool server);
// The entry function of the first record of that name (compared exactly); null when the walk meets the end first.
KytChannelEntryFn KytChannel_FindEntry(const ChannelEntryTable* table, const char* name);

// ---- States ----

enum KytChannelState : int32_t {
    KYT_CHANNEL_STATE_INITIAL = 0,
    KYT_CHANNEL_STATE_OPEN = 1,
    KYT_CHANNEL_STATE_STARTED = 2,
    KYT_CHANNEL_STATE_SUSPENDED = 3,
    KYT_CHANNEL_STATE_STOPPED = 4,
    KYT_CHANNEL_STATE_CLOSED = 5,
    KYT_CHANNEL_STATE_FINAL = 6,
    KYT_CHANNEL_STATE_INVALID = 7,
};

const char* KytChannel_GetStateName(int32_t state); // "Unknown" beyond 7
int32_t KytChannel_ReportState(int32_t state);      // 0 to 6 unchanged, anything else 7

// ---- Request frames on a channel's pipe ----

enum KytChannelMsgKind : uint32_t {
    KYT_CHANNEL_MSG_REQUEST = 1,
    KYT_CHANNEL_MSG_RESPONSE = 2,
};

constexpr size_t KYT_CHANNEL_MSG_COMMON_SIZE = 12;           // size, kind, id
constexpr size_t KYT_CHANNEL_MSG_REQUEST_SIZE = 24;          // + type, reserved, parameter
constexpr size_t KYT_CHANNEL_MSG_RESPONSE_SIZE = 16;         // + status
constexpr int32_t KYT_CHANNEL_MSG_SESSION_PARAMETER = 10000; // the parameter the session side sends

// Writes a 32-bit 0 (room for the size), the kind and the id at the position; 1, or -1 when the stream cannot grow.
int KytChannelMsg_Prologue(KytStream* s, uint32_t kind, uint32_t id);
// Writes the bytes from the stream's start to the position into the first 4 bytes, sets the length to it and leaves
// the position at the frame's end; 1, or -1 when the stream holds less than a header.
int KytChannelMsg_Epilogue(KytStream* s);
// Whole frames: the header and the payload, from the stream's start. 1 or -1.
int KytChannelMsg_WriteRequest(KytStream* s, uint32_t id, uint32_t type, int32_t parameter, const void* payload,
                               uint32_t length);
int KytChannelMsg_WriteResponse(KytStream* s, uint32_t id, int32_t status, const void* payload, uint32_t length);

// A received frame, as KytChannelMsg_Read finds it; payload points into the received bytes.
struct KytChannelMsg {
    uint32_t size;
    uint32_t kind;
    uint32_t id;
    uint32_t type;     // request
    uint32_t reserved; // request
    int32_t parameter; // request
    int32_t status;    // response
    const uint8_t* payload;
    uint32_t payloadLength;
};

// Reads the frame in a received message. 1 for a usable request or response; 0 for one a receiver ignores (shorter
// than 12 bytes, a size field beyond the message, a request or response shorter than its header, another kind);
// nothing is read beyond length.
int KytChannelMsg_Read(const uint8_t* data, size_t length, KytChannelMsg* header);
