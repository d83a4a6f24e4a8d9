// Crash reporting end to end: child processes that start crash reporting and crash under the real handler
// program, uploads to a loopback HTTP server, and the "generate-dump" sub-command against sleeping children.
#include "crashreport/crash_database.h"
#include "crashreport/crash_reporter.h"
#include "utils/env.h"
#include "utils/log.h"
#include "utils/version.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The process environment, which POSIX leaves to the program to declare. Start copies from it to
// build a child's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ASan would take the faults before the crash handler could.
constexpr const char* kChildAsanOptions = "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:"
                                          "handle_sigfpe=0";

// A loopback HTTP/1.1 server that records each request whole and answers 200 with a report id.
class UploadServer {
public:
    // Binding with port 0 lets the system choose a free port, and getsockname then reads it back
    // for Url. When a step fails no thread is started and the port stays 0, so uploads simply
    // never arrive and the waiting tests fail.
    UploadServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~UploadServer()
    {
        // The order matters: the thread uses the socket until it sees the flag, so it must be
        // joined before the descriptor is closed.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/9/minidump/?sentry_key=k"; }
    // Hands out a copy made under the lock, because the server thread may append while the test is
    // still reading.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Handles one connection at a time, from accept to close. A request is stored whether or not
    // it arrived complete, so a broken upload still counts as one.
    void Serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit is what lets the loop notice the stop flag; a plain accept would
            // hold up the destructor until a client came.
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            size_t expected = std::string::npos;
            bool continued = false;
            char buffer[65536];
            while (!stop_) {
                pollfd c{client, POLLIN, 0};
                if (poll(&c, 1, 20) <= 0)
                    continue;
                const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
                // Data arrives in arbitrary pieces, so nothing is judged until the blank line that
                // ends the headers is there.
                const size_t end = request.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                if (expected == std::string::npos) {
                    std::smatch m;
                    const std::string head = request.substr(0, end);
                    // Set once, from the headers: with the blank line at offset 200 and a
                    // Content-Length of 50, the request is whole at 200 + 4 + 50 = 254 bytes.
                    // Without a Content-Length it is whole at the blank line.
                    expected = end + 4;
                    if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
                        expected += std::stoul(m[1]);
                    // A client that sent "Expect: 100-continue" may hold its body back until this
                    // interim answer, and would otherwise wait while the server waits too.
                    if (!continued && head.find("100-continue") != std::string::npos) {
                        continued = true;
                        send(client, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
                    }
                }
                if (request.size() >= expected)
                    break;
            }
            // The 11 in the header is the length of "report-id-1", which the upload test later
            // finds as the report's remote id.
            const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nreport-id-1";
            send(client, answer, std::strlen(answer), MSG_NOSIGNAL);
            close(client);
            // Stored after the answer has gone out, so a client can be finished before its request
            // is visible here. Tests therefore wait for the count they expect.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Written by the destroying thread and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Declared ahead because the destructor of Child calls it before its definition.
int Wait(struct Child& child);

// A child process, killed and waited for when the test leaves it behind.
struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
    int in = -1;  // its standard input

    // Has to be spelled out, since declaring a move constructor removes the implicit default one.
    // Copying is gone for the same reason, so one object owns the process and its pipes.
    Child() = default;
    Child(Child&& other) noexcept : pid(other.pid), out(other.out), in(other.in)
    {
        // The source is left empty, so its destructor neither kills the process nor closes the
        // pipes.
        other.pid = other.out = other.in = -1;
    }
    // Swapping hands the old process to the other object. In "target_ = Start(...)" that is a
    // temporary, whose destructor then kills and reaps the previous target.
    Child& operator=(Child&& other) noexcept
    {
        std::swap(pid, other.pid);
        std::swap(out, other.out);
        std::swap(in, other.in);
        return *this;
    }
    // The kill comes first because waiting for a child that sleeps or reads its input would not
    // return.
    ~Child()
    {
        if (pid > 0)
            kill(pid, SIGKILL);
        Wait(*this);
    }
};

// Runs a program with its standard input and output on pipes. Any failure shows as pid -1, which
// callers have to check. The first argument must be a path, as no search through PATH is made.
Child Start(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {})
{
    Child child;
    int pipeFds[2];
    int inputFds[2];
    // Close-on-exec keeps the pipe ends out of the new program; the duplicates made on descriptors
    // 0 and 1 do not inherit that flag and stay open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return child;
    if (pipe2(inputFds, O_CLOEXEC) != 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return child;
    }
    std::vector<std::string> environment;
    // These variables are dropped so that a value from the surrounding session cannot compete with
    // the ones added below: a name listed twice would leave the outcome to the reader's lookup
    // order.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 &&
            std::strncmp(*e, "DREXKYT_RUNTIME_DIR=", 20) != 0)
            environment.push_back(*e);
    environment.push_back(kChildAsanOptions);
    for (const std::string& e : extraEnvironment)
        environment.push_back(e);
    // The pointers refer into the strings of both lists, so the environment has to be complete
    // before this point; growing it later could move the strings.
    std::vector<char*> argv, envp;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, inputFds[0], 0);
    // Failure is reported by a non-zero error number as the result, and the pid is then put back
    // to the "no child" value.
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must let go of the child's ends. As long as it held the writing end, reading the
    // output would never reach its end after the child had died.
    close(pipeFds[1]);
    close(inputFds[0]);
    child.out = pipeFds[0];
    child.in = inputFds[1];
    return child;
}

// The child's "ready" line ("" when it ends first); log lines on its standard output are passed over.
std::string ReadLine(const Child& child)
{
    for (;;) {
        std::string line;
        char c = 0;
        ssize_t n = 0;
        // One byte at a time, so that nothing after the newline is taken from the pipe and lost to
        // a later call.
        while ((n = read(child.out, &c, 1)) == 1 && c != '\n')
            line += c;
        // A count other than 1 means the output ended or failed. The text read so far is returned
        // as it is, which stops the loop for a child that died early.
        if (line.rfind("ready", 0) == 0 || n != 1)
            return line;
    }
}

// Reaps the child and closes both pipes, then marks everything as gone, so a second call or the
// destructor does nothing more. Without a child the result is 0, the same as a clean exit. A
// caller that needs the pid has to save it beforehand.
int Wait(Child& child)
{
    int status = 0;
    if (child.pid > 0)
        waitpid(child.pid, &status, 0);
    child.pid = -1;
    for (int* fd : {&child.out, &child.in}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    return status;
}

void Kill(Child& child)
{
    // Ends the child at once and does nothing when there is none, so teardown can call it whether
    // or not a test started a target.
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        Wait(child);
    }
}

// Opens the database anew on each call, which shows what the handler process has written meanwhile
// and makes this fit for polling. A database that does not exist yet is not created and reads as
// an empty list.
std::vector<KytCrashReportRecord> Reports(const std::string& folder, KytCrashReportState state)
{
    std::vector<KytCrashReportRecord> reports;
    if (KytCrashDatabase* database = KytCrashDatabase_Open(folder.c_str(), false)) {
        KytCrashDatabase_List(database, state, &reports);
        KytCrashDatabase_Free(database);
    }
    return reports;
}

json ReadJson(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions turns unreadable text into a discarded value. It is not an
    // object, so the is_object checks in the tests catch it.
    return json::parse(text.str(), nullptr, false);
}

// The function names of a thread's frames.
std::vector<std::string> Functions(const json& thread)
{
    std::vector<std::string> names;
    // The check is needed because looking up a missing key in a constant JSON object is not
    // allowed.
    if (thread.contains("frames"))
        for (const json& frame : thread["frames"])
            names.push_back(frame.value("function", ""));
    return names;
}

bool Names(const std::vector<std::string>& functions, const std::string& name)
{
    return std::find(functions.begin(), functions.end(), name) != functions.end();
}

std::string Version()
{
    return std::to_string(KytVersion_GetMajor()) + "." + std::to_string(KytVersion_GetMinor()) + "." +
           std::to_string(KytVersion_GetPatch());
}

// Runs the target until it has started crash reporting and then crashed or ended; its wait status.
int RunTarget(const std::string& mode, const std::string& database, bool autoUpload, const std::string& url)
{
    // The handler's socket goes into a runtime folder of the test's own.
    kyt_test::TempDir runtime("kyt_crash_run");
    // The runtime folder is passed in the environment, which also keeps the handler's socket apart
    // from one of the user's session. Automatic upload travels as "1" or "0".
    Child child = Start({KYT_CRASH_TARGET, mode, KYT_HANDLER_DIR, database, autoUpload ? "1" : "0", url, "1"},
                        {"XDG_RUNTIME_DIR=" + runtime.path()});
    EXPECT_GT(child.pid, 0);
    const std::string ready = ReadLine(child);
    EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    // Waiting closes the pipes, so the ready line has to be read before this.
    const int status = Wait(child);
    // The handler's last act is to remove its socket: after that it touches none of the test's folders.
    if (ready.size() > 6) {
        // "ready " is 6 characters long, and what follows is the path of the handler's socket.
        const std::string pipe = ready.substr(6);
        EXPECT_TRUE(kyt_test::WaitUntil([&] { return access(pipe.c_str(), F_OK) != 0; }, 30s));
    }
    return status;
}

TEST(CrashReporterTest, CrashLeavesAReportWithAnnotationsAndTheCrashingFunction)
{
    struct Case {
        const char* mode;
        int signal;
        const char* function;
    };
    const Case cases[] = {
        {"segv", SIGSEGV, "CrashTargetFaults"},
        {"abort", SIGABRT, "CrashTargetAborts"},
    };
    // Nothing should arrive here: the server is present so that an unwanted upload would be seen
    // at the end.
    UploadServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        kyt_test::TempDir folder("kyt_crash");
        const std::string database = folder.Path("diagnostics");
        const int status = RunTarget(c.mode, database, false, server.Url());
        // Reporting must not swallow the crash: the process still has to die by the signal that
        // hit it, so its parent sees the true cause.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        // With uploads off the handler files the report among the completed ones, not uploaded.
        ASSERT_TRUE(kyt_test::WaitUntil([&] { return Reports(database, KytCrashReportCompleted).size() == 1; }, 30s));
        const KytCrashReportRecord report = Reports(database, KytCrashReportCompleted)[0];
        EXPECT_FALSE(report.uploaded);
        struct stat info {};
        ASSERT_EQ(stat(report.path.c_str(), &info), 0);
        // Readable and writable by the owner only, like the folder that holds it.
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        const json document = ReadJson(report.path);
        ASSERT_TRUE(document.is_object());
        EXPECT_EQ(document["id"], report.id);
        // This annotation is itself a JSON text stored as a string, so it is compared character by
        // character, without spaces.
        EXPECT_EQ(document["annotations"]["sentry"], "{\"release\":\"DrexKyt-" + Version() + "\"}");
        EXPECT_EQ(document["annotations"]["ver"], Version());
        EXPECT_EQ(document["annotations"]["prod"], "dev");
        EXPECT_EQ(document["exception"]["signal"], c.signal);
        EXPECT_EQ(document["process"]["executable"], KYT_CRASH_TARGET);
        // The loop skips threads that did not crash, so a report with no crashed thread would pass
        // unnoticed without this flag.
        bool found = false;
        for (const json& thread : document["threads"]) {
            if (!thread.value("crashed", false))
                continue;
            found = true;
            const std::vector<std::string> functions = Functions(thread);
            EXPECT_TRUE(Names(functions, c.function)) << thread.dump();
            // The optimiser may move the call into main's cold part ("main.cold").
            EXPECT_TRUE(std::any_of(functions.begin(), functions.end(),
                                    [](const std::string& f) { return f == "main" || f.rfind("main.", 0) == 0; }))
                << thread.dump();
        }
        EXPECT_TRUE(found) << document.dump();
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST(CrashReporterTest, UploadsReachTheServerOnlyWhenEnabledOrAskedFor)
{
    UploadServer server;
    kyt_test::TempDir folder("kyt_crash");
    const std::string on = folder.Path("on");
    const std::string off = folder.Path("off");

    // Uploads on: the report goes to the configured address, with the annotations as form fields.
    EXPECT_TRUE(WIFSIGNALED(RunTarget("segv", on, true, server.Url())));
    // Exactly one request is awaited. The handler is a separate process, so the target's end says
    // nothing about the upload being done.
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return server.Requests().size() == 1; }, 30s));
    const std::string request = server.Requests()[0];
    // A search backwards from position 0 can match only at the start, so this tests the request
    // line as a prefix.
    EXPECT_EQ(request.rfind("POST /api/9/minidump/?sentry_key=k HTTP/1.1\r\n", 0), 0u) << request.substr(0, 200);
    EXPECT_NE(request.find("name=\"upload_file_minidump\""), std::string::npos);
    EXPECT_NE(request.find("name=\"sentry\""), std::string::npos);
    EXPECT_NE(request.find("DrexKyt crash report"), std::string::npos);
    ASSERT_TRUE(kyt_test::WaitUntil(
        [&] {
            const auto done = Reports(on, KytCrashReportCompleted);
            return done.size() == 1 && done[0].uploaded;
        },
        30s));
    // The id is the body of the server's answer, carried back into the database. The wait before
    // it is needed because receiving the upload and filing the result are separate moments.
    EXPECT_EQ(Reports(on, KytCrashReportCompleted)[0].remoteId, "report-id-1");

    // Uploads off: the report stays here.
    EXPECT_TRUE(WIFSIGNALED(RunTarget("segv", off, false, server.Url())));
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return Reports(off, KytCrashReportCompleted).size() == 1; }, 30s));
    // Still the one request from the first half: the second crash added none.
    EXPECT_EQ(server.Requests().size(), 1u);

    // Switching uploads on without the completed ones asks for nothing; with them, the report waits for a handler.
    EXPECT_EQ(KytCrashReporter_EnableAutoUpload(off.c_str(), false, true), 1);
    EXPECT_EQ(KytCrashReporter_EnableAutoUpload(off.c_str(), true, false), 1);
    EXPECT_EQ(Reports(off, KytCrashReportPending).size(), 0u);
    EXPECT_EQ(KytCrashReporter_EnableAutoUpload(off.c_str(), true, true), 1);
    ASSERT_EQ(Reports(off, KytCrashReportPending).size(), 1u);
    EXPECT_TRUE(Reports(off, KytCrashReportPending)[0].uploadRequested);
    // The next start's handler sends the report asked for, whatever that start's switch says.
    const int status = RunTarget("exit", off, false, server.Url());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The total is two: the first crash and the report asked for now. The exit adds none of its
    // own.
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return server.Requests().size() == 2; }, 30s));
    ASSERT_TRUE(kyt_test::WaitUntil(
        [&] {
            const auto done = Reports(off, KytCrashReportCompleted);
            return done.size() == 1 && done[0].uploaded;
        },
        30s));

    // Changing the switch does not create a database, so a folder that is not there is an error.
    EXPECT_EQ(KytCrashReporter_EnableAutoUpload(folder.Path("none").c_str(), true, true), -1);
}

// The crash handler children of a process.
std::vector<pid_t> HandlersOf(pid_t parent)
{
    // Walks all processes and keeps those whose parent is the given one and whose program file is
    // the handler. Comparing the file and not the name alone leaves out other children.
    std::vector<pid_t> handlers;
    DIR* dir = opendir("/proc");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        // Entries such as "self" turn into 0 and are skipped, which leaves the numeric process
        // folders.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The process name stands in parentheses and may itself contain spaces or parentheses, so
        // reading resumes after the last one. From "42 (a) b) S 7" the rest is " S 7": the state
        // is skipped and 7 is the parent.
        const size_t close = text.rfind(')');
        int ppid = 0;
        if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %*c %d", &ppid) != 1 ||
            ppid != parent)
            continue;
        char target[4096] = {};
        // The link text comes without a terminator, so the array starts zeroed and its last byte
        // is held back. A process that has vanished meanwhile fails here and is left out.
        if (readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1) > 0 &&
            std::string(target) == std::string(KYT_HANDLER_DIR) + "/" + KYT_CRASH_HANDLER_NAME)
            handlers.push_back(pid);
    }
    if (dir)
        closedir(dir);
    return handlers;
}

TEST(CrashReporterTest, TheHandlerIsStartedAgainAndServesAnotherProcessThroughItsPipe)
{
    UploadServer server;
    kyt_test::TempDir folder("kyt_crash");
    kyt_test::TempDir runtime("kyt_crash_run");
    const std::string database = folder.Path("diagnostics");
    // This target crashes only after a line on its input, which leaves time to replace the handler
    // and to let the second process crash first.
    Child first = Start({KYT_CRASH_TARGET, "wait-segv", KYT_HANDLER_DIR, database, "0", server.Url(), "1"},
                        {"XDG_RUNTIME_DIR=" + runtime.path()});
    ASSERT_GT(first.pid, 0);
    const std::string ready = ReadLine(first);
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    const std::string pipe = ready.substr(6);

    // The handler goes away while its process runs: a new one takes its place.
    std::vector<pid_t> handlers;
    // The lambda assigns the list it checks, so the pid used next is from the very look that
    // satisfied the wait.
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return (handlers = HandlersOf(first.pid)).size() == 1; }, 10s));
    const pid_t killed = handlers[0];
    kill(killed, SIGKILL);
    ASSERT_TRUE(kyt_test::WaitUntil(
        [&] {
            handlers = HandlersOf(first.pid);
            // A different pid is demanded, as the killed handler may still be listed for a moment.
            return handlers.size() == 1 && handlers[0] != killed;
        },
        10s));

    // A second process puts itself under that handler through its socket and crashes; then the first one does.
    Child second = Start({KYT_CRASH_TARGET, "attach-segv", pipe}, {"XDG_RUNTIME_DIR=" + runtime.path()});
    ASSERT_EQ(ReadLine(second).rfind("ready", 0), 0u);
    // Kept now, because waiting sets the pid back to -1.
    const int secondPid = second.pid;
    EXPECT_TRUE(WIFSIGNALED(Wait(second)));
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return Reports(database, KytCrashReportCompleted).size() == 1; }, 30s));
    // Releases the first process, after the second one's report is complete, so the counts of one
    // and two can be told apart.
    ASSERT_EQ(write(first.in, "go\n", 3), 3);
    const pid_t firstPid = first.pid;
    EXPECT_TRUE(WIFSIGNALED(Wait(first)));
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return Reports(database, KytCrashReportCompleted).size() == 2; }, 30s));
    // A set makes the comparison independent of the order in which the reports are listed.
    std::set<int> pids;
    for (const KytCrashReportRecord& report : Reports(database, KytCrashReportCompleted)) {
        const json document = ReadJson(report.path);
        pids.insert(document["process"].value("pid", 0));
        bool named = false;
        for (const json& thread : document["threads"])
            named = named || (thread.value("crashed", false) && Names(Functions(thread), "CrashTargetFaults"));
        EXPECT_TRUE(named) << document.dump();
    }
    EXPECT_EQ(pids, (std::set<int>{secondPid, static_cast<int>(firstPid)}));
    // With its last process gone the handler ends, and its socket with it.
    EXPECT_TRUE(kyt_test::WaitUntil([&] { return kill(handlers[0], 0) != 0; }, 30s));
    EXPECT_TRUE(kyt_test::WaitUntil([&] { return access(pipe.c_str(), F_OK) != 0; }, 30s));
}

TEST(CrashReporterTest, InitWithoutTheHandlerProgramFails)
{
    kyt_test::TempDir folder("kyt_crash");
    kyt_test::LogCapture log;
    // The handler folder is an empty one, so the program cannot be found there and starting has to
    // fail.
    EXPECT_EQ(KytCrashReporter_Init(folder.path().c_str(), folder.Path("db").c_str(), true), -1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "unable to find DrexCrashReporter"), 1);
    // After a failed start the pipe is an empty string and not null, so callers may use it as text
    // without a check.
    EXPECT_STREQ(KytCrashReporter_GetHandlerPipe(), "");
    // An address with a scheme such as ftp is refused.
    EXPECT_EQ(KytCrashReporter_SetUploadUrl("ftp://example.net/"), -1);
}

// ---- generate-dump ----

class GenerateDumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp_.ok());
        // Unset and empty are kept apart by the flags, since the saved string is "" in both cases.
        // The value is allocated for the caller and freed after copying.
        char* value = KytEnv_GetString("TMPDIR");
        savedTmp_ = value ? value : "";
        hadTmp_ = value != nullptr;
        std::free(value);
        value = KytEnv_GetString("TZ");
        savedTz_ = value ? value : "";
        hadTz_ = value != nullptr;
        std::free(value);
        KytEnv_Set("TMPDIR", temp_.path().c_str());
        // A zone well away from UTC, so that a name made from local time shows.
        KytEnv_Set("TZ", "XYZ-7");
        // The C library has to be told to read the changed zone. In this notation the sign counts
        // westwards, so "XYZ-7" is seven hours ahead of UTC and noon UTC would show as 19 in a
        // local name.
        tzset();
    }
    void TearDown() override
    {
        // The target goes first, then the environment is put back. Null is passed for a variable
        // that was not set, so that it does not come back as an empty one.
        Kill(target_);
        KytEnv_Set("TMPDIR", hadTmp_ ? savedTmp_.c_str() : nullptr);
        KytEnv_Set("TZ", hadTz_ ? savedTz_.c_str() : nullptr);
        tzset();
    }

    // A sleeping target, ready when it said so.
    void StartTarget(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments = {KYT_CRASH_TARGET, "sleep"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // An earlier target, if there is one, is killed by this assignment.
        target_ = Start(arguments);
        ASSERT_GT(target_.pid, 0);
        ASSERT_EQ(ReadLine(target_), "ready");
        // The ready line is printed before the sleep begins, so the state is awaited too. Later
        // checks compare against this same state.
        ASSERT_TRUE(kyt_test::WaitUntil([&] { return State() == 'S'; }, 10s));
    }

    // Reads the state letter two places after the last parenthesis: in "42 (name) S 1" that is S.
    // The result is 0 when the process is gone or the text is too short, which matches no state.
    char State() const
    {
        std::ifstream in("/proc/" + std::to_string(target_.pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
    }

    // Back in its sleep, not stopped (a resumed process runs for a moment first).
    bool SleepsAgain() const
    {
        return kyt_test::WaitUntil([&] { return State() == 'S'; }, 10s);
    }

    // Runs the command inside the test process, so the environment set by the fixture applies to
    // it. The list begins with the sub-command itself, hence the count of 3.
    int Dump(const std::string& pid)
    {
        const char* argv[] = {"generate-dump", "--pid", pid.c_str()};
        return KytCrashReporter_Process(false, 3, argv);
    }

    // Declared before the target and so destroyed after it: the folder outlives the process.
    kyt_test::TempDir temp_{"kyt_dump"};
    std::string savedTmp_;
    bool hadTmp_ = false;
    std::string savedTz_;
    bool hadTz_ = false;
    Child target_;
};

TEST_F(GenerateDumpTest, WritesTheDumpAndTheTargetRunsOn)
{
    StartTarget();
    const std::string pid = std::to_string(target_.pid);
    // Whole seconds, like the time in the file name, so a dump made within the same second still
    // passes the lower bound.
    const time_t before = std::time(nullptr);
    ASSERT_EQ(Dump(pid), 1);
    EXPECT_TRUE(SleepsAgain()) << State();

    std::vector<std::string> dumps;
    if (DIR* dir = opendir(temp_.path().c_str())) {
        // Hidden entries are skipped, which covers "." and ".." that readdir also returns.
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                dumps.push_back(entry->d_name);
        closedir(dir);
    }
    ASSERT_EQ(dumps.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(dumps[0], m, std::regex(pid + R"(-(\d{4})-(\d\d)-(\d\d)T(\d\d)_(\d\d)_(\d\d)Z\.dmp)")))
        << dumps[0];
    tm fields{};
    // The tm structure counts years from 1900 and months from 0, unlike the name.
    fields.tm_year = std::stoi(m[1]) - 1900;
    fields.tm_mon = std::stoi(m[2]) - 1;
    fields.tm_mday = std::stoi(m[3]);
    fields.tm_hour = std::stoi(m[4]);
    fields.tm_min = std::stoi(m[5]);
    fields.tm_sec = std::stoi(m[6]);
    // Converts without regard to the zone. With local conversion, or a name made from local time,
    // the result would be seven hours off and miss the bounds below.
    const time_t named = timegm(&fields); // the name carries UTC
    EXPECT_GE(named, before);
    EXPECT_LE(named, std::time(nullptr));

    const json document = ReadJson(temp_.Path(dumps[0]));
    ASSERT_TRUE(document.is_object());
    // The target did not crash, so the dump describes its threads and has no exception.
    EXPECT_FALSE(document.contains("exception"));
    ASSERT_EQ(document["threads"].size(), 1u);
    EXPECT_TRUE(Names(Functions(document["threads"][0]), "CrashTargetSleeps")) << document["threads"].dump();

    // The target still runs: it takes a signal as before.
    kill(target_.pid, SIGTERM);
    const int status = Wait(target_);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(GenerateDumpTest, EveryFailureLetsTheTargetRunOn)
{
    // The output file cannot be made.
    StartTarget();
    // The folder does not exist, so creating the file fails while the target is otherwise in
    // order.
    KytEnv_Set("TMPDIR", temp_.Path("missing").c_str());
    EXPECT_EQ(Dump(std::to_string(target_.pid)), -1);
    EXPECT_TRUE(SleepsAgain()) << State();

    // The output file cannot be written whole (a file size limit): it is removed again.
    KytEnv_Set("TMPDIR", temp_.path().c_str());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tiny = saved;
    // Just the soft limit is lowered, because a process without privileges can raise that one
    // again up to the hard limit.
    tiny.rlim_cur = 64;
    // Writing past the limit raises this signal, which ends the process by default. Ignored, it
    // lets the write fail with an error the command can report.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const std::string pid = std::to_string(target_.pid);
    const char* argv[] = {"generate-dump", "--pid", pid.c_str()};
    // Captured output goes to a file too and is bound by the same 64 bytes; the expected message
    // takes 31.
    testing::internal::CaptureStdout();
    const int written = KytCrashReporter_Process(true, 3, argv);
    const std::string said = testing::internal::GetCapturedStdout();
    // Limit and signal are restored before any expectation is checked, so that a failure message
    // is not cut by them.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(said, "couldn't write the output file\n");
    EXPECT_TRUE(SleepsAgain()) << State();
    // Becomes false at the first visible entry, so a partly written dump left behind would fail
    // the test.
    bool empty = true;
    if (DIR* dir = opendir(temp_.path().c_str())) {
        while (dirent* entry = readdir(dir))
            empty = empty && entry->d_name[0] == '.';
        closedir(dir);
    }
    EXPECT_TRUE(empty);
    // Ends this target here, because the rest may be skipped and starts one of its own.
    Kill(target_);

    // The snapshot fails: a target that dropped to another account without a new program is not dumpable, so
    // a process of that account may stop it but not trace it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the target and the command as another account";
    KytEnv_Set("TMPDIR", temp_.path().c_str());
    // The other account must be able to create a file in this folder, otherwise the command would
    // fail for that reason and not at the snapshot.
    chmod(temp_.path().c_str(), 0777);
    StartTarget({"65534"});
    // A separate process is used because the switch of account must not touch the test itself,
    // which stays root. The temporary folder reaches it through the inherited environment.
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups env " +
                                std::string(kChildAsanOptions) + ":detect_leaks=0 " + KYT_DREXKYT +
                                " generate-dump --pid " + std::to_string(target_.pid);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    // Reads to the end before closing, so the command can finish writing. Only standard output is
    // collected.
    while (std::fgets(buffer, sizeof(buffer), pipe))
        output += buffer;
    pclose(pipe);
    EXPECT_EQ(output, "");
    // Being allowed to stop the target, the command also has to let it continue after tracing was
    // refused.
    EXPECT_TRUE(SleepsAgain()) << State();
}

TEST(GenerateDumpCommandTest, PrintsWhatWentWrong)
{
    const std::string self = std::to_string(getpid());
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    // A pid of 0 gets the same message as no pid at all, while -1 is called invalid like "abc".
    // The large number is well formed and fails only when the process is looked up.
    const Case cases[] = {
        {{"--pid"}, "the 'pid' argument is missing\n"},
        {{"--pid", "abc"}, "the 'pid' argument is not a valid int\n"},
        {{"--pid", "-1"}, "the 'pid' argument is not a valid int\n"},
        {{}, "the 'pid' argument was not found\n"},
        {{"--pid", "0"}, "the 'pid' argument was not found\n"},
        {{"--pid", "999999999"}, "the process could not be opened\n"},
    };
    for (const Case& c : cases) {
        std::string command = std::string(KYT_DREXKYT) + " generate-dump";
        for (const std::string& a : c.arguments)
            command += " " + a;
        SCOPED_TRACE(command);
        // The shell takes the leading assignment as environment for this one command, so the
        // test's own settings stay untouched.
        FILE* pipe = popen((std::string(kChildAsanOptions) + " " + command).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe))
            output += buffer;
        // Closing also waits for the command and returns its wait status, which has to be taken
        // apart before the exit code can be compared.
        const int status = pclose(pipe);
        EXPECT_EQ(output, c.output);
        // Each row expects the same exit code, so the message on standard output is what tells the
        // failures apart.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
}

} // namespace
