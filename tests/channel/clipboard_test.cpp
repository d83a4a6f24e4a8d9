// The clipboard channel under a minimal host of the test's own: the table records what the channel registers,
// opens and sends, so the test drives the channel's events and messages directly.
#include "channel/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wire.h"
#include "utils/log.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ToHex;

// Plays the application side of a channel. The same address serves as entry point table, init
// handle and channel handle, so whichever pointer a callback gets leads back to this record; that
// needs ep to stay the first member.
struct FakeHost {
    KytChannelEntryPoints ep; // first: the channel gets the host as its table
    KytChannelInitEventFn entry = nullptr;
    std::string name;
    uint32_t flags = 0;
    void* channel = nullptr;
    KytChannelOpenEventFn event = nullptr;
    int closed = 0;
    int started = 0;
    bool access = false;
    std::vector<std::string> sent; // hex of every sent body
};

FakeHost* Host(void* p)
{
    return reinterpret_cast<FakeHost*>(p);
}

// Keeps the name, flags and init callback, and hands the host itself back as the init handle. The
// callback is not run here; Fixture sends it the create event later, as a separate step.
int FakeRegister(KytChannelEntryPoints* ep, void*, KytChannelInitHandle** out, const char* name, uint32_t flags,
                 KytChannelInitEventFn entry)
{
    Host(ep)->name = name;
    Host(ep)->entry = entry;
    Host(ep)->flags = flags;
    if (out)
        *out = reinterpret_cast<KytChannelInitHandle*>(ep);
    return 1;
}

// Called by the channel while it handles the create event. It stores the channel's own record and
// its event callback, which Fixture and the tests use from then on to drive the channel.
int FakeOpen(KytChannelInitHandle* init, void* channel, KytChannelHandle** handle, KytChannelOpenEventFn event)
{
    Host(init)->channel = channel;
    Host(init)->event = event;
    *handle = reinterpret_cast<KytChannelHandle*>(init);
    return 1;
}

int FakeClose(KytChannelHandle* handle)
{
    ++Host(handle)->closed;
    return 1;
}

int FakeStart(KytChannelHandle* handle)
{
    ++Host(handle)->started;
    return 1;
}

// Completes the request before returning, so a send is finished when the channel's call comes
// back. The body is copied out as hex first, because completing hands the request back and its
// input should not be read after that. Sends are expected to be plain ones with parameter -1.
int FakeSendIrp(KytChannelHandle* handle, KytIoRequest* request, int32_t parameter)
{
    EXPECT_EQ(request->type, KYT_CHANNEL_IRP_SEND);
    EXPECT_EQ(parameter, -1);
    Host(handle)->sent.push_back(ToHex(static_cast<const uint8_t*>(request->input.data), request->input.length));
    request->complete(request, 1);
    return 1;
}

// Item 3 is the clipboard's access item in these tests; a question about another item gets false
// even when access is on.
bool FakeAccess(KytChannelHandle* handle, uint16_t item)
{
    return item == 3 && Host(handle)->access;
}

// Owns one channel from creation to destruction: the constructor plays the host's part in order
// (fill the table, call the channel entry, send the create event) and the destructor sends the
// destroy event. One Fixture is thus one registered and opened channel, with its own record of
// sent messages.
struct Fixture {
    FakeHost host;
    KytClipboardChannel* channel = nullptr;

    explicit Fixture(bool server, bool access = true)
    {
        host.ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
        host.ep.RegisterChannel = FakeRegister;
        host.ep.OpenChannel = FakeOpen;
        host.ep.CloseChannel = FakeClose;
        host.ep.StartChannel = FakeStart;
        host.ep.SendIrp = FakeSendIrp;
        host.ep.IsAccessEnabled = FakeAccess;
        host.access = access;
        EXPECT_EQ((server ? KytClipboardServer_ChannelEntry : KytClipboardClient_ChannelEntry)(&host.ep), 1);
        EXPECT_EQ(host.name, "KytClipboard");
        EXPECT_EQ(host.flags, server ? 0x70000u : 0x60000u);
        EXPECT_EQ(host.entry(&host.ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(&host),
                             KYT_CHANNEL_EVENT_CREATE, nullptr, nullptr),
                  1);
        channel = static_cast<KytClipboardChannel*>(host.channel);
        EXPECT_NE(channel, nullptr);
    }
    ~Fixture()
    {
        // The host outlives the channel, so its count can still show that the destroy event closed
        // the handle exactly once.
        EXPECT_EQ(host.entry(&host.ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(&host),
                             KYT_CHANNEL_EVENT_DESTROY, channel, &host),
                  1);
        EXPECT_EQ(host.closed, 1);
    }

    // Parses and handles a body on the calling thread, without the queue or the worker. The result
    // is the handler's own: 1 for accepted, -1 for refused.
    int Process(const std::string& hex)
    {
        kyt_test::ReadStream r(FromHex(hex));
        return KytClipboardChannel_ProcessMessage(channel, &r.s);
    }
};

// The message is not const because the writer may correct it: a list of 256 formats comes back
// with count 255.
std::string Write(KytClipboardMsg* m)
{
    kyt_test::WriteStream w;
    EXPECT_EQ(KytProto_WriteClipboardMsg(&w.s, m), 1);
    return w.Written();
}

// Lives on the heap because the record is large: room for 256 formats, each with a text buffer for
// 255 characters and a NUL, comes to more than 64 KiB. Zeros mean no flags, no formats and a null
// data pointer until a test sets them.
std::unique_ptr<KytClipboardMsg> NewMsg(uint8_t type, uint16_t value = 0)
{
    auto m = std::make_unique<KytClipboardMsg>();
    std::memset(m.get(), 0, sizeof(*m));
    m->type = type;
    m->value = value;
    return m;
}

// The length field is one byte, so a name may have 255 characters at most; a longer one would wrap
// the length while the copy still took the full size. The NUL is added for readers of the text and
// is not counted.
void SetFormat(KytClipboardMsg* m, int i, uint32_t id, const std::string& name)
{
    m->formats[i].id = id;
    m->formats[i].name.length = static_cast<uint8_t>(name.size());
    std::memcpy(m->formats[i].name.text, name.data(), name.size());
    m->formats[i].name.text[name.size()] = '\0';
}

TEST(ClipboardMsgTest, GoldenBytes)
{
    auto caps = NewMsg(KYT_CLIPBOARD_CAPABILITIES_REQ);
    EXPECT_EQ(Write(caps.get()), "01000000");
    auto capsRsp = NewMsg(KYT_CLIPBOARD_CAPABILITIES_RSP);
    EXPECT_EQ(Write(capsRsp.get()), "02000000");
    auto control = NewMsg(KYT_CLIPBOARD_CONTROL_REQ, 1);
    EXPECT_EQ(Write(control.get()), "03000100");
    auto emptyList = NewMsg(KYT_CLIPBOARD_FORMAT_LIST_REQ, 0x1234);
    EXPECT_EQ(Write(emptyList.get()), "0900341200"); // 5 bytes: type, flags, sequenceId, count 0
    auto list = NewMsg(KYT_CLIPBOARD_FORMAT_LIST_REQ, 2);
    list->count = 1;
    SetFormat(list.get(), 0, 13, "CF_UNICODETEXT");
    // After the 5 bytes of type, flags, sequence 2 and count 1 comes the entry: id 13 in 4 bytes,
    // length 0x0E = 14, the 14 characters, and a NUL that the length leaves out.
    EXPECT_EQ(Write(list.get()), Canonical("09 00 0200 01 | 0D000000 0E 43465F554E49434F444554455854 00"));
    auto request = NewMsg(KYT_CLIPBOARD_FORMAT_DATA_REQ, 7);
    request->formatId = 13;
    EXPECT_EQ(Write(request.get()), Canonical("0B00 0700 0D000000"));
    auto empty = NewMsg(KYT_CLIPBOARD_FORMAT_DATA_RSP);
    empty->formatId = 13;
    EXPECT_EQ(Write(empty.get()), Canonical("0C00 0000 0D000000 00000000")); // exactly 12 bytes
    uint8_t bytes[] = {'h', 'i'};
    auto data = NewMsg(KYT_CLIPBOARD_FORMAT_DATA_RSP);
    data->flags = 0;
    data->formatId = 1;
    data->formatSize = 2;
    data->data = bytes;
    EXPECT_EQ(Write(data.get()), Canonical("0C00 0000 01000000 02000000 6869"));
    auto failed = NewMsg(KYT_CLIPBOARD_FORMAT_DATA_RSP);
    failed->flags = KYT_CLIPBOARD_FLAG_FAILED;
    failed->formatId = 8;
    EXPECT_EQ(Write(failed.get()), Canonical("0C80 0000 08000000 00000000"));
    // For a type the writer does not know, only type and flags go out; the value 0xFFFF is dropped
    // and the body is 2 bytes long.
    auto unknown = NewMsg(13, 0xFFFF);
    EXPECT_EQ(Write(unknown.get()), "0D00");
}

TEST(ClipboardMsgTest, ReadsWhatItWritesAndRefusesShortBodies)
{
    // A name of 255 characters takes 257 bytes on the wire.
    auto list = NewMsg(KYT_CLIPBOARD_FORMAT_LIST_REQ, 9);
    list->count = 2;
    SetFormat(list.get(), 0, 0xC0FF, std::string(255, 'x'));
    SetFormat(list.get(), 1, 1, "CF_TEXT");
    const std::string hex = Write(list.get());
    // Header 5, then per format 4 for the id and 1 + length + 1 for the name: 4 + 257 for 255
    // characters and 4 + 9 for CF_TEXT, 279 in all.
    EXPECT_EQ(hex.size() / 2, size_t{5 + 4 + 257 + 4 + 9});
    const std::vector<uint8_t> bytes = FromHex(hex);
    {
        kyt_test::ReadStream r(bytes);
        auto back = NewMsg(0);
        ASSERT_EQ(KytProto_ReadClipboardMsg(&r.s, back.get()), 1);
        EXPECT_EQ(back->value, 9);
        ASSERT_EQ(back->count, 2);
        EXPECT_EQ(back->formats[0].id, 0xC0FFu);
        EXPECT_EQ(std::string(back->formats[0].name.text), std::string(255, 'x'));
        EXPECT_STREQ(back->formats[1].name.text, "CF_TEXT");
    }
    // Every cut of the list, and of the other bodies, is refused.
    const std::vector<std::string> bodies = {hex, "03000100", "0B0007000D000000", "0C0000000D000000020000006869",
                                             "0A000500"};
    // n runs from 0 to one less than the full size, so the empty body and the one missing its last
    // byte are both tried. A refused message must leave data null, or the caller would have an
    // allocation to free after a failure.
    for (const std::string& body : bodies) {
        const std::vector<uint8_t> whole = FromHex(body);
        for (size_t n = 0; n < whole.size(); ++n) {
            kyt_test::ReadStream r(std::vector<uint8_t>(whole.begin(), whole.begin() + n));
            auto m = NewMsg(0);
            EXPECT_EQ(KytProto_ReadClipboardMsg(&r.s, m.get()), -1) << body << " cut at " << n;
            EXPECT_EQ(m->data, nullptr);
        }
    }
    // More than 255 formats: the writer sends 255 and says so in the message.
    auto many = NewMsg(KYT_CLIPBOARD_FORMAT_LIST_REQ);
    // The count travels in one byte, so 256 would wrap to 0. The writer lowers it in the message
    // itself, which keeps record and wire in agreement. Hex digits 8 and 9 are the fifth byte, the
    // count; with empty names an entry takes 4 + 1 + 1 = 6 bytes, giving 5 + 1530 = 1535.
    many->count = 256;
    for (int i = 0; i < 256; ++i)
        SetFormat(many.get(), i, static_cast<uint32_t>(i), "");
    const std::string manyHex = Write(many.get());
    EXPECT_EQ(many->count, 255);
    EXPECT_EQ(manyHex.substr(8, 2), "FF");
    EXPECT_EQ(manyHex.size() / 2, size_t{5 + 255 * 6});
    // A data response reads its bytes into an allocation of its own; a zero-size one has none.
    {
        kyt_test::ReadStream r(FromHex("0C0000000D000000020000006869"));
        auto m = NewMsg(0);
        ASSERT_EQ(KytProto_ReadClipboardMsg(&r.s, m.get()), 1);
        ASSERT_NE(m->data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m->data), m->formatSize), "hi");
        // The bytes belong to whoever read the message and are released with std::free. The
        // pointer still holds the old address afterwards, so the next read must set it to null
        // itself for the last check to hold.
        std::free(m->data);
        kyt_test::ReadStream e(FromHex("0C0000000D00000000000000"));
        ASSERT_EQ(KytProto_ReadClipboardMsg(&e.s, m.get()), 1);
        EXPECT_EQ(m->data, nullptr);
    }
}

// A peer's data response is bounded before anything allocates or hands it on: one byte above the cap is refused
// although the message holds every byte it claims.
TEST(ClipboardMsgTest, DataAboveTheCapIsRefused)
{
    // The cap itself is the last size accepted; the pair checks both sides of the limit.
    for (uint32_t size : {KYT_CLIPBOARD_MAX_DATA_SIZE, KYT_CLIPBOARD_MAX_DATA_SIZE + 1}) {
        // Type, flags, sequence and format id, 8 bytes; the loop adds the size lowest byte first,
        // and the resize adds as many bytes of content, so the only thing wrong with the second
        // body is its size.
        std::vector<uint8_t> body = FromHex("0C0000000D000000");
        for (int i = 0; i < 4; ++i)
            body.push_back(static_cast<uint8_t>(size >> (8 * i)));
        body.resize(body.size() + size, 'a');
        KytStream s{};
        s.buffer = s.pointer = body.data();
        s.length = s.capacity = body.size();
        auto m = NewMsg(0);
        const int result = KytProto_ReadClipboardMsg(&s, m.get());
        EXPECT_EQ(result, size <= KYT_CLIPBOARD_MAX_DATA_SIZE ? 1 : -1) << size;
        EXPECT_EQ(m->data != nullptr, result == 1);
        std::free(m->data);
    }
}

TEST(ClipboardMsgTest, StandardNamesAndMappings)
{
    const struct {
        uint32_t index;
        const char* name;
    } names[] = {{0, "CF_RAW"},     {1, "CF_TEXT"},         {2, "CF_BITMAP"},       {3, "CF_METAFILEPICT"},
                 {4, "CF_SYLK"},    {5, "CF_DIF"},          {6, "CF_TIFF"},         {7, "CF_OEMTEXT"},
                 {8, "CF_DIB"},     {9, "CF_PALETTE"},      {10, "CF_PENDATA"},     {11, "CF_RIFF"},
                 {12, "CF_WAVE"},   {13, "CF_UNICODETEXT"}, {14, "CF_ENHMETAFILE"}, {15, "CF_HDROP"},
                 {16, "CF_LOCALE"}, {17, "CF_DIBV5"},       {18, nullptr},          {0xFFFFFFFF, nullptr}};
    for (const auto& n : names) {
        const char* got = KytClipboard_GetStandardFormatName(n.index);
        if (!n.name) {
            EXPECT_EQ(got, nullptr) << n.index;
            continue;
        }
        ASSERT_NE(got, nullptr) << n.index;
        EXPECT_STREQ(got, n.name);
        EXPECT_TRUE(KytClipboard_IsStandardFormatName(n.name)) << n.name;
    }
    for (const char* name : {"CF_", "cf_text", "CF_text", "CF_TEXTX", "CF_TEX", "", "HTML Format", "XCF_TEXT"})
        EXPECT_FALSE(KytClipboard_IsStandardFormatName(name)) << name;
    EXPECT_FALSE(KytClipboard_IsStandardFormatName(nullptr));

    auto table = std::make_unique<KytClipboardFormatMappingTable>();
    std::memset(table.get(), 0, sizeof(*table));
    const struct {
        uint32_t local, remote;
        const char* name;
    } entries[] = {{13, 13, "CF_UNICODETEXT"},
                   {0xC100, 0xC0AA, "HTML Format"},
                   {0xC101, 0xC0AB, "html format"},
                   {0xC100, 0xC0AC, "second"}};
    for (const auto& e : entries) {
        KytClipboardFormatMapping& m = table->entries[table->count++];
        m.localId = e.local;
        m.remoteId = e.remote;
        m.name.length = static_cast<uint8_t>(std::strlen(e.name));
        std::strcpy(m.name.text, e.name);
    }
    EXPECT_EQ(KytClipboard_GetFormatMappingByLocalId(table.get(), 0xC100), &table->entries[1]); // the first one
    EXPECT_EQ(KytClipboard_GetFormatMappingByRemoteId(table.get(), 0xC0AB), &table->entries[2]);
    EXPECT_EQ(KytClipboard_GetFormatMappingByName(table.get(), "html format"), &table->entries[2]);
    EXPECT_EQ(KytClipboard_GetFormatMappingByName(table.get(), "HTML FORMAT"), nullptr);
    EXPECT_EQ(KytClipboard_GetFormatMappingByRemoteId(table.get(), 99), nullptr);
    table->count = 1; // entries beyond the count are not searched
    EXPECT_EQ(KytClipboard_GetFormatMappingByName(table.get(), "HTML Format"), nullptr);
}

// The default handlers of each end, and the gate: before the access item is enabled only the capabilities pass.
TEST(ClipboardChannelTest, DefaultHandlersAndAccessGate)
{
    // The server answers requests and refuses responses of the handshake, the client the reverse.
    // Traced for server control: 03000500 is type 3 with value 5, and the reply 04000500 is type 4
    // with the same 5. The client answers the capabilities response with the next request, control
    // with value 1.
    const struct {
        const char* label;
        bool server;
        bool access;
        const char* body;
        int result;
        const char* reply; // empty: nothing sent
    } cases[] = {
        {"server capabilities", true, false, "01000000", 1, "02000000"},
        {"server control refused before access", true, false, "03000100", -1, ""},
        {"server control", true, true, "03000500", 1, "04000500"},
        {"server capabilities response", true, true, "02000000", -1, ""},
        {"server control response", true, true, "04000100", -1, ""},
        {"client capabilities request", false, true, "01000000", -1, ""},
        {"client capabilities response", false, false, "02000000", 1, "03000100"},
        {"client control response", false, true, "04000100", 1, ""},
        {"client control request", false, true, "03000100", -1, ""},
        {"suspend", false, true, "05000000", 1, "06000000"},
        {"resume", true, true, "07000000", 1, "08000000"},
        {"suspend response", true, true, "06000000", 1, ""},
        {"format list ignored", true, true, "0900010000", 1, ""},
        {"format list refused before access", false, false, "0900010000", -1, ""},
        {"data request ignored", false, true, "0B0000000D000000", 1, ""},
        {"data refused before access", false, false, "0C0000000D00000000000000", -1, ""},
        {"unknown type accepted", true, true, "0D00", 1, ""},
        {"type 0 accepted", false, true, "0000", 1, ""},
        {"unknown type refused before access", true, false, "0D00", -1, ""},
        {"short body", true, true, "03", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f(c.server, c.access);
        EXPECT_EQ(f.channel->access.load(), c.access ? 1 : 0);
        EXPECT_EQ(f.Process(c.body), c.result);
        if (*c.reply) {
            ASSERT_EQ(f.host.sent.size(), 1u);
            EXPECT_EQ(f.host.sent[0], c.reply);
        } else {
            EXPECT_TRUE(f.host.sent.empty());
        }
    }
}

int g_status = 0;
// Gets the channel's own copy of the request, so it may free it; the caller's request in Deliver
// is a different record on the stack.
int RecordComplete(KytIoRequest* request, int32_t status)
{
    g_status = status;
    KytIoRequest_Free(request);
    return 1;
}

// Plays the arrival of a message: the channel's event callback takes the request and returns 0 for
// pending. Request and bytes are locals that are gone when this returns, so it works only because
// the channel queues a copy.
void Deliver(Fixture& f, const std::string& hex)
{
    std::vector<uint8_t> bytes = FromHex(hex);
    KytIoRequest request;
    KytIoRequest_Init(&request);
    request.type = KYT_CHANNEL_IRP_RECV;
    request.input.data = bytes.data();
    request.input.length = static_cast<uint32_t>(bytes.size());
    request.complete = RecordComplete;
    // Pending: the channel copied the request and parses it on the thread that serves its queue.
    EXPECT_EQ(f.host.event(f.channel, reinterpret_cast<KytChannelHandle*>(&f.host), KYT_CHANNEL_EVENT_REQUEST, &request,
                           nullptr),
              0);
}

// Events: the client opens the handshake when started, access is switched on by the event of item 3 only,
// requests are worked off by the worker, and the stop event ends it.
TEST(ClipboardChannelTest, EventsWorkerAndHandshake)
{
    Fixture client(false, false);
    auto* handle = reinterpret_cast<KytChannelHandle*>(&client.host);
    int accessCalls = 0;
    // The handler is a plain function pointer, so the lambda cannot capture; it reaches the
    // counter through this static pointer, which is set anew at each run.
    static int* s_calls = nullptr;
    s_calls = &accessCalls;
    client.channel->OnAccessEnabled = [](KytClipboardChannel*) { return ++*s_calls; };
    EXPECT_EQ(client.host.event(client.channel, handle, KYT_CHANNEL_EVENT_STARTED, nullptr, nullptr), 1);
    EXPECT_EQ(client.host.started, 1);
    ASSERT_EQ(client.host.sent.size(), 1u);
    EXPECT_EQ(client.host.sent[0], "01000000");

    // The item number travels in the pointer argument itself, not behind it. Item 4 is not the
    // clipboard's, so neither the flag nor the handler may react.
    client.host.event(client.channel, handle, KYT_CHANNEL_EVENT_ACCESS, reinterpret_cast<void*>(uintptr_t{4}), nullptr);
    EXPECT_EQ(client.channel->access.load(), 0);
    EXPECT_EQ(accessCalls, 0);
    client.host.event(client.channel, handle, KYT_CHANNEL_EVENT_ACCESS, reinterpret_cast<void*>(uintptr_t{3}), nullptr);
    EXPECT_EQ(client.channel->access.load(), 1);
    EXPECT_EQ(accessCalls, 1);

    // Worked off by hand: a good request completes with 1, a refused one with -1.
    Deliver(client, "04000100");
    EXPECT_EQ(KytClipboardChannel_CheckEventHandle(client.channel), 1);
    EXPECT_EQ(g_status, 1);
    Deliver(client, "03000100");
    // Still 1 although the message is refused: the refusal is reported through the completion
    // status alone, and the queue goes on being served.
    EXPECT_EQ(KytClipboardChannel_CheckEventHandle(client.channel), 1);
    EXPECT_EQ(g_status, -1);
    EXPECT_EQ(KytClipboardChannel_CheckEventHandle(client.channel), 1); // empty queue

    // Suspend and resume events mark the channel; so do the requests sent through the record.
    client.host.event(client.channel, handle, KYT_CHANNEL_EVENT_SUSPEND, nullptr, nullptr);
    EXPECT_TRUE(KytClipboardChannel_IsSuspended(client.channel));
    client.host.event(client.channel, handle, KYT_CHANNEL_EVENT_RESUME, nullptr, nullptr);
    EXPECT_FALSE(KytClipboardChannel_IsSuspended(client.channel));
    auto suspend = NewMsg(KYT_CLIPBOARD_SUSPEND_REQ);
    // The record's send functions take the record itself as first argument. Sending the request
    // marks the channel as suspended straight away, without waiting for the peer's response.
    EXPECT_EQ(client.channel->SendSuspendReq(client.channel, suspend.get()), 1);
    EXPECT_TRUE(KytClipboardChannel_IsSuspended(client.channel));
    EXPECT_EQ(client.host.sent.back(), "05000000");
    auto resume = NewMsg(KYT_CLIPBOARD_RESUME_REQ);
    EXPECT_EQ(client.channel->SendResumeReq(client.channel, resume.get()), 1);
    EXPECT_FALSE(KytClipboardChannel_IsSuspended(client.channel));

    // The worker answers what arrives, then ends on the stop event.
    EXPECT_EQ(KytClipboardChannel_Start(client.channel), 1);
    // Cleared while the queue is empty, so the worker has nothing to send at the same time.
    client.host.sent.clear();
    g_status = 0;
    Deliver(client, "05000000");
    for (int i = 0; i < 500 && g_status == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_status, 1);
    // The stop event returns after the worker has been joined; from here on sent can be read
    // without the worker adding to it.
    EXPECT_EQ(client.host.event(client.channel, handle, KYT_CHANNEL_EVENT_STOPPED, nullptr, nullptr), 1);
    EXPECT_FALSE(client.channel->worker.joinable());
    ASSERT_EQ(client.host.sent.size(), 1u);
    EXPECT_EQ(client.host.sent[0], "06000000");

    Fixture server(true, true);
    EXPECT_EQ(server.host.event(server.channel, reinterpret_cast<KytChannelHandle*>(&server.host),
                                KYT_CHANNEL_EVENT_STARTED, nullptr, nullptr),
              1);
    EXPECT_TRUE(server.host.sent.empty()); // the server end waits for the client
}

// The trace names formats and sizes; the contents of a data response never reach the log.
TEST(ClipboardChannelTest, TraceCarriesSizesAndNamesOnly)
{
    kyt_test::LogCapture capture;
    Fixture f(true, true);
    const std::string secret = "SECRET-clipboard-text";
    std::string hex = "0C000000"
                      "0D000000";
    // 0x15 = 21 is the length of the secret and has to match it: with a larger number the body
    // would be refused as short.
    hex += ToHex(reinterpret_cast<const uint8_t*>("\x15\x00\x00\x00"), 4);
    hex += ToHex(reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
    EXPECT_EQ(f.Process(hex), 1);
    EXPECT_EQ(f.Process("0900010001"
                        "0D000000"
                        "0E" +
                        ToHex(reinterpret_cast<const uint8_t*>("CF_UNICODETEXT"), 14) + "00"),
              1);
    auto rsp = NewMsg(KYT_CLIPBOARD_FORMAT_DATA_RSP);
    rsp->formatId = 13;
    rsp->formatSize = static_cast<uint32_t>(secret.size());
    rsp->data = reinterpret_cast<uint8_t*>(const_cast<char*>(secret.data()));
    EXPECT_EQ(f.channel->SendFormatDataRsp(f.channel, rsp.get()), 1);
    EXPECT_EQ(capture.Count(KYT_LOG_DEBUG,
                            "<< ClipboardFormatDataRsp: flags: 0x00 sequenceId: 0x0000 formatId: 0x0000000D "
                            "formatSize: 21"),
              1);
    EXPECT_EQ(capture.Count(KYT_LOG_DEBUG, ">> ClipboardFormatDataRsp:"), 1);
    EXPECT_EQ(capture.Count(KYT_LOG_DEBUG, "\t[000] 0x0000000D CF_UNICODETEXT"), 1);
    const std::string spaced = "53 45 43 52 45 54"; // "SECRET" as a hex dump prints it
    // Searches the whole capture, at whatever level, for the text as it is, as spaced hex and as
    // packed hex. The hex digits searched for contain no letters, so a dump in upper or lower case
    // is found alike.
    for (const auto& record : capture.Records()) {
        EXPECT_EQ(record.text.find("SECRET"), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find(spaced), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find("534543524554"), std::string::npos) << record.text;
    }
}

} // namespace
