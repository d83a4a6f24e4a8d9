// The input rules against the recording injector: positions, buttons, wheels, keys, Unicode, lock keys, actions.
#include "platform/x11/input.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/x11/injector.h"

namespace {

// Checks which input records the KytInjection functions produce, with a recording injector in
// place of a display. A test prepares a KytInjectionState, calls an event function and compares
// the records with literal values. Inputs returns them as one flat list, while Batches keeps them
// grouped by injection call. Clear empties the recording but not the state, so a later step in the
// same test still depends on the position and buttons left by the earlier one.
struct Rules : ::testing::Test {
    KytRecordingInjector injector;
    KytInjectionState state{};

    void SetUp() override
    {
        state.injector = &injector;
        // The zeroed state has a scale of 0; 1.0 stands for 100 %, where positions pass through
        // unscaled.
        state.scale = 1.0f;
    }
};

TEST_F(Rules, AbsolutePositionIsNormalisedOverTheVirtualScreen)
{
    struct Case {
        const char* name;
        int16_t logicalLeft;
        float scale;
        int32_t screenWidth;
        uint16_t x;
        int32_t dx;
    };
    // The display's logical left is added before scaling: (1280 + 100) x 1.5 = 2070. The third
    // case is 1 x 65535 / 1920 = 34.13. The three fractions lie below one half, so cutting and
    // rounding give the same number here.
    const Case cases[] = {
        // Second display at 1920 of a 3840-wide desktop: 2020 x (65535 / 3840) = 34474.14.
        {"second display at 100 %", 1920, 1.0f, 3840, 100, 34474},
        // At 150 % with logical left 1280, x 100 is physical 2070: 2070 x (65535 / 4000) = 33914.36.
        {"display at 150 %", 1280, 1.5f, 4000, 100, 33914},
        {"origin", 0, 1.0f, 1920, 1, 34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        injector.Clear();
        injector.SetVirtualScreen(0, 0, c.screenWidth, 1080);
        // The state remembers the last position. The first two cases use the same point, 100, 100,
        // so without a fresh state the second would inject no move at all.
        state = KytInjectionState{};
        state.injector = &injector;
        state.logicalLeft = c.logicalLeft;
        state.scale = c.scale;
        ASSERT_EQ(KytInjection_MouseEvent(&state, 0, c.x, 100), 1);
        const auto inputs = injector.Inputs();
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0].type, KYT_INPUT_MOUSE);
        EXPECT_EQ(inputs[0].mouse.flags, 0xC001u);
        EXPECT_EQ(inputs[0].mouse.dx, c.dx);
        EXPECT_EQ(inputs[0].mouse.extraInfo, KYT_INPUT_MARKER);
    }
}

TEST_F(Rules, SamePositionMovesOnceAndButtonsChangeOneByOne)
{
    // The zeroed state stands at 0, 0, so this first event counts as a move; the repeated one then
    // finds its own position remembered.
    ASSERT_EQ(KytInjection_MouseEvent(&state, 0, 10, 20), 1);
    ASSERT_EQ(KytInjection_MouseEvent(&state, 0, 10, 20), 1);
    EXPECT_EQ(injector.Inputs().size(), 1u) << "the same position injects no second move";

    injector.Clear();
    // Position and button change together: the move has to come first, or the press would land at
    // the old position.
    ASSERT_EQ(KytInjection_MouseEvent(&state, KYT_INPUT_BUTTON_LEFT, 11, 20), 1);
    auto inputs = injector.Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].mouse.flags, 0xC001u);
    EXPECT_EQ(inputs[1].mouse.flags, 0xC002u);
    EXPECT_EQ(injector.Batches().size(), 2u) << "each input is injected on its own";

    // 0x03 after 0x01: only the right button goes down; then 0x30 releases both and presses the extra buttons.
    injector.Clear();
    KytInjection_MouseEvent(&state, KYT_INPUT_BUTTON_LEFT | KYT_INPUT_BUTTON_RIGHT, 11, 20);
    // 0x08 and 0x40 are bits without a button. They inject nothing and are not kept in
    // state.buttons either, as the last check shows.
    KytInjection_MouseEvent(&state, KYT_INPUT_BUTTON_X1 | KYT_INPUT_BUTTON_X2 | 0x08 | 0x40, 11, 20);
    inputs = injector.Inputs();
    // The first entry is the right button pressed by the first call. The second call releases left
    // and right, then presses the two extra buttons, which share one flag value and differ in
    // mouseData.
    const uint32_t flags[] = {0xC008, 0xC004, 0xC010, 0xC080, 0xC080};
    const uint32_t data[] = {0, 0, 0, KYT_XBUTTON1, KYT_XBUTTON2};
    ASSERT_EQ(inputs.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(inputs[i].mouse.flags, flags[i]) << i;
        EXPECT_EQ(inputs[i].mouse.mouseData, data[i]) << i;
    }
    EXPECT_EQ(state.buttons, KYT_INPUT_BUTTON_X1 | KYT_INPUT_BUTTON_X2);
}

TEST_F(Rules, ButtonsFromTheZeroStateGoDownInTableOrder)
{
    // With the remembered position equal to the event's, no move is injected and the list holds
    // the button inputs alone.
    state.lastX = 5;
    state.lastY = 5;
    KytInjection_MouseEvent(&state, 0x03, 5, 5);
    const auto inputs = injector.Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].mouse.flags, 0xC002u);
    EXPECT_EQ(inputs[1].mouse.flags, 0xC008u);
}

TEST_F(Rules, WheelThenHorizontalWheel)
{
    // The arguments are horizontal, then vertical, but the vertical wheel is injected first. The
    // flags byte is 0xFF to show that it has no influence on the result.
    ASSERT_EQ(KytInjection_ScrollEvent(&state, 0xFF, -240, -120), 1);
    const auto inputs = injector.Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].mouse.flags, KYT_MOUSEEVENTF_WHEEL);
    EXPECT_EQ(inputs[0].mouse.mouseData, 0xFFFFFF88u) << "the delta is sign-extended";
    EXPECT_EQ(inputs[1].mouse.flags, KYT_MOUSEEVENTF_HWHEEL);
    EXPECT_EQ(inputs[1].mouse.mouseData, 0xFFFFFF10u);
    EXPECT_EQ(inputs[0].mouse.dx, 0);
    EXPECT_EQ(inputs[1].mouse.extraInfo, KYT_INPUT_MARKER);

    injector.Clear();
    // A delta of zero injects nothing for either wheel.
    KytInjection_ScrollEvent(&state, 0, 0, 0);
    EXPECT_TRUE(injector.Inputs().empty());
}

TEST_F(Rules, KeysCarryTheirScanCodeAndExtendedFlag)
{
    struct Case {
        uint8_t flags;
        uint16_t code;
        uint16_t scan;
        uint32_t keyFlags;
    };
    // Flag 1 is a press and 0 a release. The 0x100 bit of the code turns into the extended flag
    // and also stays in virtualKey, which is compared with the full 0x125.
    const Case cases[] = {
        {1, 0x41, 0x1E, 0},                                                 // A pressed
        {0, 0x41, 0x1E, KYT_KEYEVENTF_KEYUP},                               // A released
        {1, 0x125, 0x14B, KYT_KEYEVENTF_EXTENDEDKEY},                       // left arrow, extended
        {0, 0x125, 0x14B, KYT_KEYEVENTF_EXTENDEDKEY | KYT_KEYEVENTF_KEYUP}, // and its release
    };
    for (const Case& c : cases) {
        injector.Clear();
        ASSERT_EQ(KytInjection_KeyboardEvent(&state, c.flags, c.code), 1);
        const auto inputs = injector.Inputs();
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0].type, KYT_INPUT_KEYBOARD);
        EXPECT_EQ(inputs[0].keyboard.virtualKey, c.code);
        EXPECT_EQ(inputs[0].keyboard.scanCode, c.scan) << std::hex << c.code;
        EXPECT_EQ(inputs[0].keyboard.flags, c.keyFlags);
        EXPECT_EQ(inputs[0].keyboard.extraInfo, 0u) << "keyboard input carries no marker";
    }
}

TEST_F(Rules, UnicodeCharactersBecomeUnitPressesAndReleases)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> units;
    };
    const Case cases[] = {
        {"ASCII", {'a'}, {'a'}},
        {"two bytes", {0xC3, 0xA9}, {0xE9}},
        {"three bytes", {0xE2, 0x82, 0xAC}, {0x20AC}},
        {"outside the basic plane", {0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        injector.Clear();
        // Builds the announced length as the function expects it, byte count less one in the top
        // two bits: four bytes give 3 << 6 = 0xC0.
        const uint8_t flags = static_cast<uint8_t>((c.bytes.size() - 1) << 6);
        ASSERT_EQ(KytInjection_UnicodeEvent(&state, flags, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), 1);
        const auto batches = injector.Batches();
        // A single batch keeps the two halves of a surrogate pair together, so no other injection
        // call can fall between them.
        ASSERT_EQ(batches.size(), 1u) << "one batch";
        ASSERT_EQ(batches[0].size(), c.units.size() * 2);
        // Each unit is pressed and released before the next: D83D down, D83D up, DE00 down, DE00
        // up. The XTest injector's test feeds a pair in this same order.
        for (size_t i = 0; i < c.units.size(); i++) {
            EXPECT_EQ(batches[0][2 * i].keyboard.scanCode, c.units[i]);
            EXPECT_EQ(batches[0][2 * i].keyboard.flags, KYT_KEYEVENTF_UNICODE);
            EXPECT_EQ(batches[0][2 * i + 1].keyboard.scanCode, c.units[i]);
            EXPECT_EQ(batches[0][2 * i + 1].keyboard.flags, KYT_KEYEVENTF_UNICODE | KYT_KEYEVENTF_KEYUP);
            EXPECT_EQ(batches[0][2 * i].keyboard.virtualKey, 0);
        }
    }
}

TEST_F(Rules, BytesThatAreNoCharacterAnswerMinusOne)
{
    struct Case {
        const char* name;
        uint8_t flags;
        std::vector<uint8_t> bytes;
    };
    // The byte forms are wrong in different ways: C0 AF would spell the one-byte 0x2F in two
    // bytes, ED A0 80 is U+D800 and F4 90 80 80 is U+110000. In the fifth case 0x40 announces one
    // two-byte character, but 'a' is complete on its own.
    const Case cases[] = {
        {"continuation byte alone", 0x00, {0x80}},
        {"overlong form", 0x40, {0xC0, 0xAF}},
        {"surrogate", 0x80, {0xED, 0xA0, 0x80}},
        {"beyond U+10FFFF", 0xC0, {0xF4, 0x90, 0x80, 0x80}},
        {"length differs from the flags", 0x40, {'a', 'b'}},
        {"fewer bytes than announced", 0xC0, {0xF0, 0x9F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KytInjection_UnicodeEvent(&state, c.flags, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
                  -1);
    }
    EXPECT_EQ(KytInjection_UnicodeEvent(&state, 0, nullptr, 0), -1);
    // The recording is not cleared between the cases, so this covers all of them: a refused
    // character injects nothing, not even a part of it.
    EXPECT_TRUE(injector.Inputs().empty());
}

TEST_F(Rules, LockKeysChangeOnlyWhereTheStateDiffers)
{
    // Caps Lock on, Num Lock off; Num Lock wanted alone: Num Lock goes on, Caps Lock off.
    injector.SetToggleKeys(KYT_INPUT_TOGGLE_CAPS_LOCK);
    ASSERT_EQ(KytInjection_ToggleEvent(&state, 0, KYT_INPUT_TOGGLE_NUM_LOCK), 1);
    auto batches = injector.Batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 4u);
    const uint16_t keys[] = {0x90, 0x90, 0x14, 0x14};
    // 2 marks the release and 1 the extended flag, which Num Lock carries and Caps Lock does not.
    // Press and release together flip a lock once.
    const uint32_t flags[] = {1, 3, 0, 2};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(batches[0][i].keyboard.virtualKey, keys[i]);
        EXPECT_EQ(batches[0][i].keyboard.flags, flags[i]);
        EXPECT_EQ(batches[0][i].keyboard.scanCode, 0);
    }
    injector.Clear();
    // The injected keys do not alter what the recording injector reports, and Clear leaves it as
    // well. Caps Lock therefore still counts as on here, and asking for it is no difference.
    KytInjection_ToggleEvent(&state, 0, KYT_INPUT_TOGGLE_CAPS_LOCK);
    EXPECT_TRUE(injector.Inputs().empty()) << "no difference injects nothing";
}

TEST_F(Rules, ActionsInjectTheirKeyCombinations)
{
    struct Case {
        uint16_t action;
        std::vector<uint16_t> keys;
        std::vector<uint32_t> flags;
    };
    // Modifiers go down first and come up last in reverse order, so the letter is pressed and
    // released while they are held: action 20 is Ctrl down, Alt down, V down, V up, Alt up, Ctrl
    // up. Numbers without a combination still answer 1 but inject nothing.
    const Case cases[] = {
        {16, {0x11, 'X', 'X', 0x11}, {0, 0, 2, 2}},
        {17, {0x11, 'C', 'C', 0x11}, {0, 0, 2, 2}},
        {18, {0x11, 'V', 'V', 0x11}, {0, 0, 2, 2}},
        {20, {0x11, 0x12, 'V', 'V', 0x12, 0x11}, {0, 0, 0, 2, 2, 2}},
        {21, {0x11, 'A', 'A', 0x11}, {0, 0, 2, 2}},
        {22, {0x11, 'Z', 'Z', 0x11}, {0, 0, 2, 2}},
        {23, {0x11, 'Y', 'Y', 0x11}, {0, 0, 2, 2}},
        {19, {}, {}},
        {999, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        injector.Clear();
        ASSERT_EQ(KytInjection_ActionEvent(&state, 0, c.action), 1);
        const auto batches = injector.Batches();
        if (c.keys.empty()) {
            EXPECT_TRUE(batches.empty());
            continue;
        }
        // The combination is one batch, so input from another call cannot slip in while the
        // modifiers are down.
        ASSERT_EQ(batches.size(), 1u);
        ASSERT_EQ(batches[0].size(), c.keys.size());
        for (size_t i = 0; i < c.keys.size(); i++) {
            EXPECT_EQ(batches[0][i].keyboard.virtualKey, c.keys[i]);
            EXPECT_EQ(batches[0][i].keyboard.flags, c.flags[i]);
            EXPECT_EQ(batches[0][i].keyboard.extraInfo, 0u);
        }
    }
}

} // namespace
