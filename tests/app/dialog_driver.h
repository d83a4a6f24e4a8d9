// Driving the application's dialogs from a test on the UI thread: steps queued
// to run inside the dialog loop the test is about to start, the top-level
// window of a title, clicks and keys that reach controls as real input, and
// the text a box holds.
#pragma once

#include "app/dialog_look.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "ui/textbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <functional>
#include <string>

namespace kyt_test {

// Runs fn once a loop runs on the UI thread (inside the dialog the test starts next).
inline void Soon(std::function<void()> fn)
{
    kyt::win::PostToUiThread(std::move(fn));
}

// The title a dialog gets from its title key and the product name.
inline QString TitleOf(const char* titleKey, size_t size)
{
    return QString::fromStdString(
        KytDialogLook_Format(KytDialogLook_Text(titleKey), KytDialogLook_Text("drex.productName"), size));
}

// The visible top-level widget with that title, or null.
inline QWidget* TopLevel(const QString& title)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title)
            return w;
    return nullptr;
}

// Polls (every 20 ms, at most about 60 s) for the top-level of that title and then runs fn with it, on the UI
// thread from inside whatever loop runs then; fn gets null when the window never came.
inline void WhenShown(const QString& title, std::function<void(QWidget*)> fn, int tries = 3000)
{
    Soon([title, fn, tries] {
        QWidget* w = TopLevel(title);
        if (w || tries <= 0) {
            fn(w);
            return;
        }
        QTimer::singleShot(20, [title, fn, tries] { WhenShown(title, fn, tries - 1); });
    });
}

// The index-th line editor under the widget, in creation order.
inline QLineEdit* LineIn(QWidget* top, int index = 0)
{
    if (!top)
        return nullptr;
    const auto lines = top->findChildren<QLineEdit*>();
    return index < lines.size() ? lines[index] : nullptr;
}

// A left click in the middle of a widget, delivered through its top-level QWindow.
inline void ClickWidget(QWidget* w)
{
    if (!w)
        return;
    const QPoint at = w->mapTo(w->window(), w->rect().center());
    QTest::mouseClick(w->window()->windowHandle(), Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
}

inline void Click(kyt::win::HWND control)
{
    ClickWidget(kyt::win::test::WidgetOf(control));
}

// The visible button under the widget that shows the text.
inline QAbstractButton* ButtonIn(QWidget* top, const char* text)
{
    if (!top)
        return nullptr;
    for (QAbstractButton* b : top->findChildren<QAbstractButton*>())
        if (b->isVisible() && b->text() == QString::fromUtf8(text))
            return b;
    return nullptr;
}

// The text a text box holds (empty when it cannot be read).
inline std::string TextOf(KytUiElement* box)
{
    char* text = nullptr;
    std::string out;
    if (static_cast<KytUiTextBox*>(box)->DupText(&text) >= 0 && text)
        out = text;
    std::free(text);
    return out;
}

} // namespace kyt_test
