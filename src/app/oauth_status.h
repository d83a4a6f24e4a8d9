// The sign-in and machine status elements: two small status lines, usable in any window, each a composite of
// toolkit elements (a vertical layout 16 high with a canvas holding a 16 x 16 spinner and a link line) under a
// parent element, with a worker thread of its own.
//
// - KytOAuthStatusElement tells whether the user is signed in to the broker of the URL it was given (the stored
//   device code of that broker and whether it still gives a token), with links to log in, log out or refresh.
// - KytMachineStatusElement tells whether this machine is registered with that broker for unattended access (it
//   asks the unattended service), with links to register, deregister or retry; what it offers depends on the
//   sign-in state the sign-in element last reported (KytMachineStatusElement_FollowSignIn).
//
// Checks run on the worker: a URL that differs (ignoring case) from the stored one, and each link action once its
// OAuth window (app/oauth_window.h, run modally from the link) has ended, make the worker check again. The worker
// hands each state to the UI thread through a message-only window (message 4025, wParam the state); the display is
// updated there and the sign-in element then calls its "OnStatusChange" (void(void* context, int state)). The
// outcome of every action is the state found by the check after it, never an assumed one. A broker whose
// configuration cannot be fetched shows "not available" and is asked again every 5 seconds.
//
// Lifetime: the caller frees each element before the tree of its parent goes (Free deletes the element's own
// layout, ends its worker and destroys its message window). An element must not be freed from its own link's
// action (the OAuth window runs inside it). UI thread only, except the worker.
#pragma once

#include "platform/ui/win_types.h"
#include "utils/event.h"

#include <cstddef>
#include <string>

struct KytOAuthStatusElement;
struct KytMachineStatusElement;
class KytUiElement;
class KytUiSysLink;
class KytUiCircularProgressBar;

// The private message of both message windows (WM_USER + 3001).
constexpr kyt::win::UINT KYT_STATUS_WM_STATE = kyt::win::WM_USER + 3001;
constexpr const char* KYT_OAUTH_STATUS_ON_STATUS_CHANGE = "OnStatusChange";
using KytOAuthStatusChangeFn = void (*)(void* context, int state);

// Sign-in states.
constexpr int KYT_SIGNIN_NOT_AVAILABLE = 0;
constexpr int KYT_SIGNIN_NO_CONFIGURATION = 1; // checked again after 5000 ms
constexpr int KYT_SIGNIN_SIGNED_OUT = 2;
constexpr int KYT_SIGNIN_SIGNED_IN = 3;
constexpr int KYT_SIGNIN_BUSY = 4;
constexpr int KYT_SIGNIN_INVALID = 5; // a stored sign-in that no longer gives a token

// Machine states.
constexpr int KYT_MACHINE_REGISTERED = 2;
constexpr int KYT_MACHINE_NOT_REGISTERED = 3;
constexpr int KYT_MACHINE_BUSY = 4;
constexpr int KYT_MACHINE_ERROR = 5;
constexpr int KYT_MACHINE_NOT_READY = 6;

// ---- Sign-in status ----

// In state 0 under the parent; owner is the window that owns the OAuth windows; with useService they take the
// unattended service's client. Null on failure.
KytOAuthStatusElement* KytOAuthStatusElement_New(kyt::win::HWND owner, KytUiElement* parent, bool useService);
void KytOAuthStatusElement_Free(KytOAuthStatusElement* element);
// A URL that differs from the stored one (ignoring case; at most 127 bytes are kept) is stored and checked; the
// worker starts with the first one. 1, -1 for a null element.
int KytOAuthStatusElement_SetVazUrl(KytOAuthStatusElement* element, const char* url);
// Set once a login or logout started from the element reached its state (false for null).
bool KytOAuthStatusElement_IsChangedByUser(KytOAuthStatusElement* element);
// Only "OnStatusChange" (KytOAuthStatusChangeFn); false otherwise.
bool KytOAuthStatusElement_RegisterCallback(KytOAuthStatusElement* element, const char* name,
                                            KytOAuthStatusChangeFn function, void* context);
// The check of the worker for a URL: the state it finds; 4 when one of the events (the stop and check events of
// the worker) is signalled before it finished, as a newer request is pending. The user name goes into the element.
int KytOAuthStatusElement_RefreshStatus(KytOAuthStatusElement* element, const kyt_event* events, size_t count,
                                        const char* url);
int KytOAuthStatusElement_GetState(KytOAuthStatusElement* element); // -1 for null
std::string KytOAuthStatusElement_GetUserName(KytOAuthStatusElement* element);

// ---- Machine status ----

KytMachineStatusElement* KytMachineStatusElement_New(kyt::win::HWND owner, KytUiElement* parent, bool useService);
void KytMachineStatusElement_Free(KytMachineStatusElement* element);
int KytMachineStatusElement_SetVazUrl(KytMachineStatusElement* element, const char* url);
void KytMachineStatusElement_SetEnabled(KytMachineStatusElement* element, bool enabled);
// The machine element follows the sign-in element's reports (its "OnStatusChange"). The sign-in element must
// outlive the machine element's use of it, or be freed first (then the reports end).
void KytMachineStatusElement_FollowSignIn(KytMachineStatusElement* machine, KytOAuthStatusElement* signIn);
int KytMachineStatusElement_GetState(KytMachineStatusElement* element); // -1 for null

// What a test or the gallery sees of an element.
struct KytStatusElementView {
    kyt::win::HWND messageWindow = nullptr;
    KytUiElement* root = nullptr;
    KytUiSysLink* link = nullptr;
    KytUiCircularProgressBar* spinner = nullptr;
};
bool KytOAuthStatusElement_GetView(KytOAuthStatusElement* element, KytStatusElementView* view);
bool KytMachineStatusElement_GetView(KytMachineStatusElement* element, KytStatusElementView* view);
