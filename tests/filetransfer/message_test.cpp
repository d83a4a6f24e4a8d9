// The file-transfer messages: golden bodies both ways, the short bodies that read and those that do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/filetransfer/filetransfer.h"
#include "support/log_capture.h"
#include "support/wire.h"
#include "utils/log.h"

namespace {

using kyt_test::FromHex;
using kyt_test::ToHex;

// Checks the reading, writing and tracing of file-transfer message bodies against tables of hex
// bytes. The first test writes a struct, compares the bytes or just their length, then reads them
// back and compares field by field; the second feeds cut-off bodies to the reader; the third looks
// for a trace line after a read and again after writing the same message. Msg zeroes what it is
// not given, so fields that a type does not carry still compare equal after the round trip. Reads
// use a stream laid by hand over a vector, which must outlive the message because data points into
// it.
KytFileTransferMsg Msg(uint8_t type, uint8_t flags, uint16_t id)
{
    KytFileTransferMsg m{};
    m.type = type;
    m.flags = flags;
    m.id = id;
    return m;
}

TEST(FileTransferMessageTest, WritesAndReadsGoldenBodies)
{
    // The cases only borrow these two arrays and are not passed to KytFileTransferMsg_Uninit; that
    // is called on the message read back.
    static char name[] = "report.pdf";
    static const uint8_t data[] = {0xDE, 0xAD, 0xBE};
    struct Case {
        KytFileTransferMsg msg;
        const char* hex;
    };
    std::vector<Case> cases;
    KytFileTransferMsg capset = Msg(0, 0, 0);
    // Numbers go out with the low byte first: 8192 is 0x2000 and appears as 00200000 at offset 8.
    capset.chunkSize = 8192;
    cases.push_back({capset, "00000000"
                             "00000000"
                             "00200000"
                             "00000000"});
    KytFileTransferMsg capsetRsp = Msg(1, 0, 0);
    capsetRsp.chunkSize = 4096;
    cases.push_back({capsetRsp, "01000000"
                                "00000000"
                                "00100000"
                                "00000000"});
    KytFileTransferMsg abort = Msg(2, 0, 7);
    abort.status = 0x8082FFFF;
    cases.push_back({abort, "02000700"
                            "FFFF8280"});
    KytFileTransferMsg create = Msg(16, 0, 7);
    // A size wider than 32 bits shows that the field takes eight bytes. The name length 0A counts
    // 10 characters without the closing zero, which is sent as well, so the body is 4 + 8 + 2 + 10
    // + 1 = 25 bytes.
    create.size = 0x0102030405ull;
    create.name = name;
    cases.push_back({create, "10000700"
                             "0504030201000000"
                             "0A00"
                             "7265706F72742E70646600"});
    KytFileTransferMsg retry = create;
    retry.type = 18;
    cases.push_back({retry, "12000700"
                            "0504030201000000"
                            "0A00"
                            "7265706F72742E70646600"});
    // The only case with flags set: 0x80 lands in the second byte, between the type and the id.
    KytFileTransferMsg declined = Msg(17, 0x80, 7);
    declined.status = 0x80820001;
    cases.push_back({declined, "11800700"
                               "01008280"});
    // With no hex given, only the length and the round trip are checked. These types still write
    // their zero status, so the body is 8 bytes.
    for (uint8_t type : {19, 21, 23, 25, 27})
        cases.push_back({Msg(type, 0, 0x1234), nullptr});
    for (uint8_t type : {20, 22, 24, 26})
        cases.push_back({Msg(type, 0, 0x0102), nullptr});
    KytFileTransferMsg chunk = Msg(32, 0, 9);
    chunk.dataSize = 3;
    chunk.data = data;
    cases.push_back({chunk, "20000900"
                            "03000000"
                            "DEADBE"});

    for (const Case& c : cases) {
        SCOPED_TRACE(KytFileTransferMsg_GetTypeName(c.msg.type));
        KytStream s{};
        // The stream starts with 4 bytes, the size of a bare header, so longer bodies rely on the
        // writer making it grow.
        ASSERT_NE(KytStream_Init(&s, nullptr, 4, true), nullptr);
        ASSERT_EQ(KytProto_WriteFileTransferMsg(&s, &c.msg), 1);
        const size_t length = KytStream_GetPosition(&s);
        const std::string hex = ToHex(s.buffer, length);
        if (c.hex) {
            EXPECT_EQ(hex, c.hex);
        }
        // Body sizes: 16 for capsets, 8 with a status, 15 + L for requests, 8 + D for data, 4 otherwise.
        const uint8_t t = c.msg.type;
        // The order of the tests matters: type 1 is odd but has 16 bytes, so it must be caught
        // before the odd types get 8. The 25 and 11 hold only for the 10-character name and the 3
        // data bytes used above.
        const size_t expected = t <= 1 ? 16 : (t == 16 || t == 18) ? 25 : t == 32 ? 11 : (t == 2 || t % 2 == 1) ? 8 : 4;
        EXPECT_EQ(length, expected);

        // The copy lets the written stream be released before the read, so nothing read back can
        // depend on its buffer.
        std::vector<uint8_t> bytes(s.buffer, s.buffer + length);
        KytStream_Uninit(&s);
        KytStream r{};
        r.buffer = r.pointer = bytes.data();
        r.length = r.capacity = bytes.size();
        KytFileTransferMsg back{};
        ASSERT_EQ(KytProto_ReadFileTransferMsg(&r, &back), 1);
        EXPECT_EQ(back.type, c.msg.type);
        EXPECT_EQ(back.flags, c.msg.flags);
        EXPECT_EQ(back.id, c.msg.id);
        EXPECT_EQ(back.chunkSize, c.msg.chunkSize);
        EXPECT_EQ(back.status, c.msg.status);
        EXPECT_EQ(back.size, c.msg.size);
        EXPECT_EQ(back.dataSize, c.msg.dataSize);
        if (c.msg.name) {
            EXPECT_STREQ(back.name, c.msg.name);
        }
        if (c.msg.dataSize) {
            // The data is read in place.
            EXPECT_EQ(back.data, bytes.data() + 8);
        }
        KytFileTransferMsg_Uninit(&back);
    }
}

// The type byte is in hex here: 0x15, 0x17, 0x19 and 0x1B are types 21, 23, 25 and 27, whose
// status may be absent and then reads as 0. Types 17, 19 and 2 are refused without theirs. The
// longer 0x1B body shows that a status that is present is still taken.
TEST(FileTransferMessageTest, ShortBodies)
{
    struct Case {
        const char* hex;
        int result;
        uint32_t status;
    };
    const Case cases[] = {
        {"19000500", 1, 0}, // CancelRsp of 4 bytes: status 0
        {"15000500", 1, 0}, // SuspendRsp
        {"17000500", 1, 0}, // ResumeRsp
        {"1B000500", 1, 0}, // CompleteRsp
        {"1B800500"
         "FFFF8280",
         1, 0x8082FFFF},
        {"11000500", -1, 0}, // CreateRsp needs its status
        {"13000500", -1, 0}, // RetryRsp
        {"02000500", -1, 0}, // Abort
        {"000000", -1, 0},   // shorter than a header
        {"00000000"
         "00000000",
         -1, 0}, // capset without its fields
        {"10000100"
         "0100000000000000"
         "0500"
         "616263",
         -1, 0}, // name shorter than announced
        {"10000100"
         "0100000000000000",
         -1, 0}, // no name length
        {"20000100"
         "05000000"
         "0102",
         -1, 0}, // data shorter than announced
        {"20000100"
         "00000000",
         1, 0},             // empty data
        {"63000100", 1, 0}, // an unknown type is its header only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> bytes = FromHex(c.hex);
        KytStream r{};
        r.buffer = r.pointer = bytes.data();
        r.length = r.capacity = bytes.size();
        KytFileTransferMsg msg{};
        EXPECT_EQ(KytProto_ReadFileTransferMsg(&r, &msg), c.result);
        // Refused rows hold 0 in status only as filler, so it is compared for accepted bodies
        // alone.
        if (c.result == 1) {
            EXPECT_EQ(msg.status, c.status);
        }
        // This also runs after a refused read, so it has to cope with a message that is zero or
        // only partly filled.
        KytFileTransferMsg_Uninit(&msg);
    }
}

TEST(FileTransferMessageTest, TracesEveryMessageButData)
{
    struct Case {
        const char* hex;
        const char* line; // null: not traced
    };
    // The 0x1B body carries no status, so the trace shows the 0 that the reader fills in.
    const Case cases[] = {
        {"00000000"
         "00000000"
         "00100000"
         "00000000",
         "<< FileTransferCapsetReq: capabilities: 0x00000000 chunkSize: 4096"},
        {"02000700"
         "FFFF8280",
         "<< FileTransferAbort: id: 7 status: 0x8082FFFF"},
        {"10000700"
         "0400000000000000"
         "0500"
         "612E74787400",
         "<< FileTransferCreateReq: id: 7 size: 4 name: a.txt"},
        {"11000700"
         "00000000",
         "<< FileTransferCreateRsp: id: 7 status: 0x0000"},
        {"18000700", "<< FileTransferCancelReq: id: 7"},
        {"1B000700", "<< FileTransferCompleteRsp: id: 7 status: 0x0000"},
        {"20000700"
         "01000000"
         "41",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        // A new capture for each case keeps lines of earlier cases out of the counts, which must
        // be exactly 1.
        kyt_test::LogCapture log;
        std::vector<uint8_t> bytes = FromHex(c.hex);
        KytStream r{};
        r.buffer = r.pointer = bytes.data();
        r.length = r.capacity = bytes.size();
        KytFileTransferMsg msg{};
        ASSERT_EQ(KytProto_ReadFileTransferMsg(&r, &msg), 1);
        if (c.line) {
            EXPECT_EQ(log.Count(KYT_LOG_DEBUG, c.line), 1);
            // Writing it back traces it as sent.
            KytStream w{};
            ASSERT_NE(KytStream_Init(&w, nullptr, 8, true), nullptr);
            EXPECT_EQ(KytProto_WriteFileTransferMsg(&w, &msg), 1);
            KytStream_Uninit(&w);
            // Skipping two characters drops the "<<", so "<< FileTransferCancelReq: id: 7" is
            // looked for as ">> FileTransferCancelReq: id: 7". The arrows keep the read and the
            // write apart in the one capture.
            EXPECT_EQ(log.Count(KYT_LOG_DEBUG, std::string(">>") + (c.line + 2)), 1);
        } else {
            EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "FileTransferData"), 0);
        }
        KytFileTransferMsg_Uninit(&msg);
    }
}

} // namespace
