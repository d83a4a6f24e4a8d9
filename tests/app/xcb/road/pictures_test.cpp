// The shared picture on the viewer follows the sharer's screen pixel for pixel: a window with a 1-px border opened
// over the scene and closed again leaves nothing behind on the viewer, and a white area drawn next to coloured
// blocks becomes exactly white on the viewer once the screen is left alone; zoomed in, a small change in one corner
// shows at the zoomed size and place while the picture around it stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

struct Area {
    int x, y, width, height;
};

// How the viewer's copy of `area` (the picture starting at `at` on the viewer's screen) differs from the sharer's
// own pixels there: the number of pixels that differ and the largest difference of one colour channel.
struct Difference {
    int pixels = 0;
    int largest = 0;
    std::string first; // where the first one is, and both values
};

Difference Compare(Desktop& shared, Desktop& viewing, std::pair<int, int> at, Area area)
{
    int sw = 0, sh = 0, vw = 0, vh = 0;
    const std::vector<uint32_t> mine = shared.Grab(sw, sh);
    const std::vector<uint32_t> theirs = viewing.Grab(vw, vh);
    Difference d;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const int vx = at.first + x, vy = at.second + y;
            if (x < 0 || y < 0 || x >= sw || y >= sh || vx < 0 || vy < 0 || vx >= vw || vy >= vh) {
                ++d.pixels;
                continue;
            }
            const uint32_t a = mine[static_cast<size_t>(y) * sw + x];
            const uint32_t b = theirs[static_cast<size_t>(vy) * vw + vx];
            if (a == b)
                continue;
            int largest = 0;
            for (int shift : {0, 8, 16})
                largest = std::max(
                    largest, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
            if (d.pixels++ == 0) {
                std::ostringstream s;
                s << "(" << x << "," << y << ") sharer " << std::hex << a << " viewer " << b;
                d.first = s.str();
            }
            d.largest = std::max(d.largest, largest);
        }
    return d;
}

std::string Describe(const Difference& d)
{
    return std::to_string(d.pixels) + " pixels differ, by up to " + std::to_string(d.largest) + ", first " + d.first;
}

TEST(PicturesRoad, AClosedWindowWithABorderLeavesNothingBehindOnTheViewer)
{
    const Budget budget(270s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";

    // A second X client on the sharer's desktop: a light window with a 1-px red border at odd places and sizes.
    Display* other = XOpenDisplay(road.shared().name().c_str());
    ASSERT_NE(other, nullptr);
    const Area inner{213, 147, 171, 117}; // the window's inside; the border lies one pixel around it
    const Area outer{inner.x, inner.y, inner.width + 2, inner.height + 2};
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xE0E0E0;
    attributes.border_pixel = 0xFF0000;
    const Window window =
        XCreateWindow(other, DefaultRootWindow(other), inner.x, inner.y, inner.width, inner.height, 1, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attributes);
    XSetWindowBorder(other, window, 0xFF0000);
    XMapRaised(other, window);
    XSync(other, False);

    // The viewer shows it: its border (the window's x, y are those of the border's outer corner) and its inside.
    const bool shown = WaitFor(budget.Deadline(30s), [&] {
        return Near(road.viewing().PixelAt(picture->first + outer.x, picture->second + outer.y + 50), 0xFF0000) &&
               Near(road.viewing().PixelAt(picture->first + outer.x + outer.width - 1, picture->second + outer.y + 50),
                    0xFF0000) &&
               Near(road.viewing().PixelAt(picture->first + outer.x + 60, picture->second + outer.y + outer.height - 1),
                    0xFF0000) &&
               Near(road.viewing().PixelAt(picture->first + outer.x + 60, picture->second + outer.y + 50), 0xE0E0E0);
    });
    ASSERT_TRUE(shown) << "the viewer never showed the window";

    // Closed: the scene paints the area it gets back, as a client does on Expose.
    XUnmapWindow(other, window);
    XDestroyWindow(other, window);
    XSync(other, False);
    XCloseDisplay(other);
    road.scene().PaintArea(outer.x, outer.y, outer.width, outer.height);

    // Where the window was (and a margin around it) the viewer shows the sharer's pixels again, exactly.
    const Area around{outer.x - 3, outer.y - 3, outer.width + 6, outer.height + 6};
    Difference d;
    const bool back = WaitFor(
        budget.Deadline(30s),
        [&] {
            d = Compare(road.shared(), road.viewing(), *picture, around);
            return d.pixels == 0;
        },
        500ms);
    EXPECT_TRUE(back) << Describe(d);
}

TEST(PicturesRoad, AWhiteAreaBecomesExactlyWhiteOnTheViewerWhileTheScreenIsIdle)
{
    const Budget budget(270s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";

    // White over parts of six blocks, with edges inside blocks: next to the colours a lossy coder leaves traces.
    Desktop& shared = road.shared();
    const Area white{150, 170, 333, 251};
    GC gc = XCreateGC(shared.display(), road.scene().window(), 0, nullptr);
    XSetForeground(shared.display(), gc, 0xFFFFFF);
    XFillRectangle(shared.display(), road.scene().window(), gc, white.x, white.y, white.width, white.height);
    XFreeGC(shared.display(), gc);
    XSync(shared.display(), False);

    // The viewer shows the white area first (in whatever quality), then, with nothing else changing, exactly the
    // sharer's pixels: white is 255 in every channel, the blocks around it their own colours.
    const bool arrived = WaitFor(budget.Deadline(30s), [&] {
        return Near(road.viewing().PixelAt(picture->first + white.x + 100, picture->second + white.y + 100), 0xFFFFFF,
                    8);
    });
    ASSERT_TRUE(arrived) << "the white area never reached the viewer";
    const Area around{white.x - 8, white.y - 8, white.width + 16, white.height + 16};
    Difference d;
    const bool exact = WaitFor(
        budget.Deadline(30s),
        [&] {
            d = Compare(shared, road.viewing(), *picture, around);
            return d.pixels == 0;
        },
        500ms);
    EXPECT_TRUE(exact) << Describe(d);
    EXPECT_EQ(road.viewing().PixelAt(picture->first + white.x + 100, picture->second + white.y + 100), 0xFFFFFFu);
}

// Zoomed in twice (Ctrl+Shift+=, 140 %), a small square drawn near the scene's top-left corner appears on the viewer
// at 1.4 times its size and offset from the picture's corner, and the blocks beside it keep their colour: only the
// changed area was redrawn, and it was redrawn at the zoom.
TEST(PicturesRoad, ZoomedInASmallChangeShowsAtTheZoomedSizeAndPlace)
{
    const Budget budget(270s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";
    Desktop& viewing = road.viewing();
    const uint32_t first = BlockColour(0, 0);
    std::optional<std::pair<int, int>> corner;
    int block = 0;
    for (int step = 1; step <= 2; ++step) {
        const int wanted = kBlock + 20 * step;
        const bool zoomed = WaitFor(budget.Deadline(30s), [&] {
            viewing.Chord({XK_Control_L, XK_Shift_L, XK_equal});
            return WaitFor(Clock::now() + 3s, [&] {
                corner = PictureCorner(viewing);
                block = corner ? RunWidth(viewing, corner->first, corner->second + 10, first) : 0;
                return std::abs(block - wanted) <= 3;
            });
        }, 0ms);
        ASSERT_TRUE(zoomed) << "Ctrl+Shift+= did not zoom in to " << wanted << " %; a block is " << block;
    }
    // The square: 40 x 40 at (30, 30) of the scene, inside block (0, 0).
    const uint32_t colour = 0x20C0F0;
    road.scene().FillRect(30, 30, 40, 40, colour);
    const int x = corner->first + 42, y = corner->second + 42; // (30, 30) at 140 %
    int width = 0;
    const bool shown = WaitFor(budget.Deadline(30s), [&] {
        width = RunWidth(viewing, x + 1, y + 28, colour);
        return width >= 50;
    });
    EXPECT_TRUE(shown) << "the square never showed at its zoomed place; a run of " << width << " pixels";
    EXPECT_NEAR(width, 55, 3) << "the square is not shown at 140 %";
    EXPECT_EQ(RunWidth(viewing, x, y - 3, colour), 0) << "the square starts above its zoomed place";
    EXPECT_TRUE(Near(viewing.PixelAt(x - 3, y + 28), first)) << "left of the square is no longer block (0, 0)";
    EXPECT_TRUE(Near(viewing.PixelAt(x + 60, y + 28), first)) << "right of the square is no longer block (0, 0)";
    EXPECT_TRUE(Near(viewing.PixelAt(corner->first + block + 20, corner->second + 50), BlockColour(1, 0)))
        << "block (1, 0) changed";
}

} // namespace
