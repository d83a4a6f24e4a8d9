// Session window input: local mouse, wheel and keyboard activity turned into the session's input events (remote
// coordinates and a button mask, wheel deltas, virtual keys with the extended flag, lock-key states, Unicode
// characters). Keys come through the process-wide keyboard hook, so that system combinations such as Alt+Tab can go
// to the remote machine; the keyboard state machine (KytKeyboard) decides, these handlers send. UI thread only.
#pragma once

#include "platform/ui/win_types.h"

#include <cstddef>
#include <cstdint>

struct KytSessionWindow;
struct KytSharee;
struct KytKeyboard;

// Button mask bits of a mouse event.
constexpr uint8_t KYT_SESSION_BUTTON_LEFT = 1;
constexpr uint8_t KYT_SESSION_BUTTON_RIGHT = 2;
constexpr uint8_t KYT_SESSION_BUTTON_MIDDLE = 4;
constexpr uint8_t KYT_SESSION_BUTTON_X1 = 16;
constexpr uint8_t KYT_SESSION_BUTTON_X2 = 32;

// Apply-key-combinations modes: where system combinations act.
constexpr int KYT_APPLY_KEYS_LOCAL = 0;
constexpr int KYT_APPLY_KEYS_REMOTE = 1;
constexpr int KYT_APPLY_KEYS_FULLSCREEN = 2;

// The shortcuts every session window's keyboard holds, in registration order: the Windows key with any key,
// Ctrl+Esc, Alt+Tab, Shift+Alt+Tab.
struct KytSessionShortcut {
    uint8_t modifiers;
    uint8_t key;
};
constexpr KytSessionShortcut KYT_SESSION_SYSTEM_SHORTCUTS[] = {{8, 255}, {2, 27}, {4, 9}, {5, 9}};

// ---- The arithmetic of the handlers ----

// Where the remote image lies in the client area and how it is scrolled and zoomed.
struct KytSessionViewPlacement {
    int32_t originX = 0;
    int32_t originY = 0;
    int32_t hPos = 0;
    int32_t vPos = 0;
    int32_t viewWidth = 0;
    int32_t viewHeight = 0;
    int32_t zoom = 100;
};
// The mouse message's lParam (two unsigned 16-bit client coordinates) to a view position: true when the point lies on
// the image (right and bottom edges excluded), with (hPos + x - originX) x 100 / zoom; otherwise false and the raw
// client point.
bool KytSessionInput_MapPoint(const KytSessionViewPlacement* view, kyt::win::LPARAM lParam, kyt::win::POINT* point);
// A view position to remote pixels: divided by the DPI scale factor, truncated toward zero.
kyt::win::POINT KytSessionInput_RemotePoint(kyt::win::POINT viewPoint, float scale);
// The mask bit of a button message (WM_L/R/M/XBUTTONDOWN and UP; the X buttons by the high word of wParam) and
// whether it is a press; 0 for any other message or X button.
uint8_t KytSessionInput_ButtonBit(kyt::win::UINT msg, kyt::win::WPARAM wParam, bool* down);
// The wheel delta of WM_MOUSEWHEEL: the high word of wParam, sign-extended (120 a notch).
int16_t KytSessionInput_WheelDelta(kyt::win::WPARAM wParam);
// The extended flag of a hooked key: never for the right Shift (161); always for 33 to 40 (Page Up to the arrows,
// also from the keypad); else the event's own flag.
bool KytSessionInput_IsExtendedKey(uint32_t vk, bool flagged);
// Whether a system combination stays local (1) or goes to the remote machine (0) in the mode.
int KytSessionInput_KeepsCombinationLocal(int mode, bool fullScreen);
// The send-Unicode rule: 1 swallows the key (its character follows as a Unicode event), 0 sends it as a key.
int KytSessionInput_SuppressForUnicode(bool sendUnicode, uint32_t code);
// The flags of a Unicode event for a sequence of length bytes (1 to 4): (length - 1) << 6.
uint8_t KytSessionInput_UnicodeFlags(size_t length);
// Sends the UTF-8 text as Unicode events, one per character of at most 4 bytes (a byte that starts no character
// is skipped); 1, or -1 for a null text or at the first send that does not answer 1.
int KytSessionInput_TypeText(KytSharee* sharee, const char* text);

// ---- The session window's input part (the window's hooks call these) ----

// The window's client point (a mouse message's lParam) on the remote image, at view scale (Algorithms above).
bool KytSessionWindow_MapPoint(KytSessionWindow* window, kyt::win::LPARAM lParam, kyt::win::POINT* point);
// Sends the current button mask and position (divided by the DPI scale) while input is enabled; the mask and
// position become the last sent ones. 1 also when input is disabled (nothing sent), else the send result.
int KytSessionWindow_SendMouse(KytSessionWindow* window);
// The text as Unicode events; 1, or -1 for a null text or when a send fails.
int KytSessionWindow_TypeText(KytSessionWindow* window, const char* text);

// The keyboard object's callbacks; the context is the window.
int KytSessionWindow_OnShortcut(void* context, KytKeyboard* keyboard, int index);
int KytSessionWindow_OnBeforeOutput(void* context, KytKeyboard* keyboard, uint32_t code);
int KytSessionWindow_OnOutput(void* context, KytKeyboard* keyboard, uint32_t code);
void KytSessionWindow_OnToggle(void* context, KytKeyboard* keyboard, uint16_t state);
uint16_t KytSessionWindow_GetToggleKeys(void* context, KytKeyboard* keyboard);
int KytSessionWindow_GetKeyState(void* context, KytKeyboard* keyboard, uint8_t vk);

// The process-wide low-level keyboard procedure: keys for the focused session window go to its keyboard object,
// and a combination that goes to the remote machine is swallowed (1).
kyt::win::LRESULT KytSessionWindow_LowLevelKeyboardProc(int code, kyt::win::WPARAM wParam, kyt::win::LPARAM lParam);
// Counts a window; the first installs the hook unless DREX_DISABLE_KEYBOARD is set. 1.
int KytSessionWindow_HookKeyboard();
// Uncounts a window; the last removes the hook.
void KytSessionWindow_UnhookKeyboard();
// Whether the hook is installed now.
bool KytSessionWindow_IsKeyboardHooked();

// The hooks' parts: the keyboard object with its callbacks and shortcuts and the keyboard hook (New; -1 fails it),
// their release (Free), and every input message (true when handled, with *result).
int KytSessionWindow_InputNew(KytSessionWindow* window);
void KytSessionWindow_InputFree(KytSessionWindow* window);
bool KytSessionWindow_HandleInput(KytSessionWindow* window, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                  kyt::win::LPARAM lParam, kyt::win::LRESULT* result);
// Apply-key-combinations mode (commands 1021-1023); the keyboard grab follows.
void KytSessionWindow_SetApplyKeyCombinations(KytSessionWindow* window, int mode);
// The keyboard grab follows the focus, the mode and full screen: held while the window has the focus in mode 1,
// or in mode 2 in full screen; released otherwise.
void KytSessionWindow_UpdateKeyboardGrab(KytSessionWindow* window);
