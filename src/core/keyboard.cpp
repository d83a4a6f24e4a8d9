/*
 * Feeds hooked key transitions through shortcut matching and a swallow check before handing them
 * to the output callback. Two tables carry the state between calls: one holds the keys that are
 * down, the other the keys whose press the output callback accepted. The second table decides
 * which releases may go out and which keys are released when the window loses the keyboard.
 * Gaining the keyboard and lock keys share one path, which feeds held modifier keys back in as
 * presses and reports a changed lock state. The callbacks run synchronously inside these calls.
 */
#include "core/keyboard.h"

#include <new>

namespace {

// These values index the callbacks array, so their order must match the table below.
enum CallbackIndex : size_t {
    ON_BEFORE_OUTPUT,
    ON_OUTPUT,
    ON_TOGGLE,
    ON_SHORTCUT,
    GET_TOGGLE_KEYS,
    GET_KEY_STATE,
    CALLBACK_COUNT,
};

const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytKeyboardBeforeOutputFn>("OnBeforeOutput"),
    KytCallback_Declare<KytKeyboardOutputFn>("OnOutput"),
    KytCallback_Declare<KytKeyboardToggleFn>("OnToggle"),
    KytCallback_Declare<KytKeyboardShortcutFn>("OnShortcut"),
    KytCallback_Declare<KytKeyboardGetToggleKeysFn>("GetToggleKeys"),
    KytCallback_Declare<KytKeyboardGetKeyStateFn>("GetKeyState"),
    {nullptr, nullptr, nullptr},
};
// Checks the number of entries plus the closing null entry, but not their order.
static_assert(sizeof(CALLBACKS) / sizeof(CALLBACKS[0]) == CALLBACK_COUNT + 1);

// Virtual keys the keyboard knows by number.
constexpr uint8_t VK_LWIN = 91;
constexpr uint8_t VK_RWIN = 92;
constexpr uint8_t VK_CAPITAL = 20;
constexpr uint8_t VK_KANA = 21;
constexpr uint8_t VK_NUMLOCK = 144;
constexpr uint8_t VK_SCROLL = 145;
constexpr uint8_t VK_LSHIFT = 160;
constexpr uint8_t VK_RMENU = 165;

struct Shortcut {
    uint8_t modifiers;
    uint8_t key;
};

} // namespace

struct KytKeyboard {
    KytCallback callbacks[CALLBACK_COUNT + 1]{};
    // Last transition seen for each virtual key, set even when the key is swallowed or never
    // output.
    uint8_t keyState[256]{};
    // 1 from an accepted press until an accepted release.
    uint8_t outputState[256]{};
    uint16_t toggleState = 0;
    // Also the index the next shortcut gets; entries are never removed, so an index handed out
    // stays valid.
    uint16_t shortcutCount = 0;
    Shortcut shortcuts[KYT_KEYBOARD_MAX_SHORTCUTS]{};
};

namespace {

// The key code of a key the keyboard makes up itself: the Windows keys carry the extended bit.
uint32_t OwnCode(uint8_t vk, bool down)
{
    // For example, a press of key 92 (0x5C) gives 0x1015C, and its release 0x015C.
    uint32_t code = vk;
    if (vk == VK_LWIN || vk == VK_RWIN)
        code |= KYT_KEYBOARD_EXTENDED;
    return down ? code | KYT_KEYBOARD_DOWN : code;
}

// Left and right keys give the same flag. It reads the held keys, not the output ones, so a
// swallowed modifier still counts towards a shortcut.
uint8_t Modifiers(const KytKeyboard* keyboard)
{
    const uint8_t* state = keyboard->keyState;
    uint8_t flags = 0;
    if (state[160] || state[161])
        flags |= KYT_KEYBOARD_SHIFT;
    if (state[162] || state[163])
        flags |= KYT_KEYBOARD_CTRL;
    if (state[164] || state[165])
        flags |= KYT_KEYBOARD_ALT;
    if (state[VK_LWIN] || state[VK_RWIN])
        flags |= KYT_KEYBOARD_WINDOWS;
    return flags;
}

// "OnOutput" for the code; the output state of its key follows a successful output.
void Output(KytKeyboard* keyboard, uint32_t code, uint8_t vk, bool down)
{
    if (KytCallback_Call<KytKeyboardOutputFn>(keyboard->callbacks[ON_OUTPUT], 0, keyboard, code) == 1)
        keyboard->outputState[vk] = down ? 1 : 0;
}

bool SwallowedBeforeOutput(KytKeyboard* keyboard, uint32_t code)
{
    return KytCallback_Call<KytKeyboardBeforeOutputFn>(keyboard->callbacks[ON_BEFORE_OUTPUT], 0, keyboard, code) != 0;
}

} // namespace

KytKeyboard* KytKeyboard_New()
{
    auto* keyboard = new (std::nothrow) KytKeyboard;
    if (keyboard)
        KytCallback_Init(keyboard->callbacks, CALLBACKS);
    return keyboard;
}

void KytKeyboard_Free(KytKeyboard* keyboard)
{
    delete keyboard;
}

bool KytKeyboard_RegisterCallback(KytKeyboard* keyboard, const char* name, KytCallbackFunction function, void* context)
{
    return keyboard && KytCallback_Register(keyboard->callbacks, name, function, context);
}

int KytKeyboard_RegisterShortcut(KytKeyboard* keyboard, uint8_t modifiers, uint8_t key)
{
    if (!keyboard)
        return -1;
    // An any-key entry covers later registrations with the same modifiers: with {2, 255} at index
    // 0, registering {2, 67} returns 0. The other way round, {2, 255} after {2, 67} becomes a new
    // entry.
    for (int i = 0; i < keyboard->shortcutCount; ++i) {
        const Shortcut& shortcut = keyboard->shortcuts[i];
        if (shortcut.modifiers == modifiers && (shortcut.key == KYT_KEYBOARD_ANY_KEY || shortcut.key == key))
            return i;
    }
    if (keyboard->shortcutCount >= KYT_KEYBOARD_MAX_SHORTCUTS)
        return -1;
    keyboard->shortcuts[keyboard->shortcutCount] = Shortcut{modifiers, key};
    return keyboard->shortcutCount++;
}

int KytKeyboard_GetShortcut(KytKeyboard* keyboard, int index, uint16_t* modifiers, uint8_t* key)
{
    if (!keyboard || index < 0 || index >= keyboard->shortcutCount)
        return -1;
    if (modifiers)
        *modifiers = keyboard->shortcuts[index].modifiers;
    if (key)
        *key = keyboard->shortcuts[index].key;
    return 1;
}

int KytKeyboard_State(KytKeyboard* keyboard, int vk)
{
    if (!keyboard || vk < 0 || vk > 255)
        return -1;
    return keyboard->keyState[vk];
}

int KytKeyboard_Input(KytKeyboard* keyboard, uint32_t code)
{
    if (!keyboard)
        return -1;
    // The low byte can't exceed 255, so it indexes both 256-entry tables without a range check.
    const uint8_t vk = static_cast<uint8_t>(code & 0xFF);
    const bool down = (code & KYT_KEYBOARD_DOWN) != 0;
    // Must come before the shortcut search, which derives the modifier flags from this table; a
    // modifier's own press therefore counts as held.
    keyboard->keyState[vk] = down ? 1 : 0;

    // Lock keys are never output: their state is reported instead.
    if (vk == VK_CAPITAL || vk == VK_KANA || vk == VK_NUMLOCK || vk == VK_SCROLL) {
        // Both press and release query the lock state again. Enter feeds back only modifier keys,
        // never lock keys, so this recursion goes one level deep.
        KytKeyboard_Enter(keyboard);
        return 1;
    }

    if (down && keyboard->callbacks[ON_SHORTCUT].function) {
        const uint8_t modifiers = Modifiers(keyboard);
        for (int i = 0; i < keyboard->shortcutCount; ++i) {
            // The first match in registration order ends the search. With Ctrl (162) held,
            // pressing 67 gives modifiers 0x02 and matches {0x02, 67} or {0x02, 255}, but not an
            // entry that also asks for Shift.
            const Shortcut& shortcut = keyboard->shortcuts[i];
            if (shortcut.modifiers != modifiers || (shortcut.key != KYT_KEYBOARD_ANY_KEY && shortcut.key != vk))
                continue;
            const int swallowed =
                KytCallback_Call<KytKeyboardShortcutFn>(keyboard->callbacks[ON_SHORTCUT], 0, keyboard, i);
            // The press is not marked as output here, so unless the key was already marked, its
            // later release is dropped as well.
            if (swallowed != 0)
                return swallowed;
            if (SwallowedBeforeOutput(keyboard, code))
                return 0;
            Output(keyboard, code, vk, down);
            return 0;
        }
    }

    if (SwallowedBeforeOutput(keyboard, code))
        return 1;
    // Drops a release whose press never went out, such as one taken by a shortcut.
    if (!down && keyboard->outputState[vk] != 1)
        return 1;
    Output(keyboard, code, vk, down);
    return 1;
}

int KytKeyboard_Enter(KytKeyboard* keyboard)
{
    if (!keyboard)
        return -1;
    if (keyboard->callbacks[GET_KEY_STATE].function) {
        const uint8_t keys[] = {VK_LWIN, VK_RWIN, VK_LSHIFT, 161, 162, 163, 164, VK_RMENU};
        for (uint8_t vk : keys) {
            const bool held =
                KytCallback_Call<KytKeyboardGetKeyStateFn>(keyboard->callbacks[GET_KEY_STATE], 0, keyboard, vk) == 1;
            // A key found up is only cleared here; no release is output for it.
            keyboard->keyState[vk] = held ? 1 : 0;
            if (held)
                KytKeyboard_Input(keyboard, OwnCode(vk, true));
        }
    }
    const uint16_t toggles =
        KytCallback_Call<KytKeyboardGetToggleKeysFn>(keyboard->callbacks[GET_TOGGLE_KEYS], 0, keyboard);
    if (toggles != keyboard->toggleState) {
        // Stored before the callback runs, so a nested Enter that reads the same state doesn't
        // report it twice.
        keyboard->toggleState = toggles;
        KytCallback_Notify<KytKeyboardToggleFn>(keyboard->callbacks[ON_TOGGLE], keyboard, toggles);
    }
    return 1;
}

int KytKeyboard_Leave(KytKeyboard* keyboard)
{
    if (!keyboard)
        return -1;
    for (int vk = 0; vk < 256; ++vk) {
        // Output clears the mark only when the callback returns 1, so a release that fails is
        // tried again by the next Leave.
        if (keyboard->outputState[vk] == 1)
            Output(keyboard, OwnCode(static_cast<uint8_t>(vk), false), static_cast<uint8_t>(vk), false);
    }
    return 1;
}
