// Feeds a peer's graphics update to the decoding codec: the first 9 bytes are the update's rectangle (x, y, width,
// height as signed 16-bit little-endian values) and a flags byte (bit 0: YCoCg-R planes, bit 1: quality mode 1
// instead of 2); the rest is the coded data. The frame is 64 x 48 pixels with guard rows around it, which must
// survive every update.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.h"

namespace {

constexpr int32_t W = 64;
constexpr int32_t H = 48;
constexpr size_t GUARD_ROWS = 2;
constexpr uint8_t GUARD = 0x5A;

int16_t Read16(const uint8_t* p)
{
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    const int32_t x = Read16(data), y = Read16(data + 2), w = Read16(data + 4), h = Read16(data + 6);
    const uint8_t flags = data[8];
    std::vector<uint8_t> coded(data + 9, data + size);

    KytCodec* codec = KytCodec_New(0);
    if (!codec)
        return 0;
    KytCodec_SetSize(codec, W, H);
    const KytCodecDef def{8, KYT_CODEC_JPEG, (flags & 1) ? KYT_CODEC_JPEG_FLAG_YCOCGR : 0u};
    KytCodec_SetCodecDef(codec, &def);
    KytCodec_SetQualityMode(codec, (flags & 2) ? 1 : 2);

    const size_t rowBytes = W * 4;
    std::vector<uint8_t> frame(rowBytes * (H + 2 * GUARD_ROWS), GUARD);
    uint8_t* first = frame.data() + rowBytes * GUARD_ROWS;
    KytCodec_Decode(codec, first, static_cast<uint32_t>(rowBytes), x, y, w, h, coded.empty() ? nullptr : coded.data(),
                    static_cast<uint32_t>(coded.size()), KYT_CODEC_JPEG);
    for (size_t i = 0; i < rowBytes * GUARD_ROWS; ++i)
        if (frame[i] != GUARD || frame[frame.size() - 1 - i] != GUARD)
            std::abort(); // a write outside the frame
    KytCodec_Free(codec);
    return 0;
}
