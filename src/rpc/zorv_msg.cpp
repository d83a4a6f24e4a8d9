/*
 * Turns ZorvRpc messages into bytes and received bytes back into records. An encoder writes the
 * header with a size of 0, appends its payload piece by piece and has FinishMessage patch in the
 * real size once the end is known. The decoders of whole messages have OpenMessage lay a second
 * stream over one message, read the fields from that inner stream, and move the outer stream on in
 * CloseMessage after the last field was accepted. Handshake and Terminate have a fixed length and
 * are stored straight into the caller's array. Calls share no state; streams and records come from
 * the caller.
 */
#include "rpc/zorv_msg.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Names indexed by -status.
constexpr const char* kErrorNames[] = {
    "SUCCESS",      "INTERNAL",     "VERSION",      "ROLE",         "ARCH",           "CAPABILITIES", "UNRESOLVED",
    "UNREACHABLE",  "TRANSPORT",    "MEMORY",       "STATE",        "PROTO",          "HEADER",       "PAYLOAD",
    "SIZE",         "TYPE",         "OFFSET",       "FLAGS",        "ROUTING",        "SRC_ID",       "DST_ID",
    "REALM_ID",     "CALL_ID",      "IFACE_ID",     "PROC_ID",      "ARGUMENT",       "TIMEOUT",      "BAD_REQUEST",
    "UNAUTHORIZED", "FORBIDDEN",    "NOT_FOUND",    "NOT_IMPLEMENTED", "NOT_BOUND",   "UNAVAILABLE",  "CANCELLED",
    "ALREADY_BOUND", "CONTINUE",
};
// ZorvRpc_ErrorName indexes with -status, so a new status needs its name at the matching place; an
// entry out of order would shift the names behind it. This checks the number of names, not their
// order.
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 37, "one name for each status 0 to -36");

// The smallest wire form of a counted element: id and flags.
constexpr size_t kMinElementSize = 4;

// Builds the value byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p: 1C 00 00 00 gives 28. The casts come before the shifts because a uint8_t would
// be promoted to a signed int, which cannot hold a top byte of 0x80 or more shifted by 24.
uint32_t LoadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Used where the place is known by address rather than by stream position: in the fixed images,
// and for the size that FinishMessage patches in.
void StoreU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void StoreU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// A record's length byte may hold more than its text can, such as 200; the cut to 127 keeps the
// writers inside the 128-byte text buffer.
uint8_t ClampLength(uint8_t length)
{
    return std::min(length, ZORV_RPC_NAME_MAX_LENGTH);
}

uint8_t TextLength(const char* text)
{
    if (!text)
        return 0;
    // The search stops at 127 characters, so the result fits the length byte and a longer text is
    // cut rather than refused.
    return static_cast<uint8_t>(strnlen(text, ZORV_RPC_NAME_MAX_LENGTH));
}

// ---- encoding -------------------------------------------------------------------------------------------------

// Writes the header fields up to headerSize (8, 16 or 20 bytes) with size 0 for now; the message starts at the
// stream position before the call, returned in *start.
bool WriteHeader(KytStream* s, const ZorvRpcHeader* header, uint8_t headerSize, uint32_t callId, size_t* start)
{
    // Room for the whole header is made at once, which is why the writes below are not checked one
    // by one. The null tests also serve the encoders, which pass s and header on untested.
    if (!s || !header || !KytStream_EnsureRemainingCapacity(s, headerSize))
        return false;
    *start = KytStream_GetPosition(s);
    KytStream_Write_UINT32(s, 0);
    KytStream_Write_UINT8(s, header->type);
    KytStream_Write_UINT8(s, headerSize);
    KytStream_Write_UINT16(s, header->flags);
    KytStream_Write_UINT32(s, header->srcId);
    KytStream_Write_UINT32(s, header->dstId);
    if (headerSize == ZORV_RPC_CALL_HEADER_SIZE)
        KytStream_Write_UINT32(s, callId);
    return true;
}

// Stores the bytes written since start as the message's size.
bool FinishMessage(KytStream* s, size_t start)
{
    // start is an offset and not a pointer, so it still holds when the stream has moved its buffer
    // while growing. A message begun at position 100 and ended at 125 gets the size 25, whatever
    // stands before it in the stream.
    const size_t size = KytStream_GetPosition(s) - start;
    if (size > std::numeric_limits<uint32_t>::max())
        return false;
    StoreU32(s->buffer + start, static_cast<uint32_t>(size));
    return true;
}

bool WriteName(KytStream* s, const ZorvRpcName& name)
{
    // "abc" takes five bytes: 03, the three letters and 00. The closing NUL is not counted in the
    // length byte, hence the 2 added to the room asked for.
    const uint8_t length = ClampLength(name.length);
    if (!KytStream_EnsureRemainingCapacity(s, static_cast<size_t>(length) + 2))
        return false;
    KytStream_Write_UINT8(s, length);
    KytStream_Write(s, name.text, length);
    KytStream_Write_UINT8(s, 0);
    return true;
}

bool WriteIdentity(KytStream* s, const ZorvRpcIdentity& identity)
{
    // The clamped length serves both the length byte and the text; if the two differed, a reader
    // would take its next field from the wrong place. "abc" takes 3 + 5 = 8 bytes.
    const uint8_t length = ClampLength(identity.length);
    if (!KytStream_EnsureRemainingCapacity(s, static_cast<size_t>(length) + 5))
        return false;
    KytStream_Write_UINT8(s, identity.kind);
    KytStream_Write_UINT8(s, length);
    KytStream_Write_UINT16(s, identity.flags);
    KytStream_Write(s, identity.text, length);
    KytStream_Write_UINT8(s, 0);
    return true;
}

bool WriteIdAndFlags(KytStream* s, uint16_t id, uint16_t flags)
{
    if (!KytStream_EnsureRemainingCapacity(s, 4))
        return false;
    KytStream_Write_UINT16(s, id);
    KytStream_Write_UINT16(s, flags);
    return true;
}

bool WriteCount(KytStream* s, size_t count)
{
    // A count above 65535 is refused instead of being cut by the cast: 65536 would go out as 0
    // with its elements still following.
    if (count > std::numeric_limits<uint16_t>::max() || !KytStream_EnsureRemainingCapacity(s, 2))
        return false;
    KytStream_Write_UINT16(s, static_cast<uint16_t>(count));
    return true;
}

// The flags written decide what follows them, and ReadIface goes by the same two bits, so both
// functions must change together. With ZORV_RPC_IFACE_FLAG_NO_PROCS even a filled procs is left
// out. An interface without flags and with one unnamed procedure takes 4 + 2 + 4 = 10 bytes.
bool WriteIface(KytStream* s, const ZorvRpcIfaceDef& iface)
{
    if (!WriteIdAndFlags(s, iface.id, iface.flags))
        return false;
    if ((iface.flags & ZORV_RPC_IFACE_FLAG_NAME) && !WriteName(s, iface.name))
        return false;
    if (iface.flags & ZORV_RPC_IFACE_FLAG_NO_PROCS)
        return true;
    if (!WriteCount(s, iface.procs.size()))
        return false;
    for (const ZorvRpcProcDef& proc : iface.procs) {
        if (!WriteIdAndFlags(s, proc.id, proc.flags))
            return false;
        if ((proc.flags & ZORV_RPC_IFACE_FLAG_NAME) && !WriteName(s, proc.name))
            return false;
    }
    return true;
}

// ---- decoding -------------------------------------------------------------------------------------------------

// Lays a reader over exactly the message at the stream's position: its size must fit in what the stream holds and
// cover at least minimum bytes. Reads the first 8 header bytes.
bool OpenMessage(KytStream* s, KytStream* message, ZorvRpcHeader* header, size_t minimum)
{
    if (!KytStream_CheckSafeRead(s, ZORV_RPC_SHORT_HEADER_SIZE))
        return false;
    // Peeks at the size without moving s, so the inner stream begins at the message's first byte
    // and CloseMessage can later skip the full size from the same place.
    const uint32_t size = LoadU32(s->pointer);
    // With 100 bytes left in s and a minimum of 16, sizes of 12 and 101 are refused. A size of 40
    // gives an inner stream of 40 bytes, which keeps the field readers out of the 60 bytes behind
    // it.
    if (size < minimum || size < ZORV_RPC_SHORT_HEADER_SIZE || !KytStream_CheckSafeRead(s, size))
        return false;
    KytStream_Init(message, s->pointer, size, false);
    header->size = KytStream_Read_UINT32(message);
    header->type = KytStream_Read_UINT8(message);
    header->offset = KytStream_Read_UINT8(message);
    header->flags = KytStream_Read_UINT16(message);
    // A Register message with the short header has no ids to read, so they are set here; ReadIds
    // fills them in for the longer headers.
    header->srcId = 0;
    header->dstId = 0;
    return true;
}

bool ReadIds(KytStream* message, ZorvRpcHeader* header)
{
    if (!KytStream_CheckSafeRead(message, 8))
        return false;
    header->srcId = KytStream_Read_UINT32(message);
    header->dstId = KytStream_Read_UINT32(message);
    return true;
}

// Reads length + 1 bytes of text and NUL into a 128-byte buffer, NUL-terminated at the length.
bool ReadText(KytStream* message, uint8_t length, char* text)
{
    // At the limit of 127 the terminator lands in text[127], the last byte of the buffer. The
    // added 1 covers the NUL on the wire, which is skipped without a look at its value; the buffer
    // gets its own.
    if (length > ZORV_RPC_NAME_MAX_LENGTH || !KytStream_CheckSafeRead(message, static_cast<size_t>(length) + 1))
        return false;
    KytStream_Read(message, text, length);
    KytStream_Seek(message, 1);
    text[length] = '\0';
    return true;
}

bool ReadName(KytStream* message, ZorvRpcName* name)
{
    if (!KytStream_CheckSafeRead(message, 1))
        return false;
    name->length = KytStream_Read_UINT8(message);
    return ReadText(message, name->length, name->text);
}

bool ReadIdentity(KytStream* message, ZorvRpcIdentity* identity)
{
    if (!KytStream_CheckSafeRead(message, 4))
        return false;
    identity->kind = KytStream_Read_UINT8(message);
    identity->length = KytStream_Read_UINT8(message);
    identity->flags = KytStream_Read_UINT16(message);
    return ReadText(message, identity->length, identity->text);
}

// A count of elements of at least kMinElementSize bytes each that the rest of the message can hold.
bool ReadCount(KytStream* message, uint16_t* count)
{
    if (!KytStream_CheckSafeRead(message, 2))
        return false;
    *count = KytStream_Read_UINT16(message);
    // The product is taken as size_t and cannot overflow: 65535 * 4 is 262140. A count of 10 needs
    // 40 more bytes. This is a lower bound, since a named element takes more, so the element
    // readers still check their own fields.
    return static_cast<size_t>(*count) * kMinElementSize <= KytStream_GetRemainingLength(message);
}

bool ReadIdAndFlags(KytStream* message, uint16_t* id, uint16_t* flags)
{
    if (!KytStream_CheckSafeRead(message, 4))
        return false;
    *id = KytStream_Read_UINT16(message);
    *flags = KytStream_Read_UINT16(message);
    return true;
}

bool ReadIface(KytStream* message, ZorvRpcIfaceDef* iface)
{
    if (!ReadIdAndFlags(message, &iface->id, &iface->flags))
        return false;
    if ((iface->flags & ZORV_RPC_IFACE_FLAG_NAME) && !ReadName(message, &iface->name))
        return false;
    if (iface->flags & ZORV_RPC_IFACE_FLAG_NO_PROCS)
        return true;
    uint16_t count = 0;
    if (!ReadCount(message, &count))
        return false;
    // The count has passed ReadCount, so each entry made here is backed by at least 4 bytes of the
    // message. A failure further on leaves iface half filled; ZorvRpc_DecodeRegisterMsg then
    // clears the whole record.
    iface->procs.resize(count);
    for (ZorvRpcProcDef& proc : iface->procs) {
        if (!ReadIdAndFlags(message, &proc.id, &proc.flags))
            return false;
        if ((proc.flags & ZORV_RPC_IFACE_FLAG_NAME) && !ReadName(message, &proc.name))
            return false;
    }
    return true;
}

// Leaves the outer stream after the message.
bool CloseMessage(KytStream* s, const ZorvRpcHeader& header)
{
    // s still stands at the message's first byte, as the fields were read through the inner
    // stream. Seeking by the full size also skips bytes left over behind the last field read.
    KytStream_Seek(s, header.size);
    return true;
}

} // namespace

const char* ZorvRpc_ErrorName(int32_t status)
{
    // The range is tested before the negation, so the index lies within 0 to 36: -26 gives
    // "TIMEOUT", -37 gives "UNKNOWN".
    if (status > 0 || status < ZORV_RPC_ERROR_CONTINUE)
        return "UNKNOWN";
    return kErrorNames[-status];
}

const char* ZorvRpc_MsgTypeName(uint8_t type)
{
    switch (type) {
    case ZORV_RPC_MSG_ERROR:
        return "Error";
    case ZORV_RPC_MSG_HANDSHAKE:
        return "Handshake";
    case ZORV_RPC_MSG_TERMINATE:
        return "Terminate";
    case ZORV_RPC_MSG_REGISTER:
        return "Register";
    case ZORV_RPC_MSG_IDENTIFY:
        return "Identify";
    case ZORV_RPC_MSG_VERIFY:
        return "Verify";
    case ZORV_RPC_MSG_RESOLVE:
        return "Resolve";
    case ZORV_RPC_MSG_BIND:
        return "Bind";
    case ZORV_RPC_MSG_UNBIND:
        return "Unbind";
    case ZORV_RPC_MSG_CALL:
        return "Call";
    case ZORV_RPC_MSG_RESULT:
        return "Result";
    case ZORV_RPC_MSG_HTTP:
        return "HTTP";
    default:
        return "Unknown";
    }
}

int32_t ZorvRpc_StatusFromFlags(uint16_t flags)
{
    if (!(flags & ZORV_RPC_FLAG_FAILURE))
        return ZORV_RPC_SUCCESS;
    // 0xC01A is a failed response with 0x1A in its low byte and gives -26. A low byte above 36
    // gives a status that ZorvRpc_ErrorName has no name for.
    return -static_cast<int32_t>(flags & ZORV_RPC_FLAG_STATUS_MASK);
}

// The size field is not compared with length here; the decoders do that in OpenMessage.
bool ZorvRpc_ParseHeader(const uint8_t* data, size_t length, ZorvRpcHeader* header)
{
    if (!header)
        return false;
    *header = ZorvRpcHeader{};
    if (!data || length < ZORV_RPC_SHORT_HEADER_SIZE)
        return false;
    header->size = LoadU32(data);
    header->type = data[4];
    header->offset = data[5];
    header->flags = static_cast<uint16_t>(data[6] | data[7] << 8);
    if (length >= ZORV_RPC_HEADER_SIZE) {
        header->srcId = LoadU32(data + 8);
        header->dstId = LoadU32(data + 12);
    }
    return true;
}

void ZorvRpc_SetName(ZorvRpcName* name, const char* text)
{
    if (!name)
        return;
    *name = ZorvRpcName{};
    // The record was zeroed just before, so the byte behind the copied text is already its NUL.
    // For the same reason text must not point into the record itself.
    name->length = TextLength(text);
    if (name->length)
        std::memcpy(name->text, text, name->length);
}

void ZorvRpc_SetIdentity(ZorvRpcIdentity* identity, const char* text)
{
    if (!identity)
        return;
    *identity = ZorvRpcIdentity{};
    identity->kind = ZORV_RPC_IDENTITY_KIND_NAME;
    identity->length = TextLength(text);
    // The test keeps a null text away from memcpy, where a null pointer is not allowed even for 0
    // bytes.
    if (identity->length)
        std::memcpy(identity->text, text, identity->length);
}

void ZorvRpc_BuildHandshake(uint8_t out[ZORV_RPC_HANDSHAKE_SIZE], uint16_t flags)
{
    // The zero fill supplies the two ids in bytes 8 to 15 and the tail behind the two bytes set
    // last.
    std::memset(out, 0, ZORV_RPC_HANDSHAKE_SIZE);
    StoreU32(out, ZORV_RPC_HANDSHAKE_SIZE);
    out[4] = ZORV_RPC_MSG_HANDSHAKE;
    out[5] = ZORV_RPC_HANDSHAKE_SIZE;
    StoreU16(out + 6, flags);
    out[16] = 0x01;
    out[18] = 0x01;
}

void ZorvRpc_BuildTerminate(uint8_t out[ZORV_RPC_TERMINATE_SIZE], uint16_t flags, uint32_t srcId, uint32_t dstId)
{
    // No zero fill is needed: the stores cover the 16 bytes without a gap, 4 + 1 + 1 + 2 + 4 + 4.
    StoreU32(out, ZORV_RPC_TERMINATE_SIZE);
    out[4] = ZORV_RPC_MSG_TERMINATE;
    out[5] = ZORV_RPC_HEADER_SIZE;
    StoreU16(out + 6, flags);
    StoreU32(out + 8, srcId);
    StoreU32(out + 12, dstId);
}

bool ZorvRpc_EncodeCallMsg(KytStream* s, const ZorvRpcCallHeader* call, const uint8_t* payload, size_t length)
{
    // The subtraction keeps header and payload together within the 32-bit size field. An empty
    // payload gives a message of 20 bytes, one of 5 bytes gives 25.
    if (!call || (length && !payload) || length > std::numeric_limits<uint32_t>::max() - ZORV_RPC_CALL_HEADER_SIZE)
        return false;
    size_t start = 0;
    if (!WriteHeader(s, &call->header, ZORV_RPC_CALL_HEADER_SIZE, call->callId, &start))
        return false;
    if (!KytStream_EnsureRemainingCapacity(s, length))
        return false;
    KytStream_Write(s, payload, length);
    return FinishMessage(s, start);
}

bool ZorvRpc_EncodeRegisterMsg(KytStream* s, const ZorvRpcHeader* header, const ZorvRpcIfaceDef* ifaces,
                               size_t count)
{
    // A count of 0 goes with a null ifaces and gives 18 bytes, the header and a zero count;
    // OnHandshake registers that way.
    if (count && !ifaces)
        return false;
    size_t start = 0;
    if (!WriteHeader(s, header, ZORV_RPC_HEADER_SIZE, 0, &start) || !WriteCount(s, count))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (!WriteIface(s, ifaces[i]))
            return false;
    }
    return FinishMessage(s, start);
}

bool ZorvRpc_EncodeResolveMsg(KytStream* s, const ZorvRpcHeader* header, uint32_t id, const ZorvRpcIdentity* identity)
{
    if (!identity)
        return false;
    size_t start = 0;
    if (!WriteHeader(s, header, ZORV_RPC_HEADER_SIZE, 0, &start) || !KytStream_EnsureRemainingCapacity(s, 4))
        return false;
    KytStream_Write_UINT32(s, id);
    if (!WriteIdentity(s, *identity))
        return false;
    return FinishMessage(s, start);
}

bool ZorvRpc_DecodeHeader(KytStream* s, ZorvRpcHeader* header)
{
    if (!header)
        return false;
    KytStream message{};
    // The offset is not compared with a fixed value, so a Handshake with its offset of 28 passes
    // as well as a Terminate with 16.
    if (!OpenMessage(s, &message, header, ZORV_RPC_HEADER_SIZE) || !ReadIds(&message, header)) {
        *header = ZorvRpcHeader{};
        return false;
    }
    KytStream_Seek(s, ZORV_RPC_HEADER_SIZE);
    return true;
}

bool ZorvRpc_DecodeCallMsg(KytStream* s, ZorvRpcCallMsg* msg)
{
    if (!msg)
        return false;
    *msg = ZorvRpcCallMsg{};
    KytStream message{};
    ZorvRpcHeader& header = msg->call.header;
    // The order matters: OpenMessage fills in the offset that is tested next, and the ids must be
    // read before callId, which lies behind them in the inner stream.
    if (!OpenMessage(s, &message, &header, ZORV_RPC_CALL_HEADER_SIZE) || header.offset != ZORV_RPC_CALL_HEADER_SIZE ||
        !ReadIds(&message, &header) || !KytStream_CheckSafeRead(&message, 4)) {
        *msg = ZorvRpcCallMsg{};
        return false;
    }
    msg->call.callId = KytStream_Read_UINT32(&message);
    // What is left of the inner stream is the payload, 5 bytes for a size of 25. It is copied, so
    // msg may outlive the receive buffer.
    const size_t length = KytStream_GetRemainingLength(&message);
    msg->payload.assign(message.pointer, message.pointer + length);
    return CloseMessage(s, header);
}

bool ZorvRpc_DecodeRegisterMsg(KytStream* s, ZorvRpcRegisterMsg* msg)
{
    if (!msg)
        return false;
    *msg = ZorvRpcRegisterMsg{};
    KytStream message{};
    ZorvRpcHeader& header = msg->header;
    bool ok = OpenMessage(s, &message, &header, ZORV_RPC_SHORT_HEADER_SIZE) &&
              (header.offset == ZORV_RPC_SHORT_HEADER_SIZE || header.offset == ZORV_RPC_HEADER_SIZE);
    // With the short header the interface count follows at byte 8, and reading ids there would
    // swallow it; with the long one it follows at byte 16.
    if (ok && header.offset == ZORV_RPC_HEADER_SIZE)
        ok = ReadIds(&message, &header);
    uint16_t count = 0;
    ok = ok && ReadCount(&message, &count);
    if (ok) {
        msg->ifaces.resize(count);
        for (ZorvRpcIfaceDef& iface : msg->ifaces) {
            if (!ReadIface(&message, &iface)) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        *msg = ZorvRpcRegisterMsg{};
        return false;
    }
    return CloseMessage(s, header);
}

bool ZorvRpc_DecodeResolveMsg(KytStream* s, ZorvRpcResolveMsg* msg)
{
    if (!msg)
        return false;
    *msg = ZorvRpcResolveMsg{};
    KytStream message{};
    ZorvRpcHeader& header = msg->header;
    if (!OpenMessage(s, &message, &header, ZORV_RPC_HEADER_SIZE) || header.offset != ZORV_RPC_HEADER_SIZE ||
        !ReadIds(&message, &header) || !KytStream_CheckSafeRead(&message, 4)) {
        *msg = ZorvRpcResolveMsg{};
        return false;
    }
    msg->id = KytStream_Read_UINT32(&message);
    if (!ReadIdentity(&message, &msg->identity)) {
        *msg = ZorvRpcResolveMsg{};
        return false;
    }
    return CloseMessage(s, header);
}

bool ZorvRpc_DecodeIdentifyMsg(KytStream* s, ZorvRpcIdentifyMsg* msg)
{
    if (!msg)
        return false;
    *msg = ZorvRpcIdentifyMsg{};
    KytStream message{};
    ZorvRpcHeader& header = msg->header;
    bool ok = OpenMessage(s, &message, &header, ZORV_RPC_HEADER_SIZE) && header.offset == ZORV_RPC_HEADER_SIZE &&
              ReadIds(&message, &header) && ReadIdentity(&message, &msg->identity);
    constexpr uint16_t kNameFlags = ZORV_RPC_FLAG_RESPONSE | ZORV_RPC_FLAG_ROLE;
    // Comparing with the whole mask asks for both bits: 0x4100 brings a second name, 0x4000 alone
    // does not. hasName tells an empty name on the wire from none.
    if (ok && (header.flags & kNameFlags) == kNameFlags) {
        msg->hasName = true;
        ok = ReadName(&message, &msg->name);
    }
    if (!ok) {
        *msg = ZorvRpcIdentifyMsg{};
        return false;
    }
    return CloseMessage(s, header);
}
