#include "app/main_window_invitation.h"

#include "app/invitation_window.h"
#include "app/main_window_internal.h"
#include "client/invitation.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "services/service_control.h"
#include "utils/log.h"

#include <cstring>

namespace {

constexpr const char* TAG = "KytMainWindow";

bool CopyOut(const std::string& text, char* out, size_t size)
{
    if (!out || size == 0 || text.size() >= size)
        return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

int OnNewInvitation(void* user, KytInvitation* invitation)
{
    return KytMainWindow_OnNewInvitation(static_cast<KytMainWindow*>(user), invitation);
}

// "GetVazInfo" (the invitation's worker): the id a viewer reaches this machine by and the broker's URL.
int GetVazInfo(void* user, char* targetId, size_t targetIdSize, char* vazUrl, size_t vazUrlSize)
{
    auto* w = static_cast<KytMainWindow*>(user);
    if (!targetId || !vazUrl)
        return -1;
    std::string target;
    {
        std::lock_guard guard(w->invitationLock);
        target = w->invitationTarget;
    }
    const char* url = w->vaz ? KytVaz_GetUrl(w->vaz) : nullptr;
    if (target.empty()) {
        KYT_LOG_W(TAG, "an invitation needs an id or address of this machine, and there is none");
        return -1;
    }
    return CopyOut(target, targetId, targetIdSize) && CopyOut(url ? url : "", vazUrl, vazUrlSize) ? 1 : -1;
}

} // namespace

int KytMainWindow_OnNewInvitation(KytMainWindow* w, KytInvitation* invitation)
{
    if (!w || !invitation)
        return 1;
    const char* password = KytInvitation_GetPassword(invitation);
    {
        std::lock_guard guard(w->invitationLock);
        w->invitationPassword = password ? password : "";
    }
    // In service mode the service's sharer answers the viewer's invitation login: it is handed the password.
    if (w->serviceMode && w->service && KytService_SetInvitationPassword(w->service, password ? password : "") != 1)
        KYT_LOG_W(TAG, "the unattended service did not take the invitation's password");
    return 1;
}

void KytMainWindow_CreateInvitation(KytMainWindow* w)
{
    if (!w || !w->settings || !KytSettings_GetSharerEnabled(w->settings))
        return;
    KytInvitationWindow* held = nullptr;
    {
        std::lock_guard guard(w->invitationLock);
        held = w->invitationWindow;
    }
    if (!held) {
        held = KytInvitationWindow_New(w->hwnd, KYT_INVITATION_WINDOW_SHARE);
        if (!held)
            return;
        KytInvitationWindow_RegisterCallback(held, "OnNewInvitation",
                                             static_cast<KytInvitationWindowNewFn>(&OnNewInvitation), w);
        KytInvitationWindow_RegisterCallback(held, "GetVazInfo", static_cast<KytInvitationWindowVazFn>(&GetVazInfo), w);
        std::lock_guard guard(w->invitationLock);
        w->invitationWindow = held;
        w->invitationPassword.clear();
    }
    // The window is kept between runs; a run that ends because the invitation was used takes it away, and the
    // server's thread has forgotten it by then.
    KytInvitationWindow_RunDialog(held);
}

void KytMainWindow_OpenInvitation(KytMainWindow* w)
{
    if (!w || !w->settings || !KytSettings_GetShareeEnabled(w->settings))
        return;
    KytInvitationWindow* window = KytInvitationWindow_New(w->hwnd, KYT_INVITATION_WINDOW_OPEN);
    KytInvitationWindow_RunDialog(window); // the window goes as its dialog ends
}

void KytMainWindow_SetInvitationTarget(KytMainWindow* w, const std::string& target)
{
    if (!w)
        return;
    std::lock_guard guard(w->invitationLock);
    w->invitationTarget = target;
}

bool KytMainWindow_HoldsInvitation(KytMainWindow* w)
{
    if (!w)
        return false;
    std::lock_guard guard(w->invitationLock);
    return w->invitationWindow != nullptr;
}

bool KytMainWindow_GetInvitationPassword(KytMainWindow* w, std::string& password)
{
    if (!w)
        return false;
    std::lock_guard guard(w->invitationLock);
    if (!w->invitationWindow || w->invitationPassword.empty())
        return false;
    password = w->invitationPassword;
    return true;
}

void KytMainWindow_InvitationUsed(KytMainWindow* w)
{
    if (!w)
        return;
    std::lock_guard guard(w->invitationLock);
    if (!w->invitationWindow)
        return;
    // Posted under the lock: the record cannot go meanwhile (only its close, or the main window's end, which
    // takes the lock first, ends it).
    if (KytInvitationWindow_PostClose(w->invitationWindow) != 1)
        KYT_LOG_W(TAG, "the invitation window could not be told to close");
    w->invitationWindow = nullptr;
    w->invitationPassword.clear();
    KYT_LOG_I(TAG, "an invitation admitted its session; it admits no other");
}

void KytMainWindow_DropInvitation(KytMainWindow* w)
{
    if (!w)
        return;
    KytInvitationWindow* held = nullptr;
    {
        std::lock_guard guard(w->invitationLock);
        held = w->invitationWindow;
        w->invitationWindow = nullptr;
        w->invitationPassword.clear();
    }
    KytInvitationWindow_Destroy(held);
}
