/*
 * Runs the broker connection of one client on a thread of its own. The loop serves stop, refresh,
 * queued calls, the end of the router link and timers, and it is where connection attempts and
 * reconnections are made. Other threads do not connect themselves: KytVaz_Wait posts a callback to
 * the dispatch queue and KytVaz_Refresh sets an event. An attempt builds the link step by step,
 * and a failing step tears it down through KytVaz_Disconnect, after which the loop arms the
 * connection timer again. KytVaz_Stop joins the thread before it takes the link down.
 */
#include "core/vaz/vaz_thread.h"

#include "core/vaz/vaz_configuration.h"
#include "core/vaz/vaz_http_client.h"
#include "core/vaz/vaz_http_handler.h"
#include "core/vaz/vaz_identity.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_private_files.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_status.h"
#include "core/vaz/vaz_util.h"
#include "core/vaz/vaz_v3.h"
#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "rtc/cert.h"
#include "rtc/certdata.h"
#include "rtc/curl.h"
#include "rtc/webpki.h"
#include "utils/dispatch.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <mbedtls/pk.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

#define TAG "KytVaz"

namespace {

constexpr size_t kPublicKeyLimit = 64 * 1024;
constexpr int32_t kConnectionTimerId = 1;
constexpr int32_t kIdleTimerId = 2;

// The argument record of a wait run on the broker thread.
struct WaitArgs {
    // 1 is connected, 0 means the caller's event ended the wait, and -1 is a failure or time-out;
    // it starts as -1 so that a wait that decides nothing counts as failed.
    int32_t result = -1;
    uint32_t timeout = 0;
    kyt_event event = nullptr;
};

bool IsSet(kyt_event event)
{
    // A null event counts as not set, so optional events need no test at the call.
    return event && kyt_event_is_set(event);
}

bool OnBrokerThread(const KytVaz* client)
{
    // Without a started thread the stored id belongs to no running thread, so this is false.
    return client->thread.get_id() == std::this_thread::get_id();
}

// The rule of a failed step: Failure once, then the disconnect (which leaves Disconnected).
int Fail(KytVaz* client)
{
    KytVaz_SetState(client, KYT_VAZ_STATE_FAILURE);
    KytVaz_Disconnect(client);
    return -1;
}

// Ends an attempt without showing the Failure state: the client goes straight to Disconnected. The
// -1 is the same as that of Fail.
int GiveUp(KytVaz* client)
{
    KytVaz_Disconnect(client);
    return -1;
}

// Curl's write callback. Returning fewer bytes than were offered makes curl abort the transfer
// with an error, so an oversized answer ends in the curl error branch of KytVaz_FetchPublicKey.
// With 65000 bytes held, a chunk of 1000 would make 66000, over the limit of 65536, and is
// refused.
size_t CollectBody(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    size_t bytes = size * count;
    if (body->size() + bytes > kPublicKeyLimit)
        return 0; // a key is a few hundred bytes: more is no key
    body->append(data, bytes);
    return bytes;
}

// A PEM public key that mbed TLS reads as one.
bool IsPublicKeyPem(const std::string& text)
{
    // The parser also reads other encodings, such as DER, so the markers are required separately.
    if (text.find("-----BEGIN PUBLIC KEY-----") == std::string::npos ||
        text.find("-----END PUBLIC KEY-----") == std::string::npos)
        return false;
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    // For PEM input mbed TLS wants the terminating NUL counted in the length, hence the + 1.
    int rc = mbedtls_pk_parse_public_key(&key, reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1);
    mbedtls_pk_free(&key);
    return rc == 0;
}

void ArmTimer(KytVaz* client, KytTimer* timer, uint32_t delayMs)
{
    // Taken out before its delay changes and inserted again afterwards, so arming a timer that is
    // already queued replaces its old deadline instead of queueing it twice.
    KytTimerQueue_Remove(client->timerQueue, timer);
    KytTimer_SetDelay(timer, static_cast<int32_t>(delayMs));
    KytTimer_Start(timer, 0);
    KytTimerQueue_Insert(client->timerQueue, timer);
}

// One role's peer certificate, retried a bounded number of times. A conflict with the broker's ids takes a new
// unique id; a certificate the broker refuses is made anew under the same id, since a certificate problem alone
// says nothing against the id.
bool PeerCertificateStep(KytVaz* client, bool server, uint32_t timeoutMs, kyt_event event)
{
    KytCertData* set = server ? client->serverPeerCerts : client->clientPeerCerts;
    const char* role = server ? "server" : "client";
    uint32_t backoff = KYT_VAZ_PEER_CERT_BACKOFF;
    for (int attempt = 0;; ++attempt) {
        // Folder and id are read again in each round: a reset of the unique id in the round before
        // changes the file names and may invalidate an older pointer.
        const char* folder = server ? client->serverVazPath.c_str() : client->vazPath.c_str();
        const char* id = server ? client->serverUniqueId.c_str() : client->clientUniqueId.c_str();
        if (!KytCertData_InitPaths(set, folder, id)) {
            KYT_LOG_W(TAG, "KytVaz_PeerCertificateInit (%s) failure: %s", role,
                      KytVazStatusCode_GetName(KYT_VAZ_STATUS_INTERNAL));
            return false;
        }
        uint32_t status = KytVaz_PeerCertificateInit(client, set, id, timeoutMs, event);
        if (status == KYT_VAZ_STATUS_PEER_ID_CONFLICT || status == KYT_VAZ_STATUS_BAD_CERTIFICATE) {
            if (status == KYT_VAZ_STATUS_PEER_ID_CONFLICT)
                KYT_LOG_D(TAG, server ? "Server peer ID conflict ; try again with a new UUID"
                                      : "Client peer ID conflict ; try again with a new UUID");
            else
                KYT_LOG_D(TAG, "Bad certificate ; try again with a new certificate");
            // Checked before anything is reset, so the last refusal leaves the id and the
            // certificate as they are. With a retry limit of 2 the broker is asked at most three
            // times, in attempts 0, 1 and 2.
            if (attempt >= KYT_VAZ_PEER_CERT_RETRIES) {
                KYT_LOG_W(TAG, "KytVaz_PeerCertificateInit (%s) failure: %s", role, KytVazStatusCode_GetName(status));
                return false;
            }
            if (status == KYT_VAZ_STATUS_PEER_ID_CONFLICT) {
                if (server)
                    KytVaz_ResetServerUniqueId(client);
                else
                    KytVaz_ResetClientUniqueId(client);
                // The machine-registration client names its files after the client unique id.
                if (!server && client->httpClient)
                    KytVazHttpClient_Init(client->httpClient, client->url.c_str(), &client->configuration);
            } else {
                KytCertData_CertificateDelete(set);
            }
            // A broker that keeps answering so is not asked again at once.
            if (kyt_wait_single(event ? event : client->stopEvent, backoff) == KYT_WAIT_OBJECT_0)
                return false;
            // The pause doubles with each refusal: for a first pause of B the next ones are 2B and
            // 4B.
            backoff *= 2;
            continue;
        }
        if (status == KYT_VAZ_STATUS_SUCCESS) {
            // The certificate is in place, but the caller has given up meanwhile; false keeps
            // KytVaz_Connect from going on to the identification.
            if (IsSet(event))
                return false;
            KYT_LOG_D(TAG, server ? "Server peer certificate successfully init"
                                  : "Client peer certificate successfully init");
            return true;
        }
        // Other statuses, such as TIMEOUT, are not retried here: the whole attempt fails, and a
        // later attempt runs this step again.
        KYT_LOG_W(TAG,
                  server ? "KytVaz_PeerCertificateInit (server) failure: %s"
                         : "KytVaz_PeerCertificateInit (client) failure: %s",
                  KytVazStatusCode_GetName(status));
        return false;
    }
}

// Runs on the broker thread for a caller blocked in KytVaz_Wait. It reports an existing
// connection, waits for one under way, or makes a fresh attempt itself, and leaves the outcome in
// the caller's record. Its own return value is not the result of the wait.
int KytVaz_WaitCallback(int32_t /*id*/, void* param1, void* param2)
{
    auto* args = static_cast<WaitArgs*>(param1);
    auto* client = static_cast<KytVaz*>(param2);
    args->result = -1;
    // A wait that reaches a stopping thread (or the drain after its loop) starts nothing.
    if (kyt_event_is_set(client->stopEvent))
        return 0;
    uint32_t state = client->state.load();
    if (state == KYT_VAZ_STATE_CONNECTED) {
        args->result = 1;
        return 0;
    }
    if (state == KYT_VAZ_STATE_CONNECTING || state == KYT_VAZ_STATE_RECONNECTING) {
        kyt_event handles[2];
        uint32_t count = 0;
        if (args->event)
            handles[count++] = args->event;
        handles[count++] = client->connectedEvent;
        uint32_t rc = kyt_wait_multi(count, handles, false, args->timeout);
        // The caller's event, when given, sits at index 0 and the connected event is last. With
        // both, index 0 gives 0 and index 1 gives 1; with the connected event alone, index 0 must
        // mean connected, which is why args->event is tested first. A time-out matches neither and
        // leaves -1.
        if (args->event && rc == KYT_WAIT_OBJECT_0)
            args->result = 0;
        else if (rc == KYT_WAIT_OBJECT_0 + count - 1)
            args->result = 1;
        return 0;
    }
    // A fresh start: whatever is left of an older link goes first. KytVaz_Disconnect leaves
    // Disconnected, so Idle has to be set after it.
    KytVaz_Disconnect(client);
    KytVaz_SetState(client, KYT_VAZ_STATE_IDLE);
    client->connectAttempts = 0;
    if (client->enabled && client->connectionRequested) {
        KytVaz_SetState(client, KYT_VAZ_STATE_CONNECTING);
        args->result = KytVaz_Connect(client, args->timeout, args->event);
        if (args->result < 1 && IsSet(args->event))
            args->result = 0; // the caller gave up waiting: it is told so
    }
    return 0;
}

// The broker thread's wait set: the stop and refresh events, the dispatch queue's event and, while an RPC peer
// exists, the peer's closed event. Their number.
uint32_t KytVaz_GetWaitHandles(KytVaz* client, kyt_event (&handles)[4])
{
    uint32_t count = 0;
    handles[count++] = client->stopEvent;
    handles[count++] = client->refreshEvent;
    handles[count++] = KytDispatchQueue_GetEvent(client->dispatchQueue);
    // The optional fourth handle; three are fixed, so the array of four is always large enough.
    if (kyt_event closed = client->peer ? ZorvRpcPeer_GetCloseEvent(client->peer) : nullptr)
        handles[count++] = closed;
    return count;
}

// Body of the broker thread. It takes ownership of both queues before it signals `started`, loops
// until the stop event, then ends the queued calls and signals threadDone. The link is left up for
// KytVaz_Stop to take down, unless the client is destroyed here.
void KytVaz_Thread(KytVaz* client, kyt_event started)
{
    KytSetThreadName("KytVaz");
    KytTimerQueue_SetOwner(client->timerQueue, 0);
    KytDispatchQueue_SetOwner(client->dispatchQueue, 0);
    kyt_event_set(started); // from here on a wait posted by another thread is served; `started` is not touched again
    KytTimer_Create(&client->idleTimer, 0, kIdleTimerId);
    KytTimer_SetCallback(&client->idleTimer, KytVaz_IdleCallback, client);
    KytTimer_Create(&client->connectionTimer, 0, kConnectionTimerId);
    KytTimer_SetCallback(&client->connectionTimer, KytVaz_ConnectionCallback, client);
    // An on-demand client stays unconnected until a KytVaz_Wait asks for a connection.
    if (client->enabled && !client->onDemand)
        KytVaz_ScheduleConnect(client, 0);

    for (;;) {
        kyt_event handles[4];
        // Collected anew in each round, since the work of the previous round may have replaced or
        // freed the peer.
        const uint32_t count = KytVaz_GetWaitHandles(client, handles);

        uint32_t waitMs = KYT_VAZ_LOOP_IDLE_WAIT;
        uint32_t due = 0;
        // A queued timer shortens the sleep: if it is due in 20 ms and the cap is higher, the wait
        // lasts at most 20 ms.
        if (KytTimerQueue_GetWaitTime(client->timerQueue, 0, &due))
            waitMs = due < KYT_VAZ_LOOP_TIMER_WAIT ? due : KYT_VAZ_LOOP_TIMER_WAIT;
        // The result is not used. Each event is tested on its own below, so one wake-up can serve
        // several of them, and a time-out still reaches the timers.
        kyt_wait_multi(count, handles, false, waitMs);

        if (kyt_event_is_set(client->stopEvent))
            break;
        if (kyt_event_is_set(client->refreshEvent)) {
            // Reset before the work, so a refresh asked for during the disconnect is not lost but
            // served in the next round.
            kyt_event_reset(client->refreshEvent);
            KytVaz_Disconnect(client);
            // Idle instead of Disconnected keeps the reconnection test at the end of the round
            // from arming a delayed attempt. An on-demand client whose request was withdrawn by
            // the idle timer therefore stays down.
            KytVaz_SetState(client, KYT_VAZ_STATE_IDLE);
            client->connectAttempts = 0;
            if (client->enabled && client->connectionRequested)
                KytVaz_ScheduleConnect(client, 0);
        }
        if (kyt_event_is_set(KytDispatchQueue_GetEvent(client->dispatchQueue))) {
            KytDispatchItem item;
            // At most one item per round, so that a long queue cannot hold back stop, refresh or
            // the timers.
            if (KytDispatch_Dequeue(client->dispatchQueue, &item))
                KytDispatch_Exec(client->dispatchQueue, &item);
        }
        if (client->peer && kyt_event_is_set(ZorvRpcPeer_GetCloseEvent(client->peer))) {
            KYT_LOG_I(TAG, "The link to the broker router ended");
            // Leaves Disconnected with connectAttempts still above 0 from the attempt that
            // succeeded, so the test below arms the reconnection in this same round.
            KytVaz_Disconnect(client);
        }
        // Fired before the state is tested, so an attempt that fails in KytVaz_ConnectionCallback
        // is rescheduled without another sleep.
        KytTimerQueue_FireExpired(client->timerQueue, 0);
        if (client->state.load() == KYT_VAZ_STATE_DISCONNECTED && client->enabled && client->connectAttempts > 0)
            KytVaz_ScheduleConnect(client, client->reconnectionDelay);
    }

    KytTimerQueue_Remove(client->timerQueue, &client->connectionTimer);
    KytTimerQueue_Remove(client->timerQueue, &client->idleTimer);
    // Waits still queued (and any posted from now on) end here instead of blocking their callers forever; relayed
    // requests still queued are answered while the RPC peer is alive.
    KytDispatch_Quit(client->dispatchQueue, 0);
    KytDispatch_Drain(client->dispatchQueue);
    kyt_event_set(client->threadDone);

    if (client->destroyOnThreadExit.load()) {
        // The last reference went on this thread: nobody joins it, and the client ends with it.
        client->thread.detach();
        // The thread was detached first because destroying a std::thread that is still joinable
        // terminates the process. Nothing may touch the client after KytVaz_Destroy.
        KytVaz_Disconnect(client);
        KytVaz_Destroy(client);
    }
}

} // namespace

// ---- start, stop, refresh, wait ----

int KytVaz_Start(KytVaz* client)
{
    if (!client)
        return -1;
    // Also true for a thread that has ended but was not joined yet; no second thread is made over
    // it.
    if (client->thread.joinable())
        return 1;
    if (!client->threadDone)
        client->threadDone = kyt_event_create(true, false);
    if (!client->threadDone)
        return -1;
    // The event is kept from one start to the next, so the signal of an earlier thread has to be
    // cleared before the new one runs.
    kyt_event_reset(client->threadDone);
    kyt_event started = kyt_event_create(true, false);
    if (!started)
        return -1;
    try {
        client->thread = std::thread(KytVaz_Thread, client, started);
    } catch (const std::system_error&) {
        KYT_LOG_E(TAG, "KytVaz_Start: the broker thread cannot be created");
        kyt_event_close(started);
        return -1;
    }
    // The thread owns the client's queues before Start returns, so that a KytVaz_Wait right after it is served.
    kyt_wait_single(started, KYT_INFINITE);
    kyt_event_close(started);
    return 1;
}

// The time-out only decides whether a warning is logged; the join after it has no limit. Called on
// the broker thread it merely sets the stop event and leaves the link up.
int KytVaz_Stop(KytVaz* client)
{
    if (!client)
        return 1;
    kyt_event_set(client->stopEvent);
    if (client->thread.joinable()) {
        if (OnBrokerThread(client)) {
            // Joining here would wait for ourselves; the loop sees the stop event when this call returns.
            return 1;
        }
        uint64_t start = KytTime_Get();
        if (kyt_wait_single(client->threadDone, KYT_VAZ_STOP_TIMEOUT) != KYT_WAIT_OBJECT_0)
            KYT_LOG_W(TAG, "KytVaz_Stop timeout");
        // The thread still reads the client until it returns: it is joined in any case.
        client->thread.join();
        KYT_LOG_D(TAG, "KytVaz_Stop took %dms", static_cast<int>(KytTime_Get() - start));
    }
    // Only after the join, since the loop uses the peer without a lock. It also runs when no
    // thread was ever started.
    KytVaz_Disconnect(client);
    return 1;
}

// True hands the client over: the broker thread destroys it when its loop ends, and the caller
// must not free it. False means that nothing was arranged and the caller keeps that duty.
bool KytVaz_DeferFree(KytVaz* client)
{
    if (!client || !client->thread.joinable() || !OnBrokerThread(client))
        return false;
    client->destroyOnThreadExit.store(true);
    kyt_event_set(client->stopEvent);
    return true;
}

// Only sets the event, so it does not block; several calls before the loop gets to it count as one
// refresh.
void KytVaz_Refresh(KytVaz* client)
{
    if (client)
        kyt_event_set(client->refreshEvent);
}

int KytVaz_Wait(KytVaz* client, uint32_t timeoutMs, kyt_event event)
{
    if (!client || !client->enabled)
        return -1;
    // Recorded before the checks below, so even a wait that returns at once lets a later refresh
    // connect.
    client->connectionRequested = true;
    if (IsSet(event))
        return 0;
    // Only the thread that owns the dispatch queue (the broker thread) runs the wait: without one nobody would.
    KytThreadId owner = KytDispatchQueue_GetOwner(client->dispatchQueue);
    // Owner 0 means that no broker thread serves the queue, and a call from the broker thread
    // would wait for itself.
    if (owner == 0 || owner == KytGetCurrentThreadId() || kyt_event_is_set(client->stopEvent))
        return -1;
    // Lives on this stack and is read after the call, so the dispatch must not return while the
    // callback can still write to it.
    WaitArgs args;
    args.timeout = timeoutMs;
    args.event = event;
    if (KytDispatch_Call(client->dispatchQueue, KYT_VAZ_DISPATCH_WAIT, &args, client, KytVaz_WaitCallback, true) != 1)
        return -1;
    return args.result;
}

// ---- timers ----

void KytVaz_ScheduleConnect(KytVaz* client, uint32_t delayMs)
{
    if (!client)
        return;
    // A pending deadline is kept for a delayed request, since the loop asks again in every round
    // spent in Disconnected. With a delay of 5000 ms and a round each 1000 ms, re-arming would
    // push the attempt away forever. A delay of 0 does replace the deadline.
    if (delayMs != 0 && KytTimer_IsQueued(&client->connectionTimer))
        return;
    ArmTimer(client, &client->connectionTimer, delayMs);
}

bool KytVaz_ConnectionCallback(KytTimer* /*timer*/, void* param, int32_t /*timeout*/, bool fired)
{
    auto* client = static_cast<KytVaz*>(param);
    if (!fired || !client)
        return false;
    if (client->state.load() == KYT_VAZ_STATE_CONNECTED) {
        KYT_LOG_D(TAG, "ConnectionCallback : Client is already connected.");
        return false;
    }
    KytVaz_SetState(client, KYT_VAZ_STATE_CONNECTING);
    // The stop event serves as the cancel event, so KytVaz_Stop can cut the attempt short.
    int result = KytVaz_Connect(client, client->connectTimeout, client->stopEvent);
    // A connection completed while the client is stopping does not count; its link is freed by the
    // disconnect that follows the end of the loop.
    if (result >= 1 && !kyt_event_is_set(client->stopEvent))
        return false;
    KytVaz_SetState(client, KYT_VAZ_STATE_DISCONNECTED);
    return false;
}

bool KytVaz_IdleCallback(KytTimer* /*timer*/, void* param, int32_t /*timeout*/, bool fired)
{
    auto* client = static_cast<KytVaz*>(param);
    if (!fired || !client)
        return false;
    if (client->onDemand) {
        // Withdrawing the request first makes the refresh end in Idle without a new attempt; the
        // disconnect itself is left to the loop.
        client->connectionRequested = false;
        kyt_event_set(client->refreshEvent);
    }
    return false;
}

// ---- the connection attempt ----

void KytVaz_Disconnect(KytVaz* client)
{
    // May be called repeatedly, also with a link that is half built or absent: each part is tested
    // and cleared. The peer is freed before the rpc object it was connected through.
    if (!client)
        return;
    if (client->state.load() == KYT_VAZ_STATE_CONNECTED)
        KytVaz_SetState(client, KYT_VAZ_STATE_DISCONNECTING);
    if (client->peer) {
        // The peer thread's end sets the link's close event, which ends the calls of other threads still in it.
        ZorvRpcPeer_StopThread(client->peer);
        std::unique_lock<std::mutex> guard(client->linkLock);
        // Waits without a time limit until no thread uses the link any more, so a caller that
        // still counts as a link user would block forever. The pointer is cleared under the lock
        // and the peer freed after it.
        client->linkIdle.wait(guard, [client] { return client->linkUsers == 0; });
        ZorvRpcPeer* peer = client->peer;
        client->peer = nullptr;
        guard.unlock();
        ZorvRpcPeer_Free(peer);
    }
    if (client->rpc) {
        ZorvRpc_Free(client->rpc);
        client->rpc = nullptr;
    }
    client->brokerRpcId = 0;
    KytVaz_SetState(client, KYT_VAZ_STATE_DISCONNECTED);
}

int KytVaz_GetVazPath(KytVaz* client)
{
    if (!client)
        return -1;
    const char* realm = client->configuration.realm.c_str();
    // True when the last path component is exactly the tail. "/x/vaz/alpha" matches "alpha" but
    // not "pha", because the character before "pha" is no slash. An empty realm never matches, so
    // the paths are then computed anew each time.
    auto endsWith = [](const char* path, const char* tail) {
        size_t p = std::strlen(path), t = std::strlen(tail);
        return t > 0 && p > t && std::strcmp(path + p - t, tail) == 0 && path[p - t - 1] == '/';
    };
    char path[KYT_VAZ_PATH_LENGTH + 1];
    if (client->vazPath.empty() || !endsWith(client->vazPath.c_str(), realm)) {
        if (KytVazUtil_GetVazPath(path, sizeof(path), realm) < 1)
            return -1;
        client->vazPath.Set(path);
    }
    if (client->serverVazPath.empty() || !endsWith(client->serverVazPath.c_str(), realm)) {
        if (KytVazUtil_GetServerVazPath(path, sizeof(path), realm) < 1)
            return -1;
        client->serverVazPath.Set(path);
    }
    // The folders hold private keys and the broker identity: the owner's only, the "vaz" folder above them too.
    std::string parent(client->vazPath.c_str());
    // "/x/vaz/alpha" gives "/x/vaz". A path without a slash, or with just a leading one, gives an
    // empty parent, which is skipped.
    parent.resize(parent.rfind('/') == std::string::npos ? 0 : parent.rfind('/'));
    if (!parent.empty() && !KytVazFiles_MakePrivateFolder(parent.c_str()))
        return -1;
    if (!KytVazFiles_MakePrivateFolder(client->vazPath.c_str()))
        return -1;
    // The same condition under which KytVaz_Connect asks for a server certificate.
    if ((client->serviceProcess || client->server) && !KytVazFiles_MakePrivateFolder(client->serverVazPath.c_str()))
        return -1;
    return 1;
}

int KytVaz_FetchPublicKey(KytVaz* client)
{
    if (!client)
        return -1;
    char httpUrl[KYT_VAZ_NAME_LENGTH + 1];
    if (KytVazUtil_GetVazHttpUrl(httpUrl, sizeof(httpUrl), client->url.c_str()) < 1)
        return -1;
    std::string url = std::string(httpUrl) + "/" + KYT_VAZ_PUBLIC_KEY_PATH;
    CURL* handle = curl_easy_init();
    if (!handle)
        return -1;
    std::string body;
    int result = -1;
    if (KytCurl_SetUrl(handle, url.c_str()) < 1 || !KytCurl_Config(handle)) {
        KYT_LOG_W(TAG, "KytWebPki_CurlConfig failure!");
        KytCurl_Cleanup(handle);
        return -1;
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    CURLcode code = KytCurl_Perform(handle, false, nullptr);
    // Read before the clean-up, which ends the handle.
    long status = KytCurl_GetResponseCode(handle);
    KytCurl_Cleanup(handle);
    if (code != CURLE_OK) {
        KYT_LOG_W(TAG, "KytVaz_FetchPublicKey: %s", curl_easy_strerror(code));
        return -1;
    }
    // Only the broker's answer counts: an error page or anything that is no key keeps the key we hold.
    if (status != 200) {
        KYT_LOG_W(TAG, "KytVaz_FetchPublicKey: HTTP status %ld", status);
        return -1;
    }
    // An empty answer counts as success and leaves the key already held unchanged.
    if (body.empty())
        return 1;
    if (!IsPublicKeyPem(body)) {
        KYT_LOG_W(TAG, "KytVaz_FetchPublicKey: the answer is no PEM public key");
        return -1;
    }
    client->publicKey = body;
    // Set before the file is written: the key in memory is enough for this connection, and a
    // failed write is only logged.
    result = 1;
    if (KytVazFiles_MakePrivateFolder(client->vazPath.c_str())) {
        std::string file = std::string(client->vazPath.c_str()) + "/" + KYT_VAZ_PUBLIC_KEY_FILE;
        if (!KytVazFiles_WritePrivate(file.c_str(), body.data(), body.size()))
            KYT_LOG_D(TAG, "KytVaz_FetchPublicKey: %s not written", file.c_str());
    }
    return result;
}

int KytVaz_Capabilities(KytVaz* client, uint32_t timeoutMs, kyt_event event)
{
    if (!client)
        return -1;
    int result;
    uint32_t version = KytVazUtil_GetVazVersion();
    if (version == 2) {
        client->version = 2;
        result = KytVaz_CapabilitiesV2(client, static_cast<int32_t>(timeoutMs), event);
        if (result < 0)
            KYT_LOG_W(TAG, "KytVaz_CapabilitiesV2 failure: %d", result);
    } else {
        // Any configured version other than 2 is treated as 3.
        version = 3;
        client->version = 3;
        uint32_t status = KytVaz_CapabilitiesV3(client, timeoutMs);
        if (status == KYT_VAZ_STATUS_SUCCESS) {
            result = 1;
        } else {
            KYT_LOG_W(TAG, "KytVaz_CapabilitiesV3 failure: %s", KytVazStatusCode_GetName(status));
            // The status is negated to fit the convention of this function: TIMEOUT, which is 3,
            // becomes -3.
            result = -static_cast<int>(status);
        }
        // Overrides even a successful answer, for a clock that is too far ahead as well as one too
        // far behind.
        if (client->clockDiff > KYT_VAZ_MAX_CLOCK_DIFF || client->clockDiff < -KYT_VAZ_MAX_CLOCK_DIFF) {
            KYT_LOG_W(TAG, "KytVaz_Capabilities failure: clock difference with server is big");
            result = -1;
        }
        // The version 3 call is not given the event, so it is checked afterwards; 0 then replaces
        // success and failure alike.
        if (IsSet(event))
            result = 0;
    }
    KYT_LOG_D(TAG, "KytVaz_Capabilities: version: %d capabilities: 0x%08X", static_cast<int>(client->version),
              client->capabilities);
    return result;
}

int KytVaz_Connect(KytVaz* client, uint32_t timeoutMs, kyt_event event)
{
    if (!client)
        return -1;
    uint64_t start = KytTime_Get();
    // Counted at the start, so that a failure in any step leaves the number above 0, which the
    // loop requires before it reconnects.
    ++client->connectAttempts;

    if (client->url.empty()) {
        KYT_LOG_W(TAG, "No Drex Vaz URL specified");
        return GiveUp(client);
    }
    char httpUrl[KYT_VAZ_NAME_LENGTH + 1];
    if (KytVazUtil_GetVazHttpUrl(httpUrl, sizeof(httpUrl), client->url.c_str()) < 1) {
        KYT_LOG_W(TAG, "Invalid Drex Vaz URL: %s", client->url.c_str());
        return GiveUp(client);
    }
    client->httpUrl.Set(httpUrl);
    // Must succeed before the later steps: the realm names the folders and the router URI is the
    // address to connect to.
    if (KytVazUtil_GetConfiguration(client->url.c_str(), &client->configuration) < 1) {
        KYT_LOG_W(TAG, "Vaz configuration can't be fetched from %s", httpUrl);
        return GiveUp(client);
    }
    if (KytVazUtil_WriteLastRealmUsed(client, client->configuration.realm.c_str()) < 1)
        KYT_LOG_W(TAG, "KytVazUtil_WriteLastRealmUsed failed");
    int rc = KytVaz_GetVazPath(client);
    if (rc < 1) {
        KYT_LOG_W(TAG, "KytVaz_GetVazPath failure: %d", rc);
        return Fail(client);
    }
    rc = KytVaz_FetchPublicKey(client);
    if (rc < 1) {
        KYT_LOG_W(TAG, "KytVaz_FetchPublicKey failure: %d", rc);
        return Fail(client);
    }

    // Stored in the client at once, so that GiveUp can free it if a later step fails; the same
    // goes for the peer below.
    client->rpc = ZorvRpc_New(0);
    if (!client->rpc || ZorvRpc_SetRemoteUrl(client->rpc, client->configuration.routerUri.c_str()) < 1) {
        KYT_LOG_W(TAG, "ZorvRpc_SetRemoteUrl(%s) failure", client->url.c_str());
        return GiveUp(client);
    }
    ZorvRpc_SetCallTimeout(client->rpc, static_cast<int32_t>(KYT_VAZ_CONNECT_TIMEOUT));
    // Registered before the connect, so that it is in place when the router presents its
    // certificate.
    ZorvRpc_RegisterCallback(client->rpc, ZORV_RPC_CALLBACK_VERIFY, KytVaz_VerifyX509Certificate, client);
    ZorvRpcPeer* peer = nullptr;
    int32_t status = ZorvRpc_ClientConnect(client->rpc, &peer, timeoutMs, event);
    if (status != ZORV_RPC_SUCCESS || !peer) {
        KYT_LOG_W(TAG, "ZorvRpc_ClientConnect failure: %s", ZorvRpc_ErrorName(status));
        return GiveUp(client);
    }
    client->peer = peer;
    // Queue and handler are set before the peer thread starts, so no incoming request can find
    // them missing.
    ZorvRpcPeer_SetDispatchQueue(peer, client->dispatchQueue);
    ZorvRpcPeer_SetHttpHandler(peer, KytVaz_OnHttpRequest, client);
    if (ZorvRpcPeer_StartThread(peer) != 0) {
        KYT_LOG_W(TAG, "ZorvRpc_ClientConnect failure: %s", ZorvRpc_ErrorName(ZORV_RPC_ERROR_INTERNAL));
        return GiveUp(client);
    }
    KYT_LOG_I(TAG, "Connected to rpc server");
    uint32_t brokerId = 0;
    status = ZorvRpc_ResolveSync(peer, "vaz", &brokerId, ZorvRpc_GetCallTimeout(client->rpc), event);
    if (status != ZORV_RPC_SUCCESS) {
        KYT_LOG_W(TAG, "ZorvRpc_ResolveSync failure: %s", ZorvRpc_ErrorName(status));
        return GiveUp(client);
    }
    client->brokerRpcId = brokerId;

    // Replaced in each attempt, as the configuration may have changed. It has to exist before the
    // certificate step, which initialises it again after a client id conflict.
    KytVazHttpClient_Free(client->httpClient);
    client->httpClient = KytVazHttpClient_New();
    if (!client->httpClient)
        return GiveUp(client);
    if (KytVazHttpClient_Init(client->httpClient, client->url.c_str(), &client->configuration) < 1)
        KYT_LOG_W(TAG, "KytVazHttpClient_Init failure");

    // Sets client->version, on which the certificate steps below depend.
    rc = KytVaz_Capabilities(client, timeoutMs, event);
    if (rc < 1) {
        KYT_LOG_W(TAG, "KytVaz_Capabilities failure: %d", rc);
        return Fail(client);
    }

    if (client->version >= 3) {
        // A service process gets the server certificate only; another process gets the client one
        // and, if it also acts as server, the server one after it.
        if (!client->serviceProcess) {
            KYT_LOG_D(TAG, "Check client peer certificate");
            if (!PeerCertificateStep(client, false, timeoutMs, event))
                return Fail(client);
        }
        if (client->serviceProcess || client->server) {
            KYT_LOG_D(TAG, "Check server peer certificate");
            if (!PeerCertificateStep(client, true, timeoutMs, event))
                return Fail(client);
        }
    }
    rc = KytVaz_Identify(client, timeoutMs, event);
    if (rc < 1) {
        KYT_LOG_W(TAG, "KytVaz_Identify failure: %d", rc);
        return Fail(client);
    }
    if (client->version == 2)
        KytVaz_VazIdCertificateInit(client, timeoutMs, event);

    client->connectDuration = KytTime_Get() - start;
    char when[64] = {};
    time_t now = time(nullptr);
    struct tm local {};
    // If the local time cannot be had, the text stays empty and the connection still counts.
    if (localtime_r(&now, &local))
        strftime(when, sizeof(when), "%F %T", &local);
    char info[KYT_VAZ_INFO_LENGTH + 1];
    // The duration is held in milliseconds: 1250 is printed as 1.25s.
    snprintf(info, sizeof(info), "%s | v%d | %s (%.2fs)", client->url.c_str(), static_cast<int>(client->version), when,
             static_cast<double>(client->connectDuration) / 1000.0);
    client->connectionInfo.Set(info);
    // Last, so that Connected is not shown before the link, the identity and the info text are
    // complete.
    KytVaz_SetState(client, KYT_VAZ_STATE_CONNECTED);
    return 1;
}

// ---- the router's certificate ----

int KytVaz_VerifyX509Certificate(void* /*context*/, KytCert* chain, const char* /*serverName*/, const char* hostName,
                                 uint32_t* flags, void* /*reserved*/)
{
    KytWebPki* store = KytWebPki_Get();
    if (!store) {
        // Released on this path too, so each KytWebPki_Get is paired with one release.
        KytWebPki_Release();
        return -1;
    }
    KytCert* trust = KytCert_New();
    int result = -1;
    if (trust && KytCert_Init(trust, KytWebPki_GetCaChainHandle(store)) == 1) {
        uint32_t verified = KytCert_Verify(chain, trust, nullptr, hostName);
        // The caller sees the verification flags for a refused chain as well; they stay untouched
        // when the trust chain could not be set up.
        if (flags)
            *flags = verified;
        if (verified == 0)
            result = 1;
        else
            KYT_LOG_E(TAG, "KytVaz_VerifyX509Certificate failure");
    }
    KytCert_Free(trust);
    KytWebPki_Release();
    return result;
}
