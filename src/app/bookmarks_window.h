// The bookmarks window: the process's one long-lived list of saved connections (the bookmark folder of KytApp, in
// the user's order). The main window makes it hidden at start-up, registers "OnConnect" on it, shows it from its
// menu and destroys it at teardown; closing it only hides it. A search box selects the next bookmark whose label
// holds the typed text; Return, a double click or Open connects; the context menu opens, sorts by name, adds,
// edits and deletes; dragging an item reorders the folder. Its list is rebuilt after every change.
//
// "OnConnect" gets (user, target text of at most 255 bytes, the bookmark's 16-byte id) on the UI thread.
//
// UI thread only.
#pragma once

#include "platform/ui/win_types.h"
#include "utils/guid.h"

struct KytBookmarksWindow;

// Private message: the bookmarks changed (no arguments); the window reloads.
constexpr kyt::win::UINT KYT_BOOKMARKS_WM_CHANGED = kyt::win::WM_APP + 8001; // 40769
// WM_COMMAND of this window: command id in the high word of wParam, item index in the low word (0xFFFF none).
constexpr kyt::win::UINT KYT_BOOKMARKS_CMD_OPEN = 1101;
constexpr kyt::win::UINT KYT_BOOKMARKS_CMD_ADD = 1102;
constexpr kyt::win::UINT KYT_BOOKMARKS_CMD_EDIT = 1103;
constexpr kyt::win::UINT KYT_BOOKMARKS_CMD_DELETE = 1104;
constexpr kyt::win::UINT KYT_BOOKMARKS_CMD_SORT = 1105;

using KytBookmarksWindowConnectFn = void (*)(void* user, const char* target, const KytGuid* bookmark);

// The window, made hidden on the first call; null when it cannot be made.
KytBookmarksWindow* KytBookmarksWindow_Get();
// Only "OnConnect" (a KytBookmarksWindowConnectFn); FALSE for anything else.
bool KytBookmarksWindow_RegisterCallback(KytBookmarksWindow* window, const char* name,
                                         KytBookmarksWindowConnectFn function, void* user);
// Shows the window when it exists and brings it to the front; nothing otherwise.
void KytBookmarksWindow_Show();
// Destroys the window and forgets it.
void KytBookmarksWindow_Destroy();
// Rebuilds the list from the bookmark folder.
void KytBookmarksWindow_Reload(KytBookmarksWindow* window);

// The window that exists now, or null (without making one); and its native handle.
KytBookmarksWindow* KytBookmarksWindow_Current();
kyt::win::HWND KytBookmarksWindow_GetHandle(const KytBookmarksWindow* window);

// For tests: the window's list and search box.
class KytUiListView;
class KytUiTextBox;
struct KytBookmarksWindowView {
    KytUiListView* list = nullptr;
    KytUiTextBox* search = nullptr;
};
KytBookmarksWindowView KytBookmarksWindow_GetView(const KytBookmarksWindow* window);
