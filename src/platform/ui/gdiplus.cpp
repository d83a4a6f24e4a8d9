/*
 * Draws GDI+ style ellipses with QPainter straight into the image of the bitmap selected in a
 * device context. Startup tokens gate the creation of graphics objects and brushes; calls on
 * existing objects check only their pointers. A graphics object collects a transform and a
 * smoothing flag, which a fill hands to a painter made for that one call. Each fill is also logged
 * in a list that the test functions read and empty.
 */
#include "platform/ui/gdiplus.h"

#include "platform/ui/gdi_internal.h"

#include <QPainter>
#include <QTransform>

#include <set>

namespace kyt::win {

struct GpGraphics {
    detail::GdiPtr bitmap; // keeps the bitmap's image alive
    QTransform transform;
    bool antialias = false;
};

struct GpBrush {
    ARGB color = 0;
};

namespace {

std::set<uintptr_t> g_tokens; // UI thread
uintptr_t g_nextToken = 1;
bool g_startupFails = false;
std::vector<test::GdiplusFill> g_fills;

bool Running()
{
    return !g_tokens.empty();
}

} // namespace

GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output)
{
    if (!token || !input || input->GdiplusVersion < 1 || input->GdiplusVersion > 3)
        return InvalidParameter;
    if (input->SuppressBackgroundThread && !output)
        return InvalidParameter;
    // Tested after the arguments, so bad arguments still give InvalidParameter while this switch
    // is on, and a failed start uses up no token.
    if (g_startupFails)
        return GenericError;
    *token = g_nextToken++;
    g_tokens.insert(*token);
    return Ok;
}

void GdiplusShutdown(uintptr_t token)
{
    // Tokens count upwards, so a repeated or unknown token erases nothing and cannot end another
    // caller's start.
    g_tokens.erase(token);
}

GpStatus GdipCreateFromHDC(HDC hdc, GpGraphics** graphics)
{
    if (!graphics)
        return InvalidParameter;
    *graphics = nullptr;
    if (!Running())
        return GdiplusNotInitialized;
    detail::GdiPtr bitmap = detail::LookupObject(GetCurrentObject(hdc, OBJ_BITMAP));
    if (!bitmap || bitmap->kind != detail::GdiKind::Bitmap || bitmap->stock || bitmap->image.isNull())
        return InvalidParameter;
    auto* g = new GpGraphics();
    g->bitmap = std::move(bitmap);
    *graphics = g;
    return Ok;
}

GpStatus GdipDeleteGraphics(GpGraphics* graphics)
{
    if (!graphics)
        return InvalidParameter;
    delete graphics;
    return Ok;
}

GpStatus GdipTranslateWorldTransform(GpGraphics* graphics, float dx, float dy, MatrixOrder order)
{
    if (!graphics)
        return InvalidParameter;
    // QTransform maps row vectors, so the left factor of a product acts first. With a 90 degree
    // rotation already set, prepending a translation by (10, 0) sends the origin to (10, 0) and
    // then round to (0, 10); appending it gives (10, 0).
    const QTransform t = QTransform::fromTranslate(dx, dy);
    // Prepend: the new operation acts on the points first.
    graphics->transform = order == MatrixOrderAppend ? graphics->transform * t : t * graphics->transform;
    return Ok;
}

GpStatus GdipRotateWorldTransform(GpGraphics* graphics, float angle, MatrixOrder order)
{
    if (!graphics)
        return InvalidParameter;
    QTransform r;
    r.rotate(angle);
    graphics->transform = order == MatrixOrderAppend ? graphics->transform * r : r * graphics->transform;
    return Ok;
}

GpStatus GdipSetInterpolationMode(GpGraphics* graphics, InterpolationMode)
{
    // Interpolation concerns scaled images, and the one drawing call here fills a shape, so the
    // mode is accepted and dropped.
    return graphics ? Ok : InvalidParameter;
}

GpStatus GdipSetSmoothingMode(GpGraphics* graphics, SmoothingMode mode)
{
    if (!graphics)
        return InvalidParameter;
    graphics->antialias = mode == SmoothingModeAntiAlias;
    return Ok;
}

// The object behind the GpSolidFill pointer is a GpBrush. AsBrush casts it back, so
// GdipDeleteBrush deletes the type that was allocated.
GpStatus GdipCreateSolidFill(ARGB color, GpSolidFill** brush)
{
    if (!brush)
        return InvalidParameter;
    if (!Running())
        return GdiplusNotInitialized;
    *brush = reinterpret_cast<GpSolidFill*>(new GpBrush{color});
    return Ok;
}

GpStatus GdipDeleteBrush(GpBrush* brush)
{
    if (!brush)
        return InvalidParameter;
    delete brush;
    return Ok;
}

GpStatus GdipFillEllipseI(GpGraphics* graphics, GpBrush* brush, int x, int y, int width, int height)
{
    if (!graphics || !brush)
        return InvalidParameter;
    // QColor takes alpha last: 0x80FF4000 becomes red 255, green 64, blue 0 and alpha 128.
    const QColor c(static_cast<int>((brush->color >> 16) & 0xFF), static_cast<int>((brush->color >> 8) & 0xFF),
                   static_cast<int>(brush->color & 0xFF), static_cast<int>(brush->color >> 24));
    {
        QPainter p(&graphics->bitmap->image);
        p.setRenderHint(QPainter::Antialiasing, graphics->antialias);
        p.setTransform(graphics->transform);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QRectF(x, y, width, height));
    }
    // Dividing by 2.0 keeps half pixels: a box at (10, 20) of size 5 by 4 has its centre at (12.5,
    // 22) before the transform. The width is logged as passed in, without the transform.
    const QPointF centre = graphics->transform.map(QPointF(x + width / 2.0, y + height / 2.0));
    g_fills.push_back(test::GdiplusFill{brush->color, centre.x(), centre.y(), static_cast<double>(width)});
    // Bounds the log when nobody takes it: the 4097th entry drops the oldest 2048 and leaves 2049.
    if (g_fills.size() > 4096)
        g_fills.erase(g_fills.begin(), g_fills.begin() + 2048);
    return Ok;
}

} // namespace kyt::win

namespace kyt::win::test {

int GdiplusStarts()
{
    return static_cast<int>(g_tokens.size());
}

void SetGdiplusStartupFails(bool fails)
{
    g_startupFails = fails;
}

std::vector<GdiplusFill> TakeGdiplusFills()
{
    std::vector<GdiplusFill> out;
    out.swap(g_fills);
    return out;
}

} // namespace kyt::win::test
