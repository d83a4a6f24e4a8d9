// GFWX updates come from the peer. The first byte picks the target:
//   even: the rest is a whole update ("GFWX" header and stream) decoded by KytGfwx_Decode into a 64 x 40 frame with
//         guard rows; the rectangle is the header's size at (byte 1 % 8, byte 2 % 8), or 16 x 16 when the header is
//         short or names a size beyond 64 x 40;
//   odd:  bytes 1 to 8 describe an image (width, height, encoder, filter, quality, chroma scale, downsampling and
//         test flag, block size) and the rest is a coded stream for gfwx::compress::decompress_image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/gfwx.h"
#include "gfwx/compress.h"

namespace {

constexpr int32_t W = 64;
constexpr int32_t H = 40;
constexpr size_t GUARD_ROWS = 2;
constexpr uint8_t GUARD = 0x5A;

uint32_t Read32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void FrontEnd(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    const int32_t x = data[0] % 8, y = data[1] % 8;
    data += 2;
    size -= 2;
    int32_t w = 16, h = 16;
    if (size >= 24) {
        const uint32_t hw = Read32(data + 16), hh = Read32(data + 20);
        if (hw >= 1 && hw <= W && hh >= 1 && hh <= H) {
            w = static_cast<int32_t>(hw);
            h = static_cast<int32_t>(hh);
        }
    }
    const size_t stride = W * 4;
    std::vector<uint8_t> frame(stride * (H + 2 * GUARD_ROWS), GUARD);
    std::vector<int16_t> work(W * H * 3);
    KytGfwxParams params{};
    KytGfwx_Decode(frame.data() + GUARD_ROWS * stride, stride, x, y, w, h, data, static_cast<uint32_t>(size), &params,
                   work.data(), work.size(), W, H);
    for (size_t i = 0; i < GUARD_ROWS * stride; ++i)
        if (frame[i] != GUARD || frame[frame.size() - 1 - i] != GUARD)
            std::abort();
}

void Package(const uint8_t* data, size_t size)
{
    if (size < 8)
        return;
    gfwx::Header h;
    h.width = 1 + data[0] % 64;
    h.height = 1 + data[1] % 64;
    h.encoder = data[2] % 4;
    h.filter = data[3] & 1;
    h.quality = data[4] ? data[4] * 4 : 1024;
    h.chroma_scale = static_cast<uint8_t>(data[5] % 9);
    const uint32_t downsampling = (data[6] >> 1) % 3;
    const bool test = data[6] & 1;
    h.block_size = static_cast<uint8_t>(data[7] % 10);
    const bool flags[3] = {false, true, true};
    const size_t wd = ((h.width - 1) >> downsampling) + 1, hd = ((h.height - 1) >> downsampling) + 1;
    std::vector<int16_t> samples(3 * wd * hd);
    gfwx::compress::decompress_image({data + 8, size - 8}, h, flags, downsampling, test, samples);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1)
        Package(data + 1, size - 1);
    else
        FrontEnd(data + 1, size - 1);
    return 0;
}
