/*
 * Keeps one small topmost tool window per process that shows whether sharing is active, suspended
 * or inactive and offers pause/resume and disconnect buttons. Callers share it by reference count,
 * and the window is built on the first Get and destroyed on the last Release. Building runs
 * through the toolkit's callbacks, which receive the record as their user pointer. A click does
 * not change the state itself: it posts a WM_COMMAND to the owner window and locks the buttons,
 * and the owner's later state change unlocks them. Every state change goes through SetState, which
 * brings buttons, texts and light in line with the stored state.
 */
#include "app/sharer_window.h"

#include "platform/ui/monitor.h"
#include "platform/ui/window.h"
#include "shared/resource.h"
#include "ui/bitmap.h"
#include "ui/image.h"
#include "ui/image_button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/spinner.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <new>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytSharerWindow";
constexpr UINT_PTR kMoveTimer = 0;    // the move after a DPI change
constexpr UINT kMoveDelayMs = 100;    // lets the DPI change settle first
constexpr DWORD kExStyle = 0x188;     // WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_WINDOWEDGE

// The translated text, or the key itself when there is no translation, so a label or tooltip never
// gets a null string.
const char* Text(const char* key)
{
    const char* text = KytT(key);
    return text ? text : key;
}

} // namespace

// A non-null hwnd means the native window is usable: it is set only once creation has succeeded
// and cleared when the native window goes. Code that touches the native window therefore tests
// hwnd, not the record pointer alone.
struct KytSharerWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr; // commands are posted to it
    KytUiWindow* window = nullptr;
    KytResource* theme = nullptr; // a reference for the window's life
    // The element pointers from here to statusLight are filled by OnCreate and belong to the
    // window's element tree, so they are not deleted one by one.
    KytUiImage* logo = nullptr;
    KytUiCircularProgressBar* progress = nullptr;
    KytUiImageButton* pauseButton = nullptr;
    KytUiImageButton* disconnectButton = nullptr;
    KytUiLabel* statusLabel = nullptr;
    KytUiImage* statusLight = nullptr;
    KytSharerWindowState state = KytSharerWindowState_Inactive;
    uint64_t session = 0;        // the session shown
    uint64_t commandSession = 0; // the session the last click was made for
};

namespace {

// The process's one window and its references.
KytSharerWindow* g_window = nullptr;
// Goes up with each successful Get and down with each Release. Two Gets and one Release leave 1
// and the window stays; the second Release destroys it.
int g_references = 0;

KytSharerWindow* Of(void* user)
{
    return static_cast<KytSharerWindow*>(user);
}

// Used after a display or DPI change and before each show, since the work area may have changed
// while the window was hidden. Does nothing before creation has finished or after the native
// window is gone.
void MoveInsideWorkArea(KytSharerWindow* w)
{
    if (w->window && w->hwnd)
        w->window->MoveToWorkArea(MONITOR_DEFAULTTONEAREST, -1);
}

// The pause button's three pictures: each pair the theme's small image at 1x and its large one at 2x.
void SetPauseImages(KytSharerWindow* w, bool resume)
{
    KytResource* t = w->theme;
    if (!t || !w->pauseButton)
        return;
    if (resume) {
        w->pauseButton->SetImage(KytResource_GetBtnHudRestartSmall(t), KytResource_GetBtnHudRestart(t));
        w->pauseButton->SetHoverImage(KytResource_GetBtnHudRestartHoverSmall(t), KytResource_GetBtnHudRestartHover(t));
        w->pauseButton->SetPressedImage(KytResource_GetBtnHudRestartActiveSmall(t),
                                        KytResource_GetBtnHudRestartActive(t));
    } else {
        w->pauseButton->SetImage(KytResource_GetBtnHudPauseSmall(t), KytResource_GetBtnHudPause(t));
        w->pauseButton->SetHoverImage(KytResource_GetBtnHudPauseHoverSmall(t), KytResource_GetBtnHudPauseHover(t));
        w->pauseButton->SetPressedImage(KytResource_GetBtnHudPauseActiveSmall(t), KytResource_GetBtnHudPauseActive(t));
    }
    // The handle can still be null while the tree is being built, when there is nothing to redraw
    // yet.
    if (HWND h = w->pauseButton->GetHandle())
        InvalidateRect(h, nullptr, TRUE);
}

void SetLight(KytSharerWindow* w, HBITMAP light1x, HBITMAP light2x)
{
    if (w->statusLight)
        w->statusLight->SetImage(light1x, light2x);
}

// Stores the state and brings the whole window in line with it. It uses the buttons, label and
// indicator without null checks, so with a window present it may run only once OnCreate has made
// them; OnCreate itself calls it last.
void SetState(KytSharerWindow* w, KytSharerWindowState state)
{
    // Stored before the window test, so the state is right even without a window to draw it.
    w->state = state;
    if (!w->window)
        return;
    KytResource* t = w->theme;
    const bool enabled = state != KytSharerWindowState_Inactive;
    // This also ends the wait that Post began, because Post leaves both buttons disabled.
    w->pauseButton->SetEnabled(enabled ? 1 : 0);
    w->disconnectButton->SetEnabled(enabled ? 1 : 0);
    switch (state) {
    case KytSharerWindowState_Active:
        SetPauseImages(w, false);
        w->pauseButton->SetToolTipText(Text("wndSharer.ttSuspendSharing"));
        w->statusLabel->SetText(Text("wndSharer.lblStatusSharingActive"));
        if (t)
            SetLight(w, KytResource_GetImgStatusLightGreen(t), KytResource_GetImgStatusLightGreen2x(t));
        break;
    case KytSharerWindowState_Suspended:
        SetPauseImages(w, true);
        w->pauseButton->SetToolTipText(Text("wndSharer.ttResumeSharing"));
        w->statusLabel->SetText(Text("wndSharer.lblStatusSharingSuspended"));
        if (t)
            SetLight(w, KytResource_GetImgStatusLightRed(t), KytResource_GetImgStatusLightRed2x(t));
        break;
    default:
        w->statusLabel->SetText(Text("wndSharer.lblStatusSharingInactive"));
        if (t)
            SetLight(w, KytResource_GetImgStatusLightGray(t), KytResource_GetImgStatusLightGray2x(t));
        break;
    }
    // Any state change counts as the owner's answer, even one to the same state, so the spinning
    // always ends here.
    w->progress->Stop();
    // The label's text and the new pictures are laid out and drawn again.
    w->window->Refresh();
    if (w->hwnd)
        InvalidateRect(w->hwnd, nullptr, TRUE);
}

// A click: both buttons off and the indicator spinning until the owner answers with a state change.
void Post(KytSharerWindow* w, uint32_t command)
{
    w->pauseButton->SetEnabled(0);
    w->disconnectButton->SetEnabled(0);
    w->progress->Start();
    // Taken before the message is posted, so the owner finds the right session when it handles the
    // command, even if another session is shown by then.
    w->commandSession = w->session;
    // The command travels in wParam and this window's handle in lParam, the place where WM_COMMAND
    // carries a control's handle.
    if (w->owner && !PostMessageW(w->owner, WM_COMMAND, command, reinterpret_cast<LPARAM>(w->hwnd)))
        KYT_LOG_W(TAG, "KytSharerWindow_OnClick: the command %u could not be posted", command);
}

// The one button means suspend or resume depending on the current state. In the Inactive state
// neither branch posts anything.
int OnPauseClick(KytUiElement*, void* user, intptr_t)
{
    KytSharerWindow* w = Of(user);
    if (!w->pauseButton->IsEnabled())
        return 0; // a command is waiting for its answer
    if (w->state == KytSharerWindowState_Active)
        Post(w, KYT_SHARER_CMD_SUSPEND);
    else if (w->state == KytSharerWindowState_Suspended)
        Post(w, KYT_SHARER_CMD_RESUME);
    return 0;
}

// Works while sharing is active or suspended. The enabled test drops a second click made while an
// earlier command is still unanswered.
int OnDisconnectClick(KytUiElement*, void* user, intptr_t)
{
    KytSharerWindow* w = Of(user);
    if (w->disconnectButton->IsEnabled() && w->state != KytSharerWindowState_Inactive)
        Post(w, KYT_SHARER_CMD_DISCONNECT);
    return 0;
}

KytUiImageButton* NewButton(KytUiElement* parent, HBRUSH banner)
{
    auto* button = new KytUiImageButton(parent);
    button->SetSize(16, 16);
    button->SetBackground(banner);
    button->SetMarginRight(6);
    button->ActivateToolTip(1);
    return button;
}

// Builds the element tree while KytUiWindow::Create runs. Without a theme the elements are still
// made, only without pictures and theme brushes, because SetState relies on them being there.
int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    KytSharerWindow* w = Of(user);
    KytResource* t = w->theme;
    const HBRUSH banner = t ? KytResource_GetBannerBrush(t) : nullptr;
    const HBRUSH dark = t ? KytResource_GetDarkBrush(t) : nullptr;

    auto* root = new KytUiVLayout(element);
    root->SetBackground(banner); // the window's own background, also where a paint does not erase first
    auto* top = new KytUiHLayout(root);
    top->SetMarginTopBottom(3, 3);

    auto* left = new KytUiHLayout(top);
    left->SetInnerHorzAlign(KytUiAlignment_Left);
    left->SetInnerVertAlign(KytUiAlignment_Center);
    w->logo = new KytUiImage(left);
    if (t) {
        auto* bitmap = new KytUiBitmap(KytResource_GetLogo(t), KytResource_GetLogo2x(t), 1.0f);
        bitmap->LoadScaled(KytResource_GetLogo(t), KytResource_GetLogo2x(t), KytUiSize(32, 32));
        w->logo->SetBitmap(bitmap);
    }
    w->logo->SetSize(32, 32);
    w->logo->SetMarginLeft(6);

    auto* right = new KytUiHLayout(top);
    right->SetHeight(32);
    right->SetInnerHorzAlign(KytUiAlignment_Right);
    right->SetInnerVertAlign(KytUiAlignment_Center);
    w->progress = new KytUiCircularProgressBar(right);
    w->progress->SetSize(16, 16);
    w->progress->SetBackground(banner);
    w->progress->SetColor(KytUiUtilities_ParseColor("#FFFFFF"));
    w->progress->SetMarginRight(6);
    // Hidden unless a command is waiting: Post starts it and SetState stops it.
    w->progress->SetVisibleWhenStopped(0);
    w->pauseButton = NewButton(right, banner);
    w->pauseButton->RegisterCallback("OnClick", &OnPauseClick, w);
    w->disconnectButton = NewButton(right, banner);
    if (t) {
        w->disconnectButton->SetImage(KytResource_GetBtnHudStopSmall(t), KytResource_GetBtnHudStop(t));
        w->disconnectButton->SetHoverImage(KytResource_GetBtnHudStopHoverSmall(t), KytResource_GetBtnHudStopHover(t));
        w->disconnectButton->SetPressedImage(KytResource_GetBtnHudStopActiveSmall(t),
                                             KytResource_GetBtnHudStopActive(t));
    }
    w->disconnectButton->SetToolTipText(Text("wndSharer.ttDisconnectClient"));
    w->disconnectButton->RegisterCallback("OnClick", &OnDisconnectClick, w);

    auto* bottom = new KytUiHLayout(root);
    bottom->SetHeight(20);
    bottom->SetInnerVertAlign(KytUiAlignment_Center);
    bottom->SetBackground(dark);
    w->statusLight = new KytUiImage(bottom);
    w->statusLight->SetSize(16, 16);
    w->statusLight->SetInnerHorzAlign(KytUiAlignment_Center);
    w->statusLight->SetInnerVertAlign(KytUiAlignment_Center);
    w->statusLight->SetMarginLeftRight(2, 2);
    w->statusLabel = new KytUiLabel(bottom);
    w->statusLabel->SetForeground(reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    KytUiFontRecord font;
    font.pointSize = 8;
    font.weight = 500;
    font.face = "Tahoma";
    w->statusLabel->SetFont(font);
    w->statusLabel->SetMarginRight(6);
    w->statusLabel->SetAutoWidth(0);
    w->statusLabel->SetInnerHorzAlign(KytUiAlignment_Left);
    w->statusLabel->SetInnerVertAlign(KytUiAlignment_Center);
    w->statusLabel->SetBackground(dark);

    // The Inactive state shows the suspend pictures, greyed by the disabled buttons.
    SetPauseImages(w, false);
    w->pauseButton->SetToolTipText(Text("wndSharer.ttSuspendSharing"));
    // Runs last because it uses the buttons, the indicator, the light and the label made above.
    SetState(w, KytSharerWindowState_Inactive);
    return 0;
}

// Closing (Alt+F4, the title's close button) only hides the window.
int OnClose(KytUiElement*, void* user, intptr_t)
{
    KytSharerWindow_Hide(Of(user));
    return 0;
}

// The native window went without KytSharerWindow_Release (the window system ended): the record forgets it; the
// last reference frees the record.
int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    KytSharerWindow* w = Of(user);
    if (w->hwnd)
        KillTimer(w->hwnd, kMoveTimer);
    w->hwnd = nullptr;
    return 0;
}

int OnDisplayChange(KytUiElement*, void* user, intptr_t)
{
    MoveInsideWorkArea(Of(user));
    return 0;
}

// Setting a timer with the same id again restarts it, so several DPI changes in a row give one
// move. With changes at 0 ms and 60 ms, the window moves at about 160 ms.
int OnDpiChanged(KytUiElement*, void* user, intptr_t)
{
    KytSharerWindow* w = Of(user);
    if (w->hwnd)
        SetTimer(w->hwnd, kMoveTimer, kMoveDelayMs);
    return 0;
}

// Answers 1 only for the move timer; other timers get 0 and are left alone.
int OnTimer(KytUiElement*, void* user, intptr_t arg)
{
    KytSharerWindow* w = Of(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!msg || msg->wParam != kMoveTimer || !w->hwnd)
        return 0;
    // A window timer repeats until killed, so this makes the move happen once.
    KillTimer(w->hwnd, kMoveTimer);
    MoveInsideWorkArea(w);
    return 1;
}

// Also cleans up a half-built record, since each part is tested or may be null. The record goes
// last because the callbacks hold a pointer to it.
void Destroy(KytSharerWindow* w)
{
    if (w->hwnd)
        KillTimer(w->hwnd, kMoveTimer);
    // The element tree and the native window go with the window element.
    delete w->window;
    w->window = nullptr;
    w->hwnd = nullptr;
    // The theme reference is given back only if KytResource_Get returned one, and after the
    // elements that use its bitmaps and brushes are gone.
    if (w->theme)
        KytResource_Release();
    delete w;
}

// Returns a hidden, placed window in the Inactive state, or null with everything released.
KytSharerWindow* Create()
{
    auto* w = new (std::nothrow) KytSharerWindow();
    if (!w)
        return nullptr;
    w->theme = KytResource_Get();
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window) {
        Destroy(w);
        return nullptr;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytSharerWindow");
    window->SetExStyle(kExStyle);
    window->SetBorder(1);
    window->SetTitle(Text("drex.productName"));
    window->SetClientSize(160, 50);
    if (w->theme)
        window->SetBackground(KytResource_GetBannerBrush(w->theme));
    window->SetVisible(0);
    // The callbacks must be registered before Create, because OnCreate has to run during it to
    // build the content.
    window->RegisterCallback("OnCreate", &OnCreate, w);
    window->RegisterCallback("OnClose", &OnClose, w);
    window->RegisterCallback("OnDestroy", &OnDestroy, w);
    window->RegisterCallback("OnDisplayChange", &OnDisplayChange, w);
    window->RegisterCallback("OnDpiChanged", &OnDpiChanged, w);
    window->RegisterCallback("OnTimer", &OnTimer, w);
    // A null statusLabel shows that OnCreate did not build the content, and SetState would then
    // use null pointers.
    if (window->Create() != 1 || !window->GetHandle() || !w->statusLabel) {
        KYT_LOG_W(TAG, "KytSharerWindow_Get: the window could not be created");
        Destroy(w);
        return nullptr;
    }
    w->hwnd = window->GetHandle();
    window->Refresh();
    window->MoveToWorkArea(MONITOR_DEFAULTTOPRIMARY, 3);
    return w;
}

} // namespace

// Each non-null result must be matched by one KytSharerWindow_Release. A null result takes no
// reference, and the next call tries to create the window again.
KytSharerWindow* KytSharerWindow_Get()
{
    if (!g_window) {
        g_window = Create();
        if (!g_window)
            return nullptr;
        g_references = 0;
    }
    ++g_references;
    return g_window;
}

void KytSharerWindow_Release()
{
    // A Release without a matching Get takes the count from 0 to -1; it is put back to 0 below
    // and, with no window, nothing is destroyed.
    if (--g_references > 0)
        return;
    g_references = 0;
    if (g_window)
        Destroy(g_window);
    g_window = nullptr;
}

HWND KytSharerWindow_SetOwner(KytSharerWindow* window, HWND owner)
{
    if (!window)
        return nullptr;
    const HWND previous = window->owner;
    window->owner = owner;
    return previous;
}

// The state is set first, so the window already has the right content when it appears.
void KytSharerWindow_ShowActive(KytSharerWindow* window)
{
    if (!window)
        return;
    SetState(window, KytSharerWindowState_Active);
    KytSharerWindow_Show(window);
}

void KytSharerWindow_HideInactive(KytSharerWindow* window)
{
    if (!window)
        return;
    SetState(window, KytSharerWindowState_Inactive);
    KytSharerWindow_Hide(window);
}

// Changes the state only, not the visibility. False means Active from any earlier state, Inactive
// included.
void KytSharerWindow_SetPaused(KytSharerWindow* window, bool paused)
{
    if (window)
        SetState(window, paused ? KytSharerWindowState_Suspended : KytSharerWindowState_Active);
}

void KytSharerWindow_Show(KytSharerWindow* window)
{
    if (!window || !window->hwnd)
        return;
    MoveInsideWorkArea(window);
    // Shown without taking the keyboard from what the user (or the remote user) is typing into.
    ShowWindow(window->hwnd, SW_SHOWNOACTIVATE);
    // Puts the window back at the front of the topmost windows. The zeros are ignored because the
    // flags keep position and size.
    SetWindowPos(window->hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void KytSharerWindow_Hide(KytSharerWindow* window)
{
    if (window && window->hwnd)
        ShowWindow(window->hwnd, SW_HIDE);
}

bool KytSharerWindow_IsVisible(KytSharerWindow* window)
{
    return window && window->hwnd && IsWindowVisible(window->hwnd);
}

// Leaves the last click's session alone: after a click for session 7 and a switch to 8,
// KytSharerWindow_GetCommandSession still answers 7.
void KytSharerWindow_SetSession(KytSharerWindow* window, uint64_t session)
{
    if (window)
        window->session = session;
}

uint64_t KytSharerWindow_GetCommandSession(KytSharerWindow* window)
{
    return window ? window->commandSession : 0;
}

KytSharerWindowState KytSharerWindow_GetState(KytSharerWindow* window)
{
    return window ? window->state : KytSharerWindowState_Inactive;
}

HWND KytSharerWindow_GetHandle(KytSharerWindow* window)
{
    return window ? window->hwnd : nullptr;
}

// Hands out the window's own elements, not copies; the pointers are good only until the last
// reference is released.
KytSharerWindowView KytSharerWindow_GetView(KytSharerWindow* window)
{
    KytSharerWindowView view;
    if (!window)
        return view;
    view.window = window->window;
    view.logo = window->logo;
    view.progress = window->progress;
    view.pauseButton = window->pauseButton;
    view.disconnectButton = window->disconnectButton;
    view.statusLight = window->statusLight;
    view.statusLabel = window->statusLabel;
    return view;
}
