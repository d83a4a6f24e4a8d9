/*
 * Turns the Qt events of a widget into Win32-style messages for the window handle it stands for.
 * NativeWindow::event looks up the handle's record, builds the message number, wParam and lParam
 * from the Qt event, and passes them to Dispatch. The helpers before it translate buttons,
 * modifiers, key codes and dragged files. While a paint is dispatched, two thread-local variables
 * tell the code running inside WM_PAINT which region and window are being painted. A widget whose
 * record is missing or being destroyed gets plain QWidget handling instead.
 */
#include "platform/ui/dialog.h"
#include "platform/ui/keys.h"
#include "platform/ui/seam_internal.h"

#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScreen>
#include <QStyleHints>
#include <QUrl>
#include <QWindow>
#include <QWheelEvent>

#include <cstdlib>

namespace kyt::win::detail {
namespace {

// Points into the QPaintEvent being handled, so nobody may keep it once WM_PAINT has returned.
// Null while no paint is dispatched on this thread.
thread_local const QRegion* t_paintRegion = nullptr;
thread_local HWND t_paintWindow = nullptr;


// The button message for a press (0), release (1) or double click (2).
UINT ButtonMessage(Qt::MouseButton button, int kind, WPARAM* xbutton)
{
    // kind indexes these tables directly, so a caller must keep it within 0 to 2.
    static constexpr UINT left[3] = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK};
    static constexpr UINT right[3] = {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK};
    static constexpr UINT middle[3] = {WM_MBUTTONDOWN, WM_MBUTTONUP, WM_MBUTTONDBLCLK};
    static constexpr UINT x[3] = {WM_XBUTTONDOWN, WM_XBUTTONUP, WM_XBUTTONDBLCLK};
    switch (button) {
    case Qt::LeftButton:
        return left[kind];
    case Qt::RightButton:
        return right[kind];
    case Qt::MiddleButton:
        return middle[kind];
    // Back and forward share the X button messages; only *xbutton tells them apart. The other
    // buttons leave it untouched, so the caller sets it to 0 first.
    case Qt::BackButton:
        *xbutton = 1;
        return x[kind];
    case Qt::ForwardButton:
        *xbutton = 2;
        return x[kind];
    // 0 means there is no message for the button, and the caller then leaves the event to QWidget.
    default:
        return 0;
    }
}

int DpiOf(const QWidget* w)
{
    return ScreenDpi(w->screen());
}

} // namespace

// Answers for the innermost paint on the calling thread, because NativeWindow::event saves and
// restores the pointer around each dispatch.
const QRegion* CurrentPaintRegion()
{
    return t_paintRegion;
}

HWND CurrentPaintWindow()
{
    return t_paintWindow;
}

// Builds the flag word that mouse messages carry in the low word of wParam. The left button held
// with Ctrl gives MK_LBUTTON | MK_CONTROL, which is 0x0001 | 0x0008 = 0x0009.
WPARAM MouseKeys(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods)
{
    WPARAM keys = 0;
    if (buttons & Qt::LeftButton)
        keys |= MK_LBUTTON;
    if (buttons & Qt::RightButton)
        keys |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton)
        keys |= MK_MBUTTON;
    if (buttons & Qt::BackButton)
        keys |= MK_XBUTTON1;
    if (buttons & Qt::ForwardButton)
        keys |= MK_XBUTTON2;
    if (mods & Qt::ShiftModifier)
        keys |= MK_SHIFT;
    if (mods & Qt::ControlModifier)
        keys |= MK_CONTROL;
    return keys;
}

UINT VirtualKeyFromQt(int key)
{
    return VirtualKeyFromQtKey(key);
}

} // namespace kyt::win::detail

namespace kyt::win {

// Letters, digits and function keys run in sequence in both numberings, so an offset from the
// first is enough: Key_F5 is 4 past Key_F1 and gives 0x74. Other keys go through the switch. 0
// means the key has no counterpart here; NativeWindow::event then sends no key message but still
// sends the typed characters.
UINT VirtualKeyFromQtKey(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return static_cast<UINT>('A' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return static_cast<UINT>('0' + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return static_cast<UINT>(0x70 + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Backspace:
        return 0x08;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as a key of its own, while Windows has one Tab key and leaves Shift to
    // the modifier state.
    case Qt::Key_Backtab:
        return 0x09;
    case Qt::Key_Return:
    // Key_Enter is the one on the keypad; Windows gives both keys the same code.
    case Qt::Key_Enter:
        return 0x0D;
    case Qt::Key_Shift:
        return 0x10;
    case Qt::Key_Control:
        return 0x11;
    case Qt::Key_Alt:
        return 0x12;
    case Qt::Key_Pause:
        return 0x13;
    case Qt::Key_CapsLock:
        return 0x14;
    case Qt::Key_Escape:
        return 0x1B;
    case Qt::Key_Space:
        return 0x20;
    case Qt::Key_PageUp:
        return 0x21;
    case Qt::Key_PageDown:
        return 0x22;
    case Qt::Key_End:
        return 0x23;
    case Qt::Key_Home:
        return 0x24;
    case Qt::Key_Left:
        return 0x25;
    case Qt::Key_Up:
        return 0x26;
    case Qt::Key_Right:
        return 0x27;
    case Qt::Key_Down:
        return 0x28;
    case Qt::Key_Print:
        return 0x2C;
    case Qt::Key_Insert:
        return 0x2D;
    case Qt::Key_Delete:
        return 0x2E;
    case Qt::Key_Meta:
        return 0x5B;
    case Qt::Key_Menu:
        return 0x5D;
    case Qt::Key_NumLock:
        return 0x90;
    case Qt::Key_ScrollLock:
        return 0x91;
    // The punctuation keys of the US layout (VK_OEM_*), shifted or not: accelerators such as Ctrl+, name them.
    case Qt::Key_Semicolon:
    case Qt::Key_Colon:
        return 0xBA;
    case Qt::Key_Equal:
    case Qt::Key_Plus:
        return 0xBB;
    case Qt::Key_Comma:
    case Qt::Key_Less:
        return 0xBC;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
        return 0xBD;
    case Qt::Key_Period:
    case Qt::Key_Greater:
        return 0xBE;
    case Qt::Key_Slash:
    case Qt::Key_Question:
        return 0xBF;
    case Qt::Key_QuoteLeft:
    case Qt::Key_AsciiTilde:
        return 0xC0;
    case Qt::Key_BracketLeft:
    case Qt::Key_BraceLeft:
        return 0xDB;
    case Qt::Key_Backslash:
    case Qt::Key_Bar:
        return 0xDC;
    case Qt::Key_BracketRight:
    case Qt::Key_BraceRight:
        return 0xDD;
    case Qt::Key_Apostrophe:
    case Qt::Key_QuoteDbl:
        return 0xDE;
    default:
        return 0;
    }
}

} // namespace kyt::win

namespace kyt::win::detail {

namespace {

// The local files a drag carries (other URLs are left out).
std::vector<std::u16string> LocalFiles(const QMimeData* mime)
{
    std::vector<std::u16string> files;
    // A drag without URLs yields an empty list, which the drag and drop handlers below take as a
    // refusal.
    if (!mime || !mime->hasUrls())
        return files;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            files.push_back(url.toLocalFile().toStdU16String());
    return files;
}

} // namespace

NativeWindow::NativeWindow(HWND hwnd, QWidget* parent) : QWidget(parent), hwnd_(hwnd)
{
    // Closing must not free the widget: its lifetime is tied to the window handle, and the window
    // procedure may refuse to close.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_NoSystemBackground, false);
    // Without tracking, Qt reports moves only while a button is held, and WM_MOUSEMOVE would be
    // missing for plain hovering.
    setMouseTracking(true);
}

// Dispatch runs the window procedure, which may destroy this window. Code that sends a second
// message for the same Qt event therefore asks IsLive(hwnd_) first.
bool NativeWindow::event(QEvent* e)
{
    RecordPtr rec = Lookup(hwnd_);
    if (!rec || rec->destroying)
        return QWidget::event(e);
    switch (e->type()) {
    case QEvent::Close:
        // The procedure decides; the default processing of SC_CLOSE sends WM_CLOSE.
        e->ignore();
        Dispatch(rec, WM_SYSCOMMAND, SC_CLOSE, 0);
        return true;
    case QEvent::Move:
    case QEvent::Resize:
        if (e->type() == QEvent::Resize)
            LayoutScrollBars(*rec);
        if (!(rec->style & WS_CHILD) && !IsOverlay(*rec) && isVisible() && !isMinimized()) {
            // The window manager may have framed the window (or taken its frame away) since it was placed.
            if (const QWindow* native = windowHandle(); native && native->isExposed() &&
                native->frameMargins() != rec->frame) {
                // The outer rectangle below is computed from rec->frame, so it would be wrong
                // while the recorded margins are out of date. The new margins are reported instead
                // and the geometry step is skipped for this event.
                OnFrameMargins(hwnd_, native->frameMargins());
                return QWidget::event(e);
            }
            // Qt's geometry leaves out the frame, while a Win32 window rectangle includes it. A
            // 400 x 300 client area at (108, 130) with margins of 8 left, 30 top, 8 right and 8
            // bottom gives the rectangle 100, 100, 516, 438.
            const QRect g = geometry();
            const QMargins& f = rec->frame;
            OnSystemGeometry(hwnd_, RECT{g.x() - f.left(), g.y() - f.top(), g.x() + g.width() + f.right(),
                                         g.y() + g.height() + f.bottom()});
        }
        return QWidget::event(e);
    case QEvent::Paint: {
        // The first paint after mapping comes once the window manager framed the window (a client that keeps its
        // place gets no move then); the frame is taken after the paint.
        if (!(rec->style & WS_CHILD) && windowHandle() && windowHandle()->frameMargins() != rec->frame) {
            // The call is queued so that it runs from the event loop after this paint. With this
            // widget as its context, Qt drops it if the widget is destroyed first. The window may
            // have been hidden in the meantime, so the lambda checks exposure and visibility again
            // and reads the margins afresh.
            const HWND hwnd = hwnd_;
            QMetaObject::invokeMethod(
                this,
                [this, hwnd] {
                    if (const QWindow* native = windowHandle(); native && native->isExposed() && isVisible())
                        OnFrameMargins(hwnd, native->frameMargins());
                },
                Qt::QueuedConnection);
        }
        // One paint can be dispatched inside another, so the outer values are put back afterwards.
        // Simply clearing them would leave the rest of the outer paint without its region.
        const QRegion* saved = t_paintRegion;
        const HWND savedWindow = t_paintWindow;
        t_paintRegion = &static_cast<QPaintEvent*>(e)->region();
        t_paintWindow = hwnd_;
        // Both paths send the same WM_PAINT with the region and window set above. The lambda
        // borrows rec by reference, so PaintLayered has to run it before returning.
        if (rec->exStyle & WS_EX_LAYERED)
            PaintLayered(*this, *rec, [&rec] { Dispatch(rec, WM_PAINT, 0, 0); });
        else
            Dispatch(rec, WM_PAINT, 0, 0);
        t_paintRegion = saved;
        t_paintWindow = savedWindow;
        return true;
    }
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease: {
        auto* me = static_cast<QMouseEvent*>(e);
        // The menu bar takes the top of the widget, and client coordinates start below it: with a
        // bar 20 high, a press at (50, 70) is reported as (50, 50).
        const QPoint p = me->position().toPoint() - QPoint(0, MenuBarHeight(hwnd_));
        // Qt follows the second press of a double click with a double-click
        // event (or, from some sources, sends that event alone): it is a press
        // only when no press of that button came first. Double clicks are told
        // apart below, as Windows does.
        if (e->type() == QEvent::MouseButtonDblClick && (pressed_ & me->button()))
            return true;
        // A double-click event that gets this far had no press before it and counts as one.
        // pressed_ is kept up to date here because the test above relies on it to recognise a
        // repeated press.
        int kind = e->type() == QEvent::MouseButtonRelease ? 1 : 0;
        if (kind == 1)
            pressed_ &= ~me->button();
        else
            pressed_ |= me->button();
        if (kind == 0) {
            const auto interval = static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
            // A second press counts when it has the same button, comes within the interval and
            // lies at most 4 away on each axis. With an interval of 400, presses at time 1000 on
            // (10, 10) and at 1300 on (13, 8) match: 300 later, 3 and 2 away.
            const bool doubleClick = me->button() == lastButton_ && me->timestamp() - lastPressTime_ <= interval &&
                                     std::abs(p.x() - lastPressPos_.x()) <= 4 &&
                                     std::abs(p.y() - lastPressPos_.y()) <= 4;
            // A class without CS_DBLCLKS gets a second ordinary press, which then becomes the
            // reference for the next one.
            if (doubleClick && (rec->cls->wc.style & CS_DBLCLKS)) {
                kind = 2;
                lastButton_ = Qt::NoButton; // a third press starts over
            } else {
                lastButton_ = me->button();
                lastPressTime_ = me->timestamp();
                lastPressPos_ = p;
            }
        }
        // Ends up in the high word of wParam, and stays 0 for buttons other than back and forward.
        WPARAM xbutton = 0;
        const UINT msg = ButtonMessage(me->button(), kind, &xbutton);
        if (!msg)
            return QWidget::event(e);
        Dispatch(rec, msg, MouseKeys(me->buttons(), me->modifiers()) | (xbutton << 16), MAKELPARAM(p.x(), p.y()));
        return true;
    }
    case QEvent::MouseMove: {
        auto* me = static_cast<QMouseEvent*>(e);
        const QPoint p = me->position().toPoint() - QPoint(0, MenuBarHeight(hwnd_));
        Dispatch(rec, WM_MOUSEMOVE, MouseKeys(me->buttons(), me->modifiers()), MAKELPARAM(p.x(), p.y()));
        return true;
    }
    case QEvent::Wheel: {
        auto* we = static_cast<QWheelEvent*>(e);
        // Qt counts 120 per wheel notch, the same as WHEEL_DELTA, so the value goes through
        // unscaled.
        const QPoint d = we->angleDelta();
        // Wheel messages carry screen coordinates, unlike the button and move messages, so no menu
        // bar offset is taken off.
        const QPoint g = we->globalPosition().toPoint();
        const WPARAM keys = MouseKeys(we->buttons(), we->modifiers());
        if (d.y() != 0)
            Dispatch(rec, WM_MOUSEWHEEL,
                     MAKEWPARAM(static_cast<WORD>(keys), static_cast<WORD>(static_cast<int16_t>(d.y()))),
                     MAKELPARAM(g.x(), g.y()));
        // The vertical message may have destroyed the window. The sign is turned because Qt and
        // Windows count horizontal scrolling in opposite directions. The cast through int16_t
        // keeps negative values intact in the high word: -120 becomes 0xFF88.
        if (d.x() != 0 && IsLive(hwnd_))
            Dispatch(rec, WM_MOUSEHWHEEL,
                     MAKEWPARAM(static_cast<WORD>(keys), static_cast<WORD>(static_cast<int16_t>(-d.x()))),
                     MAKELPARAM(g.x(), g.y()));
        return true;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* ke = static_cast<QKeyEvent*>(e);
        const bool press = e->type() == QEvent::KeyPress;
        const bool alt = (ke->modifiers() & Qt::AltModifier) != 0;
        const UINT vk = VirtualKeyFromQt(ke->key());
        // Repeat count 1, scan code, context (Alt), previous state, transition.
        LPARAM l = 1 | (static_cast<LPARAM>(ke->nativeScanCode() & 0xFF) << 16);
        if (alt)
            l |= LPARAM(1) << 29;
        // A repeated press sets bit 30 alone, a release sets bits 30 and 31. Releasing scan code
        // 0x1E without Alt gives 0xC01E0001.
        if (!press || ke->isAutoRepeat())
            l |= LPARAM(1) << 30;
        if (!press)
            l |= LPARAM(1) << 31;
        // A reference to shared state, set to this event's modifiers while its messages are
        // handled: Shift is 1, Ctrl 2 and Alt 4, so Ctrl+Shift is 3.
        int& mods = KeyModifierBits();
        const int savedMods = mods;
        mods = ((ke->modifiers() & Qt::ShiftModifier) ? 1 : 0) | ((ke->modifiers() & Qt::ControlModifier) ? 2 : 0) |
               (alt ? 4 : 0);
        // Restores the bits on each way out, including the early return when FilterKey takes the
        // key. Putting back the old value rather than 0 keeps an outer key event right if this one
        // is nested in it.
        struct Restore {
            int& bits;
            int saved;
            ~Restore() { bits = saved; }
        } restore{mods, savedMods};
        // Dialog keys and accelerators of the running loop come first, as in
        // a Win32 loop before TranslateMessage / DispatchMessage.
        if (press && vk && FilterKey(MSG{hwnd_, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, l}))
            return true;
        // A key without a virtual key code skips this message, but its text is still sent below.
        if (vk)
            Dispatch(rec, press ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP), vk, l);
        if (press) {
            // Does the work of TranslateMessage: the characters follow the key-down message at
            // once. A character outside the basic plane arrives as two messages, one for each
            // surrogate. A key that FilterKey took never gets here, so it types nothing.
            for (QChar c : ke->text()) {
                // The key-down message or an earlier character may have destroyed the window.
                if (!IsLive(hwnd_))
                    break;
                if (c.unicode() != 0)
                    Dispatch(rec, alt ? WM_SYSCHAR : WM_CHAR, c.unicode(), l);
            }
        }
        return true;
    }
    case QEvent::FocusIn:
        // wParam is 0, so the procedure is not told which window had the focus before.
        Dispatch(rec, WM_SETFOCUS, 0, 0);
        return QWidget::event(e);
    case QEvent::FocusOut:
        Dispatch(rec, WM_KILLFOCUS, 0, 0);
        return QWidget::event(e);
    case QEvent::WindowActivate:
        Dispatch(rec, WM_ACTIVATE, WA_ACTIVE, 0);
        return QWidget::event(e);
    case QEvent::WindowDeactivate:
        Dispatch(rec, WM_ACTIVATE, WA_INACTIVE, 0);
        return QWidget::event(e);
    case QEvent::ContextMenu: {
        // A mouse context menu comes from the default processing of
        // WM_RBUTTONUP, after the release as on Windows; the keyboard's has -1.
        auto* ce = static_cast<QContextMenuEvent*>(e);
        // Mouse requests are swallowed here, or the window would be asked for its menu twice.
        if (ce->reason() == QContextMenuEvent::Keyboard)
            Dispatch(rec, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd_), -1);
        return true;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // Both drag event classes derive from QDropEvent, so one cast serves. Qt delivers the drop
        // only if the drag was accepted here.
        auto* de = static_cast<QDropEvent*>(e);
        if (acceptDrops() && !LocalFiles(de->mimeData()).empty())
            de->acceptProposedAction();
        else
            de->ignore();
        return true;
    }
    case QEvent::Drop: {
        auto* de = static_cast<QDropEvent*>(e);
        std::vector<std::u16string> files = acceptDrops() ? LocalFiles(de->mimeData()) : std::vector<std::u16string>{};
        if (files.empty()) {
            de->ignore();
            return true;
        }
        const QPoint p = de->position().toPoint() - QPoint(0, MenuBarHeight(hwnd_));
        HDROP drop = NewDrop(std::move(files), POINT{p.x(), p.y()});
        // Once posted, the drop handle belongs to whoever handles WM_DROPFILES, who ends it with
        // DragFinish. If the post fails nobody will receive it, so it is released here.
        if (drop && !PostMessageW(hwnd_, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0))
            DragFinish(drop);
        if (drop)
            de->acceptProposedAction();
        else
            de->ignore();
        return true;
    }
    // Qt sends this when the widget comes to another screen, whose DPI may differ.
    case QEvent::ScreenChangeInternal:
        if (!(rec->style & WS_CHILD))
            OnScreenDpi(hwnd_, DpiOf(this));
        return QWidget::event(e);
    default:
        return QWidget::event(e);
    }
}

} // namespace kyt::win::detail
