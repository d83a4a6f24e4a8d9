/*
 * Wraps a report-style list view control that holds the rows, texts and selection itself, while
 * the element adds callbacks, the last reported selection, a column count and the drag state. The
 * constructor only sets names, so Create has to run before columns or rows can go in. Texts enter
 * as UTF-8 and reach the control as UTF-16 through Wide; GetItemText goes the other way. The
 * control's notices come in through HandleMessage and leave as callbacks through Raise. A drag
 * runs from BeginDrag over DragMove to Drop, where MoveItem rebuilds the row at its new place.
 */
#include "ui/listview.h"

#include "platform/ui/dialog.h"
#include "platform/ui/shell.h"
#include "ui/resources.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiListView";
constexpr UINT_PTR kSubclassId = 1;

// UTF-16 of a UTF-8 text; empty for null or a text that does not convert.
std::u16string Wide(const char* utf8)
{
    if (!utf8 || !*utf8)
        return {};
    size_t n = 0;
    WCHAR* w = KytUiUtilities_Utf8ToUtf16(utf8, &n);
    if (!w)
        return {};
    // The conversion's own count sets the length; its buffer belongs to this function and is freed
    // once copied.
    std::u16string out(reinterpret_cast<const char16_t*>(w), n);
    free(w);
    return out;
}

// The control's structures want a writable pointer. It stays valid only while the string lives
// unchanged, so callers keep the string in a local until SendMessageW has returned.
WCHAR* Ptr(std::u16string& s)
{
    return reinterpret_cast<WCHAR*>(s.data());
}

} // namespace

KytUiListView::KytUiListView(KytUiElement* parent, uint32_t styleBits) : KytUiElement(parent), styleBits_(styleBits)
{
    // Makes no window. Create reads styleBits_, showHeader_ and checkBoxes_, so values set between
    // the two take effect at creation.
    Init();
}

KytUiListView::~KytUiListView()
{
    // A drag under way ends with the list.
    if (dragging_) {
        // The image was entered on the desktop window, so it has to leave that same window before
        // the drag ends.
        ImageList_DragLeave(GetDesktopWindow());
        ImageList_EndDrag();
        ReleaseCapture();
        dragging_ = 0;
    }
    if (dragImageList_) {
        ImageList_Destroy(dragImageList_);
        dragImageList_ = nullptr;
    }
    // The parent window may already have destroyed the control, hence the IsWindow test. The
    // subclass carries a raw pointer to this element and is removed first, so the messages of the
    // destruction no longer reach it.
    if (hwnd_ && kyt::win::IsWindow(hwnd_)) {
        RemoveWindowSubclass(hwnd_, &KytUiListView::SubclassProc, kSubclassId);
        DestroyWindow(hwnd_);
    }
    hwnd_ = nullptr;
}

int KytUiListView::Init()
{
    uiClass_ = "KytUiListView";
    SetWindowClassName("SysListView32");
    tabStop_ = 1;
    return 1;
}

int KytUiListView::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (!name)
        return 0;
    // Points at the member that belongs to the name, so the storing below is written once. An
    // unknown name leaves it null and yields 0.
    Handler* h = nullptr;
    if (std::strcmp(name, "OnSelectionChanged") == 0)
        h = &onSelectionChanged_;
    else if (std::strcmp(name, "OnItemDeleted") == 0)
        h = &onItemDeleted_;
    else if (std::strcmp(name, "OnItemMoved") == 0)
        h = &onItemMoved_;
    else if (std::strcmp(name, "OnRightClick") == 0)
        h = &onRightClick_;
    else if (std::strcmp(name, "OnDoubleClick") == 0)
        h = &onDoubleClick_;
    if (!h)
        return 0;
    // A null function is accepted and switches the event off, because Raise tests it before
    // calling.
    h->fn = reinterpret_cast<KytUiHandler>(fn);
    h->user = user;
    return 1;
}

int KytUiListView::Raise(const Handler& h, void* record)
{
    // The record's address travels as an integer. Callers in this class pass a local, so a handler
    // must copy what it wants to keep. Without a handler the result is 0.
    return h.fn ? h.fn(this, h.user, reinterpret_cast<intptr_t>(record)) : 0;
}

int KytUiListView::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiListView::Create: root element must be a window");
        return 0;
    }
    INITCOMMONCONTROLSEX icc;
    icc.dwICC = ICC_LISTVIEW_CLASSES;
    InitCommonControlsEx(&icc);
    DWORD style = GetBaseStyle() | styleBits_ | WS_BORDER | LVS_AUTOARRANGE | LVS_SHOWSELALWAYS | LVS_REPORT;
    if (!showHeader_)
        style |= LVS_NOCOLUMNHEADER;
    hwnd_ = CreateWindowExX(exStyle_, GetWindowClassName(), GetText(), style, 0, 0, 0, 0, w->GetHandle(),
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    if (!hwnd_) {
        KYT_LOG_W(TAG, "KytUiListView::Create: the control window could not be made");
        return 0;
    }
    // The element's address goes along as reference data; SubclassProc is static and finds its way
    // back through it.
    SetWindowSubclass(hwnd_, &KytUiListView::SubclassProc, kSubclassId, reinterpret_cast<UINT_PTR>(this));
    KytUiElement::Create();
    DWORD ex = LVS_EX_DOUBLEBUFFER | LVS_EX_LABELTIP | LVS_EX_FULLROWSELECT;
    if (checkBoxes_)
        ex |= LVS_EX_CHECKBOXES;
    // The first argument is a mask: just the named bits change, and other extended styles stay as
    // they are.
    SendMessageW(hwnd_, LVM_SETEXTENDEDLISTVIEWSTYLE, ex, static_cast<LPARAM>(ex));
    // The line that marks the drop position takes the colour of the theme's selection brush.
    const COLORREF mark = KytUiUtilities_GetBrushColor(KytUiResources_GetSelectedBrush(KytUiResources_Current()));
    SendMessageW(hwnd_, LVM_SETINSERTMARKCOLOR, 0, static_cast<LPARAM>(mark));
    return 1;
}

LRESULT KytUiListView::SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, UINT_PTR refData)
{
    auto* self = reinterpret_cast<KytUiListView*>(refData);
    if (msg == WM_NCDESTROY) {
        RemoveWindowSubclass(hwnd, &KytUiListView::SubclassProc, kSubclassId);
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    }
    // Enter on a selected row counts as a double click. A record with x and y of -1 tells the
    // handler that no mouse position exists.
    if (msg == WM_KEYUP && wParam == VK_RETURN && self && self->onDoubleClick_.fn) {
        const int selected = self->GetSelectedIndex();
        if (selected >= 0) {
            LVITEMW item;
            item.mask = LVIF_PARAM;
            item.iItem = selected;
            KytUiListViewClick record;
            record.item = selected;
            record.x = -1;
            record.y = -1;
            record.data = SendMessageW(hwnd, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) ? item.lParam : 0;
            self->Raise(self->onDoubleClick_, &record);
            // The handler may have destroyed the list, and with it the element; neither may be
            // touched after that, so the window is checked by the local handle.
            if (!kyt::win::IsWindow(hwnd))
                return 0;
        }
    }
    return DefSubclassProc(hwnd, msg, wParam, lParam);
}

// Receives what the parent window gets: the control's notices and, during a drag, the mouse
// messages that BeginDrag's capture sends there.
int KytUiListView::HandleMessage(KytUiMessage* msg)
{
    switch (msg->message) {
    case WM_DPICHANGED:
        RefreshDpi();
        return 0;
    case WM_MOUSEMOVE:
        // Returns 0 even during a drag, so the move is not claimed as handled.
        if (dragging_)
            DragMove(msg);
        return 0;
    case WM_LBUTTONUP:
        if (dragging_)
            Drop(msg);
        return 0;
    case WM_NOTIFY:
        break;
    default:
        return 0;
    }
    auto* hdr = reinterpret_cast<NMHDR*>(msg->lParam);
    // Several controls can notify one parent; only notices from this list's window go on.
    if (!hdr || !hwnd_ || hdr->hwndFrom != hwnd_)
        return 0;
    switch (hdr->code) {
    case LVN_GETEMPTYMARKUP: {
        if (emptyText_[0]) {
            auto* markup = reinterpret_cast<NMLVEMPTYMARKUP*>(hdr);
            std::u16string text = Wide(emptyText_);
            // Keeps 255 units and the terminator, which together fill 256 places.
            if (text.size() > 255)
                text.resize(255);
            markup->dwFlags = EMF_CENTERED;
            for (size_t i = 0; i < text.size(); ++i)
                markup->szMarkup[i] = text[i];
            markup->szMarkup[text.size()] = 0;
            msg->result = 1;
        }
        return 1;
    }
    case LVN_ITEMCHANGING: {
        const auto* nm = reinterpret_cast<const NMLISTVIEW*>(hdr);
        // A result of 1 makes the control refuse the change. Only a change that would select a row
        // is stopped, so deselecting and focusing still work.
        if (!selectable_ && (nm->uChanged & LVIF_STATE) && (nm->uNewState & LVIS_SELECTED))
            msg->result = 1; // refused
        return 1;
    }
    case LVN_DELETEITEM: {
        if (dragging_)
            return 1; // the move deletes its old copy
        if (!onItemDeleted_.fn)
            return 0;
        // The handler gets the address of the row's data value, not the value itself. The notice
        // arrives while the row is being removed.
        LPARAM data = reinterpret_cast<const NMLISTVIEW*>(hdr)->lParam;
        Raise(onItemDeleted_, &data);
        return 1;
    }
    case LVN_BEGINDRAG:
        if (dragReorder_)
            BeginDrag(reinterpret_cast<const NMLISTVIEW*>(hdr));
        return 0;
    case NM_RCLICK:
    case NM_DBLCLK: {
        // Both clicks use the same record and differ only in the handler.
        const Handler& h = hdr->code == NM_RCLICK ? onRightClick_ : onDoubleClick_;
        if (!h.fn)
            return 0;
        const auto* nm = reinterpret_cast<const NMITEMACTIVATE*>(hdr);
        // The position is read from the cursor and is therefore in screen coordinates, ready for
        // placing a popup menu. The item can be -1 for a click beside the rows.
        POINT cursor{};
        GetCursorPos(&cursor);
        KytUiListViewClick record;
        record.item = nm->iItem;
        record.x = cursor.x;
        record.y = cursor.y;
        record.data = nm->lParam;
        Raise(h, &record);
        return 1;
    }
    case LVN_ITEMCHANGED: {
        const auto* nm = reinterpret_cast<const NMLISTVIEW*>(hdr);
        // The exclusive or keeps only bits that differ: a row going from 0 to selected passes,
        // while one that merely gains the focus does not.
        if ((nm->uChanged & LVIF_STATE) && ((nm->uOldState ^ nm->uNewState) & LVIS_SELECTED)) {
            // The control reports row by row, so the index is asked anew and compared with the
            // last one; a notice that leaves the first selected row the same raises nothing.
            int32_t previous = lastSelection_;
            lastSelection_ = GetSelectedIndex();
            if (onSelectionChanged_.fn && lastSelection_ != previous)
                Raise(onSelectionChanged_, &previous);
        }
        return 1;
    }
    default:
        return 0;
    }
}

// ---- drag reorder ----

void KytUiListView::BeginDrag(const NMLISTVIEW* nm)
{
    // The row being dragged is the first selected one; DragMove and Drop ask for it again instead
    // of storing it.
    const int s = GetSelectedIndex();
    dragPoint_ = POINT{8, 8};
    dragImageList_ = reinterpret_cast<HIMAGELIST>(
        SendMessageW(hwnd_, LVM_CREATEDRAGIMAGE, static_cast<WPARAM>(s), reinterpret_cast<LPARAM>(&dragPoint_)));
    IMAGEINFO info;
    ImageList_GetImageInfo(dragImageList_, 0, &info);
    ImageList_BeginDrag(dragImageList_, 0, 0, 0);
    POINT p = nm->ptAction;
    ClientToScreen(hwnd_, &p);
    // Entering on the desktop window lets the image follow the cursor outside the list, and makes
    // its coordinates screen coordinates.
    ImageList_DragEnter(GetDesktopWindow(), p.x, p.y);
    dragging_ = 1;
    // The capture goes to the parent, not to the list, because HandleMessage sees the parent's
    // mouse messages. The button's release is thus noticed outside the window too.
    if (KytUiElement* w = GetParentWindow())
        SetCapture(w->GetHandle());
}

int KytUiListView::HitTestFromWindow(HWND window, LPARAM lParam, POINT* screen)
{
    // The macros read signed values, which matters under capture: left of or above the window the
    // coordinates are negative.
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ClientToScreen(window, &p);
    if (screen)
        *screen = p;
    // The point goes from the window's coordinates over the screen to the list's, since the
    // message came to the parent but the hit test wants client coordinates of the list. The result
    // is -1 when no row is hit.
    ScreenToClient(hwnd_, &p);
    LVHITTESTINFO hit;
    hit.pt = p;
    SendMessageW(hwnd_, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
    return hit.iItem;
}

void KytUiListView::DragMove(const KytUiMessage* msg)
{
    POINT screen{};
    const int h = HitTestFromWindow(msg->hwnd, msg->lParam, &screen);
    const int s = GetSelectedIndex();
    LVINSERTMARK mark;
    // An index of -1 removes the mark, which is what happens beside the rows and over the dragged
    // row itself.
    mark.iItem = -1;
    if (h != -1 && h != s) {
        mark.iItem = h;
        mark.dwFlags = h > s ? LVIM_AFTER : 0; // dropping below puts the item after h
    }
    SendMessageW(hwnd_, LVM_SETINSERTMARK, 0, reinterpret_cast<LPARAM>(&mark));
    dragPoint_ = screen;
    ImageList_DragMove(dragPoint_.x, dragPoint_.y);
}

void KytUiListView::Drop(const KytUiMessage* msg)
{
    // The image leaves the screen before the list redraws its mark and rows; the image list is
    // destroyed only after the drag that used it has ended.
    ImageList_DragLeave(GetDesktopWindow());
    ImageList_EndDrag();
    if (dragImageList_)
        ImageList_Destroy(dragImageList_);
    dragImageList_ = nullptr;
    ReleaseCapture();
    LVINSERTMARK none;
    none.iItem = -1;
    SendMessageW(hwnd_, LVM_SETINSERTMARK, 0, reinterpret_cast<LPARAM>(&none));
    // The target is the row under the cursor at release, not the last one marked by DragMove.
    const int t = HitTestFromWindow(msg->hwnd, msg->lParam, nullptr);
    const int s = GetSelectedIndex();
    // dragging_ is still 1 during the move, so the LVN_DELETEITEM for the old copy is not reported
    // as a deleted item.
    if (t >= 0 && s >= 0 && t != s)
        MoveItem(s, t);
    dragging_ = 0; // in every case: a drop on no item or on the item itself changes nothing
}

void KytUiListView::MoveItem(int s, int t)
{
    // The control can't move a row, so it is copied, inserted again and the old copy deleted. The
    // buffer holds 255 units of the first column's text; anything longer is cut.
    std::vector<WCHAR> text(256, 0);
    LVITEMW item;
    item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM | LVIF_STATE;
    item.iItem = s;
    item.stateMask = 0xFFFFFFFFu;
    item.pszText = text.data();
    item.cchTextMax = static_cast<int>(text.size());
    if (!SendMessageW(hwnd_, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)))
        return; // nothing moves
    // The texts of the other columns move with the row.
    std::vector<std::vector<WCHAR>> subTexts;
    // Column 0 came with the item itself. An insertion takes no subitem texts, so the others are
    // collected here, up to 1023 units each.
    for (int sub = 1; sub < columns_; ++sub) {
        std::vector<WCHAR> buffer(1024, 0);
        LVITEMW get;
        get.iSubItem = sub;
        get.pszText = buffer.data();
        get.cchTextMax = static_cast<int>(buffer.size());
        SendMessageW(hwnd_, LVM_GETITEMTEXTW, static_cast<WPARAM>(s), reinterpret_cast<LPARAM>(&get));
        subTexts.push_back(std::move(buffer));
    }
    // Going down, the copy is inserted behind the target: from 1 to 3 it goes in at 4 and ends at
    // 3 once row 1 is gone. Going up, it goes in at the target itself.
    item.iItem = t > s ? t + 1 : t;
    const int n = static_cast<int>(SendMessageW(hwnd_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    // The old row is still in place here, so a failed insertion loses nothing.
    if (n < 0)
        return;
    for (size_t i = 0; i < subTexts.size(); ++i) {
        LVITEMW set;
        set.iSubItem = static_cast<int>(i) + 1;
        set.pszText = subTexts[i].data();
        SendMessageW(hwnd_, LVM_SETITEMTEXTW, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(&set));
    }
    // The insertion moved the old copy down when it went in before it.
    SendMessageW(hwnd_, LVM_DELETEITEM, static_cast<WPARAM>(n <= s ? s + 1 : s), 0);
    // The copy brought the selected state along; clearing it leaves the list without a selection
    // after a move.
    SetSelectedIndex(-1);
    KytUiListViewMove move;
    move.from = s;
    // Reports the index after the deletion: from 1 to 3 gives n = 4 and so 3, while from 3 to 1
    // gives n = 1, which stays 1.
    move.to = n > s ? n - 1 : n;
    move.data = item.lParam;
    Raise(onItemMoved_, &move);
}

// ---- configuration, columns, groups and items ----

void KytUiListView::SetEmptyText(const char* utf8)
{
    // A null or empty text is ignored, so a text once set can be replaced but not cleared.
    if (!utf8 || !*utf8)
        return;
    // The length is limited to the array less its terminator; stepping back then drops a character
    // that would be split.
    size_t n = std::strlen(utf8);
    if (n > sizeof(emptyText_) - 1)
        n = sizeof(emptyText_) - 1;
    // Never end inside a UTF-8 sequence.
    while (n > 0 && n < std::strlen(utf8) && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(emptyText_, utf8, n);
    emptyText_[n] = 0;
    if (hwnd_)
        InvalidateRect(hwnd_, nullptr, TRUE);
}

int KytUiListView::InsertColumn(int index, const LVCOLUMNX* column)
{
    if (!column)
        return -1;
    // The text pointer is read whatever the mask says, so it must be null or a valid text even
    // without LVCF_TEXT.
    std::u16string text = Wide(column->pszText);
    LVCOLUMNW c;
    c.mask = column->mask;
    c.fmt = column->fmt;
    c.cx = column->cx;
    c.iSubItem = column->iSubItem;
    c.iImage = column->iImage;
    c.iOrder = column->iOrder;
    c.cxMin = column->cxMin;
    c.cxDefault = column->cxDefault;
    c.cxIdeal = column->cxIdeal;
    c.pszText = (column->mask & LVCF_TEXT) ? Ptr(text) : nullptr;
    c.cchTextMax = static_cast<int>(text.size());
    const int at = static_cast<int>(
        SendMessageW(hwnd_, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&c)));
    // Only successful insertions count, since MoveItem uses columns_ to know how many subitem
    // texts it has to carry over.
    if (hwnd_ && at >= 0)
        ++columns_;
    return hwnd_ ? at : -1;
}

void KytUiListView::SetColumnWidth(int column, int width)
{
    if (column < 0)
        return;
    // The width goes to the control in pixels as given; no DPI scaling takes place here.
    SendMessageW(hwnd_, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), MAKELPARAM(width, 0));
}

int KytUiListView::InsertGroup(int index, const LVGROUP* group)
{
    // The group is passed through unconverted, so its texts must already be UTF-16.
    return hwnd_ ? static_cast<int>(SendMessageW(hwnd_, LVM_INSERTGROUP, static_cast<WPARAM>(index),
                                                 reinterpret_cast<LPARAM>(group)))
                 : -1;
}

void KytUiListView::EnableGroupView(int on)
{
    SendMessageW(hwnd_, LVM_ENABLEGROUPVIEW, on ? 1 : 0, 0);
}

int KytUiListView::InsertItem(const LVITEMX* item)
{
    if (!item || !hwnd_)
        return -1;
    // As with a column, the text pointer must be null or valid even when LVIF_TEXT is not set. The
    // control copies the text during the call, so the local string may go afterwards.
    std::u16string text = Wide(item->pszText);
    LVITEMW w;
    w.mask = item->mask;
    w.iItem = item->iItem;
    w.iSubItem = item->iSubItem;
    w.state = item->state;
    w.stateMask = item->stateMask;
    w.iImage = item->iImage;
    w.lParam = item->lParam;
    w.iIndent = item->iIndent;
    w.iGroupId = item->iGroupId;
    w.cColumns = item->cColumns;
    w.puColumns = item->puColumns;
    w.piColFmt = item->piColFmt;
    w.iGroup = item->iGroup;
    w.pszText = (item->mask & LVIF_TEXT) ? Ptr(text) : nullptr;
    return static_cast<int>(SendMessageW(hwnd_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&w)));
}

void KytUiListView::SetItemText(int index, int subItem, const char* utf8)
{
    std::u16string text = Wide(utf8);
    LVITEMW w;
    w.iSubItem = subItem;
    // A null or unconvertible text becomes an empty string here, which empties the cell.
    w.pszText = Ptr(text);
    SendMessageW(hwnd_, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&w));
}

void KytUiListView::SetImageList(HIMAGELIST list, int kind)
{
    SendMessageW(hwnd_, LVM_SETIMAGELIST, static_cast<WPARAM>(kind), reinterpret_cast<LPARAM>(list));
}

void KytUiListView::SetView(int view)
{
    SendMessageW(hwnd_, LVM_SETVIEW, static_cast<WPARAM>(view), 0);
}

// ---- reading ----

int KytUiListView::GetItemCount()
{
    return static_cast<int>(SendMessageW(hwnd_, LVM_GETITEMCOUNT, 0, 0));
}

void* KytUiListView::GetItemData(int index)
{
    LVITEMW item;
    item.mask = LVIF_PARAM;
    item.iItem = index;
    // A failed query gives null, which can't be told from a row whose data is 0.
    if (!SendMessageW(hwnd_, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)))
        return nullptr;
    return reinterpret_cast<void*>(item.lParam);
}

int KytUiListView::GetItemGroupId(int index)
{
    LVITEMW item;
    item.mask = LVIF_GROUPID;
    item.iItem = index;
    // Returns -1 for a row that can't be read.
    if (!SendMessageW(hwnd_, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)))
        return -1;
    return item.iGroupId;
}

// Copies at most size - 1 bytes of UTF-8 and a terminator. The return value is the control's
// length in UTF-16 units, not the number of bytes written, so the two differ for text beyond
// ASCII.
int KytUiListView::GetItemText(int index, int subItem, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    buffer[0] = 0;
    std::vector<WCHAR> wide(static_cast<size_t>(size) + 1, 0);
    LVITEMW item;
    item.iSubItem = subItem;
    item.pszText = wide.data();
    item.cchTextMax = size;
    const int length = static_cast<int>(
        SendMessageW(hwnd_, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
    if (length <= 0)
        return length;
    char* utf8 = KytUiUtilities_Utf16ToUtf8(wide.data(), length);
    // If the conversion fails the buffer stays empty although the length is positive.
    if (!utf8)
        return length;
    size_t n = std::strlen(utf8);
    // Example: "aé€" takes 1 + 2 + 3 bytes. With size 5 the cut falls at byte 4, inside the last
    // character, and moves back to 3, so the buffer gets "aé" while 3 units are returned.
    if (n > static_cast<size_t>(size) - 1) {
        n = static_cast<size_t>(size) - 1;
        while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
            --n; // a whole character or none
    }
    std::memcpy(buffer, utf8, n);
    buffer[n] = 0;
    free(utf8);
    return length;
}

int KytUiListView::GetCheckState(int index)
{
    const auto state = static_cast<UINT>(
        SendMessageW(hwnd_, LVM_GETITEMSTATE, static_cast<WPARAM>(index), static_cast<LPARAM>(LVIS_STATEIMAGEMASK)));
    // The state image index sits from bit 12 on: 1 is an empty box and 2 a ticked one, so 0x2000
    // gives 2 - 1 = 1. A row without a box gives -1.
    return static_cast<int>(state >> 12) - 1;
}

int KytUiListView::CountGroupItems(int groupId)
{
    const int count = GetItemCount();
    int n = 0;
    // Asks the control once per row, so the cost grows with the whole list and not with the group.
    for (int i = 0; i < count; ++i)
        if (GetItemGroupId(i) == groupId)
            ++n;
    return n;
}

int KytUiListView::FindItem(const char* utf8)
{
    std::u16string text = Wide(utf8);
    LVFINDINFOW find;
    find.flags = LVFI_STRING | LVFI_SUBSTRING | LVFI_WRAP;
    find.psz = Ptr(text);
    if (!hwnd_)
        return -1;
    // The search starts behind the selected row and wraps around, so selecting each hit and
    // calling again steps through the matches. Without a selection the start is -1, the beginning
    // of the list.
    return static_cast<int>(
        SendMessageW(hwnd_, LVM_FINDITEMW, static_cast<WPARAM>(GetSelectedIndex()), reinterpret_cast<LPARAM>(&find)));
}

// ---- selection and removal ----

int KytUiListView::GetSelectedIndex()
{
    if (!hwnd_)
        return -1;
    // Searching from -1 begins before the first row, so with several rows selected the topmost is
    // returned, and -1 with none.
    return static_cast<int>(SendMessageW(hwnd_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

void KytUiListView::SetSelectedIndex(int index)
{
    // Item -1 addresses all rows at once, so any earlier selection goes before the new one is set.
    // The focus stays where it is.
    LVITEMW clear;
    clear.stateMask = LVIS_SELECTED;
    clear.state = 0;
    SendMessageW(hwnd_, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&clear));
    if (index < 0)
        return;
    LVITEMW set;
    // The mask is wider than the two bits set below, so the other two of the low four state bits
    // are cleared on this row.
    set.stateMask = 0xF;
    set.state = LVIS_FOCUSED | LVIS_SELECTED;
    SendMessageW(hwnd_, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&set));
}

void KytUiListView::EnsureVisible(int index)
{
    // Lets callers pass the result of a search or of GetSelectedIndex without testing it first.
    if (index == -1)
        return;
    SendMessageW(hwnd_, LVM_ENSUREVISIBLE, static_cast<WPARAM>(index), FALSE);
}

void KytUiListView::DeleteItem(int index)
{
    // The deletion notice comes during this call, so OnItemDeleted has run before the selection is
    // cleared.
    SendMessageW(hwnd_, LVM_DELETEITEM, static_cast<WPARAM>(index), 0);
    SetSelectedIndex(-1);
    // A deleted selected row reports no change: the next selection is compared with none.
    lastSelection_ = -1;
}

void KytUiListView::DeleteAllItems()
{
    SendMessageW(hwnd_, LVM_DELETEALLITEMS, 0, 0);
    SetSelectedIndex(-1);
    // A deleted selected row reports no change: the next selection is compared with none.
    lastSelection_ = -1;
}

// ---- sorting ----

void KytUiListView::SortItems(PFNLVCOMPARE compare)
{
    // The compare function gets the data values of two rows, so rows need meaningful data for this
    // order; its third argument is 0.
    SendMessageW(hwnd_, LVM_SORTITEMS, 0, reinterpret_cast<LPARAM>(compare));
}

void KytUiListView::SortItemsEx(PFNLVCOMPARE compare)
{
    // Here the compare function gets row indexes instead of data, and the element as its third
    // argument, through which it can read the texts to compare.
    SendMessageW(hwnd_, LVM_SORTITEMSEX, reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(compare));
}

void KytUiListView::SortGroups(PFNLVGROUPCOMPARE compare, void* context)
{
    // The compare function receives two group ids and the context, which is passed through
    // untouched.
    SendMessageW(hwnd_, LVM_SORTGROUPS, reinterpret_cast<WPARAM>(compare), reinterpret_cast<LPARAM>(context));
}
