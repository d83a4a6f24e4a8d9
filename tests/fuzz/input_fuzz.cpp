// Runs the INPUT reader of the sharer over untrusted bytes taken as an INPUT body, writes the injected events back
// as INPUT messages and reads those again, which must give the same events; then hands the bytes to both ends'
// MOUSE receivers, which free any cursor they read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/input.h"
#include "utils/stream.h"

namespace {

void Collect(void* context, KytInput*, const KytInputEvent* event)
{
    static_cast<std::vector<KytInputEvent>*>(context)->push_back(*event);
}

KytStream Over(std::vector<uint8_t>& bytes)
{
    KytStream s{};
    s.buffer = s.pointer = bytes.empty() ? nullptr : bytes.data();
    s.length = s.capacity = bytes.size();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact heap copy: a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);

    KytInput* sharer = KytInput_New(1);
    KytInput* viewer = KytInput_New(0);
    if (!sharer || !viewer) {
        KytInput_Free(sharer);
        KytInput_Free(viewer);
        return 0;
    }
    KytInput_SetAllowed(sharer, true);

    std::vector<KytInputEvent> events;
    KytStream s = Over(bytes);
    if (KytInput_RecvInputMsg(sharer, &s, &Collect, &events) == 1) {
        for (size_t first = 0; first < events.size(); first += KYT_INPUT_MSG_MAX_EVENTS) {
            KytInputMsg msg{};
            while (msg.count < KYT_INPUT_MSG_MAX_EVENTS && first + msg.count < events.size()) {
                msg.events[msg.count] = events[first + msg.count];
                ++msg.count;
            }
            KytStream out{};
            KytStream_Init(&out, nullptr, 16, true);
            if (KytInput_WriteInputMsg(&out, &msg) != 1)
                __builtin_trap();
            std::vector<uint8_t> written(out.buffer, out.buffer + KytStream_GetPosition(&out));
            KytStream_Uninit(&out);
            std::vector<KytInputEvent> again;
            KytStream in = Over(written);
            if (KytInput_RecvInputMsg(sharer, &in, &Collect, &again) != 1 || again.size() != msg.count ||
                std::memcmp(again.data(), msg.events, msg.count * sizeof(KytInputEvent)) != 0)
                __builtin_trap();
        }
    }

    for (KytInput* end : {sharer, viewer}) {
        KytStream m = Over(bytes);
        KytInput_RecvMouseMsg(end, &m);
    }
    KytInput_Free(sharer);
    KytInput_Free(viewer);
    return 0;
}
