// The low-level keyboard hook of the window-system seam, shaped like user32's: an application event
// filter sees every key press and release before the focused window does, translates it with the key map (the X
// key code and keysym under X11, the Qt key elsewhere) and offers it to the hook procedures; a procedure answering
// non-zero swallows the key. Also the key state the hook's users read (keys held, lock-key toggles from the XKB
// indicators) and the active keyboard grab that keeps system combinations away from the window manager. UI thread.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>

namespace kyt::keyhook {

using namespace kyt::win;

constexpr int WH_KEYBOARD_LL = 13;
constexpr int HC_ACTION = 0;
constexpr DWORD LLKHF_EXTENDED = 0x01;
constexpr DWORD LLKHF_ALTDOWN = 0x20;
constexpr DWORD LLKHF_UP = 0x80;

// Virtual keys of the lock keys.
constexpr int VK_CAPITAL = 0x14;
constexpr int VK_KANA = 0x15;
constexpr int VK_NUMLOCK = 0x90;
constexpr int VK_SCROLL = 0x91;

// lParam of a WH_KEYBOARD_LL procedure.
struct KBDLLHOOKSTRUCT {
    DWORD vkCode = 0;
    DWORD scanCode = 0;
    DWORD flags = 0;
    DWORD time = 0;
    uintptr_t dwExtraInfo = 0;
};

struct HHOOK__;
using HHOOK = HHOOK__*;
// code HC_ACTION, wParam WM_KEYDOWN / WM_KEYUP / WM_SYSKEYDOWN / WM_SYSKEYUP, lParam a KBDLLHOOKSTRUCT*.
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);

// Installs a WH_KEYBOARD_LL procedure on the UI thread (the newest runs first); null for another kind or a null
// procedure.
HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE instance, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
// Calls the next procedure of the chain after hook; 0 at the end of the chain (the key goes on to the window).
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

// High bit while the key is held (the X server's key map under X11; the keys the hook saw elsewhere).
int16_t GetAsyncKeyState(int vk);
// Low bit: the lock key's toggle (the XKB indicators under X11); high bit while held.
int16_t GetKeyState(int vk);

// An active keyboard grab for the window (X11: the server sends every key to it, also the window manager's
// combinations); one window holds it at a time. TRUE when it holds it.
BOOL GrabKeyboard(HWND hwnd);
// Releases the grab when hwnd holds it (null: whoever holds it).
BOOL ReleaseKeyboardGrab(HWND hwnd);
// The window holding the grab, or null.
HWND GetKeyboardGrabWindow();
// True when keys come from an X server (the grab and the XKB state are real).
bool IsX11();
// True under a Wayland compositor, where no client can take the keyboard from it.
bool IsWayland();

} // namespace kyt::keyhook
