// The ZorvRpc wire format: golden bytes of every message this side builds, decoding of every message it receives,
// malformed input, and the status and type names.
#include "rpc/zorv_msg.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Hex digits with any spacing.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // Takes the digits in pairs, so spaces may stand anywhere, even within a byte; a single digit
    // left over at the end is dropped. "12 0" gives just 0x12.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// The tests compare hex strings instead of byte vectors, so that a failure prints both messages in
// the notation of the expected values.
std::string ToHex(const Bytes& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A writing stream over an owned buffer, as the senders use (a small one, so that growth is exercised too).
struct Writer {
    // The default capacity of 4 is smaller than any message encoded here, the shortest of which
    // has 18 bytes, so the stream has to grow while a message is being written.
    KytStream s{};
    explicit Writer(size_t capacity = 4) { KytStream_Init(&s, nullptr, capacity, true); }
    ~Writer() { KytStream_Uninit(&s); }
    // Copies up to the write position, not the whole buffer, whose capacity may be larger.
    Bytes Written() const { return Bytes(s.buffer, s.buffer + KytStream_GetPosition(&s)); }
};

// A reading stream over a copy of the bytes.
struct Reader {
    // The stream reads straight from this copy, so data must not be resized once s is set up.
    // Callers may pass a temporary.
    Bytes data;
    KytStream s{};
    explicit Reader(const Bytes& bytes) : data(bytes)
    {
        // An empty vector may return a null data pointer. Reserving a byte gives the stream a real
        // buffer of length 0, so the case tests an empty input and not a null one.
        if (data.empty())
            data.reserve(1);
        KytStream_Init(&s, data.data(), bytes.size(), false);
    }
    size_t Position() const { return KytStream_GetPosition(&s); }
};

// Leaves size and offset alone: the encoders work them out, and the golden bytes check the result.
ZorvRpcHeader Header(uint8_t type, uint16_t flags, uint32_t src, uint32_t dst)
{
    ZorvRpcHeader h;
    h.type = type;
    h.flags = flags;
    h.srcId = src;
    h.dstId = dst;
    return h;
}

// The name reaches the wire only when flags contain ZORV_RPC_IFACE_FLAG_NAME, so unnamed
// interfaces pass null here.
ZorvRpcIfaceDef Iface(uint16_t id, uint16_t flags, const char* name, std::vector<ZorvRpcProcDef> procs)
{
    ZorvRpcIfaceDef iface;
    iface.id = id;
    iface.flags = flags;
    ZorvRpc_SetName(&iface.name, name);
    iface.procs = std::move(procs);
    return iface;
}

ZorvRpcProcDef Proc(uint16_t id, uint16_t flags, const char* name)
{
    ZorvRpcProcDef proc;
    proc.id = id;
    proc.flags = flags;
    ZorvRpc_SetName(&proc.name, name);
    return proc;
}

// Used for encoding and decoding alike. Behind the 20-byte call header it makes a message of 38
// bytes, 0x26.
const std::string kHttpText = "GET / HTTP/1.1\r\n\r\n"; // 18 bytes

// ---- golden bytes of what this side sends --------------------------------------------------------------------

TEST(ZorvMsgEncode, GoldenBytes)
{
    const std::string name200(200, 'n');
    const std::string name127(127, 'n');
    // The three entries cover the shapes an interface can have: named with procedures, without a
    // procedure list, and with an empty list. They take 21, 4 and 6 bytes; with 16 for the header
    // and 2 for the count that is 49, the 0x31 expected below.
    std::vector<ZorvRpcIfaceDef> ifaces = {
        Iface(0x0102, ZORV_RPC_IFACE_FLAG_NAME, "ab", {Proc(1, 0, nullptr), Proc(2, ZORV_RPC_IFACE_FLAG_NAME, "x")}),
        Iface(3, ZORV_RPC_IFACE_FLAG_NO_PROCS, nullptr, {Proc(9, 0, nullptr)}), // no procedures on the wire
        Iface(4, 0, nullptr, {}),
    };
    struct Case {
        const char* label;
        // Each encoder has its own parameters, so a case wraps its call in a function that needs
        // just the stream. The lambdas with [&] use the locals above, which live as long as the
        // table.
        std::function<bool(KytStream*)> encode;
        Bytes expected;
    };
    const Case cases[] = {
        {"register request, no interfaces",
         [](KytStream* s) {
             // The smallest Register message: 16 header bytes and an interface count of 0,
             // together 18 or 0x12.
             ZorvRpcHeader h = Header(11, 0, 5, 1);
             return ZorvRpc_EncodeRegisterMsg(s, &h, nullptr, 0);
         },
         Hex("12000000 0B 10 0000 05000000 01000000 0000")},
        {"register with interfaces, names and procedures",
         [&](KytStream* s) {
             // Every byte of the ids differs, so a wrong byte order cannot go unnoticed:
             // 0x11223344 must appear as 44 33 22 11, and interface id 0x0102 as 02 01.
             ZorvRpcHeader h = Header(11, 0x4000, 0x11223344, 0x55667788);
             return ZorvRpc_EncodeRegisterMsg(s, &h, ifaces.data(), ifaces.size());
         },
         Hex("31000000 0B 10 0040 44332211 88776655 0300"
             "0201 0010 02 6162 00 0200 0100 0000 0200 0010 01 78 00"
             "0300 0020"
             "0400 0000 0000")},
        {"resolve vaz",
         [](KytStream* s) {
             // 16 bytes of header, 4 of id, 4 of kind, length and flags, 3 of name and a NUL make
             // 28, or 0x1C. The length byte 03 does not count the NUL.
             ZorvRpcIdentity id;
             ZorvRpc_SetIdentity(&id, "vaz");
             ZorvRpcHeader h = Header(15, 0, 7, 1);
             return ZorvRpc_EncodeResolveMsg(s, &h, 0, &id);
         },
         Hex("1C000000 0F 10 0000 07000000 01000000 00000000 01 03 0000 76617A 00")},
        {"resolve of 200 characters carries 127",
         [&](KytStream* s) {
             // SetIdentity cuts the name to 127 characters, so the size is 16 + 4 + 4 + 127 + 1 =
             // 152, or 0x98, and the length byte is 7F.
             ZorvRpcIdentity id;
             ZorvRpc_SetIdentity(&id, name200.c_str());
             ZorvRpcHeader h = Header(15, 0, 7, 1);
             return ZorvRpc_EncodeResolveMsg(s, &h, 0, &id);
         },
         Cat(Cat(Hex("98000000 0F 10 0000 07000000 01000000 00000000 01 7F 0000"), Bytes(name127.begin(), name127.end())),
             Hex("00"))},
        {"resolve response with an id, identity length byte above 127 clamped",
         [](KytStream* s) {
             ZorvRpcIdentity id;
             ZorvRpc_SetIdentity(&id, "ab");
             // Set after SetIdentity, which fills in kind, flags and length itself and would
             // overwrite these values. The two letters and 125 NULs make up the 127 bytes the
             // clamped length stands for.
             id.kind = 2;
             id.flags = 0xBEEF;
             id.length = 200; // clamps to 127: the buffer's text (NUL-padded) is written
             ZorvRpcHeader h = Header(15, 0x4000, 1, 7);
             return ZorvRpc_EncodeResolveMsg(s, &h, 0x1234, &id);
         },
         Cat(Cat(Hex("98000000 0F 10 0040 01000000 07000000 34120000 02 7F EFBE 6162"), Bytes(125, 0)), Hex("00"))},
        {"HTTP request",
         [](KytStream* s) {
             // Offset 0x14 instead of 0x10 shows that the call id counts as part of the header, so
             // the payload starts at byte 20.
             ZorvRpcCallHeader c;
             c.header = Header(23, ZORV_RPC_FLAG_CALL, 5, 0x10);
             c.callId = 7;
             return ZorvRpc_EncodeCallMsg(s, &c, reinterpret_cast<const uint8_t*>(kHttpText.data()), kHttpText.size());
         },
         Cat(Hex("26000000 17 14 0002 05000000 10000000 07000000"), Bytes(kHttpText.begin(), kHttpText.end()))},
        {"Verify request with no payload",
         [](KytStream* s) {
             // A call without payload is just its 20-byte header. Null is accepted here because
             // the length is 0; the same pointer with a length of 4 is refused in a later test.
             ZorvRpcCallHeader c;
             c.header = Header(14, ZORV_RPC_FLAG_CALL | ZORV_RPC_FLAG_RESPONSE, 5, 1);
             c.callId = 0xFFFFFFFF;
             return ZorvRpc_EncodeCallMsg(s, &c, nullptr, 0);
         },
         Hex("14000000 0E 14 0042 05000000 01000000 FFFFFFFF")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new stream for each case, since Written() starts at the beginning of the buffer and
        // would include the messages of earlier cases.
        Writer w;
        ASSERT_TRUE(c.encode(&w.s));
        EXPECT_EQ(ToHex(w.Written()), ToHex(c.expected));
    }
}

// Sizes must be measured from where a message starts, not from the start of the stream. The second
// message has 20 + 3 = 23 bytes, 0x17, although the stream stands at 41 by then.
TEST(ZorvMsgEncode, MessagesFollowEachOtherInOneStream)
{
    // Room for both messages from the start, so this test does not depend on the stream growing.
    Writer w(1024);
    ZorvRpcHeader h = Header(11, 0, 5, 1);
    ASSERT_TRUE(ZorvRpc_EncodeRegisterMsg(&w.s, &h, nullptr, 0));
    ZorvRpcCallHeader c;
    c.header = Header(23, ZORV_RPC_FLAG_CALL, 5, 2);
    ASSERT_TRUE(ZorvRpc_EncodeCallMsg(&w.s, &c, reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_EQ(ToHex(w.Written()), ToHex(Hex("12000000 0B 10 0000 05000000 01000000 0000"
                                            "17000000 17 14 0002 05000000 02000000 00000000 616263")));
}

TEST(ZorvMsgEncode, FailsWhenTheStreamCannotGrow)
{
    ZorvRpcHeader h = Header(11, 0, 5, 1);
    ZorvRpcCallHeader c;
    ZorvRpcIdentity id;
    ZorvRpc_SetIdentity(&id, "vaz");
    // One more than the 65535 that the 16-bit procedure count can express.
    std::vector<ZorvRpcProcDef> tooMany(65536);
    ZorvRpcIfaceDef big = Iface(1, 0, nullptr, tooMany);
    const struct {
        const char* label;
        size_t capacity; // 0: a stream that cannot grow
        // The encoders run here on a fixed buffer, so a false result must reach the caller instead
        // of a message cut short.
        std::function<bool(KytStream*)> encode;
    } cases[] = {
        {"call, no capacity", 0, [&](KytStream* s) { return ZorvRpc_EncodeCallMsg(s, &c, nullptr, 0); }},
        {"register, no capacity", 0, [&](KytStream* s) { return ZorvRpc_EncodeRegisterMsg(s, &h, nullptr, 0); }},
        {"resolve, no capacity", 0, [&](KytStream* s) { return ZorvRpc_EncodeResolveMsg(s, &h, 0, &id); }},
        {"procedure count beyond 16 bits", 64, [&](KytStream* s) { return ZorvRpc_EncodeRegisterMsg(s, &h, &big, 1); }},
        {"payload pointer missing", 64,
         [&](KytStream* s) { return ZorvRpc_EncodeCallMsg(s, &c, nullptr, 4); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        uint8_t storage[64];
        KytStream s{};
        // The storage belongs to the test, and the last argument false keeps the stream from
        // growing beyond the given capacity. With capacity 0 the first write already has no room.
        KytStream_Init(&s, storage, k.capacity, false);
        EXPECT_FALSE(k.encode(&s));
        KytStream_Uninit(&s);
    }
}

TEST(ZorvMsgFixed, HandshakeAndTerminateImages)
{
    // The handshake builder takes no ids, so both id fields are expected to be 0. The terminate
    // cases use ids with distinct bytes to show their order on the wire.
    const struct {
        const char* label;
        bool handshake;
        uint16_t flags;
        uint32_t src, dst;
        Bytes expected;
    } cases[] = {
        {"handshake request, role 0", true, 0, 0, 0,
         Hex("1C000000 01 1C 0000 00000000 00000000 01000100 00000000 00000000")},
        {"handshake request, role 1", true, ZORV_RPC_FLAG_ROLE, 0, 0,
         Hex("1C000000 01 1C 0001 00000000 00000000 01000100 00000000 00000000")},
        {"handshake response", true, ZORV_RPC_FLAG_RESPONSE, 0, 0,
         Hex("1C000000 01 1C 0040 00000000 00000000 01000100 00000000 00000000")},
        {"terminate request", false, 0, 0x0A0B0C0D, 1, Hex("10000000 09 10 0000 0D0C0B0A 01000000")},
        {"terminate response", false, ZORV_RPC_FLAG_RESPONSE, 5, 0x01020304, Hex("10000000 09 10 0040 05000000 04030201")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Filled with 0xEE so that a byte the builder leaves unwritten shows up in the comparison;
        // with zeros it could pass for a zero field.
        Bytes out(c.handshake ? ZORV_RPC_HANDSHAKE_SIZE : ZORV_RPC_TERMINATE_SIZE, 0xEE);
        if (c.handshake)
            ZorvRpc_BuildHandshake(out.data(), c.flags);
        else
            ZorvRpc_BuildTerminate(out.data(), c.flags, c.src, c.dst);
        EXPECT_EQ(ToHex(out), ToHex(c.expected));
        // The image reads back through the header decoder as the peer reads it.
        Reader r(out);
        ZorvRpcHeader h;
        ASSERT_TRUE(ZorvRpc_DecodeHeader(&r.s, &h));
        EXPECT_EQ(h.size, out.size());
        EXPECT_EQ(h.flags, c.flags);
        EXPECT_EQ(h.srcId, c.src);
        EXPECT_EQ(h.dstId, c.dst);
        // The header decoder stops behind the 16 common bytes, even for the handshake, whose
        // offset field says 28. The other 12 bytes are left for the caller.
        EXPECT_EQ(r.Position(), 16u);
    }
}

// ---- decoding what this side receives ------------------------------------------------------------------------

TEST(ZorvMsgDecode, CallMessages)
{
    // Flags are listed as numbers and must match the wire's low byte first: 1A C0 reads as 0xC01A.
    // The failure response has no payload and still decodes as a normal message; its status is a
    // matter of the flags.
    const struct {
        const char* label;
        Bytes wire;
        uint8_t type;
        uint16_t flags;
        uint32_t src, dst, callId;
        std::string payload;
    } cases[] = {
        {"HTTP response with a body", Cat(Hex("26000000 17 14 0042 10000000 05000000 07000000"),
                                          Bytes(kHttpText.begin(), kHttpText.end())),
         23, 0x4200, 0x10, 5, 7, kHttpText},
        {"size 20: no payload", Hex("14000000 0E 14 0040 01000000 05000000 2A000000"), 14, 0x4000, 1, 5, 42, ""},
        {"failure response", Hex("14000000 17 14 1AC0 01000000 05000000 03000000"), 23, 0xC01A, 1, 5, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Four more bytes in the stream separate the two possible limits: the payload has to end
        // at the message's size field, not where the held bytes end.
        Bytes wire = Cat(c.wire, Hex("DEADBEEF")); // a following message is not read
        Reader r(wire);
        ZorvRpcCallMsg msg;
        ASSERT_TRUE(ZorvRpc_DecodeCallMsg(&r.s, &msg));
        EXPECT_EQ(msg.call.header.size, c.wire.size());
        EXPECT_EQ(msg.call.header.type, c.type);
        EXPECT_EQ(msg.call.header.offset, 20);
        EXPECT_EQ(msg.call.header.flags, c.flags);
        EXPECT_EQ(msg.call.header.srcId, c.src);
        EXPECT_EQ(msg.call.header.dstId, c.dst);
        EXPECT_EQ(msg.call.callId, c.callId);
        EXPECT_EQ(std::string(msg.payload.begin(), msg.payload.end()), c.payload);
        // Standing exactly at the end of the message is what lets the next one be decoded from the
        // same stream. For the first case this is 38, with the four extra bytes still unread.
        EXPECT_EQ(r.Position(), c.wire.size());
    }
}

TEST(ZorvMsgDecode, RegisterMessages)
{
    // Short header: the fields stop after flags.
    {
        // Offset 8 means that the ids are not on the wire: the interface count follows the flags
        // directly, which gives 8 + 2 = 10 bytes. The id then reads as 0.
        Reader r(Hex("0A000000 0B 08 0040 0000"));
        ZorvRpcRegisterMsg msg;
        ASSERT_TRUE(ZorvRpc_DecodeRegisterMsg(&r.s, &msg));
        EXPECT_EQ(msg.header.offset, 8);
        EXPECT_EQ(msg.header.flags, 0x4000);
        EXPECT_EQ(msg.header.srcId, 0u);
        EXPECT_TRUE(msg.ifaces.empty());
        EXPECT_EQ(r.Position(), 10u);
    }
    // Full header with interfaces of every shape.
    Reader r(Hex("31000000 0B 10 0040 44332211 88776655 0300"
                 "0201 0010 02 6162 00 0200 0100 0000 0200 0010 01 78 00"
                 "0300 0020"
                 "0400 0000 0000"));
    ZorvRpcRegisterMsg msg;
    ASSERT_TRUE(ZorvRpc_DecodeRegisterMsg(&r.s, &msg));
    EXPECT_EQ(msg.header.srcId, 0x11223344u);
    EXPECT_EQ(msg.header.dstId, 0x55667788u);
    ASSERT_EQ(msg.ifaces.size(), 3u);
    EXPECT_EQ(msg.ifaces[0].id, 0x0102);
    EXPECT_STREQ(msg.ifaces[0].name.text, "ab");
    ASSERT_EQ(msg.ifaces[0].procs.size(), 2u);
    EXPECT_EQ(msg.ifaces[0].procs[0].id, 1);
    // This procedure has no name flag, so no name bytes belong to it; reading one anyway would
    // shift everything behind it.
    EXPECT_EQ(msg.ifaces[0].procs[0].name.length, 0);
    EXPECT_EQ(msg.ifaces[0].procs[1].id, 2);
    EXPECT_STREQ(msg.ifaces[0].procs[1].name.text, "x");
    // With this flag not even a procedure count follows, so the next interface starts right after
    // the flags. The third interface has no such flag and carries a count of 0; both end up with
    // an empty list.
    EXPECT_EQ(msg.ifaces[1].flags, ZORV_RPC_IFACE_FLAG_NO_PROCS);
    EXPECT_TRUE(msg.ifaces[1].procs.empty());
    EXPECT_EQ(msg.ifaces[2].id, 4);
    EXPECT_TRUE(msg.ifaces[2].procs.empty());
    // All 49 bytes are used up, so none of the three interfaces was read too short.
    EXPECT_EQ(r.Position(), 0x31u);
}

TEST(ZorvMsgDecode, ResolveAndIdentifyMessages)
{
    {
        // Kind, flags and id differ from what SetIdentity would fill in, so the values checked
        // below must come from the wire.
        Reader r(Hex("1C000000 0F 10 0040 01000000 07000000 34120000 02 03 EFBE 76617A 00"));
        ZorvRpcResolveMsg msg;
        ASSERT_TRUE(ZorvRpc_DecodeResolveMsg(&r.s, &msg));
        EXPECT_EQ(msg.header.flags, 0x4000);
        EXPECT_EQ(msg.id, 0x1234u);
        EXPECT_EQ(msg.identity.kind, 2);
        EXPECT_EQ(msg.identity.flags, 0xBEEF);
        EXPECT_EQ(msg.identity.length, 3);
        EXPECT_STREQ(msg.identity.text, "vaz");
    }
    // The first two messages differ in a single flag bit, 0x0100. With the response bit it
    // announces a second name; in the request of the third case the same bit does not, and
    // expecting a name there would run past the end of the message.
    const struct {
        const char* label;
        Bytes wire;
        bool hasName;
        const char* name;
    } cases[] = {
        {"response with the second name", Hex("1B000000 0D 10 0041 01000000 05000000 01 02 0000 6964 00 02 7A7A 00"),
         true, "zz"},
        {"response without the name flag: trailing bytes not read",
         Hex("1B000000 0D 10 0040 01000000 05000000 01 02 0000 6964 00 02 7A7A 00"), false, ""},
        {"request with the role bit: no name", Hex("17000000 0D 10 0001 01000000 05000000 01 02 0000 6964 00"), false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Reader r(c.wire);
        ZorvRpcIdentifyMsg msg;
        ASSERT_TRUE(ZorvRpc_DecodeIdentifyMsg(&r.s, &msg));
        EXPECT_STREQ(msg.identity.text, "id");
        EXPECT_EQ(msg.hasName, c.hasName);
        EXPECT_STREQ(msg.name.text, c.name);
        // Holds for the second case too: its four trailing bytes are not interpreted, but the
        // stream still moves on to the end given by the size, 27, where a next message would
        // start.
        EXPECT_EQ(r.Position(), c.wire.size());
    }
}

TEST(ZorvMsgDecode, NameLengthLimit)
{
    // 127 is the longest name accepted and 128 the first one refused; 255 is the largest value the
    // length byte can hold.
    for (int length : {0, 1, 127, 128, 255}) {
        SCOPED_TRACE(length);
        // The size field starts as zeros and is filled in below, once the final length is known.
        // These 21 bytes end with the kind, so the length byte comes next.
        Bytes wire = Hex("00000000 0F 10 0040 01000000 07000000 34120000 01");
        wire.push_back(static_cast<uint8_t>(length));
        wire.push_back(0);
        wire.push_back(0);
        // The name is present in full and has its NUL even for the lengths that are refused, so
        // the limit itself is the only reason left for a failure.
        wire.insert(wire.end(), static_cast<size_t>(length), 'q');
        wire.push_back(0);
        const uint32_t size = static_cast<uint32_t>(wire.size());
        std::memcpy(wire.data(), &size, 4); // little-endian host in the test
        Reader r(wire);
        ZorvRpcResolveMsg msg;
        const bool ok = ZorvRpc_DecodeResolveMsg(&r.s, &msg);
        // For 127 the message has 16 + 4 + 4 + 127 + 1 = 152 bytes and decodes; with 128 it has
        // 153 and fails, although size and content agree.
        EXPECT_EQ(ok, length <= 127);
        if (ok) {
            EXPECT_EQ(std::string(msg.identity.text), std::string(static_cast<size_t>(length), 'q'));
        }
    }
}

TEST(ZorvMsgDecode, RoundTripsWhatTheEncodersWrite)
{
    // Values at the edges: a name of full length, the highest procedure id, and flags 0x00FF,
    // which set many bits but not the name bit. The last interface has a name and no procedure
    // list, a combination the golden bytes do not cover.
    std::vector<ZorvRpcIfaceDef> ifaces = {
        Iface(7, ZORV_RPC_IFACE_FLAG_NAME, std::string(127, 'i').c_str(),
              {Proc(1, ZORV_RPC_IFACE_FLAG_NAME, "proc"), Proc(0xFFFF, 0x00FF, nullptr)}),
        Iface(8, ZORV_RPC_IFACE_FLAG_NO_PROCS | ZORV_RPC_IFACE_FLAG_NAME, "n", {}),
    };
    Writer w;
    ZorvRpcHeader h = Header(11, 0x4000, 3, 4);
    ASSERT_TRUE(ZorvRpc_EncodeRegisterMsg(&w.s, &h, ifaces.data(), ifaces.size()));
    // The reader takes a copy, so the temporary returned by Written() may go at the end of this
    // statement.
    Reader r(w.Written());
    ZorvRpcRegisterMsg msg;
    ASSERT_TRUE(ZorvRpc_DecodeRegisterMsg(&r.s, &msg));
    ASSERT_EQ(msg.ifaces.size(), 2u);
    EXPECT_EQ(std::string(msg.ifaces[0].name.text), std::string(127, 'i'));
    ASSERT_EQ(msg.ifaces[0].procs.size(), 2u);
    EXPECT_STREQ(msg.ifaces[0].procs[0].name.text, "proc");
    EXPECT_EQ(msg.ifaces[0].procs[1].id, 0xFFFF);
    EXPECT_EQ(msg.ifaces[0].procs[1].flags, 0x00FF);
    EXPECT_STREQ(msg.ifaces[1].name.text, "n");
    // The decoder must consume exactly what the encoder produced; a difference would mean the two
    // disagree about a field's width.
    EXPECT_EQ(r.Position(), w.Written().size());
}

// Each decoder refuses what is malformed, and clears its output.
TEST(ZorvMsgDecode, MalformedMessagesFail)
{
    enum Decoder { Call, Register, Resolve, Identify, Plain };
    // Each wire is close to a valid message and wrong in the way its label says. Where bytes are
    // held beyond the size, the size has to win: in "size hides the last interface" it is 0x16 =
    // 22, which covers header, count and one interface of 4 bytes, while the second one lies
    // behind it. The offset cases use values that belong to other layouts, such as 16 for a call,
    // which needs 20.
    const struct {
        const char* label;
        Decoder decoder;
        Bytes wire;
    } cases[] = {
        {"call: empty", Call, {}},
        {"call: fewer than 8 bytes", Call, Hex("14000000 17 14 00")},
        {"call: size beyond the bytes held", Call, Hex("15000000 17 14 0042 01000000 05000000 07000000")},
        {"call: size below the call header", Call, Hex("13000000 17 14 0042 01000000 05000000 070000")},
        {"call: offset 16", Call, Hex("14000000 17 10 0042 01000000 05000000 07000000")},
        {"call: offset 28", Call, Hex("1C000000 17 1C 0042 01000000 05000000 07000000 0000000000000000")},
        {"register: offset 12", Register, Hex("0E000000 0B 0C 0040 00000000 0000")},
        {"register: offset 20", Register, Hex("16000000 0B 14 0040 00000000 00000000 00000000 0000")},
        {"register: no count", Register, Hex("10000000 0B 10 0040 01000000 05000000")},
        {"register: 65535 interfaces in 20 bytes", Register, Hex("14000000 0B 10 0040 01000000 05000000 FFFF 0000")},
        {"register: short header, 65535 interfaces", Register, Hex("0C000000 0B 08 0040 FFFF 0000")},
        {"register: 65535 procedures", Register, Hex("18000000 0B 10 0040 01000000 05000000 0100 0100 0000 FFFF")},
        {"register: interface cut", Register, Hex("14000000 0B 10 0040 01000000 05000000 0100 0100")},
        {"register: interface name length 128", Register,
         Hex("18000000 0B 10 0040 01000000 05000000 0100 0100 0010 80 00")},
        {"register: procedure name cut", Register,
         Hex("1D000000 0B 10 0040 01000000 05000000 0100 0100 0000 0100 0100 0010 05")},
        {"register: size hides the last interface", Register,
         Hex("16000000 0B 10 0040 01000000 05000000 0200 0100 0020 0200 0020")},
        {"resolve: offset 20", Resolve, Hex("1C000000 0F 14 0040 01000000 07000000 00000000 01 03 0000 76617A 00")},
        {"resolve: offset 8", Resolve, Hex("1C000000 0F 08 0040 01000000 07000000 00000000 01 03 0000 76617A 00")},
        {"resolve: no id", Resolve, Hex("10000000 0F 10 0040 01000000 07000000")},
        {"resolve: identity cut", Resolve, Hex("1B000000 0F 10 0040 01000000 07000000 00000000 01 03 0000 76617A")},
        {"resolve: identity beyond size, bytes held", Resolve,
         Hex("18000000 0F 10 0040 01000000 07000000 00000000 01 03 0000 76617A 00")},
        {"resolve: identity length 128", Resolve, Cat(Hex("99000000 0F 10 0040 01000000 07000000 00000000 01 80 0000"),
                                                      Bytes(129, 'a'))},
        {"identify: offset 20", Identify, Hex("17000000 0D 14 0040 01000000 05000000 01 02 0000 6964 00")},
        {"identify: second name missing", Identify, Hex("17000000 0D 10 0041 01000000 05000000 01 02 0000 6964 00")},
        {"identify: second name length 128", Identify,
         Cat(Hex("99000000 0D 10 0041 01000000 05000000 01 02 0000 6964 00 80"), Bytes(129, 'b'))},
        {"plain header: 15 bytes", Plain, Hex("10000000 09 10 0000 05000000 010000")},
        {"plain header: size 12", Plain, Hex("0C000000 09 10 0000 05000000 01000000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Reader r(c.wire);
        // Starts as true so that a case passes only when its decoder really ran and reported
        // false.
        bool ok = true;
        switch (c.decoder) {
        case Call: {
            ZorvRpcCallMsg msg;
            // Filled beforehand, since an untouched new message would be empty anyway; now the
            // check below shows that the decoder cleared it.
            msg.payload.assign(3, 1);
            ok = ZorvRpc_DecodeCallMsg(&r.s, &msg);
            EXPECT_TRUE(msg.payload.empty());
            // The size on the wire is not 0 in the cases where one is held, so a header parsed
            // before the failure must be cleared as well.
            EXPECT_EQ(msg.call.header.size, 0u);
            break;
        }
        case Register: {
            ZorvRpcRegisterMsg msg;
            ok = ZorvRpc_DecodeRegisterMsg(&r.s, &msg);
            // In some cases an interface can be read before the defect is reached; such a partial
            // list must not remain in the result.
            EXPECT_TRUE(msg.ifaces.empty());
            break;
        }
        case Resolve: {
            ZorvRpcResolveMsg msg;
            ok = ZorvRpc_DecodeResolveMsg(&r.s, &msg);
            EXPECT_EQ(msg.identity.length, 0);
            break;
        }
        case Identify: {
            ZorvRpcIdentifyMsg msg;
            ok = ZorvRpc_DecodeIdentifyMsg(&r.s, &msg);
            // Two of the wires set the flag for a second name and then fail at that name, so the
            // flag alone must not leave hasName true.
            EXPECT_FALSE(msg.hasName);
            break;
        }
        case Plain: {
            ZorvRpcHeader h;
            ok = ZorvRpc_DecodeHeader(&r.s, &h);
            break;
        }
        }
        EXPECT_FALSE(ok);
    }
}

TEST(ZorvMsgHeader, ParseHeaderAndStatusFromFlags)
{
    const Bytes wire = Hex("26000000 17 14 1AC0 10000000 05000000");
    ZorvRpcHeader h;
    // Given just the first 8 bytes, which hold size, type, offset and flags, parsing succeeds.
    // This lets a reader learn the size of a message before the rest has arrived.
    ASSERT_TRUE(ZorvRpc_ParseHeader(wire.data(), 8, &h));
    EXPECT_EQ(h.size, 0x26u);
    EXPECT_EQ(h.type, 23);
    EXPECT_EQ(h.offset, 20);
    EXPECT_EQ(h.flags, 0xC01A);
    EXPECT_EQ(h.srcId, 0u); // not in the 8 bytes given
    // The same header object again: with the 16 bytes present, the ids that were 0 a moment ago
    // are now filled in.
    ASSERT_TRUE(ZorvRpc_ParseHeader(wire.data(), wire.size(), &h));
    EXPECT_EQ(h.srcId, 0x10u);
    EXPECT_EQ(h.dstId, 5u);
    EXPECT_FALSE(ZorvRpc_ParseHeader(wire.data(), 7, &h));
    // h still held 0x26 from the call before, so 0 here shows that a failed parse clears its
    // output instead of leaving old values.
    EXPECT_EQ(h.size, 0u);

    // The top bit marks a failure and the low byte holds the magnitude: 0xC01A has the bit and
    // 0x1A = 26, giving -26, the timeout. 0x401A has the same low byte without the bit and is
    // therefore 0. 0xC0FF gives -255, which is returned although no name belongs to it.
    const struct {
        uint16_t flags;
        int32_t status;
    } cases[] = {
        {0xC01A, ZORV_RPC_ERROR_TIMEOUT}, {0x4000, 0},   {0x401A, 0}, {0x8001, ZORV_RPC_ERROR_INTERNAL},
        {0xC0FF, -255},                   {0x8000, 0}, // the failure bit with magnitude 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(ZorvRpc_StatusFromFlags(c.flags), c.status);
    }
}

TEST(ZorvMsgNames, StatusNames)
{
    // The position in the list is the negated status, so the order is part of the check: index 26
    // is TIMEOUT, status -26. A new status has to be added at its own position, and the loop bound
    // below must follow.
    const char* expected[] = {
        "SUCCESS",      "INTERNAL",        "VERSION",   "ROLE",        "ARCH",          "CAPABILITIES", "UNRESOLVED",
        "UNREACHABLE",  "TRANSPORT",       "MEMORY",    "STATE",       "PROTO",         "HEADER",       "PAYLOAD",
        "SIZE",         "TYPE",            "OFFSET",    "FLAGS",       "ROUTING",       "SRC_ID",       "DST_ID",
        "REALM_ID",     "CALL_ID",         "IFACE_ID",  "PROC_ID",     "ARGUMENT",      "TIMEOUT",      "BAD_REQUEST",
        "UNAUTHORIZED", "FORBIDDEN",       "NOT_FOUND", "NOT_IMPLEMENTED", "NOT_BOUND", "UNAVAILABLE",  "CANCELLED",
        "ALREADY_BOUND", "CONTINUE",
    };
    for (int i = 0; i < 37; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(ZorvRpc_ErrorName(-i), expected[i]);
    }
    EXPECT_STREQ(ZorvRpc_ErrorName(ZORV_RPC_ERROR_TIMEOUT), "TIMEOUT");
    EXPECT_STREQ(ZorvRpc_ErrorName(ZORV_RPC_ERROR_CONTINUE), "CONTINUE");
    // The neighbours of the valid range on both sides, -37 and 1, and the extremes. INT32_MIN has
    // no positive counterpart in 32 bits, so a lookup that simply negates the status would
    // overflow on it.
    for (int32_t status : {-37, 1, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(ZorvRpc_ErrorName(status), "UNKNOWN") << status;
}

TEST(ZorvMsgNames, MessageTypeNames)
{
    // Includes numbers just beside or between the known ones, such as 2, 10, 12 and 24, so that a
    // lookup by range or by a shifted index fails here.
    const struct {
        uint8_t type;
        const char* name;
    } cases[] = {
        {0, "Error"},   {1, "Handshake"}, {9, "Terminate"}, {11, "Register"}, {13, "Identify"}, {14, "Verify"},
        {15, "Resolve"}, {16, "Bind"},    {17, "Unbind"},   {21, "Call"},     {22, "Result"},   {23, "HTTP"},
        {2, "Unknown"},  {10, "Unknown"}, {12, "Unknown"},  {24, "Unknown"},  {255, "Unknown"},
    };
    // The cast makes a failure print the type as a number; a uint8_t would be streamed as a
    // character.
    for (const auto& c : cases)
        EXPECT_STREQ(ZorvRpc_MsgTypeName(c.type), c.name) << int(c.type);
}

TEST(ZorvMsgNames, SetNameClampsTo127)
{
    ZorvRpcName name;
    // The source string is a temporary that is gone after this line, so the text checked below has
    // to be a copy held by name itself.
    ZorvRpc_SetName(&name, std::string(300, 'x').c_str());
    EXPECT_EQ(name.length, 127);
    EXPECT_EQ(std::string(name.text), std::string(127, 'x'));
    ZorvRpcIdentity id;
    // A null name gives an empty identity, not an error; kind is set to 1 all the same, the value
    // the Resolve golden bytes carry in front of the length.
    ZorvRpc_SetIdentity(&id, nullptr);
    EXPECT_EQ(id.kind, 1);
    EXPECT_EQ(id.length, 0);
    EXPECT_EQ(id.flags, 0);
}

} // namespace
