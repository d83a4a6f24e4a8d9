// The version-2 session messages over the RPC link: the broker calls (create, relays, complete, terminate) and the
// viewer's road through the initiate, exchange and complete messages to the transport on the selected candidate.
#include "core/vaz/vaz_session_v2.h"

#include "core/vaz/curl_helper.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_session_internal.h"
#include "core/vaz/vyn/vyn_association.h"
#include "grell_ffi/http_signatures.h"
#include "rpc/zorv_msg.h"
#include "rpc/zorv_rpc.h"
#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/certdata.h"
#include "rtc/crypto.h"
#include "utils/file.h"
#include "utils/http.h"
#include "utils/log.h"
#include "utils/stream.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Requests are written as HTTP text into a stream, sent by routing id through the client's RPC
// link, and refused unless the reply's status is 200. A create call stores the session id and
// token that the later messages carry, so it comes before an initiate. The initiate resolves the
// target, stores its routing id and goes on to the connect step, which swaps offer and answer,
// opens the selected candidate, sends complete and attaches the transport. The relay list, broker
// complete and terminate calls share one helper and address the broker instead of the peer.
#define TAG "KytVaz"

namespace {

// The checks use >=, so the largest body that passes is 2047 bytes. The exchange offer is not held
// to this limit.
constexpr size_t kBodyLimit = 2048;        // the create and complete bodies
constexpr size_t kAccessTokenSize = 2048;
// 2047 characters hold 511 full base64 groups of four, which is a certificate of at most 1533 DER
// bytes. The buffer in SignCreate adds one byte for the terminator.
constexpr size_t kCertificateLimit = 2047; // base64 characters of the peer certificate
constexpr size_t kDateSize = 64;
constexpr size_t kSignatureSize = 1024;
constexpr uint32_t kRsaSha256 = 6;

// Lets the early returns below drop a half-written request without a free call of their own.
struct StreamDeleter {
    void operator()(KytStream* stream) const { KytStream_Free(stream); }
};
using Stream = std::unique_ptr<KytStream, StreamDeleter>;

// One RPC call's record, released as it goes.
struct Call {
    // The reply lives in this record, so whatever is needed after the scope ends has to be copied
    // out first, as Content does.
    ZorvHttpCall call{};
    Call() { ZorvHttpCall_Init(&call); }
    ~Call() { ZorvHttpCall_Uninit(&call); }
    const char* Reply() const { return call.response ? call.response : ""; }
};

// A value that goes into a head line as it is: no line break or NUL can end the line early.
bool HeadValue(const char* value)
{
    // Null is refused before strpbrk could read it; an empty string passes and gives a line with
    // an empty value. A value such as "a\r\nX: 1" is refused because it would add a second head
    // line.
    return value && !std::strpbrk(value, "\r\n");
}

bool Line(KytStream* stream, const char* name, const char* value)
{
    // A refused value writes nothing, but lines written before it stay in the stream, so a caller
    // that gets false must drop the whole request.
    return HeadValue(value) && KytStream_Format(stream, "%s: %s\r\n", name, value) > 0;
}

// A number prints as digits with at most a sign, so it needs no HeadValue check.
bool Line(KytStream* stream, const char* name, long long value)
{
    return KytStream_Format(stream, "%s: %lld\r\n", name, value) > 0;
}

// The body of a reply with the given content type, or nothing.
std::optional<std::string> Content(const ZorvHttpCall& call)
{
    // GetContent hands back a malloc'ed buffer. It is copied by its length, not up to a NUL, and
    // then freed here.
    char* content = nullptr;
    size_t length = 0;
    if (KytHttp_GetContent(call.response, call.responseLength, &content, &length, KYT_VAZ_CONTENT_TYPE_JSON) != 1)
        return std::nullopt;
    std::string text(content, length);
    std::free(content);
    return text;
}

// Sends the request to the routing id: 1 with the reply's status, -1 (logged as the RPC layer's failure) else.
int Send(KytVazSession* session, uint32_t dstId, KytStream* request, Call* call, int* status, uint32_t timeoutMs,
         kyt_event cancel)
{
    // The RPC layer takes a signed time-out. Without the clamp 4294967295 would turn into -1; with
    // it the call waits 2147483647 ms.
    return KytVaz_RpcHttpRequest(KytVazSession_GetVaz(session), dstId, request, &call->call, status,
                                 static_cast<int32_t>(std::min<uint32_t>(timeoutMs, INT32_MAX)), cancel);
}

// Gives 0 when the session has no client, so callers need no null check of their own before Send.
uint32_t BrokerId(KytVazSession* session)
{
    KytVaz* client = KytVazSession_GetVaz(session);
    return client ? client->brokerRpcId : 0;
}

// The broker calls that carry only the source id: 1 (and the JSON body for the relay list), -1.
int BrokerCall(KytVazSession* session, const char* call, std::string* body, uint32_t timeoutMs, kyt_event cancel)
{
    // A null `body` means that the caller wants just the status. With a `body`, a 200 reply that
    // lacks JSON content counts as a failure, and the caller's string is left as it was.
    Stream request(KytVazRequest_New());
    if (!request || !vaz_v2_detail::WriteBrokerCall(request.get(), session, call))
        return -1;
    Call rpc;
    int status = 0;
    if (Send(session, BrokerId(session), request.get(), &rpc, &status, timeoutMs, cancel) != 1)
        return -1;
    if (KytVaz_ExpectRpcStatus(&rpc.call, status, 200) != 1)
        return -1;
    if (body) {
        std::optional<std::string> content = Content(rpc.call);
        if (!content)
            return -1;
        *body = std::move(*content);
    }
    return 1;
}

// The signing lines of a create call after a fall-back from version 3; FALSE (logged) on failure.
struct Signature {
    std::string peerId;
    std::string certificate;
    char date[kDateSize] = {};
    char value[kSignatureSize] = {};
};

// Fills `out` step by step, so after a false return it may be partly filled and must not be sent.
// The peer id, certificate and key file all belong to the client's peer identity, so the
// certificate sent goes with the id that the signature names.
bool SignCreate(KytVaz* client, Signature* out)
{
    const char* peerId = KytVaz_GetClientUniqueId(client);
    if (!peerId)
        return false;
    out->peerId = peerId;
    const uint8_t* der = nullptr;
    const size_t derLength = KytCert_GetRawData(KytCertData_GetServerCertificate(client->clientPeerCerts), &der);
    if (derLength == 0)
        return false;
    char certificate[kCertificateLimit + 1];
    if (KytBase64_Encode(der, derLength, certificate, sizeof(certificate)) < 0)
        return false;
    out->certificate = certificate;
    if (KytChrono_GetRfc2822Date(out->date, sizeof(out->date)) < 0)
        return false;
    // The date line is the whole signed text. WriteCreate sends this same `date` string in its own
    // head line; formatting a new date there could differ by a second and the signature would no
    // longer match.
    const std::string signing = std::string("date: ") + out->date;
    const char* keyPath = KytCertData_GetKeyFilePath(client->clientPeerCerts);
    if (!keyPath || !*keyPath) {
        KYT_LOG_E(TAG, "No private key. We can't create a http signature.");
        return false;
    }
    size_t keyLength = 0;
    uint8_t* key = KytFile_Load(keyPath, &keyLength, 0);
    bool made = false;
    if (key) {
        GrellHttpSignatureConf conf{peerId, signing.c_str(), key, keyLength, kRsaSha256};
        made = Grell_HttpSignature_Create(&conf, out->value, sizeof(out->value)) == 1;
        // The private key is overwritten before its memory goes back to the heap, whether or not
        // the signature was made.
        std::memset(key, 0, keyLength);
        std::free(key);
    }
    if (!made) {
        KYT_LOG_E(TAG, "CreateHttpSignature failed.");
        return false;
    }
    return true;
}

} // namespace

namespace vaz_v2_detail {

// A null `accessToken` leaves out the authorization line, and a null `signature` leaves out all
// four signing lines, whatever the other signing arguments hold. On false the stream may hold part
// of a request.
bool WriteCreate(KytStream* stream, uint32_t version, const std::string& sourceId, const std::string& targetId,
                 const char* accessToken, const char* peerId, const char* peerCertificate, const char* date,
                 const char* signature)
{
    // The body is built first because its size goes into the head: ids "1" and "2" give 41 bytes,
    // so Content-Length is 41. The replace handler swaps invalid UTF-8 for a replacement
    // character, where the default would throw.
    const std::string body = nlohmann::json::object({{"vaz_source_id", sourceId}, {"vaz_target_id", targetId}})
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (body.size() >= kBodyLimit)
        return false;
    bool ok = KytStream_Format(stream, "POST %s HTTP/1.1\r\n", "/session") > 0 &&
              Line(stream, KYT_VAZ_HEADER_VERSION, static_cast<long long>(version)) &&
              Line(stream, KYT_VAZ_HEADER_CONTENT_TYPE, KYT_VAZ_CONTENT_TYPE_JSON) &&
              Line(stream, KYT_VAZ_HEADER_CONTENT_LENGTH, static_cast<long long>(body.size()));
    // Line checks and prints a single value, so with the "Bearer" prefix the token has to be
    // checked separately here.
    if (ok && accessToken)
        ok = HeadValue(accessToken) && KytStream_Format(stream, "%s: %s %s\r\n", KYT_VAZ_HEADER_AUTHORIZATION,
                                                        "Bearer", accessToken) > 0;
    if (ok && signature)
        ok = Line(stream, KYT_VAZ_HEADER_PEER_ID, peerId) &&
             Line(stream, KYT_VAZ_HEADER_PEER_CERTIFICATE, peerCertificate) &&
             Line(stream, KYT_VAZ_HEADER_DATE, date) && Line(stream, KYT_VAZ_HEADER_HTTP_AUTHORIZATION, signature);
    if (!ok || KytStream_Format(stream, "\r\n") <= 0)
        return false;
    // Room for the whole body is made first, since the result of the write that follows is not
    // looked at.
    if (!KytStream_EnsureRemainingCapacity(stream, body.size()))
        return false;
    KytStream_Write(stream, body.data(), body.size());
    return true;
}

// The chain of && fixes the order and stops at the first failure, so a null session id or token
// ends the request before the closing blank line. There is no body and hence no length line.
bool WriteInitiate(KytStream* stream, const KytVazSession* session)
{
    return KytStream_Format(stream, "POST %s HTTP/1.1\r\n", "/drex/kyt/peer/initiate") > 0 &&
           Line(stream, KYT_VAZ_HEADER_SOURCE_ID, KytVazSession_GetSourceId(session)) &&
           Line(stream, KYT_VAZ_HEADER_SESSION_ID, KytVazSession_GetSessionId(session)) &&
           Line(stream, KYT_VAZ_HEADER_SESSION_TOKEN, KytVazSession_GetToken(session)) &&
           Line(stream, KYT_VAZ_HEADER_VERSION, static_cast<long long>(KytVazSession_GetVersion(session))) &&
           Line(stream, KYT_VAZ_HEADER_VYN_VERSION, static_cast<long long>(KytVazSession_GetVynVersion(session))) &&
           KytStream_Format(stream, "\r\n") > 0;
}

namespace {
// The frame shared by exchange and complete. They name the session by its id and do not send the
// token again, which the initiate has already presented to the peer.
bool WriteMessage(KytStream* stream, const KytVazSession* session, const char* path, const std::string& body)
{
    if (!(KytStream_Format(stream, "POST %s HTTP/1.1\r\n", path) > 0 &&
          Line(stream, KYT_VAZ_HEADER_SOURCE_ID, KytVazSession_GetSourceId(session)) &&
          Line(stream, KYT_VAZ_HEADER_SESSION_ID, KytVazSession_GetSessionId(session)) &&
          Line(stream, KYT_VAZ_HEADER_VERSION, static_cast<long long>(KytVazSession_GetVersion(session))) &&
          Line(stream, KYT_VAZ_HEADER_CONTENT_TYPE, KYT_VAZ_CONTENT_TYPE_JSON) &&
          Line(stream, KYT_VAZ_HEADER_CONTENT_LENGTH, static_cast<long long>(body.size())) &&
          KytStream_Format(stream, "\r\n") > 0))
        return false;
    if (!KytStream_EnsureRemainingCapacity(stream, body.size()))
        return false;
    KytStream_Write(stream, body.data(), body.size());
    return true;
}
} // namespace

bool WriteExchange(KytStream* stream, const KytVazSession* session, const std::string& offer)
{
    return WriteMessage(stream, session, "/drex/kyt/peer/exchange", offer);
}

bool WriteComplete(KytStream* stream, const KytVazSession* session, const std::string& candidateId)
{
    // Gives an object inside an object: id "7" becomes {"candidate":{"id":"7"}}, 24 bytes. The
    // sharer's CompleteCommon refuses an id that is not a string, so it must not be written as a
    // number.
    const std::string body = nlohmann::json::object({{"candidate", {{"id", candidateId}}}})
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (body.size() >= kBodyLimit)
        return false;
    return WriteMessage(stream, session, "/drex/kyt/peer/complete", body);
}

bool WriteBrokerCall(KytStream* stream, const KytVazSession* session, const char* call)
{
    const char* id = KytVazSession_GetSessionId(session);
    // The id becomes part of the request line, where spaces separate the fields: "a b" would end
    // the path after "a". HeadValue comes first because strchr must not get a null.
    return HeadValue(id) && !std::strchr(id, ' ') &&
           KytStream_Format(stream, "POST /session/%s/%s HTTP/1.1\r\n", id, call) > 0 &&
           Line(stream, KYT_VAZ_HEADER_SOURCE_ID, KytVazSession_GetSourceId(session)) &&
           KytStream_Format(stream, "\r\n") > 0;
}

} // namespace vaz_v2_detail

// On success the session holds the broker's id and token and is listed under that id. Failures
// return -1 before any of these are stored.
int KytVaz_SessionCreateV2(KytVazSession* session, const char* targetId, uint32_t timeoutMs, kyt_event cancel)
{
    KytVaz* client = KytVazSession_GetVaz(session);
    if (!client || !targetId)
        return -1;
    char token[kAccessTokenSize] = {};
    // A missing access token is no failure: the create call then goes out without an authorization
    // line.
    const bool hasToken = KytVaz_GetAccessToken(client, token, sizeof(token)) > 0;
    Signature signature;
    // Signing depends on the client's version, while the version line in the request comes from
    // the session. After a fall-back the two can differ: client 3, session 2 gives a signed
    // version-2 create.
    const bool signedCall = KytVaz_GetVersion(client) >= 3;
    if (signedCall && !SignCreate(client, &signature)) {
        std::memset(token, 0, sizeof(token));
        return -1;
    }
    Stream request(KytVazRequest_New());
    const char* source = KytVazSession_GetSourceId(session);
    const bool written =
        request && vaz_v2_detail::WriteCreate(request.get(), KytVazSession_GetVersion(session), source ? source : "",
                                              targetId, hasToken ? token : nullptr, signature.peerId.c_str(),
                                              signature.certificate.c_str(), signature.date,
                                              signedCall ? signature.value : nullptr);
    // The token now lives on in the request alone, so the local copy is wiped before any further
    // return.
    std::memset(token, 0, sizeof(token));
    if (!written)
        return -1;
    Call rpc;
    int status = 0;
    const int sent = Send(session, BrokerId(session), request.get(), &rpc, &status, timeoutMs, cancel);
    // Wiped before `sent` is tested, so that a failed or cancelled send clears the token too.
    if (request)
        std::memset(request->buffer, 0, KytStream_GetPosition(request.get())); // it held the access token
    if (sent != 1)
        return -1;
    if (KytVaz_ExpectRpcStatus(&rpc.call, status, 200) != 1)
        return -1;
    std::optional<std::string> content = Content(rpc.call);
    if (!content)
        return -1;
    const nlohmann::json reply = nlohmann::json::parse(*content, nullptr, false);
    if (!reply.is_object())
        return -1;
    auto id = reply.find("session_id");
    auto sessionToken = reply.find("session_token");
    // Both fields are checked before either is stored, so a bad reply cannot leave a new id beside
    // an old token.
    if (id == reply.end() || !id->is_string() || sessionToken == reply.end() || !sessionToken->is_string())
        return -1;
    // The id is stored first because the list entry below is made under the id read back from the
    // session.
    KytVazSession_SetSessionId(session, id->get<std::string>().c_str());
    KytVazSession_SetToken(session, sessionToken->get<std::string>().c_str());
    KytVazSession_InsertById(session, KytVazSession_GetSessionId(session));
    return 1;
}

// `timeoutMs` is not shared out: resolve, initiate, exchange, connect and complete each get the
// full value, so 10000 can add up to about 50 seconds.
int KytVazSession_InitiateV2_c(KytVazSession* session, const char* targetId, uint32_t timeoutMs, kyt_event cancel)
{
    KytVaz* client = KytVazSession_GetVaz(session);
    if (!client || !targetId)
        return -1;
    // Both versions are set before the request is written, since WriteInitiate reads them from the
    // session. The relay version also sets up the association later, and the sharer takes it from
    // this message, so both ends use 2.
    KytVazSession_SetVersion(session, 2);
    KytVazSession_SetVynVersion(session, 2);
    uint32_t zorvId = 0;
    const int32_t resolved = KytVaz_RpcResolve(
        client, targetId, &zorvId, static_cast<int32_t>(std::min<uint32_t>(timeoutMs, INT32_MAX)), cancel);
    if (resolved != ZORV_RPC_SUCCESS) {
        KYT_LOG_E(TAG, "ZorvRpc_ResolveSync failure: %s", ZorvRpc_ErrorName(resolved));
        return -1;
    }
    // Exchange and complete go to this stored routing id, so the target is resolved once per
    // initiate.
    KytVazSession_SetTargetZorvId(session, zorvId);
    Stream request(KytVazRequest_New());
    if (!request || !vaz_v2_detail::WriteInitiate(request.get(), session))
        return -1;
    Call rpc;
    int status = 0;
    const int sent = Send(session, zorvId, request.get(), &rpc, &status, timeoutMs, cancel);
    std::memset(request->buffer, 0, KytStream_GetPosition(request.get())); // it held the session token
    if (sent != 1)
        return -1;
    if (KytVaz_ExpectRpcStatus(&rpc.call, status, 200) != 1)
        return -1;
    const int connected = KytVazSession_ConnectV2_c(session, timeoutMs, cancel);
    return connected < 1 ? -1 : connected;
}

// Needs the session id, relay version and target routing id, which create and initiate have set.
// The association is local and freed on return; what outlives it is the chain taken from it,
// inside the session's transport.
int KytVazSession_ConnectV2_c(KytVazSession* session, uint32_t timeoutMs, kyt_event cancel)
{
    if (!session)
        return -1;
    struct AssociationDeleter {
        void operator()(VynAssociation* association) const { VynAssociation_Free(association); }
    };
    // 0 makes the viewer's end; the sharer's Exchange passes 1 for the accepting end. Both set the
    // session id as the association's id.
    std::unique_ptr<VynAssociation, AssociationDeleter> association(VynAssociation_New(0));
    if (!association || !VynAssociation_SetId(association.get(), KytVazSession_GetSessionId(session)))
        return -1;
    VynAssociation_SetVersion(association.get(), KytVazSession_GetVynVersion(session));
    VynAssociation_SetOption(association.get(), 1);
    // The text is copied into a string and given back at once, so the returns below have nothing
    // to free.
    char* offerText = VynAssociation_GetLocalDescription(association.get());
    if (!offerText)
        return -1;
    const std::string offer(offerText);
    VynAssociation_FreeText(offerText);
    KYT_LOG_D(TAG, "Offer:\n%s", offer.c_str());

    Stream request(KytVazRequest_New());
    if (!request || !vaz_v2_detail::WriteExchange(request.get(), session, offer))
        return -1;
    const uint32_t target = KytVazSession_GetTargetZorvId(session);
    std::string answer;
    {
        // The block releases the RPC record before the connect below, which may wait for the whole
        // time-out.
        Call rpc;
        int status = 0;
        if (Send(session, target, request.get(), &rpc, &status, timeoutMs, cancel) != 1)
            return -1;
        // An error reply ends the attempt here, with the broker's status: its body is no answer.
        if (KytVaz_ExpectRpcStatus(&rpc.call, status, 200) != 1)
            return -1;
        std::optional<std::string> content = Content(rpc.call);
        if (!content || content->empty())
            return -1;
        answer = std::move(*content);
    }
    KYT_LOG_D(TAG, "Answer:\n%s", answer.c_str());
    VynAssociation_SetRemoteDescription(association.get(), answer.c_str());
    // Connect takes a pointer to the event, hence the local copy; without a cancel event it gets
    // null instead of a pointer to an empty handle.
    kyt_event cancelEvent = cancel;
    if (VynAssociation_Connect(association.get(), static_cast<int32_t>(std::min<uint32_t>(timeoutMs, INT32_MAX)),
                               cancel ? &cancelEvent : nullptr) < 1)
        return -1;
    // From here the chain belongs to this function, and the failure paths up to the complete
    // message must free it. The candidate id is fetched before the checks so that its text is
    // released on those paths as well.
    KytBio* chain = VynAssociation_TakeSelectedBio(association.get());
    char* candidate = VynAssociation_GetSelectedCandidateId(association.get());
    const std::string candidateId = candidate ? candidate : "";
    VynAssociation_FreeText(candidate);
    if (!chain)
        return -1;
    const uint32_t type = KytBio_GetType(chain);
    if ((type != KYT_BIO_TYPE_TCP && type != KYT_BIO_TYPE_WEBSOCKET) || candidateId.empty()) {
        KytBio_ChainFree(chain);
        return -1;
    }
    // The sharer has to hear which candidate was chosen before this side starts using the chain:
    // its complete handler selects the same id, wraps its end in TLS and starts the thread that
    // accepts the handshake.
    if (KytVazSession_CompleteV2_c(session, candidateId.c_str(), timeoutMs, cancel) != 1) {
        KytBio_ChainFree(chain);
        return -1;
    }
    KytTransport* transport = KytVazSession_TransportOnChain(chain, nullptr);
    if (!transport)
        return -1;
    KytVazSession_AttachTransport(session, transport);
    return 1;
}

// Goes to the peer by its routing id. KytVaz_SessionCompleteV2 is the separate call that reports
// completion to the broker.
int KytVazSession_CompleteV2_c(KytVazSession* session, const char* candidateId, uint32_t timeoutMs, kyt_event cancel)
{
    if (!session || !candidateId)
        return -1;
    Stream request(KytVazRequest_New());
    if (!request || !vaz_v2_detail::WriteComplete(request.get(), session, candidateId))
        return -1;
    Call rpc;
    int status = 0;
    if (Send(session, KytVazSession_GetTargetZorvId(session), request.get(), &rpc, &status, timeoutMs, cancel) != 1)
        return -1;
    return KytVaz_ExpectRpcStatus(&rpc.call, status, 200);
}

// On success the caller owns `*relays` and releases it with std::free, as the sharer's Exchange
// does. On -1 it is left untouched.
int KytVazSession_GatherRelaysV2(KytVazSession* session, char** relays, uint32_t timeoutMs, kyt_event cancel)
{
    if (!relays)
        return -1;
    std::string body;
    if (BrokerCall(session, "relays", &body, timeoutMs, cancel) != 1)
        return -1;
    // One byte more than the body, so that the copy takes the terminator along and can be read as
    // a C string.
    char* copy = static_cast<char*>(std::malloc(body.size() + 1));
    if (!copy)
        return -1;
    std::memcpy(copy, body.c_str(), body.size() + 1);
    *relays = copy;
    return 1;
}

// The sharer calls this after it has stored its answer to the viewer and starts the session thread
// whatever the result.
int KytVaz_SessionCompleteV2(KytVazSession* session, uint32_t timeoutMs, kyt_event cancel)
{
    return BrokerCall(session, "complete", nullptr, timeoutMs, cancel);
}

// Needs the session id, which forms part of the request path; without one WriteBrokerCall fails
// and nothing is sent.
int KytVaz_SessionTerminateV2(KytVazSession* session, uint32_t timeoutMs, kyt_event cancel)
{
    return BrokerCall(session, "terminate", nullptr, timeoutMs, cancel);
}
