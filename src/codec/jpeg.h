// The JPEG coder of codec id 2: three 8-bit 4:2:0 planes in, a baseline JPEG image (colour space YCbCr) out, and
// back, through libjpeg-turbo's raw-data interface so that no colour conversion happens inside the library.
// One instance per direction; an instance is used by one thread at a time.
#pragma once

#include <cstdint>

struct KytJpeg;

// Flag bits of KytJpegParams (TurboJPEG's values).
constexpr uint32_t KYT_JPEG_FLAG_FASTUPSAMPLE = 0x100; // decompression: no fancy upsampling
constexpr uint32_t KYT_JPEG_FLAG_NOREALLOC = 0x400;    // compression: the output buffer is the caller's, not grown
constexpr uint32_t KYT_JPEG_FLAG_FASTDCT = 0x800;      // decompression: fast integer inverse DCT
constexpr uint32_t KYT_JPEG_FLAG_ACCURATEDCT = 0x1000; // compression: accurate integer DCT

// The parameters of a quality mode.
struct KytJpegParams {
    uint32_t flags;
    uint32_t quality; // 0 to 100
    uint32_t reserved;
};

// A zeroed instance, or null.
KytJpeg* KytJpeg_New();
// Prepares an instance (a new one when null is given) for compression: the instance, or null (a new instance is
// freed again).
KytJpeg* KytJpeg_InitCompress(KytJpeg* jpeg);
// Likewise for decompression.
KytJpeg* KytJpeg_InitDecompress(KytJpeg* jpeg);
// Quality mode 1: 70 with 0xD00; 2: 85 with 0xC00; 3 and 4: 100 with 0x1C00; any other: 0 with 0x400.
void KytJpeg_GetParams(uint32_t qualityMode, KytJpegParams* params);
// The largest image that compressing width x height pixels in 4:2:0 can give:
// PAD(width, 16) * PAD(height, 16) * 3 + 2048 bytes; 0 for a size that is not positive or whose bound overflows.
uint32_t KytJpeg_BufferSize(int32_t width, int32_t height);
// Compresses three planes (Y, U, V; a null steps array or a zero step means the plane's own width) of width x
// height pixels. With KYT_JPEG_FLAG_NOREALLOC *outputSize holds the capacity of *output on entry and must reach
// KytJpeg_BufferSize; otherwise the call fails before compressing. 0 with *outputSize the image's length, or -1.
int KytJpeg_CompressYUV(KytJpeg* jpeg, const uint8_t* const planes[3], int32_t width, const int32_t* steps,
                        int32_t height, uint8_t** output, uint32_t* outputSize, const KytJpegParams* params);
// Decompresses an image into planes (the chroma ones may be null for a grey image), scaled down to fit width x
// height (0: the image's own size). 0, or -1; a warning (corrupt but decodable data) also gives -1 after the planes
// were written.
int KytJpeg_DecompressYUV(KytJpeg* jpeg, const uint8_t* data, uint32_t size, uint8_t* const planes[3], int32_t width,
                          const int32_t* steps, int32_t height, uint32_t flags);
// Reads only the header of an image: 0 with its width, height and whether it is 4:2:0 YCbCr-style (three components,
// the first sampled 2x2, the others 1x1), or -1.
int KytJpeg_ReadHeader(KytJpeg* jpeg, const uint8_t* data, uint32_t size, int32_t* width, int32_t* height, bool* is420);
// Destroys the initialised libjpeg objects and frees the instance; null is ignored.
void KytJpeg_Free(KytJpeg* jpeg);
// The text of the last failure of any instance ("No error" before the first).
const char* KytJpeg_GetErrorStr();
