// Runs every reader of the graphics and display messages over untrusted bytes, each from the first byte. What a
// reader accepts is written back and read again, so both directions see the values a peer can produce.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/proto_display.h"
#include "utils/stream.h"

namespace {

template <typename Msg, typename Read, typename Write>
void RoundTrip(const uint8_t* data, size_t size, Read read, Write write)
{
    KytStream in{};
    in.buffer = in.pointer = const_cast<uint8_t*>(data);
    in.length = in.capacity = size;
    auto msg = std::make_unique<Msg>();
    if (read(&in, msg.get()) != 1)
        return;
    KytStream out{};
    if (!KytStream_Init(&out, nullptr, 64, true))
        return;
    if (write(&out, msg.get()) == 1) {
        KytStream_SealLength(&out);
        KytStream_SetPosition(&out, 0);
        auto again = std::make_unique<Msg>();
        read(&out, again.get());
    }
    KytStream_Uninit(&out);
}

int ReadInfo(KytStream* s, KytSystemInfo* info)
{
    return KytProto_ReadSystemInfo(s, info, 0);
}

int WriteInfo(KytStream* s, KytSystemInfo* info)
{
    return KytProto_WriteSystemInfo(s, info, 0);
}

int ReadUpdate(KytStream* s, KytProtoUpdateMsg* msg)
{
    const int result = KytProto_ReadUpdateMsg(s, msg);
    if (result == 1)
        KytProto_SizeUpdateMsg(msg);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact heap copy, so a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* start = bytes.empty() ? nullptr : bytes.data();
    RoundTrip<KytProtoUpdateMsg>(start, size, ReadUpdate, KytProto_WriteUpdateMsg);
    RoundTrip<KytProtoAccessMsg>(start, size, KytProto_ReadAccessMsg, KytProto_WriteAccessMsg);
    RoundTrip<KytProtoSharingMsg>(start, size, KytProto_ReadSharingMsg, KytProto_WriteSharingMsg);
    RoundTrip<KytProtoSystemMsg>(start, size, KytProto_ReadSystemMsg, KytProto_WriteSystemMsg);
    RoundTrip<KytSystemInfo>(start, size, ReadInfo, WriteInfo);
    RoundTrip<KytProtoNetworkMsg>(start, size, KytProto_ReadNetworkMsg, KytProto_WriteNetworkMsg);
    RoundTrip<KytProtoAddress>(start, size, KytProto_ReadAddress, KytProto_WriteAddress);
    RoundTrip<KytProtoDesktopMsg>(start, size, KytProto_ReadDesktopMsg, KytProto_WriteDesktopMsg);
    RoundTrip<KytProtoSessionMsg>(start, size, KytProto_ReadSessionMsg, KytProto_WriteSessionMsg);
    return 0;
}
