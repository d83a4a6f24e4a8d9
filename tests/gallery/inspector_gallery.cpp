// The gallery's pictures of the element inspector: a small window under inspection with the slots of a row and of
// its children outlined, the inspector window beside it and the element editor of one button.
#include "gallery.h"

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/treeview.h"
#include "ui/button.h"
#include "ui/inspector.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/textbox.h"
#include "ui/treeview.h"
#include "ui/window.h"

#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

using namespace kyt::win;

namespace {

// Selects the tree item that holds the element.
void SelectElement(const KytElementInspectorView& view, KytUiElement* element)
{
    // The cast to QTreeWidget gives access to Qt's iterator, which visits nested items too. A tree
    // item's handle is its QTreeWidgetItem pointer, hence the casts below. If no item holds the
    // element, the selection stays as it was.
    auto* widget = static_cast<QTreeWidget*>(test::TreeViewWidget(view.tree->GetHandle()));
    if (!widget)
        return;
    for (QTreeWidgetItemIterator it(widget); *it; ++it)
        if (view.tree->GetItemData(reinterpret_cast<HTREEITEM>(*it)) == element) {
            view.tree->SelectItem(reinterpret_cast<HTREEITEM>(*it));
            return;
        }
}

// Called while the editor is open. The close is posted so that it is handled after this hook has
// returned.
void SaveEditor(void*, const KytElementEditorView* view)
{
    GallerySaveWindow(view->window, "inspector_editor");
    PostMessageW(view->window, WM_CLOSE, 0, 0);
}

} // namespace

void GalleryInspector()
{
    auto* window = new KytUiWindow();
    window->SetWindowClassName("KytGalleryInspected");
    window->SetTitle("Inspected");
    window->SetClientSize(360, 200);
    if (window->Create() != 1) {
        delete window;
        return;
    }
    auto* root = new KytUiVLayout(window);
    root->SetMarginAll(10);
    auto* label = new KytUiLabel(root);
    label->SetText("A window under inspection");
    label->SetHeight(20);
    auto* box = new KytUiTextBox(root, 0);
    box->SetHeight(24);
    box->SetMarginTop(8);
    box->SetText("some text");
    auto* row = new KytUiHLayout(root);
    row->SetHeight(40);
    row->SetMarginTop(10);
    row->SetInnerVertAlign(KytUiAlignment_Center);
    for (const char* text : {"OK", "Cancel", "Help"}) {
        auto* button = new KytUiButton(row);
        button->SetText(text);
        button->SetSize(84, 24);
        button->SetMarginAll(4);
    }
    window->Refresh();
    SetWindowPos(window->GetHandle(), nullptr, 600, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(window->GetHandle(), SW_SHOW);
    // Opens the inspector through the window's system command, so the window needs its handle and
    // its controls first. If no inspector appears, GetView fails and only the clean-up below runs.
    SendMessageW(window->GetHandle(), WM_SYSCOMMAND, KYT_UI_SC_INSPECT, 0);
    KytElementInspectorView view;
    if (KytElementInspectorWindow_GetView(&view)) {
        // The row is selected and both boxes are ticked before either picture, because the overlay
        // is drawn on the inspected window itself.
        SelectElement(view, row);
        SendMessageW(view.boxes[2]->GetHandle(), BM_CLICK, 0, 0); // "Layout Slot"
        SendMessageW(view.boxes[3]->GetHandle(), BM_CLICK, 0, 0); // "Draw Children"
        GallerySaveWindow(view.window, "inspector");
        GallerySaveWindow(window->GetHandle(), "inspector_overlay");
        // Children count from 0, so this is the "Cancel" button.
        SelectElement(view, row->GetChild(1));
        KytElementEditorWindow_SetTestHook(SaveEditor, nullptr);
        // The hook goes in just before this click, which opens the editor, and comes out after it;
        // SaveEditor does the saving and closing in between.
        SendMessageW(view.edit->GetHandle(), BM_CLICK, 0, 0);
        KytElementEditorWindow_SetTestHook(nullptr, nullptr);
    }
    DestroyWindow(window->GetHandle());
    delete window;
}
