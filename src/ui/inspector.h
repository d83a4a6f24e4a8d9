// The element inspector and editor: a developer tool for any toolkit window.
// The inspector window ("KytLayoutInspectorWindow", "<product> Layout
// Inspector", 550 x 400 at the screen's top-left corner) shows the inspected
// window's element tree (one item per element, labelled with its "UiClass"),
// the layout properties of the selected element (the rows of ui/dump.h) and,
// in a translucent overlay over the inspected window's client area, the
// outlines of that element's slots: the element slot in blue, the content
// slot in green and the layout slot in red, each as its check box asks, and
// with "Draw Children" its descendants' slots in a dotted red. "Edit Control"
// opens the element editor ("KytElementEditorWindow", modal), whose "Visible"
// and "Enabled" boxes act at once and whose "Apply" sets the width, height,
// margins (each only when its box holds a number) and the four alignments;
// the padding is shown only. Each change lays the inspected window out again.
//
// At most one inspector exists: a second Open while one is open beeps. It
// closes with its window or when the inspected window is destroyed (the
// editor ends then too); an element that has left the inspected tree is
// neither shown nor edited.
//
// Threads: the inspector, its overlay and the editor live on the UI thread,
// the thread of the element tree they read and change, so no other thread
// ever reads an element. Open from another thread is queued to the UI thread;
// everything else is UI thread only.
#pragma once

#include "platform/ui/win_types.h"

class KytUiElement;
class KytUiWindow;
class KytUiTreeView;
class KytUiListView;
class KytUiCheckBox;
class KytUiButton;
class KytUiTextBox;
class KytUiComboBox;

struct KytElementInspector;
struct KytElementEditorWindow;

// Opens the inspector for a created toolkit window (null, or one without a
// native window, is ignored).
void KytElementInspectorWindow_Open(KytUiWindow* inspected);
// The overlay of an inspector record: the layered popup "KytElementInspectorFocusWindow" owned by the inspected
// window (colour key white, alpha 128) over its client area; null on failure (logged).
kyt::win::HWND KytElementInspectorWindow_CreateFocusWindow(KytElementInspector* inspector);

// The private message that places the overlay over the inspected window again and repaints it.
constexpr kyt::win::UINT KYT_INSPECTOR_WM_RELOCATE = 1025;

// "OnUpdateElement": the editor changed its element.
using KytElementEditorUpdateFn = void (*)(void* user, KytElementEditorWindow* editor);

// Builds and creates the editor for an element of the inspected window's tree; null on failure.
KytElementEditorWindow* KytElementEditorWindow_New(kyt::win::HWND owner, KytUiWindow* inspected,
                                                   KytUiElement* element);
// "OnUpdateElement" only; 1, or 0 for another name or a null editor.
int KytElementEditorWindow_RegisterCallback(KytElementEditorWindow* editor, const char* name,
                                            KytElementEditorUpdateFn fn, void* user);
// Runs the editor modally: 1 when it ends, -1 for a null record.
int KytElementEditorWindow_Run(KytElementEditorWindow* editor);
// Deletes the window and the record; null is ignored.
void KytElementEditorWindow_Free(KytElementEditorWindow* editor);

// ---- for tests ----
struct KytElementInspectorView {
    kyt::win::HWND window = nullptr;   // the inspector window
    kyt::win::HWND overlay = nullptr;  // the overlay
    kyt::win::HWND inspected = nullptr;
    KytUiTreeView* tree = nullptr;
    KytUiListView* properties = nullptr;
    KytUiCheckBox* boxes[4] = {};       // "Element Slot", "Content Slot", "Layout Slot", "Draw Children"
    KytUiButton* edit = nullptr;
};
// The open inspector's parts; false when none is open. UI thread only.
bool KytElementInspectorWindow_GetView(KytElementInspectorView* view);
// The element the inspector's tree has selected (null for none or one that left the tree).
KytUiElement* KytElementInspectorWindow_GetSelected();

struct KytElementEditorView {
    kyt::win::HWND window = nullptr;
    KytUiElement* element = nullptr;
    KytUiCheckBox* visible = nullptr;
    KytUiCheckBox* enabled = nullptr;
    KytUiTextBox* width = nullptr;
    KytUiTextBox* height = nullptr;
    KytUiComboBox* align[4] = {};  // horizontal, vertical, inner horizontal, inner vertical
    KytUiTextBox* margin[4] = {};  // left, top, right, bottom
    KytUiTextBox* padding[4] = {}; // left, top, right, bottom
    KytUiButton* apply = nullptr;
};
// Called with the editor's parts when it starts running (null: none).
using KytElementEditorHook = void (*)(void* user, const KytElementEditorView* view);
void KytElementEditorWindow_SetTestHook(KytElementEditorHook hook, void* user);
