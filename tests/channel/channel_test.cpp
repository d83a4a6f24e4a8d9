/*
 * Checks the channel message frames byte for byte against hex dumps, and the lookup tables that
 * turn channel names, ids and states into each other. The frame tests write through a KytStream
 * and read back from a separate buffer built from the expected hex, so a mistake shared by writer
 * and reader does not cancel out. The table tests compare fixed lists of names, ids and entry
 * points, including near misses that must not match. The entry tables are process-wide: the test
 * that takes them away has to install them again before it ends.
 */
#include "channel/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/chat/chat.h"
#include "channel/clipboard/clipboard.h"
#include "channel/exec/exec_channel.h"
#include "channel/filetransfer/filetransfer.h"
#include "channel/local.h"
#include "channel/registry/registry.h"
#include "support/wire.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ToHex;

// One golden frame, used in both directions: the fields are the writer's input and also what the
// reader must give back from hex.
struct FrameCase {
    const char* label;
    bool request;
    uint32_t id;
    uint32_t type; // request
    int32_t value; // request: parameter; response: status
    std::string payload;
    const char* hex;
};

// Numbers are little-endian 32-bit words and the first one counts the whole frame. An empty
// request is 0x18 = 24 bytes, so 4 payload bytes make 0x1C = 28; an empty response is 0x10 = 16,
// so one payload byte makes 0x11 = 17. Payloads with zero bytes are built with an explicit length,
// since a plain literal would end at the first NUL.
const FrameCase FRAMES[] = {
    {"empty request", true, 3, KYT_CHANNEL_IRP_SEND, 10000, "",
     "18000000 01000000 03000000 01000000 00000000 10270000"},
    {"access response request", true, 7, KYT_LOCAL_IRP_ACCESS_RESPONSE, -1, std::string("\x02\x00\x00\x00", 4),
     "1C000000 01000000 07000000 02000100 00000000 FFFFFFFF 02000000"},
    {"empty response", false, 9, 0, -1, "", "10000000 02000000 09000000 FFFFFFFF"},
    {"access query answer", false, 0x12345678, 0, 1, std::string("\x01", 1), "11000000 02000000 78563412 01000000 01"},
};

TEST(ChannelFrameTest, WritesAndReadsGoldenFrames)
{
    for (const FrameCase& c : FRAMES) {
        SCOPED_TRACE(c.label);
        kyt_test::WriteStream out;
        const int written = c.request ? KytChannelMsg_WriteRequest(&out.s, c.id, c.type, c.value, c.payload.data(),
                                                                   static_cast<uint32_t>(c.payload.size()))
                                      : KytChannelMsg_WriteResponse(&out.s, c.id, c.value, c.payload.data(),
                                                                    static_cast<uint32_t>(c.payload.size()));
        ASSERT_EQ(written, 1);
        EXPECT_EQ(out.Written(), Canonical(c.hex));
        EXPECT_EQ(out.s.length, FromHex(c.hex).size());

        kyt_test::ReadStream in(FromHex(c.hex));
        KytChannelMsg header{};
        ASSERT_EQ(KytChannelMsg_Read(in.bytes.data(), in.bytes.size(), &header), 1);
        EXPECT_EQ(header.kind, c.request ? KYT_CHANNEL_MSG_REQUEST : KYT_CHANNEL_MSG_RESPONSE);
        EXPECT_EQ(header.id, c.id);
        EXPECT_EQ(header.size, in.bytes.size());
        // Type and parameter belong to requests and status to responses, so the fields of the
        // other kind are not compared.
        if (c.request) {
            EXPECT_EQ(header.type, c.type);
            EXPECT_EQ(header.parameter, c.value);
        } else {
            EXPECT_EQ(header.status, c.value);
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.payload), header.payloadLength), c.payload);
    }
}

TEST(ChannelFrameTest, PrologueAndEpilogueFrameWhatIsBetween)
{
    kyt_test::WriteStream out;
    ASSERT_EQ(KytChannelMsg_Prologue(&out.s, KYT_CHANNEL_MSG_RESPONSE, 5), 1);
    // Room for the INT32 and the UINT16 below, 4 + 2 bytes, is asked for before either is written.
    ASSERT_TRUE(KytStream_CheckSafeWrite(&out.s, 6));
    KytStream_Write_INT32(&out.s, 1);
    KytStream_Write_UINT16(&out.s, 0xBEEF);
    ASSERT_EQ(KytChannelMsg_Epilogue(&out.s), 1);
    // Size 0x12 = 18: 12 bytes of common header (size, kind, id) plus the 6 written in between. It
    // is known only once the body is complete, and the position must still end at 18, behind the
    // body, for whatever is written next.
    EXPECT_EQ(out.Written(), Canonical("12000000 02000000 05000000 01000000 EFBE"));
    EXPECT_EQ(KytStream_GetPosition(&out.s), 18u);
}

// What a receiver ignores. Every message is an exact heap copy, so a read past its end is caught.
TEST(ChannelFrameTest, RefusesShortAndInconsistentFrames)
{
    const struct {
        const char* label;
        const char* hex;
    } cases[] = {
        {"shorter than 12 bytes", "0B000000 02000000 010000"},
        {"size beyond the message", "20000000 02000000 01000000 01000000"},
        {"size below the common header", "08000000 02000000 01000000 01000000"},
        {"request below 24 bytes", "14000000 01000000 01000000 01000000 00000000"},
        {"request size below 24 in a longer message", "10000000 01000000 01000000 01000000 00000000 00000000"},
        // A response must hold its status: 12 to 15 bytes are refused before the status is read.
        {"response of 12 bytes", "0C000000 02000000 01000000"},
        {"response of 15 bytes", "0F000000 02000000 01000000 010000"},
        {"response size 12 in a longer message", "0C000000 02000000 01000000 01000000"},
        {"unknown kind", "10000000 03000000 01000000 01000000"},
    };
    for (const auto& c : cases) {
        kyt_test::ReadStream in(FromHex(c.hex));
        KytChannelMsg header{};
        // A marker that no case contains: if it is still there after the call, the refused frame
        // left the status alone.
        header.status = 77;
        EXPECT_EQ(KytChannelMsg_Read(in.bytes.data(), in.bytes.size(), &header), 0) << c.label;
        EXPECT_EQ(header.status, 77) << c.label;
    }
    // A frame shorter than the message is read as its size says; the rest is not its payload.
    kyt_test::ReadStream in(FromHex("10000000 02000000 01000000 01000000 AABB"));
    KytChannelMsg header{};
    // The size says 0x10 = 16 while 18 bytes are given, so AABB lies outside the frame and the
    // payload length is 0.
    ASSERT_EQ(KytChannelMsg_Read(in.bytes.data(), in.bytes.size(), &header), 1);
    EXPECT_EQ(header.payloadLength, 0u);
}

TEST(ChannelTablesTest, NamesIdsAndEntries)
{
    const struct {
        uint32_t id;
        const char* name;
    } ids[] = {{1, "KytLocal"}, {2, "KytClipboard"}, {3, "KytFileTransfer"}, {4, "KytExec"}, {5, "KytChat"}};
    for (const auto& c : ids) {
        EXPECT_EQ(KytChannel_GetIdByName(c.name), c.id);
        EXPECT_STREQ(KytChannel_GetNameById(c.id), c.name);
    }
    EXPECT_EQ(KytChannel_GetIdByName("kytlocal"), 0u); // exact comparison
    EXPECT_EQ(KytChannel_GetNameById(6), nullptr);

    const struct {
        const char* name;
        KytChannelEntryFn client;
        KytChannelEntryFn server;
    } entries[] = {
        {"KytClipboard", KytClipboardClient_ChannelEntry, KytClipboardServer_ChannelEntry},
        {"KytFileTransfer", KytFileTransferClient_ChannelEntry, KytFileTransferServer_ChannelEntry},
        {"KytExec", KytExecClient_ChannelEntry, KytExecServer_ChannelEntry},
        {"KytChat", KytChatClient_ChannelEntry, KytChatServer_ChannelEntry},
        {"KytLocal", KytLocalClient_ChannelEntry, KytLocalServer_ChannelEntry},
    };
    // Client and server entries of one name differ, so a table filled with the other end's
    // function is caught.
    for (const auto& e : entries) {
        EXPECT_EQ(KytChannel_FindEntry(KytChannel_ClientEntryTable, e.name), e.client) << e.name;
        EXPECT_EQ(KytChannel_FindEntry(KytChannel_ServerEntryTable, e.name), e.server) << e.name;
    }
    EXPECT_EQ(KytChannel_FindEntry(KytChannel_ClientEntryTable, "kytclipboard"), nullptr); // exact comparison
    EXPECT_EQ(KytChannel_FindEntry(KytChannel_ClientEntryTable, "KytNothing"), nullptr);
    EXPECT_EQ(KytChannel_FindEntry(KytChannel_ClientEntryTable, ""), nullptr);
    EXPECT_EQ(KytChannel_FindEntry(KytChannel_ClientEntryTable, nullptr), nullptr);
}

// What the channel core finds is the installed tables: the build's after KytChannelRegistry_Install, none after
// they are taken away (the channel core alone names no channel).
TEST(ChannelTablesTest, InstalledTables)
{
    KytChannelRegistry_Install();
    EXPECT_EQ(KytChannel_GetEntryTable(false), KytChannel_ClientEntryTable);
    EXPECT_EQ(KytChannel_GetEntryTable(true), KytChannel_ServerEntryTable);
    EXPECT_EQ(KytChannel_FindEntry(KytChannel_GetEntryTable(true), "KytChat"), KytChatServer_ChannelEntry);

    // Null tables do not make the getter return null: it gives a table holding just the end
    // record, so a lookup can walk it without a null check.
    KytChannel_SetEntryTables(nullptr, nullptr);
    for (bool server : {false, true}) {
        ASSERT_NE(KytChannel_GetEntryTable(server), nullptr);
        EXPECT_EQ(KytChannel_GetEntryTable(server)->entry, nullptr); // the end record at once
        EXPECT_EQ(KytChannel_FindEntry(KytChannel_GetEntryTable(server), "KytClipboard"), nullptr);
    }
    KytChannelRegistry_Install(); // as every other test of this binary expects
    EXPECT_EQ(KytChannel_GetEntryTable(false), KytChannel_ClientEntryTable);
}

TEST(ChannelTablesTest, StateNamesAndReportedStates)
{
    const struct {
        int32_t state;
        const char* name;
        int32_t reported;
    } cases[] = {{0, "Initial", 0}, {1, "Open", 1},  {2, "Started", 2},        {3, "Suspended", 3}, {4, "Stopped", 4},
                 {5, "Closed", 5},  {6, "Final", 6}, {7, "InvalidChannel", 7}, {8, "Unknown", 7},   {-1, "Unknown", 7}};
    // The known states 0 to 7 are reported unchanged; a number outside them, such as 8 or -1, is
    // reported as 7, while its name stays Unknown and not InvalidChannel.
    for (const auto& c : cases) {
        EXPECT_STREQ(KytChannel_GetStateName(c.state), c.name) << c.state;
        EXPECT_EQ(KytChannel_ReportState(c.state), c.reported) << c.state;
    }
}

} // namespace
