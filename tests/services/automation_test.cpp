// The local automation interface driven with curl (an independent HTTP client) on a free loopback port: every route
// with the token, against a real client-control server whose proxy records what the routes asked for and sharees
// known to the sharee manager; the refusals (no token, a wrong one, a foreign Host or Origin, another local user);
// the token file; what is logged; the front's life (never started, a port taken).
#include "services/automation.h"

#include "services/client_control.h"
#include "services/sharee_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Handed to posix_spawnp so that a child runs with the test's own environment.
extern char** environ;

namespace {

using kyt_test::LogCapture;
using kyt_test::TempDir;

// ---- Running curl ----

struct Reply {
    int status = 0; // 0 when curl failed
    std::string body;
};

// Runs the program with the arguments and answers its exit code and standard output.
std::pair<int, std::string> Spawn(const std::vector<std::string>& args)
{
    int out[2];
    // With no pipe nothing is started; the exit code -1 stands here, as below, for a program that
    // did not run to a normal exit.
    if (pipe(out) != 0)
        return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added: standard output becomes the pipe's
    // write end, then the read end is closed. Standard error goes to /dev/null, so diagnostics
    // never mix with the text that is parsed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn, so nothing is copied. posix_spawnp
    // takes mutable pointers, hence the const_cast, and needs the closing null to find the end of
    // the list.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The p variant looks the program up in PATH. The result is an error number, not -1 with
    // errno, so anything but 0 means there is no child to wait for.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading: while it stays open, read never
    // reports the end of the output and the loop below would hang.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The output is drained before waitpid. The other way round, a child that fills the pipe would
    // block on its write while the parent waits for its exit.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // Tested only now so that both pipe ends are closed on this path too. After a failed spawn the
    // write end has no holder left, and the loop above ends at once.
    if (rc != 0)
        return {-1, ""};
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and counts as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// One request with curl; `prefix` runs it as another user.
Reply Curl(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
           const std::vector<std::string>& prefix = {})
{
    // The prefix comes first, so the list reads as a wrapper command followed by curl as its
    // argument.
    std::vector<std::string> args = prefix;
    // The -w format prints a newline and the status after the body: a body of [] with status 200
    // arrives as "[]\n200". Without a fail option curl exits with 0 on a 4xx or 5xx answer, so
    // refusals can be read like any other reply.
    args.insert(args.end(), {"curl", "-s", "--max-time", "60", "-w", "\n%{http_code}"});
    // HEAD needs curl's own option. Only renaming the method with -X would leave curl waiting for
    // a body that a HEAD answer never carries.
    if (method == "HEAD")
        args.push_back("--head");
    else
        args.insert(args.end(), {"-X", method});
    for (const auto& h : headers)
        args.insert(args.end(), {"-H", h});
    args.push_back(url);
    auto [rc, out] = Spawn(args);
    Reply r;
    // The last newline is the one added by -w, whatever the body holds: "a\nb\n404" gives status
    // 404 and body "a\nb".
    const size_t nl = out.rfind('\n');
    // Status 0 matches no expected status, so a curl that failed also fails the check in the test.
    if (rc != 0 || nl == std::string::npos)
        return r;
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
    if (method == "HEAD")
        r.body.clear(); // the head lines
    return r;
}

// A file that cannot be opened gives an empty string; callers have to check the size or content
// themselves.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- The application's side ----

struct Recorder {
    // Lets the proxy callbacks add calls while a test takes them from its own thread.
    std::mutex m;
    std::vector<std::string> calls; // "start <target>|<user>|<password>", "stop <id>", "terminate", "vaz"
    void Add(std::string call)
    {
        std::lock_guard g(m);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard g(m);
        // Hands the list over and leaves an empty one under the same lock, so a check sees just
        // the calls made since the previous Take.
        return std::exchange(calls, {});
    }
};
// Shared by all the tests because the callbacks are plain functions. SetUp empties it, so that
// calls left by one test are not charged to the next.
Recorder g_recorder;

const KytGuid kStartedId{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
// The text of kStartedId: the first three fields are printed as numbers, then the eight bytes in
// order, split after the second. Change both together.
constexpr const char* kStartedText = "00112233-4455-6677-8899-aabbccddeeff";

// Writes the value low byte first whatever the host's byte order, and needs no alignment of p: 3
// becomes 03 00 00 00. The cast to unsigned gives negative values defined bytes, so -1 becomes ff
// ff ff ff.
void PutI32(uint8_t* p, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

int32_t OnVaz(KytClientControlProxy*, void* argument)
{
    g_recorder.Add("vaz");
    auto* reply = static_cast<uint8_t*>(argument);
    PutI32(reply, 1);
    // State 3 is what the vaz route is expected to report as "Connected"; the two texts below must
    // also match that expected JSON.
    PutI32(reply + KYT_CC_VAZ_INFO_STATE, 3);
    KytClientControl_WriteText(reply, KYT_CC_VAZ_INFO_ID, 64, "peer-1");
    KytClientControl_WriteText(reply, KYT_CC_VAZ_INFO_URL, 128, "wss://broker.example");
    return 1;
}

int32_t OnTerminate(KytClientControlProxy*, void*)
{
    g_recorder.Add("terminate");
    return 1;
}

int32_t OnStart(KytClientControlProxy*, void* argument)
{
    auto* a = static_cast<KytClientControlSessionStart*>(argument);
    const std::string target = KytClientControl_ReadText(a->request, KYT_CC_START_TARGET, 256);
    // Recorded before the refusal below, so a test can tell a start the application turned down
    // from one that never arrived.
    g_recorder.Add("start " + target + "|" + KytClientControl_ReadText(a->request, KYT_CC_START_USERNAME, 64) + "|" +
                   KytClientControl_ReadText(a->request, KYT_CC_START_PASSWORD, 64));
    // This target name makes the start fail, which the route is expected to turn into a 500.
    if (target == "refused")
        return -1;
    // The reply holds the result first and the new session's id at its own offset; the id comes
    // back to the HTTP client as quoted JSON text.
    PutI32(a->reply, 1);
    KytClientControl_WriteGuid(a->reply + KYT_CC_START_REPLY_ID, &kStartedId);
    return 1;
}

int32_t OnStop(KytClientControlProxy*, void* argument)
{
    // The id arrives in binary and is recorded as text. A path id that is no GUID shows up here as
    // all zeros, which the route table relies on.
    KytGuid id{};
    KytClientControl_ReadGuid(static_cast<const uint8_t*>(argument) + KYT_CC_STOP_ID, &id);
    char text[KYT_GUID_STRING_LENGTH + 1] = {};
    KytGuid_BinToStr(&id, text, 0);
    g_recorder.Add(std::string("stop ") + text);
    return 1;
}

// A viewer session as the sharee manager sees it.
struct FakeSharee {
    // Starts as zeros and is written only through SetId; tests read it back to build the expected
    // JSON and the paths.
    KytGuid id{};
    std::string url, state;
    int64_t start;
};
// The manager is given FakeSharee objects cast to KytSharee, and these four functions cast them
// back. While kOps is installed, every sharee added must therefore really be a FakeSharee.
void SetId(KytSharee* s, const KytGuid* id)
{
    reinterpret_cast<FakeSharee*>(s)->id = *id;
}
// The pointer belongs to the string in the sharee, so it holds only while the sharee lives and its
// url is unchanged. The same goes for State.
const char* Url(KytSharee* s)
{
    return reinterpret_cast<FakeSharee*>(s)->url.c_str();
}
const char* State(KytSharee* s)
{
    return reinterpret_cast<FakeSharee*>(s)->state.c_str();
}
int64_t Start(KytSharee* s)
{
    return reinterpret_cast<FakeSharee*>(s)->start;
}
// Filled by position, so the order must follow the members of KytShareeManagerOps.
const KytShareeManagerOps kOps = {&SetId, &Url, &State, &Start};

std::string IdText(const KytGuid& id)
{
    char text[KYT_GUID_STRING_LENGTH + 1] = {};
    KytGuid_BinToStr(&id, text, 0);
    return text;
}

// Brings up a real client-control server and an automation front for each test, and keeps the port
// and token the requests need. Tests that need another life cycle for the front do not use it.
class Automation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        g_recorder.Take();
        KytShareeManager_SetOps(&kOps);
        // Filled by position. The four handlers have one signature, so a swapped pair would still
        // compile and only show as wrong recorded calls.
        proxy_ = KytClientControlProxy{nullptr, &OnVaz, &OnTerminate, &OnStart, &OnStop, nullptr, nullptr, nullptr};
        server_ = KytClientControlServer_New(&proxy_);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(KytIpcChannel_Start(server_), 1);
        KytAutomationOptions options;
        // Port 0 lets the system choose a free port, so parallel runs do not collide; the real
        // number comes from WaitListening below, where 0 means the front is not listening.
        options.port = 0;
        options.tokenFile = folder_.Path("automation.token");
        automation_ = KytAutomation_NewWithOptions(&options);
        ASSERT_NE(automation_, nullptr);
        ASSERT_EQ(KytAutomation_Start(automation_), 1);
        port_ = KytAutomation_WaitListening(automation_, 30000);
        ASSERT_NE(port_, 0);
        // Read only once the front listens, as the file is made by the run and not by this
        // fixture.
        token_ = ReadFile(options.tokenFile);
        // 64 hex digits and a newline. The newline has to go, or it would end up inside the
        // Authorization header.
        ASSERT_EQ(token_.size(), 65u);
        token_.pop_back(); // the line's end
    }
    void TearDown() override
    {
        // The front goes first, so that no request can still reach the server or the sharees while
        // they are taken down. TearDown also runs after a failed SetUp, when these pointers may
        // still be null.
        KytAutomation_Free(automation_);
        KytIpcChannel_Free(server_);
        // The manager holds pointers into sharees_, so they must be removed before the fixture is
        // destroyed, and before the ops are reset.
        for (auto& s : sharees_)
            KytShareeManager_Remove(&s.id);
        KytShareeManager_SetOps(nullptr);
    }

    // The target is appended as it stands, without escaping, so a test decides exactly which bytes
    // are sent.
    std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
    std::string Bearer() const { return "Authorization: Bearer " + token_; }
    // Adds the valid token to whatever headers the test passes. Tests of a missing or wrong token
    // must use Curl directly.
    Reply Call(const std::string& method, const std::string& target, std::vector<std::string> headers = {})
    {
        headers.push_back(Bearer());
        return Curl(method, Url(target), headers);
    }
    FakeSharee& AddSharee(std::string url, std::string state, int64_t start)
    {
        sharees_.push_back(FakeSharee{{}, std::move(url), std::move(state), start});
        // The manager gets the address of the element inside the deque, not of a temporary. Adding
        // at the end of a deque does not move its elements, so this pointer and the returned
        // reference survive later calls.
        EXPECT_EQ(KytShareeManager_Add(reinterpret_cast<KytSharee*>(&sharees_.back())), 1);
        return sharees_.back();
    }

    TempDir folder_{"kyt_automation"};
    KytClientControlProxy proxy_{};
    KytIpcChannel* server_ = nullptr;
    KytAutomation* automation_ = nullptr;
    uint16_t port_ = 0;
    std::string token_;
    std::deque<FakeSharee> sharees_; // stable addresses
};

TEST_F(Automation, EveryRouteWithTheToken)
{
    const std::string version = KytVersion_GetString();
    struct Case {
        const char* method;
        std::string target;
        int status;
        // Compared exactly. For HEAD it is empty in any case, since Curl drops the head lines.
        std::string body;
        std::vector<std::string> calls; // what the application was asked
    } cases[] = {
        {"GET", "/drex/kyt/health", 200, "Drex Kyt is running!", {}},
        {"GET", "/drex/kyt/health?probe=1", 200, "Drex Kyt is running!", {}},
        {"GET", "/drex/kyt/version", 200, version, {}},
        {"GET", "/drex/kyt/vaz", 200, R"({"vazId":"peer-1","vazUrl":"wss://broker.example","vazState":"Connected"})",
         {"vaz"}},
        {"GET", "/drex/kyt/server", 501, "", {}},
        {"GET", "/drex/kyt/config", 501, "", {}},
        {"GET", "/drex/kyt/client/anything", 501, "", {}},
        {"GET", "/drex/kyt/invitations", 501, "", {}},
        {"GET", "/drex/kyt/sessions", 200, "[]", {}},
        {"GET", "/drex/kyt/sessions/not-a-uuid", 404, "", {}},
        // A percent sign is no id character: the path matches no route.
        {"GET", "/drex/kyt/sessions/a%2Db", 404, "Not Found!", {}},
        {"POST", "/drex/kyt/sessions?target=host&username=a+b", 200, std::string("\"") + kStartedText + "\"",
         {"start host|a b|"}},
        {"POST", "/drex/kyt/sessions?target=h%3A5&password=p%26w&target=last", 200,
         std::string("\"") + kStartedText + "\"", {"start last||p&w"}},
        {"POST", "/drex/kyt/sessions?target=refused", 500, "", {"start refused||"}},
        {"POST", "/drex/kyt/sessions/" + std::string(kStartedText), 501, "", {}},
        {"POST", "/drex/kyt/client", 501, "", {}},
        {"POST", "/drex/kyt/clientele", 501, "", {}},
        {"POST", "/drex/kyt/client/terminate", 200, "", {"terminate"}},
        {"POST", "/drex/kyt/invitations/abc", 501, "", {}},
        {"DELETE", "/drex/kyt/sessions", 501, "", {}},
        {"DELETE", "/drex/kyt/sessions/" + std::string(kStartedText), 200, "", {std::string("stop ") + kStartedText}},
        {"DELETE", "/drex/kyt/sessions/not-a-uuid", 200, "", {"stop 00000000-0000-0000-0000-000000000000"}},
        {"DELETE", "/drex/kyt/invitations", 501, "", {}},
        {"HEAD", "/drex/kyt/health", 404, "", {}},
        {"PUT", "/drex/kyt/sessions", 404, "Not Found!", {}},
        {"GET", "/nowhere", 404, "Not Found!", {}},
        {"GET", "", 404, "Not Found!", {}},
    };
    // Besides status and body, each case checks what was asked of the application, so a 501 that
    // still started something would fail. For target=h%3A5&password=p%26w&target=last the recorded
    // call is "start last||p&w": the later target wins, the absent user is empty, and %26 becomes
    // & only after the pairs are split.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Reply r = Call(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(g_recorder.Take(), c.calls);
    }
}

TEST_F(Automation, SessionRoutesListAndFindTheSharees)
{
    FakeSharee& a = AddSharee("tcp://10.0.0.1:4489", "Active", 1700000000);
    // The byte ff can never occur in UTF-8, and JSON text must be valid UTF-8: the expected
    // connectUrl is empty while the session stays listed. The space after \xff also ends the hex
    // escape in the literal.
    FakeSharee& b = AddSharee("bad \xff utf-8", "Connecting", 0);
    const std::string aJson = R"({"sessionId":")" + IdText(a.id) +
                              R"(","connectUrl":"tcp://10.0.0.1:4489","protocolState":"Active","startTime":1700000000})";
    const std::string bJson =
        R"({"sessionId":")" + IdText(b.id) + R"(","connectUrl":"","protocolState":"Connecting","startTime":0})";
    const Reply list = Call("GET", "/drex/kyt/sessions");
    EXPECT_EQ(list.status, 200);
    // No order is promised.
    EXPECT_TRUE(list.body == "[" + aJson + "," + bJson + "]" || list.body == "[" + bJson + "," + aJson + "]")
        << list.body;
    // Found by id in either case of the hex digits.
    std::string upper = IdText(a.id);
    // The cast avoids undefined behaviour for negative char values. Digits and hyphens stay as
    // they are, so only a to f change.
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& id : {IdText(a.id), upper}) {
        const Reply one = Call("GET", "/drex/kyt/sessions/" + id);
        EXPECT_EQ(one.status, 200);
        EXPECT_EQ(one.body, aJson);
    }
    // A well-formed id that no sharee has, unlike the malformed one in the route table; both give
    // 404.
    EXPECT_EQ(Call("GET", "/drex/kyt/sessions/00000000-0000-0000-0000-000000000000").status, 404);
}

// Without these checks any local account, and any web page the user opens (a cross-site request, or a name
// rebound to 127.0.0.1), could start sessions with a target and password of its choosing.
TEST_F(Automation, RequestsWithoutProofAreRefused)
{
    const std::string port = std::to_string(port_);
    // A start request is used because a wrongly accepted one would leave a trace in the recorder
    // as well as a wrong status.
    const std::string start = "/drex/kyt/sessions?target=evil&password=x";
    struct Case {
        const char* name;
        std::string method, target;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"no token", "POST", start, {}, 401},
        {"no token, health", "GET", "/drex/kyt/health", {}, 401},
        {"wrong token", "POST", start, {"Authorization: Bearer " + std::string(64, '0')}, 401},
        {"token as Basic", "POST", start, {"Authorization: Basic " + token_}, 401},
        {"token cut", "POST", start, {"Authorization: Bearer " + token_.substr(1)}, 401},
        {"foreign Host", "POST", start, {Bearer(), "Host: evil.example:" + port}, 403},
        {"Host without port", "POST", start, {Bearer(), "Host: 127.0.0.1"}, 403},
        {"Host of another port", "POST", start, {Bearer(), "Host: 127.0.0.1:1"}, 403},
        {"foreign Origin", "POST", start, {Bearer(), "Origin: http://evil.example"}, 403},
        {"null Origin", "POST", start, {Bearer(), "Origin: null"}, 403},
        {"https Origin", "POST", start, {Bearer(), "Origin: https://127.0.0.1:" + port}, 403},
        {"terminate without token", "POST", "/drex/kyt/client/terminate", {}, 401},
    };
    // The 403 cases carry the valid token, which shows that Host and Origin are checked on their
    // own. A Host header given with -H replaces the one curl would send; the other cases keep
    // curl's correct default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = Curl(c.method, Url(c.target), c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_TRUE(g_recorder.Take().empty()); // nothing reached the application
    // The loopback names of this server, and its own origin, are accepted.
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{"Host: localhost:" + port}, {"Origin: http://127.0.0.1:" + port},
          {"Host: LOCALHOST:" + port, "Origin: http://localhost:" + port}}) {
        // Call adds the token to these headers. The last set also shows that the host name is
        // compared without regard to case.
        EXPECT_EQ(Call("POST", "/drex/kyt/sessions?target=ok", headers).status, 200);
    }
    // One start for each header set; the Take above had emptied the list.
    EXPECT_EQ(g_recorder.Take().size(), 3u);
}

TEST_F(Automation, NoPasswordInAnyLog)
{
    // Must exist before the requests, since it can only hold what is logged during its life.
    LogCapture log;
    const std::string password = "hunter2-secret";
    EXPECT_EQ(Call("POST", "/drex/kyt/sessions?target=h&username=u&password=" + password).status, 200);
    // A refused request takes another path through the server, and its query must stay out of the
    // log there too.
    EXPECT_EQ(Curl("POST", Url("/drex/kyt/sessions?password=" + password), {}).status, 401);
    // Guards against an empty proof: if no request line were logged at all, the searches for
    // secrets would pass without meaning anything.
    bool requestLogged = false;
    for (const auto& r : log.Records()) {
        EXPECT_EQ(r.text.find(password), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(token_), std::string::npos) << r.text;
        requestLogged = requestLogged || r.text.find("POST /drex/kyt/sessions") != std::string::npos;
    }
    EXPECT_TRUE(requestLogged);
}

TEST_F(Automation, TokenFileIsTheUsersAlone)
{
    const std::string file = folder_.Path("automation.token");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits besides the permissions, so the mode must
    // be exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    for (char ch : token_)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)));
    // The file goes with the server; a new run has a new token.
    ASSERT_EQ(KytAutomation_Stop(automation_), 1);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(Automation, AnotherLocalUserCannotReadTheToken)
{
    // Adding an account and switching to it both need root; elsewhere the test is reported as
    // skipped, not passed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to add a test account";
    // The process id keeps concurrent runs apart, and the remainder keeps the name to at most 12
    // characters: 1234567 gives kytauto34567.
    const std::string user = "kytauto" + std::to_string(getpid() % 100000);
    ASSERT_EQ(Spawn({"useradd", "--no-create-home", "--shell", "/bin/false", user}).first, 0);
    struct Cleanup {
        std::string user;
        // A destructor, because a failed ASSERT returns from the test early and the account must
        // still be removed.
        ~Cleanup() { Spawn({"userdel", user}); }
    } cleanup{user};
    // Only the file's own mode stands between the account and the token: the folder is open to everyone.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
    // The command to run follows the "--", which ends setpriv's own options. The same prefix
    // serves cat and curl.
    const std::vector<std::string> asUser = {"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--"};
    std::vector<std::string> cat = asUser;
    cat.insert(cat.end(), {"cat", folder_.Path("automation.token")});
    const auto [rc, out] = Spawn(cat);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(out.find(token_), std::string::npos);
    // And without it the account's requests are refused.
    EXPECT_EQ(Curl("POST", Url("/drex/kyt/sessions?target=x"), {}, asUser).status, 401);
    EXPECT_TRUE(g_recorder.Take().empty());
}

TEST_F(Automation, ClientControlUnavailableAnswers500)
{
    KytIpcChannel_Free(server_);
    // TearDown frees server_ again, so the pointer must be cleared here.
    server_ = nullptr;
    // The four routes that pass a request on to client control. Their 500 is told apart from the
    // 501 of routes that are not served.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/drex/kyt/vaz"},
             {"POST", "/drex/kyt/sessions?target=h"},
             {"DELETE", "/drex/kyt/sessions/x"},
             {"POST", "/drex/kyt/client/terminate"}}) {
        SCOPED_TRACE(target);
        const Reply r = Call(method, target);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
    }
    // The service goes on.
    EXPECT_EQ(Call("GET", "/drex/kyt/health").status, 200);
}

TEST(AutomationFront, Lifecycle)
{
    TempDir folder("kyt_automation");
    KytAutomationOptions options;
    options.port = 0;
    options.tokenFile = folder.Path("automation.token");
    // Never started: Stop answers at once.
    KytAutomation* idle = KytAutomation_NewWithOptions(&options);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(KytAutomation_Stop(idle), 1);
    KytAutomation_Free(idle);
    EXPECT_EQ(KytAutomation_Start(nullptr), -1);
    EXPECT_EQ(KytAutomation_Stop(nullptr), -1);
    KytAutomation_Free(nullptr);

    // A port taken: the run fails, the application goes on; Stop tells it.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    // Binding with port 0 and asking for the name afterwards yields a port that is certainly in
    // use, held by this socket until the close below.
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    options.port = ntohs(address.sin_port);
    LogCapture log;
    KytAutomation* busy = KytAutomation_NewWithOptions(&options);
    ASSERT_NE(busy, nullptr);
    // Start succeeds although the port is taken, because the failure comes later, in the run. It
    // shows as 0 from WaitListening and -1 from Stop.
    ASSERT_EQ(KytAutomation_Start(busy), 1);
    EXPECT_EQ(KytAutomation_Start(busy), -1); // one thread per front
    EXPECT_EQ(KytAutomation_WaitListening(busy, 30000), 0);
    EXPECT_EQ(KytAutomation_Stop(busy), -1);
    EXPECT_GE(log.Count(3 /* WARN */, "automation failed to run"), 1);
    EXPECT_NE(access(options.tokenFile.c_str(), F_OK), 0); // no token left behind
    KytAutomation_Free(busy);
    close(taken);

    // A start after a stop ends again at once: one front serves one run.
    options.port = 0;
    KytAutomation* once = KytAutomation_NewWithOptions(&options);
    ASSERT_EQ(KytAutomation_Start(once), 1);
    ASSERT_NE(KytAutomation_WaitListening(once, 30000), 0);
    EXPECT_EQ(KytAutomation_Stop(once), 1);
    // Stop may be repeated; the second call gives the same result as the first.
    EXPECT_EQ(KytAutomation_Stop(once), 1);
    KytAutomation_Free(once);
}

TEST(AutomationQuery, FormDecoding)
{
    using automation::decode_form;
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string query;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"p=%26%3D%2b%41", {{"p", "&=+A"}}},
        {"k", {{"k", ""}}},
        {"k=", {{"k", ""}}},
        {"=v", {{"", "v"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"bad=%zz%4", {{"bad", "%zz%4"}}}, // not an escape: kept as it is
        {"nul=%00x", {{"nul", std::string("\0x", 2)}}},
    };
    // Pairs are split before escapes are decoded, so in p=%26%3D%2b%41 the decoded & and =
    // separate nothing, and %2b stays a plus instead of becoming a space. Empty pieces between
    // ampersands are dropped, but an empty name or value is kept. The expected value with a zero
    // byte needs an explicit length, as the literal would otherwise end there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(decode_form(c.query), c.pairs);
    }
    // The last of repeated names wins, and a missing name gives an empty string, the same as a
    // name without a value.
    EXPECT_EQ(automation::form_value(decode_form("t=1&t=2"), "t"), "2");
    EXPECT_EQ(automation::form_value(decode_form("t=1"), "u"), "");
    // An empty target counts as the root path, and only the first question mark splits, so later
    // ones stay in the query.
    EXPECT_EQ(automation::split_target(""), (std::pair<std::string, std::string>{"/", ""}));
    EXPECT_EQ(automation::split_target("/a?b?c"), (std::pair<std::string, std::string>{"/a", "b?c"}));
    std::string id;
    // The id is what follows the prefix. Hyphen, bar and underscore are accepted, while an empty
    // id, a further slash or a percent sign means no match, which is why the route table expects
    // "Not Found!" for a%2Db.
    EXPECT_TRUE(automation::match_id_path("/s/a-b|c_9", "/s/", &id));
    EXPECT_EQ(id, "a-b|c_9");
    EXPECT_FALSE(automation::match_id_path("/s/", "/s/", nullptr));
    EXPECT_FALSE(automation::match_id_path("/s/a/b", "/s/", nullptr));
    EXPECT_FALSE(automation::match_id_path("/s/a%2D", "/s/", nullptr));
}

} // namespace
