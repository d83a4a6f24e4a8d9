#include "ui/resources.h"

#include <cstdlib>

using namespace kyt::win;

namespace {

const KytCallback kTemplate[] = {
    {"OnGetNamedHImage", nullptr, nullptr},
    {"OnGetHIcon", nullptr, nullptr},
    {"OnGetHSelectedPen", nullptr, nullptr},
    {"OnGetHWindowBrush", nullptr, nullptr},
    {"OnGetHSelectedBrush", nullptr, nullptr},
    {"OnGetHUnselectedBrush", nullptr, nullptr},
    {nullptr, nullptr, nullptr},
};

KytUiResources* g_provider = nullptr;
int32_t g_refs = 0;

const KytCallback* Entry(KytUiResources* provider, const char* name)
{
    return provider ? KytCallback_Find(provider, name, true) : nullptr;
}

} // namespace

KytUiResources* KytUiResources_Get()
{
    if (!g_provider) {
        g_provider = KytCallback_New(kTemplate);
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
    const KytCallback* e = Entry(provider, "OnGetNamedHImage");
    return e ? reinterpret_cast<KytUiResourcesNamedImageFn>(e->function)(e->context, imageId, doubleSize) : nullptr;
}

HICON KytUiResources_GetIcon(KytUiResources* provider)
{
    const KytCallback* e = Entry(provider, "OnGetHIcon");
    return e ? reinterpret_cast<KytUiResourcesIconFn>(e->function)(e->context) : nullptr;
}

HPEN KytUiResources_GetSelectedPen(KytUiResources* provider)
{
    const KytCallback* e = Entry(provider, "OnGetHSelectedPen");
    return e ? reinterpret_cast<KytUiResourcesPenFn>(e->function)(e->context) : nullptr;
}

HBRUSH KytUiResources_GetWindowBrush(KytUiResources* provider)
{
    const KytCallback* e = Entry(provider, "OnGetHWindowBrush");
    return e ? reinterpret_cast<KytUiResourcesBrushFn>(e->function)(e->context) : nullptr;
}

HBRUSH KytUiResources_GetSelectedBrush(KytUiResources* provider)
{
    const KytCallback* e = Entry(provider, "OnGetHSelectedBrush");
    return e ? reinterpret_cast<KytUiResourcesBrushFn>(e->function)(e->context) : nullptr;
}

HBRUSH KytUiResources_GetUnselectedBrush(KytUiResources* provider, int hot)
{
    const KytCallback* e = Entry(provider, "OnGetHUnselectedBrush");
    return e ? reinterpret_cast<KytUiResourcesHotBrushFn>(e->function)(e->context, hot) : nullptr;
}
