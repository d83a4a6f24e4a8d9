// The version-3 session calls over the broker's HTTPS API and their entry points.
#include "core/vaz/vaz_session_v3.h"

#include "core/vaz/curl_helper.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_api_v3.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_session_internal.h"
#include "core/vaz/vyn/vyn_association.h"
#include "rtc/bio.h"
#include "rtc/curl.h"
#include "utils/file.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace vaz {

namespace {

// Log tag of the code inside the vaz namespace; the C entry points further down spell out the same
// text themselves.
constexpr const char* TAG = "KytVaz";
constexpr const char* kJson = "application/json";
// These three texts name the peer request, not the URL that is posted to: PeerMessage posts to
// /drex/message and carries the chosen text in the Request-Target header.
constexpr const char* kInitiateTarget = "POST /drex/kyt/peer/initiate";
constexpr const char* kExchangeTarget = "POST /drex/kyt/peer/exchange";
constexpr const char* kCompleteTarget = "POST /drex/kyt/peer/complete";

// Refuses null before the UTF-8 check reads the text. Emptiness is not tested here, so the callers
// that need a non-empty session id add their own *id test.
bool Usable(const char* text)
{
    return text && KytFile_IsValidUtf8(text);
}

void LogEntered(const char* name)
{
    KYT_LOG_D(TAG, "Entered %s", name);
}

// Called only on the success path, so in the debug log an "Entered" line with no matching "Exited"
// line marks a call that returned early with an error.
void LogExited(const char* name)
{
    KYT_LOG_D(TAG, "Exited %s successfully", name);
}

// Gives a POST request with its time-out already set, or the curl error turned into a broker
// status, so that callers handle a single error type. The time-out belongs to this one request;
// nothing is carried over from one request to the next.
SessionResult<CurlRequest> NewPost(const std::string& url, uint64_t timeout_ms)
{
    auto request = CurlRequest::create(url);
    if (!request)
        return pki::Err{request.error().to_status()};
    if (auto timeout = request.value().set_timeout(timeout_ms); !timeout)
        return pki::Err{timeout.error().to_status()};
    request.value().set_method(HttpMethod::Post);
    return std::move(request.value());
}

// The access token of broker requests as "Bearer <token>", when there is one.
void AddAccessToken(CurlRequest& request, KytVaz* client)
{
    // Without a token the request simply goes out without this header; that is not an error.
    if (std::optional<std::string> token = Vaz(client).access_token()) {
        std::string value = "Bearer " + *token;
        request.add_header("Http-Authorization", value);
        // The two texts may be overwritten only after add_header has read the value; done earlier,
        // the header would be built from NUL characters.
        std::fill(token->begin(), token->end(), '\0');
        std::fill(value.begin(), value.end(), '\0');
    }
}

// A session-scoped broker call: POST <HTTP URL>/session/<id>/<action>, signed, with the version and access token.
SessionResult<std::string> BrokerSessionCall(KytVazSession* session, const char* action, const PeerSigner& signer,
                                             uint64_t timeout_ms)
{
    KytVaz* client = KytVazSession_GetVaz(session);
    const char* base = KytVazSession_GetVazHttpUrl(session);
    const char* id = KytVazSession_GetSessionId(session);
    // The id becomes a path segment: an empty one would give "/session//terminate", which names no
    // session, so it is refused before a request is built.
    if (!Usable(base) || !Usable(id) || !*id)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    auto request = NewPost(std::string(base) + "/session/" + id + "/" + action, timeout_ms);
    if (!request)
        return pki::Err{request.error()};
    if (KytVazStatusCode signed_ = signer.sign_request(request.value(), KytVaz_GetClockDiff(client));
        signed_ != KYT_VAZ_STATUS_SUCCESS)
        return pki::Err{signed_};
    // Broker calls announce the client's version, whereas PeerMessage announces the session's own
    // version.
    request.value().add_header("Vaz-Version", std::to_string(KytVaz_GetVersion(client)));
    AddAccessToken(request.value(), client);
    auto reply = request.value().perform();
    if (!reply)
        return pki::Err{reply.error().to_status()};
    // The reply body is handed on as received; gather_relays_v3 returns it, while the terminate
    // and complete calls drop it.
    return std::move(reply.value());
}

// A relayed peer message: POST <HTTP URL>/drex/message naming the peer request and the target's routing id,
// signed for the peer request, then the session's own head lines.
SessionResult<std::string> PeerMessage(KytVazSession* session, const char* target, const PeerSigner& signer,
                                       uint64_t timeout_ms, bool withToken, const std::string* body)
{
    KytVaz* client = KytVazSession_GetVaz(session);
    // Relayed messages use the client's HTTP URL, not the session's URL that BrokerSessionCall and
    // create_v3 use.
    const char* base = KytVaz_GetHttpUrl(client);
    const char* id = KytVazSession_GetSessionId(session);
    const char* token = KytVazSession_GetToken(session);
    // The token is required only when it will be sent, so exchange and complete can run without
    // looking at it.
    if (!Usable(base) || !Usable(id) || !*id || (withToken && !Usable(token)))
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    auto request = NewPost(std::string(base) + "/drex/message", timeout_ms);
    if (!request)
        return pki::Err{request.error()};
    CurlRequest& r = request.value();
    // Both headers are in place before sign_request runs, so the signer sees which peer request
    // and which target the message is for. Keep new headers that the signer must see above that
    // call.
    r.add_header("Request-Target", target);
    r.add_header("Zorv-Dst-Id", std::to_string(KytVazSession_GetTargetZorvId(session)));
    if (KytVazStatusCode signed_ = signer.sign_request(r, KytVaz_GetClockDiff(client));
        signed_ != KYT_VAZ_STATUS_SUCCESS)
        return pki::Err{signed_};
    // A null body means a message of headers alone, as initiate_v3 sends it; Content-Type is then
    // left out as well.
    if (body)
        r.add_header("Content-Type", kJson);
    r.add_header("Vaz-Session-Id", id);
    if (withToken)
        r.add_header("Vaz-Session-Token", token);
    r.add_header("Vaz-Version", std::to_string(KytVazSession_GetVersion(session)));
    // The token and the Vyn version travel together and only in the initiate message, the one
    // caller that passes withToken as true.
    if (withToken)
        r.add_header("Vyn-Version", std::to_string(KytVazSession_GetVynVersion(session)));
    if (body)
        r.set_body(*body);
    auto reply = r.perform();
    if (!reply)
        return pki::Err{reply.error().to_status()};
    return std::move(reply.value());
}

// A JSON string member without an embedded NUL.
std::optional<std::string> StringMember(const nlohmann::json& object, const char* name)
{
    // Call this only with a parsed object. A missing member and one of another type, such as a
    // number, both come back as nullopt.
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    std::string text = it->get<std::string>();
    // The values are passed on as C strings, which end at the first NUL: a five-character text
    // "ab", NUL, "cd" would be stored as just "ab". Such a value is refused rather than silently
    // shortened.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

std::string AssociationError(const RequestError& error)
{
    char text[512];
    // A result of zero or less means that no text was written, so the buffer is read only when the
    // result is positive; "?" stands in otherwise.
    return RequestError_ToString(&error, text, sizeof(text)) > 0 ? std::string(text) : std::string("?");
}

// Logs the loader's own text here, since the status handed back is just KYT_VAZ_STATUS_INTERNAL
// and no longer tells the reason. Callers therefore need not log the failure again.
pki::Result<PeerSigner, KytVazStatusCode> LoadSigner(const char* peerId, const char* certPath, const char* keyPath)
{
    auto signer = PeerSigner::load(peerId, certPath, keyPath);
    if (!signer) {
        KYT_LOG_E(TAG, "%s", signer.error().c_str());
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    }
    return std::move(signer.value());
}

} // namespace

// Turns a null URL into an empty string, because building a std::string from null is undefined;
// callers then have only empty() to test.
std::string VazSession::vaz_http_url() const
{
    const char* url = KytVazSession_GetVazHttpUrl(session_);
    return url ? std::string(url) : std::string();
}

// Posts the target's peer id to the broker, then stores the returned id and token in the session
// and lists it under that id. It is const because it changes the session behind session_, not this
// object. It must succeed before the other calls, which read the stored id.
SessionResult<void> VazSession::create_v3(const Uuid& target_peer_id, const PeerSigner& signer,
                                          uint64_t timeout_ms) const
{
    static constexpr const char* kName = "VazSession::create_v3";
    LogEntered(kName);
    KytVaz* client = KytVazSession_GetVaz(session_);
    const std::string base = vaz_http_url();
    if (base.empty() || !KytFile_IsValidUtf8(base.c_str()))
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    auto request = NewPost(base + "/session", timeout_ms);
    if (!request)
        return pki::Err{request.error()};
    CurlRequest& r = request.value();
    if (KytVazStatusCode signed_ = signer.sign_request(r, KytVaz_GetClockDiff(client));
        signed_ != KYT_VAZ_STATUS_SUCCESS)
        return pki::Err{signed_};
    r.add_header("Vaz-Version", std::to_string(KytVaz_GetVersion(client)));
    AddAccessToken(r, client);
    r.add_header("Content-Type", kJson);
    r.set_body(nlohmann::json{{"target_peer_id", target_peer_id.to_string()}}.dump());
    auto reply = r.perform();
    if (!reply) {
        // The problem type is looked at before the general mapping, so that a version mismatch
        // reaches the caller as its own status. A failure without a response body, or with another
        // problem type, takes the to_status result.
        const auto* body = std::get_if<CurlRequestError::Body>(&reply.error().value());
        if (body && body->body.type == kProblemIncompatibleVersion)
            return pki::Err{KYT_VAZ_STATUS_INCOMPATIBLE_VERSION};
        return pki::Err{reply.error().to_status()};
    }
    // With exceptions turned off, malformed text gives a discarded value instead of a throw. That
    // value is not an object, so broken JSON and valid JSON of another kind, such as [], end in
    // the same status below.
    const nlohmann::json json = nlohmann::json::parse(reply.value(), nullptr, false);
    if (!json.is_object())
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};
    std::optional<std::string> id = StringMember(json, "session_id");
    std::optional<std::string> token = StringMember(json, "session_token");
    // Both members are checked before either is stored, so a reply with an id but no token leaves
    // the session unchanged.
    if (!id || !token)
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};
    KytVazSession_SetSessionId(session_, id->c_str());
    KytVazSession_SetToken(session_, token->c_str());
    std::fill(token->begin(), token->end(), '\0');
    // The key is read back from the session, not taken from the local id, which ends with this
    // call. If the insertion fails, the id and token stay stored in the session.
    if (!KytVazSession_InsertById(session_, KytVazSession_GetSessionId(session_)))
        return pki::Err{KYT_VAZ_STATUS_INVALID_ARGUMENT};
    KYT_LOG_I(TAG, "Session created successfully. Session id is \"%s\".", KytVazSession_GetSessionId(session_));
    LogExited(kName);
    return {};
}

// Needs the id and token from create_v3 and the target routing id set beforehand. Success means
// only that the request went through; the reply body is not read.
SessionResult<void> VazSession::initiate_v3(const PeerSigner& signer, uint64_t timeout_ms) const
{
    static constexpr const char* kName = "VazSession::initiate_v3";
    LogEntered(kName);
    auto reply = PeerMessage(session_, kInitiateTarget, signer, timeout_ms, true, nullptr);
    if (!reply)
        return pki::Err{reply.error()};
    LogExited(kName);
    return {};
}

// Returns the answer text unexamined: an empty one counts as success here, and connect_v3 is the
// one that refuses it.
SessionResult<std::string> VazSession::exchange_v3(std::string_view offer, const PeerSigner& signer,
                                                   uint64_t timeout_ms) const
{
    static constexpr const char* kName = "VazSession::exchange_v3";
    LogEntered(kName);
    const std::string body(offer);
    auto reply = PeerMessage(session_, kExchangeTarget, signer, timeout_ms, false, &body);
    if (!reply)
        return pki::Err{reply.error()};
    LogExited(kName);
    return std::move(reply.value());
}

SessionResult<void> VazSession::complete_v3(const Uuid& candidate_id, const PeerSigner& signer,
                                            uint64_t timeout_ms) const
{
    static constexpr const char* kName = "VazSession::complete_v3";
    LogEntered(kName);
    // The nested braces make an object inside an object, {"candidate":{"id":"..."}}, with the UUID
    // in text form.
    const std::string body = nlohmann::json{{"candidate", {{"id", candidate_id.to_string()}}}}.dump();
    auto reply = PeerMessage(session_, kCompleteTarget, signer, timeout_ms, false, &body);
    if (!reply)
        return pki::Err{reply.error()};
    LogExited(kName);
    return {};
}

// Trades the offer for the peer's answer, connects on the candidates, reports the selected one to
// the peer and puts the resulting transport into the session. The time-out is given afresh to
// exchange, connect and complete: with 10000 ms the three together may take about 30 seconds.
SessionResult<void> VazSession::connect_v3(const PeerSigner& signer, uint64_t timeout_ms, kyt_event cancel,
                                           bool close_cancel) const
{
    static constexpr const char* kName = "VazSession::connect_v3";
    LogEntered(kName);
    // Closes the event on every return path when the caller handed it over through close_cancel.
    // Being declared before the association, it is destroyed after it, so the event stays open
    // while the association is torn down.
    struct CloseAtEnd {
        kyt_event event;
        bool close;
        ~CloseAtEnd()
        {
            if (close && event)
                kyt_event_close(event);
        }
    } closer{cancel, close_cancel};

    // create_v3 accepts any string as the session id, but the association needs a UUID, so an id
    // in another form ends the attempt here.
    const std::optional<Uuid> id = Uuid::parse(KytVazSession_GetSessionId(session_));
    if (!id)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    VynAssociation association(*id, VynRole::Client);
    association.version = KytVazSession_GetVynVersion(session_);
    association.option = 1;
    const std::string offer = association.local_description();
    if (offer.empty())
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    KYT_LOG_D(TAG, "Vyn Offer: %s", offer.c_str());

    auto answer = exchange_v3(offer, signer, timeout_ms);
    if (!answer) {
        KYT_LOG_E(TAG, "Error on VazSession::exchange_v3: %s", VazError(answer.error()).c_str());
        return pki::Err{answer.error()};
    }
    if (answer.value().empty())
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    KYT_LOG_D(TAG, "Answer:\n%s", answer.value().c_str());
    association.set_remote_description(answer.value());

    // Clamps before narrowing to a signed type: 3000000000 ms becomes 2147483647, where a bare
    // cast would give -1294967296.
    const int32_t timeout = static_cast<int32_t>(std::min<uint64_t>(timeout_ms, INT32_MAX));
    if (auto connected = association.connect(timeout, cancel); !connected) {
        KYT_LOG_E(TAG, "association.connect error: %s", AssociationError(connected.error()).c_str());
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    }
    if (!association.selected)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    // The id is copied before the connection is taken, so the later complete message does not
    // depend on what taking it leaves in selected.
    const Uuid candidate = association.selected->id;
    std::optional<VynConnection> connection = association.take_selected_connection();
    if (!connection || !connection->bio)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    // The type is checked before the complete message goes out, so the peer is never told of a
    // candidate whose chain this side then refuses.
    const uint32_t type = KytBio_GetType(connection->bio.get());
    if (type != KYT_BIO_TYPE_TCP && type != KYT_BIO_TYPE_WEBSOCKET)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL}; // the chain is freed with the connection

    // While this call runs, the connection still owns the chain, so a failure here frees it on
    // return and the session gets no transport.
    if (auto completed = complete_v3(candidate, signer, timeout_ms); !completed) {
        KYT_LOG_E(TAG, "Error on VazSession::complete_v3: %s", VazError(completed.error()).c_str());
        return pki::Err{completed.error()};
    }
    // release() gives the chain away, so it must stay behind the last step that relies on the
    // connection to free it.
    KytTransport* transport = KytVazSession_TransportOnChain(connection->bio.release(), nullptr);
    if (!transport)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    KytVazSession_AttachTransport(session_, transport);
    LogExited(kName);
    return {};
}

// Asks the broker, not the peer, to end the session. The local session keeps its id, token and
// listing.
SessionResult<void> VazSession::terminate_v3(const PeerSigner& signer, uint64_t timeout_ms) const
{
    static constexpr const char* kName = "VazSession::terminate_v3";
    LogEntered(kName);
    auto reply = BrokerSessionCall(session_, "terminate", signer, timeout_ms);
    if (!reply)
        return pki::Err{reply.error()};
    LogExited(kName);
    return {};
}

// Tells the broker that the session is complete. Not to be confused with complete_v3, which sends
// the selected candidate to the peer.
SessionResult<void> VazSession::vaz_complete_v3(const PeerSigner& signer, uint64_t timeout_ms) const
{
    static constexpr const char* kName = "VazSession::vaz_complete_v3";
    LogEntered(kName);
    auto reply = BrokerSessionCall(session_, "complete", signer, timeout_ms);
    if (!reply)
        return pki::Err{reply.error()};
    LogExited(kName);
    return {};
}

// Returns the broker's relay list as the raw reply text; it is neither parsed nor checked here.
SessionResult<std::string> VazSession::gather_relays_v3(const PeerSigner& signer, uint64_t timeout_ms) const
{
    static constexpr const char* kName = "VazSession::gather_relays_v3";
    LogEntered(kName);
    auto reply = BrokerSessionCall(session_, "relays", signer, timeout_ms);
    if (!reply)
        return pki::Err{reply.error()};
    LogExited(kName);
    return std::move(reply.value());
}

} // namespace vaz

using vaz::VazError;

// The viewer's whole road: load the signer, resolve the target, create the session, initiate,
// connect. Each step uses what the one before stored in the session, so the order is fixed. Unlike
// the version 2 calls, which give 1 or -1, it returns a status code, KYT_VAZ_STATUS_SUCCESS when
// the transport is attached.
uint32_t KytVazSession_InitiateV3_c(KytVazSession* session, const char* targetId, const char* keyPath,
                                    const char* certPath, uint32_t timeoutMs, kyt_event cancel)
{
    KYT_LOG_I("KytVaz", "Entered KytVazSession_InitiateV3_c");
    // Logs the status and returns it, so a failing step needs just one line and its status reaches
    // the caller unchanged.
    auto fail = [](uint32_t status) {
        KYT_LOG_E("KytVaz", "%s", VazError(status).c_str());
        return status;
    };
    KytVaz* client = KytVazSession_GetVaz(session);
    if (!client || !vaz::Usable(keyPath) || !vaz::Usable(certPath))
        return fail(KYT_VAZ_STATUS_INTERNAL);
    const char* peerId = KytVaz_GetClientUniqueId(client);
    if (!vaz::Usable(peerId))
        return fail(KYT_VAZ_STATUS_INTERNAL);
    // Returns without fail() because LoadSigner has already logged the reason.
    auto signer = vaz::LoadSigner(peerId, certPath, keyPath);
    if (!signer)
        return KYT_VAZ_STATUS_INTERNAL;
    if (!vaz::Usable(targetId))
        return fail(KYT_VAZ_STATUS_INTERNAL);
    const vaz::VazSession view(session);
    // Tested ahead of the resolve call, so a session without a URL stops before the target is
    // looked up.
    if (view.vaz_http_url().empty()) {
        KYT_LOG_E("KytVaz", "Vaz URL is empty");
        return KYT_VAZ_STATUS_INTERNAL;
    }

    vaz::ResolveRequest resolve;
    // A target that parses as a UUID is always taken as a peer id; any other text is looked up as
    // an alias. An alias written in UUID form can therefore not be reached as an alias.
    if (std::optional<vaz::Uuid> peer = vaz::Uuid::parse(targetId))
        resolve.target = vaz::ResolveByPeerId{*peer};
    else
        resolve.target = vaz::ResolveByAlias{targetId};
    auto resolved = vaz::Vaz(client).resolve_v3(resolve, signer.value(), timeoutMs);
    if (!resolved)
        return fail(resolved.error());
    // Must come before initiate_v3: PeerMessage reads this id for the Zorv-Dst-Id header of every
    // relayed message.
    KytVazSession_SetTargetZorvId(session, resolved.value().zorv_id);
    KytVazSession_SetTargetPeerId(session, &resolved.value().peer_id.guid);

    // A status such as KYT_VAZ_STATUS_INCOMPATIBLE_VERSION passes through unchanged, so the caller
    // can tell it from other failures.
    if (auto created = view.create_v3(resolved.value().peer_id, signer.value(), timeoutMs); !created)
        return fail(created.error());
    if (auto initiated = view.initiate_v3(signer.value(), timeoutMs); !initiated)
        return fail(initiated.error());
    if (!cancel)
        return fail(KYT_VAZ_STATUS_INTERNAL);
    // The final false leaves the cancel event open; it still belongs to the caller.
    if (auto connected = view.connect_v3(signer.value(), timeoutMs, cancel, false); !connected)
        return fail(connected.error());
    KYT_LOG_I("KytVaz", "Exited KytVazSession_InitiateV3_c successfully");
    return KYT_VAZ_STATUS_SUCCESS;
}

namespace {

// The signer of the sharer's broker calls, after the argument checks; nothing (logged) on failure.
std::optional<vaz::PeerSigner> SharerSigner(KytVazSession* session, const char* keyPath, const char* certPath,
                                            const char* peerId)
{
    // The peer id comes from the caller here, whereas KytVazSession_InitiateV3_c takes it from the
    // client.
    if (!session || !vaz::Usable(keyPath) || !vaz::Usable(certPath) || !vaz::Usable(peerId))
        return std::nullopt;
    auto signer = vaz::LoadSigner(peerId, certPath, keyPath);
    if (!signer)
        return std::nullopt;
    return std::move(signer.value());
}

} // namespace

uint32_t KytVazSession_TerminateV3(KytVazSession* session, const char* keyPath, const char* certPath,
                                   const char* peerId, uint32_t timeoutMs)
{
    KYT_LOG_I("KytVaz", "Entered KytVazSession_TerminateV3");
    std::optional<vaz::PeerSigner> signer = SharerSigner(session, keyPath, certPath, peerId);
    if (!signer)
        return KYT_VAZ_STATUS_INTERNAL;
    // Every failure is returned as KYT_VAZ_STATUS_INTERNAL; the actual status appears only in the
    // log line.
    if (auto done = vaz::VazSession(session).terminate_v3(*signer, timeoutMs); !done) {
        KYT_LOG_E("KytVaz", "Error on VazSession::terminate_v3: %s", VazError(done.error()).c_str());
        return KYT_VAZ_STATUS_INTERNAL;
    }
    return KYT_VAZ_STATUS_SUCCESS;
}

uint32_t KytVazSession_CompleteV3(KytVazSession* session, const char* keyPath, const char* certPath,
                                  const char* peerId, uint32_t timeoutMs)
{
    KYT_LOG_I("KytVaz", "Entered KytVazSession_CompleteV3");
    std::optional<vaz::PeerSigner> signer = SharerSigner(session, keyPath, certPath, peerId);
    if (!signer)
        return KYT_VAZ_STATUS_INTERNAL;
    // As with terminate, the real status goes to the log and the caller sees only
    // KYT_VAZ_STATUS_INTERNAL.
    if (auto done = vaz::VazSession(session).vaz_complete_v3(*signer, timeoutMs); !done) {
        KYT_LOG_E("KytVaz", "Error on VazSession::vaz_complete_v3: %s", VazError(done.error()).c_str());
        return KYT_VAZ_STATUS_INTERNAL;
    }
    return KYT_VAZ_STATUS_SUCCESS;
}

// Copies the relay list into the caller's buffer, which is written only on success. Unlike the
// terminate and complete calls, it returns the broker call's own status when that call fails.
uint32_t KytVazSession_GatherRelaysV3(KytVazSession* session, const char* keyPath, const char* certPath,
                                      const char* peerId, char* buffer, size_t bufferSize, uint32_t timeoutMs)
{
    KYT_LOG_I("KytVaz", "Entered KytVazSession_GatherRelaysV3");
    std::optional<vaz::PeerSigner> signer = SharerSigner(session, keyPath, certPath, peerId);
    if (!signer)
        return KYT_VAZ_STATUS_INTERNAL;
    auto relays = vaz::VazSession(session).gather_relays_v3(*signer, timeoutMs);
    if (!relays) {
        const std::string error = VazError(relays.error());
        KYT_LOG_E("KytVaz", "Error on VazSession::gather_relays_v3: %s", error.c_str());
        KYT_LOG_E("KytVaz", "%s", error.c_str());
        return relays.error();
    }
    const std::string& text = relays.value();
    // The caller receives a C string, and a NUL inside it would make the list look shorter than it
    // is.
    if (text.find('\0') != std::string::npos) {
        KYT_LOG_E("KytVaz", "Error on KytVazSession_GatherRelaysV3: %s", "text holds a NUL");
        return KYT_VAZ_STATUS_INTERNAL;
    }
    // The terminator needs one byte more than the text: a list of 100 bytes fits a buffer of 101
    // but not one of 100. A list that does not fit is refused, never cut.
    if (!buffer || bufferSize < text.size() + 1) {
        KYT_LOG_E("KytVaz", "Error on KytVazSession_GatherRelaysV3: %s",
                  "C-provided array isn't big enough to store relay list");
        return KYT_VAZ_STATUS_INTERNAL;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    KYT_LOG_I("KytVaz", "Exited KytVazSession_GatherRelaysV3 successfully");
    return KYT_VAZ_STATUS_SUCCESS;
}
