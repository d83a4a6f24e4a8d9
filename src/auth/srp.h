// SRP-6a password authentication (authentication type 2). The viewer's KytSrpClient proves that it knows the
// sharer's password without sending it, and both ends derive a shared session key K; the sharer's KytSrpServer
// holds the password in clear and makes a fresh salt and verifier for every exchange.
//
// Two wire forms. The extended form, used when both ends announced the SRP extension, puts an 8-byte header on
// every message, hashes numbers left-padded to the length of N (Hpad) and ends messages 3 and 4 in an
// HMAC-SHA256 over the whole exchange. The legacy form has no header, no padding and no MAC.
//
// Numbers travel as unsigned big-endian bytes of minimal length; lengths are little-endian. Readers take bytes from
// an unauthenticated peer: a short or inconsistent message fails cleanly. Secrets (password, private values, x, S,
// K) are wiped before their memory is freed and never logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/proto.h"
#include "rtc/crypto.h"
#include "utils/stream.h"

// ---- Hash types (this module's own numbering) ----

enum KytSrpHashType : int {
    KYT_SRP_HASH_SHA1 = 0,
    KYT_SRP_HASH_SHA224 = 1,
    KYT_SRP_HASH_SHA256 = 2,
    KYT_SRP_HASH_SHA384 = 3,
    KYT_SRP_HASH_SHA512 = 4,
};

constexpr int KYT_SRP_HASH_TYPE = KYT_SRP_HASH_SHA256; // the hash type both ends use
constexpr size_t KYT_SRP_MAX_HASH_LENGTH = 64;

// The digest of a hash type; KYT_DIGEST_NONE for any other value.
KytDigestType KytSrp_GetDigestType(int hashType);
// The digest length in bytes; 0 for any other value.
size_t KytSrp_GetHashLength(int hashType);

// ---- Groups (RFC 5054) ----

struct KytSrpGroup {
    uint32_t nLength; // bytes of N
    const uint8_t* n; // big-endian
    uint32_t gLength;
    const uint8_t* g;
};

enum : int {
    KYT_SRP_GROUP_1024 = 0,
    KYT_SRP_GROUP_2048 = 1,
    KYT_SRP_GROUP_4096 = 2,
    KYT_SRP_GROUP_8192 = 3,
    KYT_SRP_GROUP_COUNT = 4,
};

constexpr int KYT_SRP_CLIENT_GROUP = KYT_SRP_GROUP_2048; // the client's group and the server's starting group

extern const KytSrpGroup KYT_SRP_GROUPS[KYT_SRP_GROUP_COUNT + 1]; // ended by a row of zeros

// The row of an index; NULL outside the table.
const KytSrpGroup* KytSrp_GetGroup(int index);

// ---- Wire records ----

constexpr uint32_t KYT_SRP_SIGNATURE = 0x00505253; // "S", "R", "P", 0 read little-endian
constexpr uint8_t KYT_SRP_VERSION = 6;
constexpr uint16_t KYT_SRP_FLAG_MAC = 0x0001; // the message ends in a KYT_SRP_MAC_SIZE-byte MAC
constexpr size_t KYT_SRP_HEADER_SIZE = 8;
constexpr size_t KYT_SRP_PARAMS_SIZE = 8;
constexpr uint16_t KYT_SRP_PARAMS_FIXED = 18; // the fixed second field of the parameters
constexpr size_t KYT_SRP_MAC_SIZE = 32;       // HMAC-SHA256

enum KytSrpMsgType : uint8_t {
    KYT_SRP_MSG_1 = 1, // viewer: identity and A
    KYT_SRP_MSG_2 = 2, // sharer: salt and B
    KYT_SRP_MSG_3 = 3, // viewer: proof M
    KYT_SRP_MSG_4 = 4, // sharer: H(A, M, K)
};

// Extended form only.
struct KytSrpHeader {
    uint32_t signature;
    uint8_t type;
    uint8_t version;
    uint16_t flags;
};

// Extended messages 1 and 2.
struct KytSrpParams {
    uint16_t nLength;
    uint16_t fixed;
    uint32_t reserved;
};

// Message records. In the legacy form header, params and mac stay zero.
struct KytSrpMsg1 {
    KytSrpHeader header;
    KytSrpParams params;
    KytProtoString identity;
    KytProtoBuffer a; // A
};

struct KytSrpMsg2 {
    KytSrpHeader header;
    KytSrpParams params;
    KytProtoBuffer salt;
    KytProtoBuffer b; // B
};

// Messages 3 (proof M) and 4 (H(A, M, K)).
struct KytSrpProofMsg {
    KytSrpHeader header;
    KytProtoBuffer proof;
    uint8_t mac[KYT_SRP_MAC_SIZE]; // the message's last 32 bytes
};

// Header: 1, or -1 when fewer than 8 bytes remain or the signature or version does not match (record unchanged).
int KytSrp_ReadHeader(KytStream* s, KytSrpHeader* header);
int KytSrp_WriteHeader(KytStream* s, const KytSrpHeader* header);
int KytSrp_ReadParams(KytStream* s, KytSrpParams* params);
int KytSrp_WriteParams(KytStream* s, const KytSrpParams* params);

// Message readers: 1, or -1 with the record cleared when a field is short, the header is invalid or of another
// type, or (messages 3 and 4) the header lacks the MAC flag or fewer than 32 MAC bytes follow the proof. Free a
// read record with its Free. Writers write the record as it stands (header and params in the extended form only):
// 1 or -1.
int KytSrp_ReadMsg1(KytStream* s, bool extended, KytSrpMsg1* msg);
int KytSrp_WriteMsg1(KytStream* s, bool extended, const KytSrpMsg1* msg);
void KytSrp_FreeMsg1(KytSrpMsg1* msg);
int KytSrp_ReadMsg2(KytStream* s, bool extended, KytSrpMsg2* msg);
int KytSrp_WriteMsg2(KytStream* s, bool extended, const KytSrpMsg2* msg);
void KytSrp_FreeMsg2(KytSrpMsg2* msg);
int KytSrp_ReadMsg3(KytStream* s, bool extended, KytSrpProofMsg* msg);
int KytSrp_ReadMsg4(KytStream* s, bool extended, KytSrpProofMsg* msg);
int KytSrp_WriteProofMsg(KytStream* s, bool extended, const KytSrpProofMsg* msg);
void KytSrp_FreeProofMsg(KytSrpProofMsg* msg);

// ---- Transcript and MAC (extended form) ----

// Appends a message, less its trailing MAC when its header has the MAC flag; -1 when it is shorter than 8 bytes,
// or than 40 with the MAC flag.
int KytSrp_AppendTranscript(KytStream* transcript, const uint8_t* message, size_t length);
// HMAC-SHA256 with the key K over the transcript written so far.
bool KytSrpMac_Compute(const KytStream* transcript, const uint8_t* key, size_t keyLength,
                       uint8_t mac[KYT_SRP_MAC_SIZE]);
// Checks the last 32 bytes of a received message against the MAC of the transcript, in constant time; false for a
// message shorter than 32 bytes, a zero MAC ("SRP MAC is zero!") or a mismatch ("SRP MAC mismatch!" with hex dumps
// of both), the records at WARN under "KytAuthSrp".
bool KytSrpMac_Validate(const KytStream* transcript, const uint8_t* key, size_t keyLength, const uint8_t* message,
                        size_t length);

// ---- Computations ----
// Numbers in and out are big-endian bytes; outputs are minimal (no leading zero bytes). Functions with an output
// size return the byte count written, or -1 on failure or when it does not fit (N length bytes always fit, and
// N length + 1 hold a legacy B).

struct KytSrpBytes {
    const uint8_t* data;
    size_t length;
};

// H(x ‖ y) into out (hash length bytes); false for an unknown hash type.
bool KytSrp_Hash(int hashType, KytSrpBytes x, KytSrpBytes y, uint8_t* out);
// Hpad(x, y): H over x and y each left-padded with zeros to the length of the group's N; false when either (as a
// minimal number) is longer.
bool KytSrp_HashPad(int hashType, int group, KytSrpBytes x, KytSrpBytes y, uint8_t* out);
// x = H(s ‖ H(I ‖ ":" ‖ P)), s as minimal bytes; hash length bytes.
bool KytSrp_ComputeX(int hashType, KytSrpBytes salt, KytSrpBytes identity, KytSrpBytes password, uint8_t* out);
// v = g^x mod N.
int KytSrp_ComputeVerifier(int group, KytSrpBytes x, uint8_t* out, size_t size);
// k = Hpad(N, g) (extended) or H(N, g) (legacy); hash length bytes.
bool KytSrp_ComputeK(int hashType, int group, bool extended, uint8_t* out);
// A = g^a mod N.
int KytSrp_ComputeA(int group, KytSrpBytes a, uint8_t* out, size_t size);
// B = (k·v mod N + g^b mod N) mod N (extended), k·v + g^b without reduction (legacy).
int KytSrp_ComputeB(int hashType, int group, bool extended, KytSrpBytes v, KytSrpBytes b, uint8_t* out, size_t size);
// u = Hpad(A, B) (extended) or H(A, B) (legacy); hash length bytes.
bool KytSrp_ComputeU(int hashType, int group, bool extended, KytSrpBytes A, KytSrpBytes B, uint8_t* out);
// Client: S = (B − k·(g^x mod N))^(a + u·x) mod N; fails when B mod N = 0 or u = 0.
int KytSrp_ComputeClientSecret(int group, KytSrpBytes k, KytSrpBytes x, KytSrpBytes a, KytSrpBytes u, KytSrpBytes B,
                               uint8_t* out, size_t size);
// Server: S = (A·(v^u mod N))^b mod N; fails when A mod N = 0 or u = 0.
int KytSrp_ComputeServerSecret(int group, KytSrpBytes v, KytSrpBytes A, KytSrpBytes b, KytSrpBytes u, uint8_t* out,
                               size_t size);
// K = H(S) over the minimal bytes of S; hash length bytes.
bool KytSrp_ComputeSessionKey(int hashType, KytSrpBytes S, uint8_t* out);
// M = H(H(N) XOR H(g) ‖ H(I) ‖ s ‖ A ‖ B ‖ K); hash length bytes.
bool KytSrp_ComputeM(int hashType, int group, KytSrpBytes identity, KytSrpBytes salt, KytSrpBytes A, KytSrpBytes B,
                     KytSrpBytes K, uint8_t* out);
// H(A ‖ M ‖ K); hash length bytes.
bool KytSrp_ComputeHAMK(int hashType, KytSrpBytes A, KytSrpBytes M, KytSrpBytes K, uint8_t* out);

// ---- Client (viewer) ----

struct KytSrpClient;

// The random source of the private values: mbed TLS's callback form, mbedtls_f_rng unless replaced.
using KytSrpRandom = int (*)(void* context, unsigned char* out, size_t length);

KytSrpClient* KytSrpClient_New();
// Replaces the random source (before Init, which draws a); for fixed test values.
void KytSrpClient_SetRandom(KytSrpClient* client, KytSrpRandom random, void* context);
// Hash type 2, group 1; copies the texts, draws a and computes A. 1, or -1 when identity or password is NULL, the
// identity is longer than 0xFFFF bytes, or a resource fails.
int KytSrpClient_Init(KytSrpClient* client, bool extended, const char* identity, const char* password);
// One step: 1 (output to send), 0 (the server's H(A, M, K) verified; no output) or -1. The output is a malloc'd
// buffer that the caller frees with free(); NULL when there is none.
int KytSrpClient_Authenticate(KytSrpClient* client, const uint8_t* input, size_t length, uint8_t** output,
                              size_t* outputLength);
// Wipes the password and the exchange state, frees everything.
void KytSrpClient_Free(KytSrpClient* client);

// ---- Server (sharer) ----

struct KytSrpServer;

// KytSrpServer_Configure results.
constexpr int KYT_SRP_CONFIGURE_STARTED = 0;
constexpr int KYT_SRP_CONFIGURE_NO_INPUT = -1001;
constexpr int KYT_SRP_CONFIGURE_NO_HEADER = -1002;
constexpr int KYT_SRP_CONFIGURE_NOT_MSG1 = -1003;
constexpr int KYT_SRP_CONFIGURE_NO_PARAMS = -1004;
constexpr int KYT_SRP_CONFIGURE_BAD_IDENTITY = -1005;
constexpr int KYT_SRP_CONFIGURE_BAD_LEGACY_IDENTITY = -1006;

// KytSrpServer_Authenticate codes besides -1 (no server, no password, and every failure not listed).
constexpr int KYT_SRP_SERVER_NO_INPUT_1 = -1001;
constexpr int KYT_SRP_SERVER_BAD_IDENTITY = -1002; // legacy
constexpr int KYT_SRP_SERVER_IDENTITY_DIFFERS = -1003;
constexpr int KYT_SRP_SERVER_BAD_A = -1004; // legacy
constexpr int KYT_SRP_SERVER_NO_VERIFIER = -1005;
constexpr int KYT_SRP_SERVER_NO_B = -1006;       // A mod N = 0
constexpr int KYT_SRP_SERVER_NO_REPLY_2 = -1007; // legacy
constexpr int KYT_SRP_SERVER_NO_INPUT_2 = -1008;
constexpr int KYT_SRP_SERVER_BAD_PROOF = -1010;
constexpr int KYT_SRP_SERVER_NO_REPLY_4 = -1011; // legacy

KytSrpServer* KytSrpServer_New();
// Replaces the random source of salt and b (before the first step); for fixed test values.
void KytSrpServer_SetRandom(KytSrpServer* server, KytSrpRandom random, void* context);
// Hash type 2, group 1 and the extension flag; 1 (-1 without a server).
int KytSrpServer_Init(KytSrpServer* server, bool extended);
// Reads and stores the identity of message 1 without taking a step; see the KYT_SRP_CONFIGURE_* results, 1 when
// the identity was stored.
int KytSrpServer_Configure(KytSrpServer* server, const uint8_t* input, size_t length);
// The stored identity, or NULL.
const char* KytSrpServer_GetUsername(const KytSrpServer* server);
// -1 when a password is already stored or the given one is NULL; a non-NULL identity replaces the stored one; the
// password is copied; 1.
int KytSrpServer_SetCredentials(KytSrpServer* server, const char* identity, const char* password);
// One step: 1 (message 2 to send), 0 (M verified, message 4 to send) or a negative code. The output is a malloc'd
// buffer that the caller frees with free().
int KytSrpServer_Authenticate(KytSrpServer* server, const uint8_t* input, size_t length, uint8_t** output,
                              size_t* outputLength);
// Wipes the password and the exchange state, frees everything.
void KytSrpServer_Free(KytSrpServer* server);
