/*
 * Converts cursors between mask-and-bitmap form and tightly packed 32-bit pixels, and resizes the
 * image a cursor definition owns. The conversions and resizers check sizes and lengths first, so
 * the later size arithmetic and narrowing casts work on bounded values. They build their result in
 * a fresh buffer and hand it over only once it is complete, which leaves the caller's data as it
 * was on failure. Scaling and squaring both finish in ReplaceImage, which frees the old pixels, so
 * everything must be read from them before that call.
 */
#include "codec/cursor.h"

#include "codec/image.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr uint32_t BYTES_PER_PIXEL = 4;
// Squares are at least this side, then at least the next, then a multiple of the step.
constexpr uint32_t SQUARE_MIN_SIDE = 32;
constexpr uint32_t SQUARE_SECOND_SIDE = 64;
constexpr uint32_t SQUARE_STEP = 16;
// Rounding a side up to the step cannot pass the maximum when the maximum is itself a multiple of
// the step.
static_assert(KYT_MOUSE_MAX_CURSOR_DIMENSION % SQUARE_STEP == 0, "a square of the largest size stays in bounds");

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
    // Width 17 gives 32 / 16 * 2 = 4 bytes: three hold the bits and one pads the row to a 16-bit
    // boundary.
    return (static_cast<size_t>(width) + 15) / 16 * 2;
}

size_t ImageSize(uint32_t width, uint32_t height)
{
    // The cast comes first so that the whole product is computed in size_t.
    return static_cast<size_t>(width) * height * BYTES_PER_PIXEL;
}

bool MaskBit(const uint8_t* mask, size_t step, uint32_t x, uint32_t y)
{
    // The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 shifted right by 5.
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

// Takes ownership of image, which must come from malloc or calloc because a later replacement
// releases it with free. Width and height must already be validated, since they are narrowed to 16
// bits here.
void ReplaceImage(KytMouseCursorDef* cursor, uint8_t* image, uint32_t width, uint32_t height)
{
    std::free(cursor->image);
    cursor->image = image;
    cursor->imageLength = static_cast<uint32_t>(ImageSize(width, height));
    cursor->width = static_cast<uint16_t>(width);
    cursor->height = static_cast<uint16_t>(height);
}


} // namespace

// The width is ignored: rows are measured by their steps alone, so the source must hold sourceStep
// * height bytes, including any padding.
int KytMouse_Copy(uint8_t* destination, uint32_t destinationStep, uint32_t /*width*/, uint32_t height,
                  const uint8_t* source, uint32_t sourceStep)
{
    if (height == 0)
        return 1;
    if (!destination || !source)
        return -1;
    // Equal steps make the rows one contiguous block, and memmove lets the buffers overlap. The
    // row loop below uses memcpy, so with different steps they must not overlap.
    if (destinationStep == sourceStep) {
        std::memmove(destination, source, static_cast<size_t>(sourceStep) * height);
        return 1;
    }
    const size_t copied = std::min(destinationStep, sourceStep);
    for (size_t y = 0; y < height; ++y) {
        uint8_t* out = destination + y * destinationStep;
        std::memcpy(out, source + y * sourceStep, copied);
        // With steps of 128 and 80, each row gets 80 copied bytes and 48 zeros.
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
            // Both values are read before either is written, which is what makes an in-place swap
            // work.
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
    // In the 1-bit form color holds the XOR mask, laid out in rows like the AND mask, so both need
    // maskSize bytes: 128 each for 32 x 32.
    if (bitsPerPixel == 1) {
        if (!mask || maskLength < maskSize || colorLength < maskSize)
            return -1;
    } else if (bitsPerPixel == 24 || bitsPerPixel == 32) {
        // Colour rows are read without padding, so 32 x 32 at 24 bits needs 3072 bytes. The mask
        // may be absent, but one that is given must be complete.
        if (colorLength < static_cast<size_t>(width) * height * (bitsPerPixel / 8) || (mask && maskLength < maskSize))
            return -1;
    } else {
        return -1;
    }
    // Zeroed memory matters for the 1-bit form, which skips transparent pixels without writing
    // them.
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
            // The AND bit counts only where the pixel carries no alpha of its own: at 24 bits, or
            // at 32 bits with alpha 0. Black then becomes transparent and white, which would
            // invert the screen, becomes opaque black; other colours keep what was just stored.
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
    // Zeroed buffers let the loop write only what differs: transparent pixels keep colour 0, and
    // visible pixels and row padding keep mask bit 0.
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
                // A set AND bit marks the pixel transparent, and its stored colour is dropped. For
                // x = 10 this sets 0x20 in byte 1 of the row.
                maskOut[y * maskStep + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                continue;
            }
            // Alpha is not 0 here, so the division is defined. Colour 64 at alpha 128 gives 16320
            // / 128 = 127; colour 200 at alpha 100 would give 510 and is capped at 255.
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
    // Only now may the old image go: the scaler read from it, and a failed scale must leave it in
    // place.
    ReplaceImage(cursor, scaled, width, height);
    return 1;
}

int KytMouse_MakeSquareCursor(KytMouseCursorDef* cursor)
{
    if (!HasUsableImage(cursor))
        return -1;
    // For example, 20 x 10 gives 32, 48 x 20 gives 64, and 70 x 70 gives 85 / 16 * 16 = 80.
    uint32_t side = std::max(cursor->width, cursor->height);
    if (side < SQUARE_MIN_SIDE)
        side = SQUARE_MIN_SIDE;
    else if (side < SQUARE_SECOND_SIDE)
        side = SQUARE_SECOND_SIDE;
    else
        side = (side + SQUARE_STEP - 1) / SQUARE_STEP * SQUARE_STEP;
    if (cursor->width == side && cursor->height == side)
        return 1;
    // The copy below fills only the image's own rows, so the zeros from calloc are what make the
    // rows beneath them transparent.
    auto* square = static_cast<uint8_t*>(std::calloc(ImageSize(side, side), 1));
    if (!square)
        return -1;
    // The side is never below the width, so each row is copied whole and zero-filled on its right.
    // The result needs no check because both pointers are known to be set.
    KytMouse_Copy(square, side * BYTES_PER_PIXEL, cursor->width, cursor->height, cursor->image,
                  cursor->width * BYTES_PER_PIXEL);
    ReplaceImage(cursor, square, side, side);
    return 1;
}
