// The gallery's pictures of the invitation window: share mode showing a link (no request is made: the machine has
// no id to give, and the link is put into the box for the picture) and open mode with a pasted link.
#include "gallery.h"

#include "app/invitation_window.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "ui/textbox.h"
#include "ui/utilities.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstddef>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* kLink = "https://link.drexkyt.net/Ab3dE5fG7hJ9";

int NoVazInfo(void*, char*, size_t, char*, size_t)
{
    return -1;
}

void Picture(KytInvitationWindow* window, const char* name)
{
    const HWND hwnd = KytInvitationWindow_GetHandle(window);
    const std::string picture = name;
    PostToUiThread([hwnd, picture] {
        GallerySaveWindow(hwnd, picture.c_str());
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    KytInvitationWindow_RunDialog(window);
}

} // namespace

void GalleryInvitation()
{
    if (KytInvitationWindow* share = KytInvitationWindow_New(nullptr, KYT_INVITATION_WINDOW_SHARE)) {
        KytInvitationWindow_RegisterCallback(share, "GetVazInfo", static_cast<KytInvitationWindowVazFn>(&NoVazInfo),
                                             nullptr);
        QElapsedTimer waited;
        waited.start();
        do
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        while ((KytInvitationWindow_IsBusy(share) || waited.elapsed() < 200) && waited.elapsed() < 10000);
        KytInvitationWindow_GetLinkBox(share)->SetText(kLink);
        Picture(share, "invitation_share");
        KytInvitationWindow_Destroy(share);
    }
    SetClipboardTextX(kLink);
    if (KytInvitationWindow* open = KytInvitationWindow_New(nullptr, KYT_INVITATION_WINDOW_OPEN))
        Picture(open, "invitation_open"); // gone as its dialog ends
    SetClipboardTextX("");
}
