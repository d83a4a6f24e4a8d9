// The gallery's pictures of the bookmarks: the bookmarks window with a few bookmarks (one selected) and empty, and
// the bookmark editor adding one (SRP chosen) and editing one. The bookmarks are written into the gallery's own
// data folder and removed afterwards.
#include "gallery.h"

#include "app/bookmark_editor.h"
#include "app/bookmarks_window.h"
#include "core/bookmark.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "ui/combobox.h"
#include "ui/listview.h"
#include "ui/textbox.h"
#include "utils/app.h"

#include <string>

using namespace kyt::win;

namespace {

// Bookmarks are saved to the app's bookmark folder, shown in the real window and editor, and
// photographed in a fixed order: filled list, adding, editing, empty list. Folder copies the path
// into a string before it releases the app; an empty result makes GalleryBookmarks do nothing.
// Editor runs a modal dialog, so its picture is taken by a task posted beforehand. The list in
// memory is kept to the end, since it names the bookmarks to delete.
std::string Folder()
{
    KytApp* app = KytApp_Get();
    std::string folder = app && KytApp_GetBookmarkPath(app) ? KytApp_GetBookmarkPath(app) : "";
    KytApp_Release();
    return folder;
}

// A null bookmark opens the editor for adding. A bookmark passed in stays the caller's to free.
void Editor(KytBookmark* bookmark, const char* name, bool typed)
{
    KytAddEditBookmarkWindow* editor = KytAddEditBookmarkWindow_New(nullptr, bookmark);
    if (!editor)
        return;
    const KytAddEditBookmarkWindowView view = KytAddEditBookmarkWindow_GetView(editor);
    if (typed) {
        view.boxes[0]->SetText("Build server");
        KytAddEditBookmarkWindow_SetAddress(editor, "build.example.net:5000");
        view.authType->SetSelection(1);
        view.boxes[4]->SetText("secret");
    }
    const HWND hwnd = KytAddEditBookmarkWindow_GetHandle(editor);
    const std::string picture = name;
    // Posted before RunDialog, which blocks until the dialog closes: the task runs inside its
    // loop, saves the picture and then ends the loop with WM_CLOSE. It captures copies, so it does
    // not depend on this function's arguments.
    PostToUiThread([hwnd, picture] {
        GallerySaveWindow(hwnd, picture.c_str());
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    KytAddEditBookmarkWindow_RunDialog(editor);
    KytAddEditBookmarkWindow_Free(editor);
}

} // namespace

void GalleryBookmarks()
{
    const std::string folder = Folder();
    if (folder.empty())
        return;
    KytBookmark* list = nullptr;
    const char* const entries[][2] = {{"Build server", "build.example.net:5000"},
                                      {"Office desktop", "192.168.1.20"},
                                      {"Living room", "123456789"},
                                      {"Lab workstation", "lab-ws.example.net"}};
    for (const auto& entry : entries) {
        KytBookmark* b = KytBookmark_New();
        KytBookmark_SetLabel(b, entry[0]);
        KytBookmark_SetTargetId(b, entry[1]);
        KytBookmarkList_Append(&list, b);
    }
    // The window is never handed this list; the folder is what they share, so the save comes
    // first.
    KytBookmarkList_Save(list, folder.c_str(), KYT_BOOKMARK_SAVE_BY_ID);
    if (KytBookmarksWindow* window = KytBookmarksWindow_Get()) {
        KytBookmarksWindow_Show();
        const KytBookmarksWindowView view = KytBookmarksWindow_GetView(window);
        view.list->SetSelectedIndex(1);
        GallerySaveWindow(KytBookmarksWindow_GetHandle(window), "bookmarks_window");
        Editor(nullptr, "bookmark_editor_add", true);
        // A separate list read back from the folder, freed on its own, so the editor does not work
        // on the entries kept for deletion.
        KytBookmark* first = KytBookmarkList_Load(folder.c_str());
        Editor(first, "bookmark_editor_edit", false);
        KytBookmarkList_Free(&first);
        // This removes the saved bookmarks but not the list in memory; the window shows the change
        // only after the reload.
        KytBookmarkList_Delete(list);
        KytBookmarksWindow_Reload(window);
        GallerySaveWindow(KytBookmarksWindow_GetHandle(window), "bookmarks_window_empty");
        KytBookmarksWindow_Destroy();
    }
    // Also reached when no window could be had and the block above was skipped. Deleting needs the
    // entries, so it goes before the free.
    KytBookmarkList_Delete(list);
    KytBookmarkList_Free(&list);
}
