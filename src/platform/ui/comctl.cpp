/*
 * Hands the Qt input of a control's hosted widget to the control's window as messages, and manages
 * the mouse capture. BridgeInput puts an event filter on the widget; the filter turns each button
 * or key event into a message and dispatches it through the window's procedure chain. Qt gets the
 * event only when the chain ends in PassInputToQt, which raises a flag that DispatchInput reads
 * back. A captured mouse bypasses that test: its events go to the capturing window and stop there.
 * Class registration and WM_NOTIFY sending for the controls sit alongside.
 */
#include "platform/ui/comctl_internal.h"

#include "platform/ui/dialog.h"

#include <QAbstractScrollArea>
#include <QKeyEvent>
#include <QMouseEvent>

namespace kyt::win::detail {
namespace {

// Raised by PassInputToQt during a dispatch and read by DispatchInput right after it; it carries
// no meaning between dispatches.
thread_local bool t_passed = false;
// May still name a destroyed window, so users look it up or test IsLive before relying on it.
HWND g_capture = nullptr; // UI thread

// The message of a mouse event, 0 for buttons the controls do not report.
UINT MouseMessage(QEvent::Type type, Qt::MouseButton button)
{
    if (type == QEvent::MouseMove)
        return WM_MOUSEMOVE;
    const int kind = type == QEvent::MouseButtonPress ? 0 : type == QEvent::MouseButtonRelease ? 1 : 2;
    static constexpr UINT left[3] = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK};
    static constexpr UINT right[3] = {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK};
    static constexpr UINT middle[3] = {WM_MBUTTONDOWN, WM_MBUTTONUP, WM_MBUTTONDBLCLK};
    switch (button) {
    case Qt::LeftButton:
        return left[kind];
    case Qt::RightButton:
        return right[kind];
    case Qt::MiddleButton:
        return middle[kind];
    default:
        return 0;
    }
}

// Dispatches msg to rec and answers whether the chain reached the class
// procedure's default processing.
bool DispatchInput(const RecordPtr& rec, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // A procedure can cause another bridged dispatch while this one runs. Saving and restoring the
    // flag keeps the inner result from being taken for the outer one.
    const bool saved = t_passed;
    t_passed = false;
    Dispatch(rec, msg, wParam, lParam);
    const bool passed = t_passed;
    t_passed = saved;
    return passed;
}

class InputBridge : public QObject {
public:
    InputBridge(HWND hwnd, QObject* owner) : QObject(owner), hwnd_(hwnd) {}

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            return Mouse(static_cast<QWidget*>(watched), static_cast<QMouseEvent*>(e));
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return Key(static_cast<QKeyEvent*>(e));
        default:
            return false;
        }
    }

private:
    bool Mouse(QWidget* from, QMouseEvent* me)
    {
        const QPoint global = from->mapToGlobal(me->position().toPoint());
        const WPARAM keys = detail::MouseKeys(me->buttons(), me->modifiers());
        // With another window holding the capture the event is consumed whatever that window's
        // procedure does, so Qt's own handling is skipped. If that window or its widget is gone,
        // the event takes the ordinary path below.
        if (g_capture && g_capture != hwnd_) {
            RecordPtr cap = Lookup(g_capture);
            if (cap && cap->widget) {
                const UINT msg = MouseMessage(me->type(), me->button());
                if (!msg)
                    return true;
                // The pointer may lie left of or above the capturing window, so coordinates can be
                // negative. MAKELPARAM keeps 16 bits of each (-5 becomes 0xFFFB), and a receiver
                // must read them back as signed.
                const QPoint p = cap->widget->mapFromGlobal(global);
                Dispatch(cap, msg, keys, MAKELPARAM(p.x(), p.y()));
                return true;
            }
        }
        // Without a foreign capture, moves go straight to Qt and the chain does not see them.
        if (me->type() == QEvent::MouseMove)
            return false;
        RecordPtr rec = Lookup(hwnd_);
        const UINT msg = MouseMessage(me->type(), me->button());
        if (!rec || !rec->widget || !msg)
            return false;
        const QPoint p = rec->widget->mapFromGlobal(global);
        const bool passed = DispatchInput(rec, msg, keys, MAKELPARAM(p.x(), p.y()));
        // Returning true stops the event. A window destroyed during the dispatch counts as having
        // consumed it, even if the chain passed it on.
        return !IsLive(hwnd_) || !passed;
    }

    bool Key(QKeyEvent* ke)
    {
        const UINT vk = VirtualKeyFromQt(ke->key());
        RecordPtr rec = Lookup(hwnd_);
        if (!vk || !rec)
            return false;
        const bool press = ke->type() == QEvent::KeyPress;
        // Builds the Win32 key lParam: repeat count 1, scan code in bits 16 to 23, bit 30 for a
        // key that was already down, bit 31 for a release. Scan code 0x1E gives 0x001E0001 on the
        // first press and 0xC01E0001 on release.
        LPARAM l = 1 | (static_cast<LPARAM>(ke->nativeScanCode() & 0xFF) << 16);
        if (!press || ke->isAutoRepeat())
            l |= LPARAM(1) << 30;
        if (!press)
            l |= LPARAM(1) << 31;
        // The shared modifier bits follow this event while its message is handled (Shift 1, Ctrl
        // 2, Alt 4, so Ctrl+Shift is 3), then go back to the saved value.
        int& mods = KeyModifierBits();
        const int savedMods = mods;
        mods = ((ke->modifiers() & Qt::ShiftModifier) ? 1 : 0) | ((ke->modifiers() & Qt::ControlModifier) ? 2 : 0) |
               ((ke->modifiers() & Qt::AltModifier) ? 4 : 0);
        bool consumed = false;
        // Only presses are offered to the dialog filter; one it takes produces no WM_KEYDOWN.
        if (press && FilterKey(MSG{hwnd_, WM_KEYDOWN, vk, l}))
            consumed = true;
        else
            consumed = !DispatchInput(rec, press ? WM_KEYDOWN : WM_KEYUP, vk, l) || !IsLive(hwnd_);
        mods = savedMods;
        return consumed;
    }

    HWND hwnd_;
};

} // namespace

void PassInputToQt()
{
    t_passed = true;
}

void BridgeInput(HWND hwnd, QWidget* widget)
{
    if (!widget)
        return;
    auto* bridge = new InputBridge(hwnd, widget);
    widget->installEventFilter(bridge);
    // A scroll area gets its mouse events on the viewport. One bridge can serve both widgets
    // because positions are mapped through global coordinates.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
        area->viewport()->installEventFilter(bridge);
}

LRESULT SendNotify(HWND hwnd, NMHDR* header, UINT code)
{
    // The header is filled in even when there is no parent to send it to; the answer is then 0.
    header->hwndFrom = hwnd;
    header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
    header->code = code;
    const HWND parent = GetParent(hwnd);
    if (!parent)
        return 0;
    return SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

QWidget* WindowWidget(HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    return rec ? rec->widget.data() : nullptr;
}

} // namespace kyt::win::detail

namespace kyt::win {

using namespace detail;

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc)
{
    if (!icc || icc->dwSize != sizeof(INITCOMMONCONTROLSEX))
        return FALSE;
    auto known = [](const char16_t* name) {
        WNDCLASSEXW wc;
        return GetClassInfoExW(nullptr, reinterpret_cast<const WCHAR*>(name), &wc) != FALSE;
    };
    if ((icc->dwICC & ICC_PROGRESS_CLASS) && !known(u"msctls_progress32"))
        RegisterProgressClass();
    if ((icc->dwICC & ICC_LISTVIEW_CLASSES) && !known(u"SysListView32"))
        RegisterListViewClass();
    if ((icc->dwICC & ICC_TREEVIEW_CLASSES) && !known(u"SysTreeView32"))
        RegisterTreeViewClass();
    if ((icc->dwICC & ICC_BAR_CLASSES) && !known(u"msctls_trackbar32"))
        RegisterTrackbarClass();
    return TRUE;
}

HWND SetCapture(HWND hwnd)
{
    const HWND previous = g_capture;
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return previous;
    // Set before WM_CAPTURECHANGED goes out, so the window losing the capture already sees the new
    // holder. A handle that fails the lookup above leaves the capture unchanged.
    g_capture = hwnd;
    if (rec->widget && rec->widget->isVisible())
        rec->widget->grabMouse();
    if (previous && previous != hwnd && IsLive(previous))
        SendMessageW(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
    return previous;
}

BOOL ReleaseCapture()
{
    const HWND previous = g_capture;
    // Cleared before the message is sent: a handler that calls ReleaseCapture again finds nothing
    // to release, which prevents endless recursion.
    g_capture = nullptr;
    if (previous) {
        if (RecordPtr rec = Lookup(previous)) {
            if (rec->widget && QWidget::mouseGrabber() == rec->widget.data())
                rec->widget->releaseMouse();
            SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
        }
    }
    return TRUE;
}

HWND GetCapture()
{
    if (g_capture && !IsLive(g_capture))
        g_capture = nullptr;
    return g_capture;
}

HWND GetDesktopWindow()
{
    return reinterpret_cast<HWND>(static_cast<intptr_t>(-5));
}

} // namespace kyt::win
