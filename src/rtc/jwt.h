// JSON web tokens in the compact JWS form: "<header>.<payload>.<signature>", each part base64url without padding.
// The signature is the key's own scheme over the SHA-256 of "<header>.<payload>" as the parts stand in the token
// (PKCS #1 v1.5 for an RSA key, "RS256"; DER-encoded ECDSA for an EC key, "ES256"). Signing takes the header's
// "alg" as the caller wrote it; checking accepts a token only when its "alg" names the scheme of the checking key,
// so "none" and a token claiming another algorithm are refused.
//
// The compact form is split and its parts decoded by the public-key library (src/pki: the split at the first and
// the last dot, base64url; a part may carry "=" padding here), and RSA tokens are signed and checked with its
// SignatureAlgorithm over the key that mbed TLS read from the file; ECDSA stays with mbed TLS.
//
// Limits: each encoded header and payload at most 1023 characters when signing, a signature of at most 512 bytes
// (RSA keys of up to 4096 bits), and at most 1023 characters for "<header>.<payload>" when checking.
// A token object is used by one thread at a time.
#pragma once

#include <cstddef>

struct KytJwt;

constexpr size_t KYT_JWT_PART_MAX_LENGTH = 1023;
constexpr size_t KYT_JWT_SIGNATURE_MAX_SIZE = 512;

KytJwt* KytJwt_New(); // NULL when memory runs out
void KytJwt_Free(KytJwt* token);
// Parse the JSON text and keep it; 1, or -1 for a NULL token or text that is not JSON (the value is then absent
// and KytJwt_SignJwt fails).
int KytJwt_SetHeader(KytJwt* token, const char* json);
int KytJwt_SetPayload(KytJwt* token, const char* json);
// Signs header and payload with the private key in the file (PEM or DER, no password) and keeps the compact text;
// 1 or -1.
int KytJwt_SignJwt(KytJwt* token, const char* privateKeyFile);
const char* KytJwt_GetRaw(const KytJwt* token); // the compact text; NULL before Load or SignJwt
// Splits and decodes a compact token: three parts, header and payload JSON objects, a signature of at least one
// byte. 1 or -1.
int KytJwt_Load(KytJwt* token, const char* text);
// True when the token's "alg" is the public key's scheme and its signature verifies over its first two parts.
// Claims such as "exp" are not examined.
bool KytJwt_IsValid(const KytJwt* token, const char* publicKeyFile);
// Payload members by dotted name ("a.b" is member "b" of the object "a").
double KytJwt_GetPayloadDoubleValue(const KytJwt* token, const char* name);      // 0 when absent, -1 for NULL token
const char* KytJwt_GetPayloadStringValue(const KytJwt* token, const char* name); // NULL when absent or no text
bool KytJwt_HasPayloadDoubleValue(const KytJwt* token, const char* name);
bool KytJwt_HasPayloadStringValue(const KytJwt* token, const char* name);
