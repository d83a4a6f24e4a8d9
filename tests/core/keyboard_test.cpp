/*
 * Feeds key codes into a KytKeyboard and checks what comes out through its callbacks: output
 * codes, shortcut indexes and lock-key reports. Owner plays the program around the keyboard. It
 * registers its static functions with itself as the context, records what they receive and answers
 * the keyboard's questions from plain fields that a test sets beforehand. A test sets those
 * fields, calls Input, Enter or Leave, then compares the recorded vectors, often clearing them
 * between steps so that only the last step counts. The last two tests cover a keyboard with no
 * callbacks, and the limits of the shortcut table and state lookup.
 */
#include "core/keyboard.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

constexpr uint8_t VK_ESCAPE = 27;
constexpr uint8_t VK_A = 0x41;
constexpr uint8_t VK_CAPITAL = 20;
constexpr uint8_t VK_LWIN = 91;
constexpr uint8_t VK_LSHIFT = 160;
constexpr uint8_t VK_LCONTROL = 162;

// A code with the down flag is a press, and the same code without it is a release, so tests pass a
// bare VK value to let a key go.
uint32_t Down(uint32_t code)
{
    return code | KYT_KEYBOARD_DOWN;
}

// The owner of a keyboard: records what is output and answers the state questions.
struct Owner {
    // Created before the constructor body runs, because the registrations there need it. They also
    // hand over the address of this object, so an Owner has to stay where it was built until the
    // destructor frees the keyboard.
    KytKeyboard* keyboard = KytKeyboard_New();
    std::vector<uint32_t> output;
    std::vector<int> shortcuts;
    std::vector<uint16_t> toggles;
    int swallowShortcut = 0;
    uint32_t swallowBeforeOutput = 0xFFFFFFFF; // the code "OnBeforeOutput" swallows
    std::map<uint8_t, int> held;               // "GetKeyState"
    uint16_t lockKeys = 0;                     // "GetToggleKeys"

    Owner()
    {
        KytKeyboard_RegisterCallback(keyboard, "OnOutput", &OnOutput, this);
        KytKeyboard_RegisterCallback(keyboard, "OnBeforeOutput", &OnBeforeOutput, this);
        KytKeyboard_RegisterCallback(keyboard, "OnToggle", &OnToggle, this);
        KytKeyboard_RegisterCallback(keyboard, "GetToggleKeys", &GetToggleKeys, this);
        KytKeyboard_RegisterCallback(keyboard, "GetKeyState", &GetKeyState, this);
    }
    ~Owner() { KytKeyboard_Free(keyboard); }
    // Kept out of the constructor so that tests which don't call it run with no shortcut callback
    // at all.
    void WatchShortcuts() { KytKeyboard_RegisterCallback(keyboard, "OnShortcut", &OnShortcut, this); }

    static int OnOutput(void* c, KytKeyboard*, uint32_t code)
    {
        static_cast<Owner*>(c)->output.push_back(code);
        return 1;
    }
    static int OnBeforeOutput(void* c, KytKeyboard*, uint32_t code)
    {
        return code == static_cast<Owner*>(c)->swallowBeforeOutput ? 1 : 0;
    }
    static int OnShortcut(void* c, KytKeyboard*, int index)
    {
        auto* self = static_cast<Owner*>(c);
        self->shortcuts.push_back(index);
        return self->swallowShortcut;
    }
    static void OnToggle(void* c, KytKeyboard*, uint16_t state) { static_cast<Owner*>(c)->toggles.push_back(state); }
    static uint16_t GetToggleKeys(void* c, KytKeyboard*) { return static_cast<Owner*>(c)->lockKeys; }
    static int GetKeyState(void* c, KytKeyboard*, uint8_t vk)
    {
        auto& held = static_cast<Owner*>(c)->held;
        auto it = held.find(vk);
        // A key missing from the map counts as up, so a test lists just the keys it cares about.
        return it == held.end() ? 0 : it->second;
    }
};

} // namespace

TEST(KytKeyboardTest, ShortcutsMatchExactModifiers)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> heldCodes; // pressed before the key
        uint8_t key;
        int shortcut; // index reported, or -1
    };
    // Modifiers must match exactly: an extra Shift or Alt stops the match. Left and right keys
    // count alike, as codes 162 and 163 both serve Ctrl. Index 0 is Ctrl+Esc and index 1 is
    // Windows with any key.
    const std::vector<Case> cases = {
        {"Ctrl+Esc", {Down(VK_LCONTROL)}, VK_ESCAPE, 0},
        {"right Ctrl+Esc", {Down(163)}, VK_ESCAPE, 0},
        {"Ctrl+Shift+Esc", {Down(VK_LCONTROL), Down(VK_LSHIFT)}, VK_ESCAPE, -1},
        {"Esc alone", {}, VK_ESCAPE, -1},
        {"Ctrl+A", {Down(VK_LCONTROL)}, VK_A, -1},
        {"Windows+A", {Down(VK_LWIN | KYT_KEYBOARD_EXTENDED)}, VK_A, 1},
        {"right Windows+Esc", {Down(92 | KYT_KEYBOARD_EXTENDED)}, VK_ESCAPE, 1},
        {"Windows+Alt+A", {Down(VK_LWIN | KYT_KEYBOARD_EXTENDED), Down(164)}, VK_A, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owner o;
        o.WatchShortcuts();
        ASSERT_EQ(KytKeyboard_RegisterShortcut(o.keyboard, KYT_KEYBOARD_CTRL, VK_ESCAPE), 0);
        ASSERT_EQ(KytKeyboard_RegisterShortcut(o.keyboard, KYT_KEYBOARD_WINDOWS, KYT_KEYBOARD_ANY_KEY), 1);
        for (uint32_t code : c.heldCodes)
            KytKeyboard_Input(o.keyboard, code);
        // Drops whatever the held modifiers produced, so the checks below see the tested key
        // alone.
        o.shortcuts.clear();
        o.output.clear();
        // The shortcut lets the key through (zero result): it is output either way.
        const int result = KytKeyboard_Input(o.keyboard, Down(c.key));
        EXPECT_EQ(o.shortcuts, c.shortcut < 0 ? std::vector<int>{} : std::vector<int>{c.shortcut});
        // On a match the result is what the callback returned, here 0. With no match the key is
        // simply output and the result is 1.
        EXPECT_EQ(result, c.shortcut < 0 ? 1 : 0);
        EXPECT_EQ(o.output, std::vector<uint32_t>{Down(c.key)});
    }
}

TEST(KytKeyboardTest, SwallowedKeysAreNeverReleased)
{
    Owner o;
    o.WatchShortcuts();
    KytKeyboard_RegisterShortcut(o.keyboard, KYT_KEYBOARD_CTRL, VK_ESCAPE);
    o.swallowShortcut = 1;
    KytKeyboard_Input(o.keyboard, Down(VK_LCONTROL));
    EXPECT_EQ(KytKeyboard_Input(o.keyboard, Down(VK_ESCAPE)), 1);
    EXPECT_EQ(KytKeyboard_Input(o.keyboard, VK_ESCAPE), 1);
    // Only the Ctrl press went out. The Esc release was taken too, since its press never reached
    // the output.
    EXPECT_EQ(o.output, std::vector<uint32_t>{Down(VK_LCONTROL)});

    // Swallowed before output: neither the press nor its release goes out.
    o.output.clear();
    // Ctrl is still held, but Ctrl+A is no registered shortcut, so this callback does the
    // swallowing. It matches the press code only, so the release has to be held back because the
    // press was.
    o.swallowBeforeOutput = Down(VK_A);
    EXPECT_EQ(KytKeyboard_Input(o.keyboard, Down(VK_A)), 1);
    EXPECT_EQ(KytKeyboard_Input(o.keyboard, VK_A), 1);
    EXPECT_TRUE(o.output.empty());
    EXPECT_EQ(KytKeyboard_State(o.keyboard, VK_A), 0);

    // An output press gets its release.
    EXPECT_EQ(KytKeyboard_Input(o.keyboard, VK_LCONTROL), 1);
    EXPECT_EQ(o.output, std::vector<uint32_t>{VK_LCONTROL});
}

TEST(KytKeyboardTest, LockKeysReportTheirState)
{
    Owner o;
    // The keyboard asks for this value when a lock key is pressed. Lock keys are reported through
    // OnToggle and not output as key codes.
    o.lockKeys = 0x04;
    EXPECT_EQ(KytKeyboard_Input(o.keyboard, Down(VK_CAPITAL)), 1);
    EXPECT_EQ(KytKeyboard_Input(o.keyboard, VK_CAPITAL), 1); // state unchanged: no report
    o.lockKeys = 0x06;
    EXPECT_EQ(KytKeyboard_Input(o.keyboard, Down(144)), 1);
    EXPECT_TRUE(o.output.empty());
    EXPECT_EQ(o.toggles, (std::vector<uint16_t>{0x04, 0x06}));
    // The key was pressed and not released, so it counts as down although nothing was output for
    // it.
    EXPECT_EQ(KytKeyboard_State(o.keyboard, 144), 1);
}

TEST(KytKeyboardTest, EnterPressesHeldModifiersAndLeaveReleasesOutputKeys)
{
    Owner o;
    // Left Shift is listed with 0 and must be skipped, just like a key that is not listed.
    o.held = {{165, 1}, {VK_LWIN, 1}, {VK_LSHIFT, 0}};
    o.lockKeys = 0x02;
    EXPECT_EQ(KytKeyboard_Enter(o.keyboard), 1);
    EXPECT_EQ(o.output, (std::vector<uint32_t>{Down(VK_LWIN | KYT_KEYBOARD_EXTENDED), Down(165)}));
    EXPECT_EQ(o.toggles, std::vector<uint16_t>{0x02});
    EXPECT_EQ(KytKeyboard_State(o.keyboard, 165), 1);

    KytKeyboard_Input(o.keyboard, Down(VK_A));
    o.output.clear();
    EXPECT_EQ(KytKeyboard_Leave(o.keyboard), 1);
    // Releases come in rising key order, 65, 91, 165, and the Windows key keeps its extended flag.
    // The second Leave finds nothing left to release.
    EXPECT_EQ(o.output, (std::vector<uint32_t>{VK_A, VK_LWIN | KYT_KEYBOARD_EXTENDED, 165}));
    o.output.clear();
    KytKeyboard_Leave(o.keyboard);
    EXPECT_TRUE(o.output.empty());
}

TEST(KytKeyboardTest, WithoutOutputNothingIsReleased)
{
    KytKeyboard* keyboard = KytKeyboard_New();
    ASSERT_NE(keyboard, nullptr);
    EXPECT_EQ(KytKeyboard_Input(keyboard, Down(VK_A)), 1);
    // With no output callback the press is still tracked as down, and Leave and Enter still
    // succeed.
    EXPECT_EQ(KytKeyboard_State(keyboard, VK_A), 1);
    EXPECT_EQ(KytKeyboard_Leave(keyboard), 1);
    EXPECT_EQ(KytKeyboard_Enter(keyboard), 1);
    KytKeyboard_Free(keyboard);
}

TEST(KytKeyboardTest, ShortcutTableAndState)
{
    Owner o;
    EXPECT_EQ(KytKeyboard_RegisterShortcut(o.keyboard, 2, 27), 0);
    // Registering the same pair again returns its existing index and takes no new slot.
    EXPECT_EQ(KytKeyboard_RegisterShortcut(o.keyboard, 2, 27), 0);
    EXPECT_EQ(KytKeyboard_RegisterShortcut(o.keyboard, 8, KYT_KEYBOARD_ANY_KEY), 1);
    EXPECT_EQ(KytKeyboard_RegisterShortcut(o.keyboard, 8, VK_A), 1); // covered by the any-key shortcut
    // Indexes 0 and 1 are taken, so key 1 gets index 2, and the loop fills the table. With 32
    // slots, as the lookups at 31 and 32 below expect, the last is key 30 at index 31.
    for (int key = 1; key < KYT_KEYBOARD_MAX_SHORTCUTS - 1; ++key)
        EXPECT_EQ(KytKeyboard_RegisterShortcut(o.keyboard, 1, static_cast<uint8_t>(key)), key + 1);
    EXPECT_EQ(KytKeyboard_RegisterShortcut(o.keyboard, 4, 1), -1);
    // A pair already in the table is still found when the table is full.
    EXPECT_EQ(KytKeyboard_RegisterShortcut(o.keyboard, 2, 27), 0);

    uint16_t modifiers = 0;
    uint8_t key = 0;
    EXPECT_EQ(KytKeyboard_GetShortcut(o.keyboard, 1, &modifiers, &key), 1);
    EXPECT_EQ(modifiers, 8);
    EXPECT_EQ(key, KYT_KEYBOARD_ANY_KEY);
    // Both result pointers may be null when just the existence of a slot matters.
    EXPECT_EQ(KytKeyboard_GetShortcut(o.keyboard, 31, nullptr, nullptr), 1);
    EXPECT_EQ(KytKeyboard_GetShortcut(o.keyboard, 32, &modifiers, &key), -1);
    EXPECT_EQ(KytKeyboard_GetShortcut(o.keyboard, -1, &modifiers, &key), -1);

    EXPECT_EQ(KytKeyboard_State(o.keyboard, 256), -1);
    EXPECT_EQ(KytKeyboard_State(o.keyboard, -1), -1);
    EXPECT_EQ(KytKeyboard_State(o.keyboard, 255), 0);
}
