/*
 * Runs a layout inspector for a live window: a tree of its elements, a property list, and a
 * see-through overlay that outlines the selected element. KytElementInspectorWindow_Open moves to
 * the UI thread, where one inspector at a time lives in g_inspector. A selection fills the list
 * and repaints the overlay; window events move the overlay or close the inspector when the
 * inspected window goes. "Edit Control" runs an element editor whose changes refresh the inspected
 * window and then the list. Element pointers are checked against the live tree before use, since
 * elements can vanish at any time.
 */
#include "ui/inspector.h"

#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"
#include "platform/ui/listview.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "platform/ui/winevent.h"
#include "ui/button.h"
#include "ui/combobox.h"
#include "ui/dump.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/listview.h"
#include "ui/textbox.h"
#include "ui/treeview.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/callback.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/string.h"

#include <cstdio>
#include <new>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytElementInspectorWindow";
constexpr const char* EDITOR_TAG = "KytElementEditorWindow";
constexpr const char* FOCUS_CLASS = "KytElementInspectorFocusWindow";
constexpr size_t TITLE_SIZE = 256;
// What the editor's boxes accept: a text of at most 10 characters, in a range the layout arithmetic keeps in int32.
constexpr int NUMBER_TEXT = 11;
constexpr long SIZE_MAX_VALUE = 32767;
constexpr long MARGIN_LIMIT = 32767;

// The values index BOX_TEXTS and KytElementInspector::boxes, so the order of the names and the
// order of the texts must stay the same.
enum Box { ElementSlot, ContentSlot, LayoutSlot, DrawChildren };
const char* const BOX_TEXTS[4] = {"Element Slot", "Content Slot", "Layout Slot", "Draw Children"};

// The format must hold exactly one %s, which takes the product name. A title longer than 255
// characters is cut.
std::string Title(const char* format)
{
    char title[TITLE_SIZE] = {};
    std::snprintf(title, sizeof(title), format, KytT("drex.productName"));
    return title;
}

KytUiFontRecord HeaderFont()
{
    KytUiFontRecord font;
    font.pointSize = 10;
    font.weight = 700;
    font.face = "Tahoma";
    return font;
}

// Searches depth first and compares addresses. The element itself is never read, so a pointer to
// one that was already deleted can be tested; root must be alive.
bool Contains(const KytUiElement* root, const KytUiElement* element)
{
    if (!root || !element)
        return false;
    if (root == element)
        return true;
    for (const KytUiElement* child : root->GetChildren())
        if (Contains(child, element))
            return true;
    return false;
}

// The inspected window is still there and the element still part of its tree.
bool StillInTree(KytUiWindow* inspected, HWND inspectedHwnd, KytUiElement* element)
{
    // The order matters: the saved handle is tested before the window object is read, and the tree
    // is walked last.
    return inspected && IsWindow(inspectedHwnd) && inspected->GetHandle() == inspectedHwnd &&
           Contains(inspected, element);
}

KytElementEditorHook g_editorHook = nullptr;
void* g_editorHookUser = nullptr;

} // namespace

// Lives from OpenOnUiThread until FreeInspector, which can be later than its window: while an
// editor runs, editing holds the record back. The tree, list, box and button pointers are filled
// by OnCreate and are null before it.
struct KytElementInspector {
    KytUiWindow* inspected = nullptr;
    HWND inspectedHwnd = nullptr;
    HWND hwnd = nullptr;
    HWND overlay = nullptr;
    KytUiWindow* window = nullptr;
    KytUiTreeView* tree = nullptr;
    HTREEITEM rootItem = nullptr;
    KytUiListView* properties = nullptr;
    KytUiCheckBox* boxes[4] = {};
    KytUiButton* edit = nullptr;
    HPEN elementPen = nullptr;
    HPEN contentPen = nullptr;
    HPEN layoutPen = nullptr;
    HPEN otherPen = nullptr;
    HWINEVENTHOOK hook = nullptr;
    bool inspectedGone = false; // DestroyWindow has started on the inspected window
    bool closed = false;        // the inspector window is gone
    // While this isn't 0, OnEditControl is still on the stack and uses the record, so OnDestroy
    // must not have it freed.
    int editing = 0;            // editors running from "Edit Control"
    KytElementEditorWindow* editor = nullptr;
};

// One editor for one element. The caller of KytElementEditorWindow_New owns it and ends it with
// KytElementEditorWindow_Free; the element and the inspected window are borrowed and can go
// earlier.
struct KytElementEditorWindow {
    KytUiElement* element = nullptr;
    KytUiWindow* inspected = nullptr;
    HWND inspectedHwnd = nullptr;
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytUiWindow* window = nullptr;
    KytElementEditorView view;
    // Matches EDITOR_CALLBACKS: slot 0 is "OnUpdateElement", slot 1 the null entry that ends the
    // list.
    KytCallback callbacks[2] = {};
};

namespace {

// One inspector at a time; the UI thread alone reads and writes it.
KytElementInspector* g_inspector = nullptr;

// The position in this table counts: Updated notifies slot 0.
const KytCallback EDITOR_CALLBACKS[] = {
    KytCallback_Declare<void(void*, KytElementEditorWindow*)>("OnUpdateElement"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The tree item's data is an element pointer stored when the tree was filled, and the element may
// have been deleted since. It is given out after it is found in the inspected tree again;
// otherwise the result is null.
KytUiElement* Selected(KytElementInspector* r)
{
    if (!r || r->inspectedGone || r->closed || !r->tree)
        return nullptr;
    HTREEITEM item = r->tree->GetSelectedItem();
    auto* element = item ? static_cast<KytUiElement*>(r->tree->GetItemData(item)) : nullptr;
    return StillInTree(r->inspected, r->inspectedHwnd, element) ? element : nullptr;
}

void RepaintOverlay(KytElementInspector* r)
{
    if (r->overlay && IsWindow(r->overlay))
        InvalidateRect(r->overlay, nullptr, TRUE);
}

bool Checked(KytElementInspector* r, int box)
{
    return r->boxes[box] && r->boxes[box]->IsChecked();
}

// ---- overlay ----

void PlaceOverlay(KytElementInspector* r)
{
    if (!r->overlay || r->inspectedGone || !IsWindow(r->inspectedHwnd))
        return;
    // The overlay is a popup, placed in screen coordinates, so the client origin is converted
    // first. It covers the client area without the frame.
    RECT client{};
    GetClientRect(r->inspectedHwnd, &client);
    POINT origin{0, 0};
    ClientToScreen(r->inspectedHwnd, &origin);
    SetWindowPos(r->overlay, nullptr, origin.x, origin.y, client.right - client.left, client.bottom - client.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// Rectangle also fills with the DC's current brush. FocusProc selects the null brush before
// drawing, which leaves just the outline.
void DrawRect(HDC dc, HPEN pen, const KytUiRect& slot, POINT shift)
{
    SelectObject(dc, pen);
    Rectangle(dc, slot.GetLeft() + shift.x, slot.GetTop() + shift.y, slot.GetRight() + shift.x,
              slot.GetBottom() + shift.y);
}

void DrawOutlines(KytElementInspector* r, HDC dc, KytUiElement* element, int index)
{
    // Slots are in the client coordinates of the window that holds the element, less its scroll position.
    KytUiElement* holderElement = element->GetParentWindow();
    // An element may sit in a nested window with an origin and scroll position of its own.
    auto* holder = dynamic_cast<KytUiWindow*>(holderElement);
    POINT shift{0, 0};
    if (holder && holder->GetHandle() && holder->GetHandle() != r->inspectedHwnd) {
        POINT from{0, 0};
        POINT to{0, 0};
        ClientToScreen(holder->GetHandle(), &from);
        ClientToScreen(r->inspectedHwnd, &to);
        // Example: the holder's client origin is at (130, 90) on screen, the inspected one's at
        // (100, 50), and the holder is scrolled by (0, 20). The shift is then (30, 20).
        shift = POINT{from.x - to.x - holder->GetScrollX(), from.y - to.y - holder->GetScrollY()};
    } else {
        // With the inspected window scrolled down by 40, a slot whose top is 100 is drawn at 60.
        shift = POINT{-r->inspected->GetScrollX(), -r->inspected->GetScrollY()};
    }
    // Index 0 marks the selected element, which gets the three coloured pens; the others share
    // otherPen.
    const bool selected = index == 0;
    // Where outlines overlap, the later one is on top: layout slot first, then content slot, then
    // element slot.
    if (Checked(r, LayoutSlot))
        DrawRect(dc, selected ? r->layoutPen : r->otherPen, element->GetLayoutSlot(), shift);
    if (Checked(r, ContentSlot))
        DrawRect(dc, selected ? r->contentPen : r->otherPen, element->GetContentSlot(), shift);
    if (Checked(r, ElementSlot))
        DrawRect(dc, selected ? r->elementPen : r->otherPen, element->GetElementSlot(), shift);
    if (!Checked(r, DrawChildren))
        return;
    // Every descendant counts as another element: its index is never 0.
    int k = 0;
    for (KytUiElement* child : element->GetChildren())
        DrawOutlines(r, dc, child, index + k++ + 1);
}

// The overlay's window procedure. It keeps the inspector's record in the window's user data and
// draws the outlines anew on each WM_PAINT. Without a valid selection nothing is drawn.
LRESULT FocusProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* r = reinterpret_cast<KytElementInspector*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_CREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs ? cs->lpCreateParams : nullptr));
        return 0;
    }
    case WM_ERASEBKGND:
        return 1; // nothing under the outlines is painted: the owner shows through
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        if (dc && r) {
            // Asked again for every paint, because the element may have left the tree since it was
            // selected.
            if (KytUiElement* element = Selected(r)) {
                SelectObject(dc, GetStockObject(NULL_BRUSH));
                SetROP2(dc, R2_COPYPEN);
                DrawOutlines(r, dc, element, 0);
            }
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_NCDESTROY:
        // Later users test r->overlay, so it must not keep the handle of a destroyed window.
        if (r && r->overlay == hwnd)
            r->overlay = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        break;
    case KYT_INSPECTOR_WM_RELOCATE:
        if (r) {
            PlaceOverlay(r);
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// ---- inspector window ----

void FillProperties(KytElementInspector* r)
{
    // There is no list before OnCreate has run, and it must not be used once the window is gone.
    if (!r->properties || r->closed)
        return;
    // The old rows go even when nothing valid is selected, so the list never shows values of an
    // earlier element.
    r->properties->DeleteAllItems();
    if (KytUiElement* element = Selected(r)) {
        int index = 0;
        for (const auto& [name, value] : KytUiElement_Properties(element)) {
            LVITEMX item;
            item.mask = LVIF_TEXT;
            item.iItem = index;
            item.pszText = name.c_str();
            const int at = r->properties->InsertItem(&item);
            // Uses the row the list reports; if the insertion failed, the expected index serves
            // instead.
            r->properties->SetItemText(at < 0 ? index : at, 1, value.c_str());
            ++index;
        }
        // Fits the columns to their contents, so it has to wait until the rows are in.
        r->properties->SetColumnWidth(0, LVSCW_AUTOSIZE);
        r->properties->SetColumnWidth(1, LVSCW_AUTOSIZE);
    }
    // The selection or the slots may have changed, so the outlines are drawn again too.
    RepaintOverlay(r);
}

// Adds the element and then, below it, its children. The tree is filled once, when the window is
// made, and doesn't follow later changes; Selected sorts out items whose element has gone. A
// failed insertion leaves out the element's whole branch and gives null.
HTREEITEM FillTree(KytElementInspector* r, HTREEITEM parent, KytUiElement* element)
{
    HTREEITEM item = r->tree->InsertItem(parent, element->GetUiClass());
    if (!item)
        return nullptr;
    r->tree->SetItemData(item, element);
    for (KytUiElement* child : element->GetChildren())
        FillTree(r, item, child);
    return item;
}

// Ends the record's life; r must not be used afterwards.
void FreeInspector(KytElementInspector* r)
{
    delete r->window;
    delete r;
}

// The window's procedure is still running: the record goes once control is back in the loop.
void FreeLater(KytElementInspector* r)
{
    if (!PostToUiThread([r] { FreeInspector(r); }))
        KYT_LOG_D(TAG, "the UI thread has shut down; the inspector's record stays");
}

void OnUpdateElement(void* user, KytElementEditorWindow*)
{
    FillProperties(static_cast<KytElementInspector*>(user));
}

int OnEditControl(KytUiElement*, void* user, intptr_t)
{
    auto* r = static_cast<KytElementInspector*>(user);
    KytUiElement* element = Selected(r);
    // One editor at a time, and none for an element that is no longer in the tree.
    if (!element || r->editor)
        return 0;
    KytElementEditorWindow* editor = KytElementEditorWindow_New(r->hwnd, r->inspected, element);
    if (!editor)
        return 0;
    KytElementEditorWindow_RegisterCallback(editor, "OnUpdateElement", OnUpdateElement, r);
    r->editor = editor;
    // Run returns when the dialog ends, and messages are handled meanwhile, so the inspector
    // window can be destroyed during the call. The count makes OnDestroy leave the record alone
    // until this function is done with it.
    ++r->editing;
    KytElementEditorWindow_Run(editor);
    --r->editing;
    r->editor = nullptr;
    KytElementEditorWindow_Free(editor);
    // The window went while the editor ran. OnDestroy left the record to this function, so it is
    // released here and the list isn't touched any more.
    if (r->closed) {
        if (!r->editing)
            FreeLater(r);
        return 0;
    }
    FillProperties(r);
    return 0;
}

int OnSelectionChanged(KytUiElement*, void* user, intptr_t)
{
    FillProperties(static_cast<KytElementInspector*>(user));
    return 0;
}

int OnBoxChecked(KytUiElement*, void* user, intptr_t)
{
    RepaintOverlay(static_cast<KytElementInspector*>(user));
    return 0;
}

// Runs inside window->Create and builds the contents as a column: a header, the row of four boxes,
// then a row with the tree on the left and the property list above the edit button on the right.
// The controls are stored in the record as they are made.
int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    auto* r = static_cast<KytElementInspector*>(user);
    auto* root = new KytUiVLayout(element);
    root->SetMarginAll(10);

    auto* header = new KytUiLabel(root);
    header->SetFont(HeaderFont());
    header->SetText("Highlight");
    header->SetHeight(20);

    auto* boxes = new KytUiHLayout(root);
    boxes->SetHeight(25);
    boxes->SetInnerHorzAlign(KytUiAlignment_Center);
    boxes->SetInnerVertAlign(KytUiAlignment_Center);
    for (int i = 0; i < 4; ++i) {
        auto* box = new KytUiCheckBox(boxes);
        box->SetText(BOX_TEXTS[i]);
        box->RegisterCallback("OnBoxChecked", OnBoxChecked, r);
        // Checked reads the array by Box value, so box i must be the one with text i.
        r->boxes[i] = box;
    }

    auto* content = new KytUiHLayout(root);
    content->SetMarginBottom(10);
    r->tree = new KytUiTreeView(content);
    r->tree->SetWidth(200);
    r->tree->SetHasButtons(1);
    r->tree->RegisterCallback("OnSelectionChanged", OnSelectionChanged, r);
    r->tree->Create();

    auto* side = new KytUiVLayout(content);
    r->properties = new KytUiListView(side, LVS_NOCOLUMNHEADER);
    r->properties->SetShowHeader(0);
    r->properties->SetMarginLeft(10);
    r->properties->SetEmptyText("No selection");
    r->properties->Create();
    for (int i = 0; i < 2; ++i) {
        // Two columns: 0 takes the property name, 1 its value. They must exist before
        // FillProperties sets texts in them.
        LVCOLUMNX column;
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_SUBITEM;
        column.fmt = LVCFMT_LEFT;
        column.iSubItem = i;
        r->properties->InsertColumn(i, &column);
    }
    r->edit = new KytUiButton(side);
    r->edit->SetText("Edit Control");
    r->edit->SetHeight(24);
    r->edit->SetMarginTop(10);
    r->edit->SetMarginLeft(10);
    r->edit->RegisterCallback("OnClick", OnEditControl, r);

    // Comes last, when the list and the callbacks a selection needs are in place.
    r->rootItem = FillTree(r, nullptr, r->inspected);
    return 0;
}

// Takes the inspector apart. It runs as the window's "OnDestroy" callback, and OpenOnUiThread
// calls it directly with a null element when there is no window to destroy.
int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    auto* r = static_cast<KytElementInspector*>(user);
    // Set first: from here on Selected gives null and FillProperties returns at once.
    r->closed = true;
    r->hwnd = nullptr;
    if (r->hook) {
        UnhookWinEvent(r->hook);
        r->hook = nullptr;
    }
    // Lets a new inspector be opened, and makes OnWinEvent ignore events that still arrive.
    if (g_inspector == r)
        g_inspector = nullptr;
    // The overlay goes before the pens, because its painting uses them.
    if (r->overlay && IsWindow(r->overlay))
        DestroyWindow(r->overlay);
    r->overlay = nullptr;
    for (HPEN* pen : {&r->elementPen, &r->contentPen, &r->layoutPen, &r->otherPen}) {
        if (*pen)
            DeleteObject(*pen);
        *pen = nullptr;
    }
    // A running editor ends with the window (it is owned by it); its caller frees the record then.
    if (!r->editing)
        FreeLater(r);
    return 0;
}

// The hook passes no user value, so the record comes from g_inspector. The hook handle is compared
// so that an event of an earlier inspector's hook isn't taken for one of this inspector.
void OnWinEvent(HWINEVENTHOOK hook, DWORD event, HWND hwnd, LONG idObject, LONG, DWORD, DWORD)
{
    KytElementInspector* r = g_inspector;
    if (!r || r->hook != hook)
        return;
    switch (event) {
    case EVENT_OBJECT_LOCATIONCHANGE:
        // Mouse pointer moves are reported as location changes too and are left out. The overlay
        // gets a posted message and places itself when its turn comes.
        if (hwnd == r->inspectedHwnd && idObject != OBJID_CURSOR && r->overlay)
            PostMessageW(r->overlay, KYT_INSPECTOR_WM_RELOCATE, 0, 0);
        break;
    case EVENT_SYSTEM_SCROLLINGEND:
        // The window isn't compared here: a nested window that scrolls shifts its elements'
        // outlines as well.
        if (r->overlay)
            PostMessageW(r->overlay, KYT_INSPECTOR_WM_RELOCATE, 0, 0);
        break;
    case EVENT_OBJECT_DESTROY:
        if (hwnd == r->inspectedHwnd) {
            // From here on no element of the inspected tree is read.
            r->inspectedGone = true;
            // Posted, so the inspector closes from the message loop and not inside the event
            // callback.
            if (r->hwnd)
                PostMessageW(r->hwnd, WM_CLOSE, 0, 0);
        }
        break;
    default:
        break;
    }
}

void OpenOnUiThread(KytUiWindow* inspected)
{
    // The record needs a native window: it supplies the handle to watch, the owner of the new
    // windows and the area to cover.
    if (!inspected || !inspected->GetHandle() || !IsWindow(inspected->GetHandle())) {
        KYT_LOG_W(TAG, "KytElementInspectorWindow_Open: no window to inspect");
        return;
    }
    // A second request beeps and leaves the running inspector as it is, even when it names another
    // window.
    if (g_inspector) {
        MessageBeep(MB_ICONWARNING);
        return;
    }
    auto* r = new (std::nothrow) KytElementInspector();
    if (!r)
        return;
    r->inspected = inspected;
    r->inspectedHwnd = inspected->GetHandle();
    // A COLORREF holds blue in its high byte and red in its low one, so the element slot is drawn
    // blue, the content slot green and the layout slot red.
    r->elementPen = CreatePen(PS_SOLID, 5, 0xFF0000);
    r->contentPen = CreatePen(PS_SOLID, 5, 0x00FF00);
    r->layoutPen = CreatePen(PS_SOLID, 5, 0x0000FF);
    r->otherPen = CreatePen(PS_DOT, 5, 0x0000FF);
    // May be null. The inspector then works without outlines, as each use of the overlay tests it.
    r->overlay = KytElementInspectorWindow_CreateFocusWindow(r);
    g_inspector = r;

    // The hook runs on this thread, the one that raises every window event.
    r->hook = SetWinEventHook(EVENT_SYSTEM_SOUND, EVENT_MAX, nullptr, OnWinEvent, GetCurrentProcessId(), 0,
                              WINEVENT_OUTOFCONTEXT);
    auto* window = new (std::nothrow) KytUiWindow();
    if (!window) {
        r->closed = true;
        // No window means no "OnDestroy" callback, so the hook, the overlay, the pens and the
        // record are released by this direct call.
        OnDestroy(nullptr, r, 0);
        return;
    }
    r->window = window;
    window->SetWindowClassName("KytLayoutInspectorWindow");
    window->SetTitle(Title("%s Layout Inspector").c_str());
    // An owned window stays above its owner and is destroyed along with it.
    window->SetOwnerWindow(r->inspectedHwnd);
    window->SetClientSize(550, 400);
    window->SetMinWidth(200);
    window->SetMinHeight(200);
    window->SetResizable(1);
    window->SetStyle(0xC80000);
    // Both must be registered before Create, which builds the contents through OnCreate.
    window->RegisterCallback("OnCreate", OnCreate, r);
    window->RegisterCallback("OnDestroy", OnDestroy, r);
    if (window->Create() != 1 || !window->GetHandle()) {
        KYT_LOG_W(TAG, "the inspector window could not be created");
        // With a native window, destroying it brings the cleanup through the callback; calling
        // OnDestroy as well would release the record twice.
        if (window->GetHandle())
            DestroyWindow(window->GetHandle()); // OnDestroy frees the record
        else
            OnDestroy(nullptr, r, 0);
        return;
    }
    r->hwnd = window->GetHandle();
    window->Refresh();
    // Moves the window to the top left corner of the screen; size and stacking order stay.
    SetWindowPos(r->hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(r->hwnd, SW_SHOW);
    // The inspected window element is the first item, selected.
    if (r->tree && r->rootItem)
        r->tree->SelectItem(r->rootItem);
    // Called directly, so the first fill doesn't depend on whether SelectItem raised the selection
    // callback.
    FillProperties(r);
}

} // namespace

void KytElementInspectorWindow_Open(KytUiWindow* inspected)
{
    // Already on the right thread, so the inspector is opened before this call returns.
    if (IsUiThread()) {
        OpenOnUiThread(inspected);
        return;
    }
    // The element tree belongs to the UI thread: the inspector is made there.
    if (!CallOnUiThread([inspected] { OpenOnUiThread(inspected); }))
        KYT_LOG_W(TAG, "KytElementInspectorWindow_Open: the UI thread has shut down");
}

HWND KytElementInspectorWindow_CreateFocusWindow(KytElementInspector* r)
{
    if (!r || !r->inspectedHwnd)
        return nullptr;
    // The overlay's class is shared by later inspectors, which find it already registered.
    WNDCLASSEXX wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = FocusProc;
    wc.lpszClassName = FOCUS_CLASS;
    if (!RegisterClassExX(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        KYT_LOG_W(TAG, "failed to register focus window class");
        return nullptr;
    }
    // A popup owned by the inspected window stays above it. It starts empty, and r reaches
    // FocusProc through lpCreateParams.
    HWND hwnd = CreateWindowExX(WS_EX_LAYERED, FOCUS_CLASS, nullptr, WS_POPUP, 0, 0, 0, 0, r->inspectedHwnd,
                                nullptr, nullptr, r);
    if (!hwnd) {
        KYT_LOG_W(TAG, "failed to create focus window");
        return nullptr;
    }
    // White pixels become fully transparent, and the rest is drawn at 128 of 255, about half
    // opaque.
    SetLayeredWindowAttributes(hwnd, 0xFFFFFF, 128, LWA_COLORKEY | LWA_ALPHA);
    // Stored before the caller does so, because PlaceOverlay returns at once while r->overlay is
    // null.
    r->overlay = hwnd;
    PlaceOverlay(r);
    // Shown without being activated, so the keyboard focus stays where it was.
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    return hwnd;
}

// Copies out handles and pointers that still belong to the inspector and are valid until its
// window closes. Without an open inspector it gives false and leaves the view unchanged.
bool KytElementInspectorWindow_GetView(KytElementInspectorView* view)
{
    KytElementInspector* r = g_inspector;
    if (!view || !r || r->closed)
        return false;
    view->window = r->hwnd;
    view->overlay = r->overlay;
    view->inspected = r->inspectedHwnd;
    view->tree = r->tree;
    view->properties = r->properties;
    for (int i = 0; i < 4; ++i)
        view->boxes[i] = r->boxes[i];
    view->edit = r->edit;
    return true;
}

KytUiElement* KytElementInspectorWindow_GetSelected()
{
    return Selected(g_inspector);
}

// ---- editor ----

namespace {

// The handlers ask this before they touch the element, which may have been removed while the
// editor was open.
bool EditorTarget(KytElementEditorWindow* e)
{
    return e && StillInTree(e->inspected, e->inspectedHwnd, e->element);
}

// The caller must have checked EditorTarget. The layout is refreshed before listeners are told, so
// that they read the new slots.
void Updated(KytElementEditorWindow* e)
{
    e->inspected->Refresh();
    KytCallback_Notify<void(void*, KytElementEditorWindow*)>(e->callbacks[0], e);
}

// The box's number when it holds one in range; an empty box (or one of more than 10 characters) holds none.
bool ReadNumber(KytUiTextBox* box, long low, long high, int32_t* out)
{
    // Ten characters and the terminating zero.
    char text[NUMBER_TEXT] = {};
    if (!box || box->GetText(text, sizeof(text)) <= 0 || KytString_IsEmpty(text))
        return false;
    long value = 0;
    // A number out of range is refused, not clamped: with a limit of 32767, "40000" gives false
    // and *out keeps its value.
    if (!KytString_ConvertToLong(text, &value) || value < low || value > high)
        return false;
    *out = static_cast<int32_t>(value);
    return true;
}

int OnVisible(KytUiElement*, void* user, intptr_t)
{
    auto* e = static_cast<KytElementEditorWindow*>(user);
    if (!EditorTarget(e))
        return 0;
    e->element->SetVisible(e->view.visible->IsChecked() ? 1 : 0);
    Updated(e);
    return 0;
}

int OnEnabled(KytUiElement*, void* user, intptr_t)
{
    auto* e = static_cast<KytElementEditorWindow*>(user);
    if (!EditorTarget(e))
        return 0;
    e->element->SetEnabled(e->view.enabled->IsChecked() ? 1 : 0);
    Updated(e);
    return 0;
}

// Takes the fields one by one: a box without a valid number leaves its property as it is and
// doesn't stop the others.
int OnApply(KytUiElement*, void* user, intptr_t)
{
    auto* e = static_cast<KytElementEditorWindow*>(user);
    if (!EditorTarget(e))
        return 0;
    KytUiElement* el = e->element;
    int32_t v = 0;
    if (ReadNumber(e->view.width, 0, SIZE_MAX_VALUE, &v))
        el->SetWidth(v);
    if (ReadNumber(e->view.height, 0, SIZE_MAX_VALUE, &v))
        el->SetHeight(v);
    KytUiThickness margin = el->GetMargin();
    // Starts from the present margin, so sides without a valid number keep theirs: with 10 on all
    // sides, "25" in the left box and an empty top box, the result is 25, 10, 10, 10.
    int32_t sides[4] = {margin.GetLeft(), margin.GetTop(), margin.GetRight(), margin.GetBottom()};
    for (int i = 0; i < 4; ++i)
        if (ReadNumber(e->view.margin[i], -MARGIN_LIMIT, MARGIN_LIMIT, &v))
            sides[i] = v;
    el->SetMargin(sides[0], sides[1], sides[2], sides[3]);
    int align[4] = {};
    // The four selections are read before the first setter runs. A negative value means nothing is
    // selected, and that alignment stays.
    for (int i = 0; i < 4; ++i)
        align[i] = e->view.align[i] ? e->view.align[i]->GetSelection() : -1;
    if (align[0] >= 0)
        el->SetHorzAlign(align[0]);
    if (align[1] >= 0)
        el->SetVertAlign(align[1]);
    if (align[2] >= 0)
        el->SetInnerHorzAlign(align[2]);
    if (align[3] >= 0)
        el->SetInnerVertAlign(align[3]);
    // One refresh and one notification for all the changes together.
    Updated(e);
    return 0;
}

KytUiLabel* AddSection(KytUiElement* parent, const char* text)
{
    auto* label = new KytUiLabel(parent);
    label->SetFont(HeaderFont());
    label->SetText(text);
    label->SetHeight(20);
    return label;
}

KytUiHLayout* AddRow(KytUiElement* parent)
{
    auto* row = new KytUiHLayout(parent);
    row->SetHeight(24);
    row->SetInnerVertAlign(KytUiAlignment_Center);
    return row;
}

// A caption as wide as its text before a fixed-width field.
KytUiLabel* AddCaption(KytUiElement* row, const char* text)
{
    auto* caption = new KytUiLabel(row);
    caption->SetText(text);
    caption->SetHeight(20);
    caption->SetMarginRight(4);
    caption->SetVertAlign(KytUiAlignment_Center);
    return caption;
}

KytUiTextBox* AddNumberBox(KytUiElement* row, const char* label, int32_t value)
{
    AddCaption(row, label);
    auto* box = new KytUiTextBox(row, 0);
    box->SetWidth(40);
    box->SetHeight(20);
    box->SetMarginRight(6);
    box->SetVertAlign(KytUiAlignment_Center);
    box->SetText(std::to_string(value).c_str());
    return box;
}

// The index of an entry doubles as the alignment value, here and in OnApply, so the entries must
// be added in value order and KytUiAlignment_Left must be 0. A value out of range leaves the box
// without a selection.
KytUiComboBox* AddAlignment(KytUiElement* row, const char* label, int32_t value)
{
    AddCaption(row, label);
    // A combo box takes the width its row offers: a row of its own gives it its width.
    auto* holder = new KytUiHLayout(row);
    holder->SetWidth(76);
    holder->SetMarginRight(6);
    holder->SetInnerVertAlign(KytUiAlignment_Center);
    auto* combo = new KytUiComboBox(holder);
    for (int i = KytUiAlignment_Left; i <= KytUiAlignment_Stretch; ++i)
        combo->AddItem(KytUiAlignment_Name(i));
    if (value >= KytUiAlignment_Left && value <= KytUiAlignment_Stretch)
        combo->SetSelection(value);
    return combo;
}

// Builds the editor's contents during window->Create and fills them with the element's present
// values. KytElementEditorWindow_New has checked the element just before.
int OnEditorCreate(KytUiElement* element, void* user, intptr_t)
{
    auto* e = static_cast<KytElementEditorWindow*>(user);
    KytUiElement* el = e->element;
    KytElementEditorView& v = e->view;
    auto* root = new KytUiVLayout(element);
    root->SetHeight(300);
    root->SetMarginAll(10);

    AddSection(root, "General");
    KytUiHLayout* general = AddRow(root);
    v.visible = new KytUiCheckBox(general);
    v.visible->SetText("Visible");
    v.visible->SetChecked(el->IsVisible() ? 1 : 0);
    v.visible->SetMarginRight(10);
    // Registered after the first SetChecked, so filling in the present state can't call OnVisible.
    v.visible->RegisterCallback("OnBoxChecked", OnVisible, e);
    v.enabled = new KytUiCheckBox(general);
    v.enabled->SetText("Enabled");
    v.enabled->SetChecked(el->IsEnabled() ? 1 : 0);
    v.enabled->RegisterCallback("OnBoxChecked", OnEnabled, e);

    AddSection(root, "Size");
    KytUiHLayout* size = AddRow(root);
    v.width = AddNumberBox(size, "Width:", el->GetWidth());
    v.height = AddNumberBox(size, "Height:", el->GetHeight());

    AddSection(root, "Alignment");
    KytUiHLayout* outer = AddRow(root);
    // OnApply reads the four boxes by position: horizontal, vertical, inner horizontal, inner
    // vertical.
    v.align[0] = AddAlignment(outer, "Horizontal", el->GetHorzAlign());
    v.align[1] = AddAlignment(outer, "Vertical", el->GetVertAlign());
    KytUiHLayout* inner = AddRow(root);
    v.align[2] = AddAlignment(inner, "Inner Horizontal", el->GetInnerHorzAlign());
    v.align[3] = AddAlignment(inner, "Inner Vertical", el->GetInnerVertAlign());

    // Left, top, right, bottom is also the order in which OnApply reads the margin boxes.
    const char* const sides[4] = {"Left:", "Top:", "Right:", "Bottom:"};
    const KytUiThickness margin = el->GetMargin();
    const KytUiThickness padding = el->GetPadding();
    const int32_t marginValues[4] = {margin.GetLeft(), margin.GetTop(), margin.GetRight(), margin.GetBottom()};
    const int32_t paddingValues[4] = {padding.GetLeft(), padding.GetTop(), padding.GetRight(), padding.GetBottom()};
    AddSection(root, "Margin");
    KytUiHLayout* marginRow = AddRow(root);
    for (int i = 0; i < 4; ++i)
        v.margin[i] = AddNumberBox(marginRow, sides[i], marginValues[i]);
    AddSection(root, "Padding");
    KytUiHLayout* paddingRow = AddRow(root);
    for (int i = 0; i < 4; ++i)
        v.padding[i] = AddNumberBox(paddingRow, sides[i], paddingValues[i]);

    v.apply = new KytUiButton(root);
    v.apply->SetText("Apply");
    v.apply->SetHeight(24);
    v.apply->SetMarginTop(8);
    v.apply->RegisterCallback("OnClick", OnApply, e);
    return 0;
}

// With the handle cleared, Run doesn't start a dialog for a closed window and Free doesn't destroy
// it again.
int OnEditorDestroy(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytElementEditorWindow*>(user)->hwnd = nullptr;
    return 0;
}

} // namespace

// Makes the editor without running it; the caller follows with Run and then Free. Gives null when
// the element isn't in a live window or something can't be created.
KytElementEditorWindow* KytElementEditorWindow_New(HWND owner, KytUiWindow* inspected, KytUiElement* element)
{
    if (!inspected || !StillInTree(inspected, inspected->GetHandle(), element)) {
        KYT_LOG_W(EDITOR_TAG, "KytElementEditorWindow_New: no element of a live window");
        return nullptr;
    }
    auto* e = new (std::nothrow) KytElementEditorWindow();
    if (!e)
        return nullptr;
    e->element = element;
    e->inspected = inspected;
    e->inspectedHwnd = inspected->GetHandle();
    e->owner = owner;
    // Sets up the slots from the table before a caller can register a function in them.
    KytCallback_Init(e->callbacks, EDITOR_CALLBACKS);
    e->window = new (std::nothrow) KytUiWindow();
    if (!e->window) {
        delete e;
        return nullptr;
    }
    KytUiWindow* window = e->window;
    window->SetWindowClassName("KytElementEditorWindow");
    window->SetTitle(Title("%s Element Editor").c_str());
    window->SetClientSize(400, 300);
    window->SetOwnerWindow(owner);
    window->SetModal(1);
    window->SetStyle(0xC80000);
    window->RegisterCallback("OnCreate", OnEditorCreate, e);
    window->RegisterCallback("OnDestroy", OnEditorDestroy, e);
    if (window->Create() != 1 || !window->GetHandle()) {
        KYT_LOG_W(EDITOR_TAG, "the editor window could not be created");
        // Free copes with an editor that has no native window, so it serves for this half-built
        // one too.
        KytElementEditorWindow_Free(e);
        return nullptr;
    }
    e->hwnd = window->GetHandle();
    e->view.window = e->hwnd;
    e->view.element = element;
    window->Refresh();
    window->CenterOnOwner();
    return e;
}

int KytElementEditorWindow_RegisterCallback(KytElementEditorWindow* e, const char* name, KytElementEditorUpdateFn fn,
                                            void* user)
{
    if (!e || !name)
        return 0;
    return KytCallback_Register(e->callbacks, name, fn, user) ? 1 : 0;
}

// Gives -1 without an editor and 1 otherwise, also when the window is already closed. It returns
// after the dialog has ended.
int KytElementEditorWindow_Run(KytElementEditorWindow* e)
{
    if (!e || !e->window)
        return -1;
    if (!e->hwnd)
        return 1;
    // Runs before the dialog loop and may change the fields or close the window, which is why
    // e->hwnd is tested again below.
    if (g_editorHook)
        g_editorHook(g_editorHookUser, &e->view);
    if (e->hwnd)
        e->window->RunDialog();
    return 1;
}

void KytElementEditorWindow_Free(KytElementEditorWindow* e)
{
    if (!e)
        return;
    // The native window goes while both objects are still alive, because its "OnDestroy" callback
    // writes to e.
    if (e->hwnd && IsWindow(e->hwnd))
        DestroyWindow(e->hwnd);
    delete e->window;
    delete e;
}

// There is one hook for all editors, and it is called at the start of each Run; null removes it.
void KytElementEditorWindow_SetTestHook(KytElementEditorHook hook, void* user)
{
    g_editorHook = hook;
    g_editorHookUser = user;
}
