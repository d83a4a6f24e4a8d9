/*
 * Drives an owner-drawn list box in which the item data itself is the pointer to the caller's
 * UTF-8 text. AddItem and SetItemData hand over that pointer, and WM_DRAWITEM reads it back at
 * each drawing, so the text must outlive the item. The parent's messages reach HandleMessage,
 * which measures, draws and reports selection changes. A selection by the user and one by
 * SetSelection take the same WM_COMMAND path, where lastSelection_ filters out repeats.
 */
#include "ui/listbox.h"

#include "ui/resources.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiListBox";
// The item height before SetItemHeight, device-independent.
constexpr int32_t kDefaultItemHeight = 40;
// The text's distance from the item's left edge, in pixels at every DPI.
constexpr int kTextLeft = 12;

} // namespace

KytUiListBox::KytUiListBox(KytUiElement* parent) : KytUiElement(parent)
{
    onSelectionChanged_ = nullptr;
    onSelectionChangedUser_ = nullptr;
    SetNames();
    Create();
    // Zero means not yet measured: the first WM_MEASUREITEM replaces it with the actual width and
    // the default height.
    itemWidth_ = 0;
    itemHeight_ = 0;
    lastSelection_ = -1;
}

KytUiListBox::~KytUiListBox() = default;

void KytUiListBox::SetNames()
{
    uiClass_ = "KytUiListBox";
    SetWindowClassName("LISTBOX");
}

int KytUiListBox::Init()
{
    KytUiElement::Init();
    SetNames();
    return Create();
}

int KytUiListBox::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiListBox::Create: root element must be a window");
        return 0;
    }
    // The style has no LBS_HASSTRINGS, and for an owner-drawn list that makes the control store
    // the added pointer as item data instead of copying a string.
    const DWORD style = GetBaseStyle() | WS_BORDER | WS_VSCROLL | LBS_OWNERDRAWVARIABLE | LBS_NOTIFY;
    hwnd_ = CreateWindowExX(exStyle_, "LISTBOX", text_.c_str(), style, 0, 0, 0, 0, w->GetHandle(),
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    KytUiElement::Create();
    return 1;
}

int KytUiListBox::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (name && std::strcmp(name, "OnSelectionChanged") == 0) {
        onSelectionChanged_ = reinterpret_cast<KytUiSelectionHandler>(fn);
        onSelectionChangedUser_ = user;
        return 1;
    }
    return 0;
}

int KytUiListBox::AddItem(const char* utf8)
{
    // The index comes from the control; negative values are its error codes and are passed
    // through.
    return static_cast<int>(SendMessageW(hwnd_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(utf8)));
}

int KytUiListBox::GetSelection()
{
    // Gives -1 (LB_ERR) when no item is selected.
    return static_cast<int>(SendMessageW(hwnd_, LB_GETCURSEL, 0, 0));
}

void KytUiListBox::SetItemData(int index, const char* utf8)
{
    SendMessageW(hwnd_, LB_SETITEMDATA, static_cast<WPARAM>(static_cast<intptr_t>(index)),
                 reinterpret_cast<LPARAM>(utf8));
}

void KytUiListBox::SetItemHeight(int index, int height)
{
    // A single item's height is refused silently. The new value changes no item already in the
    // list until the DPI changes.
    if (index < 0)
        itemHeight_ = height;
}

void KytUiListBox::SetSelection(int index)
{
    SendMessageW(hwnd_, LB_SETCURSEL, static_cast<WPARAM>(static_cast<intptr_t>(index)), 0);
    if (hwnd_) {
        // LB_SETCURSEL sends no notice of its own, so the one a user's click would cause is sent
        // to the parent by hand. The control id in it is 0, which does no harm because the handler
        // goes by the window in lParam. SendMessageW is synchronous: the callback has run before
        // SetSelection returns.
        if (HWND parent = kyt::win::GetParent(hwnd_))
            SendMessageW(parent, WM_COMMAND, MAKEWPARAM(0, LBN_SELCHANGE), reinterpret_cast<LPARAM>(hwnd_));
    }
}

int KytUiListBox::HandleMessage(KytUiMessage* msg)
{
    switch (msg->message) {
    case WM_DPICHANGED:
        RefreshDpi();
        if (hwnd_) {
            // With variable heights the control keeps one per item, so each is set again in
            // pixels: a height of 40 becomes 60 at 150 %.
            const auto count = SendMessageW(hwnd_, LB_GETCOUNT, 0, 0);
            for (LRESULT i = 0; i < count; ++i)
                SendMessageW(hwnd_, LB_SETITEMHEIGHT, static_cast<WPARAM>(i), ScaleForDpi(itemHeight_));
        }
        return 0;
    case WM_MEASUREITEM: {
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(msg->lParam);
        // Measuring and drawing requests are matched by the control id, unlike WM_COMMAND below,
        // which compares the window.
        if (msg->wParam != static_cast<WPARAM>(controlId_) || !mis)
            return 0;
        // The width is taken once and then kept, even if the element is resized later.
        if (itemWidth_ == 0)
            itemWidth_ = actualWidth_;
        if (itemHeight_ == 0)
            itemHeight_ = kDefaultItemHeight;
        mis->itemWidth = static_cast<UINT>(itemWidth_);
        mis->itemHeight = static_cast<UINT>(ScaleForDpi(itemHeight_));
        msg->result = TRUE;
        return 1;
    }
    case WM_DRAWITEM: {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(msg->lParam);
        if (msg->wParam != static_cast<WPARAM>(controlId_) || !dis)
            return 0;
        if (dis->itemAction != ODA_DRAWENTIRE && dis->itemAction != ODA_SELECT && dis->itemAction != ODA_FOCUS)
            return 0;
        HDC dc = dis->hDC;
        const char* utf8 = reinterpret_cast<const char*>(dis->itemData);
        // A null pointer is drawn as an empty text, so an item without data still gets its
        // background.
        WCHAR* text = KytUiUtilities_Utf8ToUtf16(utf8 ? utf8 : "", nullptr);
        if (!text)
            return 1;
        // The first DrawTextW only measures; its size is needed to centre the text by hand.
        RECT measured{0, 0, 0, 0};
        DrawTextW(dc, text, -1, &measured, DT_CALCRECT);
        const int textW = measured.right - measured.left;
        const int textH = measured.bottom - measured.top;
        RECT r;
        r.left = kTextLeft;
        // Half of the spare height goes above the text: an item 40 high with text of 16 starts it
        // 12 below the item's top.
        r.top = dis->rcItem.top + (ScaleForDpi(itemHeight_) - textH) / 2;
        r.right = kTextLeft + textW;
        r.bottom = r.top + textH;
        KytUiResources* provider = KytUiResources_Current();
        if (dis->itemState & ODS_SELECTED) {
            // The selected item is a rectangle outlined with the pen and filled with the brush;
            // the others are only filled.
            SetROP2(dc, R2_COPYPEN);
            if (HPEN pen = KytUiResources_GetSelectedPen(provider))
                SelectObject(dc, pen);
            if (HBRUSH brush = KytUiResources_GetSelectedBrush(provider))
                SelectObject(dc, brush);
            Rectangle(dc, dis->rcItem.left, dis->rcItem.top, dis->rcItem.right, dis->rcItem.bottom);
        } else if (HBRUSH brush = KytUiResources_GetUnselectedBrush(provider, 0)) {
            FillRect(dc, &dis->rcItem, brush);
        }
        // The text comes last and without its own background, so the colour filled before shows
        // through.
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, text, -1, &r, 0);
        free(text);
        msg->result = TRUE;
        return 1;
    }
    case WM_COMMAND:
        if (!hwnd_ || reinterpret_cast<HWND>(msg->lParam) != hwnd_ || HIWORD(msg->wParam) != LBN_SELCHANGE)
            return 0;
        {
            // The old index is saved before the query overwrites it. The handler gets its address,
            // which points to a local and is valid only during the call; selecting the same item
            // again raises nothing.
            int32_t previous = lastSelection_;
            lastSelection_ = static_cast<int32_t>(SendMessageW(hwnd_, LB_GETCURSEL, 0, 0));
            if (onSelectionChanged_ && lastSelection_ != previous)
                onSelectionChanged_(this, onSelectionChangedUser_, &previous);
        }
        return 1;
    default:
        return 0;
    }
}
