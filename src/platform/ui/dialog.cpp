/*
 * Routes key presses to menus, dialog navigation and accelerators, and keeps each window's scroll
 * bars. FilterKey tries the menu bar first and then the innermost loop's filter; IsDialogMessageW
 * and TranslateAcceleratorW read the same modifier bits. For scroll bars the window's record holds
 * the state and the Qt bar only shows it: SetScrollInfo changes the record and then the widget,
 * while a user's action becomes WM_HSCROLL or WM_VSCROLL and the window procedure decides the
 * position. Messages sent here run window procedures that may destroy the window, so handles are
 * looked up or tested again before further use.
 */
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"

#include "platform/ui/monitor.h"
#include "platform/ui/seam_internal.h"
#include "platform/ui/winevent.h"
#include "platform/ui/test_hooks.h"

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

// The object behind an accelerator handle. The order of the entries matters, because
// TranslateAcceleratorW stops at the first match.
struct kyt::win::HACCEL__ {
    std::vector<kyt::win::ACCEL> entries;
};

namespace kyt::win {
namespace detail {

// Bit 1 is Shift, 2 is Ctrl and 4 is Alt, so Ctrl+Shift reads as 3. It returns a reference so that
// the code delivering a key can set the bits; each thread has its own copy, zero at first.
int& KeyModifierBits()
{
    thread_local int bits = 0;
    return bits;
}

namespace {

// Handles between CreateAcceleratorTableW and DestroyAcceleratorTable. The set holds bare
// pointers, and the table itself is freed in DestroyAcceleratorTable.
std::set<HACCEL> g_tables; // UI thread

// Compares the pointer value without reading through it, so a stale handle can be tested before it
// is dereferenced.
bool LiveTable(HACCEL t)
{
    return t && g_tables.count(t) != 0;
}

// Visible, enabled WS_TABSTOP descendants of hwnd in z-order, depth first.
void CollectTabStops(HWND hwnd, std::vector<HWND>& out)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return;
    // Works on a copy of the list, so the walk does not depend on the record's own vector staying
    // unchanged.
    const std::vector<HWND> children = rec->children;
    for (HWND child : children) {
        RecordPtr c = Lookup(child);
        // Skipping a hidden or disabled child also skips everything below it, since the recursion
        // comes after this test.
        if (!c || !(c->style & WS_VISIBLE) || !IsWindowEnabled(child))
            continue;
        // The parent goes in before its descendants, and a window that is no tab stop itself is
        // still searched for some.
        if (c->style & WS_TABSTOP)
            out.push_back(child);
        CollectTabStops(child, out);
    }
}

// Tests all direct children before it descends, so a direct child wins over a deeper window with
// the same id. Below that it finishes one child's subtree before the next. Null when nothing
// matches.
HWND FindDescendantById(HWND hwnd, int id)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return nullptr;
    for (HWND child : rec->children) {
        RecordPtr c = Lookup(child);
        if (c && c->id == id)
            return child;
    }
    for (HWND child : rec->children)
        if (HWND found = FindDescendantById(child, id))
            return found;
    return nullptr;
}

} // namespace
} // namespace detail

using namespace detail;

int16_t GetKeyState(int vk)
{
    const int bits = KeyModifierBits();
    switch (vk) {
    case VK_SHIFT:
        // 0x8000 is the sign bit of the 16-bit result, so a held key reads as negative and both a
        // test for less than zero and a mask with 0x8000 work.
        return (bits & 1) ? static_cast<int16_t>(0x8000) : 0;
    case VK_CONTROL:
        return (bits & 2) ? static_cast<int16_t>(0x8000) : 0;
    case VK_MENU:
        return (bits & 4) ? static_cast<int16_t>(0x8000) : 0;
    default:
        return 0;
    }
}

// Filters from cheap to costly: message kind, live windows, the three keys, modifiers, and only
// then a message to the focused window. Each FALSE leaves the press to be delivered as usual.
BOOL IsDialogMessageW(HWND dialog, const MSG* msg)
{
    if (!dialog || !msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN))
        return FALSE;
    if (!IsLive(dialog) || !IsDescendantOrSelf(dialog, msg->hwnd))
        return FALSE;
    const UINT vk = static_cast<UINT>(msg->wParam);
    if (vk != VK_TAB && vk != VK_RETURN && vk != VK_ESCAPE)
        return FALSE;
    if (msg->message == WM_SYSKEYDOWN || (KeyModifierBits() & 2))
        return FALSE; // Alt and Ctrl combinations stay the window's
    // The window with the focus is asked, not the dialog, and it gets the message itself in lParam
    // so that its answer can depend on the key.
    const LRESULT code = SendMessageW(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    if (code & DLGC_WANTALLKEYS)
        return FALSE;
    if (vk == VK_TAB) {
        if (code & DLGC_WANTTAB)
            return FALSE;
        std::vector<HWND> stops;
        CollectTabStops(dialog, stops);
        // Tab is used up even when there is nowhere to go, so it does not reach the window as a
        // key.
        if (stops.empty())
            return TRUE;
        const bool back = (KeyModifierBits() & 1) != 0;
        // When the focus is on a window outside the list, such as the dialog itself, Tab starts at
        // the first stop and Shift+Tab at the last.
        auto it = std::find(stops.begin(), stops.end(), msg->hwnd);
        size_t next = 0;
        if (it == stops.end())
            next = back ? stops.size() - 1 : 0;
        else {
            // The size is added before 1 is taken away because size_t cannot go negative. With
            // three stops, going back from index 0 gives (0 + 3 - 1) % 3 = 2, and going forward
            // from 2 gives 3 % 3 = 0.
            const size_t i = static_cast<size_t>(it - stops.begin());
            next = back ? (i + stops.size() - 1) % stops.size() : (i + 1) % stops.size();
        }
        SetFocus(stops[next]);
        return TRUE;
    }
    int id = IDCANCEL;
    if (vk == VK_RETURN) {
        // Looked up only now because the WM_GETDLGCODE handler ran in between; without a record
        // the id falls back to IDOK.
        RecordPtr rec = Lookup(dialog);
        id = rec ? static_cast<int>(rec->defId) : IDOK;
    }
    // The id need not belong to a window. The command is sent in any case, with a null lParam when
    // none is found.
    HWND target = FindDescendantById(dialog, id);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(target));
    return TRUE;
}

HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count)
{
    if (!entries || count <= 0)
        return nullptr;
    // The entries are copied, so the caller's array may go away after the call. The caller owns
    // the handle and gives it back through DestroyAcceleratorTable.
    auto table = std::make_unique<HACCEL__>();
    table->entries.assign(entries, entries + count);
    HACCEL h = table.release();
    g_tables.insert(h);
    return h;
}

int CopyAcceleratorTableW(HACCEL table, ACCEL* out, int count)
{
    if (!LiveTable(table))
        return 0;
    const int n = static_cast<int>(table->entries.size());
    if (!out)
        return n;
    // A negative count is taken as 0. With three entries, a count of 5 copies three and a count of
    // 2 copies two.
    const int copied = std::min(n, std::max(count, 0));
    std::copy(table->entries.begin(), table->entries.begin() + copied, out);
    return copied;
}

BOOL DestroyAcceleratorTable(HACCEL table)
{
    if (!LiveTable(table))
        return FALSE;
    // The handle leaves the set before the memory is freed, so destroying it a second time fails
    // in LiveTable and answers FALSE.
    g_tables.erase(table);
    delete table;
    return TRUE;
}

BOOL TranslateAcceleratorW(HWND hwnd, HACCEL table, const MSG* msg)
{
    if (!msg || !LiveTable(table) || !IsLive(hwnd))
        return FALSE;
    if (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)
        return FALSE;
    const int bits = KeyModifierBits();
    const bool shift = bits & 1, ctrl = bits & 2, alt = bits & 4;
    // Iterates over a copy, so the command handler may destroy the table while this loop is still
    // on the stack.
    const std::vector<ACCEL> entries = table->entries;
    for (const ACCEL& a : entries) {
        if (!(a.fVirt & FVIRTKEY) || a.key != msg->wParam)
            continue;
        // All three modifiers must agree in both directions: an entry for Ctrl+S does not fire for
        // Ctrl+Shift+S, nor for S alone.
        if (((a.fVirt & FSHIFT) != 0) != shift || ((a.fVirt & FCONTROL) != 0) != ctrl || ((a.fVirt & FALT) != 0) != alt)
            continue;
        // The high word 1 marks a command from an accelerator; the dialog keys above send
        // BN_CLICKED, which is 0, in that place.
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(a.cmd, 1), 0);
        return TRUE;
    }
    return FALSE;
}

// Takes the menu key before any loop filter sees it. The filter is copied out of the loop because
// the call may end that loop and destroy the stored function. Without a loop or a filter the press
// is not consumed.
bool FilterKey(const MSG& msg)
{
    // F10 alone opens the menu bar of the window's top-level window, whichever of its windows has the focus.
    if ((msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) && msg.wParam == 0x79 /* VK_F10 */ &&
        (KeyModifierBits() & 3) == 0 && !(msg.lParam & (LPARAM(1) << 30))) {
        // Bit 30 of lParam tells that the key was already down, so a held F10 does not open the
        // menu again with each repeat. The climb below stops at the first window that is no
        // WS_CHILD or has no parent.
        HWND top = msg.hwnd;
        for (RecordPtr r = Lookup(top); r && (r->style & WS_CHILD) && r->parent; r = Lookup(r->parent))
            top = r->parent;
        // Without a menu bar F10 is an ordinary key and goes on to the filter.
        if (GetMenu(top)) {
            SendMessageW(top, WM_SYSCOMMAND, SC_KEYMENU, 0);
            return true;
        }
    }
    auto& loops = LoopStack();
    if (loops.empty() || !loops.back()->keyFilter)
        return false;
    const KeyFilter filter = loops.back()->keyFilter; // the loop may end inside
    return filter(msg);
}

// ---- scroll bars ----

namespace {

// The bar constants double as indexes, 0 and 1. SB_BOTH is 3 and yields null, as does a missing
// record. The pointer leads into the record, so the caller must keep its RecordPtr while using it.
WindowRecord::Bar* BarOf(const RecordPtr& rec, int bar)
{
    if (!rec || (bar != SB_HORZ && bar != SB_VERT))
        return nullptr;
    return &rec->bars[bar];
}

// One metric serves both directions: the width of the vertical bar is also the height of the
// horizontal one.
int BarExtent()
{
    return GetSystemMetrics(SM_CXVSCROLL);
}

// The largest position of a bar: max - page + 1, as Windows keeps it.
int TopPosition(const WindowRecord::Bar& b)
{
    // For 0 to 99 with a page of 10 the range is 100 and the top is 99 - 9 = 90. A page of 0 or 1
    // leaves 99. A page of 200 is cut to 100 and gives 0, and the result never falls below min.
    const int range = b.max - b.min + 1;
    const int page = static_cast<int>(std::min<UINT>(b.page, static_cast<UINT>(std::max(range, 0))));
    return std::max(b.min, b.max - std::max(page - 1, 0));
}

// Whether the range needs a bar at all (the page does not cover it).
bool Needed(const WindowRecord::Bar& b)
{
    // For 0 to 99 a page of 99 still needs the bar and a page of 100 does not. Testing max > min
    // first keeps a negative difference from becoming a huge unsigned number.
    return b.max > b.min && b.page <= static_cast<UINT>(b.max - b.min);
}

// The scroll code of a Qt slider action (-1: none).
int ScrollCode(int action)
{
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
        return SB_LINEDOWN;
    case QAbstractSlider::SliderSingleStepSub:
        return SB_LINEUP;
    case QAbstractSlider::SliderPageStepAdd:
        return SB_PAGEDOWN;
    case QAbstractSlider::SliderPageStepSub:
        return SB_PAGEUP;
    case QAbstractSlider::SliderToMinimum:
        return SB_TOP;
    case QAbstractSlider::SliderToMaximum:
        return SB_BOTTOM;
    case QAbstractSlider::SliderMove:
        return SB_THUMBTRACK;
    default:
        return -1;
    }
}

// The message carries the position in 16 bits, so it is clamped: 70000 arrives as 65535 and -5 as
// 0. A procedure with a larger range can read the full value as nTrackPos from GetScrollInfo.
void SendScroll(HWND hwnd, int bar, int code, int position)
{
    SendMessageW(hwnd, bar == SB_HORZ ? WM_HSCROLL : WM_VSCROLL,
                 MAKEWPARAM(static_cast<WORD>(code), static_cast<WORD>(std::clamp(position, 0, 0xFFFF))), 0);
}

// The Qt bar shows the record's state: range, page, position and whether it can be used.
void SyncWidget(WindowRecord& rec, int bar)
{
    WindowRecord::Bar& b = rec.bars[bar];
    QScrollBar* w = b.widget;
    if (!w)
        return;
    // With signals blocked, copying the record into the widget is not announced as if the bar had
    // been moved.
    const QSignalBlocker block(w);
    w->setRange(b.min, TopPosition(b));
    w->setPageStep(static_cast<int>(std::min<UINT>(b.page, 0x7FFFFFFF)));
    w->setSingleStep(1);
    // While the user holds the thumb it stays under the mouse; otherwise a position set by the
    // procedure would pull it away during the drag.
    if (!w->isSliderDown())
        w->setValue(b.pos);
    w->setEnabled(b.enabled && Needed(b));
}

QScrollBar* MakeWidget(WindowRecord& rec, int bar)
{
    WindowRecord::Bar& b = rec.bars[bar];
    // The widget is made once and then reused, hidden or shown. A window without a Qt widget gets
    // no bar and the answer is null.
    if (b.widget || !rec.widget)
        return b.widget;
    auto* w = new QScrollBar(bar == SB_HORZ ? Qt::Horizontal : Qt::Vertical, rec.widget);
    // The bar belongs to the frame: always drawn left to right, whatever the widget's direction.
    w->setLayoutDirection(Qt::LeftToRight);
    // A click on the bar must not take the focus from the window it scrolls.
    w->setFocusPolicy(Qt::NoFocus);
    w->setTracking(true);
    // The handlers keep the handle and not the record, and look it up on each signal, because the
    // window may be gone by then.
    const HWND hwnd = rec.handle;
    QObject::connect(w, &QAbstractSlider::actionTriggered, w, [hwnd, bar, w](int action) {
        RecordPtr r = Lookup(hwnd);
        const int code = ScrollCode(action);
        if (!r || r->destroying || code < 0)
            return;
        WindowRecord::Bar& state = r->bars[bar];
        // Stored before the message goes out, so the procedure can ask for SIF_TRACKPOS while it
        // handles the scroll.
        state.track = w->sliderPosition();
        SendScroll(hwnd, bar, code, state.track);
        // The procedure decides where the bar stands (SetScrollInfo); Qt's own step is undone.
        if (IsLive(hwnd) && code != SB_THUMBTRACK)
            w->setSliderPosition(r->bars[bar].pos);
    });
    QObject::connect(w, &QAbstractSlider::sliderReleased, w, [hwnd, bar, w] {
        RecordPtr r = Lookup(hwnd);
        if (!r || r->destroying)
            return;
        r->bars[bar].track = w->sliderPosition();
        // The end of a drag goes out as the final position, then the end of scrolling, then the
        // event. Each step may destroy the window, hence the test before each following one.
        SendScroll(hwnd, bar, SB_THUMBPOSITION, r->bars[bar].track);
        if (IsLive(hwnd))
            SendScroll(hwnd, bar, SB_ENDSCROLL, 0);
        if (IsLive(hwnd))
            w->setSliderPosition(r->bars[bar].pos);
        if (IsLive(hwnd))
            RaiseWinEvent(EVENT_SYSTEM_SCROLLINGEND, hwnd, bar == SB_HORZ ? OBJID_HSCROLL : OBJID_VSCROLL);
    });
    b.widget = w;
    return w;
}

// Shows or hides a frame bar; the client area changes with it (WM_SIZE, as the frame's other parts do).
void SetVisible(const RecordPtr& rec, int bar, bool visible)
{
    WindowRecord::Bar& b = rec->bars[bar];
    // This return also ends recursion: a WM_SIZE handler that calls SetScrollInfo again with the
    // same need for a bar comes back here and stops.
    if (b.visible == visible)
        return;
    // Set before the layout and WM_SIZE, since ClientSizeOf and LayoutScrollBars both read it.
    b.visible = visible;
    const DWORD bit = bar == SB_HORZ ? WS_HSCROLL : WS_VSCROLL;
    if (visible) {
        rec->style |= bit;
        MakeWidget(*rec, bar);
    } else {
        rec->style &= ~bit;
    }
    SyncWidget(*rec, bar);
    LayoutScrollBars(*rec);
    if (rec->iconic || rec->messageOnly)
        return;
    const QSize client = ClientSizeOf(rec->handle, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top);
    SendMessageW(rec->handle, WM_SIZE, rec->zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED,
                 MAKELPARAM(client.width(), client.height()));
}

} // namespace

// With 800 by 600, a frame of 4 left, 4 right, 30 top and 4 bottom, a menu bar of 20 and a
// vertical bar of 16, the client is 776 by 546. Child windows lose only their scroll bars, and
// neither side goes below 0.
QSize detail::ClientSizeOf(HWND hwnd, int cx, int cy)
{
    RecordPtr rec = Lookup(hwnd);
    const bool top = rec && !(rec->style & WS_CHILD);
    // A top-level window's size includes the window manager's frame and the menu bar.
    int width = std::max(0, cx - (top ? rec->frame.left() + rec->frame.right() : 0));
    int height = std::max(0, cy - (top ? MenuBarHeight(hwnd) + rec->frame.top() + rec->frame.bottom() : 0));
    if (rec) {
        if (rec->bars[SB_VERT].visible)
            width = std::max(0, width - BarExtent());
        if (rec->bars[SB_HORZ].visible)
            height = std::max(0, height - BarExtent());
    }
    return QSize(width, height);
}

// Places bars in the widget's own coordinates, below the menu bar of a top-level window. In a
// child of 300 by 200 with both bars 16 wide, the vertical one is at x 284 with height 184 and the
// horizontal one at y 184 with width 284, leaving the corner free. Raising keeps them above the
// child widgets.
void detail::LayoutScrollBars(WindowRecord& rec)
{
    if (!rec.widget)
        return;
    const int extent = BarExtent();
    const int top = (rec.style & WS_CHILD) ? 0 : MenuBarHeight(rec.handle);
    const int width = rec.widget->width(), height = rec.widget->height();
    const bool h = rec.bars[SB_HORZ].visible, v = rec.bars[SB_VERT].visible;
    if (QScrollBar* bar = rec.bars[SB_VERT].widget) {
        bar->setVisible(v);
        if (v) {
            bar->setGeometry(width - extent, top, extent, std::max(0, height - top - (h ? extent : 0)));
            bar->raise();
        }
    }
    if (QScrollBar* bar = rec.bars[SB_HORZ].widget) {
        bar->setVisible(h);
        if (h) {
            bar->setGeometry(0, height - extent, std::max(0, width - (v ? extent : 0)), extent);
            bar->raise();
        }
    }
}

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL)
{
    RecordPtr rec = LookupOrFail(hwnd);
    WindowRecord::Bar* b = BarOf(rec, bar);
    if (!b || !info)
        return 0;
    if (info->fMask & SIF_RANGE) {
        b->min = info->nMin;
        b->max = info->nMax;
    }
    if (info->fMask & SIF_PAGE)
        b->page = info->nPage;
    if (info->fMask & SIF_POS)
        b->pos = info->nPos;
    // Runs on every call, so a new range or page also moves the position: 95 in 0 to 99 becomes 90
    // once the page is 10. TopPosition is at least min, which std::clamp requires.
    b->pos = std::clamp(b->pos, b->min, TopPosition(*b));
    b->track = b->pos;
    // Kept aside because showing a bar sends WM_SIZE, whose handler may set another position.
    const int pos = b->pos;
    // Off the UI thread only the record changes, because Qt widgets may be touched on the UI
    // thread only.
    if (!IsUiThread())
        return pos;
    SyncWidget(*rec, bar);
    // As on Windows: a range the page covers hides the bar, unless the caller keeps it (disabled).
    if ((info->fMask & (SIF_RANGE | SIF_PAGE)) && rec->widget && !rec->messageOnly) {
        if (Needed(*b))
            SetVisible(rec, bar, true);
        else if (!(info->fMask & SIF_DISABLENOSCROLL))
            SetVisible(rec, bar, false);
    }
    if (IsLive(hwnd))
        LayoutScrollBars(*rec); // the menu bar above may have come or gone
    return pos;
}

BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show)
{
    if (!IsUiThread())
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || rec->messageOnly || (bar != SB_HORZ && bar != SB_VERT && bar != SB_BOTH))
        return FALSE;
    if (bar == SB_HORZ || bar == SB_BOTH)
        SetVisible(rec, SB_HORZ, show != FALSE);
    // The first bar's WM_SIZE may have destroyed the window. With SB_BOTH the window can get two
    // WM_SIZE, one for each bar that changes.
    if ((bar == SB_VERT || bar == SB_BOTH) && IsLive(hwnd))
        SetVisible(rec, SB_VERT, show != FALSE);
    return TRUE;
}

// Fills only the fields that the mask names and leaves the others as the caller had them. The
// track position differs from the position while a scroll message is being handled.
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info)
{
    RecordPtr rec = LookupOrFail(hwnd);
    WindowRecord::Bar* b = BarOf(rec, bar);
    if (!b || !info)
        return FALSE;
    if (info->fMask & SIF_RANGE) {
        info->nMin = b->min;
        info->nMax = b->max;
    }
    if (info->fMask & SIF_PAGE)
        info->nPage = b->page;
    if (info->fMask & SIF_POS)
        info->nPos = b->pos;
    if (info->fMask & SIF_TRACKPOS)
        info->nTrackPos = b->track;
    return TRUE;
}

BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    // A bar is enabled or disabled as a whole: every value other than ESB_ENABLE_BOTH disables it.
    const bool enable = arrows == ESB_ENABLE_BOTH;
    if (bar == SB_HORZ || bar == SB_BOTH)
        rec->bars[SB_HORZ].enabled = enable;
    if (bar == SB_VERT || bar == SB_BOTH)
        rec->bars[SB_VERT].enabled = enable;
    if (IsUiThread()) {
        SyncWidget(*rec, SB_HORZ);
        SyncWidget(*rec, SB_VERT);
    }
    return TRUE;
}

BOOL IsScrollBarVisible(HWND hwnd, int bar)
{
    RecordPtr rec = Lookup(hwnd);
    WindowRecord::Bar* b = BarOf(rec, bar);
    return b && b->visible ? TRUE : FALSE;
}

BOOL IsScrollBarEnabled(HWND hwnd, int bar)
{
    RecordPtr rec = Lookup(hwnd);
    WindowRecord::Bar* b = BarOf(rec, bar);
    return b && b->enabled ? TRUE : FALSE;
}

int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT*, const RECT*, void*, RECT* update, UINT flags)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return 0;
    if ((flags & SW_SCROLLCHILDREN) && (dx || dy)) {
        // Moving a child sends messages that may change the list, so a copy is walked and each
        // child is looked up again.
        const std::vector<HWND> children = rec->children;
        for (HWND child : children) {
            RecordPtr c = Lookup(child);
            if (c)
                SetWindowPos(child, nullptr, c->rect.left + dx, c->rect.top + dy, 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    // The whole client area is reported as the part to repaint, matching the invalidation below,
    // which also covers all of it.
    if (update)
        GetClientRect(hwnd, update);
    if (flags & SW_INVALIDATE)
        InvalidateRect(hwnd, nullptr, (flags & SW_ERASE) ? TRUE : FALSE);
    return 1;
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, void*, UINT flags)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    if (flags & RDW_INVALIDATE)
        InvalidateRect(hwnd, rect, (flags & RDW_ERASE) ? TRUE : FALSE);
    if (flags & RDW_ALLCHILDREN) {
        // Children are invalidated whole, because the rectangle is in this window's coordinates.
        // They lose RDW_UPDATENOW, so the immediate repaint is asked for once, by the window named
        // in the call.
        const std::vector<HWND> children = rec->children;
        for (HWND child : children)
            RedrawWindow(child, nullptr, nullptr, flags & ~RDW_UPDATENOW);
    }
    if ((flags & RDW_UPDATENOW) && rec->widget && rec->widget->isVisible())
        rec->widget->repaint();
    return TRUE;
}

namespace {
std::atomic<int> g_beeps{0};
} // namespace

BOOL MessageBeep(UINT)
{
    g_beeps.fetch_add(1);
    QApplication::beep();
    return TRUE;
}

namespace test {

int BeepCount()
{
    return g_beeps.load();
}

namespace {

// Letters, digits and function keys run in sequence in both numberings, so an offset is enough:
// VK_F1 + 3 becomes Qt::Key_F4. Zero means no match, and SendKey then answers false.
int QtKeyOf(UINT vk)
{
    if (vk >= 'A' && vk <= 'Z')
        return Qt::Key_A + static_cast<int>(vk - 'A');
    if (vk >= '0' && vk <= '9')
        return Qt::Key_0 + static_cast<int>(vk - '0');
    if (vk >= VK_F1 && vk < VK_F1 + 24)
        return Qt::Key_F1 + static_cast<int>(vk - VK_F1);
    switch (vk) {
    case VK_TAB:
        return Qt::Key_Tab;
    case VK_RETURN:
        return Qt::Key_Return;
    case VK_ESCAPE:
        return Qt::Key_Escape;
    case VK_BACK:
        return Qt::Key_Backspace;
    case VK_DELETE:
        return Qt::Key_Delete;
    case VK_SPACE:
        return Qt::Key_Space;
    case VK_PRIOR:
        return Qt::Key_PageUp;
    case VK_NEXT:
        return Qt::Key_PageDown;
    case VK_END:
        return Qt::Key_End;
    case VK_HOME:
        return Qt::Key_Home;
    case VK_LEFT:
        return Qt::Key_Left;
    case VK_UP:
        return Qt::Key_Up;
    case VK_RIGHT:
        return Qt::Key_Right;
    case VK_DOWN:
        return Qt::Key_Down;
    default:
        return 0;
    }
}

} // namespace

// Sends a press and a release straight to the widget, with the same modifier bits as
// KeyModifierBits. True means that the press was delivered, not that something used it.
bool SendKey(HWND hwnd, UINT vk, int modifiers)
{
    QWidget* w = WidgetOf(hwnd);
    if (w && w->focusProxy())
        w = w->focusProxy(); // a control's keys go to the Qt widget it hosts
    const int key = QtKeyOf(vk);
    if (!w || !key)
        return false;
    Qt::KeyboardModifiers mods;
    if (modifiers & 1)
        mods |= Qt::ShiftModifier;
    if (modifiers & 2)
        mods |= Qt::ControlModifier;
    if (modifiers & 4)
        mods |= Qt::AltModifier;
    QString text;
    if (key == Qt::Key_Tab)
        text = QStringLiteral("\t");
    else if (key == Qt::Key_Return)
        text = QStringLiteral("\r");
    else if (key == Qt::Key_Escape)
        text = QString(QChar(0x1B));
    else if (vk >= 'A' && vk <= 'Z' && !(modifiers & 6))
        text = QString(QChar((modifiers & 1) ? vk : vk - 'A' + 'a'));
    // The press may close the window and delete the widget; the guard turns null then and the
    // release is not sent.
    QPointer<QWidget> guard(w);
    // Qt reports Shift+Tab as its own key, Key_Backtab, so the press is built that way.
    QKeyEvent press(QEvent::KeyPress, (key == Qt::Key_Tab && (modifiers & 1)) ? Qt::Key_Backtab : key, mods, text);
    QCoreApplication::sendEvent(w, &press);
    if (!guard)
        return true;
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(w, &release);
    return true;
}

} // namespace test

} // namespace kyt::win
