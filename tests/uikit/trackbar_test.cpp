// The trackbar on the offscreen window system: its drawing read back from the
// slider's pixels and its events driven through Qt's input.
#include "ui/trackbar.h"

#include "platform/ui/test_hooks.h"
#include "ui/fontcache.h"
#include "ui/layout.h"
#include "ui/window.h"

#include <QImage>
#include <QTest>
#include <QToolTip>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

using namespace kyt::win;

namespace {

// The argument is a pointer to the new position, not the position itself. The value is copied out
// at once, and the vector in the user data keeps the order of the events.
int OnPosition(KytUiElement*, void* user, intptr_t arg)
{
    static_cast<std::vector<int32_t>*>(user)->push_back(*reinterpret_cast<int32_t*>(arg));
    return 0;
}

class UiTrackbar : public ::testing::Test {
protected:
    // The class name and the client size are set before Create, and the font cache is ready before
    // any control exists. The layout runs before the window is shown, so the slider has its final
    // size when the tests read its pixels.
    void SetUp() override
    {
        FontCache_Init();
        window = new KytUiWindow();
        window->SetWindowClassName("KytTestTrackbar");
        window->SetClientSize(420, 120);
        ASSERT_EQ(window->Create(), 1);
        root = new KytUiVLayout(window);
        bar = new KytUiTrackbar(root);
        bar->SetVertAlign(KytUiAlignment_Top);
        bar->RegisterCallback("OnPositionChanged", &OnPosition, &positions);
        window->UpdateLayout(1);
        ShowWindow(window->GetHandle(), SW_SHOW);
    }
    // The window goes first, because its controls use fonts from the cache that is shut down after
    // it.
    void TearDown() override
    {
        delete window;
        FontCache_Uninit();
    }

    HWND slider() const { return bar->GetSliderWindow(); }
    // The rectangle is in the slider's client coordinates, so it can be used directly as pixel
    // positions in the image from Shot.
    RECT Thumb() const
    {
        RECT r{};
        SendMessageW(slider(), TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&r));
        return r;
    }
    // The message numbers only the ticks between the two ends, from 0, and gives -1 for one that
    // does not exist. In the range 1 to 30, Tic(0) is the tick of value 2 and Tic(27) that of
    // value 29.
    int Tic(int index) const { return static_cast<int>(SendMessageW(slider(), TBM_GETTICPOS, index, 0)); }
    QImage Shot() const
    {
        // A null widget is reported with an expectation, since a fatal assertion cannot be used in
        // a function that returns a value. The caller then gets a null image.
        QWidget* w = test::WidgetOf(slider());
        EXPECT_NE(w, nullptr);
        return w ? w->grab().toImage() : QImage();
    }
    static bool Dark(const QColor& c) { return c.red() < 90 && c.green() < 90 && c.blue() < 90; }
    // The number of separate dark runs along a row.
    static int DarkRuns(const QImage& img, int y, QColor* first = nullptr)
    {
        // A run is counted at its first dark pixel, so a line several pixels wide counts once. The
        // colour handed back is that of the first pixel of the leftmost run.
        int runs = 0;
        bool in = false;
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            const bool dark = c != QColor(160, 255, 160) && c != QColor(255, 210, 160) && c != QColor(255, 160, 160) &&
                              c.lightness() < 200;
            if (dark && !in) {
                ++runs;
                if (first && runs == 1)
                    *first = c;
            }
            in = dark;
        }
        return runs;
    }

    KytUiWindow* window = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiTrackbar* bar = nullptr;
    std::vector<int32_t> positions;
};

TEST_F(UiTrackbar, BandsRunFromTickPositionsWithATickLinePerValue)
{
    EXPECT_STREQ(bar->GetUiClass(), "KytUiTrackbar");
    EXPECT_EQ(bar->GetTabStop(), 0);
    bar->SetRange(1, 30);
    bar->SetAutoTicks(1);
    // These numbers count ticks from the left end, which is tick 0. Tick 14 is therefore Tic(13),
    // as Tic leaves out the end tick, and tick 29 is the right end of the range 1 to 30.
    bar->SetFirstRange(0, 14);
    bar->SetSecondRange(14, 24);
    bar->SetThirdRange(24, 29);
    const RECT thumb = Thumb();
    const int tw = thumb.right - thumb.left;
    RECT c{};
    GetClientRect(slider(), &c);
    // The slider does not report the positions of its two end ticks, so they are worked out here
    // from the client area and the width of the thumb.
    const int left = c.left + 2 + tw;
    const int right = c.right - tw - 3;
    ASSERT_GT(Tic(0), left);
    ASSERT_EQ(Tic(28), -1); // 28 ticks between 1 and 30
    // The strip starts 4 below the thumb and is 8 high, so this row runs through its middle. The
    // row 7 higher, checked below, is just above the strip.
    const int y = thumb.bottom + 4 + 4;
    const QImage img = Shot();
    ASSERT_FALSE(img.isNull());

    // The colours are sampled halfway between two ticks, so that no tick line covers the pixel.
    // The pairs on each side of Tic(13) and Tic(23) pin down where one band ends and the next
    // begins.
    EXPECT_EQ(img.pixelColor((left + Tic(0)) / 2, y), QColor(160, 255, 160));     // from the left end
    EXPECT_EQ(img.pixelColor((Tic(12) + Tic(13)) / 2, y), QColor(160, 255, 160)); // up to tick 14
    EXPECT_EQ(img.pixelColor((Tic(13) + Tic(14)) / 2, y), QColor(255, 210, 160)); // orange from there
    EXPECT_EQ(img.pixelColor((Tic(22) + Tic(23)) / 2, y), QColor(255, 210, 160)); // to tick 24
    EXPECT_EQ(img.pixelColor((Tic(23) + Tic(24)) / 2, y), QColor(255, 160, 160)); // red
    EXPECT_EQ(img.pixelColor((Tic(27) + right) / 2, y), QColor(255, 160, 160));   // to the right end
    EXPECT_NE(img.pixelColor((left + Tic(0)) / 2, y - 7), QColor(160, 255, 160)); // the strip is 8 high
    QColor line;
    // The 28 inner ticks and the two ends make 30 lines, one for each value from 1 to 30.
    EXPECT_EQ(DarkRuns(img, y, &line), 30);
    EXPECT_EQ(line, QColor(GetRValue(GetSysColor(COLOR_WINDOWTEXT)), GetGValue(GetSysColor(COLOR_WINDOWTEXT)),
                           GetBValue(GetSysColor(COLOR_WINDOWTEXT))));
    // The thumb is the control's own octagon, outlined in black.
    EXPECT_EQ(img.pixelColor(thumb.left, (thumb.top + thumb.bottom) / 2), QColor(0, 0, 0));
    EXPECT_NE(img.pixelColor(thumb.left, thumb.top), QColor(0, 0, 0)); // a cut corner

    // Disabled: grey bands, grey-text tick lines, the dark face outline.
    bar->SetEnabled(0);
    const QImage off = Shot();
    EXPECT_EQ(off.pixelColor((left + Tic(0)) / 2, y), QColor(216, 216, 216));
    const COLORREF gray = GetSysColor(COLOR_GRAYTEXT);
    // The left end is itself a tick line, so this pixel shows the line's colour and not the
    // band's.
    EXPECT_EQ(off.pixelColor(left, y), QColor(GetRValue(gray), GetGValue(gray), GetBValue(gray)));
    const COLORREF dark = bar->GetDarkFaceColor();
    EXPECT_EQ(off.pixelColor(thumb.left, (thumb.top + thumb.bottom) / 2),
              QColor(GetRValue(dark), GetGValue(dark), GetBValue(dark)));
    // The amount is in thousandths and relative to the present luma, so the outline is the button
    // face made about a third darker.
    EXPECT_EQ(dark, ColorAdjustLuma(GetSysColor(COLOR_BTNFACE), -333, TRUE));
}

TEST_F(UiTrackbar, ARangeOfOneDrawsOnlyItsLabels)
{
    bar->SetRange(0, 1);
    bar->SetAutoTicks(1);
    bar->SetFirstRange(0, 0); // would reach the right end with a range above 1
    const RECT thumb = Thumb();
    // No bands and no tick lines: below the thumb only the background.
    const QImage bare = Shot();
    const QColor background = bare.pixelColor(bare.width() / 2, thumb.bottom + 2);
    // Counts every pixel below the thumb that differs from the background. This must happen before
    // the labels are set, as their text is drawn in the same area.
    int other = 0;
    for (int y = thumb.bottom + 1; y < bare.height(); ++y)
        for (int x = 0; x < bare.width(); ++x)
            other += bare.pixelColor(x, y) != background ? 1 : 0;
    EXPECT_EQ(other, 0);
    // Label 0 is at the left end and label 2 at the right. Number 3 is out of range and must leave
    // no trace.
    bar->SetLabel("Low", 0);
    bar->SetLabel("High", 2);
    bar->SetLabel("ignored", 3);
    // The labels need room below the thumb, so the layout is run again before the picture is
    // taken.
    window->UpdateLayout(1);
    const QImage img = Shot();
    // The labels start right under the thumb, left and right.
    const int labelTop = thumb.bottom + 4;
    // The image is split into thirds and each is searched for text. Ink in the middle would mean
    // that a label was put in the wrong place.
    bool leftInk = false, rightInk = false, middleInk = false;
    for (int y = labelTop; y < labelTop + bar->GetLabelHeight() && y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            if (!Dark(img.pixelColor(x, y)))
                continue;
            if (x < img.width() / 3)
                leftInk = true;
            else if (x > img.width() * 2 / 3)
                rightInk = true;
            else
                middleInk = true;
        }
    EXPECT_TRUE(leftInk);
    EXPECT_TRUE(rightInk);
    EXPECT_FALSE(middleInk);
}

TEST_F(UiTrackbar, OnlyTheUsersMovesRaiseOnPositionChanged)
{
    bar->SetRange(0, 10);
    bar->SetPosition(3);
    EXPECT_EQ(bar->GetPosition(), 3);
    // A value outside the range is dropped and not clamped: the position stays 3 instead of
    // becoming 10 or 0.
    bar->SetPosition(11); // outside the range
    bar->SetPosition(-1); // 65535 as a 16-bit value
    EXPECT_EQ(bar->GetPosition(), 3);
    EXPECT_TRUE(positions.empty());

    QWidget* w = test::TrackbarWidget(slider());
    ASSERT_NE(w, nullptr);
    const RECT thumb = Thumb();
    const QPoint grip((thumb.left + thumb.right) / 2, (thumb.top + thumb.bottom) / 2);
    // Turns a value into the x of its tick, using the same two ends as the band test. Only the
    // width of the thumb is used, so the rectangle read before the drag still serves after the
    // thumb has moved.
    auto xOf = [&](int value) {
        RECT c{};
        GetClientRect(slider(), &c);
        const int tw = thumb.right - thumb.left;
        const int l = 2 + tw, r = c.right - tw - 3;
        return l + (r - l) * value / 10;
    };
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, grip);
    QTest::mouseMove(w, QPoint(xOf(5), grip.y()));
    QTest::mouseMove(w, QPoint(xOf(5) + 1, grip.y())); // the same value again
    QTest::mouseMove(w, QPoint(xOf(7), grip.y()));
    EXPECT_EQ(QToolTip::text(), QString("7")); // the dragged position shows above the thumb
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(xOf(7), grip.y()));
    // The three moves give two events: the second move stays on value 5, and letting go at 7 does
    // not report 7 again.
    EXPECT_EQ(positions, (std::vector<int32_t>{5, 7}));
    EXPECT_EQ(bar->GetPosition(), 7);

    QTest::keyClick(w, Qt::Key_Right);
    QTest::keyClick(w, Qt::Key_Home);
    QTest::keyClick(w, Qt::Key_Home); // already there
    EXPECT_EQ(positions, (std::vector<int32_t>{5, 7, 8, 0}));

    bar->SetPosition(9);
    EXPECT_EQ(positions.size(), 4u);
    // A click beside the thumb moves by a page (a fifth of the range).
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(xOf(2), grip.y()));
    // The range of 10 makes a page of 2, so the thumb goes from 9 to 7 and does not jump to the
    // value 2 under the pointer.
    EXPECT_EQ(positions.back(), 7);
}

TEST_F(UiTrackbar, AutoTicksTouchOnlyTheirStyleBit)
{
    bar->SetRange(0, 5);
    const auto before = static_cast<DWORD>(GetWindowLongPtrW(slider(), GWL_STYLE));
    EXPECT_EQ(before & (TBS_NOTICKS | TBS_TOOLTIPS | TBS_TRANSPARENTBKGND),
              TBS_NOTICKS | TBS_TOOLTIPS | TBS_TRANSPARENTBKGND);
    EXPECT_TRUE(test::TrackbarHidesFocus(slider()));
    bar->SetAutoTicks(1);
    // Comparing the whole style shows that the no-ticks bit stays set while ticks are on, so the
    // two bits must not be treated as opposites.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(slider(), GWL_STYLE)), before | TBS_AUTOTICKS);
    EXPECT_GT(Tic(0), 0);
    bar->SetAutoTicks(0);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(slider(), GWL_STYLE)), before & ~TBS_AUTOTICKS);
    EXPECT_EQ(Tic(0), -1);
}

TEST_F(UiTrackbar, LabelsFollowTheFontAndTheDpi)
{
    KytUiFontRecord twelve;
    twelve.pointSize = 12;
    bar->SetFont(twelve);
    HFONT at96 = FontCache_GetFont(FontCache_Get(), &twelve, 96);
    ASSERT_NE(at96, nullptr);
    // Handles can be compared because the cache gives the same font for the same record and DPI.
    EXPECT_EQ(bar->GetLabelFont(), at96);
    HDC dc = GetDC(nullptr);
    SelectObject(dc, at96);
    TEXTMETRICW tm;
    ASSERT_TRUE(GetTextMetricsW(dc, &tm));
    ReleaseDC(nullptr, dc);
    EXPECT_EQ(bar->GetLabelHeight(), tm.tmHeight);

    // The height: thumb, 12 for the bands, then 4 and a label line.
    bar->SetLabel("x", 1);
    KytUiSize available(400, 300);
    bar->Measure(&available);
    const RECT thumb = Thumb();
    EXPECT_EQ(bar->GetContentSize().GetHeight(), (thumb.bottom - thumb.top) + 12 + 4 + tm.tmHeight);
    // The bar takes all the width it is offered, while its height comes from its parts alone.
    EXPECT_EQ(bar->GetContentSize().GetWidth(), 400);

    // This is the 420 x 120 of the set-up times 1.5, the step from 96 to 144 DPI. The bar must
    // then fetch its font again for the new DPI, though the record still says 12 points.
    RECT suggested{0, 0, 630, 180};
    SendMessageW(window->GetHandle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(bar->GetLabelFont(), FontCache_GetFont(FontCache_Get(), &twelve, 144));
    EXPECT_GT(bar->GetLabelHeight(), tm.tmHeight);
}

TEST(UiTrackbarAlone, WithoutSliderEverythingIsIgnored)
{
    KytUiVLayout orphan(nullptr);
    auto* bar = new KytUiTrackbar(&orphan);
    EXPECT_EQ(bar->GetHandle(), nullptr);
    EXPECT_EQ(bar->GetSliderWindow(), nullptr);
    bar->SetRange(0, 10);
    bar->SetPosition(4);
    bar->SetAutoTicks(1);
    // The position was never stored, because there is no slider to hold it.
    EXPECT_EQ(bar->GetPosition(), 0);
    // Registering works without a slider and returns 1 for an event the bar knows and 0 for
    // another name. The null user data is never used, as no event is raised here.
    EXPECT_EQ(bar->RegisterCallback("OnPositionChanged", &OnPosition, nullptr), 1);
    EXPECT_EQ(bar->RegisterCallback("OnValidate", &OnPosition, nullptr), 0);
}

} // namespace
