#include "rtc/startup.h"

#include "rtc/crypto.h"
#include "rtc/proxy.h"
#include "rtc/resolver.h"
#include "rtc/webpki.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<int32_t> g_socketStarts{0};
std::atomic<int> g_startupResult{-1};
std::mutex g_startupLock;               // later callers wait until the first one has kept its result
std::atomic<bool> g_webPkiTaken{false}; // a failed KytWebPki_Get took no reference to give back
std::atomic<bool> g_proxyTaken{false};  // without a system proxy configuration there is no reference

// Winsock has nothing to start on Linux: BSD sockets are always there.
int SocketsStartup()
{
    return 0;
}

int SocketsCleanup()
{
    return 0;
}

} // namespace

int KytTransport_WSAStartup()
{
    KytCrypto_Startup();
    KytNameResolver_Get();
    g_webPkiTaken = KytWebPki_Get() != nullptr;
    g_proxyTaken = KytProxy_Get() != nullptr;
    curl_global_init(CURL_GLOBAL_ALL);
    return SocketsStartup();
}

int KytTransport_WSACleanup()
{
    curl_global_cleanup();
    if (g_proxyTaken.exchange(false))
        KytProxy_Release();
    if (g_webPkiTaken.exchange(false))
        KytWebPki_Release();
    KytNameResolver_Release();
    KytCrypto_Cleanup();
    return SocketsCleanup();
}

bool KytSocket_Startup()
{
    std::lock_guard<std::mutex> guard(g_startupLock);
    if (g_socketStarts.fetch_add(1) + 1 == 1)
        g_startupResult = KytTransport_WSAStartup();
    return g_startupResult == 0;
}

int32_t KytSocket_Cleanup()
{
    std::lock_guard<std::mutex> guard(g_startupLock);
    int32_t count = g_socketStarts.load();
    if (count <= 0)
        return 0;
    count = g_socketStarts.fetch_sub(1) - 1;
    if (count == 0) {
        g_startupResult = -1;
        return KytTransport_WSACleanup();
    }
    return count;
}
