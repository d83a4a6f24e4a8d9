// The listening server's own parts: its TLS identity in the data folder, the classification of connections, the
// relay hook, listeners and the host candidates.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "utils/app.h"
#include "core/settings.h"
#include "loopback.h"
#include "rtc/acceptor.h"
#include "rtc/bio.h"
#include "rtc/cert.h"
#include "session/server.h"
#include "session_fixture.h"
#include "sharer_script.h"
#include "support/log_capture.h"
#include "utils/file.h"
#include "utils/log.h"

namespace {

using namespace std::chrono_literals;

// The path is copied into a string before the application reference is released.
std::string DataFile(const char* name)
{
    KytApp* app = KytApp_Get();
    std::string path = std::string(KytApp_GetDataPath(app)) + "/" + name;
    KytApp_Release();
    return path;
}

// A file that cannot be opened reads as an empty string. The content is taken as bytes, so two
// results can be compared for an exact match.
std::string ReadAll(const std::string& path)
{
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
            out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

// Error output is merged into the result, and a command that exits with anything but 0 gets the
// prefix "FAILED: ", which callers look for at position 0.
std::string RunCommand(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), p))
            out += buffer;
        if (::pclose(p) != 0)
            out = "FAILED: " + out;
    }
    return out;
}

class ServerIdentity : public ::testing::Test {
protected:
    // Both files are removed first, so each test starts without an identity and the first TlsInit
    // has to make one.
    void SetUp() override
    {
        cert_ = DataFile(KYT_SERVER_CERT_FILE);
        key_ = DataFile(KYT_SERVER_KEY_FILE);
        std::remove(cert_.c_str());
        std::remove(key_.c_str());
        settings_ = KytSettings_New(0, nullptr);
    }
    void TearDown() override { KytSettings_Free(settings_); }
    std::string cert_, key_;
    KytSettings* settings_ = nullptr;
};

// Three servers run in turn over the same two files: the first makes the pair, the second must
// load it unchanged, and the third finds a key that does not fit and must replace it.
TEST_F(ServerIdentity, MadeOnceReloadedAndRemadeWhenTheKeyDoesNotMatch)
{
    char name[256] = {};
    // The name is fetched from the same function for comparison with the certificate's subject
    // below.
    ASSERT_TRUE(KytServer_GetMachineName(name, sizeof(name)));
    KytServer* first = KytServer_New(settings_);
    ASSERT_EQ(KytServer_TlsInit(first), 1);
    ASSERT_NE(KytServer_GetCert(first), nullptr);
    EXPECT_TRUE(KytCert_ValidKey(KytServer_GetCert(first)));
    struct stat st {};
    ASSERT_EQ(::stat(key_.c_str(), &st), 0);
    // Only the owner may read or write the private key; the mask drops the file type bits from
    // st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // An independent reader takes the certificate, named after the machine.
    const std::string subject = RunCommand("openssl x509 -noout -subject -in '" + cert_ + "'");
    // rfind with position 0 matches only at the start, so this fails just when the command
    // reported an error.
    EXPECT_EQ(subject.rfind("FAILED", 0), std::string::npos) << subject;
    EXPECT_NE(subject.find(name), std::string::npos) << subject;
    EXPECT_NE(subject.find("Ombrel"), std::string::npos) << subject;
    // The file's bytes serve as the fingerprint of this identity: equal later means loaded,
    // different means made anew.
    const std::string made = ReadAll(cert_);
    // A held certificate that matches is kept as it is.
    EXPECT_EQ(KytServer_TlsInit(first), 1);
    KytServer_Free(first);

    // A second server loads the pair instead of making one.
    KytServer* second = KytServer_New(settings_);
    EXPECT_EQ(KytServer_TlsInit(second), 1);
    EXPECT_EQ(ReadAll(cert_), made);
    KytServer_Free(second);

    // A key that belongs to another certificate: a new pair replaces both files.
    const std::string other =
        RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key_ + "'");
    ASSERT_EQ(other.rfind("FAILED", 0), std::string::npos) << other;
    // Capturing starts before the third server initialises, so that its warning is counted.
    kyt_test::LogCapture log;
    KytServer* third = KytServer_New(settings_);
    EXPECT_EQ(KytServer_TlsInit(third), 1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "Existing certificate did not match private key!"), 1);
    EXPECT_NE(ReadAll(cert_), made);
    EXPECT_TRUE(KytCert_ValidKey(KytServer_GetCert(third)));
    // The key file was rewritten twice since the first check, by openssl and by the server, so its
    // mode is checked again.
    ASSERT_EQ(::stat(key_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    KytServer_Free(third);
}

// The first bytes decide: with encryption on only TLS gets in; without it the plain session protocol does.
TEST(ServerAccept, PlainConnectionsAreRefusedWhileEncryptionIsOn)
{
    const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // A genuine framed handshake, so the classifier sees the same opening bytes as from a real
    // peer.
    const kyt_test::Bytes kyt = [] {
        KytProtoHandshakeMsg msg{};
        KytProto_InitHandshakeMsg(&msg, 0, 0);
        return kyt_test::Frame(KYT_HANDSHAKE_MSG, [&](KytStream* s) { return KytProto_WriteHandshakeMsg(s, &msg); });
    }();
    // The same handshake appears with encryption on and off, which shows that the setting alone
    // turns the refusal into 1. The "VYN" row is given its length of 8 because a plain C string
    // would end at the zero byte; it yields 0 even with encryption on. The empty row sends nothing
    // and closes the sending side, so there is nothing to detect.
    const struct {
        bool encryption;
        std::string bytes;
        int result;
    } cases[] = {
        {true, std::string(kyt.begin(), kyt.end()), KYT_SERVER_ACCEPT_PLAIN_KYT},
        {true, http, KYT_SERVER_ACCEPT_PLAIN_HTTP},
        {true, "zzzzzzzz", KYT_SERVER_ACCEPT_PLAIN_OTHER},
        {false, std::string(kyt.begin(), kyt.end()), 1},
        {true, std::string("VYN\0....", 8), 0},
        {false, "", KYT_SERVER_ACCEPT_NO_DETECT},
    };
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytServer* server = KytServer_New(settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 4) + " " + std::to_string(c.encryption));
        // Changed on the settings object after the server was made from it: each accept has to
        // follow the current value.
        KytSettings_SetEncryptionEnabled(settings, c.encryption);
        int client = -1;
        int own = -1;
        ASSERT_TRUE(kyt_test::MakeSocketPair(&client, &own));
        if (!c.bytes.empty())
            ASSERT_EQ(::send(client, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.bytes.size()));
        else
            ::shutdown(client, SHUT_WR);
        KytAcceptor* acceptor = nullptr;
        EXPECT_EQ(KytServer_Accept(server, own, &acceptor), c.result);
        // An acceptor is handed out exactly when the result is not negative, so the refusal codes
        // have to be negative.
        EXPECT_EQ(acceptor != nullptr, c.result >= 0);
        if (acceptor) {
            // The bio chain is reached through the acceptor, so it is freed first.
            KytBio_ChainFree(KytAcceptor_GetBio(acceptor));
            KytAcceptor_Free(acceptor);
        }
        ::close(client);
    }
    KytServer_Free(server);
    KytSettings_Free(settings);
}

// Atomic because the hook can run on the server's thread while the test polls it. It is global
// because a lambda passed as a plain function pointer cannot capture.
std::atomic<int> g_relayed{0};

TEST(ServerAccept, RelayTrafficGoesToTheRelayHookAndNeverMakesASharer)
{
    kyt_test::Loopback loop;
    ASSERT_TRUE(loop.ok());
    KytServer_SetRelayHook(
        +[](void*, KytAcceptor* acceptor) {
            // The hook takes over the acceptor and frees it together with its bio chain before it
            // returns 1.
            ++g_relayed;
            KytBio_ChainFree(KytAcceptor_GetBio(acceptor));
            KytAcceptor_Free(acceptor);
            return 1;
        },
        nullptr);
    int client = -1;
    {
        KytSocket fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(loop.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        client = fd;
    }
    // Eight bytes with the embedded zero: three letters, the zero and "rest". The length is given
    // because strlen would stop at 3.
    ASSERT_EQ(::send(client, "VYN\0rest", 8, MSG_NOSIGNAL), 8);
    // Waits at most about 5 seconds (500 rounds of 10 ms) and stops as soon as the hook has run.
    for (int i = 0; i < 500 && g_relayed == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(g_relayed.load(), 1);
    EXPECT_TRUE(loop.Accepted().empty());
    // The hook is set without naming a server, so it would outlast this one and catch the
    // connections of later tests.
    KytServer_SetRelayHook(nullptr, nullptr);
    ::close(client);
}

TEST(ServerListeners, SourceHostLoopbackCheckAndHostCandidates)
{
    kyt_test::Loopback loop;
    ASSERT_TRUE(loop.ok());
    KytServer* server = loop.server();
    // The fixture's source host is 127.0.0.1. Another address is refused even though it is a
    // loopback address too, and the count stays at 1.
    EXPECT_EQ(KytServer_OpenListener(server, "127.0.0.2"), -1); // not the source host
    EXPECT_EQ(KytServer_GetListenerCount(server), 1);
    // Address and port must both match a listener: the next port up does not count, nor does a
    // null server.
    EXPECT_TRUE(KytServer_IsConnectionLoopback(server, "127.0.0.1", loop.port()));
    EXPECT_FALSE(KytServer_IsConnectionLoopback(server, "127.0.0.1", loop.port() + 1));
    EXPECT_FALSE(KytServer_IsConnectionLoopback(nullptr, "127.0.0.1", loop.port()));
    // A second listener on the same address.
    ASSERT_EQ(KytServer_OpenListener(server, "127.0.0.1"), 1);
    char* json = nullptr;
    // On success the text belongs to the caller and is released with free, after parsing has
    // copied what is needed.
    ASSERT_EQ(KytServer_GatherHosts(server, "session-7", &json), 1);
    const auto doc = nlohmann::json::parse(json);
    std::free(json);
    EXPECT_EQ(doc["id"], "session-7");
    // One candidate for each listener, though both share an address.
    ASSERT_EQ(doc["candidates"].size(), 2u);
    EXPECT_EQ(doc["candidates"][0]["url"], "tcp://127.0.0.1:" + std::to_string(loop.port()));
    EXPECT_FALSE(doc["candidates"][1]["id"].get<std::string>().empty());
    EXPECT_EQ(KytServer_GatherHosts(server, nullptr, &json), -1);
    // One call closes both listeners on the address: the count goes from 2 to 0.
    EXPECT_EQ(KytServer_CloseListener(server, "127.0.0.1"), 1);
    EXPECT_EQ(KytServer_GetListenerCount(server), 0);
}

// With a port of the system's choice every address is served on the first listener's port, so that one port
// printed with any of the addresses reaches the server; where that port is taken, a port of its own.
TEST(ServerListeners, APortOfTheSystemsChoiceIsSharedByTheAddresses)
{
    // No source host is set here, so listeners on different addresses are allowed.
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetSourcePort(settings, 0);
    KytServer* server = KytServer_New(settings);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(KytServer_OpenListener(server, "127.0.0.1"), 1);
    ASSERT_EQ(KytServer_OpenListener(server, "127.0.0.2"), 1);
    const int port = KytServer_GetListenerPort(server, 0);
    EXPECT_GT(port, 0);
    EXPECT_EQ(KytServer_GetListenerPort(server, 1), port);
    char address[64] = {};
    ASSERT_TRUE(KytServer_GetListenerAddress(server, 1, address, sizeof(address)));
    EXPECT_STREQ(address, "127.0.0.2");
    char tiny[4] = {};
    ASSERT_TRUE(KytServer_GetListenerAddress(server, 0, tiny, sizeof(tiny)));
    EXPECT_STREQ(tiny, "127"); // cut to the buffer
    // With two listeners the valid indexes are 0 and 1, so 2 and -1 are both out of range.
    EXPECT_FALSE(KytServer_GetListenerAddress(server, 2, address, sizeof(address)));
    EXPECT_FALSE(KytServer_GetListenerAddress(server, -1, address, sizeof(address)));
    EXPECT_FALSE(KytServer_GetListenerAddress(nullptr, 0, address, sizeof(address)));
    // The same address again: its own port.
    ASSERT_EQ(KytServer_OpenListener(server, "127.0.0.1"), 1);
    // The shared port is already held on this very address by listener 0, so the third listener
    // falls back to another one.
    EXPECT_NE(KytServer_GetListenerPort(server, 2), port);
    EXPECT_GT(KytServer_GetListenerPort(server, 2), 0);
    KytServer_Free(server);
    KytSettings_Free(settings);
}

// A configured port that another socket holds: no listener, and the server says so by its count.
TEST(ServerListeners, ATakenPortOpensNoListener)
{
    // This socket binds to port 0 and getsockname then tells which port it got, so the test needs
    // no fixed number that might be in use.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof(local);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length), 0);
    KytSettings* settings = KytSettings_New(0, nullptr);
    // The socket address holds the port in network order, while the setting takes host order.
    KytSettings_SetSourcePort(settings, ntohs(local.sin_port));
    KytServer* server = KytServer_New(settings);
    ASSERT_NE(server, nullptr);
    // A taken port gives 0, while a number that cannot be a port gives -1 below; neither leaves a
    // listener behind.
    EXPECT_EQ(KytServer_OpenListener(server, "127.0.0.1"), 0);
    EXPECT_EQ(KytServer_GetListenerCount(server), 0);
    // Above 65535, the highest TCP port.
    KytSettings_SetSourcePort(settings, 70000);
    EXPECT_EQ(KytServer_OpenListener(server, "127.0.0.1"), -1);
    EXPECT_EQ(KytServer_GetListenerCount(server), 0);
    KytServer_Free(server);
    KytSettings_Free(settings);
    ::close(holder);
}

TEST(ServerPlatform, ServerNewCallsTheExtensionEntryWhenSet)
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    // Static so that the lambda, which must convert to a plain function pointer, can count without
    // a capture.
    static int calls = 0;
    KytServer* plain = KytPlatform_ServerNew(nullptr, settings);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(calls, 0);
    KytServer_Free(plain);
    // The entry returns null on purpose: the server must still be created, so its result does not
    // replace the server.
    ASSERT_TRUE(KytPlatform_SetEntry(nullptr, "KytServerNew", reinterpret_cast<KytPlatformFn>(+[](KytServer*) -> void* {
                                         ++calls;
                                         return nullptr;
                                     })));
    KytServer* extended = KytPlatform_ServerNew(nullptr, settings);
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(calls, 1);
    KytServer_Free(extended);
    // Entries outlive the servers, so this one is cleared to keep later tests from calling it.
    KytPlatform_SetEntry(nullptr, "KytServerNew", nullptr);
    KytSettings_Free(settings);
}

TEST(ServerAttach, InteractiveModeKeepsOneAttachedSharer)
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytServer* server = KytServer_New(settings);
    KytSharer* a = KytSharer_New(settings);
    KytSharer* b = KytSharer_New(settings);
    // Static for use in a lambda without captures, and cleared because it keeps its content when
    // the test is repeated in one process.
    static std::vector<KytSharer*> detached;
    detached.clear();
    KytServer_RegisterCallback(
        server, "OnSharerDetach",
        +[](void*, KytServer*, KytSharer* s) {
            detached.push_back(s);
            return 1;
        },
        nullptr);
    KytServer_RegisterCallback(
        server, "OnSharerAttach", +[](void*, KytServer*, KytSharer*) { return 7; }, nullptr);
    // The 7 comes from the attach callback, a value chosen to show that its result is passed
    // through.
    EXPECT_EQ(KytServer_Attach(server, a), 7);
    EXPECT_EQ(KytServer_GetAttachment(server), a);
    EXPECT_EQ(KytServer_Attach(server, b), 7);
    EXPECT_EQ(KytServer_GetAttachment(server), b);
    // Attaching b pushed a out, and the detach callback was told about a, not b.
    EXPECT_EQ(detached, std::vector<KytSharer*>{a});
    // Attaching null only detaches: b is reported, and the result is 0 instead of the callback's
    // 7.
    EXPECT_EQ(KytServer_Attach(server, nullptr), 0);
    EXPECT_EQ(KytServer_GetAttachment(server), nullptr);
    EXPECT_EQ(detached, (std::vector<KytSharer*>{a, b}));
    // Unattended: no attachment is kept.
    KytServer_SetUnattendedMode(server, true);
    kyt_test::LogCapture log;
    EXPECT_EQ(KytServer_GetAttachment(server), nullptr);
    // The single-attachment call does not apply in this mode and must leave an error in the log.
    KytServer_Detach(server);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "Invalid state: KytServer_Detach called in unattended mode"), 1);
    // Unattended mode keeps a list of clients instead. Adding a second time or removing one that
    // is gone gives -1, and the count stays at 1 after the duplicate.
    EXPECT_EQ(KytServer_AttachClient(server, a), 1);
    EXPECT_EQ(KytServer_AttachClient(server, a), -1);
    EXPECT_EQ(KytServer_GetClientCount(server), 1);
    EXPECT_EQ(KytServer_DetachClient(server, a), 1);
    EXPECT_EQ(KytServer_DetachClient(server, a), -1);
    // Both sharers are detached by now, so they can be freed before the server.
    KytSharer_Free(a);
    KytSharer_Free(b);
    KytServer_Free(server);
    KytSettings_Free(settings);
}

} // namespace
