// Session input arithmetic and sends: mapping client points to remote pixels, button masks, wheel units, the
// extended-key rules, the apply-key-combinations modes, the send-Unicode set and typing a text.
#include "app/session_input.h"

#include "app/session_commands.h"
#include "app/session_window.h"
#include "app/session_window_internal.h"
#include "core/input.h"
#include "core/keyboard.h"
#include "core/settings.h"
#include "platform/ui/keyhook.h"
#include "session/shared.h"
#include "session/sharee.h"

#include "platform/ui/test_hooks.h"
#include "platform/ui/window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

// The mapping runs in two stages: KytSessionInput_MapPoint takes off the view's origin, adds the
// scroll offset and divides by the zoom, then KytSessionInput_RemotePoint divides by the display
// scale. In the first case 300 at 200 % becomes 150, and 150 / 1.5 gives remote pixel 100.
TEST(SessionInput, MapsClientPointsThroughZoomAndDpi)
{
    // viewX and viewY are the point between the two stages, before the scale is taken off. When
    // onImage is false they hold the client point as it came in, with no origin, scroll or zoom
    // applied.
    struct Case {
        const char* name;
        KytSessionViewPlacement view;
        int x, y;
        bool onImage;
        int viewX, viewY;
        float scale;
        int remoteX, remoteY;
    };
    // Placements list origin, scroll, size and zoom in percent. Scrolled at 50 %: (10 + 100) / 0.5
    // = 220 and (20 + 60) / 0.5 = 160. At 150 %, 100 / 1.5 = 66.7 is cut to 66, not rounded. The
    // right and bottom edges are exclusive: with origin 40 and width 800, client x 840 is already
    // outside.
    const Case cases[] = {
        {"200 % at 144 DPI", {0, 0, 0, 0, 3000, 2000, 200}, 300, 300, true, 150, 150, 1.5f, 100, 100},
        {"centred image", {40, 30, 0, 0, 800, 600, 100}, 340, 330, true, 300, 300, 1.0f, 300, 300},
        {"scrolled at 50 %", {0, 0, 100, 60, 500, 400, 50}, 10, 20, true, 220, 160, 1.0f, 220, 160},
        {"top-left corner", {40, 30, 0, 0, 800, 600, 100}, 40, 30, true, 0, 0, 1.25f, 0, 0},
        {"truncated at 150 %", {0, 0, 0, 0, 900, 900, 150}, 100, 101, true, 66, 67, 1.0f, 66, 67},
        {"right edge is outside", {40, 30, 0, 0, 800, 600, 100}, 840, 100, false, 840, 100, 1.0f, 840, 100},
        {"bottom edge is outside", {40, 30, 0, 0, 800, 600, 100}, 100, 630, false, 100, 630, 1.0f, 100, 630},
        {"left of the image", {40, 30, 0, 0, 800, 600, 100}, 39, 100, false, 39, 100, 1.0f, 39, 100},
    };
    for (const Case& c : cases) {
        // Left unset on purpose of the checks below: KytSessionInput_MapPoint has to fill the
        // point for a miss as well as for a hit.
        POINT p;
        EXPECT_EQ(KytSessionInput_MapPoint(&c.view, MAKELPARAM(c.x, c.y), &p), c.onImage) << c.name;
        EXPECT_EQ(p.x, c.viewX) << c.name;
        EXPECT_EQ(p.y, c.viewY) << c.name;
        const POINT r = KytSessionInput_RemotePoint(p, c.scale);
        EXPECT_EQ(r.x, c.remoteX) << c.name;
        EXPECT_EQ(r.y, c.remoteY) << c.name;
    }
    // The coordinates are unsigned 16-bit: a point beyond 32767 is not negative.
    KytSessionViewPlacement wide{0, 0, 0, 0, 40000, 100, 100};
    // Read as a signed 16-bit value, 33000 would be -32536 and fall left of the image. The view is
    // 40000 wide so that the point lies inside it.
    POINT p;
    EXPECT_TRUE(KytSessionInput_MapPoint(&wide, MAKELPARAM(33000, 5), &p));
    EXPECT_EQ(p.x, 33000);
}

// Each button owns one bit of the mask, and the bit is the same for press and release; only the
// down output tells them apart.
TEST(SessionInput, ButtonMessagesGiveTheirMaskBits)
{
    struct Case {
        UINT msg;
        WPARAM wParam;
        uint8_t bit;
        bool down;
    };
    // For the X buttons the high word of wParam selects the button: 1 gives bit 16, 2 gives bit
    // 32, and an unknown 3 gives no bit. A double click counts as a press, since it arrives in
    // place of the second button-down message. A plain move yields bit 0 and down false.
    const Case cases[] = {
        {WM_LBUTTONDOWN, 0, 1, true},
        {WM_LBUTTONUP, 0, 1, false},
        {WM_RBUTTONDOWN, 0, 2, true},
        {WM_RBUTTONUP, 0, 2, false},
        {WM_MBUTTONDOWN, 0, 4, true},
        {WM_MBUTTONUP, 0, 4, false},
        {WM_XBUTTONDOWN, MAKEWPARAM(0, 1), 16, true},
        {WM_XBUTTONUP, MAKEWPARAM(0, 1), 16, false},
        {WM_XBUTTONDOWN, MAKEWPARAM(0, 2), 32, true},
        {WM_XBUTTONUP, MAKEWPARAM(0, 2), 32, false},
        {WM_XBUTTONDOWN, MAKEWPARAM(0, 3), 0, false},
        {WM_LBUTTONDBLCLK, 0, 1, true},
        {WM_MOUSEMOVE, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Starts at the opposite of the expected value, so a call that leaves the output untouched
        // fails, even where the bit is 0.
        bool down = !c.down;
        EXPECT_EQ(KytSessionInput_ButtonBit(c.msg, c.wParam, &down), c.bit) << std::hex << c.msg;
        EXPECT_EQ(down, c.down) << std::hex << c.msg;
    }
}

TEST(SessionInput, WheelDeltaIsTheSignedHighWord)
{
    EXPECT_EQ(KytSessionInput_WheelDelta(MAKEWPARAM(0, 120)), 120);
    // Cast to WORD, -120 is 0xFF88; the result must be sign-extended from 16 bits or it would read
    // as 65416. The key state in the low word must not leak into the delta.
    EXPECT_EQ(KytSessionInput_WheelDelta(MAKEWPARAM(MK_CONTROL, static_cast<WORD>(-120))), -120);
    EXPECT_EQ(KytSessionInput_WheelDelta(MAKEWPARAM(0, static_cast<WORD>(-240))), -240);
}

TEST(SessionInput, ExtendedFlagRules)
{
    struct Case {
        uint32_t vk;
        bool flagged;
        bool extended;
    };
    // Three rules meet here. 161 is never extended, even when flagged; 33 to 40 are extended
    // without the flag, with 32 and 41 as the neighbours just outside; 163 and 45 simply follow
    // the flag. 0x125, whose low byte is 37, counts as extended too.
    const Case cases[] = {
        {161, true, false}, {161, false, false}, {33, false, true},  {34, false, true},    {35, false, true},
        {36, false, true},  {37, false, true},   {40, false, true},  {41, false, false},   {32, false, false},
        {163, true, true},  {45, true, true},    {45, false, false}, {0x125, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytSessionInput_IsExtendedKey(c.vk, c.flagged), c.extended) << c.vk;
}

// The result is 1 when a combination stays on this machine and 0 when it goes to the remote side.
// Only the full-screen mode looks at the second argument; the other two give the same answer for
// both values.
TEST(SessionInput, ApplyKeyCombinationModes)
{
    EXPECT_EQ(KytSessionInput_KeepsCombinationLocal(KYT_APPLY_KEYS_LOCAL, false), 1);
    EXPECT_EQ(KytSessionInput_KeepsCombinationLocal(KYT_APPLY_KEYS_LOCAL, true), 1);
    EXPECT_EQ(KytSessionInput_KeepsCombinationLocal(KYT_APPLY_KEYS_REMOTE, false), 0);
    EXPECT_EQ(KytSessionInput_KeepsCombinationLocal(KYT_APPLY_KEYS_REMOTE, true), 0);
    EXPECT_EQ(KytSessionInput_KeepsCombinationLocal(KYT_APPLY_KEYS_FULLSCREEN, false), 1);
    EXPECT_EQ(KytSessionInput_KeepsCombinationLocal(KYT_APPLY_KEYS_FULLSCREEN, true), 0);
}

TEST(SessionInput, SendUnicodeKeepsEditingKeysAsKeys)
{
    // The extended bit alone is enough to keep a code as a key: 'A' appears here with the bit and
    // in the other list without it.
    const uint32_t asKeys[] = {8, 9, 13, 27, 32, 46, 160, 162, 'A' | KYT_KEYBOARD_EXTENDED, 37 | KYT_KEYBOARD_EXTENDED};
    const uint32_t asCharacters[] = {'A', '1', 0xBD, 161, 163 | 0, 164, 0x6A};
    for (uint32_t code : asKeys) {
        // 0 lets the key event through, 1 holds it back because the character is sent instead.
        // With send-Unicode off nothing is held back, whatever the code.
        EXPECT_EQ(KytSessionInput_SuppressForUnicode(true, code | KYT_KEYBOARD_DOWN), 0) << code;
        EXPECT_EQ(KytSessionInput_SuppressForUnicode(false, code), 0) << code;
    }
    for (uint32_t code : asCharacters) {
        EXPECT_EQ(KytSessionInput_SuppressForUnicode(true, code | KYT_KEYBOARD_DOWN), 1) << code;
        EXPECT_EQ(KytSessionInput_SuppressForUnicode(false, code), 0) << code;
    }
}

// A session that is never connected: what it would send stays in its input queue.
class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        sharee_ = KytSharee_New(KytSettings_New(0, nullptr));
        ASSERT_NE(sharee_, nullptr);
        // The input queue is borrowed from the session and has no free of its own here, so it must
        // not be used once the session is gone.
        input_ = KytShared_GetInput(KytSharee_GetShared(sharee_));
        ASSERT_NE(input_, nullptr);
    }
    void TearDown() override
    {
        if (owned_)
            KytSharee_Free(sharee_);
    }

    // Takes the events out of the queue in order until none is left, so each call sees only what
    // was queued since the last one. Tests also call it just to discard events.
    std::vector<KytInputEvent> Drain()
    {
        std::vector<KytInputEvent> events;
        KytInputEvent e;
        while (KytInput_GetMessage(input_, &e) == 1)
            events.push_back(e);
        return events;
    }

    KytSharee* sharee_ = nullptr;
    KytInput* input_ = nullptr;
    // Tells whether the fixture still has to free sharee_. It is cleared once a window has taken
    // the session over, as freeing it here too would free it twice.
    bool owned_ = true;
};

// The top two bits of the flags carry the UTF-8 length less one, that is (n - 1) << 6: 3 bytes
// give 2 << 6 = 0x80.
TEST_F(Session, TypeTextSendsOneUnicodeEventPerCharacter)
{
    EXPECT_EQ(KytSessionInput_UnicodeFlags(1), 0x00);
    EXPECT_EQ(KytSessionInput_UnicodeFlags(2), 0x40);
    EXPECT_EQ(KytSessionInput_UnicodeFlags(3), 0x80);
    EXPECT_EQ(KytSessionInput_UnicodeFlags(4), 0xC0);

    // a, e acute, euro sign, G clef: 1, 2, 3 and 4 bytes.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
    ASSERT_EQ(KytSessionInput_TypeText(sharee_, text.c_str()), 1);
    const std::vector<KytInputEvent> events = Drain();
    // Stops the test on a wrong count, because the loop below indexes flags and chars by event
    // number.
    ASSERT_EQ(events.size(), 4u);
    const uint8_t flags[] = {0x00, 0x40, 0x80, 0xC0};
    const std::string chars[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, KYT_INPUT_EVENT_UNICODE);
        EXPECT_EQ(events[i].flags, flags[i]);
        // Compares exactly the character's own length, as the byte field is not relied on to be
        // zero-terminated.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[i].unicode.bytes), chars[i].size()), chars[i]);
    }
}

// Null is an error, while an empty text is a success that queues nothing. In the last text the
// escape \x80 ends before y, which is not a hex digit, so the string holds three bytes and two of
// them are sent.
TEST_F(Session, TypeTextFailures)
{
    EXPECT_EQ(KytSessionInput_TypeText(sharee_, nullptr), -1);
    EXPECT_EQ(KytSessionInput_TypeText(sharee_, ""), 1);
    EXPECT_TRUE(Drain().empty());
    // Without a session the first send fails and ends the text.
    EXPECT_EQ(KytSessionInput_TypeText(nullptr, "ab"), -1);
    // A stray continuation byte is skipped, the characters around it are sent.
    ASSERT_EQ(KytSessionInput_TypeText(sharee_, "x\x80y"), 1);
    const std::vector<KytInputEvent> events = Drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].unicode.bytes[0], 'x');
    EXPECT_EQ(events[1].unicode.bytes[0], 'y');
}

// A session window with the input part, over a session that is never connected, on the offscreen platform.
class WindowInput : public Session {
protected:
    // The order matters: the parts are installed before the window is made, the session is
    // attached before the size is set, and the window handle is read only after
    // KytSessionWindow_Create.
    void SetUp() override
    {
        Session::SetUp();
        KytSessionWindow_InstallParts();
        window_ = KytSessionWindow_New();
        ASSERT_NE(window_, nullptr);
        ASSERT_EQ(KytSessionWindow_AttachSession(window_, sharee_), 1);
        owned_ = false; // the window frees the session
        ASSERT_EQ(KytSessionWindow_SetSurfaceSize(window_, 640, 480), 1);
        ASSERT_EQ(KytSessionWindow_Create(window_), 1);
        hwnd_ = KytSessionWindow_GetHwnd(window_);
        KytInput_SetAllowed(input_, true);
        ASSERT_TRUE(KytInput_IsEnabled(input_));
        // Drops whatever the setup itself queued, so that the tests can count events from an empty
        // queue.
        Drain();
    }
    // Freeing the window also frees the session, so the base TearDown is not called and sharee_ is
    // only cleared. The hooks are shared by all windows and are taken out last, leaving none for
    // the next test.
    void TearDown() override
    {
        KytSessionWindow_Free(window_);
        sharee_ = nullptr;
        kyt::win::test::Flush();
        KytSessionWindow_SetHooks(nullptr);
    }
    void Focus()
    {
        SetForegroundWindow(hwnd_);
        SetFocus(hwnd_);
        QWidget* w = kyt::win::test::WidgetOf(hwnd_);
        // Focus arrives through the event loop, so it is awaited for up to 5 seconds. A timeout
        // marks the test as failed but returns only from this helper, not from the test that
        // called it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->hasFocus(); }, 5000));
    }
    // The client point of an image point (the view's origin and scroll offsets).
    LPARAM At(int x, int y) const { return MAKELPARAM(window_->current->originX + x, window_->current->originY + y); }
    // Empties the whole queue and keeps one type. Events of other types are lost, so two calls in
    // a row cannot pick two types out of the same batch.
    std::vector<KytInputEvent> Of(uint8_t type)
    {
        std::vector<KytInputEvent> out;
        for (const KytInputEvent& e : Drain())
            if (e.type == type)
                out.push_back(e);
        return out;
    }

    KytSessionWindow* window_ = nullptr;
    HWND hwnd_ = nullptr;
};

TEST_F(WindowInput, MouseMovesButtonsAndWheelBecomeEvents)
{
    SendMessageW(hwnd_, WM_MOUSEMOVE, 0, At(10, 20));
    SendMessageW(hwnd_, WM_MOUSEMOVE, 0, At(10, 20)); // the same position is not sent again
    SendMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, At(11, 21));
    SendMessageW(hwnd_, WM_RBUTTONDOWN, MK_LBUTTON | MK_RBUTTON, At(11, 21));
    SendMessageW(hwnd_, WM_XBUTTONDOWN, MAKEWPARAM(0, 2), At(11, 21));
    SendMessageW(hwnd_, WM_LBUTTONUP, 0, At(12, 22));
    std::vector<KytInputEvent> events = Of(KYT_INPUT_EVENT_MOUSE);
    ASSERT_EQ(events.size(), 5u);
    // Each event carries the full set of buttons held, not just the one that changed: left 1, plus
    // right 2 gives 3, plus the second X button 32 gives 35, and releasing left leaves 34. Six
    // messages make five events because the repeated move is dropped.
    const uint8_t masks[] = {0, 1, 3, 35, 34};
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].flags, masks[i]) << i;
    EXPECT_EQ(events[0].mouse.x, 10);
    EXPECT_EQ(events[0].mouse.y, 20);
    EXPECT_EQ(events[4].mouse.x, 12);

    // Off the image (left of a centred view, or below it) buttons are ignored.
    SendMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(window_->current->originX - 1, 5));
    // The surface is 480 rows high, so row 480 is the first one below the image.
    SendMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, At(5, 480));
    EXPECT_TRUE(Of(KYT_INPUT_EVENT_MOUSE).empty());

    // The wheel: screen coordinates, the signed delta in 120 units.
    POINT screen{window_->current->originX + 30, window_->current->originY + 40};
    ClientToScreen(hwnd_, &screen);
    SendMessageW(hwnd_, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-240)), MAKELPARAM(screen.x, screen.y));
    events = Of(KYT_INPUT_EVENT_SCROLL);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].scroll.horizontal, 0);
    EXPECT_EQ(events[0].scroll.vertical, -240);

    // View-only: nothing but the wheel goes out.
    KytInput_SetEnabled(input_, false);
    SendMessageW(hwnd_, WM_MOUSEMOVE, 0, At(100, 100));
    SendMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, At(100, 100));
    SendMessageW(hwnd_, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), MAKELPARAM(screen.x, screen.y));
    // Drains every type rather than only mouse events, so a move or click that slipped through
    // would raise the count above 1.
    events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, KYT_INPUT_EVENT_SCROLL);
}

TEST_F(WindowInput, ZoomAndDpiMapClicksToRemotePixels)
{
    window_->zoom = 200;
    window_->scale = 1.5f;
    // The 640 x 480 surface at 200 % and scale 1.5 takes up 640 * 3 = 1920 by 480 * 3 = 1440
    // client pixels. These fields are set by hand to agree with the zoom and scale above. With the
    // origin at 0, client 300 / 2 / 1.5 gives remote pixel 100.
    window_->viewWidth = 1920;
    window_->viewHeight = 1440;
    window_->current->originX = 0;
    window_->current->originY = 0;
    SendMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(300, 300));
    const std::vector<KytInputEvent> events = Of(KYT_INPUT_EVENT_MOUSE);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].mouse.x, 100);
    EXPECT_EQ(events[0].mouse.y, 100);
}

// One key event as the window system delivers it (QTest would add presses of the modifier keys).
void SendKeyEvent(QWidget* w, bool press, int key, Qt::KeyboardModifiers modifiers)
{
    // sendEvent delivers before it returns and does not take ownership, so the event can live on
    // the stack.
    QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(w, &event);
}

// Key events of the keyboard object's path, as the hook delivers them.
struct SentKey {
    // The flags of the keyboard event: 1 for a press, 0 for a release.
    uint8_t down;
    uint16_t code;
};
std::vector<SentKey> Keys(const std::vector<KytInputEvent>& events)
{
    std::vector<SentKey> keys;
    for (const KytInputEvent& e : events)
        if (e.type == KYT_INPUT_EVENT_KEYBOARD)
            keys.push_back(SentKey{e.flags, e.keyboard.code});
    return keys;
}

TEST_F(WindowInput, AltTabFollowsTheApplyKeyCombinationsMode)
{
    Focus();
    QWidget* w = kyt::win::test::WidgetOf(hwnd_);
    // Qt reports the modifiers as they are after the event, so the press of Alt already carries
    // AltModifier and its release carries none. The queue is drained at the end, which keeps the
    // cases apart.
    const auto altTab = [&] {
        SendKeyEvent(w, true, Qt::Key_Alt, Qt::AltModifier);
        SendKeyEvent(w, true, Qt::Key_Tab, Qt::AltModifier);
        SendKeyEvent(w, false, Qt::Key_Tab, Qt::AltModifier);
        SendKeyEvent(w, false, Qt::Key_Alt, Qt::NoModifier);
        return Keys(Drain());
    };
    struct Case {
        int mode;
        bool fullScreen;
        bool tabSent;
    };
    // Mode 2 appears twice with only the full-screen flag changed: Tab stays local in a window and
    // is sent in full screen.
    const Case cases[] = {{0, false, false}, {1, false, true}, {2, false, false}, {2, true, true}};
    for (const Case& c : cases) {
        KytSessionWindow_SetApplyKeyCombinations(window_, c.mode);
        window_->fullscreen = c.fullScreen;
        const std::vector<SentKey> keys = altTab();
        // Alt itself (164) goes out in every mode; only Tab (9) depends on it. When sent, Tab is
        // nested inside Alt: 164 down, 9 down, 9 up, 164 up.
        std::vector<SentKey> expected = {{1, 164}};
        if (c.tabSent)
            expected.push_back({1, 9});
        if (c.tabSent)
            expected.push_back({0, 9});
        expected.push_back({0, 164});
        ASSERT_EQ(keys.size(), expected.size()) << "mode " << c.mode << " full screen " << c.fullScreen;
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(keys[i].down, expected[i].down) << c.mode << " " << i;
            EXPECT_EQ(keys[i].code, expected[i].code) << c.mode << " " << i;
        }
    }
    window_->fullscreen = false;
}

TEST_F(WindowInput, SendUnicodeTypesCharactersAndKeepsEditingKeys)
{
    Focus();
    QWidget* w = kyt::win::test::WidgetOf(hwnd_);
    // The command is a toggle: sending it once turns send-Unicode on, and the same message further
    // down turns it off again.
    SendMessageW(hwnd_, WM_COMMAND, KYT_CMD_SEND_UNICODE, 0);
    ASSERT_TRUE(window_->sendUnicode);
    QTest::keyClick(w, Qt::Key_A);
    QTest::keyClick(w, Qt::Key_Return);
    QTest::keyClick(w, Qt::Key_Left);
    // The first unit alone is no character and must be held until the second comes. 0xD834 and
    // 0xDD1E combine to U+1D11E, which goes out as one event with the bytes F0 9D 84 9E.
    SendMessageW(hwnd_, WM_CHAR, 0xD834, 0); // a G clef arrives as two UTF-16 units
    SendMessageW(hwnd_, WM_CHAR, 0xDD1E, 0);
    const std::vector<KytInputEvent> events = Drain();
    std::vector<SentKey> keys = Keys(events);
    std::vector<std::string> chars;
    for (const KytInputEvent& e : events)
        if (e.type == KYT_INPUT_EVENT_UNICODE)
            chars.emplace_back(reinterpret_cast<const char*>(e.unicode.bytes), (e.flags >> 6) + 1);
    // Return and Left give a press and a release each, which makes four. A adds no key events, as
    // it is sent as a character, so index 2 is the press of Left.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].code, 13);
    EXPECT_EQ(keys[2].code, 37 | KYT_INPUT_KEY_EXTENDED);
    const std::vector<std::string> expected = {"a", "\xF0\x9D\x84\x9E"};
    EXPECT_EQ(chars, expected);

    // Without send-Unicode letters are keys and characters are not sent.
    SendMessageW(hwnd_, WM_COMMAND, KYT_CMD_SEND_UNICODE, 0);
    QTest::keyClick(w, Qt::Key_A);
    keys = Keys(Drain());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].code, 'A');
}

TEST_F(WindowInput, LeavingTheFocusReleasesKeysAndKeysSentWhileDisabledStayUnreleased)
{
    Focus();
    QWidget* w = kyt::win::test::WidgetOf(hwnd_);
    QTest::keyPress(w, Qt::Key_B);
    // B is now held on the remote side. Input is switched off only around the press of C, so that
    // press is dropped while its release comes with input on again.
    KytInput_SetEnabled(input_, false);
    QTest::keyPress(w, Qt::Key_C);
    KytInput_SetEnabled(input_, true);
    QTest::keyRelease(w, Qt::Key_C); // its press was never sent
    std::vector<SentKey> keys = Keys(Drain());
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].code, 'B');
    // Losing the focus releases what was really sent and is still down. That is B alone; a release
    // for C would have no matching press on the remote side.
    SendMessageW(hwnd_, WM_KILLFOCUS, 0, 0);
    keys = Keys(Drain());
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].down, 0);
    EXPECT_EQ(keys[0].code, 'B');
}

// The keyboard is grabbed only while the window has the focus and the mode sends combinations to
// the remote side. Each step changes one of the two and checks the grab at once.
TEST_F(WindowInput, TheGrabFollowsFocusAndMode)
{
    namespace hook = kyt::keyhook;
    Focus();
    KytSessionWindow_SetApplyKeyCombinations(window_, KYT_APPLY_KEYS_LOCAL);
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), nullptr);
    KytSessionWindow_SetApplyKeyCombinations(window_, KYT_APPLY_KEYS_REMOTE);
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), hwnd_);
    SendMessageW(hwnd_, WM_KILLFOCUS, 0, 0);
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), nullptr) << "released on focus out";
    SendMessageW(hwnd_, WM_SETFOCUS, 0, 0);
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), hwnd_);
    KytSessionWindow_SetApplyKeyCombinations(window_, KYT_APPLY_KEYS_FULLSCREEN);
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), nullptr) << "released on a mode change (mode 2, not in full screen)";
    KytSessionWindow_SetApplyKeyCombinations(window_, KYT_APPLY_KEYS_REMOTE);
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), hwnd_);
    KytSessionWindow_Free(window_);
    // TearDown passes window_ to KytSessionWindow_Free as well, so the pointer is cleared to keep
    // the window from being freed twice.
    window_ = nullptr;
    EXPECT_EQ(hook::GetKeyboardGrabWindow(), nullptr) << "released on destroy";
}

// The hook comes with the first window and goes with the last: it survives freeing a while b is
// alive. It needs only KytSessionWindow_New, not a created native window.
TEST(SessionHook, OneHookForAllWindowsAndNoneWhenDisabled)
{
    KytSessionWindow_InstallParts();
    KytSessionWindow* a = KytSessionWindow_New();
    KytSessionWindow* b = KytSessionWindow_New();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(KytSessionWindow_IsKeyboardHooked());
    KytSessionWindow_Free(a);
    EXPECT_TRUE(KytSessionWindow_IsKeyboardHooked());
    KytSessionWindow_Free(b);
    EXPECT_FALSE(KytSessionWindow_IsKeyboardHooked());

    // Set while no window exists, so the next one would have to install the hook anew and the
    // variable is what holds it back.
    setenv("DREX_DISABLE_KEYBOARD", "1", 1);
    KytSessionWindow* c = KytSessionWindow_New();
    ASSERT_TRUE(c);
    EXPECT_FALSE(KytSessionWindow_IsKeyboardHooked());
    KytSessionWindow_Free(c);
    // The environment belongs to the whole test process; left set, it would keep the hook from
    // windows in later tests.
    unsetenv("DREX_DISABLE_KEYBOARD");
    KytSessionWindow_SetHooks(nullptr);
}

} // namespace
