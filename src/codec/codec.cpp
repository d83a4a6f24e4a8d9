/*
 * Codes rectangles of a frame as JPEG or GFWX and decodes them back into a frame, through one
 * KytCodec record. The setters store size, mode and flags; each coding call first runs
 * KytCodec_Init, which builds the coder state for the requested id when none exists. JPEG work
 * passes through 4:2:0 planes that serve as scratch for a single call, while GFWX takes the RGB32
 * pixels directly with a sample buffer. ReleaseState drops what was built and keeps the settings,
 * so the next call can rebuild from them. Successful decodes are reported to the recorder, if one
 * is attached.
 */
#include "codec/codec.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/color.h"
#include "codec/gfwx.h"
#include "codec/jpeg.h"
#include "codec/primitives.h"
#include "codec/recorder.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytCodec";
constexpr size_t PLANE_ALIGNMENT = 16;

const char* CodecName(uint16_t id)
{
    switch (id) {
    case KYT_CODEC_JPEG:
        return "JPEG";
    case KYT_CODEC_GFWX:
        return "GFWX";
    default:
        return "Unknown";
    }
}

const char* QualityModeName(uint32_t mode)
{
    switch (mode) {
    case KYT_CODEC_QUALITY_LOW:
        return "Low";
    case KYT_CODEC_QUALITY_MEDIUM:
        return "Medium";
    case KYT_CODEC_QUALITY_HIGH:
        return "High";
    case KYT_CODEC_QUALITY_FULL:
        return "Full";
    default:
        return "Unknown";
    }
}

} // namespace

// Holds two kinds of data: settings that outlive a reset (codecId, width, height, qualityMode,
// ycocg, recorder) and coder state that ReleaseState drops. Until a size is set the frame is 0x0,
// and both rectangle checks then refuse every rectangle.
struct KytCodec {
    uint8_t encoder = 0;
    // Set only after a build has fully succeeded. The coding functions test it besides the id,
    // because KytCodec_Init can return true with nothing built.
    uint8_t initialised = 0;
    uint16_t codecId = KYT_CODEC_JPEG;
    uint32_t width = 0;
    uint32_t height = 0;
    // Bytes per row of each plane, with no padding: the frame width for the first, half of it,
    // rounded down, for the two chroma planes.
    uint32_t strides[3] = {};
    uint32_t sizes[3] = {};
    uint8_t* block = nullptr; // the three planes, 16-byte aligned
    uint8_t* planes[3] = {};
    uint32_t qualityMode = KYT_CODEC_QUALITY_MEDIUM;
    KytJpeg* compressor = nullptr;
    KytJpeg* decompressor = nullptr;
    // Chooses between YCoCg-R and YCbCr conversion. It is read at each call and both layouts are
    // the same, so changing it needs no rebuild.
    uint8_t ycocg = 0;
    KytJpegParams jpegParams{};
    KytRecorder* recorder = nullptr;
    int16_t* gfwxWork = nullptr; // width * height * 3 samples, 16-byte aligned
    // The number of samples gfwxWork holds, handed to the GFWX decoder as the limit of that
    // buffer.
    uint32_t gfwxSamples = 0;
    KytGfwxParams gfwxParams{};
};

namespace {

// Clears each pointer after freeing it, so a free after a reset, or a build after a failed build,
// never meets a stale address. Clearing initialised is what makes the next KytCodec_Init build
// again. The recorder is left attached because the codec does not own it.
void ReleaseState(KytCodec* codec)
{
    std::free(codec->block);
    codec->block = nullptr;
    for (uint8_t*& plane : codec->planes)
        plane = nullptr;
    KytJpeg_Free(codec->compressor);
    KytJpeg_Free(codec->decompressor);
    std::free(codec->gfwxWork);
    codec->gfwxWork = nullptr;
    codec->gfwxSamples = 0;
    codec->compressor = nullptr;
    codec->decompressor = nullptr;
    codec->initialised = 0;
}

// Fills the state step by step and returns false at the first failure without undoing earlier
// steps; KytCodec_Init then calls ReleaseState, which frees whatever was already made, such as a
// compressor whose planes could not be allocated.
bool BuildJpegState(KytCodec* codec)
{
    KytJpeg_GetParams(codec->qualityMode, &codec->jpegParams);
    if (!codec->compressor && !(codec->compressor = KytJpeg_InitCompress(nullptr)))
        return false;
    if (!codec->decompressor && !(codec->decompressor = KytJpeg_InitDecompress(nullptr)))
        return false;
    codec->strides[0] = codec->width;
    // Chroma halves round down here, while a rectangle's chroma rounds up; RectFits compares the
    // two. A 5x3 frame gets chroma planes of 2x1 samples.
    codec->strides[1] = codec->strides[2] = codec->width / 2;
    codec->sizes[0] = codec->width * codec->height;
    codec->sizes[1] = codec->sizes[2] = (codec->width / 2) * (codec->height / 2);
    const size_t total = static_cast<size_t>(codec->sizes[0]) + 2 * static_cast<size_t>(codec->sizes[1]);
    // aligned_alloc is given a multiple of the alignment, as the C standard specified for it. For
    // a 5x3 frame the planes need 15 + 2 + 2 = 19 bytes, which becomes 32; a total of 0 still
    // requests 16 bytes.
    const size_t rounded = (total + PLANE_ALIGNMENT - 1) / PLANE_ALIGNMENT * PLANE_ALIGNMENT;
    std::free(codec->block);
    codec->block = static_cast<uint8_t*>(std::aligned_alloc(PLANE_ALIGNMENT, rounded ? rounded : PLANE_ALIGNMENT));
    if (!codec->block)
        return false;
    std::memset(codec->block, 0, rounded ? rounded : PLANE_ALIGNMENT);
    codec->planes[0] = codec->block;
    // The planes lie end to end, so the 16-byte alignment is assured only for the first. In a 5x3
    // frame the chroma planes begin at bytes 15 and 17.
    codec->planes[1] = codec->planes[0] + codec->sizes[0];
    codec->planes[2] = codec->planes[1] + codec->sizes[1];
    return true;
}

bool BuildGfwxState(KytCodec* codec)
{
    // Three full-size samples per pixel, counted in 64 bits before the limit is tested. A
    // 40000x40000 frame gives 4,800,000,000 and is refused, where a 32-bit product would have
    // wrapped to 505,032,704 and passed.
    const uint64_t samples = uint64_t{codec->width} * codec->height * 3;
    if (samples > UINT32_MAX / 2)
        return false;
    // Two bytes per sample, rounded up to the alignment: a 5x3 frame has 45 samples, hence 90
    // bytes, rounded to 96.
    const size_t bytes = (samples * 2 + PLANE_ALIGNMENT - 1) / PLANE_ALIGNMENT * PLANE_ALIGNMENT;
    std::free(codec->gfwxWork);
    codec->gfwxWork = static_cast<int16_t*>(std::aligned_alloc(PLANE_ALIGNMENT, bytes ? bytes : PLANE_ALIGNMENT));
    if (!codec->gfwxWork)
        return false;
    codec->gfwxSamples = static_cast<uint32_t>(samples);
    KytGfwx_GetParams(codec->qualityMode, &codec->gfwxParams);
    return true;
}

// A rectangle of positive size inside the frame (GFWX has no chroma subsampling).
bool RectInFrame(const KytCodec* codec, int32_t x, int32_t y, int32_t width, int32_t height)
{
    // The sums are made in 64 bits, so a large x plus a large width cannot wrap to a small value
    // and pass.
    return x >= 0 && y >= 0 && width > 0 && height > 0 && int64_t{x} + width <= codec->width &&
           int64_t{y} + height <= codec->height;
}

// A rectangle of positive size inside the frame whose 4:2:0 chroma, (width + 1) / 2 by (height + 1) / 2 samples
// from (x / 2, y / 2), also fits the chroma planes.
bool RectFits(const KytCodec* codec, int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (x < 0 || y < 0 || width <= 0 || height <= 0)
        return false;
    if (int64_t{x} + width > codec->width || int64_t{y} + height > codec->height)
        return false;
    // Matters for odd frame sizes, whose last column or row has no chroma sample of its own. In a
    // 5x3 frame the full rectangle needs 3 chroma columns but only 2 exist, so it is refused; 4x2
    // at the origin needs 2x1 and fits.
    return int64_t{x / 2} + (width + 1) / 2 <= codec->width / 2 &&
           int64_t{y / 2} + (height + 1) / 2 <= codec->height / 2;
}

// Shared last step of both JPEG encoders. The planes must already point at the rectangle's first
// samples, while the steps remain those of whole rows, so the coder can walk a part of a larger
// plane.
int Compress(KytCodec* codec, const uint8_t* const planes[3], const int32_t steps[3], int32_t width, int32_t height,
             uint8_t* output, uint32_t capacity)
{
    uint8_t* buffer = output;
    // Goes in as the room available in output and comes back as the coded length, which becomes
    // the result.
    uint32_t size = capacity;
    const int status =
        KytJpeg_CompressYUV(codec->compressor, planes, width, steps, height, &buffer, &size, &codec->jpegParams);
    if (status != 0) {
        KYT_LOG_E(TAG, "KytJpeg_CompressYUV failure: %d", status);
        return -1;
    }
    return static_cast<int>(size);
}

} // namespace

KytCodec* KytCodec_New(uint8_t encoder)
{
    auto* codec = new (std::nothrow) KytCodec;
    if (codec)
        codec->encoder = encoder;
    return codec;
}

void KytCodec_Free(KytCodec* codec)
{
    if (!codec)
        return;
    ReleaseState(codec);
    delete codec;
}

void KytCodec_Reset(KytCodec* codec)
{
    if (codec)
        ReleaseState(codec);
}

void KytCodec_SetSize(KytCodec* codec, uint32_t width, uint32_t height)
{
    if (!codec)
        return;
    codec->width = width;
    codec->height = height;
}

// The support test comes before any release, so a refused id leaves a running coder intact.
// Setting the current id again also keeps its state.
bool KytCodec_SetCodecId(KytCodec* codec, uint16_t codecId)
{
    if (!codec || !KytCodec_IsSupported(codec, codecId))
        return false;
    // Another coder: the state built for the old one must not serve the new one.
    if (codecId != codec->codecId)
        ReleaseState(codec);
    codec->codecId = codecId;
    return true;
}

void KytCodec_SetQualityMode(KytCodec* codec, uint32_t qualityMode)
{
    if (codec && qualityMode >= KYT_CODEC_QUALITY_LOW && qualityMode <= KYT_CODEC_QUALITY_FULL)
        codec->qualityMode = qualityMode;
}

// The definition's codec id only selects which definition is read; it does not switch the codec,
// which is left to KytCodec_SetCodecId or KytCodec_Init.
bool KytCodec_SetCodecDef(KytCodec* codec, const KytCodecDef* def)
{
    if (!codec || !def)
        return false;
    switch (def->codecId) {
    case KYT_CODEC_JPEG:
        codec->ycocg = (def->flags & KYT_CODEC_JPEG_FLAG_YCOCGR) ? 1 : 0;
        return true;
    case KYT_CODEC_GFWX:
        return true;
    default:
        return false;
    }
}

// The pointer survives resets and codec switches, so the recorder must outlive its use here or be
// detached with null first.
void KytCodec_SetRecorder(KytCodec* codec, KytRecorder* recorder)
{
    if (codec)
        codec->recorder = recorder;
}

bool KytCodec_IsSupported(KytCodec* /*codec*/, uint16_t codecId)
{
    return codecId == KYT_CODEC_JPEG || codecId == KYT_CODEC_GFWX;
}

KytColorFormat KytCodec_GetCaptureColorFormat(KytCodec* codec)
{
    // The YCoCg flag stays set when the codec switches to GFWX, hence the extra id test:
    // KytCodec_EncodeYCoCgR420 codes nothing for GFWX, so capture has to deliver RGB32 then.
    return (codec && codec->codecId != KYT_CODEC_GFWX && codec->ycocg) ? KYT_COLOR_FORMAT_YCOCGR420
                                                                       : KYT_COLOR_FORMAT_RGB32;
}

KytColorFormat KytCodec_GetEncodeColorFormat(KytCodec* codec)
{
    return (codec && codec->ycocg) ? KYT_COLOR_FORMAT_YCOCGR420 : KYT_COLOR_FORMAT_YCBCR420;
}

bool KytCodec_Init(KytCodec* codec, uint16_t codecId)
{
    if (!codec)
        return false;
    // Unlike KytCodec_SetCodecId, an unsupported id here does release the state, though the stored
    // id stays. With JPEG set, a call with id 7 drops the planes and codes nothing, and the next
    // JPEG call builds them anew.
    if (codecId != codec->codecId) {
        KYT_LOG_W(TAG, "codec id mismatch: expected: %d, actual: %d", codec->codecId, codecId);
        ReleaseState(codec);
        if (KytCodec_IsSupported(codec, codecId))
            codec->codecId = codecId;
    }
    // State that is still present here belongs to the requested id, since a mismatch has just
    // released it. This is the usual path, which makes the call cheap enough to start every coding
    // function.
    if (codec->initialised)
        return true;
    KYT_LOG_D(TAG, "%s codec (%d), quality mode %s (%d)", CodecName(codec->codecId), codec->codecId,
              QualityModeName(codec->qualityMode), static_cast<int>(codec->qualityMode));
    if (codecId == KYT_CODEC_GFWX) {
        if (!BuildGfwxState(codec)) {
            ReleaseState(codec);
            return false;
        }
        codec->initialised = 1;
        return true;
    }
    if (codecId != KYT_CODEC_JPEG) {
        // No coder state exists for this id, so the codec stays uninitialised: a later call with a coded id builds
        // its state instead of using planes never allocated.
        return true;
    }
    if (!BuildJpegState(codec)) {
        ReleaseState(codec);
        return false;
    }
    codec->initialised = 1;
    return true;
}

int KytCodec_Encode(KytCodec* codec, uint8_t* output, uint32_t capacity, int32_t x, int32_t y, int32_t width,
                    int32_t height, const uint8_t* source, uint32_t sourceStride, uint16_t codecId)
{
    if (!KytCodec_Init(codec, codecId))
        return -1;
    // GFWX needs no plane conversion: the coder receives the whole frame with the rectangle's
    // position, and only the plain frame bounds are checked because its colour samples are not
    // halved.
    if (codecId == KYT_CODEC_GFWX && codec->initialised) {
        if (!RectInFrame(codec, x, y, width, height)) {
            KYT_LOG_E(TAG, "rectangle %d,%d %dx%d does not fit the frame %ux%u", x, y, width, height, codec->width,
                      codec->height);
            return -1;
        }
        return KytGfwx_Encode(output, capacity, x, y, width, height, source, sourceStride, &codec->gfwxParams,
                              codec->gfwxWork);
    }
    if (codecId != KYT_CODEC_JPEG || !codec->initialised)
        return 0;
    // The rectangle is tested against the codec's frame size only, so the source and its stride
    // must describe a frame of at least that size.
    if (!output || !source || !RectFits(codec, x, y, width, height)) {
        KYT_LOG_E(TAG, "rectangle %d,%d %dx%d does not fit the frame %ux%u", x, y, width, height, codec->width,
                  codec->height);
        return -1;
    }
    // The converted pixels go to the rectangle's own place in the planes. For x = 10, y = 6 in a
    // 1920-wide frame, luma starts at 6 * 1920 + 10 = 11530 and chroma at 3 * 960 + 5 = 2885; an
    // odd x or y rounds down to the chroma sample it shares.
    uint8_t* planes[3] = {codec->planes[0] + static_cast<size_t>(y) * codec->strides[0] + x,
                          codec->planes[1] + static_cast<size_t>(y / 2) * codec->strides[1] + x / 2,
                          codec->planes[2] + static_cast<size_t>(y / 2) * codec->strides[2] + x / 2};
    const int32_t steps[3] = {static_cast<int32_t>(codec->strides[0]), static_cast<int32_t>(codec->strides[1]),
                              static_cast<int32_t>(codec->strides[2])};
    const uint8_t* src = source + static_cast<size_t>(y) * sourceStride + static_cast<size_t>(x) * 4;
    if (codec->ycocg)
        Xpp_RGBToYCoCgR420_8u_P3AC4R(src, static_cast<int32_t>(sourceStride), planes, steps, width, height);
    else
        Xpp_RGBToYCbCr420_8u_P3AC4R(src, static_cast<int32_t>(sourceStride), planes, steps, width, height);
    const uint8_t* const coded[3] = {planes[0], planes[1], planes[2]};
    return Compress(codec, coded, steps, width, height, output, capacity);
}

// Swaps the parameters inside the existing state instead of rebuilding it, so the planes, work
// buffer and coders are reused.
int KytCodec_EncodeFinest(KytCodec* codec, uint8_t* output, uint32_t capacity, int32_t x, int32_t y, int32_t width,
                          int32_t height, const uint8_t* source, uint32_t sourceStride, uint16_t codecId)
{
    // Has to run before the parameters are saved: a build inside KytCodec_Encode would overwrite
    // the full-quality values with those of the current mode, and the restore would then put back
    // values from before the build.
    if (!KytCodec_Init(codec, codecId))
        return -1;
    // The parameters of the full quality mode for this one call; the state keeps those of its own mode.
    const KytGfwxParams gfwx = codec->gfwxParams;
    const KytJpegParams jpeg = codec->jpegParams;
    KytGfwx_GetParams(KYT_CODEC_QUALITY_FULL, &codec->gfwxParams);
    KytJpeg_GetParams(KYT_CODEC_QUALITY_FULL, &codec->jpegParams);
    const int result = KytCodec_Encode(codec, output, capacity, x, y, width, height, source, sourceStride, codecId);
    // Restored whatever the result, as later encodes and KytCodec_IsLossless read these
    // parameters.
    codec->gfwxParams = gfwx;
    codec->jpegParams = jpeg;
    return result;
}

bool KytCodec_IsLossless(const KytCodec* codec, uint16_t codecId)
{
    // The parameters the state was built with: a quality mode set later takes effect only after a reset.
    if (!codec || codecId != KYT_CODEC_GFWX || codec->codecId != KYT_CODEC_GFWX)
        return false;
    // With nothing built yet, the answer follows the mode the next build will use.
    if (!codec->initialised)
        return codec->qualityMode == KYT_CODEC_QUALITY_FULL;
    KytGfwxParams full{};
    KytGfwx_GetParams(KYT_CODEC_QUALITY_FULL, &full);
    return codec->gfwxParams.quality == full.quality;
}

int KytCodec_EncodeYCoCgR420(KytCodec* codec, uint8_t* output, uint32_t capacity, int32_t x, int32_t y, int32_t width,
                             int32_t height, const uint8_t* const planes[3], const uint32_t strides[3],
                             uint16_t codecId)
{
    if (!KytCodec_Init(codec, codecId))
        return -1;
    if (codecId != KYT_CODEC_JPEG || !codec->initialised)
        return 0;
    if (!output || !planes || !strides || !planes[0] || !planes[1] || !planes[2] ||
        !RectFits(codec, x, y, width, height)) {
        KYT_LOG_E(TAG, "rectangle %d,%d %dx%d does not fit the frame %ux%u", x, y, width, height, codec->width,
                  codec->height);
        return -1;
    }
    // Points straight into the caller's planes, using the caller's strides, so nothing is
    // converted or copied and the codec's own planes stay untouched. The planes must cover the
    // codec's frame size, against which the rectangle was checked.
    const uint8_t* const rect[3] = {planes[0] + static_cast<size_t>(y) * strides[0] + x,
                                    planes[1] + static_cast<size_t>(y / 2) * strides[1] + x / 2,
                                    planes[2] + static_cast<size_t>(y / 2) * strides[2] + x / 2};
    const int32_t steps[3] = {static_cast<int32_t>(strides[0]), static_cast<int32_t>(strides[1]),
                              static_cast<int32_t>(strides[2])};
    return Compress(codec, rect, steps, width, height, output, capacity);
}

int KytCodec_Decode(KytCodec* codec, uint8_t* destination, uint32_t destinationStride, int32_t x, int32_t y,
                    int32_t width, int32_t height, const uint8_t* data, uint32_t size, uint16_t codecId)
{
    if (!KytCodec_Init(codec, codecId))
        return -1;
    if (codecId == KYT_CODEC_GFWX && codec->initialised) {
        const int result =
            KytGfwx_Decode(destination, destinationStride, x, y, width, height, data, size, &codec->gfwxParams,
                           codec->gfwxWork, codec->gfwxSamples, codec->width, codec->height);
        // Zero and negative results go back unchanged, and the recorder is not told of a frame
        // that was not updated.
        if (result <= 0)
            return result;
        if (codec->recorder)
            KytRecorder_Update(codec->recorder, destination, destinationStride, codec->width, codec->height, x, y,
                               width, height);
        return result;
    }
    if (codecId != KYT_CODEC_JPEG || !codec->initialised)
        return 0;
    // The rectangle and the image come from the peer: both must match the frame before anything is written.
    if (!destination || !data || size == 0 || !RectFits(codec, x, y, width, height)) {
        KYT_LOG_E(TAG, "refusing update rectangle %d,%d %dx%d for the frame %ux%u", x, y, width, height, codec->width,
                  codec->height);
        return -1;
    }
    int32_t imageWidth = 0, imageHeight = 0;
    bool is420 = false;
    if (KytJpeg_ReadHeader(codec->decompressor, data, size, &imageWidth, &imageHeight, &is420) != 0) {
        KYT_LOG_E(TAG, "KytJpeg_DecompressYUV failure: %d (%s)", -1, KytJpeg_GetErrorStr());
        return -1;
    }
    // The image states its own size and layout, so both are compared with the rectangle that was
    // checked. A 100x100 image with full-size chroma would carry 100x100 samples per chroma plane,
    // where RectFits allowed for 50x50.
    if (imageWidth != width || imageHeight != height || !is420) {
        KYT_LOG_E(TAG, "refusing a %dx%d image%s for the update rectangle %dx%d", imageWidth, imageHeight,
                  is420 ? "" : " that is not 4:2:0", width, height);
        return -1;
    }
    // Decoding starts at the beginning of each plane, not at the rectangle's place as in
    // KytCodec_Encode. The planes are only scratch here, and x and y count only for the
    // destination.
    uint8_t* const planes[3] = {codec->planes[0], codec->planes[1], codec->planes[2]};
    const int32_t steps[3] = {static_cast<int32_t>(codec->strides[0]), static_cast<int32_t>(codec->strides[1]),
                              static_cast<int32_t>(codec->strides[2])};
    const int status =
        KytJpeg_DecompressYUV(codec->decompressor, data, size, planes, width, steps, height, codec->jpegParams.flags);
    if (status != 0) {
        KYT_LOG_E(TAG, "KytJpeg_DecompressYUV failure: %d", status);
        return -1;
    }
    // Four bytes per pixel: x = 10, y = 6 with a stride of 7680 gives 6 * 7680 + 40 = 46120.
    uint8_t* dst = destination + static_cast<size_t>(y) * destinationStride + static_cast<size_t>(x) * 4;
    const uint8_t* const src[3] = {planes[0], planes[1], planes[2]};
    // The colour model comes from the codec definition, not from the image, so the flag must match
    // the one the sender encoded with or the colours come out wrong.
    if (codec->ycocg)
        Xpp_YCoCgR420ToRGB_8u_P3AC4R(src, steps, dst, static_cast<int32_t>(destinationStride), width, height);
    else
        Xpp_YCbCr420ToRGB_8u_P3AC4R(src, steps, dst, static_cast<int32_t>(destinationStride), width, height);
    // The recorder gets the whole frame along with the changed rectangle, and only after the
    // pixels have been written.
    if (codec->recorder)
        KytRecorder_Update(codec->recorder, destination, destinationStride, codec->width, codec->height, x, y, width,
                           height);
    return 1;
}
