// The invitation window: a small modal dialog of the main window in one of two modes.
//
// Share mode (1) makes an invitation for this machine at once (a worker thread posts it to the invitation-link
// service, KytInvitation) and shows its link in a read-only box, whose embedded retry button makes a new one; Copy
// Link puts the link on the clipboard and hides the window, which is kept for the next run and shows the last link
// again. While a link is being made the window is busy: the action is disabled, the retry button hidden, the wait
// cursor shown and a close is refused.
//
// Open mode (0) takes a link typed or pasted by the user (clipboard text that starts with the link service's base
// address is put into the box at creation) and hands "--invitation <link>" to the running application instance
// through the single-instance guard, whose main window loads the invitation and connects to its target. One window
// per run: it is destroyed when its dialog ends.
//
// Contract:
// - Callbacks: "OnNewInvitation" (KytInvitationWindowNewFn) runs on the UI thread after an invitation was made; the
//   window keeps owning it (valid until the next one or the window's end). "GetVazInfo" (KytInvitationWindowVazFn)
//   runs on the worker thread and fills the target id and broker URL the invitation carries (0 or more: success);
//   without it the default broker client's id and URL are taken. Neither is called with a lock of the window held.
// - The worker touches no window: its result goes to the UI thread through the window's private message 42769 and
//   a slot of the record, so nothing is lost or leaked when the window goes first. The window's end (a close posted
//   by KytInvitationWindow_PostClose, an open-mode run that ended, or KytInvitationWindow_Destroy) waits for a
//   running worker, frees the invitation and the record; the record is gone once its native window is.
// - The invitation's password is never logged or shown: the window shows the link only.
// - UI thread only, except KytInvitationWindow_PostClose (any thread, while the caller knows the record lives).
#pragma once

#include "platform/ui/win_types.h"
#include "utils/callback.h"

#include <cstddef>

struct KytInvitation;
struct KytInvitationWindow;
class KytUiTextBox;

constexpr int KYT_INVITATION_WINDOW_OPEN = 0;
constexpr int KYT_INVITATION_WINDOW_SHARE = 1;
// The window's private messages: the worker's result, and the close posted from outside.
constexpr kyt::win::UINT KYT_INVITATION_WM_CREATED = kyt::win::WM_APP + 10001;
constexpr kyt::win::UINT KYT_INVITATION_WM_CLOSE = kyt::win::WM_APP + 10002;
// Posted by KytInvitationWindow_New in share mode: the first invitation is made once the caller had the chance to
// register its callbacks (the worker reads "GetVazInfo" when it starts).
constexpr kyt::win::UINT KYT_INVITATION_WM_START = kyt::win::WM_APP + 10003;

// "OnNewInvitation": (user, invitation); the answer is ignored.
using KytInvitationWindowNewFn = int (*)(void* user, KytInvitation* invitation);
// "GetVazInfo": (user, target id buffer, its size, broker URL buffer, its size); 0 or more when both were written
// (NUL-terminated), below 0 when there is nothing to give.
using KytInvitationWindowVazFn = int (*)(void* user, char* targetId, size_t targetIdSize, char* vazUrl,
                                         size_t vazUrlSize);

// The window in its mode, created at once (share mode makes its first invitation as soon as the UI thread's loop
// runs: callbacks registered right after this call apply to it); null after freeing what it took, and for a mode
// other than 0 and 1.
KytInvitationWindow* KytInvitationWindow_New(kyt::win::HWND owner, int mode);
// Registers "OnNewInvitation" or "GetVazInfo" (the function must have the name's type); false otherwise.
bool KytInvitationWindow_RegisterCallback(KytInvitationWindow* window, const char* name, KytCallbackFunction function,
                                          void* user);
// Shows the window when it is hidden and runs its modal loop: 1 after Copy Link / Open Link, 2 after a close, -1
// without a window. A share-mode window is kept (hidden) after it; an open-mode window is gone afterwards.
int KytInvitationWindow_RunDialog(KytInvitationWindow* window);
// Posts the close message: 1 when posted, -1 when not or without a window. The window ends its dialog (or, when
// none runs, itself) and is gone afterwards.
int KytInvitationWindow_PostClose(KytInvitationWindow* window);
// Ends a window that is not running its dialog (the owner's end): destroys it and frees the record.
void KytInvitationWindow_Destroy(KytInvitationWindow* window);

// For the tests: called once a window is created, before its first loop runs (null removes the hook).
using KytInvitationWindowHook = void (*)(void* user, kyt::win::HWND window);
void KytInvitationWindow_SetTestHook(KytInvitationWindowHook hook, void* user);
kyt::win::HWND KytInvitationWindow_GetHandle(const KytInvitationWindow* window);
// The current invitation (share mode), or null.
const KytInvitation* KytInvitationWindow_GetInvitation(const KytInvitationWindow* window);
bool KytInvitationWindow_IsBusy(const KytInvitationWindow* window);
KytUiTextBox* KytInvitationWindow_GetLinkBox(const KytInvitationWindow* window);
