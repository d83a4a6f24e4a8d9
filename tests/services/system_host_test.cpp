// The system-host client and server together: over inproc in one process, over ipc with the server in a child
// process (the test binary run again in a child role), with the server killed mid-session, and each end against a
// raw channel that sends it malformed payloads. The desktop platform is the fake of fake_system.h.
#include "services/system_host_client.h"
#include "services/system_host_msg.h"
#include "services/system_host_server.h"

#include "fake_system.h"
#include "rtc/nng_channel.h"
#include "services/ipc_channel.h"
#include "services/ipc_names.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wire.h"
#include "utils/log.h"
#include "utils/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program. Child::Spawn copies it to build the
// child's environment.
extern char** environ;

namespace {

using kyt_test::Canonical;
using kyt_test::FakeSystem;
using kyt_test::FramedUpdates;
using kyt_test::FromHex;
using kyt_test::LogCapture;
using kyt_test::Surface;
using kyt_test::TempDir;
using kyt_test::ToHex;
using namespace std::chrono_literals;

constexpr auto kWait = 20s; // generous bound for anything that should happen promptly

// Action codes the child system host reacts to.
constexpr uint16_t kRaiseReports = 1000;
constexpr uint16_t kQuit = 57005;
// The child and the test each build their frames with FramedUpdates from this size and a seed, so
// the same pair of arguments gives the same bytes in both processes and no frame has to be passed
// along for comparison.
constexpr size_t kFrameSize = 500000;

std::string Hex(KytNngMessage* m)
{
    return ToHex(KytNngMessage_GetData(m), KytNngMessage_GetLength(m));
}

// The caller owns the result until it hands it to a channel. An empty text gives a message of
// length zero, and the copy is skipped because an empty vector may have no data pointer.
KytNngMessage* Message(const std::string& hex)
{
    const std::vector<uint8_t> bytes = FromHex(hex);
    KytNngMessage* m = KytNngMessage_New();
    KytNngMessage_SetLength(m, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty())
        std::memcpy(KytNngMessage_GetData(m), bytes.data(), bytes.size());
    return m;
}

// The sharer's side of the reports: every delivery in arrival order. A display change is answered as the sharer
// answers it, with ReadyForSurfaceUpdate through its client.
struct Owner {
    // The mutex guards events, which the client's sink fills while the test thread waits or reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    KytSystemHostClient* client = nullptr;

    void Add(std::string event)
    {
        std::lock_guard<std::mutex> g(m);
        events.push_back(std::move(event));
        cv.notify_all();
    }
    // The whole history is searched, so an event that came before the call counts as well. For the
    // same reason it cannot wait for a second event with the same text; a test that needs one has
    // to count the entries of Events().
    bool WaitFor(const std::string& event)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kWait, [&] {
            for (const auto& e : events)
                if (e == event)
                    return true;
            return false;
        });
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    KytSharer* AsSharer() { return reinterpret_cast<KytSharer*>(this); }
    static Owner* From(KytSharer* sharer) { return reinterpret_cast<Owner*>(sharer); }
};

int OnMouseState(KytSharer* o, uint8_t state)
{
    Owner::From(o)->Add("MouseState " + std::to_string(state));
    return 1;
}

int OnMousePosition(KytSharer* o, uint8_t flags, int16_t x, int16_t y)
{
    Owner::From(o)->Add("MousePosition " + std::to_string(flags) + " " + std::to_string(x) + " " + std::to_string(y));
    return 1;
}

// The image is turned into text before returning, since the blocks of a decoded cursor are only
// borrowed from the received payload.
int OnMouseCursor(KytSharer* o, const KytMouseCursorDef* c)
{
    Owner::From(o)->Add("MouseCursor " + std::to_string(c->width) + "x" + std::to_string(c->height) + " " +
                        ToHex(c->image, c->imageLength));
    return 1;
}

int OnSurfaceChange(KytSharer* o, const SurfaceChangeMessage* s)
{
    Owner::From(o)->Add("SurfaceChange " + std::to_string(s->count) + " " + std::to_string(s->width) + "x" +
                        std::to_string(s->height));
    return 1;
}

// The event is recorded before the answer goes out. A test that has seen DisplayChange therefore
// still has to wait for ReadyForSurfaceUpdate to reach the platform. The owner's client must be
// set by then, which NewClient sees to.
int ReadyForSurfaceUpdate(KytSharer* o)
{
    Owner* owner = Owner::From(o);
    owner->Add("DisplayChange");
    KytSystemHostClient_ReadyForSurfaceUpdate(owner->client);
    return 1;
}

// The functions are matched to the sink's members by position, so their order here has to follow
// the declaration of the structure.
const KytSystemHostClientSink kSink = {&OnMouseState, &OnMousePosition, &OnMouseCursor, &OnSurfaceChange,
                                       &ReadyForSurfaceUpdate};

// The sink and the owner's client are both set before the caller can connect, so the very first
// report already finds them.
KytSystemHostClient* NewClient(Owner& owner, bool inProcess)
{
    KytSystemHostClient* client = KytSystemHostClient_New(owner.AsSharer(), inProcess);
    KytSystemHostClient_SetSink(client, &kSink);
    owner.client = client;
    return client;
}

// The second display starts where the first one ends: its left edge is 1920 and, with a width of
// 1280, its right edge is 3200. Selecting surface 1 makes the layout report 1280x1024 in place of
// 1920x1080, which lets the tests tell the reports apart.
void SetUpDisplays(FakeSystem& fake)
{
    fake.surfaces = {Surface(0, 0, 1920, 1080, 0x11), Surface(1, 1920, 1280, 1024, 0)};
}

uint8_t kCursorImage[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The mask and colour stay null with lengths of zero. The image is 2 x 1 pixels in 8 bytes and
// lives in a static array, as the definition keeps only its address.
KytMouseCursorDef SampleCursor()
{
    KytMouseCursorDef c{};
    c.format = KYT_MOUSE_CURSOR_IMAGE;
    c.width = 2;
    c.height = 1;
    c.imageLength = sizeof(kCursorImage);
    c.image = kCursorImage;
    return c;
}

// Points $XDG_RUNTIME_DIR at a temporary folder for the test's life, so ipc endpoints stay private to it.
class RuntimeDir {
public:
    // The variable belongs to the whole process and is inherited by children, so a RuntimeDir has
    // to exist before a child is spawned or an ipc endpoint is used. The folder is a member and is
    // therefore ready before this body runs.
    RuntimeDir() { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
    ~RuntimeDir() { unsetenv("XDG_RUNTIME_DIR"); }
    std::string Path(const char* name) const { return dir_.Path(name); }

private:
    TempDir dir_{"kyt_systemhost"};
};

// The channels' endpoint names for this session.
std::string EndpointUrl(IpcObject kind, uint32_t transport, const char* owner = nullptr)
{
    // With an owner the name is made for that user, otherwise for the current session. The url is
    // formatted while the name object still exists, and an empty string is returned when no url
    // can be made.
    KytIpcName* name = owner ? KytIpc_GetObjectNameForOwner(static_cast<uint32_t>(kind), owner)
                             : KytIpc_GetObjectName(static_cast<uint32_t>(kind));
    auto url = nng_channel::format_url(transport, KytIpc_GetObjectNameString(name));
    KytIpc_FreeObjectName(name);
    return url ? url.value() : std::string();
}

// ---- the child role: a system host over ipc, recording the platform's calls into a file ----

int RunChildServer(const char* recordFile)
{
    // The result becomes the child's exit code: 0 after the quit action, 20 when the server could
    // not be created or did not listen, and 21 when the time ran out first.
    FakeSystem fake;
    SetUpDisplays(fake);
    fake.recordFile = recordFile;
    // Four frames with seeds 0 to 3 wait in the queue, and the client receives them in that order.
    // The ipc test compares its first two replies with seeds 0 and 1.
    for (int i = 0; i < 4; ++i)
        fake.QueueFrame(FramedUpdates(kFrameSize, static_cast<uint8_t>(i)));
    KytSystemHostServer* server = KytSystemHostServer_NewWithSystem(fake.system(), false);
    if (!server || KytSystemHostServer_Listen(server) != 1)
        return 20;
    // The line is written only once the endpoints are open. The parent waits for it in the file,
    // because a client that connects earlier finds nobody and fails.
    fake.Record("Listening");
    size_t seen = 0;
    bool quit = false;
    // The limit ends the child by itself if the quit action never comes, for instance because the
    // parent is gone.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!quit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        // The platform's record doubles as the command line to the child. seen remembers how far
        // it has been read, so each recorded call is acted on once although the full list is
        // fetched every 10 ms.
        const std::vector<std::string> calls = fake.Calls();
        for (; seen < calls.size(); ++seen) {
            if (calls[seen] == "ActionEvent 0 " + std::to_string(kRaiseReports)) {
                fake.RaiseMousePosition(2, -10, 20);
                KytMouseCursorDef cursor = SampleCursor();
                fake.RaiseMouseCursor(&cursor);
                fake.RaiseDisplayChange();
            } else if (calls[seen] == "ActionEvent 0 " + std::to_string(kQuit)) {
                // The scan goes on to the end of the list before the outer loop notices the flag.
                quit = true;
            }
        }
    }
    // The server goes first, while the platform object it was given is still alive on this stack.
    KytSystemHostServer_Free(server);
    return quit ? 0 : 21;
}

// The constructor of the global object runs during static initialisation, before main and so
// before any test. In the child role it never returns: _exit ends the process without running
// destructors of global objects. kInputKinds and kInputCalls are defined further down and are not
// built at this point, so RunChildServer must not use them. Code 30 means an unknown role or no
// record file.
const struct ChildEntry {
    ChildEntry()
    {
        if (const char* role = std::getenv("KYT_SYSTEM_HOST_CHILD_ROLE")) {
            const char* file = std::getenv("KYT_SYSTEM_HOST_CHILD_FILE");
            _exit(std::strcmp(role, "server") == 0 && file ? RunChildServer(file) : 30);
        }
    }
} g_childEntry;

// Owns one child process. pid is above zero only while there is a process to reap, and both ways
// of ending it set the member back to -1.
struct Child {
    pid_t pid = -1;
    bool Spawn(const std::string& recordFile)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back("KYT_SYSTEM_HOST_CHILD_ROLE=server");
        env.push_back("KYT_SYSTEM_HOST_CHILD_FILE=" + recordFile);
        // The pointers are collected in a second pass, after the last string has been added. A
        // growing vector moves its strings, and a pointer taken earlier could be left dangling.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // argv needs a writable character array. The path names the running executable, so the
        // child is this same test binary, and the two variables added above turn it into a system
        // host.
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) == 0;
    }
    // The exit code, or -1 when it did not end in time (it is then killed).
    int Wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // WNOHANG makes the call return 0 while the child is still running, which keeps the 60
            // s limit in force. Clearing pid after the child is reaped stops the destructor from
            // signalling a number the system may already have given to another process.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        Kill();
        return -1;
    }
    // Call this only while pid names a child: kill with -1 would signal every process the user may
    // reach. The blocking waitpid collects the killed child, so no zombie remains and its end is
    // certain on return.
    void Kill()
    {
        int status = 0;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Child()
    {
        if (pid > 0)
            Kill();
    }
};

// A file that does not exist yet gives an empty list, so a caller can start polling before the
// child has created it.
std::vector<std::string> ReadLines(const std::string& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The file is the only link between the two processes here, so it is read again in full every 20
// ms. The comparison takes the whole line, and one that is only partly written does not match yet.
bool WaitForLine(const std::string& file, const std::string& line)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& l : ReadLines(file))
            if (l == line)
                return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The calls of the listed kinds, in order.
std::vector<std::string> Only(const std::vector<std::string>& calls, const std::vector<std::string>& kinds)
{
    // A kind matches the bare call or the call followed by a space and its arguments. The space
    // matters: "SetCodec" would not pick up "SetCodecId 2", and "Free" or "Uninit" without
    // arguments are still found.
    std::vector<std::string> out;
    for (const auto& c : calls)
        for (const auto& k : kinds)
            if (c.rfind(k + " ", 0) == 0 || c == k)
                out.push_back(c);
    return out;
}

const std::vector<std::string> kInputKinds = {"MouseEvent",          "ScrollEvent", "KeyboardEvent",
                                              "UnicodeEvent",        "ToggleEvent", "ActionEvent",
                                              "SetCodecQualityMode", "SetCodecId",  "SetPerformanceFlags"};

// The action goes last, so that tests can wait for it and then look at everything sent before it.
// The order has to stay the same as in kInputCalls.
void SendInput(KytSystemHostClient* client)
{
    KytSystemHostClient_MouseEvent(client, 0x12, 300, 200);
    KytSystemHostClient_ScrollEvent(client, 0, -120, 240);
    KytSystemHostClient_KeyboardEvent(client, 1, 0x1E);
    const uint8_t euro[4] = {0xE2, 0x82, 0xAC, 0};
    KytSystemHostClient_UnicodeEvent(client, 0x80, euro);
    KytSystemHostClient_ToggleEvent(client, 0, 5);
    KytSystemHostClient_SetCodecQualityMode(client, 3);
    KytSystemHostClient_SetCodecId(client, 2);
    KytSystemHostClient_SetPerformanceFlags(client, 0x1F);
    KytSystemHostClient_ActionEvent(client, 0, 16);
}

// The platform records its arguments in decimal: 0x12 is 18, 0x1E is 30, 0x80 is 128 and 0x1F is
// 31. The Unicode text is recorded without its trailing zero.
const std::vector<std::string> kInputCalls = {
    "MouseEvent 18 300 200", "ScrollEvent 0 -120 240", "KeyboardEvent 1 30", "UnicodeEvent 128 \xE2\x82\xAC",
    "ToggleEvent 0 5",       "SetCodecQualityMode 3",  "SetCodecId 2",       "SetPerformanceFlags 31",
    "ActionEvent 0 16"};

// ---- inproc, one process ----

struct InprocHost : ::testing::Test {
    FakeSystem fake;
    KytSystemHostServer* server = nullptr;
    Owner owner;
    KytSystemHostClient* client = nullptr;

    // The server has to listen before the client connects, since connecting to an endpoint nobody
    // serves fails at once. An assertion that fails here still leads to TearDown, which then meets
    // null pointers.
    void SetUp() override
    {
        SetUpDisplays(fake);
        server = KytSystemHostServer_NewWithSystem(fake.system(), true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(KytSystemHostServer_Listen(server), 1);
        client = NewClient(owner, true);
        ASSERT_EQ(KytSystemHostClient_Connect(client), 1);
    }
    // Tests that free one end early set its pointer to null, so that it is not freed a second time
    // here.
    void TearDown() override
    {
        KytSystemHostClient_Free(client);
        KytSystemHostServer_Free(server);
    }
    // A connected client's pipe may still be on its way into the server; one answered request proves it arrived,
    // so that the client's leaving is the sharer's leaving and not a connection that never was.
    void ServerHasTheSharer()
    {
        SurfaceDescriptor surfaces[16] = {};
        ASSERT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), 2);
    }
};

TEST_F(InprocHost, RequestsReachThePlatformAndTheirRepliesComeBack)
{
    SurfaceDescriptor surfaces[16] = {};
    ASSERT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), 2);
    EXPECT_EQ(surfaces[0].flags, 0x11);
    EXPECT_EQ(surfaces[1].logical.left, 1920);
    EXPECT_EQ(surfaces[1].logical.right, 3200);
    // The list is not shortened to fit: with room for one and two displays present, the whole
    // request fails.
    EXPECT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 1), -1); // more surfaces than room

    // Height first at the client and at the platform, width first on the wire.
    EXPECT_TRUE(KytSystemHostClient_SetSurfaceDimensions(client, 1080, 1920));
    EXPECT_EQ(Only(fake.Calls(), {"SetSurfaceDimensions"}), std::vector<std::string>{"SetSurfaceDimensions 1080 1920"});

    EXPECT_TRUE(KytSystemHostClient_IsCodecSupported(client, 2));
    fake.codecSupported = 0;
    EXPECT_FALSE(KytSystemHostClient_IsCodecSupported(client, 3));
    fake.codecDefResult = 0; // the result byte is not consulted
    const KytCodecDef def{8, 2, 1};
    EXPECT_TRUE(KytSystemHostClient_SetCodecDef(client, &def));
    EXPECT_EQ(Only(fake.Calls(), {"SetCodecDef"}), std::vector<std::string>{"SetCodecDef 8 2 1"});

    KytSystemInfo info{};
    // The request carries the block as well as the reply, so the type has to be set before the
    // call.
    info.type = 1;
    ASSERT_TRUE(KytSystemHostClient_GetSystemInfo(client, &info));
    EXPECT_STREQ(info.productName.text, "Fake Linux");
    EXPECT_EQ(info.versionMajor, 6);
    fake.infoResult = 0;
    // With infoResult at 0 the server still replies, but its first word is 0. The client then
    // reports failure and leaves the caller's structure alone, which the value 77 makes visible.
    KytSystemInfo untouched{};
    untouched.versionMajor = 77;
    EXPECT_FALSE(KytSystemHostClient_GetSystemInfo(client, &untouched));
    EXPECT_EQ(untouched.versionMajor, 77);

    // This is the largest 16-bit id. It must come back as a positive number, apart from the -1
    // that signals failure.
    fake.captureSurfaceId = 0xFFFF;
    EXPECT_EQ(KytSystemHostClient_GetCaptureSurfaceId(client), 65535);
}

TEST_F(InprocHost, GraphicsUpdatesCarryTheFramesUnchanged)
{
    const std::string frame = FramedUpdates(kFrameSize, 9);
    fake.QueueFrame(frame);
    KytNngMessage* reply = nullptr;
    ASSERT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, &reply), 1);
    // The reply starts with 8 bytes: the word 1 and a status, which for a frame is the number of
    // bytes after it. The caller owns the reply and frees it.
    ASSERT_EQ(KytNngMessage_GetLength(reply), 8 + frame.size());
    const uint8_t* data = KytNngMessage_GetData(reply);
    EXPECT_EQ(KytSystemHostReply_GetUpdateStatus(data, 8 + frame.size()), static_cast<int32_t>(frame.size()));
    EXPECT_EQ(std::memcmp(data + 8, frame.data(), frame.size()), 0);
    KytNngMessage_Free(reply);

    // Nothing new: the head alone with status 1.
    reply = nullptr;
    ASSERT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, &reply), 1);
    EXPECT_EQ(Hex(reply), Canonical("01000000 01000000"));
    KytNngMessage_Free(reply);

    // A platform that produces nothing: the server answers the error reply, the client fails.
    LogCapture logs;
    // The platform's own error code appears in the server's log and is not passed on to the
    // client, which sees only the error reply. On failure the reply pointer stays null, so there
    // is nothing to free.
    fake.updateFailure = -7;
    reply = nullptr;
    EXPECT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, &reply), -1);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "get_graphics_update failed with -7"), 1);
    EXPECT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, nullptr), -1);
}

TEST_F(InprocHost, InputArrivesInOrderAndReportsReachTheOwner)
{
    SendInput(client);
    // Surface 1 is the 1280x1024 display, so the layout report that follows carries that size. The
    // report comes from SetSurfaceId, as the fake platform announces its layout in answer to it.
    KytSystemHostClient_SetCaptureSurfaceId(client, 1);
    KytSystemHostClient_SetSurfaceId(client, 1); // the platform announces the layout again
    ASSERT_TRUE(fake.WaitForCall("ActionEvent 0 16", kWait));
    // This comparison covers order, arguments and count at once. It may run only after the last
    // event of SendInput has reached the platform.
    EXPECT_EQ(Only(fake.Calls(), kInputKinds), kInputCalls);
    ASSERT_TRUE(owner.WaitFor("SurfaceChange 2 1280x1024"));
    EXPECT_EQ(Only(fake.Calls(), {"SetCaptureSurfaceId", "SetSurfaceId"}),
              (std::vector<std::string>{"SetCaptureSurfaceId 1", "SetSurfaceId 1"}));

    EXPECT_EQ(fake.RaiseMousePosition(1, -5, 700), 1);
    KytMouseCursorDef cursor = SampleCursor();
    EXPECT_EQ(fake.RaiseMouseCursor(&cursor), 1);
    ASSERT_TRUE(owner.WaitFor("MousePosition 1 -5 700"));
    ASSERT_TRUE(owner.WaitFor("MouseCursor 2x1 0102030405060708"));

    // A display change comes back as ReadyForSurfaceUpdate, and the platform's new layout reaches the owner.
    EXPECT_EQ(fake.RaiseDisplayChange(), 1);
    ASSERT_TRUE(owner.WaitFor("DisplayChange"));
    ASSERT_TRUE(fake.WaitForCall("ReadyForSurfaceUpdate", kWait));
    // The layout the platform announces in answer arrives too (nothing is left in flight when the test ends).
    for (int i = 0; i < 2000 && Only(owner.Events(), {"SurfaceChange"}).size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    // One layout comes from SetSurfaceId and one from the answer to the display change. They are
    // counted because WaitFor could be satisfied by the first alone.
    EXPECT_EQ(Only(owner.Events(), {"SurfaceChange"}).size(), 2u);
}

// The platform's damage report sets the client's damage notice; the sharer's reset clears it until the next report.
// After Free the report finds no server.
TEST_F(InprocHost, DamageReportsSetTheNoticeUntilTheSharerResetsIt)
{
    kyt_event damage = KytSystemHostClient_GetDamageEvent(client);
    ASSERT_NE(damage, nullptr);
    EXPECT_EQ(KytSystemHostClient_GetDamageEvent(nullptr), nullptr);
    KytSystemHostClient_ResetDamage(nullptr); // ignored
    // The notice is cleared first, so that the checks start from a known state whatever connecting
    // may have done. A wait of 0 ms only looks at the event and returns at once.
    KytSystemHostClient_ResetDamage(client);
    EXPECT_EQ(kyt_wait_single(damage, 0), KYT_WAIT_TIMEOUT);
    // The second round shows that the reset does not disarm the notice. The zero wait directly
    // after RaiseDamage also requires the event to be set by the time that call returns.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(fake.RaiseDamage(), 1);
        EXPECT_EQ(kyt_wait_single(damage, 0), KYT_WAIT_OBJECT_0) << round;
        KytSystemHostClient_ResetDamage(client);
        EXPECT_EQ(kyt_wait_single(damage, 0), KYT_WAIT_TIMEOUT) << round;
    }
    // Only the server goes away; the event belongs to the client, which is still alive, and can be
    // waited on as before.
    KytSystemHostServer_Free(server);
    server = nullptr;
    EXPECT_EQ(fake.RaiseDamage(), -1) << "the server detached its report";
    EXPECT_EQ(kyt_wait_single(damage, 0), KYT_WAIT_TIMEOUT);
}

// A display slow to take input fills the host's queue; the keys typed meanwhile wait for room instead of being
// lost, and arrive in order.
TEST_F(InprocHost, InputToABusyDisplayWaitsForRoomAndNothingIsLost)
{
    ServerHasTheSharer();
    fake.ClearCalls();
    // At 15 ms a key, the 80 keys need at least 1.2 s to be taken, while the client sends them
    // without a pause. That difference is what fills the queue.
    fake.keyboardDelayMs = 15;
    std::vector<std::string> typed;
    // Each code is used once, so a lost, doubled or swapped key changes the list. The flag
    // alternates with the lowest bit of the code: 1 for odd codes and 0 for even ones.
    for (uint16_t code = 1; code <= 80; ++code) {
        KytSystemHostClient_KeyboardEvent(client, code & 1, code);
        typed.push_back("KeyboardEvent " + std::to_string(code & 1) + " " + std::to_string(code));
    }
    ASSERT_TRUE(fake.WaitForCall(typed.back(), 30s));
    EXPECT_EQ(Only(fake.Calls(), {"KeyboardEvent"}), typed);
}

TEST_F(InprocHost, TheSharerLeavingUninitialisesThePlatformAndTheNextOneIsServed)
{
    ServerHasTheSharer();
    fake.ClearCalls();
    // Freeing the client is what the server sees as the sharer leaving. The calls were cleared
    // just before, so the Uninit awaited below can only come from this.
    KytSystemHostClient_Free(client);
    client = nullptr;
    ASSERT_TRUE(fake.WaitForCall("Uninit", kWait));

    // The control channel's sends do not wait for a sharer: with none connected a report is dropped.
    EXPECT_EQ(fake.RaiseMousePosition(0, 1, 1), -1);

    Owner second;
    client = NewClient(second, true);
    ASSERT_EQ(KytSystemHostClient_Connect(client), 1);
    SurfaceDescriptor surfaces[16] = {};
    EXPECT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), 2);
}

TEST_F(InprocHost, FreeDetachesTheReportsAndAReportAfterwardsFindsNoServer)
{
    KytSystemHostClient_Free(client);
    client = nullptr;
    // The callbacks belong to the server and not to the connection, so they stay registered while
    // no sharer is there.
    EXPECT_TRUE(fake.HasCallback(KYT_SYSTEM_CALLBACK_SURFACE_CHANGE));
    KytSystemHostServer_Free(server);
    server = nullptr;
    for (const char* name : {KYT_SYSTEM_CALLBACK_MOUSE_POSITION, KYT_SYSTEM_CALLBACK_MOUSE_CURSOR,
                             KYT_SYSTEM_CALLBACK_SURFACE_CHANGE, KYT_SYSTEM_CALLBACK_DISPLAY_CHANGE})
        EXPECT_FALSE(fake.HasCallback(name)) << name;
    EXPECT_FALSE(fake.HasCallback(KYT_SYSTEM_CALLBACK_ACTION_SAS));
    // The platform object stays the caller's: the server did not free it.
    EXPECT_TRUE(Only(fake.Calls(), {"Free"}).empty());
}

// A report raised on another thread while the server is freed is refused or fails to send; it never uses a freed
// channel. (No sharer is connected, so no message is left in flight when the sockets close.)
TEST_F(InprocHost, ReportsRacingFreeNeverUseAFreedChannel)
{
    ServerHasTheSharer();
    KytSystemHostClient_Free(client);
    client = nullptr;
    ASSERT_TRUE(fake.WaitForCall("Uninit", kWait));
    std::atomic<bool> stop{false};
    // The reporter keeps raising reports before, during and after the free. Their results are
    // ignored, since either outcome is allowed; the test is about the memory they touch.
    std::thread reporter([&] {
        while (!stop.load()) {
            fake.RaiseMousePosition(0, 1, 2);
            SurfaceChangeMessage layout = fake.Layout();
            fake.RaiseSurfaceChange(&layout);
        }
    });
    // The pause gives the reporter time to get going, so that the free really meets reports in
    // progress.
    std::this_thread::sleep_for(50ms);
    KytSystemHostServer_Free(server);
    server = nullptr;
    // The flag is set only after Free has returned, so some reports also find the server gone. The
    // thread is joined before the fixture's platform object is destroyed.
    stop = true;
    reporter.join();
    EXPECT_FALSE(fake.HasCallback(KYT_SYSTEM_CALLBACK_MOUSE_POSITION));
}

// ---- the faults: a client without its channels, and malformed payloads on both ends ----

TEST(SystemHostClient, OperationsOnADisconnectedClientFailWithoutStoppingTheProcess)
{
    Owner owner;
    KytSystemHostClient* client = NewClient(owner, true);
    LogCapture logs;
    SurfaceDescriptor surfaces[16] = {};
    EXPECT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), -1);
    KytSystemInfo info{};
    EXPECT_FALSE(KytSystemHostClient_GetSystemInfo(client, &info));
    KytNngMessage* reply = nullptr;
    EXPECT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, &reply), -1);
    EXPECT_FALSE(KytSystemHostClient_IsCodecSupported(client, 2));
    const KytCodecDef def{8, 2, 0};
    EXPECT_FALSE(KytSystemHostClient_SetCodecDef(client, &def));
    EXPECT_FALSE(KytSystemHostClient_SetSurfaceDimensions(client, 1080, 1920));
    EXPECT_EQ(KytSystemHostClient_GetCaptureSurfaceId(client), -1);
    // These operations return nothing, so a log line is the only trace of their failure.
    SendInput(client);
    KytSystemHostClient_SetSurfaceId(client, 0);
    KytSystemHostClient_ReadyForSurfaceUpdate(client);
    // The counts are read before the second EnumSurfaces call below, which would log the same
    // message again.
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "enum_surfaces called on disconnected channel"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "get_graphics_update called on disconnected channel"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "mouse_event called on disconnected channel"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "ready_for_surface_update called on disconnected channel"), 1);

    // Nothing listens: Connect fails and leaves the client as it was.
    EXPECT_EQ(KytSystemHostClient_Connect(client), -1);
    EXPECT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), -1);
    // An owner name that is not valid UTF-8 is refused like a missing one, without an attempt to
    // connect being needed for the answer.
    EXPECT_EQ(KytSystemHostClient_ConnectForOwner(client, "\xFF\xFE"), -1);
    EXPECT_EQ(KytSystemHostClient_ConnectForOwner(client, nullptr), -1);
    EXPECT_EQ(KytSystemHostClient_Connect(nullptr), -1);
    KytSystemHostClient_Free(client);
    KytSystemHostClient_Free(nullptr);
}

// Raw channels in place of a system host, listening under an owner's names: they answer the client's requests
// from a table and send it whatever payloads a test chooses.
struct RawHost {
    // The mutex guards both the record of requests and the table of replies: Answer uses them when
    // the channel calls it, while the test thread reads one and changes the other.
    struct End {
        KytNngChannel* channel = nullptr;
        std::mutex m;
        std::vector<std::string> requests;
        std::map<uint32_t, std::string> replies; // by request code, hex
    } control, graphics;

    static KytNngMessage* Answer(KytNngMessage* request, void* context)
    {
        auto* end = static_cast<End*>(context);
        const uint8_t* data = KytNngMessage_GetData(request);
        // The code is little-endian and the codes in use are below 256, so its first byte is
        // enough. A request shorter than a code counts as 0, which no table here contains.
        const uint32_t code = KytNngMessage_GetLength(request) >= 4 ? data[0] : 0;
        std::lock_guard<std::mutex> g(end->m);
        end->requests.push_back(Hex(request));
        auto it = end->replies.find(code);
        // A request without an entry gets the error reply. A test therefore has to list only the
        // codes it wants answered.
        return Message(it == end->replies.end() ? "FFFFFFFF" : it->second);
    }
    bool Listen(const char* owner, bool withGraphics = true)
    {
        control.channel = Open(IpcObject::ControlSystem, owner, &control);
        // Leaving this channel out gives a host that is only half there. Its pointer then stays
        // null and is passed to the free in the destructor as it is.
        if (withGraphics)
            graphics.channel = Open(IpcObject::ControlSystemGfx, owner, &graphics);
        return control.channel && (!withGraphics || graphics.channel);
    }
    static KytNngChannel* Open(IpcObject kind, const char* owner, End* end)
    {
        const std::string url = EndpointUrl(kind, KYT_NNG_TRANSPORT_INPROC, owner);
        KytNngChannel* channel = KytNngChannel_New(KytNngSocket_Listen(url.c_str()));
        if (!channel)
            return nullptr;
        // The callback is registered before the channel starts, so that no request can arrive
        // while nobody answers. The End serves as its context and has to outlive the channel.
        KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_REQUEST, &Answer, end);
        if (KytNngChannel_Start(channel) != 1) {
            KytNngChannel_Free(channel);
            return nullptr;
        }
        return channel;
    }
    static void Send(End& end, const std::string& hex)
    {
        KytNngMessage* m = Message(hex);
        // A sent message belongs to the channel. Only when sending fails does it stay with the
        // caller, who then frees it.
        if (KytNngChannel_SendNotification(end.channel, m) != 1)
            KytNngMessage_Free(m);
    }
    ~RawHost()
    {
        // The channels are freed in the destructor's body, before the members they use as context
        // are destroyed.
        KytNngChannel_Free(control.channel);
        KytNngChannel_Free(graphics.channel);
    }
};

TEST(SystemHostClient, ConnectForOwnerDialsTheOwnersNamesAndNeedsBothChannels)
{
    {
        // The host lives in a block of its own, so its names are free again before the second host
        // listens under the same owner.
        RawHost host;
        ASSERT_TRUE(host.Listen("alice", false)); // only the control channel
        Owner owner;
        KytSystemHostClient* client = NewClient(owner, true);
        EXPECT_EQ(KytSystemHostClient_ConnectForOwner(client, "alice"), -1);
        KytSystemHostClient_Free(client);
    }
    RawHost host;
    ASSERT_TRUE(host.Listen("alice"));
    Owner owner;
    KytSystemHostClient* client = NewClient(owner, true);
    EXPECT_EQ(KytSystemHostClient_Connect(client), -1); // the session's names: nobody there
    EXPECT_EQ(KytSystemHostClient_ConnectForOwner(client, "bob"), -1);
    ASSERT_EQ(KytSystemHostClient_ConnectForOwner(client, "alice"), 1);
    host.graphics.replies[18] = "01000000";
    // The client takes the height first, and the recorded request shows the width first: 80070000
    // is 1920 and 38040000 is 1080.
    EXPECT_TRUE(KytSystemHostClient_SetSurfaceDimensions(client, 1080, 1920));
    {
        std::lock_guard<std::mutex> g(host.graphics.m);
        EXPECT_EQ(host.graphics.requests, std::vector<std::string>{Canonical("12000000 80070000 38040000")});
    }
    KytSystemHostClient_Free(client);
}

TEST(SystemHostClient, RepliesAreCheckedBeforeAnythingIsCopied)
{
    RawHost host;
    ASSERT_TRUE(host.Listen("replies"));
    Owner owner;
    KytSystemHostClient* client = NewClient(owner, true);
    ASSERT_EQ(KytSystemHostClient_ConnectForOwner(client, "replies"), 1);
    const std::string surface = "2000 1100 0000 0000 0000 0000 8007 3804 6000 6000 6400 6400 0000 0000 8007 3804";
    struct Case {
        const char* what;
        std::string enumReply;
        int expected;
    };
    // The room is two descriptors. Three complete records are refused for lack of room, and a
    // count of two with one record for lack of bytes, so both limits are tested on their own.
    const Case cases[] = {
        {"three surfaces into room for two", "01000000 0300" + surface + surface + surface, -1},
        {"a count beyond the bytes", "01000000 0200" + surface, -1},
        {"no surface", "01000000 0000", -1},
        {"the error reply", "FFFFFFFF", -1},
        {"two surfaces", "01000000 0200" + surface + surface, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(host.graphics.m);
            host.graphics.replies[1] = c.enumReply;
        }
        // The array starts zeroed and a valid record begins with its size of 32. The first word
        // therefore tells whether anything was copied.
        SurfaceDescriptor out[2] = {};
        EXPECT_EQ(KytSystemHostClient_EnumSurfaces(client, out, 2), c.expected);
        EXPECT_EQ(out[0].size, c.expected > 0 ? 32 : 0);
    }
    {
        // The lock is needed because the channel may call Answer at any time. The update promises
        // 0C, or 12, bytes after its head and delivers 8.
        std::lock_guard<std::mutex> g(host.graphics.m);
        host.graphics.replies[21] = "01000000 FFFF";
        host.graphics.replies[14] = "01000000 0C000000 08004280 00010203"; // an update cut short
    }
    EXPECT_EQ(KytSystemHostClient_GetCaptureSurfaceId(client), 65535);
    KytNngMessage* reply = nullptr;
    EXPECT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, &reply), -1);
    EXPECT_EQ(reply, nullptr);
    {
        std::lock_guard<std::mutex> g(host.control.m);
        host.control.replies[17] = "01000000 00";
        host.control.replies[15] = "01000000 01 00"; // one byte too many
    }
    const KytCodecDef def{8, 2, 0};
    // The result byte is 0 and the call still succeeds: for this request a well-formed reply is
    // all that counts. The codec query after it reads its byte, but its reply has 6 bytes where 5
    // are expected, so it fails.
    EXPECT_TRUE(KytSystemHostClient_SetCodecDef(client, &def));
    EXPECT_FALSE(KytSystemHostClient_IsCodecSupported(client, 2));
    KytSystemHostClient_Free(client);
}

TEST(SystemHostClient, MalformedReportsNeverReachTheOwner)
{
    RawHost host;
    ASSERT_TRUE(host.Listen("reports"));
    Owner owner;
    KytSystemHostClient* client = NewClient(owner, true);
    ASSERT_EQ(KytSystemHostClient_ConnectForOwner(client, "reports"), 1);
    LogCapture logs;
    // The head ends before the three lengths, at 16 bytes. In the wrapping case 0xFFFFFFF9 + 0x11
    // is 0x10000000A, which 32 bits keep as 10, exactly the number of bytes that follow.
    const std::string head = "16000000 02 00 0000 0000 0000 0200 0100";
    for (const std::string& hex : std::vector<std::string>{
             "160000",                                                  // shorter than a code
             "1B000000",                                                // unknown code
             "16000000" + std::string(46, '0'),                         // a cursor of 27 bytes
             head + "00000000 00000000 09000000 0102030405060708",      // a block past the payload
             head + "00000000 F9FFFFFF 11000000 0102030405060708 0000", // lengths that wrap around
             std::string("0C000000 01 FBFF BC"),                        // a position of 8 bytes
             std::string("09000000 02 00"),                             // a state of 6 bytes
             std::string("1A000000"),                                   // SessionChange
             std::string("03000000 12 2C01 C800"),                      // a client's message
             std::string("09000000 03"),                                // the one good report, last
         })
        RawHost::Send(host.control, hex);
    // The graphics channel gets a DisplayChange and a SurfaceChange of wrong length and a
    // MousePosition that is well formed but belongs on the other channel. The good report again
    // comes last.
    for (const std::string& hex :
         std::vector<std::string>{std::string("19000000 00"), "0D000000" + std::string(1052, '0'),
                                  std::string("0C000000 01 FBFF BC02"), std::string("19000000")})
        RawHost::Send(host.graphics, hex);
    // Each good report is the last one on its channel. Once both have arrived, the bad ones sent
    // before them have been dealt with.
    ASSERT_TRUE(owner.WaitFor("MouseState 3"));
    ASSERT_TRUE(owner.WaitFor("DisplayChange"));
    std::this_thread::sleep_for(100ms); // let a wrongly delivered report show up
    // The two channels deliver independently: only the set of deliveries is fixed.
    std::vector<std::string> events = owner.Events();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"DisplayChange", "MouseState 3"}));
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "MouseCursor message is too short, discarding."), 1);
    // The three are the payload shorter than a code, the block that runs past the end and the
    // lengths that wrap. Wrong totals are logged under a different text and do not count here.
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "read out of bounds"), 3);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Unhandled message type, discarding: SessionChange"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Unhandled message type, discarding: MouseEvent"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Unhandled message type, discarding: MousePosition"), 1); // graphics
    KytSystemHostClient_Free(client);
}

TEST(SystemHostServer, MalformedRequestsGetTheErrorReplyAndNotificationsAreDropped)
{
    // The fake is set up to refuse what it can, so that most rows show how the server reports a
    // platform failure as opposed to a malformed request.
    FakeSystem fake; // no displays
    fake.infoResult = 0;
    fake.codecDefResult = 0;
    fake.updateFailure = -1;
    KytSystemHostServer* server = KytSystemHostServer_NewWithSystem(fake.system(), true);
    ASSERT_EQ(KytSystemHostServer_Listen(server), 1);
    // Plain channels take the client's place, because the client would not send malformed
    // payloads. They connect to the session's names, the same ones the server listens on.
    KytNngChannel* control = KytNngChannel_New(
        KytNngSocket_Connect(EndpointUrl(IpcObject::ControlSystem, KYT_NNG_TRANSPORT_INPROC).c_str()));
    KytNngChannel* graphics = KytNngChannel_New(
        KytNngSocket_Connect(EndpointUrl(IpcObject::ControlSystemGfx, KYT_NNG_TRANSPORT_INPROC).c_str()));
    ASSERT_EQ(KytNngChannel_Start(control), 1);
    ASSERT_EQ(KytNngChannel_Start(graphics), 1);
    struct Case {
        bool onGraphics;
        std::string request;
        std::string reply; // hex; a prefix when it ends with '*'
    };
    // The two failures look different on the wire. A malformed request, or one on the wrong
    // channel, gets FFFFFFFF, while a codec definition the platform refuses is answered normally
    // with a result byte of 0. The width 00000100 is 65536, one more than 16 bits can hold.
    const Case cases[] = {
        {false, "030000", "FFFFFFFF"},
        {false, "00000000", "FFFFFFFF"},
        {false, "1B000000", "FFFFFFFF"},
        {false, "09000000 02", "FFFFFFFF"},                                 // MouseState is nothing the server answers
        {false, "01000000", "FFFFFFFF"},                                    // EnumSurfaces on the wrong channel
        {false, "02000000" + std::string(806, '0'), "FFFFFFFF"},            // GetSystemInfo of 407
        {false, "02000000 0100" + std::string(804, '0'), "00000000 0100*"}, // not filled: first word 0
        {false, "0F000000 0200", "01000000 01"},
        {false, "11000000 0800 0200 00000000", "01000000 00"}, // refused, still answered in 5 bytes
        {false, "11000000 0800 0200 0000", "FFFFFFFF"},
        {true, "1A000000", "FFFFFFFF"}, // SessionChange
        {true, "01000000", "FFFFFFFF"}, // no display: never a count of zero
        {true, "0E000000", "FFFFFFFF"}, // the platform produced no update
        {true, "12000000 80070000 380400", "FFFFFFFF"},
        {true, "12000000 00000100 38040000", "FFFFFFFF"}, // a width the platform cannot take
        {true, "12000000 80070000 38040000", "01000000"},
        {true, "15000000", "01000000 0000"},
        {true, "15000000 00", "FFFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        KytNngMessage* reply = nullptr;
        ASSERT_EQ(
            KytNngChannel_SendRequestWithTimeout(c.onGraphics ? graphics : control, Message(c.request), &reply, 20000),
            1);
        const std::string got = Hex(reply);
        // The system information reply echoes a long block, so only its beginning is compared with
        // the text before the star. Its full length of 4 + 404 bytes is checked separately.
        if (!c.reply.empty() && c.reply.back() == '*') {
            const std::string prefix = Canonical(c.reply.substr(0, c.reply.size() - 1));
            EXPECT_EQ(got.substr(0, prefix.size()), prefix);
            EXPECT_EQ(KytNngMessage_GetLength(reply), 408u);
        } else {
            EXPECT_EQ(got, Canonical(c.reply));
        }
        KytNngMessage_Free(reply);
    }
    // One call means that the short request and the one with too great a width were turned away
    // before the platform was asked.
    EXPECT_EQ(Only(fake.Calls(), {"SetSurfaceDimensions"}), std::vector<std::string>{"SetSurfaceDimensions 1080 1920"});

    LogCapture logs;
    for (const char* hex : {"09000000 02", "1A000000", "03000000 12 2C01 C8", "0C000000 01 FBFF BC02"}) {
        KytNngMessage* m = Message(hex);
        ASSERT_EQ(KytNngChannel_SendNotification(control, m), 1);
    }
    // 18 is code 24, the update of the desktop. It is sent last, so its arrival at the platform
    // shows that the two messages before it on this channel have been handled.
    for (const char* hex : {"09000000 02", "0A000000 01", "18000000"}) {
        KytNngMessage* m = Message(hex);
        ASSERT_EQ(KytNngChannel_SendNotification(graphics, m), 1);
    }
    ASSERT_TRUE(fake.WaitForCall("UpdateDesktop", kWait)); // applied, though no client of this system sends it
    // The control channel runs independently of the graphics channel, so its log lines may still
    // be missing at this point. The loop allows them 500 rounds of 10 ms, about 5 s.
    for (int i = 0; i < 500 && (logs.Count(KYT_LOG_ERROR, "Unhandled message type, discarding: MouseState") < 2 ||
                                logs.Count(KYT_LOG_ERROR, "Unhandled message type, discarding: MousePosition") < 1);
         ++i)
        std::this_thread::sleep_for(10ms);
    // MouseState was sent once on each channel, which makes two. It is a server's report, and the
    // server accepts it on neither.
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Unhandled message type, discarding: MouseState"), 2);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Unhandled message type, discarding: SessionChange"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Unhandled message type, discarding: MousePosition"), 1);
    // Both were sent with one byte missing, so they were dropped instead of being applied with a
    // partial value.
    EXPECT_TRUE(Only(fake.Calls(), {"MouseEvent", "SetSurfaceId"}).empty());

    KytNngChannel_Free(control);
    KytNngChannel_Free(graphics);
    KytSystemHostServer_Free(server);
}

// ---- the platform entries ----

FakeSystem* g_entryFake = nullptr;

// A platform entry is a plain function without a context argument, so the fake has to come from a
// global. With none set, the function gives null, and the server cannot be created.
KytSystem* NewFakeSystem()
{
    return g_entryFake ? g_entryFake->system() : nullptr;
}

TEST(SystemHostServer, PlatformEntriesCreateListenAndFreeTheServer)
{
    FakeSystem fake;
    SetUpDisplays(fake);
    g_entryFake = &fake;
    // The function is stored under a general pointer type, and its caller has to turn it back into
    // the exact signature before calling it.
    ASSERT_TRUE(KytPlatform_SetEntry(nullptr, "KytSystem", reinterpret_cast<KytPlatformFn>(&NewFakeSystem)));
    ASSERT_TRUE(KytSystemHostServer_RegisterPlatformEntries(nullptr));
    EXPECT_NE(KytPlatform_GetEntry(nullptr, "KytSystemHostServerListen"), nullptr);

    KytSystemHostServer* server = KytPlatform_SystemHostServerNew(nullptr, true);
    ASSERT_NE(server, nullptr);
    // The platform is initialised while the server is created, before it listens and before any
    // sharer exists.
    EXPECT_EQ(fake.Calls(), std::vector<std::string>{"Init"});
    ASSERT_EQ(KytPlatform_SystemHostServerListen(nullptr, server), 1);
    Owner owner;
    KytSystemHostClient* client = NewClient(owner, true);
    ASSERT_EQ(KytSystemHostClient_Connect(client), 1);
    SurfaceDescriptor surfaces[16] = {};
    EXPECT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), 2);

    // A second server cannot listen on the same endpoints.
    FakeSystem other;
    // The fake differs but the endpoint names are those of the session, so the two servers
    // collide. The one that failed to listen is still a complete object and has to be freed.
    KytSystemHostServer* second = KytSystemHostServer_NewWithSystem(other.system(), true);
    EXPECT_EQ(KytSystemHostServer_Listen(second), -1);
    KytSystemHostServer_Free(second);

    KytSystemHostClient_Free(client);
    KytPlatform_SystemHostServerFree(nullptr, server);
    EXPECT_EQ(Only(fake.Calls(), {"Free"}), std::vector<std::string>{"Free"}); // the server owned it
    KytPlatform_SystemHostServerFree(nullptr, nullptr);

    // Without a platform object there is no server.
    g_entryFake = nullptr;
    EXPECT_EQ(KytPlatform_SystemHostServerNew(nullptr, true), nullptr);
    // The entries are global, so they are taken out again here. Left in place, they would serve
    // this test's functions to any test that runs later in the same process.
    KytPlatform_SetEntry(nullptr, "KytSystem", nullptr);
    for (const char* name : {"KytSystemHostServerNew", "KytSystemHostServerListen", "KytSystemHostServerFree"})
        KytPlatform_SetEntry(nullptr, name, nullptr);
}

// ---- ipc, the system host in a child process ----

TEST(SystemHostIpc, ChildSystemHostServesASharerOverIpc)
{
    // The folder is made first, so that the child inherits its path, and declared before the
    // child, so that it is removed only after the child has been ended.
    RuntimeDir runtime;
    const std::string file = runtime.Path("calls.txt");
    Child child;
    ASSERT_TRUE(child.Spawn(file));
    ASSERT_TRUE(WaitForLine(file, "Listening"));

    Owner owner;
    KytSystemHostClient* client = NewClient(owner, false);
    ASSERT_EQ(KytSystemHostClient_Connect(client), 1);
    SurfaceDescriptor surfaces[16] = {};
    ASSERT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), 2);
    EXPECT_EQ(surfaces[1].logical.right, 3200);
    EXPECT_TRUE(KytSystemHostClient_SetSurfaceDimensions(client, 1080, 1920));
    KytSystemInfo info{};
    info.type = 1;
    ASSERT_TRUE(KytSystemHostClient_GetSystemInfo(client, &info));
    EXPECT_STREQ(info.productName.text, "Fake Linux");
    // The capture surface starts at 0. The layout report awaited below shows that SetSurfaceId was
    // handled, so the request after it can expect the id 1 that was sent just before.
    EXPECT_EQ(KytSystemHostClient_GetCaptureSurfaceId(client), 0);
    KytSystemHostClient_SetCaptureSurfaceId(client, 1);
    KytSystemHostClient_SetSurfaceId(client, 1);
    ASSERT_TRUE(owner.WaitFor("SurfaceChange 2 1280x1024"));
    EXPECT_EQ(KytSystemHostClient_GetCaptureSurfaceId(client), 1);

    // The seeds 0 and 1 repeat the first two frames the child queued. The comparison starts at
    // offset 8, after the reply's two leading words.
    for (int i = 0; i < 2; ++i) {
        KytNngMessage* reply = nullptr;
        ASSERT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, &reply), 1);
        const std::string frame = FramedUpdates(kFrameSize, static_cast<uint8_t>(i));
        ASSERT_EQ(KytNngMessage_GetLength(reply), 8 + frame.size());
        EXPECT_EQ(std::memcmp(KytNngMessage_GetData(reply) + 8, frame.data(), frame.size()), 0);
        KytNngMessage_Free(reply);
    }

    SendInput(client);
    // The child watches for this action and answers with a mouse position, a cursor and a display
    // change, in that order. It is the only way to make the platform in the other process raise
    // reports.
    KytSystemHostClient_ActionEvent(client, 0, kRaiseReports);
    ASSERT_TRUE(owner.WaitFor("MousePosition 2 -10 20"));
    ASSERT_TRUE(owner.WaitFor("MouseCursor 2x1 0102030405060708"));
    ASSERT_TRUE(owner.WaitFor("DisplayChange"));
    ASSERT_TRUE(owner.WaitFor("SurfaceChange 2 1920x1080")); // after the ReadyForSurfaceUpdate it sent back
    ASSERT_TRUE(WaitForLine(file, "ReadyForSurfaceUpdate"));
    std::vector<std::string> input = Only(ReadLines(file), kInputKinds);
    // The list holds one entry more than SendInput produces, the action that triggered the
    // reports. It was sent last, so it is the one removed from the end.
    ASSERT_EQ(input.size(), kInputCalls.size() + 1);
    input.pop_back(); // the trigger
    EXPECT_EQ(input, kInputCalls);
    EXPECT_EQ(Only(ReadLines(file), {"SetSurfaceDimensions"}),
              std::vector<std::string>{"SetSurfaceDimensions 1080 1920"});

    // The sharer goes away: the platform is uninitialised; the next sharer is served.
    KytSystemHostClient_Free(client);
    ASSERT_TRUE(WaitForLine(file, "Uninit"));
    Owner second;
    client = NewClient(second, false);
    ASSERT_EQ(KytSystemHostClient_Connect(client), 1);
    EXPECT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), 2);
    // The action has to go through the new connection, since the first client is gone. The exit
    // code 0 then shows that the child left its loop because of it and not because its time was
    // up.
    KytSystemHostClient_ActionEvent(client, 0, kQuit);
    EXPECT_EQ(child.Wait(), 0);
    KytSystemHostClient_Free(client);
}

TEST(SystemHostIpc, ASystemHostKilledMidSessionFailsTheNextRequestCleanly)
{
    RuntimeDir runtime;
    const std::string file = runtime.Path("calls.txt");
    Child child;
    ASSERT_TRUE(child.Spawn(file));
    ASSERT_TRUE(WaitForLine(file, "Listening"));
    Owner owner;
    KytSystemHostClient* client = NewClient(owner, false);
    ASSERT_EQ(KytSystemHostClient_Connect(client), 1);
    // One update is fetched first, so that the connection is known to work before the host is
    // killed. Otherwise the later failure would prove little.
    KytNngMessage* reply = nullptr;
    ASSERT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, &reply), 1);
    KytNngMessage_Free(reply);

    EXPECT_TRUE(KytSystemHostClient_IsConnected(client));

    // The capture must be in place before the kill, because the lines about the lost pipes can
    // appear at any moment after it. They are logged at debug level, once for each of the two
    // channels.
    LogCapture logs;
    child.Kill();
    // The client notices the host's end; requests are made only then, since nng 1.5 loses (leaks) a message handed
    // to a pipe at the moment that pipe dies, which the leak checker would report against this test. The client is
    // not connected as soon as one of its two channels lost its pipe: wait until both pipes are gone.
    for (int i = 0; i < 2000 && logs.Count(KYT_LOG_DEBUG, " removed (ipc://") < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(logs.Count(KYT_LOG_DEBUG, " removed (ipc://"), 2);
    ASSERT_FALSE(KytSystemHostClient_IsConnected(client));
    reply = nullptr;
    EXPECT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, &reply), -1); // within the 10 s request time-out
    EXPECT_EQ(reply, nullptr);
    // Input has no return value and no reply, so a sharer learns of the lost host through its
    // requests or KytSystemHostClient_IsConnected.
    KytSystemHostClient_MouseEvent(client, 0, 1, 1); // lost, silently
    KytSystemHostClient_Free(client);
}

} // namespace
