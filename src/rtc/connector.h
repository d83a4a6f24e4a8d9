// The builder of client chains: a Tcp layer that it connects itself (through the system's proxy when one applies to
// the host, else directly) or adopts, then optionally a Tls layer with the client handshake (the host as server
// name), then optionally a WebSocket layer with the client upgrade. The chain is the connector's until Clear.
#pragma once

#include "rtc/bio.h"
#include "utils/event.h"

#include <cstdint>

struct KytConnector;

KytConnector* KytConnector_New(int value);        // NULL on failure
void KytConnector_Free(KytConnector* connector);  // closes and frees the chain it still holds; NULL ignored
void KytConnector_Clear(KytConnector* connector); // forgets everything, chain included (after GetBio)
KytBio* KytConnector_GetBio(KytConnector* connector);
// Host of the URL, and its scheme and port when it has them (scheme optional, port 0 allowed); 1, or 0.
int KytConnector_SetUrl(KytConnector* connector, const char* url);
bool KytConnector_SetPath(KytConnector* connector, const char* path); // at most 511 characters
bool KytConnector_TcpInit(KytConnector* connector);
bool KytConnector_TcpTake(KytConnector* connector, KytBio* layer); // a Tcp layer only
// 1 connected, 0 cancelled or timed out in the proxy handshake, negative on failure (-1 without Tcp layer).
int KytConnector_TcpConnect(KytConnector* connector, uint32_t timeoutMs, kyt_event cancel);
bool KytConnector_TlsInit(KytConnector* connector);
int KytConnector_TlsConnect(KytConnector* connector, uint32_t timeoutMs, kyt_event cancel); // 0 ms: 10000
bool KytConnector_WsInit(KytConnector* connector);
bool KytConnector_WsTake(KytConnector* connector, KytBio* layer);                          // a WebSocket layer only
int KytConnector_WsConnect(KytConnector* connector, uint32_t timeoutMs, kyt_event cancel); // 0 ms: 10000
