// The process-wide cache of fonts by size, weight, underline, face and DPI.
// Fonts are never removed before FontCache_Uninit; elements do not own the
// fonts they receive. UI thread only; no lock.
#pragma once

#include "platform/ui/gdi.h"

#include <cstdint>

// What an element asks a font for: the element default is 10 points,
// weight 400, no underline, "Tahoma".
struct KytUiFontRecord {
    int32_t pointSize = 10;
    int32_t weight = 400;
    uint8_t underline = 0;
    const char* face = "Tahoma"; // UTF-8, referenced, not owned
};

struct FontCache;

// Creates the cache once; later calls do nothing.
void FontCache_Init();
// Deletes every cached font, the keys and the table.
void FontCache_Uninit();
// The cache; null before FontCache_Init.
FontCache* FontCache_Get();
// The font for the record at that DPI, made once per key
// "-height_weight_underline_face_dpi" (at most 127 characters; a key that is
// empty or does not fit gives null); null for a null cache or when the font
// cannot be made.
kyt::win::HFONT FontCache_GetFont(FontCache* cache, const KytUiFontRecord* font, int dpi);
// -MulDiv(pointSize, dpi, 72): the logical height of controls that make fonts themselves.
int FontCache_GetHeight(int pointSize, int dpi);
// The number of cached fonts (0 for a null cache).
int32_t FontCache_Count(FontCache* cache);
