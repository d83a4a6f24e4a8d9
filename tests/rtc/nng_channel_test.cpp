// The local IPC channel over inproc and ipc: requests, responses and notifications, the wire bytes, the in-flight
// limit, the bounded incoming queue, time-outs, lost pipes, polyamorous and publish/subscribe sockets, and the peer
// check of ipc listeners against a child process (the test binary run again in a child role).
#include "rtc/nng_channel.h"
#include "rtc/nng_socket.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wire.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using kyt_test::FromHex;
using kyt_test::LogCapture;
using kyt_test::TempDir;
using kyt_test::ToHex;
using namespace std::chrono_literals;

constexpr auto kWait = 20s; // generous bound for anything that should happen promptly

std::string Payload(KytNngMessage* m)
{
    return std::string(reinterpret_cast<const char*>(KytNngMessage_GetData(m)), KytNngMessage_GetLength(m));
}

// A prefix and a number: "r" and 2 give "r2".
std::string Numbered(const char* prefix, int number)
{
    return std::string(prefix).append(std::to_string(number));
}

KytNngMessage* Message(const std::string& payload)
{
    KytNngMessage* m = KytNngMessage_New();
    if (m && KytNngMessage_SetLength(m, static_cast<uint32_t>(payload.size())) == 1) {
        if (!payload.empty())
            std::memcpy(KytNngMessage_GetData(m), payload.data(), payload.size());
        return m;
    }
    KytNngMessage_Free(m);
    return nullptr;
}

std::string UniqueInproc()
{
    static std::atomic<int> counter{0};
    return "inproc://kyt-channel-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// A gate a callback waits at until the test opens it.
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// What one end received, in order, and what its handlers do.
struct Peer {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> notifications;
    std::vector<uint32_t> notificationIds;
    std::vector<int32_t> connected;
    std::vector<uint32_t> processIds;
    int disconnected = 0;
    std::atomic<int> requests{0};
    Gate* notificationGate = nullptr; // the first notification waits here
    Gate* requestGate = nullptr;      // every request waits here
    bool answer = true;               // false: the request handler returns no response
    std::chrono::milliseconds answerDelay{0};
    std::chrono::milliseconds disconnectDelay{0};
    std::chrono::milliseconds connectDelay{0}; // the connected handler holds the pipe's context this long
    std::atomic<int> connecting{0};            // connected handlers entered
    KytNngChannel* channel = nullptr;

    bool WaitNotifications(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kWait, [&] { return notifications.size() >= n; });
    }
    bool WaitConnected(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kWait, [&] { return connected.size() >= n; });
    }
    bool WaitDisconnected(int n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kWait, [&] { return disconnected >= n; });
    }
};

void OnNotification(KytNngMessage* message, void* context)
{
    auto* peer = static_cast<Peer*>(context);
    bool first;
    {
        std::lock_guard<std::mutex> g(peer->m);
        first = peer->notifications.empty();
    }
    if (first && peer->notificationGate)
        peer->notificationGate->Wait();
    std::lock_guard<std::mutex> g(peer->m);
    peer->notifications.push_back(Payload(message));
    peer->notificationIds.push_back(KytNngMessage_GetId(message));
    peer->cv.notify_all();
}

KytNngMessage* OnRequest(KytNngMessage* request, void* context)
{
    auto* peer = static_cast<Peer*>(context);
    ++peer->requests;
    if (peer->requestGate)
        peer->requestGate->Wait();
    if (peer->answerDelay.count())
        std::this_thread::sleep_for(peer->answerDelay);
    if (!peer->answer)
        return nullptr;
    return Message("re:" + Payload(request));
}

void OnConnected(KytNngConnectionContext* connection, void* context)
{
    auto* peer = static_cast<Peer*>(context);
    ++peer->connecting;
    if (peer->connectDelay.count())
        std::this_thread::sleep_for(peer->connectDelay);
    std::lock_guard<std::mutex> g(peer->m);
    peer->connected.push_back(KytNngConnectionContext_GetPipeId(connection));
    peer->processIds.push_back(KytNngConnectionContext_GetProcessId(connection));
    peer->cv.notify_all();
}

void OnDisconnected(KytNngConnectionContext*, void* context)
{
    auto* peer = static_cast<Peer*>(context);
    if (peer->disconnectDelay.count())
        std::this_thread::sleep_for(peer->disconnectDelay);
    std::lock_guard<std::mutex> g(peer->m);
    ++peer->disconnected;
    peer->cv.notify_all();
}

KytNngChannel* MakeChannel(KytNngSocket* socket, Peer& peer)
{
    if (!socket)
        return nullptr;
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel) {
        KytNngSocket_Free(socket);
        return nullptr;
    }
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_NOTIFICATION, &OnNotification, &peer);
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_REQUEST, &OnRequest, &peer);
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_PIPE_CONNECTED, &OnConnected, &peer);
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_PIPE_DISCONNECTED, &OnDisconnected, &peer);
    peer.channel = channel;
    return channel;
}

// A listening and a dialing channel on one URL, both started and connected.
struct Link {
    Peer server, client;
    KytNngChannel* listener = nullptr;
    KytNngChannel* dialer = nullptr;

    bool Open(const std::string& url)
    {
        listener = MakeChannel(KytNngSocket_Listen(url.c_str()), server);
        dialer = MakeChannel(KytNngSocket_Connect(url.c_str()), client);
        return listener && dialer && KytNngChannel_Start(listener) == 1 && KytNngChannel_Start(dialer) == 1 &&
               server.WaitConnected(1) && client.WaitConnected(1);
    }
    ~Link()
    {
        KytNngChannel_Free(dialer);
        KytNngChannel_Free(listener);
    }
};

// Points $XDG_RUNTIME_DIR at a temporary folder for the test's life.
class RuntimeDir {
public:
    RuntimeDir() { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
    ~RuntimeDir() { unsetenv("XDG_RUNTIME_DIR"); }
    std::string Url(const char* name) const
    {
        char url[KYT_NNG_URL_SIZE];
        return KytNngTransport_FormatUrl(url, sizeof(url), KYT_NNG_TRANSPORT_IPC, name) > 0 ? url : "";
    }

private:
    TempDir dir_{"kyt_nng"};
};

// ---- the child roles: the test binary run again with KYT_NNG_CHILD_ROLE set ----

// Exit codes of the probe role.
constexpr int kProbeAnswered = 0;
constexpr int kProbeDialFailed = 10;
constexpr int kProbeNotAnswered = 11;
constexpr int kChildSetupFailed = 20;

int RunResponder(const char* url)
{
    Peer peer;
    KytNngChannel* channel = MakeChannel(KytNngSocket_Connect(url), peer);
    if (!channel || KytNngChannel_Start(channel) != 1)
        return kChildSetupFailed;
    // Announce itself, then answer requests until the parent says "quit".
    KytNngChannel_SendNotification(channel, Message("hello from " + std::to_string(getpid())));
    for (;;) {
        std::unique_lock<std::mutex> g(peer.m);
        if (!peer.cv.wait_for(g, 60s, [&] { return !peer.notifications.empty(); }))
            break;
        std::string text = peer.notifications.front();
        peer.notifications.erase(peer.notifications.begin());
        g.unlock();
        if (text == "quit")
            break;
        KytNngChannel_SendNotification(channel, Message("echo:" + text));
    }
    KytNngChannel_Free(channel);
    return 0;
}

int RunProbe(const char* url)
{
    Peer peer;
    KytNngChannel* channel = MakeChannel(KytNngSocket_Connect(url), peer);
    if (!channel)
        return kChildSetupFailed;
    if (KytNngChannel_Start(channel) != 1) {
        KytNngChannel_Free(channel);
        return kProbeDialFailed;
    }
    KytNngMessage* response = nullptr;
    KytNngMessage* request = Message("probe");
    int rv = KytNngChannel_SendRequestWithTimeout(channel, request, &response, 3000);
    if (rv == -1)
        KytNngMessage_Free(request);
    const bool answered = rv == 1 && response && Payload(response) == "re:probe";
    KytNngMessage_Free(response);
    KytNngChannel_Free(channel);
    return answered ? kProbeAnswered : kProbeNotAnswered;
}

int RunChild(const char* role)
{
    const char* url = std::getenv("KYT_NNG_CHILD_URL");
    const char* uid = std::getenv("KYT_NNG_CHILD_UID");
    if (!url)
        return kChildSetupFailed;
    if (uid) {
        const uid_t u = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
        struct passwd* pw = getpwuid(u);
        if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(u) != 0)
            return kChildSetupFailed;
    }
    if (std::strcmp(role, "responder") == 0)
        return RunResponder(url);
    if (std::strcmp(role, "probe") == 0)
        return RunProbe(url);
    return kChildSetupFailed;
}

// Runs before the tests: in a child role the process does its part and ends.
const struct ChildEntry {
    ChildEntry()
    {
        if (const char* role = std::getenv("KYT_NNG_CHILD_ROLE"))
            _exit(RunChild(role));
    }
} g_childEntry;

struct Child {
    pid_t pid = -1;
    bool Spawn(const char* role, const std::string& url, int uid = -1)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back(std::string("KYT_NNG_CHILD_ROLE=") + role);
        env.push_back("KYT_NNG_CHILD_URL=" + url);
        if (uid >= 0)
            env.push_back("KYT_NNG_CHILD_UID=" + std::to_string(uid));
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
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
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    ~Child()
    {
        if (pid > 0)
            Wait();
    }
};

// ---- tests ----

TEST(NngChannel, RequestResponseAndNotificationInproc)
{
    Link link;
    ASSERT_TRUE(link.Open(UniqueInproc()));
    EXPECT_TRUE(KytNngChannel_IsConnected(link.listener));
    EXPECT_EQ(KytNngChannel_GetRequestTimeout(link.dialer), -1); // inproc waits without limit
    EXPECT_EQ(KytNngChannel_WaitForPipe(link.dialer, 0), 1);

    for (const char* text : {"ping", "", "second"}) {
        KytNngMessage* response = nullptr;
        ASSERT_EQ(KytNngChannel_SendRequest(link.dialer, Message(text), &response), 1);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(KytNngMessage_GetKind(response), KYT_NNG_KIND_RESPONSE);
        EXPECT_EQ(Payload(response), std::string("re:") + text);
        KytNngMessage_Free(response);
    }
    // Both ways, in order; ids grow and are shared with requests.
    ASSERT_EQ(KytNngChannel_SendNotification(link.listener, Message("to client")), 1);
    ASSERT_EQ(KytNngChannel_SendNotification(link.dialer, Message("one")), 1);
    ASSERT_EQ(KytNngChannel_SendNotification(link.dialer, Message("two")), 1);
    ASSERT_TRUE(link.client.WaitNotifications(1));
    ASSERT_TRUE(link.server.WaitNotifications(2));
    EXPECT_EQ(link.client.notifications[0], "to client");
    EXPECT_EQ(link.server.notifications, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(link.server.notificationIds, (std::vector<uint32_t>{4, 5})); // after three requests
    EXPECT_EQ(link.server.requests.load(), 3);
    EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(link.dialer), 0);

    // Without a request handler the requester gets an empty response.
    KytNngChannel_UnregisterCallback(link.listener, KYT_NNG_CALLBACK_REQUEST);
    KytNngMessage* response = nullptr;
    ASSERT_EQ(KytNngChannel_SendRequest(link.dialer, Message("anyone?"), &response), 1);
    EXPECT_EQ(KytNngMessage_GetLength(response), 0u);
    KytNngMessage_Free(response);

    // A notification put straight into the own queue arrives like a received one.
    ASSERT_EQ(KytNngChannel_EnqueueNotification(link.dialer, Message("local")), 1);
    ASSERT_TRUE(link.client.WaitNotifications(2));
    EXPECT_EQ(link.client.notifications[1], "local");
}

TEST(NngChannel, WireBytesAndMalformedMessages)
{
    // A bare nng pair1 socket on the other end sees exactly header and payload, and what it sends that is not a
    // whole message is dropped without stopping the channel.
    const std::string url = UniqueInproc();
    Peer peer;
    KytNngChannel* channel = MakeChannel(KytNngSocket_Listen(url.c_str()), peer);
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(KytNngChannel_Start(channel), 1);
    nng_socket raw;
    ASSERT_EQ(nng_pair1_open(&raw), 0);
    ASSERT_EQ(nng_socket_set_ms(raw, NNG_OPT_RECVTIMEO, 20000), 0);
    ASSERT_EQ(nng_dial(raw, url.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(peer.WaitConnected(1));

    KytNngMessage* m = Message("hello");
    ASSERT_EQ(KytNngMessage_SetLength(m, 40), 1); // grown, then cut back: only five bytes are the payload
    ASSERT_EQ(KytNngMessage_SetLength(m, 5), 1);
    ASSERT_EQ(KytNngChannel_SendNotification(channel, m), 1);
    nng_msg* got = nullptr;
    ASSERT_EQ(nng_recvmsg(raw, &got, 0), 0);
    EXPECT_EQ(ToHex(static_cast<const uint8_t*>(nng_msg_body(got)), nng_msg_len(got)), "00000000"
                                                                                       "01000000"
                                                                                       "05000000"
                                                                                       "68656C6C6F");
    nng_msg_free(got);

    LogCapture log;
    const char* inputs[] = {
        "01000000 07000000 000000",                     // 11 bytes
        "03000000 08000000 00000000",                   // a stop message from outside
        "07000000 09000000 00000000",                   // an unknown kind
        "00000000 0a000000 06000000 68656c6c6f",        // a length beyond the bytes
        "00000000 0b000000 05000000 776f726c64 ffffff", // a notification with bytes after its payload
    };
    for (const char* hex : inputs) {
        std::vector<uint8_t> bytes = FromHex(hex);
        ASSERT_EQ(nng_send(raw, bytes.data(), bytes.size(), 0), 0);
    }
    ASSERT_TRUE(peer.WaitNotifications(1));
    EXPECT_EQ(peer.notifications, (std::vector<std::string>{"world"}));
    EXPECT_EQ(peer.notificationIds, (std::vector<uint32_t>{11}));
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "message couldn't be read, discarding it"), 2);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "invalid message type in aio, discarding it"), 2);

    // A response that answers nothing is dropped; the channel still answers requests.
    std::vector<uint8_t> stray = FromHex("02000000 63000000 00000000");
    ASSERT_EQ(nng_send(raw, stray.data(), stray.size(), 0), 0);
    std::vector<uint8_t> request = FromHex("01000000 2a000000 02000000 6869");
    ASSERT_EQ(nng_send(raw, request.data(), request.size(), 0), 0);
    ASSERT_EQ(nng_recvmsg(raw, &got, 0), 0);
    EXPECT_EQ(ToHex(static_cast<const uint8_t*>(nng_msg_body(got)), nng_msg_len(got)),
              "02000000"
              "2A000000"
              "05000000"
              "72653A6869"); // kind 2, the request's id, "re:hi"
    nng_msg_free(got);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "received a response with no corresponding request"), 1);

    KytNngChannel_Free(channel);
    nng_close(raw);
}

TEST(NngChannel, LargestPayloadArrivesWholeOverInprocAndIpc)
{
    RuntimeDir runtime;
    for (const std::string& url : {UniqueInproc(), runtime.Url("kyt_largest")}) {
        SCOPED_TRACE(url);
        Link link;
        ASSERT_TRUE(link.Open(url));
        KytNngMessage* m = KytNngMessage_New();
        ASSERT_EQ(KytNngMessage_SetLength(m, KYT_NNG_MAX_PAYLOAD + 1), -1); // the sender refuses one byte more
        ASSERT_EQ(KytNngMessage_SetLength(m, KYT_NNG_MAX_PAYLOAD), 1);
        uint8_t* data = KytNngMessage_GetData(m);
        for (uint32_t i = 0; i < KYT_NNG_MAX_PAYLOAD; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
        // A send of 16 MiB may take longer than the 100 ms send time-out on a loaded machine: retry.
        int rv = -1;
        for (int attempt = 0; attempt < 50 && rv != 1; ++attempt)
            rv = KytNngChannel_SendNotification(link.dialer, m);
        ASSERT_EQ(rv, 1);
        ASSERT_TRUE(link.server.WaitNotifications(1));
        const std::string& got = link.server.notifications[0];
        ASSERT_EQ(got.size(), KYT_NNG_MAX_PAYLOAD);
        bool same = true;
        for (uint32_t i = 0; i < KYT_NNG_MAX_PAYLOAD && same; ++i)
            same = static_cast<uint8_t>(got[i]) == static_cast<uint8_t>(i * 7 + (i >> 16));
        EXPECT_TRUE(same);
    }
}

TEST(NngChannel, InFlightLimit)
{
    Link link;
    ASSERT_TRUE(link.Open(UniqueInproc()));
    Gate gate;
    link.server.requestGate = &gate;
    std::vector<KytNngPendingRequest*> pending;
    for (int i = 0; i < 10; ++i) {
        pending.push_back(KytNngPendingRequest_New());
        ASSERT_EQ(KytNngChannel_SendRequestAsync(link.dialer, Message(Numbered("r", i)), pending.back(), -1), 1);
    }
    EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(link.dialer), 10);
    {
        // The eleventh fails at once and stays with the caller.
        LogCapture log;
        KytNngMessage* eleventh = Message("r10");
        KytNngMessage* response = nullptr;
        EXPECT_EQ(KytNngChannel_SendRequestWithTimeout(link.dialer, eleventh, &response, -1), -1);
        EXPECT_EQ(response, nullptr);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "failed to send request, in-flight request limit reached"), 1);
        KytNngMessage_Free(eleventh);
    }
    gate.Open();
    KytNngMessage* response = nullptr;
    ASSERT_EQ(KytNngChannel_WaitForResponse(link.dialer, pending[0], &response, -1), 1);
    EXPECT_EQ(Payload(response), "re:r0");
    KytNngMessage_Free(response);
    // One place is free again.
    ASSERT_EQ(KytNngChannel_SendRequest(link.dialer, Message("again"), &response), 1);
    EXPECT_EQ(Payload(response), "re:again");
    KytNngMessage_Free(response);
    for (size_t i = 1; i < pending.size(); ++i) {
        ASSERT_EQ(KytNngChannel_WaitForResponse(link.dialer, pending[i], &response, -1), 1);
        EXPECT_EQ(Payload(response), "re:r" + std::to_string(i));
        KytNngMessage_Free(response);
    }
    for (auto* p : pending)
        KytNngPendingRequest_Free(p);
    EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(link.dialer), 0);
}

TEST(NngChannel, FullIncomingQueuePushesBackWithoutDropping)
{
    Link link;
    ASSERT_TRUE(link.Open(UniqueInproc()));
    Gate gate;
    link.server.notificationGate = &gate;
    LogCapture log;
    // The first notification holds the worker; the queue fills to 20; then nothing more is taken from nng and the
    // sender's 100 ms send time-out turns into failures.
    int sent = 0, refused = 0;
    std::vector<std::string> sentTexts;
    for (int i = 0; i < 200 && refused < 3; ++i) {
        KytNngMessage* m = Message(Numbered("n", i));
        if (KytNngChannel_SendNotification(link.dialer, m) == 1) {
            ++sent;
            sentTexts.push_back(Numbered("n", i));
        } else {
            ++refused;
            KytNngMessage_Free(m);
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GE(sent, 21);
    EXPECT_GE(log.Count(KYT_LOG_DEBUG, "incoming queue is full, sleeping..."), 1);
    gate.Open();
    ASSERT_TRUE(link.server.WaitNotifications(sentTexts.size()));
    std::this_thread::sleep_for(200ms); // nothing beyond what was sent shows up
    std::lock_guard<std::mutex> g(link.server.m);
    EXPECT_EQ(link.server.notifications, sentTexts);
}

TEST(NngChannel, RequestTimeOuts)
{
    Link link;
    ASSERT_TRUE(link.Open(UniqueInproc()));
    {
        // No response at all: the requester gives up with 0.
        link.server.answer = false;
        LogCapture log;
        KytNngMessage* response = nullptr;
        EXPECT_EQ(KytNngChannel_SendRequestWithTimeout(link.dialer, Message("silent"), &response, 200), 0);
        EXPECT_EQ(response, nullptr);
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "timed out waiting for response"), 1);
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "no response to send"), 1);
        EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(link.dialer), 0);
    }
    {
        // A late response finds no request and is dropped.
        link.server.answer = true;
        link.server.answerDelay = 600ms;
        LogCapture log;
        KytNngMessage* response = nullptr;
        EXPECT_EQ(KytNngChannel_SendRequestWithTimeout(link.dialer, Message("late"), &response, 100), 0);
        for (int i = 0; i < 200 && log.Count(KYT_LOG_WARN, "no corresponding request") == 0; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "received a response with no corresponding request in the message table"), 1);
        EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(link.dialer), 0);
        link.server.answerDelay = 0ms;
        ASSERT_EQ(KytNngChannel_SendRequestWithTimeout(link.dialer, Message("on time"), &response, -1), 1);
        EXPECT_EQ(Payload(response), "re:on time");
        KytNngMessage_Free(response);
    }
}

TEST(NngChannel, IpcDialerWithoutListener)
{
    RuntimeDir runtime;
    const std::string url = runtime.Url("kyt_nobody_listens");
    {
        // A blocking dialer fails to start when nothing listens.
        Peer peer;
        KytNngChannel* channel = MakeChannel(KytNngSocket_Connect(url.c_str()), peer);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(KytNngChannel_GetRequestTimeout(channel), 10000); // ipc requests wait 10 s by default
        LogCapture log;
        EXPECT_EQ(KytNngChannel_Start(channel), -1);
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "socket failed to dial on"), 1);
        KytNngChannel_Free(channel);
    }
    {
        // A non-blocking dialer starts at once; a request without a pipe fails when its time is up.
        Peer peer;
        KytNngSocket* socket = KytNngSocket_Connect(url.c_str());
        ASSERT_NE(socket, nullptr);
        KytNngSocket_SetNonBlocking(socket, true);
        KytNngChannel* channel = MakeChannel(socket, peer);
        ASSERT_EQ(KytNngChannel_Start(channel), 1);
        LogCapture log;
        KytNngMessage* request = Message("anyone");
        KytNngMessage* response = nullptr;
        EXPECT_EQ(KytNngChannel_SendRequestWithTimeout(channel, request, &response, 200), -1);
        EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "send request failed to wait for the pipe to connect"), 1);
        KytNngMessage_Free(request);
        // The dialer keeps trying: a listener that comes later is found.
        Peer server;
        KytNngChannel* listener = MakeChannel(KytNngSocket_Listen(url.c_str()), server);
        ASSERT_EQ(KytNngChannel_Start(listener), 1);
        ASSERT_EQ(KytNngChannel_WaitForPipe(channel, 20000), 1);
        ASSERT_EQ(KytNngChannel_SendRequest(channel, Message("now"), &response), 1);
        EXPECT_EQ(Payload(response), "re:now");
        KytNngMessage_Free(response);
        KytNngChannel_Free(channel);
        KytNngChannel_Free(listener);
    }
}

TEST(NngChannel, LostPipeWakesPendingRequestsWithZero)
{
    auto link = std::make_unique<Link>();
    ASSERT_TRUE(link->Open(UniqueInproc()));
    link->server.answer = false;
    KytNngChannel* dialer = link->dialer;
    std::vector<KytNngPendingRequest*> pending;
    for (int i = 0; i < 3; ++i) {
        pending.push_back(KytNngPendingRequest_New());
        ASSERT_EQ(KytNngChannel_SendRequestAsync(dialer, Message("x"), pending.back(), -1), 1);
    }
    while (link->server.requests.load() < 3)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(dialer), 3);
    LogCapture log;
    KytNngChannel_Free(link->listener);
    link->listener = nullptr;
    for (auto* p : pending) {
        KytNngMessage* response = nullptr;
        EXPECT_EQ(KytNngChannel_WaitForResponse(dialer, p, &response, 120000), 0);
        EXPECT_EQ(response, nullptr);
        KytNngPendingRequest_Free(p);
    }
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "timed out waiting for response"), 0); // woken, not timed out
    EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(dialer), 0);
    EXPECT_FALSE(KytNngChannel_IsConnected(dialer));
}

// An owner that ends the requests of its channel: those waiting for a response and one waiting for a pipe end at
// once (not at their time-outs), later ones are refused and kept by the caller, and notifications still go.
TEST(NngChannel, CancelledRequestsEndAtOnceAndLaterOnesAreRefused)
{
    {
        Link link;
        ASSERT_TRUE(link.Open(UniqueInproc()));
        link.server.answer = false;
        std::vector<KytNngPendingRequest*> pending;
        for (int i = 0; i < 2; ++i) {
            pending.push_back(KytNngPendingRequest_New());
            ASSERT_EQ(KytNngChannel_SendRequestAsync(link.dialer, Message("x"), pending.back(), -1), 1);
        }
        while (link.server.requests.load() < 2)
            std::this_thread::sleep_for(5ms);
        LogCapture log;
        EXPECT_EQ(KytNngChannel_CancelRequests(link.dialer), 1);
        for (auto* p : pending) {
            KytNngMessage* response = nullptr;
            EXPECT_EQ(KytNngChannel_WaitForResponse(link.dialer, p, &response, 120000), 0);
            EXPECT_EQ(response, nullptr);
            KytNngPendingRequest_Free(p);
        }
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "timed out waiting for response"), 0);
        EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(link.dialer), 0);
        link.server.answer = true;
        KytNngMessage* later = Message("later");
        KytNngMessage* response = nullptr;
        EXPECT_EQ(KytNngChannel_SendRequestWithTimeout(link.dialer, later, &response, 120000), -1);
        KytNngMessage_Free(later);
        EXPECT_EQ(link.server.requests.load(), 2);
        ASSERT_EQ(KytNngChannel_SendNotification(link.dialer, Message("still")), 1);
        EXPECT_TRUE(link.server.WaitNotifications(1));
        EXPECT_TRUE(KytNngChannel_IsConnected(link.dialer));
    }
    {
        // Nothing listens: the request waits for a pipe until the cancel.
        RuntimeDir runtime;
        Peer peer;
        KytNngSocket* socket = KytNngSocket_Connect(runtime.Url("kyt_cancel_nobody").c_str());
        ASSERT_NE(socket, nullptr);
        KytNngSocket_SetNonBlocking(socket, true);
        KytNngChannel* channel = MakeChannel(socket, peer);
        ASSERT_EQ(KytNngChannel_Start(channel), 1);
        LogCapture log;
        std::atomic<int> result{2};
        std::thread waiter([&] {
            KytNngMessage* request = Message("anyone");
            KytNngMessage* response = nullptr;
            result = KytNngChannel_SendRequestWithTimeout(channel, request, &response, 120000);
            if (result != 1)
                KytNngMessage_Free(request);
        });
        for (int i = 0; i < 4000 && log.Count(KYT_LOG_DEBUG, "waiting for pipe to be connected") == 0; ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(KytNngChannel_CancelRequests(channel), 1);
        waiter.join();
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "timeout waiting for pipe"), 0);
        KytNngChannel_Free(channel);
    }
    EXPECT_EQ(KytNngChannel_CancelRequests(nullptr), -1);
}

TEST(NngChannel, TimeOutRacingThePipesEndGivesItsPlaceBackOnce)
{
    // The request's wait times out while the end of its pipe is being handled (the disconnect handler holds the
    // channel for a while); both then come to the entry, and only the one that takes it out may give its place back.
    auto link = std::make_unique<Link>();
    ASSERT_TRUE(link->Open(UniqueInproc()));
    link->server.answer = false;
    link->client.disconnectDelay = 1000ms;
    KytNngChannel* dialer = link->dialer;
    KytNngChannel_SetInFlightRequestLimit(dialer, 1);
    int result = -2;
    std::thread requester([&] {
        KytNngMessage* response = nullptr;
        result = KytNngChannel_SendRequestWithTimeout(dialer, Message("doomed"), &response, 300);
        KytNngMessage_Free(response);
    });
    while (link->server.requests.load() < 1)
        std::this_thread::sleep_for(5ms);
    KytNngChannel_Free(link->listener);
    link->listener = nullptr;
    requester.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(dialer), 0);

    // With a limit of one, a fresh peer still gets exactly one request in flight at a time.
    const std::string url = UniqueInproc();
    Peer server;
    Gate gate;
    server.requestGate = &gate;
    KytNngChannel* listener = MakeChannel(KytNngSocket_Listen(url.c_str()), server);
    Peer client;
    KytNngChannel* second = MakeChannel(KytNngSocket_Connect(url.c_str()), client);
    KytNngChannel_SetInFlightRequestLimit(second, 1);
    ASSERT_EQ(KytNngChannel_Start(listener), 1);
    ASSERT_EQ(KytNngChannel_Start(second), 1);
    KytNngPendingRequest* p = KytNngPendingRequest_New();
    ASSERT_EQ(KytNngChannel_SendRequestAsync(second, Message("one"), p, -1), 1);
    KytNngMessage* extra = Message("two");
    EXPECT_EQ(KytNngChannel_SendRequestAsync(second, extra, p, -1), -1);
    KytNngMessage_Free(extra);
    gate.Open();
    KytNngMessage* response = nullptr;
    EXPECT_EQ(KytNngChannel_WaitForResponse(second, p, &response, -1), 1);
    KytNngMessage_Free(response);
    KytNngPendingRequest_Free(p);
    KytNngChannel_Free(second);
    KytNngChannel_Free(listener);
}

TEST(NngChannel, PolyamorousListenerAddressesEachPeer)
{
    const std::string url = UniqueInproc();
    Peer server, a, b;
    KytNngChannel* listener = MakeChannel(KytNngSocket_ListenEx(url.c_str(), KYT_NNG_PROTOCOL_PAIR, true), server);
    KytNngChannel* da = MakeChannel(KytNngSocket_Connect(url.c_str()), a);
    KytNngChannel* db = MakeChannel(KytNngSocket_Connect(url.c_str()), b);
    ASSERT_TRUE(listener && da && db);
    // Each response carries the pipe of its request; a clone keeps the pipe too.
    KytNngChannel_RegisterCallback(
        listener, KYT_NNG_CALLBACK_REQUEST,
        +[](KytNngMessage* request, void*) -> KytNngMessage* {
            KytNngMessage* copy = KytNngMessage_Clone(request);
            const bool same = copy && KytNngMessage_GetPipe(copy) == KytNngMessage_GetPipe(request);
            KytNngMessage_Free(copy);
            return Message(Payload(request) + (same ? "/kept" : "/lost"));
        },
        nullptr);
    ASSERT_EQ(KytNngChannel_Start(listener), 1);
    ASSERT_EQ(KytNngChannel_Start(da), 1);
    ASSERT_EQ(KytNngChannel_Start(db), 1);
    ASSERT_TRUE(server.WaitConnected(2));
    EXPECT_EQ(KytNngChannel_WaitForPipe(listener, 0), 0);
    int32_t ids[4] = {};
    EXPECT_EQ(KytNngChannel_GetPipes(listener, ids, 4), 2);
    EXPECT_EQ(KytNngChannel_GetPipes(listener, ids, 1), 2); // copies at most one

    for (auto [channel, name] : {std::pair{da, "a"}, std::pair{db, "b"}}) {
        KytNngMessage* response = nullptr;
        ASSERT_EQ(KytNngChannel_SendRequest(channel, Message(name), &response), 1);
        EXPECT_EQ(Payload(response), std::string(name) + "/kept");
        KytNngMessage_Free(response);
    }

    LogCapture log;
    KytNngMessage* m = Message("for one");
    EXPECT_EQ(KytNngChannel_SendNotification(listener, m), -1); // no peer named
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "without specifying a peer"), 1);
    EXPECT_EQ(KytNngMessage_SetPipe(m, listener, 999999), -1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "not does not represent a valid, connected peer"), 1);
    EXPECT_EQ(KytNngMessage_SetPipe(m, da, 1), -1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "only supported with polyamorous sockets"), 1);
    const int32_t first = server.connected[0];
    ASSERT_EQ(KytNngMessage_SetPipe(m, listener, first), 1);
    EXPECT_EQ(KytNngMessage_GetPipe(m), first);
    ASSERT_EQ(KytNngChannel_SendNotification(listener, m), 1);
    // Exactly one of the two dialers got it.
    for (int i = 0; i < 400 && a.notifications.size() + b.notifications.size() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.notifications.size() + b.notifications.size(), 1u);

    KytNngChannel_Free(da);
    KytNngChannel_Free(db);
    KytNngChannel_Free(listener);
}

TEST(NngChannel, PublisherReachesSubscriber)
{
    const std::string url = UniqueInproc();
    Peer pub, sub;
    KytNngChannel* publisher = MakeChannel(KytNngSocket_ListenEx(url.c_str(), KYT_NNG_PROTOCOL_PUBSUB, false), pub);
    KytNngChannel* subscriber = MakeChannel(KytNngSocket_ConnectEx(url.c_str(), KYT_NNG_PROTOCOL_PUBSUB), sub);
    ASSERT_TRUE(publisher && subscriber);
    ASSERT_EQ(KytNngChannel_Start(publisher), 1);
    ASSERT_EQ(KytNngChannel_Start(subscriber), 1);
    ASSERT_TRUE(pub.WaitConnected(1));
    ASSERT_EQ(KytNngChannel_SendNotification(publisher, Message("broadcast")), 1);
    ASSERT_TRUE(sub.WaitNotifications(1));
    EXPECT_EQ(sub.notifications[0], "broadcast");
    KytNngChannel_Free(subscriber);
    KytNngChannel_Free(publisher);
}

TEST(NngChannel, StopWaitsForTheLingerSinceTheLastSend)
{
    const std::string url = UniqueInproc();
    Peer server, client;
    KytNngChannel* listener = MakeChannel(KytNngSocket_Listen(url.c_str()), server);
    KytNngSocket* socket = KytNngSocket_Connect(url.c_str());
    KytNngSocket_SetLinger(socket, true);
    KytNngChannel* dialer = MakeChannel(socket, client);
    ASSERT_EQ(KytNngChannel_Start(listener), 1);
    ASSERT_EQ(KytNngChannel_Start(dialer), 1);
    ASSERT_EQ(KytNngChannel_SendNotification(dialer, Message("last words")), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KytNngChannel_Stop(dialer), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    ASSERT_TRUE(server.WaitNotifications(1));
    EXPECT_EQ(server.notifications[0], "last words");
    KytNngChannel_Free(dialer);
    KytNngChannel_Free(listener);
}

TEST(NngChannel, IpcBetweenTwoProcesses)
{
    RuntimeDir runtime;
    const std::string url = runtime.Url("kyt_two_processes");
    ASSERT_FALSE(url.empty());
    Peer server;
    KytNngChannel* listener = MakeChannel(KytNngSocket_Listen(url.c_str()), server);
    ASSERT_EQ(KytNngChannel_Start(listener), 1);
    // Only the owner may open the socket file.
    struct stat st {};
    ASSERT_EQ(stat(url.c_str() + 6, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Child child;
    ASSERT_TRUE(child.Spawn("responder", url));
    ASSERT_TRUE(server.WaitNotifications(1));
    EXPECT_EQ(server.notifications[0], "hello from " + std::to_string(child.pid));
    // The child's first message may come in before nng has reported its pipe to the listener: wait for that.
    ASSERT_TRUE(server.WaitConnected(1));
    int32_t pipe = 0;
    ASSERT_EQ(KytNngChannel_GetPipes(listener, &pipe, 1), 1);
    EXPECT_EQ(server.processIds[0], static_cast<uint32_t>(child.pid)); // the peer's process, from the socket

    // A request from the child's side was answered by the parent's handler before; now the parent drives it.
    ASSERT_EQ(KytNngChannel_SendNotification(listener, Message("ping")), 1);
    ASSERT_TRUE(server.WaitNotifications(2));
    EXPECT_EQ(server.notifications[1], "echo:ping");
    ASSERT_EQ(KytNngChannel_SendNotification(listener, Message("quit")), 1);
    EXPECT_EQ(child.Wait(), 0);
    KytNngChannel_Free(listener);
}

TEST(NngChannel, IpcPeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the peer as another user (setuid to nobody)";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const int uid = static_cast<int>(nobody->pw_uid);
    // The endpoints sit in a folder the other user may pass through, so that only the endpoint's own rules decide.
    TempDir dir("kyt_nng_peer");
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);

    struct Case {
        const char* name;
        int mode; // 0: owner only (the default), 1: all users may open the file, 2: all users and nobody allowed
        int expected;
    } cases[] = {
        {"owner_only", 0, kProbeDialFailed},   // the socket file refuses the connection
        {"all_users", 1, kProbeNotAnswered},   // the file lets it in, the peer check closes the pipe
        {"nobody_allowed", 2, kProbeAnswered}, // the listener names the user
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = "ipc://" + dir.Path(c.name);
        Peer server;
        KytNngSocket* socket = KytNngSocket_Listen(url.c_str());
        ASSERT_NE(socket, nullptr);
        if (c.mode == 1) {
            ASSERT_EQ(KytNngSocket_AllowAccessAllUsers(socket), 1);
        }
        if (c.mode == 2) {
            KytNngSecurityDescriptor* d = KytNngSecurityDescriptor_New(KYT_NNG_IPC_MODE_ALL_USERS);
            ASSERT_TRUE(KytNngSecurityDescriptor_AllowUser(d, static_cast<uint32_t>(uid)));
            ASSERT_EQ(KytNngSocket_SetSecurityDescriptor(socket, d), 1);
        }
        KytNngChannel* listener = MakeChannel(socket, server);
        ASSERT_EQ(KytNngChannel_Start(listener), 1);
        LogCapture log;
        Child child;
        ASSERT_TRUE(child.Spawn("probe", url, uid));
        EXPECT_EQ(child.Wait(), c.expected);
        if (c.mode == 1) {
            EXPECT_GE(log.Count(KYT_LOG_WARN, "refused"), 1);
            EXPECT_TRUE(server.connected.empty());
        }
        KytNngChannel_Free(listener);
    }
}

TEST(NngChannel, PipeEndingWhileItsArrivalIsAnnouncedWaitsForTheAnnouncement)
{
    // The listener's connected handler still uses the pipe's context when the dialer goes and nng reports the end
    // on another thread: the end must wait for the handler, not free the context under it, and must not be lost.
    const std::string url = UniqueInproc();
    Peer server;
    server.connectDelay = 300ms;
    KytNngChannel* listener = MakeChannel(KytNngSocket_Listen(url.c_str()), server);
    ASSERT_EQ(KytNngChannel_Start(listener), 1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Peer client;
        KytNngChannel* dialer = MakeChannel(KytNngSocket_Connect(url.c_str()), client);
        ASSERT_EQ(KytNngChannel_Start(dialer), 1);
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (server.connecting.load() <= round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_GT(server.connecting.load(), round);
        KytNngChannel_Free(dialer); // while the listener's handler sleeps
        ASSERT_TRUE(server.WaitDisconnected(round + 1));
        // The disconnected handler runs just before the pipe leaves the table.
        const auto gone = std::chrono::steady_clock::now() + kWait;
        while (KytNngChannel_IsConnected(listener) && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(KytNngChannel_IsConnected(listener));
        EXPECT_EQ(KytNngChannel_WaitForPipe(listener, 0), -1); // no stale pipe left as the current one
    }
    {
        std::lock_guard<std::mutex> g(server.m);
        EXPECT_EQ(server.connected.size(), 3u);
        EXPECT_EQ(server.disconnected, 3);
    }
    KytNngChannel_Free(listener);
}

TEST(NngChannel, ListenerFreedWhilePipesComeAndGo)
{
    // Peers connect and leave without pause while the listener is started and freed again and again: pipe events
    // run on nng's threads right up to the free, and none may reach a freed channel or a freed pipe context.
    const std::string url = UniqueInproc();
    std::atomic<bool> done{false};
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t) {
        churners.emplace_back([&] {
            while (!done) {
                nng_socket socket;
                if (nng_pair1_open(&socket) != 0)
                    return;
                nng_dial(socket, url.c_str(), nullptr, NNG_FLAG_NONBLOCK);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                nng_close(socket);
            }
        });
    }
    int busyRounds = 0;
    for (int round = 0; round < 40; ++round) {
        Peer server;
        KytNngChannel* listener = MakeChannel(KytNngSocket_Listen(url.c_str()), server);
        ASSERT_NE(listener, nullptr);
        ASSERT_EQ(KytNngChannel_Start(listener), 1);
        // Free as soon as pipes are arriving (or after a while on a slow machine).
        for (int i = 0; i < 400 && server.connecting.load() == 0; ++i)
            std::this_thread::sleep_for(1ms);
        if (server.connecting.load() > 0)
            ++busyRounds;
        KytNngChannel_Free(listener); // under the address sanitizer, a late event touching it fails the test
    }
    done = true;
    for (auto& t : churners)
        t.join();
    EXPECT_GT(busyRounds, 0); // the peers did reach the listener
}

TEST(NngChannel, PendingRequestReusedAfterAnUnclaimedResponse)
{
    // A wait that does not take the response leaves it in the pending request; sending again on that pending
    // request must free it, not drop it (the leak checker fails this test otherwise).
    Link link;
    ASSERT_TRUE(link.Open(UniqueInproc()));
    KytNngPendingRequest* pending = KytNngPendingRequest_New();
    ASSERT_NE(pending, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(KytNngChannel_SendRequestAsync(link.dialer, Message(Numbered("r", i)), pending, -1), 1);
        EXPECT_EQ(KytNngChannel_WaitForResponse(link.dialer, pending, nullptr, -1), 1);
    }
    KytNngMessage* response = nullptr;
    ASSERT_EQ(KytNngChannel_SendRequestAsync(link.dialer, Message("last"), pending, -1), 1);
    ASSERT_EQ(KytNngChannel_WaitForResponse(link.dialer, pending, &response, -1), 1);
    EXPECT_EQ(Payload(response), "re:last"); // the fresh response, not one left from before
    KytNngMessage_Free(response);
    KytNngPendingRequest_Free(pending);
    EXPECT_EQ(KytNngChannel_GetInFlightRequestCount(link.dialer), 0);
}

} // namespace
