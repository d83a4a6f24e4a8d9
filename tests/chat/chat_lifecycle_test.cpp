// One chat channel under a scripted host: what it asks of its entry points, the requests it sends, and how its
// worker takes received requests across start, stop, a second start and destroy.
#include "channel/chat/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/chat/chat_msg.h"
#include "channel/iorequest.h"

namespace {

// Runs one chat channel from its entry function to its destruction, with fake entry points
// standing in for the channel manager. The chat calls the fakes, which note what they are given in
// the Host behind g_host, and the test calls back through the entry and event pointers noted
// there. g_host must be set before the entry function runs, and CREATE must come before any
// channel event, because Open supplies both the chat and its event function. Received requests
// complete asynchronously, so the test polls with WaitFor, for up to 20 seconds, before it trusts
// a count.
bool WaitFor(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Host {
    KytChannelEntryPoints ep{};
    KytChannelInitEventFn entry = nullptr;
    uint32_t flags = 0;
    KytChannelOpenEventFn event = nullptr;
    KytChatChannel* chat = nullptr;
    int starts = 0;
    int closes = 0;
    // Guards sent, parameters and shapeOk. The completion count is atomic instead, so WaitFor can
    // poll it without the lock.
    std::mutex lock;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<int32_t> parameters;
    bool shapeOk = true;
    std::atomic<int> completed{0};
};

// The entry points are plain functions, so they find the current Host through this pointer. It
// refers to a local of the test and is valid only while that test runs.
Host* g_host = nullptr;
int g_handleObject;
// The address of a dummy int serves as a distinct handle value; the fakes compare it and do not
// look behind it.
KytChannelHandle* const HANDLE = reinterpret_cast<KytChannelHandle*>(&g_handleObject);

int Register(KytChannelEntryPoints*, void*, KytChannelInitHandle**, const char*, uint32_t flags,
             KytChannelInitEventFn entry)
{
    g_host->entry = entry;
    g_host->flags = flags;
    return 1;
}

int Open(KytChannelInitHandle*, void* channel, KytChannelHandle** handle, KytChannelOpenEventFn event)
{
    g_host->chat = static_cast<KytChatChannel*>(channel);
    g_host->event = event;
    *handle = HANDLE;
    return 1;
}

int Start(KytChannelHandle* handle)
{
    EXPECT_EQ(handle, HANDLE);
    ++g_host->starts;
    return 1;
}

int Close(KytChannelHandle* handle)
{
    EXPECT_EQ(handle, HANDLE);
    ++g_host->closes;
    return 1;
}

// What the channel manager does: the bytes go out, then the chat's completion releases the request.
int SendIrp(KytChannelHandle*, KytIoRequest* request, int32_t parameter)
{
    {
        std::lock_guard<std::mutex> guard(g_host->lock);
        const bool shape = request->flags == KYT_IO_REQUEST_HEAP && request->type == KYT_CHANNEL_IRP_SEND &&
                           request->input.flags == KYT_IO_BUFFER_OWNS_DATA && request->input.free &&
                           request->free == request->input.free && request->complete && !request->output.data &&
                           request->id == 0 && request->context == nullptr;
        // Once false it stays false, so the single check at the end of the test covers every
        // request sent.
        g_host->shapeOk = g_host->shapeOk && shape;
        const auto* bytes = static_cast<const uint8_t*>(request->input.data);
        // The bytes are copied here because the request is gone after the complete call below.
        g_host->sent.emplace_back(bytes, bytes + request->input.length);
        g_host->parameters.push_back(parameter);
    }
    request->complete(request, 1);
    return 1;
}

// Frees the request before counting it, so a count seen by WaitFor means that many requests are
// already released.
int Counted(KytIoRequest* request, int32_t status)
{
    EXPECT_EQ(status, 1);
    KytIoRequest_Free(request);
    ++g_host->completed;
    return 1;
}

// The result tells how the event was answered, not that the request was completed: before the
// first start the test expects 1 with nothing completed, and after a stop -1.
int32_t Receive(const std::vector<uint8_t>& bytes)
{
    KytIoRequest request;
    KytIoRequest_Init(&request);
    request.type = KYT_CHANNEL_IRP_RECV;
    request.input.data = const_cast<uint8_t*>(bytes.data());
    request.input.length = static_cast<uint32_t>(bytes.size());
    request.complete = Counted;
    return g_host->event(g_host->chat, HANDLE, KYT_CHANNEL_EVENT_REQUEST, &request, nullptr);
}

int g_starts = 0;
void OnStart(KytChatChannel*)
{
    ++g_starts;
}

TEST(ChatLifecycleTest, WorkerAcrossStartStopRestartAndDestroy)
{
    Host host;
    g_host = &host;
    g_starts = 0;
    host.ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
    host.ep.RegisterChannel = Register;
    host.ep.OpenChannel = Open;
    host.ep.StartChannel = Start;
    host.ep.CloseChannel = Close;
    host.ep.SendIrp = SendIrp;
    ASSERT_EQ(KytChatClient_ChannelEntry(&host.ep), 1);
    EXPECT_EQ(host.flags, KYT_CHAT_CLIENT_FLAGS);
    ASSERT_EQ(host.entry(&host.ep, nullptr, nullptr, KYT_CHANNEL_EVENT_CREATE, nullptr, nullptr), 1);
    ASSERT_NE(host.chat, nullptr);
    KytChatChannel* chat = host.chat;
    EXPECT_EQ(chat->serverSide, 0);
    EXPECT_EQ(chat->GetSyncFlags(chat), KYT_CHAT_SYNC_FLAGS_INITIAL);
    // 0xFD is 11111101 in binary; bits 0 and 2 are expected to survive, giving 5, and the same 5
    // must appear in the Sync sent at the start.
    chat->SetSyncFlags(chat, 0xFD);
    EXPECT_EQ(chat->GetSyncFlags(chat), 5u);
    chat->OnStart = OnStart;

    // A bare header: type, flags, two zero bytes, then the time 1 as four little-endian bytes.
    const std::vector<uint8_t> poke = {KYT_CHAT_MSG_POKE, 0, 0, 0, 1, 0, 0, 0};
    // Not started: sends fail, setters keep their values, a received request is neither taken nor completed.
    EXPECT_EQ(chat->SendText(chat, "early", 0), -1);
    EXPECT_EQ(chat->SendPoke(chat), -1);
    EXPECT_EQ(chat->SetStatus(chat, 2, "away"), 1);
    EXPECT_EQ(Receive(poke), 1);
    EXPECT_EQ(host.completed, 0);
    EXPECT_EQ(host.event(chat, HANDLE, KYT_CHANNEL_EVENT_STOPPED, nullptr, nullptr), 1); // no queue: nothing

    ASSERT_EQ(host.event(chat, HANDLE, KYT_CHANNEL_EVENT_STARTED, nullptr, nullptr), 1);
    EXPECT_EQ(host.starts, 1);
    EXPECT_EQ(g_starts, 1);
    {
        std::lock_guard<std::mutex> guard(host.lock);
        ASSERT_EQ(host.sent.size(), 1u); // the viewer's Sync, with what was set before
        KytChatMsg sync{};
        ASSERT_EQ(KytChatMsg_Read(host.sent[0].data(), host.sent[0].size(), &sync), KYT_CHAT_MSG_OK);
        EXPECT_EQ(sync.type, KYT_CHAT_MSG_SYNC);
        EXPECT_EQ(sync.presence, 2);
        EXPECT_EQ(sync.status, "away");
        EXPECT_EQ(sync.syncFlags, 5u);
    }
    // The result is a success value, not the message id: this text must return more than 0, yet
    // its id is checked to be 0 below.
    EXPECT_GT(chat->SendText(chat, "one", 1), 0);
    EXPECT_GT(chat->SendText(chat, "two", 0), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Receive(poke), 1);
    ASSERT_TRUE(WaitFor([&] { return host.completed == 5; }));

    // Stopped: the worker ends at the marker and then refuses what comes.
    EXPECT_EQ(host.event(chat, HANDLE, KYT_CHANNEL_EVENT_STOPPED, nullptr, nullptr), 1);
    // The stop takes effect some time after the event returns, so pokes may still be accepted with
    // 1 for a while. Those queued behind the marker must not complete, which is why afterStop has
    // to be 5.
    ASSERT_TRUE(WaitFor([&] { return Receive(poke) == -1; }));
    const int afterStop = host.completed;

    // Started again: a new worker takes requests.
    ASSERT_EQ(host.event(chat, HANDLE, KYT_CHANNEL_EVENT_STARTED, nullptr, nullptr), 1);
    EXPECT_EQ(host.starts, 2);
    EXPECT_EQ(Receive(poke), 1);
    // The count must be exact: if pokes left from the stop were completed too, it would settle
    // above 6.
    ASSERT_TRUE(WaitFor([&] { return host.completed == afterStop + 1; }));
    EXPECT_EQ(afterStop, 5);

    // Destroyed without a stop: the worker is ended and joined, the channel closed.
    EXPECT_EQ(host.entry(&host.ep, nullptr, nullptr, KYT_CHANNEL_EVENT_DESTROY, chat, HANDLE), 1);
    EXPECT_EQ(host.closes, 1);
    EXPECT_EQ(host.entry(&host.ep, nullptr, nullptr, KYT_CHANNEL_EVENT_REGISTERED, nullptr, nullptr), -1);

    std::lock_guard<std::mutex> guard(host.lock);
    EXPECT_TRUE(host.shapeOk);
    // The text and poke refused before the first start must have left nothing here. The assertion
    // also protects the indexing below.
    ASSERT_EQ(host.sent.size(), 4u); // Sync, two texts, and the second start's Sync
    for (int32_t parameter : host.parameters)
        EXPECT_EQ(parameter, -1);
    KytChatMsg first{};
    KytChatMsg second{};
    ASSERT_EQ(KytChatMsg_Read(host.sent[1].data(), host.sent[1].size(), &first), KYT_CHAT_MSG_OK);
    ASSERT_EQ(KytChatMsg_Read(host.sent[2].data(), host.sent[2].size(), &second), KYT_CHAT_MSG_OK);
    // The refused "early" must not use up an id, so the first text sent carries 0 and the next 1.
    EXPECT_EQ(first.messageId, 0u);
    EXPECT_EQ(first.flags, 1);
    EXPECT_EQ(second.messageId, 1u);
    EXPECT_EQ(second.text, "two");
    g_host = nullptr;
}

} // namespace
