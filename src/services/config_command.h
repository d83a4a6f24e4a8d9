// The "config" sub-command and the global-settings server. The command reads, writes and removes one key of the
// user's or the machine's settings file ("DrexKyt.cfg", JSON; names are dotted paths) from the command line; run
// with --listen it becomes the listener of an elevated copy of the program that applies the settings requests of
// the running application to the machine's file (`KytConfigServer` is the application's end).
//
// Contract:
// - KytConfig_New parses the arguments from `first` on (options, then the property name and value); on a mistake it
//   prints the message (with `print`) and returns NULL. KytConfig_Process runs the operation: 1 for help, listen and
//   a saved change, 0 for other successes, -1 for a failure after printing the message. Output goes to standard
//   output (values, usage, the listener's "received:" lines), messages of failures to standard error.
// - KytConfig_RunCommand is what the sub-command dispatcher runs: a change of the machine's file from a process
//   that is not root is handed to a listener started through pkexec (found on PATH) and sent over the server's
//   pipe; without pkexec it is refused with a message. Its result: KYT_CONFIG_RESULT_*.
// - Listener requests are one text each: words separated by spaces (runs count as one, a trailing space adds one
//   empty last word), a word in double quotes may hold spaces, \" and \\; at most 15 words; an empty request saves
//   what was loaded. The reply is "OK" or "ERR" with its NUL. A request that asks to listen is refused.
// - The value of a secret key (a text key whose name holds "pass", "secret" or "token") is never logged nor echoed
//   by the listener; a personal password longer than the service's 64-byte field is refused, never cut.
// - The server listens on a pipe only its own user (and root, the elevated listener) may open: the socket file is
//   the owner's alone, in the private runtime folder, and the channel drops pipes of other users. Its calls block
//   for up to the request time-out (10 s). KytConfigServer_Free closes the pipe, which ends the listener, and waits
//   for a listener it started.
// - The files are written whole through a temporary file renamed into place: the user's with mode 0600, the
//   machine's with 0644 (the application of every user reads it).
// - Log lines go to the logger "KytConfig".
#pragma once

#include "utils/callback.h"
#include "utils/guid.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct KytConfig;
struct KytConfigServer;

// Operations and value types of a command.
constexpr int KYT_CONFIG_OPERATION_NONE = 0;
constexpr int KYT_CONFIG_OPERATION_SET = 1;
constexpr int KYT_CONFIG_OPERATION_GET = 2;
constexpr int KYT_CONFIG_OPERATION_UNSET = 3;
constexpr int KYT_CONFIG_OPERATION_LISTEN = 4;
constexpr int KYT_CONFIG_OPERATION_HELP = 5;
constexpr int KYT_CONFIG_TYPE_NONE = 0;
constexpr int KYT_CONFIG_TYPE_BOOL = 1;
constexpr int KYT_CONFIG_TYPE_INT = 2;
constexpr int KYT_CONFIG_TYPE_STR = 3;

constexpr size_t KYT_CONFIG_MESSAGE_SIZE = 1027; // the message buffer, NUL included
constexpr size_t KYT_CONFIG_MAX_REQUEST_WORDS = 15;
constexpr int32_t KYT_CONFIG_REQUEST_TIMEOUT_MS = 10000;
// How long a listener waits for the server's pipe before it gives up.
constexpr int32_t KYT_CONFIG_LISTEN_CONNECT_MS = 30000;
// How long the command line waits for the elevated listener (a person may have to authenticate).
constexpr int32_t KYT_CONFIG_ELEVATION_WAIT_MS = 120000;

// Results of KytConfig_RunCommand.
constexpr int KYT_CONFIG_RESULT_DONE = 0;
constexpr int KYT_CONFIG_RESULT_FAILED = 1;
constexpr int KYT_CONFIG_RESULT_USAGE = 2;

// ---- The command ----

KytConfig* KytConfig_New(bool print, int argc, const char* const* argv, int first);
int KytConfig_Process(KytConfig* config, bool save);
void KytConfig_Free(KytConfig* config); // NULL accepted
// What the command was parsed into (0 / false / NULL for a NULL command).
int KytConfig_GetOperation(const KytConfig* config);
int KytConfig_GetType(const KytConfig* config);
bool KytConfig_IsGlobal(const KytConfig* config);
const char* KytConfig_GetName(const KytConfig* config);
const char* KytConfig_GetValue(const KytConfig* config); // NULL when no value was given
const char* KytConfig_GetMessage(const KytConfig* config); // the last failure's message, "" when none

int KytConfig_RunCommand(bool print, int argc, const char* const* argv, int first);

// One listener request (`length` bytes as received): applies it to the listener's documents and returns true for
// the reply "OK", false for "ERR". Runs on the listener's channel thread; the fuzz target calls it directly.
bool KytConfig_HandleRequest(KytConfig* listener, const uint8_t* data, size_t length);
// A listener on the pipe inside this process (the server's stand-in for an elevated process when it runs as root):
// returns when the server closes the pipe, when *stop is set, or when no server came within the connect time.
int KytConfig_ListenInProcess(const KytGuid* pipe, const std::atomic<bool>* stop);

namespace config_request {

// Splits a request text into words; false when a quoted word is not closed or more than 15 words come.
bool split(std::string_view text, std::vector<std::string>* words);
// The request text of the words, each written so that split gives it back whole.
std::string join(const std::vector<std::string>& words);
// True for a key whose value is a secret: not a bool or int key of the key table, and its name holds "pass",
// "secret" or "token" (without regard to case).
bool is_secret_key(const char* name);

} // namespace config_request

// ---- The application's server ----

constexpr const char* KYT_CONFIG_SERVER_ON_LISTENING = "OnListening";
constexpr const char* KYT_CONFIG_SERVER_ON_CONNECTED = "OnConnected";
// 1 when the listener was started (the server then stays open).
using KytConfigServerOnListeningFn = int32_t (*)(void* userData, KytConfigServer* server, const KytGuid* pipe);
using KytConfigServerOnConnectedFn = void (*)(void* userData, KytConfigServer* server);

KytConfigServer* KytConfigServer_New();
bool KytConfigServer_RegisterCallback(KytConfigServer* server, const char* name, KytCallbackFunction function,
                                      void* userData);
// Opens the pipe under a new random name and raises "OnListening": its result (1 keeps the server open), or -1.
int KytConfigServer_Run(KytConfigServer* server);
// Requests to the listener: 1 when it answered "OK", else -1.
int KytConfigServer_SetGlobalProperty(KytConfigServer* server, const char* name, const char* value);
int KytConfigServer_SetGlobalBoolProperty(KytConfigServer* server, const char* name, bool flag);
int KytConfigServer_SetGlobalIntProperty(KytConfigServer* server, const char* name, int32_t number);
int KytConfigServer_SaveGlobalSettings(KytConfigServer* server);
// Any command line of the config command as one request (at most 15 words).
int KytConfigServer_SendCommand(KytConfigServer* server, const std::vector<std::string>& words);
void KytConfigServer_Free(KytConfigServer* server); // NULL accepted

// This system's way of starting the elevated listener (what "OnListening" handlers call): as root it runs the
// listener in this process; otherwise it starts "pkexec <this program> config --listen <pipe>". 1 when started;
// -1 with the reason in *problem (pkexec is not installed, or it could not be started).
int KytConfigServer_StartListener(KytConfigServer* server, const KytGuid* pipe, std::string* problem);
// Waits until the listener's pipe is connected: 1, or -1 when the started listener ended first or the time ran out.
int KytConfigServer_WaitForListener(KytConfigServer* server, int32_t timeoutMs);
