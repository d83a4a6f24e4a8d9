/*
 * Exercises the window layer from both sides: Win32-style calls on a handle, and Qt events or
 * state on the QWidget behind it. Most tests create windows through a Recorder, drain the messages
 * of that creation with Take(), perform one action, then compare the next Take() with the expected
 * messages. Pump() runs the event loop where a result may arrive later; a Take() without it checks
 * that delivery was immediate. Several expected positions rely on the rectangle Recorder::Create
 * uses when none is given: left 10, top 20, 300 wide, 200 high. Windows have to be destroyed
 * before a test ends, because one test counts the windows still alive.
 */
#include "ui_fixture.h"

#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>

using namespace kyt::win;
using kyt_test::Delivered;
using kyt_test::Recorder;

namespace {

// Without WS_VISIBLE, so a window starts hidden and its creation brings no show messages; tests
// that need a shown window add the flag themselves.
const DWORD kTop = WS_CAPTION | WS_SYSMENU;

// Pins the screen layout that the DPI test further down depends on: its target position of 2200,
// 400 must lie on the second screen.
TEST(UiScreens, OffscreenConfigGivesTwoScreensInDevicePixels)
{
    const auto screens = QGuiApplication::screens();
    // Fatal on purpose, since the lines below index both screens.
    ASSERT_EQ(screens.size(), 2);
    EXPECT_EQ(screens[0]->geometry(), QRect(0, 0, 1920, 1080));
    // Qt's own scaling is off: the 144-DPI screen keeps its device-pixel size.
    EXPECT_EQ(screens[1]->geometry(), QRect(1920, 120, 2880, 1620));
    // 144 against the usual 96 DPI is a scale of 1.5. With a pixel ratio of 1.0, Qt does not
    // divide by it, so Qt coordinates and device pixels are the same numbers.
    EXPECT_DOUBLE_EQ(screens[1]->logicalDotsPerInch(), 144.0);
    EXPECT_DOUBLE_EQ(screens[1]->devicePixelRatio(), 1.0);
}

// One row of the message timing table: a window to start from, something done to it, and the exact
// messages that must result, in order.
struct TimingCase {
    const char* name;
    std::function<HWND(Recorder&)> setup; // makes the window the action works on
    // Empty when creating the window is itself the action; setup then returns null and the loop
    // creates the window after draining the recorder.
    std::function<void(HWND)> action;
    // A wParam of 0 means the value is not compared, so only nonzero entries such as
    // SIZE_MAXIMIZED are checked beyond tag and message.
    std::vector<Delivered> expected;
};

// The messages are collected right after the action, with no event loop run in between. A message
// that was merely queued would be missing from the list and fail the size check.
TEST(UiWindow, MessagesArriveBeforeTheCallReturns)
{
    // The rows also fix what is left out: a pure resize has no WM_MOVE, setting the same rectangle
    // has neither WM_MOVE nor WM_SIZE, and showing a window already shown sends nothing at all.
    const std::vector<TimingCase> cases = {
        {"create hidden",
         [](Recorder&) { return HWND(nullptr); },
         nullptr,
         {{"w", WM_GETMINMAXINFO, 0},
          {"w", WM_NCCREATE, 0},
          {"w", WM_CREATE, 0},
          {"w", WM_SIZE, 0},
          {"w", WM_MOVE, 0}}},
        {"create visible",
         [](Recorder&) { return HWND(nullptr); },
         nullptr,
         {{"w", WM_GETMINMAXINFO, 0},
          {"w", WM_NCCREATE, 0},
          {"w", WM_CREATE, 0},
          {"w", WM_SIZE, 0},
          {"w", WM_MOVE, 0},
          {"w", WM_SHOWWINDOW, 0},
          {"w", WM_WINDOWPOSCHANGING, 0},
          {"w", WM_WINDOWPOSCHANGED, 0}}},
        {"move and size",
         [](Recorder& r) { return r.Create("w", kTop); },
         [](HWND h) { SetWindowPos(h, nullptr, 50, 60, 400, 300, SWP_NOZORDER); },
         {{"w", WM_WINDOWPOSCHANGING, 0},
          {"w", WM_GETMINMAXINFO, 0},
          {"w", WM_WINDOWPOSCHANGED, 0},
          {"w", WM_MOVE, 0},
          {"w", WM_SIZE, 0}}},
        {"size only",
         [](Recorder& r) { return r.Create("w", kTop); },
         [](HWND h) { SetWindowPos(h, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER); },
         {{"w", WM_WINDOWPOSCHANGING, 0},
          {"w", WM_GETMINMAXINFO, 0},
          {"w", WM_WINDOWPOSCHANGED, 0},
          {"w", WM_SIZE, 0}}},
        {"same rectangle",
         [](Recorder& r) { return r.Create("w", kTop); },
         [](HWND h) { SetWindowPos(h, nullptr, 10, 20, 300, 200, SWP_NOZORDER); },
         {{"w", WM_WINDOWPOSCHANGING, 0}, {"w", WM_GETMINMAXINFO, 0}, {"w", WM_WINDOWPOSCHANGED, 0}}},
        {"show",
         [](Recorder& r) { return r.Create("w", kTop); },
         [](HWND h) { ShowWindow(h, SW_SHOW); },
         {{"w", WM_SHOWWINDOW, 0}, {"w", WM_WINDOWPOSCHANGING, 0}, {"w", WM_WINDOWPOSCHANGED, 0}}},
        {"show when shown",
         [](Recorder& r) { return r.Create("w", kTop | WS_VISIBLE); },
         [](HWND h) { ShowWindow(h, SW_SHOW); },
         {}},
        {"hide",
         [](Recorder& r) { return r.Create("w", kTop | WS_VISIBLE); },
         [](HWND h) { ShowWindow(h, SW_HIDE); },
         {{"w", WM_SHOWWINDOW, 0}, {"w", WM_WINDOWPOSCHANGING, 0}, {"w", WM_WINDOWPOSCHANGED, 0}}},
        {"maximise",
         [](Recorder& r) { return r.Create("w", WS_OVERLAPPEDWINDOW | WS_VISIBLE); },
         [](HWND h) { ShowWindow(h, SW_SHOWMAXIMIZED); },
         {{"w", WM_WINDOWPOSCHANGING, 0},
          {"w", WM_GETMINMAXINFO, 0},
          {"w", WM_WINDOWPOSCHANGED, 0},
          {"w", WM_MOVE, 0},
          {"w", WM_SIZE, SIZE_MAXIMIZED}}},
        {"restore",
         [](Recorder& r) { return r.Create("w", WS_OVERLAPPEDWINDOW | WS_VISIBLE); },
         [](HWND h) {
             // Both state changes happen inside the action, so the expected list holds two groups
             // of five messages, the first ending in SIZE_MAXIMIZED and the second in
             // SIZE_RESTORED.
             ShowWindow(h, SW_SHOWMAXIMIZED);
             ShowWindow(h, SW_RESTORE);
             RECT rc;
             // Restoring has to bring back the rectangle from before maximising: left 10 and width
             // 300 give a right edge of 310.
             GetWindowRect(h, &rc);
             EXPECT_EQ(rc.left, 10);
             EXPECT_EQ(rc.right, 310);
         },
         {{"w", WM_WINDOWPOSCHANGING, 0},
          {"w", WM_GETMINMAXINFO, 0},
          {"w", WM_WINDOWPOSCHANGED, 0},
          {"w", WM_MOVE, 0},
          {"w", WM_SIZE, SIZE_MAXIMIZED},
          {"w", WM_WINDOWPOSCHANGING, 0},
          {"w", WM_GETMINMAXINFO, 0},
          {"w", WM_WINDOWPOSCHANGED, 0},
          {"w", WM_MOVE, 0},
          {"w", WM_SIZE, SIZE_RESTORED}}},
        {"disable",
         [](Recorder& r) { return r.Create("w", kTop); },
         [](HWND h) { EnableWindow(h, FALSE); },
         {{"w", WM_ENABLE, FALSE}}},
        {"destroy tree",
         [](Recorder& r) {
             // Builds a child chain of three levels plus one owned window, to show the order of
             // teardown. The owned window goes completely first; then WM_DESTROY runs from parent
             // to child and WM_NCDESTROY from the innermost child back out.
             HWND top = r.Create("top", kTop | WS_VISIBLE);
             HWND child = r.Create("child", WS_CHILD | WS_VISIBLE, top);
             r.Create("grandchild", WS_CHILD, child);
             r.Create("owned", kTop, top);
             // Only the top window is handed to the action, so the other three can disappear only
             // as a consequence of its destruction.
             return top;
         },
         [](HWND h) { DestroyWindow(h); },
         {{"top", WM_WINDOWPOSCHANGED, 0},
          {"owned", WM_DESTROY, 0},
          {"owned", WM_NCDESTROY, 0},
          {"top", WM_DESTROY, 0},
          {"child", WM_DESTROY, 0},
          {"grandchild", WM_DESTROY, 0},
          {"grandchild", WM_NCDESTROY, 0},
          {"child", WM_NCDESTROY, 0},
          {"top", WM_NCDESTROY, 0}}},
    };
    // A fatal assertion in this loop leaves the whole test, so later rows do not run after one;
    // SCOPED_TRACE puts the row's name in the failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        HWND h = c.setup(r);
        // An empty std::function tests false, which selects the rows where creation is what is
        // being measured.
        if (!c.action) {
            r.Take();
            // The std::string makes this a comparison of text; two const char pointers would be
            // compared by address.
            h = r.Create("w", c.name == std::string("create visible") ? kTop | WS_VISIBLE : kTop);
            ASSERT_TRUE(h);
        } else {
            ASSERT_TRUE(h);
            // Drops the messages of the setup, so that the list taken below holds only what the
            // action caused.
            r.Take();
            c.action(h);
        }
        // Must come before the Pump() below, or messages that arrived late would pass as immediate
        // ones.
        const auto got = r.Take();
        // Equal sizes are required before the loop, because it uses one index for both lists.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].tag, c.expected[i].tag) << i;
            EXPECT_EQ(got[i].msg, c.expected[i].msg) << i;
            if (c.expected[i].wParam) {
                EXPECT_EQ(got[i].wParam, c.expected[i].wParam) << i;
            }
        }
        // Qt's own resize, move and show events that follow are not delivered again.
        kyt_test::Pump(20);
        // Only these three messages are refused here, since they would repeat geometry the
        // procedure has already been told about. Others may still arrive while the event loop
        // runs.
        for (const auto& d : r.Take())
            EXPECT_TRUE(d.msg != WM_SIZE && d.msg != WM_MOVE && d.msg != WM_WINDOWPOSCHANGED) << d.msg;
        // In the "destroy tree" row the handle is already dead at this point.
        if (IsWindow(h))
            DestroyWindow(h);
        // the other test windows of the first two cases
        kyt_test::Pump();
    }
}

// The procedure's answer to WM_GETMINMAXINFO has to limit programmatic sizing and also reach the
// widget's own minimum and maximum size, which Qt applies when the user drags an edge.
TEST(UiWindow, TrackingLimitsBoundTheSize)
{
    Recorder r;
    // The hook returns true with a result for a message it answers itself, and false for those it
    // leaves alone.
    r.SetHook([](HWND, UINT msg, WPARAM, LPARAM lParam, LRESULT* result) {
        if (msg != WM_GETMINMAXINFO)
            return false;
        // The limits travel back through the structure lParam points to, not through the result.
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
        mmi->ptMinTrackSize = POINT{400, 300};
        mmi->ptMaxTrackSize = POINT{800, 600};
        *result = 0;
        return true;
    });
    HWND h = r.Create("w", WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 10, 20, 500, 400);
    ASSERT_TRUE(h);
    // Below, inside and above the limits: 100 x 100 is raised to 400 x 300, 500 x 450 stays, and
    // 2000 x 2000 is cut to 800 x 600.
    const struct {
        int cx, cy, wantX, wantY;
    } sizes[] = {{100, 100, 400, 300}, {500, 450, 500, 450}, {2000, 2000, 800, 600}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.cx);
        ASSERT_TRUE(SetWindowPos(h, nullptr, 0, 0, c.cx, c.cy, SWP_NOMOVE | SWP_NOZORDER));
        RECT rc;
        // A client rectangle starts at 0, 0, so right and bottom are its width and height. Asking
        // for 500 x 450 must give a client area of just that size, so no frame is subtracted here.
        GetClientRect(h, &rc);
        EXPECT_EQ(rc.right, c.wantX);
        EXPECT_EQ(rc.bottom, c.wantY);
    }
    // The same limits hold for the user's resizing through Qt.
    EXPECT_EQ(test::WidgetOf(h)->minimumSize(), QSize(400, 300));
    EXPECT_EQ(test::WidgetOf(h)->maximumSize(), QSize(800, 600));
    DestroyWindow(h);
}

// A procedure can veto its own creation by answering WM_CREATE with -1. The caller gets a null
// handle, yet the procedure still sees the normal end of a window's life.
TEST(UiWindow, CreateAnsweringMinusOneLeavesNoWindow)
{
    Recorder r;
    r.SetHook([](HWND, UINT msg, WPARAM, LPARAM, LRESULT* result) {
        if (msg != WM_CREATE)
            return false;
        *result = -1;
        return true;
    });
    EXPECT_EQ(r.Create("w", kTop | WS_VISIBLE), nullptr);
    const auto got = r.Take();
    // Guards the index size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(got.size(), 2u);
    // The teardown pair must close the list, so a procedure that allocated something early in
    // creation gets its usual chance to release it.
    EXPECT_EQ(got[got.size() - 2].msg, WM_DESTROY);
    EXPECT_EQ(got.back().msg, WM_NCDESTROY);
    // The count covers the whole process, so a window left alive by an earlier test would make
    // this fail as well.
    EXPECT_EQ(test::WindowCount(), 0);
}

// A handle must stop working for good once its window is destroyed, even when a new window reuses
// the same slot, and made-up values must fail in each call instead of reaching some window.
TEST(UiWindow, StaleAndForgedHandlesAreRefused)
{
    Recorder r;
    HWND h = r.Create("w", kTop);
    ASSERT_TRUE(IsWindow(h));
    ASSERT_TRUE(DestroyWindow(h));
    kyt_test::Pump();
    HWND again = r.Create("again", kTop); // takes the freed slot
    ASSERT_TRUE(again);
    // The value has to differ although the slot is reused; otherwise code that kept the old handle
    // would act on the new window.
    EXPECT_NE(again, h);
    // The first entry is the destroyed window's handle. HWND_MESSAGE and HWND_TOPMOST are special
    // arguments for creation and ordering, not windows, so they are refused here too.
    const HWND forged[] = {h,
                           nullptr,
                           HWND_MESSAGE,
                           HWND_TOPMOST,
                           reinterpret_cast<HWND>(uintptr_t(1)),
                           reinterpret_cast<HWND>(uintptr_t(0x12345678))};
    for (HWND bad : forged) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
        EXPECT_FALSE(IsWindow(bad));
        // Cleared first so that the error read below can only come from the failed post and not
        // from an earlier round.
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(bad, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_EQ(SendMessageW(bad, WM_USER, 0, 0), 0);
        EXPECT_FALSE(SetWindowPos(bad, nullptr, 0, 0, 10, 10, 0));
        EXPECT_FALSE(ShowWindow(bad, SW_SHOW));
        EXPECT_EQ(GetWindowLongPtrW(bad, GWLP_USERDATA), 0);
        EXPECT_FALSE(DestroyWindow(bad));
        EXPECT_EQ(SetTimer(bad, 1, 100), 0u);
        EXPECT_EQ(test::WidgetOf(bad), nullptr);
    }
    // Removes what was recorded so far, including the creation of the new window, so that the
    // check after Pump() sees only messages that were still queued.
    r.Take();
    kyt_test::Pump();
    EXPECT_TRUE(r.Take().empty()); // nothing reached the new window in the old one's name
    DestroyWindow(again);
}

// Follows a class from registration to removal: names compare without regard to case, a procedure
// is mandatory, and a class cannot be removed while a window of it exists.
TEST(UiWindow, ClassRegistry)
{
    Recorder r; // registers "KytTestWindow"
    const char16_t upper[] = u"KYTTESTWINDOW";
    WNDCLASSEXW wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(upper);
    SetLastError(0);
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    const char16_t fresh[] = u"KytOtherWindow";
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(fresh);
    const ATOM atom = RegisterClassExW(&wc);
    // Atoms for names start at 0xC000; smaller values are integer atoms.
    EXPECT_GE(atom, 0xC000);
    // Given a name but no window procedure, which registration has to reject.
    WNDCLASSEXW bad;
    bad.lpszClassName = reinterpret_cast<const WCHAR*>(u"KytNoProcedure");
    EXPECT_EQ(RegisterClassExW(&bad), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HWND h = CreateWindowExW(0, reinterpret_cast<const WCHAR*>(fresh), nullptr, kTop, 0, 0, 10, 10, nullptr, nullptr,
                             nullptr, nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(GetClassAtom(h), atom);
    // The order matters here: the window created above still uses the class, so removal fails now
    // and succeeds once the window is destroyed.
    EXPECT_FALSE(UnregisterClassW(reinterpret_cast<const WCHAR*>(fresh), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    DestroyWindow(h);
    EXPECT_TRUE(UnregisterClassW(reinterpret_cast<const WCHAR*>(fresh), nullptr));
    // With the class gone, creation by the same name must fail with the error for an unknown
    // class.
    EXPECT_EQ(CreateWindowExW(0, reinterpret_cast<const WCHAR*>(fresh), nullptr, kTop, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

// Ownership and parenthood are mapped differently. An owned window is a separate top-level widget,
// tied to its owner by the transient parent of its QWindow, while a child window is a child
// widget.
TEST(UiWindow, OwnersAreTransientParentsAndChildrenAreWidgets)
{
    Recorder r;
    HWND owner = r.Create("owner", kTop | WS_VISIBLE);
    HWND owned = r.Create("owned", kTop | WS_VISIBLE, owner);
    // For a child window the last argument is its control id, which GetDlgCtrlID and GetDlgItem
    // use below.
    HWND child = r.Create("child", WS_CHILD | WS_VISIBLE, owner, 5, 6, 50, 40, 1234);
    ASSERT_TRUE(owner && owned && child);
    QWidget* ow = test::WidgetOf(owner);
    QWidget* dw = test::WidgetOf(owned);
    ASSERT_TRUE(ow && dw);
    // A widget parent would make Qt disable the owned window together with its owner, which the
    // check further down rules out.
    EXPECT_EQ(dw->parent(), nullptr);
    ASSERT_TRUE(dw->windowHandle());
    EXPECT_EQ(dw->windowHandle()->transientParent(), ow->windowHandle());
    EXPECT_EQ(test::WidgetOf(child)->parentWidget(), ow);
    // GetParent answers with the owner for an owned window and with the parent for a child,
    // whereas IsChild follows parenthood only.
    EXPECT_EQ(GetParent(owned), owner);
    EXPECT_EQ(GetWindowOwner(owned), owner);
    EXPECT_EQ(GetParent(child), owner);
    EXPECT_TRUE(IsChild(owner, child));
    EXPECT_FALSE(IsChild(owner, owned));
    EXPECT_EQ(GetDlgCtrlID(child), 1234);
    EXPECT_EQ(GetDlgItem(owner, 1234), child);

    // Disabling the owner leaves what it owns enabled (no Qt coupling).
    EnableWindow(owner, FALSE);
    EXPECT_TRUE(dw->isEnabled());
    EXPECT_TRUE(IsWindowEnabled(owned));
    EXPECT_FALSE(IsWindowEnabled(owner));

    RECT rc;
    ASSERT_TRUE(GetWindowRect(child, &rc));
    // The child's position is relative to its parent; its window rectangle is in screen
    // coordinates, so the owner's 10, 20 is added to 5, 6.
    EXPECT_EQ(rc.left, 10 + 5);
    EXPECT_EQ(rc.top, 20 + 6);
    POINT p{1, 2};
    // The child's origin on the screen is 15, 26, so its client point 1, 2 becomes 16, 28.
    ClientToScreen(child, &p);
    EXPECT_EQ(p.x, 16);
    EXPECT_EQ(p.y, 28);
    DestroyWindow(owner);
    EXPECT_FALSE(IsWindow(owned));
    EXPECT_FALSE(IsWindow(child));
}

TEST(UiWindow, MessageOnlyWindowsHaveNoWidgetAndTakeMessages)
{
    Recorder r;
    // WS_VISIBLE is passed to show that it has no effect under HWND_MESSAGE: there is no widget to
    // show and the window reports itself as hidden.
    HWND h = r.Create("hidden", WS_VISIBLE, HWND_MESSAGE);
    ASSERT_TRUE(h);
    EXPECT_EQ(test::WidgetOf(h), nullptr);
    EXPECT_FALSE(IsWindowVisible(h));
    r.Take();
    EXPECT_TRUE(PostMessageW(h, WM_USER + 7, 1, 2));
    // A posted message waits in the queue, unlike a sent one, so the event loop has to run before
    // it is recorded.
    kyt_test::Pump();
    const auto got = r.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, WM_USER + 7u);
    DestroyWindow(h);
}

// Covers per-window text and the order of the procedure chain. A message passes through the
// subclass procedures first, then the procedure set with GWLP_WNDPROC, and last the recording one
// that it replaced.
TEST(UiWindow, UserDataTextAndProcedureChain)
{
    Recorder r;
    HWND h = r.Create("w", kTop);
    ASSERT_TRUE(h);
    const char16_t title[] = u"Title";
    EXPECT_TRUE(SetWindowTextW(h, reinterpret_cast<const WCHAR*>(title)));
    // Room for three characters and the terminator, so "Title" is returned as "Tit" while the
    // reported full length stays 5.
    WCHAR buffer[4];
    EXPECT_EQ(GetWindowTextW(h, buffer, 4), 3); // cut to the buffer, terminated
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(GetWindowTextLengthW(h), 5);
    EXPECT_EQ(test::WidgetOf(h)->windowTitle(), QStringLiteral("Title"));

    // Static because the lambdas below become plain function pointers and therefore cannot capture
    // locals. It is cleared for the case that the test runs more than once in a process.
    static std::vector<int> order;
    order.clear();
    static WNDPROC previous = nullptr;
    previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_USER)
                order.push_back(3);
            // Hands the message on to the replaced procedure; without this call the recorder would
            // no longer see anything.
            return CallWindowProcW(previous, w, m, wp, lp);
        })));
    ASSERT_TRUE(previous);
    // Records its reference data instead of a fixed number, so the order list also shows which
    // data the procedure was given.
    SUBCLASSPROC first = [](HWND w, UINT m, WPARAM wp, LPARAM lp, UINT_PTR, UINT_PTR ref) -> LRESULT {
        if (m == WM_USER)
            order.push_back(static_cast<int>(ref));
        return DefSubclassProc(w, m, wp, lp);
    };
    SUBCLASSPROC swallow = [](HWND w, UINT m, WPARAM wp, LPARAM lp, UINT_PTR, UINT_PTR) -> LRESULT {
        if (m == WM_USER + 1)
            return 99; // consumed before the window procedure
        return DefSubclassProc(w, m, wp, lp);
    };
    // A subclass is identified by its procedure and id together. Both procedures can use id 1,
    // while the third call only replaces the data 2 by 1, hence the expected order 1, 3 with no 2
    // and no second entry.
    EXPECT_TRUE(SetWindowSubclass(h, first, 1, 2));
    EXPECT_TRUE(SetWindowSubclass(h, swallow, 1, 0));
    EXPECT_TRUE(SetWindowSubclass(h, first, 1, 1)); // same key: new data, same place
    r.Take();
    SendMessageW(h, WM_USER, 0, 0);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(SendMessageW(h, WM_USER + 1, 0, 0), 99);
    auto got = r.Take();
    ASSERT_EQ(got.size(), 1u); // only WM_USER reached the recording procedure
    // Removing works once and then fails. With the swallowing procedure gone, WM_USER + 1 runs
    // down the chain to the recorder.
    EXPECT_TRUE(RemoveWindowSubclass(h, swallow, 1));
    EXPECT_FALSE(RemoveWindowSubclass(h, swallow, 1));
    SendMessageW(h, WM_USER + 1, 0, 0);
    EXPECT_EQ(r.Take().size(), 1u);
    DestroyWindow(h);
}

// Closing the widget from Qt must not simply hide it. The request goes to the window procedure,
// and whether the window survives depends on how WM_CLOSE is answered.
TEST(UiWindow, CloseFromQtAsksTheProcedure)
{
    const struct {
        const char* name;
        bool keep; // the procedure answers WM_CLOSE itself
        bool expectAlive;
    } cases[] = {{"default destroys", false, false}, {"procedure keeps", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        const bool keep = c.keep;
        r.SetHook([keep](HWND, UINT msg, WPARAM, LPARAM, LRESULT* result) {
            if (msg != WM_CLOSE || !keep)
                return false;
            *result = 0;
            return true;
        });
        HWND h = r.Create("w", kTop | WS_VISIBLE);
        ASSERT_TRUE(h);
        r.Take();
        test::WidgetOf(h)->close();
        const auto got = r.Take();
        // Only the first two messages are fixed, because the default answer goes on to destroy the
        // window and adds more behind them.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0].msg, WM_SYSCOMMAND);
        EXPECT_EQ(got[1].msg, WM_CLOSE);
        EXPECT_EQ(IsWindow(h) != FALSE, c.expectAlive);
        if (IsWindow(h))
            DestroyWindow(h);
    }
}

// Registering a name gives a message number from 0xC000 to 0xFFFF. The same name in another case
// gives the same number, a different name another one, and a null name 0.
TEST(UiWindow, RegisteredMessagesStartAt0xC000)
{
    const char16_t a[] = u"TaskbarCreated";
    const char16_t b[] = u"TASKBARCREATED";
    const char16_t c[] = u"KytSomethingElse";
    const UINT na = RegisterWindowMessageW(reinterpret_cast<const WCHAR*>(a));
    EXPECT_GE(na, 0xC000u);
    EXPECT_LE(na, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageW(reinterpret_cast<const WCHAR*>(b)), na);
    const UINT nc = RegisterWindowMessageW(reinterpret_cast<const WCHAR*>(c));
    EXPECT_GE(nc, 0xC000u);
    EXPECT_NE(nc, na);
    EXPECT_EQ(RegisterWindowMessageW(nullptr), 0u);
}

} // namespace

namespace {

TEST(UiWindow, MovingToTheSecondScreenChangesTheDpi)
{
    Recorder r;
    HWND h = r.Create("w", WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 100, 100, 300, 200);
    ASSERT_TRUE(h);
    // Lets creation settle, then discards its messages, so that a WM_DPICHANGED counted below can
    // only come from the move.
    kyt_test::Pump();
    r.Take();
    // SWP_NOSIZE makes the sizes given here irrelevant. The window goes from the first screen to
    // 2200, 400, and its 300 x 200 fit wholly within the second, which starts at 1920, 120.
    ASSERT_TRUE(SetWindowPos(h, nullptr, 2200, 400, 300, 200, SWP_NOZORDER | SWP_NOSIZE));
    kyt_test::Pump();
    std::vector<WPARAM> dpi;
    for (const auto& d : r.Take())
        if (d.msg == WM_DPICHANGED)
            dpi.push_back(d.wParam);
    // Exactly one notice is expected for the crossing; its wParam carries the new DPI for x in the
    // low word and for y in the high word.
    ASSERT_EQ(dpi.size(), 1u);
    EXPECT_EQ(LOWORD(dpi[0]), 144);
    EXPECT_EQ(HIWORD(dpi[0]), 144);
    // Moving within the screen changes nothing.
    SetWindowPos(h, nullptr, 2300, 500, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
    kyt_test::Pump();
    for (const auto& d : r.Take())
        EXPECT_NE(d.msg, WM_DPICHANGED);
    DestroyWindow(h);
}

} // namespace

namespace {

// Marks a wParam that is not compared. Zero cannot serve here as it does in the timing table,
// because 0 is a real value to check for WM_LBUTTONUP.
constexpr WPARAM kAnyWParam = ~WPARAM(0);

struct InputCase {
    const char* name;
    bool dblclks;                                  // the class asks for double clicks
    std::function<void(QWidget*)> input;           // mouse input goes through the QWindow, as real input does
    std::vector<std::pair<UINT, WPARAM>> expected; // message, wParam
};

// Feeds Qt mouse and key events to a window and checks the messages made from them. They are
// collected without running the event loop, so the translation has to be done by the time the
// input call returns.
TEST(UiWindow, QtInputBecomesWindowMessages)
{
    // A mouse wParam holds the buttons and modifiers after the event, so a plain release has 0 and
    // one with Shift held still has MK_SHIFT. Key messages carry the virtual key and WM_CHAR the
    // character, which is why a letter gives 'A' and then 'a', and why an arrow key has no
    // WM_CHAR. For the shifted minus, Shift's own press and release (0x10) enclose the rest.
    const std::vector<InputCase> cases = {
        {"click",
         true,
         [](QWidget* w) { QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, QPoint(7, 9)); },
         {{WM_LBUTTONDOWN, MK_LBUTTON}, {WM_LBUTTONUP, 0}}},
        {"shift right click",
         true,
         [](QWidget* w) { QTest::mouseClick(w->windowHandle(), Qt::RightButton, Qt::ShiftModifier, QPoint(7, 9)); },
         {{WM_RBUTTONDOWN, MK_RBUTTON | MK_SHIFT}, {WM_RBUTTONUP, MK_SHIFT}, {WM_CONTEXTMENU, kAnyWParam}}},
        {"double click with CS_DBLCLKS",
         true,
         [](QWidget* w) { QTest::mouseDClick(w->windowHandle(), Qt::LeftButton, {}, QPoint(7, 9)); },
         {{WM_LBUTTONDOWN, MK_LBUTTON}, {WM_LBUTTONUP, 0}, {WM_LBUTTONDBLCLK, MK_LBUTTON}, {WM_LBUTTONUP, 0}}},
        {"double click without CS_DBLCLKS",
         false,
         [](QWidget* w) { QTest::mouseDClick(w->windowHandle(), Qt::LeftButton, {}, QPoint(7, 9)); },
         {{WM_LBUTTONDOWN, MK_LBUTTON}, {WM_LBUTTONUP, 0}, {WM_LBUTTONDOWN, MK_LBUTTON}, {WM_LBUTTONUP, 0}}},
        {"letter",
         true,
         [](QWidget* w) { QTest::keyClick(w, Qt::Key_A); },
         {{WM_KEYDOWN, 'A'}, {WM_CHAR, 'a'}, {WM_KEYUP, 'A'}}},
        {"arrow", true, [](QWidget* w) { QTest::keyClick(w, Qt::Key_Left); }, {{WM_KEYDOWN, 0x25}, {WM_KEYUP, 0x25}}},
        // Punctuation has its US layout's virtual key (VK_OEM_COMMA, VK_OEM_MINUS), so that Ctrl+, can be an
        // accelerator.
        {"comma",
         true,
         [](QWidget* w) { QTest::keyClick(w, Qt::Key_Comma, Qt::NoModifier); },
         {{WM_KEYDOWN, 0xBC}, {WM_CHAR, ','}, {WM_KEYUP, 0xBC}}},
        {"shifted minus",
         true,
         [](QWidget* w) { QTest::keyClick(w, Qt::Key_Underscore, Qt::ShiftModifier); },
         {{WM_KEYDOWN, 0x10}, {WM_KEYDOWN, 0xBD}, {WM_CHAR, '_'}, {WM_KEYUP, 0xBD}, {WM_KEYUP, 0x10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        // The class decides how the second press of a double click arrives: as WM_LBUTTONDBLCLK if
        // it asks for double clicks, otherwise as another WM_LBUTTONDOWN.
        HWND h = r.Create("w", WS_CAPTION | WS_SYSMENU | WS_VISIBLE, nullptr, 10, 20, 300, 200, 0,
                          c.dblclks ? kyt_test::TestClassName() : kyt_test::PlainClassName());
        ASSERT_TRUE(h);
        kyt_test::Pump();
        r.Take();
        QWidget* widget = kyt::win::test::WidgetOf(h);
        c.input(widget);
        const auto got = r.Take();
        // Lists the message numbers received, so that a wrong count can be understood from the
        // failure text.
        std::string seen;
        for (const auto& d : got)
            seen += std::to_string(d.msg) + " ";
        EXPECT_EQ(got.size(), c.expected.size()) << seen;
        // The size check above is not fatal, so the loop stops at the shorter list.
        for (size_t i = 0; i < std::min(got.size(), c.expected.size()); ++i) {
            EXPECT_EQ(got[i].msg, c.expected[i].first) << i;
            if (c.expected[i].second != kAnyWParam) {
                EXPECT_EQ(got[i].wParam, c.expected[i].second) << i;
            }
            // This range spans the button messages but leaves out WM_MOUSEMOVE below it and
            // WM_MOUSEWHEEL above it. Their lParam holds the client position, here the 7, 9 that
            // was clicked.
            if (got[i].msg >= WM_LBUTTONDOWN && got[i].msg <= WM_MBUTTONDBLCLK) {
                EXPECT_EQ(got[i].lParam, MAKELPARAM(7, 9)) << i;
            }
        }
        DestroyWindow(h);
    }
}

// The child's procedure leaves the wheel message to the default, which passes it to the parent, so
// a single Qt event is recorded twice.
TEST(UiWindow, WheelOfAChildReachesItsParentThroughTheDefault)
{
    Recorder r;
    HWND top = r.Create("top", WS_CAPTION | WS_SYSMENU | WS_VISIBLE);
    HWND child = r.Create("child", WS_CHILD | WS_VISIBLE, top, 5, 5, 100, 100, 3);
    ASSERT_TRUE(child);
    r.Take();
    QWidget* w = kyt::win::test::WidgetOf(child);
    QWheelEvent wheel(QPointF(10, 10), w->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(w, &wheel);
    const auto got = r.Take();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& d : got) {
        EXPECT_EQ(d.msg, WM_MOUSEWHEEL);
        // HIWORD is unsigned, so -120 arrives as 65416 and has to be cast to a signed 16-bit value
        // first.
        EXPECT_EQ(static_cast<int16_t>(HIWORD(d.wParam)), -120);
        EXPECT_EQ(LOWORD(d.wParam), MK_CONTROL);
        // The window's left edge, the child's offset and the position within the child add up to
        // 25. Being in screen coordinates, the value is the same for both receivers.
        EXPECT_EQ(GET_X_LPARAM(d.lParam), 10 + 5 + 10); // screen coordinates
    }
    // The order shows the route: the window under the pointer first, then its parent.
    EXPECT_EQ(got[0].tag, "child");
    EXPECT_EQ(got[1].tag, "top");
    DestroyWindow(top);
}

// A window that becomes active takes the keyboard focus itself when it has no control for it; one with a control
// leaves the focus on the control; a procedure that answers WM_ACTIVATE itself keeps the default from acting.
TEST(UiWindow, AnActivatedWindowWithoutControlsTakesTheFocus)
{
    const struct {
        const char* name;
        bool withEdit;
        bool answersActivate;
        const char* expected; // "window", "edit" or "none"
    } cases[] = {
        {"no control", false, false, "window"},
        {"an edit control", true, false, "edit"},
        {"WM_ACTIVATE answered", false, true, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        // Installed before the window is created and shown, so the hook is in place for the first
        // activation.
        if (c.answersActivate)
            r.SetHook([](HWND, UINT msg, WPARAM, LPARAM, LRESULT* result) {
                if (msg != WM_ACTIVATE)
                    return false;
                *result = 0;
                return true;
            });
        // Created hidden, so that the edit control already exists when showing the window
        // activates it.
        HWND top = r.Create("top", kTop);
        ASSERT_TRUE(top);
        HWND edit = nullptr;
        if (c.withEdit) {
            edit = CreateWindowExW(0, reinterpret_cast<const WCHAR*>(u"EDIT"), nullptr, WS_CHILD | WS_VISIBLE | WS_TABSTOP,
                                   5, 5, 100, 20, top, nullptr, nullptr, nullptr);
            ASSERT_TRUE(edit);
        }
        ShowWindow(top, SW_SHOW);
        SetForegroundWindow(top);
        // Turns the expected word into a handle; "none" becomes null, which is what GetFocus must
        // then return.
        const HWND wanted = std::string(c.expected) == "window" ? top : std::string(c.expected) == "edit" ? edit : nullptr;
        // Activation may take several rounds of the event loop, so this polls up to 50 times and
        // stops as soon as both conditions hold.
        for (int i = 0; i < 50 && (GetActiveWindow() != top || GetFocus() != wanted); ++i)
            kyt_test::Pump(10);
        EXPECT_EQ(GetActiveWindow(), top);
        kyt_test::Pump(50); // a focus given late would show now
        EXPECT_EQ(GetFocus(), wanted) << "window " << top << " edit " << edit;
        DestroyWindow(top);
        kyt_test::Pump();
    }
}

} // namespace
