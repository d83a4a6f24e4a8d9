/*
 * Checks the control-message readers and writers byte by byte against hex encodings. GoldenCases
 * builds one table of records and their expected bytes, and Make hides each record type behind two
 * callbacks so that a single loop can drive them all. One test writes, reads and rewrites every
 * case, and another feeds each reader the same bytes cut short. The remaining tests build their
 * own bodies for what the table cannot show: framing, stale fields, records kept on failure,
 * payload ownership, clamped lengths and refused arguments. Throughout, 1 means success and -1
 * means refusal.
 */
#include "core/proto_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/wire.h"
#include "utils/version.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ReadStream;
using kyt_test::ToHex;
using kyt_test::WriteStream;

// Takes a count of bytes, not digits: Zeros(2) gives "0000". The result has no spaces, so it can
// be joined directly to the spaced hex strings, which Canonical and FromHex then read as one body.
std::string Zeros(size_t n)
{
    return std::string(2 * n, '0');
}

// Overload resolution prefers this plain function to the template below for authenticate records,
// whose reader allocates a payload. Other record types fall through to the empty template. Both
// stand ahead of Make so that its unqualified call can find them.
void FreeOwned(KytProtoAuthenticateMsg* msg)
{
    KytProto_FreeBuffer(&msg->data);
}

template <typename Msg> void FreeOwned(Msg*)
{
}

// One message: its record, its exact encoding, and the shortest body its reader accepts.
struct GoldenCase {
    std::string name;
    std::string hex;
    // A prefix of at least this many bytes must be read successfully, and a shorter one must fail.
    // With 8 for a 12-byte encoding, prefixes of 8 to 11 bytes pass and 0 to 7 are refused.
    size_t minAccepted; // SIZE_MAX: the whole encoding
    std::function<int(KytStream*)> write;
    // Reads at the stream and, on success, writes what it read into the second stream.
    std::function<int(KytStream*, KytStream*)> readAndRewrite;
};

// Msg is deduced from the sample record, while the reader and writer keep their own types inside
// the lambdas. The returned case therefore has the same type for every message, which lets them
// share one vector.
template <typename Msg, typename Read, typename Write>
GoldenCase Make(std::string name, std::string hex, const Msg& msg, Read read, Write write,
                size_t minAccepted = SIZE_MAX)
{
    // The callbacks outlive the msg reference, so they hold their own copy, shared between copies
    // of the std::function. The copy is shallow: memory a record points to must last as long as
    // the case does.
    auto record = std::make_shared<Msg>(msg);
    GoldenCase c;
    c.name = std::move(name);
    c.hex = std::move(hex);
    c.minAccepted = minAccepted;
    c.write = [record, write](KytStream* s) {
        // Writers take a mutable record and may change it, as the channel writer does when it cuts
        // a count. A fresh copy makes each call start from the same values.
        Msg copy = *record;
        return write(s, &copy);
    };
    c.readAndRewrite = [read, write](KytStream* s, KytStream* out) {
        // Zeroed first, so that after a failed read the cleanup below sees a null payload pointer
        // and not stack garbage.
        Msg back{};
        const int result = read(s, &back);
        if (result == 1) {
            // A non-fatal check, so a failed rewrite is reported and the cleanup below still runs.
            EXPECT_EQ(write(out, &back), 1);
        }
        // Runs after the rewrite, which still needs the payload, and on failed reads too.
        FreeOwned(&back);
        return result;
    };
    return c;
}

// The version bytes come from the library's own version, so the golden strings starting with 14 02
// 03 (20, 2, 3) must change whenever that version does.
KytProtoHandshakeMsg Handshake(uint32_t flags, KytStatus status)
{
    KytProtoHandshakeMsg msg{};
    KytProto_InitHandshakeMsg(&msg, flags, status);
    return msg;
}

// The list must fit msg.types and its size must fit the one-byte count; nothing is checked here.
KytProtoNegotiateMsg Negotiate(uint32_t flags, std::vector<uint8_t> types)
{
    KytProtoNegotiateMsg msg{};
    msg.flags = flags;
    msg.count = static_cast<uint8_t>(types.size());
    for (size_t i = 0; i < types.size(); ++i)
        msg.types[i] = types[i];
    return msg;
}

// The name must be shorter than the text array, because length is taken from the whole string
// while the copy stops one byte early. That last byte stays zero from the initialisation and ends
// the text.
KytProtoChannelEntry Entry(uint32_t flags, const char* name)
{
    KytProtoChannelEntry entry{};
    entry.flags = flags;
    entry.name.length = static_cast<uint8_t>(std::strlen(name));
    std::strncpy(entry.name.text, name, sizeof(entry.name.text) - 1);
    return entry;
}

KytProtoChannelMsg Channel(uint8_t subtype, uint8_t flags, std::vector<KytProtoChannelEntry> entries)
{
    KytProtoChannelMsg msg{};
    msg.subtype = subtype;
    msg.flags = flags;
    msg.list.count = static_cast<uint16_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        msg.list.entries[i] = entries[i];
    return msg;
}

std::vector<GoldenCase> GoldenCases()
{
    // Static because the cases keep a pointer to it after this function returns. It is never
    // passed to FreeOwned, which sees just the records filled by a reader.
    static uint8_t payload[] = {0xAB, 0xCD, 0xEF};
    std::vector<GoldenCase> cases;

    // The three leading zeros of the record are header fields and do not appear in the body.
    // Integers go out low byte first: 0xC0000001 becomes 01 00 00 C0.
    cases.push_back(Make("status", "01 00 00 C0", KytProtoStatusMsg{0, 0, 0, 0xC0000001}, KytProto_ReadStatusMsg,
                         KytProto_WriteStatusMsg));
    cases.push_back(
        Make("activate", "00 00 00 00", KytProtoActivateMsg{}, KytProto_ReadActivateMsg, KytProto_WriteActivateMsg));

    cases.push_back(Make("viewer handshake", "14 02 03 00" + Zeros(36), Handshake(0, 0), KytProto_ReadHandshakeMsg,
                         KytProto_WriteHandshakeMsg));
    cases.push_back(Make("refused handshake", "14 02 03 00 01 00 00 00 01 00 15 00" + Zeros(28),
                         Handshake(KYT_HANDSHAKE_FLAG_REFUSED, KSTATUS_HANDSHAKE_INCOMPATIBLE),
                         KytProto_ReadHandshakeMsg, KytProto_WriteHandshakeMsg));
    // Every wire byte gets its own value from 01 to 28 hex, so a swapped, skipped or wrongly sized
    // field shows up. Flags 0x05060708 appear as 08 07 06 05, whereas reserved3 is a byte array
    // and keeps its order.
    KytProtoHandshakeMsg every{};
    every.versionMajor = 1;
    every.versionMinor = 2;
    every.versionPatch = 3;
    every.versionBuild = 4;
    every.flags = 0x05060708;
    every.status = 0x090A0B0C;
    every.reserved1 = 0x0D0E;
    every.reserved2 = 0x0F10;
    for (int i = 0; i < 16; ++i)
        every.reserved3[i] = static_cast<uint8_t>(0x11 + i);
    every.reserved4 = 0x24232221;
    every.reserved5 = 0x28272625;
    cases.push_back(Make("handshake field order",
                         "01 02 03 04 08 07 06 05 0C 0B 0A 09 0E 0D 10 0F 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F "
                         "20 21 22 23 24 25 26 27 28",
                         every, KytProto_ReadHandshakeMsg, KytProto_WriteHandshakeMsg));

    cases.push_back(Make("viewer negotiate", "01 00 00 00 03 01 02 08", Negotiate(1, {1, 2, 8}),
                         KytProto_ReadNegotiateMsg, KytProto_WriteNegotiateMsg));
    // A count of zero is valid: the body is then four flag bytes and the count byte.
    cases.push_back(Make("empty negotiate", "01 00 00 80 00", Negotiate(0x80000001, {}), KytProto_ReadNegotiateMsg,
                         KytProto_WriteNegotiateMsg));

    // Layout: one byte each for subtype and flags, two each for authType and length, then the
    // payload. The length 03 00 covers the payload bytes alone.
    KytProtoAuthenticateMsg data{};
    data.subtype = KYT_AUTHENTICATE_DATA;
    data.authType = 2;
    data.data = {sizeof(payload), payload};
    cases.push_back(Make("authenticate data", "01 00 02 00 03 00 AB CD EF", data, KytProto_ReadAuthenticateMsg,
                         KytProto_WriteAuthenticateMsg));
    KytProtoAuthenticateMsg empty{};
    empty.subtype = KYT_AUTHENTICATE_DATA;
    empty.authType = 1;
    cases.push_back(Make("authenticate empty data", "01 00 01 00 00 00", empty, KytProto_ReadAuthenticateMsg,
                         KytProto_WriteAuthenticateMsg));
    KytProtoAuthenticateMsg success{};
    success.subtype = KYT_AUTHENTICATE_SUCCESS;
    success.reserved1 = 0x0201;
    success.reserved2 = 0x06050403;
    success.reserved3[15] = 0x07;
    cases.push_back(Make("authenticate success", "02 00 01 02 03 04 05 06" + Zeros(15) + "07", success,
                         KytProto_ReadAuthenticateMsg, KytProto_WriteAuthenticateMsg));
    // The status follows two zero bytes, so it starts at offset 4, and the retry flag shows in the
    // second byte.
    KytProtoAuthenticateMsg failure{};
    failure.subtype = KYT_AUTHENTICATE_FAILURE;
    failure.flags = KYT_AUTHENTICATE_FLAG_RETRY;
    failure.status = KSTATUS_AUTH_FAILURE;
    cases.push_back(Make("authenticate failure, retry", "03 01 00 00 FF FF 17 80", failure,
                         KytProto_ReadAuthenticateMsg, KytProto_WriteAuthenticateMsg));
    // A subtype without a layout of its own is just its subtype and flag bytes. The status is set
    // to prove that the writer leaves it out.
    KytProtoAuthenticateMsg other{};
    other.subtype = 9;
    other.flags = 4;
    other.status = 5; // not on the wire for this subtype
    cases.push_back(Make("authenticate other subtype", "09 04", other, KytProto_ReadAuthenticateMsg,
                         KytProto_WriteAuthenticateMsg));

    KytProtoAssociateMsg info{};
    info.subtype = KYT_ASSOCIATE_INFO;
    info.association = KYT_ASSOCIATE_VIEWER_ATTACHED;
    // If the writer did emit the width, 63 00 would appear in the output.
    info.desktopWidth = 99; // not on the wire for this subtype
    cases.push_back(Make("associate information", "01 00 01 00 00 00 00 00", info, KytProto_ReadAssociateMsg,
                         KytProto_WriteAssociateMsg));
    // The two size fields at the end are optional when reading, hence the minimum of 8, but the
    // writer puts them out even when they are zero. A tail cut midway, at 9 to 11 bytes, is
    // accepted as well.
    KytProtoAssociateMsg request{};
    request.subtype = KYT_ASSOCIATE_REQUEST;
    request.association = KYT_ASSOCIATE_PHYSICAL_SESSION;
    cases.push_back(Make("associate request", "02 00 02 00 00 00 00 00 00 00 00 00", request, KytProto_ReadAssociateMsg,
                         KytProto_WriteAssociateMsg, 8));
    // Nonzero sizes show that the tail is really read back: 1920 is 0x0780, sent as 80 07, and
    // 1080 is 0x0438, sent as 38 04.
    KytProtoAssociateMsg sized{};
    sized.subtype = KYT_ASSOCIATE_REQUEST;
    sized.association = KYT_ASSOCIATE_VIRTUAL_SESSION;
    sized.desktopWidth = 1920;
    sized.desktopHeight = 1080;
    cases.push_back(Make("associate request with size", "02 00 04 00 00 00 00 00 80 07 38 04", sized,
                         KytProto_ReadAssociateMsg, KytProto_WriteAssociateMsg, 8));
    KytProtoAssociateMsg response{};
    response.subtype = KYT_ASSOCIATE_RESPONSE;
    response.flags = 0x10;
    response.association = KYT_ASSOCIATE_REFUSED;
    response.value = 0x11223344;
    response.status = 5;
    cases.push_back(Make("associate response", "03 10 00 80 44 33 22 11 05 00 00 00", response,
                         KytProto_ReadAssociateMsg, KytProto_WriteAssociateMsg));

    // The count is one byte on the wire although the record holds 16 bits. Each entry is four flag
    // bytes, a length, the text and a zero byte that the length leaves out: "KytClipboard" has
    // length 0C and takes 13 bytes. An empty name still carries its zero byte.
    cases.push_back(Make("channel list request",
                         "01 01 02 03 00 00 00 0C 4B 79 74 43 6C 69 70 62 6F 61 72 64 00 00 00 00 80 00 00",
                         Channel(KYT_CHANNEL_LIST_REQ, 1, {Entry(3, "KytClipboard"), Entry(0x80000000, "")}),
                         KytProto_ReadChannelMsg, KytProto_WriteChannelMsg));
    // An empty list keeps its count byte, unlike the next case, whose subtype has no list and ends
    // after two bytes.
    cases.push_back(Make("channel stop response", "0A 00 00", Channel(KYT_CHANNEL_STOP_RSP, 0, {}),
                         KytProto_ReadChannelMsg, KytProto_WriteChannelMsg));
    cases.push_back(Make("channel other subtype", "0B 02", Channel(11, 2, {Entry(1, "ignored")}),
                         KytProto_ReadChannelMsg, KytProto_WriteChannelMsg));

    cases.push_back(Make("terminate", "00 00 00 00 02 00 01 00",
                         KytProtoTerminateMsg{0, 0, 0, 0, KSTATUS_DISCONNECT_BY_REMOTE_USER}, KytProto_ReadTerminateMsg,
                         KytProto_WriteTerminateMsg));
    return cases;
}

TEST(ProtoControl, GoldenEncodingsAndRoundTrips)
{
    for (const GoldenCase& c : GoldenCases()) {
        SCOPED_TRACE(c.name);
        WriteStream w;
        ASSERT_EQ(c.write(&w.s), 1);
        EXPECT_EQ(w.Written(), Canonical(c.hex));

        const auto encoding = FromHex(c.hex);
        ReadStream r(encoding);
        WriteStream again;
        ASSERT_EQ(c.readAndRewrite(&r.s, &again.s), 1);
        // Reading must consume the whole body; without this check a reader that ignored trailing
        // fields could pass whenever those fields are zero.
        EXPECT_EQ(KytStream_GetPosition(&r.s), encoding.size());
        EXPECT_EQ(again.Written(), Canonical(c.hex));
    }
}

TEST(ProtoControl, EveryStrictPrefixRejected)
{
    for (const GoldenCase& c : GoldenCases()) {
        SCOPED_TRACE(c.name);
        const auto encoding = FromHex(c.hex);
        for (size_t k = 0; k < encoding.size(); ++k) {
            ReadStream r(std::vector<uint8_t>(encoding.begin(), encoding.begin() + static_cast<long>(k)));
            WriteStream out;
            // A minAccepted of SIZE_MAX is never reached, so such cases expect -1 for each prefix,
            // the empty one included.
            const int expected = k >= c.minAccepted ? 1 : -1;
            EXPECT_EQ(c.readAndRewrite(&r.s, &out.s), expected) << "prefix of " << k << " bytes";
            // Success or failure, the reader must not move past the bytes it was given.
            EXPECT_LE(KytStream_GetPosition(&r.s), k);
        }
    }
}

TEST(ProtoControl, HandshakeInitUsesOwnVersion)
{
    KytProtoHandshakeMsg msg;
    // Filled with a nonzero pattern so that a field the initialiser forgets shows as EE and not as
    // a lucky zero.
    std::memset(&msg, 0xEE, sizeof(msg));
    KytProto_InitHandshakeMsg(&msg, 0, 7);
    uint8_t major = 0, minor = 0, patch = 0;
    KytVersion_Get(&major, &minor, &patch);
    EXPECT_EQ(msg.msgSize, KYT_PROTO_HANDSHAKE_BODY_SIZE);
    EXPECT_EQ(msg.msgFlags, 0);
    EXPECT_EQ(msg.msgType, KYT_HANDSHAKE_MSG);
    EXPECT_EQ(msg.versionMajor, major);
    EXPECT_EQ(msg.versionMinor, minor);
    EXPECT_EQ(msg.versionPatch, patch);
    EXPECT_EQ(msg.versionBuild, 0);
    EXPECT_EQ(msg.status, 7u);
    // The OR is zero only if all four fields are.
    EXPECT_EQ(msg.reserved4 | msg.reserved5 | msg.reserved1 | msg.reserved2, 0u);

    // Framed as a whole message: the short header announces 40 bytes of type 1.
    uint8_t storage[64];
    KytStream s{};
    KytStream_Init(&s, storage, sizeof(storage), false);
    KytProtoHeader header{};
    // The order matters: the prologue comes before the body, and the epilogue completes the header
    // once the body's size is known.
    ASSERT_EQ(KytProto_Prologue(&s), 1);
    ASSERT_EQ(KytProto_WriteHandshakeMsg(&s, &msg), 1);
    ASSERT_EQ(KytProto_Epilogue(&s, &header, KYT_HANDSHAKE_MSG, 0), 1);
    // 28 00 is the body size of 40 and 01 the message type; from the fifth byte on, the handshake
    // body starts with its version. The total of 44 below is the 4-byte header plus those 40
    // bytes.
    EXPECT_EQ(ToHex(header.message, 8), "2800018014020300");
    EXPECT_EQ(header.messageLength, 44u);
    KytStream_Uninit(&s);
}

TEST(ProtoControl, ReadersFillOnlyTheirSubtypeFields)
{
    // An ASSOCIATE request without its size fields clears a previous size.
    KytProtoAssociateMsg assoc{};
    assoc.desktopWidth = 800;
    assoc.desktopHeight = 600;
    assoc.status = 9;
    ReadStream shortRequest(FromHex("02 00 04 00 00 00 00 00"));
    ASSERT_EQ(KytProto_ReadAssociateMsg(&shortRequest.s, &assoc), 1);
    EXPECT_EQ(assoc.association, KYT_ASSOCIATE_VIRTUAL_SESSION);
    EXPECT_EQ(assoc.desktopWidth, 0);
    EXPECT_EQ(assoc.desktopHeight, 0);
    // A request carries no status, so the reader leaves the old value alone, while the absent
    // sizes were set to zero.
    EXPECT_EQ(assoc.status, 9u);

    // Bytes behind a subtype that carries nothing more stay unread.
    KytProtoChannelMsg channel = Channel(KYT_CHANNEL_OPEN_REQ, 0, {Entry(7, "KytFiles")});
    // The bytes after 0B 05 look like the start of a list with one entry. The reader must stop at
    // offset 2 and keep the earlier entry, although subtype and flags are overwritten.
    ReadStream other(FromHex("0B 05 01 00 00 00 00 00"));
    ASSERT_EQ(KytProto_ReadChannelMsg(&other.s, &channel), 1);
    EXPECT_EQ(KytStream_GetPosition(&other.s), 2u);
    EXPECT_EQ(channel.subtype, 11);
    EXPECT_EQ(channel.flags, 5);
    EXPECT_EQ(channel.list.count, 1);
    EXPECT_STREQ(channel.list.entries[0].name.text, "KytFiles");

    KytProtoAuthenticateMsg auth{};
    ReadStream unknown(FromHex("04 00 FF FF FF FF"));
    ASSERT_EQ(KytProto_ReadAuthenticateMsg(&unknown.s, &auth), 1);
    EXPECT_EQ(KytStream_GetPosition(&unknown.s), 2u);
    EXPECT_EQ(auth.data.data, nullptr);
}

TEST(ProtoControl, BadBodiesLeaveTheRecordUnchanged)
{
    struct Case {
        const char* name;
        std::string hex;
    };
    const Case channelCases[] = {
        {"name length 64", "01 00 01 00 00 00 00 40" + Zeros(65)},
        {"name length 255", "02 00 01 00 00 00 00 FF" + Zeros(256)},
        {"second entry cut", "01 00 02 01 00 00 00 01 41 00 02 00 00"},
        {"count beyond the entries", "01 00 05 01 00 00 00 01 41 00"},
    };
    for (const Case& c : channelCases) {
        SCOPED_TRACE(c.name);
        KytProtoChannelMsg msg = Channel(KYT_CHANNEL_START_RSP, 3, {Entry(9, "KytExec")});
        // The whole record is compared afterwards, so a reader must not store anything until the
        // last entry has parsed. The cut second entry tests this, since its first entry is valid.
        // The two name-length cases supply enough zero bytes, so it is the length that gets them
        // refused.
        const KytProtoChannelMsg before = msg;
        ReadStream r(FromHex(c.hex));
        EXPECT_EQ(KytProto_ReadChannelMsg(&r.s, &msg), -1);
        EXPECT_EQ(std::memcmp(&msg, &before, sizeof(msg)), 0);
    }

    // A name of 63 characters is the longest the reader takes.
    ReadStream longest(FromHex("01 00 01 00 00 00 00 3F" + std::string(126, '4') + "00"));
    // The body above announces 3F, which is 63, and supplies 126 hex digits, or 63 bytes, plus the
    // closing zero. One more character would be the refused length of 64.
    KytProtoChannelMsg msg{};
    ASSERT_EQ(KytProto_ReadChannelMsg(&longest.s, &msg), 1);
    EXPECT_EQ(msg.list.entries[0].name.length, 63);
    EXPECT_EQ(std::strlen(msg.list.entries[0].name.text), 63u);

    // A payload longer than the body allocates nothing and keeps the record.
    const Case authCases[] = {
        {"payload cut", "01 00 02 00 04 00 AA BB CC"},
        {"payload length 0xFFFF", "01 00 02 00 FF FF AA"},
    };
    for (const Case& c : authCases) {
        SCOPED_TRACE(c.name);
        // Starts with a null payload and recognisable values, so an early store or a leftover
        // allocation would show. The first case announces 4 payload bytes and has 3; the second
        // announces 65535 and has 1.
        KytProtoAuthenticateMsg auth{};
        auth.subtype = KYT_AUTHENTICATE_FAILURE;
        auth.status = 42;
        ReadStream r(FromHex(c.hex));
        EXPECT_EQ(KytProto_ReadAuthenticateMsg(&r.s, &auth), -1);
        EXPECT_EQ(auth.subtype, KYT_AUTHENTICATE_FAILURE);
        EXPECT_EQ(auth.status, 42u);
        EXPECT_EQ(auth.data.data, nullptr);
    }

    KytProtoNegotiateMsg negotiate = Negotiate(1, {1});
    // Announces four types but holds two. The flags value 3 is complete in the body and still must
    // not reach the record.
    ReadStream cutList(FromHex("03 00 00 00 04 01 02"));
    EXPECT_EQ(KytProto_ReadNegotiateMsg(&cutList.s, &negotiate), -1);
    EXPECT_EQ(negotiate.flags, 1u);
    EXPECT_EQ(negotiate.count, 1);
}

TEST(ProtoControl, AuthenticatePayloadIsOwned)
{
    ReadStream r(FromHex("01 00 08 00 02 00 5A A5"));
    KytProtoAuthenticateMsg msg{};
    ASSERT_EQ(KytProto_ReadAuthenticateMsg(&r.s, &msg), 1);
    ASSERT_NE(msg.data.data, nullptr);
    // The payload starts at offset 6 of the body. A pointer equal to that address would mean the
    // record borrows the stream's memory, and the free below would then release something it does
    // not own.
    EXPECT_NE(msg.data.data, r.bytes.data() + 6);
    EXPECT_EQ(msg.authType, 8);
    EXPECT_EQ(ToHex(msg.data.data, msg.data.length), "5AA5");
    KytProto_FreeBuffer(&msg.data);
    // The pointer is cleared by the free, so the record does not keep a dangling address.
    EXPECT_EQ(msg.data.data, nullptr);
}

TEST(ProtoControl, ChannelWriterCutsCountAndNames)
{
    auto msg = std::make_unique<KytProtoChannelMsg>();
    msg->subtype = KYT_CHANNEL_LIST_RSP;
    // A count beyond the list's room is cut to 255 entries; only those are read from the record.
    msg->list.count = 300;
    for (int i = 0; i < KYT_PROTO_MAX_CHANNELS; ++i)
        msg->list.entries[i] = Entry(static_cast<uint32_t>(i), "C");
    WriteStream w;
    ASSERT_EQ(KytProto_WriteChannelMsg(&w.s, msg.get()), 1);
    // The cut is stored back into the caller's record, not just on the wire. The count has one
    // byte there, and 300 squeezed into it would read as 44.
    EXPECT_EQ(msg->list.count, 255);
    // Three leading bytes, then 7 per entry for flags, length, "C" and the closing zero: 3 + 255 *
    // 7 = 1788.
    EXPECT_EQ(KytStream_GetPosition(&w.s), 3u + 255u * (4 + 1 + 1 + 1));
    EXPECT_EQ(w.s.buffer[2], 0xFF);

    auto back = std::make_unique<KytProtoChannelMsg>();
    ReadStream r(std::vector<uint8_t>(w.s.buffer, w.s.buffer + KytStream_GetPosition(&w.s)));
    ASSERT_EQ(KytProto_ReadChannelMsg(&r.s, back.get()), 1);
    EXPECT_EQ(back->list.count, 255);
    // Each entry's flags equal its index, so 254 in the last one shows that nothing was dropped or
    // shifted on the way.
    EXPECT_EQ(back->list.entries[254].flags, 254u);

    // A name length beyond the String64 area goes out as 63 characters.
    KytProtoChannelMsg one = Channel(KYT_CHANNEL_OPEN_REQ, 0, {Entry(0, "")});
    // Fills the whole array, leaving no zero byte to end the text, so the writer has to rely on
    // its own limit and not on a terminator.
    std::memset(one.list.entries[0].name.text, 'x', sizeof(one.list.entries[0].name.text));
    one.list.entries[0].name.length = 70;
    WriteStream w2;
    ASSERT_EQ(KytProto_WriteChannelMsg(&w2.s, &one), 1);
    EXPECT_EQ(one.list.entries[0].name.length, 63);
    // After the length byte come 64 bytes: 63 characters and the one that closes the name. The
    // length itself sits at offset 7, behind three leading bytes and four flag bytes.
    EXPECT_EQ(KytStream_GetPosition(&w2.s), 3u + 4 + 1 + 64);
    EXPECT_EQ(w2.s.buffer[7], 63);
}

TEST(ProtoControl, WritersAndReadersRefuseWhatTheyCannotUse)
{
    KytStream none{}; // capacity 0: never grows
    KytProtoStatusMsg status{};
    KytProtoHandshakeMsg handshake{};
    KytProtoNegotiateMsg negotiate{};
    KytProtoAuthenticateMsg auth{};
    KytProtoAssociateMsg assoc{};
    KytProtoChannelMsg channel{};
    KytProtoTerminateMsg terminate{};
    EXPECT_EQ(KytProto_WriteStatusMsg(&none, &status), -1);
    EXPECT_EQ(KytProto_WriteActivateMsg(&none, &status), -1);
    EXPECT_EQ(KytProto_WriteHandshakeMsg(&none, &handshake), -1);
    EXPECT_EQ(KytProto_WriteNegotiateMsg(&none, &negotiate), -1);
    EXPECT_EQ(KytProto_WriteAuthenticateMsg(&none, &auth), -1);
    EXPECT_EQ(KytProto_WriteAssociateMsg(&none, &assoc), -1);
    EXPECT_EQ(KytProto_WriteChannelMsg(&none, &channel), -1);
    EXPECT_EQ(KytProto_WriteTerminateMsg(&none, &terminate), -1);

    // Twelve bytes are more than a status body needs, so the refusals below come from the null
    // arguments and not from a short stream.
    ReadStream r(FromHex("01 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(KytProto_ReadStatusMsg(&r.s, nullptr), -1);
    EXPECT_EQ(KytProto_ReadHandshakeMsg(nullptr, &handshake), -1);
    EXPECT_EQ(KytProto_ReadChannelMsg(&r.s, nullptr), -1);
    EXPECT_EQ(KytProto_WriteAuthenticateMsg(nullptr, &auth), -1);
    // The null checks must come before any reading, so a refused call leaves the stream where it
    // was.
    EXPECT_EQ(KytStream_GetPosition(&r.s), 0u);
}

} // namespace
