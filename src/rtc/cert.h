// Handles over mbed TLS's X.509 and public-key objects: KytCert (a certificate chain, optionally with its private key
// and the two file paths it came from), KytPkey (a public or private key), KytCrl (a revocation list), and the KytPem
// functions that cut PEM text into single certificates. Parse results are mbed TLS's codes (0 success, negative
// failure); -1 stands for a file that cannot be read or a missing argument; constructors return NULL on failure.
// A handle is used by one thread at a time.
#pragma once

#include "rtc/crypto.h"

#include <mbedtls/pk.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>

struct KytCert;
struct KytPkey;
struct KytCrl;

constexpr size_t KYT_CERT_PATH_SIZE = 512; // kept paths are cut to 511 characters

// Certificates
KytCert* KytCert_New(); // an empty object (count 0)
// Parses a certificate file and a private-key file (password may be NULL); NULL unless both parse.
KytCert* KytCert_Load(const char* certificateFile, const char* privateKeyFile, const char* password);
// form 1: DER; any other form: PEM or DER (PEM text must count its terminating zero in `length`). Count 1.
KytCert* KytCert_LoadData(const uint8_t* data, size_t length, int form);
KytCert* KytCert_LoadPemData(const char* text); // KytCert_LoadData with the text and its zero, form 2
// One or more PEM certificates, laid out element by element; NULL when any fails; count 0 for text without any.
KytCert* KytCert_LoadPemChain(const char* text);
// Appends a DER copy of every certificate of `chain` and lays out the object's chain; 1, or -1.
int KytCert_Init(KytCert* certificate, const mbedtls_x509_crt* chain);
int KytCert_ParseData(KytCert* certificate, const uint8_t* data, size_t length, int form); // count 1 on success
int KytCert_ParseFile(KytCert* certificate, const char* path);                             // count 1 on success
// Every regular file in the folder; 0 when all parse, else the number that failed; -1 when it cannot be searched.
int KytCert_ParsePath(KytCert* certificate, const char* folder);
KytCert* KytCert_Clone(const KytCert* certificate); // the paths, the first certificate (count 1) and the key
void KytCert_Free(KytCert* certificate);            // NULL and chain elements are ignored
int32_t KytCert_Count(const KytCert* certificate);  // -1 for NULL
KytCert* KytCert_Next(const KytCert* certificate);
mbedtls_x509_crt* KytCert_GetHandle(const KytCert* certificate); // the chain node the object points at
KytPkey* KytCert_GetPkey(const KytCert* certificate);
void KytCert_SetPkey(KytCert* certificate, KytPkey* key); // the object takes the key and frees any previous one
const char* KytCert_GetCertificateFile(const KytCert* certificate);
const char* KytCert_GetPrivateKeyFile(const KytCert* certificate);
size_t KytCert_GetRawData(const KytCert* certificate, const uint8_t** data);  // DER bytes; 0 when none
size_t KytCert_GetSignData(const KytCert* certificate, const uint8_t** data); // DER of the TBSCertificate
// mbed TLS's verification flags (0: valid); every argument but the certificate may be NULL. 0xFFFFFFFF when the
// certificate is missing or empty or the verification could not run.
uint32_t KytCert_Verify(const KytCert* certificate, const KytCert* trustChain, const KytCrl* crl,
                        const char* expectedName);
bool KytCert_ValidKey(const KytCert* certificate);        // the certificate's public key is the object's private key
bool KytCert_ShouldBeRenewed(const KytCert* certificate); // within the last calendar month of validity or past it
bool KytCert_FixValidFromTime(KytCert* certificate);      // a start of validity in the future becomes the present

// PEM functions: only "-----BEGIN CERTIFICATE-----\n" and "-----END CERTIFICATE-----\n" (line feed right after the
// dashes) mark a block.
size_t KytPem_CountCerts(const char* text); // complete blocks
// begin: the BEGIN marker of the first complete block; end: just past the line feed of its END marker.
bool KytPem_FindCert(const char* text, const char** begin, const char** end);
// One malloc'd allocation: a NULL-ended array of pointers followed by a zero-terminated copy of every complete block;
// *count the number of blocks. NULL for NULL text.
char** KytPem_SplitCerts(const char* text, size_t* count);

// Keys
KytPkey* KytPkey_New();
void KytPkey_Free(KytPkey* key);
mbedtls_pk_context* KytPkey_GetHandle(const KytPkey* key);
// Private keys in PEM (length counting the zero) or DER, optionally encrypted with the password.
int KytPkey_ParseKeyData(KytPkey* key, const uint8_t* data, size_t length, const uint8_t* password,
                         size_t passwordLength);
int KytPkey_ParseKeyFile(KytPkey* key, const char* path, const char* password);
int KytPkey_ParsePublicKeyData(KytPkey* key, const uint8_t* data, size_t length);
int KytPkey_ParsePublicKeyFile(KytPkey* key, const char* path);
KytPkey* KytPkey_Clone(const KytPkey* key); // through the private key's PEM; NULL for a public key or failure
// Signs a precomputed hash whose length is the digest size of the type. *signatureLength: the buffer's size on entry,
// the signature's length on return (the size needed when MBEDTLS_ERR_PK_BAD_INPUT_DATA says the buffer is short).
int KytPkey_Sign(const KytPkey* key, KytDigestType type, const uint8_t* hash, size_t hashLength, uint8_t* signature,
                 size_t* signatureLength);
int KytPkey_Verify(const KytPkey* key, KytDigestType type, const uint8_t* hash, size_t hashLength,
                   const uint8_t* signature, size_t signatureLength);

// Revocation lists
KytCrl* KytCrl_New();
void KytCrl_Free(KytCrl* crl);
int KytCrl_LoadPath(KytCrl* crl, const char* path); // a revocation list file, PEM or DER
mbedtls_x509_crl* KytCrl_GetHandle(const KytCrl* crl);

namespace kyt_cert_detail {
// The moment KytCert_ShouldBeRenewed compares the present with: the end of validity moved back one calendar month
// (UTC seconds since 1970; a day the earlier month lacks carries into the month after it).
int64_t RenewalTime(const mbedtls_x509_time& validTo);
} // namespace kyt_cert_detail
