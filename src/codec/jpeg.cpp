/*
 * Wraps libjpeg to compress planar 4:2:0 images to JPEG and to decode JPEG data into separate
 * planes, using libjpeg's raw data mode, so samples are neither colour-converted nor resampled on
 * the way. An instance must be prepared for compression, decompression or both before the matching
 * calls work. Those calls check their arguments, set a jump point and run a body that feeds
 * libjpeg one band of rows at a time. A libjpeg error jumps back to that point, after which the
 * libjpeg object is reset and the band buffers are freed. Failure texts go to one buffer shared by
 * all instances and guarded by a mutex.
 */
#include "codec/jpeg.h"

// libjpeg's headers need size_t and FILE first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Bits of KytJpeg::init. They are separate bits because one instance can hold both a compressor
// and a decompressor.
constexpr int INIT_COMPRESS = 1;
constexpr int INIT_DECOMPRESS = 2;
constexpr int KYT_PLANES = 3; // components of an image we code
constexpr size_t ERROR_TEXT_SIZE = 200;

// The last failure of any instance.
std::mutex g_errorLock;
// Successful calls do not reset this text, so it means something only right after a failure.
char g_errorText[ERROR_TEXT_SIZE] = "No error";

// Text longer than 199 characters is cut, since snprintf keeps the last byte for the terminator.
void SetError(const char* text)
{
    std::lock_guard<std::mutex> lock(g_errorLock);
    std::snprintf(g_errorText, sizeof(g_errorText), "%s", text);
}

// libjpeg's error record extended with what the callbacks need. pub must stay the first member,
// because the callbacks get a pointer to it and cast that to ErrorManager.
struct ErrorManager {
    jpeg_error_mgr pub;
    // libjpeg's own emit_message, saved before EmitMessage takes its place.
    void (*standardEmit)(j_common_ptr, int);
    // Must be set by setjmp in a function that is still running whenever libjpeg is called, since
    // ErrorExit jumps to it.
    std::jmp_buf jump;
    // Points at the warning member of the same KytJpeg, so an instance must not be copied or moved
    // in memory once the manager is installed.
    int* warning;
};

} // namespace

// One codec instance, allocated zeroed. The libjpeg objects point into it through their err
// fields, so its address has to stay fixed while they exist.
struct KytJpeg {
    jpeg_compress_struct compress;
    jpeg_decompress_struct decompress;
    ErrorManager error;
    // Set to 1 when libjpeg reports a warning during an operation. Compression and decompression
    // clear it at the start and return -1 at the end if it is set.
    int warning;
    // INIT_* bits of the libjpeg objects that were created. It guards the operations and tells
    // KytJpeg_Free what to destroy.
    int init;
    int headerRead;
    // State of the running operation: kept here, not in locals, so that it survives a jump back from libjpeg.
    unsigned char placeholder[1];
    unsigned char* placeholderBuffer;
    unsigned long placeholderSize;
    // The destination buffer of a compression. libjpeg replaces this pointer when it has to
    // allocate or grow the buffer.
    unsigned char* output;
    // Holds the capacity of output before a compression and the length of the JPEG data after it.
    unsigned long outputLength;
    // One row pointer per line of the current band, leading either into the caller's plane or into
    // temp.
    JSAMPROW* rows[KYT_PLANES];
    // Space for one band of rows at full block width, used where the caller's rows are too short
    // or do not exist.
    uint8_t* temp[KYT_PLANES];
};

namespace {

// Replaces libjpeg's default handler, which prints to the standard error output, and keeps the
// message for KytJpeg_GetErrorStr instead.
void OutputMessage(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    SetError(text);
}

// libjpeg requires that error_exit does not return. The message is stored first, and SetError has
// released its lock by the time of the jump, which matters because longjmp runs no destructors.
[[noreturn]] void ErrorExit(j_common_ptr cinfo)
{
    auto* error = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(error->jump, 1);
}

// Negative levels are warnings about damaged data that libjpeg can work around, and others are
// trace messages. The standard handler still does its counting and decides what to output; this
// one also records that a warning occurred.
void EmitMessage(j_common_ptr cinfo, int level)
{
    auto* error = reinterpret_cast<ErrorManager*>(cinfo->err);
    error->standardEmit(cinfo, level);
    if (level < 0)
        *error->warning = 1;
}

void InstallErrorManager(KytJpeg* jpeg)
{
    // Fills in every callback with its default, so it has to come before the replacements below
    // and before the default emit_message is saved.
    jpeg_std_error(&jpeg->error.pub);
    jpeg->error.pub.error_exit = ErrorExit;
    jpeg->error.pub.output_message = OutputMessage;
    jpeg->error.standardEmit = jpeg->error.pub.emit_message;
    jpeg->error.pub.emit_message = EmitMessage;
    jpeg->error.warning = &jpeg->warning;
}

// Resets the pointers so that it can run again, after each operation and once more in
// KytJpeg_Free, without freeing anything twice.
void FreeBuffers(KytJpeg* jpeg)
{
    for (int i = 0; i < KYT_PLANES; ++i) {
        std::free(jpeg->rows[i]);
        std::free(jpeg->temp[i]);
        jpeg->rows[i] = nullptr;
        jpeg->temp[i] = nullptr;
    }
}

// Row pointers of one band per component and a temporary band of padded rows; false when memory is short.
bool AllocateBuffers(KytJpeg* jpeg, int components, const int* bandRows, const size_t* paddedWidth)
{
    // On failure the buffers allocated so far stay in the instance, and the public function that
    // ran the body releases them with FreeBuffers.
    for (int i = 0; i < components; ++i) {
        jpeg->rows[i] = static_cast<JSAMPROW*>(std::malloc(sizeof(JSAMPROW) * bandRows[i]));
        jpeg->temp[i] = static_cast<uint8_t*>(std::malloc(paddedWidth[i] * bandRows[i]));
        if (!jpeg->rows[i] || !jpeg->temp[i])
            return false;
    }
    return true;
}

// A missing step array or a step of 0 means tightly packed rows. Negative steps are passed
// through, and the callers' signed pointer arithmetic then walks backwards through memory.
int32_t PlaneStep(const int32_t* steps, int i, int32_t planeWidth)
{
    return (!steps || steps[i] == 0) ? planeWidth : steps[i];
}

// The image's subsampling, as TurboJPEG's types: 0 4:4:4, 1 4:2:2, 2 4:2:0, 3 grey, 4 4:4:0, 5 4:1:1; -1 none.
constexpr int SAMP_GRAY = 3;
int Subsampling(const jpeg_decompress_struct& d)
{
    if (d.num_components == 1 && d.jpeg_color_space == JCS_GRAYSCALE)
        return SAMP_GRAY;
    // Luma factors, horizontal then vertical, indexed by the type returned. Entry 3 only keeps the
    // numbering, as grey was handled above.
    static const int factors[6][2] = {{1, 1}, {2, 1}, {2, 2}, {0, 0}, {1, 2}, {4, 1}};
    for (int s = 0; s < 6; ++s) {
        if (s == SAMP_GRAY)
            continue;
        if (d.comp_info[0].h_samp_factor != factors[s][0] || d.comp_info[0].v_samp_factor != factors[s][1])
            continue;
        // Every component after the first must have factors 1x1. Luma 2x2 with two 1x1 chroma
        // components gives 2 matches out of 2 and so returns type 2, while chroma of 2x1 matches
        // no type.
        int match = 0;
        for (int k = 1; k < d.num_components; ++k)
            if (d.comp_info[k].h_samp_factor == 1 && d.comp_info[k].v_samp_factor == 1)
                ++match;
        if (match == d.num_components - 1)
            return s;
    }
    return -1;
}

struct ScalingFactor {
    int num, denom;
};
// Ordered from largest to smallest, because DecompressBody takes the first factor that fits.
const ScalingFactor kScalingFactors[] = {{2, 1}, {15, 8}, {7, 4}, {13, 8}, {3, 2}, {11, 8}, {5, 4}, {9, 8},
                                         {1, 1}, {7, 8},  {3, 4}, {5, 8},  {1, 2}, {3, 8},  {1, 4}, {1, 8}};

// Rounds up, as libjpeg does for its output size: 101 pixels at 1/2 give (101 + 1) / 2 = 51.
int64_t Scaled(int64_t dimension, const ScalingFactor& f)
{
    return (dimension * f.num + f.denom - 1) / f.denom;
}

// The body of a compression, after the arguments were checked; a libjpeg error jumps out of it.
int CompressBody(KytJpeg* jpeg, const uint8_t* const planes[3], int32_t width, const int32_t* steps, int32_t height,
                 const KytJpegParams* params)
{
    jpeg_compress_struct& c = jpeg->compress;
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    // jpeg_set_defaults needs a valid input colour space to choose its settings. With raw_data_in
    // set, no conversion from RGB takes place.
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    const int quality = static_cast<int>(params->quality);
    if (quality >= 0) {
        // TRUE keeps the quantization values within the 8 bits of baseline JPEG. From quality 96
        // up the accurate DCT is used even without the flag, because the fast one loses visible
        // precision there.
        jpeg_set_quality(&c, quality, TRUE);
        c.dct_method = (quality >= 96 || (params->flags & KYT_JPEG_FLAG_ACCURATEDCT)) ? JDCT_ISLOW : JDCT_IFAST;
    }
    jpeg_set_colorspace(&c, JCS_YCbCr);
    // Luma at 2x2 against chroma at 1x1 is 4:2:0. The factors are set after jpeg_set_colorspace,
    // which writes its own values into comp_info.
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 2;
    for (int i = 1; i < 3; ++i) {
        c.comp_info[i].h_samp_factor = 1;
        c.comp_info[i].v_samp_factor = 1;
    }
    c.optimize_coding = FALSE;
    c.arith_code = FALSE;
    c.restart_interval = 0;
    c.restart_in_rows = 0;
    // The planes are handed over as they are, skipping libjpeg's colour conversion and
    // downsampling. Setting this before jpeg_set_defaults would be lost, as that call resets it.
    c.raw_data_in = TRUE;
    // TRUE writes all tables into the stream. On a reused instance, tables already sent with an
    // earlier image could otherwise be left out.
    jpeg_start_compress(&c, TRUE);

    int bandRows[3];
    size_t paddedWidth[3], planeWidth[3], planeHeight[3];
    for (int i = 0; i < 3; ++i) {
        const jpeg_component_info& comp = c.comp_info[i];
        // libjpeg reads whole 8x8 blocks. An image 100 pixels wide has 13 luma blocks, so rows of
        // 104 bytes, and chroma rows of 50 samples padded to 56.
        paddedWidth[i] = static_cast<size_t>(comp.width_in_blocks) * DCTSIZE;
        planeWidth[i] = comp.downsampled_width;
        planeHeight[i] = comp.downsampled_height;
        bandRows[i] = comp.v_samp_factor * DCTSIZE;
    }
    if (!AllocateBuffers(jpeg, 3, bandRows, paddedWidth)) {
        SetError("tjCompressFromYUVPlanes(): Memory allocation failure");
        return -1;
    }
    // 2 x 8 = 16 luma lines, with 8 lines of each chroma plane. A height of 1080 takes 68 bands,
    // and the last one starts at row 1072 and repeats luma row 1079 for its final 8 lines.
    const int linesPerBand = c.max_v_samp_factor * DCTSIZE;
    for (int row = 0; row < height; row += linesPerBand) {
        JSAMPARRAY bands[3];
        for (int i = 0; i < 3; ++i) {
            const int32_t step = PlaneStep(steps, i, static_cast<int32_t>(planeWidth[i]));
            const size_t first = static_cast<size_t>(row / linesPerBand) * bandRows[i];
            const bool padWidth = paddedWidth[i] != planeWidth[i];
            for (int k = 0; k < bandRows[i]; ++k) {
                // Rows past the plane repeat its last row.
                const size_t r = std::min(first + k, planeHeight[i] - 1);
                const uint8_t* source = planes[i] + static_cast<ptrdiff_t>(step) * static_cast<ptrdiff_t>(r);
                if (!padWidth) {
                    // The cast only satisfies libjpeg's type, since compression reads these rows
                    // and does not write them.
                    jpeg->rows[i][k] = const_cast<JSAMPROW>(source);
                    continue;
                }
                uint8_t* padded = jpeg->temp[i] + paddedWidth[i] * k;
                std::memcpy(padded, source, planeWidth[i]);
                // Repeating the last sample avoids a sharp edge inside the final block, which
                // would cost bits and show as ringing in the visible pixels.
                std::memset(padded + planeWidth[i], source[planeWidth[i] - 1], paddedWidth[i] - planeWidth[i]);
                jpeg->rows[i][k] = padded;
            }
            bands[i] = jpeg->rows[i];
        }
        jpeg_write_raw_data(&c, bands, static_cast<JDIMENSION>(linesPerBand));
    }
    jpeg_finish_compress(&c);
    return 0;
}

int DecompressBody(KytJpeg* jpeg, const uint8_t* data, uint32_t size, uint8_t* const planes[3], int32_t width,
                   const int32_t* steps, int32_t height, uint32_t flags)
{
    jpeg_decompress_struct& d = jpeg->decompress;
    // The source must be attached before the header is read, and the header fills the component
    // data that everything below depends on.
    jpeg_mem_src(&d, data, size);
    if (!jpeg->headerRead)
        jpeg_read_header(&d, TRUE);
    jpeg->headerRead = 0;
    const int subsampling = Subsampling(d);
    if (subsampling < 0) {
        SetError("tjDecompressToYUVPlanes(): Could not determine subsampling type for JPEG image");
        return -1;
    }
    // Can only be checked once the header is known: a grey image needs just the first plane, the
    // others need all three.
    if (subsampling != SAMP_GRAY && (!planes[1] || !planes[2])) {
        SetError("tjDecompressToYUVPlanes(): Invalid argument");
        return -1;
    }
    // A size of 0 asks for the image's own dimension. Other values are upper limits, and the
    // result may be smaller.
    const int64_t wantW = width == 0 ? d.image_width : width;
    const int64_t wantH = height == 0 ? d.image_height : height;
    const ScalingFactor* factor = nullptr;
    // Picks the largest factor whose result fits both limits. For a 1920x1080 image and limits of
    // 960x540, 5/8 gives 1200x675 and is too large, so 1/2 is taken.
    for (const ScalingFactor& f : kScalingFactors)
        if (Scaled(d.image_width, f) <= wantW && Scaled(d.image_height, f) <= wantH) {
            factor = &f;
            break;
        }
    if (!factor) {
        SetError("tjDecompressToYUVPlanes(): Could not scale down to desired image dimensions");
        return -1;
    }
    // An image with four components can pass the subsampling test, but there are only three planes
    // and three row arrays to receive it.
    if (d.num_components > KYT_PLANES) {
        SetError("tjDecompressToYUVPlanes(): JPEG image must have 3 or fewer components");
        return -1;
    }
    // The scale, raw output and DCT settings must be in place before jpeg_start_decompress, which
    // fixes the output size and the block size of each component.
    d.scale_num = static_cast<unsigned int>(factor->num);
    d.scale_denom = static_cast<unsigned int>(factor->denom);
    d.raw_data_out = TRUE;
    if (flags & KYT_JPEG_FLAG_FASTUPSAMPLE)
        d.do_fancy_upsampling = FALSE;
    if (flags & KYT_JPEG_FLAG_FASTDCT)
        d.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&d);

    const int components = d.num_components;
    int bandRows[KYT_PLANES];
    size_t paddedWidth[KYT_PLANES], planeWidth[KYT_PLANES], planeHeight[KYT_PLANES];
    for (int i = 0; i < components; ++i) {
        const jpeg_component_info& comp = d.comp_info[i];
        // When scaling, a block yields fewer or more samples than 8 a side, so the sizes come from
        // the component's DCT_scaled_size and not from DCTSIZE.
        paddedWidth[i] = static_cast<size_t>(comp.width_in_blocks) * comp.DCT_scaled_size;
        planeWidth[i] = comp.downsampled_width;
        planeHeight[i] = comp.downsampled_height;
        bandRows[i] = comp.v_samp_factor * comp.DCT_scaled_size;
        // The caller's planes have the sizes of the image's subsampling at the scaled size; when scaling, libjpeg
        // may decode a chroma plane at a larger size instead, which those planes cannot take.
        const size_t expectW =
            (static_cast<size_t>(d.output_width) * comp.h_samp_factor + d.max_h_samp_factor - 1) / d.max_h_samp_factor;
        const size_t expectH =
            (static_cast<size_t>(d.output_height) * comp.v_samp_factor + d.max_v_samp_factor - 1) / d.max_v_samp_factor;
        // Must come before any row is written, since larger planes would overrun the caller's
        // memory. For 4:2:0 at an output width of 960, the expected chroma width is (960 + 1) / 2
        // = 480.
        if (planeWidth[i] != expectW || planeHeight[i] != expectH) {
            SetError("tjDecompressToYUVPlanes(): Could not scale down to desired image dimensions");
            return -1;
        }
    }
    if (!AllocateBuffers(jpeg, components, bandRows, paddedWidth)) {
        SetError("tjDecompressToYUVPlanes(): Memory allocation failure");
        return -1;
    }
    // One full row of MCUs, the least that jpeg_read_raw_data accepts. An unscaled 4:2:0 image
    // gives 2 x 8 = 16 luma lines a call.
    const int linesPerBand = d.max_v_samp_factor * d.min_DCT_scaled_size;
    for (JDIMENSION row = 0; row < d.output_height; row += linesPerBand) {
        JSAMPARRAY bands[KYT_PLANES];
        const size_t band = row / linesPerBand;
        for (int i = 0; i < components; ++i) {
            const int32_t step = PlaneStep(steps, i, static_cast<int32_t>(planeWidth[i]));
            for (int k = 0; k < bandRows[i]; ++k) {
                const size_t r = band * bandRows[i] + k;
                if (paddedWidth[i] == planeWidth[i] && r < planeHeight[i])
                    jpeg->rows[i][k] = planes[i] + static_cast<ptrdiff_t>(step) * static_cast<ptrdiff_t>(r);
                else
                    jpeg->rows[i][k] = jpeg->temp[i] + paddedWidth[i] * k;
            }
            bands[i] = jpeg->rows[i];
        }
        jpeg_read_raw_data(&d, bands, static_cast<JDIMENSION>(linesPerBand));
        // Rows decoded into the temporary band go to the planes, as far as the planes reach.
        for (int i = 0; i < components; ++i) {
            // Without padding, the rows inside the plane were decoded in place, and what temp
            // holds is only the surplus past the bottom.
            if (paddedWidth[i] == planeWidth[i])
                continue;
            const int32_t step = PlaneStep(steps, i, static_cast<int32_t>(planeWidth[i]));
            for (int k = 0; k < bandRows[i]; ++k) {
                const size_t r = band * bandRows[i] + k;
                if (r >= planeHeight[i])
                    break;
                std::memcpy(planes[i] + static_cast<ptrdiff_t>(step) * static_cast<ptrdiff_t>(r),
                            jpeg->temp[i] + paddedWidth[i] * k, planeWidth[i]);
            }
        }
    }
    jpeg_finish_decompress(&d);
    return 0;
}

} // namespace

// The zeroed memory matters: init starts with no bits set and the band pointers start null, so
// KytJpeg_Free works on an instance that was never initialized.
KytJpeg* KytJpeg_New()
{
    return static_cast<KytJpeg*>(std::calloc(1, sizeof(KytJpeg)));
}

namespace {

// libjpeg's objects, made in frames of their own where nothing changes after setjmp (an error of libjpeg jumps
// back there): false when making one failed.
bool CreateCompress(KytJpeg* jpeg)
{
    // Has to come first, because creating the object can already fail and report through err.
    InstallErrorManager(jpeg);
    jpeg->compress.err = &jpeg->error.pub;
    if (setjmp(jpeg->error.jump))
        return false;
    jpeg_create_compress(&jpeg->compress);
    jpeg->placeholderBuffer = jpeg->placeholder;
    jpeg->placeholderSize = sizeof(jpeg->placeholder);
    jpeg_mem_dest(&jpeg->compress, &jpeg->placeholderBuffer, &jpeg->placeholderSize);
    // Set only after everything above succeeded, so a partly made object is neither used nor
    // destroyed later.
    jpeg->init |= INIT_COMPRESS;
    return true;
}

bool CreateDecompress(KytJpeg* jpeg)
{
    InstallErrorManager(jpeg);
    jpeg->decompress.err = &jpeg->error.pub;
    if (setjmp(jpeg->error.jump))
        return false;
    jpeg_create_decompress(&jpeg->decompress);
    jpeg_mem_src(&jpeg->decompress, jpeg->placeholder, sizeof(jpeg->placeholder));
    jpeg->init |= INIT_DECOMPRESS;
    return true;
}

// The given object, or a new one, made ready by create; a new one is freed again when that fails.
KytJpeg* InitWith(KytJpeg* jpeg, bool (*create)(KytJpeg*))
{
    // Passing an existing instance adds the second direction to it. If that fails the caller still
    // owns the instance, although null is returned.
    KytJpeg* object = jpeg ? jpeg : KytJpeg_New();
    if (!object)
        return nullptr;
    if (!create(object)) {
        if (!jpeg)
            std::free(object);
        return nullptr;
    }
    return object;
}

} // namespace

KytJpeg* KytJpeg_InitCompress(KytJpeg* jpeg)
{
    return InitWith(jpeg, CreateCompress);
}

KytJpeg* KytJpeg_InitDecompress(KytJpeg* jpeg)
{
    return InitWith(jpeg, CreateDecompress);
}

// Fills in quality and flags for modes 1 to 4, where 3 and 4 are the same. Any other mode gives
// quality 0, which libjpeg treats as 1. All modes set NOREALLOC, so the caller must supply an
// output buffer of at least KytJpeg_BufferSize bytes.
void KytJpeg_GetParams(uint32_t qualityMode, KytJpegParams* params)
{
    if (!params)
        return;
    params->reserved = 0;
    switch (qualityMode) {
    case 1:
        params->quality = 70;
        params->flags = KYT_JPEG_FLAG_NOREALLOC | KYT_JPEG_FLAG_FASTDCT | KYT_JPEG_FLAG_FASTUPSAMPLE;
        break;
    case 2:
        params->quality = 85;
        params->flags = KYT_JPEG_FLAG_NOREALLOC | KYT_JPEG_FLAG_FASTDCT;
        break;
    case 3:
    case 4:
        params->quality = 100;
        params->flags = KYT_JPEG_FLAG_NOREALLOC | KYT_JPEG_FLAG_FASTDCT | KYT_JPEG_FLAG_ACCURATEDCT;
        break;
    default:
        params->quality = 0;
        params->flags = KYT_JPEG_FLAG_NOREALLOC;
        break;
    }
}

// Both sides are rounded up to the 16-pixel MCU of 4:2:0, then 3 bytes per pixel and 2048 for
// headers are allowed. For 1920x1080 that is 1920 x 1088 x 3 + 2048 = 6268928. Returns 0 for sizes
// that are not positive or when the result does not fit 32 bits.
uint32_t KytJpeg_BufferSize(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return 0;
    const uint64_t w = (static_cast<uint64_t>(width) + 15) / 16 * 16;
    const uint64_t h = (static_cast<uint64_t>(height) + 15) / 16 * 16;
    const uint64_t size = w * h * 3 + 2048;
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

// On entry outputSize holds the capacity of the buffer, on success the length of the JPEG. Without
// KYT_JPEG_FLAG_NOREALLOC the buffer may be null or too small, and output may then come back
// pointing to a new one allocated by libjpeg.
int KytJpeg_CompressYUV(KytJpeg* jpeg, const uint8_t* const planes[3], int32_t width, const int32_t* steps,
                        int32_t height, uint8_t** output, uint32_t* outputSize, const KytJpegParams* params)
{
    if (!jpeg || !(jpeg->init & INIT_COMPRESS)) {
        SetError("tjCompressFromYUVPlanes(): Instance has not been initialized for compression");
        return -1;
    }
    if (!planes || !planes[0] || !planes[1] || !planes[2] || !output || !outputSize || !params || width <= 0 ||
        height <= 0 || params->quality > 100) {
        SetError("tjCompressFromYUVPlanes(): Invalid argument");
        return -1;
    }
    const bool fixedOutput = params->flags & KYT_JPEG_FLAG_NOREALLOC;
    if (fixedOutput) {
        // The caller's buffer is written in place and never grown: it must hold the largest possible image.
        const uint32_t worst = KytJpeg_BufferSize(width, height);
        if (!*output || worst == 0 || *outputSize < worst) {
            SetError("tjCompressFromYUVPlanes(): Output buffer too small");
            return -1;
        }
    }
    jpeg->warning = 0;
    jpeg->output = *output;
    // A null buffer gets length 0, which makes libjpeg allocate one itself.
    jpeg->outputLength = fixedOutput ? *outputSize : (*output ? *outputSize : 0);
    // Changes only when the body returns normally, so after a jump it still holds -1 and is
    // reported as a failure.
    int result = -1;
    if (setjmp(jpeg->error.jump) == 0) {
        jpeg_mem_dest(&jpeg->compress, &jpeg->output, &jpeg->outputLength);
        result = CompressBody(jpeg, planes, width, steps, height, params);
    }
    // Leaves the object ready for the next image, also after a failure half-way.
    jpeg_abort_compress(&jpeg->compress);
    FreeBuffers(jpeg);
    if (result == 0 && fixedOutput && jpeg->output != *output) {
        // libjpeg had to grow the buffer: the image did not fit after all.
        std::free(jpeg->output);
        SetError("tjCompressFromYUVPlanes(): Output buffer too small");
        result = -1;
    }
    // Point the destination back at the placeholder so that no stale buffer stays attached.
    jpeg->placeholderBuffer = jpeg->placeholder;
    jpeg->placeholderSize = sizeof(jpeg->placeholder);
    if (result != 0)
        return -1;
    *output = jpeg->output;
    *outputSize = static_cast<uint32_t>(jpeg->outputLength);
    // A warning turns the result into -1 even though the output and its size have been stored.
    return jpeg->warning ? -1 : 0;
}

int KytJpeg_DecompressYUV(KytJpeg* jpeg, const uint8_t* data, uint32_t size, uint8_t* const planes[3], int32_t width,
                          const int32_t* steps, int32_t height, uint32_t flags)
{
    if (!jpeg || !(jpeg->init & INIT_DECOMPRESS)) {
        SetError("tjDecompressToYUVPlanes(): Instance has not been initialized for decompression");
        return -1;
    }
    if (!data || size == 0 || !planes || !planes[0] || width < 0 || height < 0) {
        SetError("tjDecompressToYUVPlanes(): Invalid argument");
        return -1;
    }
    jpeg->warning = 0;
    int result = -1;
    if (setjmp(jpeg->error.jump) == 0)
        result = DecompressBody(jpeg, data, size, planes, width, steps, height, flags);
    // Runs after success, failure and jumps alike, and returns the decompressor to the state in
    // which it can take a new source and header.
    jpeg_abort_decompress(&jpeg->decompress);
    FreeBuffers(jpeg);
    jpeg->headerRead = 0;
    if (result != 0)
        return -1;
    // With a warning the planes have been filled, but the damaged data makes the call report -1.
    return jpeg->warning ? -1 : 0;
}

// Reads only the header and decodes no pixels. The three results are written only if libjpeg
// parsed it without an error, and warnings do not affect the return value.
int KytJpeg_ReadHeader(KytJpeg* jpeg, const uint8_t* data, uint32_t size, int32_t* width, int32_t* height, bool* is420)
{
    if (!jpeg || !(jpeg->init & INIT_DECOMPRESS)) {
        SetError("tjDecompressHeader(): Instance has not been initialized for decompression");
        return -1;
    }
    if (!data || size == 0 || !width || !height || !is420) {
        SetError("tjDecompressHeader(): Invalid argument");
        return -1;
    }
    jpeg_decompress_struct& d = jpeg->decompress;
    int result = -1;
    if (setjmp(jpeg->error.jump) == 0) {
        jpeg_mem_src(&d, data, size);
        jpeg_read_header(&d, TRUE);
        *width = static_cast<int32_t>(d.image_width);
        *height = static_cast<int32_t>(d.image_height);
        *is420 = d.num_components == 3 && d.comp_info[0].h_samp_factor == 2 && d.comp_info[0].v_samp_factor == 2 &&
                 d.comp_info[1].h_samp_factor == 1 && d.comp_info[1].v_samp_factor == 1 &&
                 d.comp_info[2].h_samp_factor == 1 && d.comp_info[2].v_samp_factor == 1;
        result = 0;
    }
    // Drops the parsed header, so a following KytJpeg_DecompressYUV has to be given the data from
    // its start again.
    jpeg_abort_decompress(&d);
    return result;
}

void KytJpeg_Free(KytJpeg* jpeg)
{
    if (!jpeg)
        return;
    // Destroying an object may also raise a libjpeg error, and the jump point of an earlier call
    // is no longer valid. After a jump the memory below is still freed.
    if (setjmp(jpeg->error.jump) == 0) {
        if (jpeg->init & INIT_COMPRESS)
            jpeg_destroy_compress(&jpeg->compress);
        if (jpeg->init & INIT_DECOMPRESS)
            jpeg_destroy_decompress(&jpeg->decompress);
    }
    // Comes after the libjpeg objects are destroyed, because they use the error manager stored
    // inside the instance.
    FreeBuffers(jpeg);
    std::free(jpeg);
}

const char* KytJpeg_GetErrorStr()
{
    // A copy per thread lets the caller read the text without holding the lock. The pointer stays
    // valid while the thread lives, but its next call overwrites the text, which may stem from
    // another thread's failure.
    thread_local char copy[ERROR_TEXT_SIZE];
    std::lock_guard<std::mutex> lock(g_errorLock);
    std::memcpy(copy, g_errorText, sizeof(copy));
    return copy;
}
