/*
 * Finds the system's proxy in the environment and opens TCP connections through it. KytProxy_Get
 * creates one shared, counted KytProxy, whose settings are detected once and then only read.
 * KytProxy_ConnectLayer asks whether the host is to use the proxy, lets KytProxy_Connect run the
 * SOCKS or HTTP CONNECT handshake over the caller's TCP layer, and connects directly if that
 * fails. The handshake steps share a KytProxyConnection with a single deadline. Their results
 * follow one scheme: 1 is success, 0 a time-out or cancel, and a negative value a failure.
 */
#include "rtc/proxy.h"

#include "rtc/deadline.h"
#include "rtc/resolver.h"
#include "rtc/tcp.h"
#include "utils/http.h"
#include "utils/log.h"
#include "utils/memory.h"
#include "utils/url.h"

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* TAG = "KytProxy";

// Size of the peek buffer and also the most that KytProxy_CheckHttpReply examines; a head that
// does not end within it is refused.
constexpr size_t HTTP_REPLY_MAX = 4096;
constexpr size_t HTTP_REPLY_MIN = 16;
// Longest pause between two peeks while the rest of an HTTP head is awaited.
constexpr uint32_t HEAD_POLL_MS = 20;
constexpr size_t SOCKS4_REPLY_SIZE = 8;
constexpr size_t SOCKS5_GREETING_REPLY_SIZE = 2;
constexpr size_t SOCKS5_REPLY_SIZE = 10;
constexpr size_t SOCKS5_NAME_MAX = 255;
constexpr uint8_t SOCKS4_GRANTED = 90;

// Indexed by the KYT_PROXY_ kinds, so the order must match their values. KytProxy_GetProxy also
// uses these names as scheme names for the lookup.
const char* const KIND_NAMES[] = {"NONE", "HTTP", "HTTPS", "SOCKS", "SOCKS4", "SOCKS4A", "SOCKS5", "SOCKS5H"};

// The system's proxy settings: the proxy variables of the environment, read once.
struct SystemConfig {
    std::string socks;
    std::string https;
    std::string http;
    std::string noProxy;
};

// The lower-case name wins. An empty value counts as unset, and a NULL upper name allows no second
// try.
std::string ReadVariable(const char* lower, const char* upper)
{
    const char* value = std::getenv(lower);
    if ((!value || !*value) && upper)
        value = std::getenv(upper);
    return value ? value : "";
}

// NULL when no proxy variable is set: the system has no proxy configuration.
SystemConfig* SystemConfig_Get()
{
    SystemConfig config;
    config.socks = ReadVariable("all_proxy", "ALL_PROXY");
    // The socks_proxy variable is a fallback for an unset or empty all_proxy.
    if (config.socks.empty())
        config.socks = ReadVariable("socks_proxy", "SOCKS_PROXY");
    config.https = ReadVariable("https_proxy", "HTTPS_PROXY");
    config.http = ReadVariable("http_proxy", nullptr); // HTTP_PROXY can be set by a CGI request header
    config.noProxy = ReadVariable("no_proxy", "NO_PROXY");
    // A no_proxy list alone does not count as a proxy configuration.
    if (config.socks.empty() && config.https.empty() && config.http.empty())
        return nullptr;
    return new (std::nothrow) SystemConfig(std::move(config));
}

bool HasScheme(const std::string& value)
{
    return value.find("://") != std::string::npos;
}

// The URL stored for a scheme name; a value without "scheme://" gets the name in front. Empty when none.
std::string SystemConfig_GetUrl(const SystemConfig* config, const char* name)
{
    if (!config || !name)
        return "";
    const std::string* value = nullptr;
    // Compares just the first five letters, so SOCKS, SOCKS4, SOCKS4A, SOCKS5 and SOCKS5H share
    // the one stored value.
    if (strncasecmp(name, "socks", 5) == 0)
        value = &config->socks;
    else if (strcasecmp(name, "https") == 0)
        value = &config->https;
    else if (strcasecmp(name, "http") == 0)
        value = &config->http;
    if (!value || value->empty())
        return "";
    // A stored URL keeps its own scheme, even when that differs from the name asked for.
    if (HasScheme(*value))
        return *value;
    std::string scheme(name);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme + "://" + *value;
}

// The lead byte tells how many continuation bytes must follow. The closing NUL is no continuation
// byte, so a sequence cut short fails there and the scan does not run past the end.
bool IsValidUtf8(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int extra = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        // Refuses stray continuation bytes and the leads C0 and C1, which could only encode ASCII
        // in two bytes.
        if (extra < 0 || (extra == 1 && *p < 0xC2))
            return false;
        ++p;
        for (int i = 0; i < extra; ++i, ++p)
            if ((*p & 0xC0) != 0x80)
                return false;
    }
    return true;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The bypass rule of no_proxy: a comma- or blank-separated list of names; "*" bypasses every host, a name matches
// the host itself and every host below it (a leading dot is ignored), an entry's ":port" is ignored.
bool SystemConfig_UsesProxy(const SystemConfig* config, const char* host)
{
    // A host that cannot be compared with the list goes through the proxy.
    if (!host || !*host || !IsValidUtf8(host))
        return true;
    std::string target = Lower(host);
    // An IPv6 literal loses its brackets, "[::1]" becoming "::1", to match entries that are
    // stripped in the same way.
    if (target.size() > 2 && target.front() == '[' && target.back() == ']')
        target = target.substr(1, target.size() - 2);
    std::string list = config ? config->noProxy : "";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(", \t", start);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = Lower(list.substr(start, end - start));
        // Moves past the separator. After the last entry start is size + 1, which ends the loop;
        // an empty list takes one round with an empty entry.
        start = end + 1;
        if (entry.empty())
            continue;
        if (entry == "*")
            return false;
        // An entry such as "[::1]:8080" is reduced to "::1".
        if (entry.front() == '[') {
            size_t close = entry.find(']');
            entry = close == std::string::npos ? entry : entry.substr(1, close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            // One colon separates a port, while several mean a bare IPv6 address, which must stay
            // whole.
            entry = entry.substr(0, entry.find(':'));
        }
        if (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        if (entry.empty())
            continue;
        if (target == entry)
            return false;
        // The dot before the suffix keeps the match on whole labels. For the entry "corp.test",
        // the target "a.corp.test" has a dot at 11 - 9 - 1 = 1 and matches; "mycorp.test" has a
        // 'y' there and does not.
        if (target.size() > entry.size() && target.compare(target.size() - entry.size(), entry.size(), entry) == 0 &&
            target[target.size() - entry.size() - 1] == '.')
            return false;
    }
    return true;
}

void SystemConfig_Release(SystemConfig* config)
{
    delete config;
}

} // namespace

// The shared proxy record. KytProxy_Detect fills it before it is published in g_proxy and nothing
// writes to it later, so holders of a reference read it without the lock. The system settings
// belong to it and are released with it.
struct KytProxy {
    SystemConfig* system = nullptr;
    bool enabled = false;
    std::string url;
    int kind = KYT_PROXY_NONE;
    std::string host;
    int port = 0;
};

namespace {

std::mutex g_proxyLock; // guards the creation and the last release, never held across a wait
KytProxy* g_proxy = nullptr;
int32_t g_proxyRefs = 0;

// Takes the first of the socks, https and http settings that is present and fits the buffer. That
// choice is final: if it does not parse, the proxy stays disabled and the remaining settings are
// not tried.
void KytProxy_Detect(KytProxy* proxy)
{
    static const char* const NAMES[] = {"socks", "https", "http"};
    char url[KYT_PROXY_URL_SIZE] = {};
    bool found = false;
    for (const char* name : NAMES) {
        std::string value = SystemConfig_GetUrl(proxy->system, name);
        if (!value.empty() && value.size() < sizeof(url)) {
            std::memcpy(url, value.c_str(), value.size() + 1);
            found = true;
            break;
        }
    }
    if (!found)
        return;
    char masked[KYT_PROXY_URL_SIZE];
    // The URL may carry a user and password, which must not reach the log.
    KytProxy_MaskUrl(url, masked, sizeof(masked));
    KYT_LOG_D(TAG, "proxyUrl: %s", masked);
    char* host = nullptr;
    proxy->enabled = KytProxy_Parse(url, &proxy->kind, &host, &proxy->port) == 1;
    if (proxy->enabled) {
        proxy->host = host;
        proxy->url = url;
    } else {
        proxy->kind = KYT_PROXY_NONE;
        proxy->port = 0;
    }
    // KytProxy_Parse hands out the host as a heap copy; after a failure it is still NULL, which
    // free accepts.
    std::free(host);
}

// State of one connection attempt, living on the stack of KytProxy_Connect. It borrows the proxy,
// the layer and the cancel event and frees none of them.
struct KytProxyConnection {
    KytProxy* proxy;
    std::string host;
    int port;
    KytBio* tcp;
    uint32_t timeoutMs;
    kyt_event cancel;
    KytDeadline deadline; // bounds the whole handshake
};

KytSocket SocketOf(KytBio* tcp)
{
    KytSocket socket = KYT_INVALID_SOCKET;
    KytBio_Call(tcp, KYT_BIO_CTRL_GET_SOCKET, &socket, 0);
    return socket;
}

// Waits for the layer's handles (mask 5) or the cancel event: 1 readable, 0 time-out or cancel, -1 failure.
int WaitReadable(KytProxyConnection* c)
{
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    KytBio_Event(c->tcp, &reactor, KYT_BIO_EVENT_DEFAULT);
    // The layer's handles are added first, so the count at this point is the index that the cancel
    // event will get.
    uint32_t cancelIndex = reactor.count;
    if (c->cancel && !KytBioReactor_AddEvent(&reactor, c->cancel))
        return -1;
    // Without a handle to watch, the wait could not report any data.
    if (reactor.count == 0)
        return -1;
    uint32_t rc = KytBioReactor_Wait(&reactor, c->deadline.Left());
    if (rc == KYT_WAIT_TIMEOUT)
        return 0;
    if (rc == KYT_WAIT_FAILED)
        return -1;
    if (c->cancel && rc == cancelIndex)
        return 0;
    return 1;
}

// One reply of up to `size` bytes: the count read, 0 on time-out or cancel, -1 on failure or close.
int RecvReply(KytProxyConnection* c, uint8_t* buffer, size_t size)
{
    for (;;) {
        int ready = WaitReadable(c);
        if (ready < 1)
            return ready;
        int n = KytBio_Read(c->tcp, buffer, static_cast<uint32_t>(size), c->timeoutMs);
        if (n != 0)
            return n;
        // A wake-up without bytes (the auxiliary event): wait again within the time-out.
        if (c->deadline.Left() == 0)
            return 0;
    }
}

// A block must go out whole: a partial write is a failure, not something to continue.
int WriteBlock(KytProxyConnection* c, const void* data, size_t size)
{
    return KytBio_Write(c->tcp, data, static_cast<uint32_t>(size), 0) == static_cast<int>(size) ? 1 : -1;
}

// Asks for a reply of exactly size bytes from one RecvReply call. Time-out, cancel and failure
// pass through unchanged, and a shorter reply is a failure.
int ExpectReply(KytProxyConnection* c, uint8_t* reply, size_t size)
{
    int n = RecvReply(c, reply, size);
    if (n < 1)
        return n;
    if (static_cast<size_t>(n) < size) {
        KYT_LOG_W(TAG, "short proxy reply: %d of %zu bytes", n, size);
        return -1;
    }
    return 1;
}

int KytProxyConnection_RecvConnect4Rsp(KytProxyConnection* c)
{
    uint8_t reply[SOCKS4_REPLY_SIZE];
    int rc = ExpectReply(c, reply, sizeof(reply));
    return rc < 1 ? rc : KytProxy_CheckSocks4Reply(reply, sizeof(reply));
}

int KytProxyConnection_RecvHandshakeRsp(KytProxyConnection* c)
{
    uint8_t reply[SOCKS5_GREETING_REPLY_SIZE];
    int rc = ExpectReply(c, reply, sizeof(reply));
    return rc < 1 ? rc : KytProxy_CheckSocks5Greeting(reply, sizeof(reply));
}

int KytProxyConnection_RecvConnect5Rsp(KytProxyConnection* c)
{
    uint8_t reply[SOCKS5_REPLY_SIZE];
    int rc = ExpectReply(c, reply, sizeof(reply));
    return rc < 1 ? rc : KytProxy_CheckSocks5Reply(reply, sizeof(reply));
}

// The reply is peeked, and only its head consumed: bytes that came with it stay in the socket for the tunnel.
int KytProxyConnection_RecvHttpConnectRsp(KytProxyConnection* c)
{
    std::vector<char> reply(HTTP_REPLY_MAX);
    KytSocket socket = SocketOf(c->tcp);
    int n = 0;
    for (;;) {
        int ready = WaitReadable(c);
        if (ready < 1)
            return ready;
        // MSG_PEEK leaves the bytes in the socket, and MSG_DONTWAIT keeps a wake-up without data
        // from blocking here.
        n = KytSocket_Recv(socket, reply.data(), static_cast<int>(reply.size()), MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            KYT_LOG_W(TAG, "HTTP_PROXY_RSP: the proxy closed the connection");
            return -1;
        }
        if (n > 0)
            break;
        // A wake-up without data leads back to the wait as long as time is left; any other error
        // ends the handshake.
        if (KytSocket_WSAGetLastError() != KytSocket_WSAError(EWOULDBLOCK) || c->deadline.Left() == 0)
            return -1;
    }
    // A head that came in several segments: the peek is repeated until its empty line is there, the reply fills
    // the buffer, the proxy closes or the time runs out.
    while (n >= static_cast<int>(HTTP_REPLY_MIN) && static_cast<size_t>(n) < reply.size() &&
           KytMemory_FindMarker(reply.data(), static_cast<uint32_t>(n), "\r\n\r\n", 4) < 0) {
        if (c->deadline.Left() == 0 || (c->cancel && kyt_event_is_set(c->cancel)))
            return 0;
        // The peeked bytes keep the socket readable, so waiting for readability would return at
        // once and spin. Only a hang-up is watched for, and the time-out serves as the pause
        // between peeks.
        pollfd p{socket, POLLRDHUP, 0};
        if (poll(&p, 1, static_cast<int>(std::min<uint32_t>(c->deadline.Left(), HEAD_POLL_MS))) < 0 ||
            (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            break;
        int more = KytSocket_Recv(socket, reply.data(), static_cast<int>(reply.size()), MSG_PEEK | MSG_DONTWAIT);
        // No new bytes, or an error such as "would block"; the loop's own checks decide whether to
        // go on.
        if (more <= n)
            continue;
        n = more;
    }
    size_t head = 0;
    // Also reached when the loop stopped without a complete head, which is refused here because
    // its end marker is missing.
    int rc = KytProxy_CheckHttpReply(reply.data(), static_cast<size_t>(n), &head);
    if (rc < 1)
        return rc;
    size_t taken = 0;
    // Reads exactly the head. With 100 bytes peeked and a head of 39, the other 61 remain for the
    // tunnel. The buffer suffices, as the accepted head lies within what was peeked into it.
    while (taken < head) {
        int got = KytBio_Read(c->tcp, reply.data(), static_cast<uint32_t>(head - taken), c->timeoutMs);
        if (got < 0)
            return -1;
        taken += static_cast<size_t>(got);
    }
    return rc;
}

// The target's IPv4 address (network order) for SOCKS4 and SOCKS5: 1, or the resolver's result / -1.
int TargetAddress(KytProxyConnection* c, uint32_t* address)
{
    // A literal address needs no lookup.
    if (KytAddr_Parse(c->host.c_str(), address))
        return 1;
    addrinfo* list = nullptr;
    int rc = KytTransport_GetAddrInfo(c->host.c_str(), c->port, &list, false, c->deadline.Left(), c->cancel);
    if (rc < 1)
        return rc;
    addrinfo* entry = KytTransport_FindAddrInfo(list, 3);
    if (!entry) {
        KytFreeAddrInfo(list);
        return -1;
    }
    *address = reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    KytFreeAddrInfo(list);
    return 1;
}

// High byte first, as the SOCKS protocols want it: 8080 is 0x1F90 and goes out as 1F 90.
void PutPort(std::vector<uint8_t>& out, int port)
{
    out.push_back(static_cast<uint8_t>((port >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(port & 0xFF));
}

// The value is already in network order, so its bytes are copied as they lie in memory.
void PutAddress(std::vector<uint8_t>& out, uint32_t networkOrder)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&networkOrder);
    out.insert(out.end(), bytes, bytes + 4);
}

// Sends the SOCKS4 CONNECT request and reads its reply. With remoteName (SOCKS4A) the proxy
// resolves the host; without it the name is resolved here to an IPv4 address first.
int Socks4Handshake(KytProxyConnection* c, bool remoteName)
{
    // Sized up front: the largest request is the version, command, port, marker address, name and its end.
    std::vector<uint8_t> request;
    request.reserve(9 + c->host.size());
    // Protocol version 4, followed by command 1, CONNECT.
    request.push_back(0x04);
    request.push_back(0x01);
    PutPort(request, c->port);
    if (remoteName) {
        request.insert(request.end(), {0, 0, 0, 1, 0});
        request.insert(request.end(), c->host.begin(), c->host.end());
        request.push_back(0);
    } else {
        uint32_t address = 0;
        int rc = TargetAddress(c, &address);
        if (rc < 1)
            return rc;
        PutAddress(request, address);
        // Ends the empty user id, the last field of a plain SOCKS4 request.
        request.push_back(0);
    }
    int rc = WriteBlock(c, request.data(), request.size());
    return rc < 1 ? rc : KytProxyConnection_RecvConnect4Rsp(c);
}

// Runs the two rounds of SOCKS5: the greeting that settles the authentication method, then the
// CONNECT request. With remoteName the host name is sent for the proxy to resolve; otherwise it is
// resolved here to an IPv4 address.
int Socks5Handshake(KytProxyConnection* c, bool remoteName)
{
    // The request gives the name's length in a single byte; a longer name would be truncated by
    // the cast below.
    if (remoteName && c->host.size() > SOCKS5_NAME_MAX)
        return -1;
    // Version 5 offering one method, 0, which is no authentication.
    static const uint8_t GREETING[] = {0x05, 0x01, 0x00};
    int rc = WriteBlock(c, GREETING, sizeof(GREETING));
    if (rc < 1 || (rc = KytProxyConnection_RecvHandshakeRsp(c)) < 1)
        return rc;
    // Sized up front: the largest request is the header, name type, length, name and port.
    std::vector<uint8_t> request;
    request.reserve(7 + c->host.size());
    // Version 5, command CONNECT and the reserved zero byte.
    request.insert(request.end(), {0x05, 0x01, 0x00});
    if (remoteName) {
        // Address type 3, a host name preceded by its length.
        request.push_back(0x03);
        request.push_back(static_cast<uint8_t>(c->host.size()));
        request.insert(request.end(), c->host.begin(), c->host.end());
    } else {
        uint32_t address = 0;
        if ((rc = TargetAddress(c, &address)) < 1)
            return rc;
        // Address type 1, four bytes of IPv4.
        request.push_back(0x01);
        PutAddress(request, address);
    }
    PutPort(request, c->port);
    rc = WriteBlock(c, request.data(), request.size());
    return rc < 1 ? rc : KytProxyConnection_RecvConnect5Rsp(c);
}

// SOCKS requests go out unfragmented; fragmentation is allowed again afterwards, whatever the outcome.
template <typename Handshake> int WithDontFrag(KytProxyConnection* c, Handshake handshake)
{
    // The handshake is passed in as a callable, so that both SOCKS versions share the step before
    // and the step after it, and its result is returned unchanged.
    KytSocket socket = SocketOf(c->tcp);
    KytSocket_SetDontFrag(socket, true);
    int rc = handshake();
    KytSocket_SetDontFrag(SocketOf(c->tcp), false);
    return rc;
}

// Asks for a tunnel to the target. For the host "box" and port 443 the request line is "CONNECT
// box:443 HTTP/1.1"; the empty line at the end completes the request.
int HttpConnect(KytProxyConnection* c)
{
    std::string request = "CONNECT " + c->host + ":" + std::to_string(c->port) + " HTTP/1.1\r\n";
    request += "Host: " + c->host + ":" + std::to_string(c->port) + "\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    int rc = WriteBlock(c, request.data(), request.size());
    return rc < 1 ? rc : KytProxyConnection_RecvHttpConnectRsp(c);
}

// Connects to the proxy itself, not to the target, and hands the socket to the TCP layer. Once the
// layer has accepted it, the layer is responsible for it.
int ConnectToProxy(KytProxyConnection* c)
{
    KytSocket socket = KYT_INVALID_SOCKET;
    int rc = KytTcp_ConnectResolve(&socket, c->proxy->host.c_str(), c->proxy->port, c->deadline.Left(), c->cancel);
    if (rc < 1)
        return rc;
    // The socket number travels inside the pointer argument. A nonzero result means the layer did
    // not take it, so it is closed here.
    if (KytBio_Call(c->tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(socket)), 0) != 0) {
        close(socket);
        return -1;
    }
    return 1;
}

} // namespace

const char* KytProxy_GetKindName(int kind)
{
    if (kind < 0 || kind >= static_cast<int>(sizeof(KIND_NAMES) / sizeof(KIND_NAMES[0])))
        return "UNKNOWN";
    return KIND_NAMES[kind];
}

// Returns the shared proxy with one more reference, to be given back with KytProxy_Release; a NULL
// result carries none. The lock is held during detection, so simultaneous first callers get the
// same object. A missing configuration is not remembered, so the next call reads the environment
// again.
KytProxy* KytProxy_Get()
{
    std::lock_guard<std::mutex> guard(g_proxyLock);
    if (g_proxy) {
        ++g_proxyRefs;
        return g_proxy;
    }
    SystemConfig* system = SystemConfig_Get();
    if (!system)
        return nullptr;
    KytProxy* proxy = new (std::nothrow) KytProxy;
    if (!proxy) {
        SystemConfig_Release(system);
        return nullptr;
    }
    proxy->system = system;
    KytProxy_Detect(proxy);
    g_proxy = proxy;
    g_proxyRefs = 1;
    return proxy;
}

// Gives back one reference. The last one unlinks the object under the lock and deletes it outside;
// a later KytProxy_Get then detects the settings anew.
void KytProxy_Release()
{
    KytProxy* last = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_proxyLock);
        if (!g_proxy || --g_proxyRefs > 0)
            return;
        last = g_proxy;
        g_proxy = nullptr;
        g_proxyRefs = 0;
    }
    SystemConfig_Release(last->system);
    delete last;
}

// Needs both a usable proxy URL and a host that no_proxy does not exempt.
bool KytProxy_IsEnabled(KytProxy* proxy, const char* host)
{
    return proxy && proxy->enabled && SystemConfig_UsesProxy(proxy->system, host);
}

// The text belongs to the proxy and is valid as long as the caller holds its reference.
const char* KytProxy_GetUrl(KytProxy* proxy)
{
    return proxy && proxy->enabled ? proxy->url.c_str() : nullptr;
}

int KytProxy_GetKind(KytProxy* proxy)
{
    return proxy && proxy->enabled ? proxy->kind : KYT_PROXY_NONE;
}

// Copies the configured URL for a kind: 1 when copied, 0 when the buffer is missing or too small
// for the text and its NUL, -1 when nothing is configured. It looks at the settings directly, so
// it also answers for kinds that KytProxy_Detect did not choose.
int KytProxy_GetProxy(KytProxy* proxy, int kind, char* buffer, size_t size)
{
    if (!proxy)
        return -1;
    std::string url = SystemConfig_GetUrl(proxy->system, KytProxy_GetKindName(kind));
    if (url.empty())
        return -1;
    if (!buffer || size < url.size() + 1)
        return 0;
    std::memcpy(buffer, url.c_str(), url.size() + 1);
    return 1;
}

// Splits a proxy URL into kind, host and port; 1 on success, 0 otherwise. Each output may be NULL,
// and none is written on failure. The caller frees *host with free.
int KytProxy_Parse(const char* url, int* kind, char** host, int* port)
{
    if (!url)
        return 0;
    // User and password (never offered to the proxy) are left out before the URL is split.
    std::string text(url);
    size_t schemeEnd = text.find("://");
    size_t authority = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    size_t authorityEnd = text.find_first_of("/?#", authority);
    size_t at = text.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at >= authority)
        text.erase(authority, at + 1 - authority);
    KytUrl parts{};
    if (KytUrl_Split(text.c_str(), &parts, KYT_URL_ALLOW_ZERO_PORT) < 1)
        return 0;
    struct Scheme {
        const char* name;
        int kind;
    };
    static const Scheme SCHEMES[] = {{"http", KYT_PROXY_HTTP},       {"https", KYT_PROXY_HTTPS},
                                     {"socks", KYT_PROXY_SOCKS},     {"socks4", KYT_PROXY_SOCKS4},
                                     {"socks4a", KYT_PROXY_SOCKS4A}, {"socks5", KYT_PROXY_SOCKS5},
                                     {"socks5h", KYT_PROXY_SOCKS5H}};
    // Stays KYT_PROXY_NONE for a scheme that is not in the table; the parse itself can still
    // succeed.
    int found = KYT_PROXY_NONE;
    for (const Scheme& scheme : SCHEMES)
        if (strcasecmp(parts.scheme, scheme.name) == 0)
            found = scheme.kind;
    // Used when the URL yields port 0: "http" gets 80 and "https" 443. The SOCKS kinds have no
    // default here and keep 0.
    int defaultPort = found == KYT_PROXY_HTTP ? 80 : found == KYT_PROXY_HTTPS ? 443 : 0;
    int result = 0;
    // Copied because the parts are released below, while the caller keeps the host.
    char* copy = parts.host && *parts.host ? strdup(parts.host) : nullptr;
    if (copy) {
        if (kind)
            *kind = found;
        if (port)
            *port = parts.port != 0 ? parts.port : defaultPort;
        if (host)
            *host = copy;
        else
            std::free(copy);
        result = 1;
    }
    KytUrl_Free(&parts);
    return result;
}

void KytProxy_MaskUrl(const char* url, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    std::string text = url ? url : "";
    size_t schemeEnd = text.find("://");
    size_t authority = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    size_t authorityEnd = text.find_first_of("/?#", authority);
    size_t at = text.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at >= authority)
        text.replace(authority, at - authority, "***");
    size_t length = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

int KytProxy_CheckSocks4Reply(const uint8_t* reply, size_t length)
{
    if (!reply || length < SOCKS4_REPLY_SIZE)
        return -1;
    // A SOCKS4 reply begins with 0, not with the protocol number 4.
    if (reply[0] != 0) {
        KYT_LOG_W(TAG, "SOCKS4_CONNECT_RSP: unexpected version %d", reply[0]);
        return -1;
    }
    if (reply[1] != SOCKS4_GRANTED) {
        KYT_LOG_W(TAG, "SOCKS4_CONNECT_RSP: unexpected result %d", reply[1]);
        return -1;
    }
    return 1;
}

int KytProxy_CheckSocks5Greeting(const uint8_t* reply, size_t length)
{
    if (!reply || length < SOCKS5_GREETING_REPLY_SIZE)
        return -1;
    if (reply[0] != 5) {
        KYT_LOG_W(TAG, "SOCKS5_HANDSHAKE_RSP: unexpected version %d", reply[0]);
        return -1;
    }
    // Method 0 is the only one the greeting offers, so any other answer, including 0xFF for "none
    // acceptable", ends the handshake.
    if (reply[1] != 0) {
        KYT_LOG_W(TAG, "SOCKS5_HANDSHAKE_RSP: unexpected method %d", reply[1]);
        return -1;
    }
    return 1;
}

int KytProxy_CheckSocks5Reply(const uint8_t* reply, size_t length)
{
    if (!reply || length < SOCKS5_REPLY_SIZE)
        return -1;
    // Only an IPv4 reply has the fixed length read here: 4 header bytes, 4 of address and 2 of
    // port.
    if (reply[3] != 1) {
        KYT_LOG_W(TAG, "SOCKS5_CONNECT_RSP: unexpected address type %d", reply[3]);
        return -1;
    }
    if (reply[0] != 5) {
        KYT_LOG_W(TAG, "SOCKS5_CONNECT_RSP: unexpected version %d", reply[0]);
        return -1;
    }
    if (reply[1] != 0) {
        KYT_LOG_W(TAG, "SOCKS5_CONNECT_RSP: failure %d", reply[1]);
        return -1;
    }
    return 1;
}

// Accepts a reply whose head is complete and whose status is 200. *headLength is then the number
// of bytes to consume before tunnel data begins; for a refused reply it is 0.
int KytProxy_CheckHttpReply(const char* reply, size_t length, size_t* headLength)
{
    if (headLength)
        *headLength = 0;
    if (!reply || length < HTTP_REPLY_MIN) {
        KYT_LOG_W(TAG, "HTTP_PROXY_RSP: invalid response size: %d", static_cast<int>(reply ? length : 0));
        return -1;
    }
    length = std::min(length, HTTP_REPLY_MAX);
    int64_t marker = KytMemory_FindMarker(reply, static_cast<uint32_t>(length), "\r\n\r\n", 4);
    if (marker < 0) {
        KYT_LOG_W(TAG, "HTTP_PROXY_RSP: could not find header end marker");
        return -1;
    }
    // Includes the empty line. In "HTTP/1.1 200 OK" followed directly by the marker, the marker is
    // at 15 and the head has 19 bytes.
    size_t head = static_cast<size_t>(marker) + 4;
    char** lines = nullptr;
    int count = KytHttp_SplitHeaderLines(reply, head, &lines);
    if (count < 1) {
        std::free(lines);
        KYT_LOG_W(TAG, "HTTP_PROXY_RSP: invalid http headers");
        return -1;
    }
    int status = 0;
    int rc = KytHttp_ParseStatusLine(lines[0], nullptr, nullptr, &status, nullptr);
    if (rc < 1 || status != 200) {
        // The refused reply's header lines go to the log, where they can show why the proxy
        // declined.
        for (int i = 0; i < count; ++i)
            KYT_LOG_W(TAG, "%s", lines[i]);
        rc = -1;
    }
    std::free(lines);
    if (rc > 0 && headLength)
        *headLength = head;
    return rc;
}

// Connects the layer to the proxy and runs the handshake for its kind, after which the layer
// carries the tunnel to host and port. A failure leaves the layer as it is; KytProxy_ConnectLayer
// closes it before using it again.
int KytProxy_Connect(KytProxy* proxy, KytBio* tcpLayer, const char* host, int port, uint32_t timeoutMs,
                     kyt_event cancel)
{
    if (!proxy || !tcpLayer || !host)
        return -1;
    // The deadline starts here and covers connecting, name lookup and handshake, including the
    // second attempt of the plain SOCKS kind.
    KytProxyConnection c{proxy, host, port, tcpLayer, timeoutMs, cancel, KytDeadline(timeoutMs)};
    KYT_LOG_D(TAG, "Connecting to %s:%d through %s:%d %s proxy", host, port, proxy->host.c_str(), proxy->port,
              KytProxy_GetKindName(proxy->kind));
    int rc = ConnectToProxy(&c);
    if (rc < 1)
        return rc;
    switch (proxy->kind) {
    case KYT_PROXY_SOCKS4:
    case KYT_PROXY_SOCKS4A: {
        bool remote = proxy->kind == KYT_PROXY_SOCKS4A;
        return WithDontFrag(&c, [&] { return Socks4Handshake(&c, remote); });
    }
    case KYT_PROXY_SOCKS5:
    case KYT_PROXY_SOCKS5H: {
        bool remote = proxy->kind == KYT_PROXY_SOCKS5H;
        return WithDontFrag(&c, [&] { return Socks5Handshake(&c, remote); });
    }
    // The SOCKS version is unknown, so SOCKS4 is tried first and SOCKS5 after a failure. The
    // second try needs a fresh connection, as the first one has already carried SOCKS4 bytes. A
    // time-out or cancel returns at once.
    case KYT_PROXY_SOCKS:
        rc = WithDontFrag(&c, [&] { return Socks4Handshake(&c, false); });
        if (rc >= 0)
            return rc;
        KytBio_Close(tcpLayer, 0);
        if ((rc = ConnectToProxy(&c)) < 1)
            return rc;
        return WithDontFrag(&c, [&] { return Socks5Handshake(&c, false); });
    case KYT_PROXY_HTTP:
    case KYT_PROXY_HTTPS:
        return HttpConnect(&c);
    default:
        return rc;
    }
}

// Connects the layer to the host, through the proxy where one applies and directly otherwise. A
// result of 1 means connected, 0 a time-out or cancel, and a negative value a failure.
int KytProxy_ConnectLayer(KytBio* tcpLayer, const char* host, int port, uint32_t timeoutMs, kyt_event cancel,
                          const char* logger)
{
    if (!tcpLayer)
        return -1;
    KytProxy* proxy = KytProxy_Get();
    int rc = -1;
    bool direct = true;
    if (KytProxy_IsEnabled(proxy, host)) {
        rc = KytProxy_Connect(proxy, tcpLayer, host, port, timeoutMs, cancel);
        // A time-out or cancel also counts as final: the direct attempt follows only a real
        // failure.
        if (rc >= 0) {
            direct = false;
        } else {
            KytLog_PrintMessage(logger ? logger : TAG, KYT_LOG_WARN, __LINE__, __FILE__, __func__,
                                "connection through proxy failed, attempting a direct connection");
            // Drops the failed proxy connection, so that the layer can take the direct socket.
            KytBio_Close(tcpLayer, 0);
        }
    }
    if (direct) {
        KytSocket socket = KYT_INVALID_SOCKET;
        // The direct attempt gets the full time-out again, whatever the proxy attempt has used.
        rc = KytTcp_ConnectResolve(&socket, host, port, timeoutMs, cancel);
        if (rc > 0 && KytBio_Call(tcpLayer, KYT_BIO_CTRL_SET_SOCKET,
                                  reinterpret_cast<void*>(static_cast<intptr_t>(socket)), 0) != 0) {
            // The layer did not take the socket, so it is still this function's to close.
            close(socket);
            rc = -1;
        }
    }
    // KytProxy_Get gave a reference only if it returned an object.
    if (proxy)
        KytProxy_Release();
    return rc;
}
