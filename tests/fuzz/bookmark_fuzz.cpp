// A bookmark file is JSON anyone with access to the data folder may have written: reading it, reading every known
// member and every typed value, changing them and serialising the result must hold for any bytes.
#include "core/bookmark.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KytBookmark* b = KytBookmark_New();
    if (!b)
        return 0;
    if (KytBookmark_Parse(b, reinterpret_cast<const char*>(data), size)) {
        KytGuid guid{};
        KytBookmark_GetId(b, &guid);
        KytBookmark_GetLabel(b);
        KytBookmark_GetTargetId(b);
        KytBookmark_GetUniqueId(b, &guid);
        int found = 0;
        for (const char* name : {"index", "label", "uniqueId", "a.b", "a.b.c", ".", "..", "", "a."}) {
            KytBookmark_GetStrValue(b, name, &found);
            KytBookmark_GetIntValue(b, name, &found);
            KytBookmark_GetBoolValue(b, name, &found);
        }
        KytBookmark* other = KytBookmark_New();
        KytBookmark_Compare_Alpha(b, other);
        KytBookmark_Compare_Index(b, other);
        KytBookmark_SetIntValue(b, "a.b", -1);
        KytBookmark_SetBoolValue(b, "label.x", true);
        KytBookmark_SetUniqueId(b, &guid);
        KytBookmark* list = nullptr;
        KytBookmarkList_Append(&list, other);
        KytBookmarkList_Append(&list, b);
        KytBookmarkList_SortByIndex(&list);
        KytBookmarkList_SortByAlpha(&list);
        KytBookmarkList_SetIndices(list);
        KytBookmarkList_Free(&list);
        return 0;
    }
    KytBookmark_Free(b);
    return 0;
}
