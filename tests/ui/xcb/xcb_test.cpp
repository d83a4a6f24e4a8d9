// The seam on a real X server: an Xvfb of this process's own, on a free
// display number that Xvfb picks itself (-displayfd).
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace kyt::win;

// Qt's xcb platform talks to D-Bus, and libdbus keeps one buffer for the life
// of the process; that is not ours to free.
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

int g_paints = 0;
int g_sizes = 0;

LRESULT Proc(HWND h, UINT msg, WPARAM w, LPARAM l)
{
    if (msg == WM_PAINT)
        ++g_paints;
    if (msg == WM_SIZE)
        ++g_sizes;
    return DefWindowProcW(h, msg, w, l);
}

TEST(UiXcb, RealWindowIsPaintedAndSizedSynchronously)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const char16_t name[] = u"KytXcbWindow";
    WNDCLASSEXW wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(name);
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND h = CreateWindowExW(0, wc.lpszClassName, nullptr, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320, 240, nullptr,
                             nullptr, nullptr, nullptr);
    ASSERT_TRUE(h);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(test::WidgetOf(h), 10000));
    EXPECT_TRUE(QTest::qWaitFor([] { return g_paints > 0; }, 10000));
    const int before = g_sizes;
    ASSERT_TRUE(SetWindowPos(h, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER));
    EXPECT_EQ(g_sizes, before + 1); // before SetWindowPos returned
    // The X server's configure notify that follows is not a second WM_SIZE.
    QTest::qWait(300);
    EXPECT_EQ(g_sizes, before + 1);
    RECT rc;
    ASSERT_TRUE(GetClientRect(h, &rc));
    EXPECT_EQ(rc.right, 400);
    EXPECT_EQ(rc.bottom, 300);
    DestroyWindow(h);
    test::Flush();
}


// A top-level window made hidden with no size, given an owned window at once (as a tooltip made in WM_CREATE, which
// makes the owner's native window then) and sized later, has that size when it is shown long after: the platform's
// default size of a native window made without one does not stick.
TEST(UiXcb, AWindowShownLongAfterItWasMadeHasItsOwnSize)
{
    const char16_t name[] = u"KytXcbLaterWindow";
    WNDCLASSEXW wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(name);
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND h = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, wc.lpszClassName, nullptr, WS_POPUP | WS_BORDER, 0, 0,
                             0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(h);
    HWND owned = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, nullptr, WS_POPUP, 0, 0, 10, 10, h, nullptr,
                                 nullptr, nullptr);
    ASSERT_TRUE(owned);
    ASSERT_TRUE(SetWindowPos(h, nullptr, 100, 100, 160, 58, SWP_FRAMECHANGED));
    QWidget* widget = test::WidgetOf(h);
    QTest::qWait(300);
    ShowWindow(h, SW_SHOWNOACTIVATE);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget, 10000));
    QTest::qWait(100);
    EXPECT_EQ(widget->size(), QSize(160, 58));
    ASSERT_TRUE(widget->windowHandle());
    EXPECT_EQ(widget->windowHandle()->size(), QSize(160, 58));
    RECT r;
    ASSERT_TRUE(GetWindowRect(h, &r));
    EXPECT_EQ(r.right - r.left, 160);
    EXPECT_EQ(r.bottom - r.top, 58);
    DestroyWindow(h);
    test::Flush();
}

} // namespace
