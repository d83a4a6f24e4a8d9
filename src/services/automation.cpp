/*
 * Runs a small HTTP service on the loopback address through which local programs query and steer
 * the client. KytAutomation_Start spawns a thread whose run writes a fresh token file, starts the
 * HTTP daemon, publishes the bound port and sleeps until the stop event. Each request first has
 * its Host, Origin and token checked by Refusal; Route then maps method and path to a session
 * lookup or to a call over a short-lived client-control channel. Front and thread share one
 * reference-counted Server, so the front may be freed while a run is still ending. The functions
 * in namespace automation work on the raw request target, before any escape is decoded.
 */
#include "services/automation.h"

#include "services/client_control.h"
#include "services/sharee_manager.h"
#include "utils/app.h"
#include "utils/event.h"
#include "utils/log.h"
#include "utils/version.h"

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr const char* TAG = "KytAutomation";
constexpr const char* kHealthText = "Drex Kyt is running!";
constexpr const char* kNotFoundText = "Not Found!";
constexpr size_t kTokenBytes = 32;
constexpr unsigned kConnectionLimit = 16;
// Handed to the daemon as its idle time-out for a connection.
constexpr unsigned kConnectionTimeoutSeconds = 30;

// The state that the front and the automation thread share; the thread holds it as long as it runs, so a front
// freed while its server has not ended leaves it to the thread.
struct Server {
    kyt_event stopEvent = nullptr; // manual reset, asks the server to stop
    kyt_event doneEvent = nullptr; // manual reset, the server ended cleanly
    kyt_event endedEvent = nullptr; // manual reset, the run is over, cleanly or not
    // Set when a run begins and not cleared at its end, so KytAutomation_Stop can tell "no run
    // began" from "a run ended without doneEvent".
    std::atomic<bool> running{false};
    KytAutomationOptions options;
    std::string token;                  // written before the daemon starts, only read after
    // Atomic because the connection threads read it for the Host check while the run thread writes
    // it.
    std::atomic<uint16_t> boundPort{0}; // while listening
    std::mutex listenLock;              // guards listenSettled
    bool listenSettled = false;         // the run listens (boundPort) or has failed

    // Runs when the last shared reference goes. Events may be null here if their creation failed
    // partway through KytAutomation_NewWithOptions.
    ~Server()
    {
        for (kyt_event e : {stopEvent, doneEvent, endedEvent})
            if (e)
                kyt_event_close(e);
    }
};

struct Response {
    int status;
    std::string body;
    bool challenge = false; // answer 401 with the Bearer challenge
};

// Two lowercase digits for each byte, high half first: 0x3f gives 3 and 15, so "3f". The 32 token
// bytes become 64 characters.
std::string HexOf(const uint8_t* bytes, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Leaves the token untouched on failure, so a partly random token never gets out.
bool RandomToken(std::string& token)
{
    uint8_t bytes[kTokenBytes];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the remainder until the array is full.
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    token = HexOf(bytes, sizeof bytes);
    return true;
}

// Writes the token through a new 0600 file renamed into place, so that no reader sees a part of it and no other
// mode ever applies to it.
bool WriteTokenFile(const std::string& path, const std::string& token)
{
    // The temporary lies in the same directory as the target, since rename replaces a file
    // atomically only within one file system. A leftover from an earlier run is unlinked first,
    // because O_EXCL would refuse an existing name.
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        KYT_LOG_E(TAG, "cannot create %s: %s", temporary.c_str(), std::strerror(errno));
        return false;
    }
    const std::string line = token + "\n";
    // fchmod is needed as the umask can take bits from the mode given to open. A short write
    // counts as failure, and fsync puts the content on disk before the rename makes it visible.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        KYT_LOG_E(TAG, "cannot write %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Takes the same path wherever the first difference lies: every byte pair is XORed and the results
// are ORed together, and just the sum is tested. A length mismatch returns early, which tells
// nothing new because the token length is fixed.
bool ConstantTimeEqual(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ASCII letters alone change, independent of the locale, which is enough for host names and the
// scheme word.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- The requests ----

// The values of one header, however often it came.
std::vector<std::string> HeaderValues(MHD_Connection* connection, const char* name)
{
    struct Collect {
        const char* name;
        std::vector<std::string> values;
    } collect{name, {}};
    // The callback is a plain C function pointer and can't capture, so the name and the list
    // travel through the closure argument. Returning MHD_YES keeps the iteration going to the last
    // header.
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            auto* c = static_cast<Collect*>(cls);
            if (key && strcasecmp(key, c->name) == 0)
                c->values.emplace_back(value ? value : "");
            return MHD_YES;
        },
        &collect);
    return collect.values;
}

// The request comes from a program of this user, not from a web page: the loopback Host, no foreign Origin, the
// token. Nothing when it may go on.
std::optional<Response> Refusal(const Server& server, MHD_Connection* connection)
{
    const std::string port = std::to_string(server.boundPort.load());
    const std::vector<std::string> hosts = HeaderValues(connection, MHD_HTTP_HEADER_HOST);
    const std::string host = hosts.size() == 1 ? Lower(hosts[0]) : std::string();
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
        KYT_LOG_W(TAG, "request refused: its Host is not this server's loopback address");
        return Response{MHD_HTTP_FORBIDDEN, {}};
    }
    const std::vector<std::string> origins = HeaderValues(connection, MHD_HTTP_HEADER_ORIGIN);
    // No Origin at all is accepted, since programs other than browsers normally send none. A
    // repeated one, or the literal "null", is refused like a foreign one.
    if (!origins.empty()) {
        const std::string origin = origins.size() == 1 ? Lower(origins[0]) : std::string();
        if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
            KYT_LOG_W(TAG, "request refused: it comes from a foreign origin");
            return Response{MHD_HTTP_FORBIDDEN, {}};
        }
    }
    const std::vector<std::string> authorizations = HeaderValues(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    static const std::string scheme = "bearer ";
    bool authorized = false;
    // The scheme word may be in any case, but the rest must equal the token exactly. The size test
    // demands at least one character after "bearer ", and a repeated header leaves the request
    // unauthorized.
    if (authorizations.size() == 1 && authorizations[0].size() > scheme.size() &&
        Lower(authorizations[0].substr(0, scheme.size())) == scheme)
        authorized = ConstantTimeEqual(authorizations[0].substr(scheme.size()), server.token);
    if (!authorized) {
        KYT_LOG_W(TAG, "request refused: no valid token");
        return Response{MHD_HTTP_UNAUTHORIZED, {}, true};
    }
    return std::nullopt;
}

// Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where the
// default handler would throw out of the request handler.
std::string Json(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json SessionJson(const sharee_manager::SessionRecord& r)
{
    // ordered_json keeps the insertion order, so the order of these assignments is the order of
    // the keys in the answer.
    nlohmann::ordered_json j;
    j["sessionId"] = r.sessionId;
    j["connectUrl"] = r.connectUrl;
    j["protocolState"] = r.state;
    j["startTime"] = r.startTime;
    return j;
}

// The id text as a session id; the nil id (which no session has) when it is not a UUID.
KytGuid ParseId(const std::string& text)
{
    KytGuid id{};
    if (!KytGuid_StrToBin(text.c_str(), &id))
        KytGuid_SetNil(&id);
    return id;
}

std::string IdText(const KytGuid& id)
{
    // Zero-filled with room for the terminator, so the conversion to std::string always finds an
    // end.
    char text[KYT_GUID_STRING_LENGTH + 1] = {};
    KytGuid_BinToStr(&id, text, 0);
    return text;
}

// One client-control channel for one request: made, started, used and freed.
template <typename Fn> auto WithClientControl(Fn fn) -> decltype(fn(static_cast<KytNngChannel*>(nullptr)))
{
    auto channel = client_control::client::connect();
    if (!channel) {
        KYT_LOG_W(TAG, "client control: %s", channel.error().to_string().c_str());
        return channel.error();
    }
    // Any result other than 1 is a failed start; the channel already exists by then and has to be
    // freed here too.
    if (KytNngChannel_Start(channel.value()) != 1) {
        KYT_LOG_W(TAG, "client control is not available");
        KytNngChannel_Free(channel.value());
        return nng_channel::NngChannelError::Channel();
    }
    auto result = fn(channel.value());
    KytNngChannel_Free(channel.value());
    if (!result)
        KYT_LOG_W(TAG, "client control: %s", result.error().to_string().c_str());
    return result;
}

// Decides by method first, then by path. Known paths without an implementation answer 501, a
// failed client-control call answers 500, and whatever falls through the branches ends in the 404
// at the bottom, including methods other than GET, POST and DELETE.
Response Route(const std::string& method, const std::string& target)
{
    const auto [path, query] = automation::split_target(target);
    std::string id;
    // Holds just for a path with an id after the slash: "/drex/kyt/sessions" itself is the list
    // and doesn't match. id is filled in that case alone.
    const bool sessionId = automation::match_id_path(path, "/drex/kyt/sessions/", &id);
    const bool invitations =
        path == "/drex/kyt/invitations" || automation::match_id_path(path, "/drex/kyt/invitations/", nullptr);
    // A prefix test, so it also covers every longer path such as "/drex/kyt/client/terminate".
    const bool clientPath = path.rfind("/drex/kyt/client", 0) == 0;
    if (method == "GET") {
        if (path == "/drex/kyt/health")
            return {MHD_HTTP_OK, kHealthText};
        if (path == "/drex/kyt/vaz") {
            auto info = WithClientControl([](KytNngChannel* c) { return client_control::client::get_vaz_info(c); });
            if (!info)
                return {MHD_HTTP_INTERNAL_SERVER_ERROR, {}};
            std::string body;
            client_control::write_vaz_info(info.value(), body);
            return {MHD_HTTP_OK, body};
        }
        if (path == "/drex/kyt/version")
            return {MHD_HTTP_OK, KytVersion_GetString()};
        if (clientPath || path == "/drex/kyt/server" || path == "/drex/kyt/config" || invitations)
            return {MHD_HTTP_NOT_IMPLEMENTED, {}};
        if (path == "/drex/kyt/sessions") {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& r : sharee_manager::list_sessions())
                list.push_back(SessionJson(r));
            return {MHD_HTTP_OK, Json(list)};
        }
        if (sessionId) {
            // Parsing and printing the id again brings it to the one spelling used for comparing.
            // Text that is no UUID turns into the nil id, which the loop excludes, so it ends in
            // 404.
            const std::string wanted = IdText(ParseId(id));
            for (const auto& r : sharee_manager::list_sessions())
                if (r.sessionId == wanted && wanted != IdText(KytGuid{}))
                    return {MHD_HTTP_OK, Json(SessionJson(r))};
            return {MHD_HTTP_NOT_FOUND, {}};
        }
    } else if (method == "POST") {
        if (invitations || sessionId)
            return {MHD_HTTP_NOT_IMPLEMENTED, {}};
        if (clientPath) {
            if (path != "/drex/kyt/client/terminate")
                return {MHD_HTTP_NOT_IMPLEMENTED, {}};
            auto done =
                WithClientControl([](KytNngChannel* c) { return client_control::client::client_terminate(c); });
            return {done ? MHD_HTTP_OK : MHD_HTTP_INTERNAL_SERVER_ERROR, {}};
        }
        if (path == "/drex/kyt/sessions") {
            // The start parameters come from the query of the target, as the body is not read. A
            // parameter that is absent reaches session_start as an empty string.
            const auto form = automation::decode_form(query);
            const std::string t = automation::form_value(form, "target");
            const std::string u = automation::form_value(form, "username");
            const std::string p = automation::form_value(form, "password");
            auto started = WithClientControl(
                [&](KytNngChannel* c) { return client_control::client::session_start(c, t, u, p); });
            if (!started)
                return {MHD_HTTP_INTERNAL_SERVER_ERROR, {}};
            return {MHD_HTTP_OK, Json(IdText(started.value()))};
        }
    } else if (method == "DELETE") {
        if (invitations || path == "/drex/kyt/sessions")
            return {MHD_HTTP_NOT_IMPLEMENTED, {}};
        if (sessionId) {
            // Text that is no UUID is not refused here; session_stop gets the nil id and its
            // result decides between 200 and 500.
            const KytGuid wanted = ParseId(id);
            auto stopped = WithClientControl(
                [&](KytNngChannel* c) { return client_control::client::session_stop(c, wanted); });
            return {stopped ? MHD_HTTP_OK : MHD_HTTP_INTERNAL_SERVER_ERROR, {}};
        }
    }
    KYT_LOG_I(TAG, "request has no matching route: %s", path.c_str());
    return {MHD_HTTP_NOT_FOUND, kNotFoundText};
}

// The raw request target, as the client sent it, kept for the request (MHD hands the handler a decoded path).
void* OnUri(void*, const char* uri, MHD_Connection*)
{
    return new (std::nothrow) std::string(uri ? uri : "");
}

// The counterpart of OnUri: it frees the target once the request is over, however it ended.
// Deleting null is harmless.
void OnCompleted(void*, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode)
{
    delete static_cast<std::string*>(*requestContext);
    *requestContext = nullptr;
}

// Leaves the path and the query as they came: routing and the form decoding work on the raw text.
size_t KeepEscapes(void*, MHD_Connection*, char* text)
{
    return std::strlen(text);
}

void OnMhdLog(void*, const char* format, va_list arguments)
{
    // Longer messages are cut to 511 characters. Trailing line ends are stripped afterwards
    // because MHD's messages usually carry their own.
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    KYT_LOG_E(TAG, "%s", line);
}

// Called on a connection's own thread, several at a time, so it relies on the token being fixed
// before the daemon starts and on boundPort being atomic.
MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                     const char*, size_t* uploadSize, void** requestContext)
{
    auto* server = static_cast<Server*>(cls);
    const auto* target = static_cast<const std::string*>(*requestContext);
    if (!target)
        return MHD_NO;
    const std::string m = method ? method : "";
    // The query is left out: a session start carries the password there.
    KYT_LOG_D(TAG, "%s %s", m.c_str(), automation::split_target(*target).first.c_str());
    const std::optional<Response> refusal = Refusal(*server, connection);
    // Route runs only if Refusal returned nothing, so a refused request touches neither sessions
    // nor the client-control channel.
    const Response response = refusal ? *refusal : Route(m, *target);
    *uploadSize = 0; // the body is never read
    // The body belongs to a local that dies on return, while MHD may send it later, hence the
    // copy.
    MHD_Response* r = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    if (response.challenge)
        MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    // Gives up this function's reference; a queued response stays alive through the one that MHD
    // holds.
    MHD_destroy_response(r);
    return queued;
}

// Ends the wait of KytAutomation_WaitListening, with port 0 meaning that the run failed. Both
// values change under one lock, so a waiter that sees listenSettled also sees the matching port.
void SettleListening(Server& server, uint16_t port)
{
    std::lock_guard guard(server.listenLock);
    server.boundPort = port;
    server.listenSettled = true;
}

// The order matters: the token exists in memory and on disk before the daemon accepts a
// connection, so the request threads only ever read it. Returns 1 after a requested stop and -1
// when the token or the listener failed; failures leave doneEvent unset.
int RunServer(const std::shared_ptr<Server>& server)
{
    server->running = true;
    if (!RandomToken(server->token) || !WriteTokenFile(server->options.tokenFile, server->token)) {
        KYT_LOG_E(TAG, "the automation token could not be written");
        SettleListening(*server, 0);
        return -1;
    }
    server->boundPort = server->options.port; // the Host check of a request that comes before the start returns
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each connection gets its own thread, so a request waiting on client control doesn't hold up
    // the others. The Server is passed as a bare pointer, which stays valid because the caller's
    // shared reference outlives the daemon.
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG, server->options.port,
        nullptr, nullptr, &OnRequest, server.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_URI_LOG_CALLBACK, &OnUri, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr,
        MHD_OPTION_UNESCAPE_CALLBACK, &KeepEscapes, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &OnMhdLog, nullptr,
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
        MHD_OPTION_END);
    if (!daemon) {
        KYT_LOG_E(TAG, "cannot listen on 127.0.0.1:%u: %s", server->options.port, std::strerror(errno));
        ::unlink(server->options.tokenFile.c_str());
        SettleListening(*server, 0);
        return -1;
    }
    // With port 0 in the options the system picks a free port, and the daemon is the one to ask
    // for it. Without that information the requested port is used.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    const uint16_t port = info ? info->port : server->options.port;
    SettleListening(*server, port);
    KYT_LOG_I(TAG, "automation service listening on 127.0.0.1:%u", port);
    // The run stays here for its whole listening life. The event is manual reset, so a stop
    // requested before this line is not lost: the wait returns at once.
    kyt_wait_single(server->stopEvent, UINT32_MAX);
    MHD_stop_daemon(daemon); // stops accepting and waits for the requests in progress
    server->boundPort = 0;
    ::unlink(server->options.tokenFile.c_str());
    // Set last, after the daemon has stopped and the token file is removed, so whoever is woken by
    // it finds both done.
    kyt_event_set(server->doneEvent);
    return 1;
}

// Empty when there is no app or it has no data path; KytAutomation_NewWithOptions then fails. The
// path is copied before the app reference is released.
std::string DefaultTokenFile()
{
    std::string path;
    if (KytApp* app = KytApp_Get()) {
        if (const char* data = KytApp_GetDataPath(app))
            path = std::string(data) + "/" + KYT_AUTOMATION_TOKEN_FILE;
        KytApp_Release();
    }
    return path;
}

} // namespace

// The caller's handle. The thread member must be joined or detached before deletion, as destroying
// a joinable std::thread terminates the process.
struct KytAutomation {
    std::shared_ptr<Server> server;
    std::thread thread;
};

KytAutomation* KytAutomation_New()
{
    KytAutomationOptions options;
    return KytAutomation_NewWithOptions(&options);
}

// Null options mean the defaults. Returns null when an event can't be made, no token path is known
// or memory runs out; the local shared reference then closes the events that were created.
KytAutomation* KytAutomation_NewWithOptions(const KytAutomationOptions* options)
{
    auto server = std::make_shared<Server>();
    if (options)
        server->options = *options;
    if (server->options.tokenFile.empty())
        server->options.tokenFile = DefaultTokenFile();
    server->stopEvent = kyt_event_create(true, false);
    server->doneEvent = kyt_event_create(true, false);
    server->endedEvent = kyt_event_create(true, false);
    if (!server->stopEvent || !server->doneEvent || !server->endedEvent || server->options.tokenFile.empty())
        return nullptr;
    auto* automation = new (std::nothrow) KytAutomation;
    if (automation)
        automation->server = std::move(server);
    return automation;
}

// Runs the server on the calling thread and returns when it has ended. The local reference keeps
// the state alive for the whole run, even if the front is freed meanwhile.
int KytAutomation_ServerThread(KytAutomation* automation)
{
    if (!automation)
        return -1;
    std::shared_ptr<Server> server = automation->server;
    int rc = -1;
    try {
        rc = RunServer(server);
    } catch (const std::exception& e) {
        KYT_LOG_E(TAG, "%s", e.what());
        // A waiter in KytAutomation_WaitListening would otherwise not learn of the failure until
        // endedEvent is set.
        SettleListening(*server, 0);
    }
    if (rc != 1)
        KYT_LOG_W(TAG, "automation failed to run");
    // Set after success and failure alike, whereas doneEvent marks a clean end; KytAutomation_Stop
    // waits for either.
    kyt_event_set(server->endedEvent);
    return rc;
}

// A joinable thread means that a start was already made and not yet joined, so a second one is
// refused.
int KytAutomation_Start(KytAutomation* automation)
{
    if (!automation || automation->thread.joinable())
        return -1;
    // The thread holds its own reference: a front freed before the server ended leaves the state to it.
    std::shared_ptr<Server> server = automation->server;
    try {
        automation->thread = std::thread([server] {
            KytSetThreadName("KytAutomation");
            // A separate front on the thread's own stack, since the caller's may be deleted during
            // the run. Its thread member is empty, so it is destroyed without a join.
            KytAutomation front{server, {}};
            KytAutomation_ServerThread(&front);
        });
    } catch (const std::system_error&) {
        return -1;
    }
    return 1;
}

// Returns 1 after a clean end or when no run ever began, and -1 for null, a time-out or a run that
// failed.
int KytAutomation_Stop(KytAutomation* automation)
{
    if (!automation)
        return -1;
    Server& server = *automation->server;
    if (server.running) {
        kyt_event_set(server.stopEvent);
        // A run that failed (the port taken) ends at once: no reason to wait the full time for it.
        const kyt_event events[] = {server.doneEvent, server.endedEvent};
        const uint32_t rc = kyt_wait_multi(2, events, false, KYT_AUTOMATION_STOP_TIMEOUT_MS);
        // Returns without joining, so the thread stays joinable and a slow shutdown can't block
        // the caller beyond the time-out. KytAutomation_Free recognises that state and detaches.
        if (rc == KYT_WAIT_TIMEOUT || rc == KYT_WAIT_FAILED) {
            KYT_LOG_E(TAG, "failed to wait on thread (%u)", rc);
            return -1;
        }
    } else if (automation->thread.joinable()) {
        // Started but not yet running: the stop event makes the run end as soon as it begins.
        kyt_event_set(server.stopEvent);
    }
    // After a successful wait the thread has little left to do. In the branch for a run not yet
    // begun, this join waits through its whole start and stop.
    if (automation->thread.joinable())
        automation->thread.join();
    return kyt_event_is_set(server.doneEvent) || !server.running ? 1 : -1;
}

void KytAutomation_Free(KytAutomation* automation)
{
    if (!automation)
        return;
    if (KytAutomation_Stop(automation) != 1 && automation->thread.joinable())
        automation->thread.detach(); // the thread keeps the server state until it ends
    delete automation;
}

// Polls every 10 ms until the run has settled, has ended or the time is up. Returns the port, or 0
// for failure, time-out or null; a time-out of 0 returns 0 without looking at the state.
uint16_t KytAutomation_WaitListening(KytAutomation* automation, uint32_t timeoutMs)
{
    if (!automation)
        return 0;
    Server& server = *automation->server;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(server.listenLock);
            if (server.listenSettled)
                return server.boundPort.load();
        }
        if (kyt_event_is_set(server.endedEvent))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

namespace automation {

std::pair<std::string, std::string> split_target(const std::string& target)
{
    // The first question mark splits, later ones belong to the query: "/a?b=1?c" gives "/a" and
    // "b=1?c". Without one, npos makes substr take the whole target as the path.
    const size_t mark = target.find('?');
    std::string path = target.substr(0, mark);
    std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
    if (path.empty())
        path.push_back('/');
    return {std::move(path), std::move(query)};
}

namespace {

// Returns -1 for a character that is no hex digit, which DecodeComponent uses to leave a malformed
// escape alone.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string DecodeComponent(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // A literal plus has to arrive as "%2B"; its decoded form is not looked at again, so
            // it isn't turned into a space.
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A, and the index then skips both
            // digits. Incomplete or invalid escapes such as "%4" or "%zz" are copied unchanged.
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

// Splits at the separators before decoding, so an escaped "%26" or "%3D" inside a value doesn't
// cut it. "a=1&&b" gives ("a", "1") and ("b", ""): empty pieces are skipped and a key without "="
// gets an empty value.
std::vector<std::pair<std::string, std::string>> decode_form(const std::string& query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view rest(query);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty())
            continue;
        // Only the first "=" separates, so "p=x=y" gives the value "x=y".
        const size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        pairs.emplace_back(DecodeComponent(key), DecodeComponent(value));
    }
    return pairs;
}

// The last pair with the key wins. An absent key gives an empty string, the same as a key with an
// empty value.
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, const std::string& key)
{
    std::string value;
    for (const auto& [k, v] : form)
        if (k == key)
            value = v;
    return value;
}

// Needs at least one character after the prefix, all of them letters, digits, "_", "-" or "|". A
// further "/" or a "%" fails the match, so neither deeper paths nor escaped ids are taken. id may
// be null and is written on a match alone.
bool match_id_path(const std::string& path, const std::string& prefix, std::string* id)
{
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < path.size(); ++i) {
        const char c = path[i];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word && c != '-' && c != '|')
            return false;
    }
    if (id)
        *id = path.substr(prefix.size());
    return true;
}

} // namespace automation
