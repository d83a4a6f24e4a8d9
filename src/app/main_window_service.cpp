#include "app/main_window_service.h"

#include "app/main_window_commands.h"
#include "app/main_window_internal.h"
#include "app/permission_prompt.h"
#include "client/clientdata.h"
#include "core/capabilities.h"
#include "core/vaz/vaz.h"
#include "platform/linux/singleton.h"
#include "platform/ui/window.h"
#include "platform/x11/apc.h"
#include "services/service_control.h"
#include "session/access_control.h"
#include "session/sharing.h"
#include "utils/app.h"
#include "utils/log.h"

#include <mutex>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytMainWindow";

// Guards the window's copies of the service's states: the client's threads write them (its notifications and the
// fetches through the state sink), the UI thread reads them.
std::mutex g_copyLock;
// Guards the window's service worker pointer: "OnConnect" queues to it from a channel thread while the window's
// end takes it away.
std::mutex g_workerLock;

bool SinkSetChannelState(KytChannelInfo* info, const char* name, int32_t state)
{
    std::lock_guard guard(g_copyLock);
    return KytChannelInfo_SetChannelState(info, name, state);
}

int SinkSetAccessControlList(KytAccessControl* accessControl, const KytAccessControlList* list)
{
    std::lock_guard guard(g_copyLock);
    return KytAccessControl_SetList(accessControl, list);
}

// The entry is read while the fetch builds its list; the copy changes only under the lock, so a pointer taken here
// stays good until the list is handed over (also under the lock) unless a notification lands in between: a copy of
// the entry is kept per thread for that.
const KytAccessControlDef* SinkGetAccessControlDef(KytAccessControl* accessControl, uint16_t itemId)
{
    thread_local KytAccessControlDef kept{};
    std::lock_guard guard(g_copyLock);
    const KytAccessControlDef* def = KytAccessControl_GetDef(accessControl, itemId);
    if (!def)
        return nullptr;
    kept = *def;
    return &kept;
}

bool SinkSetSharing(KytSharerInfo* info, bool sharing)
{
    std::lock_guard guard(g_copyLock);
    return KytSharerInfo_SetSharing(info, sharing);
}

bool SinkSetSharingPaused(KytSharerInfo* info, bool paused)
{
    std::lock_guard guard(g_copyLock);
    return KytSharerInfo_SetSharingPaused(info, paused);
}

const KytServiceStateSink kSink{SinkSetChannelState, SinkSetAccessControlList, SinkGetAccessControlDef,
                                SinkSetSharing, SinkSetSharingPaused};

KytMainWindow* Of(void* context)
{
    return static_cast<KytMainWindow*>(context);
}

void Post(KytMainWindow* w, uint32_t message)
{
    if (w->hwnd)
        PostMessageW(w->hwnd, message, 0, 0);
}

void OnVazStateChange(void* context, const KytVazClientInfo* info)
{
    KytMainWindow* w = Of(context);
    if (!info)
        return;
    KytMainWindow_PostBrokerState(w, KytVazClientInfo_Clone(info));
    const KytUniqueId* machine = nullptr;
    if (KytVazClientInfo_GetState(info) == KYT_VAZ_STATE_CONNECTED && w->app &&
        KytApp_GetUniqueIdEx(w->app, 1, &machine) && machine)
        KytClientData_PersistTargetId(&machine->guid, KytVazClientInfo_GetUrl(info),
                                      KytVazClientInfo_GetLocalId(info));
}

void OnChannelStateChange(void* context, int32_t state, const char* name)
{
    KytMainWindow* w = Of(context);
    if (!name)
        return;
    std::lock_guard guard(g_copyLock);
    KytChannelInfo_SetChannelState(w->serviceChannels, name, state);
}

// One item of the copy takes the service's value; the others stay as they are.
void OnAccessControlStateChange(void* context, uint16_t itemId, uint16_t itemState)
{
    KytMainWindow* w = Of(context);
    std::lock_guard guard(g_copyLock);
    KytAccessControlList list{};
    bool found = false;
    for (uint16_t kind = 1; kind <= KYT_ACCESS_CONTROL_MAX; ++kind) {
        const KytAccessControlDef* def = KytAccessControl_GetDef(w->serviceAccess, kind);
        if (kind == itemId) {
            list.entries[list.count++] = KytAccessControlDef{kind, static_cast<uint8_t>(itemState), 0};
            found = true;
        } else if (def) {
            list.entries[list.count++] = *def;
        }
    }
    if (!found) {
        KYT_LOG_W(TAG, "the service told the state of an unknown access-control item %u; ignored", itemId);
        return;
    }
    KytAccessControl_SetList(w->serviceAccess, &list);
}

void OnSharerStateChange(void* context, uint8_t active, uint8_t paused)
{
    KytMainWindow* w = Of(context);
    bool sharingChanged = false;
    bool pausedChanged = false;
    {
        std::lock_guard guard(g_copyLock);
        sharingChanged = KytSharerInfo_SetSharing(w->serviceSharer, active != 0);
        pausedChanged = KytSharerInfo_SetSharingPaused(w->serviceSharer, paused != 0);
    }
    if (sharingChanged)
        Post(w, active ? KYT_MAIN_WM_SHARING_STARTED : KYT_MAIN_WM_SHARING_STOPPED);
    if (pausedChanged)
        Post(w, KYT_MAIN_WM_PAUSED_CHANGED);
}

void OnClientBrandingChange(void* context)
{
    Post(Of(context), KYT_MAIN_WM_CONFIG_CHANGED);
    KYT_LOG_I(TAG, "KytMainWindow_ServiceOnClientBrandingChange: client branding changed (the application must be "
                   "restarted)");
}

int32_t OnPfpNegotiate(void* context, const char* friendlyName, const char* friendlyText)
{
    // The texts come from another process: shown as the viewer's, with what could disguise them made visible.
    std::string name = friendlyName ? friendlyName : "";
    std::string text = friendlyText ? friendlyText : "";
    KytPermissionPrompts_Sanitize(name.data());
    KytPermissionPrompts_Sanitize(text.data());
    return KytMainWindow_AskPermission(Of(context), nullptr, name.c_str(), text.c_str()) ? 1 : 0;
}

bool Sharing(KytMainWindow* w, bool* paused)
{
    std::lock_guard guard(g_copyLock);
    if (paused)
        *paused = KytSharerInfo_IsSharingPaused(w->serviceSharer);
    return KytSharerInfo_IsSharing(w->serviceSharer);
}

// The control channel came up (at start, or the service came back): everything the window keeps is asked again,
// and the window's settings go to the service. On the service worker: the thread that reports the pipe cannot wait
// for the replies of requests on it.
void RunConnect(void* context)
{
    KytMainWindow* w = Of(context);
    const bool wasShared = Sharing(w, nullptr);
    KytService_FetchCurrentChannelState(w->service, w->serviceChannels);
    KytService_FetchCurrentSharerState(w->service, w->serviceSharer);
    KytService_FetchCurrentAccessControlState(w->service, w->serviceAccess);
    KytService_SetClientSettings(w->service, w->settings);
    bool paused = false;
    const bool shared = Sharing(w, &paused);
    if (shared && !wasShared)
        Post(w, KYT_MAIN_WM_SHARING_STARTED);
    else if (!shared && wasShared)
        Post(w, KYT_MAIN_WM_SHARING_STOPPED);
    if (paused)
        Post(w, KYT_MAIN_WM_PAUSED_CHANGED);
    Post(w, KYT_MAIN_WM_HEALTH_CHECK);
}

void OnConnect(void* context)
{
    KytMainWindow* w = Of(context);
    std::lock_guard guard(g_workerLock);
    if (!w->serviceWorker)
        return; // the window is going
    if (KytApc_Queue(w->serviceWorker, &RunConnect, w) != 1)
        KYT_LOG_E(TAG, "KytMainWindow_ServiceOnConnect: the states of the service cannot be fetched");
}

void OnDisconnect(void* context)
{
    Post(Of(context), KYT_MAIN_WM_HEALTH_CHECK);
}

} // namespace

bool KytMainWindow_ServiceRuns()
{
    // What the single-instance guard found when it was made (the application makes it at start and keeps it).
    KytSingleton* singleton = KytSingleton_Get();
    const bool runs = KytSingleton_HasServiceInstance(singleton);
    if (singleton)
        KytSingleton_Release();
    return runs;
}

bool KytMainWindow_StartServiceMode(KytMainWindow* w)
{
    if (!w)
        return false;
    w->serviceChannels = KytChannelInfo_NewInternal();
    w->serviceSharer = KytSharerInfo_NewInternal();
    if (!w->serviceChannels || !w->serviceSharer) {
        KYT_LOG_E(TAG, "KytMainWindow_New: the copies of the service's states cannot be made");
        return false;
    }
    w->serviceAccess = KytAccessControl_New(1);
    w->serviceWorker = KytApc_New();
    if (!w->serviceWorker) {
        KYT_LOG_E(TAG, "KytMainWindow_New: no worker for the service's requests");
        return false;
    }
    KytService_InstallStateSink(&kSink);
    w->service = KytService_Get();
    if (!w->service) {
        KYT_LOG_E(TAG, "KytMainWindow_New: no client of the unattended service");
        return false;
    }
    KytService* s = w->service;
    KytService_RegisterCallback(s, KYT_SERVICE_ON_VAZ_STATE_CHANGE,
                                static_cast<KytServiceVazStateChangeFn>(&OnVazStateChange), w);
    KytService_RegisterCallback(s, KYT_SERVICE_ON_CHANNEL_STATE_CHANGE,
                                static_cast<KytServiceChannelStateChangeFn>(&OnChannelStateChange), w);
    KytService_RegisterCallback(s, KYT_SERVICE_ON_ACCESS_CONTROL_STATE_CHANGE,
                                static_cast<KytServiceAccessControlStateChangeFn>(&OnAccessControlStateChange), w);
    KytService_RegisterCallback(s, KYT_SERVICE_ON_SHARER_STATE_CHANGE,
                                static_cast<KytServiceSharerStateChangeFn>(&OnSharerStateChange), w);
    KytService_RegisterCallback(s, KYT_SERVICE_ON_CLIENT_BRANDING_CHANGE,
                                static_cast<KytServiceEventFn>(&OnClientBrandingChange), w);
    KytService_RegisterCallback(s, KYT_SERVICE_ON_PFP_NEGOTIATE,
                                static_cast<KytServicePfpNegotiateFn>(&OnPfpNegotiate), w);
    KytService_RegisterCallback(s, KYT_SERVICE_ON_CONNECT, static_cast<KytServiceEventFn>(&OnConnect), w);
    KytService_RegisterCallback(s, KYT_SERVICE_ON_DISCONNECT, static_cast<KytServiceEventFn>(&OnDisconnect), w);
    if (KytService_Connect(s) != 1)
        KYT_LOG_W(TAG, "KytMainWindow_New: the service's control channel did not start");
    return true;
}

void KytMainWindow_StopServiceMode(KytMainWindow* w)
{
    if (!w)
        return;
    // The client's requests end first: a fetch under way on the worker then ends at once (its waiting request
    // fails, and so do the ones after it) instead of running through the time-out of each request.
    KytService_Close(w->service);
    KytApc* worker = nullptr;
    {
        std::lock_guard guard(g_workerLock);
        std::swap(worker, w->serviceWorker);
    }
    KytApc_Free(worker);
    if (w->service) {
        // The window holds the application's only reference: the client's channels stop with it, and no handler
        // runs once it returns. Should another part hold one, the handlers are taken out (a handler already
        // running may still finish).
        if (KytService_Release() > 0) {
            KYT_LOG_W(TAG, "KytMainWindow_Free: the service client is still referenced elsewhere");
            for (const char* name :
                 {KYT_SERVICE_ON_VAZ_STATE_CHANGE, KYT_SERVICE_ON_CHANNEL_STATE_CHANGE,
                  KYT_SERVICE_ON_ACCESS_CONTROL_STATE_CHANGE, KYT_SERVICE_ON_SHARER_STATE_CHANGE,
                  KYT_SERVICE_ON_CLIENT_BRANDING_CHANGE, KYT_SERVICE_ON_PFP_NEGOTIATE, KYT_SERVICE_ON_CONNECT,
                  KYT_SERVICE_ON_DISCONNECT})
                KytService_RegisterCallback(w->service, name, KytCallbackFunction{}, nullptr);
        } else {
            KytService_InstallStateSink(nullptr);
        }
        w->service = nullptr;
    }
    std::lock_guard guard(g_copyLock);
    KytAccessControl_Free(w->serviceAccess);
    KytChannelInfo_Free(w->serviceChannels);
    KytSharerInfo_Free(w->serviceSharer);
    w->serviceAccess = nullptr;
    w->serviceChannels = nullptr;
    w->serviceSharer = nullptr;
}

bool KytMainWindow_ServiceIsSharing(KytMainWindow* w, bool* paused)
{
    if (paused)
        *paused = false;
    if (!w || !w->serviceSharer)
        return false;
    return Sharing(w, paused);
}

int32_t KytMainWindow_ServiceChannelState(KytMainWindow* w, const char* name)
{
    std::lock_guard guard(g_copyLock);
    if (!w || !w->serviceChannels || !name)
        return 7;
    return KytChannelInfo_GetChannelState(w->serviceChannels, name);
}

int KytMainWindow_ServiceAccessFlags(KytMainWindow* w, uint16_t kind)
{
    std::lock_guard guard(g_copyLock);
    const KytAccessControlDef* def = w && w->serviceAccess ? KytAccessControl_GetDef(w->serviceAccess, kind) : nullptr;
    return def ? def->flags : -1;
}

std::string KytMainWindow_ServiceVazId(KytMainWindow* w)
{
    const char* id = w && w->service ? KytService_GetVazId(w->service) : nullptr;
    return id ? id : "";
}

std::string KytMainWindow_ServiceVazUrl(KytMainWindow* w)
{
    const char* url = w && w->service ? KytService_GetVazUrl(w->service) : nullptr;
    return url ? url : "";
}
