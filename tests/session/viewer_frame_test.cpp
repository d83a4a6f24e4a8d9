// The viewer frame: updates decoded into its surface with the changed rectangle reported, the peer's rectangles and
// sizes bounded, and the rescaled area of a change matching what rescaling the whole image gives.
#include "session/viewer_frame.h"

#include "codec/codec.h"
#include "codec/image.h"
#include "codec/jpeg.h"
#include "core/capabilities.h"
#include "core/proto_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Both codecs, the surface and the test picture share this size, so the rectangles in the tests
// can be judged against it: one at x 88 with width 16 ends at 104, past 96.
constexpr uint32_t W = 96;
constexpr uint32_t H = 64;

// Builds a BGRA gradient whose values wrap modulo 256. The seed moves blue and green only, so
// pictures of two seeds differ in every pixel as long as the seeds differ: seeds 1 and 77 are 76
// apart in both channels. Red depends on the position alone.
std::vector<uint8_t> Picture(uint32_t width, uint32_t height, uint8_t seed)
{
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 4];
            px[0] = static_cast<uint8_t>(x * 3 + seed);
            px[1] = static_cast<uint8_t>(y * 5 + seed);
            px[2] = static_cast<uint8_t>((x ^ y) * 7);
            px[3] = 0xFF;
        }
    return p;
}

// A nonzero argument makes the encoder and 0 the decoder. Both get the same size and the same
// codec definition, since the decoder has to read what the encoder wrote. The caller owns the
// result and frees it with KytCodec_Free.
KytCodec* NewCodec(uint8_t encoder)
{
    KytCodec* c = KytCodec_New(encoder);
    const KytCodecDef def{8, KYT_CODEC_JPEG, KYT_CODEC_JPEG_FLAG_YCOCGR};
    KytCodec_SetSize(c, W, H);
    KytCodec_SetCodecDef(c, &def);
    return c;
}

// What the listener saw: the number of calls, and the rectangle and surface width of the latest
// one.
struct Listened {
    int calls = 0;
    KytViewerRect rect{};
    uint32_t width = 0;
};

// The context is the Listened object handed over with KytViewerFrame_SetListener. The values are
// copied out during the call, so neither pointer is needed afterwards.
void Listen(void* context, const KytViewerSurface* surface, const KytViewerRect* changed)
{
    auto* l = static_cast<Listened*>(context);
    ++l->calls;
    l->rect = *changed;
    l->width = surface->width;
}

// Each test starts with a frame that has a decoder and a listener but no surface; a test has to
// call KytViewerFrame_SetSize or KytViewerFrame_SetBuffer before an update can be decoded.
class ViewerFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        encoder = NewCodec(1);
        decoder = NewCodec(0);
        frame = KytViewerFrame_New(decoder);
        ASSERT_NE(frame, nullptr);
        KytViewerFrame_SetListener(frame, Listen, &listened);
    }
    void TearDown() override
    {
        // The frame goes first because it was made with the decoder and must not be left holding
        // one that is already freed.
        KytViewerFrame_Free(frame);
        KytCodec_Free(decoder);
        KytCodec_Free(encoder);
    }
    // A JPEG update of the picture's rectangle.
    KytProtoUpdateMsg Update(int16_t x, int16_t y, uint16_t width, uint16_t height)
    {
        // The encoded bytes live in the fixture's data member and the message only points at them,
        // so a second call makes the message of the first one stale. If encoding fails, the
        // message has length 0.
        data.assign(KytJpeg_BufferSize(width, height), 0);
        const int n = KytCodec_Encode(encoder, data.data(), static_cast<uint32_t>(data.size()), x, y, width, height,
                                      picture.data(), W * 4, KYT_CODEC_JPEG);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        KytProtoUpdateMsg msg{};
        msg.msgType = KYT_UPDATE_MSG;
        msg.subtype = KYT_UPDATE_GRAPHICS;
        msg.codecId = KYT_CODEC_JPEG;
        msg.rect = {x, y, width, height};
        msg.data = data.data();
        msg.length = static_cast<uint32_t>(data.size());
        return msg;
    }
    std::vector<uint8_t> Surface()
    {
        // The pixels are copied between lock and unlock, so the result stays valid after the frame
        // changes. Without a surface the copy is empty. It covers stride times height bytes, and
        // the tests index it with a row of W * 4 bytes.
        const KytViewerSurface s = KytViewerFrame_Lock(frame);
        std::vector<uint8_t> out;
        if (s.pixels)
            out.assign(s.pixels, s.pixels + static_cast<size_t>(s.stride) * s.height);
        KytViewerFrame_Unlock(frame);
        return out;
    }
    KytCodec* encoder = nullptr;
    KytCodec* decoder = nullptr;
    KytViewerFrame* frame = nullptr;
    Listened listened;
    std::vector<uint8_t> picture = Picture(W, H, 9);
    std::vector<uint8_t> data;
};

TEST_F(ViewerFrameTest, DecodesIntoTheRectangleAndReportsIt)
{
    const KytProtoUpdateMsg update = Update(16, 8, 32, 24);
    KytViewerRect changed{};
    // Before a size is set the same valid update is turned away with its own result code, and the
    // listener is not called.
    EXPECT_EQ(KytViewerFrame_Decode(frame, &update, &changed), KYT_VIEWER_FRAME_NO_SURFACE);
    EXPECT_EQ(listened.calls, 0);
    ASSERT_EQ(KytViewerFrame_SetSize(frame, W, H), 1);
    ASSERT_EQ(KytViewerFrame_Decode(frame, &update, &changed), KYT_VIEWER_FRAME_DECODED);
    EXPECT_EQ(changed.x, 16);
    EXPECT_EQ(changed.y, 8);
    EXPECT_EQ(changed.width, 32);
    EXPECT_EQ(changed.height, 24);
    ASSERT_EQ(listened.calls, 1);
    EXPECT_EQ(listened.rect.x, 16);
    EXPECT_EQ(listened.rect.width, 32);
    EXPECT_EQ(listened.width, W);
    EXPECT_EQ(KytViewerFrame_GetDecoded(frame), 1u);
    // Inside the rectangle the picture (JPEG-close), outside it the black of a new surface.
    const std::vector<uint8_t> s = Surface();
    // JPEG is lossy, so the mean difference is bounded instead of each byte: 32 * 24 * 3 = 2304
    // samples may differ by less than 18432 in total. Alpha is left out.
    uint64_t error = 0;
    for (uint32_t y = 8; y < 32; ++y)
        for (uint32_t x = 16; x < 48; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (static_cast<size_t>(y) * W + x) * 4 + c;
                error += static_cast<uint64_t>(std::abs(int(s[i]) - int(picture[i])));
            }
    EXPECT_LT(static_cast<double>(error) / (32.0 * 24 * 3), 8.0);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            if (x < 16 || x >= 48 || y < 8 || y >= 32) {
                // Checking blue is enough to notice source pixels outside the rectangle: the
                // picture's blue is 3x + 9 modulo 256, which is not 0 for any x below 96.
                ASSERT_EQ(s[(static_cast<size_t>(y) * W + x) * 4], 0) << x << "," << y;
            }
}

TEST_F(ViewerFrameTest, RefusesRectanglesOutsideTheSurface)
{
    ASSERT_EQ(KytViewerFrame_SetSize(frame, W, H), 1);
    const std::vector<uint8_t> before = Surface();
    struct Case {
        int16_t x, y;
        uint16_t width, height;
    };
    // A rectangle fails if it starts below zero, is empty, or ends past the surface: 56 + 16 = 72
    // is beyond 64. The extreme values catch sums made in 16 bits, as 32767 + 16 = 32783 does not
    // fit an int16_t, and -32768 + 65535 = 32767 hides a negative start.
    const Case cases[] = {
        {-1, 0, 16, 16}, {0, -1, 16, 16}, {88, 0, 16, 16}, {0, 56, 16, 16}, {0, 0, 0, 16},
        {0, 0, 16, 0},   {32767, 0, 16, 16}, {0, 0, 65535, 65535}, {-32768, -32768, 65535, 65535},
    };
    // The data is a good 16 x 16 JPEG for all cases and only the rectangle is replaced, so a
    // refusal can come from nothing but the rectangle.
    KytProtoUpdateMsg update = Update(0, 0, 16, 16);
    for (const Case& c : cases) {
        update.rect = {c.x, c.y, c.width, c.height};
        // Starts non-empty so that the width of 0 below proves that Decode cleared it.
        KytViewerRect changed{1, 1, 1, 1};
        EXPECT_EQ(KytViewerFrame_Decode(frame, &update, &changed), KYT_VIEWER_FRAME_REFUSED)
            << c.x << "," << c.y << " " << c.width << "x" << c.height;
        EXPECT_EQ(changed.width, 0);
    }
    EXPECT_EQ(KytViewerFrame_Decode(frame, nullptr, nullptr), KYT_VIEWER_FRAME_REFUSED);
    EXPECT_EQ(listened.calls, 0);
    // The nine cases and the null message each count as one refusal, ten in all.
    EXPECT_EQ(KytViewerFrame_GetRefused(frame), std::size(cases) + 1);
    EXPECT_EQ(KytViewerFrame_GetDecoded(frame), 0u);
    EXPECT_EQ(Surface(), before);
}

TEST_F(ViewerFrameTest, DataThatDoesNotDecodeIsReportedAsChanged)
{
    ASSERT_EQ(KytViewerFrame_SetSize(frame, W, H), 1);
    KytProtoUpdateMsg update = Update(0, 0, 16, 16);
    // The rectangle is valid and only the bytes are bad. Such an update is neither refused nor
    // counted as decoded, yet its rectangle is still reported and the listener still runs once.
    std::vector<uint8_t> garbage(64, 0x5A);
    update.data = garbage.data();
    update.length = static_cast<uint32_t>(garbage.size());
    KytViewerRect changed{};
    EXPECT_EQ(KytViewerFrame_Decode(frame, &update, &changed), KYT_VIEWER_FRAME_UNDECODABLE);
    EXPECT_EQ(changed.width, 16);
    EXPECT_EQ(listened.calls, 1);
    EXPECT_EQ(KytViewerFrame_GetDecoded(frame), 0u);
}

TEST_F(ViewerFrameTest, SizesAreBounded)
{
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 10}, {10, 0}, {16385, 1}, {1, 16385}, {65535, 65535},
                        {16384, 16385}}) {
        EXPECT_EQ(KytViewerFrame_SetSize(frame, w, h), -1) << w << "x" << h;
        EXPECT_FALSE(KytViewerFrame_SizeValid(w, h));
        // A refused size leaves no surface. Lock then gives null pixels and is still paired with
        // Unlock.
        EXPECT_EQ(KytViewerFrame_Lock(frame).pixels, nullptr);
        KytViewerFrame_Unlock(frame);
    }
    // The largest size is tried with the check alone, because a surface of 16384 * 16384 * 4 bytes
    // would take 1 GiB.
    EXPECT_TRUE(KytViewerFrame_SizeValid(16384, 16384));
    // A lent buffer: too narrow a stride or a null buffer leaves no surface.
    std::vector<uint8_t> lent(W * H * 4);
    // A row needs 96 * 4 = 384 bytes, so 383 is one too few. A refused buffer answers 0, while a
    // refused size answers -1.
    EXPECT_EQ(KytViewerFrame_SetBuffer(frame, lent.data(), W * 4 - 1, W, H), 0);
    EXPECT_EQ(KytViewerFrame_SetBuffer(frame, nullptr, W * 4, W, H), 0);
    ASSERT_EQ(KytViewerFrame_SetBuffer(frame, lent.data(), W * 4, W, H), 1);
    const KytProtoUpdateMsg update = Update(0, 0, 16, 16);
    // The changed rectangle is optional; null is accepted here.
    EXPECT_EQ(KytViewerFrame_Decode(frame, &update, nullptr), KYT_VIEWER_FRAME_DECODED);
    EXPECT_NE(lent[0] | lent[1] | lent[2], 0) << "decoded into the lent buffer";
}

// Rescaling only the scaled rectangle of a change gives what rescaling the whole changed image gives.
TEST(ViewerFrameScaledRect, PartialRescaleEqualsWholeRescale)
{
    struct Case {
        int32_t sw, sh, dw, dh;
        KytViewerRect changed;
    };
    // The changed rectangles are in source pixels. The scales cover enlarging and shrinking, whole
    // and uneven factors, rectangles touching the edges and a single pixel.
    const Case cases[] = {
        {320, 200, 480, 300, {100, 50, 64, 64}},  // 150 %
        {320, 200, 480, 300, {0, 0, 16, 16}},     // a corner
        {320, 200, 480, 300, {304, 184, 16, 16}}, // the other corner
        {320, 200, 640, 400, {7, 9, 3, 5}},       // 200 %
        {320, 200, 160, 100, {40, 40, 64, 64}},   // 50 %
        {320, 200, 213, 133, {33, 17, 20, 30}},   // 66 %
        {300, 200, 720, 480, {150, 100, 1, 1}},   // 240 %
        {320, 200, 64, 40, {100, 60, 10, 10}},    // 20 %
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh) + " at " + std::to_string(c.changed.x) + "," + std::to_string(c.changed.y));
        std::vector<uint8_t> src = Picture(static_cast<uint32_t>(c.sw), static_cast<uint32_t>(c.sh), 1);
        std::vector<uint8_t> partial(static_cast<size_t>(c.dw) * c.dh * 4);
        // The destination first holds the old image scaled as a whole. Later only the rectangle
        // from KytViewerFrame_ScaledRect is redone, so a rectangle too small for the filter's
        // reach leaves old pixels that the comparison finds.
        ASSERT_EQ(Xpp_Scale_8u_C4R(src.data(), c.sw * 4, c.sw, c.sh, partial.data(), c.dw * 4, c.dw, c.dh, 2), 0);
        // Seed 77 against seed 1 changes blue and green of each replaced pixel by 76, a difference
        // large enough to show after scaling.
        const std::vector<uint8_t> other = Picture(static_cast<uint32_t>(c.sw), static_cast<uint32_t>(c.sh), 77);
        for (int32_t y = c.changed.y; y < c.changed.y + c.changed.height; ++y)
            std::memcpy(&src[(static_cast<size_t>(y) * c.sw + c.changed.x) * 4],
                        &other[(static_cast<size_t>(y) * c.sw + c.changed.x) * 4],
                        static_cast<size_t>(c.changed.width) * 4);
        std::vector<uint8_t> whole(partial.size());
        ASSERT_EQ(Xpp_Scale_8u_C4R(src.data(), c.sw * 4, c.sw, c.sh, whole.data(), c.dw * 4, c.dw, c.dh, 2), 0);
        // In the first case a factor of 1.5 takes 100, 50, 64 x 64 to 150, 75, 96 x 96, before any
        // neighbours that the filter also touches.
        const KytViewerRect d = KytViewerFrame_ScaledRect(c.changed, c.sw, c.sh, c.dw, c.dh);
        ASSERT_GT(d.width, 0);
        ASSERT_LE(d.x + d.width, c.dw);
        ASSERT_LE(d.y + d.height, c.dh);
        // Without this check a function answering the whole destination would pass the comparison.
        EXPECT_LT(d.width, c.dw) << "only part of the destination";
        ASSERT_EQ(Xpp_ScaleClip_8u_C4R(src.data(), c.sw * 4, c.sw, c.sh, partial.data(), c.dw * 4, c.dw, c.dh, d.x, d.y,
                                       d.width, d.height, 2),
                  0);
        for (int32_t y = 0; y < c.dh; ++y)
            for (int32_t x = 0; x < c.dw; ++x) {
                const size_t i = (static_cast<size_t>(y) * c.dw + x) * 4;
                ASSERT_EQ(std::memcmp(&partial[i], &whole[i], 4), 0) << "pixel " << x << "," << y;
            }
    }
    // Empty and outside rectangles and empty sizes give an empty rectangle.
    EXPECT_EQ(KytViewerFrame_ScaledRect({0, 0, 0, 5}, 10, 10, 20, 20).width, 0);
    // The rectangle starts at 20, beyond a source only 10 wide, so nothing of it is left.
    EXPECT_EQ(KytViewerFrame_ScaledRect({20, 0, 5, 5}, 10, 10, 20, 20).width, 0);
    EXPECT_EQ(KytViewerFrame_ScaledRect({0, 0, 5, 5}, 0, 10, 20, 20).width, 0);
    // The clip ends at 15 + 10 = 25, past the destination width of 20. Both buffers are null too,
    // so the call has to answer before it touches a pixel.
    EXPECT_EQ(Xpp_ScaleClip_8u_C4R(nullptr, 40, 10, 10, nullptr, 80, 20, 20, 15, 0, 10, 5, 2), -1);
}

} // namespace
