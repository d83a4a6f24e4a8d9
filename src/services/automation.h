// The local automation interface: a small HTTP server on 127.0.0.1, port 4490 (libmicrohttpd, a thread per
// connection), through which another program of this machine checks that the application runs, reads its version
// and broker state, lists its viewer sessions, starts and stops one, and makes the application end. The routes that
// act go through client control (services/client_control.h), one channel per request; the session list comes from
// the sharee manager.
//
// Every request must prove that it comes from this user: it carries "Authorization: Bearer <token>", the token
// being the random secret that the server writes at its start into a file of the data folder readable by the user
// alone (mode 0600, removed when the server ends); its Host must name the loopback address and the port
// ("127.0.0.1:<port>" or "localhost:<port>"), and an Origin, when there is one, the same place over http. A request
// failing this is answered 403 (Host, Origin) or 401 (token) and does nothing. Only the method and the path are
// logged, never the query, which carries the password of a session start.
//
// The front (KytAutomation) belongs to the application's thread: New makes it without serving; Start runs the
// automation thread, which binds, serves until it is asked to stop and shuts the server down (open requests end
// first); Stop asks it and waits up to 5000 ms; Free stops and releases. A front serves one run: a start after a
// stop ends again at once. A server that does not end in time keeps its state alive until its thread ends.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct KytAutomation;

constexpr uint16_t KYT_AUTOMATION_PORT = 4490;
constexpr const char* KYT_AUTOMATION_TOKEN_FILE = "automation.token";
constexpr uint32_t KYT_AUTOMATION_STOP_TIMEOUT_MS = 5000;

// Where the server listens and where its secret goes. Port 0 takes a free port (KytAutomation_GetPort tells which).
struct KytAutomationOptions {
    uint16_t port = KYT_AUTOMATION_PORT;
    std::string tokenFile; // the file written at the start; empty: <data folder>/automation.token
};

// A front with its server state and no thread, for 127.0.0.1:4490 and the data folder's token file; NULL when it
// cannot be made.
KytAutomation* KytAutomation_New();
KytAutomation* KytAutomation_NewWithOptions(const KytAutomationOptions* options);
// 1 when the automation thread was created, -1 otherwise (a NULL front, a thread running already).
int KytAutomation_Start(KytAutomation* automation);
// 1 when the server has stopped (or never ran) and its thread was joined; -1 for a NULL front or when the server
// did not end in time (the thread is then left running) or its run failed (it could not bind).
int KytAutomation_Stop(KytAutomation* automation);
// Stops as Stop does, then releases everything; NULL ignored.
void KytAutomation_Free(KytAutomation* automation);
// The thread's body: runs the server until it is stopped; 1 after a clean end, -1 when the run failed.
int KytAutomation_ServerThread(KytAutomation* automation);
// Waits up to timeoutMs for the server to listen (or its run to fail): the bound port, 0 when it does not listen.
uint16_t KytAutomation_WaitListening(KytAutomation* automation, uint32_t timeoutMs);

namespace automation {

// The raw request target split at the first '?': the path ("/" when empty), the query (empty without one). Neither
// is percent-decoded.
std::pair<std::string, std::string> split_target(const std::string& target);
// A query decoded as form data: pairs separated by '&', key and value by the first '=', '+' as space, "%XX" escapes
// decoded (a '%' not followed by two hex digits stays as it is). Empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> decode_form(const std::string& query);
// The value of the last pair with that key, empty when there is none.
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, const std::string& key);
// True when the path is prefix followed by one or more word characters, hyphens or vertical bars and nothing else.
bool match_id_path(const std::string& path, const std::string& prefix, std::string* id);

} // namespace automation
