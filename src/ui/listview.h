// KytUiListView: a table over the list view control in report view with
// full-row selection, optional check boxes and groups, a text shown while
// empty, a selection that can be refused and reordering by dragging an item.
// Texts are UTF-8. Unlike most controls it does not create its window in the
// constructor: set the options that count only at creation (check boxes,
// header), then call Create. UI thread only.
//
// Events (RegisterCallback with a KytUiHandler; arg points to the record,
// valid during the call):
//   "OnSelectionChanged"  int32_t: the previously selected index
//   "OnItemDeleted"       LPARAM: the deleted item's data
//   "OnItemMoved"         KytUiListViewMove
//   "OnRightClick"        KytUiListViewClick (the item under the cursor, -1 for none)
//   "OnDoubleClick"       KytUiListViewClick (also Enter on the selected item: x, y are -1)
#pragma once

#include "platform/ui/listview.h"
#include "ui/element.h"

// A column shaped like LVCOLUMNW whose text is UTF-8.
struct LVCOLUMNX {
    kyt::win::UINT mask = 0;
    int fmt = 0;
    int cx = 0;
    const char* pszText = nullptr;
    int cchTextMax = 0;
    int iSubItem = 0;
    int iImage = 0;
    int iOrder = 0;
    int cxMin = 0;
    int cxDefault = 0;
    int cxIdeal = 0;
};
static_assert(sizeof(LVCOLUMNX) == sizeof(kyt::win::LVCOLUMNW), "the layout of LVCOLUMNW");

// An item shaped like LVITEMW whose text is UTF-8.
struct LVITEMX {
    kyt::win::UINT mask = 0;
    int iItem = 0;
    int iSubItem = 0;
    kyt::win::UINT state = 0;
    kyt::win::UINT stateMask = 0;
    const char* pszText = nullptr;
    int cchTextMax = 0;
    int iImage = 0;
    kyt::win::LPARAM lParam = 0;
    int iIndent = 0;
    int iGroupId = 0;
    kyt::win::UINT cColumns = 0;
    kyt::win::UINT* puColumns = nullptr;
    int* piColFmt = nullptr;
    int iGroup = 0;
};
static_assert(sizeof(LVITEMX) == sizeof(kyt::win::LVITEMW), "the layout of LVITEMW");

struct KytUiListViewMove {
    int32_t from = 0;
    int32_t to = 0;
    kyt::win::LPARAM data = 0;
};

struct KytUiListViewClick {
    int32_t item = -1;
    int32_t x = -1;
    int32_t y = -1;
    kyt::win::LPARAM data = 0;
};

class KytUiListView : public KytUiElement {
public:
    // styleBits are added to the window style at creation (LVS_SINGLESEL, ...).
    KytUiListView(KytUiElement* parent, uint32_t styleBits);
    ~KytUiListView() override;

    int Create() override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;

    // ---- before Create ----
    void SetCheckBoxes(int on) { checkBoxes_ = on ? 1 : 0; }
    void SetShowHeader(int on) { showHeader_ = on ? 1 : 0; }
    // ---- at any time ----
    void SetSelectable(int on) { selectable_ = on ? 1 : 0; }
    void SetDragReorder(int on) { dragReorder_ = on ? 1 : 0; }
    // Copied (at most 255 bytes); an empty or missing text keeps the current one.
    void SetEmptyText(const char* utf8);
    const char* GetEmptyText() const { return emptyText_; }

    // ---- columns, groups and items ----
    int InsertColumn(int index, const LVCOLUMNX* column);
    // LVSCW_AUTOSIZE and the like allowed; nothing for a negative column.
    void SetColumnWidth(int column, int width);
    int InsertGroup(int index, const kyt::win::LVGROUP* group);
    void EnableGroupView(int on);
    // Answers the new item's index (-1 on failure).
    int InsertItem(const LVITEMX* item);
    void SetItemText(int index, int subItem, const char* utf8);
    void SetImageList(kyt::win::HIMAGELIST list, int kind);
    void SetView(int view);

    // ---- reading ----
    int GetItemCount();
    // Null on failure.
    void* GetItemData(int index);
    // -1 on failure.
    int GetItemGroupId(int index);
    // The text read as UTF-16 into size units and returned as UTF-8 in
    // buffer (size bytes, always terminated); answers the control's length.
    int GetItemText(int index, int subItem, char* buffer, int size);
    // 1 checked, 0 unchecked, -1 without check box.
    int GetCheckState(int index);
    int CountGroupItems(int groupId);
    // The next item after the selected one whose text starts with the text
    // (case-insensitive, wrapping round); -1 for none.
    int FindItem(const char* utf8);

    // ---- selection and removal ----
    int GetSelectedIndex();
    // -1 clears the selection; else item index alone is selected and focused.
    void SetSelectedIndex(int index);
    void EnsureVisible(int index);
    void DeleteItem(int index);
    void DeleteAllItems();

    // ---- sorting ----
    // compare(data1, data2, 0).
    void SortItems(kyt::win::PFNLVCOMPARE compare);
    // compare(index1, index2, the list view element as LPARAM).
    void SortItemsEx(kyt::win::PFNLVCOMPARE compare);
    void SortGroups(kyt::win::PFNLVGROUPCOMPARE compare, void* context);

    int IsDragging() const { return dragging_; }
    int32_t GetLastSelection() const { return lastSelection_; }

    // The subclass procedure (id 1): Enter on the selected item.
    static kyt::win::LRESULT SubclassProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                          kyt::win::LPARAM lParam, kyt::win::UINT_PTR id, kyt::win::UINT_PTR refData);

private:
    struct Handler {
        KytUiHandler fn = nullptr;
        void* user = nullptr;
    };
    int Raise(const Handler& h, void* record);
    void BeginDrag(const kyt::win::NMLISTVIEW* nm);
    // The item under a point of the window's client area (msg->hwnd).
    int HitTestFromWindow(kyt::win::HWND window, kyt::win::LPARAM lParam, kyt::win::POINT* screen);
    void DragMove(const KytUiMessage* msg);
    void Drop(const KytUiMessage* msg);
    void MoveItem(int from, int target);

    uint32_t styleBits_ = 0;
    int32_t lastSelection_ = -1;
    int32_t checkBoxes_ = 0;
    int32_t showHeader_ = 1;
    char emptyText_[256] = {};
    int32_t dragReorder_ = 0;
    int32_t dragging_ = 0;
    int32_t selectable_ = 1;
    int32_t columns_ = 0;
    kyt::win::HIMAGELIST dragImageList_ = nullptr;
    kyt::win::POINT dragPoint_;
    Handler onSelectionChanged_;
    Handler onItemDeleted_;
    Handler onItemMoved_;
    Handler onRightClick_;
    Handler onDoubleClick_;
};
