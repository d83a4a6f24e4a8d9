// gtest before Xlib: its macros (None, Bool) collide with gtest names.
#include <gtest/gtest.h>

#include "road.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Drives a program end to end on virtual X displays and checks what appears there. App starts the
// program with pipes on its output, Desktop holds the connection to one X server and sends it keys
// and clicks, and Scene paints a known pattern of coloured blocks. Road joins them: one App runs
// on the screen that shows the scene and prints its address, a second one on the viewing screen
// gets that address typed in and its prompts answered, until the pattern turns up there. The free
// functions serve the tests with files, shell commands, the clipboard and pixel measurements.
extern char** environ;

namespace road {

// The time left is cut to whole milliseconds and held at zero: a deadline that passed 300 ms ago
// gives 0, not -300, so the result can be used as a timeout directly.
std::chrono::milliseconds Budget::Left(std::chrono::milliseconds wait) const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline(wait) - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// The condition is asked before the clock, so it runs at least once even when the deadline has
// already passed. With a step of 50 ms and 120 ms left it is asked at about 0, 50, 100 and 150 ms,
// and the wait can thus end a step late.
bool WaitFor(Clock::time_point deadline, const std::function<bool()>& done, std::chrono::milliseconds step)
{
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}

// ---- App ----

namespace {

// The program's default broker, telemetry service and web site (the update check) are outside services: a test
// reaches only what runs on this machine. Unless the test names one itself (a "Vaz...", "Analytics..." or
// "VersionCheck"/"WebsiteUrl" key), the settings switch its client off (and leave the broker URL, which the
// options window's status lines check, empty).
// Leaves the settings alone when the test made them unusual on purpose: a data folder that is absent
// or not writable, or a settings file that is not a plain file (a FIFO would block the read here) or is too
// large to be one the test wrote for its own settings.
bool KeepServicesLocal(const std::string& folder)
{
    const std::string data = folder + "/data";
    const std::string path = data + "/DrexKyt.cfg";
    struct stat st {};
    if (::stat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(data.c_str(), W_OK) != 0)
        return true;
    // lstat looks at the entry itself, so a symbolic link counts as not plain and is left alone. A
    // file that does not exist fails lstat and falls through: it is created below.
    if (::lstat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || ::access(path.c_str(), W_OK) != 0 || st.st_size > 64 * 1024))
        return true;
    // A missing file reads as empty text, which holds no key and no brace, so it ends up as a new
    // object with the three groups of switches.
    std::string text = ReadFile(path);
    std::string added;
    // A key counts as named when its opening quote and prefix occur anywhere in the text: "VazUrl"
    // is enough for the prefix Vaz. One hit leaves the whole group to the test, so no key is
    // written twice.
    const auto add = [&](std::initializer_list<const char*> named, const char* off) {
        for (const char* prefix : named)
            if (text.find(std::string("\"") + prefix) != std::string::npos)
                return;
        added += std::string(added.empty() ? "" : ", ") + off;
    };
    add({"Vaz"}, "\"VazEnabled\": false, \"VazUrl\": \"\"");
    add({"Analytics"}, "\"AnalyticsEnabled\": false");
    add({"VersionCheck", "WebsiteUrl"}, "\"VersionCheck\": false");
    // With nothing to add the file is not rewritten and keeps its exact bytes.
    if (added.empty())
        return true;
    // The switches go in right after the first brace, which needs no parsing of the rest. A quote
    // after the brace means other keys follow, so a comma is put between: {"A": 1} becomes
    // {"VersionCheck": false, "A": 1}, while {} takes the switches without a trailing comma.
    const size_t brace = text.find('{');
    if (brace == std::string::npos)
        text = "{" + added + "}\n";
    else
        text.insert(brace + 1, text.find('"', brace) == std::string::npos ? added : added + ", ");
    return WriteFile(path, text);
}

} // namespace

// An empty Launch means no wrapper command, no text for standard input and the default executable.
App::App(const std::string& display, const std::string& folder, const std::vector<std::string>& args,
         const std::vector<std::string>& extraEnv)
    : App(display, folder, args, extraEnv, Launch{})
{
}

// Only the executable differs from the plain start: no wrapper and no input, and the environment
// is built in the same way.
App::App(const Program& program, const std::string& display, const std::string& folder,
         const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
    : App(display, folder, args, extraEnv, Launch{{}, std::nullopt, program.path})
{
}

// Prepares the settings, the pipes, the environment and the argument list in this order, then
// spawns. The early returns happen before the spawn, so they leave no child behind, and they close
// the pipes opened so far.
App::App(const std::string& display, const std::string& folder, const std::vector<std::string>& args,
         const std::vector<std::string>& extraEnv, const Launch& launch)
{
    // The settings have to be in place before the process exists. An empty folder name skips this
    // step.
    if (!folder.empty() && !KeepServicesLocal(folder))
        return;
    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe(out) != 0)
        return;
    if (::pipe(err) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    // Close-on-exec matters for the write end: a child that inherited it would hold its own input
    // open and would not see end of file once the test closes its copy. The read end survives as
    // descriptor 0, because dup2 clears the flag on the copy.
    if (launch.input && ::pipe2(in, O_CLOEXEC) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            ::close(fd);
        return;
    }
    std::vector<std::string> env;
    // The name is compared with its equals sign, so an extra FOO=1 replaces an inherited FOO=2 but
    // not FOOBAR=2.
    auto replaced = [&](const std::string& v) {
        const std::string name = v.substr(0, v.find('=') + 1);
        for (const std::string& e : extraEnv)
            if (e.rfind(name, 0) == 0)
                return true;
        return false;
    };
    // The test's own environment is passed on without the display, the Qt platform, the DREX_
    // settings and whatever the caller replaces. Values from the developer's shell would otherwise
    // compete with those added below.
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0 && v.rfind("DREX_", 0) != 0 &&
            !replaced(v))
            env.push_back(v);
    }
    // Without a display name the child gets no DISPLAY from here, as the inherited one was dropped
    // above.
    if (!display.empty())
        env.push_back("DISPLAY=" + display);
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("DREX_DATA_PATH=" + folder + "/data");
    env.push_back("DREX_SYSTEM_PATH=" + folder + "/system");
    env.push_back("DREX_DOWNLOAD_PATH=" + folder + "/downloads");
    env.push_back("DREX_PRINT_ACCESS=1");
    // In debug mode the log goes to a file in the test folder itself. LogFileOf asks for the same
    // variable to know where to look, so the two have to change together.
    if (std::getenv("KYT_E2E_DEBUG")) {
        env.push_back(std::string("WLOG_LEVEL=") +
                      (std::getenv("KYT_E2E_LEVEL") ? std::getenv("KYT_E2E_LEVEL") : "DEBUG"));
        env.push_back("WLOG_APPENDER=FILE");
        env.push_back("WLOG_FILEAPPENDER_OUTPUT_FILE_PATH=" + folder);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const std::string executable = launch.executable.empty() ? std::string(KYT_DREXKYT) : launch.executable;
    // The prefix is a wrapper command placed in front: the prefix nice, -n, 5 gives nice -n 5,
    // then the executable, then its arguments.
    std::vector<std::string> argv = launch.prefix;
    argv.push_back(executable);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string program = launch.prefix.empty() ? executable : launch.prefix.front();
    // These arrays point into the strings of argv and env, so neither vector may change from here
    // until the spawn is done. Both arrays end with a null pointer, as exec requires.
    std::vector<char*> a, e;
    for (auto& s : argv)
        a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env)
        e.push_back(s.data());
    e.push_back(nullptr);
    // The actions run in the child in the order they are added. It also closes the read ends,
    // since a child holding the reader of its own output would not notice that the test had
    // stopped reading.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    if (launch.input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // The first word of a prefix is searched for on PATH; the executable alone is taken as a path.
    const int spawned = launch.prefix.empty()
                            ? posix_spawn(&pid_, program.c_str(), &actions, nullptr, a.data(), e.data())
                            : posix_spawnp(&pid_, program.c_str(), &actions, nullptr, a.data(), e.data());
    // After a failed spawn the content of pid_ is unspecified. The value -1 makes Signal, Wait and
    // the destructor leave it alone, where a stray number could hit another process.
    if (spawned != 0)
        pid_ = -1;
    // The write ends are closed here as well, for as long as the test held them the pipes would
    // not report end of file, and ReadLine relies on that to hand out an unfinished last line.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (launch.input) {
        ::close(in[0]);
        // Small enough for the pipe: written whole without waiting for the reader.
        const std::string& text = *launch.input;
        // A write may take only part of the text, so the loop goes on from where it stopped.
        // Without a child nothing is written; closing the end afterwards tells the reader that the
        // input is complete.
        size_t done = 0;
        while (pid_ > 0 && done < text.size()) {
            const ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(in[1]);
    }
    // From here the streams hold the read ends, and the destructor closes them.
    out_.fd = out[0];
    err_.fd = err[0];
    // Standard error is read without blocking the process: a full pipe would stop it.
    ::fcntl(err_.fd, F_SETFL, ::fcntl(err_.fd, F_GETFL) | O_NONBLOCK);
}

App::~App()
{
    // A status means the process was already reaped and its number may belong to another process
    // by now, so signals go out only while there is none.
    if (pid_ > 0 && !status_) {
        // The application leads a process group of its own once it runs: whatever it started goes with it.
        const bool group = ::getpgid(pid_) == pid_;
        // A negative number addresses a process group. A child still in the test's own group leads
        // none, so only the process itself is signalled then.
        auto signal = [&](int number) {
            if (group)
                ::kill(-pid_, number);
            ::kill(pid_, number);
        };
        // The program gets 10 s to end by itself. SIGKILL cannot be caught, so the blocking
        // waitpid after it returns and leaves no zombie.
        signal(SIGTERM);
        if (!Wait(10s)) {
            signal(SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    if (out_.fd >= 0)
        ::close(out_.fd);
    if (err_.fd >= 0)
        ::close(err_.fd);
}

// Does nothing once the process has been reaped, as its number could have been given to another
// process.
void App::Signal(int number)
{
    if (pid_ > 0 && !status_)
        ::kill(pid_, number);
}

// A process can be reaped only once, so the status is stored and later calls return it at once. A
// process that did not start gives an empty result, and so does a timeout.
std::optional<int> App::Wait(std::chrono::milliseconds timeout)
{
    if (status_ || pid_ <= 0)
        return status_;
    const auto end = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Death by a signal is reported the way a shell does: SIGTERM, number 15, becomes 143.
            // An exit code is passed through as it is.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // A process writing much must not stall on a full pipe while we wait for it.
        err_.Drain();
        if (Clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Takes what the pipe holds now without waiting: the poll with a zero timeout keeps the read from
// blocking. Bytes go both to buffer, from which ReadLine cuts lines, and to all, which keeps the
// full text.
void App::Stream::Drain()
{
    if (fd < 0)
        return;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return;
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return;
        buffer.append(chunk, static_cast<size_t>(n));
        all.append(chunk, static_cast<size_t>(n));
    }
}

// Lines already buffered are served first, even with a timeout of zero. With "a\nb" in the buffer
// the call returns "a" and leaves "b", which waits there for its newline; a timeout does not
// discard it.
std::optional<std::string> App::Stream::ReadLine(std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    for (;;) {
        const size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || fd < 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // One poll lasts 200 ms at most, then the loop looks at the buffer and the deadline again.
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 200))) <= 0)
            continue;
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n == 0) {
            // The other end closed: what is left is the last line.
            if (buffer.empty())
                return std::nullopt;
            std::string line;
            // Swapping empties the buffer, so the next call at end of file returns nothing instead
            // of the same line.
            line.swap(buffer);
            return line;
        }
        // A failed read, for instance one that was interrupted, is tried again until the time is
        // up.
        if (n < 0)
            continue;
        buffer.append(chunk, static_cast<size_t>(n));
        all.append(chunk, static_cast<size_t>(n));
    }
}

// Lines that do not match are consumed on the way: a later call cannot find them, though Output
// still contains them. The timeout covers the whole search, so each read gets only what is left of
// it.
std::optional<std::string> App::ReadLineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto line = out_.ReadLine(left);
        if (!line)
            return std::nullopt;
        if (line->rfind(prefix, 0) == 0)
            return line;
    }
}

// Returns everything printed so far, including lines that ReadLine handed out before, and does not
// wait for more.
std::string App::Output()
{
    out_.Drain();
    return out_.all;
}

std::string App::Errors()
{
    err_.Drain();
    return err_.all;
}

// ---- Desktop ----

namespace {

// Xlib's default handler ends the process on an error. Windows of other programs can vanish
// between being listed and being asked about, which must not end the test; Xlib ignores the
// returned value.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

std::string WindowName(Display* d, Window w)
{
    // _NET_WM_NAME (UTF-8) first, then WM_NAME.
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // The length counts units of 32 bits, so up to 4096 bytes of the title are read. A property of
    // another type yields no bytes, the name stays empty and WM_NAME gets its turn.
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (name.empty()) {
        char* old = nullptr;
        if (XFetchName(d, w, &old) && old) {
            name = old;
            XFree(old);
        }
    }
    return name;
}

// Walks the window tree and gathers the visible windows that have a name. A nameless window is
// taken for a frame and searched further, down to two levels below the root's children; a named
// one is not, so its inner widgets do not show up as windows.
void Collect(Display* d, Window root, Window w, int depth, std::vector<TopLevel>& out)
{
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i) {
        // A window that is gone by now or not viewable is left out along with what it contains.
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
            continue;
        const std::string name = WindowName(d, children[i]);
        if (!name.empty() || depth == 0) {
            int x = 0, y = 0;
            Window child = 0;
            // The attributes give a position relative to the parent, so the origin is translated
            // to the screen: a client at 1,20 inside a borderless frame at 100,50 is reported at
            // 101,70.
            XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
            if (!name.empty())
                out.push_back({children[i], name, x, y, a.width, a.height});
        }
        // A window manager's frames hold the client windows one or two levels down.
        if (depth < 2 && name.empty())
            Collect(d, root, children[i], depth + 1, out);
    }
    if (children)
        XFree(children);
}

} // namespace

// Stops early when the X server or the connection is missing, and starts openbox only when a
// window manager is wanted. The error handler set here holds for the whole process, not only for
// this connection.
Desktop::Desktop(const std::string& screen, bool windowManager)
    : xvfb_(screen, {"+extension", "RANDR"}), windowManager_(windowManager)
{
    if (!xvfb_.ok())
        return;
    XSetErrorHandler(IgnoreXError);
    display_ = XOpenDisplay(xvfb_.name().c_str());
    if (!display_ || !windowManager)
        return;
    // The window manager gets a copy of the environment in which DISPLAY names this server; with
    // the inherited value it would try to manage the display the test was started from.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0)
            env.emplace_back(*e);
    env.push_back("DISPLAY=" + xvfb_.name());
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    char arg0[] = "openbox";
    char* argv[] = {arg0, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&wm_, "openbox", &actions, nullptr, argv, envp.data()) != 0)
        wm_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (wm_ <= 0)
        return;
    // The window manager is up once it owns the screen's WM_S0 selection.
    const Atom selection = XInternAtom(display_, "WM_S0", False);
    WaitFor(Clock::now() + 20s, [&] { return XGetSelectionOwner(display_, selection) != 0; }, 50ms);
}

// The window manager is ended and reaped while the connection is still open. The member xvfb_ is
// destroyed only after this body, so both go before it.
Desktop::~Desktop()
{
    if (wm_ > 0) {
        ::kill(wm_, SIGTERM);
        int status = 0;
        ::waitpid(wm_, &status, 0);
    }
    if (display_)
        XCloseDisplay(display_);
}

std::vector<TopLevel> Desktop::Windows()
{
    std::vector<TopLevel> out;
    if (display_)
        Collect(display_, DefaultRootWindow(display_), DefaultRootWindow(display_), 0, out);
    return out;
}

// The list is fetched anew for each call. X reports children from the bottom of the stack to the
// top, so among several matching siblings the lowest one wins.
std::optional<TopLevel> Desktop::Find(const std::function<bool(const TopLevel&)>& match)
{
    for (const TopLevel& t : Windows())
        if (match(t))
            return t;
    return std::nullopt;
}

std::optional<TopLevel> Desktop::FindNamed(const std::string& part)
{
    return Find([&](const TopLevel& t) { return t.name.find(part) != std::string::npos; });
}

// The search result is kept by the condition itself, so the window that ended the wait is the one
// returned. After a timeout the last search found nothing and the result is empty.
std::optional<TopLevel> Desktop::WaitForWindow(const std::string& part, Clock::time_point deadline)
{
    std::optional<TopLevel> found;
    WaitFor(deadline, [&] { return (found = FindNamed(part)).has_value(); });
    return found;
}

// Screen -1 means the screen the pointer is on. XSync waits until the server has processed the
// motion, so a button event sent next happens at the new place.
void Desktop::MovePointer(int x, int y)
{
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

// The pauses give the program time to handle the pointer's arrival before the press, and to see
// press and release as two steps.
void Desktop::Click(int x, int y, int button)
{
    MovePointer(x, y);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, CurrentTime);
    XSync(display_, False);
}

// XTEST sends key codes, not characters, so Shift has to be held when the symbol is not the key's
// plain one: for "A" the key's first level is "a", the two differ and Shift is pressed around it.
// For "a" they are equal.
void Desktop::Key(KeySym sym)
{
    const KeyCode code = XKeysymToKeycode(display_, sym);
    const bool shift = XkbKeycodeToKeysym(display_, code, 0, 0) != sym;
    const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
    if (shift)
        XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(20ms);
}

// Keys go down in the given order and up in reverse: Control down, A down, A up, Control up. That
// keeps the modifier held around the key. Shift is not added here, so a caller that needs it has
// to list it.
void Desktop::Chord(const std::vector<KeySym>& keys)
{
    for (KeySym k : keys)
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), True, CurrentTime);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *k), False, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(20ms);
}

// Characters are sent one at a time as key strokes. A tab, other control characters except the
// newline, and the bytes of non-ASCII text get no symbol and are skipped.
void Desktop::Type(const std::string& text)
{
    for (char c : text) {
        KeySym sym = 0;
        switch (c) {
        case ' ': sym = XK_space; break;
        case ':': sym = XK_colon; break;
        case '.': sym = XK_period; break;
        case '-': sym = XK_minus; break;
        case '_': sym = XK_underscore; break;
        case '/': sym = XK_slash; break;
        case '\n': sym = XK_Return; break;
        default:
            // The Latin-1 keysyms of printable ASCII are the characters' own codes ("=", "$", "&", ">" ...).
            if (c > ' ' && c < 0x7F)
                sym = static_cast<KeySym>(c);
        }
        if (sym)
            Key(sym);
    }
}

// The mask keeps red, green and blue and drops the byte above them, so results compare equal to
// 0xRRGGBB constants. A failed grab returns 0, which is also black.
uint32_t Desktop::PixelAt(int x, int y)
{
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    const uint32_t p = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
}

// Pixels are stored row by row: on a screen 800 wide the pixel at x 3, y 2 has index 1603. An
// image of the root includes the windows shown on it. When the grab fails the vector is empty,
// though width and height are set.
std::vector<uint32_t> Desktop::Grab(int& width, int& height)
{
    width = DisplayWidth(display_, DefaultScreen(display_));
    height = DisplayHeight(display_, DefaultScreen(display_));
    std::vector<uint32_t> out;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return out;
    out.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
    XDestroyImage(image);
    return out;
}

// The pointer goes to the middle of the width and close to the top edge: 10 pixels down, or half
// the height for a window lower than 20. The pause lets the focus change reach the program before
// keys follow.
void Desktop::Focus(const TopLevel& window)
{
    MovePointer(window.x + window.width / 2, window.y + std::min(10, window.height / 2));
    XSetInputFocus(display_, window.window, RevertToParent, CurrentTime);
    XRaiseWindow(display_, window.window);
    XSync(display_, False);
    std::this_thread::sleep_for(200ms);
}

// Asks the program to close the window, as a title bar's button does, instead of destroying it.
// The program may put up a question first, which EndSession answers. An empty event mask sends the
// message to the client that created the window.
void Desktop::Close(const TopLevel& window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window.window, False, NoEventMask, &event);
    XSync(display_, False);
}

std::vector<std::string> Desktop::NetWmState(Window window)
{
    std::vector<std::string> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
    auto* old = XSetErrorHandler(IgnoreXError);
    // Xlib hands out items of format 32 as longs, which is why they can be read as Atom values. At
    // most 64 of them are requested.
    if (XGetWindowProperty(display_, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            if (char* name = XGetAtomName(display_, atoms[i])) {
                out.emplace_back(name);
                XFree(name);
            }
    }
    if (data)
        XFree(data);
    // Errors arrive with a delay. Syncing first makes sure that those caused above reach the
    // ignoring handler before the previous one is put back.
    XSync(display_, False);
    XSetErrorHandler(old);
    return out;
}

// Returns 0 when the window has no transient hint or no longer exists. The handler is swapped and
// restored around a sync, as in NetWmState.
Window Desktop::TransientFor(Window window)
{
    Window owner = 0;
    auto* old = XSetErrorHandler(IgnoreXError);
    if (!XGetTransientForHint(display_, window, &owner))
        owner = 0;
    XSync(display_, False);
    XSetErrorHandler(old);
    return owner;
}

// A TopLevel is a snapshot; this looks up the same window again for its present title, place and
// size. The result is empty once the window is gone, hidden or nameless.
std::optional<TopLevel> Desktop::Refresh(const TopLevel& window)
{
    return Find([&](const TopLevel& t) { return t.window == window.window; });
}

// Climbs from parent to parent until it reaches the child of the root, which is the frame a window
// manager put around the window, or the window itself when there is none. The result carries the
// frame's identifier but the name of the window asked for.
std::optional<TopLevel> Desktop::FrameOf(const TopLevel& window)
{
    if (!display_)
        return std::nullopt;
    auto* old = XSetErrorHandler(IgnoreXError);
    const Window root = DefaultRootWindow(display_);
    Window w = window.window;
    std::optional<TopLevel> out;
    for (int depth = 0; depth < 16; ++depth) {
        Window r = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, w, &r, &parent, &children, &n))
            break;
        if (children)
            XFree(children);
        if (parent == root) {
            XWindowAttributes a{};
            int x = 0, y = 0;
            Window child = 0;
            // The translated origin lies inside the border, so the border is added on each side:
            // an inner origin of 101,51 with size 400 by 300 and a border of 1 becomes 100,50 with
            // size 402 by 302.
            if (XGetWindowAttributes(display_, w, &a) &&
                XTranslateCoordinates(display_, w, root, 0, 0, &x, &y, &child))
                out = TopLevel{w, window.name, x - a.border_width, y - a.border_width, a.width + 2 * a.border_width,
                               a.height + 2 * a.border_width};
            break;
        }
        // Only the root has no parent, so the climb has nowhere further to go.
        if (!parent)
            break;
        w = parent;
    }
    XSync(display_, False);
    XSetErrorHandler(old);
    return out;
}

// ---- Scene ----

uint32_t BlockColour(int bx, int by)
{
    // Each block's place gives its colour, which lets FindPicture tell a shifted picture from the
    // right one. Block 2,1 has red 90, green 70 and blue 150, that is 0x5A4696. For bx 0 to 7 and
    // by 0 to 5 each channel stays within 0 to 255.
    const uint32_t r = 40 + 25 * static_cast<uint32_t>(bx);
    const uint32_t g = 30 + 40 * static_cast<uint32_t>(by);
    const uint32_t b = 200 - 20 * static_cast<uint32_t>(bx) - 10 * static_cast<uint32_t>(by);
    return (r << 16) | (g << 8) | b;
}

// Each channel is compared by itself, as a difference of the whole numbers would weigh red far
// above blue. 0x646464 and 0x6E6464 differ by 10 in red, so they match with a tolerance of 10 but
// not with 9.
bool Near(uint32_t a, uint32_t b, int tolerance)
{
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
            return false;
    return true;
}

// The display is borrowed: the scene uses it in its destructor but does not close it, so the
// connection has to outlive the scene.
Scene::Scene(Display* display, int x, int y, int width, int height, bool managed)
    : display_(display), width_(width), height_(height)
{
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager from framing or moving the window, so it stays
    // exactly at x, y. A managed scene gives that up to be treated as an ordinary window.
    attributes.override_redirect = managed ? False : True;
    // Only event types selected here are delivered; Pump depends on the button and key presses
    // among them.
    attributes.event_mask = ButtonPressMask | KeyPressMask | ExposureMask | FocusChangeMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XStoreName(display_, window_, "road scene");
    XMapRaised(display_, window_);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    Paint();
}

Scene::~Scene()
{
    if (gc_)
        XFreeGC(display_, gc_);
    if (window_)
        XDestroyWindow(display_, window_);
    XSync(display_, False);
}

// The division drops a remainder, so a strip narrower than a block at the right or lower edge
// keeps its old content. Raising the window brings the pattern back on top of whatever covered it.
void Scene::Paint()
{
    for (int by = 0; by < height_ / kBlock; ++by)
        for (int bx = 0; bx < width_ / kBlock; ++bx) {
            XSetForeground(display_, gc_, BlockColour(bx, by));
            XFillRectangle(display_, window_, gc_, bx * kBlock, by * kBlock, kBlock, kBlock);
        }
    XRaiseWindow(display_, window_);
    XSync(display_, False);
}

void Scene::Fill(uint32_t colour)
{
    XSetForeground(display_, gc_, colour);
    XFillRectangle(display_, window_, gc_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    XSync(display_, False);
}

// Draws the whole pattern again, but the clip lets only the given area change. The blocks thus
// stay aligned to the window and not to the area.
void Scene::PaintArea(int x, int y, int width, int height)
{
    XRectangle clip{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(width),
                    static_cast<unsigned short>(height)};
    XSetClipRectangles(display_, gc_, 0, 0, &clip, 1, Unsorted);
    for (int by = 0; by < height_ / kBlock; ++by)
        for (int bx = 0; bx < width_ / kBlock; ++bx) {
            XSetForeground(display_, gc_, BlockColour(bx, by));
            XFillRectangle(display_, window_, gc_, bx * kBlock, by * kBlock, kBlock, kBlock);
        }
    // The clip belongs to the shared graphics context and would cut off later calls of Paint, Fill
    // and FillRect if it stayed.
    XSetClipMask(display_, gc_, None);
    XSync(display_, False);
}

void Scene::FillRect(int x, int y, int width, int height, uint32_t colour)
{
    XSetForeground(display_, gc_, colour);
    XFillRectangle(display_, window_, gc_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
}

// Handles the events that have arrived and returns without waiting for more. Events for other
// windows on the same connection are taken from the queue and dropped.
void Scene::Pump()
{
    while (XPending(display_)) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.xany.window != window_)
            continue;
        if (event.type == ButtonPress)
            buttons_.emplace_back(event.xbutton.x, event.xbutton.y);
        if (event.type == KeyPress) {
            // Presses and text are counted apart, because a modifier is a press without a
            // character: an "A" typed with Shift adds two presses but one letter.
            ++keyPresses_;
            char chars[16] = {};
            KeySym sym = 0;
            const int n = XLookupString(&event.xkey, chars, sizeof(chars), &sym, nullptr);
            if (n > 0)
                text_.append(chars, static_cast<size_t>(n));
        }
    }
}

// Events still queued are read first; otherwise input from before this call would be counted after
// it.
void Scene::Clear()
{
    Pump();
    text_.clear();
    keyPresses_ = 0;
    buttons_.clear();
}

// A window manager does not hand the focus to an override-redirect window, so the scene has to
// take it itself to receive keys.
void Scene::TakeFocus()
{
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
}

// Tries the positions row by row and returns the top left corner of the first one where the
// pattern fits. The loop bounds admit only places where the whole width by height area lies on the
// screen.
std::optional<std::pair<int, int>> FindPicture(Desktop& desktop, int width, int height)
{
    int w = 0, h = 0;
    const std::vector<uint32_t> pixels = desktop.Grab(w, h);
    if (pixels.empty())
        return std::nullopt;
    auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + x]; };
    const uint32_t first = BlockColour(0, 0);
    for (int y = 0; y + height <= h; ++y)
        for (int x = 0; x + width <= w; ++x) {
            // Two points of the first block are checked before anything else, which rules out most
            // positions cheaply.
            if (!Near(at(x, y), first) || !Near(at(x + 50, y + 50), first))
                continue;
            // One point inside each block is compared with the colour for its place: the block
            // right of the first must be near red 65, green 30, blue 180. The first mismatch ends
            // both loops.
            bool all = true;
            for (int by = 0; by < height / kBlock && all; ++by)
                for (int bx = 0; bx < width / kBlock && all; ++bx)
                    all = Near(at(x + bx * kBlock + 50, y + by * kBlock + 50), BlockColour(bx, by));
            if (all)
                return std::make_pair(x, y);
        }
    return std::nullopt;
}

// ---- files ----

bool WriteFile(const std::string& path, const std::string& text)
{
    // The path needs a slash: what stands before the last one is created as the folder, with its
    // parents.
    const std::string folder = path.substr(0, path.rfind('/'));
    if (::system(("mkdir -p '" + folder + "'").c_str()) != 0)
        return false;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f << text;
    // Buffered text may reach the disk only on closing, so the stream is judged after that: a full
    // disk then yields false. The mode leaves the file to its owner alone.
    f.close();
    ::chmod(path.c_str(), 0600);
    return static_cast<bool>(f);
}

// A missing or unreadable file gives empty text, the same as an empty file; KeepServicesLocal
// builds on this.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---- clipboard ----

std::string Run(const std::string& command)
{
    // Collects the command's standard output until it is closed. The exit status is not passed on,
    // so a caller sees a failure only through the text, which is empty when the command could not
    // be started.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string text;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

std::string Quote(const std::string& text)
{
    // Nothing inside single quotes is special to the shell except the quote itself, so each one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Hashes the signed part of a certificate. The second line of asn1parse describes it, such as
// 4:d=1 hl=4 l= 700; with colons and equals signs turned into blanks, word 1 is the offset, word 5
// the header length and word 7 the content length. Here tail starts at byte 5, counted from 1, and
// head takes 704 bytes.
std::string TbsHash(const std::string& certificate)
{
    const std::string f = Quote(certificate);
    return Run("set -- $(openssl asn1parse -in " + f + " | sed -n 2p | sed 's/[:=]/ /g'); openssl x509 -in " + f +
               " -outform DER | tail -c +$(($1 + 1)) | head -c $(($5 + $7)) | sha256sum | cut -c1-64 | tr -d '\\n'");
}

// printf %s passes the text on without a newline or any reading of backslashes. The clipboard
// lives in the program that owns it, so xclip stays in the background to serve it after this call
// returns.
bool SetClipboard(const std::string& display, const std::string& text)
{
    const std::string command = "printf %s " + Quote(text) + " | DISPLAY=" + Quote(display) +
                                " xclip -selection clipboard -i >/dev/null 2>&1";
    return ::system(command.c_str()) == 0;
}

// The text comes from the clipboard's owner, which might not answer, so the request is cut off
// after 15 s. A failure gives empty text.
std::string ReadClipboard(const std::string& display)
{
    return Run("DISPLAY=" + Quote(display) + " timeout 15 xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
}

// ---- private network ----

PrivateNetwork RunInPrivateNetwork(int& status)
{
    // Runs the current test a second time in a network namespace of its own. The outer call starts
    // that run and returns Ran with its exit code; the inner call recognises itself by
    // KYT_ROAD_NETNS and returns Inside. In the other cases status stays -1. It has to be called
    // from within a running test, whose name it needs.
    status = -1;
    if (std::getenv("KYT_ROAD_NETNS")) {
        // A new namespace starts with its loopback device down and without the private address, so
        // both are set up before the test body goes on.
        const std::string setup = std::string("ip link set lo up && ip addr add ") + kPrivateAddress + "/24 dev lo";
        return ::system(setup.c_str()) == 0 ? PrivateNetwork::Inside : PrivateNetwork::Unavailable;
    }
    // Creating a namespace may be forbidden and the ip tool may be absent, so both are tried
    // before the test is started again.
    if (::system("unshare -n true >/dev/null 2>&1") != 0 || ::system("ip -V >/dev/null 2>&1") != 0)
        return PrivateNetwork::Unavailable;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    // The path names this process by number, because /proc/self would mean the shell or unshare
    // when they resolve it. The filter limits the second run to the one test.
    const std::string command = "KYT_ROAD_NETNS=1 unshare -n /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter='" + filter + "'";
    const int result = ::system(command.c_str());
    status = WIFEXITED(result) ? WEXITSTATUS(result) : 128 + WTERMSIG(result);
    return PrivateNetwork::Ran;
}

// ---- Road ----

namespace {

int ScreenSize(const std::string& screen, bool height)
{
    // Reads the first two numbers and ignores the rest: 1280x720x24 gives 1280 and 720. Text that
    // does not match leaves zeros.
    int w = 0, h = 0;
    std::sscanf(screen.c_str(), "%dx%d", &w, &h);
    return height ? h : w;
}

} // namespace

// Builds the setting step by step and stops at the first failure; ok_ is set only by the last
// step. The scene is painted before the sharing program starts, and the viewer is not started here
// but by StartViewer.
Road::Road(RoadOptions options) : options_(std::move(options))
{
    if (!folder_.ok())
        return;
    shared_ = std::make_unique<Desktop>(options_.sharedScreen);
    viewing_ = std::make_unique<Desktop>(options_.viewingScreen, options_.windowManager);
    if (!shared_->ok() || !viewing_->ok())
        return;
    scene_ = std::make_unique<Scene>(shared_->display(), 0, 0, ScreenSize(options_.sharedScreen, false),
                                     ScreenSize(options_.sharedScreen, true));
    // The settings are written before App runs, which then adds the switches for the outside
    // services that the test did not name.
    if (!options_.sharerConfig.empty() &&
        !WriteFile(sharerFolder() + "/data/DrexKyt.cfg", options_.sharerConfig + "\n"))
        return;
    if (!options_.viewerConfig.empty() &&
        !WriteFile(viewerFolder() + "/data/DrexKyt.cfg", options_.viewerConfig + "\n"))
        return;
    // The test's own preparation comes after the settings, so it can change or replace them, and
    // before the first program starts.
    if (options_.prepareFolder && (!options_.prepareFolder(sharerFolder()) || !options_.prepareFolder(viewerFolder())))
        return;
    sharer_ = std::make_unique<App>(shared_->name(), sharerFolder(), options_.sharerArgs, options_.sharerEnv,
                                    options_.sharerLaunch);
    if (!sharer_->ok())
        return;
    ok_ = ReadAccess(60s);
}

// The stored address, port and password change only when all three were read from one line, so a
// failed call keeps the earlier values.
bool Road::ReadAccess(std::chrono::milliseconds wait)
{
    const auto line = sharer_->ReadLineStartingWith("address ", wait);
    if (!line)
        return false;
    // The width of 255 leaves room for the closing zero. The %s format stops at a blank, so
    // neither host nor password may contain one.
    char host[256] = {}, password[256] = {};
    int port = 0;
    if (std::sscanf(line->c_str(), "address %255s port %d password %255s", host, &port, password) != 3 || port <= 0)
        return false;
    host_ = host;
    port_ = port;
    password_ = password;
    return true;
}

// The program is started by the first call only; later calls just look for its main window again.
std::optional<TopLevel> Road::StartViewer(const Budget& budget)
{
    if (!viewer_) {
        viewer_ = std::make_unique<App>(viewing_->name(), viewerFolder(), options_.viewerArgs, options_.viewerEnv);
        if (!viewer_->ok())
            return std::nullopt;
    }
    main_ = std::nullopt;
    WaitFor(budget.Deadline(90s), [&] {
        // The whole title has to match, since a session window's title begins with the same words.
        main_ = viewing_->Find([](const TopLevel& t) { return t.name == "Drex Kyt"; });
        return main_.has_value();
    });
    return main_;
}

// Success means that some window other than the main one has come up, be it a prompt, a message or
// a session. The call therefore expects only the main window to be open.
bool Road::TypeTarget(const std::string& target, const Budget& budget)
{
    if (!main_ && !StartViewer(budget))
        return false;
    // The target box has the focus from the start: the address, then Return (the default Connect). Keys typed
    // before the window reads them would be lost: the address is typed again (over the old text) while no other
    // window of the viewer has come up.
    auto others = [&] {
        return viewing_->Find([&](const TopLevel& t) { return t.window != main_->window && !t.name.empty(); });
    };
    // Up to four attempts, each waiting as long as 30 s for a window if the budget allows. From
    // the second one on, Control+A selects the old text so that typing replaces it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        viewing_->Focus(*main_);
        std::this_thread::sleep_for(300ms);
        if (attempt > 0)
            viewing_->Chord({XK_Control_L, XK_a});
        viewing_->Type(target);
        viewing_->Key(XK_Return);
        if (WaitFor(budget.Deadline(30s), [&] { return others().has_value(); }))
            return true;
    }
    return false;
}

std::optional<TopLevel> Road::SessionWindow()
{
    // The session window's title names the peer; it is the one top-level window that is neither the main window
    // nor a prompt.
    return viewing_->Find([&](const TopLevel& t) {
        return (!main_ || t.window != main_->window) && t.name.find("Certificate") == std::string::npos &&
               t.name.find("Security") == std::string::npos && t.name.find("Connect") == std::string::npos &&
               t.name != "Drex Kyt";
    });
}

// Types the sharer's address and goes on with AwaitLogIn, which hands each prompt to onPrompt
// before answering it.
std::optional<TopLevel> Road::LogIn(const Budget& budget, const std::function<void(const TopLevel&)>& onPrompt)
{
    if (!TypeTarget(target(), budget))
        return std::nullopt;
    return AwaitLogIn(budget, onPrompt);
}

std::optional<TopLevel> Road::AwaitLogIn(const Budget& budget, const std::function<void(const TopLevel&)>& onPrompt)
{
    // The window answered last and the time of the answer are kept for each kind of prompt. The
    // same window is answered again only after 10 s, as it may take a while to close; one with a
    // new identifier is answered at once.
    Window certificate = 0, credentials = 0;
    Clock::time_point certificateAt{}, credentialsAt{};
    // A session window counts only after a password has been sent and while neither prompt is
    // open, so the call does not return in the middle of the log-in.
    bool loggedIn = false;
    for (auto end = budget.Deadline(150s); Clock::now() < end; std::this_thread::sleep_for(300ms)) {
        if (auto prompt = viewing_->FindNamed("Certificate");
            prompt && (prompt->window != certificate || Clock::now() - certificateAt > 10s)) {
            // The title can appear before the prompt is ready for keys; the pause also means the
            // callback sees it drawn.
            std::this_thread::sleep_for(300ms);
            if (onPrompt)
                onPrompt(*prompt);
            viewing_->Focus(*prompt);
            viewing_->Key(XK_Return);
            ++certificatePrompts_;
            certificate = prompt->window;
            certificateAt = Clock::now();
            continue;
        }
        if (auto login = viewing_->FindNamed("Security");
            login && (login->window != credentials || Clock::now() - credentialsAt > 10s)) {
            std::this_thread::sleep_for(300ms);
            if (onPrompt)
                onPrompt(*login);
            viewing_->Focus(*login);
            // Selecting everything first replaces what the box already holds, such as the password
            // of an earlier attempt.
            viewing_->Chord({XK_Control_L, XK_a});
            viewing_->Type(password_);
            viewing_->Key(XK_Return);
            credentials = login->window;
            credentialsAt = Clock::now();
            loggedIn = true;
            continue;
        }
        // The session window's title: the product name, " - " and the peer.
        if (loggedIn && !viewing_->FindNamed("Security") && !viewing_->FindNamed("Certificate"))
            if (auto session = viewing_->Find([](const TopLevel& t) { return t.name.rfind("Drex Kyt - ", 0) == 0; }))
                return session;
    }
    return std::nullopt;
}

std::optional<std::pair<int, int>> Road::Connect(const Budget& budget, const std::string& password)
{
    return ConnectTo(target(), budget, password);
}

bool Road::EndSession(const Budget& budget)
{
    // The window is remembered once at the start: the call succeeds when this very window is gone,
    // whatever else is open. Without a session window it returns false.
    const auto session = SessionWindow();
    if (!session)
        return false;
    // The question "disconnect?" comes up named after the product, like the main window: OK is its default.
    // Each question is answered once (again only when it is still there 5 s later): a Return that came after it
    // went would press the main window's Connect.
    Clock::time_point asked{}, answeredAt{};
    Window answered = 0;
    return WaitFor(budget.Deadline(60s), [&] {
        // Each round looks for the session window, then for a question, and asks to close only
        // when no question is open. The request is repeated after 5 s at the earliest, so a slow
        // program is not flooded with them.
        auto open = viewing_->Find([&](const TopLevel& t) { return t.window == session->window; });
        if (!open)
            return true;
        // The question has the same title as the main window, so it can only be told apart by its
        // identifier.
        auto question = viewing_->Find([&](const TopLevel& t) {
            return t.name == "Drex Kyt" && t.window != session->window && (!main_ || t.window != main_->window);
        });
        if (question) {
            if (question->window != answered || Clock::now() - answeredAt > 5s) {
                viewing_->Focus(*question);
                viewing_->Key(XK_Return);
                answered = question->window;
                answeredAt = Clock::now();
            }
        } else if (Clock::now() - asked > 5s) {
            viewing_->Close(*open);
            asked = Clock::now();
        }
        return false;
    }, 300ms);
}

// Answers the prompts as AwaitLogIn does, but ends when the scene's pattern is seen on the viewing
// screen instead of going by a title. The result is the picture's top left corner there.
std::optional<std::pair<int, int>> Road::ConnectTo(const std::string& target, const Budget& budget,
                                                   const std::string& password)
{
    if (!TypeTarget(target, budget))
        return std::nullopt;
    // An empty password stands for the one the sharer printed; a test passes its own to try
    // another.
    const std::string secret = password.empty() ? password_ : password;
    struct Answered {
        Window window = 0;
        Clock::time_point when{};
        // A prompt is due when it is a different window from the last one answered, or when the
        // same one is still there 10 s after the answer.
        bool Due(const TopLevel& t) const { return t.window != window || Clock::now() - when > 10s; }
    };
    Answered certificate, credentials;
    int credentialPrompts = 0;
    const int w = ScreenSize(options_.sharedScreen, false), h = ScreenSize(options_.sharedScreen, true);
    std::optional<std::pair<int, int>> picture;
    for (auto end = budget.Deadline(150s); !picture && Clock::now() < end; std::this_thread::sleep_for(300ms)) {
        if (auto prompt = viewing_->FindNamed("Certificate"); prompt && certificate.Due(*prompt)) {
            std::this_thread::sleep_for(300ms);
            viewing_->Focus(*prompt);
            viewing_->Key(XK_Return);
            ++certificatePrompts_;
            certificate = {prompt->window, Clock::now()};
            continue;
        }
        if (auto login = viewing_->FindNamed("Security"); login && credentials.Due(*login)) {
            std::this_thread::sleep_for(300ms);
            viewing_->Focus(*login);
            viewing_->Chord({XK_Control_L, XK_a});
            viewing_->Type(secret);
            viewing_->Key(XK_Return);
            credentials = {login->window, Clock::now()};
            ++credentialPrompts;
            continue;
        }
        // Searching means grabbing the whole screen, so it starts only after a password has been
        // typed.
        if (credentialPrompts > 0) {
            // At most 800 by 600 is looked for: of a shared screen of 1920 by 1080 only that much
            // of the top left has to be visible in the viewer.
            picture = FindPicture(*viewing_, std::min(w, 800), std::min(h, 600));
            // The X client draws its picture again now and then: each drawing is new damage to send.
            if (!picture)
                scene_->Paint();
        }
        if (std::getenv("KYT_E2E_DEBUG"))
            for (const TopLevel& t : viewing_->Windows())
                std::fprintf(stderr, "window '%s' %dx%d+%d+%d\n", t.name.c_str(), t.width, t.height, t.x, t.y);
    }
    return picture;
}

// Has to agree with the log settings that App puts into the environment in debug mode.
std::string LogFileOf(const std::string& folder)
{
    return std::getenv("KYT_E2E_DEBUG") ? folder + "/DrexKyt.log" : folder + "/data/logs/DrexKyt.log";
}

// Joins the text of the .log files in the folder and below it, in whatever order the directory
// lists them. The error code form does not throw, so a missing folder gives empty text and an
// error on the way ends the walk with what was gathered.
std::string Logged(const std::string& folder)
{
    std::string all;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file() && it->path().extension() == ".log")
            all += ReadFile(it->path().string());
    return all;
}

namespace {
// Places in the program's window, in pixels. The light is a square in the bottom left corner, and
// the box is measured from the left and bottom edges, so a change of height does not move either.
constexpr int kLightSize = 32;
constexpr int kIdBoxX = 210;
constexpr int kIdBoxFromBottom = 124;
} // namespace

// Counts the pixels close to the colour in the bottom left square of the window. For a window at y
// 100 with height 600 these are the rows 668 to 699; parts beyond the screen are left out.
int LampPixels(Desktop& desktop, const TopLevel& shown, uint32_t colour)
{
    // The window may have moved since it was found, so its present place is used, or the one
    // passed in when it can no longer be found.
    const TopLevel window = desktop.Refresh(shown).value_or(shown);
    int width = 0, height = 0;
    const std::vector<uint32_t> screen = desktop.Grab(width, height);
    int count = 0;
    const int top = window.y + window.height - kLightSize;
    for (int y = top; y < top + kLightSize && y < height; ++y)
        for (int x = window.x; x < window.x + kLightSize && x < width; ++x)
            if (y >= 0 && x >= 0 && Near(screen[static_cast<size_t>(y) * width + x], colour, 24))
                ++count;
    return count;
}

bool LightIs(Desktop& desktop, const TopLevel& window, uint32_t colour)
{
    // Of the 1024 pixels in the square 20 are enough, so the light need not fill it.
    return LampPixels(desktop, window, colour) >= 20;
}

// Reads the box the way a user would: click into it, select, copy. The clipboard is given a marker
// first, since old content could not be told from a fresh copy.
std::string CopyIdBox(Desktop& desktop, const TopLevel& shown)
{
    const TopLevel window = desktop.Refresh(shown).value_or(shown);
    SetClipboard(desktop.name(), "-");
    desktop.Click(window.x + kIdBoxX, window.y + window.height - kIdBoxFromBottom);
    desktop.Chord({XK_Control_L, XK_a});
    desktop.Chord({XK_Control_L, XK_c});
    // The application takes the clipboard once its X events are through: until then it still holds the marker.
    std::string copied;
    // When nothing was copied within 5 s the marker itself is returned, so a caller that gets "-"
    // knows that the copy did not take place.
    WaitFor(Clock::now() + 5s, [&] {
        copied = ReadClipboard(desktop.name());
        return copied != "-";
    }, 100ms);
    return copied;
}

// Keeps the test's folders for a later look when KYT_E2E_COPY names a place. It uses the Road, so
// it has to be destroyed before it, which declaring it after the Road ensures.
KeepFolders::~KeepFolders()
{
    if (const char* to = std::getenv("KYT_E2E_COPY")) {
        // The old copy is removed first because cp -r into an existing folder would put the new
        // one inside it.
        std::system(("rm -rf '" + std::string(to) + "' && cp -r '" + road.folder() + "' '" + to + "'").c_str());
        WriteFile(std::string(to) + "/sharer.err", road.sharer().Errors());
        if (road.viewer())
            WriteFile(std::string(to) + "/viewer.err", road.viewer()->Errors());
    }
}

// Counts matching pixels from x to the right, x included, up to the first that differs or the edge
// of the screen. A start outside the screen or on another colour gives 0.
int RunWidth(Desktop& desktop, int x, int y, uint32_t colour)
{
    int w = 0, h = 0;
    const std::vector<uint32_t> pixels = desktop.Grab(w, h);
    if (pixels.empty() || y < 0 || y >= h)
        return 0;
    int run = 0;
    for (int px = x; px >= 0 && px < w && Near(pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + px], colour, 12);
         ++px)
        ++run;
    return run;
}

// Looks only for the first block, by two points 20 pixels apart on the diagonal, so it also works
// where the rest of the pattern is covered or scaled. The scan goes row by row, which makes the
// first hit the top left corner.
std::optional<std::pair<int, int>> PictureCorner(Desktop& desktop)
{
    int w = 0, h = 0;
    const std::vector<uint32_t> pixels = desktop.Grab(w, h);
    const uint32_t first = BlockColour(0, 0);
    for (int y = 0; y + 20 < h; ++y)
        for (int x = 0; x + 20 < w; ++x) {
            const auto at = [&](int px, int py) {
                return pixels[static_cast<size_t>(py) * static_cast<size_t>(w) + static_cast<size_t>(px)];
            };
            if (Near(at(x, y), first, 8) && Near(at(x + 20, y + 20), first, 8))
                return std::make_pair(x, y);
        }
    return std::nullopt;
}

} // namespace road
