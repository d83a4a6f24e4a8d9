// One set of certificate files of the broker client's peer identity, all in one folder from a base name:
// "<base>.crt" (certificate, PEM), "<base>.key" (private key, PEM, readable by its owner only), "<base>.csr"
// (request, PEM) and "<base>-ca-chain.pem" (the broker's CA chain as PEM certificates). The set makes the key pair
// and request for enrolment, loads and checks the issued certificate, fetches the broker's CA chain and hands it to
// the certificate store. A set belongs to the broker client's thread.
#pragma once

#include "rtc/cert.h"

#include <cstddef>
#include <cstdint>

struct KytCertData;

// Loader failures reported through the verification flags (mbed TLS's own bits).
constexpr uint32_t KYT_CERT_DATA_FLAG_MISSING = 0x40;   // a file is absent or does not load
constexpr uint32_t KYT_CERT_DATA_FLAG_BAD_KEY = 0x8000; // the key does not belong to the certificate
constexpr size_t KYT_CERT_DATA_HASH_SIZE = 65;          // 64 hexadecimal digits and the NUL

// An empty set holding one certificate store reference; NULL when the store is unavailable.
KytCertData* KytCertData_New();
void KytCertData_Free(KytCertData* set);
// Creates the folder when missing and sets the four paths; false when a path does not fit or the folder cannot be
// made.
bool KytCertData_InitPaths(KytCertData* set, const char* folder, const char* baseName);
const char* KytCertData_GetCertPath(const KytCertData* set);
const char* KytCertData_GetKeyFilePath(const KytCertData* set);
const char* KytCertData_GetCsrPath(const KytCertData* set);
const char* KytCertData_GetCaChainPath(const KytCertData* set);
KytCert* KytCertData_GetServerCertificate(const KytCertData* set);
// Replaces the current certificate by a copy of the given one; the copy (owned by the set), NULL on failure.
KytCert* KytCertData_SetServerCert(KytCertData* set, const KytCert* certificate);
// A new RSA 2048 key and a request with the subject CN=<name> (SHA-256, 5 years), written to the key and request
// paths; with `restrict` the key file is made private to the current user, and when that fails it is deleted. The
// request's PEM text (free()), or NULL.
char* KytCertData_GetCsr(KytCertData* set, const char* name, bool restrict);
// Write the certificate or the chain file (the text without its NUL); true when written.
bool KytCertData_SaveCrtFile(KytCertData* set, const char* pem);
bool KytCertData_SaveChainFile(KytCertData* set, const char* pem);
// Loads the certificate and key files and verifies the certificate against the trust chain under the name (with
// `fixStart` a start of validity in the future is moved to the present). A new certificate, or NULL with the
// reason in *flags (when given): KYT_CERT_DATA_FLAG_MISSING, KYT_CERT_DATA_FLAG_BAD_KEY or the verification flags.
KytCert* KytCertData_CertificateLoad(KytCertData* set, const KytCert* trustChain, const char* name, bool fixStart,
                                     uint32_t* flags);
// Loads the stored chain and the certificate, verifies it and, when valid, keeps a copy as the current one.
bool KytCertData_CertLoadSet(KytCertData* set, const char* name, bool fixStart);
KytCert* KytCertData_GetTrustCa(const KytCertData* set); // the chain file's certificates (KytCert_Free), or NULL
// Hands the chain to the certificate store, which takes it; nothing for NULL.
void KytCertData_AddCaChainInCertStore(KytCertData* set, KytCert* chain);
// 0 when the SHA-256 of the text equals that of the chain file, non-zero otherwise (also without a chain file).
int KytCertData_CompareCaChain(const KytCertData* set, const char* pem);
// The chain file's SHA-256 as 64 lower-case hexadecimal digits and a NUL (KYT_CERT_DATA_HASH_SIZE bytes); out is
// untouched and false returned when there is no chain file.
bool KytCertData_GetChainHash(const KytCertData* set, char* out);
bool KytCertData_CopyChainFile(const KytCertData* from, KytCertData* to); // true when written
// GETs "<address>/chain" and, when the reply (status 200 only, not empty) differs from the stored chain, writes it
// and sets *changed. 1, or -1 (the stored chain then unchanged).
int KytCertData_GetVazCaChain(KytCertData* set, const char* address, bool* changed);
// Deletes whichever of the four files exist and empties the path of each deleted one; 1.
int KytCertData_CertificateDelete(KytCertData* set);
