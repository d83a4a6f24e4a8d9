// The viewer's keyboard on a real X server of its own (Xvfb, -displayfd): keys pressed through XTest reach the
// keyboard hook with their virtual keys and flags, a hook that swallows a key keeps it from the window, the lock
// keys read back from the XKB indicators, and the keyboard grab is an X grab that another client sees.
#include "app/keymap_x11.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"

#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Xlib last: its macros (KeyPress, None, ...) would collide with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kyt::win;
namespace hook = kyt::keyhook;

// Qt's xcb platform talks to D-Bus, and libdbus keeps one buffer for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace {

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string display;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            display.push_back(c);
        close(fds[0]);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + display).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("XDG_RUNTIME_DIR", "/tmp", 0);
        ASSERT_EQ(Initialize(nullptr, nullptr), 1);
    }
    void TearDown() override
    {
        Shutdown();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

struct HookedKey {
    WPARAM msg;
    DWORD vk;
    DWORD flags;
};
std::vector<HookedKey> g_hooked;
std::vector<UINT> g_windowKeys; // WM_KEYDOWN virtual keys the window received
std::vector<WPARAM> g_chars;
DWORD g_swallow = 0; // the virtual key the hook swallows
hook::HHOOK g_hook = nullptr;

LRESULT HookProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == hook::HC_ACTION) {
        const auto* info = reinterpret_cast<const hook::KBDLLHOOKSTRUCT*>(lParam);
        g_hooked.push_back(HookedKey{wParam, info->vkCode, info->flags});
        if (info->vkCode == g_swallow)
            return 1;
    }
    return hook::CallNextHookEx(g_hook, code, wParam, lParam);
}

LRESULT WindowProc(HWND h, UINT msg, WPARAM w, LPARAM l)
{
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
        ASSERT_TRUE(QTest::qWaitForWindowActive(w->window(), 10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->hasFocus(); }, 10000));
        g_hook = hook::SetWindowsHookExW(hook::WH_KEYBOARD_LL, HookProc, nullptr, 0);
        ASSERT_NE(g_hook, nullptr);
        xtest_ = XOpenDisplay(getenv("DISPLAY"));
        ASSERT_NE(xtest_, nullptr);
        g_hooked.clear();
        g_windowKeys.clear();
        g_chars.clear();
        g_swallow = 0;
    }
    void TearDown() override
    {
        hook::UnhookWindowsHookEx(g_hook);
        g_hook = nullptr;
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
        const size_t before = g_hooked.size();
        XTestFakeKeyEvent(xtest_, code, down ? True : False, 0);
        XFlush(xtest_);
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
    ASSERT_EQ(XKeysymToKeycode(xtest_, XK_Tab), 23) << "the server's key codes are evdev's";
    Key(XK_Alt_L, true);
    Tap(XK_Tab);
    Key(XK_Alt_L, false);
    Tap(XK_Control_R);
    Tap(XK_Right);
    Tap(XK_Shift_R);
    Tap(XK_a);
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
    ASSERT_EQ(g_hooked.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(g_hooked[i].msg, expected[i].msg) << i;
        EXPECT_EQ(g_hooked[i].vk, expected[i].vk) << i;
        EXPECT_EQ(g_hooked[i].flags, expected[i].flags) << i;
    }
    EXPECT_EQ(g_chars, std::vector<WPARAM>{'a'});
}

TEST_F(Keyboard, ASwallowedKeyNeverReachesTheWindow)
{
    g_swallow = 'B';
    Tap(XK_b);
    Tap(XK_c);
    EXPECT_TRUE(QTest::qWaitFor([] { return !g_chars.empty(); }, 10000));
    EXPECT_EQ(g_windowKeys, std::vector<UINT>{'C'});
    EXPECT_EQ(g_chars, std::vector<WPARAM>{'c'});
}

TEST_F(Keyboard, LockKeysReadBackFromTheIndicators)
{
    const bool capsBefore = (hook::GetKeyState(hook::VK_CAPITAL) & 1) != 0;
    Tap(XK_Caps_Lock);
    EXPECT_EQ((hook::GetKeyState(hook::VK_CAPITAL) & 1) != 0, !capsBefore);
    Tap(XK_Caps_Lock);
    EXPECT_EQ((hook::GetKeyState(hook::VK_CAPITAL) & 1) != 0, capsBefore);

    Key(XK_Control_L, true);
    EXPECT_NE(hook::GetAsyncKeyState(162) & 0x8000, 0);
    Key(XK_Control_L, false);
    EXPECT_EQ(hook::GetAsyncKeyState(162) & 0x8000, 0);
}

TEST_F(Keyboard, TheGrabIsAnXGrabUntilReleased)
{
    ASSERT_TRUE(hook::IsX11());
    Display* other = XOpenDisplay(getenv("DISPLAY"));
    ASSERT_NE(other, nullptr);
    const auto tryGrab = [other] {
        const int result =
            XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess)
            XUngrabKeyboard(other, CurrentTime);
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

} // namespace
