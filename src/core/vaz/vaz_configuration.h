// The broker's published configuration: the router URI, the identity-server URI, the PKI URI, the realm and the
// client id, fetched over HTTPS from the broker's ".well-known/configuration" document.
//
// Contract:
// - A configuration is only ever made from a successful (2xx) reply whose body is a JSON object holding the
//   string members "sarvo_uri", "grell_uri", "realm" and "drex_client_id", and optionally "vaz_router_uri" (the
//   broker URL itself stands in for it when absent). Each text keeps at most 127 characters.
// - An error status, an error page, a body that is no JSON object or a member of the wrong type is a failure and
//   never data; a failed request leaves the caller's record untouched.
// - Every call blocks its thread for the request (connect time-out 5 s, whole transfer 10 s) and may run on any
//   thread; records are owned by their caller.
#pragma once

#include <cstdint>

struct KytVazConfiguration; // core/vaz/vaz_internal.h gives its members to the broker library

// The path of the document under the broker's HTTP URL.
constexpr const char* KYT_VAZ_CONFIGURATION_PATH = ".well-known/configuration";

// Fetches the configuration of the broker URL into the record: 1, or -1 (the record is then unchanged).
int KytVazUtil_GetConfiguration(const char* brokerUrl, KytVazConfiguration* configuration);

// A new record fetched for the broker URL; NULL when the fetch fails or memory runs out.
KytVazConfiguration* KytVazConfiguration_New(const char* brokerUrl);
// The members of a record; NULL for a NULL record. Borrowed from the record.
const char* KytVazConfiguration_GetRealm(const KytVazConfiguration* configuration);
const char* KytVazConfiguration_GetRouterUri(const KytVazConfiguration* configuration);
const char* KytVazConfiguration_GetIdentityServerUri(const KytVazConfiguration* configuration);
const char* KytVazConfiguration_GetPkiUri(const KytVazConfiguration* configuration);
const char* KytVazConfiguration_GetClientId(const KytVazConfiguration* configuration);
void KytVazConfiguration_Free(KytVazConfiguration* configuration); // NULL is ignored
