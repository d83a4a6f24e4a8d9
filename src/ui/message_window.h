// The application's message box: a small modal window in the theme of the
// other windows that takes MessageBox type flags (button set, icon, default
// button, MB_HELP; kyt::win's MB_* constants in platform/ui/controls.h) and
// answers the pressed button's id (IDOK .. IDCONTINUE), the id of a keyboard
// command (Escape: IDCANCEL), or -1 when its loop ended by a close or a quit.
// Before the theme resource set exists the system message box stands in.
// UI thread of the calling window; the owner is disabled meanwhile.
#pragma once

#include "platform/ui/controls.h"

// Flag bit of ShowEx: the elevation shield on OK and Yes (not shown in an
// elevated process).
constexpr kyt::win::UINT KYT_MESSAGE_WINDOW_SHIELD = 0x1;

// ShowEx with flags 0.
int KytMessageWindow_Show(kyt::win::HWND owner, const char* text, const char* caption, kyt::win::UINT type);
// caption null or empty: the product name ("drex.productName").
int KytMessageWindow_ShowEx(kyt::win::HWND owner, const char* text, const char* caption, kyt::win::UINT type,
                            kyt::win::UINT flags);

// What a test sees of the running message window: called once the window is
// laid out, before its loop runs (null removes the hook).
class KytUiWindow;
class KytUiButton;
struct KytMessageWindowView {
    KytUiWindow* window = nullptr;
    const char* text = nullptr; // the message, valid while the window runs
    KytUiButton* buttons[4] = {};
    int buttonCount = 0;
    KytUiButton* defaultButton = nullptr;
    kyt::win::UINT iconKind = 0;        // type & 0xF0
    kyt::win::HBITMAP icon1x = nullptr; // the theme bitmaps the icon was made from
    bool shield[4] = {};
};
using KytMessageWindowHook = void (*)(void* user, const KytMessageWindowView* view);
void KytMessageWindow_SetTestHook(KytMessageWindowHook hook, void* user);
