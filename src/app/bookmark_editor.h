// The bookmark editor: a modal dialog that adds a bookmark (made here, handed to the bookmark folder's list on
// Save) or edits one (the caller's), with the credentials the vault keeps for it as the shared entry under the
// bookmark's id: name, target id or address, the peer's unique id, and the credential type (none, SRP, SRD) with
// user name and password.
//
// What the user typed is checked before anything is written: an empty name, a unique id that is not GUID text, a
// user name or password that the chosen type needs but is empty, and any text longer than its field (name and
// address 255 bytes, user name 127, password 63) or an address that cannot be a target are shown as an error and
// the dialog stays open; a text is never cut to fit. A save that fails says so. After a successful save the
// bookmarks window (when it exists) is told to reload.
//
// UI thread only. The editor lives for one RunDialog; the caller frees it.
#pragma once

#include "auth/credstore.h"
#include "platform/ui/win_types.h"

struct KytAddEditBookmarkWindow;
struct KytBookmark;

// Without a bookmark: add mode with a new one; with one: edit mode (the bookmark stays the caller's). Null on
// failure.
KytAddEditBookmarkWindow* KytAddEditBookmarkWindow_New(kyt::win::HWND owner, KytBookmark* bookmark);
// Puts the text into the address box; nothing for a missing argument.
void KytAddEditBookmarkWindow_SetAddress(KytAddEditBookmarkWindow* editor, const char* text);
// 1 after Save, 2 after Cancel or close, -1 without an editor.
int KytAddEditBookmarkWindow_RunDialog(KytAddEditBookmarkWindow* editor);
// Destroys the window, frees a bookmark still owned in add mode and releases the vault (null ignored).
void KytAddEditBookmarkWindow_Free(KytAddEditBookmarkWindow* editor);
// The combo row of a stored credential type: 0 none, 1 SRP, 2 SRD; any other type the row of none.
int KytAddEditBookmarkWindow_AuthTypeToIndex(KytCredStoreType type);

// For tests: the native window, and a hook called with each editor once it is built (null removes it).
kyt::win::HWND KytAddEditBookmarkWindow_GetHandle(const KytAddEditBookmarkWindow* editor);
using KytAddEditBookmarkWindowHook = void (*)(void* user, KytAddEditBookmarkWindow* editor);
void KytAddEditBookmarkWindow_SetTestHook(KytAddEditBookmarkWindowHook hook, void* user);
// For tests: the editor's boxes.
class KytUiTextBox;
class KytUiComboBox;
struct KytAddEditBookmarkWindowView {
    KytUiTextBox* boxes[5] = {}; // name, address, unique id, user name, password
    KytUiComboBox* authType = nullptr;
};
KytAddEditBookmarkWindowView KytAddEditBookmarkWindow_GetView(const KytAddEditBookmarkWindow* editor);
