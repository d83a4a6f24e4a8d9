// The keyboard state an X server knows, for the keyboard hook of the window-system seam (Xlib only; display is the
// Display* of the UI's connection, passed untyped so that the seam's toolkit code and Xlib's macros stay apart).
#pragma once

#include <cstdint>

// Lock-key toggles from the XKB indicators: 1 Scroll Lock, 2 Num Lock, 4 Caps Lock, 8 Kana.
uint16_t KytKeymapX11_GetToggleKeys(void* display);
// Whether a key of that virtual key is down in the server's key map.
bool KytKeymapX11_IsKeyDown(void* display, uint8_t vk);
// Waits until the server has done every request of the connection (a grab or its release is in force).
void KytKeymapX11_Flush(void* display);
