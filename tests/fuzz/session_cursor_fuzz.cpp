// The viewer's remote cursor from untrusted bytes: a MOUSE message as the peer sends it, whose cursor definition
// the session window turns into premultiplied pixels (formats 0, 1 and 2, padded to a square for 2).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/session_view.h"
#include "core/mouse.h"
#include "utils/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    KytStream s{};
    s.buffer = s.pointer = bytes.empty() ? nullptr : bytes.data();
    s.length = s.capacity = size;
    KytProtoMouseMsg msg{};
    if (KytProto_ReadMouseMsg(&s, &msg) != 1)
        return 0;
    if (msg.subtype == KYT_MOUSE_MSG_CURSOR) {
        KytSessionCursorImage image;
        if (KytSessionView_BuildCursor(&msg.cursor, &image) == 1 &&
            image.pixels.size() != static_cast<size_t>(image.width) * image.height)
            __builtin_trap();
        KytProto_FreeMouseCursorDef(&msg.cursor);
    }
    return 0;
}
