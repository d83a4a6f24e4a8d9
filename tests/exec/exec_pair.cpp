#include "exec_pair.h"

#include "channel/access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kyt_test {

namespace {

constexpr auto WAIT = std::chrono::seconds(60);

using End = ExecPair::End;

int EpRegister(KytChannelEntryPoints* ep, void*, KytChannelInitHandle**, const char*, uint32_t,
               KytChannelInitEventFn entry)
{
    reinterpret_cast<End*>(ep)->entry = entry;
    return 1;
}

int EpOpen(KytChannelInitHandle* init, void* channel, KytChannelHandle** handle, KytChannelOpenEventFn event)
{
    End* end = reinterpret_cast<End*>(init);
    end->channel = static_cast<KytExecChannel*>(channel);
    end->event = event;
    *handle = reinterpret_cast<KytChannelHandle*>(end);
    return 1;
}

int EpOne(KytChannelHandle*)
{
    return 1;
}

int RecvComplete(KytIoRequest* request, int32_t)
{
    KytIoRequest_Free(request);
    return 1;
}

int EpSendIrp(KytChannelHandle* handle, KytIoRequest* request, int32_t)
{
    End* peer = reinterpret_cast<End*>(handle)->peer;
    KytIoRequest recv;
    KytIoRequest_Init(&recv);
    recv.type = KYT_CHANNEL_IRP_RECV;
    recv.input.data = request->input.data;
    recv.input.length = request->input.length;
    recv.complete = RecvComplete;
    recv.context = peer;
    const int32_t queued = peer->event(peer->channel, reinterpret_cast<KytChannelHandle*>(peer),
                                       KYT_CHANNEL_EVENT_REQUEST, &recv, nullptr);
    if (request->complete)
        request->complete(request, queued == 0 ? 1 : -1);
    return 1;
}

bool EpAccess(KytChannelHandle*, uint16_t item)
{
    return item == KYT_ACCESS_CONTROL_EXEC;
}

void InitEnd(End* end, bool server)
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

template <typename F> bool Poll(F condition)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

ExecPair::ExecPair()
{
    InitEnd(&viewerEnd, false);
    InitEnd(&sharerEnd, true);
    viewerEnd.peer = &sharerEnd;
    sharerEnd.peer = &viewerEnd;
    EXPECT_EQ(KytExecClient_ChannelEntry(&viewerEnd.ep), 1);
    EXPECT_EQ(KytExecServer_ChannelEntry(&sharerEnd.ep), 1);
    for (End* end : {&viewerEnd, &sharerEnd})
        EXPECT_EQ(end->entry(&end->ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(end), KYT_CHANNEL_EVENT_CREATE,
                             nullptr, nullptr),
                  1);
    viewer = KytExecChannelEx_New(viewerEnd.channel);
    sharer = KytExecChannelEx_New(sharerEnd.channel);
    EXPECT_NE(viewer, nullptr);
    EXPECT_NE(sharer, nullptr);
    Event(&sharerEnd, KYT_CHANNEL_EVENT_STARTED);
    Event(&viewerEnd, KYT_CHANNEL_EVENT_STARTED);
}

ExecPair::~ExecPair()
{
    Event(&viewerEnd, KYT_CHANNEL_EVENT_STOPPED);
    Event(&sharerEnd, KYT_CHANNEL_EVENT_STOPPED);
    KytExecChannelEx_Free(viewer);
    KytExecChannelEx_Free(sharer);
    for (End* end : {&viewerEnd, &sharerEnd})
        end->entry(&end->ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(end), KYT_CHANNEL_EVENT_DESTROY,
                   end->channel, end);
}

void ExecPair::Event(End* end, uint32_t event)
{
    EXPECT_EQ(end->event(end->channel, reinterpret_cast<KytChannelHandle*>(end), event, nullptr, nullptr), 1);
}

bool ExecPair::WaitNegotiated()
{
    return Poll([this] { return KytExecChannelEx_IsNegotiated(viewer); });
}

bool ExecPair::WaitCapabilities()
{
    return Poll([this] { return KytExecChannelEx_GetServerCapset(viewer) > 1; });
}

} // namespace kyt_test
