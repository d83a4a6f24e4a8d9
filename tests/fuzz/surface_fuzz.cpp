// Runs the SURFACE reader over untrusted bytes, writes what it accepts back, and hands the bytes to a viewer's and
// a sharer's surface manager, whose list and names are then read out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/surface.h"
#include "utils/stream.h"

namespace {

// The stream borrows the bytes: buffer and read pointer both start at data, and length equals
// capacity, so the whole input counts as readable. The const_cast is only there to fit the
// stream's pointer type.
KytStream Over(const uint8_t* data, size_t size)
{
    KytStream s{};
    s.buffer = s.pointer = const_cast<uint8_t*>(data);
    s.length = s.capacity = size;
    return s;
}

int OnMsg(void*, KytSurfaceManager*, const KytProtoSurfaceMsg* msg)
{
    return msg->subtype;
}

// Length is tested first, so message[0] is not read when the message is empty. A first byte of 0
// gives 0 and any other gives 1, so the input can steer both results.
int OnWrite(void*, KytSurfaceManager*, const uint8_t* message, uint32_t length)
{
    return length > 0 && message[0] != 0 ? 1 : 0;
}

// The callbacks are registered before the bytes are received, so they are in place when the
// message is handled.
void Manager(uint8_t side, const uint8_t* data, size_t size)
{
    KytSurfaceManager* manager = KytSurfaceManager_New(side);
    if (!manager)
        return;
    for (const char* name : {"OnListReq", "OnListRsp", "OnSelectReq", "OnSelectRsp"})
        KytSurfaceManager_RegisterCallback(manager, name, OnMsg, nullptr);
    KytSurfaceManager_RegisterCallback(manager, "Write", OnWrite, nullptr);
    KytStream s = Over(data, size);
    KytSurfaceManager_RecvMsg(manager, &s);
    SurfaceDescriptor list[KYT_SURFACE_MAX];
    const int n = KytSurfaceManager_GetSurfaces(manager, list, KYT_SURFACE_MAX);
    // A count of zero or less skips the loop, so no name is asked for.
    for (int i = 0; i < n; ++i) {
        char name[64];
        KytSurfaceManager_GetSurfaceName(manager, KytSurfaceManager_GetSurface(manager, i), i, name);
    }
    KytSurfaceManager_GetDefaultSurfaceId(list, n);
    KytSurfaceManager_SelectSurface(manager, KytSurfaceManager_GetSurfaceId(manager));
    KytSurfaceManager_Free(manager);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Work on a heap copy of exactly size bytes, which lets a sanitizer catch a read past the end.
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* start = bytes.empty() ? nullptr : bytes.data();

    KytStream in = Over(start, size);
    KytProtoSurfaceMsg msg{};
    if (KytProto_ReadSurfaceMsg(&in, &msg) == 1) {
        KytStream out{};
        if (KytStream_Init(&out, nullptr, 64, true)) {
            if (KytProto_WriteSurfaceMsg(&out, &msg) == 1) {
                KytStream_SealLength(&out);
                KytStream_SetPosition(&out, 0);
                KytProtoSurfaceMsg again{};
                again.subtype = msg.subtype;
                KytProto_ReadSurfaceMsg(&out, &again);
            }
            KytStream_Uninit(&out);
        }
    }
    // Each manager builds its own stream over the copy, so both begin at the first byte whatever
    // was read before.
    Manager(0, start, size);
    Manager(1, start, size);
    return 0;
}
