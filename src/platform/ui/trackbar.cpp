/*
 * Keeps a trackbar's range, position and step sizes in a record per window and uses a QSlider as
 * the surface that takes input and shows the result. Messages reach TrackbarProc, which changes
 * the record and copies it to the slider. User input reaches the handlers of SliderWidget, where
 * MoveTo updates the record and the slider before it tells the parent. Painting goes through an
 * off-screen bitmap, so that the parent can draw parts of it through a device context. A message
 * to the parent may destroy the control, so code that goes on afterwards asks Alive before it uses
 * the record again.
 */
#include "platform/ui/trackbar.h"

#include "platform/ui/comctl_internal.h"
#include "platform/ui/dialog.h"
#include "platform/ui/gdi_internal.h"
#include "platform/ui/monitor.h"

#include <QPaintEvent>
#include <QPainter>
#include <QSlider>
#include <QToolTip>

#include <algorithm>

namespace kyt::win::detail {
namespace {

// The state that counts: the slider's own range and value are copies of it. The default page of 20
// matches the rule for range changes, a fifth of 0 to 100.
struct Trackbar {
    HWND hwnd = nullptr;
    // Becomes null when Qt deletes the slider, and stays null when the window had no widget at
    // creation.
    QPointer<QSlider> widget;
    int minimum = 0;
    int maximum = 100;
    int position = 0;
    int line = 1;
    int page = 20;
    bool hideFocus = false;
    bool dragging = false;
    // Distance from the thumb's centre to the point where it was grabbed, so that the thumb does
    // not jump to the pointer. Grabbed at 53 with the centre at 50, it is 3, and a move to 60
    // looks up the value at 57.
    int dragOffset = 0;
    // Set by a handled key press, so that the release knows to send TB_ENDTRACK.
    bool keyMoved = false;
};

ControlTable<Trackbar>& Table()
{
    static ControlTable<Trackbar> table;
    return table;
}

// Compares the pointer without following it, so tb may already be dangling here.
bool Alive(HWND hwnd, const Trackbar* tb)
{
    return Table().Find(hwnd) == tb;
}

// Reads the window's style at each call, so a later style change takes effect; a stale handle
// gives 0, as if no style were set.
DWORD StyleOf(HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    return rec ? rec->style : 0;
}

// The control's geometry at its size.
struct Geometry {
    int width = 0;
    int height = 0;
    int thumbWidth = 10;
    int thumbHeight = 20;
    int xmin = 0;
    int xmax = 0;
};

// Computed afresh from the slider's size and screen, so nothing needs refreshing after a resize or
// a move to another screen. At 96 DPI and a width of 200 the thumb centre runs from 12 to 187; at
// 144 DPI the thumb is 15 x 30 and the run is 17 to 182.
Geometry GeometryOf(const Trackbar& tb)
{
    Geometry g;
    QWidget* w = tb.widget.data();
    const int dpi = w ? ScreenDpi(w->screen()) : 96;
    if (w) {
        g.width = w->width();
        g.height = w->height();
    }
    g.thumbWidth = MulDiv(10, dpi, 96);
    g.thumbHeight = MulDiv(20, dpi, 96);
    g.xmin = 2 + g.thumbWidth;
    // A control too narrow for a run gets one of length zero: a width of 20 would give 7, so xmax
    // becomes 12 like xmin.
    g.xmax = std::max(g.xmin, g.width - g.thumbWidth - 3);
    return g;
}

// The x of the thumb's centre for a value. With the range 0 to 100 and a run from 12 to 187, value
// 20 gives 12 + 20 * 175 / 100 = 47. An empty or reversed range gives xmin, which also keeps the
// divisor above zero.
int XOf(const Trackbar& tb, const Geometry& g, int value)
{
    if (tb.maximum <= tb.minimum)
        return g.xmin;
    return g.xmin + MulDiv(value - tb.minimum, g.xmax - g.xmin, tb.maximum - tb.minimum);
}

// The value whose position is nearest to x.
int ValueAt(const Trackbar& tb, const Geometry& g, int x)
{
    // Without a range or a run there is nothing to divide by. Past this test the minimum is below
    // the maximum, as std::clamp needs.
    if (tb.maximum <= tb.minimum || g.xmax <= g.xmin)
        return tb.minimum;
    // The inverse of XOf: for 0 to 100 over 12 to 187, x = 100 gives 88 * 100 / 175, rounded to
    // 50. An x outside the run is brought back to the nearer end by the clamp.
    const int v = tb.minimum + MulDiv(x - g.xmin, tb.maximum - tb.minimum, g.xmax - g.xmin);
    return std::clamp(v, tb.minimum, tb.maximum);
}

RECT ThumbRect(const Trackbar& tb, const Geometry& g)
{
    // XOf gives the centre, so half a thumb is taken off: centre 47 and width 10 give 42 to 52,
    // the right edge being exclusive.
    const int left = XOf(tb, g, tb.position) - g.thumbWidth / 2;
    return RECT{left, 0, left + g.thumbWidth, g.thumbHeight};
}

RECT ChannelRect(const Trackbar&, const Geometry& g)
{
    const int mid = g.thumbHeight / 2;
    // With a run from 12 to 187 and a 10 x 20 thumb this is 7 to 193 across and 8 to 12 down. The
    // extra 1 is there because the right edge is exclusive.
    return RECT{g.xmin - g.thumbWidth / 2, mid - 2, g.xmax + g.thumbWidth / 2 + 1, mid + 2};
}

int TicPos(HWND hwnd, const Trackbar& tb, int index)
{
    // The number of values strictly inside the range. For 0 to 10 it is 9, so indexes 0 to 8 stand
    // for the values 1 to 9 and index 9 has no tick.
    const int between = tb.maximum - tb.minimum - 1;
    if (!(StyleOf(hwnd) & TBS_AUTOTICKS) || index < 0 || index >= between)
        return -1;
    return XOf(tb, GeometryOf(tb), tb.minimum + 1 + index);
}

QRect Q(const RECT& r)
{
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// Tells the parent of a move by the user.
void Scrolled(HWND hwnd, Trackbar* tb, WORD code)
{
    // The position travels in 16 bits, so 70000 arrives as 4464; a parent with a larger range has
    // to ask with TBM_GETPOS. The message is sent synchronously, and its handler may destroy the
    // control before this returns.
    const HWND parent = GetParent(hwnd);
    if (parent)
        SendMessageW(parent, WM_HSCROLL, MAKEWPARAM(code, static_cast<WORD>(tb->position)),
                     reinterpret_cast<LPARAM>(hwnd));
}

// Replaces QSlider's mouse, key and paint handling, so the moves follow the trackbar's rules
// instead of Qt's. It holds the window handle rather than the record and looks the record up in
// each handler that needs it, as the record goes with the window while Qt may delete the widget
// later.
class SliderWidget : public QSlider {
public:
    SliderWidget(HWND hwnd, QWidget* parent) : QSlider(Qt::Horizontal, parent), hwnd_(hwnd)
    {
        setFocusPolicy(Qt::StrongFocus);
        // The paint event covers the whole widget, so Qt need not fill the background first.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        Trackbar* tb = Table().Find(hwnd_);
        if (!tb || width() <= 0 || height() <= 0)
            return;
        HDC mem = CreateCompatibleDC(nullptr);
        HBITMAP bitmap = CreateCompatibleBitmap(mem, width(), height());
        HGDIOBJ old = SelectObject(mem, bitmap);
        GdiPtr surface = LookupObject(bitmap);
        if (surface)
            Draw(tb, mem, surface->image);
        // Nothing is shown if the parent destroyed the control while it was drawn, but the
        // clean-up below still runs.
        if (surface && Alive(hwnd_, tb)) {
            QPainter p(this);
            p.drawImage(0, 0, surface->image);
        }
        // The bitmap has to leave the context before it is deleted, since GDI does not delete an
        // object that is still selected.
        SelectObject(mem, old);
        DeleteObject(bitmap);
        DeleteDC(mem);
    }

    void mousePressEvent(QMouseEvent* e) override
    {
        e->accept();
        Trackbar* tb = Table().Find(hwnd_);
        if (!tb || e->button() != Qt::LeftButton)
            return;
        setFocus(Qt::MouseFocusReason);
        const Geometry g = GeometryOf(*tb);
        const int x = e->position().toPoint().x();
        // The test includes y, so a press below the thumb counts as beside it.
        if (Q(ThumbRect(*tb, g)).contains(e->position().toPoint())) {
            tb->dragging = true;
            tb->dragOffset = x - XOf(*tb, g, tb->position);
            return;
        }
        // Beside the thumb: a page towards the click.
        const bool before = x < XOf(*tb, g, tb->position);
        // The side is judged from the thumb's centre. At position 50 with a page of 20, a click to
        // the left asks for 30 and one to the right for 70.
        MoveTo(tb, tb->position + (before ? -tb->page : tb->page), before ? TB_PAGEUP : TB_PAGEDOWN);
    }

    void mouseMoveEvent(QMouseEvent* e) override
    {
        e->accept();
        Trackbar* tb = Table().Find(hwnd_);
        if (!tb || !tb->dragging)
            return;
        const Geometry g = GeometryOf(*tb);
        const int v = ValueAt(*tb, g, e->position().toPoint().x() - tb->dragOffset);
        // Pointer moves that stay within the same value send nothing.
        if (v != tb->position)
            MoveTo(tb, v, TB_THUMBTRACK);
    }

    void mouseReleaseEvent(QMouseEvent* e) override
    {
        e->accept();
        Trackbar* tb = Table().Find(hwnd_);
        if (!tb || e->button() != Qt::LeftButton)
            return;
        // A drag ends with TB_THUMBPOSITION and then TB_ENDTRACK; a page click ends with
        // TB_ENDTRACK alone.
        if (tb->dragging) {
            tb->dragging = false;
            QToolTip::hideText();
            Scrolled(hwnd_, tb, TB_THUMBPOSITION);
            if (!Alive(hwnd_, tb))
                return;
        }
        Scrolled(hwnd_, tb, TB_ENDTRACK);
    }

    // Qt delivers the second press of a quick pair as a double click, so it is passed on to make
    // each click count.
    void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }

    void keyPressEvent(QKeyEvent* e) override
    {
        e->accept();
        Trackbar* tb = Table().Find(hwnd_);
        if (!tb)
            return;
        switch (e->key()) {
        case Qt::Key_Left:
        case Qt::Key_Up:
            MoveTo(tb, tb->position - tb->line, TB_LINEUP);
            break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            MoveTo(tb, tb->position + tb->line, TB_LINEDOWN);
            break;
        case Qt::Key_PageUp:
            MoveTo(tb, tb->position - tb->page, TB_PAGEUP);
            break;
        case Qt::Key_PageDown:
            MoveTo(tb, tb->position + tb->page, TB_PAGEDOWN);
            break;
        case Qt::Key_Home:
            MoveTo(tb, tb->minimum, TB_TOP);
            break;
        case Qt::Key_End:
            MoveTo(tb, tb->maximum, TB_BOTTOM);
            break;
        default:
            return;
        }
        // Also set when the position was already at its limit, because MoveTo tells the parent
        // even then. The check is needed as the parent may have destroyed the control in answer.
        if (Alive(hwnd_, tb))
            tb->keyMoved = true;
    }

    void keyReleaseEvent(QKeyEvent* e) override
    {
        e->accept();
        Trackbar* tb = Table().Find(hwnd_);
        // A held key yields releases marked as auto-repeat; skipping them leaves one TB_ENDTRACK
        // for the real release.
        if (tb && tb->keyMoved && !e->isAutoRepeat()) {
            tb->keyMoved = false;
            Scrolled(hwnd_, tb, TB_ENDTRACK);
        }
    }

    void focusInEvent(QFocusEvent* e) override
    {
        QSlider::focusInEvent(e);
        // The focus outline and the state given to the parent depend on hasFocus(), so a focus
        // change needs a repaint.
        update();
    }
    void focusOutEvent(QFocusEvent* e) override
    {
        QSlider::focusOutEvent(e);
        update();
    }

private:
    // The common path of the user's moves. The record and the slider are updated before the parent
    // is told, so that it reads the new position if it asks; telling it comes last because the
    // control may be gone afterwards.
    void MoveTo(Trackbar* tb, int value, WORD code)
    {
        // The upper bound is raised to the minimum when the range is reversed, since std::clamp
        // needs ordered bounds: minimum 50 with maximum 20 gives 50.
        const int v = std::clamp(value, tb->minimum, std::max(tb->minimum, tb->maximum));
        tb->position = v;
        setValue(v);
        update();
        if (tb->dragging && (StyleOf(hwnd_) & TBS_TOOLTIPS)) {
            // The position above the thumb while it is dragged.
            const RECT thumb = ThumbRect(*tb, GeometryOf(*tb));
            QToolTip::showText(mapToGlobal(QPoint((thumb.left + thumb.right) / 2, thumb.top)), QString::number(v),
                               this);
        }
        Scrolled(hwnd_, tb, code);
    }

    // Fills the background, then asks the parent about the whole control and, if it wants, about
    // each part. The context and the image share the same pixels, so the parent's drawing and Qt's
    // end up in one picture.
    void Draw(Trackbar* tb, HDC mem, QImage& image)
    {
        const Geometry g = GeometryOf(*tb);
        RECT client{0, 0, width(), height()};
        const HWND parent = GetParent(hwnd_);
        if ((StyleOf(hwnd_) & TBS_TRANSPARENTBKGND) && parent)
            SendMessageW(parent, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(mem), PRF_CLIENT);
        else
            FillRect(mem, &client, GetSysColorBrush(COLOR_BTNFACE));
        if (!Alive(hwnd_, tb))
            return;
        UINT state = 0;
        if (hasFocus())
            state |= CDIS_FOCUS;
        if (!isEnabled())
            state |= CDIS_DISABLED;
        NMCUSTOMDRAW nm;
        nm.dwDrawStage = CDDS_PREPAINT;
        nm.hdc = mem;
        nm.rc = client;
        nm.uItemState = state;
        const LRESULT pre = SendNotify(hwnd_, &nm.hdr, NM_CUSTOMDRAW);
        if (!Alive(hwnd_, tb))
            return;
        // Back to front: the thumb comes last because it lies over the channel.
        const uintptr_t parts[3] = {TBCD_TICS, TBCD_CHANNEL, TBCD_THUMB};
        for (uintptr_t part : parts) {
            RECT rc = part == TBCD_THUMB ? ThumbRect(*tb, g) : part == TBCD_CHANNEL ? ChannelRect(*tb, g) : client;
            LRESULT answer = CDRF_DODEFAULT;
            if (pre & CDRF_NOTIFYITEMDRAW) {
                NMCUSTOMDRAW item;
                item.dwDrawStage = CDDS_ITEMPREPAINT;
                item.hdc = mem;
                item.rc = rc;
                item.dwItemSpec = part;
                item.uItemState = state;
                answer = SendNotify(hwnd_, &item.hdr, NM_CUSTOMDRAW);
                if (!Alive(hwnd_, tb))
                    return;
            }
            // Without CDRF_NOTIFYITEMDRAW the answer is still CDRF_DODEFAULT, so the control draws
            // each part itself.
            if (!(answer & CDRF_SKIPDEFAULT))
                DrawDefault(*tb, g, part, rc, state, image);
        }
    }

    // Qt's own look for a part the parent leaves to the control.
    void DrawDefault(const Trackbar& tb, const Geometry& g, uintptr_t part, const RECT& rc, UINT state, QImage& image)
    {
        // Lives for a single part, so this painter is closed again before the parent is asked
        // about the next one.
        QPainter p(&image);
        const QPalette pal = palette();
        if (part == TBCD_CHANNEL) {
            p.setPen(pal.color(QPalette::Dark));
            p.setBrush(pal.color(QPalette::Base));
            // A one-pixel outline from drawRect reaches a pixel past the given width and height;
            // taking one off keeps it inside the rectangle.
            p.drawRect(Q(rc).adjusted(0, 0, -1, -1));
        } else if (part == TBCD_THUMB) {
            p.setPen(pal.color(QPalette::Shadow));
            p.setBrush(pal.color(QPalette::Button));
            p.drawRect(Q(rc).adjusted(0, 0, -1, -1));
            if ((state & CDIS_FOCUS) && !tb.hideFocus) {
                p.setPen(QPen(pal.color(QPalette::Text), 1, Qt::DotLine));
                p.setBrush(Qt::NoBrush);
                p.drawRect(Q(rc).adjusted(-2, -2, 1, 1));
            }
        } else if (part == TBCD_TICS) {
            const DWORD style = StyleOf(hwnd_);
            if ((style & TBS_NOTICKS) || !(style & TBS_AUTOTICKS))
                return;
            p.setPen(pal.color(QPalette::WindowText));
            const int y = g.thumbHeight + 1;
            // Draws the two ends as well, unlike TicPos, which counts only the values between
            // them. The size test does not change during the loop: 0 to 9999 gets its ticks, 0 to
            // 10000 gets none.
            for (int v = tb.minimum; v <= tb.maximum && tb.maximum - tb.minimum < 10000; ++v) {
                const int x = XOf(tb, g, v);
                p.drawLine(x, y, x, y + 3);
            }
        }
    }

    HWND hwnd_;
};

LRESULT TrackbarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Trackbar* tb = Table().Find(hwnd);
    if (msg == WM_CREATE) {
        tb = Table().Add(hwnd);
        tb->hwnd = hwnd;
        // Without a host widget the record still answers messages, which is why the code below
        // tests tb->widget before using it.
        if (QWidget* host = WindowWidget(hwnd)) {
            auto* w = new SliderWidget(hwnd, host);
            tb->widget = w;
            w->setRange(tb->minimum, tb->maximum);
            w->setGeometry(host->rect());
            // Focus given to the window's widget goes on to the slider, which handles the keys.
            host->setFocusProxy(w);
            w->show();
            BridgeInput(hwnd, w);
        }
        return 0;
    }
    // From here on Alive is false for this control, and any pointer to its record is dangling.
    if (msg == WM_NCDESTROY) {
        Table().Remove(hwnd);
        return 0;
    }
    if (!tb)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    // Copies the record to the slider whatever the flag says; the flag only adds a repaint
    // request. The range goes first because QSlider cuts a value to the range it has.
    auto redraw = [tb](WPARAM flag) {
        if (tb->widget) {
            tb->widget->setRange(tb->minimum, std::max(tb->minimum, tb->maximum));
            tb->widget->setValue(tb->position);
            if (flag)
                tb->widget->update();
        }
    };
    switch (msg) {
    case WM_SIZE:
        if (tb->widget)
            tb->widget->setGeometry(0, 0, LOWORD(static_cast<uintptr_t>(lParam)),
                                    HIWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
        // Nothing moves here; the position changes in the slider's own event handlers.
        PassInputToQt();
        return 0;
    case WM_UPDATEUISTATE: {
        const WORD action = LOWORD(wParam);
        // The low word is the action and the high word the cues it concerns. An action other than
        // set or clear leaves the focus cue as it was.
        if (HIWORD(wParam) & UISF_HIDEFOCUS) {
            if (action == UIS_SET)
                tb->hideFocus = true;
            else if (action == UIS_CLEAR)
                tb->hideFocus = false;
        }
        if (tb->widget)
            tb->widget->update();
        return 0;
    }
    case TBM_GETPOS:
        return tb->position;
    case TBM_GETRANGEMIN:
        return tb->minimum;
    case TBM_GETRANGEMAX:
        return tb->maximum;
    case TBM_SETPOS:
        tb->position = std::clamp(static_cast<int>(lParam), tb->minimum, std::max(tb->minimum, tb->maximum));
        redraw(wParam);
        return 0;
    case TBM_SETRANGE:
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
        // The packed halves cannot carry a negative bound or one above 65535; the two single-bound
        // messages take a full int.
        if (msg == TBM_SETRANGE) {
            tb->minimum = LOWORD(static_cast<uintptr_t>(lParam));
            tb->maximum = HIWORD(static_cast<uintptr_t>(lParam));
        } else if (msg == TBM_SETRANGEMIN) {
            tb->minimum = static_cast<int>(lParam);
        } else {
            tb->maximum = static_cast<int>(lParam);
        }
        // Each range change resets the page, so a size of the caller's own has to be set after the
        // range. 0 to 100 gives 20, and 0 to 3 gives 0, raised to 1.
        tb->page = std::max(1, (tb->maximum - tb->minimum) / 5);
        tb->position = std::clamp(tb->position, tb->minimum, std::max(tb->minimum, tb->maximum));
        redraw(wParam);
        return 0;
    case TBM_GETTICPOS:
        return TicPos(hwnd, *tb, static_cast<int>(wParam));
    case TBM_GETNUMTICS:
        // The ends count too: 0 to 10 with automatic ticks gives 9 + 2 = 11, while a range of a
        // single value gives 2.
        return (StyleOf(hwnd) & TBS_NOTICKS)     ? 0
               : (StyleOf(hwnd) & TBS_AUTOTICKS) ? std::max(0, tb->maximum - tb->minimum - 1) + 2
                                                 : 2;
    case TBM_SETPAGESIZE: {
        const int old = tb->page;
        tb->page = static_cast<int>(lParam);
        return old;
    }
    case TBM_GETPAGESIZE:
        return tb->page;
    case TBM_SETLINESIZE: {
        const int old = tb->line;
        tb->line = static_cast<int>(lParam);
        return old;
    }
    case TBM_GETLINESIZE:
        return tb->line;
    case TBM_GETTHUMBRECT:
    case TBM_GETCHANNELRECT: {
        auto* out = reinterpret_cast<RECT*>(lParam);
        if (!out)
            return 0;
        const Geometry g = GeometryOf(*tb);
        *out = msg == TBM_GETTHUMBRECT ? ThumbRect(*tb, g) : ChannelRect(*tb, g);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

void RegisterTrackbarClass()
{
    static const char16_t kName[] = u"msctls_trackbar32";
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &TrackbarProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail

namespace kyt::win::test {

QWidget* TrackbarWidget(HWND hwnd)
{
    detail::Trackbar* tb = detail::Table().Find(hwnd);
    // Null both for a handle that is no trackbar and for a trackbar whose slider is gone.
    return tb ? tb->widget.data() : nullptr;
}

bool TrackbarHidesFocus(HWND hwnd)
{
    detail::Trackbar* tb = detail::Table().Find(hwnd);
    return tb && tb->hideFocus;
}

} // namespace kyt::win::test
