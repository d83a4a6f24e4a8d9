/*
 * Resolves host names by racing the system resolver, an mDNS question and an LLMNR question, each
 * on its own thread, and taking the first success. A query checks for IPv4 literals and reserved
 * names, builds one request per chosen method, starts the threads and waits on their events, then
 * moves the address lists to the caller. Threads that cannot be stopped in time are parked in the
 * process-wide resolver and freed by a later query or by the last release. A reference to that
 * resolver must be held during name queries; the lists are freed with KytFreeAddrInfo, not
 * freeaddrinfo.
 */
#include "rtc/resolver.h"

#include "rtc/crypto.h"
#include "rtc/dns.h"
#include "utils/log.h"
#include "utils/queue.h"
#include "utils/timer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr const char* TAG = "KytNameResolver";
constexpr const char* MDNS_GROUP = "224.0.0.251";
constexpr uint16_t MDNS_PORT = 5353;
constexpr const char* LLMNR_GROUP = "224.0.0.252";
constexpr uint16_t LLMNR_PORT = 5355;
constexpr const char* MDNS_SUFFIX = ".local";
constexpr uint32_t DNS_WAIT_SLICE = 500; // how often a DNS thread looks at its stop events
// Keeps the wait loop of a query going; it must differ from every KYT_RESOLVE_ result.
constexpr int NO_RESULT = -100;

// Called with the constants above only; KytNameResolver_SetTarget parses a caller's text itself
// because it has to notice a text that does not parse.
sockaddr_in MakeTarget(const char* address, uint16_t port)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, address, &target.sin_addr);
    return target;
}

const char* MethodName(uint32_t method)
{
    switch (method) {
    case KYT_RESOLVE_GETADDRINFO:
        return "GetAddrInfo";
    case KYT_RESOLVE_MDNS:
        return "mDNS";
    case KYT_RESOLVE_LLMNR:
        return "LLMNR";
    default:
        return "Unknown";
    }
}

// One method's attempt at one query.
struct Request {
    uint32_t method = 0;
    bool waitAtEnd = false; // the query waits for the thread when it ends
    bool hasHost = false;
    bool hasService = false;
    bool hasHints = false;
    std::string host;
    std::string service;
    addrinfo hints{};
    sockaddr_in target{}; // where a DNS query goes
    // Stays -1 until the thread has a result; 0 is success, other values come from getaddrinfo.
    std::atomic<int> error{-1};
    // False when the thread could not be created; `finished` is then never set and must not be
    // waited for.
    bool started = false;
    // Used by the querying thread alone: it has seen `finished` set, or the thread never started.
    // Only then may it read `list`.
    bool ended = false;
    std::thread thread;
    kyt_event finished = nullptr; // set by the thread as its last act
    kyt_event cancel = nullptr;
    // Belongs to the query, which closes it before returning, so only threads joined by then may
    // use it.
    kyt_event done = nullptr;
    addrinfo* list = nullptr; // written by the thread until `finished` is set
};

// Blocks until the thread has exited, since the thread may still write `list` and set `finished`;
// both are released only after the join. The cancel and done events are not the request's to
// close.
void FreeRequest(Request* request)
{
    if (!request)
        return;
    if (request->thread.joinable())
        request->thread.join();
    KytFreeAddrInfo(request->list);
    if (request->finished)
        kyt_event_close(request->finished);
    delete request;
}

void FreeRequestHook(void* item)
{
    FreeRequest(static_cast<Request*>(item));
}

// A request that never started counts as ended, because waiting for its event would last forever.
bool HasEnded(Request* request)
{
    return !request->started || kyt_event_is_set(request->finished);
}

size_t Align16(size_t n)
{
    return (n + 15) & ~static_cast<size_t>(15);
}

// One allocation: the entry, then the address and the canonical name at 16-byte aligned offsets.
addrinfo* NewEntry(int flags, int family, int socktype, int protocol, const sockaddr* address, socklen_t addressLength,
                   const char* canonicalName)
{
    // With a 48-byte addrinfo, a 16-byte sockaddr_in lies at 48 and the name at 64; a 28-byte
    // sockaddr_in6 ends at 76, which moves the name to 80.
    const size_t addressAt = Align16(sizeof(addrinfo));
    const size_t nameAt = Align16(addressAt + addressLength);
    const size_t nameLength = canonicalName ? std::strlen(canonicalName) + 1 : 0;
    // The zeroed block leaves ai_next, and the address and name pointers when there is nothing to
    // copy, NULL. A single free() releases the entry with all it points to.
    auto* block = static_cast<uint8_t*>(std::calloc(1, nameAt + nameLength));
    if (!block)
        return nullptr;
    auto* entry = reinterpret_cast<addrinfo*>(block);
    entry->ai_flags = flags;
    entry->ai_family = family;
    entry->ai_socktype = socktype;
    entry->ai_protocol = protocol;
    entry->ai_addrlen = addressLength;
    if (address && addressLength > 0) {
        entry->ai_addr = reinterpret_cast<sockaddr*>(block + addressAt);
        std::memcpy(entry->ai_addr, address, addressLength);
    }
    if (canonicalName) {
        entry->ai_canonname = reinterpret_cast<char*>(block + nameAt);
        std::memcpy(entry->ai_canonname, canonicalName, nameLength);
    }
    return entry;
}

// Walks the links rather than the entries, so an empty list needs no special case.
void AppendList(addrinfo** list, addrinfo* tail)
{
    while (*list)
        list = &(*list)->ai_next;
    *list = tail;
}

// Copies the system's list into our own entries; NULL when memory runs out.
addrinfo* CopySystemList(const addrinfo* system)
{
    addrinfo* head = nullptr;
    addrinfo** link = &head;
    for (const addrinfo* p = system; p; p = p->ai_next) {
        addrinfo* entry = NewEntry(p->ai_flags, p->ai_family, p->ai_socktype, p->ai_protocol, p->ai_addr, p->ai_addrlen,
                                   p->ai_canonname);
        // Each entry was linked with a NULL ai_next, so the part built so far is a valid list and
        // can be freed as one.
        if (!entry) {
            KytFreeAddrInfo(head);
            return nullptr;
        }
        *link = entry;
        link = &entry->ai_next;
    }
    return head;
}

// getaddrinfo into our own entries; the getaddrinfo error, EAI_MEMORY when the copy fails.
int SystemResolve(const char* host, const char* service, const addrinfo* hints, addrinfo** list)
{
    addrinfo* system = nullptr;
    int error = getaddrinfo(host, service, hints, &system);
    if (error != 0)
        return error;
    addrinfo* copy = CopySystemList(system);
    freeaddrinfo(system);
    if (!copy)
        return EAI_MEMORY;
    AppendList(list, copy);
    return 0;
}

// getaddrinfo cannot be interrupted, so this thread may outlive its query. It therefore touches
// only what the request itself owns, never the cancel or done event.
void GetAddrInfoThread(Request* request)
{
    addrinfo* list = nullptr;
    const int error = SystemResolve(request->hasHost ? request->host.c_str() : nullptr,
                                    request->hasService ? request->service.c_str() : nullptr,
                                    request->hasHints ? &request->hints : nullptr, &list);
    request->list = list;
    request->error = error;
    // Set after the list and the error are stored: the querying thread reads both once it sees
    // this event.
    kyt_event_set(request->finished);
}

// The port of the service text: decimal 0 to 65535, 0 without service; -1 for other text.
int ServicePort(const Request* request)
{
    if (!request->hasService || request->service.empty())
        return 0;
    int port = 0;
    for (char c : request->service) {
        if (c < '0' || c > '9')
            return -1;
        port = port * 10 + (c - '0');
        // Checking after each digit keeps the value at 655359 or less, so it cannot overflow.
        // "65536" passes as 6553 and is refused at its last digit.
        if (port > 0xFFFF)
            return -1;
    }
    return port;
}

// Ignores case: "Printer.LOCAL" matches, while "local" without the dot is too short.
bool EndsWithLocal(const std::string& host)
{
    const size_t n = std::strlen(MDNS_SUFFIX);
    return host.size() >= n && strcasecmp(host.c_str() + host.size() - n, MDNS_SUFFIX) == 0;
}

// The address entries of a reply to our query; NULL when it is not one or holds no IPv4 answer.
addrinfo* EntriesOfReply(const Request* request, const uint8_t* bytes, size_t length, uint16_t id, int port)
{
    KytDnsMessage reply;
    // Anything but a response with our id and at least one answer gives NULL, which makes
    // RunDnsQuery go on waiting instead of failing.
    if (!KytDns_Decode(bytes, length, &reply) || reply.header.id != id ||
        !(reply.header.flags & KYT_DNS_FLAG_RESPONSE) || reply.header.answerCount == 0)
        return nullptr;
    // Without hints the entries are made for a TCP stream.
    const int socktype = request->hasHints ? request->hints.ai_socktype : SOCK_STREAM;
    const int protocol = request->hasHints ? request->hints.ai_protocol : IPPROTO_TCP;
    addrinfo* head = nullptr;
    addrinfo** link = &head;
    for (uint16_t i = 0; i < reply.header.answerCount; i++) {
        const KytDnsRecord& answer = reply.answers[i];
        // Other records in the reply are passed over, so a reply with answers can still give an
        // empty list.
        if (!KytDns_IsIPv4Answer(&answer, request->method == KYT_RESOLVE_MDNS))
            continue;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        // The four bytes are copied as they are, already in network order; only the port needs
        // converting.
        std::memcpy(&address.sin_addr, answer.data.ipv4, 4);
        addrinfo* entry = NewEntry(0, AF_INET, socktype, protocol, reinterpret_cast<const sockaddr*>(&address),
                                   sizeof(address), nullptr);
        if (!entry) {
            KytFreeAddrInfo(head);
            return nullptr;
        }
        *link = entry;
        link = &entry->ai_next;
    }
    return head;
}

// Sends the query and waits for its answer until the done or cancel event.
void RunDnsQuery(Request* request)
{
    // Each early return leaves `error` at -1, so this method merely counts as failed and the query
    // goes on with the others.
    if (!request->hasHost || request->host.empty())
        return;
    // Every answer is IPv4: a request for IPv6 only takes no part.
    if (request->hasHints && request->hints.ai_family != AF_UNSPEC && request->hints.ai_family != AF_INET)
        return;
    // A service given by name, such as "http", is refused here; only the system resolver can look
    // it up.
    const int port = ServicePort(request);
    if (port < 0)
        return;

    // For mDNS "printer" is asked as "printer.local" and "printer.local" stays as it is; LLMNR
    // sends the host unchanged.
    std::string name = request->host;
    if (request->method == KYT_RESOLVE_MDNS && !EndsWithLocal(name))
        name += MDNS_SUFFIX;
    // The bound is strict because the copy into the question below includes the NUL.
    if (name.size() >= KYT_DNS_MAX_DATA_NAME)
        return;

    // The random id ties a reply to this question. Without random bytes no query is sent, rather
    // than one with a fixed id.
    uint16_t id = 0;
    if (mbedtls_f_rng(nullptr, reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 0)
        return;
    KytDnsMessage query{};
    query.header.id = id;
    query.header.questionCount = 1;
    std::memcpy(query.questions[0].name, name.c_str(), name.size() + 1);
    query.questions[0].type = KYT_DNS_TYPE_A;
    query.questions[0].klass = KYT_DNS_CLASS_IN;
    uint8_t buffer[KYT_DNS_MAX_MESSAGE];
    const int queryLength = KytDns_Encode(&query, buffer, sizeof(buffer));
    if (queryLength < 0)
        return;

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    bool ready = true;
    // KytNameResolver_SetTarget may have set a unicast address, which has no group to join.
    if (IN_MULTICAST(ntohl(request->target.sin_addr.s_addr))) {
        ip_mreq membership{};
        membership.imr_multiaddr = request->target.sin_addr;
        membership.imr_interface.s_addr = htonl(INADDR_ANY);
        ready = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
    }
    if (ready)
        ready = sendto(fd, buffer, static_cast<size_t>(queryLength), 0,
                       reinterpret_cast<const sockaddr*>(&request->target), sizeof(request->target)) == queryLength;
    // Not created when joining or sending failed, so the one NULL check below covers those
    // failures too.
    kyt_event readable = ready ? kyt_event_create(true, false) : nullptr;
    if (!readable || !kyt_event_select(readable, fd, KYT_FD_READ)) {
        if (readable)
            kyt_event_close(readable);
        close(fd);
        return;
    }

    // The stop events come first so that a flood of datagrams cannot hide them.
    kyt_event handles[3] = {request->done, readable, nullptr};
    uint32_t count = 2;
    if (request->cancel)
        handles[count++] = request->cancel;
    for (;;) {
        // A time-out here only starts the next slice. The query's deadline is kept by
        // KytAddrInfoQuery_Begin, which sets `done` when it passes.
        const uint32_t status = kyt_wait_multi(count, handles, false, DNS_WAIT_SLICE);
        if (status == KYT_WAIT_TIMEOUT)
            continue;
        if (status == KYT_WAIT_FAILED) {
            KYT_LOG_W(TAG, "failed to wait on socket or event");
            break;
        }
        // Index 0 is `done`, 1 the socket and 2 the optional cancel event, so any index but 1
        // means stop.
        if (status != KYT_WAIT_OBJECT_0 + 1)
            break; // done or cancelled
        // Must not block: a socket reported readable may have nothing to read after all, and a
        // thread stuck here would miss `done` while the query waits for it without limit.
        const ssize_t received = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            break;
        }
        addrinfo* entries = EntriesOfReply(request, buffer, static_cast<size_t>(received), id, port);
        if (entries) {
            AppendList(&request->list, entries);
            request->error = 0;
            break;
        }
    }
    // Undone before the closes, so that the event does not stay tied to a descriptor number the
    // system may hand out again.
    kyt_event_select(readable, -1, 0);
    kyt_event_close(readable);
    close(fd);
}

// The mDNS or LLMNR request's thread: one A question to the method's group, answers taken until one matches,
// the query is cancelled or done; the finished event is set at the end.
void KytDns_RequestThread(Request* request)
{
    // Kept apart from the event so that every early return in the query still leads to `finished`;
    // a missed one would hang KytAddrInfoQuery_Begin.
    RunDnsQuery(request);
    kyt_event_set(request->finished);
}

} // namespace

struct KytNameResolver {
    std::recursive_mutex lock;     // one query at a time in the process
    KytQueue* leftovers = nullptr; // requests whose threads still ran when their query returned
    // Guarded by g_resolverReferences, not by `lock`.
    int32_t references = 0;
    // Both targets are changed and copied into requests under `lock`, so a running query keeps the
    // target it began with.
    sockaddr_in mdnsTarget = MakeTarget(MDNS_GROUP, MDNS_PORT);
    sockaddr_in llmnrTarget = MakeTarget(LLMNR_GROUP, LLMNR_PORT);
};

namespace {

// Set and cleared under the mutex below, but queries and KytNameResolver_SetTarget read it without
// that mutex: their callers must hold a reference for the whole call.
KytNameResolver* g_resolver = nullptr;
std::mutex g_resolverReferences;

// Lives on the stack of KytGetAddrInfoEx. `requests` holds at most one entry per method, packed
// from the front, so a method that could not be set up leaves no gap.
struct KytAddrInfoQuery {
    uint32_t timeout = 0;
    kyt_event cancel = nullptr;
    kyt_event done = nullptr;
    KytTimer timer;
    Request* requests[3] = {};
    size_t requestCount = 0;
};

// Call with the resolver's lock held. The count is taken once because running requests go back to
// the end of the queue: of A, B and C with only B running, A and C are freed, B is queued again
// and the loop stops after three.
void PurgeLeftovers(KytNameResolver* resolver)
{
    const int32_t count = KytQueue_Count(resolver->leftovers);
    for (int32_t i = 0; i < count; i++) {
        auto* request = static_cast<Request*>(KytQueue_Dequeue(resolver->leftovers));
        if (!request)
            break;
        if (HasEnded(request))
            FreeRequest(request);
        else if (!KytQueue_Enqueue(resolver->leftovers, request)) {
            // With no place to park the request, waiting is the only way left to free it without
            // pulling it from under its thread.
            kyt_wait_single(request->finished, KYT_INFINITE);
            FreeRequest(request);
        }
    }
}

// Copies all the thread needs, since the caller's strings and hints may be gone while it still
// runs. NULL when memory or the event cannot be had; the query then does without this method.
Request* NewRequest(KytNameResolver* resolver, uint32_t method, const char* host, const char* service,
                    const addrinfo* hints)
{
    try {
        auto* request = new Request();
        request->method = method;
        // The multicast threads use the query's `done` event and stop soon after it is set, so
        // they are waited for. A getaddrinfo call can take much longer than the time-out and is
        // left behind instead.
        request->waitAtEnd = method != KYT_RESOLVE_GETADDRINFO;
        request->hasHost = host != nullptr;
        // `hasHost` keeps a NULL host apart from an empty one, as getaddrinfo treats them
        // differently; `hasService` does the same.
        request->host = host ? host : "";
        request->hasService = service != nullptr;
        request->service = service ? service : "";
        if (hints) {
            request->hasHints = true;
            // Only the four selecting fields are copied, so no pointer of the caller's hints is
            // kept.
            request->hints.ai_flags = hints->ai_flags;
            request->hints.ai_family = hints->ai_family;
            request->hints.ai_socktype = hints->ai_socktype;
            request->hints.ai_protocol = hints->ai_protocol;
        }
        request->target = method == KYT_RESOLVE_MDNS ? resolver->mdnsTarget : resolver->llmnrTarget;
        request->finished = kyt_event_create(true, false);
        if (!request->finished) {
            delete request;
            return nullptr;
        }
        return request;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Starts every request's thread and waits for the first answer, the cancel event or the query's time-out:
// 1 answered, 0 cancelled, -2 timed out, -1 when every request failed. The multicast threads are joined.
int KytAddrInfoQuery_Begin(KytAddrInfoQuery* query)
{
    KytTimer_Create(&query->timer, static_cast<int32_t>(query->timeout), 0);
    KytTimer_Start(&query->timer, 0);
    for (size_t i = 0; i < query->requestCount; i++) {
        Request* request = query->requests[i];
        request->error = -1;
        request->ended = false;
        request->cancel = query->cancel;
        request->done = query->done;
        try {
            if (request->method == KYT_RESOLVE_GETADDRINFO)
                request->thread = std::thread(GetAddrInfoThread, request);
            else
                request->thread = std::thread(KytDns_RequestThread, request);
            request->started = true;
        } catch (const std::exception&) {
            KYT_LOG_W(TAG, "failed to create request thread for %d", static_cast<int>(request->method));
            // Leaves its event, which nobody will set, out of the wait below.
            request->ended = true;
        }
    }

    int result = NO_RESULT;
    while (result == NO_RESULT) {
        kyt_event handles[4];
        uint32_t count = 0;
        if (query->cancel)
            handles[count++] = query->cancel;
        const uint32_t firstThread = count;
        for (size_t i = 0; i < query->requestCount; i++) {
            if (!query->requests[i]->ended)
                handles[count++] = query->requests[i]->finished;
        }
        // No thread is left to wait for: all have failed, or there was no request to begin with.
        if (count == firstThread) {
            result = KYT_RESOLVE_FAILED;
            break;
        }
        // Asked anew in each round, so a method that fails early does not extend the deadline. A
        // negative rest is clamped because the cast would turn it into a very long wait.
        const int32_t remaining = KytTimer_GetTimeout(&query->timer, 0);
        const uint32_t status =
            kyt_wait_multi(count, handles, false, remaining < 0 ? 0 : static_cast<uint32_t>(remaining));
        if (status == KYT_WAIT_TIMEOUT) {
            result = KYT_RESOLVE_TIMEOUT;
        } else if (status == KYT_WAIT_FAILED || status >= KYT_WAIT_OBJECT_0 + count) {
            result = KYT_RESOLVE_FAILED;
        } else if (query->cancel && status == KYT_WAIT_OBJECT_0) {
            result = KYT_RESOLVE_CANCELLED;
        } else {
            // Looks at every request, as several may have finished at once. A failure only marks
            // its request ended: when one of three fails, the next round waits for the other two.
            for (size_t i = 0; i < query->requestCount; i++) {
                Request* request = query->requests[i];
                if (!request->ended && kyt_event_is_set(request->finished)) {
                    request->ended = true;
                    if (request->error == 0)
                        result = KYT_RESOLVE_OK;
                }
            }
        }
    }

    // Set whatever the result, and before the waits below, which would otherwise not end while a
    // multicast thread is still hoping for an answer.
    kyt_event_set(query->done);
    for (size_t i = 0; i < query->requestCount; i++) {
        Request* request = query->requests[i];
        if (request->started && request->waitAtEnd) {
            kyt_wait_single(request->finished, KYT_INFINITE);
            // The wait has shown that the thread is through, so an answer it found just after the
            // winner is still added to the result.
            request->ended = true;
        }
    }
    KytTimer_Delete(&query->timer);
    return result;
}

void LogResolved(const Request* request, const addrinfo* first)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (first && first->ai_addr && first->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(first->ai_addr)->sin_addr, text, sizeof(text));
    else if (first && first->ai_addr && first->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(first->ai_addr)->sin6_addr, text, sizeof(text));
    KYT_LOG_D(TAG, "%s resolved %s for %s", MethodName(request->method), text, request->host.c_str());
}

} // namespace

namespace {

// Trailing dots and case do not count: "Foo.Invalid." and plain "invalid" match, "myinvalid" does
// not, because the longer form needs the dot before the word.
bool IsReservedInvalid(const char* host)
{
    std::string name = host;
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    constexpr const char SUFFIX[] = ".invalid";
    const size_t n = sizeof(SUFFIX) - 1;
    return strcasecmp(name.c_str(), SUFFIX + 1) == 0 ||
           (name.size() > n && strcasecmp(name.c_str() + name.size() - n, SUFFIX) == 0);
}

} // namespace

// Queries run one at a time, as the resolver's lock is held from the purge to the clean-up. The
// timer starts only once the lock is held, so waiting for another query comes on top of
// `timeoutMs`. On any result but KYT_RESOLVE_OK, `*result` is NULL.
int KytGetAddrInfoEx(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result,
                     uint32_t timeoutMs, kyt_event cancel, uint32_t methods)
{
    if (!result)
        return KYT_RESOLVE_FAILED;
    *result = nullptr;

    // An IPv4 literal needs no lookup of the host, so it is converted on the calling thread; the
    // resolver, the time-out, the cancel event and `methods` play no part.
    if (host && KytTransport_IsAddress(host)) {
        addrinfo* list = nullptr;
        if (SystemResolve(host, service, hints, &list) != 0)
            return KYT_RESOLVE_FAILED;
        *result = list;
        return KYT_RESOLVE_OK;
    }

    // Names under the reserved top-level domain "invalid" never resolve (RFC 6761): no query is sent.
    if (host && IsReservedInvalid(host)) {
        KYT_LOG_D(TAG, "%s is under the reserved domain \"invalid\"", host);
        return KYT_RESOLVE_FAILED;
    }

    KytNameResolver* resolver = g_resolver;
    if (!resolver)
        return KYT_RESOLVE_FAILED;

    KytAddrInfoQuery query;
    // 0 asks for the default; longer times are cut to the maximum.
    query.timeout = timeoutMs == 0 ? KYT_RESOLVE_DEFAULT_TIMEOUT : std::min(timeoutMs, KYT_RESOLVE_MAX_TIMEOUT);
    query.cancel = cancel;
    query.done = kyt_event_create(true, false);
    if (!query.done)
        return KYT_RESOLVE_FAILED;

    int status = KYT_RESOLVE_FAILED;
    {
        std::lock_guard<std::recursive_mutex> guard(resolver->lock);
        PurgeLeftovers(resolver);
        // This order is also the order of the combined result: the system's addresses come before
        // those of mDNS and LLMNR.
        for (uint32_t method : {KYT_RESOLVE_GETADDRINFO, KYT_RESOLVE_MDNS, KYT_RESOLVE_LLMNR}) {
            if (!(methods & method))
                continue;
            if (Request* request = NewRequest(resolver, method, host, service, hints))
                query.requests[query.requestCount++] = request;
        }
        status = KytAddrInfoQuery_Begin(&query);

        for (size_t i = 0; i < query.requestCount; i++) {
            Request* request = query.requests[i];
            // A request still running may be writing its list: only ended ones are read.
            if (status != KYT_RESOLVE_OK || !request->ended || request->error != 0 || !request->list)
                continue;
            LogResolved(request, request->list);
            AppendList(result, request->list);
            // The entries now belong to the caller; without this FreeRequest would free them as
            // well.
            request->list = nullptr;
        }
        for (size_t i = 0; i < query.requestCount; i++) {
            Request* request = query.requests[i];
            // An ended request is freed at once, a running one is parked for PurgeLeftovers. If
            // parking fails, its end is awaited first.
            if (HasEnded(request) || !KytQueue_Enqueue(resolver->leftovers, request)) {
                if (!HasEnded(request))
                    kyt_wait_single(request->finished, KYT_INFINITE);
                FreeRequest(request);
            }
        }
    }
    // No thread uses the event any more: the multicast threads have been waited for and the
    // getaddrinfo thread never looks at it.
    kyt_event_close(query.done);
    return status;
}

// Asks the system resolver alone, but with the time-out and cancel that getaddrinfo itself lacks.
int KytGetAddrInfo(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result,
                   uint32_t timeoutMs, kyt_event cancel)
{
    return KytGetAddrInfoEx(host, service, hints, result, timeoutMs, cancel, KYT_RESOLVE_GETADDRINFO);
}

int KytGetAddrInfoDns(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result,
                      uint32_t timeoutMs, kyt_event cancel)
{
    return KytGetAddrInfoEx(host, service, hints, result, timeoutMs, cancel, KYT_RESOLVE_ALL);
}

// One free() per entry is enough because NewEntry puts address and name in the same block. A list
// straight from getaddrinfo must not come here. NULL is an empty list.
void KytFreeAddrInfo(struct addrinfo* list)
{
    while (list) {
        addrinfo* next = list->ai_next;
        std::free(list);
        list = next;
    }
}

int KytTransport_GetAddrInfo(const char* host, int port, struct addrinfo** result, bool datagram, uint32_t timeoutMs,
                             kyt_event cancel)
{
    char service[16];
    // Decimal text is the form ServicePort accepts, so the multicast methods can take part; an int
    // needs at most 11 characters and the NUL.
    std::snprintf(service, sizeof(service), "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    if (datagram) {
        // Matters only with a NULL host, where it gives the wildcard address to bind to.
        hints.ai_flags = AI_PASSIVE;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
    } else {
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
    }
    return KytGetAddrInfoDns(host, service, &hints, result, timeoutMs, cancel);
}

// Mode 0 takes the first entry of either family, 1 prefers IPv4, 2 prefers IPv6, 3 and 4 accept
// only IPv4 or only IPv6. The fallback of 1 and 2 is the last entry of the other family: with just
// v6a and v6b, mode 1 gives v6b. The result points into `list` and is not freed on its own. NULL
// with errno untouched means no match.
struct addrinfo* KytTransport_FindAddrInfo(struct addrinfo* list, int mode)
{
    if (mode < 0 || mode > 4) {
        errno = EINVAL;
        return nullptr;
    }
    addrinfo* firstV4 = nullptr;
    addrinfo* lastV4 = nullptr;
    addrinfo* firstV6 = nullptr;
    addrinfo* lastV6 = nullptr;
    addrinfo* first = nullptr;
    for (addrinfo* p = list; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            firstV4 = firstV4 ? firstV4 : p;
            lastV4 = p;
        } else if (p->ai_family == AF_INET6) {
            firstV6 = firstV6 ? firstV6 : p;
            lastV6 = p;
        } else {
            continue;
        }
        first = first ? first : p;
    }
    switch (mode) {
    case 0:
        return first;
    case 1:
        return firstV4 ? firstV4 : lastV6;
    case 2:
        return firstV6 ? firstV6 : lastV4;
    case 3:
        return firstV4;
    default:
        return firstV6;
    }
}

// The first reference creates the resolver. On failure NULL is returned and no reference is
// counted, so there is nothing to release.
KytNameResolver* KytNameResolver_Get()
{
    std::lock_guard<std::mutex> guard(g_resolverReferences);
    if (!g_resolver) {
        auto* resolver = new (std::nothrow) KytNameResolver();
        if (!resolver)
            return nullptr;
        resolver->leftovers = KytQueue_New(true, 0, 0);
        if (!resolver->leftovers) {
            delete resolver;
            return nullptr;
        }
        // Lets the queue free a request it still holds in the proper way, with its thread joined.
        KytQueue_Object(resolver->leftovers)->fnObjectFree = &FreeRequestHook;
        g_resolver = resolver;
    }
    g_resolver->references++;
    return g_resolver;
}

// A call without a reference does nothing. The last one waits for every parked thread, so it can
// take as long as the system resolver does, and KytNameResolver_Get is held up meanwhile.
void KytNameResolver_Release()
{
    std::lock_guard<std::mutex> guard(g_resolverReferences);
    KytNameResolver* resolver = g_resolver;
    if (!resolver || resolver->references <= 0)
        return;
    if (--resolver->references > 0)
        return;
    while (auto* request = static_cast<Request*>(KytQueue_Dequeue(resolver->leftovers))) {
        kyt_wait_single(request->finished, KYT_INFINITE);
        FreeRequest(request);
    }
    KytQueue_Free(resolver->leftovers);
    g_resolver = nullptr;
    delete resolver;
}

// Redirects the multicast questions from the next query on; a running query holds the lock and is
// waited for. A NULL address restores the standard group and ignores `port`; a text that does not
// parse leaves the old target in place.
bool KytNameResolver_SetTarget(uint32_t method, const char* address, uint16_t port)
{
    KytNameResolver* resolver = g_resolver;
    if (!resolver || (method != KYT_RESOLVE_MDNS && method != KYT_RESOLVE_LLMNR))
        return false;
    const bool mdns = method == KYT_RESOLVE_MDNS;
    sockaddr_in target{};
    if (!address) {
        target = mdns ? MakeTarget(MDNS_GROUP, MDNS_PORT) : MakeTarget(LLMNR_GROUP, LLMNR_PORT);
    } else {
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        if (inet_pton(AF_INET, address, &target.sin_addr) != 1)
            return false;
    }
    std::lock_guard<std::recursive_mutex> guard(resolver->lock);
    (mdns ? resolver->mdnsTarget : resolver->llmnrTarget) = target;
    return true;
}

// Accepts dotted IPv4 with four fields only, so an IPv6 literal gives false.
bool KytTransport_IsAddress(const char* text)
{
    if (!text)
        return false;
    const size_t length = std::strlen(text);
    if (length < 7 || length > 15)
        return false;
    const char* p = text;
    for (int field = 0; field < 4; field++) {
        if (field > 0 && *p++ != '.')
            return false;
        unsigned value = 0;
        int digits = 0;
        // Stops after three digits; a fourth, as in "1234.1.1.1", then fails the test for the dot.
        while (*p >= '0' && *p <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            digits++;
        }
        if (digits == 0 || value > 255)
            return false;
    }
    return *p == 0;
}

int KytTransport_IsPrivateAddress(int family, const char* text)
{
    if (!text)
        return 1;
    if (family == AF_INET) {
        if (std::strcmp(text, "127.0.0.1") == 0 || std::strcmp(text, "0.0.0.0") == 0 ||
            std::strncmp(text, "169.254.", 8) == 0)
            return 1;
        return -1;
    }
    if (family == AF_INET6) {
        // The short and the written-out forms are both listed because the text is not normalised
        // first.
        for (const char* local : {"::", "::1", "0:0:0:0:0:0:0:0", "0:0:0:0:0:0:0:1"}) {
            if (std::strcmp(text, local) == 0)
                return 1;
        }
        return -1;
    }
    return -1;
}
