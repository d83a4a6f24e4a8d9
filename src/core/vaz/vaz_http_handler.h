// The handler of HTTP requests that the broker relays to this peer over the RPC link, and the lookup of a
// brokered session by its id.
//
// Routes (method and target compared exactly, with case):
//   POST "/drex/kyt/peer/initiate"   a new sharer's session; "Vaz-Version" absent or 2: version 2, 3 or more: that
//                                    version; below 2 (or not a decimal number): refused
//   POST "/drex/kyt/peer/exchange"   to the session named by "Vaz-Session-Id", by its version
//   POST "/drex/kyt/peer/complete"   the same
//   POST "/drex/kyt/peer/terminate"  version 3 or more: the session's handler; below 3: ended here, 200
//   GET  "/drex/kyt/sessions/<id>"   a 36-character id: no such session 404; below 3: 200 here; else its handler
// Anything else, a request line that is not "<method> <target> HTTP/1...", and every request while the client's
// version is neither 2 nor 3 are answered "HTTP/1.1 400 Bad Request". A route whose handler fails without a
// response is answered 400 as well (404 for the missing session of a status query).
//
// Contract: the handler runs on the broker thread, one request at a time (the RPC peer posts the relayed requests
// to the client's dispatch queue); the request text is outside input and only read. It always leaves a response
// in the call.
#pragma once

#include "rpc/zorv_http.h"

#include <cstdint>

struct KytVaz;
struct KytVazSession;
struct ZorvRpcPeer;

constexpr uint32_t KYT_VAZ_HANDLER_TIMEOUT = 10000; // ms given to each session handler

constexpr const char* KYT_VAZ_RSP_OK = "HTTP/1.1 200 OK\r\n\r\n";
constexpr const char* KYT_VAZ_RSP_BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr const char* KYT_VAZ_RSP_NOT_FOUND = "HTTP/1.1 404 Not Found\r\n\r\n";

// Answers one relayed request: the route's result (1 or more on success).
int KytVaz_HttpHandler(ZorvRpcPeer* peer, KytVaz* client, ZorvHttpCall* call);
// The same in the form the RPC peer calls (ZorvRpcPeer_SetHttpHandler with the client as context).
void KytVaz_OnHttpRequest(ZorvRpcPeer* peer, void* client, ZorvHttpCall* call);

// The session of the client (NULL: the default client, made when absent) whose key is the first 32 bits of the
// GUID text's binary form; NULL for a text that is no GUID or when none matches. Borrowed from the session list.
KytVazSession* KytVaz_FindSessionById(KytVaz* client, const char* sessionId);
