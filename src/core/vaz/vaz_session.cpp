// The brokered session record, its place in the broker client's session list, the viewer's Initiate with the
// choice of broker protocol version and the fall-back, and the teardown.
#include "core/vaz/vaz_session.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_session_internal.h"
#include "core/vaz/vaz_session_v2.h"
#include "core/vaz/vaz_session_v3.h"
#include "core/vaz/vaz_status.h"
#include "core/vaz/vyn/vyn_association.h"
#include "rtc/bio.h"
#include "rtc/certdata.h"
#include "rtc/transport.h"
#include "session/broker.h"
#include "utils/arraylist.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <cstring>
#include <mutex>
#include <new>

// Carries one brokered session, on either side, from creation to teardown. New takes a reference
// on the broker client, Insert puts the record in that client's list, and the teardown runs
// Terminate, Release and Free in that order, because the first two still need the client that Free
// lets go. A viewer comes in through the function table at the end, which waits for the client,
// initiates with version 3 or 2 and takes the transport away before the record is freed. For an
// attached transport, the close callback starts the teardown. The atomic flags `listed` and
// `closing` make a repeated release or a second teardown do nothing.
#define TAG "KytVaz"

namespace {

template <size_t N> void CopyId(std::array<char, N>& field, const char* text)
{
    // The whole field is cleared first because strncpy writes no terminator when the text fills
    // all N - 1 bytes. With N = 37, a 40-character text keeps its first 36 and the last byte stays
    // NUL. The text must not point into the field itself, or it would be wiped before the copy.
    field.fill('\0');
    if (text)
        std::strncpy(field.data(), text, N - 1); // cut at 36 characters, always NUL-terminated
}

// Restarts (queued with the idle delay) or stops (out of the queue) the client's idle timer, under the timer
// queue's lock. The timer exists once the broker thread has initialised it (its callback is set then).
void IdleTimer(KytVaz* client, bool restart)
{
    KytTimerQueue* queue = client->timerQueue;
    if (!queue)
        return;
    // One lock spans the callback check, the new delay, the start and the insertion, so a thread
    // holding the queue's lock never meets a half-prepared timer.
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    if (!restart) {
        KytTimerQueue_Remove(queue, &client->idleTimer);
        return;
    }
    if (!KytTimer_GetCallback(&client->idleTimer))
        return;
    KytTimer_SetDelay(&client->idleTimer, static_cast<int32_t>(client->idleDelay));
    KytTimer_Start(&client->idleTimer, 0);
    KytTimerQueue_Insert(queue, &client->idleTimer);
}

// Gives the close handler a form without a result for registration; the value dropped here is true
// on every path.
void OnCloseAdapter(void* session)
{
    KytVazSession_OnTransportClose(session);
}

} // namespace

// ---- lifecycle ----

KytVazSession* KytVazSession_New(KytVaz* client)
{
    // Both branches leave one reference in `held`; the failure exits below give it back, otherwise
    // Free does.
    KytVaz* held = nullptr;
    if (client) {
        KytVaz_AddRef(client);
        held = client;
    } else {
        held = KytVaz_Get(nullptr);
    }
    if (!held)
        return nullptr;
    auto* session = new (std::nothrow) KytVazSession();
    if (!session) {
        KytVaz_Release(held);
        return nullptr;
    }
    session->broker_client = held;
    // Manual-reset events stay signalled once set, so a thread that starts waiting after the
    // signal still sees it.
    session->stop_event = kyt_event_create(true, false);
    session->threadDone = kyt_event_create(true, false);
    if (!session->stop_event || !session->threadDone) {
        if (session->stop_event)
            kyt_event_close(session->stop_event);
        if (session->threadDone)
            kyt_event_close(session->threadDone);
        KytVaz_Release(held);
        delete session;
        return nullptr;
    }
    return session;
}

void KytVazSession_Free(KytVazSession* session)
{
    if (!session)
        return;
    // The stop.
    kyt_event_set(session->stop_event);
    // Not joinable means the session thread was never started, and there is nothing to wait for.
    if (session->thread.joinable()) {
        // A thread cannot join itself, and destroying a std::thread that is still joinable ends
        // the process, so the handle is detached before the record is deleted.
        if (session->thread.get_id() == std::this_thread::get_id()) {
            // The session thread itself closed the transport: it ends right after this call returns.
            session->thread.detach();
        } else {
            // The timed wait only decides whether to warn; the join below is what guarantees the
            // thread has ended. A thread needing 7 s gives the warning after 5 s, and Free goes on
            // after 7 s.
            if (kyt_wait_single(session->threadDone, KYT_VAZ_SESSION_STOP_WAIT) != KYT_WAIT_OBJECT_0)
                KYT_LOG_W(TAG, "KytVazSession_Stop timeout");
            // The thread still reads the record: it is never freed under it. Its TLS accept watches the stop event.
            session->thread.join();
        }
    }
    // The transport can outlive the record, which is its callback context; without this, a later
    // close would run the teardown on freed memory.
    if (session->transport)
        KytTransport_RegisterCallback(session->transport, KYT_TRANSPORT_CALLBACK_CLOSE, nullptr, nullptr);
    KytVaz_Release(session->broker_client);
    kyt_event_close(session->stop_event);
    kyt_event_close(session->threadDone);
    VynAssociation_Free(session->association);
    delete session;
}

void KytVazSession_Release(KytVazSession* session)
{
    // The exchange lets one caller through per insertion. A second release finds the flag down and
    // touches neither the list nor the idle timer.
    if (!session || !session->broker_client || !session->listed.exchange(false))
        return;
    KytVaz* client = session->broker_client;
    KytArrayList_Lock(client->sessions);
    KytArrayList_Remove(client->sessions, session, false);
    // Read under the same lock as the removal, while the timer is handled after unlocking, so the
    // list lock and the timer queue's lock are not nested. With two sessions listed, the first
    // release leaves the timer stopped and the second starts it.
    const bool empty = KytArrayList_IsEmpty(client->sessions);
    KytArrayList_Unlock(client->sessions);
    if (empty)
        IdleTimer(client, true);
}

bool KytVazSession_InsertById(KytVazSession* session, const char* sessionId)
{
    // Only the first 32 bits of the id survive as the key, so two ids that differ further on share
    // one key and HasKey cannot tell them apart. A text that does not parse leaves key, list and
    // timer as they were.
    KytGuid guid{};
    if (!session || !sessionId || !KytGuid_StrToBin(sessionId, &guid))
        return false;
    return KytVazSession_Insert(session, guid.Data1);
}

bool KytVazSession_Insert(KytVazSession* session, uint32_t key)
{
    if (!session || !session->broker_client)
        return false;
    // Set before the session joins the list, so a search by key can match it from the moment it is
    // there.
    session->key = key;
    KytVaz* client = session->broker_client;
    // A session already listed gets the new key but no second entry. The flag is raised before the
    // add and lowered again if the add fails, so that Release does not look for an entry that was
    // never made.
    if (!session->listed.exchange(true)) {
        if (KytArrayList_Add(client->sessions, session) < 0) {
            session->listed = false;
            return false;
        }
    }
    IdleTimer(client, false);
    return true;
}

bool KytVazSession_HasKey(const KytVazSession* session, uint32_t key)
{
    return session && session->key == key;
}

bool KytVazSession_IsListed(const KytVazSession* session)
{
    // A snapshot: another thread may release the session right after the read.
    return session && session->listed.load();
}

// ---- accessors ----

KytVaz* KytVazSession_GetVaz(const KytVazSession* session)
{
    return session ? session->broker_client : nullptr;
}

const char* KytVazSession_GetSourceId(const KytVazSession* session)
{
    return session ? KytVaz_GetId(session->broker_client) : nullptr;
}

const char* KytVazSession_GetVazHttpUrl(const KytVazSession* session)
{
    return session ? KytVaz_GetHttpUrl(session->broker_client) : nullptr;
}

uint32_t KytVazSession_GetKey(const KytVazSession* session)
{
    return session ? session->key : 0;
}

uint32_t KytVazSession_GetTargetZorvId(const KytVazSession* session)
{
    return session ? session->target_zorv_id : 0;
}

void KytVazSession_SetTargetZorvId(KytVazSession* session, uint32_t zorvId)
{
    if (session)
        session->target_zorv_id = zorvId;
}

const KytGuid* KytVazSession_GetTargetPeerId(const KytVazSession* session)
{
    // Points into the record, so the bytes change with the next SetTargetPeerId and the pointer
    // dies with the session.
    return session ? &session->target_peer_id : nullptr;
}

void KytVazSession_SetTargetPeerId(KytVazSession* session, const KytGuid* peerId)
{
    if (!session)
        return;
    if (peerId)
        std::memcpy(&session->target_peer_id, peerId, sizeof(KytGuid));
    else
        KytGuid_SetNil(&session->target_peer_id);
}

uint32_t KytVazSession_GetVersion(const KytVazSession* session)
{
    return session ? session->version : 0;
}

void KytVazSession_SetVersion(KytVazSession* session, uint32_t version)
{
    if (session)
        session->version = version;
}

uint32_t KytVazSession_GetVynVersion(const KytVazSession* session)
{
    return session ? session->vyn_version : 0;
}

void KytVazSession_SetVynVersion(KytVazSession* session, uint32_t version)
{
    if (session)
        session->vyn_version = version;
}

const char* KytVazSession_GetSessionId(const KytVazSession* session)
{
    return session ? session->session_id.data() : "";
}

void KytVazSession_SetSessionId(KytVazSession* session, const char* id)
{
    if (session)
        CopyId(session->session_id, id);
}

const char* KytVazSession_GetSourcePeerId(const KytVazSession* session)
{
    return session ? session->source_peer_id.data() : "";
}

void KytVazSession_SetSourcePeerId(KytVazSession* session, const char* id)
{
    if (session)
        CopyId(session->source_peer_id, id);
}

const char* KytVazSession_GetToken(const KytVazSession* session)
{
    // A token set to "" is still a token and gives a pointer to an empty text; NULL means none is
    // set. The pointer holds until the next SetToken or Free.
    return session && session->token ? session->token->c_str() : nullptr;
}

void KytVazSession_SetToken(KytVazSession* session, const char* token)
{
    if (!session)
        return;
    // The copy is made before the old token is replaced, so passing in the pointer from GetToken
    // works.
    if (token)
        session->token = std::string(token);
    else
        session->token.reset();
}

const char* KytVazSession_GetUserId(const KytVazSession* session)
{
    return session && session->user_id ? session->user_id->c_str() : nullptr;
}

void KytVazSession_SetUserId(KytVazSession* session, const char* userId)
{
    if (!session)
        return;
    if (userId)
        session->user_id = std::string(userId);
    else
        session->user_id.reset();
}

bool KytVazSession_IsServerSide(const KytVazSession* session)
{
    return session && session->server_side;
}

void KytVazSession_SetServerSide(KytVazSession* session, bool serverSide)
{
    if (session)
        session->server_side = serverSide;
}

KytTransport* KytVazSession_GetTransport(const KytVazSession* session)
{
    return session ? session->transport : nullptr;
}

void KytVazSession_SetTransport(KytVazSession* session, KytTransport* transport)
{
    // Stores the pointer only. Unlike AttachTransport it registers no close callback, so a close
    // of this transport does not tear the session down by itself.
    if (session)
        session->transport = transport;
}

VynAssociation* KytVazSession_GetAssociation(const KytVazSession* session)
{
    return session ? session->association : nullptr;
}

void KytVazSession_SetAssociation(KytVazSession* session, VynAssociation* association)
{
    if (!session)
        return;
    // Setting the association already held must not free it, since the same pointer is stored
    // again below.
    if (session->association != association)
        VynAssociation_Free(session->association);
    session->association = association;
}

VynAssociation* KytVazSession_TakeAssociation(KytVazSession* session)
{
    if (!session)
        return nullptr;
    VynAssociation* association = session->association;
    // Clearing the field is what moves ownership: otherwise Free or the next SetAssociation would
    // free the association the caller now holds.
    session->association = nullptr;
    return association;
}

kyt_event KytVazSession_GetStopEvent(const KytVazSession* session)
{
    // The event belongs to the session, which closes it in Free; callers only wait on it.
    return session ? session->stop_event : nullptr;
}

bool KytVazSession_BeginClosing(KytVazSession* session)
{
    // The exchange returns the previous value, so the first caller reads false and gets true, and
    // later callers get false.
    return session && !session->closing.exchange(true);
}

bool KytVazSession_IsClosing(const KytVazSession* session)
{
    return session && session->closing.load();
}

// ---- viewer's side ----

int KytVazSession_Initiate(KytVazSession* session, const char* targetId, uint32_t timeoutMs, kyt_event cancel)
{
    if (!session || !session->broker_client)
        return -1;
    KytVaz* client = session->broker_client;
    session->vyn_version = 2;
    const uint32_t clientVersion = KytVaz_GetVersion(client);
    if (clientVersion >= 3) {
        // Stores the client's own number rather than 3: a version 4 client makes a version 4
        // session, which Terminate still handles in its branch for 3 and above.
        session->version = clientVersion;
        const uint32_t status =
            KytVazSession_InitiateV3_c(session, targetId, KytCertData_GetKeyFilePath(client->clientPeerCerts),
                                       KytCertData_GetCertPath(client->clientPeerCerts), timeoutMs, cancel);
        if (status == KYT_VAZ_STATUS_SUCCESS)
            return 1;
        // Other failures end here without trying version 2. The cast comes before the minus
        // because negating the unsigned status would wrap; a status of 5 is returned as -5.
        if (status != KYT_VAZ_STATUS_INCOMPATIBLE_VERSION) {
            KYT_LOG_W(TAG, "KytVazSession_InitiateV3_c failed: %s", KytVazStatusCode_GetName(status));
            return -static_cast<int>(status);
        }
        KYT_LOG_W(TAG, "KytVazSession_InitiateV3_c failed with %s: try fallback to V2 session creation",
                  KytVazStatusCode_GetName(status));
    }
    // Replaces the number left by a failed version 3 attempt, so that Terminate later takes the
    // version 2 branch.
    session->version = 2;
    // Each step is given the full time-out, not what remains of it: with 10000 ms, a version 3
    // attempt, this create and the initiate below may together take about 30 s.
    const int created = KytVaz_SessionCreateV2(session, targetId, timeoutMs, cancel);
    if (created <= 0)
        return created;
    return KytVazSession_InitiateV2_c(session, targetId, timeoutMs, cancel);
}

// ---- teardown ----

int KytVazSession_Terminate(KytVazSession* session)
{
    if (!session)
        return -1;
    KytVaz* client = session->broker_client;
    if (session->version >= 3) {
        // The result is ignored so that the teardown goes on when the broker does not answer. A
        // viewer's session makes no call and still counts as success.
        if (session->server_side)
            KytVazSession_TerminateV3(session, KytVaz_GetServerPeerKeyPath(client), KytVaz_GetServerPeerCertPath(client),
                                      KytVaz_GetServerUniqueId(client), KYT_VAZ_SESSION_TERMINATE_TIMEOUT);
        return 1;
    }
    if (session->version == 2) {
        // Nothing signals this event, so the call is not cancelled through it and has its time-out
        // as the limit.
        kyt_event event = kyt_event_create(true, false);
        if (session->server_side)
            KytVaz_SessionTerminateV2(session, KYT_VAZ_SESSION_TERMINATE_TIMEOUT, event);
        if (event)
            kyt_event_close(event);
        return 1;
    }
    // Versions 0 and 1 end up here, for example a session closed before any version was set.
    // OnTransportClose ignores the -1 and still frees the record.
    KYT_LOG_E(TAG, "KytVazSession_Terminate: Unexpected VazVersion: %d", static_cast<int>(session->version));
    return -1;
}

bool KytVazSession_OnTransportClose(void* context)
{
    auto* session = static_cast<KytVazSession*>(context);
    // When closing was already set, another caller owns the teardown and may be freeing the
    // record, so nothing more is read from it.
    if (!KytVazSession_BeginClosing(session))
        return true;
    // Terminate and Release both read the record and its client, so Free must come last; the
    // session pointer is invalid afterwards. On the sharer's side the broker call can hold the
    // closing thread for its time-out of 10000 ms.
    KytVazSession_Terminate(session);
    KytVazSession_Release(session);
    KytVazSession_Free(session);
    return true;
}

void KytVazSession_AttachTransport(KytVazSession* session, KytTransport* transport)
{
    if (!session)
        return;
    // The callback keeps a bare pointer to the session. It has to be detached before the record
    // goes, which Free does through the transport stored below.
    if (transport)
        KytTransport_RegisterCallback(transport, KYT_TRANSPORT_CALLBACK_CLOSE, OnCloseAdapter, session);
    session->transport = transport;
}

KytTransport* KytVazSession_TransportOnChain(KytBio* chain, KytCert* serverCert)
{
    if (!chain)
        return nullptr;
    // The chain is consumed whatever the result, so the caller must not use or free it after this
    // call.
    const uint32_t type = KytBio_GetType(chain);
    if (type != KYT_BIO_TYPE_TCP && type != KYT_BIO_TYPE_WEBSOCKET) {
        KytBio_ChainFree(chain);
        return nullptr;
    }
    VynSessionTlsOptions options;
    options.cert = serverCert;
    KytBio* head = VynSessionTls_Wrap(chain, options);
    // When wrapping fails the chain has no new head and is freed by its old one; once wrapped, it
    // must be freed from `head`, or the TLS layer on top would be left behind.
    if (!head) {
        KytBio_ChainFree(chain);
        return nullptr;
    }
    KytTransport* transport = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    if (!transport) {
        KytBio_ChainFree(head);
        return nullptr;
    }
    KytTransport_BioAccept(transport, head);
    return transport;
}

// ---- the viewer's connect code ----

namespace {

KytVazSession* RoadSessionNew(KytVaz* vaz)
{
    return KytVazSession_New(vaz);
}

KytVaz* RoadGetVaz(KytVazSession* session)
{
    return KytVazSession_GetVaz(session);
}

int RoadWait(KytVaz* vaz, uint32_t timeoutMs, kyt_event cancel)
{
    if (!KytVaz_GetEnabled(vaz))
        return 1; // nothing to wait for: the initiate answers "peer not found"
    return KytVaz_Wait(vaz, timeoutMs, cancel);
}

int RoadInitiate(KytVazSession* session, const char* id, uint32_t timeoutMs, kyt_event cancel)
{
    // The counterpart of RoadWait's early 1: a disabled client passes the wait and is turned away
    // here, with a negated status in the same form as a failed version 3 initiate.
    if (!KytVaz_GetEnabled(KytVazSession_GetVaz(session)))
        return -static_cast<int>(KYT_VAZ_STATUS_PEER_NOT_FOUND);
    return KytVazSession_Initiate(session, id, timeoutMs, cancel);
}

KytTransport* RoadGetTransport(KytVazSession* session)
{
    KytTransport* transport = KytVazSession_GetTransport(session);
    if (transport) {
        // Hands the transport over: with the callback left on, a close would tear down the
        // session, and with the field left set, Free would touch a transport that now belongs to
        // the viewer. A second call returns NULL.
        KytTransport_RegisterCallback(transport, KYT_TRANSPORT_CALLBACK_CLOSE, nullptr, nullptr);
        session->transport = nullptr;
    }
    return transport;
}

void RoadGetTargetPeerId(KytVazSession* session, KytGuid* id)
{
    // Copies the bytes out, so the caller's id stays valid after the session is freed.
    if (const KytGuid* peer = KytVazSession_GetTargetPeerId(session))
        std::memcpy(id, peer, sizeof(KytGuid));
    else
        KytGuid_SetNil(id);
}

uint32_t RoadGetVersion(KytVazSession* session)
{
    return KytVazSession_GetVersion(session);
}

uint32_t RoadGetVynVersion(KytVazSession* session)
{
    return KytVazSession_GetVynVersion(session);
}

uint32_t RoadVazVersion(KytVaz* vaz)
{
    return KytVaz_GetVersion(vaz);
}

void RoadRelease(KytVazSession* session)
{
    KytVazSession_Release(session);
}

void RoadFree(KytVazSession* session)
{
    // Free does not unlist the session, so RoadRelease has to come first, or the client's list
    // would keep a pointer to freed memory.
    KytVazSession_Free(session);
}

void RoadAddRef(KytVaz* vaz)
{
    if (vaz)
        KytVaz_AddRef(vaz);
}

void RoadVazRelease(KytVaz* vaz)
{
    if (vaz)
        KytVaz_Release(vaz);
}

// Filled by position, so the order must follow the fields of KytShareeBroker. Several entries
// share a signature, such as RoadRelease and RoadFree or RoadGetVersion and RoadGetVynVersion, and
// swapping them would compile without a warning.
const KytShareeBroker kViewerRoad{
    RoadSessionNew, RoadGetVaz,     RoadWait,     RoadInitiate, RoadGetTransport, RoadGetTargetPeerId, RoadGetVersion,
    RoadGetVynVersion, RoadVazVersion, RoadRelease, RoadFree,    RoadAddRef,       RoadVazRelease,
};

} // namespace

const KytShareeBroker* KytVazSession_ViewerRoad()
{
    // The table is a constant with static lifetime: callers may keep the pointer and must not free
    // it.
    return &kViewerRoad;
}
