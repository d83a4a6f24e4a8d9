// The machine-registration client of the broker: a small REST client over HTTPS (libcurl through the OAuth request
// helpers) that asks the broker whether this machine is registered, registers it (a new RSA key pair, a
// certification request and the machine certificate the broker signs) and unregisters it. Its certificate set holds
// "<client unique id>.crt/.key/.csr/-ca-chain.pem" in the realm's folder under "vaz" in the data folder, the same
// files as the client peer set of the broker identity.
//
// Contract:
// - Every call blocks its thread for its requests (libcurl's connect and transfer time-outs) and may run on any
//   thread, but one client is used by one thread at a time. The client is recreated on every connection attempt.
// - A reply is data only when its transfer succeeded with an accepted status: an error status, an error body or a
//   body of the wrong type is a failure and never becomes a certificate. GetMachine's 401 and 404 mean "not
//   registered".
// - The folder is made private (0700) and the key file is written 0600. A registration that fails leaves the files
//   of an earlier registration untouched: the new key pair, request and certificate are made beside them and only
//   replace them once the broker's certificate matches the new key.
// - Access tokens, the Authorization header values and the private key never reach a log.
#pragma once

#include <cstddef>

struct KytVaz;
struct KytVazHttpClient;
struct KytVazConfiguration;
struct KytCertData;
struct KytCert;

constexpr size_t KYT_VAZ_HTTP_CLIENT_URL_LENGTH = 127;  // broker URL, characters
constexpr size_t KYT_VAZ_HTTP_CLIENT_LINK_LENGTH = 511; // HTTP URL and PKI URI, characters

// A client with an empty certificate set, or NULL. Free takes the set with it; NULL is ignored.
KytVazHttpClient* KytVazHttpClient_New();
void KytVazHttpClient_Free(KytVazHttpClient* client);

// Keeps the broker URL, derives its HTTP URL, takes the PKI URI and the realm from the configuration (fetched from
// the broker when NULL) and sets the certificate paths under the realm's folder (made 0700) with the client unique
// id of the application object. 1, or -1 (a URL too long or without HTTP URL, no configuration, no unique id, a
// folder that cannot be made).
int KytVazHttpClient_Init(KytVazHttpClient* client, const char* brokerUrl, const KytVazConfiguration* configuration);

const char* KytVazHttpClient_GetVazHttpUrl(KytVazHttpClient* client); // "" before Init, NULL for NULL
KytCertData* KytVazHttpClient_GetCertData(KytVazHttpClient* client);  // borrowed
KytCert* KytVazHttpClient_GetCert(KytVazHttpClient* client);          // the loaded machine certificate, or NULL

// Refreshes the CA chain from the PKI URI and, when it did not change, loads the stored certificate and key and
// makes them the set's current certificate (`adjust`: a start of validity in the future is moved to the present).
// 1 loaded; negative not (the chain fetch's result, or -1).
int KytVazHttpClient_LoadCertificate(KytVazHttpClient* client, bool adjust);

// GETs "<HTTP URL>/machine/<client unique id>" signed over its Date header with the machine key. 1 registered,
// 0 not registered (no loaded certificate, or 401/404), -1 error. *httpStatus gets the reply's status whenever a
// reply came (0 otherwise).
int KytVazHttpClient_IsMachineRegistered(KytVazHttpClient* client, long* httpStatus);
// Refreshes the CA chain, asks the broker for a certificate (KytVazHttpClient_RequestCreateMachine with the client
// unique id) and loads it. 1 registered with the certificate loaded; negative otherwise.
int KytVazHttpClient_RegisterMachine(KytVazHttpClient* client, const char* accessToken, long* httpStatus);
// POSTs {"csr", "machine_id", "machine_name", "user_agent"} to "<HTTP URL>/machine" with a new key pair's request;
// a 200 reply whose JSON object holds a "certificate" PEM for that key becomes the set's certificate (with the new
// key and request). 1, or -1.
int KytVazHttpClient_RequestCreateMachine(KytVazHttpClient* client, const char* machineId, const char* accessToken,
                                          long* httpStatus);
// DELETEs "<HTTP URL>/machine/<client unique id>" and, on 200, deletes the set's files and forgets its certificate.
// 1, or -1.
int KytVazHttpClient_UnregisterMachine(KytVazHttpClient* client, const char* accessToken, long* httpStatus);

// TRUE when the broker client has a machine-registration client and it answers 1.
bool KytVaz_IsMachineRegistered(KytVaz* client);
