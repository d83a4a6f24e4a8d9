// The update check: fetches the maker's product-information page (<web site>/productinfo.htm, the WebsiteUrl
// setting), takes the version written behind the first "Drex.Version" and the "=" after it (at most 17
// characters, up to a carriage return or the end), reads up to three numbers "major.minor.patch" from it (parts
// not given are 0) and compares it, packed as major*10000+minor*100+patch, with the running version in its long
// form (2020.2.3). Only a 2xx answer of at most KYT_CLIENT_UPDATE_MAX_PAGE bytes is read; the fetch has the HTTP
// client's time-outs and no retry. The record keeps the current and the latest version texts for the offer.
//
// Results: 1 newer version published, 0 not newer, -1 any failure (the latest text then stays empty). The check
// blocks its caller for the request. One record belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct KytClientUpdate;

constexpr size_t KYT_CLIENT_UPDATE_VERSION_SIZE = 15; // "%d.%d.%d" text and its NUL
constexpr size_t KYT_CLIENT_UPDATE_VALUE_SIZE = 18;   // the extracted value and its NUL
constexpr size_t KYT_CLIENT_UPDATE_MAX_PAGE = 1024 * 1024;
constexpr const char* KYT_CLIENT_UPDATE_PAGE_PATH = "/productinfo.htm";

// Fetch statuses, as logged ("update check: %d").
constexpr int KYT_CLIENT_UPDATE_FETCHED = 1;
constexpr int KYT_CLIENT_UPDATE_NO_REQUEST = -1001;
constexpr int KYT_CLIENT_UPDATE_REQUEST_FAILED = -1003; // transfer failed, non-2xx answer or page too large
constexpr int KYT_CLIENT_UPDATE_NO_ROOM = -1004;
constexpr int KYT_CLIENT_UPDATE_NO_MEMORY = -1005;

KytClientUpdate* KytClientUpdate_New(); // the web site of the settings' default; null when memory is short
void KytClientUpdate_Free(KytClientUpdate* update);
// The web site whose page is read: scheme, host and port, without the page's path (a trailing slash is dropped).
// 1, or -1 for a null record or address, or an address that is not http or https.
int KytClientUpdate_SetWebsiteUrl(KytClientUpdate* update, const char* url);
int KytClientUpdate_Check(KytClientUpdate* update);
// The texts "%d.%d.%d"; empty until known; null for a null record.
const char* KytClientUpdate_GetLatestVersion(const KytClientUpdate* update);
const char* KytClientUpdate_GetCurrentVersion(const KytClientUpdate* update);

// The steps after the fetch, for a page text (NUL-terminated): the same result as KytClientUpdate_Check.
int KytClientUpdate_Evaluate(KytClientUpdate* update, const char* page);
// The value behind the key into out (KYT_CLIENT_UPDATE_VALUE_SIZE bytes): its length, or -1 when the key, the "="
// or a value is missing.
int KytClientUpdate_ExtractVersion(const char* page, char* out);
// The packed version of a value (0 when it has none), its parts into the out pointers (each may be null); a part
// larger than 65535 counts as 65535.
uint32_t KytClientUpdate_ParseVersion(const char* value, uint16_t* major, uint16_t* minor, uint16_t* patch);
