// The broker client's version-3 entry points: capabilities, peer-id request and renewal (each followed by the
// certificate request to the PKI service), and the registration of the client and host peers.
//
// Contract:
// - Every entry point takes the broker client as a borrowed pointer (never released here) and returns a
//   KytVazStatusCode as uint32_t: 0 (SUCCESS) on success, else the status of the step that failed. A NULL client
//   is INTERNAL.
// - Texts are NUL-terminated UTF-8; a NULL pointer or a text that is not UTF-8 is refused with INTERNAL and the
//   log line "vaz error: Internal".
// - Time-outs are milliseconds and bound every broker call of the entry point (a peer-id request or renewal makes
//   two calls in a row, so it can take up to twice the time-out). They run on the calling thread and block it.
// - Certificate results are written as PEM text with its NUL into the caller's buffer (4096 bytes suffice); a
//   buffer too small fails with INTERNAL and is left untouched.
// - The register entry points answer INTERNAL (1) for any failure of the broker call; the peer-id entry points
//   answer the call's status (PEER_ID_CONFLICT when the id is taken).
// - Each logs "Entered <name>" at info level under "KytVaz" when it starts and every failure at error level.
//   Nothing here logs a key, a provider token, an access token or a proof-of-possession token.
#pragma once

#include <cstddef>
#include <cstdint>

struct KytVaz;

// Asks the broker for its capabilities; stores version (2 or 3), login-required flag, clock difference and
// branding in the client.
uint32_t KytVaz_CapabilitiesV3(KytVaz* client, uint32_t timeout);

// Asks for the peer id, then a certificate for it with the key of keyPath (PEM), written into certBuffer.
uint32_t KytVaz_RequestPeerIdV3(KytVaz* client, const char* peerId, const char* keyPath, char* certBuffer,
                                size_t certBufferSize, uint32_t timeout);

// Renews the peer id, signed with the current certificate and key, then a certificate for the same key.
uint32_t KytVaz_RenewPeerIdV3(KytVaz* client, const char* peerId, const char* keyPath, const char* certPath,
                              char* certBuffer, size_t certBufferSize, uint32_t timeout);

// Registers the client peer (the client unique id) signed with its certificate and key.
uint32_t KytVaz_RegisterClientV3(KytVaz* client, const char* keyPath, const char* certPath, uint32_t timeout);

// Registers the host peer (the server unique id); stores the broker id and proof-of-possession token it answers.
uint32_t KytVaz_RegisterHostV3(KytVaz* client, const char* keyPath, const char* certPath, uint32_t timeout);
