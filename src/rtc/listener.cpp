/*
 * Opens listening TCP sockets and ties each to an event for a KytListener that owns both. The ways
 * in build on each other: a URL is split into host and port, these are resolved to an address, and
 * KytListener_Listen does the socket work. A socket opened elsewhere can be handed over with
 * KytListener_Attach instead. Whatever the listener held before is closed first, so it has one
 * socket at a time.
 */
#include "rtc/listener.h"

#include "rtc/resolver.h"
#include "utils/guid.h"
#include "utils/log.h"
#include "utils/url.h"

#include <netinet/in.h>
#include <unistd.h>

#include <new>
#include <string>

namespace {

constexpr const char* TAG = "KytListener";
// Kept apart from -1, so a caller can tell a failed resolution from a failed socket call.
constexpr int RESULT_NO_ADDRESS = -1001;

} // namespace

// socket and event are stored and closed together. address and port are a note of what was asked
// for; listening on a plain sockaddr does not set them.
struct KytListener {
    KytGuid id{};
    char idText[KYT_GUID_STRING_LENGTH + 1] = {};
    int value = 0;
    kyt_event event = nullptr;
    KytSocket socket = KYT_INVALID_SOCKET;
    std::string address;
    int port = 0;
};

namespace {

void CloseListening(KytListener* listener)
{
    if (listener->event) {
        // The selection is removed while socket and event both still exist, so it does not outlive
        // the event closed next.
        if (listener->socket >= 0)
            KytSocket_WSAEventSelect(listener->socket, listener->event, 0);
        kyt_event_close(listener->event);
        // Resetting both fields makes a second call harmless, which KytListener_Free and the
        // reopening paths rely on.
        listener->event = nullptr;
    }
    if (listener->socket >= 0) {
        close(listener->socket);
        listener->socket = KYT_INVALID_SOCKET;
    }
}

} // namespace

KytListener* KytListener_New(int value)
{
    KytListener* listener = new (std::nothrow) KytListener;
    if (!listener)
        return nullptr;
    // A listener without an id is not handed out: if making the GUID or its text fails, the object
    // is deleted again.
    if (!KytGuid_Generate(&listener->id) || !KytGuid_BinToStr(&listener->id, listener->idText, 0)) {
        delete listener;
        return nullptr;
    }
    listener->value = value;
    return listener;
}

void KytListener_Free(KytListener* listener)
{
    if (!listener)
        return;
    CloseListening(listener);
    delete listener;
}

void KytListener_Set(KytListener* listener, const char* address, int port)
{
    if (!listener)
        return;
    if (address)
        listener->address = address;
    listener->port = port;
}

int KytListener_Attach(KytListener* listener, KytSocket socket, kyt_event event)
{
    if (!listener)
        return -1;
    // The old pair is closed before the new one is stored, so the caller must not pass the socket
    // or event the listener already holds.
    CloseListening(listener);
    listener->socket = socket;
    listener->event = event;
    return 1;
}

const char* KytListener_GetId(KytListener* listener)
{
    return listener ? listener->idText : nullptr;
}

const char* KytListener_GetAddress(KytListener* listener)
{
    return listener && !listener->address.empty() ? listener->address.c_str() : nullptr;
}

int KytListener_GetPort(KytListener* listener)
{
    return listener ? listener->port : 0;
}

int KytListener_GetValue(KytListener* listener)
{
    return listener ? listener->value : 0;
}

kyt_event KytListener_GetEvent(KytListener* listener)
{
    return listener ? listener->event : nullptr;
}

KytSocket KytListener_GetSocket(KytListener* listener)
{
    return listener ? listener->socket : KYT_INVALID_SOCKET;
}

int KytListener_Listen(KytListener* listener, const struct sockaddr* address, socklen_t length)
{
    if (!listener || !address)
        return -1;
    CloseListening(listener);
    // The new socket and event stay in locals until each step has succeeded. After a failure the
    // listener therefore holds neither, as the old pair is already closed.
    KytSocket s = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        KYT_LOG_E(TAG, "socket");
        return -1;
    }
    int on = 1;
    // Lets a restarted listener bind its port while connections of the previous one are still in
    // TIME_WAIT.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        KYT_LOG_E(TAG, "setsockopt");
        close(s);
        return -1;
    }
    kyt_event event = kyt_event_create(true, false);
    if (!event) {
        close(s);
        return -1;
    }
    // Tying the event makes the socket non-blocking (the FIONBIO step).
    if (KytSocket_WSAEventSelect(s, event, KYT_FD_ACCEPT) != 0) {
        KYT_LOG_E(TAG, "ioctlsocket");
        kyt_event_close(event);
        close(s);
        return -1;
    }
    // The wider selection is made only once the socket listens. A failure of any of the three
    // calls undoes the work in reverse: selection, event, socket.
    if (bind(s, address, length) != 0 || listen(s, SOMAXCONN) != 0 ||
        KytSocket_WSAEventSelect(s, event, KYT_FD_ACCEPT | KYT_FD_READ | KYT_FD_CLOSE) != 0) {
        KytSocket_WSAEventSelect(s, event, 0);
        kyt_event_close(event);
        close(s);
        return -1;
    }
    listener->socket = s;
    listener->event = event;
    return 0;
}

int KytListener_ListenTo(KytListener* listener, const char* host, int port)
{
    if (!listener)
        return -1;
    // Stored before resolving, so address and port show the request even when listening fails. A
    // NULL host keeps the earlier address text, while getaddrinfo then resolves to the loopback
    // address.
    KytListener_Set(listener, host, port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0 || !list)
        return RESULT_NO_ADDRESS;
    addrinfo* entry = KytTransport_FindAddrInfo(list, 1);
    int rc = entry ? KytListener_Listen(listener, entry->ai_addr, entry->ai_addrlen) : RESULT_NO_ADDRESS;
    // Released after KytListener_Listen, which reads the address from the chosen entry.
    freeaddrinfo(list);
    return rc;
}

int KytListener_ListenUrl(KytListener* listener, const char* url)
{
    KytUrl parts{};
    if (!listener || KytUrl_Split(url, &parts, KYT_URL_NO_SCHEME) < 1)
        return -1;
    int rc = KytListener_ListenTo(listener, parts.host, parts.port);
    // The host can be freed here because the listener keeps its own copy in a std::string.
    KytUrl_Free(&parts);
    return rc;
}

KytListener* KytListener_TcpCreate(const struct addrinfo* entry)
{
    if (!entry || !entry->ai_addr)
        return nullptr;
    KytListener* listener = KytListener_New(0);
    if (listener && KytListener_Listen(listener, entry->ai_addr, entry->ai_addrlen) != 0) {
        KytListener_Free(listener);
        return nullptr;
    }
    return listener;
}
