// A branding archive's "manifest.json" comes with a downloaded or installed
// archive: any bytes must parse or be refused, and every item lookup must hold.
#include "shared/resource_archive.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KytResourceArchive* r = KytResourceArchive_Parse(reinterpret_cast<const char*>(data), size);
    if (!r)
        return 0;
    char* text = nullptr;
    KytResourceArchive_GetStrings(r, &text);
    std::free(text);
    text = nullptr;
    KytResourceArchive_GetLanguage(r, "en", &text);
    std::free(text);
    const char* names[] = {"banner_brush", "selected_brush", "selected_pen", "a.b", "", "x"};
    for (const char* name : names) {
        if (const char* c = KytResourceArchive_GetColor(r, name))
            (void)std::string(c);
        KytResourceArchive_GetImage(r, name);
        KytResourceArchive_GetIcon(r, name);
    }
    KytResourceArchive_Free(r);
    return 0;
}
