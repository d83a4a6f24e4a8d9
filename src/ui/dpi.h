// Per-monitor DPI: the process-wide table of optional system entry points
// (loaded at run time, each null where the system lacks it) with fallbacks,
// and the scaling rules that turn 96-DPI sizes into device pixels. UI thread
// only; no lock.
#pragma once

#include "platform/ui/monitor.h"

#include <cstdint>

struct KytUiDpi {
    kyt::win::HMODULE shcore;
    kyt::win::HMODULE user32;
    // shcore.dll
    kyt::win::FARPROC GetScaleFactorForDevice;
    kyt::win::FARPROC RegisterScaleChangeNotifications;
    kyt::win::FARPROC RevokeScaleChangeNotifications;
    kyt::win::FARPROC GetScaleFactorForMonitor;
    kyt::win::FARPROC RegisterScaleChangeEvent;
    kyt::win::FARPROC UnregisterScaleChangeEvent;
    kyt::win::FARPROC SetProcessDpiAwareness;
    kyt::win::FARPROC GetProcessDpiAwareness;
    kyt::win::FARPROC GetDpiForMonitor;
    kyt::win::FARPROC GetDpiForShellUIComponent;
    // user32.dll (looked up only when shcore.dll loaded)
    kyt::win::FARPROC AdjustWindowRectExForDpi;
    kyt::win::FARPROC EnableNonClientDpiScaling;
};

// The table, created on the first call; every call adds a reference. Null
// when it cannot be allocated.
KytUiDpi* KytUiDpi_Get();
// Removes one reference (never below 0); at 0 the libraries are freed and the
// table dropped.
void KytUiDpi_Release();
// The system's GetDpiForMonitor and its result when the table has it; else
// LOGPIXELSX / LOGPIXELSY of the screen, or 96 and 96, with result 0.
kyt::win::HRESULT KytUiDpi_GetDpiForMonitor(kyt::win::HMONITOR monitor, int type, kyt::win::UINT* x, kyt::win::UINT* y);
// The system's call and its result when available; else 1, out untouched.
kyt::win::HRESULT KytUiDpi_GetProcessDpiAwareness(void* process, int* awareness);
// AdjustWindowRectExForDpi when available, else AdjustWindowRectEx (the DPI
// then has no effect).
kyt::win::BOOL KytUiDpi_AdjustWindowRectExForDpi(kyt::win::RECT* rect, kyt::win::DWORD style, kyt::win::BOOL menu,
                                                 kyt::win::DWORD exStyle, kyt::win::UINT dpi);
// MulDiv(100, dpi, 96) / 100: 96 -> 1.0, 120 -> 1.25, 144 -> 1.5, 110 -> 1.15.
float KytUiDpi_ScaleFactor(int dpi);
// MulDiv(value, dpi, 96): rounded to the nearest, halves away from zero.
int KytUiDpi_Scale(int value, int dpi);
// The table's reference count (0 without a table).
int32_t KytUiDpi_RefCount();
