/*
 * Counts the users of a process-wide table and chooses by its presence between the per-monitor DPI
 * calls and simpler fallbacks. Each successful KytUiDpi_Get() needs one KytUiDpi_Release(); the
 * last release switches back to the fallbacks. The scaling functions work without the table.
 */
#include "ui/dpi.h"

#include <new>

using namespace kyt::win;

// The process's record of the DPI calls' users; the calls themselves are the window system's.
struct KytUiDpi {};

namespace {

KytUiDpi* g_table = nullptr;
int32_t g_refs = 0;

} // namespace

KytUiDpi* KytUiDpi_Get()
{
    if (!g_table) {
        g_table = new (std::nothrow) KytUiDpi{};
        // A failed allocation adds no reference, so nothing has to be released for it.
        if (!g_table)
            return nullptr;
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
    delete g_table;
    g_table = nullptr;
}

int32_t KytUiDpi_RefCount()
{
    return g_refs;
}

HRESULT KytUiDpi_GetDpiForMonitor(HMONITOR monitor, int type, UINT* x, UINT* y)
{
    if (g_table)
        return GetDpiForMonitor(monitor, type, x, y);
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
    if (g_table)
        return GetProcessDpiAwareness(process, awareness);
    // 1 is S_FALSE, which SUCCEEDED() accepts, so callers must compare the result with 0 before
    // reading awareness.
    return 1;
}

BOOL KytUiDpi_AdjustWindowRectExForDpi(RECT* rect, DWORD style, BOOL menu, DWORD exStyle, UINT dpi)
{
    if (g_table)
        return AdjustWindowRectExForDpi(rect, style, menu, exStyle, dpi);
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
