// A top-level test window for the controls' tests, and mouse input that
// reaches a control the way real input does (through the top-level QWindow).
#pragma once

#include "platform/ui/dialog.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "ui/layout.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <string>

namespace kyt_test {

inline void PumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    kyt::win::test::Flush();
}

// A visible top-level window of client w x h with a vertical layout as root.
struct ControlWindow {
    KytUiWindow* window = new KytUiWindow();
    KytUiVLayout* root = nullptr;

    explicit ControlWindow(const char* className, int w = 320, int h = 200)
    {
        window->SetWindowClassName(className);
        window->SetTitle(className);
        window->SetClientSize(w, h);
        if (window->Create() == 1)
            root = new KytUiVLayout(window);
    }
    ~ControlWindow()
    {
        delete window;
        kyt::win::test::Flush();
    }
    kyt::win::HWND hwnd() const { return window->GetHandle(); }
    void Layout()
    {
        window->Refresh();
        PumpEvents();
    }
};

// The point of a control's client area in its top-level QWindow.
inline QPoint InWindow(kyt::win::HWND control, QPoint p)
{
    QWidget* w = kyt::win::test::WidgetOf(control);
    return w ? w->mapTo(w->window(), p) : p;
}

inline QWindow* TopOf(kyt::win::HWND control)
{
    QWidget* w = kyt::win::test::WidgetOf(control);
    return w ? w->window()->windowHandle() : nullptr;
}

inline void ClickAt(kyt::win::HWND control, QPoint p = QPoint(4, 4))
{
    QTest::mouseClick(TopOf(control), Qt::LeftButton, {}, InWindow(control, p));
    PumpEvents();
}

inline void PressAt(kyt::win::HWND control, QPoint p = QPoint(4, 4))
{
    QTest::mousePress(TopOf(control), Qt::LeftButton, {}, InWindow(control, p));
    PumpEvents();
}

inline void ReleaseAt(kyt::win::HWND control, QPoint p)
{
    QTest::mouseRelease(TopOf(control), Qt::LeftButton, {}, InWindow(control, p));
    PumpEvents();
}

inline void MoveTo(kyt::win::HWND control, QPoint p)
{
    QTest::mouseMove(TopOf(control), InWindow(control, p));
    PumpEvents();
}

// An event handler that counts its calls (user value: an int).
inline int CountCall(KytUiElement*, void* user, intptr_t)
{
    ++*static_cast<int*>(user);
    return 1;
}

} // namespace kyt_test
