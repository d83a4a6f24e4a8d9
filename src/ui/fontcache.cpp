/*
 * Hands out GDI fonts from one global table, so that equal requests at the same DPI share one
 * HFONT. FontCache_Init must succeed first; FontCache_Get then gives the pointer that
 * FontCache_GetFont takes, which looks up a text key before it creates and stores a font.
 * FontCache_Uninit deletes the fonts, so handles given out earlier are dead afterwards.
 */
#include "ui/fontcache.h"

#include "platform/ui/monitor.h"
#include "utils/hashtable.h"

#include <cstdio>
#include <cstdlib>
#include <new>

using namespace kyt::win;

struct FontCache {
    KytHashTable* table = nullptr;
};

namespace {

FontCache* g_cache = nullptr;

constexpr size_t kMaxKey = 127;

} // namespace

void FontCache_Init()
{
    if (g_cache)
        return;
    auto* cache = new (std::nothrow) FontCache();
    if (!cache)
        return;
    cache->table = KytHashTable_New(false, 0);
    if (!cache->table) {
        delete cache;
        return;
    }
    KytHashTable_SetHashFunction(cache->table, KytHashTable_StringHash);
    KytHashTable_SetKeyCompareFunction(cache->table, KytHashTable_StringCompare);
    KytHashTable_SetKeyCloneFunction(cache->table, KytHashTable_StringClone);
    KytHashTable_SetKeyFreeFunction(cache->table, KytHashTable_StringFree);
    g_cache = cache;
}

void FontCache_Uninit()
{
    FontCache* cache = g_cache;
    if (!cache)
        return;
    g_cache = nullptr;
    void** keys = nullptr;
    // FontCache_Init gives the table no function to free values, so the fonts are deleted here,
    // key by key, while the table can still be read.
    const int32_t n = KytHashTable_GetKeys(cache->table, &keys);
    for (int32_t i = 0; i < n; ++i)
        DeleteObject(static_cast<HGDIOBJ>(KytHashTable_GetItemValue(cache->table, keys[i])));
    free(keys);
    KytHashTable_Free(cache->table);
    delete cache;
}

FontCache* FontCache_Get()
{
    return g_cache;
}

int32_t FontCache_Count(FontCache* cache)
{
    return cache ? KytHashTable_Count(cache->table) : 0;
}

HFONT FontCache_GetFont(FontCache* cache, const KytUiFontRecord* font, int dpi)
{
    if (!cache || !font)
        return nullptr;
    // Points become pixels: 10 points at 96 DPI give MulDiv(10, 96, 72) = 13, and the default
    // record gets the key "-13_400_0_Tahoma_96".
    const int height = MulDiv(font->pointSize, dpi, 72);
    char key[kMaxKey + 1];
    const int n = snprintf(key, sizeof(key), "%d_%d_%d_%s_%d", -height, font->weight, font->underline ? 1 : 0,
                           font->face ? font->face : "", dpi);
    // snprintf returns the length it needed, so a cut key is refused; two long face names could
    // otherwise share one key.
    if (n <= 0 || static_cast<size_t>(n) > kMaxKey)
        return nullptr;
    if (auto* cached = static_cast<HFONT>(KytHashTable_GetItemValue(cache->table, key)))
        return cached;
    HFONT made = CreateFontA(-height, 0, 0, 0, font->weight, FALSE, font->underline ? TRUE : FALSE, FALSE, ANSI_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, 0, font->face ? font->face : "");
    if (!made)
        return nullptr;
    if (KytHashTable_Add(cache->table, key, made) != 0) {
        DeleteObject(made);
        return nullptr;
    }
    return made;
}

int FontCache_GetHeight(int pointSize, int dpi)
{
    return -MulDiv(pointSize, dpi, 72);
}
