// A shown top-level window with a vertical layout as root, for the control
// tests, and small drivers of Qt input on a control's widgets.
#pragma once

#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "ui/fontcache.h"
#include "ui/layout.h"
#include "ui/window.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

namespace kyt::test_controls {

// Runs the messages already queued.
inline void Pump()
{
    kyt::win::PostToUiThread([] { kyt::win::PostQuitMessage(0); });
    kyt::win::RunMessageLoop();
}

struct ControlWindow {
    KytUiWindow* window = new KytUiWindow();
    KytUiVLayout* root = nullptr;

    explicit ControlWindow(const char* name, int w = 300, int h = 200)
    {
        FontCache_Init();
        window->SetWindowClassName(name);
        window->SetTitle(name);
        window->SetClientSize(w, h);
        EXPECT_EQ(window->Create(), 1);
        root = new KytUiVLayout(window);
    }
    ~ControlWindow()
    {
        delete window;
        kyt::win::test::Flush();
    }
    kyt::win::HWND hwnd() const { return window->GetHandle(); }
    // Lays the tree out, shows the window and makes it the active one.
    void Show()
    {
        window->UpdateLayout(1);
        kyt::win::ShowWindow(hwnd(), kyt::win::SW_SHOW);
        if (QWidget* w = kyt::win::test::WidgetOf(hwnd())) {
            QApplication::setActiveWindow(w);
        }
        Pump();
    }
};

// A mouse event sent to the widget as the window system would (pos in its coordinates).
inline void SendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

} // namespace kyt::test_controls
