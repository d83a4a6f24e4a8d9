// The broker identity of a client: the peer certificates of the client and server roles (issued and renewed through
// the version-3 entry points), identification with the broker state file (".state", {"vazId", "vazToken"}),
// registration and verification over the RPC link for version 2, the broker id certificate of version 2, and the
// import of server certificates for the command "import-server-certificates".
//
// Contract:
// - Everything but the import runs on the broker thread inside a connection attempt, with its time-out (ms) and
//   event (may be NULL); the RPC calls block that thread until they end, time out or the event fires.
// - The state file lives in the broker folder with version 2 and in the server broker folder otherwise; it is
//   written compact, whole and 0600 (in a 0700 folder), and only when its contents change. The legacy settings keys
//   "VazId" and "VazToken" are read when it lacks a member and removed once a changed file has been written.
// - A peer certificate is always checked against the CA chain as just fetched from the PKI service, never against a
//   stored chain that may be stale. A stored certificate that does not verify (other than being expired) is replaced
//   by a new one for the same id: a certificate problem alone never costs the machine its unique id.
// - The vaz token, the proof-of-possession token, access tokens and keys are never logged.
#pragma once

#include "utils/event.h"

#include <cstddef>
#include <cstdint>

struct KytVaz;
struct KytCertData;

constexpr const char* KYT_VAZ_STATE_FILE = ".state";
constexpr const char* KYT_VAZ_STATE_ID = "vazId";
constexpr const char* KYT_VAZ_STATE_TOKEN = "vazToken";
constexpr const char* KYT_VAZ_SETTING_ID = "VazId";
constexpr const char* KYT_VAZ_SETTING_TOKEN = "VazToken";
constexpr const char* KYT_VAZ_REGISTER_PATH = "/drex/register";
constexpr const char* KYT_VAZ_PKI_CERTIFICATE_PATH = "/pki/certificate";
constexpr size_t KYT_VAZ_CERT_PEM_SIZE = 4096;
// How often one connection attempt asks again after PEER_ID_CONFLICT or BAD_CERTIFICATE, and the first pause
// (doubled each time).
constexpr int KYT_VAZ_PEER_CERT_RETRIES = 3;
constexpr uint32_t KYT_VAZ_PEER_CERT_BACKOFF = 250; // ms

// Step 16 of a connection attempt: login state, machine certificate, state file, registration, verification (v2).
// 1 identified, -1 failed.
int KytVaz_Identify(KytVaz* client, uint32_t timeoutMs, kyt_event event);
// 1 registered, 0 the event fired (version 3), -1 failed.
int KytVaz_Register(KytVaz* client, uint32_t timeoutMs, kyt_event event);
// 1 when the router answers the verification with 200, else -1.
int KytVaz_Verify(KytVaz* client, uint32_t timeoutMs, kyt_event event);
// The peer certificate of a set (paths set by the caller) for the id: a KytVazStatusCode. 0 ready; 19
// (PEER_ID_CONFLICT) asks for a new id, 21 (BAD_CERTIFICATE) for a new certificate; 1 (INTERNAL) for local failures;
// otherwise the entry point's status.
uint32_t KytVaz_PeerCertificateInit(KytVaz* client, KytCertData* set, const char* id, uint32_t timeoutMs,
                                    kyt_event event);
// Version 2: the broker id certificate. Its result is not used by the attempt: 1 ready, -1 not.
int KytVaz_VazIdCertificateInit(KytVaz* client, uint32_t timeoutMs, kyt_event event);
// Version 2: sends the request to the broker; 1 with *certificate (free()), or -1.
int KytVaz_RequestCertificateV2(KytVaz* client, const char* csr, char** certificate, uint32_t timeoutMs,
                                kyt_event event);

// The state file: load into the client (missing members from the legacy settings keys), save from it.
void KytVaz_LoadVazState(KytVaz* client);
void KytVaz_SaveVazState(KytVaz* client);
// The state file's path into out: 1, or -1 without a folder or when it does not fit.
int KytVaz_GetVazStatePath(KytVaz* client, char* out, size_t size);

// The version-2 requests as texts (for the requests above and their tests): the registration (with the signature or
// the bearer token of the rules of registration) and the verification. Empty on failure.
bool KytVaz_WriteRegisterRequest(KytVaz* client, char** request, size_t* length); // free()
bool KytVaz_WriteVerifyRequest(KytVaz* client, char** request, size_t* length);   // free()

// Copies the server certificates of the folder's "vaz" realm folders into its "server/vaz" ones and saves the
// folder's unique id there. 1 imported, 0 nothing to do (or the id not saved), -1 failed.
int KytVazUtil_ImportServerCertificates(KytVaz* client, const char* folder);
