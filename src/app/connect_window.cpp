/*
 * Asks the user for a connection target in a modal dialog and keeps the entered text for the
 * caller. KytConnectWindow_New builds the complete window, KytConnectWindow_RunDialog runs it, and
 * the button and close callbacks end it with 1 for Connect or 2 for Cancel and closing. The record
 * outlives the loop, so the caller reads the target afterwards and then frees the record.
 */
#include "app/connect_window.h"

#include "app/dialog_look.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/textbox.h"
#include "ui/window.h"
#include "utils/log.h"

#include <cstdlib>
#include <new>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytConnectWindow";
constexpr size_t TITLE_SIZE = 256;
KytConnectWindowHook g_hook = nullptr;
void* g_hookUser = nullptr;

} // namespace

struct KytConnectWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytUiWindow* window = nullptr;
    KytUiButton* connect = nullptr;
    KytUiButton* cancel = nullptr;
    KytUiTextBox* target = nullptr;
    // Null until Connect succeeds, so it stays null after a plain Cancel.
    char* entered = nullptr; // owned
};

namespace {

int OnTextChanged(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytConnectWindow*>(user);
    // Runs on each change, so Connect is available only while the box holds text.
    w->connect->SetEnabled(w->target->IsEmpty() ? 0 : 1);
    return 0;
}

int OnConnect(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytConnectWindow*>(user);
    char* text = nullptr;
    // If the text cannot be copied the dialog stays open and any earlier entry is kept. Ownership
    // of the copy passes to the record below.
    if (w->target->DupText(&text) < 0 || !text)
        return 0;
    std::free(w->entered);
    w->entered = text;
    w->window->EndDialog(1);
    return 0;
}

int OnCancel(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytConnectWindow*>(user)->window->EndDialog(2);
    return 0;
}

int OnClose(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytConnectWindow*>(user)->window->EndDialog(2);
    return 0;
}

int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    auto* w = static_cast<KytConnectWindow*>(user);
    auto* root = new KytUiVLayout(element);
    KytDialogLook_AddHeader(root, KytDialogLook_Text("wndConnect.lblHeader"));
    w->target = new KytUiTextBox(root, 0);
    w->target->SetSize(300, 24);
    w->target->SetMargin(24, 0, 10, 10);
    w->target->SetCueBanner(KytDialogLook_Text("wndConnect.cueTarget"));
    w->target->RegisterCallback("OnTextChanged", OnTextChanged, w);
    KytUiHLayout* bar = KytDialogLook_AddButtonBar(root);
    w->connect = new KytUiButton(bar, IDOK);
    w->connect->SetText(KytDialogLook_Text("wndConnect.btnConnect"));
    w->connect->SetSize(98, 24);
    w->connect->SetMarginAll(4);
    // The box starts empty and no change has been reported yet, so the button must start disabled;
    // OnTextChanged enables it.
    w->connect->SetEnabled(0);
    w->connect->RegisterCallback("OnClick", OnConnect, w);
    w->cancel = new KytUiButton(bar, IDCANCEL);
    w->cancel->SetText(KytDialogLook_Text("btnCancel"));
    w->cancel->SetSize(98, 24);
    w->cancel->SetMarginAll(4);
    w->cancel->RegisterCallback("OnClick", OnCancel, w);
    return 0;
}

} // namespace

KytConnectWindow* KytConnectWindow_New(HWND owner)
{
    auto* w = new (std::nothrow) KytConnectWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window) {
        delete w;
        return nullptr;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytConnectWindow");
    window->SetTitle(
        KytDialogLook_Format(KytDialogLook_Text("wndConnect.title"), KytDialogLook_Text("drex.productName"), TITLE_SIZE)
            .c_str());
    window->SetOwnerWindow(owner);
    window->SetModal(1);
    window->SetStyle(0xC80000);
    window->RegisterCallback("OnCreate", OnCreate, w);
    window->RegisterCallback("OnClose", OnClose, w);
    // OnCreate sets the target box, so a null one means the content was not built even if a native
    // window exists.
    if (window->Create() != 1 || !window->GetHandle() || !w->target) {
        KYT_LOG_W(TAG, "KytConnectWindow_New: the window could not be created");
        // Copes with a half-built record: entered is still null, and free accepts that.
        KytConnectWindow_Free(w);
        return nullptr;
    }
    w->hwnd = window->GetHandle();
    window->Refresh();
    // The size has to be final before centring, or the window would be placed by its old
    // dimensions.
    window->SizeToContent();
    window->CenterOnOwner();
    SetFocus(w->target->GetHandle());
    // The hook runs at the end of construction, before the modal loop, so it sees a finished
    // window. It must be set before KytConnectWindow_New is called.
    if (g_hook)
        g_hook(g_hookUser, w->hwnd);
    return w;
}

void KytConnectWindow_SetTestHook(KytConnectWindowHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

int KytConnectWindow_RunDialog(KytConnectWindow* w)
{
    // Answers -1 for a missing record or window, which differs from the 1 and 2 of the callbacks.
    // Nothing is freed here, so KytConnectWindow_GetTarget works after the loop.
    if (!w || !w->window || !w->window->GetHandle())
        return -1;
    return w->window->RunDialog();
}

const char* KytConnectWindow_GetTarget(const KytConnectWindow* w)
{
    // The string belongs to the record and is valid until KytConnectWindow_Free; a caller that
    // needs it longer must copy it.
    return w ? w->entered : nullptr;
}

void KytConnectWindow_Free(KytConnectWindow* w)
{
    if (!w)
        return;
    // The window goes before the record, because its callbacks hold a pointer to the record.
    delete w->window;
    std::free(w->entered);
    delete w;
}

HWND KytConnectWindow_GetHandle(const KytConnectWindow* w)
{
    return w ? w->hwnd : nullptr;
}
