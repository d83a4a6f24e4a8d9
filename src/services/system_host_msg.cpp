/*
 * Turns the messages and replies of the system host's two channels into byte payloads and back.
 * One table gives each message code its name, channel, sender and length, and both Decode and
 * Write rely on it: an incoming payload is measured against it, an outgoing one is sized from it.
 * Requests and notifications begin with a 32-bit code, replies with a 32-bit result where 1 means
 * success. Incoming lengths are checked before the fields are read, and results are built in
 * locals, so a refused message leaves the caller's struct as it was. The Read and Write halves of
 * a layout must change together.
 */
#include "services/system_host_msg.h"

#include "core/proto.h"
#include "utils/log.h"
#include "utils/stream.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* TAG = "KytSystemHost";

using M = SystemHostMessage;
using C = SystemHostChannel;
using S = SystemHostSender;
using K = SystemHostKind;

// Row n describes code n + 1, because GetInfo indexes with code - 1, so the rows must stay in code
// order without gaps. The first number is the payload length including the 4-byte code: MouseEvent
// is 4 + 1 + 2 + 2 = 9. MouseCursor has 0 because its length depends on its blocks. The second
// number is the reply length: -1 where no reply exists, 0 where the reply's size varies.
constexpr SystemHostMessageInfo kMessages[KYT_SYSTEM_HOST_MSG_LAST] = {
    {M::EnumSurfaces, "EnumSurfaces", C::Graphics, S::Client, K::Request, 4, 0},
    {M::GetSystemInfo, "GetSystemInfo", C::Control, S::Client, K::Request, 408, 408},
    {M::MouseEvent, "MouseEvent", C::Control, S::Client, K::Notification, 9, -1},
    {M::ScrollEvent, "ScrollEvent", C::Control, S::Client, K::Notification, 9, -1},
    {M::KeyboardEvent, "KeyboardEvent", C::Control, S::Client, K::Notification, 7, -1},
    {M::UnicodeEvent, "UnicodeEvent", C::Control, S::Client, K::Notification, 9, -1},
    {M::ToggleEvent, "ToggleEvent", C::Control, S::Client, K::Notification, 7, -1},
    {M::ActionEvent, "ActionEvent", C::Control, S::Client, K::Notification, 7, -1},
    {M::MouseState, "MouseState", C::Control, S::Server, K::Notification, 5, -1},
    {M::SetSurfaceId, "SetSurfaceId", C::Graphics, S::Client, K::Notification, 6, -1},
    {M::SetCaptureSurfaceId, "SetCaptureSurfaceId", C::Graphics, S::Client, K::Notification, 6, -1},
    {M::MousePosition, "MousePosition", C::Control, S::Server, K::Notification, 9, -1},
    {M::SurfaceChange, "SurfaceChange", C::Graphics, S::Server, K::Notification, 531, -1},
    {M::GetGraphicsUpdate, "GetGraphicsUpdate", C::Graphics, S::Client, K::Request, 4, 0},
    {M::IsCodecSupported, "IsCodecSupported", C::Control, S::Client, K::Request, 6, 5},
    {M::SetCodecQualityMode, "SetCodecQualityMode", C::Control, S::Client, K::Notification, 8, -1},
    {M::SetCodecDef, "SetCodecDef", C::Control, S::Client, K::Request, 12, 5},
    {M::SetSurfaceDimensions, "SetSurfaceDimensions", C::Graphics, S::Client, K::Request, 12, 4},
    {M::SetCodecId, "SetCodecId", C::Control, S::Client, K::Notification, 6, -1},
    {M::SetPerformanceFlags, "SetPerformanceFlags", C::Control, S::Client, K::Notification, 8, -1},
    {M::GetCaptureSurfaceId, "GetCaptureSurfaceId", C::Graphics, S::Client, K::Request, 4, 6},
    {M::MouseCursor, "MouseCursor", C::Control, S::Server, K::Notification, 0, -1},
    {M::ReadyForSurfaceUpdate, "ReadyForSurfaceUpdate", C::Graphics, S::Client, K::Notification, 4, -1},
    {M::UpdateDesktop, "UpdateDesktop", C::Graphics, S::Client, K::Notification, 4, -1},
    {M::DisplayChange, "DisplayChange", C::Graphics, S::Server, K::Notification, 4, -1},
    {M::SessionChange, "SessionChange", C::None, S::Nobody, K::None, 4, -1},
};

// A read-only stream over the payload; every read below is preceded by a length check.
KytStream Reader(const uint8_t* data, size_t length)
{
    // The cast only satisfies the stream's non-const pointer type; this stream must not be written
    // through. A NULL payload gives a stream of length 0, whatever length was passed.
    KytStream s{};
    s.buffer = const_cast<uint8_t*>(data);
    s.pointer = s.buffer;
    s.length = s.capacity = data ? length : 0;
    return s;
}

// A stream over memory that already has its final size: callers resize the message first, fetch
// its data pointer after that, and then fill exactly length bytes. Unlike Reader, it makes no
// allowance for NULL.
KytStream Writer(uint8_t* data, size_t length)
{
    KytStream s{};
    s.buffer = data;
    s.pointer = data;
    s.length = s.capacity = length;
    return s;
}

// One wording for every length failure, so that requests, notifications and replies can be found
// in the log by the same text.
void LogLength()
{
    KYT_LOG_E(TAG, "invalid message length");
}

// Sizes the payload to exactly length bytes; false beyond the channel's limit or when memory runs out.
bool Resize(KytNngMessage* message, size_t length)
{
    // The limit is compared while the length is still a size_t. Cast first, a 64-bit length of
    // 4294967324 would become 28 and pass as a small message.
    return message && length <= KYT_NNG_MAX_PAYLOAD &&
           KytNngMessage_SetLength(message, static_cast<uint32_t>(length)) == 1;
}

// A text field takes 1 + N bytes on the wire however short the text is, which keeps the fields
// after it at fixed offsets. The received length is cut to N - 1 and the array cleared first, so
// the text ends in a zero byte: for a 16-byte array, a length byte of 200 yields 15 characters and
// a stored length of 15.
template <size_t N> void ReadText(KytStream* s, uint8_t& length, char (&text)[N])
{
    const size_t n = std::min<size_t>(KytStream_Read_UINT8(s), N - 1);
    std::memset(text, 0, N);
    std::memcpy(text, s->pointer, n);
    // Skips the whole field rather than the n bytes used; otherwise the next field would be read
    // from the padding.
    KytStream_Seek(s, N);
    length = static_cast<uint8_t>(n);
}

// Counterpart of ReadText, with the same cut to N - 1. The length byte is the caller's length,
// while copying stops at the first zero byte: length 5 with the text "ab" sends 5, then "ab" and
// zeros.
template <size_t N> void WriteText(KytStream* s, uint8_t length, const char (&text)[N])
{
    const size_t n = std::min<size_t>(length, N - 1);
    KytStream_Write_UINT8(s, static_cast<uint8_t>(n));
    // Clears the field in the message first, so the bytes behind a short text go out as zeros and
    // not as whatever the buffer held.
    std::memset(s->pointer, 0, N);
    std::memcpy(s->pointer, text, strnlen(text, n));
    KytStream_Seek(s, N);
}

// Four signed 16-bit values, 8 bytes; signed because a surface may lie left of or above the
// origin.
void ReadEdgeRect(KytStream* s, KytEdgeRect* r)
{
    r->left = KytStream_Read_INT16(s);
    r->top = KytStream_Read_INT16(s);
    r->right = KytStream_Read_INT16(s);
    r->bottom = KytStream_Read_INT16(s);
}

void WriteEdgeRect(KytStream* s, const KytEdgeRect* r)
{
    KytStream_Write_INT16(s, r->left);
    KytStream_Write_INT16(s, r->top);
    KytStream_Write_INT16(s, r->right);
    KytStream_Write_INT16(s, r->bottom);
}

// Reads the cursor head and points the three blocks into the payload; -1 after logging when a block runs past it.
int DecodeCursor(const uint8_t* data, size_t length, KytMouseCursorDef* cursor)
{
    // The code and the fixed fields take 4 + 12 + 12 = 28 bytes; this check covers all the reads
    // up to the three lengths, which are not checked one by one.
    if (length < KYT_SYSTEM_HOST_CURSOR_MIN_SIZE) {
        LogLength();
        KYT_LOG_E(TAG, "MouseCursor message is too short, discarding.");
        return -1;
    }
    KytStream s = Reader(data, length);
    KytStream_Seek(&s, KYT_SYSTEM_HOST_CODE_SIZE);
    KytMouseCursorDef c{};
    c.format = KytStream_Read_UINT8(&s);
    c.flags = KytStream_Read_UINT8(&s);
    c.reserved = KytStream_Read_UINT16(&s);
    c.hotspotX = KytStream_Read_UINT16(&s);
    c.hotspotY = KytStream_Read_UINT16(&s);
    c.width = KytStream_Read_UINT16(&s);
    c.height = KytStream_Read_UINT16(&s);
    c.maskLength = KytStream_Read_UINT32(&s);
    c.colorLength = KytStream_Read_UINT32(&s);
    c.imageLength = KytStream_Read_UINT32(&s);
    // Each length is checked against what is left before its block is taken, so no sum can wrap around.
    const uint32_t lengths[3] = {c.maskLength, c.colorLength, c.imageLength};
    uint8_t* blocks[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (!KytStream_CheckSafeRead(&s, lengths[i])) {
            KYT_LOG_E(TAG, "read out of bounds");
            return -1;
        }
        // An empty block becomes NULL instead of a pointer to the next block's bytes. The others
        // are not copied: they point into data and last only as long as it does.
        blocks[i] = lengths[i] ? s.pointer : nullptr;
        KytStream_Seek(&s, lengths[i]);
    }
    // The blocks must end exactly where the payload ends; bytes left over mean that the lengths
    // and the payload disagree, and the cursor is refused.
    if (KytStream_GetRemainingLength(&s) != 0) {
        LogLength();
        return -1;
    }
    c.mask = blocks[0];
    c.color = blocks[1];
    c.image = blocks[2];
    *cursor = c;
    return 1;
}

// The payload size Write needs, code included. The code must already be known, as the table lookup
// is used without a NULL check. The cursor sum starts as a size_t, so on a 64-bit build three
// large 32-bit lengths add up without wrapping and Resize sees the true total.
size_t PayloadLength(const SystemHostMsg* msg)
{
    if (msg->code == static_cast<uint32_t>(M::MouseCursor))
        return size_t{KYT_SYSTEM_HOST_CURSOR_MIN_SIZE} + msg->cursor.maskLength + msg->cursor.colorLength +
               msg->cursor.imageLength;
    return KytSystemHostMsg_GetInfo(msg->code)->length;
}

// Replies that are a 32-bit 1 and then an optional value of `extra` bytes.
int WriteSmallReply(KytNngMessage* reply, size_t extra, uint32_t value)
{
    if (!Resize(reply, 4 + extra))
        return -1;
    KytStream s = Writer(KytNngMessage_GetData(reply), 4 + extra);
    KytStream_Write_UINT32(&s, 1);
    if (extra == 1)
        KytStream_Write_UINT8(&s, static_cast<uint8_t>(value));
    else if (extra == 2)
        KytStream_Write_UINT16(&s, static_cast<uint16_t>(value));
    return 1;
}

// The common check of the fixed-length replies: the exact length and the leading 1.
bool CheckReply(const uint8_t* data, size_t length, size_t expected)
{
    if (!data || length != expected) {
        LogLength();
        return false;
    }
    KytStream s = Reader(data, length);
    return KytStream_Read_UINT32(&s) == 1;
}

// This and GetReplyData take the message as a void pointer so that code filling a KytSystemReply
// can size and write it without knowing the message type.
int SetReplyLength(void* message, uint32_t length)
{
    return KytNngMessage_SetLength(static_cast<KytNngMessage*>(message), length) == 1 ? 1 : -1;
}

uint8_t* GetReplyData(void* message)
{
    return KytNngMessage_GetData(static_cast<KytNngMessage*>(message));
}

} // namespace

// Codes count from 1 and rows from 0, so code 1 gives the first row, EnumSurfaces. Code 0 and
// codes past the last give NULL, which the other functions use as their test for an unknown
// message.
const SystemHostMessageInfo* KytSystemHostMsg_GetInfo(uint32_t code)
{
    if (code < KYT_SYSTEM_HOST_MSG_FIRST || code > KYT_SYSTEM_HOST_MSG_LAST)
        return nullptr;
    return &kMessages[code - 1];
}

const char* KytSystemHostMsg_GetName(uint32_t code)
{
    const SystemHostMessageInfo* info = KytSystemHostMsg_GetInfo(code);
    // Gives a printable word for an unknown code too, so the result can go straight into a log
    // line.
    return info ? info->name : "Unknown";
}

// Checks only that a known code leads the payload; the rest of the length is left to Decode. On
// failure *code keeps its old value.
int KytSystemHostMsg_ReadCode(const uint8_t* data, size_t length, uint32_t* code)
{
    if (!data || length < KYT_SYSTEM_HOST_CODE_SIZE) {
        KYT_LOG_E(TAG, "read out of bounds");
        LogLength();
        return -1;
    }
    KytStream s = Reader(data, length);
    const uint32_t value = KytStream_Read_UINT32(&s);
    if (!KytSystemHostMsg_GetInfo(value)) {
        KYT_LOG_E(TAG, "unknown message type");
        return -1;
    }
    // The code pointer may be NULL when the caller only wants to know whether the message is
    // recognised.
    if (code)
        *code = value;
    return 1;
}

// Fills *msg only on success. For a MouseCursor the result holds pointers into data, so data must
// outlive the use of msg; the other kinds are read into msg itself. It accepts messages of either
// sender, and checking who may send what is left to the caller through the table.
int KytSystemHostMsg_Decode(const uint8_t* data, size_t length, SystemHostMsg* msg)
{
    uint32_t code = 0;
    if (!msg || KytSystemHostMsg_ReadCode(data, length, &code) != 1)
        return -1;
    const SystemHostMessageInfo* info = KytSystemHostMsg_GetInfo(code);
    SystemHostMsg m{};
    m.code = code;
    const M kind = static_cast<M>(code);
    if (kind == M::MouseCursor) {
        if (DecodeCursor(data, length, &m.cursor) != 1)
            return -1;
        *msg = m;
        return 1;
    }
    // An exact match is what allows the reads below to go unchecked: each case consumes just the
    // bytes its table row promises. EnumSurfaces and GetGraphicsUpdate are exempt because nothing
    // after their code is read, so extra bytes there are tolerated.
    if (kind != M::EnumSurfaces && kind != M::GetGraphicsUpdate && length != info->length) {
        LogLength();
        return -1;
    }
    KytStream s = Reader(data, length);
    KytStream_Seek(&s, KYT_SYSTEM_HOST_CODE_SIZE);
    switch (kind) {
    case M::GetSystemInfo:
        KytSystemInfoBlock_Read(s.pointer, &m.systemInfo);
        break;
    // Both kinds share one layout and are read as unsigned. The client's position callback takes
    // signed coordinates, so a position of -5 travels as 65531 and regains its sign on conversion
    // to 16 signed bits.
    case M::MouseEvent:
    case M::MousePosition:
        m.flags = KytStream_Read_UINT8(&s);
        m.x = KytStream_Read_UINT16(&s);
        m.y = KytStream_Read_UINT16(&s);
        break;
    case M::ScrollEvent:
        m.flags = KytStream_Read_UINT8(&s);
        m.horizontal = KytStream_Read_INT16(&s);
        m.vertical = KytStream_Read_INT16(&s);
        break;
    case M::KeyboardEvent:
        m.flags = KytStream_Read_UINT8(&s);
        m.keyCode = KytStream_Read_UINT16(&s);
        break;
    case M::UnicodeEvent:
        m.flags = KytStream_Read_UINT8(&s);
        // All 4 bytes travel whatever the character's length, which keeps the message at its fixed
        // 9 bytes.
        KytStream_Read(&s, m.unicode, sizeof(m.unicode));
        break;
    case M::ToggleEvent:
        m.flags = KytStream_Read_UINT8(&s);
        m.states = KytStream_Read_UINT16(&s);
        break;
    case M::ActionEvent:
        m.flags = KytStream_Read_UINT8(&s);
        m.action = KytStream_Read_UINT16(&s);
        break;
    case M::MouseState:
        m.mouseState = KytStream_Read_UINT8(&s);
        break;
    case M::SetSurfaceId:
    case M::SetCaptureSurfaceId:
        m.surfaceId = KytStream_Read_UINT16(&s);
        break;
    case M::SurfaceChange:
        KytSurfaceChangeMessage_Read(s.pointer, &m.surfaceChange);
        break;
    case M::IsCodecSupported:
    case M::SetCodecId:
        m.codecId = KytStream_Read_UINT16(&s);
        break;
    case M::SetCodecQualityMode:
        m.qualityMode = KytStream_Read_UINT32(&s);
        break;
    // Together with the code these fields make 4 + 2 + 2 + 4 = 12 bytes. The size field is passed
    // on as received and is not compared with anything here.
    case M::SetCodecDef:
        m.codecDef.size = KytStream_Read_UINT16(&s);
        m.codecDef.codecId = KytStream_Read_UINT16(&s);
        m.codecDef.flags = KytStream_Read_UINT32(&s);
        break;
    case M::SetSurfaceDimensions:
        m.width = KytStream_Read_UINT32(&s);
        m.height = KytStream_Read_UINT32(&s);
        break;
    case M::SetPerformanceFlags:
        m.performanceFlags = KytStream_Read_UINT32(&s);
        break;
    default: // the code alone
        break;
    }
    *msg = m;
    return 1;
}

// Replaces the message's payload with the encoded form of msg. The arguments and cursor pointers
// are checked before the message is resized, so those failures leave it untouched. A new field
// needs its write here, its read in Decode and a new length in the table, since the buffer is
// sized from the table alone.
int KytSystemHostMsg_Write(KytNngMessage* message, const SystemHostMsg* msg)
{
    if (!message || !msg || !KytSystemHostMsg_GetInfo(msg->code))
        return -1;
    const M kind = static_cast<M>(msg->code);
    if (kind == M::MouseCursor) {
        const KytMouseCursorDef& c = msg->cursor;
        // A block with a length must have bytes behind it; a NULL pointer is accepted only for an
        // empty block, which is how DecodeCursor reports one.
        if ((c.maskLength && !c.mask) || (c.colorLength && !c.color) || (c.imageLength && !c.image))
            return -1;
    }
    const size_t length = PayloadLength(msg);
    if (!Resize(message, length))
        return -1;
    KytStream s = Writer(KytNngMessage_GetData(message), length);
    KytStream_Write_UINT32(&s, msg->code);
    switch (kind) {
    case M::GetSystemInfo:
        KytSystemInfoBlock_Write(&msg->systemInfo, s.pointer);
        break;
    case M::MouseEvent:
    case M::MousePosition:
        KytStream_Write_UINT8(&s, msg->flags);
        KytStream_Write_UINT16(&s, msg->x);
        KytStream_Write_UINT16(&s, msg->y);
        break;
    case M::ScrollEvent:
        KytStream_Write_UINT8(&s, msg->flags);
        KytStream_Write_INT16(&s, msg->horizontal);
        KytStream_Write_INT16(&s, msg->vertical);
        break;
    case M::KeyboardEvent:
        KytStream_Write_UINT8(&s, msg->flags);
        KytStream_Write_UINT16(&s, msg->keyCode);
        break;
    case M::UnicodeEvent:
        KytStream_Write_UINT8(&s, msg->flags);
        KytStream_Write(&s, msg->unicode, sizeof(msg->unicode));
        break;
    case M::ToggleEvent:
        KytStream_Write_UINT8(&s, msg->flags);
        KytStream_Write_UINT16(&s, msg->states);
        break;
    case M::ActionEvent:
        KytStream_Write_UINT8(&s, msg->flags);
        KytStream_Write_UINT16(&s, msg->action);
        break;
    case M::MouseState:
        KytStream_Write_UINT8(&s, msg->mouseState);
        break;
    case M::SetSurfaceId:
    case M::SetCaptureSurfaceId:
        KytStream_Write_UINT16(&s, msg->surfaceId);
        break;
    case M::SurfaceChange:
        KytSurfaceChangeMessage_Write(&msg->surfaceChange, s.pointer);
        break;
    case M::IsCodecSupported:
    case M::SetCodecId:
        KytStream_Write_UINT16(&s, msg->codecId);
        break;
    case M::SetCodecQualityMode:
        KytStream_Write_UINT32(&s, msg->qualityMode);
        break;
    case M::SetCodecDef:
        KytStream_Write_UINT16(&s, msg->codecDef.size);
        KytStream_Write_UINT16(&s, msg->codecDef.codecId);
        KytStream_Write_UINT32(&s, msg->codecDef.flags);
        break;
    case M::SetSurfaceDimensions:
        KytStream_Write_UINT32(&s, msg->width);
        KytStream_Write_UINT32(&s, msg->height);
        break;
    case M::SetPerformanceFlags:
        KytStream_Write_UINT32(&s, msg->performanceFlags);
        break;
    // The same order as DecodeCursor reads: all three lengths come before the first block, so the
    // receiver can check each block before using it.
    case M::MouseCursor: {
        const KytMouseCursorDef& c = msg->cursor;
        KytStream_Write_UINT8(&s, c.format);
        KytStream_Write_UINT8(&s, c.flags);
        KytStream_Write_UINT16(&s, c.reserved);
        KytStream_Write_UINT16(&s, c.hotspotX);
        KytStream_Write_UINT16(&s, c.hotspotY);
        KytStream_Write_UINT16(&s, c.width);
        KytStream_Write_UINT16(&s, c.height);
        KytStream_Write_UINT32(&s, c.maskLength);
        KytStream_Write_UINT32(&s, c.colorLength);
        KytStream_Write_UINT32(&s, c.imageLength);
        // An empty block may have a NULL pointer, so it is skipped instead of being handed to the
        // copy.
        if (c.maskLength)
            KytStream_Write(&s, c.mask, c.maskLength);
        if (c.colorLength)
            KytStream_Write(&s, c.color, c.colorLength);
        if (c.imageLength)
            KytStream_Write(&s, c.image, c.imageLength);
        break;
    }
    // The remaining kinds consist of the code alone, which is already written.
    default:
        break;
    }
    return 1;
}

// The caller owns the returned message. NULL covers both a failed allocation and an msg that Write
// refuses; in the second case the message is freed here.
KytNngMessage* KytSystemHostMsg_New(const SystemHostMsg* msg)
{
    KytNngMessage* message = KytNngMessage_New();
    if (message && KytSystemHostMsg_Write(message, msg) == 1)
        return message;
    KytNngMessage_Free(message);
    return nullptr;
}

// The caller guarantees KYT_SYSTEM_INFO_BLOCK_SIZE readable bytes; nothing is checked here. The
// block has the same layout in the request and in the reply, each time right after a 32-bit value,
// hence 408 for both in the table.
void KytSystemInfoBlock_Read(const uint8_t* block, KytSystemInfo* info)
{
    KytStream s = Reader(block, KYT_SYSTEM_INFO_BLOCK_SIZE);
    KytSystemInfo i{};
    i.type = KytStream_Read_UINT16(&s);
    i.flags = KytStream_Read_UINT16(&s);
    i.family = KytStream_Read_UINT8(&s);
    i.familyDetail = KytStream_Read_UINT8(&s);
    i.versionMajor = KytStream_Read_UINT16(&s);
    i.versionMinor = KytStream_Read_UINT16(&s);
    i.reserved = KytStream_Read_UINT16(&s);
    ReadText(&s, i.build.length, i.build.text);
    ReadText(&s, i.productName.length, i.productName.text);
    ReadText(&s, i.kernelName.length, i.kernelName.text);
    ReadText(&s, i.machine.length, i.machine.text);
    ReadText(&s, i.kernelRelease.length, i.kernelRelease.text);
    ReadText(&s, i.kernelVersion.length, i.kernelVersion.text);
    i.extended = KytStream_Read_UINT16(&s);
    i.productType = KytStream_Read_UINT16(&s);
    i.updateBuildRevision = KytStream_Read_UINT32(&s);
    i.releaseId = KytStream_Read_UINT32(&s);
    i.servicePackMajor = KytStream_Read_UINT16(&s);
    i.servicePackMinor = KytStream_Read_UINT16(&s);
    ReadText(&s, i.editionId.length, i.editionId.text);
    ReadText(&s, i.extendedProductName.length, i.extendedProductName.text);
    *info = i;
}

// Must write the fields in exactly the order in which KytSystemInfoBlock_Read takes them. Each
// text has a fixed width, so one missing or swapped field would shift everything after it.
void KytSystemInfoBlock_Write(const KytSystemInfo* info, uint8_t* block)
{
    KytStream s = Writer(block, KYT_SYSTEM_INFO_BLOCK_SIZE);
    const KytSystemInfo& i = *info;
    KytStream_Write_UINT16(&s, i.type);
    KytStream_Write_UINT16(&s, i.flags);
    KytStream_Write_UINT8(&s, i.family);
    KytStream_Write_UINT8(&s, i.familyDetail);
    KytStream_Write_UINT16(&s, i.versionMajor);
    KytStream_Write_UINT16(&s, i.versionMinor);
    KytStream_Write_UINT16(&s, i.reserved);
    WriteText(&s, i.build.length, i.build.text);
    WriteText(&s, i.productName.length, i.productName.text);
    WriteText(&s, i.kernelName.length, i.kernelName.text);
    WriteText(&s, i.machine.length, i.machine.text);
    WriteText(&s, i.kernelRelease.length, i.kernelRelease.text);
    WriteText(&s, i.kernelVersion.length, i.kernelVersion.text);
    KytStream_Write_UINT16(&s, i.extended);
    KytStream_Write_UINT16(&s, i.productType);
    KytStream_Write_UINT32(&s, i.updateBuildRevision);
    KytStream_Write_UINT32(&s, i.releaseId);
    KytStream_Write_UINT16(&s, i.servicePackMajor);
    KytStream_Write_UINT16(&s, i.servicePackMinor);
    WriteText(&s, i.editionId.length, i.editionId.text);
    WriteText(&s, i.extendedProductName.length, i.extendedProductName.text);
}

// A record is twelve 16-bit values and two rectangles' worth of them among these, 8 + 8 + 8 + 8 =
// 32 bytes. It works on its own stream over bytes, so callers must advance theirs by one record
// afterwards.
void KytSurfaceDescriptor_Read(const uint8_t* bytes, SurfaceDescriptor* surface)
{
    KytStream s = Reader(bytes, KYT_SURFACE_DESCRIPTOR_SIZE);
    SurfaceDescriptor d{};
    d.size = KytStream_Read_UINT16(&s);
    d.flags = KytStream_Read_UINT16(&s);
    d.index = KytStream_Read_UINT16(&s);
    d.rotation = KytStream_Read_UINT16(&s);
    ReadEdgeRect(&s, &d.logical);
    d.dpiX = KytStream_Read_UINT16(&s);
    d.dpiY = KytStream_Read_UINT16(&s);
    d.scaleX = KytStream_Read_UINT16(&s);
    d.scaleY = KytStream_Read_UINT16(&s);
    ReadEdgeRect(&s, &d.physical);
    *surface = d;
}

void KytSurfaceDescriptor_Write(const SurfaceDescriptor* surface, uint8_t* bytes)
{
    KytStream s = Writer(bytes, KYT_SURFACE_DESCRIPTOR_SIZE);
    KytStream_Write_UINT16(&s, surface->size);
    KytStream_Write_UINT16(&s, surface->flags);
    KytStream_Write_UINT16(&s, surface->index);
    KytStream_Write_UINT16(&s, surface->rotation);
    WriteEdgeRect(&s, &surface->logical);
    KytStream_Write_UINT16(&s, surface->dpiX);
    KytStream_Write_UINT16(&s, surface->dpiY);
    KytStream_Write_UINT16(&s, surface->scaleX);
    KytStream_Write_UINT16(&s, surface->scaleY);
    WriteEdgeRect(&s, &surface->physical);
}

// Reads every slot of the surface array whatever count says, because the message has a fixed size
// and unused slots are sent as well. The count is passed on as received.
void KytSurfaceChangeMessage_Read(const uint8_t* bytes, SurfaceChangeMessage* message)
{
    KytStream s = Reader(bytes, KYT_SURFACE_CHANGE_MESSAGE_SIZE);
    SurfaceChangeMessage m{};
    KytStream_Read(&s, m.zero, sizeof(m.zero));
    m.one = KytStream_Read_UINT16(&s);
    m.layout = KytStream_Read_UINT16(&s);
    m.width = KytStream_Read_UINT16(&s);
    m.height = KytStream_Read_UINT16(&s);
    m.count = KytStream_Read_UINT8(&s);
    for (auto& surface : m.surfaces) {
        KytSurfaceDescriptor_Read(s.pointer, &surface);
        KytStream_Seek(&s, KYT_SURFACE_DESCRIPTOR_SIZE);
    }
    *message = m;
}

void KytSurfaceChangeMessage_Write(const SurfaceChangeMessage* message, uint8_t* bytes)
{
    KytStream s = Writer(bytes, KYT_SURFACE_CHANGE_MESSAGE_SIZE);
    KytStream_Write(&s, message->zero, sizeof(message->zero));
    KytStream_Write_UINT16(&s, message->one);
    KytStream_Write_UINT16(&s, message->layout);
    KytStream_Write_UINT16(&s, message->width);
    KytStream_Write_UINT16(&s, message->height);
    KytStream_Write_UINT8(&s, message->count);
    // Unused slots are written too; stopping at count would leave the end of the fixed-size
    // message unset.
    for (const auto& surface : message->surfaces) {
        KytSurfaceDescriptor_Write(&surface, s.pointer);
        KytStream_Seek(&s, KYT_SURFACE_DESCRIPTOR_SIZE);
    }
}

// Replaces whatever the reply held with a 32-bit -1. The reply readers take it as a failure,
// either for its length or for not starting with 1.
int KytSystemHostReply_WriteError(KytNngMessage* reply)
{
    if (!Resize(reply, 4))
        return -1;
    KytStream s = Writer(KytNngMessage_GetData(reply), 4);
    KytStream_Write_INT32(&s, -1);
    return 1;
}

// A list must hold 1 to KYT_SURFACE_MAX surfaces; an empty one is refused with the reply
// untouched, so the caller has to send an error instead.
int KytSystemHostReply_WriteEnumSurfaces(KytNngMessage* reply, const SurfaceDescriptor* surfaces, uint16_t count)
{
    if (!surfaces || count < 1 || count > KYT_SURFACE_MAX)
        return -1;
    // The head is the 32-bit 1 and the 16-bit count, 6 bytes, so two surfaces give 6 + 2 * 32 = 70
    // bytes.
    const size_t length = KYT_SYSTEM_HOST_ENUM_REPLY_HEAD + size_t{KYT_SURFACE_DESCRIPTOR_SIZE} * count;
    if (!Resize(reply, length))
        return -1;
    KytStream s = Writer(KytNngMessage_GetData(reply), length);
    KytStream_Write_UINT32(&s, 1);
    KytStream_Write_UINT16(&s, count);
    for (uint16_t i = 0; i < count; ++i) {
        KytSurfaceDescriptor_Write(&surfaces[i], s.pointer);
        KytStream_Seek(&s, KYT_SURFACE_DESCRIPTOR_SIZE);
    }
    return 1;
}

// The block is sent even when filled is false, because the reader insists on one fixed length; the
// leading 0 tells it to ignore the block. For this reason info is required in both cases.
int KytSystemHostReply_WriteSystemInfo(KytNngMessage* reply, bool filled, const KytSystemInfo* info)
{
    const size_t length = KYT_SYSTEM_HOST_CODE_SIZE + KYT_SYSTEM_INFO_BLOCK_SIZE;
    if (!info || !Resize(reply, length))
        return -1;
    KytStream s = Writer(KytNngMessage_GetData(reply), length);
    KytStream_Write_UINT32(&s, filled ? 1 : 0);
    KytSystemInfoBlock_Write(info, s.pointer);
    return 1;
}

// The leading 1 says that the request was handled, and the byte after it carries the answer, so a
// "no" stays distinct from a failure.
int KytSystemHostReply_WriteResultByte(KytNngMessage* reply, uint8_t result)
{
    return WriteSmallReply(reply, 1, result);
}

int KytSystemHostReply_WriteOk(KytNngMessage* reply)
{
    return WriteSmallReply(reply, 0, 0);
}

int KytSystemHostReply_WriteSurfaceId(KytNngMessage* reply, uint16_t id)
{
    return WriteSmallReply(reply, 2, id);
}

// The result refers to the message and fills it in place, so the message must stay alive while the
// result is in use.
KytSystemReply KytSystemHostReply_ForMessage(KytNngMessage* reply)
{
    return KytSystemReply{reply, &SetReplyLength, &GetReplyData};
}

// Returns the number of surfaces copied, or -1 with the array untouched, since all checks come
// before the first record is written.
int KytSystemHostReply_ReadEnumSurfaces(const uint8_t* data, size_t length, SurfaceDescriptor* surfaces,
                                        uint16_t capacity)
{
    if (!data || length < KYT_SYSTEM_HOST_ENUM_REPLY_HEAD) {
        LogLength();
        return -1;
    }
    KytStream s = Reader(data, length);
    if (KytStream_Read_UINT32(&s) != 1)
        return -1;
    const uint16_t count = KytStream_Read_UINT16(&s);
    // The count is checked against the caller's room and the payload before a single record is read.
    if (count < 1 || count > capacity || count > KYT_SURFACE_MAX || !surfaces) {
        KYT_LOG_E(TAG, "enum_surfaces invalid surface count %u (capacity %u)", count, capacity);
        return -1;
    }
    // The payload must hold exactly the announced records: a count of 2 needs 70 bytes, and 69 or
    // 71 are refused.
    if (length != KYT_SYSTEM_HOST_ENUM_REPLY_HEAD + size_t{KYT_SURFACE_DESCRIPTOR_SIZE} * count) {
        LogLength();
        return -1;
    }
    for (uint16_t i = 0; i < count; ++i) {
        KytSurfaceDescriptor_Read(s.pointer, &surfaces[i]);
        KytStream_Seek(&s, KYT_SURFACE_DESCRIPTOR_SIZE);
    }
    return count;
}

// Three outcomes: 1 with *info filled, 0 when the system host answered without filling the block,
// and -1 for a malformed reply. *info changes only in the first case.
int KytSystemHostReply_ReadSystemInfo(const uint8_t* data, size_t length, KytSystemInfo* info)
{
    if (!data || length != KYT_SYSTEM_HOST_CODE_SIZE + KYT_SYSTEM_INFO_BLOCK_SIZE) {
        LogLength();
        return -1;
    }
    KytStream s = Reader(data, length);
    const uint32_t filled = KytStream_Read_UINT32(&s);
    if (filled == 0)
        return 0;
    if (filled != 1 || !info)
        return -1;
    KytSystemInfoBlock_Read(s.pointer, info);
    return 1;
}

int KytSystemHostReply_ReadCodecSupported(const uint8_t* data, size_t length)
{
    if (!CheckReply(data, length, 5))
        return -1;
    // Only a byte of 1 counts as supported; any other value is a valid "no". Callers must
    // therefore test for 1, as -1 is also nonzero.
    return data[4] == 1 ? 1 : 0;
}

int KytSystemHostReply_ReadCodecDef(const uint8_t* data, size_t length)
{
    // The leading 1 alone decides; the byte after it counts towards the length, but its value is
    // not looked at.
    return CheckReply(data, length, 5) ? 1 : -1;
}

int KytSystemHostReply_ReadOk(const uint8_t* data, size_t length)
{
    return CheckReply(data, length, 4) ? 1 : -1;
}

int KytSystemHostReply_ReadSurfaceId(const uint8_t* data, size_t length)
{
    if (!CheckReply(data, length, 6))
        return -1;
    // The low byte comes first: bytes 2 and 1 give 2 + 256 = 258. The result is an int so that all
    // ids from 0 to 65535 stay apart from -1.
    return static_cast<int>(data[4] | (data[5] << 8));
}

// Reads the status at offset 4 and does not look at the leading result, which CheckGraphicsUpdate
// tests. A reply too short for the head yields the failure status, so the caller needs no separate
// error path.
int32_t KytSystemHostReply_GetUpdateStatus(const uint8_t* data, size_t length)
{
    if (!data || length < KYT_SYSTEM_HOST_UPDATE_REPLY_HEAD)
        return KYT_SYSTEM_HOST_UPDATE_FAILED;
    KytStream s = Reader(data, length);
    KytStream_Seek(&s, 4);
    return KytStream_Read_INT32(&s);
}

// A result of 1 means that the reply is well formed, not that there is an update: a negative
// status and "nothing new" pass as well, so the status must still be read with GetUpdateStatus.
// With any other status, an empty remainder also passes.
int KytSystemHostReply_CheckGraphicsUpdate(const uint8_t* data, size_t length)
{
    if (!data || length < KYT_SYSTEM_HOST_UPDATE_REPLY_HEAD) {
        LogLength();
        KYT_LOG_E(TAG, "get_graphics_update failed with incorrect data length");
        return -1;
    }
    KytStream s = Reader(data, length);
    if (KytStream_Read_UINT32(&s) != 1)
        return -1;
    const int32_t status = KytStream_Read_INT32(&s);
    if (status < 0 || status == KYT_SYSTEM_HOST_UPDATE_NOTHING_NEW)
        return 1; // nothing after the head is used
    // The bytes go to the session transport as they stand: each must be a whole session message.
    while (KytStream_GetRemainingLength(&s) > 0) {
        KytProtoHeader header{};
        // The body is checked before it is skipped: a header announcing 100 bytes with 60 left
        // fails the whole reply, even when the messages before it were complete.
        if (KytProto_ReadHeader(&s, &header) != 1 || !KytStream_CheckSafeRead(&s, header.bodySize)) {
            KYT_LOG_E(TAG, "get_graphics_update reply holds an incomplete session message at offset %zu",
                      KytStream_GetPosition(&s));
            return -1;
        }
        KytStream_Seek(&s, header.bodySize);
    }
    return 1;
}

// Derives the event's name from the graphics channel's, so hosts with different channel names get
// separate events: "drex_control_system_gfx_3" gives "drex_control_system_gfx_3_damage". The side
// that sets the event and the side that waits must start from the same channel name.
std::string KytSystemHost_DamageEventName(const char* graphicsChannelName)
{
    return std::string(graphicsChannelName ? graphicsChannelName : "") + "_damage";
}
