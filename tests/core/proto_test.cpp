/*
 * Checks the protocol layer of core/proto.h byte by byte, from message framing through
 * variable-length integers, strings, buffers and rectangles to ids and log traces. Most tests walk
 * a table of cases: a value goes through a writer into a WriteStream, its bytes are compared with
 * hex text, and a ReadStream over those bytes feeds the matching reader. Small adapters give the
 * readers one common signature, so a shared helper can also feed them truncated input. The tests
 * keep no state between them, but the id generator has a process-wide counter, so its first value
 * is examined in a separate process.
 */
#include "core/proto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/wire.h"
#include "utils/log.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ReadStream;
using kyt_test::ToHex;
using kyt_test::WriteStream;

// Every strict prefix of the encoding is rejected by the reader.
void ExpectPrefixesRejected(const std::vector<uint8_t>& encoding, bool (*read)(KytStream*), const std::string& what)
{
    // k stops one short of the full size, so the complete encoding is not tried here and callers
    // check it themselves. An empty encoding would check nothing.
    for (size_t k = 0; k < encoding.size(); ++k) {
        // The stream gets its own copy of just k bytes, so the reader sees a stream that really
        // ends there, not a longer buffer with a smaller limit.
        ReadStream r(std::vector<uint8_t>(encoding.begin(), encoding.begin() + static_cast<long>(k)));
        EXPECT_FALSE(read(&r.s)) << what << " prefix of " << k << " bytes";
        // A failed read may leave the position part way in, but it must not have moved past the k
        // bytes that exist.
        EXPECT_LE(KytStream_GetPosition(&r.s), k) << what;
    }
}

// ---- Framing ----

int WriteZeros(KytStream* s, const void* message)
{
    // The message pointer carries just a byte count. The body written is a counting pattern, byte
    // i being i modulo 256, which lets HeaderForms recognise the last byte.
    const size_t n = *static_cast<const size_t*>(message);
    // Room for the whole body is requested once, up front, so the loop below can write byte by
    // byte without a check of its own.
    if (!KytStream_CheckSafeWrite(s, n))
        return -1;
    for (size_t i = 0; i < n; ++i)
        KytStream_Write_UINT8(s, static_cast<uint8_t>(i));
    return 1;
}

// Writes a four-byte body from the uint32_t that message points to. Like the other body writers
// here it returns 1 on success and -1 when the stream has no room.
int WriteStatus(KytStream* s, const void* message)
{
    if (!KytStream_CheckSafeWrite(s, 4))
        return -1;
    KytStream_Write_UINT32(s, *static_cast<const uint32_t*>(message));
    return 1;
}

// Stands in for a body writer that fails at once, to show that KytProto_WriteMsg passes the -1 on.
int FailingWriter(KytStream*, const void*)
{
    return -1;
}

// Pins both header layouts and the size at which they switch. Up to 0xFFFF the header has 4 bytes:
// a 16-bit little-endian size, the type, then the flags with 0x80 added. From 0x10000 it has 6: a
// 32-bit size, the flags, then the type, so the last two fields swap places. For example, size 10,
// type 3 and the channel class give 0A 00 03 81.
TEST(ProtoFraming, HeaderForms)
{
    struct Case {
        size_t bodySize;
        uint8_t type;
        uint8_t flags;
        const char* header;
    };
    const Case cases[] = {
        {0, KYT_STATUS_MSG, 0, "00 00 00 80"},
        {0, KYT_HANDSHAKE_MSG, 0, "00 00 01 80"},
        {10, 3, KYT_PROTO_MSG_CLASS_CHANNEL, "0A 00 03 81"},
        {0xFFFF, KYT_UPDATE_MSG, 0, "FF FF 42 80"},
        {0x10000, KYT_UPDATE_MSG, 0, "00 00 01 00 00 42"},
        {0x10001, 7, KYT_PROTO_MSG_CLASS_CHANNEL, "01 00 01 00 01 07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        WriteStream w;
        KytProtoHeader header{};
        size_t n = c.bodySize;
        ASSERT_EQ(KytProto_WriteMsg(&w.s, &header, c.type, c.flags, WriteZeros, &n), 1);
        const std::string expected = Canonical(c.header);
        // Two hex digits make one byte, so the 8 digits of "00000080" mean a 4-byte header and 12
        // digits mean a 6-byte one.
        const uint16_t headerSize = static_cast<uint16_t>(expected.size() / 2);
        EXPECT_EQ(header.flags, c.flags);
        EXPECT_EQ(header.type, c.type);
        EXPECT_EQ(header.headerSize, headerSize);
        EXPECT_EQ(header.bodySize, c.bodySize);
        // Six bytes are reserved in front of the body before its size is known. A short header is
        // then placed directly against the body, so the message starts at buffer + 2 and the first
        // two bytes stay unused; a long header starts at buffer + 0. The sender must therefore use
        // header.message, not the start of the buffer.
        EXPECT_EQ(header.body, w.s.buffer + 6);
        EXPECT_EQ(header.message, w.s.buffer + 6 - headerSize);
        EXPECT_EQ(header.messageLength, c.bodySize + headerSize);
        // After sealing, the position rests at the start of the body while the stream length
        // covers the reserved bytes plus the body.
        EXPECT_EQ(KytStream_GetPosition(&w.s), 6u);
        EXPECT_EQ(w.s.length, c.bodySize + 6);
        EXPECT_EQ(ToHex(header.message, headerSize), expected);
        // An empty body has no last byte, and bodySize - 1 would wrap around. For 0x10001 bytes
        // the last index is 0x10000, so the byte expected there is 0x00.
        if (c.bodySize) {
            EXPECT_EQ(header.body[c.bodySize - 1], static_cast<uint8_t>(c.bodySize - 1));
        }

        // The receiver reads the same header back from the sent bytes; the short form keeps its 0x80 flag.
        std::vector<uint8_t> sent(header.message, header.message + header.messageLength);
        // The stream starts at header.message, so the offsets checked below count from the first
        // byte sent and not from the reserved area.
        ReadStream r(sent);
        KytProtoHeader back{};
        ASSERT_EQ(KytProto_ReadHeader(&r.s, &back), 1);
        EXPECT_EQ(back.headerSize, headerSize);
        EXPECT_EQ(back.bodySize, c.bodySize);
        EXPECT_EQ(back.type, c.type);
        EXPECT_EQ(back.flags, headerSize == 4 ? (c.flags | KYT_PROTO_FLAG_SHORT_HEADER) : c.flags);
        EXPECT_EQ(back.message, r.bytes.data());
        EXPECT_EQ(back.body, r.bytes.data() + headerSize);
        EXPECT_EQ(back.messageLength, header.messageLength);
        // Reading stops right after the header, which leaves the stream ready for the body.
        EXPECT_EQ(KytStream_GetPosition(&r.s), headerSize);

        // The bytes given here are the header alone, so each failure comes from a cut header and
        // not from an absent body.
        ExpectPrefixesRejected(
            FromHex(c.header),
            [](KytStream* s) {
                KytProtoHeader h{};
                return KytProto_ReadHeader(s, &h) == 1;
            },
            "header");
    }
}

// Frames a message inside a caller's 16-byte array, of which 6 reserved bytes and a 4-byte body
// take 10. The result is the short header 04 00 00 80 followed by the status in little-endian
// order, 02 00 15 C0.
TEST(ProtoFraming, StatusMessageBytes)
{
    uint8_t storage[16];
    KytStream s{};
    KytStream_Init(&s, storage, sizeof(storage), false);
    KytProtoHeader header{};
    const uint32_t status = 0xC0150002;
    ASSERT_EQ(KytProto_WriteMsg(&s, &header, KYT_STATUS_MSG, 0, WriteStatus, &status), 1);
    EXPECT_EQ(ToHex(header.message, header.messageLength), "04000080020015C0");
    EXPECT_FALSE(s.owner); // built in place, no heap storage
    KytStream_Uninit(&s);
}

// Covers the ways framing can fail: a body writer that reports an error, a stream shorter than the
// reserved header, and a body over the size cap.
TEST(ProtoFraming, Failures)
{
    WriteStream w;
    KytProtoHeader header{};
    EXPECT_EQ(KytProto_WriteMsg(&w.s, &header, KYT_STATUS_MSG, 0, FailingWriter, nullptr), -1);

    // Less than the reserved header: nothing to seal.
    KytStream_SetPosition(&w.s, 3);
    // A nonzero value is planted first, so the zero expected below proves that the failing
    // epilogue cleared the length instead of leaving it alone.
    header.messageLength = 99;
    EXPECT_EQ(KytProto_Epilogue(&w.s, &header, 0, 0), -1);
    EXPECT_EQ(header.messageLength, 0u);

    // A body beyond the receive cap is never framed.
    KytStream* big = KytStream_New(nullptr, 6 + KYT_PROTO_MAX_BODY_SIZE + 1, true);
    ASSERT_NE(big, nullptr);
    // The epilogue takes the stream position as the end of the message, so the body size is
    // position minus 6. Moving the position is enough to claim a body one byte over the cap,
    // without writing it.
    KytStream_SetPosition(big, 6 + KYT_PROTO_MAX_BODY_SIZE + 1);
    EXPECT_EQ(KytProto_Epilogue(big, &header, KYT_UPDATE_MSG, 0), -1);
    EXPECT_EQ(header.messageLength, 0u);
    // One byte less lands exactly on the cap, which is still accepted. The same header is reused,
    // so this also shows that the earlier failure does not block a later success.
    KytStream_SetPosition(big, 6 + KYT_PROTO_MAX_BODY_SIZE);
    EXPECT_EQ(KytProto_Epilogue(big, &header, KYT_UPDATE_MSG, 0), 1);
    EXPECT_EQ(header.bodySize, KYT_PROTO_MAX_BODY_SIZE);
    KytStream_Free(big);
}

// The high bit of the fourth byte selects the form. In 02 00 05 80 it is set, giving a short
// header with size 2. In FF FF FF 7F 00 42 it is clear, so the first four bytes are the size
// 0x7FFFFFFF, far above the cap of 0x01000000. The streams hold no body, so the reader judges the
// header by itself.
TEST(ProtoFraming, ReadHeaderBodyCap)
{
    struct Case {
        const char* bytes;
        int result;
        // Compared only when result is 1; refused headers carry a 0 here as filler.
        uint32_t bodySize;
    };
    const Case cases[] = {
        {"02 00 05 80", 1, 2},
        {"00 00 01 00 00 05", 1, 0x10000},
        {"00 00 00 01 00 42", 1, KYT_PROTO_MAX_BODY_SIZE},
        {"01 00 00 01 00 42", -1, 0},
        {"FF FF FF 7F 00 42", -1, 0},
        {"00 00 00 00 00 01", 1, 0}, // the long form is accepted for any size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ReadStream r(FromHex(c.bytes));
        KytProtoHeader header{};
        EXPECT_EQ(KytProto_ReadHeader(&r.s, &header), c.result);
        if (c.result == 1) {
            EXPECT_EQ(header.bodySize, c.bodySize);
        } else {
            // A refused size leaves the position at the start, so the header's bytes are not
            // consumed.
            EXPECT_EQ(KytStream_GetPosition(&r.s), 0u);
        }
    }
}

// Values in the gaps between the known groups, such as 9, 63 and 74, map to KYT_UNKNOWN. Only the
// low byte of the argument counts: 0x101 has the low byte 1 and yields the handshake name.
TEST(ProtoFraming, MessageNames)
{
    struct Case {
        uint32_t type;
        const char* name;
    };
    const Case cases[] = {
        {0, "KYT_STATUS_MSG"},    {1, "KYT_HANDSHAKE_MSG"},     {2, "KYT_NEGOTIATE_MSG"}, {3, "KYT_AUTHENTICATE_MSG"},
        {4, "KYT_ASSOCIATE_MSG"}, {5, "KYT_CAPABILITIES_MSG"},  {6, "KYT_CHANNEL_MSG"},   {7, "KYT_ACTIVATE_MSG"},
        {8, "KYT_TERMINATE_MSG"}, {9, "KYT_UNKNOWN"},           {63, "KYT_UNKNOWN"},      {64, "KYT_CONTROL_MSG"},
        {65, "KYT_SURFACE_MSG"},  {66, "KYT_UPDATE_MSG"},       {67, "KYT_INPUT_MSG"},    {68, "KYT_MOUSE_MSG"},
        {69, "KYT_NETWORK_MSG"},  {70, "KYT_ACCESS_MSG"},       {71, "KYT_DESKTOP_MSG"},  {72, "KYT_SYSTEM_MSG"},
        {73, "KYT_SESSION_MSG"},  {74, "KYT_UNKNOWN"},          {80, "KYT_SHARING_MSG"},  {81, "KYT_UNKNOWN"},
        {255, "KYT_UNKNOWN"},     {0x101, "KYT_HANDSHAKE_MSG"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(KytProto_GetMsgName(c.type), c.name) << c.type;
}

// ---- Variable-length integers ----

enum class Var { U16, I16, U32, I32, U64, I64 };

// Narrows the table's 64-bit value to the width of the chosen writer, so one case table can drive
// six functions. An unsigned value keeps its bit pattern: -1 given as U64 becomes the largest
// 64-bit number, which the writer must refuse.
bool WriteVar(KytStream* s, Var kind, int64_t v)
{
    switch (kind) {
    case Var::U16:
        return KytProto_WriteVarU16(s, static_cast<uint16_t>(v));
    case Var::I16:
        return KytProto_WriteVarI16(s, static_cast<int16_t>(v));
    case Var::U32:
        return KytProto_WriteVarU32(s, static_cast<uint32_t>(v));
    case Var::I32:
        return KytProto_WriteVarI32(s, static_cast<int32_t>(v));
    case Var::U64:
        return KytProto_WriteVarU64(s, static_cast<uint64_t>(v));
    case Var::I64:
        return KytProto_WriteVarI64(s, v);
    }
    // Reached only for a kind outside the enumeration, since each enumerator returns from the
    // switch.
    return false;
}

// Reads one value of the kind, widened to 64 bits (the unsigned ones as their bit pattern).
bool ReadVar(KytStream* s, Var kind, int64_t* v)
{
    // Each case reads into a variable of the reader's exact type and then widens it. Signed kinds
    // keep their sign and unsigned ones are filled with zeros, so a U32 with its top bit set would
    // stay positive in the result.
    bool ok = false;
    switch (kind) {
    case Var::U16: {
        uint16_t x = 0;
        ok = KytProto_ReadVarU16(s, &x);
        *v = x;
        break;
    }
    case Var::I16: {
        int16_t x = 0;
        ok = KytProto_ReadVarI16(s, &x);
        *v = x;
        break;
    }
    case Var::U32: {
        uint32_t x = 0;
        ok = KytProto_ReadVarU32(s, &x);
        *v = x;
        break;
    }
    case Var::I32: {
        int32_t x = 0;
        ok = KytProto_ReadVarI32(s, &x);
        *v = x;
        break;
    }
    case Var::U64: {
        uint64_t x = 0;
        ok = KytProto_ReadVarU64(s, &x);
        *v = static_cast<int64_t>(x);
        break;
    }
    case Var::I64: {
        int64_t x = 0;
        ok = KytProto_ReadVarI64(s, &x);
        *v = x;
        break;
    }
    }
    return ok;
}

// Turns a kind into a plain function with the signature that ExpectPrefixesRejected takes. The
// decoded value is dropped, since only success or failure matters there.
template <Var kind> bool ReadVarOnly(KytStream* s)
{
    int64_t v = 0;
    return ReadVar(s, kind, &v);
}

// Indexed by the numeric value of Var, so the order here must follow the enumerators. A new kind
// needs its entry at the same place, or the prefix checks would run the wrong reader.
bool (*const VAR_READERS[])(KytStream*) = {ReadVarOnly<Var::U16>, ReadVarOnly<Var::I16>, ReadVarOnly<Var::U32>,
                                           ReadVarOnly<Var::I32>, ReadVarOnly<Var::U64>, ReadVarOnly<Var::I64>};

// Gives 2 to the power n. The result stays a positive int64_t for n from 0 to 62; the tables go up
// to 61.
constexpr int64_t P2(int n)
{
    return int64_t{1} << n;
}

// The first byte starts with the count of bytes that follow: one bit for the 16-bit kinds, two for
// 32-bit and three for 64-bit. Signed kinds then have a sign bit, and the rest is the magnitude,
// high byte first. So -5 as I32 is 0x20 + 5 = 25, and 64 as U32 is 40 40, one extra byte holding
// 0x40. The values sit on both sides of each size step.
TEST(ProtoVarInt, WriterGoldensAndRoundTrips)
{
    struct Case {
        Var kind;
        int64_t value;
        const char* hex; // null: the writer refuses the value
    };
    // The U64 and I64 writers skip the four-byte form. 2^21 - 1 takes 3 bytes and 2^21 takes 5,
    // with the first byte holding just the count (80) and any sign bit. From there on the
    // magnitude bits of the first byte stay zero, which is why the U64 limit is 2^53 - 1 and not
    // the 2^61 - 1 that eight bytes could hold.
    const Case cases[] = {
        {Var::U16, 0, "00"},
        {Var::U16, 0x7F, "7F"},
        {Var::U16, 0x80, "80 80"},
        {Var::U16, 0x7FFF, "FF FF"},
        {Var::U16, 0x8000, nullptr},
        {Var::U16, 0xFFFF, nullptr},
        {Var::I16, 63, "3F"},
        {Var::I16, -63, "7F"},
        {Var::I16, 64, "80 40"},
        {Var::I16, -64, "C0 40"},
        {Var::I16, 8191, "9F FF"},
        {Var::I16, -8191, "DF FF"},
        {Var::I16, 8192, nullptr},
        {Var::I16, -8192, nullptr},
        {Var::I16, -32768, nullptr},
        {Var::U32, 63, "3F"},
        {Var::U32, 64, "40 40"},
        {Var::U32, 0x3FFF, "7F FF"},
        {Var::U32, 0x4000, "80 40 00"},
        {Var::U32, 0x3FFFFF, "BF FF FF"},
        {Var::U32, 0x400000, nullptr},
        {Var::U32, 0xFFFFFFFF, nullptr},
        {Var::I32, -1, "21"},
        {Var::I32, -5, "25"},
        {Var::I32, 31, "1F"},
        {Var::I32, 32, "40 20"},
        {Var::I32, -32, "60 20"},
        {Var::I32, 0x1FFF, "5F FF"},
        {Var::I32, 0x2000, "80 20 00"},
        {Var::I32, 0x1FFFFF, "9F FF FF"},
        {Var::I32, -0x1FFFFF, "BF FF FF"},
        {Var::I32, 0x200000, nullptr},
        {Var::I32, INT32_MIN, nullptr},
        {Var::U64, 31, "1F"},
        {Var::U64, 32, "20 20"},
        {Var::U64, P2(13) - 1, "3F FF"},
        {Var::U64, P2(13), "40 20 00"},
        {Var::U64, P2(21) - 1, "5F FF FF"},
        {Var::U64, P2(21), "80 00 20 00 00"},
        {Var::U64, P2(29) - 1, "80 1F FF FF FF"},
        {Var::U64, P2(29), "A0 00 20 00 00 00"},
        {Var::U64, P2(31), "A0 00 80 00 00 00"},
        {Var::U64, P2(37) - 1, "A0 1F FF FF FF FF"},
        {Var::U64, P2(37), "C0 00 20 00 00 00 00"},
        {Var::U64, P2(45) - 1, "C0 1F FF FF FF FF FF"},
        {Var::U64, P2(45), "E0 00 20 00 00 00 00 00"},
        {Var::U64, P2(53) - 1, "E0 1F FF FF FF FF FF FF"},
        {Var::U64, P2(53), nullptr},
        {Var::U64, -1, nullptr},
        {Var::I64, 15, "0F"},
        {Var::I64, -15, "1F"},
        {Var::I64, -16, "30 10"},
        {Var::I64, P2(12) - 1, "2F FF"},
        {Var::I64, P2(12), "40 10 00"},
        {Var::I64, -(P2(20) - 1), "5F FF FF"},
        {Var::I64, P2(20), "80 00 10 00 00"},
        {Var::I64, -(P2(28) - 1), "90 0F FF FF FF"},
        {Var::I64, P2(28), "A0 00 10 00 00 00"},
        {Var::I64, -P2(36), "D0 00 10 00 00 00 00"},
        {Var::I64, P2(52) - 1, "E0 0F FF FF FF FF FF FF"},
        {Var::I64, -(P2(52) - 1), "F0 0F FF FF FF FF FF FF"},
        {Var::I64, P2(52), nullptr},
        {Var::I64, INT64_MIN, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " value " << c.value);
        WriteStream w;
        // The writer's return value must agree with the table: true where bytes are listed, false
        // where hex is null.
        ASSERT_EQ(WriteVar(&w.s, c.kind, c.value), c.hex != nullptr);
        if (!c.hex) {
            // A refused value must leave no partial output, so the position is still 0.
            EXPECT_EQ(KytStream_GetPosition(&w.s), 0u);
            continue;
        }
        EXPECT_EQ(w.Written(), Canonical(c.hex));
        ReadStream r(FromHex(c.hex));
        int64_t back = 0;
        ASSERT_TRUE(ReadVar(&r.s, c.kind, &back));
        EXPECT_EQ(back, c.kind == Var::U16   ? static_cast<uint16_t>(c.value)
                        : c.kind == Var::U32 ? static_cast<uint32_t>(c.value)
                                             : c.value);
        // The reader must use up exactly the bytes the writer made; stopping early or late would
        // shift whatever field comes next.
        EXPECT_EQ(KytStream_GetPosition(&r.s), r.bytes.size());
        ExpectPrefixesRejected(r.bytes, VAR_READERS[static_cast<int>(c.kind)], c.hex);
    }
}

// The readers take more than the writers produce: longer forms than needed, such as 80 01 for 1,
// and magnitudes above the writers' limits, such as FF FF FF FF for 2^30 - 1 as U32. In A0 00 FF
// 00 00 00 the first byte announces five more, which give 0xFF000000 and must not turn negative
// while being assembled.
TEST(ProtoVarInt, ReaderAcceptsFormsTheWritersAvoid)
{
    struct Case {
        Var kind;
        const char* hex;
        int64_t value;
    };
    const Case cases[] = {
        {Var::U16, "80 01", 1},
        {Var::I16, "BF FF", 0x3FFF},
        {Var::I16, "FF FF", -0x3FFF},
        {Var::U32, "C0 00 00 01", 1},
        {Var::U32, "FF FF FF FF", P2(30) - 1},
        {Var::I32, "FF FF FF FF", -(P2(29) - 1)},
        {Var::I32, "40 80", 0x80}, // a continuation byte never extends its sign
        {Var::U64, "7F FF FF FF", P2(29) - 1},
        {Var::U64, "80 00 00 00 05", 5},
        {Var::U64, "FF FF FF FF FF FF FF FF", P2(61) - 1},
        {Var::U64, "A0 00 FF 00 00 00", 0xFF000000},
        {Var::I64, "FF FF FF FF FF FF FF FF", -(P2(60) - 1)},
        {Var::I64, "10", 0}, // negative zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        ReadStream r(FromHex(c.hex));
        int64_t v = 0;
        ASSERT_TRUE(ReadVar(&r.s, c.kind, &v));
        EXPECT_EQ(v, c.value);
        // The longer forms are cut short too, so the reader has to go by the announced count and
        // not by the size of the value.
        ExpectPrefixesRejected(r.bytes, VAR_READERS[static_cast<int>(c.kind)], c.hex);
    }
}

// ---- Buffers and strings ----

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

std::string HexOf(const std::string& text)
{
    return ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// An area of N bytes holds at most N - 1 text bytes, because the closing NUL needs the last one:
// 15 fits in 16 and 16 does not. The 256-byte area has no refused case, since the one-byte length
// on the wire ends at 255.
TEST(ProtoString, FixedAreaLimits)
{
    struct Case {
        size_t area;
        size_t length;
        bool accepted;
    };
    const Case cases[] = {
        {16, 0, true},   {16, 15, true},   {16, 16, false},  {32, 31, true},    {32, 32, false},  {64, 63, true},
        {64, 64, false}, {64, 255, false}, {128, 127, true}, {128, 128, false}, {256, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "area " << c.area << " length " << c.length);
        const std::string text = Repeat('k', c.length);
        // The terminating byte on the wire is replaced by a NUL.
        const uint8_t lengthByte = static_cast<uint8_t>(c.length);
        // The wire form is one length byte, the text and a terminating byte. 0xEE is used as the
        // terminator so that a reader that merely copied it would not yield the expected text.
        const std::vector<uint8_t> wire = FromHex(ToHex(&lengthByte, 1) + HexOf(text) + "EE");
        ReadStream r(wire);
        int result = 0;
        std::string read;
        KytProtoString256 big{};
        // Each area size is a separate record type with its own reader, so the table's number has
        // to be mapped to a type by hand.
        switch (c.area) {
        case 16: {
            KytProtoString16 x{};
            result = KytProto_ReadString16(&r.s, &x);
            // strlen runs only after a successful read, when the reader has put the NUL in place.
            // A refused read gives an empty text instead.
            read.assign(x.text, result == 1 ? std::strlen(x.text) : 0);
            break;
        }
        case 32: {
            KytProtoString32 x{};
            result = KytProto_ReadString32(&r.s, &x);
            read.assign(x.text, result == 1 ? std::strlen(x.text) : 0);
            break;
        }
        case 64: {
            KytProtoString64 x{};
            result = KytProto_ReadString64(&r.s, &x);
            read.assign(x.text, result == 1 ? std::strlen(x.text) : 0);
            break;
        }
        case 128: {
            KytProtoString128 x{};
            result = KytProto_ReadString128(&r.s, &x);
            read.assign(x.text, result == 1 ? std::strlen(x.text) : 0);
            break;
        }
        default:
            result = KytProto_ReadString256(&r.s, &big);
            read.assign(big.text, result == 1 ? std::strlen(big.text) : 0);
            break;
        }
        EXPECT_EQ(result, c.accepted ? 1 : -1);
        if (!c.accepted)
            continue;
        EXPECT_EQ(read, text);
        // The terminator counts as consumed, so the position is the text length plus 2.
        EXPECT_EQ(KytStream_GetPosition(&r.s), wire.size());
    }
}

// The writer limits a length that is too large to the area size minus 1, and stores the corrected
// value back into the caller's record. A length of 70 in the 64-byte area becomes 63, sent as 3F.
TEST(ProtoString, FixedAreaWriterCutsLength)
{
    KytProtoString64 record{};
    std::memset(record.text, 'a', 63);
    record.length = 70;
    WriteStream w;
    ASSERT_EQ(KytProto_WriteString64(&w.s, &record), 1);
    EXPECT_EQ(record.length, 63);
    EXPECT_EQ(w.Written(), "3F" + HexOf(Repeat('a', 63)) + "00");

    KytProtoString16 small{};
    // Fifteen characters and the NUL fill the 16-byte area exactly, so there is no room to spare.
    std::strcpy(small.text, "0123456789abcde");
    small.length = 200;
    WriteStream w16;
    ASSERT_EQ(KytProto_WriteString16(&w16.s, &small), 1);
    EXPECT_EQ(small.length, 15);
    EXPECT_EQ(w16.Written(), "0F" + HexOf("0123456789abcde") + "00");

    // A length of 255 is the largest that fits this area, so it goes out unchanged as FF.
    KytProtoString256 full{};
    std::memset(full.text, 'z', 255);
    full.length = 255;
    WriteStream w256;
    ASSERT_EQ(KytProto_WriteString256(&w256.s, &full), 1);
    EXPECT_EQ(w256.Written(), "FF" + HexOf(Repeat('z', 255)) + "00");
}

// One primitive's golden encoding and a reader that must accept it and every strict prefix must fail.
struct PrimitiveCase {
    // Shown when a check fails. InconsistentLengthsRejected reuses this type with input that its
    // reader has to refuse.
    const char* name;
    std::string hex;
    bool (*read)(KytStream*);
};

// The result is compared with 1 because the failure value -1 would count as true if converted to
// bool directly. The record starts empty and is freed on both paths, so a failed read has nothing
// stale to release and a good one does not leak.
bool ReadBufferOnly(KytStream* s)
{
    KytProtoBuffer b{};
    const bool ok = KytProto_ReadBuffer(s, &b) == 1;
    KytProto_FreeBuffer(&b);
    return ok;
}

bool ReadStringOnly(KytStream* s)
{
    KytProtoString b{};
    const bool ok = KytProto_ReadString(s, &b) == 1;
    KytProto_FreeString(&b);
    return ok;
}

// The Lrg and Var readers return bool, so no comparison with 1 is needed here, unlike in the
// adapters for Buffer and String.
bool ReadLrgBufOnly(KytStream* s)
{
    KytProtoLrgBuf b{};
    const bool ok = KytProto_ReadLrgBuf(s, &b);
    KytProto_FreeLrgBuf(&b);
    return ok;
}

bool ReadLrgStrOnly(KytStream* s)
{
    KytProtoLrgStr b{};
    const bool ok = KytProto_ReadLrgStr(s, &b);
    KytProto_FreeLrgStr(&b);
    return ok;
}

bool ReadVarBufOnly(KytStream* s)
{
    KytProtoVarBuf b{};
    const bool ok = KytProto_ReadVarBuf(s, &b);
    KytProto_FreeVarBuf(&b);
    return ok;
}

bool ReadVarStrOnly(KytStream* s)
{
    KytProtoVarStr b{};
    const bool ok = KytProto_ReadVarStr(s, &b);
    KytProto_FreeVarStr(&b);
    return ok;
}

// The fixed-area records hold their text inside themselves, so there is nothing to free
// afterwards.
bool ReadString16Only(KytStream* s)
{
    KytProtoString16 b{};
    return KytProto_ReadString16(s, &b) == 1;
}

bool ReadString256Only(KytStream* s)
{
    KytProtoString256 b{};
    return KytProto_ReadString256(s, &b) == 1;
}

bool ReadEdgeRectOnly(KytStream* s)
{
    KytEdgeRect r{};
    return KytProto_ReadEdgeRect(s, &r) == 1;
}

bool ReadSizeRectOnly(KytStream* s)
{
    KytSizeRect r{};
    return KytProto_ReadSizeRect(s, &r) == 1;
}

// The table shows the wire layouts side by side. Buffer and String have a 16-bit little-endian
// length, the Lrg kinds a 32-bit one, and the Var kinds a VarU32, for which 02, 4002 and C0000002
// all mean 2. The string kinds end with a terminating byte, and a text whose terminator is cut off
// must fail as well.
TEST(ProtoString, EveryStrictPrefixRejected)
{
    const PrimitiveCase cases[] = {
        {"Buffer empty", "0000", ReadBufferOnly},
        {"Buffer", "0300 616263", ReadBufferOnly},
        {"String empty", "0000 00", ReadStringOnly},
        {"String", "0300 616263 00", ReadStringOnly},
        {"String16 full", "0F" + HexOf(Repeat('x', 15)) + "00", ReadString16Only},
        {"String256 full", "FF" + HexOf(Repeat('x', 255)) + "00", ReadString256Only},
        {"LrgBuf empty", "00000000", ReadLrgBufOnly},
        {"LrgBuf", "02000000 FFEE", ReadLrgBufOnly},
        {"LrgStr", "02000000 6869 00", ReadLrgStrOnly},
        {"VarBuf", "02 FFEE", ReadVarBufOnly},
        {"VarBuf wide length", "C0000002 FFEE", ReadVarBufOnly},
        {"VarStr", "4002 6869 00", ReadVarStrOnly},
        {"EdgeRect", "0100 0200 0300 0400", ReadEdgeRectOnly},
        {"SizeRect", "0100 0200 0300 0400", ReadSizeRectOnly},
    };
    for (const PrimitiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReadStream r(FromHex(c.hex));
        EXPECT_TRUE(c.read(&r.s));
        EXPECT_EQ(KytStream_GetPosition(&r.s), r.bytes.size());
        ExpectPrefixesRejected(r.bytes, c.read, c.name);
    }
}

// These lengths promise more than the stream holds. 0xFFFFFFFF for LrgStr is the sharpest case:
// adding one for the terminator in 32 bits would wrap to 0 and make the length look harmless. For
// VarBuf, FFFFFFFF decodes to 0x3FFFFFFF, with a single byte behind it.
TEST(ProtoString, InconsistentLengthsRejected)
{
    const PrimitiveCase cases[] = {
        {"LrgStr length 0xFFFFFFFF", "FFFFFFFF 616263 00", ReadLrgStrOnly},
        {"LrgBuf length beyond body", "FFFFFF7F 00", ReadLrgBufOnly},
        {"VarBuf largest length", "FFFFFFFF 00", ReadVarBufOnly},
        {"String length beyond body", "FFFF 00", ReadStringOnly},
        {"Buffer length beyond body", "0500 0102", ReadBufferOnly},
    };
    for (const PrimitiveCase& c : cases) {
        ReadStream r(FromHex(c.hex));
        EXPECT_FALSE(c.read(&r.s)) << c.name;
    }
}

TEST(ProtoString, ReadResults)
{
    {
        // An empty String is an allocated empty text; the terminating byte is never trusted.
        ReadStream r(FromHex("0000 7A"));
        KytProtoString str{};
        ASSERT_EQ(KytProto_ReadString(&r.s, &str), 1);
        ASSERT_NE(str.text, nullptr);
        EXPECT_EQ(str.length, 0);
        EXPECT_STREQ(str.text, "");
        KytProto_FreeString(&str);
        // Freeing also clears the pointer, so the record does not keep the address of released
        // text.
        EXPECT_EQ(str.text, nullptr);
    }
    {
        // The terminator on the wire is FF, yet the text must end after "abc", so the reader sets
        // the NUL itself.
        ReadStream r(FromHex("0300 616263 FF"));
        KytProtoString str{};
        ASSERT_EQ(KytProto_ReadString(&r.s, &str), 1);
        EXPECT_EQ(str.length, 3);
        EXPECT_STREQ(str.text, "abc");
        KytProto_FreeString(&str);
    }
    {
        // An empty Buffer has no data.
        ReadStream r(FromHex("0000"));
        // Starts with length 7 so that the 0 expected below must have been stored by the reader.
        KytProtoBuffer buf{7, nullptr};
        ASSERT_EQ(KytProto_ReadBuffer(&r.s, &buf), 1);
        EXPECT_EQ(buf.length, 0);
        EXPECT_EQ(buf.data, nullptr);
    }
    {
        // 4003 is the two-byte form of length 3, which the writers would send as 03.
        ReadStream r(FromHex("4003 616263 01"));
        KytProtoVarStr str{};
        ASSERT_TRUE(KytProto_ReadVarStr(&r.s, &str));
        EXPECT_EQ(str.length, 3u);
        EXPECT_STREQ(str.text, "abc");
        KytProto_FreeVarStr(&str);
    }
    {
        // A failed read leaves the record as it was.
        ReadStream r(FromHex("0500 0102"));
        uint8_t keep = 9;
        // The record points at a stack byte, so a reader that freed or replaced the old data
        // before it knew the read would succeed would show up here.
        KytProtoBuffer buf{1, &keep};
        EXPECT_EQ(KytProto_ReadBuffer(&r.s, &buf), -1);
        EXPECT_EQ(buf.length, 1);
        EXPECT_EQ(buf.data, &keep);
    }
}

// Fixes the exact bytes of each writer. A record with a null pointer but a nonzero length goes out
// as length 0, so the receiver is not told to expect data that never comes. String kinds still
// send their terminator in that case.
TEST(ProtoString, WriterGoldens)
{
    char abc[] = "abc";
    uint8_t bytes[] = {0xFF, 0xEE};
    struct Case {
        const char* name;
        // Holds whether the writer's result matched the expected one, not the result itself.
        bool ok;
        std::string hex;
        std::string written;
    };
    std::vector<Case> cases;
    // Runs the writer at once on a fresh stream and stores the outcome; the loop at the end does
    // the checking. The write parameter is generic, so each lambda can build its own record type.
    auto add = [&](const char* name, bool ok, const std::string& hex, auto write) {
        WriteStream w;
        const bool result = write(&w.s);
        cases.push_back({name, result == ok, Canonical(hex), w.Written()});
    };
    add("Buffer", true, "0200 FFEE", [&](KytStream* s) {
        KytProtoBuffer b{2, bytes};
        return KytProto_WriteBuffer(s, &b) == 1;
    });
    add("Buffer without data", true, "0000", [&](KytStream* s) {
        KytProtoBuffer b{5, nullptr};
        return KytProto_WriteBuffer(s, &b) == 1;
    });
    add("String", true, "0300 616263 00", [&](KytStream* s) {
        KytProtoString t{3, abc};
        return KytProto_WriteString(s, &t) == 1;
    });
    add("String without text", true, "0000 00", [&](KytStream* s) {
        KytProtoString t{4, nullptr};
        return KytProto_WriteString(s, &t) == 1;
    });
    add("LrgBuf", true, "02000000 FFEE", [&](KytStream* s) {
        KytProtoLrgBuf b{2, bytes};
        return KytProto_WriteLrgBuf(s, &b);
    });
    add("LrgBuf empty", true, "00000000", [&](KytStream* s) {
        KytProtoLrgBuf b{0, nullptr};
        return KytProto_WriteLrgBuf(s, &b);
    });
    add("LrgStr", true, "03000000 616263 00", [&](KytStream* s) {
        KytProtoLrgStr t{3, abc};
        return KytProto_WriteLrgStr(s, &t);
    });
    add("VarBuf", true, "02 FFEE", [&](KytStream* s) {
        KytProtoVarBuf b{2, bytes};
        return KytProto_WriteVarBuf(s, &b);
    });
    add("VarStr", true, "03 616263 00", [&](KytStream* s) {
        KytProtoVarStr t{3, abc};
        return KytProto_WriteVarStr(s, &t);
    });
    // The length always matches what follows: a record without text goes out as length 0.
    add("VarStr without text", true, "00 00", [&](KytStream* s) {
        KytProtoVarStr t{5, nullptr};
        return KytProto_WriteVarStr(s, &t);
    });
    add("EdgeRect", true, "FFFF 0200 0300 0400", [&](KytStream* s) {
        KytEdgeRect r{-1, 2, 3, 4};
        return KytProto_WriteEdgeRect(s, &r) == 1;
    });
    add("SizeRect", true, "0100 0200 FFFF 0400", [&](KytStream* s) {
        KytSizeRect r{1, 2, 0xFFFF, 4};
        return KytProto_WriteSizeRect(s, &r) == 1;
    });
    // The expectations do not stop the loop, so one wrong encoding does not hide the ones after
    // it.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.ok) << c.name;
        EXPECT_EQ(c.written, c.hex) << c.name;
    }
}

// The length prefix is a VarU32, whose writer stops at 0x3FFFFF, so the same limit applies to
// VarBuf and VarStr. The vector has one byte more than that, so the refused length of 0x400000
// still describes memory that exists.
TEST(ProtoString, VarBufLengthLimit)
{
    std::vector<uint8_t> data(0x400000, 0x5A);
    KytProtoVarBuf buf{0x3FFFFF, data.data()};
    WriteStream w;
    ASSERT_TRUE(KytProto_WriteVarBuf(&w.s, &buf));
    EXPECT_EQ(KytStream_GetPosition(&w.s), 3u + 0x3FFFFF);
    // The largest length takes three prefix bytes, BF FF FF, and the fourth byte is already the
    // first data byte.
    EXPECT_EQ(ToHex(w.s.buffer, 4), "BFFFFF5A");

    // Rewinds the stream so that a position of 0 after the refused writes shows that not even the
    // length prefix was written.
    KytStream_SetPosition(&w.s, 0);
    buf.length = 0x400000;
    EXPECT_FALSE(KytProto_WriteVarBuf(&w.s, &buf));
    EXPECT_EQ(KytStream_GetPosition(&w.s), 0u);
    KytProtoVarStr str{0x400000, reinterpret_cast<char*>(data.data())};
    EXPECT_FALSE(KytProto_WriteVarStr(&w.s, &str));
    EXPECT_EQ(KytStream_GetPosition(&w.s), 0u);
}

// Even an empty Buffer needs two bytes for its length, so each call has something to write and
// must report failure in its own style, -1 or false. The prologue fails because it cannot reserve
// the header space.
TEST(ProtoString, WritersFailWhenTheStreamCannotGrow)
{
    KytStream none{}; // capacity 0: never grows
    KytProtoBuffer b{0, nullptr};
    KytProtoString16 s16{};
    EXPECT_EQ(KytProto_WriteBuffer(&none, &b), -1);
    EXPECT_EQ(KytProto_WriteString16(&none, &s16), -1);
    EXPECT_FALSE(KytProto_WriteVarU32(&none, 1));
    EXPECT_FALSE(KytProto_WriteLrgBuf(&none, nullptr));
    EXPECT_EQ(KytProto_Prologue(&none), -1);
}

// ---- Copy and free ----

TEST(ProtoCopy, BuffersAndStrings)
{
    // The source data lives on the stack, so it must not be passed to a free function. The copy
    // has to be a separate allocation, which the pointer comparison below confirms.
    uint8_t bytes[] = {1, 2, 3};
    KytProtoBuffer source{3, bytes};
    KytProtoBuffer copy{};
    ASSERT_EQ(KytProto_CopyBuffer(&copy, &source), 1);
    ASSERT_NE(copy.data, bytes);
    EXPECT_EQ(copy.length, 3);
    EXPECT_EQ(std::memcmp(copy.data, bytes, 3), 0);
    ASSERT_EQ(KytProto_CopyBuffer(&copy, &copy), 1); // a self copy keeps the data
    EXPECT_EQ(copy.data[2], 3);
    KytProtoBuffer empty{};
    ASSERT_EQ(KytProto_CopyBuffer(&copy, &empty), 1); // frees the old data (the leak checker watches)
    EXPECT_EQ(copy.length, 0);
    EXPECT_EQ(copy.data, nullptr);

    // The string copy keeps the record's length, an embedded NUL included.
    char text[] = {'a', '\0', 'b', '\0'};
    KytProtoString str{3, text};
    KytProtoString strCopy{};
    ASSERT_EQ(KytProto_CopyString(&strCopy, &str), 1);
    EXPECT_EQ(strCopy.length, 3);
    // Four bytes are compared although the length is 3, to include the closing NUL. A copy based
    // on strlen would have stopped after the "a".
    EXPECT_EQ(std::memcmp(strCopy.text, text, 4), 0);
    WriteStream w;
    ASSERT_EQ(KytProto_WriteString(&w.s, &strCopy), 1);
    EXPECT_EQ(w.Written(), "0300610062"
                           "00");
    KytProto_FreeString(&strCopy);
    EXPECT_EQ(strCopy.length, 0);

    // The text is a literal, so this record serves as a copy source only and is not freed. It
    // passes to the VarStr function, as var does to the LrgStr one, without a cast, so the two
    // record kinds can be used interchangeably.
    KytProtoLrgStr lrg{2, const_cast<char*>("hi")};
    KytProtoVarStr var{};
    ASSERT_TRUE(KytProto_CopyVarStr(&var, &lrg));
    EXPECT_STREQ(var.text, "hi");
    // The destination already owns a text from the previous copy, so this call also has to replace
    // it without leaking.
    ASSERT_TRUE(KytProto_CopyLrgStr(&var, &lrg));
    EXPECT_STREQ(var.text, "hi");
    KytProto_FreeVarStr(&var);

    KytProtoLrgBuf lbuf{3, bytes};
    KytProtoVarBuf vbuf{};
    ASSERT_TRUE(KytProto_CopyLrgBuf(&vbuf, &lbuf));
    ASSERT_TRUE(KytProto_CopyVarBuf(&vbuf, &lbuf));
    EXPECT_EQ(vbuf.data[1], 2);
    KytProto_FreeLrgBuf(&vbuf);
    EXPECT_EQ(vbuf.data, nullptr);

    // A null destination is reported as -1, and the free functions accept null and do nothing
    // visible.
    EXPECT_EQ(KytProto_CopyBuffer(nullptr, &source), -1);
    KytProto_FreeBuffer(nullptr);
    KytProto_FreeLrgStr(nullptr);
}

// ---- Rectangles ----

TEST(ProtoRect, ConversionsAndAccessors)
{
    // A size rectangle is x, y, width and height; the edge form stores the far sides as sums. Here
    // right is -10 + 100 = 90 and bottom is 20 + 50 = 70.
    const KytSizeRect size{-10, 20, 100, 50};
    KytEdgeRect edge{};
    KytEdgeRectFromSizeRect(&edge, &size);
    EXPECT_EQ(edge.left, -10);
    EXPECT_EQ(edge.top, 20);
    EXPECT_EQ(edge.right, 90);
    EXPECT_EQ(edge.bottom, 70);
    EXPECT_EQ(KytEdgeRect_GetX(&edge), -10);
    EXPECT_EQ(KytEdgeRect_GetY(&edge), 20);
    EXPECT_EQ(KytEdgeRect_GetWidth(&edge), 100);
    EXPECT_EQ(KytEdgeRect_GetHeight(&edge), 50);
    EXPECT_FALSE(KytEdgeRect_IsEmpty(&edge));
    KytSizeRect back{};
    KytSizeRectFromEdgeRect(&back, &edge);
    // Comparing the raw memory checks the four fields at once, which works only while the struct
    // has no padding.
    EXPECT_EQ(std::memcmp(&back, &size, sizeof(back)), 0);

    // 16-bit arithmetic wraps.
    const KytSizeRect wide{0x7000, 0, 0x2000, 0};
    KytEdgeRectFromSizeRect(&edge, &wide);
    EXPECT_EQ(static_cast<uint16_t>(edge.right), 0x9000);
    EXPECT_EQ(KytEdgeRect_GetWidth(&edge), 0x2000);
    EXPECT_TRUE(KytEdgeRect_IsEmpty(&edge)); // height 0

    // Width is 5 - 5 = 0 and height is 4. One zero dimension is enough for a rectangle to be
    // empty, as the zero height above showed for the other axis.
    const KytEdgeRect flat{5, 5, 5, 9};
    EXPECT_TRUE(KytEdgeRect_IsEmpty(&flat));
}

// A negative edge is included to show that the sign survives the trip through 16-bit wire fields.
TEST(ProtoRect, ReadersRoundTripAndCheckLength)
{
    const KytEdgeRect edge{-1, 2, 300, 400};
    WriteStream w;
    ASSERT_EQ(KytProto_WriteEdgeRect(&w.s, &edge), 1);
    ReadStream r(FromHex(w.Written()));
    KytEdgeRect back{};
    ASSERT_EQ(KytProto_ReadEdgeRect(&r.s, &back), 1);
    EXPECT_EQ(std::memcmp(&back, &edge, sizeof(back)), 0);

    // The edge rectangle reader checks its own 8 bytes.
    ReadStream shortBody(FromHex("01 00 02 00 03 00 04"));
    EXPECT_EQ(KytProto_ReadEdgeRect(&shortBody.s, &back), -1);
    EXPECT_EQ(KytStream_GetPosition(&shortBody.s), 0u);
}

// ---- Ids ----

TEST(ProtoId, FirstGeneratedIdOfTheProcess)
{
    // A fresh process, so that no earlier test has used the counter.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style starts the test binary again for the child, so its counter is
    // untouched. The exit code carries the answer back: 0 if the first id is 123456789, otherwise
    // 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(KytProto_GenerateId() == 123456789 ? 0 : 1), testing::ExitedWithCode(0), "");
    // The flag is global to the test program, so the earlier style is put back for the tests that
    // follow.
    GTEST_FLAG_SET(death_test_style, style);
}

// An id has three groups of three digits. The first comes from the UTC date, the second from the
// time as hour * 30 + minute, and the last is not checked here. At 10:20 UTC the second group is
// 10 * 30 + 20 = 320, so a local id, which has no date group, lies between 320000 and 320999.
TEST(ProtoId, GeneratedIdsFollowTheClock)
{
    auto parts = [] {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        const uint32_t a =
            static_cast<uint32_t>((utc.tm_year + 1900 - 2000 + (utc.tm_mon + 1) * 31 + utc.tm_mday) % 1000);
        const uint32_t b = static_cast<uint32_t>((utc.tm_hour * 30 + utc.tm_min) % 1000);
        return std::pair<uint32_t, uint32_t>(a, b);
    };
    KytProto_GenerateId(); // the first call may give the fixed id
    // The clock is read before and after the ids are made, because the minute or the day can
    // change in between. Either reading is accepted.
    const auto before = parts();
    const uint32_t id = KytProto_GenerateId();
    const uint32_t local = KytProto_GenerateLocalId();
    const auto after = parts();
    EXPECT_LT(id, 1000000000u);
    EXPECT_TRUE(id / 1000000 == before.first || id / 1000000 == after.first) << id;
    EXPECT_TRUE(id / 1000 % 1000 == before.second || id / 1000 % 1000 == after.second) << id;
    EXPECT_LT(local, 1000000u);
    EXPECT_TRUE(local / 1000 == before.second || local / 1000 == after.second) << local;
}

// A text is accepted only with exactly 6 or 9 characters, all digits, which are the widths of
// local and full ids. Leading zeros are fine, so "000042" gives 42. The sign in "-12345" and the
// blank in " 12345" make up the sixth character, so these cases test the digit check and not the
// length check. Refused text and null both give 0.
TEST(ProtoId, ParseId)
{
    struct Case {
        const char* text;
        uint32_t id;
    };
    const Case cases[] = {
        {"123456789", 123456789},
        {"000042", 42},
        {"999999999", 999999999},
        {"123456", 123456},
        {"12345", 0},
        {"1234567", 0},
        {"12345678", 0},
        {"1234567890", 0},
        {"12345678a", 0},
        {"-12345", 0},
        {" 12345", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytProto_ParseId(c.text), c.id) << (c.text ? c.text : "(null)");
}

// ---- Traces ----

TEST(ProtoTrace, ControlMessages)
{
    // Collects the log records made while it exists, so the traces can be compared as text.
    kyt_test::LogCapture log;
    KytProtoHandshakeMsg handshake{};
    handshake.versionMajor = 20;
    handshake.versionMinor = 2;
    handshake.versionPatch = 3;
    handshake.flags = 1;
    // The second argument picks the direction mark: true gives "<<" and false gives ">>".
    KytProto_TraceHandshakeMsg(&handshake, true);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "<< Handshake: version: 20.2.3 flags: 0x00000001"), 1);

    KytProtoNegotiateMsg negotiate{};
    negotiate.flags = 1;
    negotiate.count = 3;
    negotiate.types[0] = 1;
    negotiate.types[1] = 2;
    // The number in brackets is the type value and not the row, so the third entry is logged as
    // [008].
    negotiate.types[2] = 8;
    KytProto_TraceNegotiateMsg(&negotiate, false);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, ">> Negotiate: flags: 0x0001 count: 3"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "\t[001]: PFP"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "\t[002]: SRP"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "\t[008]: SRD"), 1);

    // Drops the earlier records so that the counts below see the channel trace alone.
    log.Clear();
    // The message holds an array of named entries with room for 255, so it is kept on the heap.
    // make_unique also zeroes it, which leaves the names that are not set here as empty texts.
    auto channel = std::make_unique<KytProtoChannelMsg>();
    channel->subtype = 10;
    channel->flags = 0x2A;
    channel->list.count = 2;
    channel->list.entries[0].flags = 0x11;
    std::strcpy(channel->list.entries[0].name.text, "KytClipboard");
    channel->list.entries[1].flags = 0xDEADBEEF;
    std::strcpy(channel->list.entries[1].name.text, "KytFiles");
    KytProto_TraceChannelMsg(channel.get(), true);
    // Subtype 10 chooses the name ChannelStopRsp. Here the bracketed number is the row, starting
    // at 000, and the rows are enclosed in a pair of braces.
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "<< ChannelStopRsp: flags: 0x2A count: 2"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "\t[000] 0x00000011 KytClipboard"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "\t[001] 0xDEADBEEF KytFiles"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "{"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "}"), 1);

    log.Clear();
    // Subtypes 0 and 11 lie just outside the range with a trace, so nothing is logged, not even
    // the braces.
    channel->subtype = 11;
    KytProto_TraceChannelMsg(channel.get(), false);
    channel->subtype = 0;
    KytProto_TraceChannelMsg(channel.get(), false);
    EXPECT_TRUE(log.Records().empty());

    // A count beyond the list's room is cut to it.
    channel->subtype = 1;
    channel->list.count = 1000;
    KytProto_TraceChannelMsg(channel.get(), false);
    // With 1000 claimed entries the last row is 254, so 255 rows are printed and the array is not
    // read past its end.
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "\t[254] "), 1);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "\t[255] "), 0);
}

} // namespace
