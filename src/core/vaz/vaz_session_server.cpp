// The sharer's side of brokered sessions: the answers to the messages that the broker relays (initiate, exchange,
// complete, terminate, status) and the session thread that accepts TLS and hands the transport to a new sharer.
//
// Every check here refuses: a request whose session token, token claims or HTTP signature does not check out ends
// with -1 and no response (the handler then answers 400), so an unauthenticated session is never accepted.
#include "core/vaz/vaz_session_server.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_session_internal.h"
#include "core/vaz/vaz_session_v2.h"
#include "core/vaz/vaz_session_v3.h"
#include "core/vaz/vaz_status.h"
#include "core/vaz/vyn/vyn_association.h"
#include "grell_ffi/http_signatures.h"
#include "grell_ffi/jwt.h"
#include "pki/jwt/jwt.h"
#include "pki/x509/base64.h"
#include "rtc/bio.h"
#include "rtc/certdata.h"
#include "rtc/transport.h"
#include "utils/env.h"
#include "utils/event.h"
#include "utils/file.h"
#include "utils/http.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#define TAG "KytVaz"

namespace {

constexpr uint32_t kTlsAcceptTimeout = 10000; // ms, the TLS layer's default
constexpr size_t kRelayListSize = 2048;
constexpr size_t kUserIdSize = 128;
constexpr const char* kBrokerKeyId = "vaz-server";

struct Head {
    char** lines = nullptr;
    int count = 0;
    explicit Head(const ZorvHttpCall* call)
    {
        if (call && call->request)
            count = KytHttp_SplitHeaderLines(call->request, call->requestLength, &lines);
    }
    ~Head() { std::free(lines); }
    Head(const Head&) = delete;
    Head& operator=(const Head&) = delete;
    bool ok() const { return count > 0 && lines; }
    const char* value(const char* name) const { return ok() ? KytHttp_GetFieldValue(lines, count, name) : nullptr; }
};

struct MallocText {
    char* text = nullptr;
    ~MallocText() { std::free(text); }
};

struct TokenHandle {
    GrellSessionToken* token = nullptr;
    ~TokenHandle() { Grell_SessionToken_Free(token); }
};

int Respond(ZorvHttpCall* call, const std::string& text)
{
    return ZorvHttpCall_SetRsp(call, text.data(), text.size()) == 0 ? 1 : -1;
}

int RespondOk(ZorvHttpCall* call)
{
    return Respond(call, "HTTP/1.1 200 OK\r\n\r\n");
}

// The request's body when its Content-Type is exactly application/json.
std::optional<std::string> JsonBody(const ZorvHttpCall* call)
{
    MallocText body;
    size_t length = 0;
    if (!call || !call->request ||
        KytHttp_GetContent(call->request, call->requestLength, &body.text, &length, KYT_VAZ_CONTENT_TYPE_JSON) != 1)
        return std::nullopt;
    return std::string(body.text, length);
}

const char* BrokerPublicKey(KytVaz* client)
{
    if (!client || !client->publicKey || client->publicKey->empty()) {
        KYT_LOG_W(TAG, "Couldn't load vaz public key pem file");
        return nullptr;
    }
    return client->publicKey->c_str();
}

// The relay version of an initiate request: 2 without the line; a value below 2 (text that is no number reads as
// 0) is refused.
bool ReadVynVersion(KytVazSession* session, const Head& head)
{
    uint32_t version = 2;
    if (const char* text = head.value(KYT_VAZ_HEADER_VYN_VERSION)) {
        long long value = 0;
        for (const char* c = text; *c >= '0' && *c <= '9' && value <= UINT32_MAX; ++c)
            value = value * 10 + (*c - '0');
        if (value < 2 || value > UINT32_MAX) {
            KYT_LOG_W(TAG, "Unexpected Vyn-Version: %d", value > INT32_MAX ? INT32_MAX : static_cast<int>(value));
            return false;
        }
        version = static_cast<uint32_t>(value);
    }
    KytVazSession_SetVynVersion(session, version);
    return true;
}

std::optional<std::string> CaChain(KytVaz* client)
{
    const char* path = client ? KytCertData_GetCaChainPath(client->serverPeerCerts) : nullptr;
    size_t size = 0;
    uint8_t* data = path ? KytFile_Load(path, &size, 0) : nullptr;
    if (!data || size == 0) {
        std::free(data);
        KYT_LOG_W(TAG, "Couldn't read CA chain file");
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    std::free(data);
    return text;
}

// The signature check of a version-3 request. Peer form (no key): the viewer's certificate in
// "Vaz-Peer-Certificate", chained to the CA chain and carrying the common name. Broker form: key id "vaz-server"
// with the broker's public key.
bool CheckSignature(KytVaz* client, const ZorvHttpCall* call, const std::string& caChain, const char* commonName,
                    const char* brokerKey)
{
    GrellHttpSignatureArgs args{};
    args.ca_chain_pem = caChain.c_str();
    args.request = reinterpret_cast<const uint8_t*>(call->request);
    args.request_len = call->requestLength;
    GrellHttpSignatureExpected expected{};
    if (brokerKey) {
        args.has_public_key = 1;
        args.key_id = kBrokerKeyId;
        args.public_key_pem = brokerKey;
    } else {
        expected.has_common_name = 1;
        expected.common_name = commonName;
    }
    if (Grell_HttpSignature_Verify(&args, &expected, KytVaz_GetClockDiff(client)) != 1) {
        KYT_LOG_W(TAG, "Invalid HTTP signature (V3)");
        return false;
    }
    return true;
}

// Exchange and complete of version 3: the peer form against the viewer that initiated the session.
bool CheckPeerSignature(KytVazSession* session, const ZorvHttpCall* call)
{
    KytVaz* client = KytVazSession_GetVaz(session);
    std::optional<std::string> caChain = CaChain(client);
    if (!caChain)
        return false;
    const char* peer = KytVazSession_GetSourcePeerId(session);
    if (!peer || !*peer) {
        KYT_LOG_W(TAG, "Invalid HTTP signature (V3)");
        return false;
    }
    return CheckSignature(client, call, *caChain, peer, nullptr);
}

// Status and terminate: the peer form when the request carries the viewer's certificate, else the broker form.
bool CheckPeerOrBrokerSignature(KytVazSession* session, const ZorvHttpCall* call)
{
    Head head(call);
    if (!head.ok())
        return false;
    KytVaz* client = KytVazSession_GetVaz(session);
    std::optional<std::string> caChain = CaChain(client);
    if (!caChain)
        return false;
    if (head.value(KYT_VAZ_HEADER_PEER_CERTIFICATE)) {
        const char* peer = KytVazSession_GetSourcePeerId(session);
        if (!peer || !*peer) {
            KYT_LOG_W(TAG, "Invalid HTTP signature (V3)");
            return false;
        }
        return CheckSignature(client, call, *caChain, peer, nullptr);
    }
    const char* key = BrokerPublicKey(client);
    return key && CheckSignature(client, call, *caChain, nullptr, key);
}

// The claims of a version-2 token whose signature and times were checked already.
std::optional<nlohmann::json> TokenClaims(const char* token)
{
    auto parts = pki::jwt::split_token(token);
    if (!parts)
        return std::nullopt;
    auto bytes = pki::x509::base64url_decode(parts->payload);
    if (!bytes)
        return std::nullopt;
    nlohmann::json claims = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!claims.is_object())
        return std::nullopt;
    return claims;
}

bool ClaimEquals(const nlohmann::json& claims, const char* name, const char* expected)
{
    auto it = claims.find(name);
    return expected && *expected && it != claims.end() && it->is_string() && it->get<std::string>() == expected;
}

// Steps shared by both initiates after the version-specific checks: the session id, the session list, the answer.
int AcceptInitiate(KytVazSession* session, ZorvHttpCall* call, const char* sessionId)
{
    KytVazSession_SetSessionId(session, sessionId);
    if (!KytVazSession_InsertById(session, sessionId))
        return -1;
    return RespondOk(call);
}

// Exchange, both versions (the version-3 signature has been checked): the accepting association, its candidates,
// the accept, the answer.
int Exchange(KytVazSession* session, ZorvHttpCall* call, const std::string& offer, uint32_t timeoutMs,
             kyt_event cancel)
{
    KytVaz* client = KytVazSession_GetVaz(session);
    std::unique_ptr<VynAssociation, void (*)(VynAssociation*)> association(VynAssociation_New(1), VynAssociation_Free);
    if (!association || !VynAssociation_SetId(association.get(), KytVazSession_GetSessionId(session)))
        return -1;
    VynAssociation_SetVersion(association.get(), KytVazSession_GetVynVersion(session));
    VynAssociation_SetOption(association.get(), 1);
    VynAssociation_SetRemoteDescription(association.get(), offer.c_str());

    std::string relays;
    if (KytVazSession_GetVersion(session) >= 3) {
        char buffer[kRelayListSize] = {};
        if (KytVazSession_GatherRelaysV3(session, KytVaz_GetServerPeerKeyPath(client),
                                         KytVaz_GetServerPeerCertPath(client), KytVaz_GetServerUniqueId(client), buffer,
                                         sizeof(buffer), timeoutMs) != KYT_VAZ_STATUS_SUCCESS)
            return -1;
        relays = buffer;
    } else {
        MallocText list;
        if (KytVazSession_GatherRelaysV2(session, &list.text, timeoutMs, cancel) < 1 || !list.text)
            return -1;
        relays = list.text;
    }
    KYT_LOG_D(TAG, "GatherRelays: %s", relays.c_str());
    if (VynAssociation_AddRelayServers(association.get(), relays.c_str()) <= 0)
        KYT_LOG_W(TAG, "Failed to add relay servers: %s", relays.c_str());

    const KytVazSharerFunctions* server = KytVaz_GetSharerFunctions();
    if (client->server && server && server->gatherHosts && KytEnv_GetBoolValue("VYN_GATHER_HOSTS", true)) {
        MallocText hosts;
        int gathered = server->gatherHosts(client->server, KytVazSession_GetSessionId(session), &hosts.text);
        if (gathered > 0 && hosts.text) {
            KYT_LOG_D(TAG, "GatherHosts: %s", hosts.text);
            VynAssociation_AddHostCandidates(association.get(), hosts.text);
        } else if (gathered < 0) {
            KYT_LOG_W(TAG, "Failed to gather host candidates");
        }
    }
    if (VynAssociation_GatherRelayCandidates(association.get()) <= 0) {
        KYT_LOG_W(TAG, "Failed to gather relay candidates from %s", relays.c_str());
        return -1;
    }
    kyt_event cancelEvent = cancel;
    int accepted = VynAssociation_Accept(association.get(), static_cast<int32_t>(timeoutMs), &cancelEvent);
    if (accepted <= 0) {
        KYT_LOG_W(TAG, "VynAssociation_Accept failure: %d", accepted);
        return -1;
    }
    MallocText answer;
    answer.text = VynAssociation_GetLocalDescription(association.get());
    if (!answer.text || !*answer.text)
        return -1;
    KYT_LOG_D(TAG, "Offer:\n%s", offer.c_str());
    KYT_LOG_D(TAG, "Answer:\n%s", answer.text);
    const size_t length = std::strlen(answer.text);
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(length) + "\r\n\r\n" + answer.text;
    if (Respond(call, response) != 1)
        return -1;
    KytVazSession_SetAssociation(session, association.release());
    return 1;
}

int ExchangeCommon(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel, bool v3)
{
    if (v3)
        KYT_LOG_D(TAG, "KytVazSession_ExchangeV3_s: experimental V3");
    std::optional<std::string> offer = JsonBody(call);
    KytVaz* client = KytVazSession_GetVaz(session);
    if (!offer || !client || !client->server)
        return -1;
    if (v3 && !CheckPeerSignature(session, call))
        return -1;
    return Exchange(session, call, *offer, timeoutMs, cancel);
}

// Complete, both versions, up to the answer: the selected candidate, the session's own TLS over its chain, the
// transport with its "OnClose" callback. The association stays when the candidate is unknown or has no chain.
int CompleteCommon(KytVazSession* session, ZorvHttpCall* call, bool v3)
{
    if (v3)
        KYT_LOG_D(TAG, "KytVazSession_CompleteV3_s: experimental V3");
    VynAssociation* association = KytVazSession_GetAssociation(session);
    if (!association)
        return -1;
    if (v3 && !CheckPeerSignature(session, call))
        return -1;
    std::optional<std::string> body = JsonBody(call);
    if (!body)
        return -1;
    nlohmann::json parsed = nlohmann::json::parse(*body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("candidate") || !parsed["candidate"].is_object())
        return -1;
    const nlohmann::json& id = parsed["candidate"].value("id", nlohmann::json());
    if (!id.is_string() || !VynAssociation_SelectCandidate(association, id.get<std::string>().c_str()))
        return -1;
    KytBio* chain = VynAssociation_TakeSelectedBio(association);
    if (!chain)
        return -1;
    const uint32_t type = KytBio_GetType(chain);
    KytCert* cert = KytVaz_GetServerCert(KytVazSession_GetVaz(session));
    if ((type != KYT_BIO_TYPE_TCP && type != KYT_BIO_TYPE_WEBSOCKET) || !cert) {
        KytBio_ChainFree(chain);
        return -1;
    }
    KytVazSession_SetAssociation(session, nullptr);
    // Every selected chain, a direct TCP connection as much as one through a relay or a WebSocket layer that a
    // relay ends, carries the session inside its own end-to-end TLS with this machine's certificate.
    VynSessionTlsOptions options;
    options.cert = cert;
    KytBio* head = VynSessionTls_Wrap(chain, options);
    if (!head) {
        KytBio_ChainFree(chain);
        return -1;
    }
    KytTransport* transport = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    if (!transport) {
        KytBio_ChainFree(head);
        return -1;
    }
    KytTransport_BioAccept(transport, head);
    KytVazSession_AttachTransport(session, transport);
    return RespondOk(call);
}

// The session thread's teardown after a failed hand-over: the transport is of no use any more. Only the caller
// that sets `closing` tears the session down; when another one has set it, that one waits for this thread.
// TRUE when the session was freed here (the caller must not touch it any more).
bool TearDownFromThread(KytVazSession* session)
{
    if (!KytVazSession_BeginClosing(session))
        return false;
    if (KytTransport* transport = KytVazSession_GetTransport(session)) {
        KytVazSession_SetTransport(session, nullptr);
        KytTransport_RegisterCallback(transport, KYT_TRANSPORT_CALLBACK_CLOSE, nullptr, nullptr);
        KytTransport_Disconnect(transport);
        KytTransport_Free(transport);
    }
    KytVazSession_Terminate(session);
    KytVazSession_Release(session);
    KytVazSession_Free(session); // on this thread: the thread is detached, the record freed
    return true;
}

void KytVazSession_Thread(KytVazSession* session)
{
    KytSetThreadName("KytVazSession");
    const int result = KytVazSession_StartSharer(session, kTlsAcceptTimeout, KytVazSession_GetStopEvent(session));
    if (result < 1 && TearDownFromThread(session))
        return;
    kyt_event_set(session->threadDone);
}

} // namespace

int KytVazSession_InitiateV2_s(KytVazSession* session, ZorvHttpCall* call)
{
    Head head(call);
    if (!session || !head.ok())
        return -1;
    const char* sessionId = head.value(KYT_VAZ_HEADER_SESSION_ID);
    const char* token = head.value(KYT_VAZ_HEADER_SESSION_TOKEN);
    if (!sessionId || !token)
        return -1;
    KytVaz* client = KytVazSession_GetVaz(session);
    const char* key = BrokerPublicKey(client);
    if (!key || !ReadVynVersion(session, head))
        return -1;
    GrellSessionTokenArgs args{token, key};
    if (Grell_SessionToken_CheckV2(&args, KytVaz_GetClockDiff(client)) != 1) {
        KYT_LOG_W(TAG, "Invalid session token (V2)");
        return -1;
    }
    // The token is bound to its session: issued for this session id, from the requesting viewer, to this machine.
    std::optional<nlohmann::json> claims = TokenClaims(token);
    if (!claims || !ClaimEquals(*claims, "vaz_session_id", sessionId) ||
        !ClaimEquals(*claims, "vaz_source_id", head.value(KYT_VAZ_HEADER_SOURCE_ID)) ||
        !ClaimEquals(*claims, "vaz_target_id", KytVaz_GetId(client))) {
        KYT_LOG_W(TAG, "Session token contains invalid data.");
        return -1;
    }
    return AcceptInitiate(session, call, sessionId);
}

int KytVazSession_InitiateV3_s(KytVazSession* session, ZorvHttpCall* call)
{
    KYT_LOG_D(TAG, "KytVazSession_InitiateV3_s: experimental V3 session creation");
    Head head(call);
    if (!session || !head.ok())
        return -1;
    const char* sessionId = head.value(KYT_VAZ_HEADER_SESSION_ID);
    const char* token = head.value(KYT_VAZ_HEADER_SESSION_TOKEN);
    if (!sessionId || !token)
        return -1;
    const char* peerId = head.value(KYT_VAZ_HEADER_PEER_ID);
    if (!peerId) {
        KYT_LOG_E(TAG, "Vaz-Peer-Id header is missing from client's HTTP request (V3)");
        return -1;
    }
    KytVazSession_SetSourcePeerId(session, peerId);
    KytVaz* client = KytVazSession_GetVaz(session);
    const char* key = BrokerPublicKey(client);
    if (!key || !ReadVynVersion(session, head))
        return -1;
    GrellSessionTokenArgs args{token, key};
    TokenHandle decoded;
    decoded.token = Grell_SessionToken_DecodeV3(&args, KytVaz_GetClockDiff(client));
    if (!decoded.token) {
        KYT_LOG_W(TAG, "Invalid session token (V3)");
        return -1;
    }
    const char* serverPeerId = KytVaz_GetServerUniqueId(client);
    GrellSessionTokenExpected expected{peerId, serverPeerId ? serverPeerId : "", sessionId};
    if (Grell_SessionToken_CheckV3(decoded.token, &expected) != 1) {
        KYT_LOG_W(TAG, "Session token contains invalid data.");
        return -1;
    }
    char userId[kUserIdSize] = {};
    const int32_t userIdLength = Grell_SessionToken_GetUserId(decoded.token, userId, sizeof(userId));
    if (userIdLength < 0) {
        KYT_LOG_W(TAG, "Grell_SessionToken_GetUserId() failed.");
        return -1;
    }
    KytVazSession_SetUserId(session, userIdLength > 0 ? userId : nullptr);
    std::optional<std::string> caChain = CaChain(client);
    if (!caChain || !CheckSignature(client, call, *caChain, peerId, nullptr))
        return -1;
    return AcceptInitiate(session, call, sessionId);
}

int KytVazSession_ExchangeV2_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel)
{
    return session ? ExchangeCommon(session, call, timeoutMs, cancel, false) : -1;
}

int KytVazSession_ExchangeV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel)
{
    return session ? ExchangeCommon(session, call, timeoutMs, cancel, true) : -1;
}

int KytVazSession_CompleteV2_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel)
{
    if (!session || CompleteCommon(session, call, false) != 1)
        return -1;
    KytVaz_SessionCompleteV2(session, timeoutMs, cancel);
    return KytVazSession_StartThread(session);
}

int KytVazSession_CompleteV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs)
{
    if (!session || CompleteCommon(session, call, true) != 1)
        return -1;
    KytVaz* client = KytVazSession_GetVaz(session);
    if (KytVazSession_CompleteV3(session, KytVaz_GetServerPeerKeyPath(client), KytVaz_GetServerPeerCertPath(client),
                                 KytVaz_GetServerUniqueId(client), timeoutMs) != KYT_VAZ_STATUS_SUCCESS)
        return -1; // the answer becomes 400; the session keeps its transport until it closes or is terminated
    return KytVazSession_StartThread(session);
}

int KytVazSession_GetStatusV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t /*timeoutMs*/)
{
    if (!session || !CheckPeerOrBrokerSignature(session, call))
        return -1;
    return RespondOk(call);
}

int KytVazSession_TerminateV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t /*timeoutMs*/)
{
    if (!session || !CheckPeerOrBrokerSignature(session, call))
        return -1;
    if (KytVazSession_BeginClosing(session)) {
        if (KytTransport* transport = KytVazSession_GetTransport(session))
            KytTransport_Disconnect(transport); // its "OnClose" finds closing set
        KytVazSession_Release(session);
        KytVazSession_Free(session);
    }
    return RespondOk(call);
}

int KytVazSession_StartThread(KytVazSession* session)
{
    if (!session || session->thread.joinable())
        return 1;
    kyt_event_reset(session->threadDone);
    session->thread = std::thread(KytVazSession_Thread, session);
    return 1;
}

int KytVazSession_StartSharer(KytVazSession* session, uint32_t timeoutMs, kyt_event cancel)
{
    KytVaz* client = KytVazSession_GetVaz(session);
    KytTransport* transport = KytVazSession_GetTransport(session);
    const KytVazSharerFunctions* server = KytVaz_GetSharerFunctions();
    if (!client || !client->server || !transport || !server || !server->startSharer)
        return -1;
    if (KytTransport_TlsAccept(transport, timeoutMs, cancel) < 1)
        return -1;
    KytSettings* settings = client->settings ? client->settings
                            : server->getSettings      ? server->getSettings(client->server)
                                                       : nullptr;
    // From here the sharer owns the transport; its close calls the session's "OnClose".
    return server->startSharer(client->server, settings, KytVazSession_GetUserId(session), transport) == 1 ? 1 : -1;
}
