// The channel proxies of an out-of-process sharer and the manager's answers on the control channel: the Register
// reply, local handles, and the request frames on a proxy's pipe against a host the test plays.
#include "channel/proxy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "channel/access.h"
#include "channel/host.h"
#include "channel/manager.h"
#include "rtc/nng_channel.h"
#include "support/log_capture.h"
#include "support/wire.h"
#include "utils/log.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ToHex;

KytAccessControl* AccessControl()
{
    static int object;
    return reinterpret_cast<KytAccessControl*>(&object);
}

bool IsEnabled(KytAccessControl*, uint16_t item)
{
    return item == 3;
}

bool CanEnable(KytAccessControl*, uint16_t item)
{
    return item == 4;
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

class Proxies : public ::testing::Test {
protected:
    kyt_test::LogCapture logs; // first: it outlives every thread of the test that logs
    std::string owner = "kyt-proxy-test-" + std::to_string(getpid());
    KytChannelManager* manager = nullptr;

    void SetUp() override
    {
        const KytChannelAccessHooks hooks{IsEnabled, CanEnable, nullptr};
        KytChannel_SetAccessHooks(&hooks);
        manager = KytChannelManager_NewForOwner(true, true, AccessControl(), owner.c_str());
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(KytChannelManager_LoadProxies(manager), 1);
    }

    void TearDown() override
    {
        KytChannelManager_Free(manager);
        KytChannel_SetAccessHooks(nullptr);
    }

    std::string Control(const std::string& hex)
    {
        KytNngMessage* request = Message(FromHex(hex));
        KytNngMessage* reply = KytChannelManager_HandleControlRequest(request, manager);
        const std::string result = Hex(reply);
        KytNngMessage_Free(request);
        KytNngMessage_Free(reply);
        return result;
    }
};

std::string NameField(const std::string& name)
{
    std::string hex = ToHex(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    hex.append(2 * (32 - name.size()), '0');
    return hex;
}

TEST_F(Proxies, OneProxyPerChannelWithItsPipe)
{
    struct Case {
        const char* name;
        bool local;
        int32_t handle; // the registration id, plus 1024 for the local channel
        const char* kind;
    };
    const Case cases[] = {
        {"KytLocal", true, 1024, "drex_channel_local_"},
        {"KytClipboard", false, 0, "drex_channel_clipboard_"},
        {"KytFileTransfer", false, 1, "drex_channel_file_transfer_"},
        {"KytExec", false, 2, "drex_channel_exec_"},
        {"KytChat", false, 3, "drex_channel_chat_"},
    };
    for (const Case& c : cases) {
        KytChannelProxy* proxy = KytChannelManager_GetProxy(manager, c.name);
        ASSERT_NE(proxy, nullptr) << c.name;
        EXPECT_STREQ(KytChannelProxy_GetName(proxy), c.name);
        EXPECT_EQ(KytChannelProxy_IsLocal(proxy), c.local) << c.name;
        EXPECT_EQ(KytChannelProxy_GetHandle(proxy), c.handle) << c.name;
        EXPECT_FALSE(KytChannelProxy_IsAttached(proxy)) << c.name;
        const std::string url = KytChannelProxy_GetNngUrl(proxy);
        EXPECT_EQ(url.rfind("ipc:///", 0), 0u) << url;
        EXPECT_NE(url.find(std::string(c.kind) + owner), std::string::npos) << url;
        int32_t handle = c.handle;
        EXPECT_TRUE(KytChannelProxy_HasId(proxy, &handle));
        EXPECT_TRUE(KytChannelProxy_HasGuid(proxy, const_cast<KytGuid*>(KytChannelProxy_GetGuid(proxy))));
    }
    // Names compare ignoring case here (only here).
    EXPECT_EQ(KytChannelManager_GetProxy(manager, "KYTCHAT"), KytChannelManager_GetProxy(manager, "KytChat"));
    EXPECT_EQ(KytChannelManager_GetProxy(manager, "KytChatX"), nullptr);
    // A detached proxy refuses every channel event.
    KytChannelProxy* chat = KytChannelManager_GetProxy(manager, "KytChat");
    KytIoRequest request;
    KytIoRequest_Init(&request);
    EXPECT_EQ(KytChannelProxy_ChannelEventIrp(chat, &request), -1);
    EXPECT_EQ(KytChannelProxy_GetRequestsInFlight(chat), 0);
    KytIoRequest_Free(&request);
}

TEST_F(Proxies, ControlRequestsOfTheHost)
{
    KytChannelProxy* local = KytChannelManager_GetProxy(manager, "KytLocal");
    const std::string guid = ToHex(reinterpret_cast<const uint8_t*>(KytChannelProxy_GetGuid(local)), 16);
    const std::string url = KytChannelProxy_GetNngUrl(local);
    std::string urlField = ToHex(reinterpret_cast<const uint8_t*>(url.data()), url.size());
    urlField.append(2 * (127 - url.size()), '0');
    const uint8_t urlLength = static_cast<uint8_t>(url.size());
    const std::string refused = "FFFFFFFF" + std::string(2 * 152, '0');

    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        // Register "kytlocal": found ignoring case, its handle the local registration id plus 1024.
        {"05000000" + NameField("kytlocal"), "00000000 00040000" + guid + ToHex(&urlLength, 1) + urlField + "00000000"},
        {"05000000" + NameField("KytNothing"), refused},
        {"05000000 4B7974", refused}, // a name field cut short
        {"06000000", "FFFFFFFF"},     // Unregister without its handle
        {"06000000 00040000", "00000000"},
        {"06000000 09000000", "FFFFFFFF"},
        {"0300", "FFFFFFFF"},              // shorter than a command
        {"63000000", ""},                  // unknown: an empty reply
        {"03000000 05000000", "01000000"}, // InitBegin before the host is loaded
        {"04000000 01000000", "01000000"}, // InitFinish likewise
    };
    for (const Case& c : cases)
        EXPECT_EQ(Control(c.request), Canonical(c.reply)) << c.request;
    // The Register reply is 156 bytes.
    EXPECT_EQ(Canonical(cases[0].reply).size(), 2u * KYT_CHANNEL_REGISTER_REPLY_SIZE);
    EXPECT_TRUE(KytChannelProxy_HasName(local, const_cast<char*>("KYTLOCAL")));
}

// The host's end of a proxy's pipe, played by the test: it records the frames the proxy sends.
struct HostEnd {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> frames;
    KytNngChannel* channel = nullptr;

    static void OnFrame(KytNngMessage* message, void* context)
    {
        auto* self = static_cast<HostEnd*>(context);
        const uint8_t* data = KytNngMessage_GetData(message);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->frames.emplace_back(data, data + KytNngMessage_GetLength(message));
        }
        self->changed.notify_all();
    }

    explicit HostEnd(const char* url)
    {
        channel = KytNngChannel_New(KytNngSocket_Connect(url));
        KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_NOTIFICATION, OnFrame, this);
        EXPECT_EQ(KytNngChannel_Start(channel), 1);
    }
    ~HostEnd() { KytNngChannel_Free(channel); }

    void Send(const std::string& hex)
    {
        KytNngMessage* message = Message(FromHex(hex));
        if (KytNngChannel_SendNotification(channel, message) != 1)
            KytNngMessage_Free(message);
    }

    // The hex of the next frame, waiting up to the time given; empty when none came.
    std::string Next(size_t index, int milliseconds = 30000)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return frames.size() > index; }))
            return "";
        return ToHex(frames[index].data(), frames[index].size());
    }
};

struct Done {
    std::atomic<int> calls{0};
    int32_t status = 0;
    std::string output;
};
Done g_done;

int RecordCompletion(KytIoRequest* request, int32_t status)
{
    g_done.status = status;
    g_done.output = ToHex(static_cast<const uint8_t*>(request->output.data), request->output.length);
    ++g_done.calls; // last: the test reads the others once it sees the call
    KytIoRequest_Free(request);
    return 1;
}

TEST_F(Proxies, RequestFramesOnThePipe)
{
    KytChannelProxy* proxy = KytChannelManager_GetProxy(manager, "KytClipboard");
    ASSERT_EQ(KytChannelProxy_StartListener(proxy), 1);
    EXPECT_TRUE(KytChannelProxy_IsAttached(proxy));
    HostEnd host(KytChannelProxy_GetNngUrl(proxy));
    ASSERT_EQ(KytNngChannel_WaitForPipe(host.channel, 30000), 1);

    // A request of the session goes to the host with the session's parameter 10000.
    g_done.calls = 0;
    KytIoRequest* request = KytIoRequest_New();
    request->type = KYT_CHANNEL_IRP_RECV;
    uint8_t payload[2] = {'h', 'i'};
    request->input.data = payload;
    request->input.length = 2;
    request->complete = RecordCompletion;
    ASSERT_EQ(KytChannelProxy_ChannelEventIrp(proxy, request), 1);
    EXPECT_EQ(host.Next(0), Canonical("1A000000 01000000 00000000 02000000 00000000 10270000 6869"));
    EXPECT_EQ(KytChannelProxy_GetRequestsInFlight(proxy), 1);

    logs.Clear();
    host.Send("0C000000 02000000 00000000");          // ends before its status: not a response
    host.Send("10000000 02000000 07000000 01000000"); // an id nobody sent
    host.Send("11000000 02000000 00000000 FFFFFFFF 5A");
    for (int i = 0; i < 3000 && g_done.calls == 0; ++i)
        usleep(10 * 1000);
    EXPECT_EQ(KytChannelProxy_GetRequestsInFlight(proxy), 0);
    EXPECT_EQ(g_done.calls, 1);
    EXPECT_EQ(g_done.status, -1);
    EXPECT_EQ(g_done.output, "5A");
    EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "Unknown id for irp : 7"), 1);

    // Requests of the host's channel: access queries are answered from the session's access control; a "Send"
    // while the channel is not open in the session fails; an unhandled type and a short frame get no answer.
    struct Case {
        const char* request;
        const char* response; // empty: none
    };
    const Case cases[] = {
        {"1A000000 01000000 10000000 14000000 00000000 FFFFFFFF 0300", "11000000 02000000 10000000 01000000 01"},
        {"1A000000 01000000 11000000 15000000 00000000 FFFFFFFF 0300", "11000000 02000000 11000000 01000000 00"},
        {"1A000000 01000000 12000000 15000000 00000000 FFFFFFFF 0400", "11000000 02000000 12000000 01000000 01"},
        {"18000000 01000000 13000000 14000000 00000000 FFFFFFFF", "10000000 02000000 13000000 FFFFFFFF"},
        {"1B000000 01000000 14000000 01000000 00000000 00000000 616263", "10000000 02000000 14000000 FFFFFFFF"},
        {"18000000 01000000 15000000 03000000 00000000 00000000", ""},
        {"14000000 01000000 16000000 01000000 00000000", ""},
    };
    size_t next = 0;
    for (const Case& c : cases) {
        host.Send(c.request);
        const std::string response = host.Next(next + 1, *c.response ? 30000 : 300);
        EXPECT_EQ(response, Canonical(c.response)) << c.request;
        if (!response.empty())
            ++next;
    }
    EXPECT_EQ(logs.Count(KYT_LOG_WARN, "Unhandled custom IRP type 3"), 1);
    // A request still in flight when the host goes fails at once: its sender does not wait for an answer that
    // cannot come.
    g_done.calls = 0;
    KytIoRequest* late = KytIoRequest_New();
    late->type = KYT_CHANNEL_IRP_RECV;
    late->complete = RecordCompletion;
    ASSERT_EQ(KytChannelProxy_ChannelEventIrp(proxy, late), 1);
    EXPECT_EQ(KytChannelProxy_GetRequestsInFlight(proxy), 1);
    KytChannelProxy_Detach(proxy);
    EXPECT_FALSE(KytChannelProxy_IsAttached(proxy));
    EXPECT_EQ(KytChannelProxy_GetRequestsInFlight(proxy), 0);
    EXPECT_EQ(g_done.calls, 1);
    EXPECT_EQ(g_done.status, -1);
}

} // namespace
