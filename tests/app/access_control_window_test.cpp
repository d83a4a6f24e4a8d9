// The sharer's access-control prompt: its layout and texts, which ways of ending it grant (only Accept), the
// countdown in its title, and the prompts of the channel layer (a prompt thread per request, the answer sent back
// through the local channel) shown on the UI thread, including a session that ends and an application that closes
// while one is up.
#include "app/access_control_window.h"

#include "channel/access.h"
#include "channel/companions.h"
#include "channel/host_companion.h"
#include "channel/local.h"
#include "channel/manager.h"
#include "app_fixture.h"
#include "dialog_driver.h"
#include "platform/ui/window.h"
#include "session/access_control.h"
#include "ui/element.h"
#include "ui/utilities.h"
#include "utils/i18n.h"
#include "utils/platform.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace kyt::win;

namespace {

// The translations of the process for the texts the window shows.
using Texts = kyt_test::EnglishTexts;

// Runs the window with `act` queued to run inside its loop once it is built.
int RunWith(KytAccessControlWindow* w, std::function<void(const KytAccessControlView&)> act)
{
    auto* action = new std::function<void(const KytAccessControlView&)>(std::move(act));
    KytAccessControlWindow_SetTestHook(
        [](void* user, const KytAccessControlView* view) {
            auto* fn = static_cast<std::function<void(const KytAccessControlView&)>*>(user);
            const KytAccessControlView v = *view;
            kyt_test::Soon([fn, v] { (*fn)(v); });
        },
        action);
    const int rc = KytAccessControlWindow_Run(w);
    KytAccessControlWindow_SetTestHook(nullptr, nullptr);
    test::Flush();
    delete action;
    return rc;
}

std::string TextOf(HWND hwnd)
{
    char text[600] = {};
    GetWindowTextX(hwnd, text, sizeof(text));
    return text;
}

void Key(HWND hwnd, int key)
{
    QWidget* top = test::WidgetOf(hwnd);
    ASSERT_NE(top, nullptr);
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : top;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

TEST(AccessControlWindow, ShowsTheRequestUnderItsCountdownTitle)
{
    Texts texts;
    KytAccessControlWindow* w = KytAccessControlWindow_New(nullptr, KYT_ACCESS_CONTROL_INTERACT, 30);
    ASSERT_NE(w, nullptr);
    std::string title, label, accept, deny;
    RECT client{};
    const int rc = RunWith(w, [&](const KytAccessControlView& v) {
        title = TextOf(v.window);
        label = v.label->GetText();
        accept = v.accept->GetText();
        deny = v.deny->GetText();
        GetClientRect(v.window, &client);
        kyt_test::Click(v.deny->GetHandle());
    });
    KytAccessControlWindow_Free(w);
    EXPECT_EQ(rc, KYT_ACCESS_ANSWER_DENIED);
    EXPECT_EQ(title, "Drex Kyt Access Request (30)");
    EXPECT_EQ(label, "The viewer asks for access: Keyboard and mouse");
    EXPECT_EQ(accept, "Accept");
    EXPECT_EQ(deny, "Deny");
    EXPECT_EQ(client.right - client.left, 360);
    EXPECT_EQ(client.bottom - client.top, 132);
}

// Accept alone grants. The window manager's close (or any WM_CLOSE) would end a dialog without a close handler
// with 0, the answer of Accept: here it denies.
TEST(AccessControlWindow, OnlyAcceptGrants)
{
    Texts texts;
    struct Case {
        const char* how;
        std::function<void(const KytAccessControlView&)> act;
        int answer;
    };
    const Case cases[] = {
        {"Accept clicked", [](const KytAccessControlView& v) { kyt_test::Click(v.accept->GetHandle()); },
         KYT_ACCESS_ANSWER_ACCEPTED},
        {"Enter (the default button)", [](const KytAccessControlView& v) { Key(v.window, Qt::Key_Return); },
         KYT_ACCESS_ANSWER_ACCEPTED},
        {"Deny clicked", [](const KytAccessControlView& v) { kyt_test::Click(v.deny->GetHandle()); },
         KYT_ACCESS_ANSWER_DENIED},
        {"Escape", [](const KytAccessControlView& v) { Key(v.window, Qt::Key_Escape); }, KYT_ACCESS_ANSWER_DENIED},
        {"closed by the window manager",
         [](const KytAccessControlView& v) { test::WidgetOf(v.window)->window()->close(); }, KYT_ACCESS_ANSWER_DENIED},
        {"WM_CLOSE sent", [](const KytAccessControlView& v) { SendMessageW(v.window, WM_CLOSE, 0, 0); },
         KYT_ACCESS_ANSWER_DENIED},
        // A close queued for a dialog ends its loop without an answer, which the prompt reports as denied.
        {"WM_CLOSE posted", [](const KytAccessControlView& v) { PostMessageW(v.window, WM_CLOSE, 0, 0); }, -1},
        {"closed by its prompt",
         [](const KytAccessControlView& v) { PostMessageW(v.window, KYT_ACCESS_WINDOW_WM_CANCEL, 0, 0); },
         KYT_ACCESS_ANSWER_DENIED},
    };
    for (const Case& c : cases) {
        KytAccessControlWindow* w = KytAccessControlWindow_New(nullptr, KYT_ACCESS_CONTROL_CLIPBOARD, 30);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(RunWith(w, c.act), c.answer) << c.how;
        EXPECT_EQ(KytAccessControlWindow_GetHandle(w), nullptr) << c.how;
        KytAccessControlWindow_Free(w);
    }
}

// Records every title the window gets.
class TitleLog : public QObject {
public:
    std::vector<std::string> titles;
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::WindowTitleChange)
            titles.push_back(static_cast<QWidget*>(object)->windowTitle().toStdString());
        return false;
    }
};

// A time-out below 10 s counts down from 10; the tick that reaches 0 still shows "(0)" and ends the window as
// timed out. The tick is shortened for the test: what counts is the sequence.
TEST(AccessControlWindow, CountsDownInItsTitleAndTimesOutAtZero)
{
    Texts texts;
    KytAccessControlWindow_SetTickPeriod(10);
    TitleLog log;
    std::string first;
    KytAccessControlWindow* w = KytAccessControlWindow_New(nullptr, KYT_ACCESS_CONTROL_FILE_TRANSFER, 3);
    ASSERT_NE(w, nullptr);
    const int rc = RunWith(w, [&](const KytAccessControlView& v) {
        first = TextOf(v.window);
        test::WidgetOf(v.window)->window()->installEventFilter(&log);
    });
    KytAccessControlWindow_Free(w);
    KytAccessControlWindow_SetTickPeriod(0);
    EXPECT_EQ(rc, KYT_ACCESS_ANSWER_TIMED_OUT);
    EXPECT_EQ(first, "Drex Kyt Access Request (10)");
    std::vector<std::string> expected;
    for (int s = 9; s >= 0; --s)
        expected.push_back("Drex Kyt Access Request (" + std::to_string(s) + ")");
    EXPECT_EQ(log.titles, expected);
}

// A language's title is text, never a format of its own (only its "%s" takes the product name), and the title
// with its countdown stays within 511 bytes.
TEST(AccessControlWindow, ALanguagesTitleIsTextAndKeepsToItsSize)
{
    Texts texts;
    EXPECT_EQ(KytAccessControlWindow_Title(65535), "Drex Kyt Access Request (65535)");
    ASSERT_GT(KytI18n_InsertLanguage(texts.i18n, "odd", R"({"wndAccessCtrl": {"title": "%d %n %s %s"}})"), 0);
    EXPECT_EQ(KytAccessControlWindow_Title(7), "%d %n Drex Kyt %s (7)");
    const std::string json = R"({"wndAccessCtrl": {"title": ")" + std::string(600, 'x') + R"(%s"}})";
    ASSERT_GT(KytI18n_InsertLanguage(texts.i18n, "long", json.c_str()), 0);
    const std::string cut = KytAccessControlWindow_Title(30);
    EXPECT_EQ(cut.size(), 511u);
    EXPECT_EQ(cut, std::string(511, 'x'));
}

} // namespace
