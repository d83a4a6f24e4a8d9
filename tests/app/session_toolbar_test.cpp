// The full-screen toolbar driven by a clock of the test's own: buttons and their hit rectangles, auto-hide after
// 3 s, the slide up that keeps one step visible, the slide down when the pointer touches the strip, pinning, the
// button actions and dragging along the top edge.
#include "app/session_toolbar.h"

#include "platform/ui/test_hooks.h"
#include "platform/ui/window.h"
#include "shared/resource.h"
#include "ui/utilities.h"

#include <QImage>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>

using namespace kyt::win;

namespace {

// Timers as the toolbar sets them, fired by Advance in the order they fall due.
class FakeClock {
public:
    // The hooks are captureless lambdas, so they find this object only through context. The object
    // must therefore stay at one address for as long as the toolbar holds the hooks.
    FakeClock()
    {
        KytSessionToolbarClock clock;
        clock.context = this;
        clock.setTimer = [](void* c, HWND hwnd, UINT_PTR id, UINT ms) -> UINT_PTR {
            auto* self = static_cast<FakeClock*>(c);
            // Setting an id that already runs replaces its entry, so the wait starts over from
            // now_. A 3000 ms timer set again at 2000 falls due at 5000, not 3000.
            self->timers_[{hwnd, id}] = Timer{self->now_ + ms, ms};
            return id;
        };
        clock.killTimer = [](void* c, HWND hwnd, UINT_PTR id) -> BOOL {
            return static_cast<FakeClock*>(c)->timers_.erase({hwnd, id}) ? TRUE : FALSE;
        };
        KytSessionToolbar_SetClock(&clock);
    }
    // Takes the hooks away before the object dies, so no later timer call reaches a dead context.
    ~FakeClock() { KytSessionToolbar_SetClock(nullptr); }

    bool Running(HWND hwnd, UINT_PTR id) const { return timers_.count({hwnd, id}) != 0; }

    // Runs fake time forward and sends each WM_TIMER synchronously, so its effects are visible
    // when this returns. A 1000 ms timer set at 0 fires at 1000, 2000 and 3000 within
    // Advance(3000). A period of 0 would stay due and keep the loop going unless its handler kills
    // the timer.
    void Advance(uint64_t ms)
    {
        const uint64_t end = now_ + ms;
        for (;;) {
            // end() stands for "nothing due yet". The search restarts on every round because a
            // handler may have added, replaced or removed timers. On equal due times the strict
            // comparison keeps the first in map order.
            auto due = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.due <= end && (due == timers_.end() || it->second.due < due->second.due))
                    due = it;
            }
            if (due == timers_.end())
                break;
            // Time stands at the due moment while the handler runs, so a timer set there counts
            // from that moment and can still fire within this same call.
            now_ = due->second.due;
            // Must come before the message is sent: the handler may kill this timer, which erases
            // the entry and leaves the iterator invalid. The key is copied out below for the same
            // reason.
            due->second.due += due->second.period;
            const auto [hwnd, id] = due->first;
            SendMessageW(hwnd, WM_TIMER, id, 0);
        }
        // Covers the rest of the interval after the last timer, or all of it when none was due.
        now_ = end;
    }

private:
    struct Timer {
        uint64_t due;
        uint64_t period;
    };
    uint64_t now_ = 0;
    std::map<std::pair<HWND, UINT_PTR>, Timer> timers_;
};

// The window procedure and the action callbacks carry no state of their own here, so they report
// through these globals. SetUp clears them for each test.
int g_toggles = 0;
UINT g_command = 0;
int g_closes = 0;
int g_commands = 0;

LRESULT ParentProc(HWND h, UINT msg, WPARAM w, LPARAM l)
{
    // Counted and swallowed: DefWindowProcW would destroy the parent, which the rest of the test
    // and TearDown still use.
    if (msg == WM_CLOSE) {
        ++g_closes;
        return 0;
    }
    if (msg == WM_COMMAND) {
        ++g_commands;
        // Keeps the low 32 bits of wParam, not just the command id, so comparing with 1101 also
        // shows that the high word is 0.
        g_command = static_cast<UINT>(w);
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

class Toolbar : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASSEXX wc;
        wc.lpfnWndProc = ParentProc;
        wc.lpszClassName = "KytToolbarTestParent";
        RegisterClassExX(&wc);
        // A popup without borders has a client area as large as the window, so the bar's expected
        // positions can be worked out from a width of 1000.
        parent_ = CreateWindowExX(0, "KytToolbarTestParent", nullptr, WS_POPUP | WS_VISIBLE, 0, 0, 1000, 700, nullptr,
                                  nullptr, nullptr, nullptr);
        ASSERT_NE(parent_, nullptr);
        KytSessionToolbarActions actions;
        // Answers at once in place of a menu the user would have to operate; the toolbar passes
        // the id on to the parent as WM_COMMAND.
        actions.chooseCommand = [](void*, POINT) -> UINT { return 1101; };
        actions.toggleFullscreen = [](void*) { ++g_toggles; };
        toolbar_ = KytSessionToolbar_NewForParent(parent_, &actions);
        ASSERT_NE(toolbar_, nullptr);
        bar_ = KytSessionToolbar_GetWindow(toolbar_);
        ASSERT_NE(bar_, nullptr);
        // Cleared after creation, so messages sent while the windows were being made do not count.
        g_toggles = g_closes = g_commands = 0;
        g_command = 0;
    }
    void TearDown() override
    {
        // The bar goes before its parent, and both go before clock_, which as a fixture member
        // outlives TearDown and can still take killTimer calls.
        KytSessionToolbar_Free(toolbar_);
        DestroyWindow(parent_);
        test::Flush();
    }

    // Gives the bar's rectangle in the parent's client coordinates, the system the expected values
    // use. The top turns negative as the bar slides up.
    RECT BarRect() const
    {
        RECT r;
        GetWindowRect(bar_, &r);
        POINT p{r.left, r.top};
        ScreenToClient(parent_, &p);
        return RECT{p.x, p.y, p.x + (r.right - r.left), p.y + (r.bottom - r.top)};
    }
    // Presses and releases at one point, 2 pixels inside the button, in the bar's own coordinates.
    // Both messages are needed, since the action comes with the release.
    void Click(int kind)
    {
        const RECT r = KytSessionToolbar_GetButtonRect(toolbar_, kind);
        const LPARAM at = MAKELPARAM(r.left + 2, r.top + 2);
        SendMessageW(bar_, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(bar_, WM_LBUTTONUP, 0, at);
    }

    FakeClock clock_; // before the bar: its creation starts a timer
    HWND parent_ = nullptr;
    KytSessionToolbar* toolbar_ = nullptr;
    HWND bar_ = nullptr;
};

TEST_F(Toolbar, ButtonsSitAtTheirPlacesAndIsCentred)
{
    KytSessionToolbar_Show(toolbar_, true);
    EXPECT_TRUE(IsWindowVisible(bar_));
    const RECT bar = BarRect();
    EXPECT_EQ(bar.left, (1000 - 480) / 2);
    EXPECT_EQ(bar.top, 0);
    EXPECT_EQ(bar.right - bar.left, 480);
    EXPECT_EQ(bar.bottom - bar.top, 29);
    // Indexed by button kind, so the order must match the constants. Neighbours in a group are 27
    // apart, 24 of button and 3 of gap; the last ends at 443 + 24 = 467, leaving 13 on the right
    // as on the left.
    const int xs[] = {13, 40, 389, 416, 443};
    for (int kind = 0; kind < KYT_TOOLBAR_BUTTON_COUNT; ++kind) {
        const RECT r = KytSessionToolbar_GetButtonRect(toolbar_, kind);
        EXPECT_EQ(r.left, xs[kind]) << kind;
        EXPECT_EQ(r.top, 2) << kind;
        EXPECT_EQ(r.right - r.left, 24) << kind;
        EXPECT_EQ(KytSessionToolbar_HitTest(toolbar_, POINT{xs[kind], 2}), kind);
        // The last column inside is 23 and column 24 is already outside: the right edge is
        // exclusive.
        EXPECT_EQ(KytSessionToolbar_HitTest(toolbar_, POINT{xs[kind] + 23, 25}), kind);
        EXPECT_EQ(KytSessionToolbar_HitTest(toolbar_, POINT{xs[kind] + 24, 2}), -1);
    }
    EXPECT_EQ(KytSessionToolbar_HitTest(toolbar_, POINT{200, 10}), -1);

    KytSessionToolbar_SetDpi(toolbar_, 144);
    EXPECT_EQ(BarRect().right - BarRect().left, 720);
    EXPECT_EQ(KytSessionToolbar_GetButtonRect(toolbar_, KYT_TOOLBAR_BUTTON_CLOSE).left, 665); // 443 x 1.5 rounded
    KytSessionToolbar_Show(toolbar_, false);
    EXPECT_FALSE(IsWindowVisible(bar_));
}

TEST_F(Toolbar, SlidesUpThreeSecondsAfterShownAndKeepsAStripVisible)
{
    KytSessionToolbar_Show(toolbar_, true);
    clock_.Advance(2999);
    EXPECT_FALSE(KytSessionToolbar_IsHidden(toolbar_));
    EXPECT_EQ(BarRect().top, 0);
    clock_.Advance(1);
    // The hidden state begins with the slide, not at its end.
    EXPECT_TRUE(KytSessionToolbar_IsHidden(toolbar_));
    EXPECT_TRUE(clock_.Running(bar_, KYT_TOOLBAR_TIMER_SLIDE_UP));
    clock_.Advance(100); // ten steps of one pixel
    EXPECT_EQ(BarRect().top, -9);
    clock_.Advance(1000);
    EXPECT_FALSE(clock_.Running(bar_, KYT_TOOLBAR_TIMER_SLIDE_UP));
    // The bar is 29 high, so a top of -28 leaves one row in view: row 28, which the mouse move
    // below touches.
    EXPECT_EQ(BarRect().top, -28) << "one step stays visible";

    // Touching the strip slides it down again, to the top edge.
    SendMessageW(bar_, WM_MOUSEMOVE, 0, MAKELPARAM(200, 28));
    EXPECT_FALSE(KytSessionToolbar_IsHidden(toolbar_));
    EXPECT_TRUE(clock_.Running(bar_, KYT_TOOLBAR_TIMER_SLIDE_DOWN));
    // With the hide timer still running, the ten seconds on the bar further down would hide it.
    EXPECT_FALSE(clock_.Running(bar_, KYT_TOOLBAR_TIMER_HIDE));
    clock_.Advance(1000);
    EXPECT_FALSE(clock_.Running(bar_, KYT_TOOLBAR_TIMER_SLIDE_DOWN));
    EXPECT_EQ(BarRect().top, 0);
    // It stays while the pointer is on it; leaving starts the wait again.
    clock_.Advance(10000);
    EXPECT_FALSE(KytSessionToolbar_IsHidden(toolbar_));
    SendMessageW(bar_, WM_MOUSELEAVE, 0, 0);
    clock_.Advance(3000);
    EXPECT_TRUE(KytSessionToolbar_IsHidden(toolbar_));
}

TEST_F(Toolbar, APinnedBarStays)
{
    KytSessionToolbar_Show(toolbar_, true);
    Click(KYT_TOOLBAR_BUTTON_PIN);
    EXPECT_TRUE(KytSessionToolbar_IsPinned(toolbar_));
    SendMessageW(bar_, WM_MOUSELEAVE, 0, 0);
    clock_.Advance(10000);
    EXPECT_FALSE(KytSessionToolbar_IsHidden(toolbar_));
    EXPECT_EQ(BarRect().top, 0);
    // Unpinned, the next leave starts the 3-second wait again.
    Click(KYT_TOOLBAR_BUTTON_PIN);
    EXPECT_FALSE(KytSessionToolbar_IsPinned(toolbar_));
    // Unpinning alone starts no wait: more than three times the delay passes and the bar is still
    // there.
    clock_.Advance(10000);
    EXPECT_FALSE(KytSessionToolbar_IsHidden(toolbar_));
    SendMessageW(bar_, WM_MOUSELEAVE, 0, 0);
    clock_.Advance(3000);
    EXPECT_TRUE(KytSessionToolbar_IsHidden(toolbar_));
}

TEST_F(Toolbar, ButtonsActOnRelease)
{
    KytSessionToolbar_Show(toolbar_, true);
    Click(KYT_TOOLBAR_BUTTON_RESTORE);
    EXPECT_EQ(g_toggles, 1);
    Click(KYT_TOOLBAR_BUTTON_MENU);
    EXPECT_EQ(g_commands, 1);
    EXPECT_EQ(g_command, 1101u);
    EXPECT_TRUE(clock_.Running(bar_, KYT_TOOLBAR_TIMER_HIDE)) << "the wait restarts after the menu";
    Click(KYT_TOOLBAR_BUTTON_CLOSE);
    // The close is posted: it arrives from the queue.
    EXPECT_EQ(g_closes, 0);
    // This limit is real time, not the fake clock's: the wait runs the event loop so that the
    // posted message can arrive.
    EXPECT_TRUE(QTest::qWaitFor([] { return g_closes == 1; }, 10000));
    // A press on a button released elsewhere does nothing.
    const RECT r = KytSessionToolbar_GetButtonRect(toolbar_, KYT_TOOLBAR_BUTTON_RESTORE);
    SendMessageW(bar_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(r.left + 2, r.top + 2));
    SendMessageW(bar_, WM_LBUTTONUP, 0, MAKELPARAM(200, 10));
    EXPECT_EQ(g_toggles, 1);
}

TEST_F(Toolbar, DragsAlongTheTopEdgeWithinTheParent)
{
    KytSessionToolbar_Show(toolbar_, true);
    SendMessageW(bar_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(200, 10));
    SendMessageW(bar_, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(150, 12));
    // Centred, the bar starts at 260; the pointer moves from 200 to 150, so the bar follows by -50
    // to 210. The 2 pixels of vertical movement are ignored.
    EXPECT_EQ(BarRect().left, 260 - 50);
    EXPECT_EQ(BarRect().top, 0);
    SendMessageW(bar_, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(-900, 12));
    EXPECT_EQ(BarRect().left, 0);
    SendMessageW(bar_, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(2000, 12));
    // The furthest right position puts the bar's right edge on the parent's: 520 + 480 = 1000.
    EXPECT_EQ(BarRect().left, 1000 - 480);
    SendMessageW(bar_, WM_LBUTTONUP, 0, MAKELPARAM(200, 10));
    SendMessageW(bar_, WM_MOUSEMOVE, 0, MAKELPARAM(100, 12));
    EXPECT_EQ(BarRect().left, 1000 - 480) << "no drag after the release";
}

TEST_F(Toolbar, PaintsTheThemePicturesOnTheBanner)
{
    KytResource* theme = KytResource_Get();
    ASSERT_NE(theme, nullptr);
    KytSessionToolbar_Show(toolbar_, true);
    const QImage shot = test::WidgetOf(bar_)->grab().toImage();
    const COLORREF banner = KytUiUtilities_GetBrushColor(KytResource_GetBannerBrush(theme));
    // COLORREF holds red in its lowest byte and QRgb holds blue there, so the channels are taken
    // apart and rebuilt; comparing the raw values would swap the two.
    const QRgb bannerRgb = qRgb(GetRValue(banner), GetGValue(banner), GetBValue(banner));
    EXPECT_EQ(shot.pixel(200, 14), bannerRgb) << "between the buttons";
    for (int kind = 0; kind < KYT_TOOLBAR_BUTTON_COUNT; ++kind) {
        const RECT r = KytSessionToolbar_GetButtonRect(toolbar_, kind);
        // Counts pixels that differ from the banner, which shows that a picture was drawn without
        // tying the test to its exact look.
        int drawn = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                drawn += shot.pixel(x, y) != bannerRgb;
        EXPECT_GT(drawn, 10) << "button " << kind;
    }
    // Balances the KytResource_Get at the start of the test.
    KytResource_Release();
}

} // namespace
