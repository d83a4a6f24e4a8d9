// Per-monitor DPI: the process-wide DPI table with its fallbacks, and the
// scaling rules that turn 96-DPI sizes into device pixels. The window system
// answers the per-monitor calls itself (GetDpiForMonitor,
// GetProcessDpiAwareness, AdjustWindowRectExForDpi); the table says who uses
// them: windows and the session window hold a reference while they live.
// UI thread only; no lock.
#pragma once

#include "platform/ui/monitor.h"

#include <cstdint>

struct KytUiDpi;

// The table, created on the first call; every call adds a reference. Null
// when it cannot be allocated.
KytUiDpi* KytUiDpi_Get();
// Removes one reference (never below 0); at 0 the table is dropped.
void KytUiDpi_Release();
// The window system's GetDpiForMonitor and its result while a table exists;
// else LOGPIXELSX / LOGPIXELSY of the screen, or 96 and 96, with result 0.
kyt::win::HRESULT KytUiDpi_GetDpiForMonitor(kyt::win::HMONITOR monitor, int type, kyt::win::UINT* x, kyt::win::UINT* y);
// The window system's call and its result while a table exists; else 1, out
// untouched.
kyt::win::HRESULT KytUiDpi_GetProcessDpiAwareness(void* process, int* awareness);
// AdjustWindowRectExForDpi while a table exists, else AdjustWindowRectEx (the
// DPI then has no effect).
kyt::win::BOOL KytUiDpi_AdjustWindowRectExForDpi(kyt::win::RECT* rect, kyt::win::DWORD style, kyt::win::BOOL menu,
                                                 kyt::win::DWORD exStyle, kyt::win::UINT dpi);
// MulDiv(100, dpi, 96) / 100: 96 -> 1.0, 120 -> 1.25, 144 -> 1.5, 110 -> 1.15.
float KytUiDpi_ScaleFactor(int dpi);
// MulDiv(value, dpi, 96): rounded to the nearest, halves away from zero.
int KytUiDpi_Scale(int value, int dpi);
// The table's reference count (0 without a table).
int32_t KytUiDpi_RefCount();
