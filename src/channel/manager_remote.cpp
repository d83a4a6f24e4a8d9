// The out-of-process half of a server-end channel manager. The manager keeps one channel proxy per channel, each
// listening on a pipe of its own, and serves the control channel the channel host process dials: the host's
// InitBegin and InitFinish, and its Register and Unregister of each channel. Here too are the start of that
// control channel and of the host (through the owner's "StartChannelHost", else the default start, which spawns
// the host program by its absolute path), the wait for the host, its restart with the channels' states restored,
// and the host program's path.
#include "channel/manager.h"

#include <cstring>
#include <mutex>

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "channel/host.h"
#include "channel/manager_internal.h"
#include "channel/pipe.h"
#include "channel/proxy.h"
#include "core/proto_control.h"
#include "rtc/nng_channel.h"
#include "services/ipc_names.h"
#include "utils/arraylist.h"
#include "utils/event.h"
#include "utils/log.h"

extern char** environ;

using namespace kyt_channel::manager_detail;

namespace {

struct ProxySpec {
    const char* name;
    uint32_t id; // also the IPC name kind of the proxy's pipe
    uint32_t flags;
};

// LoadProxies and each pass of a restart walk this table in order, so a new row is enough to give
// a channel its proxy, its pipe and its restore. Names are looked up without regard to case and
// must differ by more than that.
constexpr ProxySpec PROXIES[] = {
    {KYT_CHANNEL_NAME_LOCAL, KYT_CHANNEL_ID_LOCAL, 0xF0000},
    {KYT_CHANNEL_NAME_CLIPBOARD, KYT_CHANNEL_ID_CLIPBOARD, 0x70000},
    {KYT_CHANNEL_NAME_FILE_TRANSFER, KYT_CHANNEL_ID_FILE_TRANSFER, 0x70000},
    {KYT_CHANNEL_NAME_EXEC, KYT_CHANNEL_ID_EXEC, 0x70000},
    {KYT_CHANNEL_NAME_CHAT, KYT_CHANNEL_ID_CHAT, 0x70000},
};

std::mutex g_hostProgramLock;
std::string g_hostProgram; // an absolute path; empty: beside the running executable

// hostLoaded is a plain bool that the control request handler reads while another thread waits for
// the host; the acquire here pairs with the release in SetHostLoaded.
bool HostLoaded(KytChannelManager* manager)
{
    return __atomic_load_n(&manager->hostLoaded, __ATOMIC_ACQUIRE);
}

void SetHostLoaded(KytChannelManager* manager, bool loaded)
{
    __atomic_store_n(&manager->hostLoaded, loaded, __ATOMIC_RELEASE);
}

// Builds the pipe URL for one kind of IPC name, using the owner's variant when the manager has an
// owner. The name object is freed whether or not its string fitted into the URL.
bool FormatIpcUrl(KytChannelManager* manager, uint32_t kind, char* url, size_t size)
{
    KytIpcName* name = manager->owner ? KytIpc_GetObjectNameForOwner(kind, manager->owner) : KytIpc_GetObjectName(kind);
    if (!name)
        return false;
    const int length = KytNngTransport_FormatUrl(url, size, KYT_NNG_TRANSPORT_IPC, KytIpc_GetObjectNameString(name));
    KytIpc_FreeObjectName(name);
    return length > 0;
}

KytChannelProxy* FindProxy(KytChannelManager* manager, const char* name)
{
    if (!manager->proxies)
        return nullptr;
    return static_cast<KytChannelProxy*>(
        KytArrayList_Find(manager->proxies, KytChannelProxy_HasName, const_cast<char*>(name)));
}

// Opens the endpoint the host dials. The handler is registered before the start so that an early
// request finds it.
int StartControlChannel(KytChannelManager* manager)
{
    char url[KYT_NNG_URL_SIZE];
    if (!FormatIpcUrl(manager, static_cast<uint32_t>(IpcObject::ControlChannels), url, sizeof(url))) {
        KYT_LOG_E(TAG, "Failed to create ipc object name");
        return -1;
    }
    // The endpoint stays owner-only: no pipe of another user is added, so no other account can register.
    KytNngSocket* socket = KytNngSocket_Listen(url);
    KytNngChannel* channel = socket ? KytNngChannel_New(socket) : nullptr;
    if (!channel) {
        KYT_LOG_E(TAG, "Failed to open control channel");
        KytNngSocket_Free(socket);
        return -1;
    }
    // Sends wait (at most the socket's send time-out) instead of failing at once: the host's InitFinish sets the
    // event before its reply goes out, and the first command to the host would otherwise meet a busy socket.
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_REQUEST, KytChannelManager_HandleControlRequest, manager);
    if (KytNngChannel_Start(channel) != 1) {
        KYT_LOG_E(TAG, "Failed to start control channel");
        KytNngChannel_Free(channel);
        return -1;
    }
    // Proxies hold the address of this field and read it at each command, so storing the started
    // channel is all it takes for them to use it.
    manager->controlChannel->channel = channel;
    return 1;
}

// Runs one start attempt: clears both events, calls the start callback, then waits for the host to
// report. The default start callback waits by itself too, so the events have to stay set after a
// wait for the second one to pass.
int StartHost(KytChannelManager* manager)
{
    // The resets come before the callback: signals left by an earlier host would end the wait too
    // soon, and a reset after the spawn could erase those of a quick new host.
    kyt_event_reset(manager->initBeginEvent);
    kyt_event_reset(manager->initFinishEvent);
    const KytCallback& cb = manager->callbacks[CB_START_HOST];
    if (!cb.function) {
        KYT_LOG_E(TAG, "no \"StartChannelHost\" callback to start the channel host");
        return -1;
    }
    const int32_t result = KytCallback_Call<KytChannelManagerStartHostFn>(cb, -1);
    if (result < 0) {
        KYT_LOG_E(TAG, "the channel host did not start (%d)", result);
        return -1;
    }
    return KytChannelManager_WaitForHost(manager);
}

// Picks the host program in this order: the path set by KytChannelManager_SetHostProgram, an
// absolute command line, then the command line beside the running executable. With
// /opt/app/bin/server running, the last slash is at index 12, the first 13 characters are kept and
// DrexHost gives /opt/app/bin/DrexHost. An empty result means no path was found.
std::string ResolveHostProgram(const char* commandLine)
{
    {
        std::lock_guard<std::mutex> guard(g_hostProgramLock);
        if (!g_hostProgram.empty())
            return g_hostProgram;
    }
    if (!commandLine || !*commandLine)
        return {};
    if (commandLine[0] == '/')
        return commandLine;
    char self[PATH_MAX + 1] = {};
    const ssize_t n = readlink("/proc/self/exe", self, PATH_MAX);
    if (n <= 0)
        return {};
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1) + commandLine;
}

// Writes the least significant byte first whatever the processor's own order: 0x00010002 becomes
// 02 00 01 00.
void WriteU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The 156-byte Register reply for a name.
KytNngMessage* RegisterReply(KytChannelManager* manager, const uint8_t* field)
{
    uint8_t reply[KYT_CHANNEL_REGISTER_REPLY_SIZE] = {};
    WriteU32(reply, static_cast<uint32_t>(-1));
    // One byte longer than the field, so a name that fills it without a terminator still ends in
    // zero here. Such a name is refused below, as is an empty one.
    char name[KYT_CHANNEL_HOST_NAME_FIELD + 1] = {};
    if (field)
        std::memcpy(name, field, KYT_CHANNEL_HOST_NAME_FIELD);
    KytChannelProxy* proxy = nullptr;
    if (field && strnlen(name, KYT_CHANNEL_HOST_NAME_FIELD) < KYT_CHANNEL_HOST_NAME_FIELD && name[0])
        proxy = FindProxy(manager, name);
    const char* url = proxy ? KytChannelProxy_GetNngUrl(proxy) : nullptr;
    const int32_t id = proxy ? KytChannelManager_GetRegistrationId(KytChannelProxy_GetInitHandle(proxy)) : -1;
    const size_t urlLength = url ? std::strlen(url) : 0;
    if (proxy && id >= 0 && urlLength > 0 && urlLength <= KYT_CHANNEL_REGISTER_URL_FIELD) {
        // The same sum as UpdateHandle in the proxy: the registration id, raised by the base for a
        // local channel. Unregister compares against that value, so the two must change together.
        const uint32_t handle =
            static_cast<uint32_t>(id) + (KytChannelProxy_IsLocal(proxy) ? KYT_CHANNEL_LOCAL_HANDLE_BASE : 0);
        // Layout: status at 0, handle at 4, the 16-byte GUID at 8, the URL length in one byte at
        // 24, the URL from 25 on.
        WriteU32(reply, 0);
        WriteU32(reply + 4, handle);
        std::memcpy(reply + 8, KytChannelProxy_GetGuid(proxy), 16);
        reply[24] = static_cast<uint8_t>(urlLength);
        std::memcpy(reply + 25, url, urlLength);
    } else if (proxy) {
        KYT_LOG_E(TAG, "the pipe URL of %s does not fit a Register reply", name);
    } else {
        KYT_LOG_W(TAG, "Register for \"%s\": no channel proxy of that name", name);
    }
    return kyt_channel::NewMessage(reply, sizeof(reply));
}

} // namespace

namespace kyt_channel::manager_detail {

// The host is started last because it reports over the control channel and gets the proxies' pipe
// URLs from its Register replies, so both kinds of endpoint must be listening first.
int LoadOutOfProcess(KytChannelManager* manager)
{
    if (StartControlChannel(manager) != 1)
        return -1;
    for (int32_t i = 0; i < KytArrayList_Count(manager->proxies); ++i) {
        auto* proxy = static_cast<KytChannelProxy*>(KytArrayList_GetItem(manager->proxies, i));
        if (KytChannelProxy_StartListener(proxy) != 1)
            return -1;
    }
    if (StartHost(manager) != 1)
        return -1;
    SetHostLoaded(manager, true);
    return 1;
}

} // namespace kyt_channel::manager_detail

// Answers one command of the host, chosen by the 32-bit number at the front. It has to run on
// another thread than WaitForHost, which blocks until the init commands handled here set their
// events. Success is 1 for the init commands but 0 for Register and Unregister.
KytNngMessage* KytChannelManager_HandleControlRequest(KytNngMessage* request, void* context)
{
    auto* manager = static_cast<KytChannelManager*>(context);
    if (!manager || !request || KytNngMessage_GetLength(request) < 4)
        return kyt_channel::NewStatusReply(-1);
    KytStream s{};
    s.buffer = s.pointer = KytNngMessage_GetData(request);
    s.length = s.capacity = KytNngMessage_GetLength(request);
    const uint32_t command = KytStream_Read_UINT32(&s);
    switch (command) {
    case KYT_CHANNEL_IRP_INIT_BEGIN:
    case KYT_CHANNEL_IRP_INIT_FINISH: {
        const bool begin = command == KYT_CHANNEL_IRP_INIT_BEGIN;
        if (HostLoaded(manager)) {
            KYT_LOG_T(TAG, begin ? "InitBegin received while channels are already loaded"
                                 : "InitFinish received while channels are already loaded");
            return kyt_channel::NewStatusReply(-1);
        }
        kyt_event event = begin ? manager->initBeginEvent : manager->initFinishEvent;
        if (!event)
            return kyt_channel::NewStatusReply(-1);
        kyt_event_set(event);
        return kyt_channel::NewStatusReply(1);
    }
    case KYT_CHANNEL_IRP_REGISTER:
        return RegisterReply(manager, KytStream_CheckSafeRead(&s, KYT_CHANNEL_HOST_NAME_FIELD) ? s.pointer : nullptr);
    case KYT_CHANNEL_IRP_UNREGISTER: {
        if (!KytStream_CheckSafeRead(&s, 4))
            return kyt_channel::NewStatusReply(-1);
        int32_t handle = KytStream_Read_INT32(&s);
        // Just confirms that the handle is known. The proxy stays in the list, so it can serve the
        // next host after a restart.
        const bool found = manager->proxies && KytArrayList_Find(manager->proxies, KytChannelProxy_HasId, &handle);
        return kyt_channel::NewStatusReply(found ? 0 : -1);
    }
    default:
        KYT_LOG_W(TAG, "Unhandled custom IRP type %u on the control channel", command);
        return KytNngMessage_New();
    }
}

// Creates the proxies that do not exist yet, so a repeated call adds no duplicates. Their pipes
// open later, in LoadOutOfProcess.
int KytChannelManager_LoadProxies(KytChannelManager* manager)
{
    if (!manager || !manager->controlChannel || !manager->proxies)
        return -1;
    for (const ProxySpec& spec : PROXIES) {
        if (FindProxy(manager, spec.name))
            continue;
        char url[KYT_NNG_URL_SIZE];
        if (!FormatIpcUrl(manager, spec.id, url, sizeof(url))) {
            KYT_LOG_E(TAG, "Failed to create ipc object name");
            return -1;
        }
        // The address of the holder's field is passed, not the channel, because the control
        // channel is started after the proxies exist. The holder must therefore outlive them.
        KytChannelProxy* proxy =
            KytChannelProxy_New(manager, &manager->controlChannel->channel, spec.name, url, spec.flags);
        if (!proxy)
            return -1;
        if (KytArrayList_Add(manager->proxies, proxy) < 0) {
            KytChannelProxy_Free(proxy);
            return -1;
        }
    }
    return 1;
}

int KytChannelManager_WaitForHost(KytChannelManager* manager)
{
    if (!manager || !manager->initBeginEvent || !manager->initFinishEvent)
        return -1;
    const auto begin = std::chrono::steady_clock::now();
    if (kyt_wait_single(manager->initBeginEvent, KYT_CHANNEL_INIT_BEGIN_TIMEOUT_MS) != KYT_WAIT_OBJECT_0) {
        KYT_LOG_E(TAG, "Timeout reached while waiting for channel InitBegin");
        return -1;
    }
    if (kyt_wait_single(manager->initFinishEvent, KYT_CHANNEL_INIT_FINISH_TIMEOUT_MS) != KYT_WAIT_OBJECT_0) {
        KYT_LOG_E(TAG, "Timeout reached while waiting for channel InitFinish");
        return -1;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    KYT_LOG_I(TAG, "Channel init completed in %llu secs", static_cast<unsigned long long>(seconds));
    return 1;
}

// Replaces the host while the manager's registrations and open channels stay. Past the argument
// check, -1 can mean that no host came up or that one runs but a listener or a channel could not
// be restored; KytChannelManager_IsHostLoaded tells the two apart.
int KytChannelManager_RestartChannelHost(KytChannelManager* manager)
{
    if (!manager || !manager->server || !manager->outOfProcess || !manager->proxies)
        return -1;
    KYT_LOG_I(TAG, "Detaching proxies");
    // Detaching comes first: it fails the requests the old host will not answer and empties the
    // pipe slot, without which StartListener would see a set pipe and open nothing new.
    for (const ProxySpec& spec : PROXIES) {
        if (KytChannelProxy* proxy = FindProxy(manager, spec.name))
            KytChannelProxy_Detach(proxy);
    }
    KYT_LOG_I(TAG, "Stopping channel host");
    Notify<KytChannelManagerStopHostFn>(manager, CB_STOP_HOST);
    int result = 1;
    for (const ProxySpec& spec : PROXIES) {
        KytChannelProxy* proxy = FindProxy(manager, spec.name);
        if (proxy && KytChannelProxy_StartListener(proxy) != 1)
            result = -1;
    }
    KYT_LOG_I(TAG, "Starting channel host");
    // Must be cleared before the new host starts, or its InitBegin would be refused and the wait
    // would time out.
    SetHostLoaded(manager, false);
    if (StartHost(manager) != 1) {
        // The host is not there: its channels are not reopened and the manager does not count it as loaded.
        KYT_LOG_E(TAG, "Channel host restart failed");
        return -1;
    }
    SetHostLoaded(manager, true);
    for (const ProxySpec& spec : PROXIES) {
        KytChannelProxy* proxy = FindProxy(manager, spec.name);
        if (!proxy)
            continue;
        KytChannelInitHandle* record = KytChannelProxy_GetInitHandle(proxy);
        if (!record || !InUse(record) || !record->handle || !InUse(record->handle))
            continue;
        int32_t reply = 0;
        // A new host has none of these channels open, so the recorded state is replayed from the
        // beginning: open, then start or stop. If the open is refused the second command is
        // skipped. Other states send nothing and leave reply at 0, which counts as success.
        switch (record->handle->state) {
        case KYT_CHANNEL_STATE_STARTED:
            KYT_LOG_I(TAG, "Sending control request to start channel %s", record->name);
            reply = KytChannelProxy_ChannelControlOpen(proxy);
            if (reply >= 0)
                reply = KytChannelProxy_ChannelControlStart(proxy);
            break;
        case KYT_CHANNEL_STATE_STOPPED:
            KYT_LOG_I(TAG, "Sending control request to stop channel %s", record->name);
            reply = KytChannelProxy_ChannelControlOpen(proxy);
            if (reply >= 0)
                reply = KytChannelProxy_ChannelControlStop(proxy);
            break;
        case KYT_CHANNEL_STATE_OPEN:
            KYT_LOG_I(TAG, "Sending control request to open channel %s", record->name);
            reply = KytChannelProxy_ChannelControlOpen(proxy);
            break;
        default:
            break;
        }
        if (reply < 0) {
            KYT_LOG_E(TAG, "channel %s was not restored in the new channel host (%d)", record->name, reply);
            result = -1;
        }
    }
    return result;
}

int32_t KytChannelManager_DefaultStartChannelHost(void* context)
{
    auto* manager = static_cast<KytChannelManager*>(context);
    if (!manager)
        return -1;
    const std::string path = ResolveHostProgram(manager->hostCommandLine);
    if (path.empty() || path[0] != '/') {
        KYT_LOG_E(TAG, "no absolute path for the channel host %s", manager->hostCommandLine);
        return -1;
    }
    // argv borrows path and owner, which both outlive the spawn call. With the owner u1 it holds
    // the path, --owner, u1 and the closing null that posix_spawn needs.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    static char ownerOption[] = "--owner";
    if (manager->owner) {
        argv.push_back(ownerOption);
        argv.push_back(manager->owner);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3); // no handle of this process goes along
    pid_t pid = 0;
    const int rv = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rv != 0) {
        KYT_LOG_E(TAG, "cannot start the channel host %s: %s", path.c_str(), std::strerror(rv));
        return -1;
    }
    KYT_LOG_I(TAG, "channel host %s started as process %d", path.c_str(), static_cast<int>(pid));
    // Recorded before the wait, so the default stop can end a host that started but did not
    // report.
    manager->hostProcess = reinterpret_cast<void*>(static_cast<intptr_t>(pid));
    return KytChannelManager_WaitForHost(manager);
}

void KytChannelManager_DefaultStopChannelHost(void* context)
{
    auto* manager = static_cast<KytChannelManager*>(context);
    if (!manager || !manager->hostProcess)
        return;
    const auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(manager->hostProcess));
    // Cleared before the kill, so a second stop finds nothing and cannot signal a process that has
    // since been given the same id.
    manager->hostProcess = nullptr;
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child so that no zombie stays behind; a signal that interrupts the wait just
    // repeats it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int32_t KytChannelManager_GetHostProcessId(KytChannelManager* manager)
{
    return manager ? static_cast<int32_t>(reinterpret_cast<intptr_t>(manager->hostProcess)) : 0;
}

// Null returns to the default lookup; a relative or empty path is refused and the earlier setting
// stays. The path takes effect at the next start and is not checked for existence here.
bool KytChannelManager_SetHostProgram(const char* path)
{
    std::lock_guard<std::mutex> guard(g_hostProgramLock);
    if (!path) {
        g_hostProgram.clear();
        return true;
    }
    if (path[0] != '/')
        return false;
    g_hostProgram = path;
    return true;
}

// Returns the length without the terminator, which needs room too: a path of 21 characters fails
// with a size of 21 and fits in 22.
int KytChannelManager_GetHostProgram(char* buffer, size_t size)
{
    const std::string path = ResolveHostProgram(HOST_COMMAND_LINE);
    if (!buffer || size == 0 || path.empty() || path.size() >= size)
        return -1;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}

KytChannelProxy* KytChannelManager_GetProxy(KytChannelManager* manager, const char* name)
{
    return manager && name ? FindProxy(manager, name) : nullptr;
}

// Says that the init exchange was completed, not that the process is still alive.
bool KytChannelManager_IsHostLoaded(KytChannelManager* manager)
{
    return manager && HostLoaded(manager);
}
