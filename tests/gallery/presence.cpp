// The gallery's pictures of the sharer's presence: the sharer window in each of its states and while a command
// waits for its answer, and the notification icon's menu without a shared session and with one (its Sharing
// sub-menu beside it).
#include "gallery.h"

#include "app/main_window_internal.h"
#include "app/notify_icon.h"
#include "app/sharer_window.h"
#include "core/settings.h"
#include "core/surface.h"
#include "platform/ui/menu.h"
#include "platform/ui/notify_icon.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui_thread.h"
#include "session/shared.h"
#include "session/sharer.h"
#include "ui/image_button.h"
#include "ui/spinner.h"
#include "ui/window.h"

#include <QMenu>
#include <QWidget>

#include <cstring>
#include <string>

using namespace kyt::win;

namespace {

void SharerWindowShots()
{
    KytSharerWindow* w = KytSharerWindow_Get();
    if (!w)
        return;
    const HWND hwnd = KytSharerWindow_GetHandle(w);
    KytSharerWindow_ShowActive(w);
    GallerySaveWindow(hwnd, "sharer_window_active");
    KytSharerWindow_SetPaused(w, true);
    GallerySaveWindow(hwnd, "sharer_window_suspended");
    KytSharerWindow_SetPaused(w, false);
    // A click on suspend: the buttons wait, the indicator turns.
    SendMessageW(KytSharerWindow_GetView(w).pauseButton->GetHandle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    SendMessageW(KytSharerWindow_GetView(w).pauseButton->GetHandle(), WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
    GallerySaveWindow(hwnd, "sharer_window_waiting");
    KytSharerWindow_HideInactive(w);
    KytSharerWindow_Show(w);
    GallerySaveWindow(hwnd, "sharer_window_inactive");
    KytSharerWindow_Release();
}

struct MenuShot {
    const char* name = "";
};

// Grabs the menu once it is up (and its Sharing sub-menu, opened beside it), then closes it.
void GrabMenu(void* user, HMENU menu)
{
    auto* shot = static_cast<MenuShot*>(user);
    PostToUiThread([shot, menu] {
        auto* popup = static_cast<QMenu*>(test::PopupOf(menu));
        if (popup)
            GallerySaveWidget(popup, shot->name);
        MENUITEMINFOW info{};
        info.fMask = MIIM_SUBMENU;
        if (popup && GetMenuItemInfoW(menu, 0, TRUE, &info) && info.hSubMenu) {
            if (auto* sharing = static_cast<QMenu*>(test::PopupOf(info.hSubMenu))) {
                sharing->popup(popup->geometry().topRight());
                GallerySaveWidget(sharing, (std::string(shot->name) + "_sharing").c_str());
                sharing->hide();
            }
        }
        test::CloseMenu();
    });
}

void NotifyMenuShots()
{
    test::SetTrayHost(test::TrayHost::Present);
    KytUiWindow owner;
    owner.SetWindowClassName("KytGalleryMenuOwner");
    owner.SetClientSize(100, 100);
    owner.Create();
    KytMainWindow main;
    main.hwnd = owner.GetHandle();
    KytNotifyIcon* icon = KytNotifyIcon_New(&main, main.hwnd);
    MenuShot shot{"notify_menu_idle"};
    KytNotifyIcon_SetMenuHook(&GrabMenu, &shot);
    SetCursorPos(600, 700);
    KytNotifyIcon_ShowMenu(icon);

    // A session shared: a sharer that is not connected stands for it, with two displays.
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSharer* sharer = KytSharer_New(settings);
    if (sharer) {
        SurfaceDescriptor displays[2] = {};
        for (uint16_t i = 0; i < 2; ++i) {
            displays[i].size = KYT_SURFACE_DESCRIPTOR_SIZE;
            displays[i].index = i;
            displays[i].logical = {static_cast<int16_t>(i * 1920), 0, static_cast<int16_t>(i * 1920 + 1920), 1080};
            displays[i].physical = displays[i].logical;
        }
        KytSurfaceManager_SetSurfaceList(KytShared_GetSurfaceManager(KytSharer_GetShared(sharer)), displays, 2);
        {
            std::lock_guard guard(main.sharerLock);
            main.currentSharer = sharer;
            main.currentSession = 1;
        }
        shot.name = "notify_menu_shared";
        KytNotifyIcon_ShowMenu(icon);
        {
            std::lock_guard guard(main.sharerLock);
            main.currentSharer = nullptr;
            main.currentSession = 0;
        }
        KytSharer_Free(sharer);
    }
    KytSettings_Free(settings);
    KytNotifyIcon_SetMenuHook(nullptr, nullptr);
    KytNotifyIcon_Free(icon);
    test::SetTrayHost(test::TrayHost::System);
}

} // namespace

void GalleryPresence()
{
    SharerWindowShots();
    NotifyMenuShots();
}
