/*
 * Loads and stores BMP and PNG pictures as whole pixel buffers, and YUV, RGB and Y4M files as
 * sequences of frames, all through one drex_image record. Reading recognises self-describing files
 * by their first bytes, while the two headerless formats depend on a type and dimensions known
 * beforehand. A picture ends up in a malloc buffer with its file closed; a frame format leaves the
 * file open in the record, and each frame call goes on from the current file position and advances
 * frameIndex. Loading works on a copy of the record, which replaces the caller's after everything
 * has succeeded.
 */
#include "codec/imagefile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <png.h>

#include "utils/file.h"
#include "utils/stream.h"

namespace {

constexpr size_t BMP_FILE_HEADER_SIZE = 14;
constexpr size_t BMP_INFO_HEADER_SIZE = 40;
constexpr uint32_t BMP_COMPRESSION_RGB = 0;
constexpr uint32_t BMP_COMPRESSION_BITFIELDS = 3;
constexpr const char* Y4M_SIGNATURE = "YUV4MPEG2 ";
constexpr size_t Y4M_SIGNATURE_SIZE = 10;
constexpr const char* Y4M_FRAME_HEADER = "FRAME\n";
constexpr const uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Serves new records and Y4M headers without an F tag.
constexpr double DEFAULT_FRAME_RATE = 30.0;
// Deflate packs at most about 1032 bytes into one, and a PNG sample can be a single bit that becomes 32 in BGRA:
// a decoded image larger than this many times its PNG cannot come from valid data.
constexpr uint64_t PNG_MAX_EXPANSION = 1032ULL * 32ULL;
// 1 GiB, which a BGRA image of 16384 x 16384 reaches exactly. It limits the PNG file's own length
// too.
constexpr uint64_t PNG_MAX_DECODED_BYTES = 1ULL << 30;

// Holds a reference to the caller's pointer, not a copy: setting that variable to nullptr hands
// the stream on and cancels the closing, and every other way out of the scope closes it.
struct Closer {
    FILE*& file;
    ~Closer()
    {
        if (file)
            std::fclose(file);
        file = nullptr;
    }
};

// Measures by seeking to the end and then rewinds, so the file must be seekable and stands at its
// start afterwards. The length is stored on success alone.
bool FileLength(FILE* file, uint64_t* length)
{
    if (KytFile_Seek(file, 0, SEEK_END) != 0)
        return false;
    const int64_t end = KytFile_Tell(file);
    if (end < 0 || KytFile_Seek(file, 0, SEEK_SET) != 0)
        return false;
    *length = static_cast<uint64_t>(end);
    return true;
}

// A short read counts as failure even though the file position has moved; a size of 0 succeeds
// without touching the file.
bool ReadExact(FILE* file, void* buffer, size_t size)
{
    return size == 0 || std::fread(buffer, 1, size, file) == size;
}

bool WriteExact(FILE* file, const void* buffer, size_t size)
{
    return size == 0 || std::fwrite(buffer, 1, size, file) == size;
}

// The match is case-sensitive, and the order of the table decides when a path contains two of the
// extensions.
int32_t TypeFromPath(const char* path)
{
    static const struct {
        const char* extension;
        int32_t type;
    } kTypes[] = {{".png", DREX_IMAGE_PNG},
                  {".bmp", DREX_IMAGE_BMP},
                  {".y4m", DREX_IMAGE_Y4M},
                  {".yuv", DREX_IMAGE_YUV},
                  {".rgb", DREX_IMAGE_RGB}};
    for (const auto& entry : kTypes)
        if (std::strstr(path, entry.extension))
            return entry.type;
    return DREX_IMAGE_UNKNOWN;
}

// Bytes of one raw YUV 4:2:0 frame; 0 for a size that is not positive.
uint64_t YuvFrameSize(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return 0;
    // Each chroma plane takes a quarter of the luma, by the same division as in YuvPlaneSizes, so
    // the frame count agrees with what a frame read consumes. 640 x 480 gives 307200 + 2 * 76800 =
    // 460800.
    const uint64_t luma = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return luma + 2 * (luma / 4);
}

// Counts complete frames and drops a partial one at the end: 1000000 bytes at 460800 per frame are
// 2. The frame size must not be 0, which the callers ensure beforehand.
int32_t FrameCount(uint64_t bytes, uint64_t frameSize)
{
    const uint64_t count = bytes / frameSize;
    return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

// Reads the BMP at the start of file into image (data, size, stride, bits): header fields are checked against the
// file length before the pixels are allocated.
int ReadBmp(drex_image* image, FILE* file, uint64_t length)
{
    uint8_t header[DREX_BMP_HEADER_SIZE];
    if (length < DREX_BMP_HEADER_SIZE || !ReadExact(file, header, sizeof(header)))
        return -1;
    KytStream s{};
    KytStream_Init(&s, header, sizeof(header), false);
    if (KytStream_Read_UINT8(&s) != 'B' || KytStream_Read_UINT8(&s) != 'M')
        return -1;
    KytStream_Seek(&s, 8); // file size and reserved
    const uint32_t pixelOffset = KytStream_Read_UINT32(&s);
    const uint32_t infoSize = KytStream_Read_UINT32(&s);
    const int32_t width = KytStream_Read_INT32(&s);
    int32_t height = KytStream_Read_INT32(&s);
    KytStream_Seek(&s, 2); // planes
    const uint16_t bitsPerPixel = KytStream_Read_UINT16(&s);
    const uint32_t compression = KytStream_Read_UINT32(&s);
    const uint32_t imageSize = KytStream_Read_UINT32(&s);
    KytStream_Uninit(&s);

    // Pixels may not begin inside the headers: with an info header of 40 bytes the offset must be
    // at least 54. Longer info headers are accepted, and the seek below passes over their extra
    // fields.
    if (infoSize < BMP_INFO_HEADER_SIZE || pixelOffset < BMP_FILE_HEADER_SIZE + infoSize)
        return -1;
    if (compression != BMP_COMPRESSION_RGB && compression != BMP_COMPRESSION_BITFIELDS)
        return -1;
    // INT32_MIN is refused because it has no positive counterpart, so the negation below would
    // overflow.
    if (width <= 0 || height == 0 || height == INT32_MIN)
        return -1;
    const bool topDown = height < 0;
    if (topDown)
        height = -height;
    if (width > DREX_IMAGE_MAX_DIMENSION || height > DREX_IMAGE_MAX_DIMENSION)
        return -1;
    // Leaves 8, 16, 24 and 32 bits, so a pixel takes a whole number of bytes.
    if (bitsPerPixel == 0 || bitsPerPixel % 8 != 0 || bitsPerPixel > 32)
        return -1;
    const int32_t bytesPerPixel = bitsPerPixel / 8;
    // The stride is derived from the image size, so 0 is of no use here. The sum is formed in 64
    // bits, as two large 32-bit fields could otherwise wrap to a small value.
    if (imageSize == 0 || static_cast<uint64_t>(pixelOffset) + imageSize > length)
        return -1;
    // Dividing the image size picks up the row padding: a 24-bit image of 3 x 2 pixels with 24
    // bytes of data has a stride of 12 for 9 bytes of pixels. A result too small for the width is
    // rejected next.
    const uint32_t stride = imageSize / static_cast<uint32_t>(height);
    if (stride < static_cast<uint64_t>(width) * static_cast<uint32_t>(bytesPerPixel) || stride > INT32_MAX)
        return -1;

    if (KytFile_Tell(file) != static_cast<int64_t>(pixelOffset) && KytFile_Seek(file, pixelOffset, SEEK_SET) != 0)
        return -1;
    // The division above rounds down, so stride * height cannot exceed imageSize and every row
    // fits into this buffer.
    auto* data = static_cast<uint8_t*>(std::malloc(imageSize));
    if (!data)
        return -1;
    bool ok = true;
    if (topDown) {
        ok = ReadExact(file, data, static_cast<size_t>(stride) * static_cast<uint32_t>(height));
    } else {
        // The first row stored in such a file is the lowest one, so rows are filled from the end;
        // in memory both kinds come out top-down.
        for (int32_t row = height - 1; ok && row >= 0; --row)
            ok = ReadExact(file, data + static_cast<size_t>(row) * stride, stride);
    }
    if (!ok) {
        std::free(data);
        return -1;
    }
    // The record is touched once all rows have been read. From here the buffer belongs to it and
    // is released with free.
    image->type = DREX_IMAGE_BMP;
    image->data = data;
    image->width = width;
    image->height = height;
    image->bitsPerPixel = bitsPerPixel;
    image->bytesPerPixel = bytesPerPixel;
    image->stride = static_cast<int32_t>(stride);
    return 1;
}

void Y4mFail(const char* text)
{
    std::fputs(text, stderr);
}

// A decimal number of at most DREX_IMAGE_MAX_DIMENSION, or one without bound for the frame rate; false when the
// text is empty, holds anything but digits or exceeds max.
bool ParseNumber(const char* begin, const char* end, uint64_t max, uint64_t* value)
{
    if (begin == end)
        return false;
    uint64_t result = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // The result was at most max before this step, and the largest max in use is UINT32_MAX,
        // so the multiplication stays far below the 64-bit limit.
        result = result * 10 + static_cast<uint64_t>(*p - '0');
        if (result > max)
            return false;
    }
    *value = result;
    return true;
}

// Reads the Y4M header line at the start of file: size, frame rate, header size and frame count.
int ReadY4mHeader(drex_image* image, FILE* file, uint64_t length)
{
    // Large enough for the longest accepted header plus the first frame header behind it, and one
    // zero byte that the read does not fill.
    char header[DREX_Y4M_MAX_HEADER_SIZE + DREX_Y4M_FRAME_HEADER_SIZE + 1] = {};
    const size_t got = std::fread(header, 1, sizeof(header) - 1, file);
    if (got < Y4M_SIGNATURE_SIZE || std::memcmp(header, Y4M_SIGNATURE, Y4M_SIGNATURE_SIZE) != 0) {
        Y4mFail(DREX_Y4M_TEXT_BAD_HEADER);
        return -1;
    }
    // The line end has to lie within the maximum header size; the search does not extend into the
    // part reserved for the frame header.
    const char* newline = static_cast<const char*>(std::memchr(header, '\n', std::min(got, DREX_Y4M_MAX_HEADER_SIZE)));
    if (!newline) {
        Y4mFail(DREX_Y4M_TEXT_BAD_HEADER);
        return -1;
    }
    uint64_t width = 0;
    uint64_t height = 0;
    double frameRate = DEFAULT_FRAME_RATE;
    const char* p = header + Y4M_SIGNATURE_SIZE;
    // Splits the line at blanks and lets the first letter of each tag decide. In "W640 H480 F30:1
    // Ip" that sets both sizes and the rate, then checks the interlacing.
    while (p < newline) {
        const char* end = p;
        while (end < newline && *end != ' ')
            ++end;
        if (end == p) { // a second blank
            ++p;
            continue;
        }
        switch (*p) {
        case 'W':
        case 'H':
            // Both sizes share this call. A value of 0 gets through here and is caught after the
            // loop together with a missing tag.
            if (!ParseNumber(p + 1, end, DREX_IMAGE_MAX_DIMENSION, *p == 'W' ? &width : &height)) {
                Y4mFail(DREX_Y4M_TEXT_BAD_SIZE);
                return -1;
            }
            break;
        case 'F': {
            const char* colon = static_cast<const char*>(std::memchr(p + 1, ':', static_cast<size_t>(end - p - 1)));
            uint64_t numerator = 0;
            uint64_t denominator = 0;
            // The text is split at the colon, 30 and 1 for "F30:1". A denominator of 0 must be
            // refused before the division below.
            if (!colon || !ParseNumber(p + 1, colon, UINT32_MAX, &numerator) ||
                !ParseNumber(colon + 1, end, UINT32_MAX, &denominator) || denominator == 0) {
                Y4mFail(DREX_Y4M_TEXT_BAD_RATE);
                return -1;
            }
            frameRate = static_cast<double>(numerator / denominator);
            break;
        }
        case 'I':
            if (end - p < 2 || p[1] != 'p') {
                Y4mFail(DREX_Y4M_TEXT_PROGRESSIVE_ONLY);
                return -1;
            }
            break;
        default:
            break; // pixel aspect, colour space and extensions do not change the layout read here
        }
        // Leaves p on the blank after the tag, and the next pass steps over it through the
        // empty-tag branch.
        p = end;
    }
    if (width == 0 || height == 0) {
        Y4mFail(DREX_Y4M_TEXT_BAD_SIZE);
        return -1;
    }
    const size_t headerSize = static_cast<size_t>(newline - header) + 1;
    // At least one frame header must follow the line directly, so a file that holds nothing but
    // the stream header is refused.
    if (got < headerSize + DREX_Y4M_FRAME_HEADER_SIZE ||
        std::memcmp(header + headerSize, Y4M_FRAME_HEADER, DREX_Y4M_FRAME_HEADER_SIZE) != 0) {
        Y4mFail(DREX_Y4M_TEXT_NO_FRAME);
        return -1;
    }
    // Positions the file on the first frame header, not behind it, because drex_y4m_read_frame
    // skips one header before each frame.
    if (KytFile_Seek(file, static_cast<int64_t>(headerSize), SEEK_SET) != 0)
        return -1;
    const uint64_t frameSize =
        YuvFrameSize(static_cast<int32_t>(width), static_cast<int32_t>(height)) + DREX_Y4M_FRAME_HEADER_SIZE;
    image->type = DREX_IMAGE_Y4M;
    image->width = static_cast<int32_t>(width);
    image->height = static_cast<int32_t>(height);
    image->frameRate = frameRate;
    image->headerSize = static_cast<uint32_t>(headerSize);
    image->frameHeaderSize = DREX_Y4M_FRAME_HEADER_SIZE;
    image->frameCount = FrameCount(length - headerSize, frameSize);
    image->frameIndex = 0;
    return 1;
}

int ReadPngFile(drex_image* image, FILE* file, uint64_t length)
{
    // The whole file is loaded for the in-memory decoder, so its length is limited before the
    // buffer is sized. A failed allocation is turned into -1 here and does not leave as an
    // exception.
    if (length > PNG_MAX_DECODED_BYTES)
        return -1;
    std::vector<uint8_t> content;
    try {
        content.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (!ReadExact(file, content.data(), content.size()))
        return -1;
    return drex_image_png_read_buffer(image, content.data(), content.size());
}

// The planes of one raw 4:2:0 frame: Y, U, V.
bool YuvPlaneSizes(const drex_image* image, size_t sizes[3])
{
    // Serves reading and writing alike, and also makes sure that a file is open.
    if (!image || !image->file || image->width <= 0 || image->height <= 0)
        return false;
    const size_t luma = static_cast<size_t>(image->width) * static_cast<size_t>(image->height);
    sizes[0] = luma;
    sizes[1] = luma / 4;
    sizes[2] = luma / 4;
    return true;
}

int ReadYuvPlanes(drex_image* image, uint8_t* planes[3])
{
    size_t sizes[3];
    if (!planes || !YuvPlaneSizes(image, sizes))
        return -1;
    // Planes are packed, without row padding, and follow one another in the file. A failure
    // part-way leaves the earlier planes filled and the file inside the frame, while frameIndex
    // keeps its value.
    for (int i = 0; i < 3; ++i)
        if (!planes[i] || !ReadExact(image->file, planes[i], sizes[i]))
            return -1;
    ++image->frameIndex;
    return 1;
}

int WriteYuvPlanes(drex_image* image, const uint8_t* const planes[3])
{
    size_t sizes[3];
    if (!planes || !YuvPlaneSizes(image, sizes))
        return -1;
    // A failure part-way leaves an incomplete frame in the file, which frameIndex does not count.
    for (int i = 0; i < 3; ++i)
        if (!planes[i] || !WriteExact(image->file, planes[i], sizes[i]))
            return -1;
    ++image->frameIndex;
    return 1;
}

} // namespace

drex_image* drex_image_new()
{
    // Zeroed memory gives null file and data pointers, so a record that was never loaded can be
    // passed to drex_image_free.
    auto* image = static_cast<drex_image*>(std::calloc(1, sizeof(drex_image)));
    if (image)
        image->frameRate = DEFAULT_FRAME_RATE;
    return image;
}

void drex_image_free(drex_image* image, bool freeData)
{
    if (!image)
        return;
    if (image->file)
        std::fclose(image->file);
    // With freeData false the pixels stay with the caller, who must hold the pointer; with true,
    // data must have come from malloc.
    if (freeData)
        std::free(image->data);
    std::free(image);
}

int drex_image_read(drex_image* image, const char* path)
{
    if (!image || !path)
        return -1;
    FILE* file = KytFile_Open(path, "rb");
    if (!file)
        return -1;
    Closer closer{file};
    uint64_t length = 0;
    if (!FileLength(file, &length))
        return -1;

    // Parsers fill this copy, so a failed load keeps the caller's pixels, sizes and open file. The
    // stream pointer is cleared because the old file still belongs to the original.
    drex_image next = *image;
    next.file = nullptr;
    // A type set by the caller takes precedence over the extension.
    if (next.type == DREX_IMAGE_UNKNOWN)
        next.type = TypeFromPath(path);

    // These files carry no header. The caller sets width and height for YUV, or stride and height
    // for RGB, before the call; otherwise the frame size is 0 and the load fails.
    if (next.type == DREX_IMAGE_YUV || next.type == DREX_IMAGE_RGB) {
        const uint64_t frameSize = next.type == DREX_IMAGE_YUV
                                       ? YuvFrameSize(next.width, next.height)
                                       : (next.stride > 0 && next.height > 0
                                              ? static_cast<uint64_t>(next.stride) * static_cast<uint64_t>(next.height)
                                              : 0);
        if (frameSize == 0)
            return -1;
        next.frameCount = FrameCount(length, frameSize);
        next.frameIndex = 0;
    } else {
        // Ten bytes cover the longest signature tested, that of Y4M. The parsers expect the file
        // at its start, hence the rewind.
        uint8_t start[10] = {};
        const size_t got = std::fread(start, 1, sizeof(start), file);
        if (KytFile_Seek(file, 0, SEEK_SET) != 0)
            return -1;
        int result = -1;
        // The content decides here, not the name: a PNG file called .bmp is decoded as PNG.
        if (got >= 2 && start[0] == 'B' && start[1] == 'M') {
            result = ReadBmp(&next, file, length);
        } else if (got >= sizeof(PNG_SIGNATURE) && std::memcmp(start, PNG_SIGNATURE, sizeof(PNG_SIGNATURE)) == 0) {
            result = ReadPngFile(&next, file, length);
        } else if (got >= Y4M_SIGNATURE_SIZE && std::memcmp(start, Y4M_SIGNATURE, Y4M_SIGNATURE_SIZE) == 0) {
            result = ReadY4mHeader(&next, file, length);
        } else {
            image->type = DREX_IMAGE_UNKNOWN;
            return -1;
        }
        if (result != 1)
            return -1;
        // BMP and PNG are complete in memory, so the local file pointer is left set and the closer
        // ends the file on return.
        if (next.type != DREX_IMAGE_Y4M) {
            if (image->file)
                std::fclose(image->file);
            *image = next;
            image->file = nullptr;
            return 1;
        }
    }
    // The previous file is closed this late so that a failed load leaves it open and usable.
    if (image->file)
        std::fclose(image->file);
    *image = next;
    image->file = file;
    file = nullptr; // stays open for the frame calls
    return 1;
}

int drex_image_write(drex_image* image, const char* path)
{
    if (!image || !path)
        return -1;
    // Frame formats just open the file here and write the stream header if they have one; the
    // frames come from later write calls. BMP and PNG are written in full and closed at once.
    switch (image->type) {
    case DREX_IMAGE_RGB:
    case DREX_IMAGE_YUV:
    case DREX_IMAGE_Y4M: {
        // Checked before opening, because "wb" would already empty an existing file.
        if (image->type == DREX_IMAGE_Y4M && (image->width <= 0 || image->height <= 0))
            return -1;
        FILE* file = KytFile_Open(path, "wb");
        if (!file)
            return -1;
        if (image->type == DREX_IMAGE_Y4M) {
            char header[DREX_Y4M_MAX_HEADER_SIZE + 1];
            const int n =
                std::snprintf(header, sizeof(header), "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg XYSCSS=420JPEG\n",
                              image->width, image->height);
            if (n <= 0 || !WriteExact(file, header, static_cast<size_t>(n))) {
                std::fclose(file);
                return -1;
            }
            image->headerSize = static_cast<uint32_t>(n);
            image->frameHeaderSize = DREX_Y4M_FRAME_HEADER_SIZE;
        }
        // The old file is given up once the new one is open and its header is written.
        if (image->file)
            std::fclose(image->file);
        image->file = file;
        image->frameIndex = 0;
        return 1;
    }
    case DREX_IMAGE_BMP:
        return KytBmp_WriteToFile(path, image->data, image->width, image->height, image->bitsPerPixel);
    case DREX_IMAGE_PNG:
        return KytPng_WriteToFile(path, image->data, image->width, image->height);
    default:
        return -1;
    }
}

// Decodes into local variables, so the record stays unchanged on failure. On success the malloc
// buffer belongs to the record, as packed BGRA rows of width * 4 bytes.
int drex_image_png_read_buffer(drex_image* image, const uint8_t* buffer, size_t size)
{
    if (!image)
        return -1;
    uint8_t* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (KytPng_ReadFromMemory(&data, &width, &height, buffer, size) != 1)
        return -1;
    image->type = DREX_IMAGE_PNG;
    image->data = data;
    image->width = width;
    image->height = height;
    image->bitsPerPixel = 32;
    image->bytesPerPixel = 4;
    image->stride = width * 4;
    return 1;
}

int drex_bmp_write(const char* path, const uint8_t* data, int32_t width, int32_t height, uint32_t bitsPerPixel)
{
    return KytBmp_WriteToFile(path, data, width, height, bitsPerPixel);
}

int drex_png_write(const char* path, const uint8_t* data, int32_t width, int32_t height)
{
    return KytPng_WriteToFile(path, data, width, height);
}

int drex_rgb_read_frame(drex_image* image, uint8_t* buffer)
{
    if (!image || !image->file || !buffer || image->stride <= 0 || image->height <= 0)
        return -1;
    // Takes stride * height bytes, row padding included, so the buffer must hold that many.
    if (!ReadExact(image->file, buffer, static_cast<size_t>(image->stride) * static_cast<size_t>(image->height)))
        return -1;
    ++image->frameIndex;
    return 1;
}

int drex_rgb_write_frame(drex_image* image, const uint8_t* data, int32_t stride)
{
    if (!image || !image->file || !data || stride <= 0 || image->height <= 0)
        return -1;
    // The size of a frame follows from the stride passed in, and any padding in the rows is
    // written with them.
    if (!WriteExact(image->file, data, static_cast<size_t>(stride) * static_cast<size_t>(image->height)))
        return -1;
    ++image->frameIndex;
    return 1;
}

int drex_yuv_read_frame(drex_image* image, uint8_t* planes[3])
{
    return ReadYuvPlanes(image, planes);
}

int drex_yuv_write_frame(drex_image* image, const uint8_t* const planes[3])
{
    return WriteYuvPlanes(image, planes);
}

int drex_y4m_read_frame(drex_image* image, uint8_t* planes[3])
{
    // Skips the frame header by its fixed size without looking at it, which relies on the file
    // standing exactly between two frames. At the end of the file the seek still succeeds and the
    // plane read then fails, giving -1.
    if (!image || !image->file || KytFile_Seek(image->file, DREX_Y4M_FRAME_HEADER_SIZE, SEEK_CUR) != 0)
        return -1;
    return ReadYuvPlanes(image, planes);
}

int drex_y4m_write_frame(drex_image* image, const uint8_t* const planes[3])
{
    // The marker goes out ahead of the planes, and drex_y4m_read_frame counts on it before each
    // frame.
    if (!image || !image->file || !WriteExact(image->file, Y4M_FRAME_HEADER, DREX_Y4M_FRAME_HEADER_SIZE))
        return -1;
    return WriteYuvPlanes(image, planes);
}

int KytBmp_WriteToFile(const char* path, const uint8_t* data, int32_t width, int32_t height, uint32_t bitsPerPixel)
{
    if (!path || !data || width <= 0 || height <= 0 || bitsPerPixel == 0 || bitsPerPixel % 8 != 0 || bitsPerPixel > 32)
        return -1;
    // Computed in 64 bits, since the file size field holds 32 and must take the header plus the
    // pixels. 1000 x 1000 at 32 bits makes 4000000 bytes.
    const uint64_t pixelBytes =
        static_cast<uint64_t>(bitsPerPixel / 8) * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixelBytes > UINT32_MAX - DREX_BMP_HEADER_SIZE)
        return -1;

    uint8_t header[DREX_BMP_HEADER_SIZE];
    KytStream s{};
    KytStream_Init(&s, header, sizeof(header), false);
    KytStream_Write_UINT8(&s, 'B');
    KytStream_Write_UINT8(&s, 'M');
    KytStream_Write_UINT32(&s, static_cast<uint32_t>(DREX_BMP_HEADER_SIZE + pixelBytes));
    KytStream_Write_UINT32(&s, 0);
    KytStream_Write_UINT32(&s, static_cast<uint32_t>(DREX_BMP_HEADER_SIZE));
    KytStream_Write_UINT32(&s, static_cast<uint32_t>(BMP_INFO_HEADER_SIZE));
    KytStream_Write_INT32(&s, width);
    KytStream_Write_INT32(&s, -height); // top-down rows
    KytStream_Write_UINT16(&s, 1);
    KytStream_Write_UINT16(&s, static_cast<uint16_t>(bitsPerPixel));
    KytStream_Write_UINT32(&s, BMP_COMPRESSION_RGB);
    KytStream_Write_UINT32(&s, static_cast<uint32_t>(pixelBytes));
    // Fills up the info header: 24 of its 40 bytes are written by now, and the resolution and
    // palette counts stay 0.
    KytStream_Zero(&s, 16);
    KytStream_Uninit(&s);

    FILE* file = KytFile_Open(path, "w+b");
    if (!file)
        return -1;
    const bool ok = WriteExact(file, header, sizeof(header)) && WriteExact(file, data, static_cast<size_t>(pixelBytes));
    // Buffered bytes may reach the disk no earlier than here, so a failing close counts as a
    // failed write. The close runs even when a write has failed.
    const bool closed = std::fclose(file) == 0;
    return ok && closed ? 1 : -1;
}

int KytPng_ReadFromMemory(uint8_t** data, int32_t* width, int32_t* height, const uint8_t* buffer, size_t size)
{
    if (!data || !width || !height || !buffer || size == 0)
        return -1;
    png_image image;
    // The simplified libpng interface expects a zeroed structure with the version set before its
    // first call.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, buffer, size)) {
        png_image_free(&image);
        return -1;
    }
    // Chosen between the two read steps, this makes libpng convert whatever the file holds to
    // 8-bit BGRA.
    image.format = PNG_FORMAT_BGRA;
    const uint64_t bytes = static_cast<uint64_t>(image.width) * image.height * 4;
    // The dimensions are claims from the file, so they are tested before memory is allocated for
    // them. A PNG of 100 bytes may expand to 100 * 33024 = 3302400 bytes, so one that claims 1000
    // x 1000 pixels, 4000000 bytes, is refused.
    if (image.width == 0 || image.height == 0 || image.width > DREX_IMAGE_MAX_DIMENSION ||
        image.height > DREX_IMAGE_MAX_DIMENSION || bytes > PNG_MAX_DECODED_BYTES ||
        bytes > static_cast<uint64_t>(size) * PNG_MAX_EXPANSION) {
        png_image_free(&image);
        return -1;
    }
    auto* pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
    if (!pixels) {
        png_image_free(&image);
        return -1;
    }
    // A positive stride puts the top row first. It fits the signed type because the whole image is
    // limited to 1 GiB.
    const png_int_32 stride = static_cast<png_int_32>(image.width * 4);
    const int ok = png_image_finish_read(&image, nullptr, pixels, stride, nullptr);
    const png_uint_32 w = image.width;
    const png_uint_32 h = image.height;
    png_image_free(&image);
    // The output arguments are set past this point alone; the caller then owns the pixels and
    // releases them with free.
    if (!ok) {
        std::free(pixels);
        return -1;
    }
    *data = pixels;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return 1;
}

int KytPng_WriteToFile(const char* path, const uint8_t* data, int32_t width, int32_t height)
{
    // The width limit keeps width * 4, the row stride passed to libpng, within a signed 32-bit
    // value.
    if (!path || !data || width <= 0 || height <= 0 || width > INT32_MAX / 4)
        return -1;
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_BGRA;
    const int ok = png_image_write_to_file(&image, path, 0, data, width * 4, nullptr);
    png_image_free(&image);
    return ok ? 1 : -1;
}
