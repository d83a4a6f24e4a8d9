// KytUiTreeView: a tree over the tree view control, with UTF-8 texts. It
// does not create its window in the constructor: set the options that count
// only at creation (buttons), then call Create. A parent opens as soon as it
// has a child. UI thread only.
//
// Events (RegisterCallback with a KytUiHandler; arg points to the record):
//   "OnSelectionChanged"  int32_t: -1
//   "OnItemDeleted"       LPARAM: the deleted item's data
#pragma once

#include "platform/ui/treeview.h"
#include "ui/element.h"

class KytUiTreeView : public KytUiElement {
public:
    explicit KytUiTreeView(KytUiElement* parent);
    ~KytUiTreeView() override;

    int Create() override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;
    void Destroy() override;

    // Before Create.
    void SetHasButtons(int on) { hasButtons_ = on ? 1 : 0; }

    // Appended after the last item of the parent's level (null: the root
    // level); a null text is empty. Answers the new item, null on failure.
    kyt::win::HTREEITEM InsertItem(kyt::win::HTREEITEM parent, const char* utf8);
    void DeleteAllItems();
    kyt::win::HTREEITEM GetSelectedItem();
    void SelectItem(kyt::win::HTREEITEM item);
    // Null on failure.
    void* GetItemData(kyt::win::HTREEITEM item);
    void SetItemData(kyt::win::HTREEITEM item, void* data);
    // Keeps the list (destroyed with the tree) and destroys the one it replaces.
    void SetImageList(kyt::win::HIMAGELIST list);

    // The subclass procedure (id 1): it only removes itself.
    static kyt::win::LRESULT SubclassProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                          kyt::win::LPARAM lParam, kyt::win::UINT_PTR id, kyt::win::UINT_PTR refData);

private:
    struct Handler {
        KytUiHandler fn = nullptr;
        void* user = nullptr;
    };
    Handler onSelectionChanged_;
    Handler onItemDeleted_;
    kyt::win::HIMAGELIST images_ = nullptr;
    uint8_t hasButtons_ = 0;
    uint8_t linesAtRoot_ = 1;
    bool destroyed_ = false;
};
