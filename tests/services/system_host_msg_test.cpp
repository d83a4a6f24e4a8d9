// The system host's messages: golden little-endian payloads of every code and every reply, the reading and
// rejection rules, and the client's reply readers with the counts they check before reading.
#include "services/system_host_msg.h"

#include "support/log_capture.h"
#include "support/wire.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::LogCapture;
using kyt_test::ToHex;

// Two hex digits stand for one byte, so Zeros(16) is 32 characters long.
std::string Zeros(size_t n)
{
    return std::string(2 * n, '0');
}

// A fixed text field: the length byte, the text and zeros up to the capacity.
std::string Text(const std::string& text, size_t capacity)
{
    // "19045" with a capacity of 16 gives 05, the five characters and eleven zero bytes, 17 bytes
    // in all. The text must not be longer than the capacity, since the unsigned subtraction would
    // wrap to a huge count.
    return ToHex(reinterpret_cast<const uint8_t*>(std::string(1, char(text.size())).data()), 1) +
           ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size()) + Zeros(capacity - text.size());
}

// snprintf keeps at most N - 1 characters and always ends the text. The length is then taken from
// what was stored, so the two agree even when the text was cut.
template <size_t N> void SetText(uint8_t& length, char (&field)[N], const char* text)
{
    std::snprintf(field, N, "%s", text);
    length = static_cast<uint8_t>(std::strlen(field));
}

// The block starts zeroed, and the members not assigned here account for the runs of zeros in
// SampleInfoHex. A change to a value here needs the matching change there.
KytSystemInfo SampleInfo()
{
    KytSystemInfo i{};
    i.type = 1;
    i.flags = 1;
    i.family = 1;
    i.familyDetail = 2;
    i.versionMajor = 10;
    SetText(i.build.length, i.build.text, "19045");
    SetText(i.productName.length, i.productName.text, "Windows 10 Pro");
    i.productType = 1;
    i.updateBuildRevision = 3803;
    i.releaseId = 2009;
    SetText(i.editionId.length, i.editionId.text, "Professional");
    SetText(i.extendedProductName.length, i.extendedProductName.text, "Windows 10 Pro");
    return i;
}

// The 404-byte block of SampleInfo.
std::string SampleInfoHex()
{
    // The parts add up as 12 bytes of numbers, 17 for the build, 65 for the product name, 196
    // zeros, 16 bytes of numbers, then 33 and 65 for the last two texts, which makes 404. The
    // numbers are little-endian: DB0E0000 is 0x0EDB, or 3803, and D9070000 is 2009.
    return "01000100 0102 0A00 0000 0000" + Text("19045", 16) + Text("Windows 10 Pro", 64) + Zeros(196) +
           "0000 0100 DB0E0000 D9070000 0000 0000" + Text("Professional", 32) + Text("Windows 10 Pro", 64);
}

SurfaceDescriptor SampleSurface()
{
    SurfaceDescriptor d{};
    d.size = 32;
    d.flags = 0x11;
    d.logical = {0, 0, 1920, 1080};
    d.dpiX = d.dpiY = 96;
    d.scaleX = d.scaleY = 100;
    d.physical = d.logical;
    return d;
}

// The descriptor is sixteen 16-bit little-endian words, 32 bytes together, which is also the value
// of its first word. 8007 reads as 0x0780, or 1920, and 3804 as 0x0438, or 1080.
const std::string kSurfaceHex = "2000 1100 0000 0000 0000 0000 8007 3804 6000 6000 6400 6400 0000 0000 8007 3804";

// These arrays have static storage because a cursor definition holds only pointers to its blocks.
// Arrays local to the fill function would be gone before the message is written.
uint8_t kCursorMask[1] = {0xFF};
uint8_t kCursorColor[2] = {0, 0};
uint8_t kCursorImage[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// fill sets only the members its message uses, and the test sets the code itself. Spaces in hex
// merely group the digits, since both FromHex and Canonical are given the text as it stands.
struct GoldenCase {
    uint32_t code;
    std::function<void(SystemHostMsg&)> fill;
    std::string hex;
};

std::vector<GoldenCase> GoldenCases()
{
    // The rows run through the codes from 1 to 26 without a gap. The test compares the number of
    // rows with the last code, so a new message needs a row here.
    return {
        {1, [](SystemHostMsg&) {}, "01000000"},
        {2, [](SystemHostMsg& m) { m.systemInfo = SampleInfo(); }, "02000000" + SampleInfoHex()},
        {3,
         [](SystemHostMsg& m) {
             m.flags = 0x12;
             m.x = 300;
             m.y = 200;
         },
         "03000000 12 2C01 C800"},
        {4,
         [](SystemHostMsg& m) {
             // Signed values travel as two's complement in 16 bits: -120 is 0xFF88 and is written
             // 88FF, while 240 is written F000. The zero byte in front of them is the flags member
             // left unset.
             m.horizontal = -120;
             m.vertical = 240;
         },
         "04000000 00 88FF F000"},
        {5,
         [](SystemHostMsg& m) {
             m.flags = 1;
             m.keyCode = 0x1E;
         },
         "05000000 01 1E00"},
        {6,
         [](SystemHostMsg& m) {
             m.flags = 0x80; // three meaningful bytes
             // The literal holds three bytes and its terminating zero, so copying four bytes stays
             // inside it and also clears the last byte of the field.
             std::memcpy(m.unicode, "\xE2\x82\xAC", 4);
         },
         "06000000 80 E282AC00"},
        {7, [](SystemHostMsg& m) { m.states = 5; }, "07000000 00 0500"},
        {8, [](SystemHostMsg& m) { m.action = 16; }, "08000000 00 1000"},
        {9, [](SystemHostMsg& m) { m.mouseState = 2; }, "09000000 02"},
        {10, [](SystemHostMsg& m) { m.surfaceId = 1; }, "0A000000 0100"},
        {11, [](SystemHostMsg& m) { m.surfaceId = 2; }, "0B000000 0200"},
        {12,
         [](SystemHostMsg& m) {
             m.flags = 1;
             // The member is unsigned, so the cast keeps the bit pattern: -5 becomes 0xFFFB and
             // appears as FBFF.
             m.x = static_cast<uint16_t>(-5);
             m.y = 700;
         },
         "0C000000 01 FBFF BC02"},
        {13,
         [](SystemHostMsg& m) {
             // The payload has room for 16 descriptors whatever the count says, hence the 15 empty
             // records after the one in use. The full length is 19 + 16 * 32 = 531 bytes, which is
             // why 530 is rejected further down.
             m.surfaceChange.one = 1;
             m.surfaceChange.layout = 7;
             m.surfaceChange.width = 1920;
             m.surfaceChange.height = 1080;
             m.surfaceChange.count = 1;
             m.surfaceChange.surfaces[0] = SampleSurface();
         },
         "0D000000 000000000000 0100 0700 8007 3804 01" + kSurfaceHex + Zeros(15 * 32)},
        {14, [](SystemHostMsg&) {}, "0E000000"},
        {15, [](SystemHostMsg& m) { m.codecId = 2; }, "0F000000 0200"},
        {16, [](SystemHostMsg& m) { m.qualityMode = 3; }, "10000000 03000000"},
        {17,
         [](SystemHostMsg& m) {
             m.codecDef = KytCodecDef{8, 2, 0x00010001};
         },
         "11000000 0800 0200 01000100"},
        {18,
         [](SystemHostMsg& m) {
             m.width = 1920;
             m.height = 1080;
         },
         "12000000 80070000 38040000"},
        {19, [](SystemHostMsg& m) { m.codecId = 3; }, "13000000 0300"},
        {20, [](SystemHostMsg& m) { m.performanceFlags = 0x1F; }, "14000000 1F000000"},
        {21, [](SystemHostMsg&) {}, "15000000"},
        {22,
         [](SystemHostMsg& m) {
             // The fixed part takes 28 bytes: 4 for the code, 12 for the cursor's properties and 4
             // for each of the three lengths. The mask, colour and image follow without padding,
             // so their 1, 2 and 8 bytes bring the payload to 39.
             KytMouseCursorDef& c = m.cursor;
             c.format = 2;
             c.flags = 1;
             c.hotspotX = 1;
             c.hotspotY = 2;
             c.width = 2;
             c.height = 1;
             c.maskLength = 1;
             c.colorLength = 2;
             c.imageLength = 8;
             c.mask = kCursorMask;
             c.color = kCursorColor;
             c.image = kCursorImage;
         },
         "16000000 02 01 0000 0100 0200 0200 0100 01000000 02000000 08000000 FF 0000 0102030405060708"},
        {23, [](SystemHostMsg&) {}, "17000000"},
        {24, [](SystemHostMsg&) {}, "18000000"},
        {25, [](SystemHostMsg&) {}, "19000000"},
        {26, [](SystemHostMsg&) {}, "1A000000"},
    };
}

std::string Payload(KytNngMessage* m)
{
    return ToHex(KytNngMessage_GetData(m), KytNngMessage_GetLength(m));
}

TEST(SystemHostMsg, EveryCodeWritesAndReadsItsGoldenBytes)
{
    const auto cases = GoldenCases();
    ASSERT_EQ(cases.size(), KYT_SYSTEM_HOST_MSG_LAST);
    for (const auto& c : cases) {
        SCOPED_TRACE(KytSystemHostMsg_GetName(c.code));
        SystemHostMsg msg{};
        msg.code = c.code;
        c.fill(msg);
        KytNngMessage* m = KytSystemHostMsg_New(&msg);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Payload(m), Canonical(c.hex));
        const SystemHostMessageInfo* info = KytSystemHostMsg_GetInfo(c.code);
        ASSERT_NE(info, nullptr);
        // Only a code with a non-zero length in the table is held to it here. A zero skips the
        // comparison, which leaves room for payloads whose size varies.
        if (info->length) {
            EXPECT_EQ(KytNngMessage_GetLength(m), info->length);
        }
        KytNngMessage_Free(m);

        // Reading the golden bytes gives back the same fields: written again, they are the same bytes.
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        // For the cursor the decoded message points into bytes, so that vector has to live until
        // the message has been written again. Comparing the rewritten bytes also catches a member
        // that one direction handles and the other forgets.
        SystemHostMsg decoded{};
        ASSERT_EQ(KytSystemHostMsg_Decode(bytes.data(), bytes.size(), &decoded), 1);
        EXPECT_EQ(decoded.code, c.code);
        KytNngMessage* again = KytSystemHostMsg_New(&decoded);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Payload(again), Canonical(c.hex));
        KytNngMessage_Free(again);
    }
}

TEST(SystemHostMsg, TableNamesChannelsAndKinds)
{
    struct Row {
        uint32_t code;
        const char* name;
        SystemHostChannel channel;
        SystemHostSender sender;
        SystemHostKind kind;
        int32_t replyLength;
    };
    // A reply length of -1 appears on the rows that have no reply, and 0 on EnumSurfaces, whose
    // reply grows with the number of surfaces. The others count the leading four-byte word: 4 +
    // 404 = 408 for the system information, 4 + 2 = 6 for a surface id and 4 for the word alone.
    const Row rows[] = {
        {1, "EnumSurfaces", SystemHostChannel::Graphics, SystemHostSender::Client, SystemHostKind::Request, 0},
        {2, "GetSystemInfo", SystemHostChannel::Control, SystemHostSender::Client, SystemHostKind::Request, 408},
        {9, "MouseState", SystemHostChannel::Control, SystemHostSender::Server, SystemHostKind::Notification, -1},
        {13, "SurfaceChange", SystemHostChannel::Graphics, SystemHostSender::Server, SystemHostKind::Notification, -1},
        {18, "SetSurfaceDimensions", SystemHostChannel::Graphics, SystemHostSender::Client, SystemHostKind::Request, 4},
        {21, "GetCaptureSurfaceId", SystemHostChannel::Graphics, SystemHostSender::Client, SystemHostKind::Request, 6},
        {22, "MouseCursor", SystemHostChannel::Control, SystemHostSender::Server, SystemHostKind::Notification, -1},
        {26, "SessionChange", SystemHostChannel::None, SystemHostSender::Nobody, SystemHostKind::None, -1},
    };
    for (const auto& r : rows) {
        const SystemHostMessageInfo* info = KytSystemHostMsg_GetInfo(r.code);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->name, r.name);
        EXPECT_EQ(info->channel, r.channel) << r.name;
        EXPECT_EQ(info->sender, r.sender) << r.name;
        EXPECT_EQ(info->kind, r.kind) << r.name;
        EXPECT_EQ(info->replyLength, r.replyLength) << r.name;
    }
    // Codes 0 and 27 lie just outside the table on either side. GetInfo gives null for them, while
    // GetName still gives a printable text that can go straight into a log line.
    EXPECT_EQ(KytSystemHostMsg_GetInfo(0), nullptr);
    EXPECT_EQ(KytSystemHostMsg_GetInfo(27), nullptr);
    EXPECT_STREQ(KytSystemHostMsg_GetName(27), "Unknown");
}

TEST(SystemHostMsg, ReadingRejectsShortUnknownAndMislengthPayloads)
{
    struct Case {
        std::string hex;
        int result;
        std::vector<std::string> logs; // logged at error level, in this order
    };
    // The lengths sit one byte beside the right ones: 4 + 526 = 530 against 531 for SurfaceChange,
    // and 4 + 403 = 407 against 408 for GetSystemInfo. A payload too short for its code logs two
    // errors, the failed read and then the length. 1B is 27, the first code past the table.
    const Case cases[] = {
        {"030000", -1, {"read out of bounds", "invalid message length"}},
        {"", -1, {"read out of bounds", "invalid message length"}},
        {"00000000", -1, {"unknown message type"}},
        {"1B000000", -1, {"unknown message type"}},
        {"1A000000", 1, {}},                                          // SessionChange passes the code check
        {"03000000 12 2C01 C8", -1, {"invalid message length"}},      // MouseEvent of 8
        {"12000000 80070000 380400", -1, {"invalid message length"}}, // SetSurfaceDimensions of 11
        {"12000000 80070000 38040000 00", -1, {"invalid message length"}},
        {"0D000000" + Zeros(526), -1, {"invalid message length"}}, // SurfaceChange of 530
        {"02000000" + Zeros(403), -1, {"invalid message length"}}, // GetSystemInfo of 407
        {"19000000 00", -1, {"invalid message length"}},           // DisplayChange of 5
        {"01000000 FFFF", 1, {}},                                  // EnumSurfaces is not length-checked
        {"0E000000 00", 1, {}},                                    // nor GetGraphicsUpdate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        LogCapture logs;
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        SystemHostMsg msg{};
        EXPECT_EQ(KytSystemHostMsg_Decode(bytes.data(), bytes.size(), &msg), c.result);
        std::vector<std::string> seen;
        for (const auto& r : logs.Records())
            if (r.level == KYT_LOG_ERROR)
                seen.push_back(r.text);
        // The counts are asserted first, because the loop below indexes both lists with the same
        // position.
        ASSERT_EQ(seen.size(), c.logs.size());
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_NE(seen[i].find(c.logs[i]), std::string::npos) << seen[i];
    }
}

TEST(SystemHostMsg, CursorBlocksAreCheckedBeforeTheyAreTaken)
{
    struct Case {
        const char* what;
        std::string hex;
        int result;
        const char* log;
    };
    const std::string head = "16000000 02 01 0000 0100 0200 0200 0100";
    // 27 bytes is one less than the fixed part. In the next case the lengths ask for 1 + 2 + 8 =
    // 11 bytes and only 10 follow, and in the fourth 12 follow. In the wrapping case 1 +
    // 0xFFFFFFFA + 0x10 is 0x10000000B, which 32 bits keep as 11, so each length has to be checked
    // against the bytes still left.
    const Case cases[] = {
        {"27 bytes", "16000000" + Zeros(23), -1, "MouseCursor message is too short, discarding."},
        {"blocks past the payload", head + "01000000 02000000 08000000 FF 0000 01020304050607", -1,
         "read out of bounds"},
        // Lengths whose 32-bit sum wraps to 11, the bytes that follow: a reader that adds them up first is fooled.
        {"lengths that wrap around", head + "01000000 FAFFFFFF 10000000" + Zeros(11), -1, "read out of bounds"},
        {"bytes beyond the blocks", head + "01000000 02000000 08000000 FF 0000 0102030405060708 00", -1,
         "invalid message length"},
        {"no blocks", head + "00000000 00000000 00000000", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        SystemHostMsg msg{};
        ASSERT_EQ(KytSystemHostMsg_Decode(bytes.data(), bytes.size(), &msg), c.result);
        // A null log marks the case that succeeds. With all three lengths zero there is nothing to
        // point at, so the mask stays null.
        if (c.log)
            EXPECT_EQ(logs.Count(KYT_LOG_ERROR, c.log), 1);
        else
            EXPECT_EQ(msg.cursor.mask, nullptr);
    }

    // A good cursor's blocks point into the payload itself: nothing is copied.
    const std::vector<uint8_t> bytes = FromHex(head + "01000000 02000000 08000000 FF 0000 0102030405060708");
    // The offsets follow from the layout: the mask starts after the 28 fixed bytes, the colour one
    // byte later at 29 and the image two bytes after that at 31. The pointers are good only as
    // long as the payload is kept.
    SystemHostMsg msg{};
    ASSERT_EQ(KytSystemHostMsg_Decode(bytes.data(), bytes.size(), &msg), 1);
    EXPECT_EQ(msg.cursor.mask, bytes.data() + 28);
    EXPECT_EQ(msg.cursor.color, bytes.data() + 29);
    EXPECT_EQ(msg.cursor.image, bytes.data() + 31);
    EXPECT_EQ(msg.cursor.width, 2);
    EXPECT_EQ(msg.cursor.imageLength, 8u);
}

TEST(SystemHostMsg, RepliesWriteTheirGoldenBytes)
{
    // The writers below capture these two by reference, so they are declared ahead of the table
    // and outlive it.
    const SurfaceDescriptor surface = SampleSurface();
    const KytSystemInfo info = SampleInfo();
    struct Case {
        const char* what;
        std::function<int(KytNngMessage*)> write;
        std::string hex;
    };
    const Case cases[] = {
        {"error", [](KytNngMessage* r) { return KytSystemHostReply_WriteError(r); }, "FFFFFFFF"},
        {"EnumSurfaces", [&](KytNngMessage* r) { return KytSystemHostReply_WriteEnumSurfaces(r, &surface, 1); },
         "01000000 0100" + kSurfaceHex},
        {"GetSystemInfo filled", [&](KytNngMessage* r) { return KytSystemHostReply_WriteSystemInfo(r, true, &info); },
         "01000000" + SampleInfoHex()},
        {"GetSystemInfo not filled",
         [&](KytNngMessage* r) { return KytSystemHostReply_WriteSystemInfo(r, false, &info); },
         "00000000" + SampleInfoHex()},
        {"IsCodecSupported", [](KytNngMessage* r) { return KytSystemHostReply_WriteResultByte(r, 1); }, "01000000 01"},
        {"SetCodecDef refused", [](KytNngMessage* r) { return KytSystemHostReply_WriteResultByte(r, 0); },
         "01000000 00"},
        {"SetSurfaceDimensions", [](KytNngMessage* r) { return KytSystemHostReply_WriteOk(r); }, "01000000"},
        {"GetCaptureSurfaceId", [](KytNngMessage* r) { return KytSystemHostReply_WriteSurfaceId(r, 0xFFFF); },
         "01000000 FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KytNngMessage* reply = KytNngMessage_New();
        // 600 bytes is more than the longest reply, 408, so bytes left over from the old content
        // would show in the comparison.
        KytNngMessage_SetLength(reply, 600); // a reply replaces whatever the message held
        ASSERT_EQ(c.write(reply), 1);
        EXPECT_EQ(Payload(reply), Canonical(c.hex));
        KytNngMessage_Free(reply);
    }
    // A count of zero is never written: a system host with no surface answers the error reply instead.
    KytNngMessage* reply = KytNngMessage_New();
    // The count must lie between 1 and 16, and both neighbours of that range are refused.
    EXPECT_EQ(KytSystemHostReply_WriteEnumSurfaces(reply, &surface, 0), -1);
    EXPECT_EQ(KytSystemHostReply_WriteEnumSurfaces(reply, &surface, 17), -1);
    KytNngMessage_Free(reply);
}

TEST(SystemHostMsg, ReplyReadersCheckLengthsAndCounts)
{
    const std::string one = "01000000 0100" + kSurfaceHex;
    const std::string three = "01000000 0300" + kSurfaceHex + kSurfaceHex + kSurfaceHex;
    struct Case {
        const char* what;
        std::string hex;
        uint16_t capacity;
        int result;
    };
    // A result is the number of records read, or -1. The count has to fit the caller's room and
    // also match the bytes exactly: B80B is 3000, and with a capacity of 0xFFFF only the length
    // check can stop it. Cutting two hex digits from the valid reply removes one byte from its
    // record.
    const Case enumCases[] = {
        {"one surface", one, 16, 1},
        {"three surfaces into room for two", three, 2, -1},
        {"three surfaces into room for three", three, 3, 3},
        {"a count of zero", "01000000 0000", 16, -1},
        {"a count of 16 with one record", "01000000 1000" + kSurfaceHex, 16, -1},
        {"a count of 3000 with one record", "01000000 B80B" + kSurfaceHex, 0xFFFF, -1},
        {"a trailing byte", one + "00", 16, -1},
        {"a short record", one.substr(0, one.size() - 2), 16, -1},
        {"the error reply", "FFFFFFFF", 16, -1},
        {"a first word other than 1", "02000000 0100" + kSurfaceHex, 16, -1},
    };
    for (const auto& c : enumCases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        SurfaceDescriptor out[16] = {};
        // The marker shows whether a refused reply was partly copied. A reader has to finish its
        // checks before it writes the first record.
        out[0].size = 0xBEEF;
        EXPECT_EQ(KytSystemHostReply_ReadEnumSurfaces(bytes.data(), bytes.size(), out, c.capacity), c.result);
        if (c.result < 0)
            EXPECT_EQ(out[0].size, 0xBEEF); // nothing copied
        else
            EXPECT_EQ(out[c.result - 1].logical.right, 1920);
    }

    struct Small {
        const char* what;
        std::function<int(const uint8_t*, size_t)> read;
        std::string hex;
        int result;
    };
    // The readers share one signature and differ in what their int means: a yes or no, an id, or
    // just success. An id of 0xFFFF comes back as 65535 and cannot be confused with the failure
    // value -1. The second word of an update gives the bytes that follow: 0C is 12, a four-byte
    // header and 8 bytes of body, and 0A is 10, a six-byte header and 4. A failed status still
    // passes, since this check looks at the form of the reply and not at its outcome.
    const Small smallCases[] = {
        {"codec supported", KytSystemHostReply_ReadCodecSupported, "01000000 01", 1},
        {"codec not supported", KytSystemHostReply_ReadCodecSupported, "01000000 00", 0},
        {"codec: error reply", KytSystemHostReply_ReadCodecSupported, "FFFFFFFF", -1},
        {"codec: 6 bytes", KytSystemHostReply_ReadCodecSupported, "01000000 0100", -1},
        {"codec def {1, 0}", KytSystemHostReply_ReadCodecDef, "01000000 00", 1},
        {"codec def: error reply", KytSystemHostReply_ReadCodecDef, "FFFFFFFF", -1},
        {"dimensions", KytSystemHostReply_ReadOk, "01000000", 1},
        {"dimensions: error reply", KytSystemHostReply_ReadOk, "FFFFFFFF", -1},
        {"dimensions: 5 bytes", KytSystemHostReply_ReadOk, "01000000 00", -1},
        {"surface id 0xFFFF", KytSystemHostReply_ReadSurfaceId, "01000000 FFFF", 65535},
        {"surface id 3", KytSystemHostReply_ReadSurfaceId, "01000000 0300", 3},
        {"surface id: error reply", KytSystemHostReply_ReadSurfaceId, "FFFFFFFF", -1},
        {"update: nothing new", KytSystemHostReply_CheckGraphicsUpdate, "01000000 01000000", 1},
        {"update: failed status", KytSystemHostReply_CheckGraphicsUpdate, "01000000 FFFFFFFF", 1},
        {"update: one message", KytSystemHostReply_CheckGraphicsUpdate, "01000000 0C000000 08004280 0001020304050607",
         1},
        {"update: a long-header message", KytSystemHostReply_CheckGraphicsUpdate,
         "01000000 0A000000 04000000 0042 00010203", 1},
        {"update: a message cut short", KytSystemHostReply_CheckGraphicsUpdate,
         "01000000 0C000000 08004280 00010203040506", -1},
        {"update: a length past the reply", KytSystemHostReply_CheckGraphicsUpdate,
         "01000000 0C000000 FFFF0000 0042 0001", -1},
        {"update: 7 bytes", KytSystemHostReply_CheckGraphicsUpdate, "01000000 010000", -1},
        {"update: error reply", KytSystemHostReply_CheckGraphicsUpdate, "FFFFFFFF", -1},
    };
    for (const auto& c : smallCases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        EXPECT_EQ(c.read(bytes.data(), bytes.size()), c.result);
    }

    // The capture starts after the table has run, so the counts belong to this one call. A reply
    // without the status word logs both the general length error and the one that names the
    // operation.
    LogCapture logs;
    const std::vector<uint8_t> shortUpdate = FromHex("01000000");
    EXPECT_EQ(KytSystemHostReply_CheckGraphicsUpdate(shortUpdate.data(), shortUpdate.size()), -1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "invalid message length"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "get_graphics_update failed with incorrect data length"), 1);
}

TEST(SystemHostMsg, SystemInfoReplyFillsOnlyWhenTheFirstWordIsOne)
{
    KytSystemInfo info{};
    // 77 occurs nowhere in the sample, so finding it afterwards proves that the structure was not
    // written. The reader tells three outcomes apart: 1 for filled, 0 for a well-formed reply
    // without information and -1 for a wrong length.
    info.versionMajor = 77;
    const std::vector<uint8_t> unfilled = FromHex("00000000" + SampleInfoHex());
    EXPECT_EQ(KytSystemHostReply_ReadSystemInfo(unfilled.data(), unfilled.size(), &info), 0);
    EXPECT_EQ(info.versionMajor, 77); // untouched

    const std::vector<uint8_t> filled = FromHex("01000000" + SampleInfoHex());
    ASSERT_EQ(KytSystemHostReply_ReadSystemInfo(filled.data(), filled.size(), &info), 1);
    EXPECT_EQ(info.versionMajor, 10);
    EXPECT_STREQ(info.productName.text, "Windows 10 Pro");
    EXPECT_STREQ(info.editionId.text, "Professional");
    EXPECT_EQ(info.releaseId, 2009u);

    EXPECT_EQ(KytSystemHostReply_ReadSystemInfo(filled.data(), filled.size() - 1, &info), -1);

    // A length byte beyond its field is cut to the field, never read past it.
    std::vector<uint8_t> block = FromHex(SampleInfoHex());
    // Offset 12 is the length byte of the build text, right after the 12 bytes of numbers, and its
    // 16-byte field starts at 13. The field is filled to the end with no terminator, so the reader
    // must cut to 15 characters to leave room for its own.
    block[12] = 0xFF;
    std::memset(block.data() + 13, 'A', 16);
    KytSystemInfo cut{};
    KytSystemInfoBlock_Read(block.data(), &cut);
    EXPECT_EQ(cut.build.length, 15);
    EXPECT_EQ(std::string(cut.build.text), std::string(15, 'A'));
}

} // namespace
