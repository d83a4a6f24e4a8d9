// The gallery's pictures of the broker account windows: the OAuth window working, succeeded and failed with the 401
// text, and the sign-in and machine status lines in a window of their own (signed in, machine not registered).
// No service is asked: the states are handed to the windows as their workers would.
#include "gallery.h"

#include "app/oauth_status.h"
#include "app/oauth_window.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "ui/button.h"
#include "ui/layout.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QTimer>

#include <functional>
#include <string>

using namespace kyt::win;

namespace {

struct Shot {
    std::string name;
    UINT message = 0; // posted once the worker has ended in failure (0: the picture of the failure)
    LPARAM status = 0;
};

Shot g_shot;

void WaitForFailure(KytOAuthWindow* w, int tries)
{
    if (KytOAuthWindow_GetState(w) != KYT_OAUTH_STATE_FAILED && tries > 0) {
        QTimer::singleShot(20, [w, tries] { WaitForFailure(w, tries - 1); });
        return;
    }
    KytOAuthView view;
    KytOAuthWindow_GetView(w, &view);
    if (g_shot.message)
        SendMessageW(view.window, g_shot.message, 0, g_shot.status);
    GallerySaveWindow(view.window, g_shot.name.c_str());
    // Cancel ends a failure; a success closes by itself a second later.
    if (KytOAuthWindow_GetState(w) == KYT_OAUTH_STATE_FAILED)
        SendMessageW(view.window, WM_COMMAND, IDCANCEL, reinterpret_cast<LPARAM>(view.cancel->GetHandle()));
}

void Hook(void*, KytOAuthWindow* w)
{
    PostToUiThread([w] { WaitForFailure(w, 500); });
}

// Without a broker the worker fails at once; the picture then shows the state handed over after it.
void Dialog(int action, const char* name, UINT message, LPARAM status)
{
    g_shot = Shot{name, message, status};
    if (KytOAuthWindow* w = KytOAuthWindow_New(nullptr, action, "", false))
        KytOAuthWindow_RunDialog(w);
}

void StatusLines()
{
    KytUiWindow window;
    window.SetWindowClassName("KytGalleryAccountLines");
    window.SetTitle("Account");
    window.SetClientSize(600, 60);
    window.SetBackground(reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    if (window.Create() != 1)
        return;
    auto* root = new KytUiVLayout(&window);
    KytOAuthStatusElement* signIn = KytOAuthStatusElement_New(window.GetHandle(), root, false);
    KytMachineStatusElement* machine = KytMachineStatusElement_New(window.GetHandle(), root, false);
    KytMachineStatusElement_FollowSignIn(machine, signIn);
    window.Refresh();
    ShowWindow(window.GetHandle(), SW_SHOWNORMAL);
    KytStatusElementView a, b;
    KytOAuthStatusElement_GetView(signIn, &a);
    KytMachineStatusElement_GetView(machine, &b);
    SendMessageW(a.messageWindow, KYT_STATUS_WM_STATE, KYT_SIGNIN_SIGNED_IN, 0);
    SendMessageW(b.messageWindow, KYT_STATUS_WM_STATE, KYT_MACHINE_NOT_REGISTERED, 0);
    GallerySaveWindow(window.GetHandle(), "account_status_lines");
    KytMachineStatusElement_Free(machine);
    KytOAuthStatusElement_Free(signIn);
}

} // namespace

void GalleryOAuth()
{
    KytOAuthWindow_SetTestHook(Hook, nullptr);
    Dialog(KYT_OAUTH_ACTION_LOGIN, "oauth_window_failed_401", KYT_OAUTH_WM_FAILED, 2);
    Dialog(KYT_OAUTH_ACTION_REGISTER, "oauth_window_failed", 0, 0);
    KytOAuthWindow_SetTestHook(nullptr, nullptr);
    StatusLines();
}
