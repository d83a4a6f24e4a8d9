// The main window's record, shared by the window, its commands and the connection flow. UI thread only, except
// the members marked as locked.
#pragma once

#include "platform/ui/win_types.h"
#include "utils/event.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct KytApp;
struct KytApc;
struct KytAuth;
struct KytBrandingService;
struct KytResource;
struct KytMainWindow;
struct KytServer;
struct KytSessionWindow;
struct KytSettings;
struct KytServiceManager;
struct KytService;
struct KytChannelInfo;
struct KytSharerInfo;
struct KytAccessControl;
struct KytSharer;
struct KytVaz;
struct KytVazClientInfo;
struct KytClientControlProxy;
struct KytIpcChannel;
class KytUiElement;
namespace kyt::win {
struct UiScope;
}
class KytUiWindow;

// The elements of the window's tree that the window and its commands reach again after OnCreate. Every pointer is
// owned by the tree (the window element frees it); null until OnCreate built it.
struct KytMainWindowElements {
    KytUiElement* root = nullptr;          // vertical layout, the window's root
    KytUiElement* header = nullptr;        // horizontal layout with the two logos
    KytUiElement* textLogo = nullptr;      // image
    KytUiElement* logo = nullptr;          // image
    KytUiElement* body = nullptr;          // horizontal layout with the two columns
    KytUiElement* sharingColumn = nullptr; // vertical layout, hidden without the sharing role
    KytUiElement* allowLabel = nullptr;
    KytUiElement* serviceWarning = nullptr; // image with its tooltip, driven by the service health check
    KytUiElement* idRow = nullptr;
    KytUiElement* idLabel = nullptr;
    KytUiElement* idBox = nullptr; // read-only text box with the own id
    KytUiElement* passwordRow = nullptr;
    KytUiElement* passwordLabel = nullptr;
    KytUiElement* passwordBox = nullptr; // password text box; its embedded button makes a new password
    KytUiElement* viewerColumn = nullptr;
    KytUiElement* takeLabel = nullptr;
    KytUiElement* targetRow = nullptr;
    KytUiElement* targetLabel = nullptr;
    KytUiElement* targetBox = nullptr; // text box with the target of an outgoing session
    KytUiElement* connectRow = nullptr;
    KytUiElement* connectSpacer = nullptr;
    KytUiElement* connectButton = nullptr; // the window's default button
    KytUiElement* statusBar = nullptr;
    KytUiElement* statusLight = nullptr; // image: grey, yellow, green or red light
    KytUiElement* statusLabel = nullptr; // the broker status line
};

struct KytPermissionPrompts;
struct KytInvitationWindow;
struct KytNotifyIcon;
struct KytSharerWindow;
struct KytOptionsWindow;

struct KytMainWindow {
    kyt::win::HWND hwnd = nullptr;   // of the toolkit window; null until created
    KytApp* app = nullptr;           // the KytApp reference
    KytVaz* vaz = nullptr;           // the default broker client (a reference), from creation to KytMainWindow_Free
    KytSettings* settings = nullptr; // not owned
    kyt::win::HINSTANCE instance = nullptr;

    bool serviceMode = false; // the unattended service ran at creation; fixed for the window's life
    KytServiceManager* serviceMonitor = nullptr; // of the unattended service's unit; null without systemd
    // Service mode (app/main_window_service.h): the service client (a reference) and the copies of the service's
    // channel, sharer and access-control states, written by the client's threads under the copies' lock.
    KytService* service = nullptr;
    KytChannelInfo* serviceChannels = nullptr;
    KytSharerInfo* serviceSharer = nullptr;
    KytAccessControl* serviceAccess = nullptr;
    KytApc* serviceWorker = nullptr; // runs the fetches that follow each connect to the service
    kyt::win::HMENU menuBar = nullptr;
    kyt::win::HMENU helpMenu = nullptr;
    char statusText[256] = {};     // the broker status line
    uint32_t brokerState = 1;      // last broker client state
    int statusLight = 0;           // the KytMainWindowLight shown
    std::string brokerId;          // the broker's id of the last Connected record, "" otherwise
    // Broker state records posted to the window and not handled yet (the broker thread posts, the UI thread takes):
    // what is left when the window goes is freed with it.
    std::mutex vazLock;
    std::vector<KytVazClientInfo*> vazPending;
    kyt::win::HWND vazWindow = nullptr; // where they are posted: the window's handle, under vazLock
    std::u16string trayTooltip;    // text handed to the notification icon's tooltip
    bool hidden = false;           // minimised to the notification area, or started hidden
    std::atomic<bool> busy{false}; // the wait cursor is shown while set

    // The sharing side (in-process mode with the sharing role). The current sharer is set by the server's
    // threads (association, termination) and read on the UI thread: under sharerLock.
    KytServer* server = nullptr;
    std::mutex sharerLock;
    KytSharer* currentSharer = nullptr;
    uint64_t currentSession = 0; // the number of the current sharer's session, 0 while none is current
    uint64_t sessionCount = 0;   // numbers given so far: each association gets the next
    std::vector<KytSharer*> activatedSharers; // activated and not yet terminated: their end is "sharing ended"
    std::vector<KytSharer*> stoppingSharers;                 // being stopped by the window, which frees them
    std::vector<std::pair<KytAuth*, KytSharer*>> authOwners; // the sharer of each authentication object
    KytBrandingService* branding = nullptr;                  // reference, in-process mode only
    KytApc* apc = nullptr;                                   // exists while a session is shared
    bool singletonRegistered = false; // the instance guard's callbacks post to this window
    int sharedSessions = 0;   // sessions between their 34770 and 34771: the own password is masked meanwhile
    bool listenFailed = false; // the server listens nowhere: no id and no password are shown
    std::string accessId;      // the Source ID shown
    std::string accessHost;    // the address printed for DREX_PRINT_ACCESS, and its port
    int accessPort = 0;
    std::string printedPassword; // the password of the last printed access line
    kyt::win::UiScope* promptScope = nullptr;                // the permission prompts of the server's threads
    KytPermissionPrompts* prompts = nullptr;                 // one permission prompt at a time, each bounded
    bool closeAgreed = false; // the user agreed to close; a close posted again (after a prompt ended) asks no more
    KytNotifyIcon* notifyIcon = nullptr;     // the notification-area icon, from OnCreate
    KytSharerWindow* sharerWindow = nullptr; // a reference on the sharer window

    kyt::win::HBRUSH lightBrush = nullptr;  // #F1F1F1
    kyt::win::HBRUSH greyBrush = nullptr;   // #E4E4E4
    KytResource* theme = nullptr;           // a reference on the theme set
    kyt::win::HBRUSH bannerBrush = nullptr; // the theme's, not owned
    kyt::win::HBRUSH statusBrush = nullptr; // the theme's dark status brush, not owned

    // The open session windows; touched from the UI thread and the client-control thread, under sessionLock.
    std::mutex sessionLock;
    std::vector<KytSessionWindow*> sessionWindows;
    kyt_event userActivity = nullptr; // manual reset; set exactly while no session window is open

    // Client control (app/main_window_control.h): the proxy whose slots the server calls on its worker thread, the
    // scope of the slots' waits for the UI thread, the server's channel handle.
    KytClientControlProxy* controlProxy = nullptr;
    kyt::win::UiScope* controlScope = nullptr;
    KytIpcChannel* controlServer = nullptr;

    // The invitation window of the invite command (share mode) and what the server's threads need of it: the
    // window is held until an invitation login succeeds or the main window ends. Under invitationLock, since the
    // server's threads read the password and let the window go, and the invitation's worker reads the target.
    std::mutex invitationLock;
    KytInvitationWindow* invitationWindow = nullptr;
    std::string invitationPassword; // of the held window's current invitation; "" while it has none
    std::string invitationTarget;   // the id a viewer reaches this machine by: the broker's, else the address

    KytUiWindow* window = nullptr; // the window element; owns the element tree
    KytMainWindowElements elements;
    std::string title;         // the current window title
    bool timerRunning = false; // health-check timer 0 is set
    bool optionsOpen = false;  // an options window is open
    KytOptionsWindow* options = nullptr; // the open options window, while it runs
    bool destroyed = false;    // OnDestroy ran; the record is about to go
    bool freeing = false;      // KytMainWindow_Free destroys the window: no quit message
};

// The record of a posted broker state message (its lParam), taken out of the pending list; null when the window does
// not hold it (the handler then shows nothing). The caller frees it.
KytVazClientInfo* KytMainWindow_TakeBrokerState(KytMainWindow* window, kyt::win::LPARAM lParam);
// Posts a broker state record to the window as message 34769; the window owns it from then on. False, the record
// freed, when the window is gone.
bool KytMainWindow_PostBrokerState(KytMainWindow* window, KytVazClientInfo* info);

// The local user's answer to a viewer that asks for permission (the credentials window, one at a time, bounded by
// the pending-session time); true only when accepted. The sharer may be null (a session of the unattended
// service). Not on the UI thread: it waits for it.
bool KytMainWindow_AskPermission(KytMainWindow* window, KytSharer* sharer, const char* name, const char* text);

// Shows the own password in its box (a generated one readable while no session is shared: the viewer sees this
// screen during one) and, with DREX_PRINT_ACCESS, prints the access line again when the password changed.
void KytMainWindow_ShowPassword(KytMainWindow* window);
// The message window telling that the sharing server listens nowhere (posted at start, shown from the loop).
void KytMainWindow_ShowListenFailure(KytMainWindow* window);

// The number of the current session (0 while none is current). Any thread.
uint64_t KytMainWindow_GetCurrentSession(KytMainWindow* window);
// Runs fn with the sharer of that session while it cannot go, when the session is still the current one; false
// (fn not run) otherwise, and for session 0. fn runs under the sharer lock: short, and it must not wait for other
// threads. Any thread.
bool KytMainWindow_WithSession(KytMainWindow* window, uint64_t session, const std::function<void(KytSharer*)>& fn);
// Ends that session as the user's disconnect does (its viewer is told 0x10002) when it is still the current one;
// false otherwise. Waits for the sharer's threads: not from them.
bool KytMainWindow_DisconnectSession(KytMainWindow* window, uint64_t session);
