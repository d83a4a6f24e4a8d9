// KytUiComboBox: choosing from a list over the "COMBOBOX" class, by default a
// drop-down list whose items the element draws itself, with an item height
// that follows the font and the DPI. The wheel never changes the choice;
// Ctrl+C and Ctrl+Insert copy the shown text. "OnSelectionChanged" reports a
// changed selection, also when the program changes it. UI thread only.
#pragma once

#include "platform/ui/combobox.h"
#include "ui/element.h"

#include <cstdint>

// "OnSelectionChanged" of combo and list boxes (registered through KytUiFn):
// the element, the user value and the previous selection index.
using KytUiSelectionHandler = int (*)(KytUiElement* element, void* user, int32_t* previous);

class KytUiComboBox : public KytUiElement {
public:
    // A drop-down list (CBS_DROPDOWNLIST).
    explicit KytUiComboBox(KytUiElement* parent);
    // Any combo style.
    KytUiComboBox(KytUiElement* parent, uint32_t style);
    ~KytUiComboBox() override;

    int Create() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;

    void AddItem(const char* utf8);
    void AddItems(int count, const char* const* utf8);
    // Empties the list and the selection, then the selection-change notice.
    void Clear();
    // -1 for none.
    int GetSelection();
    // Selects index, then the selection-change notice.
    void SetSelection(int index);
    // The height of the field and of every item: the font's pixel height at
    // the element's DPI (the window's while the element has none) plus an
    // edge above and below.
    int GetItemHeight();
    int32_t GetLastSelection() const { return lastSelection_; }

    // The subclass (id 1) of the native combo box.
    static kyt::win::LRESULT ComboProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                       kyt::win::LPARAM lParam, kyt::win::UINT_PTR id, kyt::win::UINT_PTR refData);

private:
    void Setup(uint32_t style);
    void SetNames();
    void SendSelectionNotice();

    int32_t lastSelection_ = -1;
    KytUiSelectionHandler onSelectionChanged_ = nullptr;
    void* onSelectionChangedUser_ = nullptr;
};
