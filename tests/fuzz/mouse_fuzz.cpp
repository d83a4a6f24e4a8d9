// Runs the MOUSE reader over untrusted bytes, writes what it read back and
// feeds a read cursor to the conversions (image from masks, masks from image,
// squaring and scaling), freeing everything they return so the sanitizers see
// each allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/cursor.h"
#include "core/mouse.h"
#include "utils/stream.h"

namespace {

void Convert(KytMouseCursorDef* cursor)
{
    uint8_t* image = nullptr;
    const uint32_t bits = cursor->format == KYT_MOUSE_CURSOR_MONOCHROME ? 1 : 32;
    if (KytMouse_MakeAlphaFromCursor(&image, cursor->width, cursor->height, true, cursor->color, cursor->colorLength,
                                     cursor->mask, cursor->maskLength, bits) == 1)
        std::free(image);
    if (cursor->format != KYT_MOUSE_CURSOR_IMAGE)
        return;
    // MakeCursorFromAlpha trusts its caller for the image size: hand it only images that cover theirs.
    if (cursor->image && cursor->imageLength / 4 / (cursor->width ? cursor->width : 1) >= cursor->height) {
        uint8_t *color = nullptr, *mask = nullptr;
        uint32_t colorLength = 0, maskLength = 0;
        if (KytMouse_MakeCursorFromAlpha(cursor->image, cursor->width, cursor->height, true, &color, &colorLength,
                                         &mask, &maskLength) == 1) {
            std::free(color);
            std::free(mask);
        }
    }
    KytMouse_MakeSquareCursor(cursor);
    KytMouse_MakeScaledCursor(cursor, 32, 32);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    KytStream s{};
    s.buffer = s.pointer = bytes.empty() ? nullptr : bytes.data();
    s.length = s.capacity = size;
    KytProtoMouseMsg msg{};
    if (KytProto_ReadMouseMsg(&s, &msg) != 1)
        return 0;
    KytStream out{};
    KytStream_Init(&out, nullptr, 64, true);
    KytProto_WriteMouseMsg(&out, &msg);
    KytStream_Uninit(&out);
    if (msg.subtype == KYT_MOUSE_MSG_CURSOR) {
        Convert(&msg.cursor);
        KytProto_FreeMouseCursorDef(&msg.cursor);
    }
    return 0;
}
