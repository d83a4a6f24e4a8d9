// Two file-transfer channels back to back (link.h), and one channel facing a scripted peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/filetransfer/filetransfer.h"
#include "link.h"
#include "support/temp_dir.h"
#include "support/wire.h"
#include "utils/file.h"

namespace {

using ft_test::End;
using ft_test::Link;
using ft_test::OfType;
using ft_test::WaitFor;

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
// platform. Words are split with the low byte first, and the inner bound cuts the last one: for
// 8193 bytes it contributes a single byte.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t v = random();
        for (size_t j = 0; j < 4 && i + j < size; ++j)
            bytes[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // ASSERT works here because the function returns void, but it leaves only this helper: the
    // calling test goes on after a failed write.
    ASSERT_TRUE(KytFile_Save(path.c_str(), bytes.data(), bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The entries of a folder, sorted.
std::vector<std::string> List(const std::string& folder)
{
    std::vector<std::string> names;
    KytFindData data{};
    // A folder that cannot be opened gives the same empty list as an empty one. The sort below
    // makes the result independent of directory order, so tests can compare whole vectors.
    KytFindHandle* find = FindFirstFileX((folder + "/*").c_str(), &data);
    if (!find)
        return names;
    do {
        if (strcmp(data.fileName, ".") != 0 && strcmp(data.fileName, "..") != 0)
            names.push_back(data.fileName);
    } while (FindNextFileX(find, &data));
    FindCloseX(find);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> Body(const KytFileTransferMsg& msg)
{
    KytStream s{};
    KytStream_Init(&s, nullptr, 16, true);
    EXPECT_EQ(KytProto_WriteFileTransferMsg(&s, &msg), 1);
    // The bytes are copied out before the stream is released. Its position after writing is the
    // length of the message.
    std::vector<uint8_t> body(s.buffer, s.buffer + KytStream_GetPosition(&s));
    KytStream_Uninit(&s);
    return body;
}

KytFileTransferMsg Parse(const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> copy = body;
    KytStream s{};
    // The stream borrows the vector's memory, so it is not passed to KytStream_Uninit.
    s.buffer = s.pointer = copy.data();
    s.length = s.capacity = copy.size();
    KytFileTransferMsg msg{};
    EXPECT_EQ(KytProto_ReadFileTransferMsg(&s, &msg), 1);
    // The message is released before it is returned, and its data pointer is cleared because the
    // bytes it could refer to end with this function. Callers read plain values such as type,
    // status and chunkSize.
    KytFileTransferMsg_Uninit(&msg);
    msg.data = nullptr;
    return msg;
}

TEST(FileTransferChannelTest, SendsFilesBothWaysByteForByte)
{
    // The sizes sit around the 8192-byte chunk: nothing, a single byte, one less, exactly one
    // chunk, one more, and 50 MiB, which takes 6400 chunks.
    const size_t sizes[] = {0, 1, 8191, 8192, 8193, 50u << 20};
    Link link;
    uint32_t seed = 1;
    for (bool fromClient : {true, false}) {
        End& from = fromClient ? link.client : link.server;
        End& to = fromClient ? link.server : link.client;
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(fromClient ? "to the sharer, " : "to the viewer, ") + std::to_string(size));
            const std::string name = "file" + std::to_string(size) + ".bin";
            const std::string source = link.dir.Path(name);
            // A new seed for each transfer gives different contents, so a file left over from the
            // other direction under the same name could not pass the comparison.
            const std::vector<uint8_t> bytes = Pattern(size, seed++);
            WriteFile(source, bytes);
            KytFileTransferSessionContext* session = nullptr;
            ASSERT_EQ(KytFileTransferChannel_Create(from.channel, &session, source.c_str()), 1);
            ASSERT_NE(session, nullptr);
            ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
            const std::string target = link.Downloads(to) + "/" + name;
            // Compared inside EXPECT_TRUE so that a mismatch does not print up to 50 MiB of bytes.
            EXPECT_TRUE(ReadFile(target) == bytes);
            EXPECT_EQ(List(link.Downloads(to)), std::vector<std::string>{name}); // no partial file left
            // The check above expects a single entry in the folder, so the file must be gone
            // before the next size is sent.
            DeleteFileX(target.c_str());
            DeleteFileX(source.c_str());
        }
    }
}

TEST(FileTransferChannelTest, AnEmptyFileIsOneEmptyChunkAndItsCompletion)
{
    Link link;
    const std::string source = link.dir.Path("empty");
    WriteFile(source, {});
    KytFileTransferSessionContext* session = nullptr;
    ASSERT_EQ(KytFileTransferChannel_Create(link.client.channel, &session, source.c_str()), 1);
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    const auto sent = link.client.Sent();
    const auto data = OfType(sent, KYT_FILE_TRANSFER_DATA);
    ASSERT_EQ(data.size(), 1u);
    // Eight bytes are the message header alone, with no payload behind it.
    EXPECT_EQ(data[0].size(), 8u);
    EXPECT_EQ(OfType(sent, KYT_FILE_TRANSFER_COMPLETE_REQ).size(), 1u);
    EXPECT_EQ(ReadFile(link.Downloads(link.server) + "/empty").size(), 0u);
}

TEST(FileTransferChannelTest, NegotiatesTheSmallerChunkSize)
{
    struct Case {
        uint32_t offered;
        uint32_t agreed;
    };
    // 0 would have the sender send empty chunks without end: it is ignored.
    const Case cases[] = {{4096, 4096}, {16384, 8192}, {8192, 8192}, {1, 1}, {0, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        End server;
        End client;
        // Two separate ends instead of a Link, so that the test decides which message reaches whom
        // and can offer sizes a real client would not.
        ft_test::MakeEnd(&server, true, true);
        ft_test::MakeEnd(&client, false, true);
        KytFileTransferChannel_Start(server.channel);
        KytFileTransferChannel_Start(client.channel);
        KytFileTransferMsg req{};
        req.type = KYT_FILE_TRANSFER_CAPSET_REQ;
        req.chunkSize = c.offered;
        server.Deliver(Body(req));
        ASSERT_TRUE(WaitFor([&] { return !server.Sent().empty(); }));
        const KytFileTransferMsg rsp = Parse(server.Sent()[0]);
        EXPECT_EQ(rsp.type, KYT_FILE_TRANSFER_CAPSET_RSP);
        EXPECT_EQ(rsp.chunkSize, c.agreed);
        EXPECT_EQ(KytFileTransferChannel_GetChunkSize(server.channel), c.agreed);
        // The client adopts the answer only when it is smaller.
        client.Deliver(server.Sent()[0]);
        ASSERT_TRUE(WaitFor([&] { return KytFileTransferChannel_GetChunkSize(client.channel) == c.agreed; }));
        ft_test::DestroyEnd(&client);
        ft_test::DestroyEnd(&server);
    }
    // At start the client offers its own size.
    Link link;
    ASSERT_TRUE(WaitFor([&] { return !link.client.Sent().empty(); }));
    // The size is the little-endian field in the third group of four bytes: 00200000 is 0x2000, or
    // 8192.
    EXPECT_EQ(ft_test::ToHexBody(link.client.Sent()[0]), "00000000000000000020000000000000");
}

TEST(FileTransferChannelTest, SuspendsResumesAndCancelsMidTransfer)
{
    struct Case {
        const char* label;
        bool bySender; // the sending end pauses and resumes; otherwise the receiving end
        bool cancel;
    };
    const Case cases[] = {
        {"sender pauses", true, false},
        {"receiver pauses", false, false},
        {"sender cancels", true, true},
        {"receiver cancels", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Link link;
        // 2 MiB make 256 chunks of 8192 bytes. The pause between them keeps the transfer running
        // long enough to be interrupted in the middle.
        KytFileTransferChannel_SetChunkInterval(link.client.channel, 5);
        const std::string source = link.dir.Path("big.bin");
        const std::vector<uint8_t> bytes = Pattern(2u << 20, 7);
        WriteFile(source, bytes);
        KytFileTransferSessionContext* sending = nullptr;
        ASSERT_EQ(KytFileTransferChannel_Create(link.client.channel, &sending, source.c_str()), 1);
        const uint16_t id = KytFileTransferSessionContext_GetId(sending);
        KytFileTransferSessionContext* receiving = nullptr;
        // Both ends know the transfer by the same id, which is how the receiving session is found.
        // A size above 0 shows that data has arrived, so what follows happens in the middle of the
        // transfer and not before it.
        ASSERT_TRUE(WaitFor([&] {
            receiving = KytFileTransferChannel_GetSessionById(link.server.channel, id);
            return receiving && KytFileTransferSessionContext_GetTransferSize(receiving) > 0;
        }));
        // The acting end must use its own session object: the sending and the receiving one belong
        // to different channels.
        End& actor = c.bySender ? link.client : link.server;
        KytFileTransferSessionContext* own = c.bySender ? sending : receiving;
        if (c.cancel) {
            // The peer's answer may end and free the session before Cancel returns, so the session is not read
            // again here; that no chunk leaves after the cancel is checked on the sent messages below.
            ASSERT_EQ(KytFileTransferChannel_Cancel(actor.channel, own), 1);
            ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
            // A cancel also removes the partial file and the target name that was reserved for it.
            EXPECT_EQ(List(link.Downloads(link.server)), std::vector<std::string>{});
            const auto sent = link.client.Sent();
            if (c.bySender) {
                bool cancelled = false;
                // The messages are walked in the order they were sent, and byte 0 is the type.
                // Once the cancel has been seen the flag stays set, so a later chunk fails the
                // test.
                for (const auto& body : sent) {
                    cancelled = cancelled || body[0] == KYT_FILE_TRANSFER_CANCEL_REQ;
                    EXPECT_FALSE(cancelled && body[0] == KYT_FILE_TRANSFER_DATA) << "a chunk after the cancel";
                }
                EXPECT_TRUE(cancelled);
            }
            continue;
        }
        ASSERT_EQ(KytFileTransferChannel_Suspend(actor.channel, own), 1);
        if (c.bySender) {
            // The sender's own state changes before Suspend returns. The other end learns of it
            // through a message, so both states together have to be waited for.
            EXPECT_EQ(KytFileTransferSessionContext_GetState(sending), KYT_FILE_TRANSFER_STATE_SUSPENDED);
        }
        ASSERT_TRUE(WaitFor([&] {
            return KytFileTransferSessionContext_GetState(sending) == KYT_FILE_TRANSFER_STATE_SUSPENDED &&
                   KytFileTransferSessionContext_GetState(receiving) == KYT_FILE_TRANSFER_STATE_SUSPENDED;
        }));
        // The size must stand still for 100 ms, twenty times the chunk interval. Being smaller
        // than the file, it also proves that the pause came before the end.
        const uint64_t paused = KytFileTransferSessionContext_GetTransferSize(receiving);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(KytFileTransferSessionContext_GetTransferSize(receiving), paused);
        EXPECT_LT(paused, bytes.size());
        ASSERT_EQ(KytFileTransferChannel_Resume(actor.channel, own), 1);
        ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
        EXPECT_TRUE(ReadFile(link.Downloads(link.server) + "/big.bin") == bytes);
        // Data never met a suspended receiver: that would have aborted the transfer.
        EXPECT_TRUE(OfType(link.server.Sent(), KYT_FILE_TRANSFER_ABORT).empty());
    }
}

TEST(FileTransferChannelTest, ASourceThatShrinksAbortsTheTransfer)
{
    Link link;
    KytFileTransferChannel_SetChunkInterval(link.client.channel, 5);
    const std::string source = link.dir.Path("shrinking.bin");
    WriteFile(source, Pattern(1u << 20, 3));
    KytFileTransferSessionContext* sending = nullptr;
    ASSERT_EQ(KytFileTransferChannel_Create(link.client.channel, &sending, source.c_str()), 1);
    const uint16_t id = KytFileTransferSessionContext_GetId(sending);
    // The receiver must have some data before the file is cut, otherwise the test would cover a
    // source that was short from the start.
    ASSERT_TRUE(WaitFor([&] {
        KytFileTransferSessionContext* r = KytFileTransferChannel_GetSessionById(link.server.channel, id);
        return r && KytFileTransferSessionContext_GetTransferSize(r) > 0;
    }));
    // 1 MiB was announced, but the file now ends after 100 bytes, so the sender runs out of data
    // while the receiver still expects more.
    ASSERT_EQ(truncate(source.c_str(), 100), 0);
    // The transfer ends (it is not offered again and again) and the receiver keeps nothing.
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }, 60));
    const auto aborts = OfType(link.client.Sent(), KYT_FILE_TRANSFER_ABORT);
    ASSERT_EQ(aborts.size(), 1u);
    // This status is sent with the low byte first, so in the hex strings of the scripted tests it
    // appears as FFFF8280.
    EXPECT_EQ(Parse(aborts[0]).status, 0x8082FFFFu);
    EXPECT_EQ(List(link.Downloads(link.server)), std::vector<std::string>{});
}

TEST(FileTransferChannelTest, AChunkLeavesOnlyAfterTheInterval)
{
    // The link is built without being started, so that the interval is in place before the worker
    // handles its first transfer.
    Link link(true, false);
    // One hour: the second chunk cannot become due during the test. The interval belongs to one
    // channel, and the server's keeps its 0.
    KytFileTransferChannel_SetChunkInterval(link.client.channel, 3600u * 1000u);
    EXPECT_EQ(KytFileTransferChannel_GetChunkInterval(link.server.channel), 0u);
    link.Start();
    const std::string source = link.dir.Path("paced.bin");
    WriteFile(source, Pattern(20000, 9));
    KytFileTransferSessionContext* session = nullptr;
    ASSERT_EQ(KytFileTransferChannel_Create(link.client.channel, &session, source.c_str()), 1);
    // The first chunk does not wait for the interval; the pause applies between chunks.
    ASSERT_TRUE(WaitFor([&] { return OfType(link.client.Sent(), KYT_FILE_TRANSFER_DATA).size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(OfType(link.client.Sent(), KYT_FILE_TRANSFER_DATA).size(), 1u);
    EXPECT_EQ(KytFileTransferChannel_GetSessionCount(link.client.channel), 1);
    // With the interval lifted the rest follows (the worker looks again when it next wakes).
    KytFileTransferChannel_SetChunkInterval(link.client.channel, 0);
    // Suspending and resuming gives the worker the wake-up it needs to notice the new interval;
    // without it the worker could sleep on with the old one.
    ASSERT_EQ(KytFileTransferChannel_Suspend(link.client.channel, session), 1);
    ASSERT_EQ(KytFileTransferChannel_Resume(link.client.channel, session), 1);
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    // 20000 bytes are two chunks of 8192 and a last one of 3616.
    EXPECT_EQ(OfType(link.client.Sent(), KYT_FILE_TRANSFER_DATA).size(), 3u);
}

// The events are kept in globals because the hook is a plain function without a context argument.
// The lock is needed because the hook can be called from a channel's worker while the test thread
// reads the list.
std::mutex g_eventsLock;
std::vector<std::string> g_events;

void RecordEvent(const char* name, const KytFileTransferEvent* e)
{
    std::lock_guard<std::mutex> guard(g_eventsLock);
    // Gives lines such as "user_events file_transfer create client sending 1", so one string
    // comparison covers the name, both types, the side, the direction and the id.
    g_events.push_back(std::string(name) + " " + e->eventType + " " + e->eventTypeEx +
                       (e->server ? " server" : " client") + (e->sending ? " sending " : " receiving ") +
                       std::to_string(e->sessionId));
}

TEST(FileTransferChannelTest, LogsTelemetryThroughTheHook)
{
    // The hook is set before the link exists and removed after the inner scope has destroyed it,
    // so no channel of this test runs without it.
    KytFileTransfer_SetTelemetryHook(RecordEvent);
    {
        Link link;
        const std::string source = link.dir.Path("t.bin");
        WriteFile(source, Pattern(10, 2));
        KytFileTransferSessionContext* session = nullptr;
        ASSERT_EQ(KytFileTransferChannel_Create(link.client.channel, &session, source.c_str()), 1);
        ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
        // The same channel session id in every event of one channel.
        EXPECT_FALSE(KytGuid_IsNil(KytFileTransferChannel_GetChannelSessionId(link.client.channel)));
    }
    KytFileTransfer_SetTelemetryHook(nullptr);
    std::lock_guard<std::mutex> guard(g_eventsLock);
    // Only the end that created the transfer reports it: the list has no server or receiving
    // entry. It is compared in full, so an additional event would fail the test too.
    EXPECT_EQ(g_events, (std::vector<std::string>{"user_events file_transfer create client sending 1",
                                                  "user_events file_transfer complete client sending 1"}));
}

// One server end facing a scripted peer: each case delivers its messages and checks what the end answered and
// what the download folder holds afterwards.
struct Script {
    // Shown through SCOPED_TRACE, so that a failed check names its script.
    const char* label;
    std::vector<KytFileTransferMsg> messages;
    std::vector<std::string> answers; // hex of every body sent back
    std::vector<std::string> files;   // the download folder afterwards
};

// The cast lets the scripts use string literals although the message holds a non-const pointer. It
// is valid as long as the message is only serialized and not written to or released.
KytFileTransferMsg Request(uint8_t type, uint16_t id, uint64_t size, const char* name, uint16_t length = 0xFFFF)
{
    KytFileTransferMsg m{};
    m.type = type;
    m.id = id;
    m.size = size;
    m.name = const_cast<char*>(name);
    m.nameLength = length;
    return m;
}

// For messages that need just a type and an id; the other fields stay zero, including the status.
KytFileTransferMsg Simple(uint8_t type, uint16_t id)
{
    KytFileTransferMsg m{};
    m.type = type;
    m.id = id;
    return m;
}

KytFileTransferMsg Data(uint16_t id, const char* bytes)
{
    KytFileTransferMsg m{};
    m.type = KYT_FILE_TRANSFER_DATA;
    m.id = id;
    // The length comes from strlen, so the payload cannot contain a NUL. The message borrows the
    // literal's memory, which lets it be copied into the script table and needs no release.
    m.dataSize = static_cast<uint32_t>(strlen(bytes));
    m.data = reinterpret_cast<const uint8_t*>(bytes);
    return m;
}

TEST(FileTransferChannelTest, AnswersAScriptedPeer)
{
    // An answer has the request's type plus one: request 16 is answered with 17, hex 11. The id 7
    // follows in bytes 2 and 3, low byte first, and the status in the last four. In a refusal the
    // second byte is 80 and the status is not 0.
    const std::string ok = "11000700"
                           "00000000";
    const std::string refused = "11800700"
                                "FFFF8280";
    const std::string abort = "02000700"
                              "FFFF8280";
    // An accepted request creates two files at once, the target name and "name.id.part", which is
    // why transfers left open list both. In the second script 4 + 4 = 8 bytes exceed the announced
    // 5, so the second chunk is answered with an abort and both files go. Message type 32 gets no
    // answer.
    const std::vector<Script> scripts = {
        {"honest",
         {Request(16, 7, 4, "a.txt"), Data(7, "abcd"), Simple(26, 7)},
         {ok, "1B000700"
              "00000000"},
         {"a.txt"}},
        {"more data than announced", {Request(16, 7, 5, "a.txt"), Data(7, "abcd"), Data(7, "efgh")}, {ok, abort}, {}},
        // A short file is not passed off as complete: it stays as the partial file, the target name is freed.
        {"completed short",
         {Request(16, 7, 10, "a.txt"), Data(7, "abcd"), Simple(26, 7)},
         {ok, "1B800700"
              "FFFF8280"},
         {"a.txt.7.part"}},
        {"data while suspended",
         {Request(16, 7, 8, "a.txt"), Simple(20, 7), Data(7, "abcd")},
         {ok,
          "15000700"
          "00000000",
          abort},
         {}},
        {"data for an unknown id", {Data(9, "abcd")}, {}, {}},
        {"cancel",
         {Request(16, 7, 8, "a.txt"), Data(7, "ab"), Simple(24, 7)},
         {ok, "19000700"
              "00000000"},
         {}},
        {"cancel of an unknown id",
         {Simple(24, 7)},
         {"19800700"
          "FFFF8280"},
         {}},
        {"abort", {Request(16, 7, 8, "a.txt"), Simple(2, 7)}, {ok}, {}},
        {"path parts dropped",
         {Request(16, 7, 0, "..\\..\\x.txt"), Simple(32, 7), Simple(26, 7)},
         {ok, "1B000700"
              "00000000"},
         {"x.txt"}},
        {"slash path dropped", {Request(16, 7, 0, "../../../etc/y.txt")}, {ok}, {"y.txt", "y.txt.7.part"}},
        {"name ..", {Request(16, 7, 1, "..")}, {refused}, {}},
        {"name .", {Request(16, 7, 1, ".")}, {refused}, {}},
        {"empty name", {Request(16, 7, 1, "")}, {refused}, {}},
        {"name ending in a separator", {Request(16, 7, 1, "dir\\")}, {refused}, {}},
        {"retry of a live id",
         {Request(16, 7, 8, "a.txt"), Request(18, 7, 8, "a.txt")},
         {ok, "13800700"
              "FFFF8280"},
         {"a.txt", "a.txt.7.part"}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.label);
        // Each script gets its own folder and its own end, so id 7 and the name a.txt can be used
        // again without meeting an earlier session.
        kyt_test::TempDir dir("kyt_ft_script");
        End server;
        ft_test::MakeEnd(&server, true, true);
        // Set before the start, so that files are not created anywhere but in the script's folder.
        KytFileTransferChannel_SetDownloadDirectory(server.channel, dir.path().c_str());
        ASSERT_EQ(KytFileTransferChannel_Start(server.channel), 1);
        for (const KytFileTransferMsg& m : script.messages)
            server.Deliver(Body(m));
        // A marker at the end: once its answer is out, every earlier message was handled.
        server.Deliver(Body(Simple(24, 999)));
        ASSERT_TRUE(WaitFor([&] {
            const auto sent = server.Sent();
            // Type 25 answers the marker's 24, and 999 is 0x03E7, so its low byte E7 is at index
            // 2. The scripts use ids 7 and 9, so their own answers cannot be mistaken for it.
            return !sent.empty() && sent.back()[0] == 25 && sent.back()[2] == 0xE7;
        }));
        std::vector<std::string> answers;
        for (const auto& body : server.Sent())
            answers.push_back(ft_test::ToHexBody(body));
        // Drops the marker's answer, which was awaited as the last one. The rest must match in
        // number and order, so an unexpected message fails the script as well.
        answers.pop_back();
        EXPECT_EQ(answers, script.answers);
        EXPECT_EQ(List(dir.path()), script.files);
        ft_test::DestroyEnd(&server);
    }
}

TEST(FileTransferChannelTest, ANameWithANulIsRefused)
{
    kyt_test::TempDir dir("kyt_ft_nul");
    End server;
    ft_test::MakeEnd(&server, true, true);
    KytFileTransferChannel_SetDownloadDirectory(server.channel, dir.path().c_str());
    KytFileTransferChannel_Start(server.channel);
    // "a.txt\0.exe" announced as 10 characters.
    server.Deliver(kyt_test::FromHex("10000700"
                                     "0100000000000000"
                                     "0A00"
                                     "612E747874002E65786500"));
    ASSERT_TRUE(WaitFor([&] { return !server.Sent().empty(); }));
    EXPECT_EQ(ft_test::ToHexBody(server.Sent()[0]), "11800700FFFF8280");
    EXPECT_EQ(List(dir.path()), std::vector<std::string>{});
    ft_test::DestroyEnd(&server);
}

TEST(FileTransferChannelTest, NothingButCapabilitiesBeforeAccessIsEnabled)
{
    kyt_test::TempDir dir("kyt_ft_access");
    End server;
    // Made without access and not started. The messages go straight into ProcessMessage on this
    // thread, so the results can be checked without waiting.
    ft_test::MakeEnd(&server, true, false);
    KytFileTransferChannel_SetDownloadDirectory(server.channel, dir.path().c_str());
    EXPECT_FALSE(KytFileTransferChannel_HasAccess(server.channel));
    std::vector<uint8_t> create = Body(Request(16, 7, 1, "a.txt"));
    KytStream s{};
    // The stream only borrows the vector. Parsing moves its pointer, so buffer and pointer are set
    // again before each message.
    s.buffer = s.pointer = create.data();
    s.length = s.capacity = create.size();
    EXPECT_EQ(KytFileTransferChannel_ProcessMessage(server.channel, &s), -1);
    EXPECT_TRUE(server.Sent().empty());
    EXPECT_EQ(List(dir.path()), std::vector<std::string>{});
    // The capabilities pass.
    KytFileTransferMsg capset{};
    // The type is left at 0, which is the capability request.
    capset.chunkSize = 8192;
    std::vector<uint8_t> caps = Body(capset);
    s.buffer = s.pointer = caps.data();
    s.length = s.capacity = caps.size();
    EXPECT_EQ(KytFileTransferChannel_ProcessMessage(server.channel, &s), 1);
    // Access to item 4 enables the rest; another item does not.
    KytFileTransferChannel_OnChannelEvent(server.channel, nullptr, KYT_CHANNEL_EVENT_ACCESS,
                                          reinterpret_cast<void*>(uintptr_t{3}), nullptr);
    // The event carries the item number in its pointer argument, and item 3 must leave access off.
    EXPECT_FALSE(KytFileTransferChannel_HasAccess(server.channel));
    KytFileTransferChannel_OnChannelEvent(server.channel, nullptr, KYT_CHANNEL_EVENT_ACCESS,
                                          reinterpret_cast<void*>(uintptr_t{4}), nullptr);
    s.buffer = s.pointer = create.data();
    s.length = s.capacity = create.size();
    // The same bytes that were refused above are now accepted, so the access event alone makes the
    // difference.
    EXPECT_EQ(KytFileTransferChannel_ProcessMessage(server.channel, &s), 1);
    EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"a.txt", "a.txt.7.part"}));
    ft_test::DestroyEnd(&server);
}

TEST(FileTransferChannelTest, TransferIds)
{
    kyt_test::TempDir dir("kyt_ft_ids");
    End server;
    ft_test::MakeEnd(&server, true, true);
    KytFileTransferChannel_SetDownloadDirectory(server.channel, dir.path().c_str());
    EXPECT_EQ(KytFileTransferChannel_GetNextId(server.channel), 1);
    std::vector<uint8_t> create = Body(Request(16, 7, 1, "a.txt"));
    KytStream s{};
    s.buffer = s.pointer = create.data();
    s.length = s.capacity = create.size();
    EXPECT_EQ(KytFileTransferChannel_ProcessMessage(server.channel, &s), 1);
    // The peer's id 7 moved the counter from 1 to 8, so that ids chosen here do not collide with
    // ids the peer has used.
    EXPECT_EQ(KytFileTransferChannel_GetNextId(server.channel), 8);
    // Retry under an id a live session has: -1 and nothing sent.
    const std::string source = dir.Path("src.bin");
    WriteFile(source, Pattern(10, 1));
    // Counted beforehand because the create request above may already have been answered.
    const size_t before = server.Sent().size();
    KytFileTransferSessionContext* session = nullptr;
    EXPECT_EQ(KytFileTransferChannel_Retry(server.channel, &session, source.c_str(), 7), -1);
    EXPECT_EQ(server.Sent().size(), before);
    EXPECT_EQ(KytFileTransferChannel_Retry(server.channel, &session, source.c_str(), 40), 1);
    EXPECT_EQ(KytFileTransferSessionContext_GetId(session), 40);
    // The retry with id 40 leaves the counter where it was, and asking for the next id does not
    // use it up: the answer is 8 both times.
    EXPECT_EQ(KytFileTransferChannel_GetNextId(server.channel), 8); // a retry draws no new id
    ft_test::DestroyEnd(&server);
}

// Cancel, Suspend and Resume from another thread while the worker ends the same transfers: a session the worker
// has freed must not be touched (the sanitizer reports it when it is).
TEST(FileTransferChannelTest, LocalOperationsRaceTheWorkerSafely)
{
    Link link;
    const std::string source = link.dir.Path("small.bin");
    // 20000 bytes are three chunks, so a transfer is over quickly and the worker often ends the
    // session while the other thread is still using its pointer.
    WriteFile(source, Pattern(20000, 5));
    for (int round = 0; round < 40; ++round) {
        KytFileTransferSessionContext* session = nullptr;
        ASSERT_EQ(KytFileTransferChannel_Create(link.client.channel, &session, source.c_str()), 1);
        // The thread lasts at least 30 * 200 microseconds = 6 ms per round. It keeps passing the
        // same pointer after the session may be gone, so the channel has to look it up among its
        // live sessions before reading it.
        std::thread hammer([&] {
            // A burst of operations, ending with a resume so that a transfer that is still live can finish.
            for (int i = 0; i < 30; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                switch (i % 3) {
                case 0:
                    KytFileTransferChannel_Suspend(link.client.channel, session);
                    break;
                case 1:
                    KytFileTransferChannel_Resume(link.client.channel, session);
                    break;
                default:
                    // Cancelling in odd rounds only lets the even ones run to completion, so both
                    // ways of ending a session meet the other thread.
                    if (round % 2)
                        KytFileTransferChannel_Cancel(link.client.channel, session);
                    break;
                }
            }
            KytFileTransferChannel_Resume(link.client.channel, session);
        });
        const bool idle = WaitFor([&] { return link.Idle(); }, 60);
        // The join comes before the assertion: ASSERT returns on failure, and destroying a thread
        // that was not joined would end the whole test program. It also keeps this thread from
        // reaching into the next round's session.
        hammer.join();
        ASSERT_TRUE(idle);
        // A session that is gone is refused.
        EXPECT_EQ(KytFileTransferChannel_Cancel(link.client.channel, session), -1);
    }
}

} // namespace
