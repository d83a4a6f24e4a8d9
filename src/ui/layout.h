// Layouts: windowless elements that place other elements. A horizontal stack
// (KytUiHLayout), a vertical stack (KytUiVLayout) and an overlay (KytUiCanvas)
// derive from KytUiLayout. A layout has no native window; its children's
// windows are children of the nearest window, and the layout only computes
// their rectangles. UI thread only.
#pragma once

#include "ui/element.h"

class KytUiLayout : public KytUiElement {
public:
    // Builds the element and sets "UiClass"; does not call Create.
    explicit KytUiLayout(KytUiElement* parent);
    ~KytUiLayout() override;

    // The element's base Create when a window ancestor exists (1); else the
    // WARN "root element must be a window" and 0.
    int Create() override;
    int Init() override;
    // Sets "Visible" on the layout and on its direct children (and their
    // native windows); nested layouts' children keep their own value.
    virtual void SetVisible(int visible); // slot 21
};

class KytUiHLayout : public KytUiLayout {
public:
    explicit KytUiHLayout(KytUiElement* parent);
    ~KytUiHLayout() override;
    int Init() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    // Fills the arranged bounds with the background, then paints the children.
    void Paint(KytUiPaintContext* paint) override;
};

class KytUiVLayout : public KytUiLayout {
public:
    explicit KytUiVLayout(KytUiElement* parent);
    ~KytUiVLayout() override;
    int Init() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    // Fills the Layout Slot (margins included) with the background, then
    // paints the children.
    void Paint(KytUiPaintContext* paint) override;
};

class KytUiCanvas : public KytUiLayout {
public:
    explicit KytUiCanvas(KytUiElement* parent);
    ~KytUiCanvas() override;
    int Init() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
};
