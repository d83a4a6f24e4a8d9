// The exec channel's messages byte for byte: golden encodings, what the reader accepts and refuses, the credentials
// rule, and the traces, which never show command texts or output.
#include "channel/exec/exec_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

// Only the bytes up to the stream's position are turned to hex, so spare buffer space never enters
// the comparison.
std::string Encode(const KytExecMsg& m)
{
    WriteStream w;
    EXPECT_EQ(KytProto_WriteExecMsg(nullptr, &w.s, &m), 1);
    return ToHex(w.s.buffer, KytStream_GetPosition(&w.s));
}

// Fields not set here stay zero or null, so a case that leaves a body field alone expects zeros
// for it on the wire.
KytExecMsg Header(uint8_t type, uint8_t flags, uint16_t id)
{
    KytExecMsg m{};
    m.type = type;
    m.flags = flags;
    m.id = id;
    return m;
}

// Bars and spaces in the expected hex only group the fields. Numbers are little-endian: id 0x102
// appears as 0201, and status 0x80830001 as 01008380.
TEST(ExecMsgTest, GoldenEncodings)
{
    struct Case {
        const char* label;
        KytExecMsg message;
        const char* hex;
    };
    static const uint8_t abc[] = {'a', 'b', 'c'};
    std::vector<Case> cases;
    cases.push_back({"cancel request", Header(KytExecCancelReq, 0, 7), "02 00 0700"});
    KytExecMsg capset = Header(KytExecCapset, KYT_EXEC_FLAG_RESPONSE, 0);
    capset.execStyles = 1;
    cases.push_back({"capset response", capset, "00 40 0000 | 00000000 | 01000000"});
    KytExecMsg capsetRequest = Header(KytExecCapset, 0, 0);
    capsetRequest.capabilities = 3;
    capsetRequest.execStyles = 0xBB;
    cases.push_back({"capset request", capsetRequest, "00 00 0000 | 03000000 | BB000000"});
    // The flag byte combines data (0x08), first (0x01) and last (0x02), so a first chunk has 09, a
    // later one 08, an empty last one 0A and a chunk that is both first and last 0B.
    KytExecMsg first = Header(KytExecData, KYT_EXEC_FLAG_DATA | KYT_EXEC_FLAG_FIRST, 0x102);
    first.size = 3;
    first.data = abc;
    cases.push_back({"first data chunk", first, "05 09 0201 | 03000000 | 616263"});
    KytExecMsg later = first;
    later.flags = KYT_EXEC_FLAG_DATA;
    cases.push_back({"later data chunk", later, "05 08 0201 | 03000000 | 616263"});
    // With size 0 no data pointer is needed, but the four size bytes are still written.
    KytExecMsg last = Header(KytExecData, KYT_EXEC_FLAG_DATA | KYT_EXEC_FLAG_LAST, 0x102);
    cases.push_back({"empty last chunk", last, "05 0A 0201 | 00000000"});
    KytExecMsg only = Header(KytExecData, 0x0B, 1);
    cases.push_back({"first and last", only, "05 0B 0100 | 00000000"});
    KytExecMsg result = Header(KytExecResult, KYT_EXEC_FLAG_FAILURE, 3);
    result.status = 0x80830001;
    cases.push_back({"failed result", result, "04 80 0300 | 01008380"});
    KytExecMsg abort = Header(KytExecAbort, 0, 3);
    abort.status = 0x8083FFFF;
    cases.push_back({"abort", abort, "01 00 0300 | FFFF8380"});
    KytExecMsg negotiated = Header(KytExecNegotiateResult, 0, 0);
    cases.push_back({"negotiate result", negotiated, "07 00 0000 | 0000 | 00000000"});
    uint8_t token[] = {0xAA, 0xBB};
    KytExecMsg tokenMsg = Header(KytExecNegotiateToken, 0, 0);
    tokenMsg.tokenLength = 2;
    tokenMsg.token = token;
    cases.push_back({"negotiate token", tokenMsg, "06 00 0000 | 00 00 0200 | AABB"});
    char dir[] = "dir";
    uint8_t blob[] = {1, 2};
    // The command's length 3 does not count the NUL written after the text. The credentials are
    // raw bytes: a two-byte length, then the blob with no terminator.
    KytExecMsg cmd = Header(KytExecCmd, 0, 5);
    cmd.execFlags = 1;
    cmd.command = {3, dir};
    cmd.credentials = {2, blob};
    cases.push_back({"cmd", cmd, "11 00 0500 | 01000000 | 03 64697200 | 0200 0102"});
    // This type leaves the credentials block out altogether, without even a zero length.
    KytExecMsg run = Header(KytExecRun, 0, 5);
    run.command = {3, dir};
    cases.push_back({"run has no credentials", run, "10 00 0500 | 00000000 | 03 64697200"});
    char sh[] = "sh";
    KytExecMsg shell = Header(KytExecShell, 0, 6);
    shell.command = {3, dir};
    shell.shell = {2, sh};
    cases.push_back({"shell", shell, "13 00 0600 | 00000000 | 03 64697200 | 0200 736800"});
    char file[] = "a.exe";
    // An empty text still takes three bytes, a zero length and its NUL. The closing 0000 is the
    // length of the absent credentials, so this type keeps the block even when it is empty.
    KytExecMsg process = Header(KytExecProcess, 0, 8);
    process.filename = {5, file};
    cases.push_back({"process with empty parameters and directory", process,
                     "12 00 0800 | 00000000 | 0500 612E65786500 | 0000 00 | 0000 00 | 0000"});
    // For a type without a known body the writer still succeeds and puts out just the four header
    // bytes, with the flags unchanged.
    cases.push_back({"undefined type", Header(9, 0x55, 1), "09 55 0100"});
    for (const Case& c : cases)
        EXPECT_EQ(Encode(c.message), Canonical(c.hex)) << c.label;
}

// The credentials field is the last argument given to the reader: when true, a request type that
// carries credentials must contain that block. The result is 1 for accepted and -1 for refused.
struct ReadCase {
    const char* label;
    const char* hex;
    bool credentials;
    int result;
};

// A body shorter than its lengths claim is refused, while surplus bytes after a complete body and
// unknown types are accepted. The same command bytes without credentials pass or fail by the rule
// alone, but a missing text, such as the process directory, fails even with the rule off.
TEST(ExecMsgTest, ReaderAcceptsAndRefuses)
{
    const std::vector<ReadCase> cases = {
        {"capset with 7 body bytes", "00 00 0000 | 01000000 | 000000", true, -1},
        {"capset with extra bytes", "00 40 0000 | 01000000 | 01000000 | FFFF", true, 1},
        {"short header", "02 00 07", true, -1},
        {"cancel request of 4 bytes", "02 00 0700", true, 1},
        {"result without status", "04 00 0100 | 0100", true, -1},
        {"data past the end", "05 08 0100 | 05000000 | 0102", true, -1},
        {"data of size 0", "05 0A 0100 | 00000000", true, 1},
        {"token past the end", "06 00 0000 | 00 00 0300 | 0102", true, -1},
        {"negotiate result short", "07 00 0000 | 0000 | 0000", true, -1},
        {"cmd without credentials, rule not met", "11 00 0100 | 00000000 | 03 64697200", false, 1},
        {"cmd without credentials, rule met", "11 00 0100 | 00000000 | 03 64697200", true, -1},
        {"cmd with credentials", "11 00 0100 | 00000000 | 03 64697200 | 0100 AA", true, 1},
        {"command past the end", "10 00 0100 | 00000000 | 05 6469", true, -1},
        {"request without flags", "17 00 0100 | 0000", true, -1},
        {"shell without its shell", "13 00 0100 | 00000000 | 01 7800", true, -1},
        {"process missing directory", "12 00 0100 | 00000000 | 0000 00 | 0000 00", false, -1},
        {"undefined type 9", "09 00 0100 | FFFFFF", true, 1},
        {"type above 23", "18 00 0100", true, 1},
    };
    for (const ReadCase& c : cases) {
        ReadStream r(FromHex(c.hex));
        KytExecMsg m{};
        EXPECT_EQ(KytProto_ReadExecMsgEx(&r.s, &m, c.credentials), c.result) << c.label;
        // Freed after refused reads too, since a read can fail after some texts have already been
        // stored in the record.
        KytExecMsg_Free(&m);
    }
}

TEST(ExecMsgTest, ReadFieldsAndTerminators)
{
    // The byte after each text is not a NUL on the wire; the record's texts still end at their lengths.
    ReadStream r(FromHex("12 00 0900 | 01000000 | 0200 6162FF | 0100 70FF | 0000 00 | 0300 010203"));
    // This record is reused for all three reads below, which is why the first message's texts are
    // freed before the next read.
    KytExecMsg m{};
    ASSERT_EQ(KytProto_ReadExecMsgEx(&r.s, &m, true), 1);
    EXPECT_EQ(m.type, KytExecProcess);
    EXPECT_EQ(m.id, 9);
    EXPECT_EQ(m.execFlags, 1u);
    EXPECT_STREQ(m.filename.text, "ab");
    EXPECT_STREQ(m.parameters.text, "p");
    EXPECT_EQ(m.directory.length, 0);
    ASSERT_EQ(m.credentials.length, 3);
    EXPECT_EQ(ToHex(m.credentials.data, 3), "010203");
    KytExecMsg_Free(&m);
    EXPECT_EQ(m.filename.text, nullptr);

    // A token of length 0 is valid and leaves a null pointer, so callers must go by the length.
    ReadStream token(FromHex("06 00 0000 | 00 00 0000"));
    ASSERT_EQ(KytProto_ReadExecMsgEx(&token.s, &m, true), 1);
    EXPECT_EQ(m.tokenLength, 0);
    EXPECT_EQ(m.token, nullptr);

    ReadStream data(FromHex("05 09 0400 | 02000000 | 4142 | 99"));
    ASSERT_EQ(KytProto_ReadExecMsgEx(&data.s, &m, true), 1);
    EXPECT_EQ(m.size, 2u);
    // The 8 is the four header bytes plus the four size bytes. The pointer is borrowed, so it
    // holds only as long as the stream's buffer, and the trailing 99 is not counted in the size.
    EXPECT_EQ(m.data, data.s.buffer + 8); // points into the received bytes
}

TEST(ExecMsgTest, RoundTripOfEveryRequest)
{
    char command[] = "echo hi";
    uint8_t blob[] = {9, 8, 7};
    // The request types are consecutive, 0x10 to 0x17, so the loop covers all eight.
    for (uint8_t type = KytExecRun; type <= KytExecSondr; ++type) {
        KytExecMsg m = Header(type, 0, 0xBEEF);
        m.execFlags = 0x40;
        // Each type writes only the texts that belong to it, so filling them all lets one record
        // serve every type. They point at local arrays, so only the record that was read back is
        // freed.
        m.command = {7, command};
        m.filename = {7, command};
        m.shell = {7, command};
        m.credentials = {3, blob};
        WriteStream w;
        ASSERT_EQ(KytProto_WriteExecMsg(nullptr, &w.s, &m), 1);
        ReadStream r(std::vector<uint8_t>(w.s.buffer, w.s.buffer + KytStream_GetPosition(&w.s)));
        KytExecMsg back{};
        ASSERT_EQ(KytProto_ReadExecMsgEx(&r.s, &back, true), 1) << int(type);
        EXPECT_EQ(back.id, 0xBEEF);
        EXPECT_EQ(back.execFlags, 0x40u);
        // Nothing left over shows that the reader consumed exactly what the writer produced for
        // this type.
        EXPECT_EQ(KytStream_GetRemainingLength(&r.s), 0u) << int(type);
        // Only these four types carry the blob. For the others it is dropped on writing, and the
        // reader accepts its absence even with the rule on.
        const bool takes =
            type == KytExecCmd || type == KytExecProcess || type == KytExecBatch || type == KytExecPowerShell;
        EXPECT_EQ(back.credentials.length, takes ? 3 : 0) << int(type);
        EXPECT_EQ(KytExec_StyleOfType(type) != 0, true);
        // Type to style and back must give the same type, so no two requests may share a style.
        EXPECT_EQ(KytExec_TypeOfStyle(KytExec_StyleOfType(type)), type);
        KytExecMsg_Free(&back);
    }
}

// Commands may carry passwords and output anything: the traces show style, id and lengths only.
TEST(ExecMsgTest, TracesNeverShowCommandsOrOutput)
{
    // The capture has to exist before the first trace, because the checks below read the records
    // it collected.
    kyt_test::LogCapture log;
    char secret[] = "net user admin Sup3rS3cret";
    char shell[] = "bash";
    static const uint8_t output[] = {'t', 'o', 'p', 's', 'e', 'c', 'r', 'e', 't'};
    for (uint8_t type = KytExecRun; type <= KytExecSondr; ++type) {
        KytExecMsg m = Header(type, 0, 42);
        // The types take their text from different fields, so the secret is put in each field that
        // could be printed.
        m.command = {static_cast<uint32_t>(strlen(secret)), secret};
        m.filename = {static_cast<uint16_t>(strlen(secret)), secret};
        m.parameters = {static_cast<uint16_t>(strlen(secret)), secret};
        m.shell = {4, shell};
        KytProto_TraceExecMsg(&m, false);
    }
    KytExecMsg data = Header(KytExecData, 0x09, 42);
    data.size = sizeof(output);
    data.data = output;
    KytProto_TraceExecMsg(&data, true);
    int traced = 0;
    for (const auto& record : log.Records()) {
        EXPECT_EQ(record.text.find("Sup3rS3cret"), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find("topsecret"), std::string::npos) << record.text;
        // 746F70 is the hex of "top", the first three bytes of the output.
        EXPECT_EQ(record.text.find("746F70"), std::string::npos) << record.text; // no hex dump either
        if (record.text.find("id: 42") != std::string::npos)
            ++traced;
    }
    // Eight requests and one data chunk each leave one record with the id. Without this count,
    // traces that printed nothing would pass the searches above.
    EXPECT_EQ(traced, 9);
    // The 26 is the length of the secret command, which may be shown although its text may not.
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "KytExecCmd: id: 42 style: 0x02 execFlags: 0x00000000 command length: 26"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "<< KytExecData: id: 42 size: 9"), 1);
}

} // namespace
