// The small modal dialog that asks for a target (an id or a host name) when a
// connection is requested without one. UI thread only.
#pragma once

#include "platform/ui/win_types.h"

struct KytConnectWindow;

// The window, created at once; null when it cannot be made (nothing is left
// allocated).
KytConnectWindow* KytConnectWindow_New(kyt::win::HWND owner);
// The modal loop: 1 after Connect, 2 after Cancel or close, -1 without a window.
int KytConnectWindow_RunDialog(KytConnectWindow* window);
// The target entered when Connect was pressed, or null.
const char* KytConnectWindow_GetTarget(const KytConnectWindow* window);
// Deletes the window element, the entered target and the record.
void KytConnectWindow_Free(KytConnectWindow* window);

// What a test sees of a new window: called once it is created, before its
// loop runs (null removes the hook).
using KytConnectWindowHook = void (*)(void* user, kyt::win::HWND window);
void KytConnectWindow_SetTestHook(KytConnectWindowHook hook, void* user);

// The native window, as the tests reach it.
kyt::win::HWND KytConnectWindow_GetHandle(const KytConnectWindow* window);
