// The local channel under a minimal host of the test's own: the table records what the channel registers and
// opens, so the test drives the channel's events directly.
#include "channel/local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/log_capture.h"
#include "utils/log.h"

namespace {

struct FakeHost {
    KytChannelEntryPoints ep; // first: the channel gets the host as its table
    KytChannelInitEventFn entry = nullptr;
    uint32_t flags = 0;
    void* channel = nullptr;
    KytChannelOpenEventFn event = nullptr;
    int closed = 0;
};

FakeHost* Host(KytChannelEntryPoints* ep)
{
    return reinterpret_cast<FakeHost*>(ep);
}

int FakeRegister(KytChannelEntryPoints* ep, void*, KytChannelInitHandle** out, const char* name, uint32_t flags,
                 KytChannelInitEventFn entry)
{
    EXPECT_STREQ(name, "KytLocal");
    Host(ep)->entry = entry;
    Host(ep)->flags = flags;
    if (out)
        *out = reinterpret_cast<KytChannelInitHandle*>(ep);
    return 1;
}

int FakeOpen(KytChannelInitHandle* init, void* channel, KytChannelHandle** handle, KytChannelOpenEventFn event)
{
    FakeHost* host = reinterpret_cast<FakeHost*>(init);
    host->channel = channel;
    host->event = event;
    *handle = reinterpret_cast<KytChannelHandle*>(host);
    return 1;
}

int FakeClose(KytChannelHandle* handle)
{
    ++reinterpret_cast<FakeHost*>(handle)->closed;
    return 1;
}

// Like the channel manager: a local request goes back to the channel's own event callback, then is completed.
int FakeSendIrp(KytChannelHandle* handle, KytIoRequest* request, int32_t)
{
    FakeHost* host = reinterpret_cast<FakeHost*>(handle);
    const int32_t result = host->event(host->channel, handle, KYT_CHANNEL_EVENT_LOCAL, request, nullptr);
    request->complete(request, result > 0 ? 1 : -1);
    return 1;
}

std::atomic<int> g_completed{0};
std::atomic<int> g_stopHook{0};
std::atomic<int> g_handled4{0};
std::atomic<uint32_t> g_accessPair{0};

int CountingComplete(KytIoRequest* request, int32_t)
{
    ++g_completed;
    KytIoRequest_Free(request);
    return 1;
}

void OnRequest4(KytLocalChannel*)
{
    ++g_handled4;
}

void OnAccessRequest(KytLocalChannel*, uint16_t item, uint16_t seconds)
{
    g_accessPair = (uint32_t{item} << 16) | seconds;
}

void Hook(KytLocalChannel*, uint32_t event, KytIoRequest*)
{
    if (event == KYT_CHANNEL_EVENT_STOPPED)
        ++g_stopHook;
}

class LocalChannelTest : public ::testing::Test {
protected:
    FakeHost host{};

    void SetUp() override
    {
        host.ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
        host.ep.RegisterChannel = FakeRegister;
        host.ep.OpenChannel = FakeOpen;
        host.ep.CloseChannel = FakeClose;
        host.ep.SendIrp = FakeSendIrp;
        g_completed = 0;
        g_stopHook = 0;
        g_handled4 = 0;
        g_accessPair = 0;
    }

    KytLocalChannel* Create(bool server)
    {
        EXPECT_EQ((server ? KytLocalServer_ChannelEntry : KytLocalClient_ChannelEntry)(&host.ep), 1);
        EXPECT_EQ(host.flags, server ? 0xF0000u : 0xE0000u);
        EXPECT_EQ(host.entry(&host.ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(&host),
                             KYT_CHANNEL_EVENT_CREATE, nullptr, nullptr),
                  1);
        return static_cast<KytLocalChannel*>(host.channel);
    }

    int32_t Event(uint32_t event, void* argument = nullptr)
    {
        return host.event(host.channel, reinterpret_cast<KytChannelHandle*>(&host), event, argument, nullptr);
    }

    // A request with an owned payload, so a request that is never released shows as a leak.
    int32_t Post(uint32_t type, const void* payload = nullptr, uint32_t length = 0)
    {
        KytIoRequest request;
        KytIoRequest_Init(&request);
        request.type = type;
        request.complete = CountingComplete;
        if (length) {
            request.input.data = std::malloc(length);
            std::memcpy(request.input.data, payload, length);
            request.input.length = length;
            request.input.flags = KYT_IO_BUFFER_OWNS_DATA;
        }
        const int32_t result = Event(KYT_CHANNEL_EVENT_REQUEST, &request);
        KytIoRequest_Free(&request); // what the channel took over is no longer ours
        return result;
    }

    void Destroy()
    {
        EXPECT_EQ(host.entry(&host.ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(&host),
                             KYT_CHANNEL_EVENT_DESTROY, host.channel, &host),
                  1);
        EXPECT_EQ(host.closed, 1);
    }
};

// Requests queued before the stop are worked off first; the stop ends the worker, and requests after it stay
// queued until the channel is destroyed (which releases them).
TEST_F(LocalChannelTest, StopRequestEndsTheWorkerAfterPendingRequests)
{
    KytLocalChannel* channel = Create(true);
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(KytLocalChannel_IsServer(channel));
    KytLocalChannel_SetEventHook(channel, Hook);
    ASSERT_TRUE(KytLocalChannel_SetRequestHandler(channel, KYT_LOCAL_IRP_REQUEST_4, OnRequest4));
    EXPECT_FALSE(KytLocalChannel_SetRequestHandler(channel, KYT_LOCAL_IRP_ACCESS_RESPONSE, OnRequest4));
    KytLocalChannel_SetAccessRequestHandler(channel, OnAccessRequest);

    EXPECT_EQ(Post(KYT_LOCAL_IRP_REQUEST_4), 0); // queued before the worker runs
    const uint8_t pair[] = {0x03, 0x00, 0x1E, 0x00};
    EXPECT_EQ(Post(KYT_LOCAL_IRP_ACCESS_REQUEST, pair, sizeof(pair)), 0);
    EXPECT_EQ(Post(KYT_LOCAL_IRP_REQUEST_5), 0);               // no handler: completed, nothing else
    EXPECT_EQ(Post(KYT_LOCAL_IRP_ACCESS_REQUEST, pair, 3), 0); // too short for its two values
    EXPECT_EQ(Event(KYT_CHANNEL_EVENT_STARTED), 1);
    EXPECT_EQ(Event(KYT_CHANNEL_EVENT_STOPPED), 1); // returns once the worker has ended
    EXPECT_EQ(g_stopHook.load(), 1);
    EXPECT_EQ(g_completed.load(), 4);
    EXPECT_EQ(g_handled4.load(), 1);
    EXPECT_EQ(g_accessPair.load(), (3u << 16) | 30u);

    EXPECT_EQ(Post(KYT_LOCAL_IRP_REQUEST_4, "left", 4), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_handled4.load(), 1); // no worker any more
    EXPECT_EQ(g_completed.load(), 4);
    Destroy();
    EXPECT_EQ(g_completed.load(), 4); // dropped without completion, its payload released
}

// A channel destroyed while its worker runs stops the worker before the object goes.
TEST_F(LocalChannelTest, DestroyStopsARunningWorker)
{
    KytLocalChannel* channel = Create(true);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(KytLocalChannel_SetRequestHandler(channel, KYT_LOCAL_IRP_REQUEST_4, OnRequest4));
    EXPECT_EQ(Event(KYT_CHANNEL_EVENT_STARTED), 1);
    EXPECT_EQ(Event(KYT_CHANNEL_EVENT_STARTED), 1); // a second start does not start a second worker
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Post(KYT_LOCAL_IRP_REQUEST_4), 0);
    Destroy();
    EXPECT_EQ(g_handled4.load(), 20);
}

KytAccessControl* g_seenControl = nullptr;
int g_responses = 0;
uint32_t g_response = 0;

int RecordResponse(KytAccessControl* control, uint16_t kind, uint16_t reason)
{
    g_seenControl = control;
    ++g_responses;
    g_response = (uint32_t{kind} << 16) | reason;
    return 1;
}

// The local user's answer travels as request 0x10002 and arrives at the access control through its hook, on
// either end; other local requests are logged as unhandled.
TEST_F(LocalChannelTest, AccessResponseReachesTheAccessControl)
{
    int object = 0;
    auto* control = reinterpret_cast<KytAccessControl*>(&object);
    const KytChannelAccessHooks hooks{nullptr, nullptr, RecordResponse};
    KytChannel_SetAccessHooks(&hooks);
    for (bool server : {true, false}) {
        SCOPED_TRACE(server ? "server" : "client");
        g_responses = 0;
        KytLocalChannel* channel = Create(server);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(KytLocalChannel_GetAccessControl(channel), nullptr);
        KytLocalChannel_SetAccessControl(channel, control);
        EXPECT_EQ(KytLocalChannel_GetAccessControl(channel), control);
        EXPECT_EQ(KytLocalChannel_SendAccessResponse(channel, 2, 0), 1);
        EXPECT_EQ(g_responses, 1);
        EXPECT_EQ(g_seenControl, control);
        EXPECT_EQ(g_response, 2u << 16);

        kyt_test::LogCapture logs;
        KytIoRequest other;
        KytIoRequest_Init(&other);
        other.type = KYT_LOCAL_IRP_REQUEST_3;
        EXPECT_EQ(KytLocalChannel_LocalEvent(channel, &other), 1);
        EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "Unhandled local irp type: 65539"), 1);
        EXPECT_EQ(g_responses, 1);
        Destroy();
        host.closed = 0;
    }
    KytChannel_SetAccessHooks(nullptr);
}

} // namespace
