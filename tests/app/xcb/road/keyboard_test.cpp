// The keyboard on the user's road: with the session window showing the sharer's desktop, the viewer clicks into an
// X client of the sharer and types; the client gets each key and the exact text. A session shortcut acts in the
// viewer and stays there, and "Type Clipboard Contents" chosen from the context menu types the viewer's clipboard
// (set by xclip) into the client exactly. With and without a window manager on the viewer's side.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

// What a key of the US layout types, and whether it takes Shift.
struct TypedKey {
    KeySym sym;
    bool shifted;
};

TypedKey KeyOf(char c)
{
    static const struct {
        char c;
        KeySym sym;
        bool shifted;
    } PUNCTUATION[] = {
        {' ', XK_space, false},      {',', XK_comma, false},     {'.', XK_period, false},  {'-', XK_minus, false},
        {'/', XK_slash, false},      {';', XK_semicolon, false}, {'=', XK_equal, false},   {'!', XK_exclam, true},
        {'?', XK_question, true},    {':', XK_colon, true},      {'_', XK_underscore, true}, {'(', XK_parenleft, true},
        {')', XK_parenright, true},  {'@', XK_at, true},         {'+', XK_plus, true},
    };
    for (const auto& p : PUNCTUATION)
        if (p.c == c)
            return {p.sym, p.shifted};
    const char name[2] = {c, 0};
    return {XStringToKeysym(name), c >= 'A' && c <= 'Z'};
}

// The key presses a text makes on the sharer: one per character, and one more for each Shift the sharer presses.
int PressesOf(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += KeyOf(c).shifted ? 2 : 1;
    return n;
}

// Types `text` on the viewer's keyboard as a person would: Shift held around the shifted characters.
void TypeText(Desktop& desktop, const std::string& text)
{
    for (char c : text) {
        const TypedKey key = KeyOf(c);
        ASSERT_NE(key.sym, static_cast<KeySym>(NoSymbol)) << c;
        if (key.shifted)
            desktop.Chord({XK_Shift_L, key.sym});
        else
            desktop.Key(key.sym);
    }
}

class KeyboardRoad : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        RoadOptions options;
        options.windowManager = GetParam();
        road_ = std::make_unique<Road>(options);
        ASSERT_TRUE(road_->ok()) << "the sharer did not start or never printed its address";
        picture_ = road_->Connect(budget_);
        ASSERT_TRUE(picture_.has_value()) << "the session window never showed the shared desktop";
        ClickIntoScene();
    }

    // A click into the shown desktop reaches the sharer's X client, which takes the keyboard focus as a
    // click-to-focus client does.
    void ClickIntoScene()
    {
        const int tx = 3 * kBlock + 50, ty = 2 * kBlock + 50;
        Scene& scene = road_->scene();
        const bool pressed = WaitFor(budget_.Deadline(60s), [&] {
            road_->viewing().Click(picture_->first + tx, picture_->second + ty);
            return WaitFor(Clock::now() + 2s, [&] {
                scene.Pump();
                return !scene.buttonPresses().empty();
            }, 50ms);
        }, 0ms);
        ASSERT_TRUE(pressed) << "the click did not reach the first desktop";
        scene.TakeFocus();
        scene.Clear();
    }

    // Waits until the scene has at least `presses` key presses; its text then.
    std::string Received(int presses, std::chrono::seconds wait = 30s)
    {
        Scene& scene = road_->scene();
        WaitFor(budget_.Deadline(wait), [&] {
            scene.Pump();
            return scene.keyPresses() >= presses;
        }, 50ms);
        // Anything more that is still on its way.
        std::this_thread::sleep_for(300ms);
        scene.Pump();
        return scene.text();
    }

    const Budget budget_{270s};
    std::unique_ptr<Road> road_;
    std::optional<std::pair<int, int>> picture_;
};

TEST_P(KeyboardRoad, TypedTextArrivesInTheSharersClient)
{
    const std::string text = "Hello, World! 42 keys-typed_in/the.session? ABC xyz";
    TypeText(road_->viewing(), text);
    const std::string received = Received(PressesOf(text));
    EXPECT_EQ(received, text);
    EXPECT_EQ(road_->scene().keyPresses(), PressesOf(text)) << "each key once, and Shift for the capitals";
}

// Ctrl+Shift+minus zooms the picture out, Ctrl+Shift+0 back to its full size: the blocks of the shown desktop change
// their size on the viewer's screen, and neither combination's key reaches the sharer's client.
TEST_P(KeyboardRoad, ZoomShortcutsActInTheViewerAndStayThere)
{
    Desktop& viewing = road_->viewing();
    const uint32_t first = BlockColour(0, 0);
    auto shownBlock = [&] {
        const auto corner = PictureCorner(viewing);
        return corner ? RunWidth(viewing, corner->first, corner->second + 10, first) : 0;
    };
    ASSERT_NEAR(shownBlock(), kBlock, 6) << "the picture is not shown at its full size";
    int zoomed = 0;
    EXPECT_TRUE(WaitFor(budget_.Deadline(30s), [&] {
        viewing.Chord({XK_Control_L, XK_Shift_L, XK_minus});
        return WaitFor(Clock::now() + 3s, [&] { return std::abs((zoomed = shownBlock()) - kBlock) > 15; });
    }, 0ms)) << "Ctrl+Shift+minus did not zoom the picture out; a block is " << zoomed << " pixels";
    int full = 0;
    EXPECT_TRUE(WaitFor(budget_.Deadline(30s), [&] {
        viewing.Chord({XK_Control_L, XK_Shift_L, XK_0});
        return WaitFor(Clock::now() + 3s, [&] { return std::abs((full = shownBlock()) - kBlock) <= 6; });
    }, 0ms)) << "Ctrl+Shift+0 did not bring the picture back to its full size; a block is " << full << " pixels";
    std::this_thread::sleep_for(500ms);
    road_->scene().Pump();
    const std::string text = road_->scene().text();
    EXPECT_EQ(text.find_first_of("-_0)\x1f"), std::string::npos) << "a shortcut's key reached the sharer: " << text;
}

// The viewer's clipboard, set by xclip, typed into the sharer's client by "Type Clipboard Contents" chosen from the
// session window's context menu (Actions, then the command) with the keyboard.
TEST_P(KeyboardRoad, TypeClipboardContentsTypesTheExactText)
{
    const std::string text = "abcdefghij 0123456789 ABC, Hello World! (x+y=z?) end.";
    ASSERT_TRUE(SetClipboard(road_->viewing().name(), text)) << "xclip did not take the viewer's clipboard";
    const auto session = road_->SessionWindow();
    ASSERT_TRUE(session.has_value());
    // Zoomed out (Ctrl+Shift+minus), the picture leaves the window's background beside it, where a right click
    // opens the context menu.
    Desktop& viewing = road_->viewing();
    int block = 0;
    std::optional<std::pair<int, int>> corner;
    ASSERT_TRUE(WaitFor(budget_.Deadline(30s), [&] {
        viewing.Chord({XK_Control_L, XK_Shift_L, XK_minus});
        return WaitFor(Clock::now() + 3s, [&] {
            corner = PictureCorner(viewing);
            block = corner ? RunWidth(viewing, corner->first, corner->second + 10, BlockColour(0, 0)) : 0;
            return block > 10 && block < kBlock - 10;
        });
    }, 0ms)) << "Ctrl+Shift+minus did not zoom the picture out; a block is " << block << " pixels";
    const int imageRight = corner->first + 8 * block;
    const int menuX = (imageRight + session->x + session->width) / 2;
    const int menuY = corner->second + 2 * block;
    ASSERT_LT(imageRight + 4, menuX) << "no room beside the picture for the context menu's click";
    const int presses = PressesOf(text);
    Scene& scene = road_->scene();
    const bool typed = WaitFor(budget_.Deadline(90s), [&] {
        viewing.Click(menuX, menuY, 3);
        std::this_thread::sleep_for(800ms);
        for (KeySym k : {XK_Down, XK_Down, XK_Right}) {
            viewing.Key(k);
            std::this_thread::sleep_for(300ms);
        }
        viewing.Key(XK_Return);
        return WaitFor(Clock::now() + 10s, [&] {
            scene.Pump();
            return scene.keyPresses() > 0;
        }, 50ms);
    }, 0ms);
    ASSERT_TRUE(typed) << "the command typed nothing into the sharer's client";
    EXPECT_EQ(Received(presses), text);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, KeyboardRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

} // namespace
