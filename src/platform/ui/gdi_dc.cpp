// Device contexts of the seam: the measuring, memory and paint contexts, selecting objects into them and their
// colours and modes; paint contexts over a caller's painter; BeginPaint and EndPaint, invalidating and updating
// a window.

#include "platform/ui/gdi_state.h"
#include "platform/ui/seam_internal.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <mutex>
#include <utility>

namespace kyt::win {
namespace detail {

// The shared pointer keeps the record alive even if the handle is freed meanwhile. The lock covers
// the table lookup only, not later use of the fields.
DcPtr LookupDc(HDC hdc)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_dcs.find(reinterpret_cast<uintptr_t>(hdc));
    return it == g_dcs.end() ? nullptr : it->second;
}

namespace {

// Keeps the count of contexts an object is selected into, by which SelectObject refuses a bitmap
// already in use. Selecting the same object again takes the count from 1 to 0 and back to 1; obj
// is held by value, so it survives the step in between.
void Select(DcRecord&, HGDIOBJ* slotHandle, GdiPtr* slotObj, HGDIOBJ handle, GdiPtr obj)
{
    if (*slotObj)
        --(*slotObj)->selected;
    *slotHandle = handle;
    *slotObj = std::move(obj);
    if (*slotObj)
        ++(*slotObj)->selected;
}

// A new context starts with stock objects, so SelectObject has a previous handle to return from
// the first call on. Only memory contexts get a bitmap.
HDC NewDc(DcKind kind, HWND hwnd, int dpi)
{
    auto dc = std::make_shared<DcRecord>();
    dc->kind = kind;
    dc->hwnd = hwnd;
    dc->dpi = dpi;
    HGDIOBJ h = nullptr;
    GdiPtr o = StockObject(WHITE_BRUSH, &h);
    Select(*dc, &dc->brush, &dc->brushObj, h, o);
    o = StockObject(BLACK_PEN, &h);
    Select(*dc, &dc->pen, &dc->penObj, h, o);
    o = StockObject(DEFAULT_GUI_FONT, &h);
    Select(*dc, &dc->font, &dc->fontObj, h, o);
    if (kind == DcKind::Memory) {
        o = StockObject(kStockBitmap, &h);
        Select(*dc, &dc->bitmap, &dc->bitmapObj, h, o);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // The handle is a running number and not an address, so the handle of a freed context is not
    // given to the next one.
    const uintptr_t id = g_next++;
    g_dcs[id] = dc;
    return reinterpret_cast<HDC>(id);
}

// Without this a bitmap would still count as selected after its context is gone, and could not be
// selected into another.
void ReleaseSelections(DcRecord& dc)
{
    Select(dc, &dc.brush, &dc.brushObj, nullptr, nullptr);
    Select(dc, &dc.pen, &dc.penObj, nullptr, nullptr);
    Select(dc, &dc.font, &dc.fontObj, nullptr, nullptr);
    Select(dc, &dc.bitmap, &dc.bitmapObj, nullptr, nullptr);
}

// The record leaves the table under the lock, so of two calls with the same handle only one gets
// to free it. Ending the painter and dropping the selections happen after the lock is released.
bool FreeDc(HDC hdc)
{
    DcPtr dc;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_dcs.find(reinterpret_cast<uintptr_t>(hdc));
        if (it == g_dcs.end())
            return false;
        dc = it->second;
        g_dcs.erase(it);
    }
    // Only a painter owned by the context is ended; a borrowed one stays active for its owner.
    if (dc->painter && dc->painter->isActive())
        dc->painter->end();
    ReleaseSelections(*dc);
    return true;
}

// One window and painter per thread: a second SetWindowPainter replaces the first, and other
// threads see none.
thread_local HWND t_framePaintWindow = nullptr;
thread_local QPainter* t_framePainter = nullptr;

} // namespace

// The painter stays the caller's and must outlive the context. EndPainterDc and ReleaseDC both
// free such a context, while DeleteDC refuses it.
HDC BeginPainterDc(QPainter* painter, HWND hwnd, int dpi)
{
    if (!painter)
        return nullptr;
    HDC hdc = NewDc(DcKind::Paint, hwnd, dpi);
    if (DcPtr dc = LookupDc(hdc))
        dc->borrowed = painter;
    return hdc;
}

void EndPainterDc(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    if (dc && dc->borrowed)
        FreeDc(hdc);
}

// A null painter clears the entry. That has to happen before the painter is destroyed, or
// GetWindowDC would go on handing it out.
void SetWindowPainter(HWND hwnd, QPainter* painter)
{
    t_framePaintWindow = painter ? hwnd : nullptr;
    t_framePainter = painter;
}

QPainter* WindowPainterOf(HWND hwnd)
{
    // The test for a null hwnd matters because the cleared entry is null as well and would
    // otherwise match.
    return hwnd && hwnd == t_framePaintWindow ? t_framePainter : nullptr;
}

namespace {

int PrimaryDpi()
{
    return ScreenDpi(QGuiApplication::primaryScreen());
}

} // namespace

} // namespace detail

using namespace detail;

// ---- Device contexts ----

HDC GetDC(HWND hwnd)
{
    if (!hwnd)
        return NewDc(DcKind::Measure, nullptr, PrimaryDpi());
    if (!IsUiThread()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return nullptr;
    }
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return nullptr;
    // The screen the widget is on now takes precedence over the stored value, which serves while
    // there is no widget.
    int dpi = rec->dpi;
    if (rec->widget)
        dpi = ScreenDpi(rec->widget->screen());
    return NewDc(DcKind::Measure, hwnd, dpi);
}

HDC GetWindowDC(HWND hwnd)
{
    // While a control paints its frame, the window context paints on it.
    if (QPainter* painter = WindowPainterOf(hwnd)) {
        RecordPtr rec = Lookup(hwnd);
        return BeginPainterDc(painter, hwnd, rec ? rec->dpi : 96);
    }
    return GetDC(hwnd);
}

int ReleaseDC(HWND, HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    // Takes measuring contexts and those over a borrowed painter. A context from BeginPaint that
    // owns its painter is refused and has to go through EndPaint.
    if (!dc || (dc->kind != DcKind::Measure && !dc->borrowed) || dc->painter)
        return 0;
    return FreeDc(hdc) ? 1 : 0;
}

// The new context holds the stock bitmap, which the copying functions do not accept as a source,
// until the caller selects one of its own.
HDC CreateCompatibleDC(HDC hdc)
{
    int dpi = 0;
    if (hdc) {
        DcPtr src = LookupDc(hdc);
        if (!src)
            return nullptr;
        dpi = src->dpi;
    } else {
        // The primary screen is asked only on the UI thread and with an application object
        // present; otherwise 96 stands in.
        dpi = QGuiApplication::instance() && IsUiThread() ? PrimaryDpi() : 96;
    }
    return NewDc(DcKind::Memory, nullptr, dpi);
}

BOOL DeleteDC(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    // Paint contexts end through EndPaint or EndPainterDc, not here.
    if (!dc || dc->kind == DcKind::Paint)
        return FALSE;
    return FreeDc(hdc) ? TRUE : FALSE;
}

// The kind of the object decides which slot it goes to. The handle returned is the one it
// replaces, for the caller to select again when done.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object)
{
    DcPtr dc = LookupDc(hdc);
    GdiPtr o = LookupObject(object);
    if (!dc || !o)
        return nullptr;
    HGDIOBJ previous = nullptr;
    switch (o->kind) {
    case GdiKind::Brush:
        previous = dc->brush;
        Select(*dc, &dc->brush, &dc->brushObj, object, o);
        break;
    case GdiKind::Pen:
        previous = dc->pen;
        Select(*dc, &dc->pen, &dc->penObj, object, o);
        break;
    case GdiKind::Font:
        previous = dc->font;
        Select(*dc, &dc->font, &dc->fontObj, object, o);
        break;
    case GdiKind::Bitmap:
        if (dc->kind != DcKind::Memory)
            return nullptr;
        // Has to come before the next test: the bitmap is counted as selected by this very
        // context, which would make that test refuse it.
        if (dc->bitmap == object)
            return object;
        if (o->selected > 0 && !o->stock)
            return nullptr; // in another context already
        previous = dc->bitmap;
        Select(*dc, &dc->bitmap, &dc->bitmapObj, object, o);
        break;
    case GdiKind::Icon:
        return nullptr;
    }
    return previous;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return nullptr;
    switch (type) {
    case OBJ_PEN:
        return dc->pen;
    case OBJ_BRUSH:
        return dc->brush;
    case OBJ_FONT:
        return dc->font;
    case OBJ_BITMAP:
        return dc->bitmap;
    default:
        return nullptr;
    }
}

int GetDeviceCaps(HDC hdc, int index)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return 0;
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return dc->dpi;
    case BITSPIXEL:
        return 32;
    case HORZRES:
    case VERTRES: {
        // A memory context reports the size of its bitmap, other kinds that of the primary screen.
        if (dc->kind == DcKind::Memory && dc->bitmapObj)
            return index == HORZRES ? dc->bitmapObj->image.width() : dc->bitmapObj->image.height();
        const QScreen* s = IsUiThread() ? QGuiApplication::primaryScreen() : nullptr;
        if (!s)
            return 0;
        return index == HORZRES ? s->geometry().width() : s->geometry().height();
    }
    default:
        return 0;
    }
}

COLORREF SetTextColor(HDC hdc, COLORREF color)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return CLR_INVALID;
    // Stores the low 24 bits only, so a stored colour cannot be mistaken for CLR_INVALID.
    // SetBkColor does the same.
    return std::exchange(dc->text, color & 0xFFFFFF);
}

COLORREF GetTextColor(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    return dc ? dc->text : CLR_INVALID;
}

COLORREF SetBkColor(HDC hdc, COLORREF color)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return CLR_INVALID;
    return std::exchange(dc->bk, color & 0xFFFFFF);
}

COLORREF GetBkColor(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    return dc ? dc->bk : CLR_INVALID;
}

int SetBkMode(HDC hdc, int mode)
{
    DcPtr dc = LookupDc(hdc);
    // Zero can signal failure because neither of the two modes has that value.
    if (!dc || (mode != TRANSPARENT && mode != OPAQUE))
        return 0;
    return std::exchange(dc->bkMode, mode);
}

int GetBkMode(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    return dc ? dc->bkMode : 0;
}

int SetROP2(HDC hdc, int mode)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || mode < 1 || mode > 16)
        return 0;
    return std::exchange(dc->rop, mode);
}

// ---- Painting ----

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps)
{
    if (!ps || !IsUiThread())
        return nullptr;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return nullptr;
    *ps = PAINTSTRUCT{};
    // A real paint context exists only during the paint event of this very window. At other times
    // the caller gets a measuring context from GetDC, and rcPaint stays empty.
    const bool painting = CurrentPaintWindow() == hwnd && rec->widget;
    HDC hdc = nullptr;
    if (painting) {
        auto dc = std::make_shared<DcRecord>();
        dc->kind = DcKind::Paint;
        dc->hwnd = hwnd;
        dc->dpi = rec->dpi;
        QPaintDevice* layered = LayeredPaintTarget(); // a layered window paints into its own image
        dc->painter = std::make_unique<QPainter>(layered ? layered : static_cast<QPaintDevice*>(rec->widget.data()));
        const QRegion* region = CurrentPaintRegion();
        // A window with a menu bar paints its client area below the bar.
        const int top = MenuBarHeight(hwnd);
        QRegion clip = region ? *region : QRegion(rec->widget->rect());
        // With a bar 20 high on a widget 300 high, the clip is cut to rows 20 to 299 and moved up
        // to 0 to 279. The painter moves down by 20, so that client row 0 lands on widget row 20.
        if (top) {
            clip = clip.intersected(QRect(0, top, rec->widget->width(), std::max(0, rec->widget->height() - top)));
            clip.translate(0, -top);
            dc->painter->translate(0, top);
        }
        const QRect bounds = clip.boundingRect();
        // The clip is in client coordinates by now, so it must be set after the painter has been
        // moved.
        if (region || top)
            dc->painter->setClipRegion(clip);
        dc->paintRect = bounds;
        HGDIOBJ h = nullptr;
        GdiPtr o = StockObject(WHITE_BRUSH, &h);
        Select(*dc, &dc->brush, &dc->brushObj, h, o);
        o = StockObject(BLACK_PEN, &h);
        Select(*dc, &dc->pen, &dc->penObj, h, o);
        o = StockObject(DEFAULT_GUI_FONT, &h);
        Select(*dc, &dc->font, &dc->fontObj, h, o);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            const uintptr_t id = g_next++;
            g_dcs[id] = dc;
            hdc = reinterpret_cast<HDC>(id);
        }
        // QRect's right and bottom are the last pixel inside, RECT's lie one past it: a clip 100
        // wide at 0 has a right() of 99 and gives 100 here.
        ps->rcPaint = RECT{bounds.left(), bounds.top(), bounds.right() + 1, bounds.bottom() + 1};
    } else {
        hdc = GetDC(hwnd);
    }
    ps->hdc = hdc;
    // Qt clears what it repaints of a widget that does not paint opaquely to the palette's colour: such a paint
    // always starts erased, and the window draws its own background again, as after InvalidateRect with erase.
    const bool cleared = rec->widget && !rec->widget->testAttribute(Qt::WA_OpaquePaintEvent) &&
                         CurrentPaintWindow() == hwnd;
    if (rec->erasePending || cleared) {
        // Reset before the message goes out, so that a handler which invalidates with erase sets
        // it anew for the next paint. A handler returning 0 has not erased, and fErase then leaves
        // that to the caller.
        rec->erasePending = false;
        ps->fErase = SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) ? FALSE : TRUE;
    }
    return hdc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* ps)
{
    if (!ps || !ps->hdc)
        return FALSE;
    // Ends the painter along with the context, which has to happen before the widget's paint event
    // returns.
    return FreeDc(ps->hdc) ? TRUE : FALSE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase)
{
    if (!IsLive(hwnd))
        return FALSE;
    const bool whole = rect == nullptr;
    const RECT r = rect ? *rect : RECT{};
    // Everything is captured by value, since the caller's RECT may be gone by the time this runs
    // on the UI thread.
    auto apply = [hwnd, whole, r, erase] {
        // Looked up again because the window may have been destroyed between posting and running.
        RecordPtr rec = Lookup(hwnd);
        if (!rec || !rec->widget)
            return;
        if (erase)
            rec->erasePending = true;
        // update() only schedules a paint. A rectangle is in client coordinates and moves down by
        // the menu bar: 10, 10, 50, 30 under a bar of 20 becomes 40 by 20 pixels at 10, 30.
        if (whole)
            rec->widget->update();
        else
            rec->widget->update(QRect(r.left, r.top + MenuBarHeight(hwnd), r.right - r.left, r.bottom - r.top));
    };
    if (IsUiThread()) {
        apply();
        return TRUE;
    }
    // Success here means that the request was queued, not that it has been carried out.
    return PostToUiThread(apply) ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd)
{
    if (!IsUiThread())
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    // repaint() paints the whole widget before it returns, whether or not anything was
    // invalidated. A hidden window paints nothing and still reports success.
    if (rec->widget && rec->widget->isVisible())
        rec->widget->repaint();
    return TRUE;
}

} // namespace kyt::win
