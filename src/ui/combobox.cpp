/*
 * Wraps a native combo box as an element. Construction goes through Setup() to Create(), which
 * makes the window, subclasses it with ComboProc and lets KytUiElement::Create() add the DPI, font
 * and tooltip. The parent window's messages arrive in HandleMessage(), which answers item
 * measuring and drawing and turns selection notices into the registered callback. Selection
 * changes made by the program send the same notice as the mouse does, so both end in one
 * comparison against lastSelection_.
 */
#include "ui/combobox.h"

#include "platform/ui/dialog.h"
#include "platform/ui/monitor.h"
#include "ui/label.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiComboBox";
constexpr WPARAM kVkInsert = 0x2D; // VK_INSERT

// The text of a window as UTF-8 (empty when it has none).
std::string WindowTextUtf8(HWND hwnd)
{
    const int units = GetWindowTextLengthX(hwnd);
    if (units <= 0)
        return {};
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units, so three per unit plus the terminator is enough: 10 units give 31 bytes.
    std::vector<char> buffer(static_cast<size_t>(units) * 3 + 1);
    GetWindowTextX(hwnd, buffer.data(), static_cast<int>(buffer.size()));
    return buffer.data();
}

} // namespace

KytUiComboBox::KytUiComboBox(KytUiElement* parent) : KytUiElement(parent)
{
    Setup(CBS_DROPDOWNLIST);
}

KytUiComboBox::KytUiComboBox(KytUiElement* parent, uint32_t style) : KytUiElement(parent)
{
    Setup(style);
}

KytUiComboBox::~KytUiComboBox() = default;

// Shared by both constructors. style_ and the names must be set before Create(), which reads
// style_ and, through GetBaseStyle(), tabStop_.
void KytUiComboBox::Setup(uint32_t style)
{
    lastSelection_ = -1;
    onSelectionChanged_ = nullptr;
    onSelectionChangedUser_ = nullptr;
    style_ = style;
    SetNames();
    Create();
}

void KytUiComboBox::SetNames()
{
    uiClass_ = "KytUiComboBox";
    SetWindowClassName("COMBOBOX");
    tabStop_ = 1;
}

int KytUiComboBox::Init()
{
    // The base Init() takes a new control id and sets uiClass_ to its own name, so SetNames() has
    // to follow it.
    KytUiElement::Init();
    SetNames();
    return Create();
}

int KytUiComboBox::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiComboBox::Create: root element must be a window");
        return 0;
    }
    DWORD style = GetBaseStyle() | style_ | WS_VSCROLL | CBS_HASSTRINGS | CBS_AUTOHSCROLL;
    // CBS_DROPDOWNLIST is 3, the bits of CBS_SIMPLE (1) and CBS_DROPDOWN (2) together. The
    // comparison with the full mask keeps a plain CBS_DROPDOWN box, where the AND gives 2, from
    // becoming owner-drawn.
    if ((style_ & CBS_DROPDOWNLIST) == CBS_DROPDOWNLIST)
        style |= CBS_OWNERDRAWFIXED; // drop-down lists are drawn by the element
    // The box asks for its item height while it is made: this element is
    // already among its parent's children and answers.
    hwnd_ = CreateWindowExX(exStyle_, "COMBOBOX", text_.c_str(), style, 0, 0, 0, 0, w->GetHandle(),
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    if (hwnd_)
        SetWindowSubclass(hwnd_, &KytUiComboBox::ComboProc, 1, reinterpret_cast<UINT_PTR>(this));
    // Runs after the window exists because it sends the font to hwnd_ and attaches the tooltip to
    // it.
    KytUiElement::Create();
    lastSelection_ = -1;
    return 1;
}

int KytUiComboBox::GetItemHeight()
{
    int d = GetDpi();
    // -1 stands for a DPI not yet taken over, as when the box asks for its height inside
    // CreateWindowExX; the parent window's DPI is used then, or 96 without one.
    if (d == -1) {
        KytUiElement* w = GetParentWindow();
        d = w ? w->GetDpi() : 96;
    }
    // With 9 points and a system edge of 2, 96 DPI gives 12 + 2 * 2 = 16 pixels and 144 DPI gives
    // 18 + 2 * 3 = 24.
    return std::abs(-MulDiv(font_.pointSize, d, 72)) + 2 * MulDiv(GetSystemMetrics(SM_CYEDGE), d, 96);
}

// The height is set by the font alone, whatever space is offered. The width takes all that is
// available less the scaled margins: 300 pixels with margins of 10 and 10 at 144 DPI leave 300 -
// 30 = 270.
void KytUiComboBox::Measure(const KytUiSize* available)
{
    MeasureSelf(available);
    contentSize_.SetHeight(GetItemHeight());
    const int width = available ? available->GetWidth() : desiredSize_.GetWidth();
    contentSize_.SetWidth(width - ScaleForDpi(margin_.GetLeft() + margin_.GetRight()));
}

void KytUiComboBox::Arrange(const KytUiRect& rect)
{
    KytUiLabel::ArrangeAtContentSize(this, rect);
}

int KytUiComboBox::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (name && std::strcmp(name, "OnSelectionChanged") == 0) {
        // fn is later called through this type, so it must really have the KytUiSelectionHandler
        // signature. A second registration replaces the first, and a null fn ends the reports.
        onSelectionChanged_ = reinterpret_cast<KytUiSelectionHandler>(fn);
        onSelectionChangedUser_ = user;
        return 1;
    }
    return 0;
}

void KytUiComboBox::AddItem(const char* utf8)
{
    // A null text is added as an empty item, which keeps the indexes in step with the caller's
    // array in AddItems().
    WCHAR* wide = KytUiUtilities_Utf8ToUtf16(utf8 ? utf8 : "", nullptr);
    if (!wide)
        return;
    SendMessageW(hwnd_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide));
    // CBS_HASSTRINGS makes the box keep its own copy of the string, so the converted text can go
    // at once.
    free(wide);
}

void KytUiComboBox::AddItems(int count, const char* const* utf8)
{
    for (int i = 0; utf8 && i < count; ++i)
        AddItem(utf8[i]);
}

// The notice reaches the callback only if something was selected before, since HandleMessage()
// compares the new -1 with lastSelection_.
void KytUiComboBox::Clear()
{
    SendMessageW(hwnd_, CB_RESETCONTENT, 0, 0);
    SendMessageW(hwnd_, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    SendSelectionNotice();
}

int KytUiComboBox::GetSelection()
{
    return static_cast<int>(SendMessageW(hwnd_, CB_GETCURSEL, 0, 0));
}

void KytUiComboBox::SetSelection(int index)
{
    // CB_SETCURSEL sends no CBN_SELCHANGE by itself, hence the notice below. The cast through
    // intptr_t keeps -1 as -1 at pointer width, which clears the selection.
    SendMessageW(hwnd_, CB_SETCURSEL, static_cast<WPARAM>(static_cast<intptr_t>(index)), 0);
    SendSelectionNotice();
}

// What a change made with the mouse sends: the window's "OnCommand", then this element.
void KytUiComboBox::SendSelectionNotice()
{
    if (!hwnd_)
        return;
    // The id in the low word is 0; HandleMessage() recognises the box by the handle in lParam.
    // SendMessageW returns only after the parent has handled the notice.
    if (HWND parent = kyt::win::GetParent(hwnd_))
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(0, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hwnd_));
}

int KytUiComboBox::HandleMessage(KytUiMessage* msg)
{
    switch (msg->message) {
    case WM_DPICHANGED:
        // Must come first: GetItemHeight() reads the DPI that this call refreshes. The case
        // returns 0 so that the siblings see the DPI change too.
        RefreshDpi();
        if (hwnd_) {
            // Index -1 sets the height of the selection field, index 0 that of the list items.
            SendMessageW(hwnd_, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), GetItemHeight());
            SendMessageW(hwnd_, CB_SETITEMHEIGHT, 0, GetItemHeight());
        }
        return 0;
    case WM_MEASUREITEM: {
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(msg->lParam);
        // Matched by control id and not by window, because the request can arrive inside
        // CreateWindowExX, before hwnd_ is assigned.
        if (msg->wParam != static_cast<WPARAM>(controlId_) || !mis)
            return 0;
        mis->itemWidth = 0;
        mis->itemHeight = static_cast<UINT>(GetItemHeight());
        msg->result = TRUE;
        return 1;
    }
    case WM_DRAWITEM: {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(msg->lParam);
        // An itemID of -1 means that the box has no item to draw.
        if (!dis || !hwnd_ || dis->hwndItem != hwnd_ || dis->itemID == static_cast<UINT>(-1))
            return 0;
        HDC dc = dis->hDC;
        const int oldMode = SetBkMode(dc, OPAQUE);
        COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
        COLORREF back = GetSysColor(COLOR_WINDOW);
        // Disabled is tested before selected, so a disabled item stays grey even when it is the
        // chosen one.
        if (dis->itemState & ODS_DISABLED) {
            text = GetSysColor(COLOR_GRAYTEXT);
            SetBkMode(dc, TRANSPARENT);
        } else if (dis->itemState & ODS_SELECTED) {
            text = GetSysColor(COLOR_HIGHLIGHTTEXT);
            back = GetSysColor(COLOR_HIGHLIGHT);
        }
        const COLORREF oldText = SetTextColor(dc, text);
        const COLORREF oldBack = SetBkColor(dc, back);
        const auto length = SendMessageW(hwnd_, CB_GETLBTEXTLEN, dis->itemID, 0);
        if (length > 0) {
            std::vector<WCHAR> buffer(static_cast<size_t>(length) + 1);
            SendMessageW(hwnd_, CB_GETLBTEXT, dis->itemID, reinterpret_cast<LPARAM>(buffer.data()));
            RECT r = dis->rcItem;
            // Only the glyphs get the background colour: the item is not filled.
            DrawTextW(dc, buffer.data(), -1, &r, DT_END_ELLIPSIS | DT_SINGLELINE | DT_VCENTER);
        }
        // The device context is lent by the control, so its colours and mode are put back before
        // returning.
        SetTextColor(dc, oldText);
        SetBkColor(dc, oldBack);
        SetBkMode(dc, oldMode);
        return 0;
    }
    case WM_COMMAND:
        if (!hwnd_ || reinterpret_cast<HWND>(msg->lParam) != hwnd_ || HIWORD(msg->wParam) != CBN_SELCHANGE)
            return 0;
        {
            int32_t previous = lastSelection_;
            // Stored before the callback runs, so GetLastSelection() gives the new index there and
            // a nested SetSelection() compares against it. Going from 0 to 3 calls back with
            // previous 0; selecting 3 again finds no difference and calls nothing.
            lastSelection_ = static_cast<int32_t>(SendMessageW(hwnd_, CB_GETCURSEL, 0, 0));
            if (onSelectionChanged_ && lastSelection_ != previous)
                onSelectionChanged_(this, onSelectionChangedUser_, &previous);
        }
        return 1;
    default:
        return 0;
    }
}

// Sees the native box's messages before the control does. Copying does not consume the key, which
// still goes on to DefSubclassProc.
LRESULT KytUiComboBox::ComboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, UINT_PTR)
{
    switch (msg) {
    case WM_KEYDOWN:
        if ((GetKeyState(VK_CONTROL) & 0x8000) && (wParam == 'C' || wParam == kVkInsert)) {
            COMBOBOXINFO info;
            if (GetComboBoxInfo(hwnd, &info) && info.hwndItem)
                SetClipboardTextX(WindowTextUtf8(info.hwndItem).c_str());
        }
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    case WM_MOUSEWHEEL:
        return 0; // the wheel never changes the choice
    case WM_NCDESTROY:
        // The subclass is taken off at the last message the window receives, using the id it was
        // installed with.
        RemoveWindowSubclass(hwnd, &KytUiComboBox::ComboProc, id);
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    default:
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    }
}
