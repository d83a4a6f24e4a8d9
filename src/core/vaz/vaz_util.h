// Discovery helpers of the broker client: the HTTPS base URL of a broker URL, the broker folders of a realm, the
// record of the realm last used, the machine's computer name and DNS domain, the broker protocol version asked for
// by the environment, and HTTP signatures over a key file. The broker's published configuration is in
// core/vaz/vaz_configuration.h.
//
// Contract:
// - Output buffers are NUL-terminated on success; a result that does not fit fails (-1) rather than being cut.
// - A realm names a folder: it must be a plain, non-empty name (no "/", "\", "." or ".." and no control
//   characters), since it comes from the broker's document; any other realm fails.
// - No function keeps state; all may run on any thread. Key material read for a signature is wiped after use.
#pragma once

#include "core/vaz/vaz_configuration.h"

#include <cstddef>
#include <cstdint>

struct KytVaz;

// The two host names of the public broker service (production and test). A broker URL on one of them (any case)
// has the HTTP URL "https://api.<host>". They lie under ".invalid", so no build reaches a real service through
// them.
constexpr const char* KYT_VAZ_PUBLIC_HOST = "vaz.drexkyt.invalid";
constexpr const char* KYT_VAZ_PUBLIC_TEST_HOST = "vaz-test.drexkyt.invalid";

// The name of the last-realm file in the "vaz" sub-folder of the data folder.
constexpr const char* KYT_VAZ_FOLDER = "vaz";
constexpr const char* KYT_VAZ_LAST_REALM_FILE = "default.json";

// The HTTPS base URL of the broker's web API: "https://api.<host>" for the public service, else
// "https://host:port/path" for the schemes https and wss and "http://host:port/path" for http and ws (scheme in
// any case; port always written, 443 or 80 by default; one trailing "/" removed; the query dropped; an IPv6 host
// in brackets). 1, or -1 for a URL that does not split, another scheme or a buffer too small.
int KytVazUtil_GetVazHttpUrl(char* out, size_t size, const char* brokerUrl);

// Writes {"realm": realm} to "default.json" in the "vaz" sub-folder of the data folder (made when missing).
// 1 when written, -1 for a NULL realm or when the file cannot be written. The client is not read.
int KytVazUtil_WriteLastRealmUsed(KytVaz* client, const char* realm);

// The realm's folder under "vaz" in the data folder (GetVazPath) or in the server folder (GetServerVazPath); the
// folder is not created. 1, or -1 for a NULL or unusable realm, no folder or a buffer too small.
int KytVazUtil_GetVazPath(char* out, size_t size, const char* realm);
int KytVazUtil_GetServerVazPath(char* out, size_t size, const char* realm);

// The NetBIOS computer name, or "hostname" when it cannot be read: 1; -1 for a NULL buffer or one too small.
int KytVazUtil_GetComputerName(char* out, size_t size);
// The computer's DNS domain (may be empty): 1; -1 when it cannot be read or for a NULL buffer.
int KytVazUtil_GetDnsDomain(char* out, size_t size);

// The broker protocol version the environment asks for (VAZ_VERSION), 3 when unset or not a positive number.
uint32_t KytVazUtil_GetVazVersion();

// Signs the signing string with the PEM private key in the file (rsa-sha256) and writes the header value into
// out: 1, or -1 when an argument is NULL, the key file cannot be read or the signature cannot be made or fit.
int KytVazUtil_CreateHttpSignature(const char* keyPath, const char* keyId, const char* signingString, char* out,
                                   size_t size);
