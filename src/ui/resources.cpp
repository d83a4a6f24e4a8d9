/*
 * Keeps one reference-counted callback table for the process and asks the application for handles
 * through it. The first Get builds the table from the template, further Gets only count, and the
 * Release that brings the count to 0 frees it. The getters at the end share one path: Entry picks
 * the callback by its Index, and the call passes the arguments on unchanged.
 */
#include "ui/resources.h"

#include <cstdlib>

using namespace kyt::win;

namespace {

// The provider's entries, in the order of Index.
enum Index { kNamedImage, kIcon, kSelectedPen, kWindowBrush, kSelectedBrush, kUnselectedBrush };
// The position of an entry is its Index, so both lists must change together. The row of nulls ends
// the table.
const KytCallback kTemplate[] = {
    KytCallback_Declare<KytUiResourcesNamedImageFn>("OnGetNamedHImage"),
    KytCallback_Declare<KytUiResourcesIconFn>("OnGetHIcon"),
    KytCallback_Declare<KytUiResourcesPenFn>("OnGetHSelectedPen"),
    KytCallback_Declare<KytUiResourcesBrushFn>("OnGetHWindowBrush"),
    KytCallback_Declare<KytUiResourcesBrushFn>("OnGetHSelectedBrush"),
    KytCallback_Declare<KytUiResourcesHotBrushFn>("OnGetHUnselectedBrush"),
    {nullptr, nullptr, nullptr},
};

KytUiResources* g_provider = nullptr;
int32_t g_refs = 0;

// The entry of a provider made from the template above; an empty one for no provider.
const KytCallback& Entry(KytUiResources* provider, Index index)
{
    // Static because it is returned by reference and has to outlive the call.
    static const KytCallback none{nullptr, nullptr, nullptr};
    return provider ? provider[index] : none;
}

} // namespace

KytUiResources* KytUiResources_Get()
{
    if (!g_provider) {
        g_provider = KytCallback_New(kTemplate);
        // A failed allocation leaves the count at 0, so such a Get needs no Release.
        if (!g_provider)
            return nullptr;
    }
    ++g_refs;
    return g_provider;
}

void KytUiResources_Release()
{
    if (g_refs <= 0)
        return;
    if (--g_refs == 0) {
        // Two Gets need two Releases: the count goes 2, 1, 0 and the table is freed here. Pointers
        // from KytUiResources_Current are dead from then on, and a later Get starts without the
        // old registrations.
        free(g_provider);
        g_provider = nullptr;
    }
}

KytUiResources* KytUiResources_Current()
{
    return g_provider;
}

int32_t KytUiResources_RefCount()
{
    return g_refs;
}

HBITMAP KytUiResources_GetNamedImage(KytUiResources* provider, int imageId, int doubleSize)
{
    return KytCallback_Call<KytUiResourcesNamedImageFn>(Entry(provider, kNamedImage), nullptr, imageId, doubleSize);
}

HICON KytUiResources_GetIcon(KytUiResources* provider)
{
    return KytCallback_Call<KytUiResourcesIconFn>(Entry(provider, kIcon), nullptr);
}

HPEN KytUiResources_GetSelectedPen(KytUiResources* provider)
{
    return KytCallback_Call<KytUiResourcesPenFn>(Entry(provider, kSelectedPen), nullptr);
}

HBRUSH KytUiResources_GetWindowBrush(KytUiResources* provider)
{
    return KytCallback_Call<KytUiResourcesBrushFn>(Entry(provider, kWindowBrush), nullptr);
}

HBRUSH KytUiResources_GetSelectedBrush(KytUiResources* provider)
{
    return KytCallback_Call<KytUiResourcesBrushFn>(Entry(provider, kSelectedBrush), nullptr);
}

HBRUSH KytUiResources_GetUnselectedBrush(KytUiResources* provider, int hot)
{
    return KytCallback_Call<KytUiResourcesHotBrushFn>(Entry(provider, kUnselectedBrush), nullptr, hot);
}
