// The process-wide trust store of HTTPS and of certificate checks: the CA certificates of the embedded "webpki"
// resource bundle (packed at build time from the system's CA list) in one mbed TLS chain. Linux has no system
// certificate stores of its own beside that list, so the bundle is the whole store. The environment variable
// DREX_TRUSTED_CA_FILE may name a PEM file of further CA certificates (a private CA, a test CA): they are added to
// every store that loads the bundle. A file that cannot be read, exceeds 1 MiB or holds anything that does not parse
// adds nothing and is logged as an error; the bundle's anchors then stay the whole store.
#pragma once

#include <mbedtls/x509_crt.h>

#include <cstdint>

constexpr const char* KYT_WEBPKI_EXTRA_CA_FILE_ENV = "DREX_TRUSTED_CA_FILE";
constexpr uint64_t KYT_WEBPKI_EXTRA_CA_FILE_MAX = 1024 * 1024; // bytes

struct KytWebPki;

// The process-wide store, created on the first reference; each call adds one. NULL when it cannot be built.
KytWebPki* KytWebPki_Get();
// Drops one reference (never below 0); the last frees the store. The references left.
int KytWebPki_Release();
// A store, with the certificates loaded when `load` is set; NULL when memory runs out or the loading fails.
KytWebPki* KytWebPki_New(bool load);
// Loads the bundle's certificates into the chain: 0, the library's negative code when the bundle text does not
// parse, -1 when the bundle cannot be opened or has no "certs.pem".
int KytWebPki_Init(KytWebPki* store);
void KytWebPki_Free(KytWebPki* store);
// The CA chain, handed to mbed TLS as the trusted chain; NULL for a NULL store.
mbedtls_x509_crt* KytWebPki_GetCaChainHandle(KytWebPki* store);
