// The standalone channel host against a manager and a proxy pipe that the test plays over inproc: the Register
// request and reply bytes, a failing pipe, the proxies' control commands and the request frames on the pipe.
#include "channel/host.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/nng_channel.h"
#include "support/log_capture.h"
#include "support/wire.h"
#include "utils/log.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ToHex;

std::string UniqueUrl(const char* what)
{
    static int counter = 0;
    return std::string("inproc://kyt-host-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

KytNngMessage* Message(const std::vector<uint8_t>& bytes)
{
    KytNngMessage* message = KytNngMessage_New();
    KytNngMessage_SetLength(message, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty())
        std::memcpy(KytNngMessage_GetData(message), bytes.data(), bytes.size());
    return message;
}

std::string Hex(KytNngMessage* message)
{
    return message ? ToHex(KytNngMessage_GetData(message), KytNngMessage_GetLength(message)) : "null";
}

std::string Padded(const std::string& text, size_t size)
{
    std::string hex = ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    hex.append(2 * (size - text.size()), '0');
    return hex;
}

// The manager's side of the control channel: answers Register with the configured reply, everything else with 1.
struct FakeManager {
    std::mutex lock;
    std::vector<std::string> requests;
    std::string registerReply; // hex
    KytNngChannel* channel = nullptr;
    std::string url = UniqueUrl("control");

    static KytNngMessage* OnRequest(KytNngMessage* request, void* context)
    {
        auto* self = static_cast<FakeManager*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->requests.push_back(Hex(request));
        if (KytNngMessage_GetLength(request) >= 4 && KytNngMessage_GetData(request)[0] == 5)
            return Message(FromHex(self->registerReply));
        return Message(FromHex("01000000"));
    }

    FakeManager()
    {
        channel = KytNngChannel_New(KytNngSocket_Listen(url.c_str()));
        KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_REQUEST, OnRequest, this);
        EXPECT_EQ(KytNngChannel_Start(channel), 1);
    }
    ~FakeManager() { KytNngChannel_Free(channel); }
};

// The proxy's side of a pipe: records frames and answers access queries with `accessAnswer`.
struct FakePipe {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> frames;
    int accessAnswer = -1; // the output byte for requests 20 and 21; -1: no answer
    KytNngChannel* channel = nullptr;
    std::string url = UniqueUrl("pipe");

    static void OnFrame(KytNngMessage* message, void* context)
    {
        auto* self = static_cast<FakePipe*>(context);
        const uint8_t* data = KytNngMessage_GetData(message);
        std::vector<uint8_t> frame(data, data + KytNngMessage_GetLength(message));
        int answer = -1;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->frames.push_back(frame);
            answer = self->accessAnswer;
        }
        self->changed.notify_all();
        if (answer >= 0 && frame.size() >= 24 && frame[4] == 1 && (frame[12] == 20 || frame[12] == 21)) {
            std::vector<uint8_t> response = FromHex("11000000 02000000 00000000 01000000 00");
            std::memcpy(&response[8], &frame[8], 4);
            response[16] = static_cast<uint8_t>(answer);
            self->Send(response);
        }
    }

    FakePipe()
    {
        channel = KytNngChannel_New(KytNngSocket_Listen(url.c_str()));
        KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_NOTIFICATION, OnFrame, this);
        EXPECT_EQ(KytNngChannel_Start(channel), 1);
    }
    ~FakePipe() { KytNngChannel_Free(channel); }

    void Send(const std::vector<uint8_t>& bytes)
    {
        KytNngMessage* message = Message(bytes);
        if (KytNngChannel_SendNotification(channel, message) != 1)
            KytNngMessage_Free(message);
    }

    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return frames.size() >= count; });
    }

    std::vector<uint8_t> Frame(size_t index)
    {
        std::lock_guard<std::mutex> guard(lock);
        return index < frames.size() ? frames[index] : std::vector<uint8_t>{};
    }
};

std::string RegisterReply(int32_t status, uint32_t handle, const std::string& url)
{
    char head[32];
    std::snprintf(head, sizeof(head), "%08X", static_cast<uint32_t>(status));
    std::string h(head);
    const std::string statusHex = h.substr(6, 2) + h.substr(4, 2) + h.substr(2, 2) + h.substr(0, 2);
    uint8_t handleBytes[4] = {static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                              static_cast<uint8_t>(handle >> 16), static_cast<uint8_t>(handle >> 24)};
    const uint8_t length = static_cast<uint8_t>(url.size());
    return statusHex + ToHex(handleBytes, 4) + "00112233445566778899AABBCCDDEEFF" + ToHex(&length, 1) +
           Padded(url, 127) + "00000000";
}

// A channel whose entry and event callbacks record what reaches them.
struct TestChannel {
    KytChannelEntryPoints* entryPoints = nullptr;
    KytChannelInitHandle* initHandle = nullptr;
    KytChannelHandle* handle = nullptr;
    std::vector<std::string> events; // "entry N" / "event N" with the value argument for 9 to 11
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> requests; // "type:hex input" of event 0
    bool completeRequests = true;
};
TestChannel* g_channel = nullptr;

int32_t ChannelEvent(void* object, KytChannelHandle*, uint32_t event, void* argument1, void*)
{
    auto* channel = static_cast<TestChannel*>(object);
    if (event == KYT_CHANNEL_EVENT_REQUEST) {
        KytIoRequest copy;
        KytIoRequest_Zero(&copy);
        if (!KytIoRequest_Transfer(&copy, static_cast<KytIoRequest*>(argument1)))
            return -1;
        {
            std::lock_guard<std::mutex> guard(channel->lock);
            channel->requests.push_back(std::to_string(copy.type) + ":" +
                                        ToHex(static_cast<const uint8_t*>(copy.input.data), copy.input.length));
        }
        channel->changed.notify_all();
        uint8_t answer[2] = {0xCA, 0xFE};
        KytIoBuffer_Free(&copy.output);
        copy.output.flags = 0; // not owned: the response copies it
        copy.output.data = answer;
        copy.output.length = 2;
        copy.complete(&copy, 1);
        return 1;
    }
    std::string text = "event " + std::to_string(event);
    if (event == KYT_CHANNEL_EVENT_ACCESS || event == KYT_CHANNEL_EVENT_SUSPEND)
        text.append(" ").append(std::to_string(reinterpret_cast<uintptr_t>(argument1)));
    channel->events.push_back(text);
    return 1;
}

int32_t ChannelEntry(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event, void*,
                     void* argument2)
{
    std::string text = "entry " + std::to_string(event);
    if (event == KYT_CHANNEL_EVENT_ACCESS || event == KYT_CHANNEL_EVENT_SUSPEND)
        text.append(" ").append(std::to_string(reinterpret_cast<uintptr_t>(argument2)));
    g_channel->events.push_back(text);
    if (event == KYT_CHANNEL_EVENT_CREATE)
        return entryPoints->OpenChannel(initHandle, g_channel, &g_channel->handle, ChannelEvent);
    if (event == KYT_CHANNEL_EVENT_DESTROY)
        return entryPoints->CloseChannel(g_channel->handle);
    return 1;
}

class StandaloneHost : public ::testing::Test {
protected:
    kyt_test::LogCapture logs; // first: it outlives every thread of the test that logs
    FakeManager manager;
    FakePipe pipe;
    TestChannel channel;
    KytChannelHost* host = nullptr;
    KytChannelEntryPoints* ep = nullptr;

    void SetUp() override
    {
        g_channel = &channel;
        host = KytChannelHost_New(nullptr, manager.url.c_str());
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(KytChannelHost_Start(host), 1);
        ep = KytChannelHost_GetEntryPoints(host);
    }

    void TearDown() override
    {
        KytChannelHost_Free(host);
        g_channel = nullptr;
    }

    // Registers the test channel as "KytClipboard" with handle 2, its pipe at `url`.
    void Register(const std::string& url)
    {
        manager.registerReply = RegisterReply(0, 2, url);
        ASSERT_EQ(ep->RegisterChannel(ep, nullptr, &channel.initHandle, "KytClipboard", 0x70000, ChannelEntry), 1);
    }

    std::string Command(const std::string& hex)
    {
        KytNngMessage* request = Message(FromHex(hex));
        KytNngMessage* reply = KytChannelHost_HandleControlRequest(request, host);
        const std::string result = Hex(reply);
        KytNngMessage_Free(request);
        KytNngMessage_Free(reply);
        return result;
    }
};

TEST_F(StandaloneHost, RegisterSendsTheNameInThirtyTwoBytesAndKeepsTheReply)
{
    Register(pipe.url);
    ASSERT_EQ(manager.requests.size(), 1u);
    EXPECT_EQ(manager.requests[0], Canonical("05000000" + Padded("KytClipboard", 32)));
    // The reply's URL is where the channel's pipe goes when it opens.
    EXPECT_EQ(Command("07000000 02000000"), "01000000");
    EXPECT_NE(channel.handle, nullptr);
    EXPECT_EQ(KytNngChannel_WaitForPipe(pipe.channel, 30000), 1);

    struct Case {
        const char* name;
        std::string reply;
    };
    const Case refused[] = {
        {"KytChat", RegisterReply(-1, 0, "")},                                 // no proxy of that name
        {"KytChat", RegisterReply(0, 3, pipe.url).substr(0, 2 * 100)},         // a reply cut short
        {"KytChat", Canonical(RegisterReply(0, 3, "x")).replace(48, 2, "05")}, // a URL length beyond the text
        {"KytAVeryLongChannelNameOf32Chars", RegisterReply(0, 3, pipe.url)},   // 32 characters do not fit
    };
    for (const Case& c : refused) {
        manager.registerReply = c.reply;
        KytChannelInitHandle* out = nullptr;
        EXPECT_EQ(ep->RegisterChannel(ep, nullptr, &out, c.name, 0x70000, ChannelEntry), -1) << c.reply;
        EXPECT_EQ(out, nullptr);
    }
}

// An open whose pipe cannot be dialled is a failure: the channel could neither send nor receive.
TEST_F(StandaloneHost, OpenFailsWhenItsPipeFails)
{
    Register("ipc:///nonexistent-kyt-folder/drex_channel_clipboard_x");
    logs.Clear();
    KytChannelHandle* handle = nullptr;
    int object = 0;
    EXPECT_EQ(ep->OpenChannel(channel.initHandle, &object, &handle, ChannelEvent), -1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Failed to start nng channel for KytClipboard"), 1);
    // Command 7 reports it too, and later commands find no open channel.
    EXPECT_EQ(Command("07000000 02000000"), "FFFFFFFF");
    EXPECT_EQ(Command("09000000 02000000"), "FFFFFFFF");
}

TEST_F(StandaloneHost, ControlCommandsDriveTheChannel)
{
    Register(pipe.url);
    struct Case {
        const char* request;
        const char* reply;
        std::vector<std::string> events; // what reached the channel
    };
    const std::vector<Case> cases = {
        {"0700", "FFFFFFFF", {}},                                    // shorter than a command
        {"07000000", "FFFFFFFF", {}},                                // no handle
        {"07000000 09000000", "FFFFFFFF", {}},                       // a handle nobody registered
        {"08000000 02000000", "FFFFFFFF", {}},                       // not open yet
        {"07000000 02000000", "01000000", {"entry 3"}},              // open: the channel is made
        {"07000000 02000000", "01000000", {}},                       // open again: the channel stays
        {"0A000000 02000000", "01000000", {}},                       // stop while not started: nothing
        {"0B000000 02000000", "00000000", {"entry 9 0"}},            // suspend before start: the entry callback
        {"09000000 02000000", "01000000", {"event 5"}},              // start
        {"0D000000 02000000 0400 0000", "00000000", {"event 11 4"}}, // access item 4 while started
        {"0D000000 02000000", "FFFFFFFF", {}},                       // access without its item
        {"0C000000 02000000", "00000000", {"event 10"}},             // resume
        {"0A000000 02000000", "01000000", {"event 6"}},              // stop
        {"0E000000 02000000", "", {}},                               // not a command of the host: empty reply
        {"08000000 02000000", "01000000", {"entry 4"}},              // close: the channel goes
        {"09000000 02000000", "FFFFFFFF", {}},                       // closed: no open channel
    };
    for (const Case& c : cases) {
        channel.events.clear();
        EXPECT_EQ(Command(c.request), Canonical(c.reply)) << c.request;
        EXPECT_EQ(channel.events, c.events) << c.request;
    }
}

TEST_F(StandaloneHost, RequestFramesOnThePipe)
{
    Register(pipe.url);
    ASSERT_EQ(Command("07000000 02000000"), "01000000");
    ASSERT_EQ(KytNngChannel_WaitForPipe(pipe.channel, 30000), 1);

    // A request of the channel goes out under id 0 with its parameter.
    struct Completion {
        std::atomic<int> calls{0};
        int32_t status = 0;
        std::string output;
    };
    static Completion done;
    done.calls = 0;
    KytIoRequest* request = KytIoRequest_New();
    request->type = KYT_CHANNEL_IRP_SEND;
    uint8_t payload[3] = {'a', 'b', 'c'};
    request->input.data = payload;
    request->input.length = 3;
    request->complete = [](KytIoRequest* r, int32_t status) {
        done.status = status;
        done.output = ToHex(static_cast<const uint8_t*>(r->output.data), r->output.length);
        ++done.calls; // last: the test reads the others once it sees the call
        KytIoRequest_Free(r);
        return 1;
    };
    ASSERT_EQ(ep->SendIrp(channel.handle, request, 7), 1); // the caller's record is the host's now
    ASSERT_TRUE(pipe.WaitFor(1));
    EXPECT_EQ(ToHex(pipe.Frame(0).data(), pipe.Frame(0).size()),
              Canonical("1B000000 01000000 00000000 01000000 00000000 07000000 616263"));
    EXPECT_EQ(KytChannelHost_GetRequestsInFlight(host), 1);

    logs.Clear();
    // A response frame that ends before its status is not one: the request stays in flight.
    pipe.Send(FromHex("0C000000 02000000 00000000"));
    // A response for an id nobody sent is logged and dropped.
    pipe.Send(FromHex("10000000 02000000 05000000 01000000"));
    // The real answer completes the request with its status and output.
    pipe.Send(FromHex("12000000 02000000 00000000 01000000 ABBA"));
    for (int i = 0; i < 3000 && done.calls == 0; ++i)
        usleep(10 * 1000);
    EXPECT_EQ(KytChannelHost_GetRequestsInFlight(host), 0);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.output, "ABBA");
    EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "Unknown id for irp : 5"), 1);

    // A request frame of exactly 24 bytes reaches the channel with an empty input; its response goes back.
    pipe.Send(FromHex("18000000 01000000 2A000000 01000100 00000000 10270000"));
    pipe.Send(FromHex("14000000 01000000 2B000000 01000100 00000000")); // shorter than a request: dropped
    ASSERT_TRUE(pipe.WaitFor(2));
    {
        std::lock_guard<std::mutex> guard(channel.lock);
        EXPECT_EQ(channel.requests, (std::vector<std::string>{"65537:"}));
    }
    EXPECT_EQ(ToHex(pipe.Frame(1).data(), pipe.Frame(1).size()), Canonical("12000000 02000000 2A000000 01000000 CAFE"));

    // Requests from the proxy's side of type "Recv" are not the channel's to send.
    KytIoRequest recv;
    KytIoRequest_Init(&recv);
    recv.type = KYT_CHANNEL_IRP_RECV;
    EXPECT_EQ(ep->SendIrp(channel.handle, &recv, 0), -1);
}

TEST_F(StandaloneHost, AccessQueriesWaitForTheSessionsAnswer)
{
    Register(pipe.url);
    ASSERT_EQ(Command("07000000 02000000"), "01000000");
    ASSERT_EQ(KytNngChannel_WaitForPipe(pipe.channel, 30000), 1);
    struct Case {
        int answer;
        bool expected;
    };
    for (const Case c : {Case{1, true}, Case{0, false}}) {
        pipe.accessAnswer = c.answer;
        EXPECT_EQ(ep->IsAccessEnabled(channel.handle, 4), c.expected) << c.answer;
        EXPECT_EQ(ep->CanEnableAccess(channel.handle, 4), c.expected) << c.answer;
    }
    // The queries went out as types 20 and 21 with the 16-bit item and the parameter -1.
    const std::vector<uint8_t> first = pipe.Frame(0);
    ASSERT_EQ(first.size(), 26u);
    EXPECT_EQ(ToHex(first.data() + 12, 14), Canonical("14000000 00000000 FFFFFFFF 0400"));
    EXPECT_EQ(pipe.Frame(1)[12], 21);
    EXPECT_EQ(KytChannelHost_GetRequestsInFlight(host), 0);

    // A session that never answers: the query gives up and answers false.
    pipe.accessAnswer = -1;
    KytChannelHost_SetAccessQueryTimeout(host, 200);
    EXPECT_FALSE(ep->IsAccessEnabled(channel.handle, 3));
    EXPECT_EQ(KytChannelHost_GetRequestsInFlight(host), 0);
}

} // namespace
