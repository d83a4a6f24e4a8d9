/*
 * Creates, shares and destroys broker clients and gives the rest of the program access to their
 * fields, callbacks and access token. A client comes from KytVaz_Get or KytVaz_GetOnce with one
 * reference, is configured through the setters, and goes away with the KytVaz_Release that brings
 * its count to 0. The default client and the per-URL registry are shared by the process, while
 * each client guards its callback table with a lock of its own. Changes to the settings belong
 * between KytVaz_EditEnter and KytVaz_EditLeave, which reports whether anything changed. At the
 * end stands a small record that carries a snapshot of the connection state.
 */
#include "core/vaz/vaz.h"

#include "utils/app.h"
#include "core/settings.h"
#include "core/vaz/vaz_http_client.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_oauth_data.h"
#include "core/vaz/vaz_status.h"
#include "rpc/zorv_msg.h"
#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "rtc/certdata.h"
#include "rtc/useragent.h"
#include "utils/arraylist.h"
#include "utils/dispatch.h"
#include "utils/env.h"
#include "utils/file.h"
#include "utils/log.h"

#include <new>

#define TAG "KytVaz"

namespace {

// The callback table every client starts from.
const KytCallback kCallbackTemplate[KYT_VAZ_SLOT_COUNT + 1] = {
    KytCallback_Declare<KytVazOnStateChangeFn>(KYT_VAZ_CB_ON_STATE_CHANGE),
    KytCallback_Declare<KytVazOnGetAccessTokenFn>(KYT_VAZ_CB_ON_GET_ACCESS_TOKEN),
    KytCallback{KYT_VAZ_CB_VERIFY_X509_CERTIFICATE, nullptr, nullptr, nullptr, nullptr},
    KytCallback{nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The default client, the registry of per-URL clients and every client's reference count are guarded by one lock,
// so that a Get racing with the last Release of the same client either finds it before the count drops to 0 or
// does not find it at all.
std::mutex gRegistryLock;
// Filled by the first KytVaz_Get(nullptr) or by KytVaz_GetOnce, and null again after its last
// release. It is not kept in gRegistry, so a lookup by URL does not find it.
KytVaz* gDefaultClient = nullptr;
// Exists only while it holds a client: KytVaz_Get creates it for the first URL, and the release
// that empties it frees it. Code that uses it must therefore test for null.
KytArrayList* gRegistry = nullptr;

// Process-wide rather than per client: KytVaz_GetServerCert falls back to it for a client that has
// a server attached.
std::atomic<KytVazServerCertFn> gServerCertFunction{nullptr};

// The caller holds gRegistryLock, which keeps the list and its clients alive during the search.
// The reference count is left alone, so the caller has to raise it before letting go of the lock.
KytVaz* FindInRegistry(const char* url)
{
    if (!gRegistry)
        return nullptr;
    KytArrayList_Lock(gRegistry);
    KytVaz* found = nullptr;
    int32_t count = KytArrayList_Count(gRegistry);
    for (int32_t i = 0; i < count && !found; ++i) {
        auto* client = static_cast<KytVaz*>(KytArrayList_GetItem(gRegistry, i));
        if (KytVaz_CompareUrl(client, url))
            found = client;
    }
    KytArrayList_Unlock(gRegistry);
    return found;
}

// The client that a NULL argument stands for. Under gRegistryLock.
KytVaz* Resolve(KytVaz* client)
{
    return client ? client : gDefaultClient;
}

// Returns a copy of the entry taken under callbackLock. The callers run the callback after the
// lock is gone, so a callback may itself call KytVaz_RegisterCallback without blocking on its own
// thread.
KytCallback CallbackEntry(KytVaz* client, int slot)
{
    std::lock_guard<std::mutex> guard(client->callbackLock);
    return client->callbacks[static_cast<size_t>(slot)];
}

// Leaves a non-empty name in every case: both a failed call and an empty answer give the fixed
// text "hostname".
void ReadMachineName(KytVaz* client)
{
    char name[KYT_COMPUTER_NAME_MAX_CHARS + 1] = {};
    // Goes in as the room in the buffer, the terminating zero included.
    size_t size = sizeof(name);
    if (GetComputerNameExX(KytComputerNameNetBIOS, name, &size) && name[0])
        client->machineName.Set(name);
    else
        client->machineName.Set("hostname");
}

// Accepts only 2 and 3 from the environment. A value such as 4 or -1 gives
// KYT_VAZ_DEFAULT_VERSION, so a typing error cannot select an unknown protocol version.
uint32_t VersionFromEnvironment()
{
    int32_t version = KytEnv_GetIntValue(VAZ_VERSION, static_cast<int32_t>(KYT_VAZ_DEFAULT_VERSION));
    return (version == 2 || version == 3) ? static_cast<uint32_t>(version) : KYT_VAZ_DEFAULT_VERSION;
}

// Zero is accepted and stays 0. Without the test for negative values, -1 would turn into
// 4294967295 ms in the unsigned field, a wait of about 49 days.
uint32_t ReconnectionDelayFromEnvironment()
{
    int32_t delay = KytEnv_GetIntValue(VAZ_RECONNECTION_DELAY, KYT_VAZ_DEFAULT_RECONNECTION_DELAY);
    // A negative delay has no meaning for an unsigned millisecond field: keep the default.
    return static_cast<uint32_t>(delay < 0 ? KYT_VAZ_DEFAULT_RECONNECTION_DELAY : delay);
}

// Lets the unique id getters report an id that was not set as null, although the field behind them
// holds an empty text.
const char* NullWhenEmpty(const char* text)
{
    return (text && text[0]) ? text : nullptr;
}

} // namespace

// ---- state ----

bool KytVaz_SetState(KytVaz* client, uint32_t state)
{
    // Returns true only for a real change. Setting CONNECTED twice signals and calls back the
    // first time, and the second call returns false without doing either.
    if (!client)
        return false;
    // Swapping and reading in one atomic step means that of two threads setting the same new
    // state, just one sees the change and runs the callback.
    uint32_t previous = client->state.exchange(state);
    if (previous == state)
        return false;
    // The event follows the state before the callback runs, so a callback that looks at
    // connectedEvent finds it in line with the state it was given. Every state other than
    // CONNECTED resets it.
    if (state == KYT_VAZ_STATE_CONNECTED)
        kyt_event_set(client->connectedEvent);
    else
        kyt_event_reset(client->connectedEvent);
    KytCallback entry = CallbackEntry(client, KYT_VAZ_SLOT_ON_STATE_CHANGE);
    KytCallback_Call<KytVazOnStateChangeFn>(entry, 0, client, state);
    return true;
}

// ---- life cycle ----

KytVaz* KytVaz_New(bool loadIds)
{
    // Builds a client that is in no slot yet; the callers store it and set its reference count.
    // Allocation failure gives null instead of an exception, as for the parts created below.
    auto* client = new (std::nothrow) KytVaz();
    if (!client)
        return nullptr;
    // Copies the closing entry with the null name too. KytCallback_Register is handed the table
    // without a count, so that entry must stay last.
    std::copy(std::begin(kCallbackTemplate), std::end(kCallbackTemplate), client->callbacks.begin());
    client->version = VersionFromEnvironment();
    ReadMachineName(client);
    client->timerQueue = KytTimerQueue_Create(nullptr, true);
    client->idleDelay = KYT_VAZ_IDLE_DELAY;
    client->reconnectionDelay = ReconnectionDelayFromEnvironment();
    client->connectTimeout = KYT_VAZ_CONNECT_TIMEOUT;
    // KytVaz_SetOnDemand(client, true) takes this request back.
    client->connectionRequested = true;
    client->stopEvent = kyt_event_create(true, false);
    client->refreshEvent = kyt_event_create(true, false);
    client->connectedEvent = kyt_event_create(true, false);
    client->sessions = KytArrayList_New(true);
    client->dispatchQueue = KytDispatchQueue_New(TAG, 0);
    client->clientPeerCerts = KytCertData_New();
    client->serverPeerCerts = KytCertData_New();
    client->brokerIdCerts = KytCertData_New();
    client->oauth = KytVazOAuthData_New();
    // The user agent is optional: when no text comes back the field is left as it is, and creation
    // goes on.
    char agent[KYT_VAZ_INFO_LENGTH + 1] = {};
    if (KytUserAgent_GetString(agent, sizeof(agent)) > 0)
        client->userAgent.Set(agent);

    // The parts are checked together once all have been tried, which leaves a single failure path.
    // A part added above must be added here as well, and KytVaz_Destroy must release it.
    bool ok = client->timerQueue && client->stopEvent && client->refreshEvent && client->connectedEvent &&
              client->sessions && client->dispatchQueue && client->clientPeerCerts && client->serverPeerCerts &&
              client->brokerIdCerts && client->oauth;
    // With loadIds, a missing application object makes the whole creation fail, since KytVaz_Init
    // then returns -1.
    if (ok && loadIds)
        ok = KytVaz_Init(client) == 1;
    if (!ok) {
        KytVaz_Free(client);
        return nullptr;
    }
    return client;
}

// Looks at neither the reference count nor the slots. A client obtained from KytVaz_Get or
// KytVaz_GetOnce has to go through KytVaz_Release, or a slot would keep pointing at freed memory.
void KytVaz_Free(KytVaz* client)
{
    if (!client)
        return;
    // A release from the broker thread itself (a callback or a dispatched call): the thread cannot join itself, so
    // it finishes its loop and destroys the client on its way out.
    if (KytVaz_DeferFree(client))
        return;
    // Stopping comes first because the broker thread uses the events, queues and certificates that
    // KytVaz_Destroy releases.
    KytVaz_Stop(client);
    KytVaz_Destroy(client);
}

// Must also cope with the half-built client of a failed KytVaz_New, hence the null checks on the
// members. It stops nothing itself: the broker thread must have ended or be the caller.
void KytVaz_Destroy(KytVaz* client)
{
    if (!client)
        return;
    // Destroying a std::thread that is still joinable ends the process through std::terminate, so
    // the handle has to be given up before the delete below.
    if (client->thread.joinable())
        client->thread.detach(); // only on the broker thread's own way out
    if (client->peer) {
        ZorvRpcPeer_Free(client->peer);
        client->peer = nullptr;
    }
    if (client->rpc) {
        ZorvRpc_Free(client->rpc);
        client->rpc = nullptr;
    }
    KytVazHttpClient_Free(client->httpClient);
    client->httpClient = nullptr;
    if (client->threadDone)
        kyt_event_close(client->threadDone);
    if (client->stopEvent)
        kyt_event_close(client->stopEvent);
    if (client->refreshEvent)
        kyt_event_close(client->refreshEvent);
    if (client->connectedEvent)
        kyt_event_close(client->connectedEvent);
    KytArrayList_Free(client->sessions);
    KytDispatchQueue_Free(client->dispatchQueue);
    if (client->timerQueue)
        KytTimerQueue_Delete(client->timerQueue);
    KytCertData_Free(client->clientPeerCerts);
    KytCertData_Free(client->serverPeerCerts);
    KytCertData_Free(client->brokerIdCerts);
    KytVazOAuthData_Free(client->oauth);
    delete client;
}

// Returns 1 on success and -1 without a client or application object. Ids that are missing or nil
// are not an error: their fields stay untouched and the result is still 1.
int KytVaz_Init(KytVaz* client)
{
    if (!client)
        return -1;
    KytApp* app = KytApp_Get();
    if (!app) {
        KytApp_Release();
        KYT_LOG_W(TAG, "KytVaz_Init: the application object is not available");
        return -1;
    }
    const KytUniqueId* clientId = KytApp_GetUniqueId(app);
    // A nil GUID counts as no id. Storing its text of zeros would make the getter hand it out as a
    // real one.
    if (clientId && !KytGuid_IsNil(&clientId->guid))
        client->clientUniqueId.Set(clientId->text);
    const KytUniqueId* serverId = KytApp_GetServerUniqueId(app);
    if (serverId && !KytGuid_IsNil(&serverId->guid))
        client->serverUniqueId.Set(serverId->text);
    const KytUniqueId* machineId = nullptr;
    if (KytApp_GetUniqueIdEx(app, 1, &machineId) && machineId && !KytGuid_IsNil(&machineId->guid))
        client->machineUniqueId.Set(machineId->text);
    // Each path through this function pairs KytApp_Get with one KytApp_Release, and the id texts
    // are copied into the client before it.
    KytApp_Release();
    return 1;
}

// Each successful call adds one reference, to be returned with KytVaz_Release. The lock is held
// from the lookup until the new client is stored, so two threads asking for the same URL cannot
// create two clients.
KytVaz* KytVaz_Get(const char* url)
{
    std::lock_guard<std::mutex> guard(gRegistryLock);
    if (!url) {
        if (!gDefaultClient) {
            gDefaultClient = KytVaz_New(true);
            if (!gDefaultClient)
                return nullptr;
        }
        ++gDefaultClient->refCount;
        return gDefaultClient;
    }
    if (KytVaz* found = FindInRegistry(url)) {
        ++found->refCount;
        return found;
    }
    KytVaz* client = KytVaz_New(true);
    if (!client)
        return nullptr;
    // The URL doubles as the search key in the registry; without it the next KytVaz_Get for this
    // URL would not find the client.
    client->url.Set(url);
    if (!gRegistry)
        gRegistry = KytArrayList_New(true);
    if (!gRegistry || KytArrayList_Add(gRegistry, client) < 0) {
        // The list is empty here only if it was created for this client. Otherwise it still holds
        // other clients and has to stay.
        if (gRegistry && KytArrayList_IsEmpty(gRegistry)) {
            KytArrayList_Free(gRegistry);
            gRegistry = nullptr;
        }
        KytVaz_Free(client);
        return nullptr;
    }
    client->refCount = 1;
    return client;
}

// Succeeds only while there is no default client and otherwise returns null without adding a
// reference. This lets the caller decide on loadIds, which KytVaz_Get fixes to true.
KytVaz* KytVaz_GetOnce(bool loadIds)
{
    std::lock_guard<std::mutex> guard(gRegistryLock);
    if (gDefaultClient)
        return nullptr;
    gDefaultClient = KytVaz_New(loadIds);
    if (!gDefaultClient)
        return nullptr;
    gDefaultClient->refCount = 1;
    return gDefaultClient;
}

// Null stands for the default client but does not create it. The result is the new count, or 0
// when there is no client to count.
int32_t KytVaz_AddRef(KytVaz* client)
{
    std::lock_guard<std::mutex> guard(gRegistryLock);
    KytVaz* target = Resolve(client);
    return target ? ++target->refCount : 0;
}

int32_t KytVaz_GetRef(KytVaz* client)
{
    std::lock_guard<std::mutex> guard(gRegistryLock);
    KytVaz* target = Resolve(client);
    return target ? target->refCount : 0;
}

// With a count of 2 the first call lowers it to 1 and returns; the second reaches 0, takes the
// client out of its slot and destroys it. Null releases one reference to the default client.
void KytVaz_Release(KytVaz* client)
{
    KytVaz* target = nullptr;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        target = Resolve(client);
        if (!target)
            return;
        // A count already at 0 would become -1. It is held at 0, and the teardown below still
        // runs.
        int32_t count = target->refCount - 1;
        if (count < 0)
            count = 0;
        target->refCount = count;
        if (count > 0)
            return;
        if (target == gDefaultClient) {
            gDefaultClient = nullptr;
        } else if (gRegistry) {
            // Takes the entry out of the list while the client itself stays alive for the
            // KytVaz_Free below.
            KytArrayList_Remove(gRegistry, target, false);
            if (KytArrayList_IsEmpty(gRegistry)) {
                KytArrayList_Free(gRegistry);
                gRegistry = nullptr;
            }
        }
    }
    // Out of every slot: no other thread can find it any more. Stop and destroy without the lock, since stopping
    // joins the broker thread and runs the state-change callback.
    KytVaz_Free(target);
}

// Compares with the URL the client has now, not the one it was created for. After KytVaz_SetUrl a
// registered client is therefore found under its new URL.
bool KytVaz_CompareUrl(KytVaz* client, const char* url)
{
    return client && client->url.Equals(url);
}

// Replaces the entry under the lock that CallbackEntry reads with, so a reader never gets the
// function of one registration with the context of another.
bool KytVaz_RegisterCallback(KytVaz* client, const char* name, KytCallbackFunction function, void* context)
{
    if (!client || !name)
        return false;
    std::lock_guard<std::mutex> guard(client->callbackLock);
    return KytCallback_Register(client->callbacks.data(), name, function, context);
}

// ---- edit section and settings ----

void KytVaz_EditEnter(KytVaz* client)
{
    // Returns with client->lock held, so each call needs a KytVaz_EditLeave on the same thread.
    // The flag starts at false and collects what the URL, enabled and on-demand setters change.
    if (!client)
        return;
    client->lock.lock();
    client->changed = false;
}

bool KytVaz_EditLeave(KytVaz* client)
{
    if (!client)
        return false;
    // The flag is read and cleared before unlocking; afterwards the next edit section may already
    // be writing it.
    bool changed = client->changed;
    client->changed = false;
    client->lock.unlock();
    return changed;
}

// Keeps the pointer without taking ownership: KytVaz_Destroy does not free it, so the settings
// must outlive their use by the client. Null drops the pointer but leaves the imported values in
// place.
void KytVaz_SetSettings(KytVaz* client, KytSettings* settings)
{
    if (!client)
        return;
    client->settings = settings;
    if (settings)
        KytVaz_ImportSettings(client, settings);
}

// Goes through the setters rather than the fields, so that inside an edit section an import with
// different values is reported as a change.
void KytVaz_ImportSettings(KytVaz* client, KytSettings* settings)
{
    if (!client || !settings)
        return;
    KytVaz_SetUrl(client, KytSettings_GetVazUrl(settings));
    KytVaz_SetEnabled(client, KytSettings_GetVazEnabled(settings));
    KytVaz_SetOnDemand(client, KytSettings_GetVazOnDemand(settings));
}

void KytVaz_ExportSettings(KytVaz* client, KytSettings* settings)
{
    if (!client || !settings)
        return;
    KytSettings_SetVazUrl(settings, client->url.c_str());
    KytSettings_SetVazEnabled(settings, client->enabled);
    KytSettings_SetVazOnDemand(settings, client->onDemand);
}

// ---- getters ----

const char* KytVaz_GetUrl(KytVaz* client)
{
    return client ? client->url.c_str() : nullptr;
}

const char* KytVaz_GetHttpUrl(KytVaz* client)
{
    return client ? client->httpUrl.c_str() : nullptr;
}

const char* KytVaz_GetId(KytVaz* client)
{
    return client ? client->id.c_str() : nullptr;
}

const char* KytVaz_GetToken(KytVaz* client)
{
    return client ? client->token.c_str() : nullptr;
}

// The id counts as local only while connected. In other states the result is an empty text and not
// null, even if KytVaz_SetId has stored one.
const char* KytVaz_GetLocalId(KytVaz* client)
{
    if (!client || client->state.load() != KYT_VAZ_STATE_CONNECTED)
        return "";
    return client->id.c_str();
}

const char* KytVaz_GetMachineName(KytVaz* client)
{
    return client ? client->machineName.c_str() : nullptr;
}

const char* KytVaz_GetUserAgent(KytVaz* client)
{
    return client ? client->userAgent.c_str() : nullptr;
}

const char* KytVaz_GetClientType(KytVaz* client)
{
    return (client && client->serviceProcess) ? "none" : "desktop";
}

// A service process with a server is "unattended", any other process with a server is
// "standalone", and without a server the process kind does not matter.
const char* KytVaz_GetServerType(KytVaz* client)
{
    if (!client || !client->server)
        return "none";
    return client->serviceProcess ? "unattended" : "standalone";
}

// A service process reports no client id even when KytVaz_Init has loaded one, in keeping with its
// client type "none".
const char* KytVaz_GetClientUniqueId(KytVaz* client)
{
    if (!client || client->serviceProcess)
        return nullptr;
    return NullWhenEmpty(client->clientUniqueId.c_str());
}

const char* KytVaz_GetServerUniqueId(KytVaz* client)
{
    return client ? NullWhenEmpty(client->serverUniqueId.c_str()) : nullptr;
}

const char* KytVaz_GetMachineUniqueId(KytVaz* client)
{
    return client ? NullWhenEmpty(client->machineUniqueId.c_str()) : nullptr;
}

int64_t KytVaz_GetClockDiff(KytVaz* client)
{
    return client ? client->clockDiff : 0;
}

const char* KytVaz_GetConnectionInfo(KytVaz* client)
{
    return client ? client->connectionInfo.c_str() : nullptr;
}

const char* KytVaz_GetGrellUrl(KytVaz* client)
{
    return client ? client->configuration.pkiUri.c_str() : nullptr;
}

const char* KytVaz_GetBrandingUrl(KytVaz* client)
{
    return client ? client->brandingUrl.c_str() : nullptr;
}

const char* KytVaz_GetBrandingHash(KytVaz* client)
{
    return client ? client->brandingHash.c_str() : nullptr;
}

uint32_t KytVaz_GetVersion(KytVaz* client)
{
    return client ? client->version : 0;
}

uint32_t KytVaz_GetState(KytVaz* client)
{
    return client ? client->state.load() : KYT_VAZ_STATE_FAILURE;
}

bool KytVaz_GetEnabled(KytVaz* client)
{
    return client && client->enabled;
}

bool KytVaz_GetOnDemand(KytVaz* client)
{
    return client && client->onDemand;
}

bool KytVaz_IsServiceProcess(KytVaz* client)
{
    return client && client->serviceProcess;
}

// Tests the bit that KytVaz_SetLoginRequired sets and clears.
bool KytVaz_LoginRequired(KytVaz* client)
{
    return client && (client->capabilities & KYT_VAZ_CAPABILITY_LOGIN_REQUIRED) != 0;
}

bool KytVaz_VynRelayRequired(KytVaz* client)
{
    return client && (client->capabilities & KYT_VAZ_CAPABILITY_RELAY_REQUIRED) != 0;
}

const char* KytVaz_GetPopToken(KytVaz* client)
{
    return client ? KytVazOAuthData_GetPopToken(client->oauth) : nullptr;
}

const char* KytVaz_GetAuthContextId(KytVaz* client)
{
    return client ? client->authContextIdText.c_str() : nullptr;
}

uint32_t KytVaz_GetZorvPeerId(KytVaz* client)
{
    return (client && client->peer) ? ZorvRpcPeer_GetOwnId(client->peer) : 0;
}

// The first source with a certificate wins: the server peer certificates, then the broker id
// certificates, then the registered function. The last one is asked only if a server is attached.
KytCert* KytVaz_GetServerCert(KytVaz* client)
{
    if (!client)
        return nullptr;
    if (KytCert* cert = KytCertData_GetServerCertificate(client->serverPeerCerts))
        return cert;
    if (KytCert* cert = KytCertData_GetServerCertificate(client->brokerIdCerts))
        return cert;
    // One load into a local keeps the test and the call on the same pointer, even if
    // KytVaz_SetServerCertFunction stores null in between.
    KytVazServerCertFn serverCert = gServerCertFunction.load();
    if (client->server && serverCert)
        return serverCert(client->server);
    return nullptr;
}

const char* KytVaz_GetServerPeerCertPath(KytVaz* client)
{
    return client ? KytCertData_GetCertPath(client->serverPeerCerts) : nullptr;
}

const char* KytVaz_GetServerPeerKeyPath(KytVaz* client)
{
    return client ? KytCertData_GetKeyFilePath(client->serverPeerCerts) : nullptr;
}

KytVazHttpClient* KytVaz_GetHttpClient(KytVaz* client)
{
    return client ? client->httpClient : nullptr;
}

// ---- setters ----

void KytVaz_SetUrl(KytVaz* client, const char* url)
{
    if (!client)
        return;
    // Compare what would be stored, so that a text longer than the field does not count as a change every time.
    KytVazText<KYT_VAZ_NAME_LENGTH> next;
    next.Set(url);
    if (!client->url.Equals(next.c_str()))
        client->changed = true;
    client->url = next;
}

void KytVaz_SetEnabled(KytVaz* client, bool enabled)
{
    if (!client)
        return;
    if (client->enabled != enabled)
        client->changed = true;
    client->enabled = enabled;
}

// Switching on-demand on withdraws the pending connection request, and switching it off does not
// bring the request back. Repeating the current value changes nothing, and the result is 1 even
// for a null client.
int KytVaz_SetOnDemand(KytVaz* client, bool onDemand)
{
    if (!client)
        return 1;
    if (client->onDemand != onDemand) {
        client->onDemand = onDemand;
        if (onDemand)
            client->connectionRequested = false;
        client->changed = true;
    }
    return 1;
}

void KytVaz_SetId(KytVaz* client, const char* id)
{
    if (client)
        client->id.Set(id);
}

void KytVaz_SetToken(KytVaz* client, const char* token)
{
    if (client)
        client->token.Set(token);
}

// Has no result to return, so a failure to store the token shows only in the log.
void KytVaz_SetPopToken(KytVaz* client, const char* token)
{
    if (client && !KytVazOAuthData_SetPopToken(client->oauth, token))
        KYT_LOG_W(TAG, "KytVaz_SetPopToken: the token could not be stored");
}

void KytVaz_SetClockDiff(KytVaz* client, int64_t seconds)
{
    if (client)
        client->clockDiff = seconds;
}

void KytVaz_SetVersion(KytVaz* client, uint32_t version)
{
    if (client)
        client->version = version;
}

void KytVaz_SetServer(KytVaz* client, KytServer* server)
{
    if (client)
        client->server = server;
}

void KytVaz_SetServiceProcess(KytVaz* client, bool serviceProcess)
{
    if (client)
        client->serviceProcess = serviceProcess;
}

void KytVaz_SetLoginRequired(KytVaz* client, bool required)
{
    if (!client)
        return;
    // Only the login bit is touched; the relay requirement shares the same field and has to
    // survive.
    if (required)
        client->capabilities |= KYT_VAZ_CAPABILITY_LOGIN_REQUIRED;
    else
        client->capabilities &= ~KYT_VAZ_CAPABILITY_LOGIN_REQUIRED;
}

int KytVaz_SetBrandingUrl(KytVaz* client, const char* url)
{
    if (!client)
        return -1;
    return client->brandingUrl.Set(url) ? 1 : -1;
}

int KytVaz_SetBrandingHash(KytVaz* client, const char* hash)
{
    if (!client)
        return -1;
    return client->brandingHash.Set(hash) ? 1 : -1;
}

// Null clears both forms of the id and counts as success. Other text must parse as a GUID; if it
// does not, the result is -1 and the previous id stays.
int KytVaz_SetAuthContextId(KytVaz* client, const char* text)
{
    if (!client)
        return -1;
    if (!text) {
        KytGuid_SetNil(&client->authContextId);
        client->authContextIdText.Clear();
        return 1;
    }
    // The text is parsed and written back into locals first, so that the GUID and its text are
    // stored together or not at all. The stored text is the canonical spelling, which may differ
    // from the one passed in.
    KytGuid guid{};
    char canonical[KYT_GUID_STRING_LENGTH + 1] = {};
    if (!KytGuid_StrToBin(text, &guid) || !KytGuid_BinToStr(&guid, canonical, 0))
        return -1;
    client->authContextId = guid;
    client->authContextIdText.Set(canonical);
    return 1;
}

void KytVaz_ResetClientUniqueId(KytVaz* client)
{
    if (!client)
        return;
    KytApp* app = KytApp_Get();
    // The client's copy is refreshed only after the application has made a new id. On failure the
    // old text stays in use and a warning is logged.
    if (app && KytApp_ResetClientUniqueId(app)) {
        const KytUniqueId* id = KytApp_GetUniqueId(app);
        if (id)
            client->clientUniqueId.Set(id->text);
    } else {
        KYT_LOG_W(TAG, "KytVaz_ResetClientUniqueId: no new client unique id");
    }
    KytApp_Release();
}

void KytVaz_ResetServerUniqueId(KytVaz* client)
{
    if (!client)
        return;
    KytApp* app = KytApp_Get();
    if (app && KytApp_ResetServerUniqueId(app)) {
        const KytUniqueId* id = KytApp_GetServerUniqueId(app);
        if (id)
            client->serverUniqueId.Set(id->text);
    } else {
        KYT_LOG_W(TAG, "KytVaz_ResetServerUniqueId: no new server unique id");
    }
    KytApp_Release();
}

void KytVaz_SetServerCertFunction(KytVazServerCertFn function)
{
    gServerCertFunction.store(function);
}

namespace {
// Holds the pointer and not a copy of the table, so the table must stay valid for as long as it is
// registered.
std::atomic<const KytVazSharerFunctions*> gSharerFunctions{nullptr};
}

void KytVaz_SetSharerFunctions(const KytVazSharerFunctions* functions)
{
    gSharerFunctions.store(functions);
}

const KytVazSharerFunctions* KytVaz_GetSharerFunctions()
{
    return gSharerFunctions.load();
}

// ---- access token and error check ----

int KytVaz_GetAccessToken(KytVaz* client, char* buffer, size_t size)
{
    // Returns the token's length, 0 when there is none, or -1 when it was cut to fit. A registered
    // callback is asked first; if it yields nothing, the client's own OAuth data is used.
    if (!client || !buffer || size == 0)
        return 0;
    KytCallback entry = CallbackEntry(client, KYT_VAZ_SLOT_ON_GET_ACCESS_TOKEN);
    if (KytCallback_Get<KytVazOnGetAccessTokenFn>(entry)) {
        // Emptied first, so that a callback which reports success without writing gives a length
        // of 0 and not old buffer contents.
        buffer[0] = '\0';
        int written = KytCallback_Call<KytVazOnGetAccessTokenFn>(entry, 0, client, buffer, size);
        if (written > 0) {
            // The callback's result only says that it wrote something; the length is measured
            // here. With a size of 8 and 8 characters without a terminating zero, strnlen gives 8,
            // the last character is overwritten and the result is -1.
            size_t length = strnlen(buffer, size);
            if (length == size) {
                // The callback filled the whole buffer without room for the end of the text.
                buffer[size - 1] = '\0';
                KYT_LOG_E(TAG, "buffer too small");
                return -1;
            }
            return static_cast<int>(length);
        }
    }
    if (!client->oauth)
        return 0;
    const char* token = KytVazOAuthData_GetAccessToken(client->oauth, !client->serviceProcess);
    if (!token || !token[0])
        return 0;
    size_t length = strlen(token);
    // Strictly less, because the terminating zero needs a byte as well. With a size of 5, "abcd"
    // fits and returns 4, while "abcde" leaves "abcd" in the buffer and returns -1.
    if (length < size) {
        std::memcpy(buffer, token, length + 1);
        return static_cast<int>(length);
    }
    std::memcpy(buffer, token, size - 1);
    buffer[size - 1] = '\0';
    KYT_LOG_E(TAG, "buffer too small");
    return -1;
}

// True means that the call failed and has been logged. The transport result goes first: when it is
// negative no valid answer arrived, so the status is not looked at.
bool KytVaz_CheckError(const char* callName, uint32_t status, int32_t rpcResult)
{
    // Passing null for %s is undefined, so a missing name is logged as an empty text.
    const char* name = callName ? callName : "";
    if (rpcResult < 0) {
        KYT_LOG_E(TAG, "%s received error code from ZorvRpc: %s", name, ZorvRpc_ErrorName(rpcResult));
        return true;
    }
    if (status == KYT_VAZ_STATUS_SUCCESS)
        return false;
    KYT_LOG_E(TAG, "%s received error code from stub call: %s (%d)", name, KytVazStatusCode_GetName(status),
              static_cast<int>(status));
    return true;
}

// ---- the connection-state record ----

struct KytVazClientInfo {
    uint32_t state = 0;
    // Optional keeps a text that was not given apart from an empty one, and the getters return
    // null for the former.
    std::optional<std::string> localId;
    std::optional<std::string> url;
    std::optional<std::string> connectionInfo;
};

namespace {
// Building a std::string from a null pointer is undefined, so null has to become an empty optional
// here.
std::optional<std::string> CopyText(const char* text)
{
    return text ? std::optional<std::string>(text) : std::nullopt;
}
// The pointer leads into the record and becomes invalid when KytVazClientInfo_Free deletes it.
const char* TextOf(const std::optional<std::string>& text)
{
    return text ? text->c_str() : nullptr;
}
} // namespace

// Copies the texts, so the record does not depend on the client's fields and may outlive them. No
// exception leaves the function: running out of memory gives null.
KytVazClientInfo* KytVazClientInfo_New(uint32_t state, const char* localId, const char* url,
                                       const char* connectionInfo)
{
    try {
        auto* info = new KytVazClientInfo();
        info->state = state;
        // The inner try exists for the record already allocated: if copying a text throws, it is
        // deleted before null is returned.
        try {
            info->localId = CopyText(localId);
            info->url = CopyText(url);
            info->connectionInfo = CopyText(connectionInfo);
        } catch (...) {
            delete info;
            return nullptr;
        }
        return info;
    } catch (...) {
        return nullptr;
    }
}

// A deep copy with its own texts, to be freed separately. Missing texts pass through TextOf as
// null and so stay missing in the copy.
KytVazClientInfo* KytVazClientInfo_Clone(const KytVazClientInfo* info)
{
    if (!info)
        return nullptr;
    return KytVazClientInfo_New(info->state, TextOf(info->localId), TextOf(info->url), TextOf(info->connectionInfo));
}

void KytVazClientInfo_Free(KytVazClientInfo* info)
{
    delete info;
}

// A null record reads as the failure state, just as KytVaz_GetState answers for a null client.
uint32_t KytVazClientInfo_GetState(const KytVazClientInfo* info)
{
    return info ? info->state : KYT_VAZ_STATE_FAILURE;
}

const char* KytVazClientInfo_GetLocalId(const KytVazClientInfo* info)
{
    return info ? TextOf(info->localId) : nullptr;
}

const char* KytVazClientInfo_GetUrl(const KytVazClientInfo* info)
{
    return info ? TextOf(info->url) : nullptr;
}

const char* KytVazClientInfo_GetConnectionInfo(const KytVazClientInfo* info)
{
    return info ? TextOf(info->connectionInfo) : nullptr;
}
