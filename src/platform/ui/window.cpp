/*
 * Carries out Win32-style window calls, from class registration through creation, placement and
 * focus to destruction, on top of Qt widgets. A handle leads through a locked slot table to a
 * shared record with the rectangle, style, parent, owner and procedure, and the Qt widget is made
 * to follow that record. The program's own changes run through SetWindowPos, which updates record
 * and widget and tells the procedure; what the window system reports enters through
 * OnSystemGeometry, OnFrameMargins and OnScreenDpi and flows back into the same record. A
 * dispatched message may destroy the window, so liveness must be checked again after a Dispatch
 * before more work is done.
 */
#include "platform/ui/seam_internal.h"
#include "platform/ui/winevent.h"
#include "platform/ui/test_hooks.h"

#include "utils/log.h"

#include <QApplication>
#include <QCoreApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <atomic>

namespace kyt::win {
namespace detail {
namespace {

// The table: a slot per index with a generation that grows when its window
// dies, so an old handle never names a new window. The lock guards the slots;
// the records themselves belong to the UI thread.
struct Slot {
    // Starts at 1 because SplitHandle rejects a handle whose upper half is zero.
    uint32_t generation = 1;
    RecordPtr rec;
};

std::mutex g_tableLock;
std::vector<Slot> g_slots;
// Indexes emptied by Remove; the last one freed is the first one used again.
std::vector<uint32_t> g_freeSlots;

// The generation fills the upper 32 bits and index + 1 the lower, so index 0 with generation 1
// becomes 0x0000000100000001. The + 1 keeps the lower half from being zero for the first slot.
// This needs 64-bit pointers, since a narrower uintptr_t would drop the generation.
HWND MakeHandle(uint32_t index, uint32_t generation)
{
    const uint64_t v = (static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(index) + 1);
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(v));
}

// Undoes MakeHandle. A null handle, or a value that fits in 32 bits, fails here and leaves both
// outputs untouched. Success says only that the value has the right form; the index must still be
// checked against the table.
bool SplitHandle(HWND hwnd, uint32_t* index, uint32_t* generation)
{
    const uint64_t v = reinterpret_cast<uintptr_t>(hwnd);
    const uint32_t low = static_cast<uint32_t>(v & 0xFFFFFFFFu);
    if (low == 0 || (v >> 32) == 0)
        return false;
    *index = low - 1;
    *generation = static_cast<uint32_t>(v >> 32);
    return true;
}

// The caller must hold g_tableLock. The result is a shared reference, so the record outlives its
// slot for as long as a caller keeps it, even when the window is destroyed in the meantime.
RecordPtr LookupLocked(HWND hwnd)
{
    uint32_t index = 0;
    uint32_t generation = 0;
    if (!SplitHandle(hwnd, &index, &generation) || index >= g_slots.size())
        return nullptr;
    Slot& slot = g_slots[index];
    // A generation that differs means the slot was emptied, and perhaps filled again, after this
    // handle was made.
    if (slot.generation != generation || !slot.rec)
        return nullptr;
    return slot.rec;
}

// A reused slot had its generation raised by Remove, so the handle made here differs from the one
// the slot's previous window had.
HWND Insert(const RecordPtr& rec)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    uint32_t index = 0;
    if (!g_freeSlots.empty()) {
        index = g_freeSlots.back();
        g_freeSlots.pop_back();
    } else {
        index = static_cast<uint32_t>(g_slots.size());
        g_slots.emplace_back();
    }
    Slot& slot = g_slots[index];
    slot.rec = rec;
    rec->handle = MakeHandle(index, slot.generation);
    return rec->handle;
}

// A stale handle changes nothing: after the first removal the generation no longer matches, so the
// same index cannot be put on the free list twice by one handle.
void Remove(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    uint32_t index = 0;
    uint32_t generation = 0;
    if (!SplitHandle(hwnd, &index, &generation) || index >= g_slots.size())
        return;
    Slot& slot = g_slots[index];
    if (slot.generation != generation)
        return;
    slot.rec.reset();
    // The count wraps from UINT32_MAX to 1 and skips 0, which SplitHandle would refuse.
    slot.generation = slot.generation == UINT32_MAX ? 1 : slot.generation + 1;
    g_freeSlots.push_back(index);
}

// The class registry, by lower-case name; atoms from 0xC000 as Windows does.
std::mutex g_classLock;
std::map<std::u16string, std::shared_ptr<ClassRecord>> g_classes;
// Guarded by g_classLock like the map. RegisterClassExW stops when this reaches 0xFFFF, so the
// last atom handed out is 0xFFFE.
ATOM g_nextAtom = 0xC000;

// A null pointer reads as an empty string, so callers may pass optional names straight through.
std::u16string FromWide(const WCHAR* s)
{
    std::u16string out;
    if (s)
        for (; *s; ++s)
            out.push_back(static_cast<char16_t>(*s));
    return out;
}

// Folds ASCII letters only: "Edit" and "EDIT" give the same key, while names that differ in the
// case of an accented letter stay distinct.
std::u16string Lower(std::u16string s)
{
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// The shared pointer keeps the class record alive after the lock is released, even if the class is
// unregistered right then.
std::shared_ptr<ClassRecord> FindClass(const WCHAR* name)
{
    std::lock_guard<std::mutex> lock(g_classLock);
    auto it = g_classes.find(Lower(FromWide(name)));
    return it == g_classes.end() ? nullptr : it->second;
}

// Each thread has its own last error, as on Windows, so a failure on one thread does not show on
// another.
thread_local DWORD t_lastError = 0;

QString ToQString(const std::u16string& s)
{
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

// Gate for the calls that touch widgets. On another thread it sets the last error, so the caller
// only has to return its failure value.
bool OnUiThreadOrFail()
{
    if (IsUiThread())
        return true;
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return false;
}

// The offscreen platform cannot raise top-level windows (and says so each time).
void Raise(QWidget& w)
{
    // A widget with a parent is raised on the offscreen platform too, as that only reorders it
    // among its siblings.
    if (w.parentWidget() || QGuiApplication::platformName() != QLatin1String("offscreen"))
        w.raise();
}

// Declared ahead because ApplyWindowHints must restore the owner link before it shows a window
// again.
void SetTransientParent(WindowRecord& rec);

// Window hints from the caption bits and the class style.
// The window manager's frame around the last decorated window it framed: the guess for the next one.
std::mutex g_knownFrameLock;
// Null margins until OnFrameMargins has been given a real frame, so the first decorated window
// starts with no assumed frame.
QMargins g_knownFrame;

// Builds the whole flag set from the record each time and compares it with the widget's. Only a
// difference leads to setWindowFlags, because that call hides the widget and a needless one would
// make the window flicker. Children and overlays are left out, as they have no window manager
// frame.
void ApplyWindowHints(WindowRecord& rec)
{
    if (!rec.widget || (rec.style & WS_CHILD) || IsOverlay(rec))
        return;
    // An owned window stays above its owner, as a dialog (Qt gives only those WM_TRANSIENT_FOR).
    Qt::WindowFlags flags = (rec.exStyle & WS_EX_TOOLWINDOW) ? Qt::Tool : rec.owner ? Qt::Dialog : Qt::Window;
    // WS_CAPTION is made of two bits, one of which is WS_BORDER alone, so the test must ask for
    // both; a merely bordered window counts as frameless.
    if ((rec.style & WS_CAPTION) == WS_CAPTION) {
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (rec.style & WS_SYSMENU) {
            flags |= Qt::WindowSystemMenuHint;
            if (!(rec.cls->wc.style & CS_NOCLOSE))
                flags |= Qt::WindowCloseButtonHint;
        }
        if (rec.style & WS_MINIMIZEBOX)
            flags |= Qt::WindowMinimizeButtonHint;
        if (rec.style & WS_MAXIMIZEBOX)
            flags |= Qt::WindowMaximizeButtonHint;
    } else {
        flags |= Qt::FramelessWindowHint;
    }
    if (rec.exStyle & WS_EX_TOPMOST)
        flags |= Qt::WindowStaysOnTopHint;
    const bool visible = rec.widget->isVisible();
    if (rec.widget->windowFlags() != flags) {
        // Until the window manager tells, a decorated window is assumed to get the frame the last one got.
        const QMargins frame = (flags & Qt::FramelessWindowHint) ? QMargins() : KnownFrame();
        // Only the record is changed here. The flag makes the next SetWindowPos call ApplyGeometry
        // even when neither position nor size changes, and ApplyGeometry clears it.
        if (frame != rec.frame) {
            rec.frame = frame;
            rec.frameChanged = true;
        }
        rec.widget->setWindowFlags(flags); // hides the widget
        if (visible) {
            SetTransientParent(rec); // a native window made again has no owner yet
            rec.widget->show();
        }
    }
}

// Without a sizing border a top-level window keeps the size it is given.
void ApplySizeLimits(WindowRecord& rec)
{
    if (!rec.widget || (rec.style & WS_CHILD) || IsOverlay(rec))
        return;
    // The sizes are the window's, frame included; the widget's are less the window manager's frame.
    const int fw = rec.frame.left() + rec.frame.right(), fh = rec.frame.top() + rec.frame.bottom();
    // An outer width of 400 with a frame of 4 on each side leaves 392 for the widget.
    const int w = rec.rect.right - rec.rect.left - fw;
    const int h = rec.rect.bottom - rec.rect.top - fh;
    if (!(rec.style & WS_THICKFRAME))
        rec.widget->setFixedSize(std::max(w, 0), std::max(h, 0));
    else {
        // The user's resizing keeps to the procedure's tracking limits.
        rec.widget->setMinimumSize(std::max(rec.minTrack.x - fw, 0), std::max(rec.minTrack.y - fh, 0));
        // Qt accepts no maximum above QWIDGETSIZE_MAX, and the lower bound of 1 keeps a tracking
        // limit smaller than the frame from turning into a zero or negative maximum.
        rec.widget->setMaximumSize(std::min(std::max(rec.maxTrack.x - fw, 1), QWIDGETSIZE_MAX),
                                   std::min(std::max(rec.maxTrack.y - fh, 1), QWIDGETSIZE_MAX));
    }
}

// A window without caption or sizing border that covers a whole monitor is a full-screen window, as the Windows
// shell takes it: the window manager is told so (_NET_WM_STATE_FULLSCREEN through Qt's window state), and told
// again when the window leaves that place or takes a frame.
bool CoversMonitor(const WindowRecord& rec)
{
    // A caption or a sizing border rules full screen out before any rectangle is compared.
    if ((rec.style & WS_CHILD) || (rec.style & WS_CAPTION) == WS_CAPTION || (rec.style & WS_THICKFRAME))
        return false;
    const QRect r(rec.rect.left, rec.rect.top, rec.rect.right - rec.rect.left, rec.rect.bottom - rec.rect.top);
    if (r.isEmpty())
        return false;
    // The match must be exact: on a 1920 by 1080 screen at 0,0 a window of 1920 by 1079 does not
    // count, and neither does one that spans two monitors.
    for (const QScreen* screen : QGuiApplication::screens())
        if (screen->geometry() == r)
            return true;
    return false;
}

// Brings the widget's full-screen bit in line with the record's rectangle and style, in both
// directions. The other state bits are kept. A minimised window is passed over, so its state is
// not disturbed while it is iconic.
void ApplyFullScreenState(WindowRecord& rec)
{
    if (!rec.widget || (rec.style & WS_CHILD) || rec.iconic || IsOverlay(rec))
        return;
    const bool full = CoversMonitor(rec);
    const Qt::WindowStates state = rec.widget->windowState();
    // Nothing to do when the widget already agrees; setting the state again would only bother the
    // window manager.
    if (full == ((state & Qt::WindowFullScreen) != 0))
        return;
    rec.widget->setWindowState(full ? (state | Qt::WindowFullScreen) : (state & ~Qt::WindowFullScreen));
}

// Pushes the record's rectangle to the widget and does not change that rectangle. Records hold
// outer sizes, so this is where the frame is taken off.
void ApplyGeometry(WindowRecord& rec)
{
    if (!rec.widget)
        return;
    // The frame is applied by what follows, so the request noted by ApplyWindowHints or
    // OnFrameMargins is settled.
    rec.frameChanged = false;
    if (IsOverlay(rec)) {
        // A pane of the owner's top-level widget, which sits at the owner's rectangle inside its frame.
        RecordPtr owner = Lookup(rec.owner);
        // The overlay's rectangle is in screen coordinates while Qt wants it relative to the
        // parent widget. With the owner at 100,100 and a frame of 4 left and 24 top, an overlay at
        // 150,150 is placed at 46,26. Without an owner the screen coordinates are used as they
        // are.
        const QPoint origin = owner ? QPoint(owner->rect.left + owner->frame.left(), owner->rect.top + owner->frame.top())
                                    : QPoint();
        rec.widget->setGeometry(rec.rect.left - origin.x(), rec.rect.top - origin.y(),
                                std::max<int>(rec.rect.right - rec.rect.left, 0),
                                std::max<int>(rec.rect.bottom - rec.rect.top, 0));
        // Keeps the pane above the owner's other child widgets.
        rec.widget->raise();
        return;
    }
    // The limits must come first: Qt holds setGeometry to the minimum and maximum size, so the old
    // fixed size would otherwise override the new one.
    ApplySizeLimits(rec);
    ApplyFullScreenState(rec);
    // A child of a window with a menu bar sits in the client area below it; a top-level widget sits inside the
    // window manager's frame.
    const int top = (rec.style & WS_CHILD) ? MenuBarHeight(rec.parent) : 0;
    const QMargins& f = rec.frame;
    // An outer rectangle from 100,100 to 500,400 with a frame of 4 left, 24 top, 4 right and 4
    // bottom puts the widget at 104,124 with 392 by 272. For a child, the menu bar height shifts
    // the position but is not taken off the height.
    rec.widget->setGeometry(rec.rect.left + f.left(), rec.rect.top + top + f.top(),
                            std::max(rec.rect.right - rec.rect.left - f.left() - f.right(), 0),
                            std::max(rec.rect.bottom - rec.rect.top - f.top() - f.bottom(), 0));
    LayoutScrollBars(rec);
}

// Links the two native windows so that the window manager knows the owner. The link belongs to the
// native window, not to the widget, so it has to be made again whenever either native window is
// recreated.
void SetTransientParent(WindowRecord& rec)
{
    if (!rec.widget || !rec.owner || IsOverlay(rec))
        return;
    RecordPtr owner = Lookup(rec.owner);
    if (!owner || !owner->widget)
        return;
    // A child window owns through its top-level window, as on Windows (and only a top-level has a window handle).
    QWidget* top = owner->widget->window();
    // winId makes Qt create the native window; before that windowHandle would be null and no link
    // could be made.
    top->winId();
    rec.widget->winId();
    if (rec.widget->windowHandle() && top->windowHandle())
        rec.widget->windowHandle()->setTransientParent(top->windowHandle());
}

// The children in z-order of a parent (or the top-level windows for null).
std::vector<HWND>* SiblingList(WindowRecord& rec)
{
    // A window without a parent gives null, so callers skip the reordering and no z-order list is
    // kept for top-level windows.
    if (!rec.parent)
        return nullptr;
    // The pointer returned leads into the parent's record, so it must be used at once and not kept
    // across a Dispatch that could destroy the parent.
    RecordPtr parent = Lookup(rec.parent);
    return parent ? &parent->children : nullptr;
}

void Unlink(WindowRecord& rec)
{
    if (auto* list = SiblingList(rec))
        list->erase(std::remove(list->begin(), list->end(), rec.handle), list->end());
}

// Sends WM_DESTROY from the top down, so a parent hears of it while its children still exist and
// can be reached by handle.
void SendDestroy(const RecordPtr& rec)
{
    Dispatch(rec, WM_DESTROY, 0, 0);
    // Works on a copy because the procedures may destroy or create children, which changes the
    // list during the walk. A child already gone is skipped by the lookup.
    const std::vector<HWND> children = rec->children;
    for (HWND child : children)
        if (RecordPtr c = Lookup(child))
            SendDestroy(c);
}

// Works from the bottom up: the children are finished before the window itself gets WM_NCDESTROY.
// The handle stays valid until Remove, so the procedure can still use it in that last message.
void FinishDestroy(const RecordPtr& rec)
{
    // Each child takes itself off this list through Unlink, so the loop needs a copy.
    const std::vector<HWND> children = rec->children;
    for (HWND child : children)
        if (RecordPtr c = Lookup(child))
            FinishDestroy(c);
    // Stopped before WM_NCDESTROY so that they no longer fire while the window is coming down.
    for (auto& [id, timer] : rec->timers)
        timer->stop();
    Dispatch(rec, WM_NCDESTROY, 0, 0);
    OnWindowDestroyed(*rec);
    ForgetLayered(rec->handle);
    // Gathered after WM_NCDESTROY, so timers set during that message are included. The ids are
    // copied first so that the map is not being walked while KillTimer runs.
    std::vector<UINT_PTR> ids;
    for (auto& [id, timer] : rec->timers)
        ids.push_back(id);
    for (UINT_PTR id : ids)
        KillTimer(rec->handle, id);
    Unlink(*rec);
    rec->children.clear();
    // From here on the handle is dead for every lookup; the caller's shared pointer keeps the
    // record itself for the steps below.
    Remove(rec->handle);
    {
        std::lock_guard<std::mutex> lock(g_classLock);
        // Counterpart of the increment in CreateWindowExW. UnregisterClassW refuses the class
        // until this count is back to zero.
        rec->cls->windows--;
    }
    if (rec->widget) {
        QWidget* w = rec->widget;
        // Cleared before hide, so code reached from the hide event through this record finds no
        // widget to work on.
        rec->widget = nullptr;
        w->hide();
        w->deleteLater(); // may be inside its own event handler
    }
}

} // namespace

// Asks the procedure for its tracking limits and stores them for ApplySizeLimits. The window may
// be gone when this returns, so the caller must check.
void QueryMinMax(const RecordPtr& rec)
{
    MINMAXINFO mmi{};
    // A procedure that leaves the structure alone accepts sizes from 0 to 32767.
    mmi.ptMinTrackSize = POINT{0, 0};
    mmi.ptMaxTrackSize = POINT{0x7FFF, 0x7FFF};
    Dispatch(rec, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    rec->minTrack = mmi.ptMinTrackSize;
    rec->maxTrack = mmi.ptMaxTrackSize;
}

// Takes g_tableLock for the search only. The mutex is not recursive, so code that already holds it
// must use LookupLocked instead.
RecordPtr Lookup(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    return LookupLocked(hwnd);
}

bool IsLive(HWND hwnd)
{
    return Lookup(hwnd) != nullptr;
}

// For public calls that report a bad handle through the last error; Lookup is the silent form.
RecordPtr LookupOrFail(HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return rec;
}

// Returns a snapshot, so callers can destroy windows while they walk it. Its entries may therefore
// be dead by the time they are reached, and callers have to check.
std::vector<RecordPtr> AllRecords()
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    std::vector<RecordPtr> out;
    for (auto& slot : g_slots)
        if (slot.rec)
            out.push_back(slot.rec);
    return out;
}

// Climbs through parents only while the window is a child, so an owner does not count as an
// ancestor. The handles are compared before the lookup, so equal handles give true even for a
// stale one. The depth limit of 1000 ends the walk should the parents ever form a loop.
bool IsDescendantOrSelf(HWND ancestor, HWND hwnd)
{
    for (int depth = 0; hwnd && depth < 1000; ++depth) {
        if (hwnd == ancestor)
            return true;
        RecordPtr rec = Lookup(hwnd);
        if (!rec || !(rec->style & WS_CHILD))
            return false;
        hwnd = rec->parent;
    }
    return false;
}

namespace {

// The user sizes a top-level window (not maximised, minimised or full screen).
bool UserSizing(const WindowRecord& rec, const RECT& old, const RECT& rect)
{
    if ((rec.style & WS_CHILD) || rec.zoomed || rec.iconic || !rec.widget)
        return false;
    if (rec.widget->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen))
        return false;
    // Compares sizes, not positions, so a plain move does not start a sizing run.
    return old.right - old.left != rect.right - rect.left || old.bottom - old.top != rect.bottom - rect.top;
}

// The edge being dragged, from the sides that moved.
WPARAM SizingEdge(const RECT& old, const RECT& rect)
{
    // The WMSZ values add up: WMSZ_TOP is 3 and WMSZ_LEFT is 1, and their sum 4 is WMSZ_TOPLEFT;
    // WMSZ_BOTTOM 6 plus WMSZ_RIGHT 2 is 8, WMSZ_BOTTOMRIGHT. When both opposite sides moved, left
    // wins over right and top over bottom.
    const WPARAM h = old.left != rect.left ? WMSZ_LEFT : (old.right != rect.right ? WMSZ_RIGHT : 0);
    if (old.top != rect.top)
        return WMSZ_TOP + h;
    if (old.bottom != rect.bottom)
        return WMSZ_BOTTOM + h;
    return h;
}

// X11 has no sizing loop: WM_ENTERSIZEMOVE comes before the first of a run of
// user resizes, WM_SIZING with each (its rectangle may be changed), and
// WM_EXITSIZEMOVE once the resizes pause for 250 ms.
RECT OnUserSizing(const RecordPtr& rec, const RECT& old, const RECT& rect)
{
    const HWND hwnd = rec->handle;
    const char* const name = "kytSizeMoveEnd";
    // The timer is stored under the widget by name, so the record needs no field for it and later
    // resizes find the same one.
    auto* timer = rec->widget->findChild<QTimer*>(QLatin1String(name), Qt::FindDirectChildrenOnly);
    if (!timer) {
        timer = new QTimer(rec->widget); // goes with the widget
        timer->setObjectName(QLatin1String(name));
        timer->setSingleShot(true);
        timer->setInterval(250);
        // Captures the handle, not the record: the timer then does not keep a dead window's record
        // alive, and the lookup tells whether the window still exists.
        QObject::connect(timer, &QTimer::timeout, [hwnd] {
            if (RecordPtr r = Lookup(hwnd); r && !r->destroying)
                Dispatch(r, WM_EXITSIZEMOVE, 0, 0);
        });
    }
    // A running timer means a run of resizes is under way, so the opening message is sent just
    // once per run.
    if (!timer->isActive())
        Dispatch(rec, WM_ENTERSIZEMOVE, 0, 0);
    // The procedure may edit this copy. It is returned even if the window died meanwhile, so the
    // caller has to check before using it.
    RECT sizing = rect;
    if (IsLive(hwnd))
        Dispatch(rec, WM_SIZING, SizingEdge(old, rect), reinterpret_cast<LPARAM>(&sizing));
    // Starting a running timer begins its 250 ms again, which puts off the end of the run with
    // every resize.
    if (IsLive(hwnd) && rec->widget)
        timer->start();
    return sizing;
}

} // namespace

// Takes in a geometry the window system has already applied. That is why no WM_WINDOWPOSCHANGING
// goes out here, unlike in SetWindowPos: only the result is announced, and only the sizing
// rectangle can still be altered by the procedure.
void OnSystemGeometry(HWND hwnd, const RECT& reported)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec || rec->destroying)
        return;
    const RECT old = rec->rect;
    if (old.left == reported.left && old.top == reported.top && old.right == reported.right &&
        old.bottom == reported.bottom)
        return; // our own SetWindowPos already told the procedure
    RECT rect = reported;
    if (UserSizing(*rec, old, reported)) {
        rect = OnUserSizing(rec, old, reported);
        if (!IsLive(hwnd) || rec->destroying)
            return;
        // The procedure may hand back an inverted rectangle; one with left 100 and right 80
        // becomes empty at 100 instead of having a negative width.
        rect.right = std::max(rect.right, rect.left);
        rect.bottom = std::max(rect.bottom, rect.top);
    }
    WINDOWPOS pos{hwnd,
                  nullptr,
                  rect.left,
                  rect.top,
                  rect.right - rect.left,
                  rect.bottom - rect.top,
                  SWP_NOZORDER | SWP_NOACTIVATE};
    if (old.left == rect.left && old.top == rect.top)
        pos.flags |= SWP_NOMOVE;
    if (old.right - old.left == pos.cx && old.bottom - old.top == pos.cy)
        pos.flags |= SWP_NOSIZE;
    // Stored before the message, so a procedure that asks for its rectangle sees the new one, and
    // a repeated report of it stops at the comparison above.
    rec->rect = rect;
    if (rect.left != reported.left || rect.top != reported.top || rect.right != reported.right ||
        rect.bottom != reported.bottom)
        ApplyGeometry(*rec); // the procedure changed the sizing rectangle
    Dispatch(rec, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    if ((pos.flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE))
        RaiseWinEvent(EVENT_OBJECT_LOCATIONCHANGE, hwnd, OBJID_WINDOW);
}

QMargins KnownFrame()
{
    std::lock_guard<std::mutex> lock(g_knownFrameLock);
    return g_knownFrame;
}

// Takes the frame the window manager really gave and grows the outer rectangle by the difference,
// so the client area keeps its size. Minimised windows are passed over and keep their last frame.
void OnFrameMargins(HWND hwnd, const QMargins& margins)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec || rec->destroying || (rec->style & WS_CHILD) || !rec->widget || rec->iconic)
        return;
    // Null margins are not remembered, so an undecorated window does not spoil the guess for the
    // next decorated one.
    if (!margins.isNull()) {
        std::lock_guard<std::mutex> lock(g_knownFrameLock);
        g_knownFrame = margins;
    }
    if (margins == rec->frame)
        return;
    const QMargins old = rec->frame;
    const RECT r = rec->rect;
    // With no frame before and a new one of 4 left, 24 top, 4 right and 4 bottom, a 400 by 300
    // window becomes 408 by 328.
    const int width = r.right - r.left + (margins.left() + margins.right()) - (old.left() + old.right());
    const int height = r.bottom - r.top + (margins.top() + margins.bottom()) - (old.top() + old.bottom());
    QRect frame(0, 0, std::max(width, 0), std::max(height, 0));
    // Grows around the middle, so the window does not drift: one of 400 by 300 at 100,100 that
    // becomes 408 by 328 moves to 96,86.
    frame.moveCenter(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top).center());
    // What stood inside the work area stays inside it, title bar and all.
    const QPoint centre((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    const QScreen* screen = QGuiApplication::screenAt(centre);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        if (area.contains(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top))) {
            // The size must be cut to the work area before the clamps below; a larger window would
            // make their upper bound smaller than the lower one, which std::clamp does not allow.
            frame.setWidth(std::min(frame.width(), area.width()));
            frame.setHeight(std::min(frame.height(), area.height()));
            frame.moveLeft(std::clamp(frame.left(), area.left(), area.left() + area.width() - frame.width()));
            frame.moveTop(std::clamp(frame.top(), area.top(), area.top() + area.height() - frame.height()));
        }
    }
    // Set before SetWindowPos, whose ApplyGeometry subtracts this frame. The flag makes it do so
    // even if the outer rectangle comes out unchanged.
    rec->frame = margins;
    rec->frameChanged = true;
    // Here the outer rectangle stays as it is and the widget shrinks by the frame instead.
    if (rec->zoomed) {
        // The window manager keeps a maximised window on the work area itself.
        ApplyGeometry(*rec);
        return;
    }
    SetWindowPos(hwnd, nullptr, frame.x(), frame.y(), frame.width(), frame.height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

void OnScreenDpi(HWND hwnd, int dpi)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec || rec->destroying || (rec->style & WS_CHILD))
        return;
    if (dpi == rec->dpi)
        return;
    // Stored before the message, so the procedure already finds the new value in use.
    rec->dpi = dpi;
    // The suggestion is the present rectangle, not a scaled one, so the window keeps its size
    // unless the procedure changes it.
    RECT suggested = rec->rect;
    Dispatch(rec, WM_DPICHANGED, MAKEWPARAM(static_cast<WORD>(dpi), static_cast<WORD>(dpi)),
             reinterpret_cast<LPARAM>(&suggested));
}

void ClearRegistry()
{
    // Destroying one window takes its owned windows with it, so later entries of the snapshot may
    // already be dead.
    for (const RecordPtr& rec : AllRecords())
        if (!(rec->style & WS_CHILD) && IsLive(rec->handle))
            DestroyWindow(rec->handle);
    // Locked only after the windows are gone, because FinishDestroy takes this same non-recursive
    // lock for each of them.
    std::lock_guard<std::mutex> lock(g_classLock);
    g_classes.clear();
}

} // namespace detail

using namespace detail;

DWORD GetLastError()
{
    return t_lastError;
}
void SetLastError(DWORD error)
{
    t_lastError = error;
}

// Stores its own copy of the class under the lower-case name, so "Edit" is refused once "EDIT"
// exists. The atom counter only moves forward: an atom is not given out again after its class is
// unregistered.
ATOM RegisterClassExW(const WNDCLASSEXW* wc)
{
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || !wc->lpszClassName[0] || !wc->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto cls = std::make_shared<ClassRecord>();
    cls->name = FromWide(wc->lpszClassName);
    cls->key = Lower(cls->name);
    cls->wc = *wc;
    std::lock_guard<std::mutex> lock(g_classLock);
    if (g_classes.count(cls->key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    if (g_nextAtom == 0xFFFF) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return 0;
    }
    cls->atom = g_nextAtom++;
    // The copied structure still points at the caller's name buffer, which may not last, so it is
    // turned to the string held by the record itself.
    cls->wc.lpszClassName = reinterpret_cast<const WCHAR*>(cls->name.c_str());
    cls->wc.lpszMenuName = nullptr;
    g_classes[cls->key] = cls;
    return cls->atom;
}

// The window count is lowered only after WM_NCDESTROY, so a procedure cannot unregister its class
// from inside the last window's final messages. A null name reads as empty and is not found, since
// registration refuses empty names.
BOOL UnregisterClassW(const WCHAR* className, HINSTANCE)
{
    std::lock_guard<std::mutex> lock(g_classLock);
    auto it = g_classes.find(Lower(FromWide(className)));
    if (it == g_classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (it->second->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    g_classes.erase(it);
    return TRUE;
}

// The class name pointer in the result leads into the class record and is not a copy, so it should
// not be kept beyond the class's registration.
BOOL GetClassInfoExW(HINSTANCE, const WCHAR* className, WNDCLASSEXW* out)
{
    auto cls = FindClass(className);
    if (!cls || !out) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *out = cls->wc;
    return TRUE;
}

ATOM GetClassAtom(HWND hwnd)
{
    RecordPtr rec = LookupOrFail(hwnd);
    return rec ? rec->cls->atom : 0;
}

HCURSOR GetClassCursor(HWND hwnd)
{
    RecordPtr rec = LookupOrFail(hwnd);
    return rec ? rec->cls->wc.hCursor : nullptr;
}

// Changes the class as a whole. The cursor copied into each window's record at creation is not
// touched here.
HCURSOR SetClassCursor(HWND hwnd, HCURSOR cursor)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_classLock);
    HCURSOR old = rec->cls->wc.hCursor;
    rec->cls->wc.hCursor = cursor;
    return old;
}

// Runs in a fixed order: check the arguments, enter the record in the table, make the widget, link
// it to its parent, then send the creation messages and show the window. The checks come before
// Insert, so a refused call leaves nothing behind; a failure after it must go through
// DestroyWindow to undo the table entry and the class count.
HWND CreateWindowExW(DWORD exStyle, const WCHAR* className, const WCHAR* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param)
{
    if (!OnUiThreadOrFail()) {
        KYT_LOG_W(TAG, "CreateWindowExW: not on the UI thread");
        return nullptr;
    }
    auto cls = FindClass(className);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        KYT_LOG_W(TAG, "CreateWindowExW: unknown class");
        return nullptr;
    }
    auto rec = std::make_shared<WindowRecord>();
    rec->cls = cls;
    // Copied per window, so SetWindowLongPtrW can replace one window's procedure without affecting
    // others of the class.
    rec->proc = cls->wc.lpfnWndProc;
    rec->exStyle = exStyle;
    rec->instance = instance;
    rec->text = FromWide(windowName);
    rec->cursor = cls->wc.hCursor;
    RecordPtr parentRec;
    // A message-only window gets no widget and cannot be visible, but it still receives
    // WM_NCCREATE and WM_CREATE.
    if (parent == HWND_MESSAGE) {
        rec->messageOnly = true;
        style &= ~WS_VISIBLE;
    } else if (parent) {
        parentRec = Lookup(parent);
        if (!parentRec) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            KYT_LOG_W(TAG, "CreateWindowExW: stale parent or owner");
            return nullptr;
        }
        // Without WS_CHILD the given window becomes the owner, even when it is itself a child;
        // only a child with an owner of its own passes that one on. SetTransientParent later goes
        // up to the top-level widget.
        if (style & WS_CHILD)
            rec->parent = parent;
        else
            rec->owner = parentRec->owner && (parentRec->style & WS_CHILD) ? parentRec->owner : parent;
    } else if (style & WS_CHILD) {
        SetLastError(ERROR_INVALID_PARAMETER);
        KYT_LOG_W(TAG, "CreateWindowExW: child window without parent");
        return nullptr;
    }
    // Such a parent has no widget for the child to sit in.
    if ((style & WS_CHILD) && parentRec && parentRec->messageOnly) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // For a child the menu argument carries the control id; for a top-level window it is a menu,
    // attached further down.
    if (style & WS_CHILD) {
        // An owner is always a top-level window; a child's owner is its top-level ancestor's.
        rec->id = static_cast<int>(reinterpret_cast<intptr_t>(menu));
    }
    const bool visible = (style & WS_VISIBLE) != 0;
    // The record starts hidden and not maximised. ShowWindow, called at the end, sees a real
    // change and sends the show messages; the local style still remembers what was asked for.
    rec->style = style & ~(WS_VISIBLE | WS_MAXIMIZE);
    // A default in x also overrides y, and one in width also overrides height; the window then
    // starts at 0,0 or with an empty size.
    if (x == CW_USEDEFAULT) {
        x = 0;
        y = 0;
    }
    if (width == CW_USEDEFAULT) {
        width = 0;
        height = 0;
    }
    rec->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};

    // The widget is built with its handle, so the table entry has to exist first.
    HWND hwnd = Insert(rec);
    {
        std::lock_guard<std::mutex> lock(g_classLock);
        cls->windows++;
    }
    if (!rec->messageOnly) {
        QWidget* parentWidget = rec->parent ? parentRec->widget.data() : nullptr;
        const bool overlay = IsOverlay(*rec);
        if (overlay) {
            // An overlay becomes a child widget of the owner's top-level widget, whichever window
            // in that tree is the owner.
            RecordPtr owner = Lookup(rec->owner);
            parentWidget = owner && owner->widget ? owner->widget->window() : nullptr;
        }
        rec->widget = new NativeWindow(hwnd, parentWidget);
        if (overlay) {
            // Drawn over the owner; the mouse and the focus go to what lies below.
            rec->widget->setAttribute(Qt::WA_TransparentForMouseEvents);
            rec->widget->setFocusPolicy(Qt::NoFocus);
        }
        if (parentWidget && !visible)
            rec->widget->hide(); // explicitly hidden: Qt would show it with its parent
        if (!rec->text.empty())
            rec->widget->setWindowTitle(ToQString(rec->text));
        ApplyWindowHints(*rec);
        ApplyGeometry(*rec);
        if (!(style & WS_CHILD) && menu)
            AttachMenuBar(hwnd, menu);
        if (style & WS_DISABLED)
            rec->widget->setEnabled(false);
        // Set directly, without WM_DPICHANGED, as the window has not been created yet for its
        // procedure. A window with a parent keeps the record's initial value.
        const QPoint centre((rec->rect.left + rec->rect.right) / 2, (rec->rect.top + rec->rect.bottom) / 2);
        if (const QScreen* screen = rec->parent ? nullptr : QGuiApplication::screenAt(centre))
            rec->dpi = ScreenDpi(screen);
    }
    // Linked before the messages go out, so the parent's list already holds the child while it
    // handles WM_CREATE.
    if (rec->parent)
        parentRec->children.push_back(hwnd); // newest at the bottom, as Windows does

    // Carries the style as requested, with WS_VISIBLE and WS_MAXIMIZE if given, while the record
    // has them removed. Position and size are those left after the defaults were replaced.
    CREATESTRUCTW cs;
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.x = x;
    cs.y = y;
    cs.cx = width;
    cs.cy = height;
    cs.style = static_cast<int32_t>(style);
    cs.lpszName = windowName;
    cs.lpszClass = reinterpret_cast<const WCHAR*>(cls->name.c_str());
    cs.dwExStyle = exStyle;
    // The first message a top-level window gets is WM_GETMINMAXINFO, ahead of WM_NCCREATE, as on
    // Windows.
    if (!rec->messageOnly && !(style & WS_CHILD))
        QueryMinMax(rec);
    // Zero from WM_NCCREATE refuses the window. If it already died in the query above, no message
    // is sent and the next check returns null.
    if (IsLive(hwnd) && !Dispatch(rec, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        if (IsLive(hwnd))
            DestroyWindow(hwnd);
        return nullptr;
    }
    // The order of the tests matters: WM_CREATE goes only to a live window, -1 refuses it, and the
    // last test catches a procedure that destroyed its window and still returned success.
    if (!IsLive(hwnd) || Dispatch(rec, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1 || !IsLive(hwnd)) {
        if (IsLive(hwnd))
            DestroyWindow(hwnd);
        return nullptr;
    }
    if (!rec->messageOnly) {
        // Read from the record again, since WM_CREATE may have resized the window.
        const QSize client = ClientSizeOf(hwnd, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top);
        Dispatch(rec, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.width(), client.height()));
        if (IsLive(hwnd))
            Dispatch(rec, WM_MOVE, 0, MAKELPARAM(rec->rect.left, rec->rect.top));
        // Done before the show, so the window manager knows the owner when the window first
        // appears.
        if (IsLive(hwnd))
            SetTransientParent(*rec);
        if (IsLive(hwnd) && visible)
            ShowWindow(hwnd, (style & WS_MAXIMIZE) && !(style & WS_CHILD) ? SW_SHOWMAXIMIZED : SW_SHOW);
    }
    return IsLive(hwnd) ? hwnd : nullptr;
}

// Tears a window down in stages: hide it, destroy the windows it owns, send WM_DESTROY down the
// tree, then finish from the leaves up. The local shared pointer keeps the record valid
// throughout.
BOOL DestroyWindow(HWND hwnd)
{
    if (!OnUiThreadOrFail())
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    // A procedure may call this again from its own destroy messages; the flag turns that into a
    // success with no second round.
    if (rec->destroying)
        return TRUE;
    rec->destroying = true;
    RaiseWinEvent(EVENT_OBJECT_DESTROY, hwnd, OBJID_WINDOW);
    // Only a visible top-level window is hidden and told so; children vanish with it.
    if (rec->widget && rec->widget->isVisible() && !(rec->style & WS_CHILD)) {
        WINDOWPOS pos{
            hwnd, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE};
        rec->style &= ~WS_VISIBLE;
        rec->widget->hide();
        Dispatch(rec, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    }
    // Owned windows go first, whole.
    for (const RecordPtr& other : AllRecords())
        if (other->owner == hwnd && !(other->style & WS_CHILD) && !other->destroying)
            DestroyWindow(other->handle);
    // Two full passes: every WM_DESTROY in the tree goes out before FinishDestroy frees the first
    // handle.
    SendDestroy(rec);
    FinishDestroy(rec);
    return TRUE;
}

BOOL IsWindow(HWND hwnd)
{
    return IsLive(hwnd) ? TRUE : FALSE;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return 0;
    switch (index) {
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(rec->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(rec->instance);
    // A child reports its parent and any other window its owner, like GetParent.
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>(rec->parent ? rec->parent : rec->owner);
    case GWLP_ID:
        return rec->id;
    case GWL_STYLE:
        return static_cast<LONG_PTR>(rec->style);
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(rec->exStyle);
    case GWLP_USERDATA:
        return rec->userData;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

// Returns the previous value, so 0 can mean either a failure or a value that was 0. GWLP_HINSTANCE
// and GWLP_HWNDPARENT can be read through GetWindowLongPtrW but end in the error case here.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return 0;
    // User data is the one index accepted from other threads; the rest may lead to the widget or
    // the procedure.
    if (index != GWLP_USERDATA && !OnUiThreadOrFail())
        return 0;
    LONG_PTR old = 0;
    switch (index) {
    case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(rec->proc);
        // A null procedure is ignored, so the window keeps one to dispatch to.
        if (value)
            rec->proc = reinterpret_cast<WNDPROC>(value);
        return old;
    case GWLP_ID:
        old = rec->id;
        rec->id = static_cast<int>(value);
        return old;
    case GWL_STYLE:
        old = static_cast<LONG_PTR>(rec->style);
        // WS_VISIBLE is kept from the record whatever the caller passes: setting the bit alone
        // would mark the window as shown while its widget stays hidden.
        rec->style = (static_cast<DWORD>(value) & ~WS_VISIBLE) | (rec->style & WS_VISIBLE);
        // Comes first because it may change the frame, which ApplySizeLimits subtracts. The new
        // frame reaches the widget's position with the next SetWindowPos.
        ApplyWindowHints(*rec);
        ApplySizeLimits(*rec);
        ApplyFullScreenState(*rec);
        return old;
    case GWL_EXSTYLE:
        old = static_cast<LONG_PTR>(rec->exStyle);
        rec->exStyle = static_cast<DWORD>(value);
        ApplyWindowHints(*rec);
        return old;
    case GWLP_USERDATA:
        old = rec->userData;
        rec->userData = value;
        return old;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

HWND GetParent(HWND hwnd)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return nullptr;
    return (rec->style & WS_CHILD) ? rec->parent : rec->owner;
}

HWND GetWindowOwner(HWND hwnd)
{
    RecordPtr rec = LookupOrFail(hwnd);
    return rec ? rec->owner : nullptr;
}

// The walk starts at the window's parent, so a window is not its own child. Grandchildren count,
// owned windows do not.
BOOL IsChild(HWND parent, HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec || !(rec->style & WS_CHILD) || !parent || hwnd == parent)
        return FALSE;
    return IsDescendantOrSelf(parent, rec->parent) ? TRUE : FALSE;
}

int GetDlgCtrlID(HWND hwnd)
{
    RecordPtr rec = LookupOrFail(hwnd);
    return rec && (rec->style & WS_CHILD) ? rec->id : 0;
}

HWND GetDlgItem(HWND parent, int id)
{
    RecordPtr rec = LookupOrFail(parent);
    if (!rec)
        return nullptr;
    // Looks at direct children only. With duplicate ids the one nearest the top of the z-order is
    // returned.
    for (HWND child : rec->children)
        if (RecordPtr c = Lookup(child); c && c->id == id)
            return child;
    return nullptr;
}

BOOL SetWindowTextW(HWND hwnd, const WCHAR* text)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    // Goes through the procedure, so a control can keep its text in its own way.
    return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND hwnd, WCHAR* buffer, int maxCount)
{
    if (!buffer || maxCount <= 0)
        return 0;
    // Emptied before the lookup, so a caller that ignores a failure still reads an empty string.
    buffer[0] = 0;
    if (!LookupOrFail(hwnd))
        return 0;
    return static_cast<int>(
        SendMessageW(hwnd, WM_GETTEXT, static_cast<WPARAM>(maxCount), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND hwnd)
{
    if (!LookupOrFail(hwnd))
        return 0;
    return static_cast<int>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

// The central path for changes made by the program. It announces the change, lets the procedure
// edit it, stores the result in the record, applies it to geometry, z-order and visibility in that
// order, and reports the outcome. The geometry comes before the show, so the window appears in its
// final place.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    if (!OnUiThreadOrFail())
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    const RECT old = rec->rect;
    WINDOWPOS pos{hwnd, insertAfter, x, y, cx, cy, flags};
    if (flags & SWP_NOMOVE) {
        pos.x = old.left;
        pos.y = old.top;
    }
    if (flags & SWP_NOSIZE) {
        pos.cx = old.right - old.left;
        pos.cy = old.bottom - old.top;
    }
    pos.cx = std::max(pos.cx, 0);
    pos.cy = std::max(pos.cy, 0);
    const bool visible = (rec->style & WS_VISIBLE) != 0;
    // Showing a visible window or hiding a hidden one is dropped here, so the procedure gets
    // WM_SHOWWINDOW only for a real change.
    if ((flags & SWP_SHOWWINDOW) && visible)
        pos.flags &= ~SWP_SHOWWINDOW;
    if ((flags & SWP_HIDEWINDOW) && !visible)
        pos.flags &= ~SWP_HIDEWINDOW;
    if (pos.flags & SWP_SHOWWINDOW)
        Dispatch(rec, WM_SHOWWINDOW, TRUE, 0);
    else if (pos.flags & SWP_HIDEWINDOW)
        Dispatch(rec, WM_SHOWWINDOW, FALSE, 0);
    if (!IsLive(hwnd))
        return FALSE;
    // The procedure may rewrite position, size and flags in this structure, and the code below
    // reads them from it.
    Dispatch(rec, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    if (!IsLive(hwnd))
        return FALSE;
    // What the procedure left in the record is applied.
    if (old.left == pos.x && old.top == pos.y)
        pos.flags |= SWP_NOMOVE;
    // A request for the size the window already has becomes SWP_NOSIZE: asking for 400 by 300 on a
    // 400 by 300 window counts as no resize, so a call that changes nothing raises no location
    // event.
    if (old.right - old.left == pos.cx && old.bottom - old.top == pos.cy)
        pos.flags |= SWP_NOSIZE;
    rec->rect = RECT{pos.x, pos.y, pos.x + pos.cx, pos.y + pos.cy};
    if ((pos.flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE) || rec->frameChanged)
        ApplyGeometry(*rec);
    else
        ApplyFullScreenState(*rec); // the style may have changed since (SWP_FRAMECHANGED)
    if (!(pos.flags & SWP_NOZORDER)) {
        // The front of the list is the top. The window is taken out before its new place is
        // sought, so it appears once and the position found is right.
        if (auto* list = SiblingList(*rec)) {
            list->erase(std::remove(list->begin(), list->end(), hwnd), list->end());
            if (insertAfter == HWND_BOTTOM)
                list->push_back(hwnd);
            else if (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST)
                list->insert(list->begin(), hwnd);
            else {
                // With A, B, C in the list, placing C after A gives A, C, B. An unknown handle
                // puts the window at the bottom.
                auto it = std::find(list->begin(), list->end(), insertAfter);
                list->insert(it == list->end() ? list->end() : it + 1, hwnd);
            }
        }
        if (rec->widget && (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST))
            Raise(*rec->widget);
        // The topmost bit has to be in the record before the hints are rebuilt from it. A visible
        // window is hidden and shown again when its flags change.
        if (!(rec->style & WS_CHILD) && (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST)) {
            if (insertAfter == HWND_TOPMOST)
                rec->exStyle |= WS_EX_TOPMOST;
            else
                rec->exStyle &= ~WS_EX_TOPMOST;
            ApplyWindowHints(*rec);
        }
    }
    if (pos.flags & SWP_SHOWWINDOW) {
        rec->style |= WS_VISIBLE;
        if (rec->widget) {
            if (!(rec->style & WS_CHILD)) {
                // A hidden window's native window may have been made before it was sized (an owned window's owner
                // is made with it): the window system's answer for that size resized the hidden widget since.
                const QMargins& f = rec->frame;
                const QSize placed(std::max(rec->rect.right - rec->rect.left - f.left() - f.right(), 0),
                                   std::max(rec->rect.bottom - rec->rect.top - f.top() - f.bottom(), 0));
                if (!rec->zoomed && !rec->iconic && rec->widget->size() != placed)
                    ApplyGeometry(*rec);
                SetTransientParent(*rec); // the owner's native window may have been made again since
            }
            rec->widget->show();
            // Children are shown without being activated, as activation belongs to top-level
            // windows.
            if (!(rec->style & WS_CHILD) && !(pos.flags & SWP_NOACTIVATE))
                rec->widget->activateWindow();
        }
    } else if (pos.flags & SWP_HIDEWINDOW) {
        rec->style &= ~WS_VISIBLE;
        if (rec->widget)
            rec->widget->hide();
    }
    // update only schedules a repaint, so several calls in a row are painted together by the event
    // loop.
    if (rec->widget && !(flags & SWP_NOREDRAW) && rec->widget->isVisible())
        rec->widget->update();
    // Sent last, when record and widget hold the final state. The flags tell the procedure what
    // really changed, not what was asked for.
    Dispatch(rec, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    if ((pos.flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE))
        RaiseWinEvent(EVENT_OBJECT_LOCATIONCHANGE, hwnd, OBJID_WINDOW);
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint)
{
    return SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// Returns whether the window was visible before, not whether the call worked. Showing and hiding
// go through SetWindowPos; minimising, maximising and restoring add their own state on top.
BOOL ShowWindow(HWND hwnd, int cmd)
{
    if (!OnUiThreadOrFail())
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    const BOOL wasVisible = (rec->style & WS_VISIBLE) ? TRUE : FALSE;
    if (rec->messageOnly)
        return wasVisible;
    const UINT noActivate = (cmd == SW_SHOWNA || cmd == SW_SHOWNOACTIVATE) ? SWP_NOACTIVATE : 0;
    switch (cmd) {
    case SW_HIDE:
        if (wasVisible)
            SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                         SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
        if (!wasVisible)
            SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                         SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The show above may have destroyed the window. The flag is set before the widget's state
        // changes, so frame reports that arrive during the change are ignored by OnFrameMargins.
        if (IsLive(hwnd) && !rec->iconic) {
            rec->iconic = true;
            if (rec->widget && !(rec->style & WS_CHILD))
                rec->widget->setWindowState(Qt::WindowMinimized);
            Dispatch(rec, WM_SIZE, SIZE_MINIMIZED, 0);
        }
        break;
    case SW_SHOWMAXIMIZED:
        if (!wasVisible)
            SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
        if (IsLive(hwnd) && !rec->zoomed && !(rec->style & WS_CHILD) && rec->widget) {
            // The work area of the window's screen, set here so WM_SIZE comes before the return.
            const QPoint centre((rec->rect.left + rec->rect.right) / 2, (rec->rect.top + rec->rect.bottom) / 2);
            const QScreen* screen = QGuiApplication::screenAt(centre);
            if (!screen)
                screen = QGuiApplication::primaryScreen();
            const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
            // Saved before SetWindowPos overwrites the rectangle, and only when not yet maximised,
            // so a second call cannot replace it with the work area. The flag below is set first
            // as well, so the resize is not taken for the user's.
            rec->restoreRect = rec->rect;
            rec->zoomed = true;
            rec->iconic = false;
            SetWindowPos(hwnd, nullptr, area.x(), area.y(), area.width(), area.height(), SWP_NOZORDER);
            if (IsLive(hwnd) && rec->widget)
                rec->widget->setWindowState(Qt::WindowMaximized);
        }
        break;
    case SW_RESTORE:
        if (!wasVisible)
            SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
        if (IsLive(hwnd) && rec->zoomed) {
            const RECT r = rec->restoreRect;
            if (rec->widget)
                rec->widget->setWindowState(Qt::WindowNoState); // still zoomed: Qt's resizes are not the user's
            rec->zoomed = false;
            SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER);
        } else if (IsLive(hwnd) && rec->iconic) {
            rec->iconic = false;
            if (rec->widget && !(rec->style & WS_CHILD))
                rec->widget->setWindowState(Qt::WindowNoState);
            // Minimising left the rectangle alone, so there is no SetWindowPos here to announce a
            // size, and WM_SIZE has to be sent by hand.
            const QSize client =
                ClientSizeOf(hwnd, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top);
            Dispatch(rec, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.width(), client.height()));
        }
        break;
    default: // SW_SHOW, SW_SHOWNORMAL, SW_SHOWNA, SW_SHOWNOACTIVATE
        // For a window already visible these commands do nothing, not even activate it.
        if (!wasVisible)
            SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                         SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | noActivate);
        break;
    }
    return wasVisible;
}

// Can be called from any thread. TRUE means that the request was queued; if the window dies before
// it runs, ShowWindow finds no record and gives up.
BOOL ShowWindowAsync(HWND hwnd, int cmd)
{
    if (!IsLive(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return PostToUiThread([hwnd, cmd] { ShowWindow(hwnd, cmd); }) ? TRUE : FALSE;
}

BOOL SetOpaquePaint(HWND hwnd, BOOL opaque)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || !rec->widget)
        return FALSE;
    // With this attribute Qt does not clear the background before painting, so the window must
    // then cover every pixel itself.
    rec->widget->setAttribute(Qt::WA_OpaquePaintEvent, opaque != FALSE);
    return TRUE;
}

// A window counts as visible only if it and each ancestor up to the top-level window have
// WS_VISIBLE. Being covered or minimised plays no part, and a broken parent chain gives FALSE.
BOOL IsWindowVisible(HWND hwnd)
{
    for (RecordPtr rec = Lookup(hwnd); rec; rec = (rec->style & WS_CHILD) ? Lookup(rec->parent) : nullptr) {
        if (!(rec->style & WS_VISIBLE))
            return FALSE;
        if (!(rec->style & WS_CHILD))
            return TRUE;
    }
    return FALSE;
}

BOOL IsZoomed(HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    return rec && rec->zoomed ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    return rec && rec->iconic ? TRUE : FALSE;
}

// Returns whether the window was disabled before, not whether the call worked. Qt also disables
// the widgets inside, but the children's own WS_DISABLED bits stay as they were.
BOOL EnableWindow(HWND hwnd, BOOL enable)
{
    if (!OnUiThreadOrFail())
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    const BOOL wasDisabled = (rec->style & WS_DISABLED) ? TRUE : FALSE;
    // True when nothing would change: enabling an enabled window compares true with true and
    // returns without sending WM_ENABLE.
    if ((enable != FALSE) == (wasDisabled == FALSE))
        return wasDisabled;
    if (enable)
        rec->style &= ~WS_DISABLED;
    else
        rec->style |= WS_DISABLED;
    if (rec->widget)
        rec->widget->setEnabled(enable != FALSE);
    Dispatch(rec, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    return rec && !(rec->style & WS_DISABLED) ? TRUE : FALSE;
}

// The client rectangle starts at 0,0 by definition; ClientOrigin gives its place on the screen.
BOOL GetClientRect(HWND hwnd, RECT* rect)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || !rect)
        return FALSE;
    const QSize client = ClientSizeOf(hwnd, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top);
    *rect = RECT{0, 0, client.width(), client.height()};
    return TRUE;
}

namespace {
// The screen position of a window's client origin.
bool ClientOrigin(HWND hwnd, POINT* origin)
{
    // Child rectangles are relative to the parent's client area, so the offsets add up on the way
    // to the top. A child at 10,20 in a window at 100,100 with a frame of 4 left and 24 top, and
    // no menu bar, starts at 114,144. If the chain breaks off, the output is left alone.
    POINT p{};
    for (RecordPtr rec = Lookup(hwnd); rec;) {
        p.x += rec->rect.left;
        p.y += rec->rect.top;
        if (!(rec->style & WS_CHILD)) {
            p.x += rec->frame.left();
            p.y += rec->frame.top() + MenuBarHeight(rec->handle); // the client area starts below the menu bar
            *origin = p;
            return true;
        }
        rec = Lookup(rec->parent);
    }
    return false;
}
} // namespace

// A child has no frame here, so its client origin is also its outer corner. A top-level rectangle
// is already in screen coordinates and is returned as stored.
BOOL GetWindowRect(HWND hwnd, RECT* rect)
{
    RecordPtr rec = LookupOrFail(hwnd);
    POINT origin{};
    if (!rec || !rect || !ClientOrigin(hwnd, &origin))
        return FALSE;
    if (!(rec->style & WS_CHILD)) {
        *rect = rec->rect; // the outer frame, above the menu bar and around the window manager's decorations
        return TRUE;
    }
    *rect = RECT{origin.x, origin.y, origin.x + rec->rect.right - rec->rect.left,
                 origin.y + rec->rect.bottom - rec->rect.top};
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point)
{
    POINT origin{};
    if (!point || !ClientOrigin(hwnd, &origin))
        return FALSE;
    point->x += origin.x;
    point->y += origin.y;
    return TRUE;
}

// Inverse of ClientToScreen; it subtracts the same origin, so converting there and back gives the
// starting point.
BOOL ScreenToClient(HWND hwnd, POINT* point)
{
    POINT origin{};
    if (!point || !ClientOrigin(hwnd, &origin))
        return FALSE;
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

HWND GetFocus()
{
    // A control's focus is on the Qt widget it hosts.
    for (QWidget* f = QApplication::focusWidget(); f; f = f->parentWidget())
        if (auto* w = dynamic_cast<NativeWindow*>(f))
            return IsLive(w->Handle()) ? w->Handle() : nullptr;
    return nullptr;
}

// Returns the window that had the focus before. A null or stale handle sets the last error and
// leaves the focus where it is.
HWND SetFocus(HWND hwnd)
{
    HWND old = GetFocus();
    RecordPtr rec = LookupOrFail(hwnd);
    if (rec && rec->widget)
        rec->widget->setFocus(Qt::OtherFocusReason);
    return old;
}

// An active Qt window that is not a NativeWindow gives null.
HWND GetActiveWindow()
{
    auto* w = dynamic_cast<NativeWindow*>(QApplication::activeWindow());
    return w && IsLive(w->Handle()) ? w->Handle() : nullptr;
}

// Raises first and then activates. The record's style is not changed, so a hidden window stays
// hidden.
BOOL SetForegroundWindow(HWND hwnd)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || !rec->widget)
        return FALSE;
    Raise(*rec->widget);
    rec->widget->activateWindow();
    return TRUE;
}

namespace test {

QWidget* WidgetOf(HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    return rec ? rec->widget.data() : nullptr;
}

// Runs the deletions that FinishDestroy left to deleteLater, which would otherwise wait for the
// event loop.
void Flush()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Counts each live record, children and message-only windows included.
int WindowCount()
{
    return static_cast<int>(AllRecords().size());
}

} // namespace test

} // namespace kyt::win
