// The TLS layer: a KytTls holds the mbed TLS contexts of one encrypted connection and the "Tls" layer exposes it over
// the layer below (normally a Tcp layer): the client handshake, the server handshake with the layer's own
// certificate, and the encrypted reading, writing and peeking of application data. mbed TLS never accepts a peer by
// itself: after the handshake the "VerifyX509Certificate" check decides, by default against the web trust store.
// Every use of the mbed TLS contexts is serialised, so one thread may read while another writes; waits for the
// socket are made without holding the contexts.
#pragma once

#include "rtc/bio.h"
#include "rtc/cert.h"
#include "utils/event.h"

#include <cstdint>

struct KytTls;

// Name of the certificate check in the layer's callback registry.
constexpr const char* KYT_TLS_CALLBACK_VERIFY = "VerifyX509Certificate";

// Handshake results beside 1 (success) and 0 (cancelled).
constexpr int KYT_TLS_SETUP_FAILURE = -1003;
constexpr int KYT_TLS_HANDSHAKE_FAILURE = -1004;

constexpr uint32_t KYT_TLS_SERVER_NAME_SIZE = 256; // at most 255 characters are kept
// A peek of up to this many bytes joins them across records (the first bytes of a peer that sends them in pieces).
constexpr uint32_t KYT_TLS_PEEK_MAX = 16;

// The certificate check: (user pointer, peer certificate or NULL, server name, server name, mbed TLS's verification
// flags, NULL). Above 0 accepts the peer; 0 or below refuses it and becomes the handshake's result. The certificate
// belongs to the layer and is freed after the call.
using KytTlsVerifyFn = int (*)(void* user, KytCert* peer, const char* serverName, const char* hostName, uint32_t* flags,
                               void* reserved);

// The "Tls" layer definition (type 4); its context is a KytTls.
extern const KytBioDef KytTlsBio_Def;

KytTls* KytTls_New(); // with the default check registered; NULL when memory runs out
// Frees the own certificate and the record (and the mbed TLS contexts when the layer's Close has not run).
void KytTls_Free(KytTls* tls);
KytBio* KytTls_GetBio(KytTls* tls); // the Tls layer that ran Init; NULL for NULL

// Client handshake and check of the peer: 1 connected and accepted, 0 cancelled, KYT_TLS_SETUP_FAILURE,
// KYT_TLS_HANDSHAKE_FAILURE (also on time-out), or the check's result when it refused the peer (-1 when no check is
// registered and mbed TLS could not verify the certificate).
int KytTls_Connect(KytTls* tls, uint32_t timeoutMs, kyt_event cancel);
// Server handshake: 1 connected, 0 cancelled, -1 without an own certificate and key, the negative mbed TLS code of a
// failed set-up step, KYT_TLS_SETUP_FAILURE, KYT_TLS_HANDSHAKE_FAILURE (also on time-out).
int KytTls_Accept(KytTls* tls, uint32_t timeoutMs, kyt_event cancel);
// The common configuration: TLS 1.2 at least, no RC4, no renegotiation, encrypt-then-MAC, extended master secret,
// no truncated MAC, every cipher suite mbed TLS knows; 1, or -1 when the cipher-suite array cannot be allocated.
int KytTls_Configure(KytTls* tls);
// The default check: the peer certificate against the web trust store for the server name; 1 or -1.
int KytTls_VerifyX509Certificate(void* user, KytCert* peer, const char* serverName, const char* hostName,
                                 uint32_t* flags, void* reserved);
