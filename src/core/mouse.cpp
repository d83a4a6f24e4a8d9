#include "core/mouse.h"

#include "codec/image.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr uint32_t BYTES_PER_PIXEL = 4;
constexpr size_t CURSOR_HEAD_SIZE = 12;  // format to height
constexpr size_t SMALL_LENGTHS_SIZE = 6; // three 16-bit lengths
constexpr size_t LARGE_LENGTHS_SIZE = 12;
constexpr uint32_t SMALL_LENGTH_MAX = 0xFFFF;
// Squares are at least this side, then at least the next, then a multiple of the step.
constexpr uint32_t SQUARE_MIN_SIDE = 32;
constexpr uint32_t SQUARE_SECOND_SIDE = 64;
constexpr uint32_t SQUARE_STEP = 16;
static_assert(KYT_MOUSE_MAX_CURSOR_DIMENSION % SQUARE_STEP == 0, "a square of the largest size stays in bounds");
// The platform's capture hands over the record as is: a 24-byte head, then the three block pointers.
static_assert(offsetof(KytMouseCursorDef, mask) == 24, "cursor head layout");

// Pixel byte offsets.
constexpr int BLUE = 0;
constexpr int GREEN = 1;
constexpr int RED = 2;
constexpr int ALPHA = 3;

// A width and height the conversions work on: neither 0 nor above the maximum, so every product below fits.
bool IsValidSize(uint32_t width, uint32_t height)
{
    return width != 0 && height != 0 && width <= KYT_MOUSE_MAX_CURSOR_DIMENSION &&
           height <= KYT_MOUSE_MAX_CURSOR_DIMENSION;
}

// Bytes of one 1-bit mask row: ceil(width / 8) raised to the next even number.
size_t MaskStep(uint32_t width)
{
    return (static_cast<size_t>(width) + 15) / 16 * 2;
}

size_t ImageSize(uint32_t width, uint32_t height)
{
    return static_cast<size_t>(width) * height * BYTES_PER_PIXEL;
}

bool MaskBit(const uint8_t* mask, size_t step, uint32_t x, uint32_t y)
{
    return (mask[y * step + x / 8] >> (7 - x % 8)) & 1;
}

void SetPixel(uint8_t* pixel, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha)
{
    pixel[BLUE] = blue;
    pixel[GREEN] = green;
    pixel[RED] = red;
    pixel[ALPHA] = alpha;
}

// A format-2 definition whose size is valid and whose image covers it.
bool HasUsableImage(const KytMouseCursorDef* cursor)
{
    return cursor && cursor->format == KYT_MOUSE_CURSOR_IMAGE && IsValidSize(cursor->width, cursor->height) &&
           cursor->image && cursor->imageLength >= ImageSize(cursor->width, cursor->height);
}

void ReplaceImage(KytMouseCursorDef* cursor, uint8_t* image, uint32_t width, uint32_t height)
{
    std::free(cursor->image);
    cursor->image = image;
    cursor->imageLength = static_cast<uint32_t>(ImageSize(width, height));
    cursor->width = static_cast<uint16_t>(width);
    cursor->height = static_cast<uint16_t>(height);
}

// ---- Cursor definition on the wire ----

int ReadCursor(KytStream* s, KytMouseCursorDef* out)
{
    if (!KytStream_CheckSafeRead(s, CURSOR_HEAD_SIZE))
        return -1;
    KytMouseCursorDef cursor{};
    cursor.format = KytStream_Read_UINT8(s);
    cursor.flags = KytStream_Read_UINT8(s);
    cursor.reserved = KytStream_Read_UINT16(s);
    cursor.hotspotX = KytStream_Read_UINT16(s);
    cursor.hotspotY = KytStream_Read_UINT16(s);
    cursor.width = KytStream_Read_UINT16(s);
    cursor.height = KytStream_Read_UINT16(s);
    uint32_t* lengths[] = {&cursor.maskLength, &cursor.colorLength, &cursor.imageLength};
    uint8_t** blocks[] = {&cursor.mask, &cursor.color, &cursor.image};
    if (cursor.flags & KYT_MOUSE_CURSOR_FLAG_LARGE) {
        if (!KytStream_CheckSafeRead(s, LARGE_LENGTHS_SIZE))
            return -1;
        for (uint32_t* length : lengths)
            *length = KytStream_Read_UINT32(s);
    } else {
        if (!KytStream_CheckSafeRead(s, SMALL_LENGTHS_SIZE))
            return -1;
        for (uint32_t* length : lengths)
            *length = KytStream_Read_UINT16(s);
    }
    for (size_t i = 0; i < std::size(blocks); ++i) {
        const size_t n = *lengths[i];
        if (!KytStream_CheckSafeRead(s, n)) {
            KytProto_FreeMouseCursorDef(&cursor);
            return -1;
        }
        if (n == 0)
            continue;
        *blocks[i] = static_cast<uint8_t*>(std::malloc(n));
        if (!*blocks[i]) {
            KytProto_FreeMouseCursorDef(&cursor);
            return -1;
        }
        KytStream_Read(s, *blocks[i], n);
    }
    *out = cursor;
    return 1;
}

int WriteCursor(KytStream* s, KytMouseCursorDef* cursor)
{
    const uint32_t lengths[] = {cursor->maskLength, cursor->colorLength, cursor->imageLength};
    const uint8_t* blocks[] = {cursor->mask, cursor->color, cursor->image};
    size_t total = CURSOR_HEAD_SIZE;
    bool longBlock = false;
    for (size_t i = 0; i < std::size(blocks); ++i) {
        if (lengths[i] && !blocks[i])
            return -1;
        longBlock = longBlock || lengths[i] > SMALL_LENGTH_MAX;
        total += lengths[i];
    }
    // A length cut to 16 bits would desynchronise the reader, so a long block forces the large form as well.
    if (cursor->width > KYT_MOUSE_CURSOR_SMALL_MAX_SIZE || cursor->height > KYT_MOUSE_CURSOR_SMALL_MAX_SIZE ||
        longBlock)
        cursor->flags |= KYT_MOUSE_CURSOR_FLAG_LARGE;
    const bool large = cursor->flags & KYT_MOUSE_CURSOR_FLAG_LARGE;
    total += large ? LARGE_LENGTHS_SIZE : SMALL_LENGTHS_SIZE;
    if (!KytStream_CheckSafeWrite(s, total))
        return -1;
    KytStream_Write_UINT8(s, cursor->format);
    KytStream_Write_UINT8(s, cursor->flags);
    KytStream_Write_UINT16(s, cursor->reserved);
    KytStream_Write_UINT16(s, cursor->hotspotX);
    KytStream_Write_UINT16(s, cursor->hotspotY);
    KytStream_Write_UINT16(s, cursor->width);
    KytStream_Write_UINT16(s, cursor->height);
    for (uint32_t length : lengths) {
        if (large)
            KytStream_Write_UINT32(s, length);
        else
            KytStream_Write_UINT16(s, static_cast<uint16_t>(length));
    }
    for (size_t i = 0; i < std::size(blocks); ++i)
        KytStream_Write(s, blocks[i], lengths[i]);
    return 1;
}

} // namespace

int KytProto_ReadMouseMsg(KytStream* s, KytProtoMouseMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, 2))
        return -1;
    const uint8_t subtype = KytStream_Read_UINT8(s);
    const uint8_t flags = KytStream_Read_UINT8(s);
    switch (subtype) {
    case KYT_MOUSE_MSG_POSITION: {
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        const uint16_t x = KytStream_Read_UINT16(s);
        msg->y = KytStream_Read_UINT16(s);
        msg->x = x;
        break;
    }
    case KYT_MOUSE_MSG_CURSOR:
        if (ReadCursor(s, &msg->cursor) != 1)
            return -1;
        break;
    case KYT_MOUSE_MSG_MODE:
    case KYT_MOUSE_MSG_STATE:
        if (!KytStream_CheckSafeRead(s, 1))
            return -1;
        (subtype == KYT_MOUSE_MSG_MODE ? msg->mode : msg->state) = KytStream_Read_UINT8(s);
        break;
    default:
        break;
    }
    msg->subtype = subtype;
    msg->flags = flags;
    return 1;
}

int KytProto_WriteMouseMsg(KytStream* s, KytProtoMouseMsg* msg)
{
    if (!s || !msg)
        return -1;
    // Every subtype but the cursor has a fixed size: room for the largest of them up front.
    if (!KytStream_CheckSafeWrite(s, 6))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    switch (msg->subtype) {
    case KYT_MOUSE_MSG_POSITION:
        KytStream_Write_UINT16(s, msg->x);
        KytStream_Write_UINT16(s, msg->y);
        return 1;
    case KYT_MOUSE_MSG_CURSOR:
        return WriteCursor(s, &msg->cursor);
    case KYT_MOUSE_MSG_MODE:
        KytStream_Write_UINT8(s, msg->mode);
        return 1;
    case KYT_MOUSE_MSG_STATE:
        KytStream_Write_UINT8(s, msg->state);
        return 1;
    default:
        return 1;
    }
}

void KytProto_FreeMouseCursorDef(KytMouseCursorDef* cursor)
{
    if (!cursor)
        return;
    std::free(cursor->mask);
    std::free(cursor->color);
    std::free(cursor->image);
    cursor->mask = cursor->color = cursor->image = nullptr;
    cursor->maskLength = cursor->colorLength = cursor->imageLength = 0;
}

int KytMouse_Copy(uint8_t* destination, uint32_t destinationStep, uint32_t /*width*/, uint32_t height,
                  const uint8_t* source, uint32_t sourceStep)
{
    if (height == 0)
        return 1;
    if (!destination || !source)
        return -1;
    if (destinationStep == sourceStep) {
        std::memmove(destination, source, static_cast<size_t>(sourceStep) * height);
        return 1;
    }
    const size_t copied = std::min(destinationStep, sourceStep);
    for (size_t y = 0; y < height; ++y) {
        uint8_t* out = destination + y * destinationStep;
        std::memcpy(out, source + y * sourceStep, copied);
        if (copied < destinationStep)
            std::memset(out + copied, 0, destinationStep - copied);
    }
    return 1;
}

int KytMouse_CopySwapRGB(uint8_t* destination, uint32_t destinationStep, uint32_t width, uint32_t height,
                         const uint8_t* source, uint32_t sourceStep)
{
    const size_t rowBytes = static_cast<size_t>(width) * BYTES_PER_PIXEL;
    if (width == 0 || height == 0)
        return 1;
    if (!destination || !source || destinationStep < rowBytes || sourceStep < rowBytes)
        return -1;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* in = source + y * sourceStep;
        uint8_t* out = destination + y * destinationStep;
        for (size_t x = 0; x < rowBytes; x += BYTES_PER_PIXEL) {
            const uint8_t blue = in[x + BLUE];
            const uint8_t red = in[x + RED];
            out[x + BLUE] = red;
            out[x + GREEN] = in[x + GREEN];
            out[x + RED] = blue;
            out[x + ALPHA] = in[x + ALPHA];
        }
    }
    return 1;
}

int KytMouse_MakeAlphaFromCursor(uint8_t** image, uint32_t width, uint32_t height, bool premultiply,
                                 const uint8_t* color, uint32_t colorLength, const uint8_t* mask, uint32_t maskLength,
                                 uint32_t bitsPerPixel)
{
    if (!image || !color || colorLength == 0 || !IsValidSize(width, height))
        return -1;
    const size_t maskStep = MaskStep(width);
    const size_t maskSize = maskStep * height;
    if (bitsPerPixel == 1) {
        if (!mask || maskLength < maskSize || colorLength < maskSize)
            return -1;
    } else if (bitsPerPixel == 24 || bitsPerPixel == 32) {
        if (colorLength < static_cast<size_t>(width) * height * (bitsPerPixel / 8) || (mask && maskLength < maskSize))
            return -1;
    } else {
        return -1;
    }
    auto* out = static_cast<uint8_t*>(std::calloc(ImageSize(width, height), 1));
    if (!out)
        return -1;
    uint8_t* pixel = out;
    const size_t colorBytes = bitsPerPixel / 8;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x, pixel += BYTES_PER_PIXEL) {
            const bool andBit = mask && MaskBit(mask, maskStep, x, y);
            if (bitsPerPixel == 1) {
                const bool xorBit = MaskBit(color, maskStep, x, y);
                if (!andBit)
                    SetPixel(pixel, xorBit ? 255 : 0, xorBit ? 255 : 0, xorBit ? 255 : 0, 255);
                else if (xorBit) // inverts the screen: shown as opaque black
                    SetPixel(pixel, 0, 0, 0, 255);
                continue; // transparent stays all zero
            }
            const uint8_t* in = color + (static_cast<size_t>(y) * width + x) * colorBytes;
            const uint8_t alpha = bitsPerPixel == 32 ? in[ALPHA] : 255;
            SetPixel(pixel, in[BLUE], in[GREEN], in[RED], alpha);
            if (andBit && (bitsPerPixel == 24 || alpha == 0)) {
                const bool black = in[BLUE] == 0 && in[GREEN] == 0 && in[RED] == 0;
                const bool white = in[BLUE] == 255 && in[GREEN] == 255 && in[RED] == 255;
                if (black)
                    SetPixel(pixel, 0, 0, 0, 0);
                else if (white)
                    SetPixel(pixel, 0, 0, 0, 255);
            }
        }
    }
    if (premultiply) {
        const int32_t step = static_cast<int32_t>(width * BYTES_PER_PIXEL);
        Xpp_MultiplyAlpha(out, step, out, step, static_cast<int32_t>(width), static_cast<int32_t>(height));
    }
    *image = out;
    return 1;
}

int KytMouse_MakeCursorFromAlpha(const uint8_t* image, uint32_t width, uint32_t height, bool divideAlpha,
                                 uint8_t** color, uint32_t* colorLength, uint8_t** mask, uint32_t* maskLength)
{
    if (!image || !color || !colorLength || !mask || !maskLength || !IsValidSize(width, height))
        return -1;
    const size_t colorSize = ImageSize(width, height);
    const size_t maskStep = MaskStep(width);
    const size_t maskSize = maskStep * height;
    auto* colorOut = static_cast<uint8_t*>(std::calloc(colorSize, 1));
    if (!colorOut)
        return -1;
    auto* maskOut = static_cast<uint8_t*>(std::calloc(maskSize, 1));
    if (!maskOut) {
        std::free(colorOut);
        return -1;
    }
    const uint8_t* in = image;
    uint8_t* out = colorOut;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x, in += BYTES_PER_PIXEL, out += BYTES_PER_PIXEL) {
            const uint32_t alpha = in[ALPHA];
            if (alpha == 0) {
                maskOut[y * maskStep + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                continue;
            }
            for (int c = BLUE; c <= RED; ++c)
                out[c] = divideAlpha ? static_cast<uint8_t>(std::min<uint32_t>(in[c] * 255 / alpha, 255)) : in[c];
            out[ALPHA] = static_cast<uint8_t>(alpha);
        }
    }
    *color = colorOut;
    *colorLength = static_cast<uint32_t>(colorSize);
    *mask = maskOut;
    *maskLength = static_cast<uint32_t>(maskSize);
    return 1;
}

int KytMouse_MakeScaledCursor(KytMouseCursorDef* cursor, uint32_t width, uint32_t height)
{
    if (!HasUsableImage(cursor) || !IsValidSize(width, height))
        return -1;
    if (cursor->width == width && cursor->height == height)
        return 1;
    auto* scaled = static_cast<uint8_t*>(std::malloc(ImageSize(width, height)));
    if (!scaled)
        return -1;
    // Sizes are at most KYT_MOUSE_MAX_CURSOR_DIMENSION, so every value fits; filter 2 is bilinear.
    if (Xpp_Scale_8u_C4R(cursor->image, cursor->width * BYTES_PER_PIXEL, cursor->width, cursor->height, scaled,
                         static_cast<int32_t>(width * BYTES_PER_PIXEL), static_cast<int32_t>(width),
                         static_cast<int32_t>(height), 2) != 0) {
        std::free(scaled);
        return -1;
    }
    ReplaceImage(cursor, scaled, width, height);
    return 1;
}

int KytMouse_MakeSquareCursor(KytMouseCursorDef* cursor)
{
    if (!HasUsableImage(cursor))
        return -1;
    uint32_t side = std::max(cursor->width, cursor->height);
    if (side < SQUARE_MIN_SIDE)
        side = SQUARE_MIN_SIDE;
    else if (side < SQUARE_SECOND_SIDE)
        side = SQUARE_SECOND_SIDE;
    else
        side = (side + SQUARE_STEP - 1) / SQUARE_STEP * SQUARE_STEP;
    if (cursor->width == side && cursor->height == side)
        return 1;
    auto* square = static_cast<uint8_t*>(std::calloc(ImageSize(side, side), 1));
    if (!square)
        return -1;
    KytMouse_Copy(square, side * BYTES_PER_PIXEL, cursor->width, cursor->height, cursor->image,
                  cursor->width * BYTES_PER_PIXEL);
    ReplaceImage(cursor, square, side, side);
    return 1;
}
