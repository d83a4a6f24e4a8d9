// Mouse messages: the MOUSE message (pointer position, cursor image, mouse mode, mouse state) and the cursor
// definition that carries a pointer image. The conversions between the Windows form of a cursor (an AND mask with
// an XOR mask or a colour bitmap) and a 32-bit image with alpha are the codec's (codec/cursor.h).
//
// Bitmap forms: 1-bit masks have rows top first of KytMouse mask-row bytes (ceil(width / 8) raised to the next
// even number), bit 7 of a row's first byte being its leftmost pixel; colour bitmaps have rows of width ·
// (bits per pixel / 8) bytes, pixels blue, green, red (, alpha); images have rows of width · 4 bytes, pixels blue,
// green, red, alpha. Every buffer a conversion returns is a malloc allocation the caller frees with free().
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/proto.h"
#include "utils/stream.h"

// MOUSE subtypes (the first body byte).
constexpr uint8_t KYT_MOUSE_MSG_POSITION = 1; // sharer to viewer: x, y; the flags carry the platform's position flags
constexpr uint8_t KYT_MOUSE_MSG_CURSOR = 2;   // sharer to viewer: a cursor definition
constexpr uint8_t KYT_MOUSE_MSG_MODE = 3;     // viewer to sharer: the mouse mode
constexpr uint8_t KYT_MOUSE_MSG_STATE = 4;    // sharer to viewer: the mouse state

// Mouse modes.
constexpr uint8_t KYT_MOUSE_MODE_NORMAL = 1;
constexpr uint8_t KYT_MOUSE_MODE_VIEW_ONLY = 3; // the sharer ignores input
// The mouse state in which the viewer hides its local pointer; any other state shows it.
constexpr uint8_t KYT_MOUSE_STATE_HIDDEN = 2;

// Cursor formats.
constexpr uint8_t KYT_MOUSE_CURSOR_MONOCHROME = 0; // AND mask and XOR mask
constexpr uint8_t KYT_MOUSE_CURSOR_COLOR = 1;      // 32-bit colour bitmap and AND mask
constexpr uint8_t KYT_MOUSE_CURSOR_IMAGE = 2;      // 32-bit image with alpha
// Cursor flags: the three lengths travel as 32-bit values.
constexpr uint8_t KYT_MOUSE_CURSOR_FLAG_LARGE = 0x01;
// A cursor wider or taller than this is always written in the large form.
constexpr uint16_t KYT_MOUSE_CURSOR_SMALL_MAX_SIZE = 96;
// The largest width or height the conversions accept (an image of at most 4 MiB); larger ones fail.
constexpr uint32_t KYT_MOUSE_MAX_CURSOR_DIMENSION = 1024;

// A pointer image. A definition is consistent when its blocks are long enough for its size (format 0: both masks
// at least mask-row bytes · height; format 1: the mask so, the colour bitmap width · height · 4; format 2: the
// image width · height · 4); the MOUSE reader checks only that the blocks are present.
struct KytMouseCursorDef {
    uint8_t format; // KYT_MOUSE_CURSOR_*
    uint8_t flags;  // KYT_MOUSE_CURSOR_FLAG_*
    uint16_t reserved;
    uint16_t hotspotX;
    uint16_t hotspotY;
    uint16_t width;
    uint16_t height;
    uint32_t maskLength;
    uint32_t colorLength; // the XOR mask (format 0) or the colour bitmap (format 1)
    uint32_t imageLength;
    uint8_t* mask; // owned blocks, null for a length of 0
    uint8_t* color;
    uint8_t* image;
};

// The MOUSE message; the fields after flags that its subtype uses are valid.
struct KytProtoMouseMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype; // KYT_MOUSE_MSG_*
    uint8_t flags;
    uint16_t x; // position
    uint16_t y;
    uint8_t mode;  // KYT_MOUSE_MODE_*
    uint8_t state; // as the desktop platform reports it
    KytMouseCursorDef cursor;
};

// Reads a MOUSE body: 1, or -1 when a field or block is short or memory runs out (the record is then unchanged and
// nothing stays allocated). A read cursor owns its blocks; free them with KytProto_FreeMouseCursorDef.
int KytProto_ReadMouseMsg(KytStream* s, KytProtoMouseMsg* msg);
// Writes a MOUSE body: 1 or -1. A cursor wider or taller than KYT_MOUSE_CURSOR_SMALL_MAX_SIZE, or with a block
// longer than 0xFFFF bytes, gets KYT_MOUSE_CURSOR_FLAG_LARGE (in the record too); a block with a length but no
// data fails.
int KytProto_WriteMouseMsg(KytStream* s, KytProtoMouseMsg* msg);
// Frees the three blocks and clears their pointers and lengths; a null definition is ignored.
void KytProto_FreeMouseCursorDef(KytMouseCursorDef* cursor);

// The cursor image conversions (Windows cursor forms to and from 32-bit images, scaling, squaring) live with the
// image primitives they use: codec/cursor.h.
