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
