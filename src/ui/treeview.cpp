/*
 * Puts a tree view control behind the element interface. The constructor sets only defaults;
 * Create makes the window from the options held at that moment, and the item methods send their
 * messages straight to it, so they need Create first. Notifications come back through
 * HandleMessage, which turns two of them into the registered callbacks. The image list belongs to
 * the object and may be set before or after Create.
 */
#include "ui/treeview.h"

#include "ui/utilities.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiTreeView";
constexpr UINT_PTR kSubclassId = 1;

} // namespace

KytUiTreeView::KytUiTreeView(KytUiElement* parent) : KytUiElement(parent)
{
    Init();
}

KytUiTreeView::~KytUiTreeView()
{
    Destroy();
    if (hwnd_ && kyt::win::IsWindow(hwnd_))
        DestroyWindow(hwnd_);
    hwnd_ = nullptr;
}

// Makes no window, unlike an element that calls Create here. Running it again resets the button
// option to off.
int KytUiTreeView::Init()
{
    uiClass_ = "KytUiTreeView";
    SetWindowClassName("SysTreeView32");
    tabStop_ = 1;
    hasButtons_ = 0;
    linesAtRoot_ = 1;
    return 1;
}

void KytUiTreeView::Destroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    if (images_) {
        // The control must let go of the list before it is destroyed, since the window can outlive
        // this call.
        if (hwnd_ && kyt::win::IsWindow(hwnd_))
            SendMessageW(hwnd_, TVM_SETIMAGELIST, TVSIL_NORMAL, 0);
        ImageList_Destroy(images_);
        images_ = nullptr;
    }
    KytUiElement::Destroy();
}

// Picks the slot by exact name. A later registration replaces the earlier one, a null fn turns the
// event off, and an unknown name answers 0.
int KytUiTreeView::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    Handler* h = nullptr;
    if (name && std::strcmp(name, "OnSelectionChanged") == 0)
        h = &onSelectionChanged_;
    else if (name && std::strcmp(name, "OnItemDeleted") == 0)
        h = &onItemDeleted_;
    if (!h)
        return 0;
    h->fn = reinterpret_cast<KytUiHandler>(fn);
    h->user = user;
    return 1;
}

int KytUiTreeView::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiTreeView::Create: root element must be a window");
        return 0;
    }
    INITCOMMONCONTROLSEX icc;
    icc.dwICC = ICC_TREEVIEW_CLASSES;
    InitCommonControlsEx(&icc);
    DWORD style = GetBaseStyle() | style_ | WS_BORDER | TVS_HASLINES | TVS_SHOWSELALWAYS;
    // Read only here: changing the option after Create has no effect on the window.
    if (hasButtons_)
        style |= TVS_HASBUTTONS;
    if (linesAtRoot_)
        style |= TVS_LINESATROOT;
    hwnd_ = CreateWindowExX(exStyle_, GetWindowClassName(), GetText(), style, 0, 0, 0, 0, w->GetHandle(),
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    if (!hwnd_) {
        KYT_LOG_W(TAG, "KytUiTreeView::Create: the control window could not be made");
        return 0;
    }
    SetWindowSubclass(hwnd_, &KytUiTreeView::SubclassProc, kSubclassId, reinterpret_cast<UINT_PTR>(this));
    KytUiElement::Create();
    // Hands over a list that SetImageList stored while there was no window.
    if (images_)
        SendMessageW(hwnd_, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images_));
    return 1;
}

LRESULT KytUiTreeView::SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, UINT_PTR)
{
    // WM_NCDESTROY is the last message a window gets, so the subclass is removed here; it is still
    // passed on for the control's own cleanup.
    if (msg == WM_NCDESTROY)
        RemoveWindowSubclass(hwnd, &KytUiTreeView::SubclassProc, kSubclassId);
    return DefSubclassProc(hwnd, msg, wParam, lParam);
}

// Answers 1 only when a handler was called. Notifications from other controls are told apart by
// hwndFrom and left alone.
int KytUiTreeView::HandleMessage(KytUiMessage* msg)
{
    if (msg->message == WM_DPICHANGED) {
        RefreshDpi();
        return 0;
    }
    if (msg->message != WM_NOTIFY)
        return 0;
    auto* hdr = reinterpret_cast<NMHDR*>(msg->lParam);
    if (!hdr || !hwnd_ || hdr->hwndFrom != hwnd_)
        return 0;
    if (hdr->code == TVN_SELCHANGEDW) {
        if (!onSelectionChanged_.fn)
            return 0;
        // The record carries no item: a handler that wants the new selection asks GetSelectedItem.
        int32_t none = -1;
        onSelectionChanged_.fn(this, onSelectionChanged_.user, reinterpret_cast<intptr_t>(&none));
        return 1;
    }
    if (hdr->code == TVN_DELETEITEMW) {
        if (!onItemDeleted_.fn)
            return 0;
        // For a deletion the item's data is in itemOld. The handler gets the address of a local
        // copy, valid only during the call.
        LPARAM data = reinterpret_cast<const NMTREEVIEWW*>(hdr)->itemOld.lParam;
        onItemDeleted_.fn(this, onItemDeleted_.user, reinterpret_cast<intptr_t>(&data));
        return 1;
    }
    return 0;
}

HTREEITEM KytUiTreeView::InsertItem(HTREEITEM parent, const char* utf8)
{
    std::u16string text;
    if (utf8 && *utf8) {
        size_t n = 0;
        if (WCHAR* w = KytUiUtilities_Utf8ToUtf16(utf8, &n)) {
            text.assign(reinterpret_cast<const char16_t*>(w), n);
            free(w);
        }
    }
    TVINSERTSTRUCTW insert;
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    // The item data is not part of the insertion; SetItemData adds it later. Every item shows
    // image 0.
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE;
    insert.item.pszText = reinterpret_cast<WCHAR*>(text.data());
    insert.item.iImage = 0;
    auto item = reinterpret_cast<HTREEITEM>(SendMessageW(hwnd_, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
    // Expanding comes after the insertion, because an item without children cannot be opened.
    if (item && parent)
        SendMessageW(hwnd_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(parent));
    return item;
}

void KytUiTreeView::DeleteAllItems()
{
    // The control reports each removed item, so OnItemDeleted is raised per item and not once.
    SendMessageW(hwnd_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
}

HTREEITEM KytUiTreeView::GetSelectedItem()
{
    return reinterpret_cast<HTREEITEM>(SendMessageW(hwnd_, TVM_GETNEXTITEM, TVGN_CARET, 0));
}

void KytUiTreeView::SelectItem(HTREEITEM item)
{
    // Unlike a trackbar's SetPosition, this raises the event when the selection changes.
    SendMessageW(hwnd_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
}

void* KytUiTreeView::GetItemData(HTREEITEM item)
{
    TVITEMW tv;
    tv.mask = TVIF_PARAM | TVIF_HANDLE;
    tv.hItem = item;
    // Null therefore means either a failed query or an item whose data is null.
    if (!SendMessageW(hwnd_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv)))
        return nullptr;
    return reinterpret_cast<void*>(tv.lParam);
}

void KytUiTreeView::SetItemData(HTREEITEM item, void* data)
{
    TVITEMW tv;
    tv.mask = TVIF_PARAM | TVIF_HANDLE;
    tv.hItem = item;
    tv.lParam = reinterpret_cast<LPARAM>(data);
    SendMessageW(hwnd_, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
}

void KytUiTreeView::SetImageList(HIMAGELIST list)
{
    // Without this test, setting the same list again would destroy the one in use.
    if (list == images_)
        return;
    // The control gets the new list before the old one is destroyed, so it never holds a dead
    // handle. A null list just removes the images.
    if (hwnd_)
        SendMessageW(hwnd_, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(list));
    if (images_)
        ImageList_Destroy(images_);
    images_ = list;
}
