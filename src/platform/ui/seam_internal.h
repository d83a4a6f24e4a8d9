// Inside the window-system seam: the window table, the class registry, the
// dispatcher and the widget behind each window. Included by the seam's own
// sources and its tests only.
#pragma once

#include "platform/ui/ui_thread.h"
#include "platform/ui/shell.h"
#include "platform/ui/window.h"

#include <QEvent>
#include <QEventLoop>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

class QPaintDevice;
class QScreen;
class QStyle;

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kyt::win::detail {

constexpr const char* TAG = "KytWin";

struct ClassRecord {
    std::u16string name;
    std::u16string key; // lower-case name
    WNDCLASSEXW wc{};
    ATOM atom = 0;
    int windows = 0; // UI thread only
};

struct Subclass {
    SUBCLASSPROC proc;
    UINT_PTR id;
    UINT_PTR refData;
};

class NativeWindow;
struct LoopFrame;

// One window. Only the UI thread reads or writes a record; other threads see
// the table's slots (handle validity) only.
struct WindowRecord {
    HWND handle = nullptr;
    std::shared_ptr<ClassRecord> cls;
    WNDPROC proc = nullptr;
    std::vector<Subclass> subclasses; // newest first
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    HWND parent = nullptr; // WS_CHILD windows
    HWND owner = nullptr;  // top-level windows
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    std::u16string text;
    bool messageOnly = false;
    QPointer<NativeWindow> widget;
    RECT rect{}; // parent client coordinates for children, screen coordinates otherwise
    // A top-level window's rect is its outer frame, the window manager's decorations included (as Win32's window
    // rectangle includes the non-client frame); the widget sits inside it by these margins (none without a window
    // manager, for a frameless window or in full screen).
    QMargins frame;
    bool frameChanged = false; // the margins changed since the widget was last placed
    bool zoomed = false;
    RECT restoreRect{};   // the rectangle before maximising
    POINT minTrack{0, 0}; // WM_GETMINMAXINFO's tracking limits, last asked
    POINT maxTrack{0x7FFF, 0x7FFF};
    bool iconic = false;
    bool destroying = false;
    bool redraw = true;
    bool shownOnce = false;
    bool erasePending = false; // InvalidateRect with erase: BeginPaint sends WM_ERASEBKGND
    HCURSOR cursor = nullptr;
    int dpi = 96; // of the screen the window is on (top-level windows)
    std::map<UINT_PTR, std::unique_ptr<QTimer>> timers;
    LoopFrame* dialog = nullptr; // the dialog loop running for this window
    std::vector<HWND> children;  // z-order, top first
    UINT defId = IDOK;           // DM_SETDEFID's id: Enter's command in a dialog
    struct Bar {
        int min = 0;
        int max = 0;
        UINT page = 0;
        int pos = 0;
        int track = 0;
        bool enabled = true;
        bool visible = false;        // shown in the frame, taking room from the client area
        QPointer<QScrollBar> widget; // made when first shown
    } bars[2]; // SB_HORZ, SB_VERT
};

using RecordPtr = std::shared_ptr<WindowRecord>;

// A running loop of the UI thread's loop stack.
struct LoopFrame {
    QEventLoop loop;
    bool dialog = false;
    HWND hwnd = nullptr;
    bool modal = false;
    HWND disabledOwner = nullptr;
    bool ended = false;
    bool quit = false;
    int result = 0;
    int flags = 0;
    int exitCode = 0;
    UiScope* scope = nullptr;
    std::function<bool(const MSG&)> keyFilter; // dialog keys and accelerators
};

// ---- table (window.cpp) ----
RecordPtr Lookup(HWND hwnd);         // UI thread
bool IsLive(HWND hwnd);              // any thread
std::vector<RecordPtr> AllRecords(); // UI thread
RecordPtr LookupOrFail(HWND hwnd);   // sets ERROR_INVALID_WINDOW_HANDLE
bool IsDescendantOrSelf(HWND ancestor, HWND hwnd);
// Applies a change of geometry that Qt reported (the user or the window
// manager moved or sized the window); `rect` is the widget's, without the
// window manager's frame.
void OnSystemGeometry(HWND hwnd, const RECT& rect);
// Applies the window manager's frame margins as Qt reports them now for a
// shown top-level window. When they differ from the ones assumed, the window
// keeps its client size and centre and grows (or shrinks) by the difference,
// kept inside the work area when it was inside it before.
void OnFrameMargins(HWND hwnd, const QMargins& margins);
// Any thread: the window manager's frame around the last decorated window it framed (none without a window
// manager): what a decorated window is assumed to get until the window manager tells.
QMargins KnownFrame();
// Asks the procedure for the tracking limits (WM_GETMINMAXINFO) and keeps them.
void QueryMinMax(const RecordPtr& rec);
// Applies a new DPI of the window's screen.
void OnScreenDpi(HWND hwnd, int dpi);

// ---- win events and layered windows (winevent.cpp) ----
// Calls the hooks whose range holds the event.
void RaiseWinEvent(DWORD event, HWND hwnd, int32_t idObject);
// A layered popup with an owner: a pane inside the owner's top-level widget.
bool IsOverlay(const WindowRecord& rec);
// WM_PAINT of a layered window: paint() draws into an image (LayeredPaintTarget, for BeginPaint), which is then
// put on the widget at the window's alpha less its colour key.
void PaintLayered(QWidget& widget, const WindowRecord& rec, const std::function<void()>& paint);
QPaintDevice* LayeredPaintTarget(); // null outside such a paint
void ForgetLayered(HWND hwnd);

// ---- messages (message.cpp) ----
LRESULT Dispatch(const RecordPtr& rec, UINT msg, WPARAM wParam, LPARAM lParam);
// Ends a running dialog loop (no effect when it ended already).
void EndLoop(LoopFrame* frame, int result, int flags);
// Called while hwnd is destroyed: ends its dialog loop with -1.
void OnWindowDestroyed(WindowRecord& rec);
// The message events of the dispatcher.
void HandleMessageEvent(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
std::vector<LoopFrame*>& LoopStack();
// Forgets a quit that arrived outside every loop (at shutdown).
void ResetLoops();

// ---- UI thread (ui_thread.cpp) ----
// Posts a queued message; false after shutdown.
bool PostEventToUi(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
UiScope* CurrentScope();
// Posts WM_DISPLAYCHANGE to every top-level window.
void PostDisplayChange();
// Runs the queued non-modal closures; answers how many ran.
int DrainMarshal();
// Shutdown of the message side (windows destroyed by Shutdown first).
void ClearRegistry();
// Shutdown: menus still alive go before the QApplication (menu.cpp).
void ClearMenus();
// Shutdown: the notification area's icons go before the QApplication (notify_icon.cpp).
void ClearTrayIcons();
// The menu bar of a top-level window (menu.cpp): its height above the client
// area (0 without one), and its attaching when the window is created with a menu.
int MenuBarHeight(HWND hwnd);
bool AttachMenuBar(HWND hwnd, HMENU menu);
// Opens the first menu of the window's bar for the keys (SC_KEYMENU); false without a bar.
bool EnterMenuBar(HWND hwnd);

// ---- frame scroll bars (dialog.cpp) ----
// The client size of a window whose frame is cx x cy: less the menu bar and the frame's visible scroll bars.
QSize ClientSizeOf(HWND hwnd, int cx, int cy);
// Places the visible frame scroll bars on the right and bottom edges of the window's widget.
void LayoutScrollBars(WindowRecord& rec);

// The widget of a window: a plain QWidget whose events become messages.
class NativeWindow : public QWidget {
public:
    NativeWindow(HWND hwnd, QWidget* parent);
    HWND Handle() const { return hwnd_; }

protected:
    bool event(QEvent* e) override;

private:
    HWND hwnd_;
    // The last press, to tell a double click as Windows does (same button,
    // within the double-click time and 4 pixels).
    Qt::MouseButtons pressed_;
    Qt::MouseButton lastButton_ = Qt::NoButton;
    quint64 lastPressTime_ = 0;
    QPoint lastPressPos_;
};

// The current paint event's region and window while WM_PAINT is delivered (for BeginPaint).
const QRegion* CurrentPaintRegion();
HWND CurrentPaintWindow();

// ---- monitors (monitor.cpp) ----
// The DPI of a screen: DREX_UI_DPI when set (72 .. 960), else the screen's
// logical DPI; 96 for no screen.
int ScreenDpi(const QScreen* screen);
// The style the seam installs: Fusion drawing with Windows' 96-DPI metrics.
QStyle* NewKytStyle();

// Shift (1), Ctrl (2) and Alt (4) of the key event being delivered.
int& KeyModifierBits();

// Registers "tooltips_class32" (tooltip.cpp).
void RegisterToolTipClass();
// Registers "EDIT", "COMBOBOX" and "LISTBOX" (controls.cpp).
void RegisterControlClasses();

// The MK_* key state of a mouse message for Qt's buttons and modifiers.
WPARAM MouseKeys(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods);

// Translates a Qt key to a virtual-key code (0 when there is none).
UINT VirtualKeyFromQt(int key);

// A live drop of these files at a client point (shell.cpp), for WM_DROPFILES; null when memory is short.
HDROP NewDrop(std::vector<std::u16string> files, POINT point);

} // namespace kyt::win::detail
