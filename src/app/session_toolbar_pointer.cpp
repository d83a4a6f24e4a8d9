/*
 * Serves pointer tracking and mouse capture on top of Qt widgets. An event filter on the widget
 * turns a Leave event into WM_MOUSELEAVE once it has been armed, and one process-wide handle
 * records the capture holder. Taking and releasing the capture both read that handle through
 * GetCapture, which drops it when its window is gone.
 */
#include "app/session_toolbar_pointer.h"

#include "platform/ui/test_hooks.h"
#include "platform/ui/window.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace kyt::pointer {
namespace {

// Lives as a child of the window's widget and goes with it.
class LeaveFilter : public QObject {
public:
    LeaveFilter(QWidget* widget, HWND hwnd) : QObject(widget), hwnd_(hwnd) { widget->installEventFilter(this); }
    void Arm() { armed_ = true; }
    HWND Handle() const { return hwnd_; }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Leave && armed_) {
            // Disarmed before the send, so a handler that calls TrackMouseLeave again keeps its
            // new request.
            armed_ = false;
            SendMessageW(hwnd_, WM_MOUSELEAVE, 0, 0);
        }
        return false;
    }

private:
    HWND hwnd_;
    bool armed_ = false;
};

HWND g_capture = nullptr;

} // namespace

BOOL TrackMouseLeave(HWND hwnd)
{
    QWidget* widget = kyt::win::test::WidgetOf(hwnd);
    if (!widget)
        return FALSE;
    LeaveFilter* filter = widget->findChild<LeaveFilter*>(QString(), Qt::FindDirectChildrenOnly);
    if (!filter)
        filter = new LeaveFilter(widget, hwnd);
    filter->Arm();
    return TRUE;
}

HWND SetCapture(HWND hwnd)
{
    const HWND previous = GetCapture();
    QWidget* widget = kyt::win::test::WidgetOf(hwnd);
    if (!widget)
        return previous;
    if (previous && previous != hwnd)
        ReleaseCapture();
    widget->grabMouse();
    g_capture = hwnd;
    return previous;
}

BOOL ReleaseCapture()
{
    const HWND holder = GetCapture();
    if (!holder)
        return FALSE;
    if (QWidget* widget = kyt::win::test::WidgetOf(holder))
        widget->releaseMouse();
    // Cleared before the send, so a WM_CAPTURECHANGED handler that calls GetCapture or SetCapture
    // finds the capture free.
    g_capture = nullptr;
    SendMessageW(holder, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture()
{
    if (g_capture && !IsWindow(g_capture))
        g_capture = nullptr;
    return g_capture;
}

} // namespace kyt::pointer
