/*
 * Answers user32 and shcore style questions about monitors, DPI, window frames and system metrics
 * from Qt's screen list and a small fixed table. A monitor handle is a screen's position in
 * QGuiApplication::screens() plus one, so no handle table is kept: a handle is looked up again in
 * the current list whenever it is used. Public entry points that read the screens wrap that work
 * in OnUi, which moves it to the UI thread or yields a fallback when no application object exists.
 * The table also feeds the Qt style defined here, so drawn sizes match the ones callers compute
 * with.
 */
#include "platform/ui/monitor.h"

#include "platform/ui/seam_internal.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleFactory>
#include <QStyleOptionSlider>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace kyt::win {
namespace detail {
namespace {

// Windows' metrics at 96 DPI, by SM_ index.
struct Metric {
    int index;
    int value;
};
// An entry must not have the value 0: FixedMetric returns 0 for an index it does not find, and
// GetSystemMetricsForDpi takes 0 to mean "not in the table, do not scale".
constexpr Metric kMetrics[] = {
    {SM_CXVSCROLL, 17},   {SM_CYHSCROLL, 17},   {SM_CYCAPTION, 23},   {SM_CXBORDER, 1},    {SM_CYBORDER, 1},
    {SM_CXFIXEDFRAME, 3}, {SM_CYFIXEDFRAME, 3}, {SM_CYVTHUMB, 17},    {SM_CXHTHUMB, 17},   {SM_CXICON, 32},
    {SM_CYICON, 32},      {SM_CXCURSOR, 32},    {SM_CYCURSOR, 32},    {SM_CYMENU, 20},     {SM_CYVSCROLL, 17},
    {SM_CXHSCROLL, 17},   {SM_CXSIZEFRAME, 4},  {SM_CYSIZEFRAME, 4},  {SM_CXDOUBLECLK, 4}, {SM_CYDOUBLECLK, 4},
    {SM_CXEDGE, 2},       {SM_CYEDGE, 2},       {SM_CXSMICON, 16},    {SM_CYSMICON, 16},   {SM_CXDRAG, 4},
    {SM_CYDRAG, 4},       {SM_CXMENUCHECK, 13}, {SM_CYMENUCHECK, 13},
};

int FixedMetric(int index)
{
    for (const Metric& m : kMetrics)
        if (m.index == index)
            return m.value;
    return 0;
}

// Fusion drawing with the metrics above, so Qt's own bars and boxes have the
// sizes the toolkit computes with.
class KytStyle : public QProxyStyle {
public:
    explicit KytStyle(QStyle* base) : QProxyStyle(base) {}
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        // One metric serves both width and height here, which works because the table holds equal
        // X and Y values for these pairs, such as 13 for both SM_CXMENUCHECK and SM_CYMENUCHECK.
        switch (metric) {
        case PM_ScrollBarExtent:
            return FixedMetric(SM_CXVSCROLL);
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
        case PM_ExclusiveIndicatorWidth:
        case PM_ExclusiveIndicatorHeight:
            return FixedMetric(SM_CXMENUCHECK);
        case PM_SmallIconSize:
        case PM_ListViewIconSize:
        case PM_ButtonIconSize:
            return FixedMetric(SM_CXSMICON);
        case PM_LargeIconSize:
        case PM_IconViewIconSize:
        case PM_MessageBoxIconSize:
            return FixedMetric(SM_CXICON);
        case PM_DefaultFrameWidth:
            return FixedMetric(SM_CXEDGE);
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }

    // Scroll bars as Windows draws them: a light track and a darker thumb. Fusion's thumb is lighter than its track,
    // so the track's darker rest reads as the thumb, at the opposite end.
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        // The cast gives null when the option is not really a slider option, so such a call takes
        // the base style's path too.
        const auto* bar = control == CC_ScrollBar ? qstyleoption_cast<const QStyleOptionSlider*>(option) : nullptr;
        if (!bar) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        // Order matters: the track covers the whole bar, so the arrows and then the thumb have to
        // be painted after it.
        painter->fillRect(bar->rect, QColor(0xF0, 0xF0, 0xF0));
        // The option is const, so a copy carries the reduced set of parts. Leaving out the groove
        // and slider bits keeps Fusion from painting its own over the track.
        QStyleOptionSlider arrows(*bar);
        arrows.subControls = bar->subControls & (SC_ScrollBarAddLine | SC_ScrollBarSubLine);
        QProxyStyle::drawComplexControl(control, &arrows, painter, widget);
        // A disabled bar, or one whose range is empty, shows the track and arrows without a thumb.
        if (!(bar->subControls & SC_ScrollBarSlider) || !(bar->state & State_Enabled) ||
            bar->maximum <= bar->minimum)
            return;
        QRect thumb = proxy()->subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
        // Insets the thumb by 2 pixels on each side across the bar, so a thumb rectangle 17 wide
        // is drawn 13 wide. Its length along the bar is unchanged.
        thumb = bar->orientation == Qt::Vertical ? thumb.adjusted(2, 0, -2, 0) : thumb.adjusted(0, 2, 0, -2);
        // Pressed and hover states belong to the whole bar; without this test, pressing an arrow
        // would darken the thumb as well.
        const bool on = (bar->activeSubControls & SC_ScrollBarSlider) != 0;
        const QColor colour = on && (bar->state & State_Sunken)      ? QColor(0x60, 0x60, 0x60)
                              : on && (bar->state & State_MouseOver) ? QColor(0xA6, 0xA6, 0xA6)
                                                                     : QColor(0xCD, 0xCD, 0xCD);
        painter->fillRect(thumb, colour);
    }
};

// Adds 1 so that screen 0 does not become the null handle. A negative index, as IndexOf gives for
// a screen it cannot find, becomes null.
HMONITOR MonitorHandle(int index)
{
    return index < 0 ? nullptr : reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(index) + 1);
}

QScreen* ScreenOf(HMONITOR monitor)
{
    const auto index = reinterpret_cast<uintptr_t>(monitor);
    const QList<QScreen*> screens = QGuiApplication::screens();
    // Valid handles run from 1 to the number of screens; null, or a handle past the end after
    // screens were removed, gives no screen.
    if (index == 0 || index > static_cast<uintptr_t>(screens.size()))
        return nullptr;
    return screens[static_cast<qsizetype>(index - 1)];
}

int IndexOf(const QScreen* screen)
{
    return screen ? static_cast<int>(QGuiApplication::screens().indexOf(const_cast<QScreen*>(screen))) : -1;
}

// Runs f on the UI thread (directly there); `fallback` when that is impossible.
template <typename T, typename F> T OnUi(T fallback, F f)
{
    if (IsUiThread())
        return f();
    if (!QGuiApplication::instance())
        return fallback;
    // `result` and `f` are used by reference, so this relies on CallOnUiThread not returning
    // before the work is done. If the work is not run, the fallback remains.
    T result = fallback;
    CallOnUiThread([&] { result = f(); });
    return result;
}

// Squared distance from a point to the nearest pixel of a rectangle, 0 inside it. QRect's right()
// and bottom() are inclusive: for x from 0 to 1919, a point at x = 1925 gives dx = 6.
int64_t Distance2(const QRect& r, const QPoint& p)
{
    const int64_t dx = p.x() < r.left() ? r.left() - p.x() : p.x() > r.right() ? p.x() - r.right() : 0;
    const int64_t dy = p.y() < r.top() ? r.top() - p.y() : p.y() > r.bottom() ? p.y() - r.bottom() : 0;
    return dx * dx + dy * dy;
}

HMONITOR FromPointUi(QPoint p, DWORD flags)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (qsizetype i = 0; i < screens.size(); ++i)
        if (screens[i]->geometry().contains(p))
            return MonitorHandle(static_cast<int>(i));
    // The flags matter only once no screen contains the point.
    if (flags == MONITOR_DEFAULTTOPRIMARY)
        return MonitorHandle(IndexOf(QGuiApplication::primaryScreen()));
    if (flags == MONITOR_DEFAULTTONEAREST) {
        int best = -1;
        int64_t bestD = INT64_MAX;
        for (qsizetype i = 0; i < screens.size(); ++i) {
            const int64_t d = Distance2(screens[i]->geometry(), p);
            // The strict comparison lets the earlier screen win a tie. With no screens `best`
            // stays -1, which becomes a null handle.
            if (d < bestD) {
                bestD = d;
                best = static_cast<int>(i);
            }
        }
        return MonitorHandle(best);
    }
    return nullptr;
}

HMONITOR FromRectUi(const QRect& r, DWORD flags)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    int best = -1;
    int64_t bestArea = 0;
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const QRect o = screens[i]->geometry().intersected(r);
        const int64_t area = o.isEmpty() ? 0 : static_cast<int64_t>(o.width()) * o.height();
        // Starting from area 0 with a strict comparison means a screen that merely touches the
        // rectangle does not count, and the earlier screen wins equal overlaps.
        if (area > bestArea) {
            bestArea = area;
            best = static_cast<int>(i);
        }
    }
    if (best >= 0)
        return MonitorHandle(best);
    // Nothing overlaps, so the rectangle's centre stands in for it and the flags decide.
    return FromPointUi(r.center(), flags);
}

} // namespace

int ScreenDpi(const QScreen* screen)
{
    if (const char* env = std::getenv("DREX_UI_DPI")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        // The whole string must be a number: "120" is accepted, while an empty value, "120dpi" or
        // "50" falls through to the screen's own DPI.
        if (end != env && *end == 0 && v >= 72 && v <= 960)
            return static_cast<int>(v);
    }
    // Adding 0.5 rounds to the nearest integer instead of truncating, so 95.6 gives 96.
    return screen ? static_cast<int>(screen->logicalDotsPerInch() + 0.5) : 96;
}

QStyle* NewKytStyle()
{
    // The proxy style takes ownership of the Fusion style. The result is null when Qt cannot
    // create Fusion.
    QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    return fusion ? new KytStyle(fusion) : nullptr;
}

} // namespace detail

using namespace detail;

int MulDiv(int a, int b, int c)
{
    if (c == 0)
        return -1;
    // The product of two 32-bit values always fits 64 bits; only the quotient needs a range check.
    const int64_t p = static_cast<int64_t>(a) * b;
    int64_t q = p / c;
    const int64_t r = p % c;
    // Halves away from zero.
    if (2 * (r < 0 ? -r : r) >= (c < 0 ? -static_cast<int64_t>(c) : c))
        q += ((p < 0) != (c < 0)) ? -1 : 1;
    if (q > INT_MAX || q < INT_MIN)
        return -1;
    return static_cast<int>(q);
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags)
{
    return OnUi<HMONITOR>(nullptr, [&] { return FromPointUi(QPoint(point.x, point.y), flags); });
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags)
{
    if (!rect)
        return nullptr;
    // RECT's right and bottom are exclusive, so they are turned into the width and height that
    // QRect expects.
    const QRect r(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    return OnUi<HMONITOR>(nullptr, [&] { return FromRectUi(r, flags); });
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags)
{
    return OnUi<HMONITOR>(nullptr, [&]() -> HMONITOR {
        RECT r{};
        // Without a window rectangle there is nothing to measure from, so MONITOR_DEFAULTTONEAREST
        // gets the primary monitor as well.
        if (!GetWindowRect(hwnd, &r)) {
            if (flags == MONITOR_DEFAULTTONULL)
                return nullptr;
            return MonitorHandle(IndexOf(QGuiApplication::primaryScreen()));
        }
        // A window of zero size is treated as one pixel, so it can still overlap the screen it
        // lies on.
        const QRect q(r.left, r.top, std::max(1, r.right - r.left), std::max(1, r.bottom - r.top));
        return FromRectUi(q, flags);
    });
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info)
{
    // The size is checked before anything is written, so a rejected record is left as it was.
    if (!info || info->cbSize != sizeof(MONITORINFO))
        return FALSE;
    return OnUi<BOOL>(FALSE, [&]() -> BOOL {
        QScreen* s = ScreenOf(monitor);
        if (!s)
            return FALSE;
        const QRect g = s->geometry();
        const QRect w = s->availableGeometry();
        // Built from x + width because RECT excludes its right edge: a 1920 wide screen at 0 gives
        // 1920, where QRect::right() would give 1919.
        info->rcMonitor = RECT{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()};
        info->rcWork = RECT{w.x(), w.y(), w.x() + w.width(), w.y() + w.height()};
        info->dwFlags = s == QGuiApplication::primaryScreen() ? MONITORINFOF_PRIMARY : 0;
        return TRUE;
    });
}

HRESULT GetDpiForMonitor(HMONITOR monitor, int type, UINT* dpiX, UINT* dpiY)
{
    // The type is only range-checked; all three kinds get the same DPI, equal on both axes. The
    // outputs are not written on failure.
    if (!dpiX || !dpiY || type < MDT_EFFECTIVE_DPI || type > MDT_RAW_DPI)
        return E_INVALIDARG;
    return OnUi<HRESULT>(E_FAIL, [&]() -> HRESULT {
        QScreen* s = ScreenOf(monitor);
        if (!s)
            return E_INVALIDARG;
        *dpiX = *dpiY = static_cast<UINT>(ScreenDpi(s));
        return S_OK;
    });
}

HRESULT GetProcessDpiAwareness(void*, int* awareness)
{
    if (!awareness)
        return E_INVALIDARG;
    *awareness = PROCESS_PER_MONITOR_DPI_AWARE;
    return S_OK;
}

HRESULT SetProcessDpiAwareness(int awareness)
{
    // Changes nothing: it succeeds for the one mode that GetProcessDpiAwareness reports and
    // refuses the others.
    return awareness == PROCESS_PER_MONITOR_DPI_AWARE ? S_OK : E_INVALIDARG;
}

BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle)
{
    return AdjustWindowRectExForDpi(rect, style, menu, exStyle, 96);
}

BOOL AdjustWindowRectExForDpi(RECT* rect, DWORD style, BOOL menu, DWORD, UINT dpi)
{
    if (!rect)
        return FALSE;
    // The only non-client part of ours that takes room: the menu bar.
    if (menu)
        rect->top -= MulDiv(MENU_BAR_HEIGHT, static_cast<int>(dpi ? dpi : 96), 96);
    // A captioned top-level window gets the window manager's frame (device pixels, whatever the DPI).
    if (!(style & WS_CHILD) && (style & WS_CAPTION) == WS_CAPTION) {
        const QMargins frame = KnownFrame();
        rect->left -= frame.left();
        rect->top -= frame.top();
        rect->right += frame.right();
        rect->bottom += frame.bottom();
    }
    return TRUE;
}

int GetSystemMetrics(int index)
{
    switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN:
        return OnUi<int>(0, [&] {
            const QScreen* s = QGuiApplication::primaryScreen();
            return s ? (index == SM_CXSCREEN ? s->geometry().width() : s->geometry().height()) : 0;
        });
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN:
    case SM_CXVIRTUALSCREEN:
    case SM_CYVIRTUALSCREEN:
        return OnUi<int>(0, [&] {
            // An empty QRect united with the first screen yields that screen, and with no screens
            // all four answers are 0. The origin can be negative when a screen lies left of or
            // above the primary.
            QRect all;
            for (const QScreen* s : QGuiApplication::screens())
                all = all.united(s->geometry());
            switch (index) {
            case SM_XVIRTUALSCREEN:
                return all.x();
            case SM_YVIRTUALSCREEN:
                return all.y();
            case SM_CXVIRTUALSCREEN:
                return all.width();
            default:
                return all.height();
            }
        });
    case SM_CMONITORS:
        return OnUi<int>(0, [] { return static_cast<int>(QGuiApplication::screens().size()); });
    default:
        return FixedMetric(index);
    }
}

int GetSystemMetricsForDpi(int index, UINT dpi)
{
    const int v = GetSystemMetrics(index);
    // Screen sizes, the monitor count and unknown indexes are not in the table and return
    // unscaled. A table metric such as SM_CXVSCROLL at 144 DPI becomes 17 * 144 / 96, rounded to
    // 26.
    if (FixedMetric(index) == 0)
        return v;
    return MulDiv(v, static_cast<int>(dpi), 96);
}

BOOL SystemParametersInfoW(UINT action, UINT, void* value, UINT)
{
    if (!value)
        return FALSE;
    // The action decides what `value` must point to: a UINT for the wheel settings, a RECT for the
    // work area.
    switch (action) {
    // Both wheel directions report Qt's one line count, or 3 when there is no application object.
    case SPI_GETWHEELSCROLLLINES:
    case SPI_GETWHEELSCROLLCHARS:
        *static_cast<UINT*>(value) = static_cast<UINT>(
            OnUi<int>(3, [] { return QApplication::instance() ? QApplication::wheelScrollLines() : 3; }));
        return TRUE;
    case SPI_GETWORKAREA:
        return OnUi<BOOL>(FALSE, [&]() -> BOOL {
            const QScreen* s = QGuiApplication::primaryScreen();
            if (!s)
                return FALSE;
            const QRect w = s->availableGeometry();
            *static_cast<RECT*>(value) = RECT{w.x(), w.y(), w.x() + w.width(), w.y() + w.height()};
            return TRUE;
        });
    default:
        return FALSE;
    }
}

} // namespace kyt::win
