/*
 * Shows the stored credentials as a grouped list view and writes the user's changes back to the
 * store. The calls run New, Show, Free: Show creates the window, Build lays it out, Fill turns
 * store entries into rows, and the event handlers then work from the selection. Each list item
 * carries a pointer to a Row that the dialog's vector owns, and a handler gets from that Row back
 * to the store entry by host name. Text cells and automatic login flags are copies of store state,
 * so a change is followed by RefreshGroup for its host and, after a removal, by FollowSelection
 * for the controls.
 */
#include "app/credstore_dialog.h"

#include "app/dialog_look.h"
#include "auth/credstore.h"
#include "platform/ui/listview.h"
#include "platform/ui/window.h"
#include "ui/button.h"
#include "ui/layout.h"
#include "ui/listview.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sodium.h>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytCredStoreDlg";
// Counts a terminator, so the formatted title holds at most 255 bytes.
constexpr size_t TITLE_SIZE = 256;
// Unscaled widths; they pass through ScaleForDpi whenever they are applied, in Build and again
// after a DPI change.
constexpr int COLUMN_WIDTHS[4] = {50, 125, 125, 150};

// One list row, owned by the row's item data and freed in "OnItemDeleted".
struct Row {
    KytCredStoreType type = 0;
    std::string host;
    // False for the host's SRP password, which has no user name here; CompareRows uses this flag
    // to put that row ahead of the named ones.
    bool hasUser = false;
    std::string user;
    // Tells whether id may be used. When it is false the store calls get a null id, and the type
    // alone selects the credential.
    bool hasId = false;
    KytGuid id{};
    // A cached answer from AutoFlag. It can go stale when another row of the same host changes,
    // which is why RefreshGroup recomputes the whole host.
    bool autoLogin = false;
};

KytCredStoreDlgHook g_hook = nullptr;
void* g_hookUser = nullptr;

// An unknown type gives an empty cell instead of a null pointer, so the result can go straight
// into the item text.
const char* TypeText(KytCredStoreType type)
{
    switch (type) {
    case KYT_CREDSTORE_TYPE_SRP: return KytDialogLook_Text("wndCredStore.lblSRPType");
    case KYT_CREDSTORE_TYPE_NTLM: return KytDialogLook_Text("wndCredStore.lblNTLMType");
    case KYT_CREDSTORE_TYPE_SRD: return KytDialogLook_Text("wndCredStore.lblSRDType");
    default: return "";
    }
}

} // namespace

// The state behind one dialog, passed as the user pointer to its callbacks, so it has to outlive
// the window. The widget pointers are borrowed from the window's element tree; of the elements,
// this code deletes just the window.
struct KytCredStoreDlg {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytUiWindow* window = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiHLayout* listRow = nullptr;
    KytUiListView* list = nullptr;
    KytUiHLayout* buttonArea = nullptr;
    KytUiHLayout* buttonRow = nullptr;
    KytUiButton* remove = nullptr;
    KytUiCheckBox* reveal = nullptr;
    KytUiCheckBox* autoLogin = nullptr;
    KytCredStore* store = nullptr; // one reference, released by Free
    std::vector<std::unique_ptr<Row>> rows; // the list's item data; a row's record goes when the row is deleted
};

namespace {

// A negative index, meaning no selection, gives null, and the callers treat that as nothing to do.
// The pointer is good until the list item is deleted.
Row* RowAt(KytCredStoreDlg* d, int index)
{
    return index < 0 ? nullptr : static_cast<Row*>(d->list->GetItemData(index));
}

// Searches the store again on each call instead of keeping entry pointers in the rows. The host
// name is a heap copy that must be freed before the loop goes on or returns; an entry without a
// name matches no row. The first entry with the same name wins.
KytCredStoreEntry* EntryOf(KytCredStoreDlg* d, const Row* row)
{
    for (KytCredStoreEntry* e = KytCredStore_GetEntries(d->store); e; e = KytCredStoreEntry_GetNext(e)) {
        char* host = KytCredStoreEntry_GetHostname(e);
        const bool same = host && row->host == host;
        std::free(host);
        if (same)
            return e;
    }
    return nullptr;
}

// Decides whether a row is its host's automatic login credential. A host has one SRP row at most,
// so a matching type settles it; NTLM and SRD can have several records, so the ids must match too.
// With two NTLM rows and an automatic type of NTLM, just the row whose id equals autoId gets the
// flag.
bool AutoFlag(KytCredStoreType autoType, const KytGuid* autoId, const Row* row)
{
    if (autoType != row->type)
        return false;
    if (row->type == KYT_CREDSTORE_TYPE_SRP)
        return true;
    return autoId && row->hasId && KytGuid_IsEqual(autoId, &row->id);
}

void Mask(KytCredStoreDlg* d, int index)
{
    // The index may be -1, or may lie past the end once rows have gone, so both ends are checked
    // before the cell is written.
    if (index >= 0 && index < d->list->GetItemCount())
        d->list->SetItemText(index, 2, KYT_CREDSTORE_DLG_MASK);
}

void RevealSelected(KytCredStoreDlg* d)
{
    const int index = d->list->GetSelectedIndex();
    Row* row = RowAt(d, index);
    if (!row)
        return;
    KytCredStoreEntry* entry = EntryOf(d, row);
    char* password = nullptr;
    // An SRP row passes a null id, while the other types name their record. If the entry is gone
    // or the store gives no password, the cell keeps the text it had.
    if (entry && KytCredStoreEntry_GetPassword(d->store, entry, row->type, row->hasId ? &row->id : nullptr, &password) &&
        password) {
        d->list->SetItemText(index, 2, password);
    }
    if (password) {
        // Wipes the full buffer size and not just the string's length, so no tail of the clear
        // text stays in freed heap memory. This runs even when the call failed but still handed
        // back a buffer.
        sodium_memzero(password, KYT_CREDSTORE_PASSWORD_SIZE);
        std::free(password);
    }
}

// Choosing or removing a credential can change the flag of its siblings, so all rows with the same
// host are recomputed from the store. The changed row may be a copy whose list item is already
// gone: nothing but its host is read.
void RefreshGroup(KytCredStoreDlg* d, const Row* changed)
{
    KytCredStoreEntry* entry = EntryOf(d, changed);
    KytGuid* autoId = nullptr;
    const KytCredStoreType autoType = entry ? KytCredStoreEntry_HasAutoLogin(d->store, entry, &autoId) : 0;
    for (int i = 0; i < d->list->GetItemCount(); ++i) {
        Row* row = RowAt(d, i);
        if (!row || row->host != changed->host)
            continue;
        row->autoLogin = AutoFlag(autoType, autoId, row);
        d->list->SetItemText(i, 3, row->autoLogin ? KytDialogLook_Text("wndCredStore.lblAutoLogin") : "");
    }
    // The id was allocated by the HasAutoLogin call and belongs to this function; AutoFlag just
    // compares against it.
    std::free(autoId);
}

// Orders rows by their item data: rows without a user first, then by user name in byte order. An
// SRP row, "bob" and "Zed" end up as SRP, "Zed", "bob", because capitals have lower byte values.
int CompareRows(LPARAM a, LPARAM b, LPARAM)
{
    const auto* x = reinterpret_cast<const Row*>(a);
    const auto* y = reinterpret_cast<const Row*>(b);
    if (x->hasUser != y->hasUser)
        return x->hasUser ? 1 : -1;
    const int c = std::strcmp(x->user.c_str(), y->user.c_str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The two numbers are group ids, which Fill hands out as positions in the hosts vector, so they
// index it directly. The vector is local to Fill and is valid just for the duration of the sort
// call.
int CompareGroups(int first, int second, void* context)
{
    auto* hosts = static_cast<std::vector<std::string>*>(context);
    const int c = std::strcmp((*hosts)[first].c_str(), (*hosts)[second].c_str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Returns false only when the Row cannot be allocated, which makes Fill stop. An insert the list
// refuses returns true and leaves index as it was, so the next row tries the same position. A null
// record stands for the SRP password, which has neither user nor id.
bool AddRow(KytCredStoreDlg* d, int group, int* index, KytCredStoreType type, const std::string& host,
            const KytCredStoreSrdRecord* record, KytCredStoreType autoType, const KytGuid* autoId)
{
    std::unique_ptr<Row> owned(new (std::nothrow) Row());
    Row* row = owned.get();
    if (!row)
        return false;
    row->type = type;
    row->host = host;
    if (record) {
        row->hasUser = true;
        // The user name is a fixed-size field that may be filled to its last byte with no
        // terminator, so the length is bounded by the field.
        row->user.assign(record->username, strnlen(record->username, sizeof(record->username)));
        row->hasId = true;
        row->id = record->id;
    }
    row->autoLogin = AutoFlag(autoType, autoId, row);
    LVITEMX item;
    item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_GROUPID;
    item.iItem = *index;
    item.pszText = TypeText(type);
    item.lParam = reinterpret_cast<LPARAM>(row);
    item.iGroupId = group;
    d->rows.push_back(std::move(owned)); // before the row exists: its deletion finds the record
    const int at = d->list->InsertItem(&item);
    if (at < 0) {
        // No list item refers to the record, so it is dropped here; it is still the last one
        // pushed.
        d->rows.pop_back();
        return true;
    }
    // The list may place the item elsewhere than asked, so the other cells use the returned
    // position and not index.
    d->list->SetItemText(at, 1, row->user.c_str());
    d->list->SetItemText(at, 2, KYT_CREDSTORE_DLG_MASK);
    d->list->SetItemText(at, 3, row->autoLogin ? KytDialogLook_Text("wndCredStore.lblAutoLogin") : "");
    ++*index;
    return true;
}

// Makes one group per store entry, whose id equals the host's position in hosts, and appends rows
// with a running index. If the first host has an SRP password and two NTLM records, they take rows
// 0 to 2 in group 0, and the next host starts at row 3 in group 1.
void Fill(KytCredStoreDlg* d)
{
    std::vector<std::string> hosts;
    int index = 0;
    int group = 0;
    bool ok = true;
    for (KytCredStoreEntry* e = KytCredStore_GetEntries(d->store); e && ok; e = KytCredStoreEntry_GetNext(e), ++group) {
        char* name = KytCredStoreEntry_GetHostname(e);
        // A missing name becomes an empty string, because a std::string must not be built from
        // null.
        const std::string host = name ? name : "";
        std::free(name);
        hosts.push_back(host);
        KytGuid* autoId = nullptr;
        const KytCredStoreType autoType = KytCredStoreEntry_HasAutoLogin(d->store, e, &autoId);
        WCHAR* header = KytUiUtilities_Utf8ToUtf16(host.c_str(), nullptr);
        LVGROUP g;
        g.mask = LVGF_HEADER | LVGF_GROUPID | LVGF_ALIGN;
        g.pszHeader = header;
        g.iGroupId = group;
        g.uAlign = LVGA_HEADER_LEFT;
        d->list->InsertGroup(group, &g);
        std::free(header);
        if (KytCredStoreEntry_HasPassword(d->store, e, KYT_CREDSTORE_TYPE_SRP, nullptr))
            ok = AddRow(d, group, &index, KYT_CREDSTORE_TYPE_SRP, host, nullptr, autoType, autoId);
        for (KytCredStoreType type : {KYT_CREDSTORE_TYPE_NTLM, KYT_CREDSTORE_TYPE_SRD}) {
            const int count = KytCredStoreEntry_GetElementCount(d->store, e, type);
            // Testing ok here ends both type loops after a failed allocation while still reaching
            // the free of autoId below.
            for (int i = 0; ok && i < count; ++i) {
                KytCredStoreSrdRecord record{};
                if (KytCredStoreEntry_GetData(d->store, e, type, static_cast<size_t>(i), &record))
                    ok = AddRow(d, group, &index, type, host, &record, autoType, autoId);
            }
        }
        std::free(autoId);
    }
    // Sorting waits until the rows are in, since index counts positions in insertion order.
    // Afterwards a row has to be found through its item data, not through the order in which it
    // was added.
    d->list->SortItems(CompareRows);
    d->list->SortGroups(CompareGroups, &hosts);
}

// The boxes and Remove follow the selected row; the row that lost the selection is masked.
void FollowSelection(KytCredStoreDlg* d, int changed)
{
    // Masking comes before revealing, so at most the newly selected row ends up in clear. When the
    // selection moves from row 2 to row 4 with the reveal box checked, 2 is masked, 4 is masked,
    // and then 4 gets its password.
    Mask(d, changed);
    const int index = d->list->GetSelectedIndex();
    Row* row = RowAt(d, index);
    if (row) {
        if (index != changed)
            Mask(d, index);
        if (d->reveal->IsChecked())
            RevealSelected(d);
        d->autoLogin->SetChecked(row->autoLogin ? 1 : 0);
        // The count includes the row itself, so 1 means the SRP password is the host's sole
        // credential. The automatic login box is then disabled, though it still shows the row's
        // state.
        const bool onlySrp =
            row->type == KYT_CREDSTORE_TYPE_SRP && d->list->CountGroupItems(d->list->GetItemGroupId(index)) <= 1;
        d->autoLogin->SetEnabled(onlySrp ? 0 : 1);
        d->remove->SetEnabled(1);
    } else {
        d->autoLogin->SetChecked(0);
        d->autoLogin->SetEnabled(0);
        d->remove->SetEnabled(0);
    }
}

// The event carries the previously selected index.
int OnSelectionChanged(KytUiElement*, void* user, intptr_t record)
{
    // The record is the address of a 32-bit index. Without one, -1 is passed and no former row is
    // masked.
    FollowSelection(static_cast<KytCredStoreDlg*>(user), record ? *reinterpret_cast<const int32_t*>(record) : -1);
    return 0;
}

// The event carries the deleted item's data.
int OnItemDeleted(KytUiElement*, void* user, intptr_t record)
{
    auto* d = static_cast<KytCredStoreDlg*>(user);
    if (!record)
        return 0;
    const auto* row = reinterpret_cast<const Row*>(*reinterpret_cast<const LPARAM*>(record));
    // Compares addresses without reading the row, so an item whose record is not in the vector is
    // simply ignored. Erasing frees the Row, and pointers to it are dead from here on.
    std::erase_if(d->rows, [row](const std::unique_ptr<Row>& r) { return r.get() == row; });
    return 0;
}

// Unchecking has to mask the selected row alone, because FollowSelection already masks the others
// as they lose the selection.
int OnReveal(KytUiElement*, void* user, intptr_t)
{
    auto* d = static_cast<KytCredStoreDlg*>(user);
    if (d->reveal->IsChecked())
        RevealSelected(d);
    else
        Mask(d, d->list->GetSelectedIndex());
    return 0;
}

int OnAutoLogin(KytUiElement*, void* user, intptr_t)
{
    auto* d = static_cast<KytCredStoreDlg*>(user);
    Row* row = RowAt(d, d->list->GetSelectedIndex());
    KytCredStoreEntry* entry = row ? EntryOf(d, row) : nullptr;
    if (!entry)
        return 0;
    const bool on = d->autoLogin->IsChecked();
    // Unchecking clears the host's choice with type NONE and a null id, whichever row is selected.
    // Checking an NTLM row stores NTLM and that row's id; checking the SRP row stores SRP with a
    // null id, as it has none.
    KytCredStoreEntry_SetAutoLogin(d->store, entry, on ? row->type : KYT_CREDSTORE_TYPE_NONE,
                                   on && row->hasId ? &row->id : nullptr);
    if (KytCredStore_Save(d->store))
        RefreshGroup(d, row);
    else
        KYT_LOG_W(TAG, "the credential store could not be written");
    return 0;
}

// Clears the credential in the store, saves, and then deletes the list item, which fires
// OnItemDeleted and frees the Row. Both row and index are stale after that, so the last steps use
// the copy and ask the list for its selection again.
int OnRemove(KytUiElement*, void* user, intptr_t)
{
    auto* d = static_cast<KytCredStoreDlg*>(user);
    const int index = d->list->GetSelectedIndex();
    Row* row = RowAt(d, index);
    KytCredStoreEntry* entry = row ? EntryOf(d, row) : nullptr;
    if (!entry)
        return 0;
    KytCredStoreEntry_ClearData(d->store, entry, row->type, row->hasId ? &row->id : nullptr);
    if (!KytCredStore_Save(d->store)) {
        KYT_LOG_W(TAG, "the credential store could not be written");
        return 0;
    }
    const Row kept = *row; // the row record goes with the row
    d->list->DeleteItem(index);
    // The removed credential may have been the automatic one, so the host's remaining rows are
    // read again. If none remain, the loop finds no match and changes nothing.
    RefreshGroup(d, &kept);
    // The row that moved into the deleted row's place may be selected without a change being reported.
    FollowSelection(d, -1);
    return 0;
}

int OnDpiChanged(KytUiElement*, void* user, intptr_t)
{
    auto* d = static_cast<KytCredStoreDlg*>(user);
    // Show registers this handler before Build makes the list, so a DPI change can arrive while
    // there are no columns yet.
    if (d->list)
        for (int i = 0; i < 4; ++i)
            d->list->SetColumnWidth(i, d->list->ScaleForDpi(COLUMN_WIDTHS[i]));
    return 0;
}

int OnClose(KytUiElement*, void* user, intptr_t)
{
    // Ends the loop that RunDialog is running in Show; the window object itself is deleted later,
    // by the next Show or by Free.
    static_cast<KytCredStoreDlg*>(user)->window->EndDialog(2);
    return 0;
}

KytUiCheckBox* AddBox(KytUiElement* parent, const char* key, KytUiHandler handler, void* user)
{
    auto* box = new KytUiCheckBox(parent);
    box->SetText(KytDialogLook_Text(key));
    box->SetVertAlign(KytUiAlignment_Center);
    // The box takes the bar's height: its own window is centred in it, not left at the top.
    box->SetInnerVertAlign(KytUiAlignment_Center);
    // Copies the bar's brush at this moment, so the parent must have its background set before the
    // box is added.
    box->SetBackground(parent->GetBackground());
    box->RegisterCallback("OnBoxChecked", handler, user);
    return box;
}

void Build(KytCredStoreDlg* d)
{
    d->root = new KytUiVLayout(d->window);
    d->listRow = new KytUiHLayout(d->root);
    // Together with the 44 high button bar this fills the client height that Show sets: 236 + 44 =
    // 280.
    d->listRow->SetHeight(236);
    d->list = new KytUiListView(d->listRow, LVS_SINGLESEL);
    d->list->SetMarginSymmetric(10, 10);
    d->list->SetEmptyText(KytDialogLook_Text("wndOptions.credentials.lblNoCredentials"));
    // The native list must exist before group view, columns and rows can be sent to it.
    d->list->Create();
    d->list->EnableGroupView(1);
    const char* headers[4] = {KytDialogLook_Text("wndCredStore.txtType"), KytDialogLook_Text("wndCredStore.txtUsername"),
                              KytDialogLook_Text("wndCredStore.txtPassword"), ""};
    for (int i = 0; i < 4; ++i) {
        LVCOLUMNX c;
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        c.pszText = headers[i];
        c.cx = d->list->ScaleForDpi(COLUMN_WIDTHS[i]);
        c.iSubItem = i;
        d->list->InsertColumn(i, &c);
    }
    d->list->RegisterCallback("OnSelectionChanged", OnSelectionChanged, d);
    d->list->RegisterCallback("OnItemDeleted", OnItemDeleted, d);
    d->buttonArea = KytDialogLook_AddButtonBar(d->root);
    auto* boxes = KytDialogLook_AddButtonBar(d->buttonArea, KytUiAlignment_Left);
    d->reveal = AddBox(boxes, "wndCredStore.chkRevealPasswords", OnReveal, d);
    d->reveal->SetMargin(12, 0, 0, 0);
    d->autoLogin = AddBox(boxes, "wndCredStore.chkAutoLogin", OnAutoLogin, d);
    d->autoLogin->SetEnabled(0);
    d->buttonRow = KytDialogLook_AddButtonBar(d->buttonArea);
    d->buttonRow->SetSize(92, 44);
    d->remove = new KytUiButton(d->buttonRow);
    d->remove->SetText(KytDialogLook_Text("wndCredStore.btnRemove"));
    d->remove->SetSize(84, 24);
    d->remove->SetMarginAll(4);
    d->remove->SetVertAlign(KytUiAlignment_Center);
    d->remove->RegisterCallback("OnClick", OnRemove, d);
    d->remove->SetEnabled(0);
    // Filling comes last: the callbacks are registered by now, and FollowSelection uses both boxes
    // and the Remove button, so these must exist before a list event can reach it.
    Fill(d);
}

} // namespace

KytCredStoreDlg* KytCredStoreDlg_New(HWND owner)
{
    auto* d = new (std::nothrow) KytCredStoreDlg();
    if (!d)
        return nullptr;
    d->owner = owner;
    d->store = KytCredStore_Get();
    return d;
}

// Blocks until the dialog is closed. The result 1 covers a closed dialog as well as a window that
// could not be made; the latter is told apart by the log when creation fails.
int KytCredStoreDlg_Show(KytCredStoreDlg* d)
{
    if (!d)
        return -1;
    // The window object of an earlier run is kept after its loop ends, so it is removed here
    // before a new one takes its place.
    delete d->window;
    d->window = new (std::nothrow) KytUiWindow();
    if (!d->window)
        return 1;
    KytUiWindow* w = d->window;
    w->SetWindowClassName("KytCredStoreDlg");
    w->SetTitle(KytDialogLook_Format(KytDialogLook_Text("wndCredStore.title"), KytDialogLook_Text("drex.productName"),
                                     TITLE_SIZE)
                    .c_str());
    w->SetOwnerWindow(d->owner);
    w->SetClientSize(500, 280);
    w->SetModal(1);
    w->SetStyle(0xC80000);
    w->RegisterCallback("OnDpiChanged", OnDpiChanged, d);
    w->RegisterCallback("OnClose", OnClose, d);
    if (w->Create() != 1 || !w->GetHandle()) {
        KYT_LOG_W(TAG, "the credential store dialog could not be created");
        return 1;
    }
    d->hwnd = w->GetHandle();
    Build(d);
    w->Refresh();
    w->CenterOnOwner();
    if (g_hook) {
        // The view lives on the stack, so the hook must not keep its address after returning.
        KytCredStoreDlgView view;
        view.dialog = d;
        view.window = d->hwnd;
        view.list = d->list;
        view.reveal = d->reveal;
        view.autoLogin = d->autoLogin;
        view.remove = d->remove;
        g_hook(g_hookUser, &view);
    }
    w->RunDialog();
    d->hwnd = nullptr;
    return 1;
}

void KytCredStoreDlg_Free(KytCredStoreDlg* d)
{
    if (!d)
        return;
    // The window goes first, while the record is intact: its callbacks hold this pointer, and a
    // list item deleted on the way looks up its Row in the vector.
    delete d->window;
    if (d->store)
        KytCredStore_Release();
    d->store = nullptr;
    delete d;
}

void KytCredStoreDlg_SetTestHook(KytCredStoreDlgHook hook, void* user)
{
    // The hook is global to the process and is read on each Show, so it stays set for later
    // dialogs until it is replaced.
    g_hook = hook;
    g_hookUser = user;
}
