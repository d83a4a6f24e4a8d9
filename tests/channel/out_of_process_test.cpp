// A sharing session whose server channels run in a channel host child process: a viewer-end manager and an
// out-of-process sharer-end manager joined back to back through their "Write" callbacks, the sharer starting the
// test host (the real host process code with an echo channel named "KytClipboard") or the real DrexHost.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/access.h"
#include "channel/host.h"
#include "channel/local.h"
#include "channel/manager.h"
#include "channel/proxy.h"
#include "rtc/nng_channel.h"
#include "services/ipc_names.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

namespace {

// ---- The session's access control ----

struct AccessLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<uint16_t, uint16_t>> responses;

    bool WaitFor(size_t count, int seconds = 30)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return responses.size() >= count; });
    }
};
AccessLog g_access;

bool IsEnabled(KytAccessControl*, uint16_t item)
{
    return item == 3;
}

bool CanEnable(KytAccessControl*, uint16_t item)
{
    return item == 4;
}

int SendResponse(KytAccessControl*, uint16_t kind, uint16_t reason)
{
    std::lock_guard<std::mutex> guard(g_access.lock);
    g_access.responses.emplace_back(kind, reason);
    g_access.changed.notify_all();
    return 1;
}

KytAccessControl* AccessControl()
{
    static int object;
    return reinterpret_cast<KytAccessControl*>(&object);
}

class AccessHooks {
public:
    AccessHooks()
    {
        const KytChannelAccessHooks hooks{IsEnabled, CanEnable, SendResponse};
        KytChannel_SetAccessHooks(&hooks);
        std::lock_guard<std::mutex> guard(g_access.lock);
        g_access.responses.clear();
    }
    ~AccessHooks() { KytChannel_SetAccessHooks(nullptr); }
};

std::string UniqueOwner()
{
    static int counter = 0;
    return "kyt-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string IpcPath(const std::string& owner, IpcObject kind)
{
    KytIpcName* name = KytIpc_GetObjectNameForOwner(static_cast<uint32_t>(kind), owner.c_str());
    char url[KYT_NNG_URL_SIZE] = {};
    EXPECT_GT(KytNngTransport_FormatUrl(url, sizeof(url), KYT_NNG_TRANSPORT_IPC, KytIpc_GetObjectNameString(name)), 0);
    KytIpc_FreeObjectName(name);
    return std::string(url).substr(std::strlen("ipc://"));
}

// ---- The viewer's channel ----

struct ViewerChannel {
    KytChannelEntryPoints* entryPoints = nullptr;
    KytChannelHandle* handle = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> received;
};
ViewerChannel* g_viewer = nullptr;

int32_t ViewerEvent(void* object, KytChannelHandle* handle, uint32_t event, void* argument1, void*)
{
    auto* viewer = static_cast<ViewerChannel*>(object);
    if (event == KYT_CHANNEL_EVENT_STARTED)
        return viewer->entryPoints->StartChannel(handle);
    if (event == KYT_CHANNEL_EVENT_REQUEST) {
        KytIoRequest copy;
        KytIoRequest_Zero(&copy);
        if (!KytIoRequest_Transfer(&copy, static_cast<KytIoRequest*>(argument1)))
            return -1;
        {
            std::lock_guard<std::mutex> guard(viewer->lock);
            viewer->received.emplace_back(static_cast<const char*>(copy.input.data), copy.input.length);
        }
        viewer->changed.notify_all();
        copy.complete(&copy, 1);
    }
    return 1;
}

int32_t ViewerEntry(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event, void*,
                    void*)
{
    if (event == KYT_CHANNEL_EVENT_CREATE) {
        g_viewer->entryPoints = entryPoints;
        return entryPoints->OpenChannel(initHandle, g_viewer, &g_viewer->handle, ViewerEvent);
    }
    if (event == KYT_CHANNEL_EVENT_DESTROY)
        return entryPoints->CloseChannel(g_viewer->handle);
    return 1;
}

// ---- The session ----

class Session {
public:
    ViewerChannel viewer;
    KytChannelManager* client = nullptr;
    KytChannelManager* server = nullptr;
    std::string owner = UniqueOwner();

    explicit Session(const char* hostProgram)
    {
        g_viewer = &viewer;
        EXPECT_TRUE(KytChannelManager_SetHostProgram(hostProgram));
        client = KytChannelManager_New(false, false, AccessControl());
        server = KytChannelManager_NewForOwner(true, true, AccessControl(), owner.c_str());
        KytChannelManager_RegisterCallback(client, "Write", ToServer, this);
        KytChannelManager_RegisterCallback(server, "Write", ToClient, this);
        KytChannelManager_RegisterCallback(server, "StartChannelHost", KytChannelManager_DefaultStartChannelHost,
                                           server);
        KytChannelManager_RegisterCallback(server, "StopChannelHost", KytChannelManager_DefaultStopChannelHost, server);
        KytChannelEntryPoints* ep = KytChannelManager_GetEntryPoints(client);
        EXPECT_EQ(ep->RegisterChannel(ep, nullptr, nullptr, "KytClipboard", 0x60000, ViewerEntry), 1);
    }

    ~Session()
    {
        KytChannelManager_Free(client);
        KytChannelManager_Free(server);
        KytChannelManager_SetHostProgram(nullptr);
        g_viewer = nullptr;
    }

    // Loads both ends, negotiates and activates.
    void Connect()
    {
        ASSERT_EQ(KytChannelManager_Load(server), 1);
        ASSERT_EQ(KytChannelManager_Load(client), 1);
        ASSERT_EQ(KytChannelManager_Begin(server), 1);
        ASSERT_GT(KytChannelManager_Begin(client), 0);
        Pump();
        ASSERT_EQ(KytChannelManager_GetState(server), KYT_CHANNEL_MANAGER_READY);
        ASSERT_EQ(KytChannelManager_Activate(server), 1);
        ASSERT_EQ(KytChannelManager_Activate(client), 1);
    }

    void Pump()
    {
        for (;;) {
            Message m;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (wire_.empty())
                    return;
                m = std::move(wire_.front());
                wire_.pop_front();
            }
            KytStream s{};
            s.buffer = s.pointer = m.bytes.data();
            s.length = s.capacity = m.bytes.size();
            KytProtoHeader header{};
            ASSERT_EQ(KytProto_ReadHeader(&s, &header), 1);
            EXPECT_GT(KytChannelManager_RecvMsg(m.toServer ? server : client, &header), 0);
        }
    }

    // Pumps until the viewer's channel has received `count` messages (the host's come from its own threads).
    bool WaitForViewer(size_t count, int seconds = 30)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            Pump();
            std::unique_lock<std::mutex> guard(viewer.lock);
            if (viewer.received.size() >= count)
                return true;
            viewer.changed.wait_for(guard, std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<std::string> Received()
    {
        std::lock_guard<std::mutex> guard(viewer.lock);
        return viewer.received;
    }

    void SendFromViewer(const std::string& text)
    {
        EXPECT_GT(viewer.entryPoints->Write(viewer.handle, text.data(), static_cast<int32_t>(text.size())), 0);
        Pump();
    }

private:
    struct Message {
        bool toServer = false;
        std::vector<uint8_t> bytes;
    };
    std::mutex lock_;
    std::deque<Message> wire_;

    static int32_t Queue(Session* session, bool toServer, const uint8_t* data, uint32_t length)
    {
        std::lock_guard<std::mutex> guard(session->lock_);
        session->wire_.push_back({toServer, std::vector<uint8_t>(data, data + length)});
        return static_cast<int32_t>(length);
    }
    static int32_t ToServer(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<Session*>(context), true, data, length);
    }
    static int32_t ToClient(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<Session*>(context), false, data, length);
    }
};

bool ProcessAlive(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == 0;
}

// The channel list, open, an access query from the host, data both ways; then the host is killed and restarted, and
// the channel works again in the new host process.
TEST(OutOfProcessTest, ChannelsRunInAHostProcessAndSurviveARestart)
{
    AccessHooks hooks;
    Session session(KYT_TEST_CHANNEL_HOST);
    session.Connect();
    EXPECT_TRUE(KytChannelManager_IsHostLoaded(session.server));
    EXPECT_EQ(KytChannelManager_GetChannelState(session.server, "KytClipboard"), KYT_CHANNEL_STATE_STARTED);
    // The host's other channels are not there: only the echo channel was offered, opened and started.
    EXPECT_EQ(KytChannelManager_GetChannelState(session.server, "KytChat"), KYT_CHANNEL_STATE_INVALID);
    EXPECT_EQ(KytChannelManager_GetChannelState(session.client, "KytClipboard"), KYT_CHANNEL_STATE_STARTED);
    // A loaded host cannot begin again.
    for (uint8_t command : {3, 4}) {
        KytNngMessage* request = KytNngMessage_New();
        KytNngMessage_SetLength(request, 8);
        const uint8_t bytes[8] = {command, 0, 0, 0, 1, 0, 0, 0};
        std::memcpy(KytNngMessage_GetData(request), bytes, sizeof(bytes));
        KytNngMessage* reply = KytChannelManager_HandleControlRequest(request, session.server);
        ASSERT_EQ(KytNngMessage_GetLength(reply), 4u);
        EXPECT_EQ(std::memcmp(KytNngMessage_GetData(reply), "\xFF\xFF\xFF\xFF", 4), 0) << int(command);
        KytNngMessage_Free(request);
        KytNngMessage_Free(reply);
    }

    // Item 3 is enabled and cannot be enabled (the hooks say so), as the host's channel asked when it was created.
    ASSERT_TRUE(session.WaitForViewer(1));
    session.SendFromViewer("hello");
    ASSERT_TRUE(session.WaitForViewer(2));
    EXPECT_EQ(session.Received(), (std::vector<std::string>{"access 1 0", "echo:hello"}));
    // An access-control change of the session reaches the started channel in the host.
    KytChannelManager_OnAccessControlEnable(session.server, 4);
    ASSERT_TRUE(session.WaitForViewer(3));
    EXPECT_EQ(session.Received().back(), "item 4");

    const pid_t first = KytChannelManager_GetHostProcessId(session.server);
    ASSERT_GT(first, 0);
    kill(first, SIGKILL); // the host dies under the session
    ASSERT_EQ(KytChannelManager_RestartChannelHost(session.server), 1);
    const pid_t second = KytChannelManager_GetHostProcessId(session.server);
    EXPECT_NE(second, first);
    EXPECT_TRUE(ProcessAlive(second));
    EXPECT_TRUE(KytChannelManager_IsHostLoaded(session.server));
    // Restarted in its state (Started): the new host's channel was opened, asked again and started.
    ASSERT_TRUE(session.WaitForViewer(4));
    session.SendFromViewer("again");
    ASSERT_TRUE(session.WaitForViewer(5));
    EXPECT_EQ(session.Received(),
              (std::vector<std::string>{"access 1 0", "echo:hello", "item 4", "access 1 0", "echo:again"}));

    KytChannelManager_Terminate(session.server);
    EXPECT_FALSE(ProcessAlive(second)) << "the host process outlived its session";
}

// The real DrexHost: the local channel of the session reaches the host's local channel, whose access prompt cannot
// show a window here and so refuses: the answer (item, 1) comes back through the proxy to the session.
TEST(OutOfProcessTest, DrexHostAnswersAnAccessRequestThroughTheLocalChannel)
{
    AccessHooks hooks;
    Session session(KYT_DREXHOST);
    ASSERT_EQ(KytChannelManager_Load(session.server), 1);
    // The session hands its access control to the local channel's end in its process, as in process.
    auto* localEnd = static_cast<KytLocalChannel*>(KytChannelManager_GetLocalHandle(session.server, "KytLocal"));
    ASSERT_NE(localEnd, nullptr);
    KytLocalChannel_SetAccessControl(localEnd, AccessControl());
    KytChannelProxy* local = KytChannelManager_GetProxy(session.server, "kytlocal");
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(KytChannelProxy_IsLocal(local));
    EXPECT_EQ(KytChannelProxy_GetHandle(local), 1024); // the first local registration, plus 1024

    uint8_t input[4] = {4, 0, 3, 0}; // item 4, 3 seconds
    KytIoRequest request;
    KytChannelManager_IrpInit(&request, KYT_LOCAL_IRP_ACCESS_REQUEST, input, sizeof(input));
    EXPECT_EQ(KytChannelManager_LocalSendIrp(session.server, "KytLocal", &request), 1);
    ASSERT_TRUE(g_access.WaitFor(1));
    std::lock_guard<std::mutex> guard(g_access.lock);
    EXPECT_EQ(g_access.responses, (std::vector<std::pair<uint16_t, uint16_t>>{{4, 1}}));
}

// ---- A host the test plays itself ----

struct FakeHost {
    enum Mode { SILENT, BEGIN_ONLY } mode = SILENT;
    std::string url;
    KytNngChannel* control = nullptr;
};

int32_t StartFakeHost(void* context)
{
    auto* host = static_cast<FakeHost*>(context);
    if (host->mode == FakeHost::SILENT)
        return 1;
    KytNngSocket* socket = KytNngSocket_Connect(host->url.c_str());
    host->control = KytNngChannel_New(socket);
    EXPECT_EQ(KytNngChannel_Start(host->control), 1);
    const uint8_t begin[8] = {3, 0, 0, 0, 5, 0, 0, 0};
    KytNngMessage* request = KytNngMessage_New();
    KytNngMessage_SetLength(request, sizeof(begin));
    std::memcpy(KytNngMessage_GetData(request), begin, sizeof(begin));
    KytNngMessage* reply = nullptr;
    EXPECT_EQ(KytNngChannel_SendRequest(host->control, request, &reply), 1);
    KytNngMessage_Free(reply);
    return 1;
}

TEST(OutOfProcessTest, HostThatDoesNotFinishItsInitFailsTheLoad)
{
    struct Case {
        FakeHost::Mode mode;
        const char* text;
    };
    const Case cases[] = {
        {FakeHost::SILENT, "Timeout reached while waiting for channel InitBegin"},
        {FakeHost::BEGIN_ONLY, "Timeout reached while waiting for channel InitFinish"},
    };
    for (const Case& c : cases) {
        const std::string owner = UniqueOwner();
        FakeHost host;
        host.mode = c.mode;
        host.url = "ipc://" + IpcPath(owner, IpcObject::ControlChannels);
        KytChannelManager* manager = KytChannelManager_NewForOwner(true, true, AccessControl(), owner.c_str());
        ASSERT_NE(manager, nullptr);
        KytChannelManager_RegisterCallback(manager, "StartChannelHost", StartFakeHost, &host);
        kyt_test::LogCapture logs;
        EXPECT_EQ(KytChannelManager_Load(manager), -1) << c.text;
        EXPECT_EQ(logs.Count(KYT_LOG_ERROR, c.text), 1) << c.text;
        EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Channel manager start failed"), 1) << c.text;
        EXPECT_FALSE(KytChannelManager_IsHostLoaded(manager));
        KytChannelManager_Free(manager);
        KytNngChannel_Free(host.control);
    }
}

// A restart whose host never comes up is a failure, and the host is not counted as loaded.
TEST(OutOfProcessTest, RestartReportsAHostThatDoesNotComeBack)
{
    kyt_test::LogCapture logs; // first: it outlives the session's threads
    AccessHooks hooks;
    Session session(KYT_TEST_CHANNEL_HOST);
    session.Connect();
    ASSERT_TRUE(KytChannelManager_IsHostLoaded(session.server));
    ASSERT_TRUE(KytChannelManager_SetHostProgram("/bin/true")); // starts, and never joins the control channel
    logs.Clear();
    EXPECT_EQ(KytChannelManager_RestartChannelHost(session.server), -1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Timeout reached while waiting for channel InitBegin"), 1);
    EXPECT_FALSE(KytChannelManager_IsHostLoaded(session.server));
}

// ---- Who may join ----

// Tries, as user nobody, to connect to each socket path; true when every attempt was refused.
bool RefusedForNobody(const std::vector<std::string>& paths)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        for (const std::string& path : paths) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            const int rv = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            close(fd);
            if (rv == 0)
                _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Endpoints {
    std::string owner;
    std::vector<std::string> paths;
    std::vector<unsigned> modes;
    bool refusedForNobody = false;
};

// Looks at the listeners while the host would be starting: the control channel and every proxy pipe are up.
int32_t InspectEndpoints(void* context)
{
    auto* e = static_cast<Endpoints*>(context);
    const IpcObject kinds[] = {IpcObject::ControlChannels,     IpcObject::ChannelLocal, IpcObject::ChannelClipboard,
                               IpcObject::ChannelFileTransfer, IpcObject::ChannelExec,  IpcObject::ChannelChat};
    for (IpcObject kind : kinds) {
        const std::string path = IpcPath(e->owner, kind);
        struct stat st {};
        e->paths.push_back(path);
        e->modes.push_back(stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFF);
    }
    if (geteuid() == 0)
        e->refusedForNobody = RefusedForNobody(e->paths);
    return -1; // no host: the load ends here
}

// Another account could register first and answer the access queries of the session if the endpoints let every
// user in: the control channel and the proxy pipes are the owner's only.
TEST(OutOfProcessTest, EndpointsAreTheOwnersOnly)
{
    Endpoints endpoints;
    endpoints.owner = UniqueOwner();
    KytChannelManager* manager = KytChannelManager_NewForOwner(true, true, AccessControl(), endpoints.owner.c_str());
    ASSERT_NE(manager, nullptr);
    KytChannelManager_RegisterCallback(manager, "StartChannelHost", InspectEndpoints, &endpoints);
    EXPECT_EQ(KytChannelManager_Load(manager), -1);
    KytChannelManager_Free(manager);
    ASSERT_EQ(endpoints.modes.size(), 6u);
    for (size_t i = 0; i < endpoints.modes.size(); ++i)
        EXPECT_EQ(endpoints.modes[i], 0600u) << endpoints.paths[i];
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: the connection attempt as user nobody needs setuid";
    EXPECT_TRUE(endpoints.refusedForNobody) << "user nobody reached the control channel or a proxy pipe";
}

// ---- The host program ----

TEST(OutOfProcessTest, HostProgramIsRunByAbsolutePathNeverFromThePath)
{
    kyt_test::TempDir dir;
    const std::string marker = dir.path() + "/ran";
    const std::string impostor = dir.path() + "/DrexHost";
    {
        std::ofstream script(impostor);
        script << "#!/bin/sh\ntouch '" << marker << "'\n";
    }
    ASSERT_EQ(chmod(impostor.c_str(), 0755), 0);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);

    EXPECT_FALSE(KytChannelManager_SetHostProgram("DrexHost")); // only an absolute path is taken
    ASSERT_TRUE(KytChannelManager_SetHostProgram((dir.path() + "/missing/DrexHost").c_str()));
    KytChannelManager* manager = KytChannelManager_NewForOwner(true, true, AccessControl(), UniqueOwner().c_str());
    ASSERT_NE(manager, nullptr);
    kyt_test::LogCapture logs;
    EXPECT_EQ(KytChannelManager_DefaultStartChannelHost(manager), -1);
    EXPECT_EQ(KytChannelManager_GetHostProcessId(manager), 0);
    KytChannelManager_Free(manager);
    usleep(200 * 1000);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a DrexHost found through PATH was run";

    // The default: DrexHost beside the running executable.
    ASSERT_TRUE(KytChannelManager_SetHostProgram(nullptr));
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::string expected(self);
    expected = expected.substr(0, expected.rfind('/') + 1) + "DrexHost";
    char program[4096] = {};
    ASSERT_GT(KytChannelManager_GetHostProgram(program, sizeof(program)), 0);
    EXPECT_EQ(std::string(program), expected);
    setenv("PATH", oldPath.c_str(), 1);
}

} // namespace
