// Session input arithmetic and sends: mapping client points to remote pixels, button masks, wheel units, the
// extended-key rules, the apply-key-combinations modes, the send-Unicode set and typing a text.
#include "app/session_input.h"

#include "core/input.h"
#include "core/keyboard.h"
#include "core/settings.h"
#include "session/shared.h"
#include "session/sharee.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kyt::win;

namespace {

TEST(SessionInput, MapsClientPointsThroughZoomAndDpi)
{
    struct Case {
        const char* name;
        KytSessionViewPlacement view;
        int x, y;
        bool onImage;
        int viewX, viewY;
        float scale;
        int remoteX, remoteY;
    };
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
    POINT p;
    EXPECT_TRUE(KytSessionInput_MapPoint(&wide, MAKELPARAM(33000, 5), &p));
    EXPECT_EQ(p.x, 33000);
}

TEST(SessionInput, ButtonMessagesGiveTheirMaskBits)
{
    struct Case {
        UINT msg;
        WPARAM wParam;
        uint8_t bit;
        bool down;
    };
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
        bool down = !c.down;
        EXPECT_EQ(KytSessionInput_ButtonBit(c.msg, c.wParam, &down), c.bit) << std::hex << c.msg;
        EXPECT_EQ(down, c.down) << std::hex << c.msg;
    }
}

TEST(SessionInput, WheelDeltaIsTheSignedHighWord)
{
    EXPECT_EQ(KytSessionInput_WheelDelta(MAKEWPARAM(0, 120)), 120);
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
    const Case cases[] = {
        {161, true, false}, {161, false, false}, {33, false, true},  {34, false, true},    {35, false, true},
        {36, false, true},  {37, false, true},   {40, false, true},  {41, false, false},   {32, false, false},
        {163, true, true},  {45, true, true},    {45, false, false}, {0x125, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytSessionInput_IsExtendedKey(c.vk, c.flagged), c.extended) << c.vk;
}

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
    const uint32_t asKeys[] = {8, 9, 13, 27, 32, 46, 160, 162, 'A' | KYT_KEYBOARD_EXTENDED, 37 | KYT_KEYBOARD_EXTENDED};
    const uint32_t asCharacters[] = {'A', '1', 0xBD, 161, 163 | 0, 164, 0x6A};
    for (uint32_t code : asKeys) {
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
        input_ = KytShared_GetInput(KytSharee_GetShared(sharee_));
        ASSERT_NE(input_, nullptr);
    }
    void TearDown() override { KytSharee_Free(sharee_); }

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
};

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
    ASSERT_EQ(events.size(), 4u);
    const uint8_t flags[] = {0x00, 0x40, 0x80, 0xC0};
    const std::string chars[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, KYT_INPUT_EVENT_UNICODE);
        EXPECT_EQ(events[i].flags, flags[i]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[i].unicode.bytes), chars[i].size()), chars[i]);
    }
}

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

} // namespace
