// Runs the channel parsers over untrusted bytes. The first byte picks the target: 0 reads the input as one request
// frame of a channel's pipe; any other value feeds the rest as a sequence of framed session messages (CHANNEL
// messages and channel data) to a viewer-end and a sharer-end channel manager (bit 0 of each message's first byte
// picks the receiver, as the input is split), each with channels that open, start and take data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "channel/manager.h"
#include "channel/registry/registry.h"
#include "core/proto.h"
#include "utils/stream.h"

namespace {

int32_t Discard(void*, const uint8_t*, uint32_t length)
{
    return static_cast<int32_t>(length);
}

int32_t ChannelEvent(void*, KytChannelHandle* handle, uint32_t event, void* argument1, void*)
{
    if (event == KYT_CHANNEL_EVENT_REQUEST) {
        KytIoRequest copy;
        KytIoRequest_Zero(&copy);
        if (!KytIoRequest_Transfer(&copy, static_cast<KytIoRequest*>(argument1)))
            return -1;
        copy.complete(&copy, 1);
        return 0;
    }
    (void)handle;
    return 1;
}

int32_t ChannelEntry(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event,
                     void* argument1, void* argument2)
{
    static int object;
    if (event == KYT_CHANNEL_EVENT_CREATE) {
        KytChannelHandle* handle = nullptr;
        return entryPoints->OpenChannel(initHandle, &object, &handle, ChannelEvent);
    }
    if (event == KYT_CHANNEL_EVENT_DESTROY)
        return entryPoints->CloseChannel(static_cast<KytChannelHandle*>(argument2));
    (void)argument1;
    return 1;
}

KytChannelManager* NewManager(bool server)
{
    static int accessControl;
    KytChannelRegistry_Install();
    KytChannelManager* manager =
        KytChannelManager_New(server, false, reinterpret_cast<KytAccessControl*>(&accessControl));
    if (!manager)
        return nullptr;
    KytChannelManager_RegisterCallback(manager, "Write", Discard, nullptr);
    KytChannelEntryPoints* ep = KytChannelManager_GetEntryPoints(manager);
    const uint32_t flags = server ? 0x70000 : 0x60000;
    ep->RegisterChannel(ep, nullptr, nullptr, "KytClipboard", flags | 0x1, ChannelEntry);
    ep->RegisterChannel(ep, nullptr, nullptr, "KytChat", flags | KYT_CHANNEL_FLAG_DATA_AS_REQUESTS, ChannelEntry);
    return manager;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Exact heap copies, so a read past the end is caught.
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (data[0] == 0) {
        KytChannelMsg header{};
        if (KytChannelMsg_Read(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &header) == 1) {
            volatile uint8_t sum = 0;
            for (uint32_t i = 0; i < header.payloadLength; ++i)
                sum = static_cast<uint8_t>(sum + header.payload[i]);
        }
        return 0;
    }
    KytChannelManager* client = NewManager(false);
    KytChannelManager* server = NewManager(true);
    if (client && server) {
        KytChannelManager_SetChannelsStateOnOpen(server, data[0] & 2 ? 1 : 0);
        KytChannelManager_Load(server);
        KytChannelManager_Load(client);
        KytChannelManager_Begin(client);
        size_t offset = 0;
        while (offset < bytes.size()) {
            const bool toServer = bytes[offset] & 1;
            ++offset;
            std::vector<uint8_t> rest(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
            KytStream s{};
            s.buffer = s.pointer = rest.empty() ? nullptr : rest.data();
            s.length = s.capacity = rest.size();
            KytProtoHeader header{};
            if (rest.empty() || KytProto_ReadHeader(&s, &header) != 1 || !KytStream_CheckSafeRead(&s, header.bodySize))
                break;
            std::vector<uint8_t> message(rest.begin(), rest.begin() + header.messageLength);
            KytStream m{};
            m.buffer = m.pointer = message.data();
            m.length = m.capacity = message.size();
            KytProtoHeader exact{};
            if (KytProto_ReadHeader(&m, &exact) == 1)
                KytChannelManager_RecvMsg(toServer ? server : client, &exact);
            KytChannelManager_Activate(toServer ? server : client);
            offset += header.messageLength;
        }
        KytChannelManager_StartStoppedChannels(server);
    }
    KytChannelManager_Free(client);
    KytChannelManager_Free(server);
    return 0;
}
