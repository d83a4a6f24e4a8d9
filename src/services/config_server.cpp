// The application's end of the global-settings pipe, the start of the elevated listener, and the command line's
// way to the machine's settings file.
#include "services/config_command.h"

#include "rtc/nng_channel.h"
#include "rtc/nng_socket.h"
#include "utils/log.h"
#include "utils/string.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

extern char** environ;

namespace {

constexpr const char* TAG = "KytConfig";
constexpr const char* kHidden = "********";
// KytConfigServer_Free grants this time twice, once after closing the pipe and once after SIGTERM,
// so freeing a server whose child hangs takes about ten seconds.
constexpr int kChildGraceMs = 5000;

// Positions in KytConfigServer::callbacks. kCallbackTemplate keeps the same order, because Run and
// OnPipeConnected pick a callback by index while registration goes by name; a new callback goes
// into both, before kCallbackCount.
enum CallbackIndex : size_t {
    kOnListening,
    kOnConnected,
    kCallbackCount,
};

const KytCallback kCallbackTemplate[] = {
    KytCallback_Declare<KytConfigServerOnListeningFn>(KYT_CONFIG_SERVER_ON_LISTENING),
    KytCallback_Declare<KytConfigServerOnConnectedFn>(KYT_CONFIG_SERVER_ON_CONNECTED),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// State of one pipe and of the listener started for it. Run opens the channel, its listening
// callback starts the listener, WaitForListener waits for connected, and Free takes everything
// down. The pipe callbacks and the in-process thread hold a plain pointer to this object, so it
// may be deleted only after the channel is freed and the thread is joined.
struct KytConfigServer {
    KytCallback callbacks[kCallbackCount + 1] = {};
    KytNngChannel* channel = nullptr;
    std::mutex lock; // the flags below
    std::condition_variable changed;
    bool connected = false;
    // The listener this server started: a child process, or a thread of this process when it runs as root.
    pid_t child = -1;
    std::thread inProcess;
    std::atomic<bool> stop{false};
    // Set under the lock when the listener thread has finished listening, so that WaitForListener
    // gives up early instead of running to its deadline.
    bool inProcessEnded = false;
};

namespace {

void OnPipeConnected(KytNngConnectionContext*, void* context)
{
    auto* server = static_cast<KytConfigServer*>(context);
    {
        // The lock covers only the flag and is dropped before the user's callback runs, so a
        // callback that calls back into the server doesn't meet a mutex this thread already holds.
        std::lock_guard<std::mutex> lock(server->lock);
        server->connected = true;
    }
    server->changed.notify_all();
    KytCallback_Notify<KytConfigServerOnConnectedFn>(server->callbacks[kOnConnected], server);
}

void OnPipeDisconnected(KytNngConnectionContext*, void* context)
{
    auto* server = static_cast<KytConfigServer*>(context);
    {
        std::lock_guard<std::mutex> lock(server->lock);
        server->connected = false;
    }
    server->changed.notify_all();
}

// One request (the text and its NUL, or nothing for the save request): 1 when the listener answered "OK".
int Send(KytConfigServer* server, const char* text, size_t length)
{
    if (!server || !server->channel)
        return -1;
    KytNngMessage* request = KytNngMessage_New();
    if (!request || KytNngMessage_SetLength(request, static_cast<uint32_t>(length)) != 1) {
        KytNngMessage_Free(request);
        return -1;
    }
    if (length)
        std::memcpy(KytNngMessage_GetData(request), text, length);
    KytNngMessage* response = nullptr;
    const int rc = KytNngChannel_SendRequest(server->channel, request, &response);
    if (rc != 1 || !response) {
        // At -1 the request was not sent and still belongs to this function; at other results the
        // channel has taken it, and freeing it here would free it twice.
        if (rc == -1)
            KytNngMessage_Free(request);
        KytNngMessage_Free(response);
        KYT_LOG_E(TAG, "send request failed");
        return -1;
    }
    const size_t replyLength = KytNngMessage_GetLength(response);
    if (replyLength < 2) {
        KYT_LOG_E(TAG, "invalid response length %zu", replyLength);
        KytNngMessage_Free(response);
        return -1;
    }
    char* reply = reinterpret_cast<char*>(KytNngMessage_GetData(response));
    // The last byte is overwritten whatever it was, so the log and strcmp stay inside the message.
    // The accepted answer has three bytes, 'O', 'K' and the NUL; a bare two-byte "OK" becomes "O"
    // and counts as a refusal.
    reply[replyLength - 1] = '\0';
    KYT_LOG_D(TAG, "response: %s", reply);
    const bool ok = std::strcmp(reply, "OK") == 0;
    KytNngMessage_Free(response);
    return ok ? 1 : -1;
}

// Reaps the started child when it has ended; true when there is none (any more).
bool ChildGone(KytConfigServer* server)
{
    if (server->child <= 0)
        return true;
    int status = 0;
    // WNOHANG makes this a poll: 0 means the child still runs, and ECHILD means there is none left
    // to reap. The pid is cleared once the child is gone, because the system may give it to
    // another process, which Free must not signal.
    const pid_t rc = ::waitpid(server->child, &status, WNOHANG);
    if (rc == server->child || (rc < 0 && errno == ECHILD)) {
        server->child = -1;
        return true;
    }
    return false;
}

bool WaitForChild(KytConfigServer* server, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (ChildGone(server))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ChildGone(server);
}

// The first executable "pkexec" on PATH.
std::string FindPkexec()
{
    const char* path = std::getenv("PATH");
    if (!path)
        return {};
    std::string_view rest(path);
    while (true) {
        const size_t colon = rest.find(':');
        const std::string folder(rest.substr(0, colon));
        // Empty and relative entries are skipped: they would depend on the current folder, and the
        // program found here is the one that asks for root rights.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/pkexec";
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return {};
        rest.remove_prefix(colon + 1);
    }
}

std::string OwnExecutable()
{
    char path[PATH_MAX];
    // readlink writes no NUL, so the string is built from the returned length; an error gives an
    // empty path, which StartListener refuses.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

void Complain(bool print, const char* text)
{
    if (!print)
        return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

int32_t StartListenerForCommand(void* userData, KytConfigServer* server, const KytGuid* pipe)
{
    return KytConfigServer_StartListener(server, pipe, static_cast<std::string*>(userData));
}

// A change of the machine's file from a process without the right to write it: through an elevated listener.
int RunElevated(const KytConfig* config, bool print)
{
    // Rebuilds a command line for the listener from the parsed request: setting a bool to true
    // becomes --global --type bool NAME true. A type other than the three below is left out.
    std::vector<std::string> words{"--global"};
    const char* name = KytConfig_GetName(config);
    const char* type = nullptr;
    switch (KytConfig_GetType(config)) {
    case KYT_CONFIG_TYPE_BOOL:
        type = "bool";
        break;
    case KYT_CONFIG_TYPE_INT:
        type = "int";
        break;
    case KYT_CONFIG_TYPE_STR:
        type = "str";
        break;
    default:
        break;
    }
    if (type) {
        words.emplace_back("--type");
        words.emplace_back(type);
    }
    if (KytConfig_GetOperation(config) == KYT_CONFIG_OPERATION_UNSET)
        words.emplace_back("--unset");
    words.emplace_back(name);
    if (const char* value = KytConfig_GetValue(config))
        words.emplace_back(value);

    KytConfigServer* server = KytConfigServer_New();
    if (!server) {
        Complain(print, "The machine settings can't be changed: out of memory.");
        return -1;
    }
    std::string problem;
    KytConfigServer_RegisterCallback(server, KYT_CONFIG_SERVER_ON_LISTENING,
                                     KytConfigServerOnListeningFn(StartListenerForCommand), &problem);
    int rc = -1;
    // Each step needs the one before: the pipe listens and the listener is started, the listener
    // connects, the change is accepted, the file is saved. The first failure is reported and
    // leaves rc at -1.
    if (KytConfigServer_Run(server) != 1) {
        Complain(print, problem.empty() ? "The machine settings can't be changed: no elevated process could be "
                                          "started."
                                        : problem.c_str());
    } else if (KytConfigServer_WaitForListener(server, KYT_CONFIG_ELEVATION_WAIT_MS) != 1) {
        Complain(print, "The machine settings were not changed: the elevated process did not start (the "
                        "authentication was refused or failed).");
    } else if (KytConfigServer_SendCommand(server, words) != 1) {
        Complain(print, "The machine settings were not changed.");
    } else if (KytConfigServer_SaveGlobalSettings(server) != 1) {
        Complain(print, "The machine settings could not be saved.");
    } else {
        rc = 1;
    }
    KytConfigServer_Free(server);
    return rc;
}

} // namespace

// ---- the server ----

KytConfigServer* KytConfigServer_New()
{
    auto* server = new (std::nothrow) KytConfigServer;
    if (!server)
        return nullptr;
    if (!KytCallback_Init(server->callbacks, kCallbackTemplate)) {
        delete server;
        return nullptr;
    }
    return server;
}

bool KytConfigServer_RegisterCallback(KytConfigServer* server, const char* name, KytCallbackFunction function,
                                      void* userData)
{
    if (!server || !name)
        return false;
    return KytCallback_Register(server->callbacks, name, function, userData);
}

// Opens a pipe under a newly generated GUID and lets the listening callback start the other end. A
// second call while the channel is open gives -1. It returns 1 only when the callback did; without
// a registered callback there is nobody to start the listener, so that fails too.
int KytConfigServer_Run(KytConfigServer* server)
{
    if (!server || server->channel)
        return -1;
    KytGuid pipe{};
    char name[KYT_GUID_STRING_LENGTH + 1];
    char url[256];
    if (!KytGuid_Generate(&pipe) || !KytGuid_BinToStr(&pipe, name, KYT_STRING_HEX_UPPERCASE) ||
        KytNngTransport_FormatUrl(url, sizeof(url), KYT_NNG_TRANSPORT_IPC, name) < 0)
        return -1;
    // The socket keeps the owner-only mode of every listener: the channel drops the pipes of other users but root.
    KytNngSocket* socket = KytNngSocket_Listen(url);
    if (!socket)
        return -1;
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel) {
        KytNngSocket_Free(socket);
        return -1;
    }
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_PIPE_CONNECTED, KytNngChannelPipeFn(OnPipeConnected),
                                   server);
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_PIPE_DISCONNECTED,
                                   KytNngChannelPipeFn(OnPipeDisconnected), server);
    KytNngChannel_SetRequestTimeout(channel, KYT_CONFIG_REQUEST_TIMEOUT_MS);
    server->channel = channel;
    int32_t result = -1;
    bool called = false;
    if (KytNngChannel_Start(channel) == 1) {
        if (auto* onListening = KytCallback_Get<KytConfigServerOnListeningFn>(server->callbacks[kOnListening])) {
            called = true;
            // The pipe already listens here, so a process started by the callback can connect
            // right away. The GUID lives on this stack: a callback that needs it later must copy
            // it, as StartListener does for its thread.
            result = onListening(server->callbacks[kOnListening].context, server, &pipe);
            if (result == 1)
                return 1;
        }
    }
    server->channel = nullptr;
    KytNngChannel_Free(channel);
    return called ? result : -1;
}

int KytConfigServer_SendCommand(KytConfigServer* server, const std::vector<std::string>& words)
{
    if (words.empty() || words.size() > KYT_CONFIG_MAX_REQUEST_WORDS)
        return -1;
    const std::string text = config_request::join(words);
    return Send(server, text.c_str(), text.size() + 1);
}

int KytConfigServer_SetGlobalProperty(KytConfigServer* server, const char* name, const char* value)
{
    if (!server || !server->channel || !name || !value)
        return -1;
    // The change and the save are separate requests, so several properties can be set before one
    // KytConfigServer_SaveGlobalSettings.
    if (KytConfigServer_SendCommand(server, {"--global", name, value}) != 1)
        return -1;
    KYT_LOG_I(TAG, "Set global property %s to value %s done", name,
              config_request::is_secret_key(name) ? kHidden : value);
    return 1;
}

int KytConfigServer_SetGlobalBoolProperty(KytConfigServer* server, const char* name, bool flag)
{
    return KytConfigServer_SetGlobalProperty(server, name, flag ? "true" : "false");
}

int KytConfigServer_SetGlobalIntProperty(KytConfigServer* server, const char* name, int32_t number)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(number));
    return KytConfigServer_SetGlobalProperty(server, name, text);
}

int KytConfigServer_SaveGlobalSettings(KytConfigServer* server)
{
    if (Send(server, nullptr, 0) != 1)
        return -1;
    KYT_LOG_I(TAG, "global settings saved");
    return 1;
}

// The order matters: the channel goes first, since the listener runs until its pipe closes and
// waiting for it earlier could block. The thread is joined next, because it uses stop, lock and
// changed of this object, and then a child is reaped.
void KytConfigServer_Free(KytConfigServer* server)
{
    if (!server)
        return;
    // Closing the pipe ends the listener.
    KytNngChannel_Free(server->channel);
    server->channel = nullptr;
    server->stop = true;
    if (server->inProcess.joinable())
        server->inProcess.join();
    if (server->child > 0 && !WaitForChild(server, kChildGraceMs)) {
        ::kill(server->child, SIGTERM);
        if (!WaitForChild(server, kChildGraceMs))
            KYT_LOG_W(TAG, "the listener %d did not end", static_cast<int>(server->child));
    }
    delete server;
}

int KytConfigServer_StartListener(KytConfigServer* server, const KytGuid* pipe, std::string* problem)
{
    std::string ignored;
    if (!problem)
        problem = &ignored;
    // One listener per server: a second child would replace the pid that Free has to reap, and
    // assigning to a thread that is still joinable ends the program.
    if (!server || !pipe || server->child > 0 || server->inProcess.joinable()) {
        *problem = "The elevated process can't be started.";
        return -1;
    }
    if (::geteuid() == 0) {
        const KytGuid name = *pipe;
        try {
            server->inProcess = std::thread([server, name] {
                KytConfig_ListenInProcess(&name, &server->stop);
                {
                    std::lock_guard<std::mutex> lock(server->lock);
                    server->inProcessEnded = true;
                }
                server->changed.notify_all();
            });
        } catch (...) {
            *problem = "The machine settings can't be changed: no thread could be started.";
            return -1;
        }
        return 1;
    }
    const std::string pkexec = FindPkexec();
    if (pkexec.empty()) {
        *problem = "The machine settings can only be changed by an administrator, and pkexec is not installed to "
                   "ask for the right: run the command as root.";
        return -1;
    }
    const std::string self = OwnExecutable();
    char text[KYT_GUID_STRING_LENGTH + 1];
    if (self.empty() || !KytGuid_BinToStr(pipe, text, KYT_STRING_HEX_UPPERCASE)) {
        *problem = "The machine settings can't be changed: this program's path is unknown.";
        return -1;
    }
    // Writable strings, since argv takes char* without const. argv[0] is pkexec, and what follows
    // is the command it runs: this program with config --listen and the GUID, which connects back
    // to the pipe.
    std::string args[] = {pkexec, self, "config", "--listen", text};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3); // no handle of this process goes along
    pid_t pid = -1;
    const int rv = posix_spawn(&pid, pkexec.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rv and not errno goes to strerror.
    if (rv != 0) {
        *problem = std::string("The machine settings can't be changed: pkexec could not be started (") +
                   std::strerror(rv) + ").";
        return -1;
    }
    // Only pkexec has started at this point; whether the authentication succeeds shows later, in
    // KytConfigServer_WaitForListener.
    server->child = pid;
    return 1;
}

// Gives 1 once the listener is connected, even with a time-out of 0 if it already is, and -1 at
// the deadline or when the listener has ended or was never started.
int KytConfigServer_WaitForListener(KytConfigServer* server, int32_t timeoutMs)
{
    if (!server || !server->channel)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(server->lock);
    while (!server->connected) {
        if (server->inProcessEnded || std::chrono::steady_clock::now() >= deadline)
            return -1;
        if (server->child > 0) {
            // waitpid runs without the lock, so the pipe callbacks aren't held up. connected may
            // change meanwhile and is therefore looked at again before giving up.
            lock.unlock();
            const bool gone = ChildGone(server);
            lock.lock();
            if (gone && !server->connected)
                return -1;
        } else if (!server->inProcess.joinable()) {
            return -1; // nothing was started
        }
        // A pipe event or the end of the listener thread wakes this early, but the exit of a child
        // signals nothing here, so it is polled every 20 ms.
        server->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return 1;
}

// ---- the sub-command ----

int KytConfig_RunCommand(bool print, int argc, const char* const* argv, int first)
{
    KytConfig* config = KytConfig_New(print, argc, argv, first);
    if (!config)
        return KYT_CONFIG_RESULT_USAGE;
    const int operation = KytConfig_GetOperation(config);
    const bool change = operation == KYT_CONFIG_OPERATION_SET || operation == KYT_CONFIG_OPERATION_UNSET;
    // Only a set or unset of a global setting without root rights takes the elevated way; a local
    // change or a read is processed right here.
    const int rc = KytConfig_IsGlobal(config) && change && ::geteuid() != 0 ? RunElevated(config, print)
                                                                            : KytConfig_Process(config, true);
    KytConfig_Free(config);
    return rc < 0 ? KYT_CONFIG_RESULT_FAILED : KYT_CONFIG_RESULT_DONE;
}
