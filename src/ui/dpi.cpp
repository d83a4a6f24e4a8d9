#include "ui/dpi.h"

#include <new>

using namespace kyt::win;

namespace {

KytUiDpi* g_table = nullptr;
int32_t g_refs = 0;

using GetDpiForMonitorFn = HRESULT (*)(HMONITOR, int, UINT*, UINT*);
using GetProcessDpiAwarenessFn = HRESULT (*)(void*, int*);
using AdjustWindowRectExForDpiFn = BOOL (*)(RECT*, DWORD, BOOL, DWORD, UINT);

} // namespace

KytUiDpi* KytUiDpi_Get()
{
    if (!g_table) {
        auto* t = new (std::nothrow) KytUiDpi{};
        if (!t)
            return nullptr;
        t->shcore = LoadLibraryA("shcore.dll");
        t->user32 = LoadLibraryA("user32.dll");
        if (t->shcore) {
            t->GetScaleFactorForDevice = GetProcAddress(t->shcore, "GetScaleFactorForDevice");
            t->RegisterScaleChangeNotifications = GetProcAddress(t->shcore, "RegisterScaleChangeNotifications");
            t->RevokeScaleChangeNotifications = GetProcAddress(t->shcore, "RevokeScaleChangeNotifications");
            t->GetScaleFactorForMonitor = GetProcAddress(t->shcore, "GetScaleFactorForMonitor");
            t->RegisterScaleChangeEvent = GetProcAddress(t->shcore, "RegisterScaleChangeEvent");
            t->UnregisterScaleChangeEvent = GetProcAddress(t->shcore, "UnregisterScaleChangeEvent");
            t->SetProcessDpiAwareness = GetProcAddress(t->shcore, "SetProcessDpiAwareness");
            t->GetProcessDpiAwareness = GetProcAddress(t->shcore, "GetProcessDpiAwareness");
            t->GetDpiForMonitor = GetProcAddress(t->shcore, "GetDpiForMonitor");
            t->GetDpiForShellUIComponent = GetProcAddress(t->shcore, "GetDpiForShellUIComponent");
            if (t->user32) {
                t->AdjustWindowRectExForDpi = GetProcAddress(t->user32, "AdjustWindowRectExForDpi");
                t->EnableNonClientDpiScaling = GetProcAddress(t->user32, "EnableNonClientDpiScaling");
            }
        }
        g_table = t;
    }
    ++g_refs;
    return g_table;
}

void KytUiDpi_Release()
{
    if (g_refs <= 0)
        return;
    if (--g_refs > 0)
        return;
    if (g_table) {
        if (g_table->shcore)
            FreeLibrary(g_table->shcore);
        if (g_table->user32)
            FreeLibrary(g_table->user32);
        delete g_table;
        g_table = nullptr;
    }
}

int32_t KytUiDpi_RefCount()
{
    return g_refs;
}

HRESULT KytUiDpi_GetDpiForMonitor(HMONITOR monitor, int type, UINT* x, UINT* y)
{
    if (g_table && g_table->GetDpiForMonitor)
        return reinterpret_cast<GetDpiForMonitorFn>(g_table->GetDpiForMonitor)(monitor, type, x, y);
    UINT dx = 96;
    UINT dy = 96;
    if (HDC dc = GetDC(nullptr)) {
        dx = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX));
        dy = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSY));
        ReleaseDC(nullptr, dc);
    }
    if (x)
        *x = dx;
    if (y)
        *y = dy;
    return 0;
}

HRESULT KytUiDpi_GetProcessDpiAwareness(void* process, int* awareness)
{
    if (g_table && g_table->GetProcessDpiAwareness)
        return reinterpret_cast<GetProcessDpiAwarenessFn>(g_table->GetProcessDpiAwareness)(process, awareness);
    return 1;
}

BOOL KytUiDpi_AdjustWindowRectExForDpi(RECT* rect, DWORD style, BOOL menu, DWORD exStyle, UINT dpi)
{
    if (g_table && g_table->AdjustWindowRectExForDpi)
        return reinterpret_cast<AdjustWindowRectExForDpiFn>(g_table->AdjustWindowRectExForDpi)(rect, style, menu,
                                                                                               exStyle, dpi);
    return AdjustWindowRectEx(rect, style, menu, exStyle);
}

float KytUiDpi_ScaleFactor(int dpi)
{
    return static_cast<float>(MulDiv(100, dpi, 96)) / 100.0f;
}

int KytUiDpi_Scale(int value, int dpi)
{
    return MulDiv(value, dpi, 96);
}
