// Connection URLs of the program's own scheme "drex" and the URLs of the invitation-link service.
//
// A connection URL names what a new viewer session connects to:
//   drex://TARGET[:port][/...][?password=P]   kind 1: the target id TARGET (the host alone; a port is not part of it)
//   drex://inv+LINK                           kind 2: an invitation link LINK
//   drex://uni+LINK                           kind 3: a unique link LINK
// The scheme is compared without regard to case, the "inv+" and "uni+" prefixes of the host with it. A link is the
// text after the first "+" of the URL rebuilt from scheme, host, port and path (without the query), with one
// trailing "/" removed. Only the first query parameter is read: when its name is exactly "password", its value,
// with %XX escapes decoded, is the password (none without "=", and none when it decodes to a NUL byte).
//
// The link service's base URL (an https URL without a path) and the https URL of the invitation landing page are
// process-wide, set from the settings (LinkServiceUrl, InvitationPageUrl) at start-up; until then they are the
// built-in defaults below. Each setter takes a copy under a lock, so readers on other threads see one or the other.
//
// Parsed records are made by KytUrlProtocol_Parse and freed with KytUrlProtocol_Free; texts returned by the
// Create functions are new and freed with free().
#pragma once

#include "core/settings_keys.h"

#include <cstdint>

struct KytSettings;
struct KytUrlProtocol;

constexpr const char* KYT_URL_PROTOCOL_SCHEME = "drex";
constexpr const char* KYT_URL_PROTOCOL_LINK_SERVICE_DEFAULT = KYT_SETTINGS_LINK_SERVICE_URL_DEFAULT;
constexpr const char* KYT_URL_PROTOCOL_INVITATION_PAGE_DEFAULT = KYT_SETTINGS_INVITATION_PAGE_URL_DEFAULT;
constexpr const char* KYT_URL_PROTOCOL_INVITATION_PAGE_PATH = "/invitation";

// Kinds of a parsed connection URL.
constexpr uint32_t KYT_URL_PROTOCOL_KIND_TARGET_ID = 1;
constexpr uint32_t KYT_URL_PROTOCOL_KIND_INVITATION = 2;
constexpr uint32_t KYT_URL_PROTOCOL_KIND_UNIQUE = 3;

// TRUE when the URL splits (a scheme is required, a port of 0 allowed) and its scheme is "drex" in any case. With
// an output and a matching scheme, *out receives a new record (left NULL when no record can be made; the result is
// still TRUE). A URL of another scheme gives FALSE and no record. *out is cleared first.
bool KytUrlProtocol_Parse(KytUrlProtocol** out, const char* url);
// Applies a record to the settings of a new viewer session: a password goes to TargetPassword; kind 1 sets the
// target id; kind 2 sets the invitation link and clears the unique link; kind 3 the other way round. 1 applied, 0
// for another kind, -1 for a missing record or settings.
int KytUrlProtocol_Expand(const KytUrlProtocol* record, KytSettings* settings);
void KytUrlProtocol_Free(KytUrlProtocol* record); // NULL ignored

uint32_t KytUrlProtocol_GetKind(const KytUrlProtocol* record); // 0 for NULL
const char* KytUrlProtocol_GetTargetId(const KytUrlProtocol* record);
const char* KytUrlProtocol_GetPassword(const KytUrlProtocol* record);
const char* KytUrlProtocol_GetLink(const KytUrlProtocol* record);

// The link-service URL of a text:
//   - a text that does not split as a URL (scheme optional), or one without a scheme and without "/" (a short link
//     id): "<base URL>/<text>";
//   - one without a scheme holding "/": "https://<text>";
//   - a URL of the scheme "drex" (written exactly so): the same operation applied to its host;
//   - a URL of any other scheme: a copy of the text.
// NULL for NULL or when memory runs out.
char* KytUrlProtocol_CreateUrl(const char* text);
// The key URL under which the link service returns the document behind a link: the scheme must be exactly "https"
// and the path longer than one character, else NULL; port 443 is left out, other ports stay; the path becomes
// "/key" followed by the link's path; the query is dropped.
char* KytUrlProtocol_CreateKeyUrl(const char* url);

// The link service's base URL; NULL or an empty text restores the default. Trailing "/" are removed.
void KytUrlProtocol_SetLinkServiceUrl(const char* url);
char* KytUrlProtocol_GetLinkServiceUrl(); // a copy (free()); NULL when memory runs out
// The invitation landing page's base URL (scheme, host and port); NULL or empty restores the default.
void KytUrlProtocol_SetInvitationPageUrl(const char* url);
// A copy (free()) of the landing page's URL: the base followed by "/invitation".
char* KytUrlProtocol_GetInvitationPageUrl();
// Both of the above from the settings' LinkServiceUrl and InvitationPageUrl; NULL settings restore the defaults.
void KytUrlProtocol_ApplySettings(const KytSettings* settings);
