// Inside the drawing side of the seam: GDI objects and device contexts.
#pragma once

#include "platform/ui/gdi.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

#include <atomic>
#include <memory>

namespace kyt::win::detail {

enum class GdiKind { Brush, Pen, Font, Bitmap, Icon };

struct GdiObject {
    GdiKind kind = GdiKind::Brush;
    bool stock = false;
    std::atomic<int> selected{0}; // contexts it is selected into (stock objects: any thread)
    // brushes and pens
    UINT style = 0;
    COLORREF color = 0;
    int width = 1;
    QImage pattern;
    // fonts
    QFont font;
    LOGFONTW log;
    // bitmaps and icons: ARGB32_Premultiplied (B, G, R, A in memory)
    QImage image;
    bool dib = false;
    DWORD hotX = 0;
    DWORD hotY = 0;
    bool isIcon = true;
};
using GdiPtr = std::shared_ptr<GdiObject>;

GdiPtr LookupObject(HGDIOBJ handle);
HGDIOBJ InsertObject(GdiPtr object);
// An icon handle is a GDI object handle of kind Icon.
HICON MakeIcon(const QImage& image, bool isIcon = true, DWORD hotX = 0, DWORD hotY = 0);
QString WideToQString(const WCHAR* text, int count); // count -1: up to the terminator

// A paint context over the caller's painter (owner-drawn items); free it with
// EndPainterDc (or ReleaseDC) before the painter ends.
HDC BeginPainterDc(QPainter* painter, HWND hwnd, int dpi);
void EndPainterDc(HDC hdc);
// While set, GetWindowDC(hwnd) answers a paint context over this painter
// (a control painting its non-client frame); null ends it.
void SetWindowPainter(HWND hwnd, QPainter* painter);
QPainter* WindowPainterOf(HWND hwnd);

} // namespace kyt::win::detail
