// The modal security dialog of a connection. On the viewing side it asks for
// the authentication type the sharer offered and what that type needs (user
// name and password, or a friendly name and text for Prompt for Permission),
// offering the user names the credential vault holds for the target. On the
// sharing side it shows a Prompt-for-Permission request (prompt mode) with
// Accept and Deny. The record keeps its own copy of everything it shows and
// returns: callers fill it before Run and read it after. UI thread only.
#pragma once

#include "platform/ui/win_types.h"

#include <cstddef>
#include <cstdint>

struct KytSharee;
struct KytCredentialsWindow;

constexpr size_t KYT_CREDENTIALS_TEXT_SIZE = 256;         // target id, user name, password, friendly text
constexpr size_t KYT_CREDENTIALS_FRIENDLY_NAME_SIZE = 64; // friendly name
constexpr size_t KYT_CREDENTIALS_MAX_TYPES = 255;

// A zero-filled record; null when memory is short.
KytCredentialsWindow* KytCredentialsWindow_New();
void KytCredentialsWindow_SetOwner(KytCredentialsWindow* window, kyt::win::HWND owner);
// Copies at most 255 type bytes and keeps min(count, 255).
void KytCredentialsWindow_SetAuthTypes(KytCredentialsWindow* window, const uint8_t* types, size_t count);
void KytCredentialsWindow_SetAuthType(KytCredentialsWindow* window, uint32_t type);
uint32_t KytCredentialsWindow_GetAuthType(const KytCredentialsWindow* window);
void KytCredentialsWindow_SetPromptMode(KytCredentialsWindow* window, bool prompt);
// Both 1 (texts are cut to their field).
int KytCredentialsWindow_SetFriendlyName(KytCredentialsWindow* window, const char* text);
int KytCredentialsWindow_SetFriendlyText(KytCredentialsWindow* window, const char* text);
// The session's user name and password, friendly name (or "unknown"), target
// id and remember / automatic-login flags; nothing when an argument is null.
void KytCredentialsWindow_LoadFromSharee(KytCredentialsWindow* window, KytSharee* sharee);
// A line shown above the fields (the text of a failed attempt); empty hides it. Cut to 255 bytes.
void KytCredentialsWindow_SetMessage(KytCredentialsWindow* window, const char* text);
const char* KytCredentialsWindow_GetMessage(const KytCredentialsWindow* window);
// Wipes the password copied in (the one that failed), so the password box starts empty.
void KytCredentialsWindow_ClearPassword(KytCredentialsWindow* window);
// Builds the window and runs it modally: 1 main button, 2 Deny or close, -1
// when it could not be built.
int KytCredentialsWindow_Run(KytCredentialsWindow* window);
const char* KytCredentialsWindow_GetUsername(const KytCredentialsWindow* window);
const char* KytCredentialsWindow_GetPassword(const KytCredentialsWindow* window);
const char* KytCredentialsWindow_GetFriendlyName(const KytCredentialsWindow* window);
const char* KytCredentialsWindow_GetFriendlyText(const KytCredentialsWindow* window);
bool KytCredentialsWindow_GetRemember(const KytCredentialsWindow* window);
bool KytCredentialsWindow_GetAutoLogin(const KytCredentialsWindow* window);
// Deletes the window element (when still there), wipes the texts and frees the record.
void KytCredentialsWindow_Free(KytCredentialsWindow* window);

// What the window shows for an authentication type: the rows, the main
// button's text key and whether Deny is shown. known is false for a type
// without a column (nothing of the window changes then).
struct KytCredentialsRows {
    bool known = false;
    bool username = false;
    bool password = false;
    bool friendlyName = false;
    bool friendlyText = false;
    bool friendlyReadOnly = false;
    bool remember = false;
    bool autoLogin = false;
    bool authType = false;
    bool deny = false;
    const char* mainButtonKey = nullptr;
};
KytCredentialsRows KytCredentialsWindow_RowsFor(uint32_t type, bool promptMode);

// What a test sees of the running window: called once it is built, before
// its loop runs (null removes the hook).
class KytUiElement;
struct KytCredentialsView {
    kyt::win::HWND window = nullptr;
    KytUiElement* message = nullptr;  // label above the fields, only with a message (else null)
    KytUiElement* username = nullptr; // editable combo box
    KytUiElement* password = nullptr;
    KytUiElement* friendlyName = nullptr;
    KytUiElement* friendlyText = nullptr;
    KytUiElement* remember = nullptr;
    KytUiElement* autoLogin = nullptr;
    KytUiElement* authType = nullptr; // drop-down list
    KytUiElement* mainButton = nullptr;
    KytUiElement* denyButton = nullptr;
};
using KytCredentialsHook = void (*)(void* user, const KytCredentialsView* view);
void KytCredentialsWindow_SetTestHook(KytCredentialsHook hook, void* user);

// The window while Run runs (null otherwise), as the tests reach it.
kyt::win::HWND KytCredentialsWindow_GetHandle(const KytCredentialsWindow* window);
