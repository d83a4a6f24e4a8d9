/*
 * Shows the bookmarks of the application's folder as rows of one list view and turns clicks,
 * Return and menu choices into actions on them. No bookmark object is kept between events: a row
 * carries only a heap copy of its bookmark's id text, and each action loads the folder again and
 * finds the bookmark by that id. Gestures are posted as WM_COMMAND and come back through OnCommand
 * to HandleCommand, which reloads the rows after a change. KytBookmarksWindow_Get builds the
 * window once and publishes it in g_window, which Show, Destroy and Current read.
 */
#include "app/bookmarks_window.h"

#include "app/bookmark_editor.h"
#include "app/dialog_look.h"
#include "client/clientdata.h"
#include "core/bookmark.h"
#include "core/vaz/vaz.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/menu.h"
#include "shared/resource.h"
#include "ui/layout.h"
#include "ui/listview.h"
#include "ui/menus.h"
#include "ui/textbox.h"
#include "ui/window.h"
#include "utils/app.h"
#include "utils/callback.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytBookmarksWindow";
constexpr size_t TITLE_SIZE = 256;
constexpr size_t TARGET_SIZE = 256;
constexpr size_t SEARCH_SIZE = 128;
// This low word means "no item", so the largest row index a command can carry is 65534.
constexpr WORD NO_ITEM = 0xFFFF;

// The null entry ends the table. KytBookmarksWindow::callbacks has a slot for each of the two
// entries, and Open notifies slot 0 directly, so "OnConnect" must stay first.
const KytCallback CALLBACKS[] = {
    KytCallback_Declare<void(void*, const char*, const KytGuid*)>("OnConnect"),
    {nullptr, nullptr, nullptr},
};

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

} // namespace

// The record behind the window. OnCreate makes layout, search and list under the window, so
// FreeRecord deletes the window alone and not these three.
struct KytBookmarksWindow {
    // Set by KytBookmarksWindow_Get once the window is complete, and cleared by OnDestroy.
    HWND hwnd = nullptr;
    HIMAGELIST images = nullptr;
    KytUiWindow* window = nullptr;
    KytUiVLayout* layout = nullptr;
    // Null until OnCreate has run, which is why SetColumnWidth, SetImages and Reload test it.
    KytUiListView* list = nullptr;
    KytUiTextBox* search = nullptr;
    KytCallback callbacks[2] = {};
    // One resource reference, given back by FreeRecord; may be null, and the rows then have no
    // icon.
    KytResource* theme = nullptr;
};

namespace {

// Set as the last step of a successful KytBookmarksWindow_Get and cleared as the first step of
// Destroy, so a half-built or dying record is not found through it.
KytBookmarksWindow* g_window = nullptr;

// The bookmark folder of the application, or empty.
std::string Folder()
{
    std::string folder;
    if (KytApp* app = KytApp_Get()) {
        if (const char* path = KytApp_GetBookmarkPath(app))
            folder = path;
        // The path has been copied into the string by now, so the result does not depend on this
        // reference.
        KytApp_Release();
    }
    return folder;
}

// The column fills the list: the window's outer width less the frame, the scroll bar and the margins.
void SetColumnWidth(KytBookmarksWindow* w, int outerWidth)
{
    if (!w->list)
        return;
    // The 20 is the list's left and right margin of 10 each. With an edge of 2 and a scroll bar
    // and thumb of 17 each, an outer width of 300 leaves 300 - 4 - 17 - 17 - 20 = 242.
    const int width = outerWidth - 2 * GetSystemMetrics(SM_CXEDGE) - GetSystemMetrics(SM_CXVSCROLL) -
                      GetSystemMetrics(SM_CXHTHUMB) - 20;
    // Clamped because a list view reads the widths -1 and -2 as requests to size the column by
    // itself.
    w->list->SetColumnWidth(0, width > 0 ? width : 0);
}

// Gives 0 without a native window or when its rectangle cannot be read; SetColumnWidth then makes
// the column 0 wide.
int OuterWidth(KytBookmarksWindow* w)
{
    RECT r{};
    return w->hwnd && GetWindowRect(w->hwnd, &r) ? r.right - r.left : 0;
}

// Builds the row icons for the current DPI. It runs once after creation and again on each DPI
// change, because an image list has one fixed pixel size.
void SetImages(KytBookmarksWindow* w)
{
    if (!w->list)
        return;
    const int size = w->list->ScaleForDpi(16);
    // If this fails, the control keeps the image list it had.
    HIMAGELIST images = ImageList_Create(size, size, ILC_COLOR32, 1, 0);
    if (!images)
        return;
    if (HICON icon = w->theme ? KytResource_GetAppIcon(w->theme) : nullptr)
        ImageList_AddIcon(images, icon);
    w->list->SetImageList(images, static_cast<int>(LVSIL_SMALL));
    // The old list is destroyed only after the control has been given the new one, so the control
    // does not draw from a dead handle in between.
    if (w->images)
        ImageList_Destroy(w->images);
    w->images = images;
}

// Posts instead of calling HandleCommand, so the control's event returns before a command rebuilds
// the rows it was raised for. Opening row 3 posts 3 in the low word and 1101 in the high word;
// lParam holds the window's own handle, which OnCommand demands.
void PostCommand(KytBookmarksWindow* w, UINT command, int item)
{
    const WORD index = item >= 0 && item < NO_ITEM ? static_cast<WORD>(item) : NO_ITEM;
    PostMessageW(w->hwnd, WM_COMMAND, MAKEWPARAM(index, command), reinterpret_cast<LPARAM>(w->hwnd));
}

// The bookmark of a list item (through its id text), or null.
KytBookmark* BookmarkOf(KytBookmarksWindow* w, KytBookmark* list, int item)
{
    if (item < 0)
        return nullptr;
    // The item data is the id text Reload stored. It is looked up in the list just loaded, so a
    // row whose bookmark has since left the folder gives null, and the result lives only as long
    // as that list.
    const auto* idText = static_cast<const char*>(w->list->GetItemData(item));
    KytGuid id{};
    return idText && KytGuid_StrToBin(idText, &id) ? KytBookmarkList_FindById(list, &id) : nullptr;
}

// Reports a bookmark to the "OnConnect" receiver. The stored target is the fallback; a target that
// the client data holds for the peer's unique id under the vault's URL takes its place.
void Open(KytBookmarksWindow* w, KytBookmark* bookmark)
{
    if (!bookmark)
        return;
    const char* target = KytBookmark_GetTargetId(bookmark);
    // Cuts to 255 bytes, the limit the receiver is promised.
    std::string text = KytDialogLook_Cut(target ? target : "", TARGET_SIZE - 1);
    KytGuid unique{};
    if (KytBookmark_GetUniqueId(bookmark, &unique) && !KytGuid_IsNil(&unique)) {
        if (KytVaz* vaz = KytVaz_Get(nullptr)) {
            char found[TARGET_SIZE] = {};
            const char* url = KytVaz_GetUrl(vaz);
            // An empty answer counts as not found and leaves the stored target in place.
            if (url && KytClientData_RetrieveTargetId(&unique, url, found, sizeof(found)) && found[0])
                text = found;
            KytVaz_Release(vaz);
        }
    }
    KytGuid id{};
    KytBookmark_GetId(bookmark, &id);
    // Text and id are locals of this call, so a receiver must copy what it wants to keep.
    KytCallback_Notify<void(void*, const char*, const KytGuid*)>(w->callbacks[0], text.c_str(),
                                                                 static_cast<const KytGuid*>(&id));
}

// Carries out one posted command on a freshly loaded folder. Returns 1 when the command was
// handled, 0 for an unknown one and for edit or delete without a bookmark.
int HandleCommand(KytBookmarksWindow* w, WPARAM wParam)
{
    const UINT command = HIWORD(wParam);
    // The reverse of PostCommand: 0xFFFF becomes -1, for which BookmarkOf gives null.
    const int item = LOWORD(wParam) == NO_ITEM ? -1 : static_cast<int>(LOWORD(wParam));
    const std::string folder = Folder();
    KytBookmark* list = folder.empty() ? nullptr : KytBookmarkList_Load(folder.c_str());
    KytBookmark* bookmark = BookmarkOf(w, list, item);
    int result = 0;
    switch (command) {
    case KYT_BOOKMARKS_CMD_OPEN:
        // Open ignores null itself, so this command counts as handled even when the bookmark is
        // gone.
        Open(w, bookmark);
        result = 1;
        break;
    case KYT_BOOKMARKS_CMD_ADD:
        if (KytAddEditBookmarkWindow* editor = KytAddEditBookmarkWindow_New(w->hwnd, nullptr)) {
            KytAddEditBookmarkWindow_RunDialog(editor);
            KytAddEditBookmarkWindow_Free(editor);
        }
        // Runs after Cancel too; the rows come from the folder, so an unchanged folder gives the
        // same rows again.
        KytBookmarksWindow_Reload(w);
        result = 1;
        break;
    case KYT_BOOKMARKS_CMD_EDIT:
        if (!bookmark)
            break;
        // The editor borrows this bookmark, which belongs to list. Both uses of the editor end
        // before list is freed at the bottom.
        if (KytAddEditBookmarkWindow* editor = KytAddEditBookmarkWindow_New(w->hwnd, bookmark)) {
            KytAddEditBookmarkWindow_RunDialog(editor);
            KytAddEditBookmarkWindow_Free(editor);
        }
        KytBookmarksWindow_Reload(w);
        result = 1;
        break;
    case KYT_BOOKMARKS_CMD_DELETE:
        if (!bookmark)
            break;
        if (!KytBookmark_Delete(bookmark, nullptr))
            KYT_LOG_W(TAG, "HandleCommand: %s could not be deleted", KytBookmark_GetFilename(bookmark));
        // Rebuilding from the folder means that a bookmark which could not be deleted appears
        // again.
        KytBookmarksWindow_Reload(w);
        result = 1;
        break;
    case KYT_BOOKMARKS_CMD_SORT:
        // Sorting can change which bookmark comes first, so the head goes in by address. The new
        // order has to be saved before the reload, which takes its order from the folder.
        KytBookmarkList_SortByAlpha(&list);
        if (!KytBookmarkList_Save(list, folder.c_str(), KYT_BOOKMARK_SAVE_BY_ID))
            KYT_LOG_W(TAG, "HandleCommand: the sorted bookmarks could not all be saved");
        KytBookmarksWindow_Reload(w);
        result = 1;
        break;
    default:
        break;
    }
    // Frees bookmark too, as it points into this list.
    KytBookmarkList_Free(&list);
    return result;
}

// ---- window events ----

int OnCommand(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytBookmarksWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!msg)
        return 0;
    // Only the window's own commands: notifications of its controls carry their handles.
    if (reinterpret_cast<HWND>(msg->lParam) != w->hwnd)
        return 0;
    return HandleCommand(w, msg->wParam);
}

// Lets code that holds only the window's handle announce a change. Other private messages are left
// unhandled with 0.
int OnUserMsg(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytBookmarksWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!msg || msg->message != KYT_BOOKMARKS_WM_CHANGED)
        return 0;
    KytBookmarksWindow_Reload(w);
    return 1;
}

// Hiding keeps the native window, its rows and the registered "OnConnect" alive, so Show can bring
// it back without building anything.
int OnClose(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytBookmarksWindow*>(user);
    if (w->hwnd)
        ShowWindow(w->hwnd, SW_HIDE);
    return 0; // consumed: the window stays
}

// Forgets a handle that is no longer valid, so that Show does nothing afterwards. The record
// itself stays until KytBookmarksWindow_Destroy.
int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytBookmarksWindow*>(user)->hwnd = nullptr;
    return 0;
}

int OnPositionChanged(KytUiElement*, void* user, int, int, int width, int)
{
    SetColumnWidth(static_cast<KytBookmarksWindow*>(user), width);
    return 0;
}

int OnDpiChanged(KytUiElement*, void* user, intptr_t)
{
    SetImages(static_cast<KytBookmarksWindow*>(user));
    return 0;
}

// ---- list and search events ----

int OnItemDeleted(KytUiElement*, void*, intptr_t arg)
{
    // The argument points to the item's lParam, the id text duplicated in Reload. Rows own their
    // text, and this is where it is freed once a row has been inserted.
    if (const auto* data = reinterpret_cast<const LPARAM*>(arg))
        std::free(reinterpret_cast<char*>(*data));
    return 0;
}

// Repeats in the folder a move made in the list: load, take the bookmark out, put it in at its new
// place, save. The rows are not reloaded. An unreadable id or a missing folder leaves the files as
// they are.
int OnItemMoved(KytUiElement*, void*, intptr_t arg)
{
    const auto* move = reinterpret_cast<const KytUiListViewMove*>(arg);
    const auto* idText = move ? reinterpret_cast<const char*>(move->data) : nullptr;
    KytGuid id{};
    const std::string folder = Folder();
    if (!idText || !KytGuid_StrToBin(idText, &id) || folder.empty())
        return 0;
    KytBookmark* list = KytBookmarkList_Load(folder.c_str());
    // The target position is applied to the list without the moved bookmark. Moving A behind C in
    // A, B, C first leaves B, C and then gives B, C, A.
    if (KytBookmark* moved = KytBookmarkList_Remove(&list, KytBookmarkList_FindById(list, &id))) {
        // After the removal the bookmark hangs in no list. Appending it when the position is
        // refused keeps it among those that are saved and freed below.
        if (!KytBookmarkList_InsertAt(&list, moved, move->to))
            KytBookmarkList_Append(&list, moved);
        if (!KytBookmarkList_Save(list, folder.c_str(), KYT_BOOKMARK_SAVE_BY_ID))
            KYT_LOG_W(TAG, "OnItemMoved: the new order could not all be saved");
    }
    KytBookmarkList_Free(&list);
    return 0;
}

int OnDoubleClick(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytBookmarksWindow*>(user);
    const auto* click = reinterpret_cast<const KytUiListViewClick*>(arg);
    // A double click beside the rows has a negative item and opens nothing.
    if (click && click->item >= 0)
        PostCommand(w, KYT_BOOKMARKS_CMD_OPEN, click->item);
    return 0;
}

// Builds the context menu for the clicked spot, waits for the choice and posts it like any other
// command.
int OnRightClick(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytBookmarksWindow*>(user);
    const auto* click = reinterpret_cast<const KytUiListViewClick*>(arg);
    if (!click)
        return 0;
    HMENU menu = CreatePopupMenu();
    if (!menu)
        return 0;
    // Open, edit and delete need a row under the pointer; adding is possible anywhere.
    const bool hit = click->item >= 0;
    KytMenu_AppendItem(menu, KYT_BOOKMARKS_CMD_OPEN, T("wndBookmarks.mnuOpen"), 0);
    KytMenu_AppendItem(menu, KYT_BOOKMARKS_CMD_SORT, T("wndBookmarks.mnuSortAlpha"), 0);
    KytMenu_AppendSeparator(menu);
    KytMenu_AppendItem(menu, KYT_BOOKMARKS_CMD_ADD, T("wndBookmarks.mnuAdd"), 0);
    KytMenu_AppendItem(menu, KYT_BOOKMARKS_CMD_EDIT, T("wndBookmarks.mnuEdit"), 0);
    KytMenu_AppendItem(menu, KYT_BOOKMARKS_CMD_DELETE, T("wndBookmarks.mnuDelete"), 0);
    for (UINT id : {KYT_BOOKMARKS_CMD_OPEN, KYT_BOOKMARKS_CMD_EDIT, KYT_BOOKMARKS_CMD_DELETE})
        KytMenu_EnableItem(menu, id, hit ? 1 : 0);
    // Sorting needs at least two rows to change anything.
    KytMenu_EnableItem(menu, KYT_BOOKMARKS_CMD_SORT, w->list->GetItemCount() > 1 ? 1 : 0);
    // TPM_RETURNCMD makes the call return the chosen id, or 0 when the menu is dismissed, and
    // TPM_NONOTIFY keeps the list from getting messages about it. The position must be in screen
    // coordinates.
    const auto choice = static_cast<UINT>(
        TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY, click->x, click->y, w->list->GetHandle(), nullptr));
    DestroyMenu(menu);
    if (choice != 0 && w->hwnd)
        PostCommand(w, choice, click->item);
    return 0;
}

int OnSearch(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytBookmarksWindow*>(user);
    char text[SEARCH_SIZE] = {};
    w->search->GetText(text, sizeof(text));
    // An empty box or a text without a match gives -1, which is passed on as no selection, so a
    // following Return has no row to open.
    const int found = text[0] ? w->list->FindItem(text) : -1;
    w->list->SetSelectedIndex(found);
    if (found >= 0)
        w->list->EnsureVisible(found);
    return 0;
}

// Opens whatever row is selected, whether the search or a click selected it.
int OnSearchReturn(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytBookmarksWindow*>(user);
    const int selected = w->list->GetSelectedIndex();
    if (selected >= 0)
        PostCommand(w, KYT_BOOKMARKS_CMD_OPEN, selected);
    return 0;
}

// Runs inside window->Create(). If the list cannot be created it stops early, and
// KytBookmarksWindow_Get notices the missing list handle and gives up.
int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    auto* w = static_cast<KytBookmarksWindow*>(user);
    w->layout = new KytUiVLayout(element);
    w->search = new KytUiTextBox(w->layout, 0);
    w->search->SetHeight(24);
    w->search->SetMargin(10, 10, 10, 0);
    w->search->SetCueBanner(T("wndBookmarks.lblSearch"));
    w->search->RegisterCallback("OnTextChanged", OnSearch, w);
    w->search->RegisterCallback("OnReturn", OnSearchReturn, w);
    w->list = new KytUiListView(w->layout, LVS_SINGLESEL);
    w->list->SetShowHeader(0);
    w->list->SetMarginAll(10);
    w->list->SetEmptyText(T("wndBookmarks.lblEmpty"));
    w->list->SetDragReorder(1);
    if (w->list->Create() != 1)
        return 0;
    // The list's one column, without a visible header. Its width is set later by SetColumnWidth,
    // once the window's size is known.
    LVCOLUMNX column;
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    column.fmt = LVCFMT_LEFT;
    column.pszText = "";
    w->list->InsertColumn(0, &column);
    // Registered before the first Reload inserts rows, so no id text can be dropped without being
    // freed.
    w->list->RegisterCallback("OnItemDeleted", OnItemDeleted, w);
    w->list->RegisterCallback("OnItemMoved", OnItemMoved, w);
    w->list->RegisterCallback("OnRightClick", OnRightClick, w);
    w->list->RegisterCallback("OnDoubleClick", OnDoubleClick, w);
    return 0;
}

// Also takes half-built records, as each member may still be null. The window goes before the
// image list its control uses; callers that have already destroyed the window must set it to null
// first.
void FreeRecord(KytBookmarksWindow* w)
{
    delete w->window;
    if (w->images)
        ImageList_Destroy(w->images);
    if (w->theme)
        KytResource_Release();
    delete w;
}

} // namespace

// Builds the window on the first call and returns the same one afterwards. Since g_window is set
// last, a failed attempt leaves nothing behind and the next call tries again.
KytBookmarksWindow* KytBookmarksWindow_Get()
{
    if (g_window)
        return g_window;
    auto* w = new (std::nothrow) KytBookmarksWindow();
    if (!w)
        return nullptr;
    w->theme = KytResource_Get();
    KytCallback_Init(w->callbacks, CALLBACKS);
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window) {
        FreeRecord(w);
        return nullptr;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytBookmarksWindow");
    window->SetTitle(KytDialogLook_Format(T("wndBookmarks.title"), T("drex.productName"), TITLE_SIZE).c_str());
    window->SetClientSize(300, 280);
    window->SetMinWidth(200);
    window->SetMinHeight(200);
    window->SetResizable(1);
    window->SetStyle(0xC80000);
    window->SetVisible(0);
    // The handlers must be in place before Create, because OnCreate makes the controls that are
    // checked right after it.
    window->RegisterCallback("OnCreate", OnCreate, w);
    window->RegisterCallback("OnClose", OnClose, w);
    window->RegisterCallback("OnDestroy", OnDestroy, w);
    window->RegisterCallback("OnCommand", OnCommand, w);
    window->RegisterCallback("OnUserMsg", OnUserMsg, w);
    window->RegisterCallback("OnWindowPositionChanged", KytUiFn(OnPositionChanged), w);
    window->RegisterCallback("OnDpiChanged", OnDpiChanged, w);
    if (window->Create() != 1 || !window->GetHandle() || !w->list || !w->list->GetHandle()) {
        KYT_LOG_W(TAG, "KytBookmarksWindow_Get: the window could not be created");
        KytDialogLook_Destroy(w->window, window->GetHandle());
        w->window = nullptr;
        FreeRecord(w);
        return nullptr;
    }
    w->hwnd = window->GetHandle();
    SetImages(w);
    window->Refresh();
    // Sets the first width explicitly; later ones follow from OnPositionChanged.
    SetColumnWidth(w, OuterWidth(w));
    KytBookmarksWindow_Reload(w);
    g_window = w;
    return w;
}

bool KytBookmarksWindow_RegisterCallback(KytBookmarksWindow* window, const char* name,
                                         KytBookmarksWindowConnectFn function, void* user)
{
    // The name is compared first because the function type fits only "OnConnect". A null window or
    // name gives false.
    return window && name && std::strcmp(name, "OnConnect") == 0 &&
           KytCallback_Register(window->callbacks, name, function, user);
}

// Does not make a window. One that is already visible is only brought to the front.
void KytBookmarksWindow_Show()
{
    KytBookmarksWindow* w = g_window;
    if (!w || !w->hwnd)
        return;
    if (!IsWindowVisible(w->hwnd))
        w->window->SetVisible(1);
    SetForegroundWindow(w->hwnd);
}

void KytBookmarksWindow_Destroy()
{
    KytBookmarksWindow* w = g_window;
    // Cleared first, so that code reached during the teardown no longer finds this record.
    g_window = nullptr;
    if (!w)
        return;
    // The items' id texts go with the items, before the control does.
    if (w->list && w->hwnd)
        w->list->DeleteAllItems();
    KytDialogLook_Destroy(w->window, w->hwnd);
    // The window is gone already; null keeps FreeRecord from deleting it a second time.
    w->window = nullptr;
    FreeRecord(w);
}

// Empties the list and fills it again in the folder's order, so the selection is lost. Without a
// folder the list stays empty and shows its empty text.
void KytBookmarksWindow_Reload(KytBookmarksWindow* window)
{
    if (!window || !window->list)
        return;
    window->list->DeleteAllItems();
    const std::string folder = Folder();
    KytBookmark* list = folder.empty() ? nullptr : KytBookmarkList_Load(folder.c_str());
    int index = 0;
    for (KytBookmark* b = list; b; b = KytBookmark_Next(b)) {
        // The row needs its own copy, because the loaded bookmarks are freed at the end of this
        // function. When memory runs out, the rows made so far remain.
        char* idText = strdup(KytBookmark_GetId(b, nullptr));
        if (!idText)
            break;
        const char* label = KytBookmark_GetLabel(b);
        LVITEMX item;
        item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
        item.iItem = index;
        item.pszText = label ? label : "";
        item.iImage = 0;
        item.lParam = reinterpret_cast<LPARAM>(idText);
        // A row that was not inserted has not taken over the text, so it is freed here. The index
        // stays, and the next bookmark takes the free place.
        if (window->list->InsertItem(&item) < 0) {
            std::free(idText);
            continue;
        }
        ++index;
    }
    KytBookmarkList_Free(&list);
}

KytBookmarksWindow* KytBookmarksWindow_Current()
{
    return g_window;
}

HWND KytBookmarksWindow_GetHandle(const KytBookmarksWindow* window)
{
    return window ? window->hwnd : nullptr;
}

KytBookmarksWindowView KytBookmarksWindow_GetView(const KytBookmarksWindow* window)
{
    KytBookmarksWindowView view;
    if (window) {
        view.list = window->list;
        view.search = window->search;
    }
    return view;
}
