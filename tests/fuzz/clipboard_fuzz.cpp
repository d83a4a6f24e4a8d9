// One clipboard channel body from a peer: the reader alone, then the dispatcher of a channel end with access
// enabled (its default handlers answer into a table that drops what they send); what reads must write back and
// read again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "channel/clipboard/clipboard.h"

namespace {

int DropSendIrp(KytChannelHandle*, KytIoRequest* request, int32_t)
{
    if (request->complete)
        request->complete(request, 1);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    KytStream s{};
    s.buffer = s.pointer = copy.get();
    s.length = s.capacity = size;
    auto message = std::make_unique<KytClipboardMsg>();
    if (KytProto_ReadClipboardMsg(&s, message.get()) == 1) {
        KytStream w{};
        if (!KytStream_Init(&w, nullptr, 64, true))
            return 0;
        if (KytProto_WriteClipboardMsg(&w, message.get()) != 1)
            __builtin_trap();
        KytStream_SealLength(&w);
        KytStream_SetPosition(&w, 0);
        auto again = std::make_unique<KytClipboardMsg>();
        if (KytProto_ReadClipboardMsg(&w, again.get()) != 1 || again->type != message->type ||
            again->count != message->count || again->formatSize != message->formatSize)
            __builtin_trap();
        std::free(again->data);
        KytStream_Uninit(&w);
        std::free(message->data);
    }
    KytChannelEntryPoints ep{};
    ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
    ep.SendIrp = DropSendIrp;
    for (uint8_t server = 0; server < 2; ++server) {
        KytClipboardChannel* channel = KytClipboardChannel_New();
        if (!channel)
            return 0;
        channel->entryPoints = &ep;
        channel->server = server;
        channel->access = size > 0 && (data[size - 1] & 1);
        s.pointer = s.buffer;
        KytClipboardChannel_ProcessMessage(channel, &s);
        KytClipboardChannel_Free(channel);
    }
    return 0;
}
