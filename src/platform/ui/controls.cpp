/*
 * Provides what the button, static and link controls share, along with mouse-leave tracking and a
 * message box that writes to standard error. TrackMouseEvent installs a one-shot event filter on
 * the window's widget; when Qt reports a leave, the filter unregisters itself and dispatches
 * WM_MOUSELEAVE. The message box picks its answer by listing the buttons of the type and then
 * taking the default one. The remaining helpers derive DPI, font, text, colours and frame from a
 * window's record or its parent.
 */
#include "platform/ui/controls_internal.h"
#include "platform/ui/hosted_input.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QObject>

#include <cstdio>
#include <map>

namespace kyt::win {
namespace detail {
namespace {

// Watches one window's widget for the mouse leaving it (TME_LEAVE).
class LeaveWatch : public QObject {
public:
    explicit LeaveWatch(HWND hwnd) : hwnd_(hwnd) {}
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    HWND hwnd_;
};

// Holds at most one watch per window. The pointers do not own: a watch is a child of the widget it
// filters, and its entry must go when the watch does.
std::map<HWND, LeaveWatch*> g_leaveWatches; // UI thread

bool LeaveWatch::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::Leave) {
        // The watch is fully withdrawn before the message is dispatched, so a handler that calls
        // TrackMouseEvent again gets a fresh watch instead of finding this spent one. The object
        // itself lives until deleteLater takes effect.
        const HWND hwnd = hwnd_;
        watched->removeEventFilter(this);
        g_leaveWatches.erase(hwnd);
        deleteLater();
        if (RecordPtr rec = Lookup(hwnd))
            Dispatch(rec, WM_MOUSELEAVE, 0, 0);
    }
    return false;
}

// Whether the cursor is over the window's widget or one of its own widgets.
bool CursorOver(QWidget* w)
{
    if (!w->isVisible())
        return false;
    // widgetAt finds the topmost widget, so the answer is false where another window covers this
    // one.
    QWidget* under = QApplication::widgetAt(QCursor::pos());
    return under && (under == w || w->isAncestorOf(under));
}

bool Registered(const char16_t* name)
{
    WNDCLASSEXW wc;
    return GetClassInfoExW(nullptr, reinterpret_cast<const WCHAR*>(name), &wc) != FALSE;
}

} // namespace

int DpiOfWindow(HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    // Climbs from child to parent until a window without WS_CHILD. A stale parent handle ends the
    // climb with no record, which gives 96.
    while (rec && (rec->style & WS_CHILD) && rec->parent)
        rec = Lookup(rec->parent);
    return rec ? rec->dpi : 96;
}

QFont QFontOf(HFONT font)
{
    // A null, stale or non-font handle falls back to the stock GUI font, and to Qt's default font
    // if that lookup fails too.
    GdiPtr o = font ? LookupObject(font) : nullptr;
    if (!o || o->kind != GdiKind::Font)
        o = LookupObject(GetStockObject(DEFAULT_GUI_FONT));
    return o ? o->font : QFont();
}

QString TextOf(const WindowRecord& rec)
{
    return QString::fromUtf16(rec.text.data(), static_cast<qsizetype>(rec.text.size()));
}

HBRUSH ControlColors(HWND hwnd, HDC hdc)
{
    const HWND parent = GetParent(hwnd);
    if (!parent)
        return nullptr;
    return reinterpret_cast<HBRUSH>(
        SendMessageW(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(hwnd)));
}

void DrawControlFrame(HDC dc, const WindowRecord& rec)
{
    HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_WINDOWFRAME));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    // The null brush leaves the inside of the frame unpainted. Both old objects are selected back
    // before the pen is deleted, since a pen should not be deleted while it is selected.
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, 0, 0, rec.rect.right - rec.rect.left, rec.rect.bottom - rec.rect.top);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
}

} // namespace detail

using namespace detail;

BOOL InitCommonControls()
{
    if (!IsUiThread())
        return FALSE;
    if (!Registered(u"BUTTON"))
        RegisterButtonClass();
    if (!Registered(u"STATIC"))
        RegisterStaticClass();
    if (!Registered(u"SysLink"))
        RegisterSysLinkClass();
    // The classes are looked up again, so a registration that failed shows up as FALSE.
    return Registered(u"BUTTON") && Registered(u"STATIC") && Registered(u"SysLink") ? TRUE : FALSE;
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* track)
{
    if (track && track->cbSize == sizeof(TRACKMOUSEEVENT) && track->dwFlags == (TME_LEAVE | TME_NONCLIENT) &&
        IsUiThread())
        return TrackNonClientLeave(track->hwndTrack) ? TRUE : FALSE; // an edit's frame (hosted_input.h)
    if (!track || track->cbSize != sizeof(TRACKMOUSEEVENT) || track->dwFlags != TME_LEAVE || !IsUiThread())
        return FALSE;
    RecordPtr rec = Lookup(track->hwndTrack);
    if (!rec || !rec->widget)
        return FALSE;
    if (!CursorOver(rec->widget)) {
        // The mouse is not over the window: the leave is reported at once (posted), and nothing is watched.
        if (auto it = g_leaveWatches.find(track->hwndTrack); it != g_leaveWatches.end()) {
            // A watch from an earlier request has to go as well, or a later leave would report a
            // second WM_MOUSELEAVE.
            LeaveWatch* watch = it->second;
            g_leaveWatches.erase(it);
            rec->widget->removeEventFilter(watch);
            watch->deleteLater();
        }
        return PostMessageW(track->hwndTrack, WM_MOUSELEAVE, 0, 0);
    }
    // A repeated request is already met by the existing watch; a second one would double the
    // message.
    if (g_leaveWatches.count(track->hwndTrack))
        return TRUE;
    auto* watch = new LeaveWatch(track->hwndTrack);
    watch->setParent(rec->widget.data()); // goes with the widget
    rec->widget->installEventFilter(watch);
    g_leaveWatches[track->hwndTrack] = watch;
    // Covers a watch that dies with its widget. The pointer is compared, not dereferenced: after a
    // leave, a handler may already have registered a new watch for the same handle, and the late
    // destruction of the old one must not erase that entry.
    QObject::connect(watch, &QObject::destroyed, [hwnd = track->hwndTrack, watch] {
        auto it = g_leaveWatches.find(hwnd);
        if (it != g_leaveWatches.end() && it->second == watch)
            g_leaveWatches.erase(it);
    });
    return TRUE;
}

int GetMessageBoxButtons(UINT type, int ids[4])
{
    static constexpr int kSets[7][3] = {
        {IDOK, 0, 0},     {IDOK, IDCANCEL, 0},    {IDABORT, IDRETRY, IDIGNORE},       {IDYES, IDNO, IDCANCEL},
        {IDYES, IDNO, 0}, {IDRETRY, IDCANCEL, 0}, {IDCANCEL, IDTRYAGAIN, IDCONTINUE},
    };
    const UINT set = type & 0xF;
    const int* row = kSets[set < 7 ? set : 0];
    int n = 0;
    // A zero ends a short row. MB_YESNO | MB_HELP yields IDYES, IDNO, IDHELP and a count of 3; a
    // full row plus Help needs all four slots of ids.
    for (int i = 0; i < 3 && row[i]; ++i)
        ids[n++] = row[i];
    if (type & MB_HELP)
        ids[n++] = IDHELP;
    return n;
}

int GetMessageBoxDefaultIndex(UINT type, int count)
{
    switch (type & 0xF00) {
    case MB_DEFBUTTON2:
        return count >= 2 ? 1 : 0;
    case MB_DEFBUTTON3:
        return count >= 3 ? 2 : 0;
    case MB_DEFBUTTON4:
        return count >= 4 ? 3 : 0;
    default:
        return 0;
    }
}

int MessageBoxA(HWND, const char* text, const char* caption, UINT type)
{
    std::fprintf(stderr, "%s: %s\n", caption && *caption ? caption : "Error", text ? text : "");
    std::fflush(stderr);
    int ids[4];
    const int n = GetMessageBoxButtons(type, ids);
    // MB_YESNO | MB_DEFBUTTON2 gives two buttons and index 1, so the answer is IDNO. The icon bits
    // fall outside both masks and have no effect.
    return ids[GetMessageBoxDefaultIndex(type, n)];
}

} // namespace kyt::win
