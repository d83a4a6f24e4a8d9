// KytAccessControlWindow: the sharer's question to the local user when the viewer asks for an access right that the
// access-control settings leave to the user (keyboard and mouse, clipboard, file transfer, ...): the product logo
// and the request's text, Accept and Deny, and the seconds left in the title ("Drex Kyt Access Request (30)"). The
// countdown starts at the time-out (at least 10 s) and ends the window as timed out at 0. Enter is Accept.
//
// Answers (what the requester is sent): 0 accepted, 1 denied, 2 timed out. Only Accept grants: Deny, Escape, the
// close box or a window manager's close and a prompt closed because its session ends all deny.
//
// The channel layer's prompts (KytAccessPrompt, one thread each, which blocks until the answer) reach the window
// through KytAccessControlWindow_Install: each request is posted to the UI thread, where the window runs modally
// (no owner, so nothing else is disabled). The prompt thread waits only for its answer: a prompt closed from any
// thread (its session ends) answers at once, and the window goes when the UI thread next runs its loop.
//
// Threads: the window functions on the UI thread; the prompt operations installed into the channel layer on the
// prompt threads and any other thread.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>
#include <string>

struct KytAccessControlWindow;
class KytUiElement;

constexpr int KYT_ACCESS_ANSWER_ACCEPTED = 0;
constexpr int KYT_ACCESS_ANSWER_DENIED = 1;
constexpr int KYT_ACCESS_ANSWER_TIMED_OUT = 2;
constexpr uint32_t KYT_ACCESS_WINDOW_MIN_SECONDS = 10; // a shorter time-out starts the countdown here
// Posted to the window: it ends denied (the prompt was closed elsewhere).
constexpr kyt::win::UINT KYT_ACCESS_WINDOW_WM_CANCEL = kyt::win::WM_USER + 1;

// The record for the access-control item (a KYT_ACCESS_CONTROL_* kind) and the time-out in seconds; owner may be
// null (the prompts have none). Null when memory is short.
KytAccessControlWindow* KytAccessControlWindow_New(kyt::win::HWND owner, uint32_t item, uint32_t seconds);
// Builds the window and runs it modally: 0 Accept, 1 Deny or closed, 2 timed out; -1 when it could not be built or
// its loop ended otherwise.
int KytAccessControlWindow_Run(KytAccessControlWindow* window);
// Deletes the window element (when still there), the request text and the record.
void KytAccessControlWindow_Free(KytAccessControlWindow* window);
// The window while Run runs, null otherwise.
kyt::win::HWND KytAccessControlWindow_GetHandle(const KytAccessControlWindow* window);

// The title for the seconds left: the translated "wndAccessCtrl.title" with the product name, then " (seconds)".
std::string KytAccessControlWindow_Title(uint32_t seconds);
// The countdown's tick in milliseconds (1000; 0 restores it). For tests, which cannot wait whole seconds.
void KytAccessControlWindow_SetTickPeriod(uint32_t milliseconds);

// What a test (or the gallery) sees of the running window: called once it is built, before its loop runs (null
// removes the hook).
struct KytAccessControlView {
    kyt::win::HWND window = nullptr;
    KytUiElement* logo = nullptr;
    KytUiElement* label = nullptr;
    KytUiElement* accept = nullptr;
    KytUiElement* deny = nullptr;
};
using KytAccessControlHook = void (*)(void* user, const KytAccessControlView* view);
void KytAccessControlWindow_SetTestHook(KytAccessControlHook hook, void* user);

// ---- The channel layer's prompts ----

// UI thread: makes the message-only window that takes the prompts' requests and installs the prompt operations into
// the channel layer (KytAppWindows). False when the window cannot be made (the prompts then refuse).
bool KytAccessControlWindow_Install();
// UI thread: every prompt shown or asked for ends denied, later ones are refused, the operations are removed.
void KytAccessControlWindow_Uninstall();
// UI thread: whether a prompt's window is up.
bool KytAccessControlWindow_IsShowing();
// UI thread: the application closes. Every prompt shown or asked for ends denied (a window shown goes once its loop
// runs again) and later ones are refused until the next Install.
void KytAccessControlWindow_CloseAll();
