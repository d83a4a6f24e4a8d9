/*
 * Packs and unpacks the basic values of the protocol on a KytStream: message headers,
 * length-prefixed byte blocks and texts, variable-length integers and rectangles, and adds ids and
 * log traces. To send, KytProto_WriteMsg leaves room for the longest header, lets a body writer
 * append after it, then fills in the header that suits the body's size; KytProto_ReadHeader undoes
 * that. The record functions are thin fronts for templates that check the room first and then move
 * the bytes. A read that fails after its length was read leaves the stream past that length,
 * whereas KytProto_ReadHeader puts the position back. The atomic id counter is the one piece of
 * state that lasts between calls.
 */
#include "core/proto.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <type_traits>

#include "utils/log.h"
#include "utils/string.h"

namespace {

constexpr const char* TAG = "KytProto";

// The id that the first KytProto_GenerateId call of the process returns; its nine digits make it a
// text KytProto_ParseId accepts.
constexpr uint32_t FIRST_ID = 123456789;

// ---- Allocation helpers ----

// A new allocation of n bytes copied from source; null when n is 0 or memory runs out (check n first).
uint8_t* DuplicateBytes(const void* source, size_t n)
{
    auto* data = static_cast<uint8_t*>(std::malloc(n));
    if (data)
        std::memcpy(data, source, n);
    return data;
}

// A NUL-terminated copy of the first n bytes of source; null when memory runs out.
char* DuplicateText(const void* source, size_t n)
{
    // The extra byte holds the NUL, so even an empty text gets a block and null can only mean that
    // memory ran out.
    auto* text = static_cast<char*>(std::malloc(n + 1));
    if (!text)
        return nullptr;
    // memcpy must not get a null source even for 0 bytes, so a missing source with a length of 0
    // skips the copy.
    if (n)
        std::memcpy(text, source, n);
    text[n] = '\0';
    return text;
}

// ---- Record helpers shared by the 16-bit and 32-bit length records ----

template <typename Record> void FreeRecord(Record* record)
{
    // Frees the block a record owns and resets the record, so freeing it a second time does
    // nothing.
    if (!record)
        return;
    // Chosen at compile time: a record with a data member holds bytes, the others hold text. This
    // lets one template serve the 16-bit, 32-bit and variable-length records.
    if constexpr (requires { record->data; })
        std::free(record->data);
    else
        std::free(record->text);
    *record = Record{};
}

// Deep copy of a byte record. The destination's old block is freed, so it must be a valid block or
// null, and two different records must not share one block. A source without data or with length 0
// leaves the destination empty and counts as success.
template <typename Record> bool CopyBytes(Record* destination, const Record* source)
{
    if (!destination || !source)
        return false;
    // Must come before FreeRecord: copying a record onto itself would otherwise free the very
    // bytes to be copied.
    if (destination == source)
        return true;
    // The old content goes before the new block is allocated, so when memory runs out the
    // destination is empty, not unchanged.
    FreeRecord(destination);
    if (!source->data || source->length == 0)
        return true;
    uint8_t* data = DuplicateBytes(source->data, source->length);
    if (!data)
        return false;
    destination->length = source->length;
    destination->data = data;
    return true;
}

// As CopyBytes, but a text of length 0 is still copied, to a one-byte block holding the NUL, so an
// empty text stays distinct from a missing one. The source needs length readable bytes; its own
// NUL is not relied on.
template <typename Record> bool CopyText(Record* destination, const Record* source)
{
    if (!destination || !source)
        return false;
    if (destination == source)
        return true;
    FreeRecord(destination);
    if (!source->text)
        return true;
    char* text = DuplicateText(source->text, source->length);
    if (!text)
        return false;
    destination->length = source->length;
    destination->text = text;
    return true;
}

// Reads n bytes (already checked) into a new allocation; a length of 0 gives no data. False when memory runs out.
template <typename Record> bool ReadBytesBody(KytStream* s, Record* record, size_t n)
{
    // The new block is stored only once it exists, so a failure leaves the record as it was. The
    // record's former pointer is overwritten without being freed: a caller that reuses a record
    // must free it first.
    uint8_t* data = nullptr;
    if (n) {
        data = DuplicateBytes(s->pointer, n);
        if (!data)
            return false;
    }
    KytStream_Seek(s, n);
    record->length = static_cast<decltype(record->length)>(n);
    record->data = data;
    return true;
}

// Reads n text bytes and the terminating byte (already checked) into a new NUL-terminated allocation.
template <typename Record> bool ReadTextBody(KytStream* s, Record* record, size_t n)
{
    // The terminating byte from the stream is skipped without being looked at, and DuplicateText
    // adds its own NUL. Zero bytes inside the text are kept, so length can be greater than what
    // strlen reports. As in ReadBytesBody, a former text pointer is overwritten, not freed.
    char* text = DuplicateText(s->pointer, n);
    if (!text)
        return false;
    KytStream_Seek(s, n + 1);
    record->length = static_cast<decltype(record->length)>(n);
    record->text = text;
    return true;
}

// Writes n text bytes and a NUL (room already ensured); a missing text counts as empty.
void WriteTextBody(KytStream* s, const char* text, size_t n)
{
    // With no text only the NUL is written, whatever n says, so callers pass 0 for a missing text
    // to keep the length they wrote in step with the bytes.
    if (text && n)
        KytStream_Write(s, text, n);
    KytStream_Write_UINT8(s, 0);
}

// ---- Fixed-area strings ----

template <typename Record> int ReadFixedString(KytStream* s, Record* record)
{
    // The array's size sets the limit, so each fixed-string record gets its own bound from this
    // one template.
    constexpr size_t area = sizeof(record->text);
    if (!s || !record || !KytStream_CheckSafeRead(s, 1))
        return -1;
    const size_t n = KytStream_Read_UINT8(s);
    // The length must leave a place for the NUL: with a 16-byte area 15 is accepted and 16 is
    // refused. A longer text fails here, while the writer shortens it.
    if (n >= area || !KytStream_CheckSafeRead(s, n + 1))
        return -1;
    // Takes the text and its terminating byte in one go, which fits because n is below the area;
    // the next step then sets the NUL itself, whatever byte arrived.
    KytStream_Read(s, record->text, n + 1);
    record->text[n] = '\0';
    record->length = static_cast<uint8_t>(n);
    return 1;
}

// A writable record gets a length beyond its area cut and stored back; the 256-byte area holds any length.
template <typename Record> int WriteFixedString(KytStream* s, Record* record)
{
    constexpr size_t area = sizeof(record->text);
    if (!s || !record)
        return -1;
    // With a 16-byte area a length of 20 becomes 15, and 17 bytes go out: the length byte, 15 text
    // bytes and the NUL. The shortened length is stored before the room check, so it stays in the
    // record even if the write fails.
    const size_t n = std::min<size_t>(record->length, area - 1);
    if constexpr (!std::is_const_v<Record>)
        record->length = static_cast<uint8_t>(n);
    if (!KytStream_CheckSafeWrite(s, n + 2))
        return -1;
    KytStream_Write_UINT8(s, static_cast<uint8_t>(n));
    WriteTextBody(s, record->text, n);
    return 1;
}

// ---- Variable-length integers ----

constexpr uint64_t Mask(int bits)
{
    return (uint64_t{1} << bits) - 1;
}

// One form: where the count sits in byte 0, its sign bit (0 for none), the magnitude bits of byte 0 and the
// largest magnitude the writer puts into each count of following bytes (0 where it never uses that count).
struct VarForm {
    int countShift;
    uint8_t signBit;
    uint8_t magnitudeMask;
    uint64_t writerLimit[8];
};

// One count bit allows 0 or 1 following byte. The upper limit, 32767, is all that 7 + 8 bits can
// hold, so larger 16-bit values cannot be written.
constexpr VarForm VAR_U16 = {7, 0x00, 0x7F, {0x7F, 0x7FFF}};
// 6 + 8 magnitude bits could hold 16383, but the writer stops at 8191 on either side of zero; the
// reader takes the full range.
constexpr VarForm VAR_I16 = {7, 0x40, 0x3F, {63, 8191}};
// Two count bits allow up to 3 following bytes. The writer stops at 2, hence at 4194303, while the
// reader also accepts 3, up to 30 bits.
constexpr VarForm VAR_U32 = {6, 0x00, 0x3F, {63, 0x3FFF, 0x3FFFFF}};
// The sign takes one bit from the magnitude, so the writer's range is -2097151 to 2097151 in at
// most three bytes.
constexpr VarForm VAR_I32 = {6, 0x20, 0x1F, {31, 0x1FFF, 0x1FFFFF}};
// The 64-bit writers skip 3 following bytes: each limit stands one byte below what the count could hold.
constexpr VarForm VAR_U64 = {5, 0x00, 0x1F, {Mask(5), Mask(13), Mask(21), 0, Mask(29), Mask(37), Mask(45), Mask(53)}};
// With 7 following bytes the reader can meet 4 + 56 = 60 magnitude bits; the writer stops at 52.
constexpr VarForm VAR_I64 = {5, 0x10, 0x0F, {Mask(4), Mask(12), Mask(20), 0, Mask(28), Mask(36), Mask(44), Mask(52)}};

// Reads one integer as magnitude and sign. The top bits of byte 0 tell how many bytes follow, its
// low bits are the most significant part of the value, and the rest come highest byte first. With
// VAR_U32 the bytes 0x41 0x2C give count 1 and top part 1, so 1 · 256 + 44 = 300. The outputs are
// set only on success, but byte 0 is already consumed when the following bytes are missing.
bool ReadVar(KytStream* s, const VarForm& form, uint64_t* magnitude, bool* negative)
{
    if (!s || !KytStream_CheckSafeRead(s, 1))
        return false;
    const uint8_t first = KytStream_Read_UINT8(s);
    const size_t count = first >> form.countShift;
    if (!KytStream_CheckSafeRead(s, count))
        return false;
    uint64_t value = first & form.magnitudeMask;
    for (size_t i = 0; i < count; ++i)
        value = (value << 8) | KytStream_Read_UINT8(s);
    *magnitude = value;
    *negative = (first & form.signBit) != 0;
    return true;
}

// Writes the shortest form whose writer limit admits the magnitude, and fails before writing
// anything when no limit does or room is short. With VAR_U32, 300 is above 63 but within 0x3FFF,
// so one byte follows: 0x40 for the count, or'ed with 300 >> 8 = 1, gives 0x41, then 0x2C.
bool WriteVar(KytStream* s, const VarForm& form, uint64_t magnitude, bool negative)
{
    if (!s)
        return false;
    // The limits grow with the count; a limit of 0 marks a count the writer never uses.
    int count = -1;
    // The search must go upwards from 0 so that the first match is the shortest. In the 64-bit
    // forms a magnitude just above the limit for 2 following bytes passes over the 0 entry and
    // uses 4.
    for (int c = 0; c < 8 && count < 0; ++c) {
        if (form.writerLimit[c] != 0 && magnitude <= form.writerLimit[c])
            count = c;
    }
    if (count < 0)
        return false;
    if (!KytStream_CheckSafeWrite(s, static_cast<size_t>(count) + 1))
        return false;
    const int shift = 8 * count;
    uint8_t first = static_cast<uint8_t>(count << form.countShift);
    if (negative)
        first |= form.signBit;
    // The limits keep the bits above shift within the mask, so the count and sign bits already in
    // byte 0 are not disturbed.
    first |= static_cast<uint8_t>((magnitude >> shift) & form.magnitudeMask);
    KytStream_Write_UINT8(s, first);
    for (int i = count - 1; i >= 0; --i)
        KytStream_Write_UINT8(s, static_cast<uint8_t>(magnitude >> (8 * i)));
    return true;
}

// The cast loses nothing: the 16-bit form carries at most 15 magnitude bits, the 32-bit form 30
// and the 64-bit form 61. A null value fails before the stream is touched.
template <typename Unsigned> bool ReadVarUnsigned(KytStream* s, const VarForm& form, Unsigned* value)
{
    uint64_t magnitude = 0;
    bool negative = false;
    if (!value || !ReadVar(s, form, &magnitude, &negative))
        return false;
    *value = static_cast<Unsigned>(magnitude);
    return true;
}

// Joins sign and magnitude; a set sign bit with magnitude 0 simply gives 0. The magnitude has at
// most 14, 29 or 60 bits in the three signed forms, so the result fits its type.
template <typename Signed> bool ReadVarSigned(KytStream* s, const VarForm& form, Signed* value)
{
    uint64_t magnitude = 0;
    bool negative = false;
    if (!value || !ReadVar(s, form, &magnitude, &negative))
        return false;
    // The magnitude stays below 2^60, so the negation cannot overflow.
    const auto signedMagnitude = static_cast<int64_t>(magnitude);
    *value = static_cast<Signed>(negative ? -signedMagnitude : signedMagnitude);
    return true;
}

// Sign and magnitude travel apart, not as two's complement. With VAR_I32, -100 has magnitude 100,
// which needs one following byte: 0x40 for the count and 0x20 for the sign give 0x60, then 0x64.
template <typename Signed> bool WriteVarSigned(KytStream* s, const VarForm& form, Signed value)
{
    const int64_t wide = value;
    // Magnitude in unsigned arithmetic, so the most negative value does not overflow.
    const uint64_t magnitude = wide < 0 ? uint64_t{0} - static_cast<uint64_t>(wide) : static_cast<uint64_t>(wide);
    return WriteVar(s, form, magnitude, wide < 0);
}

// ---- Ids ----

std::atomic<uint32_t> g_idCounter{0};

// Three clock-derived numbers, each from 0 to 999 for a current clock, so an id can give each of
// them three decimal digits.
struct IdTime {
    uint32_t a; // date part
    uint32_t b; // time-of-day part
    uint32_t c; // milliseconds
};

// Takes the clock once, so the three parts belong to the same instant.
IdTime CurrentIdTime()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    // The re-entrant call fills a local structure, so threads can make ids at the same time; UTC
    // keeps the result independent of the local time zone.
    gmtime_r(&seconds, &utc);
    const int year = utc.tm_year + 1900;
    const int month = utc.tm_mon + 1;
    IdTime t{};
    // Adding 1000 between the two remainders keeps the part in 0 to 999 even for a negative sum,
    // which the cast to unsigned would turn into a huge number.
    t.a = static_cast<uint32_t>(((year - 2000 + month * 31 + utc.tm_mday) % 1000 + 1000) % 1000);
    // 14:25 gives 14 · 30 + 25 = 445. The largest value is 23 · 30 + 59 = 749, so the remainder
    // never changes it.
    t.b = static_cast<uint32_t>((utc.tm_hour * 30 + utc.tm_min) % 1000);
    t.c = static_cast<uint32_t>(ms % 1000);
    return t;
}

// ---- Traces ----

const char* Direction(bool received)
{
    return received ? "<<" : ">>";
}

// Names of the authentication types in a NEGOTIATE list.
const char* AuthTypeName(uint8_t type)
{
    switch (type) {
    case 0:
        return "None";
    case 1:
        return "PFP";
    case 2:
        return "SRP";
    case 4:
        return "NTLM";
    case 8:
        return "SRD";
    default:
        return "Unknown";
    }
}

// Indexed by subtype - 1, so the order is that of the subtype values: 1 is ChannelListReq and 10
// is ChannelStopRsp. A new name goes at the end; the range check in KytProto_TraceChannelMsg
// follows the array's size.
constexpr const char* CHANNEL_SUBTYPE_NAMES[] = {
    "ChannelListReq",  "ChannelListRsp",  "ChannelOpenReq",  "ChannelOpenRsp", "ChannelCloseReq",
    "ChannelCloseRsp", "ChannelStartReq", "ChannelStartRsp", "ChannelStopReq", "ChannelStopRsp",
};

} // namespace

// ---- Framing ----

int KytProto_Prologue(KytStream* s)
{
    // Skips room for the long header because the body's size, and with it the header form, is not
    // known yet. The skipped bytes stay unset until KytProto_Epilogue writes the header.
    if (!s || !KytStream_CheckSafeWrite(s, KYT_PROTO_LONG_HEADER_SIZE))
        return -1;
    KytStream_Seek(s, KYT_PROTO_LONG_HEADER_SIZE);
    return 1;
}

// Completes a message whose body ends at the current position and whose header room starts at the
// buffer's first byte. The pointers it stores in header lead into the stream's buffer, so they
// last only as long as that buffer. Afterwards the position is at the start of the body in both
// forms, and header holds the full extent to send.
int KytProto_Epilogue(KytStream* s, KytProtoHeader* header, uint8_t type, uint8_t flags)
{
    if (!s || !header)
        return -1;
    *header = KytProtoHeader{};
    // The header was cleared first, so a failure from here on leaves it zeroed. A position before
    // the end of the reserved room means KytProto_Prologue did not run or the stream was moved
    // back.
    const size_t position = KytStream_GetPosition(s);
    if (s->pointer < s->buffer || position < KYT_PROTO_LONG_HEADER_SIZE || position > s->capacity)
        return -1;
    const size_t bodySize = position - KYT_PROTO_LONG_HEADER_SIZE;
    if (bodySize > KYT_PROTO_MAX_BODY_SIZE)
        return -1;
    // Done while the position still marks the end of the body; the header writes below move it
    // back to the front.
    KytStream_SealLength(s);

    header->flags = flags;
    header->type = type;
    header->bodySize = static_cast<uint32_t>(bodySize);
    header->body = s->buffer + KYT_PROTO_LONG_HEADER_SIZE;
    if (bodySize > KYT_PROTO_SHORT_BODY_MAX) {
        header->headerSize = KYT_PROTO_LONG_HEADER_SIZE;
        header->message = s->buffer;
        header->messageLength = static_cast<uint32_t>(position);
        KytStream_SetPosition(s, 0);
        KytStream_Write_UINT32(s, header->bodySize);
        KytStream_Write_UINT8(s, flags);
        KytStream_Write_UINT8(s, type);
    } else {
        // The short header fills the last part of the reserved room, directly before the body, so
        // the body need not move. The message then starts a little after the buffer's start, which
        // is why senders must use header->message and not s->buffer.
        header->headerSize = KYT_PROTO_SHORT_HEADER_SIZE;
        header->message = s->buffer + (KYT_PROTO_LONG_HEADER_SIZE - KYT_PROTO_SHORT_HEADER_SIZE);
        header->messageLength = header->bodySize + KYT_PROTO_SHORT_HEADER_SIZE;
        KytStream_SetPosition(s, KYT_PROTO_LONG_HEADER_SIZE - KYT_PROTO_SHORT_HEADER_SIZE);
        // One word holds the size in bits 0 to 15, the type in 16 to 23 and the flags in 24 to 31.
        // The short-header flag must land on the top bit, the one KytProto_ReadHeader tests, and
        // KYT_PROTO_SHORT_BODY_MAX must not exceed 0xFFFF or the size would run into the type.
        const uint32_t word = header->bodySize | (uint32_t{type} << 16) |
                              (uint32_t{static_cast<uint8_t>(flags | KYT_PROTO_FLAG_SHORT_HEADER)} << 24);
        KytStream_Write_UINT32(s, word);
    }
    return 1;
}

// Runs the three steps of a message in order. The writer must append its body at the stream's
// current position and report failure with its return value.
int KytProto_WriteMsg(KytStream* s, KytProtoHeader* header, uint8_t type, uint8_t flags, KytProtoBodyWriter writer,
                      const void* message)
{
    if (!writer || KytProto_Prologue(s) < 0)
        return -1;
    // The header is completed even when the writer reports failure, and the writer's result is
    // then returned. A filled header alone therefore does not mean the message is good; the return
    // value decides.
    const int result = writer(s, message);
    if (KytProto_Epilogue(s, header, type, flags) < 0)
        return -1;
    return result;
}

// Decodes either header form without checking that the body has arrived; callers compare bodySize
// with what is left in the stream. On success the position is at the body, and message and body
// point into the stream's buffer. On failure the header record is unchanged.
int KytProto_ReadHeader(KytStream* s, KytProtoHeader* header)
{
    if (!s || !header || !KytStream_CheckSafeRead(s, KYT_PROTO_SHORT_HEADER_SIZE))
        return -1;
    uint8_t* start = s->pointer;
    const uint32_t word = KytStream_Read_UINT32(s);
    KytProtoHeader h{};
    // The top bit tells the forms apart, so KYT_PROTO_MAX_BODY_SIZE must stay below 0x80000000.
    // The word 0x8005012C is a short header: body size 0x012C = 300, type 5, flags 0x80, with the
    // form bit left in the flags.
    if (word & 0x80000000u) {
        h.headerSize = KYT_PROTO_SHORT_HEADER_SIZE;
        h.bodySize = word & 0xFFFF;
        h.type = static_cast<uint8_t>(word >> 16);
        h.flags = static_cast<uint8_t>(word >> 24);
    } else {
        if (word > KYT_PROTO_MAX_BODY_SIZE || !KytStream_CheckSafeRead(s, 2)) {
            // The word has been consumed already, so the position goes back to the header's start;
            // a caller can try again once more bytes are there.
            KytStream_SetPosition(s, static_cast<size_t>(start - s->buffer));
            return -1;
        }
        h.headerSize = KYT_PROTO_LONG_HEADER_SIZE;
        h.bodySize = word;
        h.flags = KytStream_Read_UINT8(s);
        h.type = KytStream_Read_UINT8(s);
    }
    h.message = start;
    h.body = start + h.headerSize;
    h.messageLength = h.headerSize + h.bodySize;
    *header = h;
    return 1;
}

const char* KytProto_GetMsgName(uint32_t type)
{
    // Only the low byte counts, so bits above it in type do not affect the name. The result is a
    // string literal that must not be freed.
    switch (static_cast<uint8_t>(type)) {
    case KYT_STATUS_MSG:
        return "KYT_STATUS_MSG";
    case KYT_HANDSHAKE_MSG:
        return "KYT_HANDSHAKE_MSG";
    case KYT_NEGOTIATE_MSG:
        return "KYT_NEGOTIATE_MSG";
    case KYT_AUTHENTICATE_MSG:
        return "KYT_AUTHENTICATE_MSG";
    case KYT_ASSOCIATE_MSG:
        return "KYT_ASSOCIATE_MSG";
    case KYT_CAPABILITIES_MSG:
        return "KYT_CAPABILITIES_MSG";
    case KYT_CHANNEL_MSG:
        return "KYT_CHANNEL_MSG";
    case KYT_ACTIVATE_MSG:
        return "KYT_ACTIVATE_MSG";
    case KYT_TERMINATE_MSG:
        return "KYT_TERMINATE_MSG";
    case KYT_CONTROL_MSG:
        return "KYT_CONTROL_MSG";
    case KYT_SURFACE_MSG:
        return "KYT_SURFACE_MSG";
    case KYT_UPDATE_MSG:
        return "KYT_UPDATE_MSG";
    case KYT_INPUT_MSG:
        return "KYT_INPUT_MSG";
    case KYT_MOUSE_MSG:
        return "KYT_MOUSE_MSG";
    case KYT_NETWORK_MSG:
        return "KYT_NETWORK_MSG";
    case KYT_ACCESS_MSG:
        return "KYT_ACCESS_MSG";
    case KYT_DESKTOP_MSG:
        return "KYT_DESKTOP_MSG";
    case KYT_SYSTEM_MSG:
        return "KYT_SYSTEM_MSG";
    case KYT_SESSION_MSG:
        return "KYT_SESSION_MSG";
    case KYT_SHARING_MSG:
        return "KYT_SHARING_MSG";
    default:
        return "KYT_UNKNOWN";
    }
}

// ---- Buffers and strings ----

int KytProto_ReadBuffer(KytStream* s, KytProtoBuffer* buffer)
{
    if (!s || !buffer || !KytStream_CheckSafeRead(s, 2))
        return -1;
    const size_t n = KytStream_Read_UINT16(s);
    if (!KytStream_CheckSafeRead(s, n) || !ReadBytesBody(s, buffer, n))
        return -1;
    return 1;
}

int KytProto_WriteBuffer(KytStream* s, const KytProtoBuffer* buffer)
{
    if (!s || !buffer)
        return -1;
    // A record without data goes out as length 0 whatever its length field says, so the reader
    // never waits for bytes that were not sent.
    const uint16_t n = buffer->data ? buffer->length : 0;
    if (!KytStream_CheckSafeWrite(s, size_t{n} + 2))
        return -1;
    KytStream_Write_UINT16(s, n);
    KytStream_Write(s, buffer->data, n);
    return 1;
}

int KytProto_ReadString(KytStream* s, KytProtoString* string)
{
    if (!s || !string || !KytStream_CheckSafeRead(s, 2))
        return -1;
    const size_t n = KytStream_Read_UINT16(s);
    // One byte more than the length must be there, since the terminating byte is sent but not
    // counted.
    if (!KytStream_CheckSafeRead(s, n + 1) || !ReadTextBody(s, string, n))
        return -1;
    return 1;
}

int KytProto_WriteString(KytStream* s, const KytProtoString* string)
{
    if (!s || !string)
        return -1;
    const uint16_t n = string->text ? string->length : 0;
    // The 3 extra bytes are the 16-bit length and the NUL: a text of 5 bytes takes 8.
    if (!KytStream_CheckSafeWrite(s, size_t{n} + 3))
        return -1;
    KytStream_Write_UINT16(s, n);
    WriteTextBody(s, string->text, n);
    return 1;
}

int KytProto_ReadString16(KytStream* s, KytProtoString16* string)
{
    return ReadFixedString(s, string);
}

int KytProto_WriteString16(KytStream* s, KytProtoString16* string)
{
    return WriteFixedString(s, string);
}

int KytProto_ReadString32(KytStream* s, KytProtoString32* string)
{
    return ReadFixedString(s, string);
}

int KytProto_WriteString32(KytStream* s, KytProtoString32* string)
{
    return WriteFixedString(s, string);
}

int KytProto_ReadString64(KytStream* s, KytProtoString64* string)
{
    return ReadFixedString(s, string);
}

int KytProto_WriteString64(KytStream* s, KytProtoString64* string)
{
    return WriteFixedString(s, string);
}

int KytProto_ReadString128(KytStream* s, KytProtoString128* string)
{
    return ReadFixedString(s, string);
}

int KytProto_WriteString128(KytStream* s, KytProtoString128* string)
{
    return WriteFixedString(s, string);
}

int KytProto_ReadString256(KytStream* s, KytProtoString256* string)
{
    return ReadFixedString(s, string);
}

// The record is const here, so WriteFixedString compiles without storing the length back.
int KytProto_WriteString256(KytStream* s, const KytProtoString256* string)
{
    return WriteFixedString(s, string);
}

bool KytProto_ReadLrgBuf(KytStream* s, KytProtoLrgBuf* buffer)
{
    if (!s || !buffer || !KytStream_CheckSafeRead(s, 4))
        return false;
    const size_t n = KytStream_Read_UINT32(s);
    return KytStream_CheckSafeRead(s, n) && ReadBytesBody(s, buffer, n);
}

bool KytProto_WriteLrgBuf(KytStream* s, const KytProtoLrgBuf* buffer)
{
    if (!s || !buffer)
        return false;
    const uint32_t n = buffer->data ? buffer->length : 0;
    if (!KytStream_CheckSafeWrite(s, size_t{n} + 4))
        return false;
    KytStream_Write_UINT32(s, n);
    KytStream_Write(s, buffer->data, n);
    return true;
}

bool KytProto_ReadLrgStr(KytStream* s, KytProtoLrgStr* string)
{
    if (!s || !string || !KytStream_CheckSafeRead(s, 4))
        return false;
    const uint64_t n = KytStream_Read_UINT32(s);
    // n + 1 in 64 bits: a length of 0xFFFFFFFF cannot wrap to 0.
    if (n + 1 > SIZE_MAX || !KytStream_CheckSafeRead(s, static_cast<size_t>(n + 1)))
        return false;
    return ReadTextBody(s, string, static_cast<size_t>(n));
}

bool KytProto_WriteLrgStr(KytStream* s, const KytProtoLrgStr* string)
{
    if (!s || !string)
        return false;
    const uint32_t n = string->text ? string->length : 0;
    if (!KytStream_CheckSafeWrite(s, size_t{n} + 5))
        return false;
    KytStream_Write_UINT32(s, n);
    WriteTextBody(s, string->text, n);
    return true;
}

bool KytProto_ReadVarBuf(KytStream* s, KytProtoVarBuf* buffer)
{
    uint32_t n = 0;
    if (!buffer || !KytProto_ReadVarU32(s, &n))
        return false;
    // The length may use the reader's full 30 bits, far above what KytProto_WriteVarBuf sends; the
    // check against the bytes really present comes before the allocation and bounds it.
    return KytStream_CheckSafeRead(s, n) && ReadBytesBody(s, buffer, n);
}

bool KytProto_WriteVarBuf(KytStream* s, const KytProtoVarBuf* buffer)
{
    if (!s || !buffer)
        return false;
    const uint32_t n = buffer->data ? buffer->length : 0;
    // Within this limit the length takes at most 3 bytes, so one check covers length and data and
    // nothing is half written. The check assumes the longest form: 10 data bytes take 11 bytes but
    // need room for 13.
    if (n > VAR_U32.writerLimit[2] || !KytStream_CheckSafeWrite(s, size_t{n} + 3))
        return false;
    if (!KytProto_WriteVarU32(s, n))
        return false;
    KytStream_Write(s, buffer->data, n);
    return true;
}

bool KytProto_ReadVarStr(KytStream* s, KytProtoVarStr* string)
{
    uint32_t n = 0;
    if (!string || !KytProto_ReadVarU32(s, &n))
        return false;
    return KytStream_CheckSafeRead(s, size_t{n} + 1) && ReadTextBody(s, string, n);
}

bool KytProto_WriteVarStr(KytStream* s, const KytProtoVarStr* string)
{
    if (!s || !string)
        return false;
    // A record without text goes out as length 0, so the length always matches the bytes that follow.
    const uint32_t n = string->text ? string->length : 0;
    // Up to 3 length bytes and the NUL make the 4 extra bytes.
    if (n > VAR_U32.writerLimit[2] || !KytStream_CheckSafeWrite(s, size_t{n} + 4))
        return false;
    if (!KytProto_WriteVarU32(s, n))
        return false;
    WriteTextBody(s, string->text, n);
    return true;
}

// ---- Variable-length integers ----

bool KytProto_ReadVarU16(KytStream* s, uint16_t* value)
{
    return ReadVarUnsigned(s, VAR_U16, value);
}

// Fails for values above 32767.
bool KytProto_WriteVarU16(KytStream* s, uint16_t value)
{
    return WriteVar(s, VAR_U16, value, false);
}

bool KytProto_ReadVarI16(KytStream* s, int16_t* value)
{
    return ReadVarSigned(s, VAR_I16, value);
}

bool KytProto_WriteVarI16(KytStream* s, int16_t value)
{
    return WriteVarSigned(s, VAR_I16, value);
}

bool KytProto_ReadVarU32(KytStream* s, uint32_t* value)
{
    return ReadVarUnsigned(s, VAR_U32, value);
}

// Fails for values above 4194303, so a full 32-bit value needs a plain fixed-width field.
bool KytProto_WriteVarU32(KytStream* s, uint32_t value)
{
    return WriteVar(s, VAR_U32, value, false);
}

bool KytProto_ReadVarI32(KytStream* s, int32_t* value)
{
    return ReadVarSigned(s, VAR_I32, value);
}

bool KytProto_WriteVarI32(KytStream* s, int32_t value)
{
    return WriteVarSigned(s, VAR_I32, value);
}

bool KytProto_ReadVarU64(KytStream* s, uint64_t* value)
{
    return ReadVarUnsigned(s, VAR_U64, value);
}

// Fails for values of 2^53 and above.
bool KytProto_WriteVarU64(KytStream* s, uint64_t value)
{
    return WriteVar(s, VAR_U64, value, false);
}

bool KytProto_ReadVarI64(KytStream* s, int64_t* value)
{
    return ReadVarSigned(s, VAR_I64, value);
}

// Fails for magnitudes of 2^52 and above.
bool KytProto_WriteVarI64(KytStream* s, int64_t value)
{
    return WriteVarSigned(s, VAR_I64, value);
}

// ---- Rectangles ----

int KytProto_ReadEdgeRect(KytStream* s, KytEdgeRect* rect)
{
    if (!s || !rect || !KytStream_CheckSafeRead(s, 8))
        return -1;
    rect->left = KytStream_Read_INT16(s);
    rect->top = KytStream_Read_INT16(s);
    rect->right = KytStream_Read_INT16(s);
    rect->bottom = KytStream_Read_INT16(s);
    return 1;
}

int KytProto_WriteEdgeRect(KytStream* s, const KytEdgeRect* rect)
{
    if (!s || !rect || !KytStream_CheckSafeWrite(s, 8))
        return -1;
    KytStream_Write_INT16(s, rect->left);
    KytStream_Write_INT16(s, rect->top);
    KytStream_Write_INT16(s, rect->right);
    KytStream_Write_INT16(s, rect->bottom);
    return 1;
}

int KytProto_ReadSizeRect(KytStream* s, KytSizeRect* rect)
{
    if (!s || !rect || !KytStream_CheckSafeRead(s, 8))
        return -1;
    rect->x = KytStream_Read_INT16(s);
    rect->y = KytStream_Read_INT16(s);
    rect->width = KytStream_Read_UINT16(s);
    rect->height = KytStream_Read_UINT16(s);
    return 1;
}

int KytProto_WriteSizeRect(KytStream* s, const KytSizeRect* rect)
{
    if (!s || !rect || !KytStream_CheckSafeWrite(s, 8))
        return -1;
    KytStream_Write_INT16(s, rect->x);
    KytStream_Write_INT16(s, rect->y);
    KytStream_Write_UINT16(s, rect->width);
    KytStream_Write_UINT16(s, rect->height);
    return 1;
}

// Edges are exclusive on the right and bottom: x = -10 with width 30 gives right = 20.
void KytEdgeRectFromSizeRect(KytEdgeRect* edge, const KytSizeRect* size)
{
    if (!edge || !size)
        return;
    edge->left = size->x;
    edge->top = size->y;
    // The sum is taken modulo 65536, so it can wrap to a negative edge: x = 32767 with width 2
    // gives right = -32767. KytEdgeRect_GetWidth wraps the same way and gets 2 back, so the
    // conversion can be reversed.
    edge->right = static_cast<int16_t>(static_cast<uint16_t>(size->x) + size->width);
    edge->bottom = static_cast<int16_t>(static_cast<uint16_t>(size->y) + size->height);
}

void KytSizeRectFromEdgeRect(KytSizeRect* size, const KytEdgeRect* edge)
{
    if (!size || !edge)
        return;
    size->x = edge->left;
    size->y = edge->top;
    size->width = KytEdgeRect_GetWidth(edge);
    size->height = KytEdgeRect_GetHeight(edge);
}

int16_t KytEdgeRect_GetX(const KytEdgeRect* rect)
{
    return rect ? rect->left : 0;
}

int16_t KytEdgeRect_GetY(const KytEdgeRect* rect)
{
    return rect ? rect->top : 0;
}

// The unsigned difference covers widths up to 65535, which a signed 16-bit result could not hold:
// left = -30000 and right = 30000 give 60000. A right edge below the left one wraps to a large
// width.
uint16_t KytEdgeRect_GetWidth(const KytEdgeRect* rect)
{
    return rect ? static_cast<uint16_t>(static_cast<uint16_t>(rect->right) - static_cast<uint16_t>(rect->left)) : 0;
}

uint16_t KytEdgeRect_GetHeight(const KytEdgeRect* rect)
{
    return rect ? static_cast<uint16_t>(static_cast<uint16_t>(rect->bottom) - static_cast<uint16_t>(rect->top)) : 0;
}

bool KytEdgeRect_IsEmpty(const KytEdgeRect* rect)
{
    // Only equal edges make a rectangle empty. Reversed edges do not, in line with the width and
    // height functions, which give such a rectangle a size other than 0.
    return !rect || rect->left == rect->right || rect->top == rect->bottom;
}

// ---- Copy and free ----

int KytProto_CopyBuffer(KytProtoBuffer* destination, const KytProtoBuffer* source)
{
    return CopyBytes(destination, source) ? 1 : -1;
}

int KytProto_CopyString(KytProtoString* destination, const KytProtoString* source)
{
    return CopyText(destination, source) ? 1 : -1;
}

bool KytProto_CopyLrgBuf(KytProtoLrgBuf* destination, const KytProtoLrgBuf* source)
{
    return CopyBytes(destination, source);
}

bool KytProto_CopyVarBuf(KytProtoVarBuf* destination, const KytProtoVarBuf* source)
{
    return CopyBytes(destination, source);
}

bool KytProto_CopyLrgStr(KytProtoLrgStr* destination, const KytProtoLrgStr* source)
{
    return CopyText(destination, source);
}

bool KytProto_CopyVarStr(KytProtoVarStr* destination, const KytProtoVarStr* source)
{
    return CopyText(destination, source);
}

void KytProto_FreeBuffer(KytProtoBuffer* buffer)
{
    FreeRecord(buffer);
}

void KytProto_FreeString(KytProtoString* string)
{
    FreeRecord(string);
}

void KytProto_FreeLrgBuf(KytProtoLrgBuf* buffer)
{
    FreeRecord(buffer);
}

void KytProto_FreeLrgStr(KytProtoLrgStr* string)
{
    FreeRecord(string);
}

void KytProto_FreeVarBuf(KytProtoVarBuf* buffer)
{
    FreeRecord(buffer);
}

void KytProto_FreeVarStr(KytProtoVarStr* string)
{
    FreeRecord(string);
}

// ---- Ids ----

uint32_t KytProto_GenerateId()
{
    uint32_t expected = 0;
    // The exchange succeeds only while the counter is 0, so of several threads starting together
    // just one gets FIRST_ID and the others go on to the clock.
    if (g_idCounter.compare_exchange_strong(expected, 1))
        return FIRST_ID;
    const IdTime t = CurrentIdTime();
    g_idCounter.fetch_add(1);
    // Each part keeps its own three decimal digits: 196, 445 and 7 give 196445007. The largest
    // possible result, 999999999, fits in 32 bits.
    return t.a * 1000000 + t.b * 1000 + t.c;
}

uint32_t KytProto_GenerateLocalId()
{
    const IdTime t = CurrentIdTime();
    // The time-of-day part and the milliseconds only, at most 749999, so never more than six
    // digits. Early in the day it has fewer: 00:10 and 7 ms give 10007.
    return t.b * 1000 + t.c;
}

// Accepts exactly six or nine digits, the widths of the local and the full id. Shorter numbers
// need leading zeros: "010007" gives 10007. The result 0 stands for bad input, and a text of zeros
// gives it too.
uint32_t KytProto_ParseId(const char* text)
{
    if (!text)
        return 0;
    const size_t length = std::strlen(text);
    if ((length != 6 && length != 9) || !KytString_IsAllDigits(text))
        return 0;
    // Nine digits stay below 2^32, so the cast keeps the value; the explicit base 10 stops leading
    // zeros from being read as octal.
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// ---- Traces ----

void KytProto_TraceHandshakeMsg(const KytProtoHandshakeMsg* msg, bool received)
{
    if (!msg)
        return;
    KYT_LOG_D(TAG, "%s Handshake: version: %d.%d.%d flags: 0x%08X", Direction(received), msg->versionMajor,
              msg->versionMinor, msg->versionPatch, msg->flags);
}

void KytProto_TraceNegotiateMsg(const KytProtoNegotiateMsg* msg, bool received)
{
    if (!msg)
        return;
    KYT_LOG_D(TAG, "%s Negotiate: flags: 0x%04X count: %d", Direction(received), msg->flags, msg->count);
    KYT_LOG_D(TAG, "{");
    for (int i = 0; i < msg->count; ++i)
        KYT_LOG_D(TAG, "\t[%03d]: %s", msg->types[i], AuthTypeName(msg->types[i]));
    KYT_LOG_D(TAG, "}");
}

void KytProto_TraceChannelMsg(const KytProtoChannelMsg* msg, bool received)
{
    // Must precede the array access below: subtype 0 would index before the first name. A message
    // with an unknown subtype is not traced at all.
    if (!msg || msg->subtype < 1 || msg->subtype > std::size(CHANNEL_SUBTYPE_NAMES))
        return;
    KYT_LOG_D(TAG, "%s %s: flags: 0x%02X count: %d", Direction(received), CHANNEL_SUBTYPE_NAMES[msg->subtype - 1],
              msg->flags, msg->list.count);
    KytProto_TraceChannelList(&msg->list);
}

void KytProto_TraceChannelList(const KytProtoChannelList* list)
{
    if (!list)
        return;
    // Limits the loop to the entries the array can hold; the header line of
    // KytProto_TraceChannelMsg still prints the count as received.
    const int count = list->count < KYT_PROTO_MAX_CHANNELS ? list->count : KYT_PROTO_MAX_CHANNELS;
    KYT_LOG_D(TAG, "{");
    for (int i = 0; i < count; ++i) {
        const KytProtoChannelEntry& entry = list->entries[i];
        // The name is printed only up to the end of its area, even when its NUL is missing.
        KYT_LOG_D(TAG, "\t[%03d] 0x%08X %.*s", i, entry.flags, static_cast<int>(sizeof(entry.name.text)),
                  entry.name.text);
    }
    KYT_LOG_D(TAG, "}");
}
