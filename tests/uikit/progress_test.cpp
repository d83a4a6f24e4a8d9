// The progress bar and the spinner on the offscreen window system.
#include "ui/progress.h"
#include "ui/spinner.h"

#include "platform/ui/gdiplus.h"
#include "platform/ui/progress.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "ui/layout.h"
#include "ui/window.h"

#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

using namespace kyt::win;

namespace {

// The quit is queued before the loop starts, so the loop handles what is already waiting and then
// returns instead of blocking.
void Pump()
{
    PostToUiThread([] { PostQuitMessage(0); });
    RunMessageLoop();
}

// Pumps without sleeping for about ten seconds at most. done is asked once more at the end, so the
// result tells the final state and not whether the time ran out.
bool PumpUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end)
        Pump();
    return done();
}

// A shown top-level window whose root is a vertical layout.
struct Host {
    KytUiWindow* window = new KytUiWindow();
    KytUiVLayout* root = nullptr;
    explicit Host(const char* name)
    {
        window->SetWindowClassName(name);
        window->SetClientSize(200, 120);
        EXPECT_EQ(window->Create(), 1);
        root = new KytUiVLayout(window);
        ShowWindow(window->GetHandle(), SW_SHOW);
    }
    // Deleting the window also destroys the controls under it, so tests need not delete them. A
    // test that deletes the window early must set the pointer to null.
    ~Host() { delete window; }
    void Layout() { window->UpdateLayout(1); }
};

struct Sent {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Sent& o) const { return msg == o.msg && wParam == o.wParam && lParam == o.lParam; }
};

// Keeps only the messages from PBM_SETRANGE to PBM_GETSTATE, so painting and style changes do not
// disturb the expected lists, and passes everything on so that the bar works as usual. ref is the
// address of the test's vector.
LRESULT Record(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, UINT_PTR ref)
{
    if (msg >= PBM_SETRANGE && msg <= PBM_GETSTATE)
        reinterpret_cast<std::vector<Sent>*>(ref)->push_back(Sent{msg, wParam, lParam});
    return DefSubclassProc(hwnd, msg, wParam, lParam);
}

test::ProgressView ViewOf(const KytUiProgressBar& bar)
{
    test::ProgressView v;
    EXPECT_TRUE(test::ProgressViewOf(bar.GetHandle(), &v));
    return v;
}

TEST(UiProgressBar, ShowsEveryPositionAtOnceAndSendsNothingForTheSamePosition)
{
    Host host("KytTestProgressPos");
    auto* bar = new KytUiProgressBar(host.root);
    ASSERT_NE(bar->GetHandle(), nullptr);
    EXPECT_STREQ(bar->GetUiClass(), "KytUiProgressBar");
    EXPECT_EQ(bar->GetTabStop(), 0);
    EXPECT_TRUE(GetWindowLongPtrW(bar->GetHandle(), GWL_STYLE) & WS_BORDER);
    std::vector<Sent> sent;
    ASSERT_TRUE(SetWindowSubclass(bar->GetHandle(), &Record, 7, reinterpret_cast<UINT_PTR>(&sent)));

    bar->SetRange(0, 100);
    EXPECT_EQ(sent, (std::vector<Sent>{{PBM_SETRANGE, 0, MAKELPARAM(0, 100)}}));
    sent.clear();
    bar->SetPosition(50);
    // The native bar animates an upward move but shows a downward one at once, so the bar goes one
    // past the target and back: 51, then 50.
    EXPECT_EQ(sent, (std::vector<Sent>{{PBM_SETPOS, 51, 0}, {PBM_SETPOS, 50, 0}}));
    sent.clear();
    bar->SetPosition(50);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ViewOf(*bar).value, 50);

    // The end: the range grows by one for a moment and the bar is left full.
    bar->SetPosition(100);
    // Position 101 would be cut to 100 under the old range, so the range is widened first and put
    // back only after the step down to 100.
    EXPECT_EQ(sent, (std::vector<Sent>{{PBM_SETRANGE, 0, MAKELPARAM(0, 101)},
                                       {PBM_SETPOS, 101, 0},
                                       {PBM_SETPOS, 100, 0},
                                       {PBM_SETRANGE, 0, MAKELPARAM(0, 100)}}));
    const test::ProgressView v = ViewOf(*bar);
    EXPECT_EQ(v.minimum, 0);
    EXPECT_EQ(v.maximum, 100);
    EXPECT_EQ(v.value, 100);
    EXPECT_EQ(SendMessageW(bar->GetHandle(), PBM_GETPOS, 0, 0), 100);
    // sent is declared after host and so is destroyed before the window. The subclass must be gone
    // by then, or late messages would be written to a dead vector.
    RemoveWindowSubclass(bar->GetHandle(), &Record, 7);
}

TEST(UiProgressBar, MarqueeFollowsTheStyleAndStatesColourTheBar)
{
    Host host("KytTestProgressMarquee");
    auto* bar = new KytUiProgressBar(host.root);
    const HWND h = bar->GetHandle();
    bar->SetRange(0, 10);
    bar->SetPosition(4);
    std::vector<Sent> sent;
    ASSERT_TRUE(SetWindowSubclass(h, &Record, 7, reinterpret_cast<UINT_PTR>(&sent)));

    bar->SetMarquee(1);
    EXPECT_TRUE(GetWindowLongPtrW(h, GWL_STYLE) & PBS_MARQUEE);
    EXPECT_EQ(sent, (std::vector<Sent>{{PBM_SETMARQUEE, 1, 0}}));
    EXPECT_TRUE(ViewOf(*bar).busy);
    sent.clear();
    bar->SetMarquee(0);
    EXPECT_FALSE(GetWindowLongPtrW(h, GWL_STYLE) & PBS_MARQUEE);
    EXPECT_TRUE(sent.empty()); // no stop message: the style alone ends it
    test::ProgressView v = ViewOf(*bar);
    EXPECT_FALSE(v.busy);
    EXPECT_EQ(v.value, 4);
    EXPECT_EQ(bar->GetMarquee(), 0);

    const unsigned normal = v.barColor;
    bar->SetState(PBST_ERROR);
    EXPECT_EQ(SendMessageW(h, PBM_GETSTATE, 0, 0), PBST_ERROR);
    const unsigned error = ViewOf(*bar).barColor;
    bar->SetState(PBST_PAUSED);
    const unsigned paused = ViewOf(*bar).barColor;
    EXPECT_NE(normal, error);
    EXPECT_NE(error, paused);
    EXPECT_GT((error >> 16) & 0xFF, (error >> 8) & 0xFF); // red
    bar->SetState(PBST_NORMAL);
    EXPECT_EQ(ViewOf(*bar).barColor, normal);
    RemoveWindowSubclass(h, &Record, 7);
}

TEST(UiProgressBar, WithoutWindowAncestorItHasNoWindowAndIgnoresCalls)
{
    KytUiVLayout orphan(nullptr);
    auto* bar = new KytUiProgressBar(&orphan);
    EXPECT_EQ(bar->GetHandle(), nullptr);
    bar->SetRange(0, 5);
    bar->SetPosition(3);
    // Without a window the position is lost, although 3 lies in the range, while the maximum is
    // still remembered.
    EXPECT_EQ(bar->GetPosition(), 0);
    EXPECT_EQ(bar->GetMaximum(), 5);
}

// ---- spinner ----

struct SpinnerHost : Host {
    KytUiCircularProgressBar* spinner = nullptr;
    explicit SpinnerHost(const char* name) : Host(name)
    {
        spinner = new KytUiCircularProgressBar(root);
        spinner->SetSize(36, 36);
        spinner->SetHorzAlign(KytUiAlignment_Left);
        spinner->SetVertAlign(KytUiAlignment_Top);
        // The layout gives the spinner its 36 by 36 size. Fills recorded until now are then thrown
        // away, so that Paint returns only its own.
        Layout();
        test::TakeGdiplusFills();
    }
    std::vector<test::GdiplusFill> Paint()
    {
        QWidget* w = test::WidgetOf(spinner->GetHandle());
        EXPECT_NE(w, nullptr);
        // repaint draws before it returns, unlike update, so the fills are complete when they are
        // taken below.
        if (w)
            w->repaint();
        return test::TakeGdiplusFills();
    }
};

// The colour is ARGB with alpha in the top byte: 0xDFFF0000 gives 223.
int AlphaOf(const test::GdiplusFill& f)
{
    return static_cast<int>(f.color >> 24);
}

// The result lies between -180 and 180 degrees, so two neighbouring dots can differ by nearly a
// full turn and the caller has to fold the difference.
double AngleOf(const test::GdiplusFill& f, double cx, double cy)
{
    return std::atan2(f.centreY - cy, f.centreX - cx) * 180.0 / M_PI;
}

TEST(UiCircularProgressBar, DrawsEightDotsWhoseAlphaRisesWhileSpinningAndTurnsPerStep)
{
    SpinnerHost host("KytTestSpinnerRun");
    KytUiCircularProgressBar* s = host.spinner;
    RECT rc{};
    GetClientRect(s->GetHandle(), &rc);
    ASSERT_EQ(rc.right, 36);
    ASSERT_EQ(rc.bottom, 36);

    // Stopped and visible: eight faint dots on a circle round the centre.
    std::vector<test::GdiplusFill> fills = host.Paint();
    ASSERT_EQ(fills.size(), 8u);
    for (const auto& f : fills) {
        EXPECT_EQ(AlphaOf(f), 31);
        EXPECT_EQ(f.color & 0xFFFFFF, 0x141414u);
        EXPECT_NEAR(std::hypot(f.centreX - 18, f.centreY - 18),
                    std::hypot(fills[0].centreX - 18, fills[0].centreY - 18), 0.01);
    }

    s->Start();
    EXPECT_EQ(s->IsSpinning(), 1);
    fills = host.Paint();
    ASSERT_EQ(fills.size(), 8u);
    // These match i * 255 / 8 cut to a whole number, for example 95 for 3 and 223 for 7. The first
    // dot is fully clear but is still drawn, so the count stays eight.
    const int alphas[8] = {0, 31, 63, 95, 127, 159, 191, 223};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(AlphaOf(fills[i]), alphas[i]) << i;
    const double a0 = AngleOf(fills[0], 18, 18);
    const double a1 = AngleOf(fills[1], 18, 18);
    // remainder folds the difference into -180 to 180: angles of 170 and -145 differ by -315,
    // which becomes 45.
    EXPECT_NEAR(std::remainder(a1 - a0, 360.0), 45.0, 0.01);

    // One timer step turns the whole pattern by 45 degrees.
    SendMessageW(s->GetHandle(), WM_TIMER, 0, 0);
    // The timer message is sent by hand and this test runs no message loop, so the step count is
    // exact.
    EXPECT_EQ(s->GetStep(), 1);
    const std::vector<test::GdiplusFill> turned = host.Paint();
    ASSERT_EQ(turned.size(), 8u);
    // Dot 0 now sits where dot 1 was and keeps its alpha of 0, so the list order follows the alpha
    // and not the place.
    EXPECT_NEAR(turned[0].centreX, fills[1].centreX, 0.01);
    EXPECT_NEAR(turned[0].centreY, fills[1].centreY, 0.01);
    EXPECT_EQ(AlphaOf(turned[0]), 0);

    // Steps wrap after seven.
    for (int i = 0; i < 7; ++i)
        SendMessageW(s->GetHandle(), WM_TIMER, 0, 0);
    EXPECT_EQ(s->GetStep(), 0);

    // Stop freezes the pattern and shows the stopped look.
    SendMessageW(s->GetHandle(), WM_TIMER, 0, 0);
    s->Stop();
    EXPECT_EQ(s->IsSpinning(), 0);
    fills = host.Paint();
    ASSERT_EQ(fills.size(), 8u);
    for (const auto& f : fills)
        EXPECT_EQ(AlphaOf(f), 31);
    // Stop keeps the step that the last timer message left; it does not go back to 0.
    EXPECT_EQ(s->GetStep(), 1);
}

TEST(UiCircularProgressBar, RunningSpinnerAdvancesOnItsTimer)
{
    SpinnerHost host("KytTestSpinnerTimer");
    host.spinner->Start();
    EXPECT_TRUE(PumpUntil([&] { return host.spinner->GetStep() >= 2; }));
    host.spinner->Stop();
    const int frozen = host.spinner->GetStep();
    // Gives a tick that was already queued the chance to arrive; it must not move the step either.
    Pump();
    EXPECT_EQ(host.spinner->GetStep(), frozen);
}

TEST(UiCircularProgressBar, HiddenWhenStoppedDrawsOnlyItsBackground)
{
    SpinnerHost host("KytTestSpinnerHidden");
    HBRUSH brush = CreateSolidBrush(RGB(10, 200, 30));
    host.spinner->SetBackground(brush);
    host.spinner->SetVisibleWhenStopped(0);
    host.spinner->SetColor(RGB(255, 0, 0));
    EXPECT_TRUE(host.Paint().empty());
    QWidget* w = test::WidgetOf(host.spinner->GetHandle());
    ASSERT_NE(w, nullptr);
    const QImage img = w->grab().toImage();
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.pixelColor(img.width() / 2, img.height() / 2), QColor(10, 200, 30));
    EXPECT_EQ(img.pixelColor(img.width() * 3 / 4, img.height() * 3 / 4), QColor(10, 200, 30));
    host.spinner->Start();
    const std::vector<test::GdiplusFill> fills = host.Paint();
    ASSERT_EQ(fills.size(), 8u);
    // 0xDF is 223, the last dot's alpha while spinning. RGB(255, 0, 0) is 0x0000FF as a COLORREF,
    // so red and blue change places for ARGB.
    EXPECT_EQ(fills[7].color, 0xDFFF0000u); // red from the low byte of the colour
    host.spinner->Stop();
    // The spinner was given the brush, so the window goes first and the brush after it. The null
    // pointer keeps Host's destructor from deleting the window twice.
    delete host.window;
    host.window = nullptr;
    DeleteObject(brush);
}

TEST(UiCircularProgressBar, GdiplusLivesFromTheFirstSpinnerToTheLast)
{
    // The count spans all spinners in the process, so earlier tests must have destroyed theirs.
    ASSERT_EQ(KytUiCircularProgressBar_Count(), 0);
    EXPECT_EQ(test::GdiplusStarts(), 0);
    {
        Host host("KytTestSpinnerGdiplus");
        auto* a = new KytUiCircularProgressBar(host.root);
        auto* b = new KytUiCircularProgressBar(host.root);
        EXPECT_EQ(test::GdiplusStarts(), 1);
        EXPECT_EQ(KytUiCircularProgressBar_Count(), 2);
        delete a;
        EXPECT_EQ(test::GdiplusStarts(), 1);
        delete b;
        EXPECT_EQ(test::GdiplusStarts(), 0);
        EXPECT_EQ(KytUiCircularProgressBar_Count(), 0);
        // The last spinner has gone, so this one has to start GDI+ afresh. It is left to the
        // window, and the zero below holds only if the window destroys it.
        auto* c = new KytUiCircularProgressBar(host.root);
        EXPECT_EQ(test::GdiplusStarts(), 1);
        (void)c;
    }
    EXPECT_EQ(test::GdiplusStarts(), 0);

    // A failed start draws no dots; the next spinner tries again.
    test::SetGdiplusStartupFails(true);
    {
        // GDI+ is started while a spinner is constructed, so the failure has to be switched on
        // before this line.
        SpinnerHost host("KytTestSpinnerNoGdiplus");
        EXPECT_EQ(test::GdiplusStarts(), 0);
        EXPECT_TRUE(host.Paint().empty());
        test::SetGdiplusStartupFails(false);
        auto* later = new KytUiCircularProgressBar(host.root);
        // The first spinner is still alive here, so the retry does not wait for the count to fall
        // to zero.
        EXPECT_EQ(test::GdiplusStarts(), 1);
        (void)later;
    }
    test::SetGdiplusStartupFails(false);
    // One start failed and one worked, yet the balance is zero, so only the start that worked is
    // undone.
    EXPECT_EQ(test::GdiplusStarts(), 0);
}

} // namespace
