// KytOAuthWindow: the small modal progress dialog that performs one broker account action through the broker's
// identity service: log in by device code, log out, register this machine for unattended access or deregister it.
// A spinner, one status line (a link text: the login step links to the verification address, opened only when it
// is an http or https address) and a Cancel button; the network work runs on a worker thread, which reports to the
// window only by posting. The dialog closes itself one second after success or cancellation; after a failure only
// Cancel closes it. It has no close button and consumes WM_CLOSE.
//
// Logging out asks the identity service to end the device login, then removes the stored sign-in (the state file
// and the device code) whatever the service answered, and reports a refused or failed server logout as a failure.
//
// Threads: the UI thread builds and runs the window; the worker, the OAuth client's token polling thread (its
// "OnAuthorizationSuccess" handler writes the state file and posts) and, after Cancel, the cancel thread touch the
// record but never its elements. Every thread of the record has ended before it is freed.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>
#include <string>

struct KytOAuthWindow;
class KytUiElement;
class KytUiSysLink;
class KytUiButton;
class KytUiCircularProgressBar;

// Actions.
constexpr int KYT_OAUTH_ACTION_LOGIN = 0;
constexpr int KYT_OAUTH_ACTION_LOGOUT = 1;
constexpr int KYT_OAUTH_ACTION_REGISTER = 2;
constexpr int KYT_OAUTH_ACTION_UNREGISTER = 3;

// States.
constexpr int KYT_OAUTH_STATE_CREATED = 0;
constexpr int KYT_OAUTH_STATE_WORKING = 1;
constexpr int KYT_OAUTH_STATE_WAITING = 2; // for the user's login in the browser
constexpr int KYT_OAUTH_STATE_SUCCEEDED = 3;
constexpr int KYT_OAUTH_STATE_CANCELLING = 4;
constexpr int KYT_OAUTH_STATE_CANCELLED = 5;
constexpr int KYT_OAUTH_STATE_FAILED = 6;

// Private messages of the window (lParam of "failed": the status; 2 and 3 select the 401 and 403 texts).
constexpr kyt::win::UINT KYT_OAUTH_WM_CODE_READY = kyt::win::WM_APP + 4001;
constexpr kyt::win::UINT KYT_OAUTH_WM_SUCCEEDED = kyt::win::WM_APP + 4002;
constexpr kyt::win::UINT KYT_OAUTH_WM_CANCELLED = kyt::win::WM_APP + 4003;
constexpr kyt::win::UINT KYT_OAUTH_WM_FAILED = kyt::win::WM_APP + 4004;

// The record with its window built (not yet running), for the owner, the action, the broker URL (copied) and, with
// useService, a reference to the unattended service's client; null when the window could not be built.
KytOAuthWindow* KytOAuthWindow_New(kyt::win::HWND owner, int action, const char* brokerUrl, bool useService);
// Runs the modal loop until the dialog ends, then destroys the window and frees the record (callers never free a
// record they ran): 1, -1 for a null record.
int KytOAuthWindow_RunDialog(KytOAuthWindow* window);
// Frees a record that was never run (null is ignored).
void KytOAuthWindow_Free(KytOAuthWindow* window);
// The device-code login step of the worker: the device authorization request, then the verification address and
// the device code kept. 1, or -1 (logged) when the request failed or the reply lacks a usable address or code.
int KytOAuthWindow_InitLogin(KytOAuthWindow* window);

// The status text of a final or working state, translated: the action's working text, the succeeded text of the
// action, the failure text of a status, the cancel texts.
const char* KytOAuthWindow_WorkingText(int action);
const char* KytOAuthWindow_SucceededText(int action);
const char* KytOAuthWindow_FailedText(int status);
// The login step's markup for a verification address; empty when the address is no http or https address that can
// stand in an anchor (it holds no quote, angle bracket, space or control character).
std::string KytOAuthWindow_LoginMarkup(const char* verificationUri);

// What a test or the gallery sees of the running window.
struct KytOAuthView {
    kyt::win::HWND window = nullptr;
    KytUiSysLink* status = nullptr;
    KytUiButton* cancel = nullptr;
    KytUiCircularProgressBar* spinner = nullptr;
};
bool KytOAuthWindow_GetView(KytOAuthWindow* window, KytOAuthView* view);
int KytOAuthWindow_GetState(KytOAuthWindow* window); // -1 for null
// Called with each record as its loop starts (null removes the hook). UI thread.
using KytOAuthHook = void (*)(void* user, KytOAuthWindow* window);
void KytOAuthWindow_SetTestHook(KytOAuthHook hook, void* user);
