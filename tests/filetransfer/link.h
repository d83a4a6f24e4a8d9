// Two file-transfer channels joined back to back through entry points of the test's own: what one end sends
// through SendIrp arrives at the other as a "Recv" request, as the channel manager delivers it. Every message is
// recorded, and a filter may drop or rewrite it on the way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/filetransfer/filetransfer.h"
#include "support/temp_dir.h"

namespace ft_test {

struct End;

// The handle the test's entry points give a channel.
struct FakeHandle {
    End* end;
};

struct End {
    KytChannelEntryPoints entryPoints{};
    FakeHandle handle{this};
    KytFileTransferChannel* channel = nullptr;
    End* peer = nullptr;
    bool access = true;
    std::mutex lock;
    std::vector<std::vector<uint8_t>> sent; // bodies, in order
    // Returns false to drop the message; may rewrite it.
    std::function<bool(std::vector<uint8_t>&)> filter;
    bool connected = true;

    std::vector<std::vector<uint8_t>> Sent()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    // Hands a body to this end's channel as the manager would.
    void Deliver(const std::vector<uint8_t>& body)
    {
        KytIoRequest request;
        KytIoRequest_Init(&request);
        request.type = KYT_CHANNEL_IRP_RECV;
        request.input.length = static_cast<uint32_t>(body.size());
        request.input.data = const_cast<uint8_t*>(body.data());
        KytFileTransferChannel_OnChannelEvent(channel, reinterpret_cast<KytChannelHandle*>(&handle),
                                              KYT_CHANNEL_EVENT_REQUEST, &request, nullptr);
    }
};

inline End* FromHandle(KytChannelHandle* handle)
{
    return reinterpret_cast<FakeHandle*>(handle)->end;
}

inline int FakeRegister(KytChannelEntryPoints*, void*, KytChannelInitHandle**, const char*, uint32_t,
                        KytChannelInitEventFn)
{
    return 1;
}

inline int FakeOpen(KytChannelInitHandle* init, void*, KytChannelHandle** handle, KytChannelOpenEventFn)
{
    *handle = reinterpret_cast<KytChannelHandle*>(&reinterpret_cast<End*>(init)->handle);
    return 1;
}

inline int FakeStart(KytChannelHandle*)
{
    return 1;
}

inline int FakeClose(KytChannelHandle*)
{
    return 1;
}

inline int FakeSendIrp(KytChannelHandle* handle, KytIoRequest* request, int32_t)
{
    End* end = FromHandle(handle);
    std::vector<uint8_t> body(static_cast<uint8_t*>(request->input.data),
                              static_cast<uint8_t*>(request->input.data) + request->input.length);
    if (request->complete)
        request->complete(request, 1);
    bool pass;
    {
        std::lock_guard<std::mutex> guard(end->lock);
        end->sent.push_back(body);
        pass = !end->filter || end->filter(body);
        pass = pass && end->connected;
    }
    if (pass && end->peer)
        end->peer->Deliver(body);
    return 1;
}

inline bool FakeAccess(KytChannelHandle* handle, uint16_t item)
{
    return item == 4 && FromHandle(handle)->access;
}

typedef int32_t (*EntryInit)(KytChannelEntryPoints*, void*, KytChannelInitHandle*, uint32_t, void*, void*);

// Captures the entry callback a channel registers.
inline EntryInit& CapturedEntry()
{
    static EntryInit entry = nullptr;
    return entry;
}

inline int CaptureRegister(KytChannelEntryPoints*, void*, KytChannelInitHandle**, const char* name, uint32_t flags,
                           KytChannelInitEventFn entry)
{
    EXPECT_STREQ(name, "KytFileTransfer");
    EXPECT_TRUE(flags == 0x60000 || flags == 0x70000);
    CapturedEntry() = entry;
    return 1;
}

// One end made through its entry function, as a host makes it.
inline void MakeEnd(End* end, bool server, bool access)
{
    end->access = access;
    end->entryPoints.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
    end->entryPoints.RegisterChannel = CaptureRegister;
    end->entryPoints.OpenChannel = [](KytChannelInitHandle* init, void* channel, KytChannelHandle** handle,
                                      KytChannelOpenEventFn) {
        End* e = reinterpret_cast<End*>(init);
        e->channel = static_cast<KytFileTransferChannel*>(channel);
        *handle = reinterpret_cast<KytChannelHandle*>(&e->handle);
        return 1;
    };
    end->entryPoints.StartChannel = FakeStart;
    end->entryPoints.CloseChannel = FakeClose;
    end->entryPoints.SendIrp = FakeSendIrp;
    end->entryPoints.IsAccessEnabled = FakeAccess;
    ASSERT_EQ((server ? KytFileTransferServer_ChannelEntry : KytFileTransferClient_ChannelEntry)(&end->entryPoints), 1);
    ASSERT_NE(CapturedEntry(), nullptr);
    ASSERT_EQ(
        CapturedEntry()(&end->entryPoints, nullptr, reinterpret_cast<KytChannelInitHandle*>(end), 3, nullptr, nullptr),
        1);
    ASSERT_NE(end->channel, nullptr);
}

inline void DestroyEnd(End* end)
{
    if (!end->channel)
        return;
    CapturedEntry()(&end->entryPoints, nullptr, reinterpret_cast<KytChannelInitHandle*>(end), 4, end->channel,
                    &end->handle);
    end->channel = nullptr;
}

inline bool WaitFor(const std::function<bool()>& condition, int seconds = 120)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The client end and the server end, each with its own download folder, workers running, capabilities exchanged.
class Link {
public:
    kyt_test::TempDir dir{"kyt_ft"};
    End client;
    End server;

    explicit Link(bool access = true, bool start = true)
    {
        MakeEnd(&client, false, access);
        MakeEnd(&server, true, access);
        client.peer = &server;
        server.peer = &client;
        for (End* e : {&client, &server}) {
            const std::string folder = dir.Path(e == &client ? "client" : "server");
            KytFileTransferChannel_SetDownloadDirectory(e->channel, folder.c_str());
            KytFileTransferChannel_SetChunkInterval(e->channel, 0);
        }
        if (start)
            Start();
    }
    ~Link()
    {
        // Both workers end before either channel goes, so neither delivers into a freed peer.
        KytFileTransferChannel_Stop(client.channel);
        KytFileTransferChannel_Stop(server.channel);
        client.peer = server.peer = nullptr;
        DestroyEnd(&client);
        DestroyEnd(&server);
    }
    void Start()
    {
        KytFileTransferChannel_Start(client.channel);
        KytFileTransferChannel_Start(server.channel);
        KytFileTransferChannel_OnChannelEvent(server.channel, nullptr, KYT_CHANNEL_EVENT_STARTED, nullptr, nullptr);
        KytFileTransferChannel_OnChannelEvent(client.channel, nullptr, KYT_CHANNEL_EVENT_STARTED, nullptr, nullptr);
    }
    std::string Downloads(const End& e) const { return dir.Path(&e == &client ? "client" : "server"); }
    bool Idle()
    {
        return KytFileTransferChannel_GetSessionCount(client.channel) == 0 &&
               KytFileTransferChannel_GetSessionCount(server.channel) == 0;
    }
};

// Message bodies sent by an end, of one type.
inline std::vector<std::vector<uint8_t>> OfType(const std::vector<std::vector<uint8_t>>& sent, uint8_t type)
{
    std::vector<std::vector<uint8_t>> result;
    for (const auto& body : sent) {
        if (!body.empty() && body[0] == type)
            result.push_back(body);
    }
    return result;
}

} // namespace ft_test

namespace ft_test {
inline std::string ToHexBody(const std::vector<uint8_t>& body)
{
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : body) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}
} // namespace ft_test
