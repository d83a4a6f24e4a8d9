// The exec channel companion at both ends of two exec channels joined back to back, with the in-process exec
// service on the sharing end running real processes: a viewer runs commands and scripts and reads their output
// and exit status.
#include "channel/exec/exec_channel_ex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "channel/access.h"
#include "channel/companions.h"
#include "channel/exec/exec_client.h"
#include "channel/exec/exec_manager.h"
#include "core/status.h"
#include "exec_pair.h"

namespace {

constexpr auto WAIT = std::chrono::seconds(60);

// What the viewer's window sees, per session id.
struct Seen {
    std::string command;
    std::string output;
    bool last = false;
    bool exited = false;
    uint32_t exitStatus = 0;
    bool aborted = false;
    uint32_t abortStatus = 0;
    int results = 0;
};

struct Window {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint16_t, Seen> sessions;

    template <typename F> bool WaitFor(F condition)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, WAIT, condition);
    }
};

void OnCreated(void* user, KytExecChannelEx*, KytExecSession* session, const char* command)
{
    auto* w = static_cast<Window*>(user);
    std::lock_guard<std::mutex> guard(w->lock);
    w->sessions[KytExecSession_GetId(session)].command = command;
    w->changed.notify_all();
}

void OnOutput(void* user, KytExecChannelEx*, KytExecSession* session, const uint8_t* data, uint32_t size, uint8_t last)
{
    auto* w = static_cast<Window*>(user);
    std::lock_guard<std::mutex> guard(w->lock);
    Seen& s = w->sessions[KytExecSession_GetId(session)];
    s.output.append(reinterpret_cast<const char*>(data), size);
    s.last = s.last || last;
    w->changed.notify_all();
}

void OnExit(void* user, KytExecChannelEx*, KytExecSession* session, uint32_t status)
{
    auto* w = static_cast<Window*>(user);
    std::lock_guard<std::mutex> guard(w->lock);
    Seen& s = w->sessions[KytExecSession_GetId(session)];
    s.exited = true;
    s.exitStatus = status;
    w->changed.notify_all();
}

void OnAborted(void* user, KytExecChannelEx*, KytExecSession* session, uint32_t status)
{
    auto* w = static_cast<Window*>(user);
    std::lock_guard<std::mutex> guard(w->lock);
    Seen& s = w->sessions[KytExecSession_GetId(session)];
    s.aborted = true;
    s.abortStatus = status;
    w->changed.notify_all();
}

void OnResult(void* user, KytExecChannelEx*, KytExecSession* session, uint32_t)
{
    auto* w = static_cast<Window*>(user);
    std::lock_guard<std::mutex> guard(w->lock);
    ++w->sessions[KytExecSession_GetId(session)].results;
    w->changed.notify_all();
}

class CompanionPair {
public:
    kyt_test::ExecPair ends;
    Window window;
    kyt_test::ExecPair::End& viewerEnd = ends.viewerEnd;
    KytExecChannelEx* viewer = ends.viewer;
    KytExecChannelEx* sharer = ends.sharer;

    CompanionPair()
    {
        EXPECT_TRUE(KytExecChannelEx_RegisterCallback(viewer, "OnSessionCreated", (void*)OnCreated, &window));
        EXPECT_TRUE(KytExecChannelEx_RegisterCallback(viewer, "OnSessionOutput", (void*)OnOutput, &window));
        EXPECT_TRUE(KytExecChannelEx_RegisterCallback(viewer, "OnSessionExit", (void*)OnExit, &window));
        EXPECT_TRUE(KytExecChannelEx_RegisterCallback(viewer, "OnSessionAborted", (void*)OnAborted, &window));
        EXPECT_TRUE(KytExecChannelEx_RegisterCallback(viewer, "OnSessionResult", (void*)OnResult, &window));
        EXPECT_FALSE(KytExecChannelEx_RegisterCallback(viewer, "OnSomethingElse", (void*)OnResult, &window));
    }

    bool WaitNegotiated() { return ends.WaitNegotiated(); }

    // Runs one command and waits for its last chunk; what the window saw.
    Seen Run(uint32_t style, const char* command, uint32_t execFlags = 0, const char* user = "",
             const char* password = "")
    {
        KytExecParams params{};
        params.style = style;
        params.execFlags = execFlags;
        params.command = command;
        strncpy(params.user, user, sizeof(params.user) - 1);
        strncpy(params.password, password, sizeof(params.password) - 1);
        size_t before;
        {
            std::lock_guard<std::mutex> guard(window.lock);
            before = window.sessions.size();
        }
        EXPECT_EQ(KytExecChannelEx_Execute(viewer, &params, nullptr), 1);
        uint16_t id = 0;
        EXPECT_TRUE(window.WaitFor([&] {
            if (window.sessions.size() <= before)
                return false;
            for (auto& [key, seen] : window.sessions)
                if (seen.command == command && (seen.last || seen.aborted)) {
                    id = key;
                    return true;
                }
            return false;
        })) << command;
        std::lock_guard<std::mutex> guard(window.lock);
        Seen seen = window.sessions[id];
        window.sessions.erase(id);
        return seen;
    }
};

TEST(ExecCompanionTest, ViewerRunsCommandsAndReadsOutputAndExitStatus)
{
    CompanionPair pair;
    ASSERT_TRUE(pair.WaitNegotiated());
    // Styles offered without the system query helper: Run, Cmd, Shell, Process, Batch, and PowerShell only where
    // pwsh is installed; capabilities 1 without a system exec service.
    const uint32_t powerShell = KytExecManager_FindProgram("pwsh").empty() ? 0u : KYT_EXEC_STYLE_POWERSHELL;
    EXPECT_EQ(KytExecChannelEx_GetServerCapset(pair.viewer) & 0x7F, 0x1Fu | powerShell);
    struct Case {
        uint32_t style;
        const char* command;
        const char* output;
        uint32_t exitStatus;
    };
    const Case cases[] = {
        {KYT_EXEC_STYLE_CMD, "echo hello from the sharer", "hello from the sharer\n", 0},
        {KYT_EXEC_STYLE_CMD, "echo partial; exit 3", "partial\n", 3},
        {KYT_EXEC_STYLE_CMD, "echo to stderr >&2; kill -TERM $$", "to stderr\n", 128 + SIGTERM},
        {KYT_EXEC_STYLE_BATCH, "echo one\necho two\nexit 5\n", "one\ntwo\n", 5},
        // A shell script is its text, run by sh from a file: quotes, expansions and a missing last line end.
        {KYT_EXEC_STYLE_SHELL, "x='a b'; echo \"$x\" \"$(echo c)\"\nexit 4", "a b c\n", 4},
        {KYT_EXEC_STYLE_PROCESS, "/bin/echo", "\n", 0},
    };
    for (const Case& c : cases) {
        const Seen seen = pair.Run(c.style, c.command);
        EXPECT_TRUE(seen.last) << c.command;
        EXPECT_FALSE(seen.aborted) << c.command;
        EXPECT_EQ(seen.output, c.output) << c.command;
        EXPECT_TRUE(seen.exited) << c.command;
        EXPECT_EQ(seen.exitStatus, c.exitStatus) << c.command;
        EXPECT_EQ(seen.results, 1) << c.command; // the answer to the request; the exit status comes apart
    }
    // Finished tasks leave the companion's table and the service's.
    EXPECT_EQ(KytExecChannelEx_GetTaskCount(pair.sharer), 0u);
    EXPECT_EQ(KytExecManager_GetTaskCount(ExecClient_GetManager(KytExecChannelEx_GetInprocService(pair.sharer))), 0u);
}

TEST(ExecCompanionTest, LongScriptAndLargeOutputCrossTheChannel)
{
    CompanionPair pair;
    ASSERT_TRUE(pair.WaitNegotiated());
    // A script of 1300 bytes goes to its file in pieces of 512 bytes.
    std::string script = "echo start\n";
    while (script.size() < 1280)
        script += ": padding\n";
    script.resize(1290, ' ');
    script += "\necho end\n";
    ASSERT_EQ(script.size(), 1300u);
    const Seen seen = pair.Run(KYT_EXEC_STYLE_BATCH, script.c_str());
    EXPECT_EQ(seen.output, "start\nend\n");
    EXPECT_EQ(seen.exitStatus, 0u);

    const Seen big = pair.Run(KYT_EXEC_STYLE_CMD, "head -c 300000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(big.output, std::string(300000, 'x'));
}

TEST(ExecCompanionTest, RefusedAndFailingRequests)
{
    CompanionPair pair;
    ASSERT_TRUE(pair.WaitNegotiated());
    // A program that cannot be started: the request is refused and the viewer's session is aborted.
    const Seen missing = pair.Run(KYT_EXEC_STYLE_PROCESS, "/nonexistent/program");
    EXPECT_TRUE(missing.aborted);
    EXPECT_FALSE(missing.exited);
    EXPECT_EQ(KytExecChannelEx_GetTaskCount(pair.sharer), 0u);
    if (KytExecManager_FindProgram("pwsh").empty()) {
        const Seen pwsh = pair.Run(KYT_EXEC_STYLE_POWERSHELL, "Write-Output hi");
        EXPECT_TRUE(pwsh.aborted);
    }
    // The viewing end has no tasks: its hooks refuse.
    EXPECT_EQ(KytExecChannelEx_OnCmd(pair.viewerEnd.channel, nullptr, nullptr), -1);
    EXPECT_EQ(KytExecChannelEx_GetServerCapset(nullptr), 0u);
    EXPECT_FALSE(KytExecChannelEx_IsNegotiated(nullptr));
}

TEST(ExecCompanionTest, RegisteredWithTheChannelLayer)
{
    ASSERT_TRUE(KytExecChannelEx_RegisterCompanion());
    const KytChannelCompanionOps ops = KytChannelCompanions_Get("KytExec");
    ASSERT_NE(ops.create, nullptr);
    ASSERT_NE(ops.free, nullptr);
    EXPECT_EQ(ops.create(nullptr, true, nullptr), nullptr); // no channel, no companion
    EXPECT_TRUE(KytChannelCompanions_Set("KytExec", nullptr));
}

bool Shell(const std::string& command)
{
    const std::string line = "{ " + command + "; } >/dev/null 2>&1";
    // The account tools lock /etc/passwd and /etc/group, which other test processes running at the same time may
    // hold for a moment: those commands are tried again.
    const bool accountTool = command.rfind("useradd", 0) == 0 || command.rfind("userdel", 0) == 0 ||
                             command.rfind("groupadd", 0) == 0 || command.rfind("groupdel", 0) == 0 ||
                             command.find("chpasswd") != std::string::npos;
    for (int attempt = 0; attempt < (accountTool ? 25 : 1); ++attempt) {
        const int status = system(line.c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return false;
        usleep(200 * 1000);
    }
    return false;
}

// The viewer's account travels encrypted under the keys that the sharing end's exec service negotiated; the
// service opens it and runs the task as that user.
TEST(ExecCompanionTest, TaskRunsUnderTheViewersAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create an account and start processes for it";
    if (!Shell("command -v useradd && command -v chpasswd"))
        GTEST_SKIP() << "useradd is not installed";
    const std::string name = "kytexc" + std::to_string(getpid() % 100000);
    // drex-users is shared with the other account tests, which may run at the same time: once made it stays.
    if (!Shell("getent group drex-users"))
        Shell("groupadd drex-users");
    const bool made = Shell("useradd -M -N -g users -G drex-users -s /usr/sbin/nologin " + name);
    const bool ok = made && Shell("echo '" + name + ":Viewer-Pass-7' | chpasswd");
    if (ok) {
        CompanionPair pair;
        ASSERT_TRUE(pair.WaitNegotiated());
        const Seen seen = pair.Run(KYT_EXEC_STYLE_CMD, "id -un", 0x01, name.c_str(), "Viewer-Pass-7");
        EXPECT_EQ(seen.output, name + "\n");
        EXPECT_TRUE(seen.exited);
        const Seen refused = pair.Run(KYT_EXEC_STYLE_CMD, "id -un", 0x01, name.c_str(), "wrong");
        EXPECT_TRUE(refused.aborted);
        EXPECT_EQ(refused.output, "");
    }
    if (made)
        Shell("userdel -f " + name);
    EXPECT_TRUE(ok) << "the test account could not be made";
}

} // namespace
