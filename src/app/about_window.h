// KytAboutWindow: the modal window of the main window's Help > About: the product logo, the product name with its
// version, the machine's unique id with a button that copies it, two lines about the product and a link to its web
// site. The id is the user's, or the machine-wide one while the unattended service runs; when it cannot be read the
// window says "unknown" and the Copy button is disabled. The window takes the size of its content. UI thread only.
#pragma once

#include "platform/ui/win_types.h"

#include <string>

struct KytApp;
struct KytAboutWindow;
class KytUiElement;

// The record for the owner (the main window); null when memory is short.
KytAboutWindow* KytAboutWindow_New(kyt::win::HWND owner);
// Whether the unattended service runs (the main window's mode): the machine-wide id is shown then.
void KytAboutWindow_SetServiceMode(KytAboutWindow* window, bool serviceRunning);
// Builds the window and runs it modally until it is closed: 1, -1 for a null record or a window that could not be
// built.
int KytAboutWindow_Run(KytAboutWindow* window);
// Destroys the window element (when still there) and frees the record.
void KytAboutWindow_Free(KytAboutWindow* window);

// The unique id the window shows: the machine-wide one (the system server's) while the service runs, else the
// user's; false, and the text empty, when it cannot be read.
bool KytAboutWindow_UniqueId(const KytApp* app, bool serviceRunning, std::string* text);
// The name-and-version line: "<product name> <version>".
std::string KytAboutWindow_NameAndVersion();

// What a test (or the gallery) sees of the running window: called once it is built, before its loop runs (null
// removes the hook).
struct KytAboutView {
    kyt::win::HWND window = nullptr;
    KytUiElement* nameAndVersion = nullptr;
    KytUiElement* uniqueId = nullptr;
    KytUiElement* copy = nullptr;
    KytUiElement* link = nullptr;
};
using KytAboutHook = void (*)(void* user, const KytAboutView* view);
void KytAboutWindow_SetTestHook(KytAboutHook hook, void* user);
