/*
 * Accepts connections on its listeners and brings each one to an active sharer. The server thread
 * waits on the stop event, the listeners and the sharers attached from elsewhere. CheckListeners
 * passes each accepted socket to StartWorker, whose thread runs KytServer_Accept and then
 * RunPending until the sharer activates, fails, is evicted or runs out of time. Pending sharers,
 * listeners, workers, the attachment and the callbacks each have their own mutex, and callbacks
 * are called with none of them held. Stop joins the server thread and the workers before it frees
 * the sharers still pending.
 */
#include "session/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "utils/app.h"
#include "core/settings.h"
#include "rtc/acceptor.h"
#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/listener.h"
#include "rtc/makecert.h"
#include "services/system_host_server.h"
#include "session/sharer.h"
#include "session/sharer_internal.h"
#include "utils/file.h"
#include "utils/fileaccess.h"
#include "utils/log.h"
#include "utils/timer.h"

namespace {

constexpr const char* TAG = "KytServer";

// The callback table, in the order of CallbackIndex.
enum CallbackIndex { CB_ACCEPT, CB_RETURN, CB_SHARER_ATTACH, CB_SHARER_DETACH, CB_DETECT_INTERFACES };
// A new row goes before the all-null last one, at the position of its CallbackIndex value.
// KytServer_New copies this table into each server, whose array takes its size from here.
const KytCallback SERVER_CALLBACKS[] = {
    KytCallback_Declare<KytServerSharerFn>("OnAccept"),
    {"OnReturn", nullptr, nullptr}, // declared, never called
    KytCallback_Declare<KytServerSharerFn>("OnSharerAttach"),
    KytCallback_Declare<KytServerSharerFn>("OnSharerDetach"),
    KytCallback_Declare<KytServerDetectInterfacesFn>("OnDetectInterfaces"),
    {nullptr, nullptr, nullptr},
};

std::mutex g_relayLock;
KytServerRelayHookFn g_relayHook = nullptr;
void* g_relayContext = nullptr;

// The relay's intake of an incoming relay connection; it refuses until the relay is there.
int HandRelayConnection(KytAcceptor* acceptor)
{
    // Hook and context are copied as a pair under the lock and the call is made outside it, so a
    // slow hook blocks nobody and may itself call KytServer_SetRelayHook.
    KytServerRelayHookFn hook;
    void* context;
    {
        std::lock_guard guard(g_relayLock);
        hook = g_relayHook;
        context = g_relayContext;
    }
    return hook ? hook(context, acceptor) : -1;
}

// The worker flag decides who steps the sharer: GetEventHandles and CheckClients skip entries that
// have it set, so the server thread and an accept worker do not both drive one sharer.
struct Pending {
    KytSharer* sharer;
    uint64_t since; // tick count when it joined
    bool worker;    // its receive steps run on its accept worker, not on the server thread
};

// One connection on its way through classification and, as a pending sharer, to Active.
struct Worker {
    std::thread thread;
    KytSocket socket = KYT_INVALID_SOCKET; // the worker's own descriptor of the connection, closed as it ends
    // The last thing RunWorker sets. From then on ReapWorkers may join the thread without a long
    // wait.
    std::atomic<bool> done{false};
    std::string source;                  // the peer's address (an IPv6 one by its /64), without the port
    uint64_t since = 0;                  // tick count of the accept
    std::atomic<bool> evicted{false};    // shut down to make room for a newer connection
    std::atomic<bool> authenticated{false}; // past the authentication: no longer counted against the bounds
};

} // namespace

struct KytServer {
    void* extension = nullptr;
    void (*extensionFree)(void*) = nullptr;
    std::mutex callbackLock;
    KytCallback callbacks[std::size(SERVER_CALLBACKS)]{};
    KytApp* app = nullptr;
    // Close stores status before closing, so a thread that finds closing set also reads the status
    // that belongs to it.
    std::atomic<bool> closing{false};
    std::atomic<KytStatus> status{0};
    std::atomic<bool> unattended{false};
    KytCert* cert = nullptr;
    std::thread thread;
    kyt_event stopEvent = nullptr;
    std::atomic<bool> stopping{false};
    KytSettings* settings = nullptr;
    std::mutex pendingLock;
    std::vector<Pending> pending;
    std::mutex listenerLock;
    std::vector<KytListener*> listeners;
    char* certificateFile = nullptr;
    char* privateKeyFile = nullptr;
    std::mutex attachLock;
    // Written in attended mode only; in unattended mode several sharers may be attached, and
    // Detach and GetAttachment refuse to use this field.
    KytSharer* attached = nullptr;
    // Made by the first Start in attended mode and kept across Stop until KytServer_Free.
    KytSystemHostServer* systemHostServer = nullptr;
    std::mutex workerLock;
    // A list and not a vector, because each running thread holds a pointer to its own element,
    // which must not move while others are added or removed.
    std::list<Worker> workers;
    std::atomic<uint32_t> acceptingLimit{0}; // 0 until Start derives it
    std::atomic<uint32_t> sourceLimit{0};
    bool limitsSet = false; // SetAcceptingLimit chose them; guarded by workerLock
    std::atomic<uint64_t> evictions{0};      // connections closed for new ones
    std::atomic<uint64_t> evictionsAtLog{0}; // ... when the last warning told them
    std::atomic<uint64_t> evictionLogged{0}; // tick count of that warning
};

namespace {

// A copy of the entry, taken under the table's lock (the owner may register while the server runs).
KytCallback GetCallback(KytServer* server, CallbackIndex index)
{
    std::lock_guard guard(server->callbackLock);
    return server->callbacks[index];
}

int CallSharer(KytServer* server, CallbackIndex index, KytSharer* sharer)
{
    // Gives 0 when nothing is registered. The entry is a copy, so callbackLock is free during the
    // call and the callback may register others.
    return KytCallback_Call<KytServerSharerFn>(GetCallback(server, index), 0, server, sharer);
}

char* CopyText(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

uint64_t PendingLimitMs(KytServer* server)
{
    // Widened to 64 bits before the multiplication, so a large number of seconds cannot wrap: 90 s
    // gives 90000 ms.
    return static_cast<uint64_t>(KytSettings_GetPendingSessionTimeout(server->settings)) * 1000;
}

uint64_t FirstAuthenticationLimitMs(KytServer* server)
{
    return static_cast<uint64_t>(KytSettings_GetPendingAuthenticationTimeout(server->settings)) * 1000;
}

// Whether the viewer has sent its first authentication message (or got further).
bool AuthenticationBegun(KytSharer* sharer)
{
    // The session states are compared by order. Past AUTHENTICATE the answer is yes, before it no;
    // within it, the authentication object tells whether it has left its initial state.
    const uint32_t state = KytSharer_GetState(sharer);
    if (state > KYT_SHARED_STATE_AUTHENTICATE)
        return true;
    return state == KYT_SHARED_STATE_AUTHENTICATE && KytAuth_GetState(KytSharer_GetAuth(sharer)) != KYT_AUTH_STATE_INITIAL;
}

// Drops the acceptor of a refused connection with its chain, or the bare socket when no chain was built.
void DropAcceptor(KytAcceptor* acceptor, KytSocket socket, KytCert* cert)
{
    // The chain, once built, includes the socket, so just one of the two is released; closing both
    // could hit a descriptor number already in use for something else.
    KytBio* chain = KytAcceptor_GetBio(acceptor);
    if (chain)
        KytBio_ChainFree(chain);
    else if (socket >= 0)
        close(socket);
    KytAcceptor_Clear(acceptor);
    KytAcceptor_Free(acceptor);
    KytCert_Free(cert);
}

int DefaultActivated(void* context, KytSharer* sharer)
{
    auto* server = static_cast<KytServer*>(context);
    // Leaves the pending list before the start, so that once the sharer's own threads run, neither
    // CheckClients nor the stop of the server treats it as pending. RunPending takes its absence
    // from the list as the sign of activation.
    KytServer_DetachClient(server, sharer);
    return KytSharer_Start(sharer);
}

void PrepareSharer(KytServer* server, KytSharer* sharer)
{
    KytSharer_SetCertificateFile(sharer, server->certificateFile);
    KytSharer_SetPrivateKeyFile(sharer, server->privateKeyFile);
    KytSharer_SetUnattendedMode(sharer, server->unattended);
    // Must be registered before the sharer's first step, as DefaultActivated is what takes an
    // activated sharer off the pending list and starts it.
    KytSharer_RegisterCallback(sharer, "Activated", DefaultActivated, server);
}

bool AddPending(KytServer* server, KytSharer* sharer, bool worker)
{
    std::lock_guard guard(server->pendingLock);
    // DetachClient erases a single entry, so a duplicate would stay behind and point to a sharer
    // that has been freed.
    for (const Pending& p : server->pending)
        if (p.sharer == sharer)
            return false;
    server->pending.push_back({sharer, KytTime_Get(), worker});
    return true;
}

bool IsPending(KytServer* server, KytSharer* sharer)
{
    std::lock_guard guard(server->pendingLock);
    return std::any_of(server->pending.begin(), server->pending.end(),
                       [sharer](const Pending& p) { return p.sharer == sharer; });
}

// A pending sharer that failed, ran out of time or is left at the stop: out of the list, detached, freed.
void DropPending(KytServer* server, KytSharer* sharer)
{
    // Off the list first, so that no other thread can pick the sharer up there while it is being
    // taken apart.
    KytServer_DetachClient(server, sharer);
    bool wasAttached = false;
    {
        std::lock_guard guard(server->attachLock);
        wasAttached = server->attached == sharer;
    }
    // Either branch raises "OnSharerDetach" once: KytServer_Detach does it for the interactively
    // attached sharer and also clears the attachment, which would otherwise keep a pointer to the
    // freed object.
    if (wasAttached && !server->unattended) {
        KytServer_Detach(server);
    } else {
        KytSharer_Detach(sharer);
        CallSharer(server, CB_SHARER_DETACH, sharer);
    }
    // While the server is closing, the sharer is closed with the server's status before it goes.
    if (server->closing)
        KytSharer_Close(sharer, server->status);
    KytSharer_Free(sharer);
}

// Runs a pending sharer's receive steps on its worker until it is taken out of the pending list (activated and
// started), fails, overstays the time limit or the server stops.
void RunPending(KytServer* server, Worker* worker, KytSharer* sharer)
{
    // Both limits run from here, after the protocol detection and the handshakes in
    // KytServer_Accept, not from the accept of the socket.
    const uint64_t start = KytTime_Get();
    const uint64_t deadline = start + PendingLimitMs(server);
    const uint64_t authenticationDeadline = start + FirstAuthenticationLimitMs(server);
    bool idle = false;
    for (;;) {
        kyt_event handles[KYT_MAXIMUM_WAIT_OBJECTS];
        handles[0] = server->stopEvent;
        // The stop event holds slot 0 and the sharer's handles follow, so the array is offered
        // with one place less.
        uint32_t count = 1 + KytSharer_GetEventHandles(sharer, handles + 1, KYT_MAXIMUM_WAIT_OBJECTS - 1);
        if (idle && count > 2)
            --count; // the receive buffer's event stays set while a partial header waits for its rest
        const uint32_t woke = kyt_wait_multi(count, handles, false, KYT_SERVER_PASS_WAIT);
        // The stopping flag is tested too, since the wait may have ended for one of the sharer's
        // handles while the stop was being set.
        if (server->stopping || woke == KYT_WAIT_OBJECT_0)
            break;
        if (worker->evicted) {
            KYT_LOG_D(TAG, "an unauthenticated connection from %s dropped for a newer one", worker->source.c_str());
            break;
        }
        // An active sharer is exempt, so a session that became active right at the deadline is not
        // cut off.
        if (KytTime_Get() >= deadline && !KytSharer_IsActive(sharer)) {
            KYT_LOG_W(TAG, "a pending sharer did not become active within %u s; dropped",
                      KytSettings_GetPendingSessionTimeout(server->settings));
            break;
        }
        // A limit apart from the pending one: once the viewer has sent its first authentication
        // message, this test no longer applies and only the pending limit binds it.
        if (KytTime_Get() >= authenticationDeadline && !AuthenticationBegun(sharer)) {
            KYT_LOG_W(TAG, "a pending sharer from %s did not begin to authenticate within %u s; dropped",
                      worker->source.c_str(), KytSettings_GetPendingAuthenticationTimeout(server->settings));
            break;
        }
        const uint32_t before = KytSharer_GetState(sharer);
        const int step = KytSharer_CheckEventHandles(sharer);
        // A successful step after which the sharer is missing from the list means that
        // DefaultActivated ran inside it. The worker must not touch the sharer any more, nor free
        // it.
        if (step > 0 && !IsPending(server, sharer))
            return; // activated: its own threads have it now
        if (step < 0 || KytSharer_GetState(sharer) == KYT_SHARED_STATE_FINAL)
            break;
        // From the ASSOCIATE state on, the connection no longer counts against the accepting
        // bounds and MakeRoomFor can no longer choose it.
        if (!worker->authenticated && KytSharer_GetState(sharer) >= KYT_SHARED_STATE_ASSOCIATE)
            worker->authenticated = true;
        // A wake-up that did not change the state counts as idle. The next wait then leaves out
        // the last handle, and the pause of 1 ms keeps the loop from spinning on an event that
        // stays set.
        idle = KytSharer_GetState(sharer) == before && woke != KYT_WAIT_TIMEOUT;
        if (idle)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    DropPending(server, sharer);
}

void RunWorker(KytServer* server, Worker* worker, KytSocket socket)
{
    KytAcceptor* acceptor = nullptr;
    // KytServer_Accept takes over the socket whatever the result: 1 is a connection for a sharer,
    // 0 one for the relay, and below 0 it has already been closed.
    const int result = KytServer_Accept(server, socket, &acceptor);
    if (result == 0) {
        // Only a result of 1 means that the hook took the acceptor. On any other it is still ours
        // and is dropped here with its chain.
        if (HandRelayConnection(acceptor) != 1) {
            KYT_LOG_D(TAG, "relay connection refused: no relay to take it");
            DropAcceptor(acceptor, KYT_INVALID_SOCKET, nullptr);
        }
    } else if (result > 0) {
        KytSharer* sharer = KytSharer_New(server->settings);
        if (!sharer) {
            // No sharer took the acceptor over, so the certificate loaded for this connection is
            // freed along with it.
            DropAcceptor(acceptor, KYT_INVALID_SOCKET, KytAcceptor_GetCert(acceptor));
        } else {
            PrepareSharer(server, sharer);
            const int accepted = KytSharer_Accept(sharer, acceptor);
            if (accepted < 1) {
                KYT_LOG_E(TAG, "server accept: %d", accepted);
                KytSharer_Free(sharer);
            } else {
                // The owner hears of the sharer before it joins the pending list and before its
                // first step, so what "OnAccept" sets on it is in place by then.
                CallSharer(server, CB_ACCEPT, sharer);
                AddPending(server, sharer, true);
                RunPending(server, worker, sharer);
            }
        }
    } else {
        KYT_LOG_D(TAG, "connection dropped: %d", result);
    }
    {
        // Under the lock because Evict and Stop shut down this same descriptor. Once closed, its
        // number may be given to another file, so the field is made invalid in the same critical
        // section.
        std::lock_guard guard(server->workerLock);
        if (worker->socket >= 0)
            close(worker->socket);
        worker->socket = KYT_INVALID_SOCKET;
    }
    worker->done = true;
}

void ReapWorkers(KytServer* server, bool all)
{
    // Finished elements are spliced out, which keeps their addresses, and joined after the lock is
    // released: a worker needs workerLock to close its descriptor, and joining it under the lock
    // would deadlock. With all set, workers still running are taken and waited for as well.
    std::list<Worker> finished;
    {
        std::lock_guard guard(server->workerLock);
        for (auto it = server->workers.begin(); it != server->workers.end();) {
            if (all || it->done) {
                auto next = std::next(it);
                finished.splice(finished.end(), server->workers, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (Worker& w : finished)
        if (w.thread.joinable())
            w.thread.join();
}

// The bounds from the descriptor limit as it is now (workerLock held).
void DeriveLimits(KytServer* server)
{
    rlimit descriptors{};
    // An unlimited or unreadable descriptor limit is passed on as the largest number, which
    // AcceptingLimitFor clamps to its maximum. One source may hold half of the result, but at
    // least 1.
    const uint64_t soft = getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
                              ? static_cast<uint64_t>(descriptors.rlim_cur)
                              : UINT64_MAX;
    server->acceptingLimit = KytServer_AcceptingLimitFor(soft);
    server->sourceLimit = std::max<uint32_t>(1, server->acceptingLimit / 2);
}

// Whether the worker's connection counts against the bounds: running, not yet authenticated, not already dropped.
bool Unauthenticated(const Worker& w)
{
    return !w.done && !w.evicted && !w.authenticated;
}

// Shuts the connection down: its peeks, handshakes and receive steps fail at once and its worker ends. The
// source and the reason are logged by the caller once workerLock is released.
void Evict(Worker& w, const char* why, std::string& evicted, const char*& reason)
{
    // Set before the shutdown, so that a worker woken by it already finds the flag. It also stops
    // the connection from counting at once, long before its thread has ended.
    w.evicted = true;
    if (w.socket >= 0)
        shutdown(w.socket, SHUT_RDWR);
    evicted = w.source;
    reason = why;
}

// Makes room for one more unauthenticated connection from the source (workerLock held): over the source's bound
// its own oldest goes, over the total bound the oldest of the source that holds most. `evicted` names the source
// of the connection closed for it, empty when none was.
void MakeRoomFor(KytServer* server, const std::string& source, std::string& evicted, const char*& reason)
{
    const uint32_t limit = server->acceptingLimit;
    const uint32_t perSource = server->sourceLimit;
    // One pass over the workers gives each source's count and its oldest connection. With a limit
    // of 10, a bound of 5 per source and sources holding 4, 4 and 2, a newcomer from the third
    // source finds the total full, and the oldest connection goes from whichever of the first two
    // has the older one.
    std::map<std::string, std::pair<uint32_t, Worker*>> bySource; // count and oldest
    uint32_t total = 0;
    for (Worker& w : server->workers) {
        if (!Unauthenticated(w))
            continue;
        ++total;
        auto& entry = bySource[w.source];
        ++entry.first;
        if (!entry.second || w.since < entry.second->since)
            entry.second = &w;
    }
    auto own = bySource.find(source);
    // The source's own bound comes first, so a source that is full pays with its own connection
    // even while the total has room.
    if (own != bySource.end() && own->second.first >= perSource) {
        Evict(*own->second.second, "the bound of one source", evicted, reason);
        return;
    }
    if (total < limit)
        return;
    Worker* victim = nullptr;
    uint32_t most = 0;
    for (auto& [name, entry] : bySource) {
        // More connections win; at equal counts the source with the older connection does. A
        // source with a single slow connection is thus spared while another holds more.
        if (entry.first > most || (entry.first == most && victim && entry.second->since < victim->since)) {
            most = entry.first;
            victim = entry.second;
        }
    }
    if (victim)
        Evict(*victim, "the bound of all connections", evicted, reason);
}

// Logs a connection closed for a new one: each at debug level, and at most one warning a second with the number
// closed since the last one, so that a flood of connections does not flood the log.
void LogEviction(KytServer* server, const std::string& source, const char* reason)
{
    KYT_LOG_D(TAG, "the oldest unauthenticated connection from %s closed for a new one (%s)", source.c_str(), reason);
    // The counter includes this eviction. If 3 had been closed at the last warning and this is the
    // seventh, the next warning tells of 4.
    const uint64_t closed = ++server->evictions;
    const uint64_t now = KytTime_Get();
    uint64_t last = server->evictionLogged;
    // The exchange succeeds for one thread alone, so two evictions in the same moment do not both
    // warn. A last time of 0 means that no warning has been given yet.
    if ((last == 0 || now - last >= 1000) && server->evictionLogged.compare_exchange_strong(last, now)) {
        const uint64_t since = closed - server->evictionsAtLog.exchange(closed);
        KYT_LOG_W(TAG, "%llu unauthenticated connection(s) closed for new ones (the latest from %s: %s)",
                  static_cast<unsigned long long>(since), source.c_str(), reason);
    }
}

// Starts the worker of an accepted connection, making room for it first.
bool StartWorkerLocked(KytServer* server, KytSocket socket, const std::string& source, std::string& evicted,
                       const char*& reason)
{
    // Held until the thread object is stored: a worker that ends at once cannot be reaped before
    // that, because ReapWorkers needs the same lock.
    std::lock_guard guard(server->workerLock);
    // Covers a server whose listeners are polled without Start, which would have set the limits.
    if (server->acceptingLimit == 0)
        DeriveLimits(server);
    // Dropped connections end soon (a sharer's stop may take a second); until they have, their threads count here,
    // with room for a burst of them above the bound.
    const size_t limit = server->acceptingLimit;
    // A limit of 100 allows 200 threads, one of 20 allows 84. The check precedes MakeRoomFor, so a
    // refused connection does not cost another one its place.
    if (server->workers.size() >= limit + std::max<size_t>(limit, 64)) {
        KYT_LOG_W(TAG, "%zu connections are being accepted or closed already; one more refused", server->workers.size());
        return false;
    }
    MakeRoomFor(server, source, evicted, reason);
    // Added before the thread starts, which gets the element's address; source, time and
    // descriptor must be filled in by then, as RunWorker and Evict rely on them.
    Worker& worker = server->workers.emplace_back();
    worker.source = source;
    worker.since = KytTime_Get();
    // A descriptor of its own for the same socket: Stop shuts the connection down through it, and it cannot be
    // reused for anything else while the connection's chain closes the original.
    worker.socket = fcntl(socket, F_DUPFD_CLOEXEC, 0);
    try {
        worker.thread = std::thread(RunWorker, server, &worker, socket);
    } catch (const std::system_error&) {
        // Only the duplicate is closed here. The original socket still belongs to the caller,
        // which closes it on false.
        if (worker.socket >= 0)
            close(worker.socket);
        server->workers.pop_back();
        KYT_LOG_E(TAG, "no thread for an accepted connection");
        return false;
    }
    return true;
}

bool StartWorker(KytServer* server, KytSocket socket, const std::string& source)
{
    // Carries the eviction out of the locked part, so that the logging happens without workerLock.
    // A connection may have been evicted even when the start then fails.
    std::string evicted;
    const char* reason = "";
    const bool started = StartWorkerLocked(server, socket, source, evicted, reason);
    if (!evicted.empty())
        LogEviction(server, evicted, reason);
    return started;
}

// The source a connection counts against: the address without the port; an IPv6 address by its /64 prefix (a host
// there commonly holds the whole prefix), an IPv4-mapped one as the IPv4 address.
std::string SourceOf(const sockaddr_storage& peer)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
        return text;
    }
    // Anything but IPv4 is read as IPv6; CheckListeners drops other families before it comes to
    // this.
    in6_addr address = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        inet_ntop(AF_INET, address.s6_addr + 12, text, sizeof(text));
        return text;
    }
    // Bytes 8 to 15 are the host's half. With them cleared, two addresses that differ just there
    // count as one source.
    std::memset(address.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &address, text, sizeof(text));
    return std::string(text) + "/64";
}

// Errors of a single connection or of a passing shortage, not of the listener itself. The answer
// picks the log level and whether a shortage is looked for; either way the listener is tried again
// on the next pass.
bool IsTransientAcceptError(int error)
{
    switch (error) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

void ServerThread(KytServer* server)
{
    KytSetThreadName("KytServer");
    for (;;) {
        kyt_event handles[KYT_MAXIMUM_WAIT_OBJECTS];
        // The set is rebuilt on each pass, because listeners and pending sharers come and go
        // between them.
        const uint32_t count = KytServer_GetEventHandles(server, handles);
        kyt_wait_multi(count, handles, false, KYT_SERVER_PASS_WAIT);
        if (KytServer_CheckEventHandles(server) <= 0)
            break;
        // Ended workers are joined here once per pass; those left at the end are for Stop.
        ReapWorkers(server, false);
    }
    // Workers wait on the same event, so they end as well whatever made this loop stop.
    kyt_event_set(server->stopEvent);
}

} // namespace

// ---- Relay hook ----

void KytServer_SetRelayHook(KytServerRelayHookFn hook, void* context)
{
    // Both values change under one lock, so HandRelayConnection never pairs a new hook with an old
    // context.
    std::lock_guard guard(g_relayLock);
    g_relayHook = hook;
    g_relayContext = context;
}

// ---- Life cycle ----

KytServer* KytServer_New(KytSettings* settings)
{
    if (!settings)
        return nullptr;
    auto* server = new (std::nothrow) KytServer();
    if (!server)
        return nullptr;
    KytCallback_Init(server->callbacks, SERVER_CALLBACKS);
    // Borrowed: KytServer_Free does not free the settings, so they must outlive the server.
    server->settings = settings;
    server->stopEvent = kyt_event_create(true, false);
    server->app = KytApp_Get();
    if (!server->stopEvent || !server->app) {
        // Undoes whichever of the two was obtained; the reference on the application object is
        // otherwise given back in KytServer_Free.
        if (server->stopEvent)
            kyt_event_close(server->stopEvent);
        if (server->app)
            KytApp_Release();
        delete server;
        return nullptr;
    }
    return server;
}

KytServer* KytPlatform_ServerNew(KytPlatformTable* table, KytSettings* settings)
{
    KytServer* server = KytServer_New(settings);
    if (!server)
        return nullptr;
    // An optional entry of the platform table may add to the new server. Its result is not looked
    // at, so it cannot make the creation fail.
    auto entry = reinterpret_cast<void* (*)(KytServer*)>(KytPlatform_GetEntry(table, "KytServerNew"));
    if (entry)
        entry(server);
    return server;
}

void KytServer_Free(KytServer* server)
{
    if (!server)
        return;
    if (server->extensionFree)
        server->extensionFree(server->extension);
    // The threads must be gone before the stop event, the listeners and the certificate paths are
    // released, as they use all of them.
    KytServer_Stop(server);
    kyt_event_close(server->stopEvent);
    KytServer_CloseListeners(server);
    if (server->systemHostServer)
        KytPlatform_SystemHostServerFree(nullptr, server->systemHostServer);
    std::free(server->certificateFile);
    std::free(server->privateKeyFile);
    KytCert_Free(server->cert);
    KytApp_Release();
    delete server;
}

bool KytServer_RegisterCallback(KytServer* server, const char* name, KytCallbackFunction function, void* context)
{
    if (!server || !name)
        return false;
    std::lock_guard guard(server->callbackLock);
    return KytCallback_Register(server->callbacks, name, function, context);
}

void KytServer_SetExtension(KytServer* server, void* object, void (*free)(void* object))
{
    if (!server)
        return;
    server->extension = object;
    server->extensionFree = free;
}

void KytServer_SetUnattendedMode(KytServer* server, bool unattended)
{
    if (server)
        server->unattended = unattended;
}

bool KytServer_IsUnattendedMode(KytServer* server)
{
    return server && server->unattended;
}

int KytServer_Start(KytServer* server)
{
    // A thread that is still joinable means a server already started. After Stop has joined it,
    // Start may be called again.
    if (!server || server->thread.joinable())
        return -1;
    {
        std::lock_guard guard(server->workerLock);
        // Limits chosen with SetAcceptingLimit are kept; otherwise they follow the descriptor
        // limit as it is at this start.
        if (!server->limitsSet)
            DeriveLimits(server);
        KYT_LOG_D(TAG, "at most %u unauthenticated connections, %u from one source", server->acceptingLimit.load(),
                  server->sourceLimit.load());
    }
    // An earlier Stop left the event set. Unless it is reset before the listeners are made, the
    // wait for the network would end at once and the server thread would leave on its first pass.
    kyt_event_reset(server->stopEvent);
    server->stopping = false;
    // Runs before the server thread exists, because the workers read the two certificate paths
    // without a lock.
    KytServer_TlsInit(server); // a failure is logged there; TLS connections then fail with -1008
    if (!server->unattended) {
        if (!server->systemHostServer) {
            server->systemHostServer = KytPlatform_SystemHostServerNew(nullptr, true);
            if (!server->systemHostServer)
                return -1;
            if (KytPlatform_SystemHostServerListen(nullptr, server->systemHostServer) != 1) {
                KYT_LOG_E(TAG, "Failed to listen on system host channel");
                return -1;
            }
        }
    }
    // The result says that the listeners were tried, not that one is open: a name that does not
    // resolve or a port in use still gives 1.
    const int listeners = KytServer_CreateListeners(server, KYT_SERVER_NETWORK_WAIT);
    if (listeners < 0)
        return -1;
    try {
        server->thread = std::thread(ServerThread, server);
    } catch (const std::system_error&) {
        return -1;
    }
    return listeners;
}

int KytServer_Stop(KytServer* server)
{
    if (!server)
        return -1;
    // The flag is set before the event, so a worker that wakes for whatever reason already sees
    // it.
    server->stopping = true;
    kyt_event_set(server->stopEvent);
    if (server->thread.joinable())
        server->thread.join();
    // Done after the join, when nothing accepts any more, so no new worker can appear behind the
    // steps that follow.
    KytServer_CloseListeners(server);
    // Wake every connection still being accepted: its peeks and handshakes end at once.
    {
        std::lock_guard guard(server->workerLock);
        for (Worker& w : server->workers)
            if (w.socket >= 0)
                shutdown(w.socket, SHUT_RDWR);
    }
    // Waits for the workers with no lock held. Each drops its own pending sharer on the way out,
    // so what is left in the list afterwards has no thread stepping it.
    ReapWorkers(server, true);
    std::vector<Pending> left;
    {
        std::lock_guard guard(server->pendingLock);
        // Swapped out under the lock and freed outside it, as closing a sharer may take time or
        // come back to the server.
        left.swap(server->pending);
    }
    for (const Pending& p : left) {
        if (server->closing)
            KytSharer_Close(p.sharer, server->status);
        KytSharer_Free(p.sharer);
    }
    return 1;
}

void KytServer_Close(KytServer* server, KytStatus status)
{
    if (!server)
        return;
    // Only records the wish and its status. Nothing ends until Stop or a dropped sharer reads
    // them.
    server->status = status;
    server->closing = true;
}

// ---- Certificate ----

bool KytServer_GetMachineName(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    // Zeroed and filled to one byte less than its size, so the name is terminated even if it was
    // cut.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
        return false;
    std::string name = host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    // The resolver's canonical name is preferred when it has one; if the lookup fails, the plain
    // host name stands.
    if (getaddrinfo(host, nullptr, &hints, &list) == 0 && list) {
        if (list->ai_canonname && list->ai_canonname[0])
            name = list->ai_canonname;
        freeaddrinfo(list);
    }
    // A name that does not fit with its terminator is refused, not cut: 255 characters fit into
    // 256 bytes, 256 do not. TlsInit then falls back on the physical machine name.
    if (name.size() + 1 > size)
        return false;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

int KytServer_TlsInit(KytServer* server)
{
    if (!server)
        return -1;
    // A certificate already loaded is kept while its key is valid, so a repeated Start does not
    // touch the files.
    if (server->cert) {
        if (KytCert_ValidKey(server->cert))
            return 1;
        KytCert_Free(server->cert);
        server->cert = nullptr;
    }
    char name[256] = {};
    if (!KytServer_GetMachineName(name, sizeof(name))) {
        size_t n = sizeof(name);
        if (!GetComputerNameExX(KytComputerNamePhysicalNetBIOS, name, &n)) {
            KYT_LOG_W(TAG, "KytServer_TlsInit: could not get default name!");
            return -1;
        }
    }
    const char* data = KytApp_GetDataPath(server->app);
    if (!data)
        return -1;
    const std::string certFile = std::string(data) + "/" + KYT_SERVER_CERT_FILE;
    const std::string keyFile = std::string(data) + "/" + KYT_SERVER_KEY_FILE;
    // Replaced without a lock although Accept reads both paths on worker threads, so this part
    // must not run while connections are being accepted.
    std::free(server->certificateFile);
    std::free(server->privateKeyFile);
    server->certificateFile = CopyText(certFile);
    server->privateKeyFile = CopyText(keyFile);
    if (!server->certificateFile || !server->privateKeyFile)
        return -1;
    // Both files are needed. If one is missing, or the pair does not load or match, a new pair is
    // written over them.
    if (KytFile_Exists(certFile.c_str()) && KytFile_Exists(keyFile.c_str())) {
        KytCert* loaded = KytCert_Load(certFile.c_str(), keyFile.c_str(), nullptr);
        if (loaded && KytCert_ValidKey(loaded)) {
            server->cert = loaded;
            return 1;
        }
        KYT_LOG_W(TAG, "Existing certificate did not match private key!");
        KYT_LOG_W(TAG, "A new self-signed certificate and private key will be generated");
        KytCert_Free(loaded);
    }
    const char* args[] = {"rovedizi", "create",        "-live",  "-self-signed", "-cn",
                          name,       "-organization", "Ombrel", "-years",       "5"};
    // The count must equal the number of entries in args, the machine name among them.
    KytMakeCert* tool = KytMakeCert_New(10, const_cast<char**>(args));
    if (!tool)
        return -1;
    bool ok = KytMakeCert_Process(tool) && KytMakeCert_SetOutputFileName(tool, "DrexKyt") &&
              KytMakeCert_WriteCertificateFile(tool, certFile.c_str()) &&
              KytMakeCert_WritePrivateKeyFile(tool, keyFile.c_str());
    KytMakeCert_Free(tool);
    if (!ok) {
        KYT_LOG_E(TAG, "the server's certificate could not be made");
        return -1;
    }
    // The key is the user's alone, whatever the mode: it identifies this machine to every viewer.
    if (KytFs_RestrictAccess(keyFile.c_str()) != 1) {
        KYT_LOG_E(TAG, "the private key file could not be protected; deleted");
        // With the key gone, the next call finds an incomplete pair and makes both files anew.
        KytFile_Delete(keyFile.c_str());
        return -1;
    }
    if (!server->cert)
        server->cert = KytCert_Load(certFile.c_str(), keyFile.c_str(), nullptr);
    return server->cert ? 1 : -1;
}

KytCert* KytServer_GetCert(KytServer* server)
{
    return server ? server->cert : nullptr;
}

KytSettings* KytServer_GetSettings(KytServer* server)
{
    return server ? server->settings : nullptr;
}

int KytServer_StartBrokeredSharer(KytServer* server, KytSettings* settings, const char* userId, KytTransport* transport)
{
    if (!server || !transport)
        return -1;
    // The caller's settings win over the server's own, so one brokered session can differ from the
    // rest.
    KytSharer* sharer = KytSharer_New(settings ? settings : server->settings);
    if (!sharer)
        return -1;
    KytSharer_SetSessionUserId(sharer, userId);
    KytServer_AcceptClient(server, sharer);
    // The transport is set before the sharer joins the pending list, because the server thread may
    // step it as soon as it is there.
    KytSharer_SetTransport(sharer, transport);
    KytServer_AttachClient(server, sharer);
    return 1;
}

// ---- Listeners ----

int KytServer_OpenListeners(KytServer* server)
{
    return KytServer_CreateListeners(server, KYT_SERVER_NETWORK_WAIT);
}

int KytServer_CreateListeners(KytServer* server, uint32_t waitMs)
{
    if (!server)
        return -1;
    const char* source = KytSettings_GetSourceHostname(server->settings);
    std::vector<std::string> addresses;
    // A configured source host is the only address used. Otherwise the interfaces come from the
    // "OnDetectInterfaces" callback, and with none registered no listener is opened, which still
    // counts as success.
    if (source && source[0]) {
        addresses.emplace_back(source);
    } else {
        const KytCallback detect = GetCallback(server, CB_DETECT_INTERFACES);
        if (!detect.function)
            return 1;
        auto buffer = std::make_unique<char[][KYT_INTERFACE_ADDRESS_SIZE]>(64);
        int count = KytCallback_Call<KytServerDetectInterfacesFn>(detect, -1, server, buffer.get());
        // A negative count asks for the built-in detection, while 0 is taken as an answer: no
        // addresses. The detection is repeated, with a wait of up to 100 ms between tries, until
        // an interface shows up, waitMs has passed or the server stops.
        if (count < 0) {
            const uint64_t start = KytTime_Get();
            while ((count = KytTransport_DetectInterfaces(buffer.get())) <= 0 && KytTime_Get() - start < waitMs) {
                if (kyt_wait_single(server->stopEvent, 100) == KYT_WAIT_OBJECT_0)
                    break;
            }
            const uint64_t waited = KytTime_Get() - start;
            if (waited > 100)
                KYT_LOG_D(TAG, "KytServer_WaitForNetwork: %d ms", static_cast<int>(waited));
            if (count <= 0)
                KYT_LOG_W(TAG, "waiting for network interfaces has timed out");
            // Asked once more after the wait, so that the list used is the latest one.
            count = KytTransport_DetectInterfaces(buffer.get());
            if (count <= 0)
                KYT_LOG_W(TAG, "failed to create TCP listeners");
        }
        // The buffer has 64 rows, so a larger count is cut to that, and each row is terminated by
        // hand before it is read as text.
        for (int i = 0; i < std::min(count, 64); ++i) {
            buffer[i][KYT_INTERFACE_ADDRESS_SIZE - 1] = '\0';
            addresses.emplace_back(buffer[i]);
        }
    }
    for (const std::string& address : addresses)
        KytServer_OpenListener(server, address.c_str());
    return 1;
}

namespace {

// One listener on the resolved address with the port written into it.
KytListener* ListenOn(addrinfo* entry, const char* text, int port, bool tls)
{
    // The port sits in a different structure for each family. It is written anew on each call, so
    // the same entry can be tried first with one port and then with 0.
    if (entry->ai_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_port = htons(static_cast<uint16_t>(port));
    return KytServer_CreateTcpListener(entry, text, port, tls);
}

} // namespace

int KytServer_OpenListener(KytServer* server, const char* address)
{
    if (!server || !address)
        return -1;
    const char* source = KytSettings_GetSourceHostname(server->settings);
    // With a source host configured, no other address may be opened, whoever asks; the comparison
    // ignores case.
    if (source && source[0] && strcasecmp(source, address) != 0)
        return -1;
    const int configured = static_cast<int>(KytSettings_GetSourcePort(server->settings));
    int port = configured;
    // Without a configured port the server takes over that of its first listener, so all its
    // addresses answer on one port. For the very first listener it stays 0 and the system chooses.
    if (port == 0) {
        std::lock_guard guard(server->listenerLock);
        if (!server->listeners.empty())
            port = KytListener_GetPort(server->listeners.front());
    }
    if (port < 0 || port > 65535) {
        KYT_LOG_W(TAG, "getaddrinfo(%s:%d) failure", address, port);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(address, service.c_str(), &hints, &list);
    if (resolved != 0) {
        KYT_LOG_W(TAG, "getaddrinfo(%s:%d) failure", address, port);
        // The resolver's error is returned as a negative number on each platform, whichever sign
        // it uses there.
        return resolved < 0 ? resolved : -resolved;
    }
    const bool tls = KytSettings_GetEncryptionEnabled(server->settings);
    int opened = 0;
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = entry->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
        inet_ntop(entry->ai_family, raw, text, sizeof(text));
        KytListener* listener = ListenOn(entry, text, port, tls);
        // With a port of the system's choice, taken here already by another socket: one of its own.
        if (!listener && configured == 0 && port != 0)
            listener = ListenOn(entry, text, 0, tls);
        if (!listener) {
            KYT_LOG_W(TAG, "Listening on %s:%d/%s failed", text, port, "TCP");
            continue;
        }
        {
            std::lock_guard guard(server->listenerLock);
            server->listeners.push_back(listener);
        }
        ++opened;
        if (port == 0)
            port = KytListener_GetPort(listener); // the other results of the name on the same port
        KYT_LOG_D(TAG, "Listening on %s:%d/%s", text, KytListener_GetPort(listener), "TCP");
    }
    freeaddrinfo(list);
    // One open address is enough for success; 0 means that the name resolved but nothing could be
    // bound.
    return opened > 0 ? 1 : 0;
}

KytListener* KytServer_CreateTcpListener(const struct addrinfo* entry, const char* address, int port, bool tls)
{
    if (!entry || !entry->ai_addr)
        return nullptr;
    KytListener* listener = KytListener_New(tls ? 1 : 0);
    if (!listener)
        return nullptr;
    if (KytListener_Listen(listener, entry->ai_addr, entry->ai_addrlen) != 0) {
        KytListener_Free(listener);
        return nullptr;
    }
    // With port 0 the system chose one: the listener keeps the bound port.
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    // If the bound address cannot be read, the port that was asked for is stored instead.
    if (getsockname(KytListener_GetSocket(listener), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        if (bound.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        else if (bound.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    KytListener_Set(listener, address, port);
    return listener;
}

int KytServer_CloseListener(KytServer* server, const char* address)
{
    if (!server || !address)
        return -1;
    // One address may have several listeners, on different ports, and all of them go. They are
    // collected under the lock and freed after it.
    std::vector<KytListener*> closed;
    {
        std::lock_guard guard(server->listenerLock);
        auto& list = server->listeners;
        for (auto it = list.begin(); it != list.end();) {
            const char* own = KytListener_GetAddress(*it);
            if (own && strcasecmp(own, address) == 0) {
                closed.push_back(*it);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (KytListener* l : closed)
        KytListener_Free(l);
    return 1;
}

int KytServer_CloseListeners(KytServer* server)
{
    if (!server)
        return -1;
    std::vector<KytListener*> closed;
    {
        std::lock_guard guard(server->listenerLock);
        // The swap leaves an empty list, so a second call, such as the one from Free after Stop,
        // finds nothing to do.
        closed.swap(server->listeners);
    }
    for (KytListener* l : closed)
        KytListener_Free(l);
    return 1;
}

int KytServer_GetListenerCount(KytServer* server)
{
    if (!server)
        return 0;
    std::lock_guard guard(server->listenerLock);
    return static_cast<int>(server->listeners.size());
}

int KytServer_GetListenerPort(KytServer* server, int index)
{
    if (!server || index < 0)
        return -1;
    std::lock_guard guard(server->listenerLock);
    if (static_cast<size_t>(index) >= server->listeners.size())
        return -1;
    return KytListener_GetPort(server->listeners[static_cast<size_t>(index)]);
}

bool KytServer_GetListenerAddress(KytServer* server, int index, char* buffer, size_t size)
{
    if (!server || index < 0 || !buffer || size == 0)
        return false;
    std::lock_guard guard(server->listenerLock);
    if (static_cast<size_t>(index) >= server->listeners.size())
        return false;
    const char* address = KytListener_GetAddress(server->listeners[static_cast<size_t>(index)]);
    // Copied out under the lock, as the listener and its text may be gone once it is released.
    // Text that is too long is cut to fit.
    std::snprintf(buffer, size, "%s", address ? address : "");
    return true;
}

// ---- The server thread ----

int KytServer_CheckEventHandles(KytServer* server)
{
    // 0 ends the server thread. Having no listeners does not: CheckListeners gives 0 for that,
    // which becomes 1 here, since brokered sharers still need their steps.
    if (!server || kyt_event_is_set(server->stopEvent))
        return 0;
    KytServer_CheckClients(server);
    const int accepted = KytServer_CheckListeners(server);
    return accepted < 0 ? accepted : 1;
}

uint32_t KytServer_GetEventHandles(KytServer* server, kyt_event* handles)
{
    if (!server || !handles)
        return 0;
    uint32_t n = 0;
    // The array must hold KYT_MAXIMUM_WAIT_OBJECTS handles, the stop event first. Listeners beyond
    // that are left out of the wait but still served, because CheckListeners tries each one on
    // every pass.
    handles[n++] = server->stopEvent;
    {
        std::lock_guard guard(server->listenerLock);
        for (KytListener* l : server->listeners)
            if (n < KYT_MAXIMUM_WAIT_OBJECTS)
                handles[n++] = KytListener_GetEvent(l);
    }
    std::lock_guard guard(server->pendingLock);
    for (const Pending& p : server->pending) {
        if (p.worker || n >= KYT_MAXIMUM_WAIT_OBJECTS)
            continue;
        n += KytSharer_GetEventHandles(p.sharer, handles + n, KYT_MAXIMUM_WAIT_OBJECTS - n);
    }
    return n;
}

int KytServer_CheckListeners(KytServer* server)
{
    if (!server)
        return -1;
    bool exhausted = false;
    {
        // Accepting does not block (the listening sockets are non-blocking), so the list's lock may be held.
        std::lock_guard guard(server->listenerLock);
        if (server->listeners.empty())
            return 0;
        for (KytListener* l : server->listeners) {
            const KytSocket listening = KytListener_GetSocket(l);
            // A quota per listener, so that one busy address cannot keep the others and the
            // pending sharers waiting.
            for (uint32_t i = 0; i < KYT_SERVER_ACCEPTS_PER_PASS; ++i) {
                sockaddr_storage peer{};
                socklen_t length = sizeof(peer);
                const KytSocket socket = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
                if (socket < 0) {
                    const int error = errno;
                    if (error == EAGAIN || error == EWOULDBLOCK) {
                        // Reset only when accept finds nothing waiting. If the quota ends the loop
                        // first, the event is left alone and the next pass goes on with the queue.
                        kyt_event_reset(KytListener_GetEvent(l));
                    } else if (IsTransientAcceptError(error)) {
                        KYT_LOG_W(TAG, "accept failed (%s); going on", std::strerror(error));
                        // Remembered across the listeners, because a shortage of descriptors or
                        // memory concerns the whole process; the pause comes once, after the lock
                        // is released.
                        exhausted =
                            exhausted || error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
                    } else {
                        KYT_LOG_E(TAG, "accept failed (%s)", std::strerror(error));
                    }
                    break;
                }
                if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
                    KYT_LOG_W(TAG, "a connection of address family %d dropped", peer.ss_family);
                    close(socket);
                    continue;
                }
                char text[INET6_ADDRSTRLEN] = {};
                const void* raw = peer.ss_family == AF_INET
                                      ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr)
                                      : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr);
                inet_ntop(peer.ss_family, raw, text, sizeof(text));
                KYT_LOG_D(TAG, "Client connected from %s/%s", text, "TCP");
                // On true the socket belongs to the worker, which closes it through
                // KytServer_Accept or the sharer. On false it is still ours.
                if (!StartWorker(server, socket, SourceOf(peer)))
                    close(socket);
            }
        }
    }
    // Out of descriptors: a short pause, since the listener stays readable and would be tried again at once.
    if (exhausted)
        kyt_wait_single(server->stopEvent, KYT_SERVER_EXHAUSTED_BACKOFF);
    return 1;
}

int KytServer_Accept(KytServer* server, KytSocket socket, KytAcceptor** out)
{
    if (!server || !out) {
        // The socket is consumed on this path too, so a caller never has to close it after a
        // failure.
        if (socket >= 0)
            close(socket);
        return KYT_SERVER_ACCEPT_NO_ACCEPTOR;
    }
    *out = nullptr;
    KytAcceptor* acceptor = KytAcceptor_New(0);
    if (!acceptor) {
        close(socket);
        return KYT_SERVER_ACCEPT_NO_ACCEPTOR;
    }
    KytAcceptor_SetSocket(acceptor, socket);
    KytCert* cert = nullptr;
    // Captures cert by reference, so a failure after the certificate was loaded frees it, while an
    // earlier one passes null.
    auto fail = [&](int code) {
        DropAcceptor(acceptor, socket, cert);
        return code;
    };
    if (!KytAcceptor_TcpInit(acceptor))
        return fail(KYT_SERVER_ACCEPT_NO_TCP);
    if (!KytAcceptor_Detect(acceptor, 0))
        return fail(KYT_SERVER_ACCEPT_NO_DETECT);
    int hint = KytAcceptor_GetHint(acceptor);
    KYT_LOG_D(TAG, "ProtoHint1: %s", KytProtoHint_GetName(hint));
    // Relay connections leave before any TLS or encryption check, with no certificate attached;
    // RunWorker gives them to the relay hook.
    if (hint == KYT_PROTO_HINT_VYN) {
        *out = acceptor;
        return 0;
    }
    if (hint == KYT_PROTO_HINT_TLS) {
        // Loaded from the files for each connection and not shared with server->cert, so that
        // every acceptor can free its own.
        if (server->certificateFile && server->privateKeyFile)
            cert = KytCert_Load(server->certificateFile, server->privateKeyFile, nullptr);
        if (!cert)
            return fail(KYT_SERVER_ACCEPT_NO_CERT);
        KytAcceptor_SetCert(acceptor, cert);
        if (!KytAcceptor_TlsInit(acceptor))
            return fail(KYT_SERVER_ACCEPT_NO_TLS);
        // The stop event goes along so that a stop of the server can end a handshake in progress.
        if (KytAcceptor_TlsAccept(acceptor, 0, server->stopEvent) != 1)
            return fail(KYT_SERVER_ACCEPT_TLS_HANDSHAKE);
        // The viewer's user decides on the certificate before its first bytes come: the wait is a person's.
        if (!KytAcceptor_Detect(acceptor, static_cast<uint32_t>(FirstAuthenticationLimitMs(server))))
            return fail(KYT_SERVER_ACCEPT_NO_INNER_DETECT);
        // The inner hint replaces the outer one, so a WebSocket inside TLS is found by the same
        // test below as a plain one.
        hint = KytAcceptor_GetHint(acceptor);
        KYT_LOG_D(TAG, "ProtoHint2: %s", KytProtoHint_GetName(hint));
    } else if (KytSettings_GetEncryptionEnabled(server->settings)) {
        if (hint == KYT_PROTO_HINT_KYT)
            return fail(KYT_SERVER_ACCEPT_PLAIN_KYT);
        if (hint == KYT_PROTO_HINT_HTTP)
            return fail(KYT_SERVER_ACCEPT_PLAIN_HTTP);
        return fail(KYT_SERVER_ACCEPT_PLAIN_OTHER);
    }
    if (hint == KYT_PROTO_HINT_HTTP) {
        if (!KytAcceptor_WsInit(acceptor))
            return fail(KYT_SERVER_ACCEPT_NO_WEBSOCKET);
        if (KytAcceptor_WsAccept(acceptor) < 1)
            return fail(KYT_SERVER_ACCEPT_WEBSOCKET_HANDSHAKE);
    }
    *out = acceptor;
    return 1;
}

// Pending sharers without a worker of their own (those attached from elsewhere) step here, one step a pass.
int KytServer_CheckClients(KytServer* server)
{
    if (!server)
        return -1;
    const uint64_t limit = PendingLimitMs(server);
    for (size_t i = 0;; ++i) {
        Pending entry{};
        {
            // The entry is copied and the lock released before the step: an activation inside it
            // calls DetachClient, which takes the same mutex and would deadlock.
            std::lock_guard guard(server->pendingLock);
            if (i >= server->pending.size())
                break;
            entry = server->pending[i];
        }
        if (entry.worker)
            continue;
        const bool overdue = KytTime_Get() - entry.since >= limit && !KytSharer_IsActive(entry.sharer);
        if (overdue)
            KYT_LOG_W(TAG, "a pending sharer did not become active in time; dropped");
        if (overdue || KytSharer_CheckEventHandles(entry.sharer) < 0) {
            // The failed step may already have taken the sharer off the list. In that case it is
            // no longer this function's to free.
            if (IsPending(server, entry.sharer))
                DropPending(server, entry.sharer);
            // The drop has shifted the entries behind this index, so the pass ends here and the
            // rest get their step on the next one.
            break;
        }
    }
    return 1;
}

int KytServer_AcceptClient(KytServer* server, KytSharer* sharer)
{
    if (!server || !sharer)
        return -1;
    PrepareSharer(server, sharer);
    CallSharer(server, CB_ACCEPT, sharer);
    return 1;
}

int KytServer_AttachClient(KytServer* server, KytSharer* sharer)
{
    if (!server || !sharer)
        return -1;
    // Marked as having no worker, which puts the sharer under the server thread's care. -1 means
    // that it was already pending.
    return AddPending(server, sharer, false) ? 1 : -1;
}

int KytServer_DetachClient(KytServer* server, KytSharer* sharer)
{
    if (!server || !sharer)
        return -1;
    std::lock_guard guard(server->pendingLock);
    // Only the entry goes; the sharer stays alive and belongs to the caller or, once activated, to
    // its own threads.
    auto it = std::find_if(server->pending.begin(), server->pending.end(),
                           [sharer](const Pending& p) { return p.sharer == sharer; });
    if (it == server->pending.end())
        return -1;
    server->pending.erase(it);
    return 1;
}

int KytServer_GetClientCount(KytServer* server)
{
    if (!server)
        return 0;
    std::lock_guard guard(server->pendingLock);
    return static_cast<int>(server->pending.size());
}

uint32_t KytServer_AcceptingLimitFor(uint64_t descriptorLimit)
{
    // The descriptor limit is shared out by the number that one connection may need, then held
    // between the minimum and the maximum. A tiny limit thus still allows the minimum.
    const uint64_t derived = descriptorLimit / KYT_SERVER_DESCRIPTORS_PER_CONNECTION;
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(derived, KYT_SERVER_ACCEPTING_MIN, KYT_SERVER_ACCEPTING_MAX));
}

uint32_t KytServer_GetAcceptingLimit(KytServer* server)
{
    return server ? server->acceptingLimit.load() : 0;
}

uint32_t KytServer_GetSourceLimit(KytServer* server)
{
    return server ? server->sourceLimit.load() : 0;
}

void KytServer_SetAcceptingLimit(KytServer* server, uint32_t limit, uint32_t perSource)
{
    if (!server)
        return;
    std::lock_guard guard(server->workerLock);
    // A limit of 0 returns to the derived values and lets the next Start derive them again; any
    // other one survives it.
    server->limitsSet = limit > 0;
    if (limit == 0) {
        DeriveLimits(server);
        return;
    }
    limit = std::min(limit, KYT_SERVER_ACCEPTING_MAX);
    server->acceptingLimit = limit;
    // A limit of 10 without a bound per source gives 5, and a bound of 20 is cut to 10. For a
    // limit of 1 the half would be 0, hence the floor of 1.
    server->sourceLimit = perSource > 0 ? std::min(perSource, limit) : std::max<uint32_t>(1, limit / 2);
}

int KytServer_GetAcceptingCount(KytServer* server)
{
    if (!server)
        return 0;
    std::lock_guard guard(server->workerLock);
    // Counts running workers, including authenticated and evicted ones, so it may exceed the
    // accepting limit.
    return static_cast<int>(
        std::count_if(server->workers.begin(), server->workers.end(), [](const Worker& w) { return !w.done; }));
}

// ---- Interactive attachment ----

int KytServer_Attach(KytServer* server, KytSharer* sharer)
{
    if (!server)
        return 0;
    // In attended mode one sharer is attached at a time: a new one first detaches the current one,
    // and null just detaches. Unattended mode keeps no record and goes straight to the callback.
    if (!server->unattended) {
        KytSharer* current = nullptr;
        {
            std::lock_guard guard(server->attachLock);
            current = server->attached;
        }
        if (!sharer) {
            if (current)
                KytServer_Detach(server);
            return 0;
        }
        // Called with attachLock released, as KytServer_Detach takes it itself.
        if (current)
            KytServer_Detach(server);
        std::lock_guard guard(server->attachLock);
        server->attached = sharer;
    }
    return CallSharer(server, CB_SHARER_ATTACH, sharer);
}

void KytServer_Detach(KytServer* server)
{
    if (!server)
        return;
    if (server->unattended) {
        KYT_LOG_E(TAG, "Invalid state: KytServer_Detach called in unattended mode. Use KytServer_DetachSpecific "
                       "instead");
        return;
    }
    KytSharer* current = nullptr;
    {
        std::lock_guard guard(server->attachLock);
        current = server->attached;
        // Cleared in the same critical section that reads it, so two calls at once cannot both
        // report the same sharer as detached.
        server->attached = nullptr;
    }
    if (current)
        CallSharer(server, CB_SHARER_DETACH, current);
}

int KytServer_DetachSpecific(KytServer* server, KytSharer* sharer)
{
    if (!server || !sharer)
        return 0;
    KytSharer_Detach(sharer);
    return CallSharer(server, CB_SHARER_DETACH, sharer);
}

KytSharer* KytServer_GetAttachment(KytServer* server)
{
    if (!server)
        return nullptr;
    if (server->unattended) {
        KYT_LOG_E(TAG, "Invalid state: KytServer_GetAttachment called in unattended mode");
        return nullptr;
    }
    std::lock_guard guard(server->attachLock);
    return server->attached;
}

// ---- Brokered sessions ----

int KytServer_GatherHosts(KytServer* server, const char* id, char** json)
{
    if (!server || !id || !json)
        return -1;
    nlohmann::json doc;
    doc["id"] = id;
    doc["candidates"] = nlohmann::json::array();
    {
        std::lock_guard guard(server->listenerLock);
        for (KytListener* l : server->listeners) {
            const char* lid = KytListener_GetId(l);
            const char* address = KytListener_GetAddress(l);
            const int port = KytListener_GetPort(l);
            // A listener without an id, address or port cannot be reached by the other side, so it
            // is no candidate.
            if (!lid || !address || port == 0)
                continue;
            doc["candidates"].push_back(
                {{"id", lid}, {"url", "tcp://" + std::string(address) + ":" + std::to_string(port)}});
        }
    }
    *json = CopyText(doc.dump());
    // The text comes from malloc and passes to the caller, who releases it with free().
    return *json ? 1 : -1;
}

bool KytServer_IsConnectionLoopback(KytServer* server, const char* host, int port)
{
    if (!server || !host)
        return false;
    std::lock_guard guard(server->listenerLock);
    for (KytListener* l : server->listeners) {
        const char* address = KytListener_GetAddress(l);
        // An exact comparison of text and port. The listeners hold numeric addresses, so a host
        // name or another spelling of the same address does not match.
        if (address && std::strcmp(address, host) == 0 && KytListener_GetPort(l) == port)
            return true;
    }
    return false;
}
