// The exec service's records in CBOR: the exact bytes of requests and replies, and what the reply decoder accepts
// and refuses.
#include "channel/exec/exec_service_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wire.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ToHex;

std::string Hex(const std::vector<uint8_t>& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

// A failed encoding is recorded by EXPECT_TRUE and the function still returns whatever was
// written, so the caller's comparison shows how far it got.
std::string EncodeRequest(const ExecServiceRequest& r)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(ExecServiceRequest_Encode(r, &out));
    return Hex(out);
}

std::string EncodeReply(const ExecServiceReply& r)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(ExecServiceReply_Encode(r, &out));
    return Hex(out);
}

// The id is stored for kinds that carry none as well; the encoder picks the fields by kind, so
// Terminate ignores it.
ExecServiceRequest Request(ExecServiceKind kind, uint16_t id = 0)
{
    ExecServiceRequest r;
    r.kind = kind;
    r.id = id;
    return r;
}

// Gives the bytes of the text without a CBOR head. The caller writes the head itself as 0x60 plus
// the length, so the 7 letters of AddTask are preceded by 67.
std::string TextHex(const std::string& s)
{
    return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Fixes the wire form of requests. A kind without content is a bare text string, a kind with
// content is a map of one pair from name to content, and two values are wrapped in an array.
TEST(ExecServiceMsgTest, RequestVectors)
{
    struct Case {
        const char* label;
        ExecServiceRequest request;
        std::string hex;
    };
    std::vector<Case> cases;
    cases.push_back({"Terminate", Request(ExecServiceKind::Terminate), "69 5465726D696E617465"});
    // 300 is 0x012C and needs the two-byte head 19. The 6B after the space is the last letter of
    // StartTask, not a head of its own.
    cases.push_back({"StartTask 300", Request(ExecServiceKind::StartTask, 300), "A1 69 5374617274546173 6B 19 012C"});
    ExecServiceRequest read = Request(ExecServiceKind::ReadOutput, 2);
    // Two values follow the name, so they go into an array of two (82): the id 2, then 4096 as 19
    // 1000.
    read.maxBytes = 4096;
    cases.push_back({"ReadOutput", read, "A1 6A 526561644F7574707574 82 02 19 1000"});
    ExecServiceRequest write = Request(ExecServiceKind::WriteTempFile, 1);
    // Data is written as an array of integers, not as a CBOR byte string. 83 opens three elements,
    // and 'a' is 0x61, above 23, so it takes two bytes: 18 61.
    write.data = {'a', 'b', 'c'};
    cases.push_back({"WriteTempFile abc", write, "A1 6D 577269746554656D7046696C65 82 01 83 1861 1862 1863"});
    // Empty data still gives an array, 80, and not null or a missing element.
    ExecServiceRequest empty = Request(ExecServiceKind::WriteTempFile, 1);
    cases.push_back({"WriteTempFile empty", empty, "A1 6D 577269746554656D7046696C65 82 01 80"});
    ExecServiceRequest token = Request(ExecServiceKind::NegotiateSrd);
    token.srd.token = {1, 2};
    cases.push_back({"NegotiateSrd Token", token, "A1 6C 4E65676F7469617465537264 A1 65 546F6B656E 82 01 02"});
    // The negotiation kind is left at its default, which therefore has to be Token; its empty
    // token becomes 80.
    ExecServiceRequest emptyToken = Request(ExecServiceKind::NegotiateSrd);
    cases.push_back({"NegotiateSrd empty Token", emptyToken, "A1 6C 4E65676F7469617465537264 A1 65 546F6B656E 80"});
    ExecServiceRequest done = Request(ExecServiceKind::NegotiateSrd);
    done.srd.kind = SrdNegotiationMessage::Done;
    cases.push_back({"NegotiateSrd Done", done, "A1 6C 4E65676F7469617465537264 64 446F6E65"});
    // The ids sit on both sides of the points where the integer head grows: 23 fits in the head
    // byte itself (17), 24 and 255 take one more byte, and 256 takes two.
    cases.push_back({"id 23", Request(ExecServiceKind::AbortTask, 23), "A1 69 41626F72745461736B 17"});
    cases.push_back({"id 24", Request(ExecServiceKind::AbortTask, 24), "A1 69 41626F72745461736B 1818"});
    cases.push_back({"id 255", Request(ExecServiceKind::AbortTask, 255), "A1 69 41626F72745461736B 18FF"});
    cases.push_back({"id 256", Request(ExecServiceKind::AbortTask, 256), "A1 69 41626F72745461736B 190100"});
    ExecServiceRequest big = Request(ExecServiceKind::ReadOutput, 0);
    // One more than 16 bits can hold, so the four-byte head 1A is needed; the byte limit is wider
    // than an id.
    big.maxBytes = 65536;
    cases.push_back({"65536 bytes", big, "A1 6A 526561644F7574707574 82 00 1A00010000"});
    ExecServiceRequest bytes = Request(ExecServiceKind::WriteTempFile, 0);
    // The array elements follow the same shortest-head rule: 0x17 is 23 and stays one byte, while
    // 0x18 is 24 and becomes 18 18.
    bytes.data = {0x17, 0x18};
    cases.push_back({"bytes 0x17 and 0x18", bytes, "A1 6D 577269746554656D7046696C65 82 00 82 17 1818"});
    ExecServiceRequest temp = Request(ExecServiceKind::CreateTempFile);
    temp.extension = "ps1";
    cases.push_back({"CreateTempFile", temp, "A1 6E 43726561746554656D7046696C65 63 707331"});

    // The task is a map of six fields (A6) in a fixed order. Unset optional fields are written as
    // F6 (null) and not left out, so the count stays six. The heads come from the key lengths, for
    // instance 71 for the 17 letters of working_directory.
    ExecServiceRequest add = Request(ExecServiceKind::AddTask);
    add.task.exec_style = 2;
    add.task.cli_args = "dir";
    const std::string addHex = "A1 67" + TextHex("AddTask") + " A6 6A" + TextHex("exec_style") + " 02 6A" +
                               TextHex("executable") + " F6 68" + TextHex("cli_args") + " 63" + TextHex("dir") + " 71" +
                               TextHex("working_directory") + " F6 6B" + TextHex("credentials") + " F6 6A" +
                               TextHex("exec_flags") + " 00";
    cases.push_back({"AddTask dir", add, addHex});
    ExecServiceRequest addCredentials = add;
    addCredentials.task.credentials = ExecTaskCredentials{};
    addCredentials.task.credentials->blob = {0x20};
    std::string withBlob = addHex;
    // Several fields are null, so the search includes the key that follows the credentials. Just
    // the three characters " F6" are replaced, which leaves the exec_flags key in place. The blob
    // byte 0x20 is 32 and is written as 18 20 inside an array of one.
    withBlob.replace(withBlob.find(" F6 6A" + TextHex("exec_flags")), 3,
                     " A1 6C" + TextHex("EncryptedSrd") + " 81 1820");
    cases.push_back({"AddTask with EncryptedSrd", addCredentials, withBlob});
    ExecServiceRequest decrypted = add;
    decrypted.task.credentials = ExecTaskCredentials{};
    decrypted.task.credentials->kind = ExecTaskCredentials::DecryptedSrd;
    decrypted.task.credentials->username = "u";
    decrypted.task.credentials->password = "p";
    std::string withPlain = addHex;
    // Starts again from the plain AddTask vector. The credentials become a map of two (A2), each
    // value a one-letter text with head 61.
    withPlain.replace(withPlain.find(" F6 6A" + TextHex("exec_flags")), 3,
                      " A1 6C" + TextHex("DecryptedSrd") + " A2 68" + TextHex("username") + " 61 75 68" +
                          TextHex("password") + " 61 70");
    cases.push_back({"AddTask with DecryptedSrd", decrypted, withPlain});
    for (const Case& c : cases)
        EXPECT_EQ(EncodeRequest(c.request), Canonical(c.hex)) << c.label;
    std::vector<uint8_t> out;
    ASSERT_TRUE(ExecServiceRequest_Encode(add, &out));
    // Counted by hand: 10 bytes up to and including A6, then 12, 12, 13, 19, 13 and 12 for the six
    // fields, which makes 91.
    EXPECT_EQ(out.size(), 91u);
}

// A reply is a map of one pair whose key is Ok or Err, around a response or an error in the same
// name-and-content form as the requests.
TEST(ExecServiceMsgTest, ReplyVectorsEncodeAndDecode)
{
    struct Case {
        const char* label;
        ExecServiceReply reply;
        const char* hex;
    };
    std::vector<Case> cases;
    ExecServiceReply start;
    start.response.kind = ExecServiceKind::StartTask;
    cases.push_back({"Ok StartTask", start, "A1 62 4F6B 69 53746172745461736B"});
    ExecServiceReply add;
    add.response.kind = ExecServiceKind::AddTask;
    add.response.id = 1;
    cases.push_back({"Ok AddTask 1", add, "A1 62 4F6B A1 67 4164645461736B 01"});
    // The kinds nest: Ok holds ReadOutput, which holds Finished with its number. The 00 at the end
    // is the default value, as the test sets none.
    ExecServiceReply finished;
    finished.response.kind = ExecServiceKind::ReadOutput;
    finished.response.output.kind = TaskOutput::Finished;
    cases.push_back(
        {"Ok ReadOutput Finished 0", finished, "A1 62 4F6B A1 6A 526561644F7574707574 A1 68 46696E6973686564 00"});
    ExecServiceReply failed;
    // With ok false the encoder writes the error and leaves the response aside. The manager's
    // error is itself a bare name inside ExecManagerFailed.
    failed.ok = false;
    failed.error.kind = ExecClientError::ExecManagerFailed;
    failed.error.manager = ExecManagerError::StartTaskFailure;
    cases.push_back({"Err ExecManagerFailed StartTaskFailure", failed,
                     "A1 63 457272 A1 71 457865634D616E616765724661696C6564 70 53746172745461736B4661696C757265"});
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeReply(c.reply), Canonical(c.hex)) << c.label;
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        ExecServiceReply back;
        ASSERT_TRUE(ExecServiceReply_Decode(bytes.data(), bytes.size(), &back)) << c.label;
        // Encoding the decoded record again compares it without going through its fields; a value
        // lost in decoding would change the bytes.
        EXPECT_EQ(EncodeReply(back), Canonical(c.hex)) << c.label;
    }

    // Every response and error survives its own encoding.
    for (int k = 0; k < EXEC_SERVICE_KIND_COUNT; ++k) {
        // The same values are filled in for each kind, and the encoder writes those the kind uses.
        // Comparing bytes rather than records keeps the unused fields, which don't travel, out of
        // the check.
        ExecServiceReply r;
        r.response.kind = static_cast<ExecServiceKind>(k);
        // The id and the count are the largest values of 16 and 32 bits, so a field cut short on
        // the way would show.
        r.response.id = 65535;
        r.response.count = 4294967295u;
        r.response.started = true;
        r.response.path = "C:\\Users\\Public\\t.ps1";
        r.response.srd.token = {0, 255};
        // 1 takes one byte on the wire, while 24 and 200 take two.
        r.response.output.data = {1, 24, 200};
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ExecServiceReply_Encode(r, &bytes));
        ExecServiceReply back;
        ASSERT_TRUE(ExecServiceReply_Decode(bytes.data(), bytes.size(), &back)) << k;
        std::vector<uint8_t> again;
        ASSERT_TRUE(ExecServiceReply_Encode(back, &again));
        EXPECT_EQ(Hex(again), Hex(bytes)) << k;
    }
    for (int k = 0; k < EXEC_CLIENT_ERROR_COUNT; ++k) {
        ExecServiceReply r;
        r.ok = false;
        r.error.kind = static_cast<ExecClientError::Kind>(k);
        r.error.transport = "sending";
        r.error.manager = ExecManagerError::UnableToFindBinary;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ExecServiceReply_Encode(r, &bytes));
        ExecServiceReply back;
        ASSERT_TRUE(ExecServiceReply_Decode(bytes.data(), bytes.size(), &back)) << k;
        EXPECT_FALSE(back.ok);
        // Errors are compared by their display text, which also covers the transport text or
        // manager error for the kinds that show it.
        EXPECT_EQ(ExecClientError_Display(back.error), ExecClientError_Display(r.error));
    }
}

// One input for the reply decoder and whether it has to be taken; the label names the case when
// the check fails.
struct DecodeCase {
    const char* label;
    std::string hex;
    bool accepted;
};

// The opening of a successful reply: a map of one pair with the key "Ok". Cases append the value.
const std::string OK = "A1 62 4F6B ";
// These names include their text head (69 is a text of nine bytes), so they can stand alone as a
// bare name or serve as the key of a map.
const std::string START = "69 53746172745461736B";
const std::string ADD = "67 4164645461736B";
const std::string READ = "6A 526561644F7574707574";

// The decoder takes more forms than the encoder writes. A kind may be given as text, as a byte
// string or as its index, and the pair may be a map or an array of two. A kind without content may
// stand bare or be paired with null or undefined, but StartTask with the content 01 is refused, as
// is a bare AddTask, which needs its id.
TEST(ExecServiceMsgTest, LenientDecoderForms)
{
    // Ranges are judged by value, not by the width of the head: 1A 00000001 is a good AddTask id,
    // 19 FFFF (65535) is the largest, and 1A 00010000 is refused. Finished goes up to 32 bits and
    // a Stdout element up to 255, so 190100 (256) fails. Stdout has to be an array of integers,
    // although names and paths may come as byte strings. Index 11 is taken and 12 is not.
    const std::vector<DecodeCase> cases = {
        {"bare name", OK + START, true},
        {"map with null", OK + "A1 " + START + " F6", true},
        {"map with undefined", OK + "A1 " + START + " F7", true},
        {"index in a map", OK + "A1 02 F6", true},
        {"bare index", OK + "02", true},
        {"array with null", OK + "82 " + START + " F6", true},
        {"name as byte string", OK + "49 53746172745461736B", true},
        {"reply as array", "82 62 4F6B " + START, true},
        {"reply index", "A1 00 " + START, true},
        {"indefinite text name", OK + "7F 64 53746172 65 745461736B FF", true},
        {"indefinite array pair", OK + "9F " + START + " F6 FF", true},
        {"longer heads", OK + "A1 " + ADD + " 1A 00000001", true},
        {"AddTask 65535", OK + "A1 " + ADD + " 19 FFFF", true},
        {"Finished 4294967295", OK + "A1 " + READ + " A1 68 46696E6973686564 1A FFFFFFFF", true},
        {"Stdout bytes", OK + "A1 " + READ + " A1 66 5374646F7574 83 00 17 18FF", true},
        {"Stdout indefinite array", OK + "A1 " + READ + " A1 66 5374646F7574 9F 01 02 FF", true},
        {"index 11 Terminate", OK + "A1 0B 05", true},
        {"TaskStarted false", OK + "A1 6B 5461736B53746172746564 F4", true},
        {"path as byte string", OK + "A1 6F 47657454656D7046696C654E616D65 42 633A", true},
        {"transport error text", "A1 63 457272 A1 6E 5472616E73706F72744572726F72 62 6869", true},

        {"bare AddTask needs content", OK + ADD, false},
        {"StartTask with content", OK + "A1 " + START + " 01", false},
        {"unknown name", OK + "A1 63 466F6F 01", false},
        {"index 12", OK + "A1 0C 01", false},
        {"bare index 12", OK + "0C", false},
        {"AddTask 65536", OK + "A1 " + ADD + " 1A 00010000", false},
        {"negative id", OK + "A1 " + ADD + " 20", false},
        {"Finished above 32 bits", OK + "A1 " + READ + " A1 68 46696E6973686564 1B 0000000100000000", false},
        {"Stdout byte string", OK + "A1 " + READ + " A1 66 5374646F7574 43 010203", false},
        {"Stdout element 256", OK + "A1 " + READ + " A1 66 5374646F7574 81 190100", false},
        {"boolean as integer", OK + "A1 6B 5461736B53746172746564 01", false},
        {"one extra byte", OK + START + " 00", false},
        {"map head other than A1", OK + "B8 01 " + START + " F6", false},
        {"indefinite map", OK + "BF " + START + " F6 FF", false},
        {"map of two", "A2 62 4F6B " + START + " 62 4F6B " + START, false},
        {"array of three", OK + "83 " + START + " F6 F6", false},
        {"invalid UTF-8 path", OK + "A1 6F 47657454656D7046696C654E616D65 62 C328", false},
        {"tagged value", OK + "C0 " + START, false},
        {"truncated", OK + "A1 " + ADD, false},
        {"empty", "", false},
        {"float", OK + "A1 " + ADD + " F9 3C00", false},
        {"reserved head", OK + "A1 " + ADD + " 1C", false},
        {"mixed chunks", OK + "7F 44 53746172 65 745461736B FF", false},
    };
    // The structure is strict in places. A map must open with the byte A1: B8 01 also means one
    // pair but is refused, and so is the indefinite BF, while arrays and texts may be indefinite.
    // The chunks of an indefinite text must be texts themselves, so 7F followed by the byte chunk
    // 44 fails. One byte left over after the reply is an error too.
    for (const DecodeCase& c : cases) {
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        ExecServiceReply reply;
        // For the empty case data() may be null with a size of 0, so the decoder has to check the
        // size before it reads.
        EXPECT_EQ(ExecServiceReply_Decode(bytes.data(), bytes.size(), &reply), c.accepted) << c.label;
    }
    // The four forms of Ok holding StartTask decode to the same record.
    for (const std::string& form :
         {OK + START, OK + "A1 " + START + " F6", OK + "A1 02 F6", OK + "82 " + START + " F6"}) {
        const std::vector<uint8_t> bytes = FromHex(form);
        ExecServiceReply reply;
        // A fresh reply starts out as ok, so it is set to false first; the check below then proves
        // that the decoder wrote it.
        reply.ok = false;
        ASSERT_TRUE(ExecServiceReply_Decode(bytes.data(), bytes.size(), &reply)) << form;
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.response.kind, ExecServiceKind::StartTask);
    }
}

TEST(ExecServiceMsgTest, DeepNestingIsRefused)
{
    // [[[...["Ok", ...]...]]] nested past 128 levels.
    std::vector<uint8_t> deep(200, 0x81);
    // Closes the innermost of the 200 arrays, so the input is complete CBOR and not merely cut
    // short.
    deep.push_back(0x00);
    ExecServiceReply reply;
    EXPECT_FALSE(ExecServiceReply_Decode(deep.data(), deep.size(), &reply));
    // Here the nesting is in map keys, since the item after an A1 head is the key. A decoder that
    // recursed without a limit could run out of stack on 100000 levels.
    std::vector<uint8_t> wide(100000, 0xA1);
    EXPECT_FALSE(ExecServiceReply_Decode(wide.data(), wide.size(), &reply));
}

// The texts are compared word for word, so a change of wording has to be made here as well.
TEST(ExecServiceMsgTest, DisplayTexts)
{
    ExecClientError e;
    e.kind = ExecClientError::ExecManagerFailed;
    e.manager = ExecManagerError::NotSupportedAuth;
    EXPECT_EQ(ExecClientError_Display(e), "Execution manager failed: Auth method is not supported");
    // The manager error set above stays in the record; the text follows kind and no longer shows
    // it.
    e.kind = ExecClientError::TransportError;
    e.transport = "receiving";
    EXPECT_EQ(ExecClientError_Display(e), "Transport level error: receiving");
    struct Case {
        ExecClientError::Kind kind;
        const char* text;
    };
    for (const Case& c : {Case{ExecClientError::NotSupported, "Functionality is not supported in exec service"},
                          Case{ExecClientError::UnexpectedResponse, "Client encountered unexpected response"},
                          Case{ExecClientError::SrdNegotiationFailed, "Srd negotiation failed"},
                          Case{ExecClientError::InvalidSrdBlob, "Provided srd credentials blob is invalid"}}) {
        // The transport text and manager error are still filled in from before, so these fixed
        // texts also show that the other kinds ignore them.
        e.kind = c.kind;
        EXPECT_EQ(ExecClientError_Display(e), c.text);
    }
    // This function gives a C string, so EXPECT_STREQ is needed; EXPECT_EQ would compare the two
    // addresses.
    EXPECT_STREQ(ExecManagerError_Display(ExecManagerError::TerminateTasksFailed), "Failed to terminate tasks");
    EXPECT_STREQ(ExecManagerError_Display(ExecManagerError::UnableToWriteTempFile),
                 "Failed to write data to the temp file");
    EXPECT_STREQ(ExecManagerError_Display(ExecManagerError::UnableToFindBinary), "Can't find executable binary");
}

} // namespace
