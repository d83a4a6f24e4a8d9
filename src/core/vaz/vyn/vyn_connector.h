// Opening a candidate connection of the relay association: TCP to the candidate's host and port, then TLS for tls
// and wss, then the WebSocket client handshake for ws and wss (with the connection's WebSocket path when it has
// one), through the communication layer's connector (rtc/connector.h).
//
// Contract:
// - The connection must hold a URL (VynConnection::url); its scheme names the transport. On success the
//   connection's chain is set: a TCP layer for tcp, TLS over TCP for tls, WebSocket over TCP for ws and WebSocket
//   over TLS over TCP for wss. On failure the connection holds no chain (the partial chain is freed).
// - A TLS layer checks the relay's certificate against the process's web trust store for the candidate's host
//   (KytTls_VerifyX509Certificate), so a tls or wss relay is authenticated like any HTTPS server.
// - timeoutMs bounds each blocking step (TCP connect, TLS handshake, WebSocket handshake); the cancel event is
//   only tested and waited on.
// - Errors (RequestError): Argument (no URL, a URL the connector cannot take), Value (a scheme that is no
//   transport), Internal (no connector), Transport (a step failed or timed out), Cancelled (the cancel event).
#pragma once

#include "core/vaz/vyn/vyn_association.h"
#include "pki/result.h"
#include "rtc/curl.h"
#include "utils/event.h"

#include <cstdint>

pki::Result<void, RequestError> VynConnection_Open(VynConnection& connection, uint32_t timeoutMs, kyt_event cancel);
