// Test helpers of the session window: synthetic desktop frames, coded with the viewer's own codec into graphics
// update records as the session's receive thread hands them to the window, and a comparison of painted pixels
// with the window's frame bitmap.
#pragma once

#include "codec/codec.h"
#include "codec/jpeg.h"
#include "core/capabilities.h"
#include "core/proto_display.h"

#include <QImage>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kyt_test {

// A BGRX frame with a pattern that changes with seed (no two neighbouring blocks alike).
inline std::vector<uint8_t> PatternFrame(int32_t width, int32_t height, uint8_t seed)
{
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>((x / 8) * 37 + seed);
            p[1] = static_cast<uint8_t>((y / 8) * 53 + seed * 3);
            p[2] = static_cast<uint8_t>(((x + y) / 16) * 29 + seed * 7);
            p[3] = 0xFF;
        }
    }
    return frame;
}

// An encoder and a decoder of one frame size, both JPEG with the YCoCg-R planes.
struct CodecPair {
    KytCodec* encoder = nullptr;
    KytCodec* decoder = nullptr;
    CodecPair(uint32_t width, uint32_t height) : encoder(KytCodec_New(1)), decoder(KytCodec_New(0))
    {
        const KytCodecDef def{8, KYT_CODEC_JPEG, KYT_CODEC_JPEG_FLAG_YCOCGR};
        for (KytCodec* c : {encoder, decoder}) {
            KytCodec_SetSize(c, width, height);
            KytCodec_SetCodecDef(c, &def);
            KytCodec_SetQualityMode(c, KYT_CODEC_QUALITY_HIGH);
        }
    }
    ~CodecPair()
    {
        KytCodec_Free(encoder);
        KytCodec_Free(decoder);
    }
    CodecPair(const CodecPair&) = delete;
    CodecPair& operator=(const CodecPair&) = delete;
};

// One coded update and the record that points at it.
struct CodedUpdate {
    std::vector<uint8_t> data;
    KytProtoUpdateMsg msg{};
};

inline CodedUpdate Encode(KytCodec* encoder, const std::vector<uint8_t>& frame, int32_t frameWidth, int16_t x,
                          int16_t y, uint16_t width, uint16_t height)
{
    CodedUpdate u;
    u.data.resize(KytJpeg_BufferSize(width, height));
    const int n = KytCodec_Encode(encoder, u.data.data(), static_cast<uint32_t>(u.data.size()), x, y, width, height,
                                  frame.data(), static_cast<uint32_t>(frameWidth) * 4, KYT_CODEC_JPEG);
    u.data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    u.msg.msgType = KYT_UPDATE_MSG;
    u.msg.subtype = KYT_UPDATE_GRAPHICS;
    u.msg.codecId = KYT_CODEC_JPEG;
    u.msg.rect = {x, y, width, height};
    u.msg.length = static_cast<uint32_t>(u.data.size());
    u.msg.data = u.data.data();
    return u;
}

// The first pixel where the image (at its origin offX, offY) and the BGRX frame differ in colour, as text; empty when
// the area (x, y, width, height of the frame) is equal.
inline std::string FirstDifference(const QImage& image, int offX, int offY, const uint8_t* frame, uint32_t stride,
                                   int x, int y, int width, int height)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int row = y; row < y + height; ++row) {
        for (int col = x; col < x + width; ++col) {
            const int ix = col + offX;
            const int iy = row + offY;
            if (ix < 0 || iy < 0 || ix >= rgb.width() || iy >= rgb.height())
                return "outside the image at " + std::to_string(col) + "," + std::to_string(row);
            const uint32_t painted = reinterpret_cast<const uint32_t*>(rgb.constScanLine(iy))[ix] & 0xFFFFFFu;
            uint32_t want = 0;
            std::memcpy(&want, frame + static_cast<size_t>(row) * stride + static_cast<size_t>(col) * 4, 4);
            want &= 0xFFFFFFu;
            if (painted != want) {
                char text[96];
                std::snprintf(text, sizeof(text), "at %d,%d painted %06x, frame %06x", col, row, painted, want);
                return text;
            }
        }
    }
    return {};
}

} // namespace kyt_test
