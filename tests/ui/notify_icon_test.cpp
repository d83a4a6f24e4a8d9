// The seam's notification area: no icon where the desktop has no notification area; an icon of (window, id) with
// its tip and callback message; balloons, a callback message that a balloon changes for good; the events of a
// right click, a double click and a balloon click posted to the owner in the layout of the record's version; the
// icon gone with NIM_DELETE, also after its owner.
#include "ui_fixture.h"

#include "platform/ui/notify_icon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::Delivered;
using kyt_test::Recorder;

namespace {

constexpr UINT kMessage = 37768;

struct Host {
    explicit Host(test::TrayHost host) { test::SetTrayHost(host); }
    ~Host() { test::SetTrayHost(test::TrayHost::System); }
};

template <size_t N> void Put(WCHAR (&field)[N], const char16_t* text)
{
    size_t i = 0;
    for (; text[i] && i + 1 < N; ++i)
        field[i] = text[i];
    field[i] = 0;
}

NOTIFYICONDATAW Record(HWND owner)
{
    NOTIFYICONDATAW d;
    d.hWnd = owner;
    d.uID = 1;
    d.uFlags = NIF_MESSAGE | NIF_TIP;
    d.uCallbackMessage = kMessage;
    Put(d.szTip, u"Drex Kyt");
    return d;
}

// The icon events the owner got since the last call: message, event (low word of lParam), id (high word).
std::vector<std::vector<uint32_t>> Events(Recorder& r)
{
    std::vector<std::vector<uint32_t>> out;
    for (const Delivered& d : r.Take())
        if (d.msg >= kMessage && d.msg < kMessage + 600)
            out.push_back({d.msg, LOWORD(d.lParam), HIWORD(d.lParam)});
    return out;
}

TEST(NotifyIcon, NoNotificationAreaNoIcon)
{
    Recorder r;
    const HWND owner = r.Create("owner", WS_CAPTION);
    Host none(test::TrayHost::Absent);
    NOTIFYICONDATAW d = Record(owner);
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &d));
    test::TrayIconState state;
    EXPECT_FALSE(test::GetTrayIcon(owner, 1, &state));
    EXPECT_FALSE(test::SendTrayEvent(owner, 1, test::TrayEvent::ContextMenu));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, nullptr));
    DestroyWindow(owner);
}

TEST(NotifyIcon, AnIconItsBalloonsAndItsEvents)
{
    Recorder r;
    const HWND owner = r.Create("owner", WS_CAPTION);
    Host present(test::TrayHost::Present);
    NOTIFYICONDATAW d = Record(owner);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &d)) << "one icon per window and id";
    test::TrayIconState state;
    ASSERT_TRUE(test::GetTrayIcon(owner, 1, &state));
    EXPECT_EQ(state.tip, u"Drex Kyt");
    EXPECT_EQ(state.callbackMessage, kMessage);
    // The rich tooltip beside the tip.
    const char16_t rich[] = u"Host: box\r\nReady";
    EXPECT_TRUE(Shell_NotifyIconSetToolTip(owner, 1, reinterpret_cast<const WCHAR*>(rich)));
    ASSERT_TRUE(test::GetTrayIcon(owner, 1, &state));
    EXPECT_EQ(state.toolTip, rich);
    EXPECT_FALSE(Shell_NotifyIconSetToolTip(owner, 2, nullptr));

    // Before version 4 the id is in wParam and the event is lParam; from version 4 lParam holds both.
    r.Take();
    ASSERT_TRUE(test::SendTrayEvent(owner, 1, test::TrayEvent::ContextMenu));
    kyt_test::Pump();
    auto before = r.Take();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].wParam, 1u);
    EXPECT_EQ(before[0].lParam, static_cast<LPARAM>(WM_CONTEXTMENU));
    NOTIFYICONDATAW version = d;
    version.uVersion = NOTIFYICON_VERSION_4;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_SETVERSION, &version));
    version.uVersion = 9;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_SETVERSION, &version));

    // A balloon without a message keeps the icon's; one with a message changes it for good.
    NOTIFYICONDATAW balloon = d;
    balloon.uFlags = NIF_INFO;
    Put(balloon.szInfoTitle, u"Sharing started");
    Put(balloon.szInfo, u"A remote user has connected.");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &balloon));
    NOTIFYICONDATAW config = d;
    config.uFlags = NIF_INFO | NIF_MESSAGE;
    config.uCallbackMessage = 38270;
    config.dwInfoFlags = NIIF_INFO;
    Put(config.szInfoTitle, u"Configuration updated");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &config));
    ASSERT_TRUE(test::GetTrayIcon(owner, 1, &state));
    ASSERT_EQ(state.balloons.size(), 2u);
    EXPECT_EQ(state.balloons[0].title, u"Sharing started");
    EXPECT_EQ(state.balloons[0].text, u"A remote user has connected.");
    EXPECT_EQ(state.balloons[1].flags, NIIF_INFO);
    EXPECT_EQ(state.callbackMessage, 38270u);

    const struct {
        test::TrayEvent event;
        uint32_t code;
    } events[] = {{test::TrayEvent::ContextMenu, WM_CONTEXTMENU},
                  {test::TrayEvent::DoubleClick, WM_LBUTTONDBLCLK},
                  {test::TrayEvent::BalloonClick, NIN_BALLOONUSERCLICK},
                  {test::TrayEvent::Select, NIN_SELECT}};
    for (const auto& e : events)
        ASSERT_TRUE(test::SendTrayEvent(owner, 1, e.event));
    kyt_test::Pump();
    EXPECT_EQ(Events(r), (std::vector<std::vector<uint32_t>>{{38270, WM_CONTEXTMENU, 1},
                                                              {38270, WM_LBUTTONDBLCLK, 1},
                                                              {38270, NIN_BALLOONUSERCLICK, 1},
                                                              {38270, NIN_SELECT, 1}}));

    // The icon goes with NIM_DELETE, also once its owner is gone.
    DestroyWindow(owner);
    EXPECT_FALSE(test::SendTrayEvent(owner, 1, test::TrayEvent::ContextMenu)) << "nothing reaches a dead owner";
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
    EXPECT_FALSE(test::GetTrayIcon(owner, 1, &state));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &d));
}

TEST(NotifyIcon, TextsAreCutToTheirFields)
{
    Recorder r;
    const HWND owner = r.Create("owner", WS_CAPTION);
    Host present(test::TrayHost::Present);
    NOTIFYICONDATAW d = Record(owner);
    // A tip that fills its field without a terminator is read up to the field's end.
    for (WCHAR& c : d.szTip)
        c = u'x';
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    test::TrayIconState state;
    ASSERT_TRUE(test::GetTrayIcon(owner, 1, &state));
    EXPECT_EQ(state.tip.size(), 128u);
    Shell_NotifyIconW(NIM_DELETE, &d);
    DestroyWindow(owner);
}

} // namespace
