// Runs the system host's readers over untrusted bytes: the first byte picks the reader, the rest is the payload.
// Requests and notifications go through the code check and the decoder that both ends use; a fixed-layout message
// that decodes must write back to the same bytes. Replies go through each of the client's reply readers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/surface.h"
#include "rtc/nng_socket.h"
#include "services/system_host_msg.h"

namespace {

void Decode(const uint8_t* data, size_t size)
{
    SystemHostMsg msg{};
    if (KytSystemHostMsg_Decode(data, size, &msg) != 1)
        return;
    const auto code = static_cast<SystemHostMessage>(msg.code);
    // Every field of these layouts is kept, so writing the record again gives the payload back.
    if (code == SystemHostMessage::EnumSurfaces || code == SystemHostMessage::GetGraphicsUpdate ||
        code == SystemHostMessage::GetSystemInfo)
        return;
    KytNngMessage* again = KytSystemHostMsg_New(&msg);
    if (!again)
        return;
    if (KytNngMessage_GetLength(again) != size || std::memcmp(KytNngMessage_GetData(again), data, size) != 0)
        __builtin_trap();
    KytNngMessage_Free(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    const uint8_t* payload = size > 1 ? data + 1 : nullptr;
    const size_t length = size - 1;
    switch (selector % 6) {
    case 0:
        Decode(payload, length);
        break;
    case 1: {
        SurfaceDescriptor surfaces[KYT_SURFACE_MAX] = {};
        const uint16_t capacity = static_cast<uint16_t>((selector >> 3) % (KYT_SURFACE_MAX + 1));
        const int n = KytSystemHostReply_ReadEnumSurfaces(payload, length, surfaces, capacity);
        if (n > capacity)
            __builtin_trap();
        break;
    }
    case 2: {
        KytSystemInfo info{};
        if (KytSystemHostReply_ReadSystemInfo(payload, length, &info) == 1 &&
            (std::strlen(info.productName.text) > 63 || std::strlen(info.extendedProductName.text) > 63))
            __builtin_trap();
        break;
    }
    case 3:
        KytSystemHostReply_ReadCodecSupported(payload, length);
        KytSystemHostReply_ReadCodecDef(payload, length);
        KytSystemHostReply_ReadOk(payload, length);
        if (KytSystemHostReply_ReadSurfaceId(payload, length) > 0xFFFF)
            __builtin_trap();
        break;
    case 4:
        KytSystemHostReply_CheckGraphicsUpdate(payload, length);
        KytSystemHostReply_GetUpdateStatus(payload, length);
        break;
    default: {
        uint32_t code = 0;
        KytSystemHostMsg_ReadCode(payload, length, &code);
        break;
    }
    }
    return 0;
}
