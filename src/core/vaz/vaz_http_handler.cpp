/*
 * Answers the HTTP requests by which a remote peer opens, advances, queries and ends a session
 * with this side. A request passes from KytVaz_HttpHandler to Route, which splits the head, picks
 * a handler by method and path, and leaves the work to the session's version 2 or 3 call. Initiate
 * creates the session; later requests find it again by its id and follow the version it was given
 * then. Results below 1 travel back up, and the top handler turns them into a failure reply.
 */
#include "core/vaz/vaz_http_handler.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_session.h"
#include "rtc/transport.h"
#include "utils/arraylist.h"
#include "utils/guid.h"
#include "utils/http.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#define TAG "KytVaz"

namespace {

constexpr std::string_view kInitiate = "/drex/kyt/peer/initiate";
constexpr std::string_view kExchange = "/drex/kyt/peer/exchange";
constexpr std::string_view kComplete = "/drex/kyt/peer/complete";
constexpr std::string_view kTerminate = "/drex/kyt/peer/terminate";
constexpr std::string_view kSessions = "/drex/kyt/sessions/";
constexpr size_t kSessionPathLength = 55; // the prefix and a 36-character id

// Frees the line array on every return of Route; the method and path views point into its first
// line, so they must not outlive it.
struct Lines {
    char** lines = nullptr;
    int count = 0;
    ~Lines() { std::free(lines); }
};

// A manual-reset event that nothing signals: the cancel event of the session handlers.
struct NeverSignalled {
    kyt_event event = kyt_event_create(true, false);
    ~NeverSignalled()
    {
        if (event)
            kyt_event_close(event);
    }
};

// Which failure reply a route without an answer gets.
enum class Failure { BadRequest, NotFound };

// A header's value as a version: its decimal value, or 0 when it is not a plain decimal number (such a value is
// refused like any version below 2).
uint32_t ParseVersion(const char* text)
{
    if (!text || !*text)
        return 0;
    uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        // Checked after each digit, so `value` is at most 4294967295 before the next
        // multiplication and cannot wrap in 64 bits; "4294967296" gives 0 at its last digit.
        if (value > UINT32_MAX)
            return 0;
    }
    return static_cast<uint32_t>(value);
}

bool SessionHasKey(const void* item, void* user)
{
    return KytVazSession_HasKey(static_cast<const KytVazSession*>(item), *static_cast<uint32_t*>(user));
}

// Turns the 0 of a successful ZorvHttpCall_SetRsp into the 1 that the handlers here use for
// success.
int Respond(ZorvHttpCall* call, const char* text)
{
    return ZorvHttpCall_SetRsp(call, text, std::strlen(text)) == 0 ? 1 : -1;
}

int RouteInitiate(KytVaz* client, ZorvHttpCall* call, const Lines& head)
{
    KytVazSession* session = KytVazSession_New(client);
    if (!session)
        return -1;
    KytVazSession_SetServerSide(session, true);
    const char* header = KytHttp_GetFieldValue(head.lines, head.count, KYT_VAZ_HEADER_VERSION);
    // No header means version 2; "1" and "abc" are refused, and "4" is stored as 4 and served by
    // the version 3 handler.
    uint32_t version = header ? ParseVersion(header) : 2;
    int result = -1;
    if (version < 2) {
        KYT_LOG_W(TAG, "Unexpected Vaz-Version: %d", static_cast<int>(version));
    } else if (version == 2) {
        KytVazSession_SetVersion(session, 2);
        result = KytVazSession_InitiateV2_s(session, call);
    } else {
        KytVazSession_SetVersion(session, version);
        result = KytVazSession_InitiateV3_s(session, call);
    }
    if (result < 1) {
        // A handler may have listed the session before it failed.
        KytVazSession_Release(session);
        KytVazSession_Free(session);
    }
    return result;
}

KytVazSession* SessionOfRequest(KytVaz* client, const Lines& head)
{
    const char* id = KytHttp_GetFieldValue(head.lines, head.count, KYT_VAZ_HEADER_SESSION_ID);
    return id ? KytVaz_FindSessionById(client, id) : nullptr;
}

int RouteMessage(KytVaz* client, ZorvHttpCall* call, const Lines& head, std::string_view path, kyt_event cancel)
{
    KytVazSession* session = SessionOfRequest(client, head);
    if (!session)
        return -1;
    // The version comes from the session, not from this request, so the protocol cannot change
    // halfway through a handshake.
    bool v3 = KytVazSession_GetVersion(session) >= 3;
    if (path == kExchange)
        return v3 ? KytVazSession_ExchangeV3_s(session, call, KYT_VAZ_HANDLER_TIMEOUT, cancel)
                  : KytVazSession_ExchangeV2_s(session, call, KYT_VAZ_HANDLER_TIMEOUT, cancel);
    return v3 ? KytVazSession_CompleteV3_s(session, call, KYT_VAZ_HANDLER_TIMEOUT)
              : KytVazSession_CompleteV2_s(session, call, KYT_VAZ_HANDLER_TIMEOUT, cancel);
}

int RouteTerminate(KytVaz* client, ZorvHttpCall* call, const Lines& head)
{
    KytVazSession* session = SessionOfRequest(client, head);
    if (!session)
        return -1;
    if (KytVazSession_GetVersion(session) >= 3)
        return KytVazSession_TerminateV3_s(session, call, KYT_VAZ_HANDLER_TIMEOUT);
    // Only a request for which BeginClosing answers true disconnects and frees the session; any
    // other leaves it alone and still gets OK. `session` must not be used after this block.
    if (KytVazSession_BeginClosing(session)) {
        if (KytTransport* transport = KytVazSession_GetTransport(session))
            KytTransport_Disconnect(transport);
        KytVazSession_Release(session);
        KytVazSession_Free(session);
    }
    return Respond(call, KYT_VAZ_RSP_OK);
}

int RouteStatus(KytVaz* client, ZorvHttpCall* call, std::string_view path, Failure* failure)
{
    std::string id(path.substr(kSessions.size()));
    KytVazSession* session = KytVaz_FindSessionById(client, id.c_str());
    if (!session) {
        *failure = Failure::NotFound;
        return -1;
    }
    // For version 2 the mere existence of the session is the answer.
    if (KytVazSession_GetVersion(session) >= 3)
        return KytVazSession_GetStatusV3_s(session, call, KYT_VAZ_HANDLER_TIMEOUT);
    return Respond(call, KYT_VAZ_RSP_OK);
}

// Splits "<method> <target> <version>" at single blanks: exactly three non-empty parts, the last "HTTP/1...".
bool SplitRequestLine(std::string_view line, std::string_view* method, std::string_view* target)
{
    // For "POST /drex/kyt/peer/initiate HTTP/1.1" the blanks are at 4 and 28, so the target has 28
    // - 4 - 1 = 23 characters. A third blank or an empty part is refused.
    size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return false;
    size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return false;
    *method = line.substr(0, first);
    *target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    return !method->empty() && !target->empty() && version.substr(0, 6) == "HTTP/1";
}

int Route(KytVaz* client, ZorvHttpCall* call, kyt_event cancel, Failure* failure)
{
    if (client->version != 2 && client->version != 3) {
        KYT_LOG_D(TAG, "Refusing Vaz V2 protocol");
        return -1;
    }
    if (!call->request)
        return -1;
    Lines head;
    head.count = KytHttp_SplitHeaderLines(call->request, call->requestLength, &head.lines);
    if (head.count < 1)
        return -1;
    std::string_view method;
    std::string_view path;
    if (!SplitRequestLine(head.lines[0], &method, &path))
        return -1;
    KYT_LOG_I(TAG, "KytVaz_HttpHandler: %s", head.lines[0]);

    // POST paths are compared whole, so a trailing slash or a query string matches nothing and
    // ends in -1.
    if (method == "POST") {
        if (path == kInitiate)
            return RouteInitiate(client, call, head);
        if (path == kExchange || path == kComplete)
            return RouteMessage(client, call, head, path, cancel);
        if (path == kTerminate)
            return RouteTerminate(client, call, head);
    } else if (method == "GET" && path.size() == kSessionPathLength && path.substr(0, kSessions.size()) == kSessions) {
        return RouteStatus(client, call, path, failure);
    }
    return -1;
}

} // namespace

int KytVaz_HttpHandler(ZorvRpcPeer* /*peer*/, KytVaz* client, ZorvHttpCall* call)
{
    if (!call)
        return -1;
    NeverSignalled cancel;
    Failure failure = Failure::BadRequest;
    int result = (client && cancel.event) ? Route(client, call, cancel.event, &failure) : -1;
    // A route that reports success without setting a response also gets the failure text, so the
    // peer is answered either way; the returned result stays what the route gave.
    if (result < 1 || !call->response) {
        Respond(call, failure == Failure::NotFound ? KYT_VAZ_RSP_NOT_FOUND : KYT_VAZ_RSP_BAD_REQUEST);
    }
    return result;
}

void KytVaz_OnHttpRequest(ZorvRpcPeer* peer, void* client, ZorvHttpCall* call)
{
    // The result can be dropped because the reply is already in `call`.
    KytVaz_HttpHandler(peer, static_cast<KytVaz*>(client), call);
}

KytVazSession* KytVaz_FindSessionById(KytVaz* client, const char* sessionId)
{
    KytGuid guid{};
    if (!sessionId || !KytGuid_StrToBin(sessionId, &guid))
        return nullptr;
    // The list is searched by the id's first field: 0a1b2c3d-... looks for the key 0x0a1b2c3d.
    uint32_t key = guid.Data1;
    // Without a client, the one from KytVaz_Get is held just for the search and released again; a
    // client passed in is not released here.
    KytVaz* held = client ? client : KytVaz_Get(nullptr);
    if (!held)
        return nullptr;
    KytVazSession* session = static_cast<KytVazSession*>(KytArrayList_Find(held->sessions, SessionHasKey, &key));
    if (!client)
        KytVaz_Release(held);
    return session;
}
