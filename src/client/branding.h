// The branding service: finds the organisation's branding archive ("branding.zip" or "branding.7z", in the system
// folder before the data folder) and, on request, downloads an announced archive into the data folder, checks it
// against its announced hash and installs it, or removes an earlier download when no branding is announced any
// more; "OnClientBrandingChange" then tells the application.
//
// Data folder files: "branding.zip" (the installed download), "branding.zip.part" (a download in progress) and
// ".branding" (the hash text of the installed download, exactly as received).
// Hash: a multihash (algorithm code and digest length as varints, then the digest) written as multibase text (its
// first character names the encoding: "z" base58btc, "f"/"F" base16, "b"/"B" base32, "m"/"M" base64, "u"/"U"
// base64url). Accepted algorithms: SHA-1 (0x11), SHA-256 (0x12), SHA-512 (0x13) and SHA-384 (0x20).
//
// One service per process. The worker thread sleeps until a request wakes it and ends after 300000 ms without one;
// downloads retry with a delay of 10 s doubling up to 300 s, watch the stop event and are capped in size.
#pragma once

#include "utils/archive.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KytBrandingService;

// "OnClientBrandingChange": called on the worker thread after a newly installed or removed download.
using KytBrandingChangeFn = void (*)(void* context, KytBrandingService* service);

constexpr uint32_t KYT_BRANDING_IDLE_MS = 300000;
constexpr uint32_t KYT_BRANDING_RETRY_FIRST_MS = 10000;
constexpr uint32_t KYT_BRANDING_RETRY_MAX_MS = 300000;
constexpr uint64_t KYT_BRANDING_MAX_DOWNLOAD = 64ull * 1024 * 1024; // larger downloads are aborted

// The service, created by the first call; every call adds a reference. NULL when creation fails.
KytBrandingService* KytBrandingService_Get();
// Drops a reference; the last stops the worker (waiting for it), and frees the service.
void KytBrandingService_Release();
bool KytBrandingService_RegisterCallback(KytBrandingService* service, const char* name, KytBrandingChangeFn function,
                                         void* context);
// Records the request (both NULL: no branding announced) and wakes the worker; 1, or -1 when exactly one of URL and
// hash is given, the service is NULL or stopping, or the worker cannot be started.
int KytBrandingService_SetBranding(KytBrandingService* service, const char* url, const char* hash);
// The branding archive opened, or NULL when there is none; the caller frees it with KytArchive_Free.
KytArchive* KytBrandingService_GetBranding();

namespace kyt_branding_detail {
// The retry delay after `delay`: doubled, at most KYT_BRANDING_RETRY_MAX_MS.
uint32_t NextRetryDelay(uint32_t delay);
// Multibase text to bytes; false for an unknown base or a bad character.
bool DecodeMultibase(const std::string& text, std::vector<uint8_t>& out);
// Multihash bytes to algorithm code and digest; false when malformed or the length is not the algorithm's.
bool DecodeMultihash(const std::vector<uint8_t>& bytes, uint64_t& code, std::vector<uint8_t>& digest);
// Whether the file's content matches the hash text: 1 match, 0 no match, -1 when the text or path is not UTF-8,
// the hash does not decode, its algorithm is not accepted or the file cannot be read.
int CheckHash(const char* path, const char* hash);
} // namespace kyt_branding_detail
