// The request helpers of the broker client that other modules share: an easy handle prepared for a GET through
// the HTTP client wrapper, and the check of a finished transfer against the HTTP statuses a call accepts.
#pragma once

#include "rtc/curl.h"

// A handle with KytCurl_SetUrl and KytCurl_Config applied (the configuration's result is not judged here: a failed
// one leaves HTTPS without trust anchors) and, with a stream, KytCurl_WriteCallback writing into it. NULL when no
// handle can be made. Perform it with KytCurl_Perform and free it with KytCurl_Cleanup.
CURL* KytOAuthUtil_GetCurlRequest(const char* url, KytStream* reply);
// False when the transfer succeeded and its HTTP status is one of `accepted` (a list ended by 0); true otherwise.
// A failed transfer logs `curl_easy_perform failure on call "<call>": <error>` (warning), a status outside the list
// `Curl request returned bad response on call "<call>" (HTTP response=<status>)` (information). After a successful
// transfer the status goes to *status when given.
bool KytOAuthUtil_CheckCurlError(const char* call, CURL* handle, CURLcode result, const long* accepted, long* status);
