/*
 * Tests the readers and writers for BMP, PNG, Y4M and raw YUV and RGB files against bytes built by
 * hand and against libpng's own simplified API. The whole-image tests push one pattern through a
 * writer or a hand-made file, read it into an image record and compare geometry and pixels. The
 * frame-based tests first open a file through the record, then move whole frames through it while
 * its frame index advances. Refusal tests check the error result and, for most inputs, that the
 * record was left unfilled. Files live in a temporary directory held by the fixture.
 */
#include "codec/imagefile.h"

#include "support/temp_dir.h"
#include "support/wire.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/file.h"

namespace {

using kyt_test::FromHex;

// Byte i is seed + 7i + i/32, modulo 256. The i/32 term keeps the data from repeating every 256
// bytes: at i = 256 the factor 7 comes back to 0, but the term adds 8. Misplaced rows therefore
// show up, and different seeds keep planes and frames apart.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 5));
    return bytes;
}

// An image record freed with its data at the end of the test.
struct Image {
    drex_image* image = drex_image_new();
    ~Image() { drex_image_free(image, true); }
    drex_image* operator->() const { return image; }
};

// GoogleTest builds a new fixture object for each test, so root_ is not shared between tests and
// they may use the same file names, such as clip.yuv, without meeting each other's files.
class ImageFileTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // directory.
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    std::string Path(const std::string& name) const { return root_.Path(name); }
    void Write(const std::string& name, const std::vector<uint8_t>& data) const
    {
        // The assertion returns only from this helper. A failed save is recorded as a test
        // failure, but the calling test carries on.
        ASSERT_TRUE(KytFile_Save(Path(name).c_str(), data.data(), data.size()));
    }
    std::vector<uint8_t> Read(const std::string& name) const
    {
        // Size starts at 0 so that a load that yields null and no size gives an empty vector
        // instead of a range of unknown length. The loaded buffer belongs to the caller and is
        // released with free once copied.
        size_t size = 0;
        uint8_t* data = KytFile_Load(Path(name).c_str(), &size, 0);
        std::vector<uint8_t> bytes(data, data + size);
        std::free(data);
        return bytes;
    }

    kyt_test::TempDir root_{"kyt_imagefile_test"};
};

// A BMP header as written by other programs: bottom-up unless height is negative.
std::vector<uint8_t> BmpHeader(int32_t width, int32_t height, uint16_t bits, uint32_t imageSize, uint32_t offset = 54)
{
    // Builds the 14-byte file header and the 40-byte info header, 54 bytes together. The values go
    // in unchecked, so the refusal tests can pass contradictory ones; the file size field is
    // always 54 + imageSize, whatever the offset says.
    kyt_test::WriteStream w;
    KytStream* s = &w.s;
    // Reserves the full 54 bytes up front, as the writes below do no checking of their own here. A
    // field added to the header needs this number raised.
    EXPECT_TRUE(KytStream_CheckSafeWrite(s, 54));
    KytStream_Write(s, "BM", 2);
    KytStream_Write_UINT32(s, 54 + imageSize);
    KytStream_Write_UINT32(s, 0);
    KytStream_Write_UINT32(s, offset);
    KytStream_Write_UINT32(s, 40);
    KytStream_Write_INT32(s, width);
    KytStream_Write_INT32(s, height);
    KytStream_Write_UINT16(s, 1);
    KytStream_Write_UINT16(s, bits);
    KytStream_Write_UINT32(s, 0);
    KytStream_Write_UINT32(s, imageSize);
    // The last 16 bytes are the two resolutions and the two colour counts, which may all be zero
    // in an uncompressed image without a palette.
    KytStream_Zero(s, 16);
    return FromHex(w.Written());
}

// Fixes the exact layout the writer produces. For 2 x 2 pixels of 32 bits the image size is 16
// (0x10), the file size 54 + 16 = 70 (0x46) and the pixel offset 54 (0x36), all little-endian. The
// height is stored as -2 (FEFFFFFF), which marks the rows as top-down, so the pixels follow in
// memory order.
TEST_F(ImageFileTest, BmpWriterGoldenBytes)
{
    const std::vector<uint8_t> pixels = FromHex("01020304 05060708 090A0B0C 0D0E0F10");
    ASSERT_EQ(KytBmp_WriteToFile(Path("a.bmp").c_str(), pixels.data(), 2, 2, 32), 1);
    EXPECT_EQ(Read("a.bmp"), FromHex("424D 46000000 00000000 36000000"
                                     "28000000 02000000 FEFFFFFF 0100 2000 00000000 10000000"
                                     "00000000 00000000 00000000 00000000"
                                     "01020304 05060708 090A0B0C 0D0E0F10"));

    // Two pixels of 24 bits take 6 bytes and are written as they are: the file is 54 + 6 = 60
    // bytes, without filling the row up to a multiple of 4.
    ASSERT_EQ(drex_bmp_write(Path("b.bmp").c_str(), pixels.data(), 2, 1, 24), 1);
    EXPECT_EQ(Read("b.bmp").size(), 54u + 6u);
    // A zero width, an unsupported depth of 12 bits and a directory that does not exist each give
    // -1, whereas success is 1.
    EXPECT_EQ(KytBmp_WriteToFile(Path("c.bmp").c_str(), pixels.data(), 0, 2, 32), -1);
    EXPECT_EQ(KytBmp_WriteToFile(Path("c.bmp").c_str(), pixels.data(), 2, 2, 12), -1);
    EXPECT_EQ(KytBmp_WriteToFile(Path("missing/c.bmp").c_str(), pixels.data(), 2, 2, 32), -1);
}

TEST_F(ImageFileTest, BmpRoundTripIsTopDown)
{
    const std::vector<uint8_t> pixels = Pattern(5 * 3 * 4, 9);
    ASSERT_EQ(KytBmp_WriteToFile(Path("round.bmp").c_str(), pixels.data(), 5, 3, 32), 1);
    Image image;
    ASSERT_EQ(drex_image_read(image.image, Path("round.bmp").c_str()), 1);
    EXPECT_EQ(image->type, DREX_IMAGE_BMP);
    EXPECT_EQ(image->width, 5);
    EXPECT_EQ(image->height, 3);
    // 5 pixels of 4 bytes give rows of 20 bytes, which need no padding. The height comes back as a
    // positive 3 even though the writer stores top-down images with a negative one.
    EXPECT_EQ(image->stride, 20);
    EXPECT_EQ(image->bitsPerPixel, 32u);
    EXPECT_EQ(image->bytesPerPixel, 4);
    // A BMP is loaded completely by the read, so no open file stays in the record, unlike the
    // frame-based formats further down.
    EXPECT_EQ(image->file, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(image->data, image->data + pixels.size()), pixels);
}

TEST_F(ImageFileTest, BottomUpBmpRowsComeOutTopDown)
{
    // 3 x 2 pixels of 24 bits in rows padded to 12 bytes; the file holds the bottom row first.
    std::vector<uint8_t> file = BmpHeader(3, 2, 24, 24);
    // A row has 3 x 3 = 9 bytes of pixels, padded to 12. The pattern fills the padding too, so the
    // comparison below shows that whole 12-byte rows are moved and not only their pixels.
    const std::vector<uint8_t> bottom = Pattern(12, 100);
    const std::vector<uint8_t> top = Pattern(12, 200);
    file.insert(file.end(), bottom.begin(), bottom.end());
    file.insert(file.end(), top.begin(), top.end());
    Write("up.bmp", file);

    Image image;
    ASSERT_EQ(drex_image_read(image.image, Path("up.bmp").c_str()), 1);
    // The stride is the image size divided by the rows, 24 / 2 = 12, and so includes the padding;
    // width times bytes per pixel would give 9.
    EXPECT_EQ(image->stride, 12);
    EXPECT_EQ(image->height, 2);
    EXPECT_EQ(std::vector<uint8_t>(image->data, image->data + 12), top);
    EXPECT_EQ(std::vector<uint8_t>(image->data + 12, image->data + 24), bottom);
}

TEST_F(ImageFileTest, BmpReaderRefusesInconsistentHeaders)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> header;
        size_t pixelBytes;
    };
    // Each header spoils one thing about an otherwise plausible image. In "stride below the row"
    // the 8 bytes over 2 rows leave 4 bytes a row, while 4 pixels of 32 bits need 16. INT32_MIN
    // has no positive counterpart in 32 bits, so it cannot be turned into a row count by negation.
    // "truncated pixels" lacks a single byte of the 24 announced, and an offset of 20 would point
    // into the 54 header bytes.
    const Case cases[] = {
        {"image size 0", BmpHeader(3, 2, 24, 0), 24},
        {"width 0", BmpHeader(0, 2, 24, 24), 24},
        {"negative width", BmpHeader(-3, 2, 24, 24), 24},
        {"height 0", BmpHeader(3, 0, 24, 24), 24},
        {"height of INT32_MIN", BmpHeader(3, INT32_MIN, 24, 24), 24},
        {"4 bits per pixel", BmpHeader(3, 2, 4, 24), 24},
        {"0 bits per pixel", BmpHeader(3, 2, 0, 24), 24},
        // Rows shorter than width x bytes per pixel would send a reader of the image past its end.
        {"stride below the row", BmpHeader(4, 2, 32, 8), 8},
        {"image size beyond the file", BmpHeader(3, 2, 24, 0xFFFFFF00u), 24},
        {"truncated pixels", BmpHeader(3, 2, 24, 24), 23},
        {"pixel offset inside the header", BmpHeader(3, 2, 24, 24, 20), 24},
        {"pixel offset beyond the file", BmpHeader(3, 2, 24, 24, 4000), 24},
        {"header only", std::vector<uint8_t>{'B', 'M', 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = c.header;
        const std::vector<uint8_t> pixels = Pattern(c.pixelBytes, 1);
        file.insert(file.end(), pixels.begin(), pixels.end());
        Write("bad.bmp", file);
        // A fresh record for every case, so that the null checks below cannot pass or fail because
        // of an earlier file.
        Image image;
        EXPECT_EQ(drex_image_read(image.image, Path("bad.bmp").c_str()), -1);
        EXPECT_EQ(image->data, nullptr);
        EXPECT_EQ(image->file, nullptr);
    }
}

// The pixels libpng's own simplified reader finds in a PNG file, BGRA.
std::vector<uint8_t> ReadPngWithLibpng(const std::string& path, png_uint_32* width, png_uint_32* height)
{
    // The simplified API wants the structure zeroed and its version set before the first call. The
    // format is set only after the header has been read, and PNG_IMAGE_SIZE depends on it, so the
    // buffer must be sized after that. If the file cannot be opened as a PNG the result is empty
    // and width and height stay as the caller set them.
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
    *width = image.width;
    *height = image.height;
    png_image_free(&image);
    return ok ? pixels : std::vector<uint8_t>{};
}

// A PNG made by libpng's own writer from BGRA pixels.
std::vector<uint8_t> PngFromLibpng(const std::vector<uint8_t>& pixels, png_uint_32 width, png_uint_32 height)
{
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    // Called with a null buffer, libpng only reports the size needed. The second call does the
    // writing and may change the size, hence the resize after it.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<uint8_t> png(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr));
    png.resize(size);
    png_image_free(&image);
    return png;
}

TEST_F(ImageFileTest, PngRoundTripsThroughLibpng)
{
    // With 7 x 5 pixels, rows and columns cannot be mixed up unnoticed, and the odd width gives a
    // row of 28 bytes. Each direction is checked against libpng separately, because an error made
    // alike in our reader and writer would cancel out in a plain round trip.
    const std::vector<uint8_t> pixels = Pattern(7 * 5 * 4, 3);

    // Ours writes, libpng's own reader reads.
    ASSERT_EQ(drex_png_write(Path("ours.png").c_str(), pixels.data(), 7, 5), 1);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    EXPECT_EQ(ReadPngWithLibpng(Path("ours.png"), &width, &height), pixels);
    EXPECT_EQ(width, 7u);
    EXPECT_EQ(height, 5u);

    // libpng writes, ours reads from memory and from a file.
    const std::vector<uint8_t> png = PngFromLibpng(pixels, 7, 5);
    Image fromMemory;
    ASSERT_EQ(drex_image_png_read_buffer(fromMemory.image, png.data(), png.size()), 1);
    EXPECT_EQ(fromMemory->type, DREX_IMAGE_PNG);
    EXPECT_EQ(fromMemory->width, 7);
    EXPECT_EQ(fromMemory->height, 5);
    EXPECT_EQ(fromMemory->stride, 28);
    EXPECT_EQ(fromMemory->bitsPerPixel, 32u);
    EXPECT_EQ(fromMemory->bytesPerPixel, 4);
    EXPECT_EQ(std::vector<uint8_t>(fromMemory->data, fromMemory->data + pixels.size()), pixels);

    // The content decides over the name: a PNG called .png.bmp, and one called .bmp, are read as PNG.
    for (const char* name : {"picture.png.bmp", "picture.bmp"}) {
        SCOPED_TRACE(name);
        Write(name, png);
        Image fromFile;
        ASSERT_EQ(drex_image_read(fromFile.image, Path(name).c_str()), 1);
        EXPECT_EQ(fromFile->type, DREX_IMAGE_PNG);
        EXPECT_EQ(std::vector<uint8_t>(fromFile->data, fromFile->data + pixels.size()), pixels);
    }

    // The record's type chooses the writer.
    fromMemory->type = DREX_IMAGE_PNG;
    // The record still holds the pixels read from memory, so this carries libpng's image through
    // our reader and our writer and back to libpng.
    ASSERT_EQ(drex_image_write(fromMemory.image, Path("again.png").c_str()), 1);
    EXPECT_EQ(ReadPngWithLibpng(Path("again.png"), &width, &height), pixels);
}

// The CRC that PNG chunks carry, computed bit by bit from an all-ones start and complemented at
// the end. Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial
// is applied only when the bit shifted out was set. Correct checksums matter here: with wrong ones
// a decoder could refuse the file before it ever looks at the size being tested.
uint32_t Crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose header chunk claims width x height and whose image data is one small zlib stream.
std::vector<uint8_t> PngWithHeader(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Appends one chunk: the big-endian body length, the four type letters, the body and the CRC.
    // The length counts the body alone, while the CRC covers type and body, which is why these two
    // are first joined in one vector.
    auto chunk = [&png](const char* type, const std::vector<uint8_t>& body) {
        const uint32_t length = static_cast<uint32_t>(body.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<uint8_t>(length >> shift));
        std::vector<uint8_t> typed(type, type + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        png.insert(png.end(), typed.begin(), typed.end());
        const uint32_t crc = Crc32(typed.data(), typed.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<uint8_t>(crc >> shift));
    };
    std::vector<uint8_t> header;
    for (uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back(static_cast<uint8_t>(value >> shift));
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA
    chunk("IHDR", header);
    // One byte of image data is far too little for any of the sizes used. A 4 x 4 RGBA image needs
    // 4 rows of 1 filter byte and 16 pixel bytes, 68 in all, and 30000 x 30000 would need about
    // 3.6 GB.
    chunk("IDAT", FromHex("789C 6300 0000 0100 01")); // one zero byte
    chunk("IEND", {});
    return png;
}

TEST_F(ImageFileTest, PngReaderRefusesBadData)
{
    const std::vector<uint8_t> good = PngFromLibpng(Pattern(4 * 4 * 4, 1), 4, 4);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
        {"not a PNG", FromHex("00112233445566778899")},
        {"image data short of the size", PngWithHeader(4, 4)},
        {"size far beyond the data", PngWithHeader(30000, 30000)},
        {"width beyond the limit", PngWithHeader(100000, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        // Every input goes through both entry points, the one that fills a record and the one with
        // plain output arguments, as each has its own promise about what a failure leaves behind.
        EXPECT_EQ(drex_image_png_read_buffer(image.image, c.data.data(), c.data.size()), -1);
        EXPECT_EQ(image->data, nullptr);
        EXPECT_EQ(image->type, DREX_IMAGE_UNKNOWN);
        uint8_t* pixels = reinterpret_cast<uint8_t*>(1);
        // No decoder could yield -5, so finding it unchanged shows that the failed read did not
        // write the width, even where the header itself was readable.
        int32_t width = -5;
        int32_t height = -5;
        EXPECT_EQ(KytPng_ReadFromMemory(&pixels, &width, &height, c.data.data(), c.data.size()), -1);
        EXPECT_EQ(width, -5);
    }
    Image image;
    EXPECT_EQ(drex_image_png_read_buffer(image.image, nullptr, 10), -1);
}

// The line is 62 bytes long with its newline. The rate is a fraction that is not a whole number,
// and A, C and X tokens follow the ones that give size, rate and interlacing.
const char* const kY4mExampleHeader = "YUV4MPEG2 W64 H48 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG\n";

TEST_F(ImageFileTest, Y4mWriterGoldenBytesAndReadBack)
{
    constexpr int32_t kWidth = 4;
    constexpr int32_t kHeight = 2;
    // Type, width and height have to be set before the write, which for this format stores the
    // header and leaves the file open in the record. Frames are then appended one call at a time.
    Image writer;
    writer->type = DREX_IMAGE_Y4M;
    writer->width = kWidth;
    writer->height = kHeight;
    ASSERT_EQ(drex_image_write(writer.image, Path("clip.y4m").c_str()), 1);
    const std::vector<uint8_t> frames[2][3] = {{Pattern(8, 1), Pattern(2, 50), Pattern(2, 90)},
                                               {Pattern(8, 7), Pattern(2, 60), Pattern(2, 95)}};
    for (const auto& frame : frames) {
        const uint8_t* planes[3] = {frame[0].data(), frame[1].data(), frame[2].data()};
        ASSERT_EQ(drex_y4m_write_frame(writer.image, planes), 1);
    }
    EXPECT_EQ(writer->frameIndex, 2);
    // Closing flushes the frames to disk before the file is read back. The pointer is cleared with
    // it so that the record does not hold a closed file when it is freed.
    std::fclose(writer->file);
    writer->file = nullptr;

    // The rate of 30:1 is what the writer puts in when the record was given none. The line has 54
    // bytes, so the file is 54 + 2 x (6 + 12) = 90 bytes long.
    const std::string header = "YUV4MPEG2 W4 H2 F30:1 Ip A1:1 C420jpeg XYSCSS=420JPEG\n";
    std::vector<uint8_t> expected(header.begin(), header.end());
    for (const auto& frame : frames) {
        expected.insert(expected.end(), {'F', 'R', 'A', 'M', 'E', '\n'});
        for (const auto& plane : frame)
            expected.insert(expected.end(), plane.begin(), plane.end());
    }
    const std::vector<uint8_t> written = Read("clip.y4m");
    EXPECT_EQ(written, expected);
    EXPECT_EQ(written.size(), header.size() + 2 * (6 + kWidth * kHeight * 3 / 2)); // 6 + w x h x 3/2 per frame

    Image reader;
    ASSERT_EQ(drex_image_read(reader.image, Path("clip.y4m").c_str()), 1);
    EXPECT_EQ(reader->type, DREX_IMAGE_Y4M);
    EXPECT_EQ(reader->width, kWidth);
    EXPECT_EQ(reader->height, kHeight);
    // The count is derived from the file length: (90 - 54) / (6 + 12) = 2.
    EXPECT_EQ(reader->frameCount, 2);
    EXPECT_EQ(reader->frameRate, 30.0);
    EXPECT_EQ(reader->headerSize, header.size());
    EXPECT_EQ(reader->frameHeaderSize, 6u);
    for (const auto& frame : frames) {
        std::vector<uint8_t> y(8), u(2), v(2);
        uint8_t* planes[3] = {y.data(), u.data(), v.data()};
        ASSERT_EQ(drex_y4m_read_frame(reader.image, planes), 1);
        EXPECT_EQ(y, frame[0]);
        EXPECT_EQ(u, frame[1]);
        EXPECT_EQ(v, frame[2]);
    }
    std::vector<uint8_t> y(8), u(2), v(2);
    uint8_t* planes[3] = {y.data(), u.data(), v.data()};
    EXPECT_EQ(drex_y4m_read_frame(reader.image, planes), -1); // past the last frame
    // The refused read must not advance the index, which would otherwise no longer tell how many
    // frames were read.
    EXPECT_EQ(reader->frameIndex, 2);
}

TEST_F(ImageFileTest, Y4mExampleHeader)
{
    const std::string header = kY4mExampleHeader;
    ASSERT_EQ(header.size(), 62u);
    std::vector<uint8_t> file(header.begin(), header.end());
    for (int frame = 0; frame < 2; ++frame) {
        file.insert(file.end(), {'F', 'R', 'A', 'M', 'E', '\n'});
        // A frame of 64 x 48 has 64 x 48 x 3/2 = 4608 samples. With its 6-byte header that is 4614
        // bytes, so the 2 x 4614 + 100 bytes after the file header divide into two whole frames.
        const std::vector<uint8_t> samples = Pattern(4608, static_cast<uint8_t>(frame));
        file.insert(file.end(), samples.begin(), samples.end());
    }
    file.insert(file.end(), 100, 0); // an incomplete third frame does not count
    Write("example.y4m", file);
    Image image;
    ASSERT_EQ(drex_image_read(image.image, Path("example.y4m").c_str()), 1);
    // 30000 / 1001 is about 29.97, but the reader divides as integers and the fraction is lost.
    EXPECT_EQ(image->frameRate, 29.0);
    EXPECT_EQ(image->frameCount, 2);
    EXPECT_EQ(image->headerSize, 62u);
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(image->height, 48);
}

TEST_F(ImageFileTest, Y4mReaderRefusesWithItsTexts)
{
    // 2 x 2 pixels take 4 + 1 + 1 = 6 samples, so this is a complete frame for the sizes below.
    // The header cases therefore fail for their header and not for missing data.
    const std::string frame = "FRAME\n" + std::string(6, 'x');
    struct Case {
        const char* name;
        std::string file;
        const char* text;
    };
    // The 20-digit height does not fit even 64 bits, so it tests the number parser as well as the
    // limit. The overlong line has 16 + 300 characters before its newline. "FRAMES" begins like a
    // frame header, but its sixth byte is not the newline.
    const Case cases[] = {
        {"top field first", "YUV4MPEG2 W2 H2 F30:1 It\n" + frame, DREX_Y4M_TEXT_PROGRESSIVE_ONLY},
        {"bare interlacing token", "YUV4MPEG2 W2 H2 I\n" + frame, DREX_Y4M_TEXT_PROGRESSIVE_ONLY},
        {"no width", "YUV4MPEG2 H2 F30:1 Ip\n" + frame, DREX_Y4M_TEXT_BAD_SIZE},
        {"width 0", "YUV4MPEG2 W0 H2\n" + frame, DREX_Y4M_TEXT_BAD_SIZE},
        {"width not a number", "YUV4MPEG2 W2x H2\n" + frame, DREX_Y4M_TEXT_BAD_SIZE},
        {"height beyond the limit", "YUV4MPEG2 W2 H99999999999999999999\n" + frame, DREX_Y4M_TEXT_BAD_SIZE},
        {"rate denominator 0", "YUV4MPEG2 W2 H2 F30:0\n" + frame, DREX_Y4M_TEXT_BAD_RATE},
        {"rate without colon", "YUV4MPEG2 W2 H2 F30\n" + frame, DREX_Y4M_TEXT_BAD_RATE},
        {"no newline within 255 bytes", "YUV4MPEG2 W2 H2 " + std::string(300, 'X') + "\n" + frame,
         DREX_Y4M_TEXT_BAD_HEADER},
        {"header without a frame", "YUV4MPEG2 W2 H2 F30:1 Ip\n", DREX_Y4M_TEXT_NO_FRAME},
        {"frame header misspelt", "YUV4MPEG2 W2 H2 F30:1 Ip\nFRAMES\n", DREX_Y4M_TEXT_NO_FRAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bad.y4m", std::vector<uint8_t>(c.file.begin(), c.file.end()));
        Image image;
        // Only the read is captured, and the capture ends before any check runs. The comparison is
        // with the whole of stderr, so one extra line of output would fail the case.
        testing::internal::CaptureStderr();
        const int result = drex_image_read(image.image, Path("bad.y4m").c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, c.text);
        EXPECT_EQ(image->file, nullptr);
        // The width stays 0 even in cases where a valid W2 came before the bad token, so nothing
        // parsed reaches the record until the whole header has been accepted.
        EXPECT_EQ(image->width, 0);
    }
}

TEST_F(ImageFileTest, RawYuvAndRgbFrames)
{
    // YUV: 4 x 2 pixels, 12 bytes a frame.
    Image yuv;
    yuv->type = DREX_IMAGE_YUV;
    yuv->width = 4;
    yuv->height = 2;
    ASSERT_EQ(drex_image_write(yuv.image, Path("clip.yuv").c_str()), 1);
    const std::vector<uint8_t> y = Pattern(8, 1), u = Pattern(2, 2), v = Pattern(2, 3);
    const uint8_t* in[3] = {y.data(), u.data(), v.data()};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(drex_yuv_write_frame(yuv.image, in), 1);
    std::fclose(yuv->file);
    yuv->file = nullptr;
    EXPECT_EQ(Read("clip.yuv").size(), 36u);

    // A raw file has no header, so the reader must be told the size beforehand. From it follow 4 x
    // 2 x 3/2 = 12 bytes a frame and 36 / 12 = 3 frames.
    Image readYuv;
    readYuv->width = 4;
    readYuv->height = 2;
    ASSERT_EQ(drex_image_read(readYuv.image, Path("clip.yuv").c_str()), 1); // the type comes from the name
    EXPECT_EQ(readYuv->type, DREX_IMAGE_YUV);
    EXPECT_EQ(readYuv->frameCount, 3);
    std::vector<uint8_t> oy(8), ou(2), ov(2);
    uint8_t* out[3] = {oy.data(), ou.data(), ov.data()};
    ASSERT_EQ(drex_yuv_read_frame(readYuv.image, out), 1);
    EXPECT_EQ(oy, y);
    EXPECT_EQ(ov, v);
    EXPECT_EQ(readYuv->frameIndex, 1);

    // RGB: 3 rows of 8 bytes.
    Image rgb;
    rgb->type = DREX_IMAGE_RGB;
    rgb->height = 3;
    ASSERT_EQ(drex_image_write(rgb.image, Path("clip.rgb").c_str()), 1);
    const std::vector<uint8_t> frame = Pattern(24, 5);
    ASSERT_EQ(drex_rgb_write_frame(rgb.image, frame.data(), 8), 1);
    ASSERT_EQ(drex_rgb_write_frame(rgb.image, frame.data(), 8), 1);
    std::fclose(rgb->file);
    rgb->file = nullptr;

    // Here the stride in the record takes the place of the write call's argument: 3 x 8 = 24 bytes
    // a frame, and 48 / 24 = 2 frames.
    Image readRgb;
    readRgb->height = 3;
    readRgb->stride = 8;
    ASSERT_EQ(drex_image_read(readRgb.image, Path("clip.rgb").c_str()), 1);
    EXPECT_EQ(readRgb->frameCount, 2);
    std::vector<uint8_t> got(24);
    ASSERT_EQ(drex_rgb_read_frame(readRgb.image, got.data()), 1);
    EXPECT_EQ(got, frame);
    ASSERT_EQ(drex_rgb_read_frame(readRgb.image, got.data()), 1);
    EXPECT_EQ(drex_rgb_read_frame(readRgb.image, got.data()), -1); // only two whole frames
}

TEST_F(ImageFileTest, RawReadersRefuseMissingSizes)
{
    Write("clip.yuv", Pattern(36, 0));
    Write("clip.rgb", Pattern(36, 0));
    // Without a frame size the frame count would divide by zero.
    Image yuv;
    EXPECT_EQ(drex_image_read(yuv.image, Path("clip.yuv").c_str()), -1);
    EXPECT_EQ(yuv->file, nullptr);
    EXPECT_EQ(yuv->type, DREX_IMAGE_UNKNOWN); // a failed open leaves the record as it was
    Image rgb;
    // A height alone is not enough, since with a stride of 0 the frame size is still 0.
    rgb->height = 3;
    EXPECT_EQ(drex_image_read(rgb.image, Path("clip.rgb").c_str()), -1);

    Image unknown;
    Write("notes.txt", Pattern(40, 0));
    EXPECT_EQ(drex_image_read(unknown.image, Path("notes.txt").c_str()), -1);
    EXPECT_EQ(unknown->type, DREX_IMAGE_UNKNOWN);
    EXPECT_EQ(drex_image_read(unknown.image, Path("missing.bmp").c_str()), -1);
    // The writer is chosen by type, and a value without a writer is refused.
    unknown->type = 9;
    EXPECT_EQ(drex_image_write(unknown.image, Path("x").c_str()), -1);
}

} // namespace
