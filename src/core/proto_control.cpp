/*
 * Converts the bodies of the session control messages between stream bytes and records, field by
 * field in wire order. The size, flags and type at the front of a record are not touched by the
 * readers and writers, since the framing functions put the header on the wire. A reader checks
 * that a group of bytes is present before taking it; where the length depends on a subtype or
 * count, the leading values go into locals and a failure moves the stream back to the start of the
 * body. Writers ask for room group by group and do not move back. Nothing is kept between calls.
 */
#include "core/proto_control.h"

#include <cstring>

#include "utils/version.h"

namespace {

// Fixed field groups: what each reader checks and each writer makes room for in one step.
constexpr size_t STATUS_BODY_SIZE = 4;
constexpr size_t NEGOTIATE_FIXED_SIZE = 5;     // flags, count
constexpr size_t ENVELOPE_SIZE = 2;            // subtype, flags (AUTHENTICATE and CHANNEL)
constexpr size_t AUTH_DATA_FIXED_SIZE = 4;     // type, data flags, 16-bit length
// 2 + 4 + 16 = 22 bytes.
constexpr size_t AUTH_SUCCESS_SIZE = 22;       // 16-bit, 32-bit and 16 bytes reserved
constexpr size_t AUTH_FAILURE_SIZE = 6;        // 16-bit reserved, status
constexpr size_t ASSOCIATE_FIXED_SIZE = 8;     // subtype, flags, word, value
// One size serves both subtypes: a request adds two 16-bit sizes, a response one 32-bit status, 4
// bytes either way.
constexpr size_t ASSOCIATE_SUBTYPE_SIZE = 4;   // request sizes or response status
constexpr size_t CHANNEL_ENTRY_FIXED_SIZE = 4; // channel flags; the String64 name follows
constexpr size_t TERMINATE_BODY_SIZE = 8;
constexpr uint16_t CHANNEL_MAX_ENTRIES = 255; // the count is one byte on the wire

// Tests a range, so it relies on the list subtypes being contiguous: 1 and 10 give true, 0 and 11
// give false. Reader and writer both decide by it whether a count byte follows the envelope, which
// keeps the two in step.
bool HasChannelList(uint8_t subtype)
{
    return subtype >= KYT_CHANNEL_LIST_REQ && subtype <= KYT_CHANNEL_STOP_RSP;
}

} // namespace

// ---- STATUS and ACTIVATE ----

int KytProto_ReadStatusMsg(KytStream* s, KytProtoStatusMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, STATUS_BODY_SIZE))
        return -1;
    msg->status = KytStream_Read_UINT32(s);
    return 1;
}

int KytProto_WriteStatusMsg(KytStream* s, const KytProtoStatusMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, STATUS_BODY_SIZE))
        return -1;
    KytStream_Write_UINT32(s, msg->status);
    return 1;
}

// The body is the same as STATUS, so the two messages can be told apart only by the type in the
// frame header.
int KytProto_ReadActivateMsg(KytStream* s, KytProtoActivateMsg* msg)
{
    return KytProto_ReadStatusMsg(s, msg);
}

int KytProto_WriteActivateMsg(KytStream* s, const KytProtoActivateMsg* msg)
{
    return KytProto_WriteStatusMsg(s, msg);
}

// ---- HANDSHAKE ----

void KytProto_InitHandshakeMsg(KytProtoHandshakeMsg* msg, uint32_t flags, KytStatus status)
{
    // Clearing the record first is what leaves the build number, the header flags and the reserved
    // fields at 0; the assignments after it fill in the rest.
    if (!msg)
        return;
    *msg = KytProtoHandshakeMsg{};
    // The size counts the body alone, 40 bytes without the header.
    msg->msgSize = KYT_PROTO_HANDSHAKE_BODY_SIZE;
    msg->msgType = KYT_HANDSHAKE_MSG;
    KytVersion_Get(&msg->versionMajor, &msg->versionMinor, &msg->versionPatch);
    msg->flags = flags;
    msg->status = status;
}

int KytProto_ReadHandshakeMsg(KytStream* s, KytProtoHandshakeMsg* msg)
{
    // This one check covers all the reads below: 4 version bytes, 4 + 4 for flags and status, 2 +
    // 2 + 16 + 4 + 4 reserved, 40 in total. A field added here has to be added to the constant and
    // the writer too.
    if (!s || !msg || !KytStream_CheckSafeRead(s, KYT_PROTO_HANDSHAKE_BODY_SIZE))
        return -1;
    msg->versionMajor = KytStream_Read_UINT8(s);
    msg->versionMinor = KytStream_Read_UINT8(s);
    msg->versionPatch = KytStream_Read_UINT8(s);
    msg->versionBuild = KytStream_Read_UINT8(s);
    msg->flags = KytStream_Read_UINT32(s);
    msg->status = KytStream_Read_UINT32(s);
    msg->reserved1 = KytStream_Read_UINT16(s);
    msg->reserved2 = KytStream_Read_UINT16(s);
    KytStream_Read(s, msg->reserved3, sizeof(msg->reserved3));
    msg->reserved4 = KytStream_Read_UINT32(s);
    msg->reserved5 = KytStream_Read_UINT32(s);
    return 1;
}

int KytProto_WriteHandshakeMsg(KytStream* s, const KytProtoHandshakeMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, KYT_PROTO_HANDSHAKE_BODY_SIZE))
        return -1;
    KytStream_Write_UINT8(s, msg->versionMajor);
    KytStream_Write_UINT8(s, msg->versionMinor);
    KytStream_Write_UINT8(s, msg->versionPatch);
    KytStream_Write_UINT8(s, msg->versionBuild);
    KytStream_Write_UINT32(s, msg->flags);
    KytStream_Write_UINT32(s, msg->status);
    KytStream_Write_UINT16(s, msg->reserved1);
    KytStream_Write_UINT16(s, msg->reserved2);
    KytStream_Write(s, msg->reserved3, sizeof(msg->reserved3));
    KytStream_Write_UINT32(s, msg->reserved4);
    KytStream_Write_UINT32(s, msg->reserved5);
    return 1;
}

// ---- NEGOTIATE ----

int KytProto_ReadNegotiateMsg(KytStream* s, KytProtoNegotiateMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, NEGOTIATE_FIXED_SIZE))
        return -1;
    const size_t start = KytStream_GetPosition(s);
    const uint32_t flags = KytStream_Read_UINT32(s);
    const uint8_t count = KytStream_Read_UINT8(s);
    // The one-byte count always fits the record's 255 types.
    static_assert(sizeof(msg->types) >= 255);
    // The announced count is checked before the record is touched. With a count of 3 and two bytes
    // left, the position returns to the flags and the record keeps its old values.
    if (!KytStream_CheckSafeRead(s, count)) {
        KytStream_SetPosition(s, start);
        return -1;
    }
    msg->flags = flags;
    msg->count = count;
    // Entries of types beyond count keep what they held before, so callers must stop at count.
    KytStream_Read(s, msg->types, count);
    return 1;
}

int KytProto_WriteNegotiateMsg(KytStream* s, const KytProtoNegotiateMsg* msg)
{
    // The room for the whole body is requested at once, from 5 bytes for an empty list to 260 for
    // 255 types, so this writer fails before writing anything.
    if (!s || !msg || !KytStream_CheckSafeWrite(s, NEGOTIATE_FIXED_SIZE + msg->count))
        return -1;
    KytStream_Write_UINT32(s, msg->flags);
    KytStream_Write_UINT8(s, msg->count);
    KytStream_Write(s, msg->types, msg->count);
    return 1;
}

// ---- AUTHENTICATE ----

int KytProto_ReadAuthenticateMsg(KytStream* s, KytProtoAuthenticateMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, ENVELOPE_SIZE))
        return -1;
    const size_t start = KytStream_GetPosition(s);
    const uint8_t subtype = KytStream_Read_UINT8(s);
    const uint8_t flags = KytStream_Read_UINT8(s);
    // A break out of a case means the body is too short and leads to the shared rewind below the
    // switch; successful cases return directly. Fields that belong to another subtype keep their
    // earlier values, including the data pointer, so the subtype must be looked at first.
    switch (subtype) {
    case KYT_AUTHENTICATE_DATA: {
        // Covers the length field as well, although ReadBuffer reads that itself: 1 + 1 + 2 bytes.
        if (!KytStream_CheckSafeRead(s, AUTH_DATA_FIXED_SIZE))
            break;
        const uint8_t authType = KytStream_Read_UINT8(s);
        const uint8_t dataFlags = KytStream_Read_UINT8(s);
        // The payload is a Buffer on the wire: its length, then that many bytes, checked before the allocation.
        KytProtoBuffer data{};
        if (KytProto_ReadBuffer(s, &data) != 1)
            break;
        msg->subtype = subtype;
        msg->flags = flags;
        msg->authType = authType;
        msg->dataFlags = dataFlags;
        // Hands the allocation over to the record by copying the pointer. No step after ReadBuffer
        // can fail, so there is no path on which the buffer would have to be freed here.
        msg->data = data;
        return 1;
    }
    case KYT_AUTHENTICATE_SUCCESS:
        if (!KytStream_CheckSafeRead(s, AUTH_SUCCESS_SIZE))
            break;
        msg->subtype = subtype;
        msg->flags = flags;
        msg->reserved1 = KytStream_Read_UINT16(s);
        msg->reserved2 = KytStream_Read_UINT32(s);
        KytStream_Read(s, msg->reserved3, sizeof(msg->reserved3));
        return 1;
    case KYT_AUTHENTICATE_FAILURE:
        if (!KytStream_CheckSafeRead(s, AUTH_FAILURE_SIZE))
            break;
        msg->subtype = subtype;
        msg->flags = flags;
        msg->reserved1 = KytStream_Read_UINT16(s);
        msg->status = KytStream_Read_UINT32(s);
        return 1;
    // An unknown subtype is accepted, not refused; bytes after its envelope stay unread in the
    // stream.
    default:
        msg->subtype = subtype;
        msg->flags = flags;
        return 1;
    }
    KytStream_SetPosition(s, start);
    return -1;
}

int KytProto_WriteAuthenticateMsg(KytStream* s, const KytProtoAuthenticateMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, ENVELOPE_SIZE))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    switch (msg->subtype) {
    case KYT_AUTHENTICATE_DATA:
        // Room for the type and flags here; WriteBuffer ensures room for the length and the bytes.
        if (!KytStream_CheckSafeWrite(s, AUTH_DATA_FIXED_SIZE - 2))
            return -1;
        KytStream_Write_UINT8(s, msg->authType);
        KytStream_Write_UINT8(s, msg->dataFlags);
        // The buffer writer's result becomes the result of the message, so its -1 leaves the
        // envelope and the two type bytes already written.
        return KytProto_WriteBuffer(s, &msg->data);
    case KYT_AUTHENTICATE_SUCCESS:
        if (!KytStream_CheckSafeWrite(s, AUTH_SUCCESS_SIZE))
            return -1;
        KytStream_Write_UINT16(s, msg->reserved1);
        KytStream_Write_UINT32(s, msg->reserved2);
        KytStream_Write(s, msg->reserved3, sizeof(msg->reserved3));
        return 1;
    case KYT_AUTHENTICATE_FAILURE:
        if (!KytStream_CheckSafeWrite(s, AUTH_FAILURE_SIZE))
            return -1;
        KytStream_Write_UINT16(s, msg->reserved1);
        KytStream_Write_UINT32(s, msg->status);
        return 1;
    default:
        return 1;
    }
}

// ---- ASSOCIATE ----

int KytProto_ReadAssociateMsg(KytStream* s, KytProtoAssociateMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, ASSOCIATE_FIXED_SIZE))
        return -1;
    const size_t start = KytStream_GetPosition(s);
    const uint8_t subtype = KytStream_Read_UINT8(s);
    const uint8_t flags = KytStream_Read_UINT8(s);
    const uint16_t association = KytStream_Read_UINT16(s);
    const uint32_t value = KytStream_Read_UINT32(s);
    // Measured once, before either size is read, so width and height are taken together or not at
    // all. A request with 2 bytes after the fixed part gets 0 for both, and those 2 bytes stay
    // unread.
    const bool more = KytStream_CheckSafeRead(s, ASSOCIATE_SUBTYPE_SIZE);
    // Only a response depends on the extra bytes. Failing here, ahead of the assignments, keeps
    // the record unchanged.
    if (subtype == KYT_ASSOCIATE_RESPONSE && !more) {
        KytStream_SetPosition(s, start);
        return -1;
    }
    msg->subtype = subtype;
    msg->flags = flags;
    msg->association = association;
    msg->value = value;
    if (subtype == KYT_ASSOCIATE_REQUEST) {
        // An older viewer sends no size: the request stands with width and height 0.
        msg->desktopWidth = more ? KytStream_Read_UINT16(s) : 0;
        msg->desktopHeight = more ? KytStream_Read_UINT16(s) : 0;
    } else if (subtype == KYT_ASSOCIATE_RESPONSE) {
        msg->status = KytStream_Read_UINT32(s);
    }
    return 1;
}

int KytProto_WriteAssociateMsg(KytStream* s, const KytProtoAssociateMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, ASSOCIATE_FIXED_SIZE))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    KytStream_Write_UINT16(s, msg->association);
    KytStream_Write_UINT32(s, msg->value);
    // Information and unknown subtypes end after the 8 fixed bytes; a request or response takes
    // 12. A request is written with its sizes even when they are 0.
    if (msg->subtype != KYT_ASSOCIATE_REQUEST && msg->subtype != KYT_ASSOCIATE_RESPONSE)
        return 1;
    if (!KytStream_CheckSafeWrite(s, ASSOCIATE_SUBTYPE_SIZE))
        return -1;
    if (msg->subtype == KYT_ASSOCIATE_REQUEST) {
        KytStream_Write_UINT16(s, msg->desktopWidth);
        KytStream_Write_UINT16(s, msg->desktopHeight);
    } else {
        KytStream_Write_UINT32(s, msg->status);
    }
    return 1;
}

// ---- CHANNEL ----

int KytProto_ReadChannelMsg(KytStream* s, KytProtoChannelMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, ENVELOPE_SIZE))
        return -1;
    const size_t start = KytStream_GetPosition(s);
    const uint8_t subtype = KytStream_Read_UINT8(s);
    const uint8_t flags = KytStream_Read_UINT8(s);
    if (!HasChannelList(subtype)) {
        msg->subtype = subtype;
        msg->flags = flags;
        return 1;
    }
    if (!KytStream_CheckSafeRead(s, 1)) {
        KytStream_SetPosition(s, start);
        return -1;
    }
    const uint8_t count = KytStream_Read_UINT8(s);
    // The entries are gathered aside, so a list that breaks off leaves the record as it was.
    static_assert(KYT_PROTO_MAX_CHANNELS >= CHANNEL_MAX_ENTRIES);
    // The array lives on the stack and takes roughly 18 KB (255 entries of about 72 bytes), which
    // matters on threads with small stacks. The names are stored inline, so leaving early has
    // nothing to free.
    KytProtoChannelEntry entries[CHANNEL_MAX_ENTRIES];
    // The 8-bit index cannot wrap here: with the largest count, 255, the loop stops when i reaches
    // 255.
    for (uint8_t i = 0; i < count; ++i) {
        if (!KytStream_CheckSafeRead(s, CHANNEL_ENTRY_FIXED_SIZE)) {
            KytStream_SetPosition(s, start);
            return -1;
        }
        entries[i].flags = KytStream_Read_UINT32(s);
        if (KytProto_ReadString64(s, &entries[i].name) != 1) {
            KytStream_SetPosition(s, start);
            return -1;
        }
    }
    msg->subtype = subtype;
    msg->flags = flags;
    msg->list.count = count;
    // Copies just the entries that were read; slots from count onwards keep their earlier
    // contents.
    if (count)
        std::memcpy(msg->list.entries, entries, sizeof(entries[0]) * count);
    return 1;
}

int KytProto_WriteChannelMsg(KytStream* s, KytProtoChannelMsg* msg)
{
    if (!s || !msg)
        return -1;
    const bool hasList = HasChannelList(msg->subtype);
    // Must come before the cast to one byte: a count of 300 would otherwise go out as 44 while the
    // loop wrote 300 entries from an array of 255. The cut applies only to subtypes that carry a
    // list.
    if (hasList && msg->list.count > CHANNEL_MAX_ENTRIES)
        msg->list.count = CHANNEL_MAX_ENTRIES;
    if (!KytStream_CheckSafeWrite(s, ENVELOPE_SIZE + (hasList ? 1 : 0)))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    if (!hasList)
        return 1;
    KytStream_Write_UINT8(s, static_cast<uint8_t>(msg->list.count));
    for (uint16_t i = 0; i < msg->list.count; ++i) {
        KytProtoChannelEntry& entry = msg->list.entries[i];
        if (!KytStream_CheckSafeWrite(s, CHANNEL_ENTRY_FIXED_SIZE))
            return -1;
        KytStream_Write_UINT32(s, entry.flags);
        // May shorten the name length in the caller's record, which is why the entry is a
        // non-const reference. A failure partway leaves a count on the wire that promises more
        // entries than follow.
        if (KytProto_WriteString64(s, &entry.name) != 1)
            return -1;
    }
    return 1;
}

// ---- TERMINATE ----

int KytProto_ReadTerminateMsg(KytStream* s, KytProtoTerminateMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, TERMINATE_BODY_SIZE))
        return -1;
    // The reserved word is kept in the record, so a message that is read and written again comes
    // out with the same 8 bytes.
    msg->reserved = KytStream_Read_UINT32(s);
    msg->status = KytStream_Read_UINT32(s);
    return 1;
}

int KytProto_WriteTerminateMsg(KytStream* s, const KytProtoTerminateMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, TERMINATE_BODY_SIZE))
        return -1;
    KytStream_Write_UINT32(s, msg->reserved);
    KytStream_Write_UINT32(s, msg->status);
    return 1;
}
