/*
 * Builds the layers of a client connection from the bottom up: each Init makes a layer that
 * becomes the new head, the TLS and WebSocket ones linked onto a lower layer, and the matching
 * Connect then connects that layer. The URL has to be set first, because TcpConnect uses the
 * stored host and TlsInit hands it over as server name. TLS comes before WebSocket, since TlsInit
 * links straight onto the TCP layer and replaces the head. Free releases the chain through the
 * head, unless Clear has forgotten it after GetBio.
 */
#include "rtc/connector.h"

#include "rtc/owning_layer.h"
#include "rtc/proxy.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/websocket.h"
#include "utils/log.h"
#include "utils/url.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char* TAG = "KytConnector";
constexpr uint32_t DEFAULT_TIMEOUT_MS = 10000;
constexpr size_t SCHEME_SIZE = 8;
constexpr size_t TEXT_SIZE = 512;

} // namespace

// The chain is released through head alone; tcp, tls and ws point to the objects inside their
// layers, and Free does not release them separately.
struct KytConnector {
    int value = 0;
    KytBio* head = nullptr;
    KytTcp* tcp = nullptr;
    KytBio* tcpLayer = nullptr;
    KytTls* tls = nullptr;
    KytBio* tlsLayer = nullptr;
    KytWebSocket* ws = nullptr;
    KytBio* wsLayer = nullptr;
    char scheme[SCHEME_SIZE] = {};
    char path[TEXT_SIZE] = {};
    char host[TEXT_SIZE] = {};
    int port = 0;
};

namespace {

// Cuts text that does not fit and ends it with a zero byte: with a size of 512, 600 characters
// become 511. Null gives an empty string.
void CopyText(char* out, size_t size, const char* text)
{
    size_t length = text ? strnlen(text, size - 1) : 0;
    if (length)
        std::memcpy(out, text, length);
    out[length] = '\0';
}

uint32_t OrDefault(uint32_t timeoutMs)
{
    return timeoutMs == 0 ? DEFAULT_TIMEOUT_MS : timeoutMs;
}

using kyt_rtc_detail::NewLayerWithObject;
using kyt_rtc_detail::NewOwningLayer;

} // namespace

KytConnector* KytConnector_New(int value)
{
    KytConnector* connector = new (std::nothrow) KytConnector;
    if (connector)
        connector->value = value;
    return connector;
}

void KytConnector_Free(KytConnector* connector)
{
    if (!connector)
        return;
    KytBio_ChainFree(connector->head);
    delete connector;
}

// Frees nothing, so the chain must have been fetched with GetBio first; URL, port and path are
// gone too and have to be set again.
void KytConnector_Clear(KytConnector* connector)
{
    if (connector)
        *connector = KytConnector{};
}

KytBio* KytConnector_GetBio(KytConnector* connector)
{
    return connector ? connector->head : nullptr;
}

int KytConnector_SetUrl(KytConnector* connector, const char* url)
{
    if (!connector)
        return 0;
    KytUrl parts{};
    if (KytUrl_Split(url, &parts, KYT_URL_NO_SCHEME | KYT_URL_ALLOW_ZERO_PORT) < 1)
        return 0;
    if (parts.scheme) // a URL without scheme keeps the scheme set before, as one without port keeps the port
        CopyText(connector->scheme, sizeof(connector->scheme), parts.scheme);
    CopyText(connector->host, sizeof(connector->host), parts.host);
    // Zero means no port was given, so an explicit port 0 also keeps the earlier one.
    if (parts.port != 0)
        connector->port = parts.port;
    KytUrl_Free(&parts);
    return 1;
}

bool KytConnector_SetPath(KytConnector* connector, const char* path)
{
    if (!connector)
        return false;
    CopyText(connector->path, sizeof(connector->path), path);
    return true;
}

bool KytConnector_TcpInit(KytConnector* connector)
{
    if (!connector || connector->tcpLayer)
        return false;
    KytTcp* tcp = KytTcp_New();
    if (!tcp)
        return false;
    // Until the layer exists nothing else holds the object, so a failure here has to free it by
    // hand.
    KytBio* layer = NewOwningLayer(&KytTcpBio_Def, tcp);
    if (!layer) {
        KytTcp_Free(tcp);
        return false;
    }
    connector->tcp = tcp;
    connector->tcpLayer = layer;
    connector->head = layer;
    return true;
}

// Accepted only while the connector has no head; after false the layer still belongs to the
// caller, after true Free releases it.
bool KytConnector_TcpTake(KytConnector* connector, KytBio* layer)
{
    if (!connector || !layer || KytBio_GetType(layer) != KYT_BIO_TYPE_TCP || connector->head)
        return false;
    connector->tcpLayer = layer;
    connector->tcp = static_cast<KytTcp*>(KytBio_GetContext(layer));
    connector->head = layer;
    return true;
}

int KytConnector_TcpConnect(KytConnector* connector, uint32_t timeoutMs, kyt_event cancel)
{
    if (!connector || !connector->tcpLayer)
        return -1;
    // The timeout goes through as given: unlike in the TLS and WebSocket steps, 0 is not turned
    // into 10000 here.
    return KytProxy_ConnectLayer(connector->tcpLayer, connector->host, connector->port, timeoutMs, cancel, TAG);
}

bool KytConnector_TlsInit(KytConnector* connector)
{
    if (!connector || !connector->tcpLayer || connector->tlsLayer)
        return false;
    KytTls* tls = nullptr;
    KytBio* layer = NewLayerWithObject(&KytTlsBio_Def, KytTls_New, KytTls_Free, &tls);
    if (!layer)
        return false;
    KytBio_Call(layer, KYT_BIO_CTRL_SET_SERVER_NAME, connector->host, 0);
    KytBio_SetNext(layer, connector->tcpLayer);
    connector->tls = tls;
    connector->tlsLayer = layer;
    connector->head = layer;
    return true;
}

int KytConnector_TlsConnect(KytConnector* connector, uint32_t timeoutMs, kyt_event cancel)
{
    if (!connector || !connector->tls)
        return -1;
    return KytTls_Connect(connector->tls, OrDefault(timeoutMs), cancel);
}

bool KytConnector_WsInit(KytConnector* connector)
{
    if (!connector || !connector->head || connector->wsLayer)
        return false;
    KytWebSocket* ws = nullptr;
    KytBio* layer = NewLayerWithObject(&KytWebSocketBio_Def, KytWebSocket_New, KytWebSocket_Free, &ws);
    if (!layer)
        return false;
    // The old head is the TLS layer if TlsInit has run, else the TCP layer, so the same code
    // serves both.
    KytBio_SetNext(layer, connector->head);
    connector->ws = ws;
    connector->wsLayer = layer;
    connector->head = layer;
    return true;
}

// This fills in neither tcpLayer nor tlsLayer, even if the adopted layer has others below it;
// WsConnect finds the lower one through the layer itself.
bool KytConnector_WsTake(KytConnector* connector, KytBio* layer)
{
    if (!connector || !layer || KytBio_GetType(layer) != KYT_BIO_TYPE_WEBSOCKET || connector->head)
        return false;
    connector->wsLayer = layer;
    connector->ws = static_cast<KytWebSocket*>(KytBio_GetContext(layer));
    connector->head = layer;
    return true;
}

int KytConnector_WsConnect(KytConnector* connector, uint32_t timeoutMs, kyt_event cancel)
{
    if (!connector || !connector->ws || !connector->wsLayer)
        return -1;
    // Built whole: a cut URL would name another host.
    std::string url = std::string(connector->scheme) + "://" + connector->host;
    const int port = connector->port;
    if (port != 0 && port != 80 && port != 443)
        url.append(":").append(std::to_string(port));
    if (KytWebSocket_ParseUrl(connector->ws, url.c_str()) < 1)
        return -1;
    // Set after parsing because the URL built above has no path; an empty path leaves what the
    // parser chose.
    if (connector->path[0] && !KytWebSocket_SetPath(connector->ws, connector->path))
        return -1;
    KytBio* below = KytBio_GetNext(connector->wsLayer);
    if (!below)
        return -1;
    return KytWebSocket_BioConnect(connector->ws, below, OrDefault(timeoutMs), cancel);
}
