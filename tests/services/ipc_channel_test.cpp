// The services' channel handle and message conventions: text(N) fields, the writer and reader, the error kinds,
// the error reply, URL forming and requests over a real inproc channel.
#include "services/ipc_channel.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wire.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::LogCapture;
using kyt_test::ToHex;
using namespace nng_channel;

std::string Bytes(KytNngMessage* m)
{
    return ToHex(KytNngMessage_GetData(m), KytNngMessage_GetLength(m));
}

// A message written by one call on a fresh writer.
template <typename F> KytNngMessage* Written(F write)
{
    // The caller owns the message and must free it. An ASSERT that fails inside the callable
    // leaves only the callable, so the test itself goes on with whatever was written.
    KytNngMessage* m = KytNngMessage_New();
    NngMessageWriter writer(m);
    write(writer);
    return m;
}

// A text field always takes 1 + capacity bytes: a length byte, the text, then zeros. "hello" in a
// field of 64 gives 65 bytes with 5 in front.
TEST(IpcMessage, TextFieldsRoundTrip)
{
    const std::string a63(63, 'a');
    const std::string a70(70, 'b');
    const std::string e2 = "\xc3\xa9"; // one two-byte character
    // The length byte and the text read back are listed apart from the input because writing can
    // change it. 63 letters and a two-byte character make 65 bytes, and a cut at 64 would split
    // the character, so 63 remain. The ill-formed byte ff becomes the three-byte replacement
    // character, so 3 bytes in give 5 out.
    struct Case {
        const char* name;
        std::string text;
        size_t capacity;
        size_t lengthByte;
        std::string readBack;
    } cases[] = {
        {"empty", "", 64, 0, ""},
        {"short", "hello", 64, 5, "hello"},
        {"exactly full", std::string(64, 'c'), 64, 64, std::string(64, 'c')},
        {"70 into 64", a70, 64, 64, a70.substr(0, 64)},
        // The 64th and 65th bytes form one character: cut before it rather than inside it.
        {"cut at a character", a63 + e2, 64, 63, a63},
        {"three-byte character", std::string(62, 'd') + "\xe2\x82\xac", 64, 62, std::string(62, 'd')},
        {"ill-formed input", "x\xffy", 64, 5, "x\xef\xbf\xbdy"},
        {"128", std::string(200, 'e'), 128, 128, std::string(128, 'e')},
        // A length byte counts at most 255.
        {"256 holds 255", std::string(300, 'f'), 256, 255, std::string(255, 'f')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KytNngMessage* m = Written([&](NngMessageWriter& w) { ASSERT_TRUE(w.write_text(c.text.c_str(), c.capacity)); });
        ASSERT_EQ(KytNngMessage_GetLength(m), 1 + c.capacity);
        const uint8_t* data = KytNngMessage_GetData(m);
        EXPECT_EQ(data[0], c.lengthByte);
        // The padding must be zero up to the end of the field, so that no leftover memory goes out
        // with a short text. For "hello" the check starts at byte 6.
        for (size_t i = 1 + c.lengthByte; i < 1 + c.capacity; ++i)
            ASSERT_EQ(data[i], 0) << "byte " << i;
        NngMessageReader reader(m);
        auto text = reader.read_text(c.capacity);
        ASSERT_TRUE(text);
        EXPECT_EQ(text.value(), c.readBack);
        EXPECT_TRUE(reader.finish());
        KytNngMessage_Free(m);
    }
    // Golden bytes of a short field of 64.
    KytNngMessage* m = Written([](NngMessageWriter& w) { ASSERT_TRUE(w.write_text("abc", 64)); });
    // The 3 letters and 61 zero bytes fill the 64, which pins the layout itself and not just that
    // writer and reader agree.
    EXPECT_EQ(Bytes(m), Canonical("03 616263" + std::string(61 * 2, '0')));
    KytNngMessage_Free(m);
}

// The reader is lenient about the contents of a field but strict about its size. A length byte of
// ff is held to the capacity of 4, and text that is not valid UTF-8 reads as empty with success. A
// field with fewer bytes than its capacity is an InvalidMessage, even when the length byte's own
// text is all there: "02 6869" holds both letters and still fails.
TEST(IpcMessage, TextFieldReaderEdges)
{
    const std::string zeros60(60 * 2, '0');
    struct Case {
        const char* name;
        std::string hex; // a field of 4 bytes of capacity
        size_t capacity;
        bool ok;
        std::string text;
    } cases[] = {
        {"exact", "02 6869 0000", 4, true, "hi"},
        {"length beyond the capacity reads the whole field", "ff 61626364", 4, true, "abcd"},
        {"a character cut by the length byte reads as empty", "02 61c3 a900", 4, true, ""},
        {"ill-formed bytes read as empty", "01 ff 000000", 4, true, ""},
        {"the field is shorter than its capacity", "02 6869", 4, false, ""},
        {"nothing at all", "", 4, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = FromHex(c.hex);
        NngMessageReader reader(bytes.data(), bytes.size());
        auto text = reader.read_text(c.capacity);
        ASSERT_EQ(text.ok(), c.ok);
        if (c.ok)
            EXPECT_EQ(text.value(), c.text);
        else
            EXPECT_EQ(text.error(), NngChannelError::InvalidMessage());
    }
}

// The limit counts bytes, not characters: 62 letters and a two-byte character make 64 and fit,
// while 63 and the same character make 65 and are refused. write_text would shorten that input and
// report success.
TEST(IpcMessage, SecretsAreRefusedRatherThanCut)
{
    const struct {
        std::string secret;
        bool ok;
    } cases[] = {
        {"", true},
        {std::string(64, 'p'), true},
        {std::string(65, 'p'), false},
        {std::string(63, 'p') + "\xc3\xa9", false}, // 65 bytes: a cut would change the password
        {std::string(62, 'p') + "\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret.size());
        KytNngMessage* m = KytNngMessage_New();
        NngMessageWriter writer(m);
        auto r = writer.write_secret(c.secret.c_str(), 64);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            NngMessageReader reader(m);
            // A secret is read with read_text, so both writers must keep to the same field layout.
            EXPECT_EQ(reader.read_text(64).value(), c.secret);
        } else {
            EXPECT_EQ(r.error(), NngChannelError::Value());
            // A refusal must come before the first byte is written, or the message would carry
            // part of a field.
            EXPECT_EQ(KytNngMessage_GetLength(m), 0u); // nothing written
        }
        KytNngMessage_Free(m);
    }
}

TEST(IpcMessage, WriterReaderAndToken)
{
    const std::string token(1030, 't');
    KytNngMessage* m = Written([&](NngMessageWriter& w) {
        ASSERT_TRUE(w.write_u32(7));
        ASSERT_TRUE(w.write_u8(0xAB));
        ASSERT_TRUE(w.write_u16(0x1234));
        ASSERT_TRUE(w.write_i32(-2));
        ASSERT_TRUE(w.write_u64(0x0102030405060708ull));
        ASSERT_TRUE(w.write_bytes("xy", 2));
        // The fields so far add up without padding: 4 + 1 + 2 + 4 + 8 + 2 = 21.
        EXPECT_EQ(w.position(), 21u);
        ASSERT_TRUE(w.write_token(token.c_str()));
    });
    // A token has a two-byte length in front of a fixed 1024 bytes, so the 1030 letters are cut to
    // 1024. The length appears as 00 04 in the golden bytes below, which is 0x0400 in
    // little-endian order.
    ASSERT_EQ(KytNngMessage_GetLength(m), 21u + 2 + 1024);
    EXPECT_EQ(ToHex(KytNngMessage_GetData(m), 23), Canonical("07000000 ab 3412 feffffff 0807060504030201 7879 0004"));
    NngMessageReader reader(m);
    // The argument bounds the accepted codes: 7 passes against 8 here, and 9 is refused further
    // down.
    EXPECT_EQ(reader.read_code(8).value(), 7u);
    EXPECT_EQ(reader.read_u8().value(), 0xAB);
    EXPECT_EQ(reader.read_u16().value(), 0x1234);
    EXPECT_EQ(reader.read_i32().value(), -2);
    EXPECT_EQ(reader.read_u64().value(), 0x0102030405060708ull);
    EXPECT_EQ(reader.read_bytes(2).value(), "xy");
    EXPECT_EQ(reader.read_token().value(), token.substr(0, 1024));
    EXPECT_TRUE(reader.finish());
    // The message is used up, so even a one-byte read must fail.
    EXPECT_EQ(reader.read_u8().error(), NngChannelError::InvalidMessage());
    KytNngMessage_Free(m);

    // Unknown codes and short reads; a failed read takes nothing.
    const std::vector<uint8_t> bytes = FromHex("09000000 0102");
    NngMessageReader r2(bytes.data(), bytes.size());
    // The refused code stays unread, as the 6 bytes remaining and the later read_u32 of 9 show.
    // The read_u64 in between wants 8 bytes, has 6, and takes none.
    EXPECT_EQ(r2.read_code(8).error(), NngChannelError::InvalidMessageType(9));
    EXPECT_EQ(r2.read_u64().error(), NngChannelError::InvalidMessage());
    EXPECT_EQ(r2.remaining(), 6u);
    EXPECT_EQ(r2.read_u32().value(), 9u);
    EXPECT_EQ(r2.finish().error(), NngChannelError::InvalidMessage()); // two bytes left over
}

// Pins both the number of each error kind and its exact text, so reordering the kinds or rewording
// a message fails here.
TEST(IpcMessage, ErrorKindsAndErrorReply)
{
    const struct {
        NngChannelError error;
        uint32_t value;
        const char* text;
    } cases[] = {
        {NngChannelError::Channel(), 0, "A channel error occured"},
        {NngChannelError::Timeout(), 1, "The request timed out"},
        {NngChannelError::OutOfMemory(4096), 2, "Failed to allocate memory 4096"},
        {NngChannelError::InvalidMessageType(77), 3, "Invalid message type 77"},
        {NngChannelError::InvalidMessage(), 4, "Invalid message"},
        {NngChannelError::Value(), 5, "Invalid value"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(c.error.kind()), c.value);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
    // The error reply replaces whatever was written.
    KytNngMessage* m = Written([](NngMessageWriter& w) {
        ASSERT_TRUE(w.write_u64(1));
        ASSERT_TRUE(w.write_error_reply());
    });
    // The 8 bytes of the u64 are gone and only the 4 of the error reply are left, so a handler may
    // give up halfway through writing an answer.
    EXPECT_EQ(Bytes(m), "FFFFFFFF");
    KytNngMessage_Free(m);
    // The capture must exist before error_reply runs, since the warning is logged during that
    // call.
    LogCapture log;
    KytNngMessage* reply = error_reply(NngChannelError::InvalidMessageType(9));
    EXPECT_EQ(Bytes(reply), "FFFFFFFF");
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "Invalid message type 9"), 1);
    KytNngMessage_Free(reply);
}

TEST(IpcChannel, FormatUrlAndHandle)
{
    auto url = format_url(KYT_NNG_TRANSPORT_INPROC, "drex_client_control");
    ASSERT_TRUE(url);
    EXPECT_EQ(url.value(), "inproc://drex_client_control");
    EXPECT_EQ(format_url(KYT_NNG_TRANSPORT_INPROC, std::string(600, 'n').c_str()).error(), NngChannelError::Value());
    {
        // An ipc URL needs a private runtime folder.
        kyt_test::TempDir dir("kyt_ipc");
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ASSERT_EQ(mkdir(dir.Path("drex").c_str(), 0777), 0);
        // mkdir applies the process's umask to its mode, so 0777 may come out as 0755. The chmod
        // makes the folder open to everyone whatever the umask is.
        ASSERT_EQ(chmod(dir.Path("drex").c_str(), 0777), 0);
        EXPECT_EQ(format_url(KYT_NNG_TRANSPORT_IPC, "x").error(), NngChannelError::Value());
        // Only the mode changes between the two calls, so the refusal above comes from the
        // permissions and not from the path.
        ASSERT_EQ(chmod(dir.Path("drex").c_str(), 0700), 0);
        EXPECT_EQ(format_url(KYT_NNG_TRANSPORT_IPC, "x").value(), "ipc://" + dir.Path("drex") + "/x");
        // The variable belongs to the whole process and would otherwise point later tests at a
        // folder that was only meant for this block.
        unsetenv("XDG_RUNTIME_DIR");
    }

    EXPECT_EQ(KytIpcChannel_Start(nullptr), -1);
    // A handle around no channel can be made but not started, and it still has to be freed.
    KytIpcChannel* empty = KytIpcChannel_New(nullptr, true);
    EXPECT_EQ(KytIpcChannel_Start(empty), -1);
    KytIpcChannel_Free(empty);
    KytIpcChannel_Free(nullptr);
    KytIpcChannel_Release(nullptr);

    // A dialer with nobody to dial does not start; the handle stays valid and is freed as usual.
    KytIpcChannel* handle = KytIpcChannel_New(KytNngChannel_New(KytNngSocket_Connect("inproc://kyt-ipc-nobody")), true);
    ASSERT_NE(handle->channel, nullptr);
    // A failed start does not free the handle, so the caller still owes the Free below.
    EXPECT_EQ(KytIpcChannel_Start(handle), -1);
    KytIpcChannel_Free(handle);
}

// A small server of the conventions: code 0 takes a u32 and a text(64) and answers their sum of lengths; code 1
// takes nothing and answers a u32. Anything else, short or long gets the error reply.
KytNngMessage* Serve(KytNngMessage* request, void*)
{
    NngMessageReader reader(request);
    // Accepts codes 0 and 1. A message too short to hold a code fails here as well, with
    // InvalidMessage in place of the type error.
    auto code = reader.read_code(2);
    if (!code)
        return error_reply(code.error());
    uint32_t answer = 0;
    if (code.value() == 0) {
        auto number = reader.read_u32();
        if (!number)
            return error_reply(number.error());
        auto text = reader.read_text(KYT_IPC_TEXT_64);
        if (!text)
            return error_reply(text.error());
        // The number 10 with the text "hello" gives 10 + 5 = 15, which is the 0F000000 of the
        // well-formed case.
        answer = number.value() + static_cast<uint32_t>(text.value().size());
    } else {
        answer = 42;
    }
    // Runs after the known fields are read, so code 1 followed by a stray byte gets the error
    // reply and not 42. The reply is made only afterwards, which leaves nothing to free on an
    // early return.
    if (auto done = reader.finish(); !done)
        return error_reply(done.error());
    KytNngMessage* reply = KytNngMessage_New();
    NngMessageWriter writer(reply);
    writer.write_u32(answer);
    return reply;
}

TEST(IpcChannel, MalformedRequestsGetTheErrorReply)
{
    // Gives each run of the test in one process its own endpoint name, for example under gtest's
    // repeat option.
    static std::atomic<int> counter{0};
    const std::string url = "inproc://kyt-ipc-serve-" + std::to_string(++counter);
    KytIpcChannel* server = KytIpcChannel_New(KytNngChannel_New(KytNngSocket_Listen(url.c_str())), true);
    KytIpcChannel* client = KytIpcChannel_New(KytNngChannel_New(KytNngSocket_Connect(url.c_str())), true);
    ASSERT_TRUE(server->channel && client->channel);
    // Registered before the start, so the first request already finds its handler.
    KytNngChannel_RegisterCallback(server->channel, KYT_NNG_CALLBACK_REQUEST, &Serve, nullptr);
    // The server starts first, because a client with nobody to dial does not start.
    ASSERT_EQ(KytIpcChannel_Start(server), 1);
    ASSERT_EQ(KytIpcChannel_Start(client), 1);

    // One length byte, 5 letters and 59 zeros make the full 65-byte field; the "text cut short"
    // case sends the same start without the zeros.
    const std::string text64 = "05 68656c6c6f" + std::string(59 * 2, '0');
    const struct {
        const char* name;
        std::string hex;
        std::string reply;
    } cases[] = {
        {"well-formed", "00000000 0a000000 " + text64, "0F000000"},
        {"no fields", "01000000", "2A000000"},
        {"unknown code", "09000000", "FFFFFFFF"},
        {"short code", "0100", "FFFFFFFF"},
        {"empty", "", "FFFFFFFF"},
        {"field missing", "00000000 0a000000", "FFFFFFFF"},
        {"text cut short", "00000000 0a000000 05 68656c6c6f", "FFFFFFFF"},
        {"bytes left over", "01000000 00", "FFFFFFFF"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = FromHex(c.hex);
        KytNngMessage* request = KytNngMessage_New();
        NngMessageWriter writer(request);
        ASSERT_TRUE(writer.write_bytes(bytes.data(), bytes.size()));
        // The last argument is the expected reply length. Normal answers and the error reply are
        // both 4 bytes, so the error reply passes that check and has to be told apart by its
        // contents.
        auto reply = send_request(client->channel, request, -1, 4u);
        ASSERT_TRUE(reply);
        EXPECT_EQ(Bytes(reply.value()), c.reply);
        KytNngMessage_Free(reply.value());
    }
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "Invalid message type 9"), 1);
    // Five cases fail with the plain error: short code, empty, field missing, text cut short and
    // bytes left over. The unknown code's warning matches the same text and makes six.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "Invalid message"), 6); // the type error's text contains it too

    // A reply of another length than expected fails the request.
    KytNngMessage* request = KytNngMessage_New();
    NngMessageWriter(request).write_u32(1);
    // Code 1 is answered properly with 4 bytes, so only the expectation of 8 makes this request
    // fail.
    auto wrong = send_request(client->channel, request, -1, 8u);
    EXPECT_EQ(wrong.error(), NngChannelError::InvalidMessage());
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "invalid message length"), 1);
    // A request that cannot go out fails with Channel (and is freed).
    KytNngChannel_SetInFlightRequestLimit(client->channel, 0);
    request = KytNngMessage_New();
    // The limit of 0 stays set on the client, so a request added after this one would fail too.
    // The test does not free the request, since send_request has done so.
    EXPECT_EQ(send_request(client->channel, request, -1).error(), NngChannelError::Channel());

    KytIpcChannel_Release(client);
    KytIpcChannel_Free(server);
}

// The handler returns no message, so the client gets no reply and the wait can only end through
// the time-out of 200. The result must be Timeout and not the general Channel error, which lets
// callers tell a silent service from a broken connection.
TEST(IpcChannel, RequestTimeOutIsTimeout)
{
    const std::string url = "inproc://kyt-ipc-timeout";
    KytIpcChannel* server = KytIpcChannel_New(KytNngChannel_New(KytNngSocket_Listen(url.c_str())), true);
    KytIpcChannel* client = KytIpcChannel_New(KytNngChannel_New(KytNngSocket_Connect(url.c_str())), true);
    KytNngChannel_RegisterCallback(
        server->channel, KYT_NNG_CALLBACK_REQUEST, +[](KytNngMessage*, void*) -> KytNngMessage* { return nullptr; },
        nullptr);
    ASSERT_EQ(KytIpcChannel_Start(server), 1);
    ASSERT_EQ(KytIpcChannel_Start(client), 1);
    KytNngMessage* request = KytNngMessage_New();
    NngMessageWriter(request).write_u32(1);
    EXPECT_EQ(send_request(client->channel, request, 200).error(), NngChannelError::Timeout());
    KytIpcChannel_Free(client);
    KytIpcChannel_Free(server);
}

} // namespace
