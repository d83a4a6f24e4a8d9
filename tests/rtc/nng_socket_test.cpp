// nng sockets, URLs, the runtime folder and the message record with its 12-byte little-endian header.
#include "rtc/nng_socket.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wire.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <nng/nng.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kyt_test::FromHex;
using kyt_test::LogCapture;
using kyt_test::TempDir;
using kyt_test::ToHex;

// Points $XDG_RUNTIME_DIR at a temporary folder for the test's life.
class RuntimeDir {
public:
    // The member dir_ is built before this body runs, so its path can go straight into the
    // environment. The old value is copied into saved_ first, because the pointer from getenv may
    // stop being valid once setenv changes the variable.
    RuntimeDir()
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old)
            saved_ = old, hadOld_ = true;
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    // Restores the variable before dir_ is destroyed, since members go after the destructor body.
    // The process therefore does not keep a variable that names a removed folder.
    ~RuntimeDir()
    {
        if (hadOld_)
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    // Computes the path the transport is expected to use below $XDG_RUNTIME_DIR. It does not
    // create the folder: a test either lets the transport make it or plants something of its own
    // at this path.
    std::string Folder() const { return dir_.path() + "/drex"; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_{"kyt_nng"};
    std::string saved_;
    // Tells a variable that was set but empty from one that was not set, which saved_ alone cannot
    // do.
    bool hadOld_ = false;
};

// Runs every URL through both constructors, which must agree: a refused URL gives null from each
// of them, and an accepted one gives two sockets.
TEST(NngSocket, ConstructorsAcceptOnlyInprocAndAbsoluteIpc)
{
    TempDir dir("kyt_nng");
    const std::string ipc = "IPC://" + dir.Path("caps");
    struct Case {
        std::string url;
        uint32_t protocol;
        bool ok;
        const char* log;
    } cases[] = {
        {"inproc://kyt-socket-a", KYT_NNG_PROTOCOL_PAIR, true, nullptr},
        {ipc, KYT_NNG_PROTOCOL_PAIR, true, nullptr}, // the scheme in capitals
        {"inproc://kyt-socket-b", KYT_NNG_PROTOCOL_PUBSUB, true, nullptr},
        {"tcp://127.0.0.1:4489", KYT_NNG_PROTOCOL_PAIR, false, "is not a supported transport"},
        {"ws://127.0.0.1:4489/x", KYT_NNG_PROTOCOL_PAIR, false, "is not a supported transport"},
        {"ipc://relative/name", KYT_NNG_PROTOCOL_PAIR, false, "does not appear to be a valid url"},
        {"no scheme", KYT_NNG_PROTOCOL_PAIR, false, "does not appear to be a valid url"},
        {"inproc://", KYT_NNG_PROTOCOL_PAIR, false, "does not appear to be a valid url"},
        {"inproc://kyt-socket-c", 2, false, "failed to open socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log;
        // The listener is made before the dialer so that the address already exists when the
        // dialer connects to it.
        KytNngSocket* listener = KytNngSocket_ListenEx(c.url.c_str(), c.protocol, false);
        KytNngSocket* dialer = KytNngSocket_ConnectEx(c.url.c_str(), c.protocol);
        EXPECT_EQ(listener != nullptr, c.ok);
        EXPECT_EQ(dialer != nullptr, c.ok);
        if (c.log) {
            // Two records are expected because the listener and the dialer each report the same
            // refusal once.
            EXPECT_EQ(log.Count(KYT_LOG_ERROR, c.log), 2);
        }
        // In the refused cases both pointers are null here, so the loop also relies on Free
        // accepting null.
        KytNngSocket_Free(listener);
        KytNngSocket_Free(dialer);
    }
    EXPECT_EQ(KytNngSocket_Listen(nullptr), nullptr);
    // The prefix has 9 characters, so this is a URL of 609 characters. It must be refused as a
    // whole, not shortened to a name that could then be connected to.
    EXPECT_EQ(KytNngSocket_Connect(std::string(600, 'a').insert(0, "inproc://").c_str()), nullptr);
}

// Follows one descriptor through refusals, acceptance and replacement, then checks which peers the
// listener lets in. The order matters, because each accepted descriptor changes what the later
// checks see.
TEST(NngSocket, OptionsAndSecurityDescriptor)
{
    TempDir dir("kyt_nng");
    const std::string ipc = "ipc://" + dir.Path("opts");
    KytNngSocket* listener = KytNngSocket_Listen(ipc.c_str());
    // The last argument asks for polyamorous mode. The listener made by KytNngSocket_Listen above
    // serves as the counterpart that must report false.
    KytNngSocket* poly = KytNngSocket_ListenEx("inproc://kyt-socket-poly", KYT_NNG_PROTOCOL_PAIR, true);
    KytNngSocket* dialer = KytNngSocket_Connect(ipc.c_str());
    ASSERT_TRUE(listener && poly && dialer);

    // The setter returns the linger value now in force, 100 for on and 0 for off, so the result is
    // compared with a number and not with 1.
    EXPECT_EQ(KytNngSocket_SetLinger(listener, true), 100u);
    EXPECT_EQ(KytNngSocket_SetLinger(listener, false), 0u);
    EXPECT_TRUE(KytNngSocket_GetPolyamorous(poly));
    EXPECT_FALSE(KytNngSocket_GetPolyamorous(listener));

    // Only an ipc listener takes a descriptor; on refusal the caller keeps it.
    KytNngSecurityDescriptor* d = KytNngSecurityDescriptor_New(KYT_NNG_IPC_MODE_OWNER);
    // The same d can be offered again after a refusal because -1 leaves ownership with the caller.
    // A setter that freed it on failure would make the next call use released memory.
    EXPECT_EQ(KytNngSocket_SetSecurityDescriptor(dialer, d), -1);
    EXPECT_EQ(KytNngSocket_SetSecurityDescriptor(poly, d), -1);
    EXPECT_EQ(KytNngSocket_AllowAccessAllUsers(dialer), -1);
    // With this 1 the listener owns d. The test neither frees d nor touches it afterwards, and the
    // next call replaces it.
    EXPECT_EQ(KytNngSocket_SetSecurityDescriptor(listener, d), 1);
    EXPECT_EQ(KytNngSocket_AllowAccessAllUsers(listener), 1); // replaces (and frees) d

    // The peer check: owner and root always, others only when named.
    const uint32_t me = static_cast<uint32_t>(geteuid());
    // Picks a uid that is neither root nor the user running the test: 4242 as a rule, and 4243 if
    // the test itself runs as 4242. Without this the refusal below could hit the owner's own uid.
    const uint32_t other = me == 4242 ? 4243 : 4242;
    EXPECT_TRUE(KytNngSocket_IsPeerAllowed(listener, me));
    EXPECT_TRUE(KytNngSocket_IsPeerAllowed(listener, 0));
    EXPECT_FALSE(KytNngSocket_IsPeerAllowed(listener, other)); // widening the file mode allows no one more
    EXPECT_TRUE(KytNngSocket_IsPeerAllowed(dialer, other));    // the check belongs to ipc listeners
    // Same file mode as the all-users call is meant to give, but with one user named. Together
    // with the refusal above, this shows that the list of users decides about a peer and not the
    // mode of the socket file.
    KytNngSecurityDescriptor* named = KytNngSecurityDescriptor_New(KYT_NNG_IPC_MODE_ALL_USERS);
    ASSERT_TRUE(KytNngSecurityDescriptor_AllowUser(named, other));
    ASSERT_EQ(KytNngSocket_SetSecurityDescriptor(listener, named), 1);
    EXPECT_TRUE(KytNngSocket_IsPeerAllowed(listener, other));

    KytNngSocket_Free(listener);
    KytNngSocket_Free(poly);
    KytNngSocket_Free(dialer);
}

// Expects the return value to be the length of the URL without its terminator. For inproc that is
// 9 + 21 = 30 characters; for the unknown kinds 0 and 7 the scheme is empty, giving 3 + 21 = 24
// and no error.
TEST(NngTransport, FormatUrl)
{
    RuntimeDir runtime;
    char buffer[KYT_NNG_URL_SIZE];
    struct Case {
        uint32_t kind;
        std::string expected;
    } cases[] = {
        {KYT_NNG_TRANSPORT_INPROC, "inproc://drex_control_system_3"},
        {KYT_NNG_TRANSPORT_IPC, "ipc://" + runtime.Folder() + "/drex_control_system_3"},
        {0, "://drex_control_system_3"},
        {7, "://drex_control_system_3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(KytNngTransport_FormatUrl(buffer, sizeof(buffer), c.kind, "drex_control_system_3"),
                  static_cast<int>(c.expected.size()));
        EXPECT_EQ(buffer, c.expected);
    }
    // The own user's endpoints are found the same way by uid.
    char mine[KYT_NNG_URL_SIZE];
    // This call takes the folder from a uid instead of from the current user. With the test's own
    // uid it must still honour $XDG_RUNTIME_DIR, or a client and a server of one user would look
    // in different places.
    ASSERT_GT(KytNngTransport_FormatUrlForUser(mine, sizeof(mine), KYT_NNG_TRANSPORT_IPC, "drex_control_system_3",
                                               static_cast<uint32_t>(geteuid())),
              0);
    EXPECT_EQ(std::string(mine), cases[1].expected);
    EXPECT_EQ(KytNngTransport_FormatUrl(nullptr, 10, 1, "x"), -1);
    EXPECT_EQ(KytNngTransport_FormatUrl(buffer, 0, 1, "x"), -1);
    // A URL that does not fit is refused, never cut.
    EXPECT_EQ(KytNngTransport_FormatUrl(buffer, 10, 1, "drex_control_system_3"), -1);
    // The buffer still held the URL of the last case, so an empty string shows that the refusal
    // cleared it. Even the shortest form tested, with 24 characters, could not fit in 10 bytes.
    EXPECT_STREQ(buffer, "");
}

// Puts a good folder, a folder with a wide mode, a link and a plain file at the same path in turn.
// Each step removes what it planted, since the next one needs the path to be free.
TEST(NngTransport, RuntimeFolderIsPrivate)
{
    RuntimeDir runtime;
    char path[KYT_NNG_URL_SIZE];
    // RuntimeDir only provides the parent, so this first call has to create the folder that the
    // checks below look at.
    ASSERT_EQ(KytNngTransport_GetRuntimeFolder(path, sizeof(path)), static_cast<int>(runtime.Folder().size()));
    EXPECT_EQ(path, runtime.Folder());
    struct stat st {};
    // Uses lstat and not stat, because stat would follow a link and report the target as a proper
    // folder.
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(KytNngTransport_GetRuntimeFolder(path, 4), -1); // does not fit

    // A folder that exists with a wider mode, as a link or as a file is refused.
    ASSERT_EQ(chmod(runtime.Folder().c_str(), 0755), 0);
    {
        LogCapture log;
        EXPECT_EQ(KytNngTransport_GetRuntimeFolder(path, sizeof(path)), -1);
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "wider than 0700"), 1);
        char url[KYT_NNG_URL_SIZE];
        // An ipc URL contains the runtime folder, so the refusal of the folder must also make the
        // URL fail. Otherwise a socket could be placed in a folder that other users can enter.
        EXPECT_EQ(KytNngTransport_FormatUrl(url, sizeof(url), KYT_NNG_TRANSPORT_IPC, "x"), -1);
    }
    ASSERT_EQ(rmdir(runtime.Folder().c_str()), 0);
    // The target of the link is itself a folder with mode 0700. The refusal that follows can
    // therefore come only from the link and not from what it points at.
    ASSERT_EQ(mkdir(runtime.dir().Path("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink(runtime.dir().Path("elsewhere").c_str(), runtime.Folder().c_str()), 0);
    EXPECT_EQ(KytNngTransport_GetRuntimeFolder(path, sizeof(path)), -1);
    ASSERT_EQ(unlink(runtime.Folder().c_str()), 0);
    // An empty plain file now takes the folder's place; creating the folder fails because the name
    // exists, and the existing entry must not be taken for a folder.
    FILE* f = std::fopen(runtime.Folder().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(KytNngTransport_GetRuntimeFolder(path, sizeof(path)), -1);
    ASSERT_EQ(unlink(runtime.Folder().c_str()), 0);

    // Another user's folder is never created, only checked.
    struct passwd* nobody = getpwnam("nobody");
    // Skipped where the account does not exist or runs the test itself, as the folder would then
    // be the caller's own and could be created.
    if (nobody && nobody->pw_uid != geteuid()) {
        EXPECT_EQ(KytNngTransport_GetRuntimeFolderForUser(nobody->pw_uid, path, sizeof(path)), -1);
        std::string nobodyTmp = "/tmp/drex-" + std::to_string(nobody->pw_uid);
        // The -1 alone would not show whether something was left behind, so the path in /tmp is
        // looked up as well.
        EXPECT_NE(access(nobodyTmp.c_str(), F_OK), 0);
    }
}

// Only root may give a folder away with chown, hence the skip for other users.
TEST(NngTransport, RuntimeFolderOfAnotherOwnerIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    RuntimeDir runtime;
    // The folder is made with the right mode before its owner changes, so ownership is the one
    // thing left to refuse it for.
    ASSERT_EQ(mkdir(runtime.Folder().c_str(), 0700), 0);
    ASSERT_EQ(chown(runtime.Folder().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    char path[KYT_NNG_URL_SIZE];
    LogCapture log;
    EXPECT_EQ(KytNngTransport_GetRuntimeFolder(path, sizeof(path)), -1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "belongs to user"), 1);
}

TEST(NngMessage, SetLengthStopsWhereTheReceiverStops)
{
    // The receiver takes messages of at most 0x1000000 bytes, pair1's 4-byte hop count and the 12-byte header
    // included; the sender refuses any payload that would not fit, rather than reporting it as sent.
    struct Case {
        // The limit follows from 0x1000000 - 4 - 12 = 0xFFFFF0, or 16777200 bytes. 0xFFFFF4 would
        // pass a check that forgot the hop count, and 0xFFFFFFFF would pass one that added the 16
        // bytes in 32 bits, where the sum wraps round to 15.
        uint32_t length;
        int result;
    } cases[] = {
        {0, 1}, {5, 1}, {0xFFFFF0, 1}, {0xFFFFF1, -1}, {0xFFFFF4, -1}, {0x1000000, -1}, {0xFFFFFFFF, -1},
    };
    KytNngMessage* m = KytNngMessage_New();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(KytNngMessage_GetLength(m), 0u);
    EXPECT_EQ(KytNngMessage_GetKind(m), 0u);
    EXPECT_EQ(KytNngMessage_GetId(m), 0u);
    EXPECT_EQ(KytNngMessage_GetPipe(m), -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        LogCapture log;
        // A refusal must leave the message as it was. After 0xFFFFF0 is accepted, the four refused
        // lengths all have to leave that length in place.
        const uint32_t before = KytNngMessage_GetLength(m);
        EXPECT_EQ(KytNngMessage_SetLength(m, c.length), c.result);
        EXPECT_EQ(KytNngMessage_GetLength(m), c.result == 1 ? c.length : before);
        if (c.result == -1) {
            EXPECT_EQ(log.Count(KYT_LOG_WARN, "cannot allocate a message larger than 16777200"), 1);
        }
    }
    // Growing keeps what was written.
    ASSERT_EQ(KytNngMessage_SetLength(m, 3), 1);
    std::memcpy(KytNngMessage_GetData(m), "abc", 3);
    // The data pointer is fetched again after this call and not kept from before, since a longer
    // body may be stored somewhere else.
    ASSERT_EQ(KytNngMessage_SetLength(m, 4096), 1);
    EXPECT_EQ(std::memcmp(KytNngMessage_GetData(m), "abc", 3), 0);
    KytNngMessage_Free(m);
    KytNngMessage_Free(nullptr);
}

// Values are inserted at the front, so the last one inserted is the first on the wire and the
// first one trimmed. A writer must therefore insert the header fields in the reverse of the order
// in which they are read.
TEST(NngMessage, HeaderValuesAreLittleEndian)
{
    nng_msg* msg = nullptr;
    ASSERT_EQ(nng_msg_alloc(&msg, 0), 0);
    // This single byte stands for a payload. It has to stay behind both header values, and at the
    // end it is too short for a third 4-byte trim.
    ASSERT_EQ(nng_msg_append(msg, "\xAA", 1), 0);
    ASSERT_EQ(KytNngMessage_InsertHeaderValue(msg, 0x04030201), 1);
    ASSERT_EQ(KytNngMessage_InsertHeaderValue(msg, 0xDDCCBBAA), 1);
    // 0xDDCCBBAA went in last and comes out first as AA BB CC DD, followed by 0x04030201 as 01 02
    // 03 04 and the payload byte.
    EXPECT_EQ(ToHex(static_cast<const uint8_t*>(nng_msg_body(msg)), nng_msg_len(msg)), "AABBCCDD01020304AA");
    uint32_t v = 0;
    ASSERT_EQ(KytNngMessage_TrimHeaderValue(msg, &v), 1);
    EXPECT_EQ(v, 0xDDCCBBAAu);
    ASSERT_EQ(KytNngMessage_TrimHeaderValue(msg, &v), 1);
    EXPECT_EQ(v, 0x04030201u);
    EXPECT_EQ(KytNngMessage_TrimHeaderValue(msg, &v), -1); // one byte left
    nng_msg_free(msg);
}

// Every row starts with three 4-byte little-endian fields: kind, id and length. For example,
// 05000000 means 5 bytes of payload. The rows cover lengths that match, fall short of and exceed
// the bytes present.
TEST(NngMessage, ReadTakesTheHeaderAndChecksTheLength)
{
    struct Case {
        const char* hex;
        bool ok;
        uint32_t kind, id, length;
        const char* payload;
    } cases[] = {
        // kind 1, id 7, length 5, "hello"
        {"01000000 07000000 05000000 68656c6c6f", true, 1, 7, 5, "hello"},
        // bytes after the payload are not part of the message
        {"00000000 02000000 05000000 68656c6c6f 0000000000000000000000ff", true, 0, 2, 5, "hello"},
        {"02000000 ffffffff 00000000", true, 2, 0xFFFFFFFF, 0, ""},
        // an unknown kind reads; the channel discards it
        {"09000000 01000000 00000000", true, 9, 1, 0, ""},
        {"01000000 07000000 000000", false, 0, 0, 0, nullptr},              // 11 bytes
        {"", false, 0, 0, 0, nullptr},                                      // nothing
        {"01000000 07000000 06000000 68656c6c6f", false, 0, 0, 0, nullptr}, // length beyond the bytes
        {"01000000 07000000 ffffffff 68656c6c6f", false, 0, 0, 0, nullptr}, // a huge length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> bytes = FromHex(c.hex);
        nng_msg* msg = nullptr;
        ASSERT_EQ(nng_msg_alloc(&msg, 0), 0);
        ASSERT_EQ(nng_msg_append(msg, bytes.data(), bytes.size()), 0);
        // Ownership depends on the result. On success the record takes msg over and it goes with
        // KytNngMessage_Free; on null the caller still has it and must free it.
        KytNngMessage* m = KytNngMessage_Read(msg);
        ASSERT_EQ(m != nullptr, c.ok);
        if (!m) {
            // Reading the header may not leave the message shortened when the length check then
            // fails. With a stated length of 6 and 5 bytes present, all 12 + 5 = 17 bytes must
            // still be there.
            EXPECT_EQ(nng_msg_len(msg), bytes.size()); // handed back whole
            nng_msg_free(msg);
            continue;
        }
        EXPECT_EQ(KytNngMessage_GetKind(m), c.kind);
        EXPECT_EQ(KytNngMessage_GetId(m), c.id);
        EXPECT_EQ(KytNngMessage_GetLength(m), c.length);
        // The string is built from pointer and length, because the payload carries no terminator
        // and may be followed by bytes that do not belong to it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(KytNngMessage_GetData(m)), KytNngMessage_GetLength(m)),
                  c.payload);
        KytNngMessage* copy = KytNngMessage_Clone(m);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(KytNngMessage_GetKind(copy), c.kind);
        EXPECT_EQ(KytNngMessage_GetId(copy), c.id);
        EXPECT_EQ(KytNngMessage_GetLength(copy), c.length);
        EXPECT_EQ(std::memcmp(KytNngMessage_GetData(copy), KytNngMessage_GetData(m), c.length), 0);
        KytNngMessage_Free(copy);
        KytNngMessage_Free(m);
    }
}

} // namespace

namespace {

// Sets or unsets an environment variable for a test's life, putting back what was there.
class EnvValue {
public:
    // The name is kept as a copy because the destructor needs it again. A null value means that
    // the variable must be absent during the test, which is not the same as empty.
    EnvValue(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            saved_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvValue()
    {
        if (had_)
            setenv(name_.c_str(), saved_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, saved_;
    bool had_ = false;
};

// Without $XDG_RUNTIME_DIR the folder is /run/user/<uid>/drex where the login manager made /run/user/<uid>, else
// one made afresh with mkdtemp (never the guessable /tmp/drex-<uid> another account can make first), recorded in
// $DREXKYT_RUNTIME_DIR for the processes started from here and used again while it stays private.
TEST(NngTransport, WithoutXdgRuntimeDirAFreshPrivateFolderIsRecorded)
{
    const EnvValue xdg("XDG_RUNTIME_DIR", nullptr);
    // The code under test writes this variable into the environment of the process. Holding it in
    // an EnvValue clears an older entry now and removes the new one at the end, so later tests do
    // not inherit the folder.
    const EnvValue recorded("DREXKYT_RUNTIME_DIR", nullptr);
    const std::string uid = std::to_string(geteuid());
    struct stat run {};
    // Mask 077 covers the rights of group and others. Where the machine has such a private folder
    // of the user, the first choice applies and the fallback cannot be reached, so that path is
    // checked and the rest is skipped.
    if (lstat(("/run/user/" + uid).c_str(), &run) == 0 && S_ISDIR(run.st_mode) && run.st_uid == geteuid() &&
        (run.st_mode & 077) == 0) {
        char path[KYT_NNG_URL_SIZE];
        ASSERT_GT(KytNngTransport_GetRuntimeFolder(path, sizeof(path)), 0);
        EXPECT_EQ(std::string(path), "/run/user/" + uid + "/drex");
        GTEST_SKIP() << "/run/user/" << uid << " is there: the fresh folder is not needed";
    }
    std::vector<std::string> made;
    // Asks for the folder and notes each distinct path in made for the clean-up at the end. It
    // uses EXPECT because the fatal ASSERT macros cannot stand in a function that returns a value.
    auto folder = [&] {
        char path[KYT_NNG_URL_SIZE];
        EXPECT_GT(KytNngTransport_GetRuntimeFolder(path, sizeof(path)), 0);
        const std::string got = path;
        if (std::find(made.begin(), made.end(), got) == made.end())
            made.push_back(got);
        return got;
    };
    const std::string first = folder();
    EXPECT_NE(first, "/tmp/drex-" + uid);
    // With position 0, rfind tests for a prefix. The name must go on after the uid and a dash,
    // which sets it apart from the guessable name.
    EXPECT_EQ(first.rfind("/tmp/drex-" + uid + "-", 0), 0u) << first;
    struct stat st {};
    ASSERT_EQ(lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_NE(std::getenv("DREXKYT_RUNTIME_DIR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("DREXKYT_RUNTIME_DIR")), first);
    EXPECT_EQ(folder(), first); // the recorded folder again
    char url[KYT_NNG_URL_SIZE];
    ASSERT_GT(KytNngTransport_FormatUrl(url, sizeof(url), KYT_NNG_TRANSPORT_IPC, "x"), 0);
    EXPECT_EQ(std::string(url), "ipc://" + first + "/x");

    // A recorded folder that is no longer private, or not ours, is replaced by a fresh one.
    ASSERT_EQ(chmod(first.c_str(), 0777), 0);
    std::string second;
    {
        LogCapture log;
        second = folder();
        // The warning must appear once for the recorded folder that was opened to others; the call
        // still succeeds with a new one.
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "is refused"), 1);
    }
    EXPECT_NE(second, first);
    EXPECT_EQ(std::string(std::getenv("DREXKYT_RUNTIME_DIR")), second);
    struct passwd* nobody = getpwnam("nobody");
    // Changing the owner needs root, so this half of the check runs only there. The mode stays at
    // 0700, which leaves the foreign owner as the reason for a third folder.
    if (geteuid() == 0 && nobody) {
        ASSERT_EQ(chown(second.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        const std::string third = folder();
        EXPECT_NE(third, second);
        ASSERT_EQ(lstat(third.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
    }

    // The folder this process made goes at the end when it is empty.
    const std::string last = made.back();
    // Since rmdir fails on a folder that has entries, the release must first take out this empty
    // subfolder for the folder itself to disappear.
    ASSERT_EQ(mkdir((last + "/exec").c_str(), 0700), 0);
    KytNngTransport_ReleaseRuntimeFolder();
    EXPECT_NE(lstat(last.c_str(), &st), 0);
    // Removes the folders that were given up along the way. The results are ignored because the
    // last one is already gone.
    for (const std::string& path : made)
        rmdir(path.c_str());
}

} // namespace
