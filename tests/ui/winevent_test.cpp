// Win-event hooks and layered windows of the seam: which changes raise which
// events, the range and flag rules, unhooking, and a layered popup drawn as a
// translucent pane of its owner.
#include "platform/ui/winevent.h"

#include "ui_fixture.h"

#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"
#include "platform/ui/test_hooks.h"

#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace kyt::win;

namespace {

// The part of an event report that the tests compare. Record drops the other arguments, among them
// the time, which no expected value could match.
struct Seen {
    DWORD event;
    HWND hwnd;
    LONG object;
    bool operator==(const Seen& o) const { return event == o.event && hwnd == o.hwnd && object == o.object; }
};

// Global because a hook procedure is a plain function without a user pointer. Hooks that use
// Record share this list, so a report taken by two hooks appears in it twice.
std::vector<Seen> g_seen;

void Record(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG object, LONG, DWORD, DWORD)
{
    g_seen.push_back(Seen{event, hwnd, object});
}

// Returns the reports so far and leaves the list empty, so each call covers just the time since
// the previous one.
std::vector<Seen> Take()
{
    std::vector<Seen> out;
    out.swap(g_seen);
    return out;
}

} // namespace

// Four hooks share one procedure and differ only in their filters, so the number of copies of a
// report shows which hooks let it through.
TEST(WinEvents, MovesSizesAndDestructionAreReportedWithinTheHooksRange)
{
    kyt_test::Recorder recorder;
    HWND owner = recorder.Create("owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HWND owned = recorder.Create("owned", WS_POPUP | WS_VISIBLE, owner);
    ASSERT_TRUE(owner && owned);
    Take();

    // Zero for process and thread means no restriction; this hook should see every change below.
    HWINEVENTHOOK all = SetWinEventHook(EVENT_MIN, EVENT_MAX, nullptr, Record, 0, 0, WINEVENT_OUTOFCONTEXT);
    HWINEVENTHOOK destroyOnly = SetWinEventHook(EVENT_OBJECT_DESTROY, EVENT_OBJECT_DESTROY, nullptr, Record,
                                                GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
    // The changes are made on this very thread, so this hook must stay silent, as must the next
    // one, which asks for a different process id.
    HWINEVENTHOOK ownThread = SetWinEventHook(EVENT_MIN, EVENT_MAX, nullptr, Record, 0, 0, WINEVENT_SKIPOWNTHREAD);
    HWINEVENTHOOK otherProcess =
        SetWinEventHook(EVENT_MIN, EVENT_MAX, nullptr, Record, GetCurrentProcessId() + 1, 0, 0);
    ASSERT_TRUE(all && destroyOnly && ownThread && otherProcess);
    // Refused because the range is reversed, and the next call because it has no procedure.
    EXPECT_EQ(SetWinEventHook(5, 4, nullptr, Record, 0, 0, 0), nullptr);
    EXPECT_EQ(SetWinEventHook(EVENT_MIN, EVENT_MAX, nullptr, nullptr, 0, 0, 0), nullptr);

    // A move and a resize each raise one location event, and only the unrestricted hook takes
    // them, hence two equal entries. They are read without running the event loop, so they must
    // arrive before the calls return.
    SetWindowPos(owner, nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    SetWindowPos(owner, nullptr, 0, 0, 320, 240, SWP_NOMOVE | SWP_NOZORDER);
    SetWindowPos(owner, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER); // no change: no event
    const Seen moved{EVENT_OBJECT_LOCATIONCHANGE, owner, OBJID_WINDOW};
    EXPECT_EQ(Take(), (std::vector<Seen>{moved, moved}));

    // The owner's destruction takes the owned window along: each is reported, to both hooks that take it.
    ASSERT_TRUE(UnhookWinEvent(ownThread));
    // A hook can be removed only once; the second attempt on the same handle fails.
    EXPECT_FALSE(UnhookWinEvent(ownThread));
    DestroyWindow(owner);
    const std::vector<Seen> seen = Take();
    const Seen ownerGone{EVENT_OBJECT_DESTROY, owner, OBJID_WINDOW};
    const Seen ownedGone{EVENT_OBJECT_DESTROY, owned, OBJID_WINDOW};
    // Two copies for each window, from the unrestricted hook and the destroy-only one. The total
    // of four below also rules out any other event during the destruction.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ownerGone), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ownedGone), 2);
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.front(), ownerGone); // before anything of it goes

    EXPECT_TRUE(UnhookWinEvent(all));
    EXPECT_TRUE(UnhookWinEvent(destroyOnly));
    EXPECT_TRUE(UnhookWinEvent(otherProcess));
    // With no hook left, creating and destroying another window must add nothing to the list.
    HWND later = recorder.Create("later", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    DestroyWindow(later);
    EXPECT_TRUE(Take().empty());
}

TEST(WinEvents, LettingGoOfAScrollBarEndsTheScrolling)
{
    kyt_test::Recorder recorder;
    HWND h = recorder.Create("scrolled", WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 10, 20, 300, 200);
    ASSERT_TRUE(h);
    SCROLLINFO si;
    // Range and page make the content larger than the view, so there is a scroll bar with a thumb
    // that can be dragged.
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMax = 999;
    si.nPage = 200;
    SetScrollInfo(h, SB_VERT, &si, TRUE);
    QScrollBar* bar = nullptr;
    // Looks at direct children only, so a scroll bar that belongs to some nested control cannot be
    // picked up.
    for (QScrollBar* b : test::WidgetOf(h)->findChildren<QScrollBar*>(Qt::FindDirectChildrenOnly))
        if (b->orientation() == Qt::Vertical)
            bar = b;
    ASSERT_NE(bar, nullptr);
    // Limited to the one event, so nothing else that happens during the drag gets into the list.
    HWINEVENTHOOK hook =
        SetWinEventHook(EVENT_SYSTEM_SCROLLINGEND, EVENT_SYSTEM_SCROLLINGEND, nullptr, Record, 0, 0, 0);
    Take();
    // Dragging the thumb and letting go, as a person does.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, 25));
    QTest::mouseMove(bar, QPoint(bar->width() / 2, 60));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, 60));
    kyt_test::Pump();
    // One event for the whole drag, raised on release. It names the scrolled window with
    // OBJID_VSCROLL, not the bar as a window of its own.
    EXPECT_EQ(Take(), (std::vector<Seen>{Seen{EVENT_SYSTEM_SCROLLINGEND, h, OBJID_VSCROLL}}));
    UnhookWinEvent(hook);
    DestroyWindow(h);
}

namespace {

// Paints a 10 x 10 red square at (20, 20) and nothing else.
LRESULT PaneProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        // A COLORREF has red in its lowest byte, so 0x0000FF is pure red.
        HBRUSH red = CreateSolidBrush(0x0000FF);
        // Right and bottom are exclusive, so pixels 20 to 29 are filled; the test below samples
        // 25, 25 inside them.
        RECT r{20, 20, 30, 30};
        FillRect(dc, &r, red);
        DeleteObject(red);
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

} // namespace

TEST(LayeredWindows, APopupWithAnOwnerIsATranslucentPaneThatShowsTheOwnerWhereItDoesNotPaint)
{
    kyt_test::Recorder recorder;
    HWND owner = recorder.Create("owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 100, 100, 200, 150);
    ASSERT_TRUE(owner);
    WNDCLASSEXW wc{};
    wc.lpfnWndProc = PaneProc;
    static const WCHAR name[] = {'K', 'y', 't', 'P', 'a', 'n', 'e', 0};
    wc.lpszClassName = name;
    // The class is not unregistered by the test, so a repeated run in the same process finds it
    // already there.
    ASSERT_TRUE(RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS);
    POINT origin{0, 0};
    // Placing the pane at the owner's client origin makes its pixel coordinates agree with those
    // of the owner's client area.
    ClientToScreen(owner, &origin);
    HWND pane = CreateWindowExW(WS_EX_LAYERED, name, nullptr, WS_POPUP, origin.x, origin.y, 100, 100, owner, nullptr,
                                nullptr, nullptr);
    ASSERT_TRUE(pane);
    EXPECT_FALSE(SetLayeredWindowAttributes(owner, 0, 128, LWA_ALPHA)); // not layered
    // Pixels in the key colour, white, are left out, and the rest is drawn with an alpha of 128
    // out of 255, about half.
    ASSERT_TRUE(SetLayeredWindowAttributes(pane, 0xFFFFFF, 128, LWA_COLORKEY | LWA_ALPHA));
    QWidget* top = test::WidgetOf(owner)->window();
    // Taken while the pane is still hidden, as the reference for what lies under it.
    const QImage before = top->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Shown without activation, so the owner does not lose its active state between the two grabs.
    ShowWindow(pane, SW_SHOWNOACTIVATE);
    kyt_test::Pump();
    const QImage after = top->grab().toImage().convertToFormat(QImage::Format_RGB32);

    // Its rectangle stays in screen coordinates.
    RECT r{};
    GetWindowRect(pane, &r);
    EXPECT_EQ(r.left, origin.x);
    EXPECT_EQ(r.top, origin.y);
    // Half red over the owner's background where it paints, the owner alone elsewhere.
    const QColor under = before.pixelColor(25, 25);
    const QColor drawn = after.pixelColor(25, 25);
    // Blending at half strength averages red with the background: over white, red stays 255 and
    // green falls to about 127. The tolerance of 3 absorbs rounding and 128/255 not being exactly
    // one half.
    EXPECT_NEAR(drawn.red(), (255 + under.red()) / 2, 3);
    EXPECT_NEAR(drawn.green(), under.green() / 2, 3);
    // Both points lie inside the 100 x 100 pane but outside the red square, so they must match the
    // reference exactly.
    EXPECT_EQ(after.pixel(60, 60), before.pixel(60, 60));
    EXPECT_EQ(after.pixel(5, 5), before.pixel(5, 5));
    DestroyWindow(owner);
    // The pane is owned, so destroying the owner has to destroy it too.
    EXPECT_FALSE(IsWindow(pane));
}
