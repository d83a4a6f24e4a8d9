// SRD handshake and cipher: the client and server state machines over the messages of srd/srd_message.h, the
// finite-field Diffie-Hellman agreement over a fixed group per key size, the keys derived from it, the HMAC-SHA256
// over the transcript, the optional binding to certificate data, the ChaCha20 and XChaCha20 stream ciphers of the
// Delegate blob, and the payload protection used after a key-only exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include "srd/srd_message.h"

// ---- Groups ----

constexpr uint16_t KYT_SRD_DEFAULT_KEY_SIZE = 256; // the client always proposes it

// One Diffie-Hellman group: the prime of keySize bytes (big-endian) and its generator.
struct KytSrdGroup {
    uint16_t keySize;
    uint16_t generator;
    const uint8_t* prime;
};

// The group of a key size: 256 (2048-bit prime, generator 2), 512 (4096-bit, 5), 1024 (8192-bit, 19); NULL for any
// other size.
const KytSrdGroup* KytSrdCipher_GetGroup(uint16_t keySize);

// ---- Keys and ciphers ----

constexpr size_t KYT_SRD_KEY_SIZE = 32;
constexpr size_t KYT_SRD_IV_SIZE = 32;

struct KytSrdKeys {
    uint8_t delegationKey[KYT_SRD_KEY_SIZE]; // SHA-256(client nonce, shared secret, server nonce)
    uint8_t integrityKey[KYT_SRD_KEY_SIZE];  // SHA-256(server nonce, shared secret, client nonce)
    uint8_t delegationIv[KYT_SRD_IV_SIZE];   // SHA-256(client nonce, server nonce)
};

// Derives the three values from the nonces and the shared secret (its minimal big-endian form, one zero byte for 0).
bool KytSrdCipher_DeriveKeys(const uint8_t clientNonce[KYT_SRD_NONCE_SIZE], const uint8_t* secret, size_t secretLength,
                             const uint8_t serverNonce[KYT_SRD_NONCE_SIZE], KytSrdKeys* keys);
// XORs length bytes with the keystream of the cipher (block counter from 0): cipher 1 is ChaCha20 with the first 8 IV
// bytes as nonce, cipher 2 XChaCha20 with the first 24; in and out may be the same buffer. False for cipher 0 or an
// unknown cipher, or when the cipher refuses the data.
bool KytSrdCipher_Xor(uint8_t cipher, const uint8_t key[KYT_SRD_KEY_SIZE], const uint8_t iv[KYT_SRD_IV_SIZE],
                      const uint8_t* in, uint8_t* out, size_t length);

// ---- Exchange state ----

struct KytSrdState; // one exchange: side, mode, step, sequence counter, group, secrets, transcript, blob, output

// A new state of that side and mode with the start values (key size 256, ciphers 2 then 1, binding off); NULL when
// memory or the crypto library cannot be had.
KytSrdState* KytSrdState_New(bool server, bool keyOnly);
// Wipes every secret and frees the state; nothing for NULL.
void KytSrdState_Free(KytSrdState* state);

// Runs one step with the received message (NULL and 0 for the client's first step). On success *finished tells
// whether the exchange is over and KytSrdState_GetOutput gives the message to send, if any. On failure the error says
// why and there is no output; every later step then fails with BadSequence (the exchange cannot be resumed).
bool KytSrdState_Step(KytSrdState* state, const uint8_t* input, size_t length, bool* finished, KytSrdError* error);
// The message of the last step (owned by the state until the next step); false and NULL/0 when there is none.
bool KytSrdState_GetOutput(const KytSrdState* state, const uint8_t** data, size_t* length);

// The client's hand-over, copied (replacing an earlier one); false for a NULL state or exhausted memory.
bool KytSrdState_SetBlob(KytSrdState* state, const char* type, const uint8_t* data, size_t length);
// The client's blob before the exchange, the received one on the server after it; NULL when there is none.
const KytSrdBlob* KytSrdState_GetBlob(const KytSrdState* state);
// Copies the certificate data that binding tokens cover and turns binding on; false for a NULL state or no memory.
bool KytSrdState_SetCertData(KytSrdState* state, const uint8_t* data, size_t length);

// Payload protection with the chosen cipher under the delegation key, once the keys are derived.
// Encrypt: the input length must be a multiple of 16; the output is a fresh 32-byte IV followed by the encrypted
// input (length + 32). Decrypt: the input must hold at least the 32-byte IV; the output has length - 32 bytes.
// Both set *outLength to the output size and return 1 when they wrote it, 0 when the output buffer is missing or too
// small (nothing produced), -1 on failure (keys not derived, bad length, random source failure).
int KytSrdState_EncryptPayload(KytSrdState* state, const uint8_t* input, size_t length, uint8_t* output,
                               size_t capacity, size_t* outLength);
int KytSrdState_DecryptPayload(const KytSrdState* state, const uint8_t* input, size_t length, uint8_t* output,
                               size_t capacity, size_t* outLength);
