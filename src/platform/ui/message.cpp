/*
 * Delivers window messages to their procedures and runs the event loops that keep a UI alive while
 * it waits. Sent messages reach Dispatch directly, or through the UI thread when another thread
 * sends them; posted ones arrive later through HandleMessageEvent, which handles quits and dialog
 * closes before dispatching the rest. Dispatch walks the window's subclasses and then its own
 * procedure, and whatever they leave unanswered can end in DefWindowProcW. RunMessageLoop and
 * RunDialog each put a frame on a shared stack of loops, and a quit, EndDialog or the window's
 * destruction marks a frame ended and makes its loop exit.
 */
#include "platform/ui/combobox.h"
#include "platform/ui/dialog.h"
#include "platform/ui/edit.h"
#include "platform/ui/gdi.h"
#include "platform/ui/hosted_input.h"
#include "platform/ui/seam_internal.h"

#include "utils/log.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace kyt::win {
namespace detail {
namespace {

// A subclass chain being walked: DefSubclassProc continues at next.
struct ChainFrame {
    HWND hwnd;
    // A copy taken when the walk begins, so a procedure may add or remove subclasses without
    // upsetting the walk in progress.
    std::vector<Subclass> chain;
    // Index of the next subclass to call; once it equals the chain's size, the window procedure is
    // next.
    size_t next;
    WNDPROC proc;
};
// Walks in progress on this thread, innermost last. A handler that sends another message nests a
// second walk above its own.
thread_local std::vector<ChainFrame*> t_chains;

// The innermost loop is last. The frames are locals of RunMessageLoop and RunDialog, which must
// take their pointer out before returning.
std::vector<LoopFrame*> g_loops; // UI thread
bool g_pendingQuit = false;      // a WM_QUIT that arrived outside every loop
int g_pendingQuitCode = 0;

// KillTimer reads this to decide whether a timer can be deleted at once.
int g_timerDepth = 0; // timer callbacks running

// Guards the two variables below, since RegisterWindowMessageW may be called from any thread.
std::mutex g_registeredLock;
std::map<std::u16string, UINT> g_registered;
UINT g_nextRegistered = WM_REGISTERED_FIRST;

// Takes one step of the walk. The index moves on before the call, so a subclass that calls
// DefSubclassProc from inside reaches the following entry and not itself. With two subclasses,
// next goes 0, 1, 2, and the third step calls the window procedure. A subclass that doesn't call
// DefSubclassProc ends the walk there.
LRESULT RunChain(ChainFrame& frame, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (frame.next < frame.chain.size()) {
        const Subclass& sc = frame.chain[frame.next++];
        return sc.proc(frame.hwnd, msg, wParam, lParam, sc.id, sc.refData);
    }
    return frame.proc ? frame.proc(frame.hwnd, msg, wParam, lParam) : DefWindowProcW(frame.hwnd, msg, wParam, lParam);
}

// Folds only A to Z, leaving other letters as they are; null gives an empty string.
std::u16string Lower(const WCHAR* s)
{
    std::u16string out;
    for (; s && *s; ++s) {
        char16_t c = static_cast<char16_t>(*s);
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        out.push_back(c);
    }
    return out;
}

} // namespace

// Forgets a quit that no loop has taken yet; the stack of running loops is left alone.
void ResetLoops()
{
    g_pendingQuit = false;
    g_pendingQuitCode = 0;
}

std::vector<LoopFrame*>& LoopStack()
{
    return g_loops;
}

// Runs the message to completion on the calling thread and returns the procedure's answer, or 0
// without a record or procedure. The frame is a local, so it has to leave t_chains before this
// returns.
LRESULT Dispatch(const RecordPtr& rec, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (!rec || !rec->proc)
        return 0;
    ChainFrame frame{rec->handle, rec->subclasses, 0, rec->proc};
    t_chains.push_back(&frame);
    const LRESULT r = RunChain(frame, msg, wParam, lParam);
    t_chains.pop_back();
    return r;
}

// Only the first call for a frame counts; a later one changes neither the result nor the flags.
// The loop itself unwinds later, when control returns to it.
void EndLoop(LoopFrame* frame, int result, int flags)
{
    if (!frame || frame->ended)
        return;
    frame->result = result;
    frame->flags |= flags;
    frame->ended = true;
    // The owner is enabled before the dialog's window goes away, so that it can take the
    // activation back. Clearing the field tells RunDialog that this is done.
    if (frame->disabledOwner && IsLive(frame->disabledOwner))
        EnableWindow(frame->disabledOwner, TRUE);
    frame->disabledOwner = nullptr;
    frame->loop.exit(0);
}

void OnWindowDestroyed(WindowRecord& rec)
{
    // The frame outlives the window while its loop unwinds, so both sides drop their pointers to
    // each other. If EndDialog has already set a result, EndLoop keeps it.
    if (rec.dialog) {
        EndLoop(rec.dialog, DIALOG_RESULT_FAILED, 0);
        rec.dialog->hwnd = nullptr;
        rec.dialog = nullptr;
    }
}

void HandleMessageEvent(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_QUIT && !hwnd) {
        // The innermost loop still running takes the quit. A loop that has ended but not yet unwound (its exit
        // takes effect when its dispatch returns) must not swallow it: the application's own loop below would
        // then wait for ever.
        auto running = std::find_if(g_loops.rbegin(), g_loops.rend(), [](LoopFrame* f) { return !f->ended; });
        // Kept for the next RunMessageLoop or RunDialog, which consumes it instead of waiting.
        if (running == g_loops.rend()) {
            g_pendingQuit = true;
            g_pendingQuitCode = static_cast<int>(wParam);
            return;
        }
        LoopFrame* top = *running;
        // This doesn't go through EndLoop, so a dialog's disabled owner stays disabled until
        // RunDialog enables it after its loop.
        top->quit = true;
        top->ended = true;
        top->exitCode = static_cast<int>(wParam);
        top->loop.exit(0);
        return;
    }
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return; // the window died while the message was queued
    if (msg == WM_CLOSE && !g_loops.empty()) {
        LoopFrame* top = g_loops.back();
        // A dialog loop takes a queued close of its own window or its children
        // and ends with -1; closes of other windows are dispatched.
        if (top->dialog && !top->ended && top->hwnd && IsDescendantOrSelf(top->hwnd, hwnd)) {
            EndLoop(top, DIALOG_RESULT_FAILED, 0);
            return;
        }
    }
    Dispatch(rec, msg, wParam, lParam);
}

} // namespace detail

using namespace detail;

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return 0;
    switch (msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_ERASEBKGND: {
        // The class brush, or a system colour given as COLOR_* + 1.
        HBRUSH brush = rec->cls->wc.hbrBackground;
        // Small values can't be real brush handles here: 6, for example, stands for system colour
        // 5, and 0 means no brush, so nothing is erased.
        const auto value = reinterpret_cast<uintptr_t>(brush);
        if (value > 0 && value <= 31)
            brush = GetSysColorBrush(static_cast<int>(value) - 1);
        RECT client{};
        if (!brush || !GetClientRect(hwnd, &client))
            return 0;
        return FillRect(reinterpret_cast<HDC>(wParam), &client, brush) ? 1 : 0;
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_ACTIVATE:
        // A top-level window that becomes active takes the keyboard focus itself when nothing in it has it (no
        // control to give it to): its keys reach its own procedure. Looked at once the toolkit has given the focus
        // to the window's first control, where it has one.
        if (LOWORD(wParam) != WA_INACTIVE && !(rec->style & WS_CHILD) && !rec->iconic && rec->widget) {
            QWidget* widget = rec->widget.data();
            // The widget is the timer's context object, so the callback is dropped if the widget
            // is destroyed first. The window handle is checked again because it may have died in
            // the meantime.
            QTimer::singleShot(0, widget, [hwnd, widget] {
                if (IsLive(hwnd) && widget->isActiveWindow() && !QApplication::focusWidget())
                    widget->setFocus(Qt::ActiveWindowFocusReason);
            });
        }
        return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    case WM_CTLCOLORSTATIC:
        // A read-only or disabled edit is drawn on the button face; the other
        // controls draw their own defaults when nobody answers.
        return IsEditWindow(reinterpret_cast<HWND>(lParam)) ? reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE))
                                                            : 0;
    case DM_SETDEFID:
        rec->defId = static_cast<UINT>(wParam);
        return TRUE;
    case DM_GETDEFID:
        return static_cast<LRESULT>(MAKEWPARAM(static_cast<WORD>(rec->defId), DC_HASDEFID));
    case WM_SYSCOMMAND:
        // The low four bits are masked off because the system may use them for its own purposes:
        // 0xF063 still compares as 0xF060.
        if ((wParam & 0xFFF0) == SC_CLOSE) {
            if (!(rec->cls->wc.style & CS_NOCLOSE))
                SendMessageW(hwnd, WM_CLOSE, 0, 0);
        } else if ((wParam & 0xFFF0) == SC_KEYMENU) {
            EnterMenuBar(hwnd);
        }
        return 0;
    case WM_WINDOWPOSCHANGING: {
        // A top-level window's new size keeps to its tracking limits.
        auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
        if (!pos || (pos->flags & SWP_NOSIZE) || (rec->style & WS_CHILD) || rec->messageOnly)
            return 0;
        // The window may be gone once its limits have been queried, hence the check that follows.
        QueryMinMax(rec);
        if (!IsLive(hwnd))
            return 0;
        // A maximum of zero or less means no limit. The minimum is applied last and so wins a
        // conflict: with a maximum of 300 and a minimum of 400, a width of 500 becomes 300 and
        // then 400.
        if (rec->maxTrack.x > 0)
            pos->cx = std::min(pos->cx, rec->maxTrack.x);
        if (rec->maxTrack.y > 0)
            pos->cy = std::min(pos->cy, rec->maxTrack.y);
        pos->cx = std::max(pos->cx, rec->minTrack.x);
        pos->cy = std::max(pos->cy, rec->minTrack.y);
        return 0;
    }
    case WM_WINDOWPOSCHANGED: {
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        if (!pos)
            return 0;
        // WM_MOVE goes first, and its handler may destroy the window, so liveness is checked
        // before WM_SIZE. The position carries the outer size, while WM_SIZE reports the client
        // size.
        if (!(pos->flags & SWP_NOMOVE))
            SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(pos->x, pos->y));
        if (!(pos->flags & SWP_NOSIZE) && IsLive(hwnd))
            SendMessageW(hwnd, WM_SIZE, rec->zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED,
                         MAKELPARAM(ClientSizeOf(hwnd, pos->cx, pos->cy).width(),
                                    ClientSizeOf(hwnd, pos->cx, pos->cy).height()));
        return 0;
    }
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<const WCHAR*>(lParam);
        // Null text leaves the title empty.
        rec->text.clear();
        for (; text && *text; ++text)
            rec->text.push_back(static_cast<char16_t>(*text));
        if (rec->widget)
            rec->widget->setWindowTitle(QString::fromUtf16(rec->text.data(), static_cast<qsizetype>(rec->text.size())));
        return TRUE;
    }
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<WCHAR*>(lParam);
        if (!buffer || wParam == 0)
            return 0;
        // wParam counts the terminator too: with wParam 4, "Hello" is copied as "Hel" plus a zero,
        // and the answer is 3.
        const size_t n = std::min(rec->text.size(), static_cast<size_t>(wParam - 1));
        for (size_t i = 0; i < n; ++i)
            buffer[i] = static_cast<WCHAR>(rec->text[i]);
        buffer[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(rec->text.size());
    case WM_SETREDRAW:
        rec->redraw = wParam != 0;
        if (rec->widget) {
            rec->widget->setUpdatesEnabled(rec->redraw);
        }
        return 0;
    case WM_RBUTTONUP: {
        // Mouse messages carry client coordinates but WM_CONTEXTMENU carries screen ones, so the
        // point is converted before it is sent.
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ClientToScreen(hwnd, &p);
        SendMessageW(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(p.x, p.y));
        return 0;
    }
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
    case WM_CONTEXTMENU:
        // Climbs one parent at a time, as each parent that leaves the message to this procedure
        // passes it on; a top-level window ends the climb. wParam is unchanged, so a context menu
        // request still names the window it began at.
        if ((rec->style & WS_CHILD) && rec->parent)
            return SendMessageW(rec->parent, msg, wParam, lParam);
        return 0;
    default:
        return 0;
    }
}

// A subclass is identified by procedure and id together. Setting the same pair again replaces only
// its data and keeps its place; a new pair goes to the front and so sees messages before the older
// ones.
BOOL SetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, UINT_PTR refData)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || !proc || !IsUiThread())
        return FALSE;
    for (Subclass& sc : rec->subclasses)
        if (sc.proc == proc && sc.id == id) {
            sc.refData = refData;
            return TRUE;
        }
    rec->subclasses.insert(rec->subclasses.begin(), Subclass{proc, id, refData});
    return TRUE;
}

// Takes effect from the next Dispatch, since a walk in progress uses its own copy of the chain.
BOOL RemoveWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || !IsUiThread())
        return FALSE;
    auto it = std::find_if(rec->subclasses.begin(), rec->subclasses.end(),
                           [&](const Subclass& sc) { return sc.proc == proc && sc.id == id; });
    if (it == rec->subclasses.end())
        return FALSE;
    rec->subclasses.erase(it);
    return TRUE;
}

LRESULT DefSubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Searched from the innermost walk outwards, because the same window may have several walks
    // nested. Outside any walk for this window, the message goes straight to its procedure.
    for (auto it = t_chains.rbegin(); it != t_chains.rend(); ++it)
        if ((*it)->hwnd == hwnd)
            return RunChain(**it, msg, wParam, lParam);
    RecordPtr rec = Lookup(hwnd);
    return rec ? CallWindowProcW(rec->proc, hwnd, msg, wParam, lParam) : 0;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (IsUiThread()) {
        RecordPtr rec = LookupOrFail(hwnd);
        return rec ? Dispatch(rec, msg, wParam, lParam) : 0;
    }
    if (!IsLive(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LRESULT result = 0;
    // The lambda writes to a local by reference, so this relies on the call having finished before
    // it returns. The window is looked up again on the UI thread, as it may have died since the
    // check above; the answer is then 0.
    if (!CallOnUiThread([&] {
            if (RecordPtr rec = Lookup(hwnd))
                result = Dispatch(rec, msg, wParam, lParam);
        }))
        return 0;
    return result;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (!IsLive(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // TRUE means only that the message was queued; the window may still die before it is
    // delivered.
    return PostEventToUi(hwnd, msg, wParam, lParam) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode)
{
    // A null window marks the quit as meant for a loop. Being queued, it takes effect only when
    // the event is handled, not inside this call.
    PostEventToUi(nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

UINT RegisterWindowMessageW(const WCHAR* name)
{
    if (!name || !name[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Names differing only in ASCII case share one number.
    const std::u16string key = Lower(name);
    std::lock_guard<std::mutex> lock(g_registeredLock);
    auto it = g_registered.find(key);
    if (it != g_registered.end())
        return it->second;
    // Numbers are never given back, and the range ends at 0xFFFF; names already registered are
    // still answered after it runs out.
    if (g_nextRegistered > 0xFFFF) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return 0;
    }
    const UINT number = g_nextRegistered++;
    g_registered.emplace(key, number);
    return number;
}

int RunMessageLoop()
{
    return RunMessageLoop(KeyFilter{});
}

int RunMessageLoop(KeyFilter filter)
{
    if (!IsUiThread()) {
        KYT_LOG_W(TAG, "RunMessageLoop: not on the UI thread");
        return -1;
    }
    // A quit that came before any loop was running ends this one before it starts.
    if (g_pendingQuit) {
        g_pendingQuit = false;
        return g_pendingQuitCode;
    }
    LoopFrame frame;
    frame.keyFilter = std::move(filter);
    g_loops.push_back(&frame);
    frame.loop.exec();
    g_loops.erase(std::find(g_loops.begin(), g_loops.end(), &frame));
    return frame.exitCode;
}

int RunDialog(HWND hwnd, bool modal)
{
    return RunDialog(hwnd, modal, KeyFilter{});
}

// Blocks until the dialog ends, then destroys its window unless DIALOG_KEEP_WINDOW was among the
// flags. A window can run only one dialog loop at a time.
int RunDialog(HWND hwnd, bool modal, KeyFilter filter)
{
    if (!IsUiThread()) {
        KYT_LOG_W(TAG, "RunDialog: not on the UI thread");
        return DIALOG_RESULT_FAILED;
    }
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || rec->dialog)
        return DIALOG_RESULT_FAILED;
    LoopFrame frame;
    frame.dialog = true;
    frame.hwnd = hwnd;
    frame.modal = modal;
    frame.scope = CurrentScope();
    frame.keyFilter = std::move(filter);
    // Lets EndDialog and OnWindowDestroyed find the frame. It points to a local, so it is cleared
    // below before this returns.
    rec->dialog = &frame;
    // An owner that is already disabled, perhaps by another dialog, isn't recorded, so this dialog
    // won't enable it on the way out.
    if (modal && rec->owner && IsWindowEnabled(rec->owner)) {
        EnableWindow(rec->owner, FALSE);
        frame.disabledOwner = rec->owner;
    }
    if (frame.scope && UiScope_IsCancelled(frame.scope))
        EndLoop(&frame, DIALOG_RESULT_FAILED, 0);
    if (g_pendingQuit) {
        g_pendingQuit = false;
        frame.quit = true;
        EndLoop(&frame, DIALOG_RESULT_FAILED, 0);
    }
    // Exiting a loop that hasn't started has no effect on a later exec, so a frame that has
    // already ended must skip it. Disabling the owner may also have run code that destroyed the
    // window.
    if (!frame.ended && IsLive(hwnd)) {
        SetForegroundWindow(hwnd);
        g_loops.push_back(&frame);
        frame.loop.exec();
        g_loops.erase(std::find(g_loops.begin(), g_loops.end(), &frame));
    }
    // Whatever ended the loop, an owner it disabled is enabled again.
    if (frame.disabledOwner && IsLive(frame.disabledOwner))
        EnableWindow(frame.disabledOwner, TRUE);
    // A quit overrides any result.
    const int result = frame.quit ? DIALOG_RESULT_FAILED : frame.result;
    // The window may have been destroyed during the loop, so the earlier record isn't relied on
    // for the cleanup.
    RecordPtr still = Lookup(hwnd);
    if (still && still->dialog == &frame)
        still->dialog = nullptr;
    if (still) {
        if (frame.flags & DIALOG_KEEP_WINDOW) {
            if (still->owner && IsLive(still->owner))
                SetForegroundWindow(still->owner);
        } else {
            DestroyWindow(hwnd);
        }
    }
    return result;
}

BOOL EndDialog(HWND hwnd, int result, int extraFlags)
{
    if (!IsUiThread()) {
        if (!IsLive(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // From another thread the request is only queued: TRUE doesn't mean that a dialog was
        // found or has ended.
        return PostToUiThread([hwnd, result, extraFlags] { EndDialog(hwnd, result, extraFlags); }) ? TRUE : FALSE;
    }
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || !rec->dialog || rec->dialog->ended)
        return FALSE;
    EndLoop(rec->dialog, result, extraFlags);
    return TRUE;
}

int GetLoopDepth()
{
    return static_cast<int>(g_loops.size());
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, void*)
{
    if (!IsUiThread())
        return 0;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return 0;
    // Zero becomes 10 ms, and the upper bound keeps the conversion to int from turning negative.
    const int period = static_cast<int>(std::clamp<UINT>(elapseMs, 10u, 0x7FFFFFFFu));
    auto& slot = rec->timers[id];
    // The signal is connected only when the timer is created; connecting again on a restart would
    // deliver WM_TIMER twice per tick. The callback holds the handle and looks the window up at
    // every tick.
    if (!slot) {
        slot = std::make_unique<QTimer>();
        QObject::connect(slot.get(), &QTimer::timeout, [hwnd, id] {
            RecordPtr r = Lookup(hwnd);
            if (!r)
                return;
            ++g_timerDepth;
            Dispatch(r, WM_TIMER, id, 0);
            --g_timerDepth;
        });
    }
    slot->start(period); // a running timer starts over with the new period
    return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id)
{
    if (!IsUiThread())
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    auto it = rec->timers.find(id);
    if (it == rec->timers.end())
        return FALSE;
    // Taken out of the map first, so the id is free for a new SetTimer at once. When no timer
    // callback is running, the timer is deleted on return.
    std::unique_ptr<QTimer> timer = std::move(it->second);
    rec->timers.erase(it);
    timer->stop();
    if (g_timerDepth > 0)
        timer.release()->deleteLater(); // a timer's own callback may still be on the stack
    return TRUE;
}

} // namespace kyt::win
