// Invitation links of the invitation-link service: the link-service URL of a link text and the URL of the
// key-value record behind it. The program's own URL scheme "drexkyt:" may wrap a link, which is then taken from
// inside it ("drexkyt://<link>").
#pragma once

constexpr const char* KYT_URL_PROTOCOL_SCHEME = "drexkyt";
constexpr const char* KYT_URL_PROTOCOL_LINK_SERVICE_DEFAULT = "https://link.drexkyt.net";

// The base URL of the link service (process-wide; the default above until set). Set it before the threads that
// make links start; NULL or an empty text restores the default.
void KytUrlProtocol_SetLinkServiceUrl(const char* url);
// A copy of the base URL (free()); NULL when memory runs out.
char* KytUrlProtocol_GetLinkServiceUrl();
// A new text (free()) with the link-service URL of a link: an https URL as given, "https://<text>" for a text with
// a slash but no scheme, else "<base URL>/<text>" (an invitation id). NULL for NULL, an empty text, another scheme or
// when memory runs out.
char* KytUrlProtocol_CreateUrl(const char* link);
// A new text (free()) with the scheme, host and port (443 left out) of an https URL and the path "/key" followed by
// the URL's own path; NULL when the text does not parse, its scheme is not "https" or its path is shorter than two
// characters.
char* KytUrlProtocol_CreateKeyUrl(const char* url);
