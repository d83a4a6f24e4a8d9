// The main window's side of client control: the proxy's first four slots and the server that calls them. The
// server calls each slot on its own worker thread; every slot does its work on the UI thread (through the window's
// client-control scope) and waits for it. Teardown cancels the scope before it frees the server, so a slot that
// waits answers at once and the worker can end.
#include "app/main_window_control.h"

#include "app/connection.h"
#include "app/main_window.h"
#include "app/main_window_internal.h"
#include "app/main_window_service.h"
#include "app/session_window.h"
#include "channel/companions.h"
#include "core/settings.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "services/client_control.h"
#include "services/ipc_channel.h"
#include "services/sharee_manager.h"
#include "session/sharee.h"
#include "utils/guid.h"
#include "utils/log.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* TAG = "KytMainWindow";
constexpr size_t kTargetSize = 512;

// A null proxy and a proxy without an owner both come back as null, so a slot needs one check for
// the two. The cast holds because KytMainWindow_NewClientControl passes the window itself as the
// owner.
KytMainWindow* Owner(KytClientControlProxy* proxy)
{
    return proxy ? static_cast<KytMainWindow*>(proxy->owner) : nullptr;
}

// Writes the low byte first whatever the host's byte order, and byte by byte, so p needs no
// alignment. 1 becomes 01 00 00 00 and -1 becomes FF FF FF FF.
void WriteI32(uint8_t* p, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The argument serves purely as the reply buffer. It is filled on the worker thread after the UI
// thread has answered 1, so a failed call leaves it untouched.
int32_t GetVazInfo(KytClientControlProxy* proxy, void* argument)
{
    KytMainWindow* w = Owner(proxy);
    auto* reply = static_cast<uint8_t*>(argument);
    if (!w || !reply)
        return -1;
    struct Info {
        uint32_t state = 0;
        std::string id, url;
    };
    // The lambda holds its own reference, so the record outlives whichever side finishes first,
    // even when a cancelled wait lets this slot return early.
    auto info = std::make_shared<Info>();
    const int rc = kyt::win::RunOnUiThread(w->controlScope, nullptr, [w, info] {
        info->state = w->brokerState;
        if (w->serviceMode) {
            info->id = KytMainWindow_ServiceVazId(w);
            info->url = KytMainWindow_ServiceVazUrl(w);
            return 1;
        }
        // Without a broker client in this build the identity is the one the settings keep.
        const char* id = nullptr;
        // A missing id is no failure: the text stays empty and the slot still answers 1.
        if (KytSettings_GetStrValue(w->settings, "VazId", &id) == 1 && id)
            info->id = id;
        const char* url = KytSettings_GetVazUrl(w->settings);
        info->url = url ? url : "";
        return 1;
    });
    if (rc != 1)
        return -1;
    WriteI32(reply, 1);
    WriteI32(reply + KYT_CC_VAZ_INFO_STATE, static_cast<int32_t>(info->state));
    KytClientControl_WriteText(reply, KYT_CC_VAZ_INFO_ID, KYT_IPC_TEXT_64, info->id.c_str());
    KytClientControl_WriteText(reply, KYT_CC_VAZ_INFO_URL, KYT_IPC_TEXT_128, info->url.c_str());
    return 1;
}

// Answers 1 once the exit is posted, not once the application has closed. The check for running
// attempts and the post share one UI-thread call, so a refusal and an exit can't both result from
// one request.
int32_t ClientTerminate(KytClientControlProxy* proxy, void*)
{
    KytMainWindow* w = Owner(proxy);
    if (!w)
        return -1;
    const int rc = kyt::win::RunOnUiThread(w->controlScope, nullptr, [w] {
        if (KytConnectionWindow_GetCount() > 0) {
            KYT_LOG_I(TAG, "client control: not closing while a connection attempt runs");
            return -1;
        }
        KYT_LOG_I(TAG, "client control: the application closes");
        KytMainWindow_PostExit(w->hwnd); // closes without the question; every session ends
        return 1;
    });
    return rc == 1 ? 1 : -1;
}

// The session that a start makes, freed unless the connection flow took it.
struct PendingSharee {
    KytSharee* sharee = nullptr;
    ~PendingSharee()
    {
        if (sharee)
            KytSharee_Free(sharee);
    }
};

// Copies the request's texts here, builds and starts the session on the UI thread, then writes the
// reply here. The new session's id travels back through the shared GUID, and the reply is written
// only on success.
int32_t SessionStart(KytClientControlProxy* proxy, void* argument)
{
    KytMainWindow* w = Owner(proxy);
    auto* start = static_cast<KytClientControlSessionStart*>(argument);
    if (!w || !start || !start->request || !start->reply)
        return -1;
    // A zero first byte means an empty text, which is turned down before any work reaches the UI
    // thread.
    if (start->request[KYT_CC_START_TARGET] == 0)
        return -1; // no target
    // The lambda captures these copies by value, so it never reads the request buffer from the UI
    // thread.
    const std::string target = KytClientControl_ReadText(start->request, KYT_CC_START_TARGET, KYT_IPC_TEXT_256);
    const std::string username = KytClientControl_ReadText(start->request, KYT_CC_START_USERNAME, KYT_IPC_TEXT_64);
    const std::string password = KytClientControl_ReadText(start->request, KYT_CC_START_PASSWORD, KYT_IPC_TEXT_64);
    auto id = std::make_shared<KytGuid>();
    const int rc = kyt::win::RunOnUiThread(w->controlScope, nullptr, [w, target, username, password, id] {
        if (!w->settings || !KytSettings_GetShareeEnabled(w->settings))
            return -1;
        char normalised[kTargetSize] = {};
        const KytTargetProblem problem =
            KytConnectionWindow_CheckTarget(target.c_str(), normalised, sizeof(normalised));
        if (problem != KytTargetProblem::None) {
            KYT_LOG_W(TAG, "client control: the target was refused: %s",
                      KytConnectionWindow_TargetProblemKey(problem));
            return -1;
        }
        // The target and credentials go into a clone, which leaves the window's own settings as
        // they were.
        KytSettings* copy = KytSettings_Clone(w->settings);
        if (!copy)
            return -1;
        KytSettings_SetTargetId(copy, normalised);
        // Set even when empty, replacing whatever the clone carried; an empty username, by
        // contrast, keeps the cloned one.
        KytSettings_SetTargetPassword(copy, password.c_str());
        if (!username.empty())
            KytSettings_SetTargetUsername(copy, username.c_str());
        PendingSharee pending;
        pending.sharee = KytSharee_New(copy); // frees the copy on failure
        if (!pending.sharee)
            return -1;
        // The request's credentials belong to this session whatever authentication type the settings name.
        if (!password.empty())
            KytSharee_SetPassword(pending.sharee, password.c_str());
        if (!username.empty())
            KytSharee_SetUsername(pending.sharee, username.c_str());
        // Must be read before the hand-over: once the connection flow owns the session, it may
        // already be freed when StartSession returns.
        KytSharee_GetSessionId(pending.sharee, id.get());
        KytSharee* sharee = pending.sharee;
        pending.sharee = nullptr; // the connection flow owns it from here, on success and on failure
        KytMainWindow_StartSession(w, sharee, false);
        // Looks the session up by id instead of touching the pointer, which is no longer ours. A
        // session the manager doesn't hold counts as a failed start.
        return KytShareeManager_Contains(id.get()) ? 1 : -1;
    });
    if (rc != 1 || KytGuid_IsNil(id.get()))
        return -1;
    WriteI32(start->reply, 1);
    KytClientControl_WriteGuid(start->reply + KYT_CC_START_REPLY_ID, id.get());
    return 1;
}

// Finds the session by comparing ids and ends the first match. A nil id is refused up front, and
// an id that no open window carries gives -1.
int32_t SessionStop(KytClientControlProxy* proxy, void* argument)
{
    KytMainWindow* w = Owner(proxy);
    const auto* request = static_cast<const uint8_t*>(argument);
    if (!w || !request)
        return -1;
    KytGuid id{};
    KytClientControl_ReadGuid(request + KYT_CC_STOP_ID, &id);
    if (KytGuid_IsNil(&id))
        return -1;
    const int rc = kyt::win::RunOnUiThread(w->controlScope, nullptr, [w, id] {
        // Works on a copy so that sessionLock is released before anything closes. The mutex is not
        // recursive: closing under it would deadlock if the window's destruction took the lock
        // again on this thread.
        std::vector<KytSessionWindow*> sessions;
        {
            std::lock_guard guard(w->sessionLock);
            sessions = w->sessionWindows;
        }
        for (KytSessionWindow* s : sessions) {
            KytSharee* sharee = KytSessionWindow_GetSharee(s);
            if (!sharee)
                continue;
            KytGuid own{};
            KytSharee_GetSessionId(sharee, &own);
            if (!KytGuid_IsEqual(&own, &id))
                continue;
            KYT_LOG_I(TAG, "client control: a session ends");
            KytSharee_Close(sharee, KYT_SESSION_CLOSE_STATUS);
            // A session window without a handle has nothing to destroy; its session was closed
            // above, so the answer is still 1.
            if (kyt::win::HWND hwnd = KytSessionWindow_GetHwnd(s))
                kyt::win::DestroyWindow(hwnd);
            return 1;
        }
        return -1;
    });
    return rc == 1 ? 1 : -1;
}

} // namespace

// On failure, the parts already made stay in the record for KytMainWindow_FreeClientControl to
// release. The slots are filled before the server receives the proxy, so it never sees one of
// these four unset.
bool KytMainWindow_NewClientControl(KytMainWindow* w)
{
    if (!w)
        return false;
    w->controlScope = kyt::win::UiScope_New();
    w->controlProxy = KytClientControlProxy_New(w);
    if (!w->controlScope || !w->controlProxy)
        return false;
    w->controlProxy->GetVazInfo = &GetVazInfo;
    w->controlProxy->ClientTerminate = &ClientTerminate;
    w->controlProxy->SessionStart = &SessionStart;
    w->controlProxy->SessionStop = &SessionStop;
    w->controlServer = KytClientControlServer_New(w->controlProxy);
    if (!w->controlServer)
        KYT_LOG_E(TAG, "the client-control server could not be created");
    return w->controlServer != nullptr;
}

bool KytMainWindow_StartClientControl(KytMainWindow* w)
{
    if (!w || !w->controlServer)
        return false;
    if (KytIpcChannel_Start(w->controlServer) != 1) {
        KYT_LOG_E(TAG, "the client-control server could not be started");
        return false;
    }
    return true;
}

void KytMainWindow_FreeClientControl(KytMainWindow* w)
{
    if (!w)
        return;
    // A slot waiting for the UI thread answers now; then the server's worker can end.
    if (w->controlScope)
        kyt::win::UiScope_Cancel(w->controlScope);
    // The proxy and the scope must outlive this call, since a slot still running on the worker
    // uses both.
    KytIpcChannel_Free(w->controlServer);
    w->controlServer = nullptr;
    KytClientControlProxy_Free(w->controlProxy);
    w->controlProxy = nullptr;
    kyt::win::UiScope_Free(w->controlScope);
    w->controlScope = nullptr;
}
