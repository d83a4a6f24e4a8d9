// KytUiListBox: a list over the "LISTBOX" class, always drawn by the element:
// tall items (40 device-independent pixels unless set before the first item
// is measured), the text 12 pixels from the left edge and centred, the
// theme's selection pen and brushes from the resource provider. It keeps no
// strings: each item's data is a pointer to a UTF-8 text that the caller keeps
// alive as long as the item exists. "OnSelectionChanged" as the combo box's.
// UI thread only.
#pragma once

#include "ui/combobox.h"

#include <cstdint>

class KytUiListBox : public KytUiElement {
public:
    explicit KytUiListBox(KytUiElement* parent);
    ~KytUiListBox() override;

    int Create() override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;

    // The new item's index (the text stays the caller's).
    int AddItem(const char* utf8);
    int GetSelection();
    // The pointer replaces the item's text.
    void SetItemData(int index, const char* utf8);
    // Only index < 0 (every item) is accepted: the device-independent height
    // used from the next item measurement on.
    void SetItemHeight(int index, int height);
    // Selects index, then the selection-change notice.
    void SetSelection(int index);
    int32_t GetItemWidth() const { return itemWidth_; }
    int32_t GetItemHeight() const { return itemHeight_; }

private:
    void SetNames();

    int32_t itemWidth_ = 0;
    int32_t itemHeight_ = 0;
    int32_t lastSelection_ = -1;
    KytUiSelectionHandler onSelectionChanged_ = nullptr;
    void* onSelectionChangedUser_ = nullptr;
};
