// The codec path on a desktop-like 1920 x 1080 frame (flat panels, text-like detail, a photo-like gradient):
// RGB32 to YCoCg-R 4:2:0 against libyuv's ARGBToI420; the JPEG update path at quality mode 2 (conversion and
// compression) against TurboJPEG's tjCompress2 at quality 85, 4:2:0, of the same BGRX frame; decoding against
// tjDecompress2 of the same image (both with the fast inverse DCT); Compare32 of two frames with one changed tile
// (bottom right)
// against memcmp of the frames.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/jpeg.h"
#include "codec/primitives.h"
#include "frame_fixture.h"

namespace {

constexpr int32_t W = 1920;
constexpr int32_t H = 1080;

// Built on the first call and shared from then on, so both sides of a comparison work on the same
// pixels.
const std::vector<uint8_t>& Frame()
{
    static const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    return frame;
}

// Output planes for 4:2:0: 1920 x 1080 bytes of luma and two chroma planes of 960 x 540. ptr is
// initialised from the vectors and so must stay declared after them. A copied Planes would still
// point into the buffers of the one it was copied from.
struct Planes {
    std::vector<uint8_t> y = std::vector<uint8_t>(W * H), u = std::vector<uint8_t>(W / 2 * H / 2),
                         v = std::vector<uint8_t>(W / 2 * H / 2);
    uint8_t* ptr[3] = {y.data(), u.data(), v.data()};
    int32_t steps[3] = {W, W / 2, W / 2};
};

// Sets up a codec for whole frames, with the same JPEG definition and quality mode for both
// directions: callers pass 1 to encode and 0 to decode. The caller releases it with KytCodec_Free.
KytCodec* NewCodec(uint8_t encoder)
{
    KytCodec* codec = KytCodec_New(encoder);
    KytCodec_SetSize(codec, W, H);
    const KytCodecDef def{8, KYT_CODEC_JPEG, KYT_CODEC_JPEG_FLAG_YCOCGR};
    KytCodec_SetCodecDef(codec, &def);
    KytCodec_SetQualityMode(codec, KYT_CODEC_QUALITY_MEDIUM);
    return codec;
}

void ConvertKyt(benchmark::State& state)
{
    Planes p;
    for (auto _ : state) {
        // A source row is W * 4 = 7680 bytes, four per pixel. ClobberMemory makes the compiler
        // treat the planes as read, so the writes cannot be dropped.
        Xpp_RGBToYCoCgR420_8u_P3AC4R(Frame().data(), W * 4, p.ptr, p.steps, W, H);
        benchmark::ClobberMemory();
    }
}

void ConvertBaseline(benchmark::State& state)
{
    Planes p;
    for (auto _ : state) {
        // libyuv names ARGB by the little-endian word, which is B, G, R, A in memory, so it takes
        // the same frame without reordering.
        libyuv::ARGBToI420(Frame().data(), W * 4, p.ptr[0], W, p.ptr[1], W / 2, p.ptr[2], W / 2, W, H);
        benchmark::ClobberMemory();
    }
}

void EncodeKyt(benchmark::State& state)
{
    KytCodec* codec = NewCodec(1);
    Planes p;
    std::vector<uint8_t> out(KytJpeg_BufferSize(W, H));
    // The encoder takes unsigned strides and pointers to const, the converter signed steps and
    // writable pointers, hence a second description of the same planes.
    const uint32_t strides[3] = {W, W / 2, W / 2};
    const uint8_t* const planes[3] = {p.ptr[0], p.ptr[1], p.ptr[2]};
    for (auto _ : state) {
        // The conversion belongs inside the loop because tjCompress2 also starts from BGRX and
        // does its own colour conversion and subsampling.
        Xpp_RGBToYCoCgR420_8u_P3AC4R(Frame().data(), W * 4, p.ptr, p.steps, W, H);
        const int n = KytCodec_EncodeYCoCgR420(codec, out.data(), static_cast<uint32_t>(out.size()), 0, 0, W, H, planes,
                                               strides, KYT_CODEC_JPEG);
        if (n <= 0) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    KytCodec_Free(codec);
}

void EncodeBaseline(benchmark::State& state)
{
    tjhandle tj = tjInitCompress();
    // tjBufSize gives the worst case for this size and subsampling, which TJFLAG_NOREALLOC
    // requires since the library may not enlarge the buffer.
    std::vector<uint8_t> out(tjBufSize(W, H, TJSAMP_420));
    for (auto _ : state) {
        // Both are passed by address and size comes back as the length of the JPEG, so they are
        // set afresh for each iteration.
        unsigned char* buffer = out.data();
        unsigned long size = out.size();
        if (tjCompress2(tj, Frame().data(), W, W * 4, H, TJPF_BGRX, &buffer, &size, TJSAMP_420, 85, TJFLAG_NOREALLOC) !=
            0) {
            state.SkipWithError("tjCompress2 failed");
            break;
        }
        benchmark::DoNotOptimize(size);
    }
    tjDestroy(tj);
}

// Makes the JPEG that both decoders read, so they get identical input. A failed encode gives an
// empty vector, as n is then not positive.
std::vector<uint8_t> CodedFrame()
{
    KytCodec* codec = NewCodec(1);
    std::vector<uint8_t> out(KytJpeg_BufferSize(W, H));
    const int n = KytCodec_Encode(codec, out.data(), static_cast<uint32_t>(out.size()), 0, 0, W, H, Frame().data(),
                                  W * 4, KYT_CODEC_JPEG);
    KytCodec_Free(codec);
    out.resize(n > 0 ? n : 0);
    return out;
}

void DecodeKyt(benchmark::State& state)
{
    // Coded before the loop, so the encoding is not part of the decoding time.
    const std::vector<uint8_t> coded = CodedFrame();
    KytCodec* codec = NewCodec(0);
    std::vector<uint8_t> frame(W * H * 4);
    for (auto _ : state) {
        if (KytCodec_Decode(codec, frame.data(), W * 4, 0, 0, W, H, coded.data(), static_cast<uint32_t>(coded.size()),
                            KYT_CODEC_JPEG) != 1) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    KytCodec_Free(codec);
}

void DecodeBaseline(benchmark::State& state)
{
    const std::vector<uint8_t> coded = CodedFrame();
    tjhandle tj = tjInitDecompress();
    std::vector<uint8_t> frame(W * H * 4);
    for (auto _ : state) {
        if (tjDecompress2(tj, coded.data(), coded.size(), frame.data(), W, W * 4, H, TJPF_BGRX, TJFLAG_FASTDCT) != 0) {
            state.SkipWithError("tjDecompress2 failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    tjDestroy(tj);
}

// The second frame differs in one pixel of the tile at (1888, 1072), where a taskbar clock would tick; memcmp
// then reads both frames to the end, as Compare32 does.
std::vector<uint8_t> ChangedFrame()
{
    // A copy, because the frame behind Frame() is shared with the other benchmarks.
    std::vector<uint8_t> frame = Frame();
    frame[(static_cast<size_t>(1070) * W + 1900) * 4 + 1] ^= 0x40;
    return frame;
}

void CompareKyt(benchmark::State& state)
{
    const std::vector<uint8_t> other = ChangedFrame();
    KytEdgeRect rect{};
    for (auto _ : state) {
        // Passing the result to DoNotOptimize keeps the comparison from being discarded as unused.
        benchmark::DoNotOptimize(Xpp_Compare32(Frame().data(), W * 4, other.data(), W * 4, W, H, &rect));
        benchmark::ClobberMemory();
    }
}

void CompareBaseline(benchmark::State& state)
{
    const std::vector<uint8_t> other = ChangedFrame();
    // memcmp yields just an ordering, whereas Compare32 also gets a rectangle to fill in.
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(Frame().data(), other.data(), other.size()));
}

} // namespace

// The part after the slash is the side the reporter looks for, and the text before it has to match
// exactly within a pair.
BENCHMARK(ConvertKyt)->Name("Codec_RGBToYCoCgR420_1080p/kyt")->Unit(benchmark::kMicrosecond);
BENCHMARK(ConvertBaseline)->Name("Codec_RGBToYCoCgR420_1080p/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeKyt)->Name("Codec_JpegEncode_1080p/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeBaseline)->Name("Codec_JpegEncode_1080p/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeKyt)->Name("Codec_JpegDecode_1080p/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeBaseline)->Name("Codec_JpegDecode_1080p/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(CompareKyt)->Name("Codec_Compare32_1080p/kyt")->Unit(benchmark::kMicrosecond);
BENCHMARK(CompareBaseline)->Name("Codec_Compare32_1080p/baseline")->Unit(benchmark::kMicrosecond);
