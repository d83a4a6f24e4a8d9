/*
 * Checks the message readers and writers byte for byte, along with the description of the local
 * machine that is built from an os-release file and uname. A table of golden cases wraps each
 * record in a write and a reread callable, so one test can write it, compare the bytes, read them
 * back, write them again and try each shorter prefix. The remaining tests build their own records
 * or hex to probe count limits, declared sizes, demanded types and full-length text. Throughout, a
 * call returns 1 on success and -1 on failure, and multi-byte integers are little-endian on the
 * wire, so 4489 appears as 8911.
 */
#include "core/proto_display.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/wire.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ReadStream;
using kyt_test::ToHex;
using kyt_test::WriteStream;

// A template because the text records differ in capacity. Nothing is checked here: the caller must
// leave room for the terminator after the text, and 255 bytes is the most that the one-byte length
// can hold.
template <typename Record> void SetText(Record* record, const std::string& text)
{
    std::memcpy(record->text, text.data(), text.size());
    record->text[text.size()] = '\0';
    record->length = static_cast<uint8_t>(text.size());
}

// One message kind in the golden table: how to write a record, how to read and write it again.
struct Case {
    std::string name;
    std::function<int(KytStream*)> write;
    std::function<int(KytStream*, KytStream*)> reread; // read from the first stream, write into the second
    std::string hex;                                   // what the writer produces
    // The reread callable neither produces nor checks these bytes, but a reader has to find them
    // in the stream, so they count in the wire size and in the prefixes that must fail.
    std::string trailer;                               // bytes that follow on the wire (graphics data)
};

// Erases the message type so that records of different types fit in one vector. Read and Write
// must both take a stream and a Msg pointer; functions that need a further argument go through a
// wrapper such as ReadInfo.
template <typename Msg, typename Read, typename Write>
Case MakeCase(std::string name, const Msg& msg, Read read, Write write, std::string hex, std::string trailer = "")
{
    // Held by shared pointer because std::function needs a copyable callable. All copies of the
    // case then share one record, which outlives the local variable it came from.
    auto record = std::make_shared<Msg>(msg);
    Case c;
    c.name = std::move(name);
    c.write = [record, write](KytStream* s) {
        // Writers take a mutable record and may change it, as KytProto_WriteAddress does when it
        // fills in size and flags. Writing from a fresh copy keeps the stored record the same for
        // each call.
        auto copy = std::make_unique<Msg>(*record);
        return write(s, copy.get());
    };
    c.reread = [read, write](KytStream* in, KytStream* out) {
        // The record starts zeroed. That matters for network messages, whose reader takes a
        // non-zero subtype already in the record as a demand.
        auto m = std::make_unique<Msg>();
        // A failed read is reported as -1 before anything is written, so the prefix test sees the
        // same value whichever reader failed.
        if (read(in, m.get()) != 1)
            return -1;
        return write(out, m.get());
    };
    // Both hex strings go through Canonical so that the spacing used for legibility in the table
    // plays no part when they are compared with Written().
    c.hex = Canonical(hex);
    c.trailer = Canonical(trailer);
    return c;
}

// Passes 0 as the demanded type, which accepts any type, and so gives the reader the two-argument
// shape that MakeCase calls.
int ReadInfo(KytStream* s, KytSystemInfo* info)
{
    return KytProto_ReadSystemInfo(s, info, 0);
}

// With 0 the type already in the record is written; a non-zero type would replace it first.
int WriteInfo(KytStream* s, KytSystemInfo* info)
{
    return KytProto_WriteSystemInfo(s, info, 0);
}

// Fills the longest form of the record: with both flags set and the Windows family, the extended
// block is written in full. The same record is used alone and inside a system response, so a
// change here must be matched in WINDOWS_INFO_HEX, which both cases share.
KytSystemInfo WindowsInfo()
{
    KytSystemInfo info{};
    info.type = KYT_SYSTEM_INFO_OS;
    info.flags = KYT_SYSTEM_INFO_FLAG_EXTENDED | KYT_SYSTEM_INFO_FLAG_TEXT;
    info.family = KYT_SYSTEM_FAMILY_WINDOWS;
    info.familyDetail = 2;
    info.versionMajor = 10;
    SetText(&info.build, "19045");
    SetText(&info.productName, "Windows 10 Pro");
    SetText(&info.kernelName, "NT");
    SetText(&info.machine, "x64");
    info.productType = 1;
    info.updateBuildRevision = 3803;
    info.releaseId = 2009;
    SetText(&info.editionId, "Professional");
    SetText(&info.extendedProductName, "Windows 10 Pro");
    return info;
}

// Each text is a length byte, the bytes and a terminator that the length leaves out: "19045" is
// 05, five bytes, 00. The two 00 00 pairs are the empty kernelRelease and kernelVersion, still
// present because the text flag is set. In the extended block 3803 is 0x0EDB, hence DB0E0000, and
// 2009 is 0x07D9, hence D9070000.
const char* WINDOWS_INFO_HEX = "0100 0300 01 02 0A00 0000 0000"
                               "05 3139303435 00"
                               "0E 57696E646F77732031302050726F 00"
                               "02 4E54 00  03 783634 00  00 00  00 00"
                               "0000 0100 DB0E0000 D9070000 0000 0000"
                               "0C 50726F66657373696F6E616C 00"
                               "0E 57696E646F77732031302050726F 00";

// The counterpart to WindowsInfo for another family: after the texts only the two bytes of
// extended (0500) are written, even though the extended flag is set.
KytSystemInfo LinuxInfo()
{
    KytSystemInfo info{};
    info.type = KYT_SYSTEM_INFO_OS;
    info.flags = KYT_SYSTEM_INFO_FLAG_EXTENDED | KYT_SYSTEM_INFO_FLAG_TEXT;
    info.family = KYT_SYSTEM_FAMILY_LINUX;
    info.versionMajor = 12;
    SetText(&info.build, "0");
    SetText(&info.productName, "Debian");
    SetText(&info.kernelName, "Linux");
    SetText(&info.machine, "x86_64");
    SetText(&info.kernelRelease, "6.1.0");
    SetText(&info.kernelVersion, "#1");
    info.extended = 5;
    info.productType = 9; // not carried: the rest of the extended block is for family 1 only
    return info;
}

std::vector<Case> GoldenCases()
{
    std::vector<Case> cases;

    // The writer emits 24 bytes that end in the length field, 04000000, and leaves the picture
    // data to the caller. The four trailer bytes stand in for that data, so the reader must end at
    // 28 and fail if even one of them is absent.
    KytProtoUpdateMsg graphics{};
    graphics.subtype = KYT_UPDATE_GRAPHICS;
    graphics.codecId = KYT_CODEC_JPEG;
    graphics.frameNumber = 7;
    graphics.updateKind = KYT_UPDATE_KIND;
    graphics.rect = {16, 32, 64, 48};
    graphics.length = 4;
    cases.push_back(MakeCase("graphics update", graphics, KytProto_ReadUpdateMsg, KytProto_WriteUpdateMsg,
                             "01 00 0200 0000 0700 03000000 1000 2000 4000 3000 04000000", "DEADBEEF"));

    KytProtoUpdateMsg refresh{};
    refresh.subtype = KYT_UPDATE_REFRESH;
    refresh.flags = KYT_UPDATE_FLAG_DESKTOP;
    cases.push_back(
        MakeCase("refresh whole desktop", refresh, KytProto_ReadUpdateMsg, KytProto_WriteUpdateMsg, "02 01 00 00"));

    // Each surface is a two-byte id, a zero byte and a rectangle count, followed by its
    // rectangles. Surface 1 has one, with 1920 as 8007 and 1080 as 3804; surface 2 has none and
    // ends after its count.
    KytProtoUpdateMsg suppress{};
    suppress.subtype = KYT_UPDATE_SUPPRESS;
    suppress.count = 2;
    suppress.surfaces[0].id = 1;
    suppress.surfaces[0].count = 1;
    suppress.surfaces[0].rects[0] = {0, 0, 1920, 1080};
    suppress.surfaces[1].id = 2;
    cases.push_back(MakeCase("suppress two surfaces", suppress, KytProto_ReadUpdateMsg, KytProto_WriteUpdateMsg,
                             "03 00 00 02  0100 00 01 0000 0000 8007 3804  0200 00 00"));

    // A subtype without a known body is carried as its subtype and flags bytes alone, and reading
    // it still succeeds.
    KytProtoUpdateMsg other{};
    other.subtype = 9;
    other.flags = 4;
    cases.push_back(MakeCase("update other subtype", other, KytProto_ReadUpdateMsg, KytProto_WriteUpdateMsg, "09 04"));

    KytProtoAccessMsg refused{};
    refused.subtype = KYT_ACCESS_RESPONSE;
    refused.flags = KYT_ACCESS_FLAG_REFUSED;
    refused.kind = 3;
    refused.value = KYT_ACCESS_REASON_DENIED;
    cases.push_back(
        MakeCase("access refused", refused, KytProto_ReadAccessMsg, KytProto_WriteAccessMsg, "02 80 0300 0100"));

    KytProtoAccessMsg request{};
    request.subtype = KYT_ACCESS_REQUEST;
    request.kind = 1;
    request.value = 30;
    cases.push_back(
        MakeCase("access request", request, KytProto_ReadAccessMsg, KytProto_WriteAccessMsg, "01 00 0100 1E00"));

    KytProtoAccessMsg accessOther{};
    accessOther.subtype = 4;
    accessOther.kind = 9; // not carried
    cases.push_back(
        MakeCase("access other subtype", accessOther, KytProto_ReadAccessMsg, KytProto_WriteAccessMsg, "04 00"));

    KytProtoSharingMsg suspend{};
    suspend.subtype = KYT_SHARING_SUSPEND;
    SetText(&suspend.reason, "Away");
    cases.push_back(MakeCase("sharing suspend", suspend, KytProto_ReadSharingMsg, KytProto_WriteSharingMsg,
                             "01 00 0000 04 41776179 00"));

    // Unlike suspend, resume has no reason on the wire, not even an empty text, so the message
    // ends after four bytes.
    KytProtoSharingMsg resume{};
    resume.subtype = KYT_SHARING_RESUME;
    cases.push_back(
        MakeCase("sharing resume", resume, KytProto_ReadSharingMsg, KytProto_WriteSharingMsg, "02 00 0000"));

    KytProtoSystemMsg sysRequest{};
    sysRequest.subtype = KYT_SYSTEM_REQUEST;
    sysRequest.infoType = KYT_SYSTEM_INFO_OS;
    cases.push_back(
        MakeCase("system request", sysRequest, KytProto_ReadSystemMsg, KytProto_WriteSystemMsg, "01 00 0100"));

    KytProtoSystemMsg sysResponse{};
    sysResponse.subtype = KYT_SYSTEM_RESPONSE;
    sysResponse.info = WindowsInfo();
    cases.push_back(MakeCase("system response", sysResponse, KytProto_ReadSystemMsg, KytProto_WriteSystemMsg,
                             std::string("02 00") + WINDOWS_INFO_HEX));

    // Only type and flags are carried for a type other than the OS one. The family set below must
    // leave no trace in the output.
    KytProtoSystemMsg sysOtherType{};
    sysOtherType.subtype = KYT_SYSTEM_RESPONSE;
    sysOtherType.info.type = 2;
    sysOtherType.info.family = 1; // not carried for type 2
    cases.push_back(MakeCase("system response of type 2", sysOtherType, KytProto_ReadSystemMsg, KytProto_WriteSystemMsg,
                             "02 00 0200 0000"));

    // The values use distinct bytes so that a wrong width or byte order would show: 0x0102 becomes
    // 0201 and 0xA0B0C0D0 becomes D0C0B0A0.
    KytProtoSystemMsg notice{};
    notice.subtype = KYT_SYSTEM_NOTICE;
    notice.value = 0x0102;
    notice.value1 = 1;
    notice.value2 = 0xA0B0C0D0;
    SetText(&notice.text, "x");
    cases.push_back(MakeCase("system notice", notice, KytProto_ReadSystemMsg, KytProto_WriteSystemMsg,
                             "03 00 0201 01000000 D0C0B0A0 01 78 00"));

    cases.push_back(MakeCase("system info windows", WindowsInfo(), ReadInfo, WriteInfo, WINDOWS_INFO_HEX));
    cases.push_back(MakeCase("system info linux", LinuxInfo(), ReadInfo, WriteInfo,
                             "0100 0300 02 00 0C00 0000 0000 01 30 00 06 44656269616E 00"
                             "05 4C696E7578 00 06 7838365F3634 00 05 362E312E30 00 02 2331 00 0500"));

    // Both counts come first, then all addresses of the first list, then those of the second. Each
    // address opens with its own total size: 8 header bytes plus 4 for IPv4 gives 0C00, plus a
    // length byte, "host" and a terminator gives 0E00, and plus 16 address and 16 extension bytes
    // gives 2800. The name address is left without its flag here, yet 0100 appears in the output
    // because the writer adds it.
    KytProtoNetworkMsg network{};
    network.subtype = KYT_NETWORK_ADDRESS_LISTS;
    network.firstCount = 2;
    network.secondCount = 1;
    network.first[0].kind = KYT_ADDRESS_IPV4;
    network.first[0].port = 4489;
    network.first[0].ipv4[0] = 127;
    network.first[0].ipv4[3] = 1;
    network.first[1].kind = KYT_ADDRESS_NAME;
    network.first[1].port = 80;
    SetText(&network.first[1].name, "host");
    network.second[0].kind = KYT_ADDRESS_IPV6;
    network.second[0].flags = KYT_ADDRESS_FLAG_EXTENSION;
    network.second[0].port = 443;
    network.second[0].ipv6[15] = 1;
    for (int i = 0; i < 16; ++i)
        network.second[0].extension[i] = static_cast<uint8_t>(i);
    cases.push_back(MakeCase("network lists", network, KytProto_ReadNetworkMsg, KytProto_WriteNetworkMsg,
                             "01 00 02 01"
                             "0C00 0200 0000 8911 7F000001"
                             "0E00 0100 0100 5000 04 686F7374 00"
                             "2800 0400 0401 BB01 00000000000000000000000000000001 000102030405060708090A0B0C0D0E0F"));

    KytProtoNetworkMsg networkOther{};
    networkOther.subtype = 2;
    networkOther.flags = 1;
    cases.push_back(
        MakeCase("network other subtype", networkOther, KytProto_ReadNetworkMsg, KytProto_WriteNetworkMsg, "02 01"));

    KytProtoDesktopMsg desktop{};
    desktop.subtype = 1;
    desktop.value1 = 5;
    desktop.value2 = 6;
    SetText(&desktop.text, "hi");
    cases.push_back(
        MakeCase("desktop 1", desktop, KytProto_ReadDesktopMsg, KytProto_WriteDesktopMsg, "01 00 05 06 02 6869 00"));

    KytProtoDesktopMsg desktopOther{};
    desktopOther.subtype = 2;
    desktopOther.flags = 7;
    cases.push_back(
        MakeCase("desktop other", desktopOther, KytProto_ReadDesktopMsg, KytProto_WriteDesktopMsg, "02 07"));

    // Only subtype 2 carries the value; the case after it sets the same value under subtype 3 and
    // expects two bytes.
    KytProtoSessionMsg session{};
    session.subtype = 2;
    session.value = 0x1234;
    cases.push_back(MakeCase("session 2", session, KytProto_ReadSessionMsg, KytProto_WriteSessionMsg, "02 00 3412"));

    KytProtoSessionMsg sessionOther{};
    sessionOther.subtype = 3;
    sessionOther.value = 0x1234; // not carried
    cases.push_back(
        MakeCase("session other", sessionOther, KytProto_ReadSessionMsg, KytProto_WriteSessionMsg, "03 00"));
    return cases;
}

// ---- Golden encodings ----

TEST(ProtoDisplayTest, GoldenEncodingsRoundTripAndPrefixesFail)
{
    for (const Case& c : GoldenCases()) {
        SCOPED_TRACE(c.name);
        WriteStream out;
        ASSERT_EQ(c.write(&out.s), 1);
        EXPECT_EQ(out.Written(), c.hex);

        const std::vector<uint8_t> wire = FromHex(c.hex + c.trailer);
        ReadStream in(wire);
        WriteStream again;
        ASSERT_EQ(c.reread(&in.s, &again.s), 1);
        EXPECT_EQ(again.Written(), c.hex);
        // The reader must use up the wire exactly, trailer included; stopping early would leave
        // the next message misaligned.
        EXPECT_EQ(KytStream_GetPosition(&in.s), wire.size());

        // Starts at the empty stream and stops one byte short of the full wire, so each field
        // boundary and each cut inside a field is tried. A truncated message must fail, never
        // yield a partly filled record.
        for (size_t k = 0; k < wire.size(); ++k) {
            ReadStream prefix(std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<long>(k)));
            WriteStream ignored;
            EXPECT_EQ(c.reread(&prefix.s, &ignored.s), -1) << "prefix of " << k << " bytes";
        }
    }
}

// ---- UPDATE ----

TEST(ProtoDisplayTest, GraphicsUpdateInLongFrame)
{
    // The platform frames every graphics update with the 6-byte header; n = 1000 gives body size 1024.
    KytProtoUpdateMsg msg{};
    msg.subtype = KYT_UPDATE_GRAPHICS;
    msg.codecId = KYT_CODEC_GFWX;
    msg.updateKind = KYT_UPDATE_KIND;
    msg.rect = {0, 0, 100, 10};
    msg.length = 1000;
    // The reported size counts the data although the writer does not emit it: 24 fixed bytes plus
    // 1000.
    ASSERT_EQ(KytProto_SizeUpdateMsg(&msg), 1024u);

    WriteStream out;
    // The frame header is written by hand ahead of the body. Its first four bytes, 00 04 00 00,
    // are the body size 1024.
    KytStream_Write(&out.s, FromHex("000400000042").data(), 6);
    ASSERT_EQ(KytProto_WriteUpdateMsg(&out.s, &msg), 1);
    std::vector<uint8_t> wire(out.s.buffer, out.s.buffer + KytStream_GetPosition(&out.s));
    for (int i = 0; i < 1000; ++i)
        wire.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(wire.size(), 1030u);

    ReadStream in(wire);
    KytProtoHeader header{};
    ASSERT_EQ(KytProto_ReadHeader(&in.s, &header), 1);
    EXPECT_EQ(header.headerSize, 6);
    EXPECT_EQ(header.type, KYT_UPDATE_MSG);
    ASSERT_EQ(header.bodySize, 1024u);
    KytProtoUpdateMsg read{};
    ASSERT_EQ(KytProto_ReadUpdateMsg(&in.s, &read), 1);
    EXPECT_EQ(read.codecId, KYT_CODEC_GFWX);
    EXPECT_EQ(read.length, 1000u);
    // The data pointer aims into the stream's own buffer, at 6 header bytes plus 24 fixed bytes,
    // so it is valid only as long as that buffer lives.
    EXPECT_EQ(read.data, in.bytes.data() + 30); // not copied
    // The pattern repeats every 256 bytes, so the last byte is 999 - 768 = 231.
    EXPECT_EQ(read.data[999], static_cast<uint8_t>(999));

    // A length field of 2000 with 1000 bytes behind it.
    std::vector<uint8_t> lying = wire;
    // The length field sits 20 bytes into the body, after the 6-byte header. D0 07 is 0x07D0, or
    // 2000.
    lying[6 + 20] = 0xD0;
    lying[6 + 21] = 0x07;
    ReadStream bad(lying);
    // The update reader starts at the body, so the frame header has to be skipped by hand here.
    KytStream_Seek(&bad.s, 6);
    KytProtoUpdateMsg untouched{};
    // A marker value: a failed read must leave the caller's record as it was, including fields
    // that come before the bad length.
    untouched.codecId = 77;
    EXPECT_EQ(KytProto_ReadUpdateMsg(&bad.s, &untouched), -1);
    EXPECT_EQ(untouched.codecId, 77);
}

TEST(ProtoDisplayTest, RefreshAndSuppressLimits)
{
    struct Row {
        const char* what;
        std::string hex;
        int expected;
    };
    // The head is 11 characters long, spaces included, which is why substr(11) below keeps just
    // the entries and lets a different count be put in front. The rectangle string has a
    // 22-character head for the same reason.
    std::string sixteenSurfaces = "02 00 00 10";
    for (int i = 0; i < 16; ++i)
        sixteenSurfaces += "0000 00 00";
    std::string sixteenRects = "03 00 00 01 0100 00 10";
    for (int i = 0; i < 16; ++i)
        sixteenRects += "0000 0000 0100 0100";
    // The rows with 17 entries supply the seventeenth in full, so they fail because of the count
    // and not because bytes ran out. In the last row the first surface is valid and the second
    // claims 17 rectangles, so one good entry must not make the message pass.
    const Row rows[] = {
        {"16 surfaces", sixteenSurfaces, 1},
        {"17 surfaces", "02 00 00 11" + sixteenSurfaces.substr(11) + "0000 00 00", -1},
        {"16 rectangles", sixteenRects, 1},
        {"17 rectangles", "03 00 00 01 0100 00 11" + sixteenRects.substr(22) + "0000 0000 0100 0100", -1},
        {"a later entry fails", "02 00 00 02 0100 00 00 0200 00 11", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReadStream in(FromHex(row.hex));
        KytProtoUpdateMsg msg{};
        EXPECT_EQ(KytProto_ReadUpdateMsg(&in.s, &msg), row.expected);
        if (row.expected == 1) {
            EXPECT_EQ(KytStream_GetPosition(&in.s), in.bytes.size());
            // The size function, applied to what was just read, must agree with the number of
            // bytes consumed.
            EXPECT_EQ(KytProto_SizeUpdateMsg(&msg), in.bytes.size());
        }
    }

    // The writer refuses the same counts.
    auto msg = std::make_unique<KytProtoUpdateMsg>();
    msg->subtype = KYT_UPDATE_REFRESH;
    msg->count = 17;
    WriteStream out;
    EXPECT_EQ(KytProto_WriteUpdateMsg(&out.s, msg.get()), -1);
    // The surface count is now valid, so the refusal comes from the rectangle count inside the
    // first surface.
    msg->count = 1;
    msg->surfaces[0].count = 17;
    EXPECT_EQ(KytProto_WriteUpdateMsg(&out.s, msg.get()), -1);
    msg->surfaces[0].count = 16;
    // A separate stream, so that its position counts the successful write alone and not anything
    // left by the refused ones.
    WriteStream ok;
    EXPECT_EQ(KytProto_WriteUpdateMsg(&ok.s, msg.get()), 1);
    EXPECT_EQ(KytStream_GetPosition(&ok.s), KytProto_SizeUpdateMsg(msg.get()));
    // The head and the surface entry take 4 bytes each and every rectangle 8, which makes 136.
    EXPECT_EQ(KytProto_SizeUpdateMsg(msg.get()), 4u + 4u + 8u * 16u);
}

// ---- SYSTEM ----

TEST(ProtoDisplayTest, SystemInfoTypeDemand)
{
    // Type 2 with flags 3 and two more bytes. The flags must not make the reader look for OS
    // fields, so AABB stays unread.
    const std::vector<uint8_t> type2 = FromHex("0200 0300 AABB");
    {
        ReadStream in(type2);
        KytSystemInfo info{};
        ASSERT_EQ(KytProto_ReadSystemInfo(&in.s, &info, 0), 1);
        EXPECT_EQ(info.type, 2);
        EXPECT_EQ(info.flags, 3);
        EXPECT_EQ(KytStream_GetPosition(&in.s), 4u); // its 4 bytes only
    }
    {
        ReadStream in(type2);
        KytSystemInfo info{};
        // The same bytes now fail because the caller demands the OS type and the record on the
        // wire says 2.
        EXPECT_EQ(KytProto_ReadSystemInfo(&in.s, &info, KYT_SYSTEM_INFO_OS), -1);
    }
    // A writer given a type stores it in the record first.
    KytSystemInfo info{};
    info.type = 2;
    WriteStream out;
    ASSERT_EQ(KytProto_WriteSystemInfo(&out.s, &info, KYT_SYSTEM_INFO_OS), 1);
    EXPECT_EQ(info.type, KYT_SYSTEM_INFO_OS);
    // With no flags set, just two empty texts follow the fixed fields, each a zero length and a
    // terminator; the kernel texts and the extended block are absent.
    EXPECT_EQ(out.Written(), Canonical("0100 0000 00 00 0000 0000 0000 00 00 00 00"));
}

TEST(ProtoDisplayTest, SharingReasonOfFullLength)
{
    KytProtoSharingMsg msg{};
    msg.subtype = KYT_SHARING_SUSPEND;
    // 255 is the largest value of the length byte, so the text buffer needs 256 bytes to hold the
    // terminator as well.
    SetText(&msg.reason, std::string(255, 'r'));
    WriteStream out;
    ASSERT_EQ(KytProto_WriteSharingMsg(&out.s, &msg), 1);
    EXPECT_EQ(KytStream_GetPosition(&out.s), 4u + 1u + 255u + 1u);
    ReadStream in(std::vector<uint8_t>(out.s.buffer, out.s.buffer + KytStream_GetPosition(&out.s)));
    KytProtoSharingMsg read{};
    ASSERT_EQ(KytProto_ReadSharingMsg(&in.s, &read), 1);
    EXPECT_EQ(read.reason.length, 255);
    EXPECT_EQ(std::string(read.reason.text), std::string(255, 'r'));
}

// ---- NETWORK and addresses ----

TEST(ProtoDisplayTest, AddressSizes)
{
    KytProtoAddress v4{};
    v4.kind = KYT_ADDRESS_IPV4;
    v4.port = 4489;
    // The length is given as a number because the address contains zero bytes, at which a string
    // copy would stop.
    std::memcpy(v4.ipv4, "\x0A\x00\x00\x07", 4);
    WriteStream a;
    ASSERT_EQ(KytProto_WriteAddress(&a.s, &v4), 1);
    EXPECT_EQ(a.Written(), Canonical("0C00 0200 0000 8911 0A000007"));
    // The writer works out the size and stores it in the record too, so callers need not set it
    // beforehand: 8 + 4 here, 8 + 16 for IPv6.
    EXPECT_EQ(v4.size, 12);

    KytProtoAddress v6{};
    v6.kind = KYT_ADDRESS_IPV6;
    WriteStream b;
    ASSERT_EQ(KytProto_WriteAddress(&b.s, &v6), 1);
    EXPECT_EQ(KytStream_GetPosition(&b.s), 24u);
    EXPECT_EQ(v6.size, 24);

    // A name address always carries its name flag.
    KytProtoAddress name{};
    name.kind = KYT_ADDRESS_NAME;
    SetText(&name.name, "a");
    WriteStream c;
    ASSERT_EQ(KytProto_WriteAddress(&c.s, &name), 1);
    // Size 0B00 is 8 header bytes plus a length byte, one letter and a terminator.
    EXPECT_EQ(c.Written(), Canonical("0B00 0100 0100 0000 01 61 00"));
    EXPECT_EQ(name.flags, KYT_ADDRESS_FLAG_NAME);
}

TEST(ProtoDisplayTest, AddressReaderChecks)
{
    struct Row {
        const char* what;
        const char* hex;
        int expected;
        size_t position; // after a successful read
    };
    // The declared size governs both ways. After a good read the stream stands at that size, so
    // 0E00 skips two extra bytes and ends at 14. A size that is under 8, exceeds the stream or is
    // too short for the fields is an error: "host" needs 8 + 1 + 4 + 1 = 14 bytes, so 0A00 fails
    // although the bytes are there.
    const Row rows[] = {
        {"ipv4", "0C00 0200 0000 8911 7F000001", 1, 12},
        {"unknown bytes inside the size are skipped", "0E00 0200 0000 8911 7F000001 EEEE", 1, 14},
        {"unknown kind is skipped by its size", "0A00 0900 0000 0000 1234", 1, 10},
        {"size below the header", "0700 0200 0000 0000 7F000001", -1, 0},
        {"size beyond the bytes", "1000 0200 0000 0000 7F000001", -1, 0},
        {"name kind without the name flag", "0B00 0100 0000 0000 01 61 00", -1, 0},
        // The declared size ends before the address bytes; the next bytes belong to whatever follows.
        {"ipv4 bytes beyond the declared size", "0800 0200 0000 0000 7F000001", -1, 0},
        {"name beyond the declared size", "0A00 0100 0100 0000 04 686F7374 00", -1, 0},
        {"extension beyond the declared size", "0C00 0200 0401 0000 7F000001 000102030405060708090A0B0C0D0E0F", -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReadStream in(FromHex(row.hex));
        KytProtoAddress address{};
        // The failing rows carry port 0 on the wire, so a reader that stored fields before
        // finishing its checks would overwrite this 1.
        address.port = 1;
        ASSERT_EQ(KytProto_ReadAddress(&in.s, &address), row.expected);
        if (row.expected == 1)
            EXPECT_EQ(KytStream_GetPosition(&in.s), row.position);
        else
            EXPECT_EQ(address.port, 1); // untouched
    }
}

TEST(ProtoDisplayTest, NetworkCountsAndDemand)
{
    struct Row {
        const char* what;
        uint8_t demanded;
        const char* hex;
        int expected;
    };
    const Row rows[] = {
        {"empty lists", 0, "01 00 00 00", 1},
        {"17 first addresses", 0, "01 00 11 00", -1},
        {"5 second addresses", 0, "01 00 00 05", -1},
        {"demanded subtype matches", 1, "01 00 00 00", 1},
        {"demanded subtype differs", 1, "02 00", -1},
        {"an address that fails", 0, "01 00 01 00 0700 0200 0000 0000", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReadStream in(FromHex(row.hex));
        auto msg = std::make_unique<KytProtoNetworkMsg>();
        // The subtype in the record before the read is the demand: 0 accepts any, another value
        // must match the wire. A record that is reused therefore has to have it reset first.
        msg->subtype = row.demanded;
        EXPECT_EQ(KytProto_ReadNetworkMsg(&in.s, msg.get()), row.expected);
    }
    auto msg = std::make_unique<KytProtoNetworkMsg>();
    msg->subtype = KYT_NETWORK_ADDRESS_LISTS;
    msg->firstCount = 17;
    WriteStream out;
    EXPECT_EQ(KytProto_WriteNetworkMsg(&out.s, msg.get()), -1);
    // The first count is made valid again so that the next refusal can come only from the second.
    msg->firstCount = 0;
    msg->secondCount = 5;
    EXPECT_EQ(KytProto_WriteNetworkMsg(&out.s, msg.get()), -1);
}

// ---- Local description ----

class LocalSystemInfoTest : public ::testing::Test {
protected:
    kyt_test::TempDir dir{"kyt_sysinfo"};

    // Each call replaces the same file. The stream is a temporary that is destroyed at the end of
    // its statement, so the text is flushed and closed before the path is returned to be read.
    std::string Write(const std::string& text)
    {
        const std::string path = dir.Path("os-release");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(LocalSystemInfoTest, FilledFromOsReleaseAndUname)
{
    ASSERT_TRUE(dir.ok());
    // Kernel fields are compared with what uname reports on the machine running the test, so no
    // expected values are tied to a particular host.
    utsname names{};
    ASSERT_EQ(uname(&names), 0);

    struct Row {
        const char* what;
        std::string osRelease;
        uint16_t major;
        uint16_t minor;
        std::string build;
        std::string product;
    };
    // 62 letters plus two bytes make 64. A plain cut at 63 would keep half of the last character,
    // so the expected result stops at 62.
    const std::string longName = std::string(62, 'a') + "\xC3\xA9"; // the 2-byte character does not fit in 63
    // PRETTY_NAME wins over NAME, which wins over the kernel's own name. VERSION_ID is split at
    // the dots: 22.04.3 gives major 22, minor 4 and build "3", while absent parts become 0 and
    // "0". The rows also cover double, single and no quotes, escaped quotes and CRLF line ends.
    const Row rows[] = {
        {"debian", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", 12,
         0, "0", "Debian GNU/Linux 12 (bookworm)"},
        {"ubuntu point release, no pretty name", "NAME='Ubuntu'\r\nVERSION_ID=22.04.3\r\n", 22, 4, "3", "Ubuntu"},
        {"escapes", "PRETTY_NAME=\"A \\\"B\\\"\"\n", 0, 0, "0", "A \"B\""},
        {"cut at a character boundary", "PRETTY_NAME=\"" + longName + "\"\n", 0, 0, "0", std::string(62, 'a')},
        {"no fields", "# nothing\n", 0, 0, "0", names.sysname},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KytSystemInfo info{};
        ASSERT_EQ(KytProto_GetLocalSystemInfo(&info, Write(row.osRelease).c_str()), 1);
        EXPECT_EQ(info.type, KYT_SYSTEM_INFO_OS);
        EXPECT_EQ(info.family, KYT_SYSTEM_FAMILY_LINUX);
        EXPECT_EQ(info.flags, KYT_SYSTEM_INFO_FLAG_TEXT);
        EXPECT_EQ(info.versionMajor, row.major);
        EXPECT_EQ(info.versionMinor, row.minor);
        EXPECT_EQ(std::string(info.build.text), row.build);
        EXPECT_EQ(std::string(info.productName.text), row.product);
        EXPECT_EQ(info.productName.length, row.product.size());
        // The expected strings are cut as the record cuts them, 15 bytes for kernelName and
        // machine and 31 for kernelRelease; a longer uname value would otherwise fail the
        // comparison.
        EXPECT_EQ(std::string(info.kernelName.text), std::string(names.sysname).substr(0, 15));
        EXPECT_EQ(std::string(info.machine.text), std::string(names.machine).substr(0, 15));
        EXPECT_EQ(std::string(info.kernelRelease.text), std::string(names.release).substr(0, 31));

        // What is filled travels unchanged.
        WriteStream out;
        ASSERT_EQ(KytProto_WriteSystemInfo(&out.s, &info, KYT_SYSTEM_INFO_OS), 1);
        ReadStream in(std::vector<uint8_t>(out.s.buffer, out.s.buffer + KytStream_GetPosition(&out.s)));
        KytSystemInfo read{};
        ASSERT_EQ(KytProto_ReadSystemInfo(&in.s, &read, KYT_SYSTEM_INFO_OS), 1);
        EXPECT_EQ(std::string(read.productName.text), row.product);
        // Compared with the filled record instead of uname, so this holds wherever the version
        // text was cut.
        EXPECT_EQ(std::string(read.kernelVersion.text), std::string(info.kernelVersion.text));
    }
}

TEST_F(LocalSystemInfoTest, MissingFileStillDescribesTheKernel)
{
    ASSERT_TRUE(dir.ok());
    KytSystemInfo info{};
    // An os-release file that cannot be opened is not an error: the call still returns 1 and
    // productName is still filled. A null record, tried last, is one.
    ASSERT_EQ(KytProto_GetLocalSystemInfo(&info, dir.Path("absent").c_str()), 1);
    EXPECT_EQ(info.family, KYT_SYSTEM_FAMILY_LINUX);
    EXPECT_GT(info.productName.length, 0);
    EXPECT_EQ(KytProto_GetLocalSystemInfo(nullptr, nullptr), -1);
}

} // namespace
