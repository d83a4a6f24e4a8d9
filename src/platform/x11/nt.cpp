/*
 * Offers Windows-style calls for processes, the shell, logon tokens, registry-like values and
 * temporary files on Linux. Every process start ends in Start, which forks, lets RunChild prepare
 * and exec the program, and learns of a failure through a pipe that a successful exec closes. The
 * shell calls check their target first and then use a hook or KytNt_CreateProcess.
 * KytNt_GetUserPrimaryToken checks a password and makes the token with which
 * KytNt_CreateProcessAsUser changes account; its owner ends it with KytNt_CloseToken. The two
 * hooks are the only state kept between calls, under one mutex.
 */
#include "platform/x11/nt.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/platforms.h"
#include "platform/linux/accounts.h"
#include "utils/file.h"
#include "utils/log.h"

// Handed to a new process when the caller gives no environment of its own.
extern char** environ;

namespace {

constexpr const char* TAG = "KytNt";
// Counts the name without its terminator; the buffer that uses it is one byte larger.
constexpr size_t ACCOUNT_NAME_MAX = 260;
constexpr const char* AUTOSTART_NAME = "DrexKyt.desktop";

// Null counts as a text that converts.
bool Converts(const char* text)
{
    return !text || KytFile_IsValidUtf8(text);
}

// A null list converts too; otherwise the list must end with a null pointer.
bool ConvertsAll(const char* const* list)
{
    for (; list && *list; ++list)
        if (!KytFile_IsValidUtf8(*list))
            return false;
    return true;
}

} // namespace

// What Lookup found for an account at logon; later changes to the account do not reach it.
// `session` has a meaning only while `interactive` is true.
struct KytNtToken {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool interactive = false;
    uint32_t session = 0;
};

namespace {

// ---- Process creation ----

struct Identity {
    uid_t uid;
    gid_t gid;
    // Borrowed from the token, which must therefore live until Start returns.
    const std::vector<gid_t>* groups;
};

// Reports errno to the parent waiting in Start and ends the child. It is saved first because write
// may change it, and _exit keeps the child from running the parent's exit handlers or flushing its
// copied stdio buffers.
[[noreturn]] void ChildFail(int errorPipe)
{
    const int error = errno;
    ssize_t ignored = write(errorPipe, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

// The child's side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunChild(const char* path, bool search, char* const* argv, char* const* envp, const char* directory,
                           uint32_t flags, const int* standard, const Identity* as, pid_t parent, int errorPipe)
{
    // A breakaway child gets a session of its own and loses the controlling terminal; any other
    // child stays in the session but leads a new process group, so that it can be signalled
    // together with its descendants.
    if (flags & KYT_NT_CREATE_BREAKAWAY_FROM_JOB) {
        if (setsid() < 0)
            ChildFail(errorPipe);
    } else if (setpgid(0, 0) != 0) {
        ChildFail(errorPipe);
    }
    // Above the standard three first, so that a descriptor given for two of them, or one already at 0 to 2,
    // survives the moves.
    int moved[3] = {-1, -1, -1};
    // An entry of -1 leaves that stream as inherited. With input given as 1 and output as 0,
    // moving directly would overwrite 0 before it was read; the copies keep both.
    for (int i = 0; i < 3; ++i)
        if (standard[i] >= 0 && (moved[i] = fcntl(standard[i], F_DUPFD_CLOEXEC, 3)) < 0)
            ChildFail(errorPipe);
    // dup2 clears close-on-exec on its target, so these three survive the exec while the copies do
    // not.
    for (int i = 0; i < 3; ++i)
        if (moved[i] >= 0 && dup2(moved[i], i) < 0)
            ChildFail(errorPipe);
    // Nothing else of this process goes along; the error pipe stays open until exec.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // The way out when close_range or its flag is not supported: close one by one, sparing the
        // error pipe, which carries close-on-exec since pipe2.
        const int limit = static_cast<int>(sysconf(_SC_OPEN_MAX));
        for (int fd = 3; fd < limit; ++fd)
            if (fd != errorPipe)
                close(fd);
    }
    if (as) {
        // The order matters: groups and gid can be set only while still root, so the uid goes
        // last.
        if (setgroups(as->groups->size(), as->groups->data()) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)
            ChildFail(errorPipe);
        // Account 0 is exempt, since the call would rightly succeed there.
        if (as->uid != 0 && setuid(0) == 0) // the change must be for good
            ChildFail(errorPipe);
    }
    // After the change of account: a change of credentials clears the parent-death signal.
    if (flags & KYT_NT_CREATE_KILL_ON_PARENT_EXIT) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            ChildFail(errorPipe);
        // If the parent died before prctl, the signal would never come; the changed parent number
        // shows it. The exit is silent because nobody is left to read the pipe.
        if (getppid() != parent)
            _exit(127);
    }
    // Done as the new account, so that account needs access to the directory. A relative program
    // path with a slash in it is resolved from here.
    if (directory && chdir(directory) != 0)
        ChildFail(errorPipe);
    // Ignored signals and the blocked mask survive exec; the program starts with the defaults.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP cannot be changed. Other results are ignored, as the C library refuses
    // some numbers it keeps for itself.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The search uses the PATH of this process, not one in `envp`.
    if (search)
        execvpe(path, argv, envp);
    else
        execve(path, argv, envp);
    // Reached only when exec failed, with its errno still set.
    ChildFail(errorPipe);
}

// Common path of all process starts: 1 once the program is running, 0 on any failure. A null `as`
// keeps the current account. It blocks until the child has either executed the program or failed.
int Start(const char* application, const char* const* arguments, uint32_t flags, const char* const* environment,
          const char* currentDirectory, const KytNtStartupInfo* startup, const Identity* as,
          KytNtProcessInformation* information)
{
    if (!information || !Converts(application) || !ConvertsAll(arguments) || !ConvertsAll(environment) ||
        !Converts(currentDirectory))
        return 0;
    // Everything that allocates is done before the fork: in the child of a threaded process
    // another thread's heap lock could stay held for ever.
    std::vector<std::string> args;
    std::vector<std::string> env;
    try {
        // Without arguments the application's path serves as argv[0].
        if (arguments && arguments[0])
            for (const char* const* a = arguments; *a; ++a)
                args.emplace_back(*a);
        else if (application)
            args.emplace_back(application);
        for (const char* const* e = environment; e && *e; ++e)
            env.emplace_back(*e);
    } catch (const std::exception&) {
        return 0;
    }
    const std::string program = application ? application : (args.empty() ? std::string() : args[0]);
    if (program.empty() || args.empty())
        return 0;
    // These point into the strings of `args`, so they are collected only after the vector has
    // stopped growing; a reallocation would move short strings.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Null inherits this process's environment, while an empty list gives the program an empty
    // one.
    char* const* envList = environment ? envp.data() : environ;
    // PATH is searched only for a bare name in the first argument: "xdg-open" is looked up,
    // "./tool" and any given application are taken as they are.
    const bool search = !application && program.find('/') == std::string::npos;
    const int standard[3] = {startup ? startup->stdInput : -1, startup ? startup->stdOutput : -1,
                             startup ? startup->stdError : -1};
    int errorPipe[2];
    // Close-on-exec is what makes the pipe a signal: a successful exec closes the child's end and
    // the parent reads end of file; a failure sends an errno first.
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        KYT_LOG_E(TAG, "CreateProcess failed (%d)", errno);
        return 0;
    }
    // Taken before the fork, for the child to compare with its getppid.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(errorPipe[0]);
        RunChild(program.c_str(), search, argv.data(), envList, currentDirectory, flags, standard, as, parent,
                 errorPipe[1]);
    }
    // The parent must drop its own write end, or the read below would never see the end of the
    // pipe.
    close(errorPipe[1]);
    if (pid < 0) {
        KYT_LOG_E(TAG, "CreateProcess failed (%d)", errno);
        close(errorPipe[0]);
        return 0;
    }
    const bool group = !(flags & KYT_NT_CREATE_BREAKAWAY_FROM_JOB);
    if (group)
        setpgid(pid, pid); // both sides set it, so that no signal to the group can come before it exists
    int childError = 0;
    ssize_t n;
    do {
        // A result of 0 means that exec took place, or that the child ended without a report.
        n = read(errorPipe[0], &childError, sizeof(childError));
    } while (n < 0 && errno == EINTR);
    close(errorPipe[0]);
    if (n > 0) {
        KYT_LOG_E(TAG, "CreateProcess of %s failed (%d)", program.c_str(), childError);
        // The failed child is collected here, since the caller gets no process number to wait for.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return 0;
    }
    // From here on the caller has to see that the child is reaped, with KytNt_WaitProcess or
    // ReapLater. The group is -1 for a breakaway child.
    information->processId = pid;
    information->processGroup = group ? pid : -1;
    return 1;
}

// ---- Shell ----

std::mutex g_hookLock;
// Each hook and its user pointer form a pair; they are read and written together under g_hookLock.
KytNtOpenHook g_openHook = nullptr;
void* g_openHookUser = nullptr;
KytNtStartHook g_startHook = nullptr;
void* g_startHookUser = nullptr;

bool EqualsAsciiCase(const char* a, const char* b)
{
    return strcasecmp(a, b) == 0;
}

// "scheme:" at the start (RFC 3986: a letter, then letters, digits, "+", "-" and "."), lower-cased; empty when
// the text starts with none.
std::string SchemeOf(const std::string& text)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return {};
    for (size_t i = 1; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') {
            std::string scheme = text.substr(0, i);
            for (char& s : scheme)
                s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
            return scheme;
        }
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return {};
}

// Reaps a handler nobody waits for, so that it leaves no zombie.
void ReapLater(pid_t pid)
{
    try {
        // The thread owns nothing but the number, so it can be detached. If it cannot be made, the
        // child merely stays unreaped.
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::exception&) {
        KYT_LOG_W(TAG, "process %d is not waited for", static_cast<int>(pid));
    }
}

// The checks of "open", then the handler: the result code and the started process (-1 when none).
intptr_t Open(const char* verb, const char* file, const char* parameters, const char* directory, pid_t* started)
{
    *started = -1;
    // Text that is not UTF-8 answers 0; the callers take results up to 32 as failures.
    if (!Converts(verb) || !Converts(file) || !Converts(parameters) || !Converts(directory))
        return 0;
    // A null or empty verb stands for "open".
    if (verb && *verb && !EqualsAsciiCase(verb, "open")) {
        KYT_LOG_W(TAG, "ShellExecute: the verb \"%s\" is not supported", verb);
        return KYT_NT_SE_ERR_NOASSOC;
    }
    if (parameters && *parameters) {
        KYT_LOG_W(TAG, "ShellExecute: parameters are not supported");
        return KYT_NT_SE_ERR_NOASSOC;
    }
    if (!file || !*file)
        return KYT_NT_SE_ERR_FNF;
    std::string target;
    try {
        const std::string text(file);
        // Only http and https addresses pass, unchanged. A relative name with a colon counts as an
        // address too: "notes:1" is refused as the scheme "notes", while "./notes:1" is a path.
        const std::string scheme = text[0] == '/' ? std::string() : SchemeOf(text);
        if (scheme == "http" || scheme == "https") {
            target = text;
        } else if (!scheme.empty()) {
            KYT_LOG_W(TAG, "ShellExecute: an address of the scheme \"%s\" is not opened", scheme.c_str());
            return KYT_NT_SE_ERR_ACCESSDENIED;
        } else {
            std::string path = text;
            // Relative names start from the given directory, or from the current one when none is
            // given.
            if (path[0] != '/') {
                std::string base = directory && *directory ? std::string(directory) : std::string();
                if (base.empty()) {
                    char cwd[4096];
                    if (!getcwd(cwd, sizeof(cwd)))
                        return KYT_NT_SE_ERR_FNF;
                    base = cwd;
                }
                path = base + "/" + path;
            }
            // Resolves links and fails for a target that does not exist; the result comes from
            // malloc and is freed below.
            char* real = realpath(path.c_str(), nullptr);
            if (!real)
                return KYT_NT_SE_ERR_FNF;
            target = real; // absolute: never read as an option or an address by the handler
            std::free(real);
            struct stat st {};
            // Devices, sockets and pipes are refused; links are already resolved at this point.
            if (stat(target.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
                KYT_LOG_W(TAG, "ShellExecute: %s is neither a file nor a folder", target.c_str());
                return KYT_NT_SE_ERR_FNF;
            }
        }
    } catch (const std::exception&) {
        return KYT_NT_SE_ERR_OOM;
    }
    KytNtOpenHook hook = nullptr;
    void* user = nullptr;
    {
        // The pair is copied under the lock and the hook is called outside it, so that a hook may
        // set hooks itself without a deadlock. A hook replaced meanwhile can thus still run once,
        // and its user pointer has to stay valid that long.
        std::lock_guard<std::mutex> guard(g_hookLock);
        hook = g_openHook;
        user = g_openHookUser;
    }
    if (hook) {
        *started = hook(user, target.c_str());
        // The hook's process number is not judged: the answer is "started" even if it returns -1.
        return KYT_NT_SE_STARTED;
    }
    const char* argv[] = {"xdg-open", target.c_str(), nullptr};
    KytNtProcessInformation info;
    // The handler gets its own session, so that it is not bound to this process's terminal or
    // group. The name is looked up on PATH because no application is given.
    if (KytNt_CreateProcess(nullptr, argv, KYT_NT_CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, nullptr, &info) != 1) {
        KYT_LOG_W(TAG, "ShellExecute: xdg-open did not start");
        return KYT_NT_SE_ERR_OOM;
    }
    *started = info.processId;
    return KYT_NT_SE_STARTED;
}

// The first executable "pkexec" on PATH (the desktop's way to run a program as root after asking).
std::string FindPkexec()
{
    const char* path = std::getenv("PATH");
    std::string_view rest(path ? path : "");
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        // For the last folder `colon` is npos, and substr then takes the whole rest.
        const std::string folder(rest.substr(0, colon));
        // Empty and relative entries are passed over, so the current directory is never searched.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/pkexec";
            struct stat st {};
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

// Whether the file is this program's own executable (both resolved).
bool IsOwnExecutable(const char* file)
{
    // Only an absolute path can match. If either path fails to resolve, for instance because the
    // running executable was deleted, the answer is false.
    if (!file || file[0] != '/')
        return false;
    char* own = realpath("/proc/self/exe", nullptr);
    char* given = realpath(file, nullptr);
    const bool same = own && given && std::strcmp(own, given) == 0;
    std::free(own);
    std::free(given);
    return same;
}

// The program start of ShellExecuteEx: the own executable (no other program is started this way) with the
// parameters split at blanks, through pkexec for "runas". The result code and the started process.
intptr_t StartOwnProgram(bool runas, const char* file, const char* parameters, pid_t* started)
{
    *started = -1;
    // Memory failures inside, including those of the helpers, end in the out-of-memory result
    // below.
    try {
        if (!IsOwnExecutable(file)) {
            KYT_LOG_W(TAG, "ShellExecuteEx: only this program is started with parameters or \"runas\"");
            return KYT_NT_SE_ERR_NOASSOC;
        }
        std::vector<std::string> arguments;
        if (runas) {
            // pkexec becomes argv[0] and this program its first argument.
            const std::string pkexec = FindPkexec();
            if (pkexec.empty()) {
                KYT_LOG_W(TAG, "ShellExecuteEx: \"runas\" needs pkexec, which is not installed");
                return KYT_NT_SE_ERR_NOASSOC;
            }
            arguments.push_back(pkexec);
        }
        arguments.emplace_back(file);
        const std::string text = parameters ? parameters : "";
        // The split below knows no quoting and would tear such an argument apart, so it is refused
        // rather than passed on wrongly.
        if (text.find_first_of("\"'\\") != std::string::npos) {
            KYT_LOG_W(TAG, "ShellExecuteEx: quoted parameters are not supported");
            return KYT_NT_SE_ERR_NOASSOC;
        }
        size_t at = 0;
        // Runs of blanks give no empty arguments: "-a  b" becomes "-a" and "b". After the last
        // word `at` is npos, and the next search ends the loop.
        while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
            const size_t end = text.find_first_of(" \t", at);
            arguments.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
        // Filled only when `arguments` is complete, as the pointers lead into its strings.
        std::vector<const char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        KytNtStartHook hook = nullptr;
        void* user = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_hookLock);
            hook = g_startHook;
            user = g_startHookUser;
        }
        if (hook) {
            *started = hook(user, argv.data());
        } else {
            KytNtProcessInformation info;
            // argv[0] is an absolute path either way, so no PATH search happens. Flags of 0 keep
            // the child in this session with a process group of its own.
            if (KytNt_CreateProcess(nullptr, argv.data(), 0, nullptr, nullptr, nullptr, &info) == 1)
                *started = info.processId;
        }
        // Covers both ways: a hook that returned no process and a start that failed and left -1.
        if (*started <= 0) {
            KYT_LOG_W(TAG, "ShellExecuteEx: %s did not start", argv[0]);
            *started = -1;
            return KYT_NT_SE_ERR_OOM;
        }
        return KYT_NT_SE_STARTED;
    } catch (const std::exception&) {
        return KYT_NT_SE_ERR_OOM;
    }
}

// ---- Registry values ----

// The value of one os-release line: quotes removed, backslash escapes resolved inside double quotes.
std::string OsReleaseValue(const std::string& raw)
{
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        const char quote = raw.front();
        std::string out;
        for (size_t i = 1; i + 1 < raw.size(); ++i) {
            // The bound keeps the closing quote out of reach: a backslash just before it stays as
            // text instead of escaping it. Inside single quotes backslashes are plain characters.
            if (quote == '"' && raw[i] == '\\' && i + 2 < raw.size())
                ++i;
            out += raw[i];
        }
        return out;
    }
    return raw;
}

// The first file that opens decides: the second is not consulted even when the key is missing from
// the first. The first matching line wins, and at most 999 lines are looked at.
std::string OsReleaseField(const char* key)
{
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in)
            continue;
        std::string line;
        size_t lines = 0;
        const std::string prefix = std::string(key) + "=";
        while (std::getline(in, line) && ++lines < 1000) {
            if (line.compare(0, prefix.size(), prefix) == 0)
                return OsReleaseValue(line.substr(prefix.size()));
        }
        return {};
    }
    return {};
}

// Copies as much as fits and returns the copied length, not the full one; -1 without a buffer.
int CopyText(const std::string& text, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    size_t n = std::min(text.size(), size - 1);
    // Steps back while the first byte left out continues a character: the bytes 61 C3 A9 in a
    // buffer of 3 start with n = 2 and end with n = 1, leaving just "a".
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n; // not inside a character
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// Empty when the configuration path cannot be formed, which the callers treat as a failure or as
// "not enabled".
std::string AutostartPath()
{
    char path[KYT_PATH_MAX_SIZE];
    if (!KytPath_CombineKnown(path, sizeof(path), KytKnownPathConfig, "autostart"))
        return {};
    return std::string(path) + "/" + AUTOSTART_NAME;
}

// One argument of a desktop entry's Exec key: quoted where a reserved character asks for it, "%" doubled.
std::string ExecArgument(const std::string& arg)
{
    static const char* reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    // An empty argument needs quotes, or it would vanish from the line. "%" alone asks for none.
    const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
    if (quote)
        out += '"';
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        // Of the reserved characters, these four also need a backslash within the quotes: $5
        // becomes "\$5".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += '\\';
        out += c;
    }
    if (quote)
        out += '"';
    return out;
}

// A value of the string type: backslashes doubled, line breaks and tabs escaped.
std::string EntryValue(const std::string& value)
{
    // Works on the finished Exec line, so escapes made by ExecArgument are doubled: "\$5" is
    // stored as "\\$5", and the reader undoes the two levels in turn.
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// Fills the token from the account database; on false it may be half filled and has to be
// discarded.
bool Lookup(const std::string& name, KytNtToken* token)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings of `pw` lie in this buffer, so it must outlive the copying below.
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    token->name = pw.pw_name;
    token->uid = pw.pw_uid;
    token->gid = pw.pw_gid;
    int count = 64;
    // A list that is too short makes getgrouplist fail and store the needed count, so the second
    // round has the right size. If the list has grown again by then, the lookup fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        token->groups.resize(static_cast<size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, token->groups.data(), &count) >= 0) {
            token->groups.resize(static_cast<size_t>(count));
            return true;
        }
    }
    return false;
}

} // namespace

// Starts under the current account, as no identity is passed.
int KytNt_CreateProcess(const char* application, const char* const* arguments, uint32_t creationFlags,
                        const char* const* environment, const char* currentDirectory, const KytNtStartupInfo* startup,
                        KytNtProcessInformation* information)
{
    return Start(application, arguments, creationFlags, environment, currentDirectory, startup, nullptr, information);
}

int KytNt_CreateProcessAsUser(const KytNtToken* token, const char* application, const char* const* arguments,
                              uint32_t creationFlags, const char* const* environment, const char* currentDirectory,
                              const KytNtStartupInfo* startup, KytNtProcessInformation* information)
{
    if (!token)
        return 0;
    // Already this account and not root: there is nothing to change, and the child keeps this
    // process's groups. Root goes on even for its own token, so that the token's groups are
    // applied.
    if (token->uid == geteuid() && geteuid() != 0)
        return Start(application, arguments, creationFlags, environment, currentDirectory, startup, nullptr,
                     information);
    // Setting groups and ids takes root.
    if (geteuid() != 0) {
        KYT_LOG_E(TAG, "CreateProcessAsUser: only root may start a process for another account");
        return 0;
    }
    const Identity as{token->uid, token->gid, &token->groups};
    return Start(application, arguments, creationFlags, environment, currentDirectory, startup, &as, information);
}

// The logon flags are ignored. The token lives only for this call, since the child has its own
// copy of the ids after the fork.
int KytNt_CreateProcessWithLogon(const char* user, const char* domain, const char* password, uint32_t,
                                 const char* application, const char* const* arguments, uint32_t creationFlags,
                                 const char* const* environment, const char* currentDirectory,
                                 const KytNtStartupInfo* startup, KytNtProcessInformation* information)
{
    KytNtToken* token = nullptr;
    if (!KytNt_GetUserPrimaryToken(user, domain, password, &token))
        return 0;
    const int result = KytNt_CreateProcessAsUser(token, application, arguments, creationFlags, environment,
                                                 currentDirectory, startup, information);
    KytNt_CloseToken(token);
    return result;
}

// Blocks until the child ends and reaps it, so it works once for each process; a number that is
// not a child, or one already reaped, answers -1.
int KytNt_WaitProcess(int32_t processId, int32_t* exitCode)
{
    // Zero and negative numbers would make waitpid wait for a whole group or for any child.
    if (processId <= 0)
        return -1;
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(processId, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r != processId)
        return -1;
    // A signal is reported as shells do it, 128 plus its number: SIGKILL (9) gives 137.
    if (exitCode)
        *exitCode = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    return 1;
}

// The window handle and the show command have no effect here.
intptr_t KytNt_ShellExecute(void*, const char* verb, const char* file, const char* parameters, const char* directory,
                            int)
{
    pid_t started = -1;
    const intptr_t result = Open(verb, file, parameters, directory, &started);
    // The process number goes no further than this call, so the reaping has to be arranged here.
    if (started > 0)
        ReapLater(started);
    return result;
}

// Fills instApp and process in the caller's structure; true only when instApp is above 32.
bool KytNt_ShellExecuteEx(KytNtShellExecuteInfo* info)
{
    // A larger size is accepted; a smaller one could lack fields read below, and then nothing is
    // written.
    if (!info || info->size < sizeof(KytNtShellExecuteInfo))
        return false;
    info->process = -1;
    const bool runas = info->verb && EqualsAsciiCase(info->verb, "runas");
    if (!Converts(info->verb) || !Converts(info->file) || !Converts(info->parameters) || !Converts(info->directory)) {
        info->instApp = 0;
        return false;
    }
    // "runas", or parameters with a plain open, goes to StartOwnProgram, which takes no directory.
    // All else goes to Open, which in turn refuses parameters and other verbs.
    if (runas || (info->parameters && *info->parameters && (!info->verb || !*info->verb ||
                                                            EqualsAsciiCase(info->verb, "open")))) {
        pid_t started = -1;
        info->instApp = StartOwnProgram(runas, info->file, info->parameters, &started);
        if (info->instApp <= 32)
            return false;
        // With this flag the caller receives the process number and with it the duty to wait for
        // the process.
        if (info->mask & KYT_NT_SEE_MASK_NOCLOSEPROCESS)
            info->process = started;
        else
            ReapLater(started);
        return true;
    }
    pid_t started = -1;
    info->instApp = Open(info->verb, info->file, info->parameters, info->directory, &started);
    if (info->instApp <= 32)
        return false;
    // A hook may have given no process, hence the test for a positive number in both branches.
    if (started > 0 && (info->mask & KYT_NT_SEE_MASK_NOCLOSEPROCESS))
        info->process = started;
    else if (started > 0)
        ReapLater(started);
    return true;
}

// A null hook brings back xdg-open.
void KytNt_SetOpenHook(KytNtOpenHook hook, void* user)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_openHook = hook;
    g_openHookUser = user;
}

// A null hook brings back the normal process start. The argument list a hook receives is valid
// only during its call.
void KytNt_SetStartHook(KytNtStartHook hook, void* user)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_startHook = hook;
    g_startHookUser = user;
}

// The length without the terminator, or 0; only the null module, meaning this program, is known.
uint32_t KytNt_GetModuleFileName(const void* module, char* buffer, uint32_t size)
{
    if (module || !buffer || size == 0)
        return 0;
    const ssize_t n = readlink("/proc/self/exe", buffer, size);
    // readlink cuts silently and adds no terminator, so a completely filled buffer counts as too
    // small: a path of 10 bytes needs a size of 11.
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

// Answers 1 or -1, not a length. The link may be unreadable for another account's process, and a
// process without an executable has none; both answer -1.
int KytNt_GetProcessImageName(uint32_t processId, char* buffer, uint32_t size)
{
    if (processId == 0 || !buffer || size == 0)
        return -1;
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    const ssize_t n = readlink(link.c_str(), buffer, size);
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[n] = '\0';
    return 1;
}

uint32_t KytNt_GetParentProcessId()
{
    const pid_t parent = getppid();
    // The parent number is 0 when the parent lives outside this process's PID namespace.
    return parent > 0 ? static_cast<uint32_t>(parent) : 0;
}

bool KytNt_IsElevated()
{
    return geteuid() == 0;
}

// Root takes the place of the system account, so this agrees with KytNt_IsElevated.
int KytNt_IsLocalSystem()
{
    return geteuid() == 0 ? 1 : 0;
}

// On true the caller owns the token; on false it is null, because it is cleared before any check.
bool KytNt_GetUserPrimaryToken(const char* user, const char* domain, const char* password, KytNtToken** token)
{
    if (token)
        *token = nullptr;
    // An empty password passes here and is left to the authentication; only a null one counts as
    // incomplete.
    if (!user || !*user || !domain || !*domain || !password || !token) {
        KYT_LOG_E(TAG, "Specified credentials are incomplete");
        return false;
    }
    if (!KytFile_IsValidUtf8(user)) {
        KYT_LOG_E(TAG, "Failed to convert username from UTF-8 to LPWSTR");
        return false;
    }
    if (!KytFile_IsValidUtf8(domain)) {
        KYT_LOG_E(TAG, "Failed to convert domain from UTF-8 to LPWSTR");
        return false;
    }
    if (!KytFile_IsValidUtf8(password)) {
        KYT_LOG_E(TAG, "Failed to convert password from UTF-8 to LPWSTR");
        return false;
    }
    char account[ACCOUNT_NAME_MAX + 1];
    // Builds a name such as ".\guest". snprintf returns the length it wanted, so a value above the
    // limit means the name was cut.
    const int length = std::snprintf(account, sizeof(account), "%s\\%s", domain, user);
    if (length < 0 || static_cast<size_t>(length) > ACCOUNT_NAME_MAX) {
        KYT_LOG_E(TAG, "Failed to constuct domain username");
        return false;
    }
    // From here on every path must reach the release at the end, so there is no early return and
    // exceptions are caught.
    KytPrivilege* privilege = KytPlatforms_EnablePrivilege("SeTcbPrivilege");
    if (!privilege) {
        KYT_LOG_E(TAG, "Failed to get SeTcbPrivilege privilege to query user token!");
        return false;
    }
    bool ok = false;
    try {
        // The credentials are checked first, also for a user who is logged on already: a session of the account
        // is no proof that the caller knows its password.
        if (KytPlatforms_AuthenticateUser(nullptr, account, password, nullptr) != 0) {
            KYT_LOG_E(TAG, "Failed to login user with logon type %d; Error: %d", 4,
                      static_cast<int>(KYT_LOGON_ERROR_LOGON_FAILURE));
        } else {
            auto made = std::make_unique<KytNtToken>();
            uint32_t session = 0;
            // A session is optional: it marks the token interactive, and without one the token is
            // made all the same.
            if (KytPlatforms_FindUserSession(account, &session)) {
                KYT_LOG_D(TAG, "Found existing logged in user %s", account);
                KYT_LOG_D(TAG, "Upgraded impersonation token to the primary");
                made->interactive = true;
                made->session = session;
            } else {
                KYT_LOG_D(TAG, "Performing new logon for non-logged in user");
                KYT_LOG_D(TAG, "Successfully logged in user %s", account);
            }
            const bool local = strcmp(domain, ".") == 0 || strcasecmp(domain, KytLinuxAccount_HostName().c_str()) == 0;
            if (!Lookup(local ? std::string(user) : std::string(account), made.get())) {
                KYT_LOG_E(TAG, "Failed to perform user login");
            } else {
                if (made->interactive)
                    KYT_LOG_D(TAG, "Token is already primary");
                *token = made.release();
                ok = true;
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    KytPlatforms_DisablePrivilege(privilege);
    return ok;
}

// Null is allowed, as delete ignores it.
void KytNt_CloseToken(KytNtToken* token)
{
    delete token;
}

// A null token answers 0, which is also the number of root.
uint32_t KytNtToken_GetUid(const KytNtToken* token)
{
    return token ? token->uid : 0;
}

uint32_t KytNtToken_GetGid(const KytNtToken* token)
{
    return token ? token->gid : 0;
}

// False for a token made without a logged-on session, in which case sessionId is left untouched.
bool KytNtToken_GetSession(const KytNtToken* token, uint32_t* sessionId)
{
    if (!token || !token->interactive)
        return false;
    if (sessionId)
        *sessionId = token->session;
    return true;
}

bool KytNt_IsAutoStartEnabled()
{
    try {
        const std::string path = AutostartPath();
        std::ifstream in(path);
        // An empty path simply fails to open, so both cases are tested together.
        if (path.empty() || !in)
            return false;
        std::string line;
        // An entry can exist and still be switched off; only this exact line counts as that.
        while (std::getline(in, line))
            if (line == "Hidden=true")
                return false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Null arguments remove the entry, others write it anew. 1 on success, -1 on failure.
int KytNt_SetAutoStart(const char* const* arguments)
{
    try {
        const std::string path = AutostartPath();
        if (path.empty())
            return -1;
        if (!arguments) {
            // An entry that is already gone counts as removed.
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
                return -1;
            return 1;
        }
        // The first argument is the program, so it may not be empty; later ones may.
        if (!arguments[0] || !*arguments[0] || !ConvertsAll(arguments))
            return -1;
        std::string exec;
        for (const char* const* a = arguments; *a; ++a) {
            if (std::strchr(*a, '\r') || std::strchr(*a, '\n'))
                return -1; // a line break would end the entry's line wherever the reader unescapes late
            if (!exec.empty())
                exec += ' ';
            exec += ExecArgument(*a);
        }
        const std::string text = "[Desktop Entry]\nType=Application\nName=DrexKyt\nExec=" + EntryValue(exec) +
                                 "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        // Two levels are made, as the configuration folder itself may not exist yet. The result of
        // the first mkdir can be ignored: if the parent is missing, the second one fails.
        const std::string folder = path.substr(0, path.rfind('/'));
        const std::string parentFolder = folder.substr(0, folder.rfind('/'));
        mkdir(parentFolder.c_str(), 0700);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
        // Written beside the entry and renamed over it, so that a reader finds the old or the new
        // entry but never half of one.
        const std::string temporary = path + ".new";
        // A link at the temporary name is refused instead of followed; a leftover plain file is
        // emptied and reused.
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        // A short write counts as a failure, as does an error reported only at close.
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const bool closed = close(fd) == 0;
        if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
            unlink(temporary.c_str());
            return -1;
        }
        return 1;
    } catch (const std::exception&) {
        return -1;
    }
}

// Searches for the file whose DisplayName matches and returns the length of its path, which
// KytNt_GetUninstallDword takes as its entry. On failure the buffer holds an empty text.
int KytNt_FindUninstallKey(const char* displayName, char* buffer, size_t size)
{
    if (!displayName || !*displayName || !buffer || size == 0)
        return -1;
    buffer[0] = '\0';
    try {
        const char* system = std::getenv("DREX_SYSTEM_PATH");
        // The variable counts only when it holds an absolute path.
        const std::string folder = std::string(system && system[0] == '/' ? system : "/var/lib/Drex") + "/uninstall";
        DIR* dir = opendir(folder.c_str());
        if (!dir)
            return -1;
        std::vector<std::string> names;
        while (const dirent* item = readdir(dir))
            if (item->d_name[0] != '.')
                names.emplace_back(item->d_name);
        closedir(dir);
        std::sort(names.begin(), names.end()); // subkey by subkey, in a fixed order
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            // lstat does not follow links, so links are skipped along with folders and files above
            // 64 KiB.
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024)
                continue;
            std::ifstream in(path);
            std::string line;
            bool match = false;
            // rfind from position 0 tests only the start of the line; 12 is the length of
            // "DisplayName=". The name is compared without regard to case.
            while (!match && std::getline(in, line))
                match = line.rfind("DisplayName=", 0) == 0 && strcasecmp(line.c_str() + 12, displayName) == 0;
            if (!match)
                continue;
            // A path that does not fit ends the search; no later match is tried.
            if (path.size() + 1 > size)
                return -1;
            std::memcpy(buffer, path.c_str(), path.size() + 1);
            return static_cast<int>(path.size());
        }
    } catch (const std::exception&) {
    }
    return -1;
}

// Reads the first "name=number" line of an entry; 1 with the value stored, or -1 with it
// untouched.
int KytNt_GetUninstallDword(const char* entry, const char* name, uint32_t* value)
{
    // A name with "=" in it could match part of a value, so it is refused.
    if (!entry || !name || !*name || std::strchr(name, '=') || !value)
        return -1;
    try {
        const int fd = open(entry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat st {};
        std::string text;
        // Checked on the open descriptor, so that the type and size belong to the very file that
        // is read.
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 64 * 1024;
        if (ok) {
            text.resize(static_cast<size_t>(st.st_size));
            size_t done = 0;
            while (ok && done < text.size()) {
                const ssize_t n = read(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                // End of file before the announced size means that the file shrank meanwhile, and
                // the read fails.
                ok = n > 0;
                if (ok)
                    done += static_cast<size_t>(n);
            }
        }
        close(fd);
        if (!ok)
            return -1;
        const std::string prefix = std::string(name) + "=";
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // Lines ending in CR LF would otherwise leave the CR in the number.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind(prefix, 0) != 0)
                continue;
            const std::string number = line.substr(prefix.size());
            // "0x1F" is read as 1F, which is 31. "0x" alone is too short to count as hexadecimal
            // and then fails the digit check on its x.
            const bool hex = number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
            const std::string digits = hex ? number.substr(2) : number;
            // The length limits keep stoull from overflowing: 10 decimal digits fit easily in 64
            // bits, and 4294967296 is then caught by the range check. A malformed number ends the
            // search.
            if (digits.empty() || digits.size() > (hex ? 8u : 10u) ||
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
                return -1;
            const unsigned long long parsed = std::stoull(digits, nullptr, hex ? 16 : 10);
            if (parsed > 0xFFFFFFFFull)
                return -1;
            *value = static_cast<uint32_t>(parsed);
            return 1;
        }
    } catch (const std::exception&) {
    }
    return -1;
}

// Answers registry value names from os-release and uname, and returns the copied length, cut to
// the buffer if need be. Names it does not know leave the value empty and give -1.
int KytNt_GetVersionValue(const char* name, char* buffer, size_t size)
{
    if (!name || !buffer || size == 0)
        return -1;
    try {
        std::string value;
        struct utsname names {};
        if (strcmp(name, "ProductName") == 0) {
            value = OsReleaseField("PRETTY_NAME");
            if (value.empty())
                value = OsReleaseField("NAME");
        } else if (strcmp(name, "ReleaseId") == 0 || strcmp(name, "DisplayVersion") == 0) {
            value = OsReleaseField("VERSION_ID");
        } else if (strcmp(name, "EditionID") == 0) {
            value = OsReleaseField("VARIANT_ID");
            if (value.empty())
                value = OsReleaseField("ID");
        } else if (strcmp(name, "CurrentBuild") == 0 || strcmp(name, "BuildLabEx") == 0) {
            // CurrentBuild is the kernel release, BuildLabEx the kernel's version text.
            if (uname(&names) == 0)
                value = strcmp(name, "CurrentBuild") == 0 ? names.release : names.version;
        }
        if (value.empty())
            return -1;
        return CopyText(value, buffer, size);
    } catch (const std::exception&) {
        return -1;
    }
}

// Makes a folder for the current user and returns the length of its path, or 0 on failure with the
// buffer empty.
uint32_t KytNt_GetTempPath(uint32_t size, char* buffer)
{
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    const char* base = std::getenv("TMPDIR");
    // A relative TMPDIR would depend on the current directory, so it is passed over.
    if (!base || base[0] != '/')
        base = "/tmp";
    std::string folder(base);
    // "/tmp//" becomes "/tmp", so that user 1000 gets "/tmp/drex-1000".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += "/drex-" + std::to_string(geteuid());
    // An existing folder is fine at this point; the checks below decide whether it may be used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        KYT_LOG_W(TAG, "KytNt_GetTempPath: %s cannot be made (%d)", folder.c_str(), errno);
        return 0;
    }
    struct stat st {};
    // In a shared folder another account can create this name first, so it must be a real folder,
    // not a link, owned by this user and closed to others: mode 0700 passes, 0755 does not.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        KYT_LOG_W(TAG, "KytNt_GetTempPath: %s is not a private folder of this user", folder.c_str());
        return 0;
    }
    if (folder.size() + 1 > size)
        return 0;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<uint32_t>(folder.size());
}

// Creates an empty file and returns its number, or 0 on failure. A caller's own number is not
// supported, so `unique` must be 0.
uint32_t KytNt_GetTempFileName(const char* folder, const char* prefix, uint32_t unique, char* path, size_t size)
{
    if (!folder || !*folder || !path || size == 0 || unique != 0)
        return 0;
    path[0] = '\0';
    // Only the first three bytes of the prefix count, and a slash among them would lead into
    // another folder.
    const std::string start = std::string(prefix ? prefix : "").substr(0, 3);
    if (start.find('/') != std::string::npos)
        return 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint32_t number = 0;
        // Zero is skipped because it is the failure result.
        if (getrandom(&number, sizeof(number), 0) != static_cast<ssize_t>(sizeof(number)) || number == 0)
            continue;
        char name[32];
        // The prefix "abcd" and the number 0x1A2B give "abc00001a2b.tmp"; with at most 15
        // characters it fits the buffer.
        std::snprintf(name, sizeof(name), "%s%08x.tmp", start.c_str(), number);
        const std::string candidate = std::string(folder) + "/" + name;
        if (candidate.size() + 1 > size)
            return 0;
        // O_EXCL tests and creates in one step, so two callers cannot get the same file. A taken
        // name leads to a new number, at most 16 rounds in all; any other error ends the search.
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return 0;
        }
        // The empty file stays and holds the name; the caller has to open it and later delete it.
        close(fd);
        std::memcpy(path, candidate.c_str(), candidate.size() + 1);
        return number;
    }
    return 0;
}
