/*
 * Maps channel ids, names and states, holds the client and server entry tables, and writes and
 * reads the channels' message frames. A frame is built in order: KytChannelMsg_Prologue writes the
 * common fields with a size of 0, the request or response fields and the payload follow, and
 * KytChannelMsg_Epilogue puts the real size in front. KytChannelMsg_Read takes such a frame apart
 * again. The writers return 1 or -1, the reader 1 or 0.
 */
#include "channel/channel.h"

#include <atomic>
#include <cstring>

namespace {

struct NamedChannel {
    uint32_t id;
    const char* name;
};

constexpr NamedChannel CHANNELS[] = {
    {KYT_CHANNEL_ID_LOCAL, KYT_CHANNEL_NAME_LOCAL},
    {KYT_CHANNEL_ID_CLIPBOARD, KYT_CHANNEL_NAME_CLIPBOARD},
    {KYT_CHANNEL_ID_FILE_TRANSFER, KYT_CHANNEL_NAME_FILE_TRANSFER},
    {KYT_CHANNEL_ID_EXEC, KYT_CHANNEL_NAME_EXEC},
    {KYT_CHANNEL_ID_CHAT, KYT_CHANNEL_NAME_CHAT},
};

} // namespace

// The comparison is exact, including case. Null and an unknown name both give 0.
uint32_t KytChannel_GetIdByName(const char* name)
{
    if (!name)
        return 0;
    for (const NamedChannel& c : CHANNELS) {
        if (std::strcmp(c.name, name) == 0)
            return c.id;
    }
    return 0;
}

const char* KytChannel_GetNameById(uint32_t id)
{
    for (const NamedChannel& c : CHANNELS) {
        if (c.id == id)
            return c.name;
    }
    return nullptr;
}

namespace {

// Holds just the end marker, an element whose entry is null. It stands in for a missing table, so
// KytChannel_GetEntryTable has a table to return in every case.
constexpr ChannelEntryTable EMPTY_TABLE[] = {{"", nullptr, 0}};
std::atomic<const ChannelEntryTable*> g_clientTable{EMPTY_TABLE};
std::atomic<const ChannelEntryTable*> g_serverTable{EMPTY_TABLE};

} // namespace

// Only the pointers are kept, so the tables must outlive their use. The two stores are separate: a
// reader may briefly see the new client table with the old server table.
void KytChannel_SetEntryTables(const ChannelEntryTable* client, const ChannelEntryTable* server)
{
    g_clientTable.store(client ? client : EMPTY_TABLE, std::memory_order_release);
    g_serverTable.store(server ? server : EMPTY_TABLE, std::memory_order_release);
}

const ChannelEntryTable* KytChannel_GetEntryTable(bool server)
{
    // The acquire load pairs with the release store, so a reader that sees a new table also sees
    // its contents.
    return (server ? g_serverTable : g_clientTable).load(std::memory_order_acquire);
}

KytChannelEntryFn KytChannel_FindEntry(const ChannelEntryTable* table, const char* name)
{
    if (!table || !name)
        return nullptr;
    // The first element with a null entry ends the search, and whatever follows it is not found.
    // An element with a null name is passed over.
    for (const ChannelEntryTable* e = table; e->entry; ++e) {
        if (e->name && std::strcmp(e->name, name) == 0)
            return e->entry;
    }
    return nullptr;
}

const char* KytChannel_GetStateName(int32_t state)
{
    static const char* const NAMES[] = {"Initial", "Open",   "Started", "Suspended",
                                        "Stopped", "Closed", "Final",   "InvalidChannel"};
    // The state is used as an index, so NAMES must keep the order of the state constants.
    if (state >= KYT_CHANNEL_STATE_INITIAL && state <= KYT_CHANNEL_STATE_INVALID)
        return NAMES[state];
    return "Unknown";
}

int32_t KytChannel_ReportState(int32_t state)
{
    if (state >= KYT_CHANNEL_STATE_INITIAL && state <= KYT_CHANNEL_STATE_FINAL)
        return state;
    return KYT_CHANNEL_STATE_INVALID;
}

// ---- Request frames ----

int KytChannelMsg_Prologue(KytStream* s, uint32_t kind, uint32_t id)
{
    if (!s || !KytStream_CheckSafeWrite(s, KYT_CHANNEL_MSG_COMMON_SIZE))
        return -1;
    // Holds the place of the frame size, which is known only when the payload has been written.
    KytStream_Write_UINT32(s, 0);
    KytStream_Write_UINT32(s, kind);
    KytStream_Write_UINT32(s, id);
    return 1;
}

int KytChannelMsg_Epilogue(KytStream* s)
{
    if (!s)
        return -1;
    // The position is taken as the frame size, so the frame must begin at position 0 and the
    // stream must stand at its end.
    const size_t size = KytStream_GetPosition(s);
    if (size < KYT_CHANNEL_MSG_COMMON_SIZE || size > UINT32_MAX)
        return -1;
    KytStream_SetPosition(s, 0);
    KytStream_Write_UINT32(s, static_cast<uint32_t>(size));
    // Back to the frame's end after the size was written at the front, so that the length is
    // sealed there and not after the size field.
    KytStream_SetPosition(s, size);
    KytStream_SealLength(s);
    return 1;
}

namespace {

int WritePayload(KytStream* s, const void* payload, uint32_t length)
{
    // An empty payload is valid, and its pointer may then be null.
    if (length == 0)
        return 1;
    if (!payload || !KytStream_CheckSafeWrite(s, length))
        return -1;
    KytStream_Write(s, payload, length);
    return 1;
}

} // namespace

int KytChannelMsg_WriteRequest(KytStream* s, uint32_t id, uint32_t type, int32_t parameter, const void* payload,
                               uint32_t length)
{
    if (!s)
        return -1;
    // The frame overwrites the stream from the start. A failure later on leaves a partial frame in
    // it, so the stream is to be sent only after a result of 1.
    KytStream_SetPosition(s, 0);
    if (KytChannelMsg_Prologue(s, KYT_CHANNEL_MSG_REQUEST, id) != 1 ||
        !KytStream_CheckSafeWrite(s, KYT_CHANNEL_MSG_REQUEST_SIZE - KYT_CHANNEL_MSG_COMMON_SIZE))
        return -1;
    KytStream_Write_UINT32(s, type);
    KytStream_Write_UINT32(s, 0);
    KytStream_Write_INT32(s, parameter);
    if (WritePayload(s, payload, length) != 1)
        return -1;
    return KytChannelMsg_Epilogue(s);
}

int KytChannelMsg_WriteResponse(KytStream* s, uint32_t id, int32_t status, const void* payload, uint32_t length)
{
    if (!s)
        return -1;
    KytStream_SetPosition(s, 0);
    if (KytChannelMsg_Prologue(s, KYT_CHANNEL_MSG_RESPONSE, id) != 1 ||
        !KytStream_CheckSafeWrite(s, KYT_CHANNEL_MSG_RESPONSE_SIZE - KYT_CHANNEL_MSG_COMMON_SIZE))
        return -1;
    KytStream_Write_INT32(s, status);
    if (WritePayload(s, payload, length) != 1)
        return -1;
    return KytChannelMsg_Epilogue(s);
}

// On failure the caller's header stays unchanged, because the fields are gathered in a local copy
// first. The payload is not copied: it points into data and is valid only as long as data is.
int KytChannelMsg_Read(const uint8_t* data, size_t length, KytChannelMsg* header)
{
    if (!data || !header || length < KYT_CHANNEL_MSG_COMMON_SIZE)
        return 0;
    KytStream s{};
    // The stream only borrows the caller's bytes for reading, so the cast away from const changes
    // nothing in them.
    s.buffer = s.pointer = const_cast<uint8_t*>(data);
    s.length = s.capacity = length;
    KytChannelMsg h{};
    h.size = KytStream_Read_UINT32(&s);
    h.kind = KytStream_Read_UINT32(&s);
    h.id = KytStream_Read_UINT32(&s);
    // The message may be longer than the frame it carries, but not shorter. The lower bound keeps
    // the size from being less than the fields just read.
    if (h.size > length || h.size < KYT_CHANNEL_MSG_COMMON_SIZE)
        return 0;
    s.length = h.size; // nothing of the message past the frame belongs to it
    size_t headerSize = 0;
    if (h.kind == KYT_CHANNEL_MSG_REQUEST) {
        if (!KytStream_CheckSafeRead(&s, KYT_CHANNEL_MSG_REQUEST_SIZE - KYT_CHANNEL_MSG_COMMON_SIZE))
            return 0;
        h.type = KytStream_Read_UINT32(&s);
        h.reserved = KytStream_Read_UINT32(&s);
        h.parameter = KytStream_Read_INT32(&s);
        headerSize = KYT_CHANNEL_MSG_REQUEST_SIZE;
    } else if (h.kind == KYT_CHANNEL_MSG_RESPONSE) {
        // The status lies at bytes 12 to 15: a frame that ends before them is refused before they are read.
        if (!KytStream_CheckSafeRead(&s, KYT_CHANNEL_MSG_RESPONSE_SIZE - KYT_CHANNEL_MSG_COMMON_SIZE))
            return 0;
        h.status = KytStream_Read_INT32(&s);
        headerSize = KYT_CHANNEL_MSG_RESPONSE_SIZE;
    } else {
        return 0;
    }
    // Cannot wrap below 0, because the read check above has shown that the frame holds its full
    // header. A response of 21 bytes has a header of 16 and so a payload of 5.
    h.payloadLength = h.size - static_cast<uint32_t>(headerSize);
    h.payload = h.payloadLength ? data + headerSize : nullptr;
    *header = h;
    return 1;
}
