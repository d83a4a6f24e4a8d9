// Pens, brushes and drawing in the seam: creating brushes and pens, and filling, outlining and drawing lines,
// polygons and pixels with what is selected into a device context, under its raster operation.

#include "platform/ui/gdi_state.h"
#include "platform/ui/seam_internal.h"

#include <QBrush>
#include <QPen>
#include <QPolygon>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kyt::win {
namespace detail {
namespace {

// Creates brush and pen objects behind handles and paints shapes and lines with them. The calls
// that fill, outline or draw lines look up their context and open a Surface, which saves the
// painter, sets XOR where the raster operation needs it and restores the painter when the call
// returns. Qt pens and brushes are built anew on each such call, so a changed raster operation
// counts from the next call on. MoveToEx and LineTo share the position kept in the context.
// SetPixelV and GetPixel bypass the painter and work on the selected bitmap's memory.
QColor RopColor(const DcRecord& dc, COLORREF c)
{
    switch (dc.rop) {
    case R2_BLACK:
        return Qt::black;
    case R2_WHITE:
        return Qt::white;
    case R2_NOT:
        return Qt::white; // XOR with white inverts
    default:
        return ToQColor(c);
    }
}

// Returns false, leaving the output untouched, when no outline is to be drawn; callers must test
// the result before they use the pen.
bool PenOf(const DcRecord& dc, QPen* out)
{
    if (!dc.penObj || dc.penObj->style == PS_NULL)
        return false;
    QPen pen(RopColor(dc, dc.penObj->color));
    pen.setWidth(std::max(1, dc.penObj->width));
    pen.setStyle(dc.penObj->style == PS_DASH ? Qt::DashLine : dc.penObj->style == PS_DOT ? Qt::DotLine : Qt::SolidLine);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    *out = pen;
    return true;
}

// The brush is passed in because FillRect names its own while Rectangle and Polygon use the
// selected one. A pattern keeps its own colours whatever the raster operation; a pattern brush
// without an image falls back to its plain colour.
bool BrushOf(const DcRecord& dc, const GdiObject* b, QBrush* out)
{
    if (!b || b->kind != GdiKind::Brush || b->style == BS_NULL)
        return false;
    if (b->style == BS_PATTERN && !b->pattern.isNull())
        *out = QBrush(b->pattern);
    else
        *out = QBrush(RopColor(dc, b->color));
    return true;
}

} // namespace
} // namespace detail

using namespace detail;

// ---- Brushes and pens ----

HBRUSH CreateSolidBrush(COLORREF color)
{
    GdiPtr o = NewObject(GdiKind::Brush);
    // A COLORREF holds its channels in the low 24 bits; the mask drops the top byte.
    o->color = color & 0xFFFFFF;
    return ToBrush(InsertObject(std::move(o)));
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* brush)
{
    if (!brush)
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Brush);
    o->style = brush->lbStyle;
    o->color = brush->lbColor & 0xFFFFFF;
    if (brush->lbStyle == BS_PATTERN) {
        // For a pattern brush lbHatch carries a bitmap handle, not a hatch style.
        GdiPtr bm = LookupObject(reinterpret_cast<HGDIOBJ>(brush->lbHatch));
        if (!bm || bm->kind != GdiKind::Bitmap)
            return nullptr;
        // The copy makes the brush independent of the bitmap, which may be painted on or deleted
        // afterwards.
        o->pattern = bm->image.copy();
    } else if (brush->lbStyle != BS_SOLID && brush->lbStyle != BS_NULL) {
        return nullptr;
    }
    return ToBrush(InsertObject(std::move(o)));
}

HPEN CreatePen(int style, int width, COLORREF color)
{
    if (style != PS_SOLID && style != PS_DASH && style != PS_DOT && style != PS_NULL)
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Pen);
    o->style = static_cast<UINT>(style);
    // Width 0 asks GDI for a one-pixel pen, so widths below 1 are stored as 1.
    o->width = std::max(1, width);
    o->color = color & 0xFFFFFF;
    return InsertObject(std::move(o));
}

// ---- Drawing ----

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush)
{
    DcPtr dc = LookupDc(hdc);
    GdiPtr b = LookupObject(ToObject(brush));
    if (!dc || !rect || !b || b->kind != GdiKind::Brush)
        return 0;
    Surface s(*dc);
    QBrush qb;
    // An empty or inverted rectangle, a null brush or a measuring context paints nothing, yet the
    // call still reports success.
    if (s.get() && rect->right > rect->left && rect->bottom > rect->top && BrushOf(*dc, b.get(), &qb)) {
        // Source mode overwrites the destination, alpha included, instead of blending with it. XOR
        // modes set by Surface must stay, hence the test.
        if (dc->rop == R2_COPYPEN)
            s.get()->setCompositionMode(QPainter::CompositionMode_Source);
        s.get()->fillRect(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top), qb);
    }
    return 1;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return FALSE;
    if (right < left)
        std::swap(left, right);
    if (bottom < top)
        std::swap(top, bottom);
    Surface s(*dc);
    QPainter* p = s.get();
    if (!p || right - left < 1 || bottom - top < 1)
        return TRUE;
    QBrush qb;
    QPen pen;
    const bool hasPen = PenOf(*dc, &pen);
    // Without a pen the border width is 0, so the fill below covers the whole rectangle.
    const int w = hasPen ? pen.width() : 0;
    // The fill stops short of the border: with left 10, right 20 and a pen of 1 it covers columns
    // 11 to 18, and the edges take 10 and 19. Under XOR, painting a pixel twice would undo it.
    if (BrushOf(*dc, dc->brushObj.get(), &qb))
        p->fillRect(QRect(left + w, top + w, right - left - 2 * w, bottom - top - 2 * w), qb);
    if (hasPen) {
        // The outline lies inside the rectangle, as GDI draws it.
        const QBrush edge = pen.brush();
        p->fillRect(QRect(left, top, right - left, w), edge);
        p->fillRect(QRect(left, bottom - w, right - left, w), edge);
        // The side bands leave the corners to the top and bottom bands, again so that XOR meets
        // each corner once if the height is at least twice the pen width.
        p->fillRect(QRect(left, top + w, w, bottom - top - 2 * w), edge);
        p->fillRect(QRect(right - w, top + w, w, bottom - top - 2 * w), edge);
    }
    return TRUE;
}

BOOL Polygon(HDC hdc, const POINT* points, int count)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || !points || count < 2)
        return FALSE;
    Surface s(*dc);
    QPainter* p = s.get();
    if (!p)
        return TRUE;
    QPolygon poly;
    for (int i = 0; i < count; ++i)
        poly << QPoint(points[i].x, points[i].y);
    QBrush qb;
    QPen pen;
    // With nothing to draw, pen and brush are switched off explicitly; otherwise the painter's
    // current ones, perhaps those of a borrowed painter, would be used.
    p->setPen(PenOf(*dc, &pen) ? pen : QPen(Qt::NoPen));
    p->setBrush(BrushOf(*dc, dc->brushObj.get(), &qb) ? qb : QBrush(Qt::NoBrush));
    p->drawPolygon(poly, Qt::OddEvenFill);
    return TRUE;
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return FALSE;
    // The old position must be handed out before the next line overwrites it.
    if (previous)
        *previous = dc->pos;
    dc->pos = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return FALSE;
    Surface s(*dc);
    QPen pen;
    if (s.get() && PenOf(*dc, &pen)) {
        const QPoint a(dc->pos.x, dc->pos.y), b(x, y);
        if (pen.width() == 1 && (a.x() == b.x() || a.y() == b.y())) {
            // Horizontal and vertical lines as pixel runs, end point excluded.
            const int x0 = std::min(a.x(), b.x()), y0 = std::min(a.y(), b.y());
            QRect r = a.x() == b.x() ? QRect(a.x(), y0, 1, std::abs(b.y() - a.y()))
                                     : QRect(x0, a.y(), std::abs(b.x() - a.x()), 1);
            // Drawing backwards, the run has to move by one to keep the start and drop the end.
            // From (10,5) to (4,5) the rectangle first spans x 4 to 9; shifted, it spans 5 to 10.
            if (a.x() == b.x() && b.y() < a.y())
                r.translate(0, 1);
            if (a.y() == b.y() && b.x() < a.x())
                r.translate(1, 0);
            s.get()->fillRect(r, pen.brush());
        } else {
            s.get()->setPen(pen);
            s.get()->drawLine(a, b);
        }
    }
    // The position advances even if nothing was painted, so a chain of LineTo calls stays
    // connected.
    dc->pos = POINT{x, y};
    return TRUE;
}

BOOL SetPixelV(HDC hdc, int x, int y, COLORREF color)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || dc->kind != DcKind::Memory || !dc->bitmapObj || dc->bitmapObj->stock)
        return FALSE;
    QImage& img = dc->bitmapObj->image;
    // A null image has width and height 0, so this check rejects it too.
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height())
        return FALSE;
    // COLORREF keeps red in the low byte, QRgb in bits 16 to 23: 0x00332211 becomes 0xFF112233.
    // With full alpha, premultiplied and plain values are the same.
    img.setPixel(x, y, 0xFF000000u | (GetRValue(color) << 16) | (GetGValue(color) << 8) | GetBValue(color));
    return TRUE;
}

COLORREF GetPixel(HDC hdc, int x, int y)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || dc->kind != DcKind::Memory || !dc->bitmapObj || dc->bitmapObj->stock)
        return CLR_INVALID;
    const QImage& img = dc->bitmapObj->image;
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height())
        return CLR_INVALID;
    // Reading a row as QRgb relies on the 32-bit pixel format of bitmap images. Alpha is dropped
    // from the result.
    const QRgb v = reinterpret_cast<const QRgb*>(img.constScanLine(y))[x];
    return RGB(static_cast<BYTE>(qRed(v)), static_cast<BYTE>(qGreen(v)), static_cast<BYTE>(qBlue(v)));
}

} // namespace kyt::win
