// The viewer's keyboard on a real X server of the test binary's own (Xvfb, -displayfd): keys pressed through XTest
// reach the keyboard hook with their virtual keys and flags, a hook that swallows a key keeps it from the window, the
// lock keys read back from the XKB indicators, and the keyboard grab is an X grab that another client sees.
#include "app/session_commands.h"
#include "app/session_input.h"
#include "app/session_window.h"
#include "app/session_window_internal.h"
#include "core/input.h"
#include "core/settings.h"
#include "platform/ui/keyhook.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "session/shared.h"
#include "session/sharee.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// Xlib last: its macros (KeyPress, None, ...) would collide with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kyt::win;
namespace hook = kyt::keyhook;

namespace {

// The binary's one Xvfb and the seam on it come from the test environment of session_pixels_test.cpp.

struct HookedKey {
    WPARAM msg;
    DWORD vk;
    DWORD flags;
};
// The hook and window procedures are plain functions with no object behind them, so they leave
// what they saw in these globals. Keyboard::SetUp clears them for each test.
std::vector<HookedKey> g_hooked;
std::vector<UINT> g_windowKeys; // WM_KEYDOWN virtual keys the window received
std::vector<WPARAM> g_chars;
DWORD g_swallow = 0; // the virtual key the hook swallows
hook::HHOOK g_hook = nullptr;

// Records the event before deciding on it, so Key() can wait on g_hooked even for a swallowed key.
// The test is on the virtual key and not the message, so press and release are both swallowed.
LRESULT HookProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == hook::HC_ACTION) {
        const auto* info = reinterpret_cast<const hook::KBDLLHOOKSTRUCT*>(lParam);
        g_hooked.push_back(HookedKey{wParam, info->vkCode, info->flags});
        // A non-zero result without CallNextHookEx ends the event here. With g_swallow at 0, no
        // key pressed in these tests matches.
        if (info->vkCode == g_swallow)
            return 1;
    }
    return hook::CallNextHookEx(g_hook, code, wParam, lParam);
}

LRESULT WindowProc(HWND h, UINT msg, WPARAM w, LPARAM l)
{
    // A key pressed while Alt is held comes as WM_SYSKEYDOWN, so both messages count as a press.
    if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN)
        g_windowKeys.push_back(static_cast<UINT>(w));
    if (msg == WM_CHAR)
        g_chars.push_back(w);
    return DefWindowProcW(h, msg, w, l);
}

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* name = reinterpret_cast<const WCHAR*>(u"KytKeyboardTestWindow");
        WNDCLASSEXW wc;
        wc.lpfnWndProc = WindowProc;
        wc.lpszClassName = name;
        RegisterClassExW(&wc); // a second test finds it registered
        hwnd_ = CreateWindowExW(0, name, nullptr, WS_OVERLAPPEDWINDOW, 50, 50, 300, 200, nullptr, nullptr, nullptr,
                                nullptr);
        ASSERT_NE(hwnd_, nullptr);
        ShowWindow(hwnd_, SW_SHOW);
        SetForegroundWindow(hwnd_);
        SetFocus(hwnd_);
        QWidget* w = test::WidgetOf(hwnd_);
        // Activation and focus come back from the X server asynchronously, and XTest keys go to
        // whatever has the focus. A key sent before both have arrived could miss this window and
        // its hook.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w->window(), 10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->hasFocus(); }, 10000));
        g_hook = hook::SetWindowsHookExW(hook::WH_KEYBOARD_LL, HookProc, nullptr, 0);
        ASSERT_NE(g_hook, nullptr);
        // A connection apart from Qt's own: the fake keys go to the server and come back to the
        // application as a keyboard's would.
        xtest_ = XOpenDisplay(getenv("DISPLAY"));
        ASSERT_NE(xtest_, nullptr);
        // Cleared last, so that nothing recorded while the window was being set up counts in the
        // test.
        g_hooked.clear();
        g_windowKeys.clear();
        g_chars.clear();
        g_swallow = 0;
    }
    void TearDown() override
    {
        hook::UnhookWindowsHookEx(g_hook);
        g_hook = nullptr;
        // gtest runs TearDown even when an ASSERT in SetUp failed, so the connection may never
        // have been opened.
        if (xtest_)
            XCloseDisplay(xtest_);
        DestroyWindow(hwnd_);
        test::Flush();
    }

    // Presses (or releases) the key of the keysym through XTest and waits until the hook saw the event.
    void Key(KeySym keysym, bool down)
    {
        const KeyCode code = XKeysymToKeycode(xtest_, keysym);
        ASSERT_NE(code, 0) << keysym;
        // The count is taken before sending; the wait below ends when the hook has added a record
        // to it.
        const size_t before = g_hooked.size();
        XTestFakeKeyEvent(xtest_, code, down ? True : False, 0);
        // Xlib only buffers the request; without the flush the key could stay in this connection's
        // buffer until the wait times out.
        XFlush(xtest_);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return g_hooked.size() > before; }, 10000)) << keysym;
    }
    void Tap(KeySym keysym)
    {
        Key(keysym, true);
        Key(keysym, false);
    }

    HWND hwnd_ = nullptr;
    Display* xtest_ = nullptr;
};

TEST_F(Keyboard, KeysReachTheHookWithVirtualKeysAndFlags)
{
    // An X key code is the evdev code plus 8: Tab is 15, so 23. With another numbering the virtual
    // keys expected below would not follow.
    ASSERT_EQ(XKeysymToKeycode(xtest_, XK_Tab), 23) << "the server's key codes are evdev's";
    Key(XK_Alt_L, true);
    Tap(XK_Tab);
    Key(XK_Alt_L, false);
    Tap(XK_Control_R);
    Tap(XK_Right);
    Tap(XK_Shift_R);
    Tap(XK_a);
    // Four rows for Alt+Tab, then a press and a release for each of the four taps, twelve in all.
    // Releases carry LLKHF_UP without LLKHF_ALTDOWN, even Tab's while Alt is still held; there
    // only the message, WM_SYSKEYUP, tells of Alt.
    const HookedKey expected[] = {
        {WM_SYSKEYDOWN, 164, hook::LLKHF_ALTDOWN},
        {WM_SYSKEYDOWN, 9, hook::LLKHF_ALTDOWN},
        {WM_SYSKEYUP, 9, hook::LLKHF_UP},
        {WM_SYSKEYUP, 164, hook::LLKHF_UP},
        {WM_KEYDOWN, 163, hook::LLKHF_EXTENDED},
        {WM_KEYUP, 163, hook::LLKHF_EXTENDED | hook::LLKHF_UP},
        {WM_KEYDOWN, 39, hook::LLKHF_EXTENDED},
        {WM_KEYUP, 39, hook::LLKHF_EXTENDED | hook::LLKHF_UP},
        {WM_KEYDOWN, 161, hook::LLKHF_EXTENDED},
        {WM_KEYUP, 161, hook::LLKHF_EXTENDED | hook::LLKHF_UP},
        {WM_KEYDOWN, 'A', 0},
        {WM_KEYUP, 'A', hook::LLKHF_UP},
    };
    // Fatal, because the loop below indexes g_hooked by the length of the expected table.
    ASSERT_EQ(g_hooked.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(g_hooked[i].msg, expected[i].msg) << i;
        EXPECT_EQ(g_hooked[i].vk, expected[i].vk) << i;
        EXPECT_EQ(g_hooked[i].flags, expected[i].flags) << i;
    }
    // The virtual key is the capital 'A' but the character is the lower-case 'a'. Alt+Tab, the
    // modifiers and the arrow leave no WM_CHAR.
    EXPECT_EQ(g_chars, std::vector<WPARAM>{'a'});
}

TEST_F(Keyboard, ASwallowedKeyNeverReachesTheWindow)
{
    g_swallow = 'B';
    Tap(XK_b);
    Tap(XK_c);
    // Keys arrive in order, so once the character of the later key is here, a leaked B would
    // already have been recorded before it.
    EXPECT_TRUE(QTest::qWaitFor([] { return !g_chars.empty(); }, 10000));
    EXPECT_EQ(g_windowKeys, std::vector<UINT>{'C'});
    EXPECT_EQ(g_chars, std::vector<WPARAM>{'c'});
}

TEST_F(Keyboard, LockKeysReadBackFromTheIndicators)
{
    // Bit 0 is the toggle state. The test compares with the state it found, since the X server is
    // shared by the whole binary.
    const bool capsBefore = (hook::GetKeyState(hook::VK_CAPITAL) & 1) != 0;
    Tap(XK_Caps_Lock);
    EXPECT_EQ((hook::GetKeyState(hook::VK_CAPITAL) & 1) != 0, !capsBefore);
    // The second tap also puts Caps Lock back; left on, it would turn the characters other tests
    // expect into capitals.
    Tap(XK_Caps_Lock);
    EXPECT_EQ((hook::GetKeyState(hook::VK_CAPITAL) & 1) != 0, capsBefore);

    Key(XK_Control_L, true);
    // The high bit means the key is down at this moment; 162 is the left Control key.
    EXPECT_NE(hook::GetAsyncKeyState(162) & 0x8000, 0);
    Key(XK_Control_L, false);
    EXPECT_EQ(hook::GetAsyncKeyState(162) & 0x8000, 0);
}

TEST_F(Keyboard, TheGrabIsAnXGrabUntilReleased)
{
    ASSERT_TRUE(hook::IsX11());
    // The probe has to be another client: X lets a client that holds the keyboard grab it again,
    // and only others get AlreadyGrabbed.
    Display* other = XOpenDisplay(getenv("DISPLAY"));
    ASSERT_NE(other, nullptr);
    const auto tryGrab = [other] {
        const int result =
            XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        // A successful probe lets go at once, or it would itself block the grab under test.
        if (result == GrabSuccess)
            XUngrabKeyboard(other, CurrentTime);
        // Waits until the server has handled the ungrab, because the next grab comes over a
        // different connection and could overtake it.
        XSync(other, False);
        return result;
    };
    EXPECT_EQ(tryGrab(), GrabSuccess);
    ASSERT_TRUE(hook::GrabKeyboard(hwnd_));
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), hwnd_);
    EXPECT_EQ(tryGrab(), AlreadyGrabbed);
    EXPECT_TRUE(hook::ReleaseKeyboardGrab(hwnd_));
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), nullptr);
    EXPECT_EQ(tryGrab(), GrabSuccess);
    XCloseDisplay(other);
}

// A session window on the X server, its keys pressed through XTest. An observer hook installed before the window's
// own sees what the window's hook passes on to the local system.
class SessionKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hook installed last is called first, so the observer has to be in place before the
        // window installs its own.
        observer_ = hook::SetWindowsHookExW(hook::WH_KEYBOARD_LL, Observe, nullptr, 0);
        ASSERT_NE(observer_, nullptr);
        g_passed.clear();
        KytSessionWindow_InstallParts();
        sharee_ = KytSharee_New(KytSettings_New(0, nullptr));
        ASSERT_NE(sharee_, nullptr);
        input_ = KytShared_GetInput(KytSharee_GetShared(sharee_));
        window_ = KytSessionWindow_New();
        ASSERT_NE(window_, nullptr);
        ASSERT_EQ(KytSessionWindow_AttachSession(window_, sharee_), 1);
        ASSERT_EQ(KytSessionWindow_SetSurfaceSize(window_, 640, 480), 1);
        ASSERT_EQ(KytSessionWindow_Create(window_), 1);
        hwnd_ = KytSessionWindow_GetHwnd(window_);
        KytInput_SetAllowed(input_, true);
        xtest_ = XOpenDisplay(getenv("DISPLAY"));
        ASSERT_NE(xtest_, nullptr);
        FocusSession();
        // Drops whatever setting up and focusing have queued, so a test starts with an empty input
        // queue.
        Drain();
    }
    void TearDown() override
    {
        if (xtest_)
            XCloseDisplay(xtest_);
        // Null when the test has already freed the window itself.
        if (window_)
            KytSessionWindow_Free(window_);
        hook::UnhookWindowsHookEx(observer_);
        test::Flush();
        KytSessionWindow_SetHooks(nullptr);
    }

    static LRESULT Observe(int code, WPARAM wParam, LPARAM lParam)
    {
        const auto* info = reinterpret_cast<const hook::KBDLLHOOKSTRUCT*>(lParam);
        g_passed.push_back(HookedKey{wParam, info->vkCode, info->flags});
        return hook::CallNextHookEx(nullptr, code, wParam, lParam);
    }

    // Gives the session window the focus and waits until its widget has it; the grab test calls it
    // again to bring the grab back.
    void FocusSession()
    {
        SetForegroundWindow(hwnd_);
        SetFocus(hwnd_);
        QWidget* w = test::WidgetOf(hwnd_);
        const bool ok = QTest::qWaitFor([&] { return w->hasFocus(); }, 10000);
        ASSERT_TRUE(ok);
    }

    // Alt+Tab through XTest; waits until the Alt release has passed the hooks.
    void AltTab()
    {
        const KeyCode alt = XKeysymToKeycode(xtest_, XK_Alt_L);
        const KeyCode tab = XKeysymToKeycode(xtest_, XK_Tab);
        // An Alt release left from an earlier call would end the wait below at once.
        g_passed.clear();
        XTestFakeKeyEvent(xtest_, alt, True, 0);
        XTestFakeKeyEvent(xtest_, tab, True, 0);
        XTestFakeKeyEvent(xtest_, tab, False, 0);
        XTestFakeKeyEvent(xtest_, alt, False, 0);
        XFlush(xtest_);
        ASSERT_TRUE(QTest::qWaitFor(
            [] {
                // The four events travel in order on one connection, so when Alt's release has
                // passed, Tab's events have been through the hooks too. This relies on Alt being
                // passed on in every mode, including those that keep Tab back.
                for (const HookedKey& k : g_passed)
                    if (k.vk == 164 && (k.flags & hook::LLKHF_UP))
                        return true;
                return false;
            },
            10000));
    }
    bool TabPassedOn() const
    {
        for (const HookedKey& k : g_passed)
            if (k.vk == 9 && !(k.flags & hook::LLKHF_UP))
                return true;
        return false;
    }
    // Empties the session's input queue and returns its keyboard events as pairs of flags and key
    // code, where flags 1 is a press and 0 a release. Events of other kinds are dropped.
    std::vector<std::pair<uint8_t, uint16_t>> Drain()
    {
        std::vector<std::pair<uint8_t, uint16_t>> keys;
        KytInputEvent e;
        while (KytInput_GetMessage(input_, &e) == 1)
            if (e.type == KYT_INPUT_EVENT_KEYBOARD)
                keys.emplace_back(e.flags, e.keyboard.code);
        return keys;
    }
    // Asks the server, as a client of its own, whether the keyboard is free. Closing the
    // connection gives up a grab that succeeded.
    int TryGrab()
    {
        Display* other = XOpenDisplay(getenv("DISPLAY"));
        const int result =
            XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        XCloseDisplay(other);
        return result;
    }

    static std::vector<HookedKey> g_passed;
    hook::HHOOK observer_ = nullptr;
    KytSharee* sharee_ = nullptr;
    KytInput* input_ = nullptr;
    KytSessionWindow* window_ = nullptr;
    HWND hwnd_ = nullptr;
    Display* xtest_ = nullptr;
};
std::vector<HookedKey> SessionKeys::g_passed;

TEST_F(SessionKeys, AltTabFollowsTheModes)
{
    using Keys = std::vector<std::pair<uint8_t, uint16_t>>;
    // Alt goes to the remote side in either case; only Tab, which completes the combination, stays
    // local.
    const Keys local = {{1, 164}, {0, 164}};
    const Keys remote = {{1, 164}, {1, 9}, {0, 9}, {0, 164}};
    struct Case {
        int mode;
        bool fullScreen;
        bool sent;
    };
    // Mode 0 keeps combinations local and mode 1 sends them, whatever the window's state. Mode 2
    // depends on it: {2, false, false} stays local, {2, true, true} is sent.
    const Case cases[] = {{0, false, false}, {1, false, true}, {2, false, false}, {2, true, true}, {0, true, false}};
    EXPECT_EQ(window_->applyKeyCombinations, 2) << "the setting's default";
    for (const Case& c : cases) {
        // The full-screen state as the window keeps it (the keys read nothing else of it).
        window_->fullscreen = c.fullScreen;
        // Comes after the full-screen state is set, because the grab is checked straight after
        // this call, without waiting.
        KytSessionWindow_SetApplyKeyCombinations(window_, c.mode);
        EXPECT_EQ(hook::GetKeyboardGrabWindow() == hwnd_, c.sent) << "the grab holds where combinations go remote";
        Drain();
        AltTab();
        EXPECT_EQ(Drain(), c.sent ? remote : local) << "mode " << c.mode << ", full screen " << c.fullScreen;
        // The combination acts on one side only: a Tab sent to the remote desktop must not reach
        // the local system as well.
        EXPECT_EQ(TabPassedOn(), !c.sent) << "mode " << c.mode << ", full screen " << c.fullScreen;
    }
    window_->fullscreen = false;
}

TEST_F(SessionKeys, TheGrabHoldsInRemoteModeAndGoesWithTheFocus)
{
    // The default mode is 2 and the window is not full screen, so nothing holds the keyboard yet.
    EXPECT_EQ(TryGrab(), GrabSuccess);
    KytSessionWindow_SetApplyKeyCombinations(window_, KYT_APPLY_KEYS_REMOTE);
    EXPECT_EQ(TryGrab(), AlreadyGrabbed);

    // Another window takes the focus: the grab goes.
    const auto* name = reinterpret_cast<const WCHAR*>(u"KytKeyboardTestWindow");
    WNDCLASSEXW wc;
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = name;
    RegisterClassExW(&wc);
    HWND other =
        CreateWindowExW(0, name, nullptr, WS_OVERLAPPEDWINDOW, 700, 50, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(other, SW_SHOW);
    SetForegroundWindow(other);
    SetFocus(other);
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::WidgetOf(other)->hasFocus(); }, 10000));
    // Checked twice: the hook layer's own record, then the X server's answer to another client.
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), nullptr);
    EXPECT_EQ(TryGrab(), GrabSuccess);

    // Back on the session window it holds again, until the window goes.
    FocusSession();
    EXPECT_EQ(TryGrab(), AlreadyGrabbed);
    KytSessionWindow_Free(window_);
    // Keeps TearDown from freeing the window a second time.
    window_ = nullptr;
    test::Flush();
    // Polls, since the release may reach the server some time after the window is freed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return TryGrab() == GrabSuccess; }, 10000));
    DestroyWindow(other);
}

} // namespace
