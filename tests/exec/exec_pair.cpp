/*
 * Plays the channel host for two exec channels in one process, so that what one sends arrives at
 * the other without a network. InitEnd fills both entry-point tables with the functions below; a
 * send lands in EpSendIrp, which wraps the bytes as a received request and calls the peer's event
 * callback on the sender's thread. Peers are linked before the channel entries run, and the CREATE
 * event has to lead to EpOpen before other events can be delivered. Stopping comes before the
 * companions are freed and the channels destroyed.
 */
#include "exec_pair.h"

#include "channel/access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kyt_test {

namespace {

constexpr auto WAIT = std::chrono::seconds(60);

// The handle is the ExecEnd pointer that EpOpen gave out, so no lookup table is needed.
ExecEnd* FromHandle(KytChannelHandle* handle)
{
    return reinterpret_cast<ExecEnd*>(handle);
}

int EpRegister(KytChannelEntryPoints* ep, void*, KytChannelInitHandle**, const char* name, uint32_t flags,
               KytChannelInitEventFn entry)
{
    // This cast relies on ep being the first member of ExecEnd; a member placed before it would
    // break it.
    ExecEnd* end = reinterpret_cast<ExecEnd*>(ep);
    EXPECT_STREQ(name, "KytExec");
    EXPECT_EQ(flags, end->server ? 0x70000u : 0x60000u);
    end->entry = entry;
    return 1;
}

int EpOpen(KytChannelInitHandle* init, void* channel, KytChannelHandle** handle, KytChannelOpenEventFn event)
{
    ExecEnd* end = reinterpret_cast<ExecEnd*>(init);
    end->channel = static_cast<KytExecChannel*>(channel);
    end->event = event;
    *handle = reinterpret_cast<KytChannelHandle*>(end);
    return 1;
}

int EpOne(KytChannelHandle*)
{
    return 1;
}

// A negative status counts in both refused and delivered, so the successful requests are delivered
// minus refused.
int RecvComplete(KytIoRequest* request, int32_t status)
{
    ExecEnd* end = static_cast<ExecEnd*>(request->context);
    if (status < 0)
        ++end->refused;
    ++end->delivered;
    KytIoRequest_Free(request);
    return 1;
}

// The bytes go over at once: the peer copies them into its queue.
int EpSendIrp(KytChannelHandle* handle, KytIoRequest* request, int32_t)
{
    ExecEnd* peer = FromHandle(handle)->peer;
    KytIoRequest recv;
    KytIoRequest_Init(&recv);
    recv.type = KYT_CHANNEL_IRP_RECV;
    recv.input.data = request->input.data;
    recv.input.length = request->input.length;
    recv.complete = RecvComplete;
    recv.context = peer;
    const int32_t queued = peer->event(peer->channel, reinterpret_cast<KytChannelHandle*>(peer),
                                       KYT_CHANNEL_EVENT_REQUEST, &recv, nullptr);
    // The sender's request completes before this function returns, with -1 if the peer did not
    // queue it. The function itself returns 1 either way, so a sender learns of a failure through
    // the completion. The request event reports success as 0, unlike the events sent through
    // ExecLink::Event, which expect 1.
    if (request->complete)
        request->complete(request, queued == 0 ? 1 : -1);
    return 1;
}

bool EpAccess(KytChannelHandle* handle, uint16_t item)
{
    // The flag is atomic, so a test can change it while the channels' threads ask for it.
    return item == KYT_ACCESS_CONTROL_EXEC && FromHandle(handle)->access.load();
}

void InitEnd(ExecEnd* end, bool server)
{
    end->server = server;
    end->ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
    end->ep.RegisterChannel = EpRegister;
    end->ep.OpenChannel = EpOpen;
    end->ep.StartChannel = EpOne;
    end->ep.CloseChannel = EpOne;
    end->ep.SendIrp = EpSendIrp;
    end->ep.IsAccessEnabled = EpAccess;
}

} // namespace

ExecLink::ExecLink(bool sharerAccess)
{
    InitEnd(&viewerEnd, false);
    InitEnd(&sharerEnd, true);
    viewerEnd.peer = &sharerEnd;
    sharerEnd.peer = &viewerEnd;
    sharerEnd.access = sharerAccess;
    EXPECT_EQ(KytExecClient_ChannelEntry(&viewerEnd.ep), 1);
    EXPECT_EQ(KytExecServer_ChannelEntry(&sharerEnd.ep), 1);
    for (ExecEnd* end : {&viewerEnd, &sharerEnd})
        EXPECT_EQ(end->entry(&end->ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(end), KYT_CHANNEL_EVENT_CREATE,
                             nullptr, nullptr),
                  1);
}

ExecLink::~ExecLink()
{
    // Does nothing when ExecPair's destructor has already stopped the link, because started_ is
    // then false.
    Stop();
    for (ExecEnd* end : {&viewerEnd, &sharerEnd})
        end->entry(&end->ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(end), KYT_CHANNEL_EVENT_DESTROY,
                   end->channel, end);
}

void ExecLink::Start()
{
    Event(&sharerEnd, KYT_CHANNEL_EVENT_STARTED);
    Event(&viewerEnd, KYT_CHANNEL_EVENT_STARTED);
    started_ = true;
}

void ExecLink::Stop()
{
    if (!started_)
        return;
    started_ = false;
    Event(&viewerEnd, KYT_CHANNEL_EVENT_STOPPED);
    Event(&sharerEnd, KYT_CHANNEL_EVENT_STOPPED);
}

void ExecLink::Event(ExecEnd* end, uint32_t event, void* argument)
{
    EXPECT_EQ(end->event(end->channel, reinterpret_cast<KytChannelHandle*>(end), event, argument, nullptr), 1);
}

bool ExecLink::WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ExecPair::ExecPair()
{
    viewer = KytExecChannelEx_New(viewerEnd.channel);
    sharer = KytExecChannelEx_New(sharerEnd.channel);
    EXPECT_NE(viewer, nullptr);
    EXPECT_NE(sharer, nullptr);
    Start();
}

ExecPair::~ExecPair()
{
    // The base destructor runs after this body, so without this call the companions would be freed
    // while the channels are still started.
    Stop();
    KytExecChannelEx_Free(viewer);
    KytExecChannelEx_Free(sharer);
}

bool ExecPair::WaitNegotiated()
{
    return WaitUntil([this] { return KytExecChannelEx_IsNegotiated(viewer); });
}

bool ExecPair::WaitCapabilities()
{
    // Both 0 and 1 count as not yet known and keep the wait going.
    return WaitUntil([this] { return KytExecChannelEx_GetServerCapset(viewer) > 1; });
}

} // namespace kyt_test
