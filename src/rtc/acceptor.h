// The server side of an accepted connection: a KytAcceptor wraps the socket in a Tcp layer, classifies the first
// four bytes without consuming them, and as the server decides stacks a Tls layer (server handshake, then a second
// classification of the first decrypted bytes) and a WebSocket layer (server upgrade). The chain is handed over
// with GetBio and Clear.
#pragma once

#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/tcp.h"
#include "utils/event.h"

#include <cstdint>

// The classification of a connection's first four bytes.
enum KytProtoHint : int {
    KYT_PROTO_HINT_NONE = 0,
    KYT_PROTO_HINT_TCP = 1, // never produced by detection
    KYT_PROTO_HINT_TLS = 2,
    KYT_PROTO_HINT_KYT = 3, // the session protocol
    KYT_PROTO_HINT_VYN = 4, // the relay protocol
    KYT_PROTO_HINT_HTTP = 5,
};

// Every peek of the first bytes waits at most this long; a detection never waits longer than the maximum.
constexpr uint32_t KYT_ACCEPTOR_PEEK_MS = 5000;
constexpr uint32_t KYT_ACCEPTOR_DETECT_MAX_MS = 120000;

struct KytAcceptor;

KytAcceptor* KytAcceptor_New(int value);       // NULL on failure
void KytAcceptor_Free(KytAcceptor* acceptor);  // the record only: the chain stays with whoever took it
void KytAcceptor_Clear(KytAcceptor* acceptor); // forgets everything (after the chain was handed over)
void KytAcceptor_SetSocket(KytAcceptor* acceptor, KytSocket socket);
void KytAcceptor_SetCert(KytAcceptor* acceptor, KytCert* cert); // not owned
KytBio* KytAcceptor_GetBio(KytAcceptor* acceptor);
KytCert* KytAcceptor_GetCert(KytAcceptor* acceptor);
int KytAcceptor_GetHint(KytAcceptor* acceptor);
bool KytAcceptor_TcpInit(KytAcceptor* acceptor);
// Peeks the first four bytes on the head for at most the time-out (0: one peek of up to 5000 ms) and stores their
// hint; false when four bytes did not come (the hint is kept).
bool KytAcceptor_Detect(KytAcceptor* acceptor, uint32_t timeoutMs);
bool KytAcceptor_TlsInit(KytAcceptor* acceptor);
int KytAcceptor_TlsAccept(KytAcceptor* acceptor, uint32_t timeoutMs, kyt_event cancel); // 0 ms: 10000
bool KytAcceptor_WsInit(KytAcceptor* acceptor);
int KytAcceptor_WsAccept(KytAcceptor* acceptor); // 1, or below 1

int KytProtoHint_Detect(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
const char* KytProtoHint_GetName(int hint);      // "None" for values outside the table
int KytProtoHint_SocketDetect(KytSocket socket); // peeks 4 bytes (5000 ms); the hint, 0 when they did not come
