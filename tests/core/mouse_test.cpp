/*
 * Checks the MOUSE message reader and writer against fixed byte strings, and the cursor
 * conversions against results worked out in the tests. The message tests build a record, point it
 * at blocks owned by vectors, write it, compare the bytes and read them back. The conversion tests
 * go between 32-bit images and colour data with a mask, then square, scale and copy images.
 * Ownership differs between the two kinds of record: those filled by the reader or by ImageCursor
 * own their blocks and go to KytProto_FreeMouseCursorDef, while those bound to vectors must not.
 * Failing calls are also checked for leaving their outputs or definitions as they were.
 */
#include "codec/cursor.h"
#include "core/mouse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec/image.h"
#include "support/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ReadStream;
using kyt_test::ToHex;
using kyt_test::WriteStream;

// A malloc'd copy, as the cursor records own their blocks.
uint8_t* Duplicate(const Bytes& bytes)
{
    // An absent block is a null pointer with length 0, the same form an unused block has in a
    // zeroed record.
    if (bytes.empty())
        return nullptr;
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    return data;
}

// A format-2 definition owning a copy of the image.
KytMouseCursorDef ImageCursor(uint16_t width, uint16_t height, const Bytes& image)
{
    // Zeroing first leaves the mask and colour blocks null, so the later free has just the image
    // to release.
    KytMouseCursorDef cursor{};
    cursor.format = KYT_MOUSE_CURSOR_IMAGE;
    cursor.width = width;
    cursor.height = height;
    cursor.image = Duplicate(image);
    cursor.imageLength = static_cast<uint32_t>(image.size());
    return cursor;
}

Bytes Block(const uint8_t* data, uint32_t length)
{
    // A null pointer gives an empty vector whatever the length, so absent and empty blocks compare
    // equal.
    return data ? Bytes(data, data + length) : Bytes{};
}

// Blocks are compared by content and not by address, because a record that was read holds its own
// copies.
void ExpectSameCursor(const KytMouseCursorDef& a, const KytMouseCursorDef& b)
{
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.reserved, b.reserved);
    EXPECT_EQ(a.hotspotX, b.hotspotX);
    EXPECT_EQ(a.hotspotY, b.hotspotY);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(Block(a.mask, a.maskLength), Block(b.mask, b.maskLength));
    EXPECT_EQ(Block(a.color, a.colorLength), Block(b.color, b.colorLength));
    EXPECT_EQ(Block(a.image, a.imageLength), Block(b.image, b.imageLength));
}

// A MOUSE message and its blocks, which the record points into.
struct MouseCase {
    const char* name;
    // The block pointers stay null until BindBlocks sets them.
    KytProtoMouseMsg msg;
    Bytes mask, color, image;
    const char* hex;
};

KytProtoMouseMsg Simple(uint8_t subtype, uint8_t flags)
{
    // Value initialisation zeroes the rest of the record, so the cursor pointers are null and a
    // test sets only the fields its subtype uses.
    KytProtoMouseMsg msg{};
    msg.subtype = subtype;
    msg.flags = flags;
    return msg;
}

KytProtoMouseMsg Position(uint16_t x, uint16_t y, uint8_t flags)
{
    KytProtoMouseMsg msg = Simple(KYT_MOUSE_MSG_POSITION, flags);
    msg.x = x;
    msg.y = y;
    return msg;
}

// Flags start at 0 even for big sizes, as the writer sets the large flag in the record by itself.
KytProtoMouseMsg Cursor(uint8_t format, uint16_t hotspotX, uint16_t hotspotY, uint16_t width, uint16_t height)
{
    KytProtoMouseMsg msg = Simple(KYT_MOUSE_MSG_CURSOR, 0);
    msg.cursor.format = format;
    msg.cursor.hotspotX = hotspotX;
    msg.cursor.hotspotY = hotspotY;
    msg.cursor.width = width;
    msg.cursor.height = height;
    return msg;
}

std::vector<MouseCase> GoldenMessages()
{
    // Numbers wider than a byte are little-endian, so 100 is written as 6400 and 200 as C800. The
    // bars only group the fields for the reader.
    std::vector<MouseCase> cases;
    cases.push_back({"position", Position(100, 200, 0), {}, {}, {}, "01 00 6400 C800"});
    cases.push_back({"position flags", Position(0xFFFF, 1, 0x81), {}, {}, {}, "01 81 FFFF 0100"});
    KytProtoMouseMsg mode = Simple(KYT_MOUSE_MSG_MODE, 0);
    mode.mode = KYT_MOUSE_MODE_VIEW_ONLY;
    cases.push_back({"mode view-only", mode, {}, {}, {}, "03 00 03"});
    KytProtoMouseMsg state = Simple(KYT_MOUSE_MSG_STATE, 0);
    state.state = KYT_MOUSE_STATE_HIDDEN;
    cases.push_back({"state hidden", state, {}, {}, {}, "04 00 02"});
    // A subtype with no known body is just its two header bytes, and it is accepted in both
    // directions.
    cases.push_back({"unknown subtype", Simple(9, 5), {}, {}, {}, "09 05"});
    // After subtype and flags come format 2, cursor flags 0, a reserved word, hotspot 1,2 and size
    // 2 by 1. Then follow the mask, colour and image lengths, here 0, 0 and 8, and last the blocks
    // in that same order. The 8 bytes are two pixels of 4 bytes.
    cases.push_back({"image cursor",
                     Cursor(KYT_MOUSE_CURSOR_IMAGE, 1, 2, 2, 1),
                     {},
                     {},
                     FromHex("1122334455667788"),
                     "02 00 | 02 00 0000 0100 0200 0200 0100 | 0000 0000 0800 | 1122334455667788"});
    // A 1 by 1 mask still takes 2 bytes, as mask rows are padded to 16 bits, so both lengths are
    // 2.
    cases.push_back({"monochrome cursor",
                     Cursor(KYT_MOUSE_CURSOR_MONOCHROME, 0, 0, 1, 1),
                     FromHex("8000"),
                     FromHex("0000"),
                     {},
                     "02 00 | 00 00 0000 0000 0000 0100 0100 | 0200 0200 0000 | 8000 0000"});
    // Wider than 96 pixels: the 32-bit lengths and the large flag, whatever the blocks hold.
    cases.push_back({"large cursor",
                     Cursor(KYT_MOUSE_CURSOR_COLOR, 3, 4, 97, 1),
                     FromHex("AABB"),
                     FromHex("CC"),
                     {},
                     "02 00 | 01 01 0000 0300 0400 6100 0100 | 02000000 01000000 00000000 | AABB CC"});
    return cases;
}

// Points the record at the case's blocks once the case has its final place.
void BindBlocks(MouseCase& c)
{
    // The record only borrows the vectors' memory here. It must not be passed to
    // KytProto_FreeMouseCursorDef, and the vectors must not change while it is in use.
    KytMouseCursorDef& cursor = c.msg.cursor;
    cursor.mask = c.mask.empty() ? nullptr : c.mask.data();
    cursor.maskLength = static_cast<uint32_t>(c.mask.size());
    cursor.color = c.color.empty() ? nullptr : c.color.data();
    cursor.colorLength = static_cast<uint32_t>(c.color.size());
    cursor.image = c.image.empty() ? nullptr : c.image.data();
    cursor.imageLength = static_cast<uint32_t>(c.image.size());
}

// ---- MOUSE messages ----

TEST(MouseMsg, GoldenEncodingsRoundTripAndPrefixesFail)
{
    std::vector<MouseCase> cases = GoldenMessages();
    for (MouseCase& c : cases) {
        BindBlocks(c);
        SCOPED_TRACE(c.name);
        const std::string expected = Canonical(c.hex);
        WriteStream w;
        ASSERT_EQ(KytProto_WriteMouseMsg(&w.s, &c.msg), 1);
        EXPECT_EQ(w.Written(), expected);

        const Bytes encoding = FromHex(expected);
        ReadStream r(encoding);
        KytProtoMouseMsg read{};
        ASSERT_EQ(KytProto_ReadMouseMsg(&r.s, &read), 1);
        // The reader has to stop exactly at the end of the message, neither short of it nor
        // beyond.
        EXPECT_EQ(KytStream_GetPosition(&r.s), encoding.size());
        EXPECT_EQ(read.subtype, c.msg.subtype);
        EXPECT_EQ(read.flags, c.msg.flags);
        // Only the fields that the subtype carries on the wire can be compared, since the others
        // are not sent.
        switch (c.msg.subtype) {
        case KYT_MOUSE_MSG_POSITION:
            EXPECT_EQ(read.x, c.msg.x);
            EXPECT_EQ(read.y, c.msg.y);
            break;
        case KYT_MOUSE_MSG_MODE:
            EXPECT_EQ(read.mode, c.msg.mode);
            break;
        case KYT_MOUSE_MSG_STATE:
            EXPECT_EQ(read.state, c.msg.state);
            break;
        case KYT_MOUSE_MSG_CURSOR:
            ExpectSameCursor(read.cursor, c.msg.cursor);
            break;
        default:
            break;
        }
        // Called for the other subtypes too. Their cursor was zeroed before the read, so there is
        // no block to release.
        KytProto_FreeMouseCursorDef(&read.cursor);

        // Every strict prefix fails and leaves the record as it was (a cut block frees the blocks before it).
        for (size_t k = 0; k < encoding.size(); ++k) {
            // Holds the first k bytes only. A position message of 6 bytes is tried with 0 to 5 of
            // them.
            ReadStream prefix(Bytes(encoding.begin(), encoding.begin() + static_cast<long>(k)));
            KytProtoMouseMsg untouched{};
            // Marker values that no golden message contains, so a partial write to the record
            // would show.
            untouched.subtype = 0xEE;
            untouched.x = 0x1234;
            EXPECT_EQ(KytProto_ReadMouseMsg(&prefix.s, &untouched), -1) << "prefix of " << k << " bytes";
            EXPECT_EQ(untouched.subtype, 0xEE);
            EXPECT_EQ(untouched.x, 0x1234);
            EXPECT_EQ(untouched.cursor.mask, nullptr);
            EXPECT_EQ(untouched.cursor.color, nullptr);
            EXPECT_EQ(untouched.cursor.image, nullptr);
        }
    }
}

TEST(MouseMsg, CursorFormBySizeAndBlockLength)
{
    struct Case {
        uint16_t width, height;
        uint32_t imageLength;
        // Whether the message must use 32-bit block lengths. Either side above 96 is enough, as is
        // one block longer than 65535 bytes.
        bool large;
    } cases[] = {
        {96, 96, 4, false}, {97, 32, 4, true},       {32, 97, 4, true},
        {1, 1, 4, false},   {32, 32, 0xFFFF, false}, {32, 32, 0x10000, true}, // a 16-bit length cannot carry the block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " image " << c.imageLength);
        Bytes image(c.imageLength, 0x5A);
        KytProtoMouseMsg msg = Cursor(KYT_MOUSE_CURSOR_IMAGE, 0, 0, c.width, c.height);
        // Borrowed from the vector, so only the record that is read back gets freed below.
        msg.cursor.image = image.data();
        msg.cursor.imageLength = c.imageLength;
        WriteStream w;
        ASSERT_EQ(KytProto_WriteMouseMsg(&w.s, &msg), 1);
        // The writer stores its choice in the caller's record as well. That is why the record that
        // is read back can match this one in its flags.
        EXPECT_EQ((msg.cursor.flags & KYT_MOUSE_CURSOR_FLAG_LARGE) != 0, c.large);
        // Byte 3 is the cursor flags, after the message subtype, the message flags and the cursor
        // format.
        EXPECT_EQ(w.s.buffer[3], c.large ? KYT_MOUSE_CURSOR_FLAG_LARGE : 0);
        // Two header bytes, 12 bytes of fixed cursor fields, three lengths of 4 or 2 bytes, then
        // the image. With 0xFFFF image bytes that is 2 + 12 + 6 + 65535 = 65555.
        EXPECT_EQ(KytStream_GetPosition(&w.s), 2 + 12 + (c.large ? 12u : 6u) + c.imageLength);

        // The length is sealed while the position is still at the end of the message. Only then
        // does the position go back to 0, to read the same buffer from its start.
        KytStream_SealLength(&w.s);
        KytStream_SetPosition(&w.s, 0);
        KytProtoMouseMsg read{};
        ASSERT_EQ(KytProto_ReadMouseMsg(&w.s, &read), 1);
        ExpectSameCursor(read.cursor, msg.cursor);
        KytProto_FreeMouseCursorDef(&read.cursor);
    }
}

TEST(MouseMsg, WriterRefusesBlockWithoutData)
{
    KytProtoMouseMsg msg = Cursor(KYT_MOUSE_CURSOR_MONOCHROME, 0, 0, 16, 16);
    // 32 is the right length for a 16 by 16 mask, 2 bytes by 16 rows, so the null data pointer is
    // what makes the write fail.
    msg.cursor.maskLength = 32;
    WriteStream w;
    EXPECT_EQ(KytProto_WriteMouseMsg(&w.s, &msg), -1);
    EXPECT_EQ(KytProto_WriteMouseMsg(nullptr, &msg), -1);
    EXPECT_EQ(KytProto_WriteMouseMsg(&w.s, nullptr), -1);
}

TEST(MouseMsg, ReaderRefusesHostileLengthsAndKeepsUnreadSizes)
{
    // Large-form lengths far beyond the body fail the block check; nothing is allocated for them.
    const char* hostile[] = {
        "02 00 | 02 01 0000 0000 0000 0001 0001 | 00000000 00000000 FFFFFFFF | 00",
        "02 00 | 00 01 0000 0000 0000 FFFF FFFF | FFFFFFFF FFFFFFFF FFFFFFFF",
        "02 00 | 01 00 0000 0000 0000 2000 2000 | 8000 0010 0000 | 00",
    };
    for (const char* hex : hostile) {
        ReadStream r(FromHex(hex));
        KytProtoMouseMsg msg{};
        EXPECT_EQ(KytProto_ReadMouseMsg(&r.s, &msg), -1) << hex;
        // A failed read hands over no block, so there is nothing to free here.
        EXPECT_EQ(msg.cursor.mask, nullptr);
    }
    // The reader checks presence, not consistency: a 65535-square cursor with a 2-byte image is read as it is.
    ReadStream r(FromHex("02 00 | 02 00 0000 0000 0000 FFFF FFFF | 0000 0000 0200 | ABCD"));
    KytProtoMouseMsg msg{};
    ASSERT_EQ(KytProto_ReadMouseMsg(&r.s, &msg), 1);
    EXPECT_EQ(msg.cursor.width, 0xFFFF);
    EXPECT_EQ(msg.cursor.imageLength, 2u);
    // ...and no conversion takes it.
    EXPECT_EQ(KytMouse_MakeSquareCursor(&msg.cursor), -1);
    EXPECT_EQ(KytMouse_MakeScaledCursor(&msg.cursor, 32, 32), -1);
    // Both refusals left the definition as it was read, so it can still be freed normally.
    EXPECT_EQ(msg.cursor.width, 0xFFFF);
    EXPECT_EQ(msg.cursor.imageLength, 2u);
    KytProto_FreeMouseCursorDef(&msg.cursor);
    // Freeing also clears the pointers and lengths in the record, and a null record is accepted.
    EXPECT_EQ(msg.cursor.image, nullptr);
    EXPECT_EQ(msg.cursor.imageLength, 0u);
    KytProto_FreeMouseCursorDef(nullptr);
}

// ---- Conversions ----

// Mask-row bytes for each width at the byte and word edges.
struct MaskWidth {
    uint32_t width;
    size_t rowBytes;
};
// Rows are rounded up to whole 16-bit words: 16 pixels fit in 2 bytes, 17 need 4 and 33 need 6.
constexpr MaskWidth MASK_WIDTHS[] = {{1, 2},  {7, 2},  {8, 2},  {9, 2},  {15, 2},
                                     {16, 2}, {17, 4}, {31, 4}, {32, 4}, {33, 6}};
// More than one row is needed, or a wrong row step would go unnoticed.
constexpr uint32_t PATTERN_HEIGHT = 3;

bool Bit(const Bytes& mask, size_t step, uint32_t x, uint32_t y)
{
    // The leftmost pixel is the highest bit of its byte. With a step of 2, pixel 9 of row 1 is in
    // byte 1 * 2 + 1 = 3, shifted by 6, which is bit 0x40.
    return (mask[y * step + x / 8] >> (7 - x % 8)) & 1;
}

void SetBit(Bytes& mask, size_t step, uint32_t x, uint32_t y)
{
    // Uses the same bit order as Bit, and only sets bits, so the mask must start out zeroed.
    mask[y * step + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

// An image whose transparent pixels are all zero and whose other pixels carry distinct colours and alphas.
Bytes PatternImage(uint32_t width, uint32_t height)
{
    // Widened to size_t before multiplying, so the product is not limited to 32 bits.
    Bytes image(size_t{width} * height * 4, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Leaves out pixels along diagonals, so the transparent places shift from row to row
            // and a row mix-up shows.
            if ((x + y) % 3 == 0)
                continue;
            uint8_t* p = &image[(size_t{y} * width + x) * 4];
            p[0] = static_cast<uint8_t>(x * 5 + 1);
            p[1] = static_cast<uint8_t>(y * 7 + 2);
            p[2] = static_cast<uint8_t>(x ^ y);
            // The remainder is 0 to 254, so alpha runs from 1 to 255 and a drawn pixel is never
            // taken for a transparent one.
            p[3] = static_cast<uint8_t>(1 + (x * 7 + y) % 255);
        }
    return image;
}

TEST(MouseConvert, ImageToColourAndMaskAndBackAtRowEdges)
{
    for (const MaskWidth& mw : MASK_WIDTHS) {
        SCOPED_TRACE(testing::Message() << "width " << mw.width);
        const uint32_t w = mw.width, h = PATTERN_HEIGHT;
        const Bytes image = PatternImage(w, h);
        uint8_t *color = nullptr, *mask = nullptr;
        uint32_t colorLength = 0, maskLength = 0;
        ASSERT_EQ(KytMouse_MakeCursorFromAlpha(image.data(), w, h, false, &color, &colorLength, &mask, &maskLength), 1);
        ASSERT_EQ(maskLength, mw.rowBytes * h);
        ASSERT_EQ(colorLength, w * h * 4);
        const Bytes maskBytes(mask, mask + maskLength);
        // The inner loop runs past the width to the end of the padded row, where the bits must be
        // 0. For width 17 it also checks bits 17 to 31.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < mw.rowBytes * 8; ++x)
                EXPECT_EQ(Bit(maskBytes, mw.rowBytes, x, y), x < w && (x + y) % 3 == 0) << x << "," << y;
        // No alpha division was asked for and the transparent pixels are already zero, so the
        // colour data equals the image.
        EXPECT_EQ(Bytes(color, color + colorLength), image);

        uint8_t* back = nullptr;
        // The way back is exact as well: transparent pixels are zero under a set mask bit and stay
        // so, and the others keep their own alpha.
        ASSERT_EQ(KytMouse_MakeAlphaFromCursor(&back, w, h, false, color, colorLength, mask, maskLength, 32), 1);
        EXPECT_EQ(Bytes(back, back + image.size()), image);
        std::free(back);
        // One mask byte short of the size is refused.
        back = nullptr;
        EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&back, w, h, false, color, colorLength, mask, maskLength - 1, 32), -1);
        EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&back, w, h, false, color, colorLength - 1, mask, maskLength, 32), -1);
        // Neither refusal may allocate, so the pointer is still null.
        EXPECT_EQ(back, nullptr);
        std::free(color);
        std::free(mask);
    }
}

TEST(MouseConvert, MonochromeToImageAtRowEdges)
{
    for (const MaskWidth& mw : MASK_WIDTHS) {
        SCOPED_TRACE(testing::Message() << "width " << mw.width);
        const uint32_t w = mw.width, h = PATTERN_HEIGHT;
        const size_t size = mw.rowBytes * h;
        Bytes andMask(size, 0), xorMask(size, 0);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // The two patterns together cover the four bit pairs. In row 0, pixels 0 to 3 give
                // AND 0101 and XOR 0011. The narrowest widths see fewer pairs.
                if ((x + y) % 2)
                    SetBit(andMask, mw.rowBytes, x, y);
                if ((x / 2 + y) % 2)
                    SetBit(xorMask, mw.rowBytes, x, y);
            }
        uint8_t* image = nullptr;
        ASSERT_EQ(KytMouse_MakeAlphaFromCursor(&image, w, h, false, xorMask.data(), static_cast<uint32_t>(size),
                                               andMask.data(), static_cast<uint32_t>(size), 1),
                  1);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const bool a = Bit(andMask, mw.rowBytes, x, y), xo = Bit(xorMask, mw.rowBytes, x, y);
                // A clear AND bit gives opaque black or white by the XOR bit. With the AND bit
                // set, a clear XOR bit is transparent and a set one, which would invert the
                // screen, becomes opaque black.
                const uint32_t expected = !a ? (xo ? 0xFFFFFFFF : 0xFF000000) : (xo ? 0xFF000000 : 0);
                const uint8_t* p = image + (size_t{y} * w + x) * 4;
                // Put together byte by byte so the result does not depend on the machine's byte
                // order. Alpha is cast first because shifting an int of 128 or more by 24 would
                // reach the sign bit.
                const uint32_t got = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
                EXPECT_EQ(got, expected) << x << "," << y;
            }
        std::free(image);
        image = nullptr;
        const auto n = static_cast<uint32_t>(size);
        EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&image, w, h, false, xorMask.data(), n, andMask.data(), n - 1, 1), -1);
        EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&image, w, h, false, xorMask.data(), n - 1, andMask.data(), n, 1), -1);
        // One-bit data needs its AND mask. The deeper formats can go without one.
        EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&image, w, h, false, xorMask.data(), n, nullptr, 0, 1), -1);
        EXPECT_EQ(image, nullptr);
    }
}

TEST(MouseConvert, TwentyFourBitToImageAtRowEdges)
{
    for (const MaskWidth& mw : MASK_WIDTHS) {
        SCOPED_TRACE(testing::Message() << "width " << mw.width);
        const uint32_t w = mw.width, h = PATTERN_HEIGHT;
        // Rows of 24-bit data are packed with no padding. Width 7 takes 21 bytes a row, even
        // though mask rows of that width are padded.
        Bytes color(size_t{w} * h * 3);
        for (size_t i = 0; i < color.size(); ++i)
            color[i] = static_cast<uint8_t>(i * 11 + 3);
        uint8_t* image = nullptr;
        const auto n = static_cast<uint32_t>(color.size());
        // With no mask no pixel can be transparent, so alpha comes out as 255 throughout.
        ASSERT_EQ(KytMouse_MakeAlphaFromCursor(&image, w, h, false, color.data(), n, nullptr, 0, 24), 1);
        for (size_t i = 0; i < size_t{w} * h; ++i) {
            EXPECT_EQ(Bytes(image + i * 4, image + i * 4 + 3), Bytes(&color[i * 3], &color[i * 3] + 3));
            EXPECT_EQ(image[i * 4 + 3], 255);
        }
        std::free(image);
        image = nullptr;
        EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&image, w, h, false, color.data(), n - 1, nullptr, 0, 24), -1);
        EXPECT_EQ(image, nullptr);
    }
}

TEST(MouseConvert, MonochromeTruthTableAndMaskSize)
{
    // AND 0011, XOR 0101: black, white, transparent, inverting (shown black).
    uint8_t* image = nullptr;
    // The top four bits hold the four pixels: 0x30 is 0011 and 0x50 is 0101. The second byte only
    // pads the row to 16 bits.
    const Bytes andMask = FromHex("3000"), xorMask = FromHex("5000");
    ASSERT_EQ(KytMouse_MakeAlphaFromCursor(&image, 4, 1, false, xorMask.data(), 2, andMask.data(), 2, 1), 1);
    EXPECT_EQ(ToHex(image, 16), Canonical("000000FF FFFFFFFF 00000000 000000FF"));
    std::free(image);

    // 32 by 32 needs 128 bytes per mask.
    Bytes masks(128, 0);
    image = nullptr;
    // The masks are 32 / 8 = 4 bytes by 32 rows. A claimed length of 100 is refused although the
    // buffer itself is big enough.
    EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&image, 32, 32, false, masks.data(), 100, masks.data(), 100, 1), -1);
    EXPECT_EQ(image, nullptr);
    ASSERT_EQ(KytMouse_MakeAlphaFromCursor(&image, 32, 32, false, masks.data(), 128, masks.data(), 128, 1), 1);
    std::free(image);
}

TEST(MouseConvert, ColourPixelsUnderSetAndBits)
{
    // With the AND bit set, black turns transparent, and white, which would invert, turns opaque
    // black. This touches only pixels with no alpha of their own. 24-bit pixels have none, so
    // other colours there get alpha 255, while a 32-bit colour keeps its 0.
    struct Case {
        uint32_t bits;
        const char* color; // one pixel
        const char* expected;
    } cases[] = {
        {32, "00000000", "00000000"}, // black without alpha: transparent
        {32, "FFFFFF00", "000000FF"}, // white without alpha: opaque black
        {32, "0000FF00", "0000FF00"}, // other colours stay
        {32, "00000080", "00000080"}, // a pixel with its own alpha stays
        {24, "000000", "00000000"},   {24, "FFFFFF", "000000FF"}, {24, "808080", "808080FF"},
    };
    // The highest bit belongs to the only pixel, so that pixel is the one under a set AND bit.
    const Bytes andMask = FromHex("8000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.color);
        const Bytes color = FromHex(c.color);
        uint8_t* image = nullptr;
        ASSERT_EQ(KytMouse_MakeAlphaFromCursor(&image, 1, 1, false, color.data(), static_cast<uint32_t>(color.size()),
                                               andMask.data(), 2, c.bits),
                  1);
        EXPECT_EQ(ToHex(image, 4), Canonical(c.expected));
        std::free(image);
    }
}

TEST(MouseConvert, PremultiplyAndDivideAlpha)
{
    const Bytes pixel = FromHex("C8643280"); // blue 200, green 100, red 50, alpha 128
    uint8_t* image = nullptr;
    // Passing true multiplies the colours by alpha: 200 * 128 / 255 is 100.4 and becomes 100.
    // Alpha itself is kept.
    ASSERT_EQ(KytMouse_MakeAlphaFromCursor(&image, 1, 1, true, pixel.data(), 4, nullptr, 0, 32), 1);
    EXPECT_EQ(ToHex(image, 4), "64321980"); // 100, 50, 25, 128
    std::free(image);

    // 100, 50, 25 at alpha 128 divide to 199, 99, 49; a colour above its alpha is capped, not wrapped.
    const Bytes premultiplied = FromHex("64321980 C8000064 12345600");
    uint8_t *color = nullptr, *mask = nullptr;
    uint32_t colorLength = 0, maskLength = 0;
    ASSERT_EQ(KytMouse_MakeCursorFromAlpha(premultiplied.data(), 3, 1, true, &color, &colorLength, &mask, &maskLength),
              1);
    EXPECT_EQ(ToHex(color, colorLength), Canonical("C7633180 FF000064 00000000"));
    // Only the third pixel is transparent, and its bit is 0x20.
    EXPECT_EQ(ToHex(mask, maskLength), "2000");
    std::free(color);
    std::free(mask);
}

TEST(MouseConvert, BadArgumentsAndHostileSizesFail)
{
    // Only 64 bytes really exist, whatever lengths the calls below claim.
    Bytes small(64, 0xFF);
    uint8_t* image = nullptr;
    const uint32_t huge = 0xFFFFFFFF;
    // Depths and data.
    for (uint32_t bits : {0u, 8u, 16u, 33u})
        EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&image, 1, 1, false, small.data(), 64, small.data(), 64, bits), -1);
    // Covers null colour data, then a zero colour length, then a null place for the result.
    EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&image, 1, 1, false, nullptr, 64, small.data(), 64, 32), -1);
    EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&image, 1, 1, false, small.data(), 0, small.data(), 64, 32), -1);
    EXPECT_EQ(KytMouse_MakeAlphaFromCursor(nullptr, 1, 1, false, small.data(), 64, small.data(), 64, 32), -1);
    EXPECT_EQ(image, nullptr);

    // Sizes of 0 or beyond the maximum, with lengths that claim to cover them.
    const uint32_t max = KYT_MOUSE_MAX_CURSOR_DIMENSION;
    // Some of these would pass a check done in 32 bits: 65536 by 65536 pixels wraps round to 0.
    // The size limit therefore has to hold before sizes are multiplied or data is read.
    const std::pair<uint32_t, uint32_t> sizes[] = {{0, 1},           {1, 0},       {max + 1, 1},      {1, max + 1},
                                                   {0xFFFF, 0xFFFF}, {huge, huge}, {0x10000, 0x10000}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        // The lengths claim 4 GB, so a size that got past the limit would no longer be stopped by
        // the length check.
        for (uint32_t bits : {1u, 24u, 32u})
            EXPECT_EQ(KytMouse_MakeAlphaFromCursor(&image, w, h, false, small.data(), huge, small.data(), huge, bits),
                      -1);
        uint8_t *color = nullptr, *mask = nullptr;
        uint32_t colorLength = 0, maskLength = 0;
        EXPECT_EQ(KytMouse_MakeCursorFromAlpha(small.data(), w, h, false, &color, &colorLength, &mask, &maskLength),
                  -1);
        // Both results must still be null, as nothing in this loop would free them.
        EXPECT_EQ(color, nullptr);
        EXPECT_EQ(mask, nullptr);
    }
    EXPECT_EQ(image, nullptr);
    uint8_t *color = nullptr, *mask = nullptr;
    uint32_t colorLength = 0, maskLength = 0;
    EXPECT_EQ(KytMouse_MakeCursorFromAlpha(nullptr, 1, 1, false, &color, &colorLength, &mask, &maskLength), -1);
    // Both blocks are handed over together, so a missing place for the mask alone makes the call
    // fail.
    EXPECT_EQ(KytMouse_MakeCursorFromAlpha(small.data(), 1, 1, false, &color, &colorLength, nullptr, &maskLength), -1);

    // The largest size is accepted.
    Bytes largest(size_t{max} * max * 4, 0);
    ASSERT_EQ(KytMouse_MakeCursorFromAlpha(largest.data(), max, max, false, &color, &colorLength, &mask, &maskLength),
              1);
    // A row of max / 8 bytes without padding is right only because the maximum is a multiple of
    // 16.
    EXPECT_EQ(maskLength, max / 8 * max);
    std::free(color);
    std::free(mask);
}

// ---- Squaring and scaling ----

TEST(MouseSquare, SidesAndPadding)
{
    // The longer side decides: 1 and 20 give 32, 32 and 48 give 64, and 70 gives 80, while 64 and
    // 1024 stay. A 32 by 32 cursor is already square and still grows to 64.
    struct Case {
        uint16_t width, height, side;
    } cases[] = {{20, 10, 32}, {20, 48, 64}, {32, 32, 64}, {70, 30, 80}, {64, 64, 64}, {1, 1, 32}, {1024, 1017, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Bytes original(size_t{c.width} * c.height * 4);
        // Values run from 1 to 251 and are never 0, so image bytes can't be confused with the zero
        // padding.
        for (size_t i = 0; i < original.size(); ++i)
            original[i] = static_cast<uint8_t>(i % 251 + 1);
        KytMouseCursorDef cursor = ImageCursor(c.width, c.height, original);
        const uint8_t* before = cursor.image;
        ASSERT_EQ(KytMouse_MakeSquareCursor(&cursor), 1);
        EXPECT_EQ(cursor.width, c.side);
        EXPECT_EQ(cursor.height, c.side);
        ASSERT_EQ(cursor.imageLength, size_t{c.side} * c.side * 4);
        if (c.width == c.side && c.height == c.side) {
            EXPECT_EQ(cursor.image, before); // already square: untouched
        }
        // Builds the wanted result independently. For 20 by 10 in a square of 32, row 1 moves from
        // byte 80 to byte 128, and the 48 bytes behind each image row stay 0.
        Bytes expected(size_t{c.side} * c.side * 4, 0);
        for (size_t y = 0; y < c.height; ++y)
            std::memcpy(&expected[y * c.side * 4], &original[y * c.width * 4], size_t{c.width} * 4);
        EXPECT_TRUE(Block(cursor.image, cursor.imageLength) == expected) << "image at the top left, zeros elsewhere";
        KytProto_FreeMouseCursorDef(&cursor);
    }
}

TEST(MouseSquare, ShortImageOrOtherFormatLeavesDefinitionUnchanged)
{
    KytMouseCursorDef cursor = ImageCursor(20, 10, Bytes(400, 7)); // 800 needed
    // Remembered to show that a refused call neither replaces nor frees the block.
    uint8_t* image = cursor.image;
    EXPECT_EQ(KytMouse_MakeSquareCursor(&cursor), -1);
    EXPECT_EQ(KytMouse_MakeScaledCursor(&cursor, 32, 32), -1);
    EXPECT_EQ(cursor.image, image);
    EXPECT_EQ(cursor.imageLength, 400u);
    EXPECT_EQ(cursor.width, 20);
    EXPECT_EQ(cursor.height, 10);
    KytProto_FreeMouseCursorDef(&cursor);

    // The 800 bytes are the right amount for 20 by 10, so the format alone causes the refusal.
    for (uint8_t format : {KYT_MOUSE_CURSOR_MONOCHROME, KYT_MOUSE_CURSOR_COLOR, uint8_t{3}}) {
        // Each pass takes a new block and frees it at the end, so the previous one is already gone
        // when the definition is overwritten.
        cursor = ImageCursor(20, 10, Bytes(800, 7));
        cursor.format = format;
        EXPECT_EQ(KytMouse_MakeSquareCursor(&cursor), -1);
        EXPECT_EQ(KytMouse_MakeScaledCursor(&cursor, 32, 32), -1);
        EXPECT_EQ(cursor.width, 20);
        KytProto_FreeMouseCursorDef(&cursor);
    }
    EXPECT_EQ(KytMouse_MakeSquareCursor(nullptr), -1);
    EXPECT_EQ(KytMouse_MakeScaledCursor(nullptr, 32, 32), -1);
}

// The image primitive's bilinear scaler does the work: the cursor holds exactly what it gives, which stays within
// two steps of the source colours.
TEST(MouseScale, BilinearResults)
{
    // Compares as many bytes as the hex string holds. The bytes are widened to int so that a
    // difference can be negative before abs.
    const auto near = [](const uint8_t* p, const char* hex) {
        const Bytes want = FromHex(hex);
        for (size_t i = 0; i < want.size(); ++i)
            if (std::abs(int{p[i]} - int{want[i]}) > 2)
                return false;
        return true;
    };
    // Upscaling keeps the corner pixels (to two steps).
    const Bytes corners = FromHex("10203040 50607080 90A0B0C0 D0E0F0FF");
    KytMouseCursorDef cursor = ImageCursor(2, 2, corners);
    cursor.hotspotX = 1;
    ASSERT_EQ(KytMouse_MakeScaledCursor(&cursor, 4, 4), 1);
    ASSERT_EQ(cursor.imageLength, 64u);
    EXPECT_EQ(cursor.width, 4);
    EXPECT_EQ(cursor.height, 4);
    EXPECT_EQ(cursor.hotspotX, 1); // the caller adjusts the hotspot
    Bytes expected(64);
    // Runs the scaler directly on the same pixels, with rows of 8 bytes in and 16 bytes out, so
    // the cursor can be compared byte for byte.
    ASSERT_EQ(Xpp_Scale_8u_C4R(corners.data(), 8, 2, 2, expected.data(), 16, 4, 4, 2), 0);
    EXPECT_EQ(Block(cursor.image, cursor.imageLength), expected);
    EXPECT_TRUE(near(cursor.image, "10203040"));
    // In a 4 by 4 image of 16-byte rows, offset 12 is the top right pixel, 48 the bottom left and
    // 60 the bottom right.
    EXPECT_TRUE(near(cursor.image + 12, "50607080"));
    EXPECT_TRUE(near(cursor.image + 48, "90A0B0C0"));
    EXPECT_TRUE(near(cursor.image + 60, "D0E0F0FF"));
    // Between two pixels the value lies between theirs.
    EXPECT_GT(cursor.image[4], 0x10);
    // Byte 4 is the first colour byte of the second pixel, which lies between the corners 0x10 and
    // 0x50.
    EXPECT_LT(cursor.image[4], 0x50);
    KytProto_FreeMouseCursorDef(&cursor);

    // Downscaling 2-by-2 blocks by half gives each block's colour.
    Bytes blocks(4 * 4 * 4);
    // One value for each 2 by 2 block, row by row. Pixel 3 of row 1 has index 0 * 2 + 1 = 1 and
    // gets 0x55.
    const uint8_t colours[4] = {0x11, 0x55, 0x99, 0xDD};
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            std::memset(&blocks[(y * 4 + x) * 4], colours[(y / 2) * 2 + x / 2], 4);
    cursor = ImageCursor(4, 4, blocks);
    ASSERT_EQ(KytMouse_MakeScaledCursor(&cursor, 2, 2), 1);
    ASSERT_EQ(cursor.imageLength, 16u);
    // Each of the four result pixels stands for one source block, in the same order as the
    // colours.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(near(cursor.image + 4 * i, ToHex(Bytes(4, colours[i]).data(), 4).c_str())) << i;
    KytProto_FreeMouseCursorDef(&cursor);

    // A 48-square to 32-square of one colour stays that colour (to one step).
    cursor = ImageCursor(48, 48, Bytes(48 * 48 * 4, 0x7B));
    // The ratio is 1.5, so result pixels do not line up with whole source pixels. Mixing equal
    // values must still give that value, apart from rounding.
    ASSERT_EQ(KytMouse_MakeScaledCursor(&cursor, 32, 32), 1);
    ASSERT_EQ(cursor.imageLength, 32u * 32 * 4);
    // An ASSERT ends the test at the first wrong byte, where an EXPECT could report up to 4096 of
    // them.
    for (uint32_t i = 0; i < cursor.imageLength; ++i)
        ASSERT_LE(std::abs(int{cursor.image[i]} - 0x7B), 1) << i;
    KytProto_FreeMouseCursorDef(&cursor);
}

TEST(MouseScale, SameSizeKeepsImageAndBadSizesFail)
{
    KytMouseCursorDef cursor = ImageCursor(8, 8, Bytes(256, 1));
    uint8_t* image = cursor.image;
    EXPECT_EQ(KytMouse_MakeScaledCursor(&cursor, 8, 8), 1);
    // Asking for the present size succeeds without a new block, so pointers to the image stay
    // valid.
    EXPECT_EQ(cursor.image, image);
    // Tries zero and too large values on each side. The definition is reused between the calls,
    // which works only because a refused call leaves it alone.
    for (auto [w, h] :
         {std::pair<uint32_t, uint32_t>{0, 8}, {8, 0}, {KYT_MOUSE_MAX_CURSOR_DIMENSION + 1, 8}, {8, 0xFFFFFFFF}}) {
        EXPECT_EQ(KytMouse_MakeScaledCursor(&cursor, w, h), -1) << w << "x" << h;
        EXPECT_EQ(cursor.image, image);
        EXPECT_EQ(cursor.width, 8);
    }
    KytProto_FreeMouseCursorDef(&cursor);

    // A definition with no size has no image to work on.
    cursor = ImageCursor(0, 8, Bytes(4, 1));
    EXPECT_EQ(KytMouse_MakeScaledCursor(&cursor, 8, 8), -1);
    EXPECT_EQ(KytMouse_MakeSquareCursor(&cursor), -1);
    KytProto_FreeMouseCursorDef(&cursor);
}

// ---- Row copies ----

TEST(MouseCopy, RowsBetweenSizes)
{
    Bytes source(3 * 12);
    // Starts at 1 so that no source byte is 0 and the cleared ends of the rows stand out.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i + 1);
    // Prefilled with 0xEE, so bytes that the copy failed to write would show. Rows grow from 12 to
    // 16 bytes, and the 4 extra bytes must be cleared.
    Bytes wide(3 * 16, 0xEE);
    ASSERT_EQ(KytMouse_Copy(wide.data(), 16, 3, 3, source.data(), 12), 1);
    for (size_t y = 0; y < 3; ++y) {
        EXPECT_EQ(Bytes(&wide[y * 16], &wide[y * 16] + 12), Bytes(&source[y * 12], &source[y * 12] + 12));
        EXPECT_EQ(Bytes(&wide[y * 16 + 12], &wide[y * 16] + 16), Bytes(4, 0)) << "row " << y;
    }

    Bytes narrow(3 * 8, 0xEE);
    // The third argument is 0 here and full rows are still copied: the row steps set the amount,
    // which is the smaller of 8 and 12 bytes.
    ASSERT_EQ(KytMouse_Copy(narrow.data(), 8, 0, 3, source.data(), 12), 1);
    for (size_t y = 0; y < 3; ++y)
        EXPECT_EQ(Bytes(&narrow[y * 8], &narrow[y * 8] + 8), Bytes(&source[y * 12], &source[y * 12] + 8));

    // With equal steps there is nothing to cut or clear, so the result is the source itself.
    Bytes same(source.size(), 0);
    ASSERT_EQ(KytMouse_Copy(same.data(), 12, 3, 3, source.data(), 12), 1);
    EXPECT_EQ(same, source);
    EXPECT_EQ(KytMouse_Copy(nullptr, 12, 3, 3, source.data(), 12), -1);
}

TEST(MouseCopy, SwapRedAndBlue)
{
    // Source rows are 12 bytes with 4 bytes of padding behind two pixels. The destination has rows
    // of 8, so the padding must be left out.
    const Bytes source = FromHex("01020304 05060708 | 00000000 | 11121314 15161718 | 00000000");
    Bytes destination(16, 0xEE);
    ASSERT_EQ(KytMouse_CopySwapRGB(destination.data(), 8, 2, 2, source.data(), 12), 1);
    // Bytes 0 and 2 of a pixel change places, while bytes 1 and 3 stay: 01020304 becomes 03020104.
    EXPECT_EQ(ToHex(destination.data(), 16), Canonical("03020104 07060508 13121114 17161518"));

    Bytes inPlace = FromHex("0A0B0C0D");
    // Source and destination may be the same buffer, so a pixel has to be read before it is
    // overwritten.
    ASSERT_EQ(KytMouse_CopySwapRGB(inPlace.data(), 4, 1, 1, inPlace.data(), 4), 1);
    EXPECT_EQ(ToHex(inPlace.data(), 4), "0C0B0A0D");
    // Two pixels need 8 bytes, so a destination row of 7 is refused rather than cut.
    EXPECT_EQ(KytMouse_CopySwapRGB(destination.data(), 7, 2, 2, source.data(), 12), -1);
    EXPECT_EQ(KytMouse_CopySwapRGB(destination.data(), 8, 2, 2, nullptr, 12), -1);
}

} // namespace
