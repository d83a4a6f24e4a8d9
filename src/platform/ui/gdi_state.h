// Inside the GDI files of the seam (gdi*.cpp) only: the one handle space of GDI objects and device contexts, the
// record of a device context, the painter a drawing call paints with, and the helpers the files share. gdi.cpp
// holds the handle space, the stock objects and the system colours; gdi_dc.cpp the device contexts and painting;
// gdi_draw.cpp pens, brushes and drawing; gdi_text.cpp fonts and text; gdi_bitmap.cpp bitmaps, DIBs and icons.
#pragma once

#include "platform/ui/gdi_internal.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kyt::win::detail {

enum class DcKind { Paint, Memory, Measure };

struct DcRecord {
    DcKind kind = DcKind::Measure;
    HWND hwnd = nullptr;
    int dpi = 96;
    HGDIOBJ brush = nullptr;
    HGDIOBJ pen = nullptr;
    HGDIOBJ font = nullptr;
    HGDIOBJ bitmap = nullptr;
    GdiPtr brushObj, penObj, fontObj, bitmapObj;
    COLORREF text = 0;
    COLORREF bk = 0xFFFFFF;
    int bkMode = OPAQUE;
    int rop = R2_COPYPEN;
    POINT pos;
    std::unique_ptr<QPainter> painter; // paint contexts
    QPainter* borrowed = nullptr;      // paint contexts over a painter of the caller's
    QRect paintRect;
};
using DcPtr = std::shared_ptr<DcRecord>;

// One handle space for objects and contexts; handles are never reused.
extern std::mutex g_lock;
extern std::unordered_map<uintptr_t, GdiPtr> g_objects;
extern std::unordered_map<uintptr_t, DcPtr> g_dcs;
extern uintptr_t g_next;

DcPtr LookupDc(HDC hdc);
QColor ToQColor(COLORREF c);
GdiPtr NewObject(GdiKind kind);
// The font of a LOGFONT: its face, pixel size (a cell height or an em), weight and style.
QFont MakeFont(const LOGFONTW& lf);
// The stock object of that index and its handle; null for an index out of range.
GdiPtr StockObject(int index, HGDIOBJ* handle);

// The painter of a context: the paint context's own, a new one on the
// selected bitmap, or none for measuring contexts (drawing goes nowhere).
class Surface {
public:
    explicit Surface(DcRecord& dc)
    {
        if (dc.kind == DcKind::Paint) {
            p_ = dc.painter ? dc.painter.get() : dc.borrowed;
        } else if (dc.kind == DcKind::Memory && dc.bitmapObj && !dc.bitmapObj->stock && !dc.bitmapObj->image.isNull()) {
            own_ = std::make_unique<QPainter>(&dc.bitmapObj->image);
            p_ = own_.get();
        }
        if (p_) {
            p_->save();
            if (dc.rop == R2_XORPEN || dc.rop == R2_NOT)
                p_->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        }
    }
    ~Surface()
    {
        if (p_)
            p_->restore();
    }
    QPainter* get() const { return p_; }

private:
    QPainter* p_ = nullptr;
    std::unique_ptr<QPainter> own_;
};

constexpr int kStockBitmap = 9;

} // namespace kyt::win::detail
