// Outgoing connections through the proxy the user's system is configured with: a process-wide, reference-counted
// configuration read once from the proxy environment variables (all_proxy or socks_proxy, https_proxy, http_proxy,
// each also in upper case, and no_proxy for the hosts that bypass it), and the client handshakes that turn a Tcp
// layer connected to the proxy into a tunnel to the target: HTTP CONNECT, SOCKS4, SOCKS4a, SOCKS5 and SOCKS5 with
// the host name. No proxy authentication is offered; credentials in a proxy URL are never logged.
#pragma once

#include "rtc/bio.h"
#include "utils/event.h"

#include <cstddef>

// Kinds (by URL scheme, case-insensitive).
constexpr int KYT_PROXY_NONE = 0;
constexpr int KYT_PROXY_HTTP = 1;
constexpr int KYT_PROXY_HTTPS = 2;
constexpr int KYT_PROXY_SOCKS = 3; // SOCKS4, and SOCKS5 on a new connection when SOCKS4 fails
constexpr int KYT_PROXY_SOCKS4 = 4;
constexpr int KYT_PROXY_SOCKS4A = 5;
constexpr int KYT_PROXY_SOCKS5 = 6;
constexpr int KYT_PROXY_SOCKS5H = 7;

constexpr size_t KYT_PROXY_URL_SIZE = 512;

struct KytProxy;

// The kind's name ("NONE", "HTTP", "HTTPS", "SOCKS", "SOCKS4", "SOCKS4A", "SOCKS5", "SOCKS5H"; else "UNKNOWN").
const char* KytProxy_GetKindName(int kind);

// Takes a reference to the process configuration, created by the first one; NULL when the system has none.
KytProxy* KytProxy_Get();
void KytProxy_Release(); // the last reference frees the configuration
// True when a proxy URL was found and parsed and the bypass rule sends this host through it.
bool KytProxy_IsEnabled(KytProxy* proxy, const char* host);
const char* KytProxy_GetUrl(KytProxy* proxy); // the URL when enabled, else NULL
int KytProxy_GetKind(KytProxy* proxy);        // KYT_PROXY_NONE without a configuration
// The system's proxy URL for the kind's name with its NUL: 1 copied, 0 buffer too small, -1 none.
int KytProxy_GetProxy(KytProxy* proxy, int kind, char* buffer, size_t size);
// Kind, new host text (free() it) and port (http 80, https 443, SOCKS none) of a proxy URL; 1, or 0.
int KytProxy_Parse(const char* url, int* kind, char** host, int* port);
// Connects the Tcp layer to the proxy and runs the handshake of its kind: 1 the tunnel stands, 0 a wait timed out or
// was cancelled, negative on failure (the layer then stays connected to the proxy).
int KytProxy_Connect(KytProxy* proxy, KytBio* tcpLayer, const char* host, int port, uint32_t timeoutMs,
                     kyt_event cancel);
// The connection step of the clients: through the process proxy when it applies to the host, else (and after a
// failed proxy handshake, logged under `logger`) directly; the socket is attached to the Tcp layer. 1, 0 on time-out
// or cancel in the proxy handshake, or the negative result of the direct connection.
int KytProxy_ConnectLayer(KytBio* tcpLayer, const char* host, int port, uint32_t timeoutMs, kyt_event cancel,
                          const char* logger);
// The URL with the user and password, when it holds them, replaced by "***"; for logs.
void KytProxy_MaskUrl(const char* url, char* out, size_t size);

// Reply checks of the handshakes over received bytes: 1 accepted, -1 refused. The HTTP check also gives the length
// of the reply's head (bytes after it belong to the tunnel).
int KytProxy_CheckSocks4Reply(const uint8_t* reply, size_t length);
int KytProxy_CheckSocks5Greeting(const uint8_t* reply, size_t length);
int KytProxy_CheckSocks5Reply(const uint8_t* reply, size_t length);
int KytProxy_CheckHttpReply(const char* reply, size_t length, size_t* headLength);
