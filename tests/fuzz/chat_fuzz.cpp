// Runs the chat channel's message reader over untrusted bytes: each input is read as one message and, when it reads,
// written back and read again to the same fields; then it is handed to a started sharer-end chat channel as a
// received request, whose worker handles it (replies go nowhere) before the next input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "channel/chat/chat.h"
#include "channel/chat/chat_msg.h"
#include "channel/iorequest.h"
#include "utils/event.h"
#include "utils/stream.h"

namespace {

// Plays the channel manager for one chat channel that lives as long as the process. The channel
// registers and opens itself through the entry points, and the callbacks and channel pointer it
// hands over are kept here. Each input goes through a read-write-read check, then to the stored
// event callback as a request, and the fuzzer waits until its completion sets the handled event.
struct Harness {
    KytChannelEntryPoints entryPoints{};
    KytChannelInitEventFn entry = nullptr;
    KytChannelOpenEventFn event = nullptr;
    void* channel = nullptr;
    kyt_event handled = nullptr;
};

Harness* g_harness = nullptr;

int Register(KytChannelEntryPoints*, void*, KytChannelInitHandle**, const char*, uint32_t, KytChannelInitEventFn entry)
{
    g_harness->entry = entry;
    return 1;
}

int Open(KytChannelInitHandle*, void* channel, KytChannelHandle** handle, KytChannelOpenEventFn event)
{
    g_harness->channel = channel;
    g_harness->event = event;
    *handle = reinterpret_cast<KytChannelHandle*>(g_harness);
    return 1;
}

int StartChannel(KytChannelHandle*)
{
    return 1;
}

int SendIrp(KytChannelHandle*, KytIoRequest* request, int32_t)
{
    // Nothing is sent, so the request is completed here at once as a success, if it has a
    // completion to call.
    if (request->complete)
        request->complete(request, 1);
    return 1;
}

bool Enabled(KytChannelHandle*, uint16_t)
{
    return true;
}

int Handled(KytIoRequest* request, int32_t)
{
    // Freed before the signal: once the event is set, the waiting thread may return and the input
    // bytes behind the request may go away.
    KytIoRequest_Free(request);
    kyt_event_set(g_harness->handled);
    return 1;
}

void Setup()
{
    g_harness = new Harness{};
    g_harness->handled = kyt_event_create(false, false);
    KytChannelEntryPoints& ep = g_harness->entryPoints;
    ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
    ep.RegisterChannel = Register;
    ep.OpenChannel = Open;
    ep.StartChannel = StartChannel;
    ep.SendIrp = SendIrp;
    ep.IsAccessEnabled = Enabled;
    // The order matters: this call stores the entry callback through Register, the next line's
    // event leads to Open, which stores the event callback and channel, and the last line needs
    // both.
    KytChatServer_ChannelEntry(&ep);
    g_harness->entry(&ep, nullptr, nullptr, 3, nullptr, nullptr);
    g_harness->event(g_harness->channel, reinterpret_cast<KytChannelHandle*>(g_harness), 5, nullptr, nullptr);
}

void RoundTrip(const uint8_t* data, size_t size)
{
    KytChatMsg msg{};
    if (KytChatMsg_Read(data, size, &msg) != KYT_CHAT_MSG_OK)
        return;
    KytStream s{};
    if (!KytStream_Init(&s, nullptr, 16, true))
        return;
    // A message that reads but cannot be written is let pass; only one that was written must read
    // back equal.
    if (KytChatMsg_Write(&s, &msg) == KYT_CHAT_MSG_OK) {
        KytChatMsg again{};
        if (KytChatMsg_Read(s.buffer, KytStream_GetPosition(&s), &again) != KYT_CHAT_MSG_OK || again.type != msg.type ||
            again.name != msg.name || again.status != msg.status || again.text != msg.text ||
            again.messageId != msg.messageId || again.presence != msg.presence || again.time != msg.time)
            std::abort();
    }
    KytStream_Uninit(&s);
    (void)KytChat_FormatHistoryLine("<<<", msg.name.c_str(), msg.time, msg.text.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::once_flag once;
    std::call_once(once, Setup);
    RoundTrip(data, size);
    // The request's length has 32 bits, so a larger size would be cut by the cast below.
    if (size > UINT32_MAX)
        return 0;
    KytIoRequest request;
    KytIoRequest_Init(&request);
    request.type = KYT_CHANNEL_IRP_RECV;
    request.input.data = const_cast<uint8_t*>(data);
    request.input.length = static_cast<uint32_t>(size);
    request.complete = Handled;
    // Waits only if the channel took the request; after a refusal the completion may never run,
    // and this wait has no timeout.
    if (g_harness->event(g_harness->channel, reinterpret_cast<KytChannelHandle*>(g_harness), 0, &request, nullptr) == 1)
        kyt_wait_single(g_harness->handled, KYT_INFINITE);
    return 0;
}
