// KytUiWindow: the element that owns a native window, a top-level window
// (main window, dialogs, message window) or a child window inside another
// window's tree. It registers its window class, creates the native window,
// turns window messages into 21 named events, lays out its single root element
// in its client area (with optional scroll bars), keeps the tab order in step
// with the tree and runs the message loops: Run for the main window and
// RunDialog for dialogs, ended by EndDialog. UI thread only.
//
// Event handlers are KytUiHandler (window, user value, argument): the argument
// is the KytUiMessage* of the message for the events that get a record, else 0.
// "OnWindowPositionChanged" alone is a KytUiPositionHandler (window, user
// value, x, y, width, height), registered through KytUiFn.
#pragma once

#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "ui/dpi.h"
#include "ui/element.h"

#include <memory>
#include <string>
#include <vector>

using KytUiPositionHandler = int (*)(KytUiElement* window, void* user, int x, int y, int width, int height);

// What AddAccelerator takes: a virtual key, modifiers (1 Shift, 2 Ctrl, 4 Alt)
// and the command id WM_COMMAND carries.
struct KytUiAccelerator {
    uint16_t key = 0;
    uint16_t modifiers = 0;
    uint32_t command = 0;
};

// The window events, in their record order.
enum KytUiWindowEvent : int {
    KytUiWindowEvent_OnCreate,
    KytUiWindowEvent_OnClose,
    KytUiWindowEvent_OnDestroy,
    KytUiWindowEvent_OnUserMsg,
    KytUiWindowEvent_OnTimer,
    KytUiWindowEvent_OnCommand,
    KytUiWindowEvent_OnNotify,
    KytUiWindowEvent_OnContextMenu,
    KytUiWindowEvent_OnLButtonDblClk,
    KytUiWindowEvent_OnWindowPositionChanged,
    KytUiWindowEvent_OnShown,
    KytUiWindowEvent_OnInitMenuPopup,
    KytUiWindowEvent_OnSetCursor,
    KytUiWindowEvent_OnDpiChanged,
    KytUiWindowEvent_OnMouseEntered,
    KytUiWindowEvent_OnMouseExited,
    KytUiWindowEvent_OnUpdateLayout,
    KytUiWindowEvent_OnDisplayChange,
    KytUiWindowEvent_OnTaskbarCreated,
    KytUiWindowEvent_OnBeginLiveResize,
    KytUiWindowEvent_OnEndLiveResize,
    KytUiWindowEvent_Count,
};

// The event's name ("OnCreate" ...), null out of range.
const char* KytUiWindowEvent_Name(int event);

// The timer that watches for the mouse leaving a window.
constexpr kyt::win::UINT_PTR KYT_UI_MOUSE_TIMER = 512;
// Posted once after the first showing; raises "OnShown".
constexpr kyt::win::UINT KYT_UI_WM_SHOWN = kyt::win::WM_APP + 1;
// The system command that opens the element inspector.
constexpr kyt::win::WPARAM KYT_UI_SC_INSPECT = 0xEFFF;
// EndDialog's extra flag that keeps the window after RunDialog.
constexpr int KYT_UI_DIALOG_KEEP = 2;

class KytUiWindow : public KytUiElement {
public:
    // A top-level window; neither constructor creates the native window.
    KytUiWindow();
    // A child window inside parent's tree.
    explicit KytUiWindow(KytUiElement* parent);
    ~KytUiWindow() override;

    kyt::win::HBRUSH GetBackground() override;
    int GetDpi() override;
    int Create() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;
    void Destroy() override;
    int ScaleForDpi(int value) override;
    float GetScale() override;
    int IsWindow() override;

    // ---- configuration ----
    void SetTitle(const char* utf8);
    const char* GetTitle() const { return title_.c_str(); }
    void SetModal(int modal) { modal_ = modal; }
    void SetClosable(int closable) { closable_ = closable; }
    void SetMinimizeBox(int on) { minimizeBox_ = on; }
    void SetResizable(int on) { resizable_ = on; }
    void SetBorder(int on) { border_ = on; }
    void SetHorizontalScroll(int on) { hScrollOn_ = on; }
    void SetVerticalScroll(int on) { vScrollOn_ = on; }
    // Device-independent.
    void SetClientSize(int32_t width, int32_t height)
    {
        clientWidth_ = width;
        clientHeight_ = height;
    }
    void SetIcon(kyt::win::HICON icon) { icon_ = icon; }
    int IsChildWindow() const { return child_; }

    // ---- tree and layout ----
    KytUiElement* GetRootElement() const;
    void UpdateLayout(int redraw);
    void Refresh() { UpdateLayout(1); }
    void SizeToContent();
    void MeasureRoot(const KytUiSize& size);
    const std::vector<KytUiElement*>& GetTabOrder() const { return tabOrder_; }

    // ---- positioning ----
    void CenterOnOwner();
    // corner 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right, other
    // values only move the window inside the work area. -1 without monitor
    // information, else 1.
    int MoveToWorkArea(kyt::win::DWORD monitorFlag, int corner);
    void ComputeCenteredPosition(int width, int height, int* x, int* y);
    void GetFrameSize(int* width, int* height);
    void Restore();

    // ---- other ----
    void SetDefaultButton(KytUiElement* button);
    KytUiElement* GetDefaultButton() const { return defaultButton_; }
    void AddAccelerator(const KytUiAccelerator& accelerator);
    kyt::win::HACCEL GetAccelerators() const { return accel_; }
    void SetMenu(kyt::win::HMENU menu);
    void SetBorderPen(kyt::win::HPEN pen) { borderPen_ = pen; }

    // ---- loops ----
    int Run();
    int RunDialog();
    int EndDialog(int result) { return EndDialog(result, 0); }
    int EndDialog(int result, int extraFlags);
    int IsInDialog() const { return inLoop_; }

    // ---- scrolling ----
    int GetScrollX() const { return hPos_; }
    int GetScrollY() const { return vPos_; }
    // bar SB_HORZ or SB_VERT.
    int CanScroll(int bar);
    void ScrollHorizontal(kyt::win::WPARAM code, int delta);
    void ScrollVertical(kyt::win::WPARAM code, int delta);
    void UpdateScrollBars();
    int GetWheelRemainder(int bar) const { return bar == kyt::win::SB_HORZ ? hRemainder_ : vRemainder_; }

    // The procedure of every class the toolkit registers, and its dispatch.
    static kyt::win::LRESULT WindowProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                        kyt::win::LPARAM lParam);
    kyt::win::LRESULT WndProcEx(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                kyt::win::LPARAM lParam, int* handled);

private:
    struct EventRecord {
        void* reserved = nullptr;
        KytUiAnyFn handler = nullptr;
        void* user = nullptr;
    };
    void ConstructWindow(bool child);
    int Raise(KytUiWindowEvent event, intptr_t arg, bool* called);
    void PaintMessage(); // WM_PAINT: the border or background, then the elements
    void Scroll(int bar, kyt::win::WPARAM code, int delta);
    // Range, page and position to the bar, redrawn.
    void SetScrollRange(int bar, int minimum, int maximum, int page, int pos);
    int BarWidth();  // the vertical bar's width when vertical scrolling is on
    int BarHeight(); // the horizontal bar's height when horizontal scrolling is on
    static void AddToTabOrder(void* context, KytUiElement* element);
    const char* Name() const;

    KytUiDpi* dpiTable_ = nullptr;
    int32_t dpiX_ = 0;
    int32_t dpiY_ = 0;
    int32_t previousDpi_ = 0;
    KytUiElement* defaultButton_ = nullptr;
    int32_t inLoop_ = 0;
    int32_t endFlags_ = 0;
    int32_t result_ = 0;
    int32_t child_ = 0;
    int32_t modal_ = 0;
    int32_t shownPosted_ = 0;
    kyt::win::HICON icon_ = nullptr;
    kyt::win::HCURSOR cursor_ = nullptr;
    kyt::win::HACCEL accel_ = nullptr;
    kyt::win::HPEN borderPen_ = nullptr;
    kyt::win::HMENU menu_ = nullptr;
    int32_t clientWidth_ = 0;
    int32_t clientHeight_ = 0;
    std::string title_;
    std::vector<KytUiElement*> tabOrder_;
    int32_t border_ = 0;
    int32_t resizable_ = 0;
    int32_t minimizeBox_ = 0;
    int32_t maximizeBox_ = 0;
    int32_t closable_ = 1;
    int32_t mouseInside_ = 0;
    kyt::win::UINT_PTR mouseTimer_ = 0;
    int16_t hPos_ = 0;
    int16_t hMax_ = 0;
    int16_t hRemainder_ = 0;
    int16_t vPos_ = 0;
    int16_t vMax_ = 0;
    int16_t vRemainder_ = 0;
    int32_t hScrollOn_ = 0;
    int32_t vScrollOn_ = 0;
    EventRecord events_[KytUiWindowEvent_Count];
    // Cleared when the object goes; a loop that outlives it checks this.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
