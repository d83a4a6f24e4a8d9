/*
 * Turns a connection's URL into an open chain by driving one connector through TCP, then TLS, then
 * WebSocket, as the scheme requires. Each step needs the one before it, and the first failure ends
 * the call. A unique_ptr holds the connector, so every early return frees it. The chain moves to
 * the connection after the last step.
 */
#include "core/vaz/vyn/vyn_connector.h"

#include "rtc/connector.h"

#include <memory>
#include <string>

namespace {

RequestError Error(RequestErrorKind kind) { return RequestError{kind, 0}; }

RequestError Failed(kyt_event cancel)
{
    // The event is tested after the step has failed, so a time-out and a refused connection both
    // become Transport. Without a cancel event the answer is Transport too.
    return Error(cancel && kyt_event_is_set(cancel) ? RequestErrorKind::Cancelled : RequestErrorKind::Transport);
}

struct ConnectorDeleter {
    void operator()(KytConnector* connector) const { KytConnector_Free(connector); }
};

} // namespace

pki::Result<void, RequestError> VynConnection_Open(VynConnection& connection, uint32_t timeoutMs, kyt_event cancel)
{
    // Drops a chain left from an earlier call, so a failure below leaves none.
    connection.bio.reset();
    if (!connection.url)
        return pki::Err{Error(RequestErrorKind::Argument)};
    const std::string text = VynUrl_ToString(*connection.url);
    std::string scheme = connection.url->scheme;
    // Lowers ASCII letters alone, independent of the locale: "WSS" is looked up as "wss".
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const std::optional<VynTransport> transport = VynTransport_FromScheme(scheme);
    if (!transport)
        return pki::Err{Error(RequestErrorKind::Value)};

    std::unique_ptr<KytConnector, ConnectorDeleter> connector(KytConnector_New(0));
    if (!connector)
        return pki::Err{Error(RequestErrorKind::Internal)};
    if (!KytConnector_SetUrl(connector.get(), text.c_str()))
        return pki::Err{Error(RequestErrorKind::Argument)};
    if (!KytConnector_TcpInit(connector.get()))
        return pki::Err{Error(RequestErrorKind::Transport)};
    if (KytConnector_TcpConnect(connector.get(), timeoutMs, cancel) < 1)
        return pki::Err{Failed(cancel)};
    if (*transport == VynTransport::Tls || *transport == VynTransport::Wss) {
        if (!KytConnector_TlsInit(connector.get()))
            return pki::Err{Error(RequestErrorKind::Transport)};
        if (KytConnector_TlsConnect(connector.get(), timeoutMs, cancel) < 1)
            return pki::Err{Failed(cancel)};
    }
    if (*transport == VynTransport::Ws || *transport == VynTransport::Wss) {
        if (connection.ws_path && !KytConnector_SetPath(connector.get(), connection.ws_path->c_str()))
            return pki::Err{Error(RequestErrorKind::Argument)};
        if (!KytConnector_WsInit(connector.get()))
            return pki::Err{Error(RequestErrorKind::Transport)};
        if (KytConnector_WsConnect(connector.get(), timeoutMs, cancel) < 1)
            return pki::Err{Failed(cancel)};
    }
    // The chain is taken before the connector is cleared, so that freeing the connector on return
    // leaves it to the connection.
    connection.bio.reset(KytConnector_GetBio(connector.get()));
    KytConnector_Clear(connector.get());
    return {};
}
