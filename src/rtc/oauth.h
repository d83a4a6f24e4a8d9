// The OAuth 2 client of the broker login, speaking HTTPS (KytCurl_Config: the web trust store, the proxy, the user
// agent, 5 s to connect and 10 s per exchange) to the identity server whose base URL it is given.
//
// Two ways to an access token:
// - the device authorisation grant of a user: SendAuthorizationRequest gives a device code and the verification
//   URI the user opens; the polling thread (StartTokenRequestThread) then asks the token endpoint every "interval"
//   seconds of that reply (5 s without one) until the token arrives and calls "OnAuthorizationSuccess" (a
//   void(void* context) function) on the polling thread, or until the server answers an error other than
//   "authorization_pending" / "slow_down", or until StopTokenRequestThread. The finish event is set when the
//   thread ends. Once a device token expired, GetAccessToken(client, true) renews it with the same device code.
// - the service authorisation of the unattended service: a PKCE (S256) authorisation request carrying a JWT
//   assertion signed with the service key, then an authorisation-code grant. The service certificate and key are
//   kept under "<data folder>/sarvo/<host of the base URL>" (folders 0700, the key 0600), named after the client
//   unique id of the application object.
//
// Results: 1 on success, -1 on failure unless a function says otherwise. Every exchange logs a failed transfer or
// a refused status under the logger "KytOAuth" (KytOAuthUtil_CheckCurlError), and a request text longer than its
// limit fails before anything is sent. Tokens, the device code, the code verifier and keys are never logged.
// Replies are read up to 1 MiB; a reply that is no JSON object counts as no reply.
//
// Threads: every operation may be called from any thread. The client's state (texts, tokens, replies, the
// certificate set) is guarded by one lock of the client; no lock is held during an HTTPS exchange or the callback.
// Texts returned by the getters are owned by the client and stay readable until the client is freed or until 64
// newer texts were handed out after them, so a reader on another thread never sees one freed under it.
// KytOAuthClient_Free stops the polling thread before anything is freed; it must not run on the polling thread.
#pragma once

#include "rtc/cert.h"
#include "rtc/oauth_jwt.h"
#include "rtc/oauthutil.h"
#include "utils/callback.h"
#include "utils/event.h"

#include <cstddef>

struct KytOAuthClient;

constexpr const char* KYT_OAUTH_CALLBACK_SUCCESS = "OnAuthorizationSuccess";
// The PKCE code verifier: 64 characters of a 32-character alphabet within RFC 7636's unreserved set (320 bits).
constexpr size_t KYT_OAUTH_CODE_VERIFIER_LENGTH = 64;
constexpr int KYT_OAUTH_DEFAULT_POLL_INTERVAL_MS = 5000;

KytOAuthClient* KytOAuthClient_New(); // NULL when the events, the certificate set or memory cannot be had
void KytOAuthClient_Free(KytOAuthClient* client);

// Replace the text with a copy, or clear it for NULL; FALSE only for a NULL client.
bool KytOAuthClient_SetBaseUrl(KytOAuthClient* client, const char* url);
bool KytOAuthClient_SetClientId(KytOAuthClient* client, const char* id);
bool KytOAuthClient_SetScope(KytOAuthClient* client, const char* scope);
bool KytOAuthClient_SetDeviceCode(KytOAuthClient* client, const char* code);
const char* KytOAuthClient_GetBaseUrl(KytOAuthClient* client); // NULL when unset (or for a NULL client)
const char* KytOAuthClient_GetClientId(KytOAuthClient* client);
const char* KytOAuthClient_GetScope(KytOAuthClient* client);
const char* KytOAuthClient_GetDeviceCode(KytOAuthClient* client);
// "verification_uri" of the last device authorisation reply; NULL before one was received.
const char* KytOAuthClient_GetVerificationUri(KytOAuthClient* client);
kyt_event KytOAuthClient_GetFinishEventHandle(KytOAuthClient* client);
KytCert* KytOAuthClient_GetServerCertificate(KytOAuthClient* client); // the loaded service certificate or NULL
// Writes "<base URL>/auth/fclogout?iss=<client id>"; 1, or -1 without buffer, base URL or client id, or when the
// text does not fit (the buffer then holds an empty text).
int KytOAuthClient_GetLogoutUrl(KytOAuthClient* client, char* buffer, size_t size);
// Only "OnAuthorizationSuccess" is declared: a void (*)(void* context) function.
bool KytOAuthClient_RegisterCallback(KytOAuthClient* client, const char* name, KytCallbackFunction function,
                                     void* context);

// Device login. A new device authorisation starts a new login: it drops the device token, the last token reply
// and the user information of the previous one.
int KytOAuthClient_SendAuthorizationRequest(KytOAuthClient* client); // needs base URL, client id and scope
// Starts the polling thread unless it runs (both events are cleared first); 1.
int KytOAuthClient_StartTokenRequestThread(KytOAuthClient* client);
// Sets the stop event (an exchange of the thread in progress is cut short) and waits for the thread; 1. Called
// from the success callback it only sets the event: the thread ends after the callback returns.
int KytOAuthClient_StopTokenRequestThread(KytOAuthClient* client);
// One device-code grant; 1 when a reply was received and parsed (with a token or with an error), -1 otherwise.
int KytOAuthClient_SendTokenRequest(KytOAuthClient* client);
// No token reply yet, or its "error" is "authorization_pending" or "slow_down"; any other error ends the login.
bool KytOAuthClient_IsAuthorizationPending(KytOAuthClient* client);
// The poll interval in milliseconds: the device authorisation reply's "interval" (s) when above 0, else 5000.
int KytOAuthClient_GetPollInterval(KytOAuthClient* client);
// device TRUE: the device token, renewed first when there is none or it expired; FALSE: the service token, from a
// new service authorisation when there is none or it expired. The compact text, or NULL.
const char* KytOAuthClient_GetAccessToken(KytOAuthClient* client, bool device);
// "userinfo_endpoint" of the OpenID configuration, fetched when missing; NULL on failure.
const char* KytOAuthClient_GetUserInfoEndpoint(KytOAuthClient* client);
// "username" of the user information, fetched when missing with the token of GetAccessToken(device); NULL.
const char* KytOAuthClient_GetUsername(KytOAuthClient* client, bool device);
// Logs the device out (needs base URL and device code); on success the device code, the device token, the token
// reply and the user information are dropped.
int KytOAuthClient_Logout(KytOAuthClient* client);

// Service certificate and service authorisation.
int KytOAuthClient_InitCertificatePath(KytOAuthClient* client);
// Fetches the identity server's CA chain; when it differs from the stored chain file it is saved and *changed set.
int KytOAuthClient_GetCaChain(KytOAuthClient* client, bool* changed);
// Makes a key and request for the id and asks for the service certificate with the device token; saves it.
int KytOAuthClient_RequestServiceCertificate(KytOAuthClient* client, const char* uniqueId);
// Paths, CA chain, request and load: 1, or the failing step's status.
int KytOAuthClient_CertificateCreate(KytOAuthClient* client);
// Paths and CA chain, then the stored certificate: 1; -1 when the chain changed or the certificate does not load.
int KytOAuthClient_CertificateLoad(KytOAuthClient* client);
int KytOAuthClient_CertificateDelete(KytOAuthClient* client);
// Builds and signs the service assertion (RS256 with the service key, valid 60 s) into a new holder (*token,
// freed with KytOAuthJwt_Free); needs the loaded service certificate.
int KytOAuthClient_BuildJWT(KytOAuthClient* client, KytOAuthJwt** token);
