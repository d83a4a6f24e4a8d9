// Cursor images: the conversions between the Windows form of a cursor (an AND mask with an XOR mask or a colour
// bitmap) and a 32-bit image with alpha, with scaling and squaring, over the cursor definition of core/mouse.h.
// They stand beside the image primitives they call. Bitmap forms are those core/mouse.h describes; every buffer a
// conversion returns is a malloc allocation the caller frees with free(). Peer data is bounded by the sizes and
// lengths passed in: a short buffer or a size above KYT_MOUSE_MAX_CURSOR_DIMENSION is refused, never read past.
#pragma once

#include <cstdint>

#include "core/mouse.h"

// Copies rows between row sizes: a shorter source row is padded with zeros, a longer one cut. 1, or -1 for a
// missing buffer.
int KytMouse_Copy(uint8_t* destination, uint32_t destinationStep, uint32_t width, uint32_t height,
                  const uint8_t* source, uint32_t sourceStep);
// Copies 4-byte pixels exchanging blue and red; the buffers may be the same. 1, or -1 for a missing buffer or a
// row size below width · 4.
int KytMouse_CopySwapRGB(uint8_t* destination, uint32_t destinationStep, uint32_t width, uint32_t height,
                         const uint8_t* source, uint32_t sourceStep);
// A new image of width · height · 4 bytes from a cursor of 1 (AND and XOR masks), 24 or 32 (colour bitmap with an
// optional AND mask) bits per pixel, premultiplied on request. 1, or -1 (image untouched) for missing or short
// data, an unsupported depth, a size of 0 or above KYT_MOUSE_MAX_CURSOR_DIMENSION, or no memory.
int KytMouse_MakeAlphaFromCursor(uint8_t** image, uint32_t width, uint32_t height, bool premultiply,
                                 const uint8_t* color, uint32_t colorLength, const uint8_t* mask, uint32_t maskLength,
                                 uint32_t bitsPerPixel);
// A new 32-bit colour bitmap and AND mask from an image of width · height · 4 bytes; with divideAlpha the colours
// are divided by their alpha (capped at 255). 1, or -1 (outputs untouched) for a missing argument, a size of 0 or
// above KYT_MOUSE_MAX_CURSOR_DIMENSION, or no memory.
int KytMouse_MakeCursorFromAlpha(const uint8_t* image, uint32_t width, uint32_t height, bool divideAlpha,
                                 uint8_t** color, uint32_t* colorLength, uint8_t** mask, uint32_t* maskLength);
// Rescales the image of a format-2 definition to the size (bilinear); nothing changes when the size is the same.
// 1, or -1 (definition unchanged) for another format, an image shorter than its size, a size of 0 or above
// KYT_MOUSE_MAX_CURSOR_DIMENSION, or no memory. The hotspot is left to the caller.
int KytMouse_MakeScaledCursor(KytMouseCursorDef* cursor, uint32_t width, uint32_t height);
// Pads the image of a format-2 definition at the top left of a transparent square whose side is the larger of
// width and height, made 32 when below 32, 64 when below 64 and otherwise rounded up to a multiple of 16; nothing
// changes when the image is that square already. 1, or -1 (definition unchanged) as MakeScaledCursor.
int KytMouse_MakeSquareCursor(KytMouseCursorDef* cursor);
