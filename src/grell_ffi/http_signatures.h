/* HTTP signatures for the broker client, with the C calling convention.
 *
 * Grell_HttpSignature_Create signs a pre-generated signing string ("date: <HTTP date>", one line per covered header)
 * with an RSA private key given as PEM text, and writes the compact header value ("Signature keyId=...,headers=...,
 * signature=<base64url>") and its NUL into the caller's buffer. Grell_HttpSignature_Verify takes a whole signed
 * HTTP/1 request, finds its signature in the "Authorization" and "Http-Authorization" header lines (the last value
 * that parses wins; Http-Authorization values come after the Authorization ones) and verifies it with a trusted
 * public key (key mode, has_public_key non-zero) or with the peer certificate of its "Vaz-Peer-Certificate" header
 * (certificate mode: standard base64 of the DER, its chain validated against the CA chain within 60 s of the local
 * time, its common name compared when one is expected).
 *
 * Replay: a request verifies only when its signature covers "date" or "(created)" and the covered time lies within
 * 60 s, either way, of the local time plus clock_difference; "expires" and "created" are also judged at that time
 * with a leeway of 15 s.
 *
 * Results: 1 for success, 0 for any failure; each failure is logged once at error level (under
 * "grell_ffi::http_signatures"; key and signature errors through the conversions of error_conversions.h, under
 * "kyt::utils"), and no detail crosses into C.
 * An algorithm code outside 4 to 8 is the one silent failure of Create. Create writes nothing on failure, and never
 * more than out_size bytes: a value that does not fit fails. Text fields
 * are NUL-terminated UTF-8 owned by the caller and only read; null record pointers fail with a log line. Both
 * functions are stateless and may run on any thread at once.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GrellHttpSignatureConf {
    const char* key_id;             /* written into the header value */
    const char* signing_string;     /* the pre-generated signing string */
    const uint8_t* private_key_pem; /* PEM text of the signing key, not NUL-terminated */
    uint64_t private_key_pem_len;
    uint32_t algorithm_code;        /* 4 rsa-sha1, 5 rsa-sha224, 6 rsa-sha256, 7 rsa-sha384, 8 rsa-sha512 */
} GrellHttpSignatureConf;

typedef struct GrellHttpSignatureArgs {
    const char* ca_chain_pem; /* the trusted CA chain, leaf's issuer first (read in certificate mode, checked always) */
    const uint8_t* request;   /* the raw signed HTTP/1 request */
    uint64_t request_len;
    uint8_t has_public_key;   /* non-zero: key mode */
    const char* key_id;       /* key mode: the key id the signature must carry */
    const char* public_key_pem; /* key mode: the verifying key */
} GrellHttpSignatureArgs;

typedef struct GrellHttpSignatureExpected {
    uint8_t has_common_name; /* non-zero: the peer certificate's common name must equal common_name */
    const char* common_name;
} GrellHttpSignatureExpected;

uint8_t Grell_HttpSignature_Create(const GrellHttpSignatureConf* conf, char* out, size_t out_size);
/* clock_difference: seconds added to the local UTC time to judge the signature's times (not the certificates'). */
uint8_t Grell_HttpSignature_Verify(const GrellHttpSignatureArgs* args, const GrellHttpSignatureExpected* expected,
                                   int64_t clock_difference);

#ifdef __cplusplus
}
#endif
