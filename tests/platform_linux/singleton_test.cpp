// The single-instance guard across processes: a second start hands its command line over exactly, the listener's
// bounds and its peer check, a crashed holder's lock taken over, and the waits of "restart".
#include "platform/linux/singleton.h"

#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// ---- the other process: this test binary again, with the part it plays in the environment ----

std::vector<std::string> ReadArgs(const char* file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> args;
    std::string text = all.str();
    size_t at = 0;
    // Each argument ends with a zero byte, as ArgsFile writes it, so empty arguments survive: "a",
    // zero, zero, "b", zero gives "a", "" and "b". The file must end with a zero, since the search
    // relies on finding one.
    while (at < text.size()) {
        const size_t end = text.find('\0', at);
        args.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

// "connect": a second start that hands its arguments over and exits with 10 + Connect's answer.
// "hold": a first instance that says "held" on its standard output and waits until its input closes.
void RunChild()
{
    // The three variables come from Start. This runs only where the first is set, and each path
    // through it ends the process with an exit code the parent can tell apart.
    const std::string mode = std::getenv("KYT_SINGLETON_CHILD");
    KytSingleton_SetScope(std::getenv("KYT_SINGLETON_SCOPE"));
    KytSingleton* s = KytSingleton_Get();
    if (!s)
        std::_Exit(2);
    if (mode == "connect") {
        const std::vector<std::string> args = ReadArgs(std::getenv("KYT_SINGLETON_ARGS"));
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        KytSingleton_Init(s, static_cast<int>(argv.size()), argv.data());
        // Exit code 3 means the lock did not go as the mode expects: here it was free, in "hold"
        // it was taken.
        if (KytSingleton_AcquireInstance(s))
            std::_Exit(3);
        // The offset keeps Connect's answer clear of the codes 2, 3 and 4 used for failures: an
        // answer of 1 becomes 11, and -1 becomes 9.
        std::_Exit(10 + KytSingleton_Connect(s));
    }
    if (mode == "hold") {
        if (!KytSingleton_AcquireInstance(s))
            std::_Exit(3);
        (void)!::write(1, "held\n", 5);
        char c;
        // Blocks until the parent closes its end of the pipe, or ends itself, and read returns 0.
        while (::read(0, &c, 1) > 0) {
        }
        // Released by hand because _Exit runs no destructors or exit handlers.
        KytSingleton_Release();
        std::_Exit(0);
    }
    std::_Exit(4);
}

// Runs during static initialization, so the test is registered before the test runner starts. It
// exists only in a process that has the variable set; a normal run never lists it. Suite and test
// name must match the filter that Start passes.
const bool kChildRegistered = [] {
    if (std::getenv("KYT_SINGLETON_CHILD"))
        testing::RegisterTest("SingletonChild", "Run", nullptr, nullptr, __FILE__, __LINE__,
                              []() -> testing::Test* {
                                  // Ends the process while the runner is still creating the test,
                                  // so the return below is never reached and the runner cannot
                                  // replace the exit code.
                                  RunChild();
                                  return nullptr;
                              });
    return true;
}();

// Owns the process and both pipe ends: whatever the test leaves open or running is ended by the
// destructor.
struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output

    int Wait()
    {
        // Closed before waiting, because a "hold" child ends only when its input does; the other
        // order would wait forever.
        if (in >= 0)
            ::close(in);
        in = -1;
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) != pid)
            return -1;
        // Marks the process as reaped, so the destructor sends no signal to a number the system
        // may have given to another process.
        pid = -1;
        // A death by signal is told as a shell does: SIGKILL, which is 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~Child()
    {
        // Reached with a live process when a test fails before its own Wait. The kill makes sure
        // that the wait below comes to an end.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Wait();
        }
        if (out >= 0)
            ::close(out);
    }
};

// Starts this binary as the child playing the given part over the given scope.
void Start(Child& child, const std::string& scope, const std::string& mode, const std::string& argsFile)
{
    int in[2], out[2];
    // Close-on-exec matters here: if the child kept a copy of the write end of its own input, it
    // would never see that input end.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Carried out in the new process before the program starts. The duplicates do not have
    // close-on-exec set and so stay open as standard input and output.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char self[4096] = {};
    // readlink adds no closing zero, so the buffer starts zeroed and its last byte is left out.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::vector<std::string> words;
    words.push_back(self);
    words.push_back("--gtest_filter=SingletonChild.Run");
    std::vector<std::string> env;
    // The child gets a copy of the environment with three additions. This process's own
    // environment stays as it is, or it would count as a child itself.
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back("KYT_SINGLETON_CHILD=" + mode);
    env.push_back("KYT_SINGLETON_ARGS=" + argsFile);
    env.push_back("KYT_SINGLETON_SCOPE=" + scope);
    // The pointers lead into the strings of words and env, so they are collected only after both
    // vectors are complete; a vector that grows may move its strings.
    std::vector<char*> argv, envp;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // From here the child object owns the parent's ends and closes them.
    child.in = in[1];
    child.out = out[0];
}

// Reads the child's output up to the line "held" (the test runner prints its own lines first).
bool WaitHeld(int fd)
{
    std::string line;
    char c;
    // A child that ends without saying "held" closes its output, so the loop stops and the answer
    // is false instead of an endless wait.
    while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (line == "held")
            return true;
        line.clear();
    }
    return false;
}

// Received hand-overs, from the listener thread.
struct Received {
    // Guards both fields against the listener thread, which fills them while the test looks.
    std::mutex lock;
    std::vector<std::vector<std::string>> lines;
    int activations = 0;

    static void OnConnect(void* context, int argc, char** argv)
    {
        auto* r = static_cast<Received*>(context);
        std::lock_guard guard(r->lock);
        // Copied into strings, so the test does not depend on argv after the callback has
        // returned.
        r->lines.emplace_back(argv, argv + argc);
    }
    static void OnActivate(void* context)
    {
        auto* r = static_cast<Received*>(context);
        std::lock_guard guard(r->lock);
        ++r->activations;
    }
    size_t Count()
    {
        std::lock_guard guard(lock);
        return lines.size();
    }
};

// Each test has a runtime folder of its own (so parallel runs do not meet), and is the first instance in it.
class SingletonTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Copied, because the text getenv points to may not survive the setenv below. The flag
        // beside it tells an unset variable from an empty one, so TearDown can restore either.
        oldRuntime_ = old ? old : "";
        hadRuntime_ = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        KytSingleton_SetScope(dir_.Path("data").c_str());
    }
    void TearDown() override
    {
        // Each successful KytSingleton_Get is paired with one release here, also when a test
        // stopped halfway. This comes before scope and environment change back, while the guard's
        // surroundings are still those it was made in.
        while (held_ > 0) {
            KytSingleton_Release();
            --held_;
        }
        KytSingleton_SetScope(nullptr);
        if (hadRuntime_)
            ::setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    KytSingleton* Take()
    {
        KytSingleton* s = KytSingleton_Get();
        if (s)
            ++held_;
        return s;
    }
    void Drop()
    {
        // For a test that must give up its guard midway; the count goes down too, so TearDown does
        // not release it a second time.
        KytSingleton_Release();
        --held_;
    }
    KytSingleton* First()
    {
        KytSingleton* s = Take();
        // A guard that fails to become the instance is still counted in held_, so TearDown
        // releases it.
        if (!s || !KytSingleton_AcquireInstance(s))
            return nullptr;
        KytSingleton_RegisterCallback(s, KYT_SINGLETON_ON_CONNECT,
                                      static_cast<KytSingletonConnectFn>(&Received::OnConnect), &received_);
        KytSingleton_RegisterCallback(s, KYT_SINGLETON_ON_ACTIVATE,
                                      static_cast<KytSingletonActivateFn>(&Received::OnActivate), &received_);
        return s;
    }
    std::string ArgsFile(const std::vector<std::string>& args)
    {
        // The same file is overwritten at each call, so the child reading it has to be finished
        // before the next call. The tests see to that by waiting for the child first.
        const std::string path = dir_.Path("args");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // One byte more than the text, which writes the closing zero that ReadArgs splits at.
        for (const std::string& a : args)
            out.write(a.c_str(), static_cast<std::streamsize>(a.size() + 1));
        return path;
    }
    // One raw request to the listener; its answer, or -1 when the connection ends without one.
    int Raw(const std::vector<uint32_t>& header, const std::string& data)
    {
        // Sends the header numbers as raw 32-bit values, then the data, then shuts down the
        // sending side. The listener thus sees the end of a request that is shorter than
        // announced, and the receiving side stays open for the answer.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = KytSingleton_GetSocketPath();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            // A failed connection gets a value of its own, so it can't pass for the -1 that some
            // requests are expected to give.
            return -2;
        }
        (void)!::send(fd, header.data(), header.size() * 4, MSG_NOSIGNAL);
        (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        int32_t answer = -1;
        // The answer counts only when its four bytes are complete; a connection closed earlier
        // leaves -1.
        const bool got = ::recv(fd, &answer, sizeof(answer), MSG_WAITALL) == sizeof(answer);
        ::close(fd);
        return got ? answer : -1;
    }

    kyt_test::TempDir dir_{"kyt_singleton"};
    Received received_;
    int held_ = 0;
    std::string oldRuntime_;
    bool hadRuntime_ = false;
};

TEST_F(SingletonTest, ASecondStartHandsItsArgumentsOverExactly)
{
    ASSERT_NE(First(), nullptr);
    // Empty arguments in the middle and at the end, spaces and both kinds of quotes are what a
    // hand-over that joins and splits a command line would lose.
    const std::vector<std::vector<std::string>> cases = {
        {"drexkyt", "drex://host:4490?password=a b"},
        {"drexkyt", "a", "", "b"},
        {"drexkyt", "--target-host", "with \"quotes\" and 'single'", "  spaced  ", ""},
        {"drexkyt"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        // received_ collects over all rounds, so each one checks for a single new entry on top of
        // this count.
        const size_t before = received_.Count();
        Child child;
        Start(child, dir_.Path("data"), "connect", ArgsFile(args));
        EXPECT_EQ(child.Wait(), 11) << "Connect answered 1 and the second start ended";
        // The end of the second process does not prove that the listener thread has already run
        // the callback, so the entry is waited for.
        ASSERT_TRUE(kyt_test::WaitUntil([&] { return received_.Count() == before + 1; }, 10s));
        std::lock_guard guard(received_.lock);
        EXPECT_EQ(received_.lines.back(), args);
    }
}

TEST_F(SingletonTest, TheFirstInstanceGetsItsOwnLineAndActivation)
{
    KytSingleton* s = First();
    ASSERT_NE(s, nullptr);
    const char* own[] = {"drexkyt", "drex://host"};
    // The answer is the length of the stored line with a closing zero for each argument: 8 and 12
    // bytes make 20.
    EXPECT_EQ(KytSingleton_Init(s, 2, own), static_cast<int64_t>(sizeof("drexkyt") + sizeof("drex://host")));
    // The instance may connect to itself: the line arrives through its own callback, as one from
    // another process would.
    EXPECT_EQ(KytSingleton_Connect(s), 1);
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return received_.Count() == 1; }, 10s));
    EXPECT_EQ(received_.lines[0], (std::vector<std::string>{"drexkyt", "drex://host"}));
    EXPECT_EQ(KytSingleton_BroadcastActivate(), 1);
    ASSERT_TRUE(kyt_test::WaitUntil(
        [&] {
            std::lock_guard guard(received_.lock);
            return received_.activations == 1;
        },
        10s));
    EXPECT_EQ(KytSingleton_Init(s, 0, nullptr), 0) << "an empty line";
    // One argument above the limit; the argument count alone must cause the refusal, as the texts
    // are tiny.
    std::vector<const char*> many(KYT_SINGLETON_MAX_ARGS + 1, "x");
    EXPECT_EQ(KytSingleton_Init(s, static_cast<int>(many.size()), many.data()), -1);
    // This text alone has as many characters as a line may have, so the closing zeros and the
    // first argument push the line over the limit.
    const std::string big(KYT_SINGLETON_MAX_LINE, 'x');
    const char* huge[] = {"drexkyt", big.c_str()};
    EXPECT_EQ(KytSingleton_Init(s, 2, huge), -1);
}

TEST_F(SingletonTest, TheListenerRefusesWhatIsOutOfBounds)
{
    ASSERT_NE(First(), nullptr);
    // The length is given because a string made from the bare literal would end at its first zero
    // byte.
    const std::string two = std::string("a\0b\0", 4);
    const std::string three = std::string("a\0b\0c\0", 6);
    // The header holds the kind of request, the number of arguments and the length of the data in
    // bytes. An answer of 1 means accepted, 0 refused, and -1 that the connection closed without
    // one. The second case announces two arguments over "a", "b" and "c": the first two are
    // delivered and the third is dropped.
    struct Case {
        const char* name;
        std::vector<uint32_t> header;
        std::string data;
        int answer;
        std::vector<std::string> delivered; // empty: nothing
    } cases[] = {
        {"well formed", {1, 2, 4}, two, 1, {"a", "b"}},
        {"argc 2 over three texts yields two", {1, 2, 6}, three, 1, {"a", "b"}},
        {"no closing zero", {1, 1, 3}, "abc", 0, {}},
        {"no arguments", {1, 0, 4}, two, 0, {}},
        {"too many arguments", {1, KYT_SINGLETON_MAX_ARGS + 1, 4}, two, 0, {}},
        {"line too long", {1, 1, KYT_SINGLETON_MAX_LINE + 1}, std::string(KYT_SINGLETON_MAX_LINE + 1, '\0'), 0, {}},
        {"empty line", {1, 1, 0}, "", 0, {}},
        {"unknown kind", {7, 1, 2}, std::string("a\0", 2), 0, {}},
        {"activation with data", {2, 1, 2}, std::string("a\0", 2), 0, {}},
        {"cut short", {1, 2, 100}, two, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = received_.Count();
        // In the last case the header promises 100 bytes and 4 follow before the sending side is
        // shut, so the listener gives no answer at all.
        EXPECT_EQ(Raw(c.header, c.data), c.answer);
        if (c.delivered.empty()) {
            // A following good request is the first to arrive: the refused one delivered nothing.
            EXPECT_EQ(Raw({1, 1, 2}, std::string("z\0", 2)), 1);
            ASSERT_TRUE(kyt_test::WaitUntil([&] { return received_.Count() == before + 1; }, 10s));
            EXPECT_EQ(received_.lines.back(), std::vector<std::string>{"z"});
        } else {
            ASSERT_TRUE(kyt_test::WaitUntil([&] { return received_.Count() == before + 1; }, 10s));
            EXPECT_EQ(received_.lines.back(), c.delivered);
        }
    }
}

TEST_F(SingletonTest, AnotherUserCannotHandALineOver)
{
    // Only root can switch to another account, and the check is about a peer with a different user
    // id.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another account";
    ASSERT_NE(First(), nullptr);
    const std::string socket = KytSingleton_GetSocketPath();
    // A tiny client as "nobody": connects and sends a well-formed request; prints what it got (a guard that drops
    // it at once may do so before the request is all sent: that is no answer too).
    const std::string script = "import socket,struct,sys\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "try:\n"
                               "  s.connect(sys.argv[1])\n"
                               "except OSError as e:\n"
                               "  print(\"refused\", e.errno); sys.exit(0)\n"
                               "try:\n"
                               "  s.sendall(struct.pack(\"=III\",1,1,2)+bytes([120,0]))\n"
                               "  print(\"answer\" if s.recv(4) else \"no answer\")\n"
                               "except OSError:\n"
                               "  print(\"no answer\")\n";
    // Runs the client through a shell with the script in single quotes, so the script may contain
    // no single quote and the socket path no space. Errors go into the output as well, so a client
    // that can't start shows up in the comparison.
    auto run = [&] {
        const std::string command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '" +
                                    script + "' " + socket + " 2>&1";
        std::string output;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof(buffer), p))
                output += buffer;
            ::pclose(p);
        }
        return output;
    };
    // 13 is EACCES: the other account can't even get through the folders on the way to the socket.
    EXPECT_EQ(run(), "refused 13\n") << "the runtime folder keeps other accounts out";
    // With the folder and the socket opened up, the peer check still refuses it without an answer.
    const std::string folder = socket.substr(0, socket.rfind('/'));
    // 0711 lets others pass through a folder without listing it, and connecting to a socket needs
    // write permission on it, hence 0666. With the file permissions out of the way, only the
    // listener's own check can turn the client down.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    EXPECT_EQ(run(), "no answer\n");
    ::chmod(folder.c_str(), 0700);
    ::chmod(dir_.path().c_str(), 0700);
    // Neither attempt reached the callback, although the second one sent a well-formed request.
    EXPECT_EQ(received_.Count(), 0u);
}

TEST_F(SingletonTest, ACrashedHolderLeavesALockTheNextTakesOver)
{
    Child holder;
    Start(holder, dir_.Path("data"), "hold", "");
    ASSERT_TRUE(WaitHeld(holder.out));
    // Take instead of First, because this process is meant to come second here.
    KytSingleton* s = Take();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(KytSingleton_AcquireInstance(s)) << "held by the other process";
    EXPECT_FALSE(KytSingleton_AcquireInstance(s)) << "once second, always second";
    EXPECT_EQ(KytSingleton_WaitForInstanceExit(100), 0) << "a holder that does not end";
    // A guard that came second stays second, so it has to be given up before First can ask for the
    // lock with a new one.
    Drop();
    ::kill(holder.pid, SIGKILL);
    // The wait also makes sure that the process is really gone, and its file locks with it, before
    // the lock is tried below.
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    EXPECT_EQ(KytSingleton_WaitForInstanceExit(0), 1) << "the lock of a dead process is nobody's";
    // The next start becomes the instance, over the socket file the crashed one left.
    ASSERT_NE(First(), nullptr);
    Child second;
    Start(second, dir_.Path("data"), "connect", ArgsFile({"drexkyt", "again"}));
    // 11 shows that the new listener can be reached at the path where the crashed process had left
    // its socket file.
    EXPECT_EQ(second.Wait(), 11);
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return received_.Count() == 1; }, 10s));
}

TEST_F(SingletonTest, TheWaitOfARestart)
{
    EXPECT_EQ(KytSingleton_WaitForInstanceExit(0), 1) << "no instance ever ran";
    Child second;
    Start(second, dir_.Path("data"), "connect", ArgsFile({"drexkyt", "x"}));
    // Code 3 here means that AcquireInstance succeeded. The child exits without a release, yet the
    // lock ends with the process, so the holder started next can take it.
    EXPECT_EQ(second.Wait(), 3) << "with nobody holding the lock the would-be second becomes the instance";
    Child holder;
    Start(holder, dir_.Path("data"), "hold", "");
    ASSERT_TRUE(WaitHeld(holder.out));
    EXPECT_EQ(KytSingleton_WaitForInstanceExit(50), 0);
    ::close(holder.in); // it ends now
    // The descriptor was closed by hand. Forgetting it here keeps Wait from closing the same
    // number again, which might belong to another file by then.
    holder.in = -1;
    EXPECT_EQ(KytSingleton_WaitForInstanceExit(60000), 1) << "released in time";
    // 0 is reached only through the release at the end of "hold", so the child ended in the
    // orderly way and was not killed.
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(KytSingleton_BroadcastActivate(), -1) << "nobody to ask";
}

} // namespace

// Without a runtime folder that the user's processes share, each process would make a private one of its own and
// two starts would never meet: the guard then lives in the scope's folder when that is private to the user.
// The service counts as present while some open of its lock file holds the lock (this process's too), and not
// for a file nothing holds or no file; the guard keeps what it read at its creation.
TEST_F(SingletonTest, TheServiceIsPresentWhileItsLockIsHeld)
{
    const char* old = std::getenv("DREX_SYSTEM_PATH");
    // Copied before setenv changes the variable; old itself serves afterwards only to tell whether
    // there was a value.
    const std::string saved = old ? old : "";
    const std::string system = dir_.Path("system");
    ::setenv("DREX_SYSTEM_PATH", system.c_str(), 1);
    // The variable is set after the fixture's setup and still decides the path, so the path is
    // worked out at the call.
    ASSERT_EQ(KytSingleton_GetServiceLockPath(), system + "/KytServiceInstance.lock");
    EXPECT_FALSE(KytSingleton_IsServicePresent()) << "no folder";
    ASSERT_EQ(::mkdir(system.c_str(), 0755), 0);
    // Creates the lock file without locking it: its existence alone must not count as a running
    // service.
    const int fd = ::open(KytSingleton_GetServiceLockPath().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(KytSingleton_IsServicePresent()) << "a file nothing holds";
    // flock belongs to the open file, not to the process. Another open of the same file in this
    // process therefore finds it locked, which lets the test play the service itself.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(KytSingleton_IsServicePresent()) << "held";
    // The guard is made while the lock is held, so it records the service as present. Closing the
    // file below drops the lock but must not change that record.
    KytSingleton* s = Take();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(KytSingleton_HasServiceInstance(s));
    ::close(fd);
    EXPECT_FALSE(KytSingleton_IsServicePresent()) << "let go";
    EXPECT_TRUE(KytSingleton_HasServiceInstance(s)) << "the guard keeps what it read when it was made";
    EXPECT_FALSE(KytSingleton_HasServiceInstance(nullptr));
    if (old)
        ::setenv("DREX_SYSTEM_PATH", saved.c_str(), 1);
    else
        ::unsetenv("DREX_SYSTEM_PATH");
}

TEST(SingletonPlace, WithoutASharedRuntimeFolderThePrivateScopeFolderHoldsTheGuard)
{
    // Where this folder exists, clearing XDG_RUNTIME_DIR would not be enough to leave the guard
    // without a shared place.
    if (::access(("/run/user/" + std::to_string(::geteuid())).c_str(), F_OK) == 0)
        GTEST_SKIP() << "this session has /run/user/<uid>";
    kyt_test::TempDir dir("kyt_singleton_place");
    // The scope's folder is used only when it is closed to others, so its mode is set explicitly
    // and doesn't depend on how it was created.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    KytSingleton_SetScope(dir.path().c_str());
    // Searching backwards from position 0 can only match at the start, so a result of 0 means that
    // the path begins with the folder.
    EXPECT_EQ(KytSingleton_GetLockPath().rfind(dir.path() + "/", 0), 0u) << KytSingleton_GetLockPath();
    EXPECT_EQ(KytSingleton_GetSocketPath().rfind(dir.path() + "/", 0), 0u);
    // A scope folder others may enter is not used.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The scope was not set again after the change of mode, so the folder's permissions have to be
    // looked at anew for this call.
    EXPECT_NE(KytSingleton_GetLockPath().rfind(dir.path() + "/", 0), 0u);
    KytSingleton_SetScope("");
    // If the variable was not set before, it is already in its old state and nothing has to be
    // restored.
    if (old)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
