// Keyboard shortcuts between the viewer's keyboard hook and its input events: which keys are down, the registered
// shortcuts (modifier keys with a key), keys swallowed before output, a release output only after its press, every
// output key released when the window loses the keyboard, and the lock keys reported as a state instead of presses.
// Used on the keyboard hook's thread only; the keyboard sends nothing itself, its owner does through the callbacks.
#pragma once

#include <cstdint>

#include "utils/callback.h"

// Key code of one transition: bits 0-7 the virtual-key code, bit 8 an extended key, bit 16 a press.
constexpr uint32_t KYT_KEYBOARD_EXTENDED = 0x00000100;
constexpr uint32_t KYT_KEYBOARD_DOWN = 0x00010000;

// Modifier flags.
constexpr uint8_t KYT_KEYBOARD_SHIFT = 0x01;   // virtual keys 160, 161
constexpr uint8_t KYT_KEYBOARD_CTRL = 0x02;    // 162, 163
constexpr uint8_t KYT_KEYBOARD_ALT = 0x04;     // 164, 165
constexpr uint8_t KYT_KEYBOARD_WINDOWS = 0x08; // 91, 92

constexpr uint8_t KYT_KEYBOARD_ANY_KEY = 255; // the key of a shortcut that matches every key
constexpr int KYT_KEYBOARD_MAX_SHORTCUTS = 32;

struct KytKeyboard;

// Callbacks, each called with its context and the keyboard first.
using KytKeyboardBeforeOutputFn = int (*)(void* context, KytKeyboard* keyboard, uint32_t code); // non-zero swallows
using KytKeyboardOutputFn = int (*)(void* context, KytKeyboard* keyboard, uint32_t code);       // 1: output
using KytKeyboardShortcutFn = int (*)(void* context, KytKeyboard* keyboard, int index);         // non-zero swallows
using KytKeyboardToggleFn = void (*)(void* context, KytKeyboard* keyboard, uint16_t state);
using KytKeyboardGetToggleKeysFn = uint16_t (*)(void* context, KytKeyboard* keyboard);
using KytKeyboardGetKeyStateFn = int (*)(void* context, KytKeyboard* keyboard, uint8_t vk); // 1 when down

KytKeyboard* KytKeyboard_New(); // null when memory runs out
void KytKeyboard_Free(KytKeyboard* keyboard);
// Names: "OnBeforeOutput", "OnOutput", "OnToggle", "OnShortcut", "GetToggleKeys", "GetKeyState". "OnOutput" must be
// registered before Input or Leave is called; without it nothing is output.
bool KytKeyboard_RegisterCallback(KytKeyboard* keyboard, const char* name, KytCallbackFunction function, void* context);

// The index of a registered shortcut with these modifier flags whose key is 255 or key, else of a new one; -1 when
// 32 are registered.
int KytKeyboard_RegisterShortcut(KytKeyboard* keyboard, uint8_t modifiers, uint8_t key);
// 1 and the shortcut's fields (either out may be null), or -1 when the index is not below the count.
int KytKeyboard_GetShortcut(KytKeyboard* keyboard, int index, uint16_t* modifiers, uint8_t* key);
int KytKeyboard_State(KytKeyboard* keyboard, int vk); // 0 or 1, -1 outside 0 to 255

// One key transition. 1 when the key was handled the ordinary way (output, swallowed by "OnBeforeOutput", a release
// without its press, or a lock key); for a press matching a shortcut, the non-zero result of "OnShortcut" when it
// swallows the key, else 0 after the key went the ordinary way.
int KytKeyboard_Input(KytKeyboard* keyboard, uint32_t code);
// The window gained the keyboard: presses of the held Windows, Shift, Ctrl and Alt keys are fed through Input and a
// changed lock-key state is reported through "OnToggle"; 1.
int KytKeyboard_Enter(KytKeyboard* keyboard);
// The window lost the keyboard: every key whose press was output gets its release through "OnOutput"; 1.
int KytKeyboard_Leave(KytKeyboard* keyboard);
