// Invitations: the sharing side posts a JSON document (its target id, its broker URL, a generated password and an
// invitation id) to the invitation-link service, which answers with a short link; the viewing side loads the
// document back from the link's key URL and fills the settings of its new session from it.
//
// Requests go over HTTPS through KytCurl (the web trust store, the proxy, 5 s to connect and 10 s per request) on
// the calling thread; replies are read up to 1 MiB. Create posts to "<link service>/inv" with the headers
// "Content-Type: application/json", "Merivo-IdParam: id" and "Merivo-DstUrl: <invitation landing page>"
// (core/urlprotocol.h). Only a 2xx reply counts: its body, stripped of " \r\n" at both ends, must be a link of at
// most 255 URL characters that has a key URL; an error page is never taken for a link. A loaded document must be a
// JSON object holding a non-empty "targetId" text; anything else (an error object among them) is no invitation.
//
// Each event logs the telemetry event "user_events" with "event_type" "invitation" and "event_type_ex" "create"
// (a new record) or "open" (a document loaded). The password and the document are never logged.
//
// A record is used by one thread at a time; the texts it returns stay valid until it changes or is freed.
#pragma once

#include <cstddef>

struct KytInvitation;
struct KytSettings;

constexpr size_t KYT_INVITATION_LINK_MAX = 255;
constexpr size_t KYT_INVITATION_PASSWORD_LENGTH = 16;
constexpr size_t KYT_INVITATION_USERNAME_MAX = 44;
constexpr const char* KYT_INVITATION_USERNAME_PREFIX = "inv+";

// Results of KytInvitation_Create.
constexpr int KYT_INVITATION_CREATED = 1;
constexpr int KYT_INVITATION_CREATE_ERROR_REQUEST = -1001;  // no document text or no HTTP handle
constexpr int KYT_INVITATION_CREATE_ERROR_TRANSFER = -1002; // the transfer failed or the status was not 2xx
constexpr int KYT_INVITATION_CREATE_ERROR_ANSWER = -1003;   // the answer could not be kept (too large, no memory)
constexpr int KYT_INVITATION_CREATE_ERROR_LINK = -1004;     // the answer is no link

// Results of KytInvitation_LoadInvitation and KytInvitation_Fetch.
constexpr int KYT_INVITATION_LOADED = 1;
constexpr int KYT_INVITATION_LOAD_ERROR_ARGUMENT = -1;    // no settings, no link or no memory
constexpr int KYT_INVITATION_LOAD_ERROR_URL = -1000;      // no link-service URL for the link
constexpr int KYT_INVITATION_LOAD_ERROR_HANDLE = -1001;   // no HTTP handle
constexpr int KYT_INVITATION_LOAD_ERROR_KEY_URL = -1002;  // no key URL: not https, or an empty path
constexpr int KYT_INVITATION_LOAD_ERROR_TRANSFER = -1003; // the transfer failed or the status was not 2xx
constexpr int KYT_INVITATION_LOAD_ERROR_ANSWER = -1004;   // the answer could not be kept
constexpr int KYT_INVITATION_LOAD_ERROR_DOCUMENT = -1005; // the answer is no invitation document

// A new invitation with a generated 16-character "password" and a new GUID "id"; logs the "create" event. NULL
// when memory, randomness or the GUID fails.
KytInvitation* KytInvitation_New();
void KytInvitation_Free(KytInvitation* invitation); // NULL ignored
// Set "targetId" / "vazUrl" (strings, added after the others); TRUE when set.
bool KytInvitation_SetTargetId(KytInvitation* invitation, const char* targetId);
bool KytInvitation_SetVazUrl(KytInvitation* invitation, const char* vazUrl);
// Posts the document to the link service and keeps the short link; one of the Create results above.
int KytInvitation_Create(KytInvitation* invitation);
const char* KytInvitation_GetDrexLink(const KytInvitation* invitation); // "" before a successful Create
// The document's string members; NULL when absent, not a string, or for a NULL record.
const char* KytInvitation_GetPassword(const KytInvitation* invitation);
bool KytInvitation_HasPassword(const KytInvitation* invitation);
const char* KytInvitation_GetId(const KytInvitation* invitation);
const char* KytInvitation_GetTargetId(const KytInvitation* invitation);
const char* KytInvitation_GetVazUrl(const KytInvitation* invitation);

// Loads the document behind a link (a short link id, "host/path", an https URL or a "drex" URL) and applies it:
// "targetId" -> TargetId, "vazUrl" -> VazUrl, "password" -> TargetPassword with the authentication type SRP (2),
// and the target user name "inv+" followed by "id" (cut to 44 characters). Members that are absent or not strings
// are skipped. Logs the "open" event once a document is loaded. One of the Load results above.
int KytInvitation_LoadInvitation(const char* link, KytSettings* settings);
// Fetches the document behind a link into the record, replacing its own; logs the "open" event; a Load result.
int KytInvitation_Fetch(KytInvitation* invitation, const char* link);
// An empty record for KytInvitation_Fetch: no password, no id, no event. NULL when memory runs out.
KytInvitation* KytInvitation_NewEmpty();
