/*
 * Starts an Xvfb child process, learns through a pipe which display number it picked and points
 * DISPLAY at it, so that Xlib calls and spawned clients reach that server. A failed start leaves
 * name_ empty, which is what ok() tests; display() and Run() check it before they use the server.
 * Stop() closes the test's own connection, then ends and reaps the child, and the destructor runs
 * it before it touches DISPLAY. DISPLAY and the X error handler belong to the whole process, so
 * fixtures alive at the same time share them.
 */
#include "xvfb_fixture.h"

#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace kyt_test {

namespace {

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged
// while it is in use. The closing null marks the end of the list for the spawn call.
std::vector<char*> Argv(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& extra)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                                     "tcp",  "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv = Argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps just the write end, whose number stands on its command line, so fds[1] has
    // to stay inheritable.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end gone, a server that exits early shows as end of file
    // on fds[0], and the loop below ends at once instead of waiting out the deadline.
    close(fds[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(fds[0]);
        return;
    }
    // Xvfb writes the display number once it accepts connections; a loaded machine gets 30 s.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 500) <= 0)
            continue;
        char c;
        const ssize_t n = read(fds[0], &c, 1);
        // The number ends at the newline: "99\n" is collected as "99" and gives the name ":99".
        if (n <= 0 || c == '\n')
            break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty())
        return;
    name_ = ":" + number;
    if (const char* previous = getenv("DISPLAY")) {
        hadPrevious_ = true;
        previous_ = previous;
    }
    setenv("DISPLAY", name_.c_str(), 1);
}

void Xvfb::Stop()
{
    // Closed while the server still runs: XCloseDisplay on a lost connection would reach Xlib's
    // I/O error handler, which ends the process.
    if (display_)
        XCloseDisplay(display_);
    display_ = nullptr;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

Xvfb::~Xvfb()
{
    Stop();
    if (hadPrevious_)
        setenv("DISPLAY", previous_.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

namespace {

int IgnoreXError(Display*, XErrorEvent*)
{
    return 0; // a failed request shows in the test's checks; Xlib's default handler would end the process
}

} // namespace

Display* Xvfb::display()
{
    XSetErrorHandler(IgnoreXError);
    if (!display_ && ok())
        display_ = XOpenDisplay(name_.c_str());
    return display_;
}

// The client finds the server through DISPLAY in the inherited environment, not through name_. The
// command needs at least the program name, and a client ended by a signal gives -1 too.
int Xvfb::Run(const std::vector<std::string>& command)
{
    if (!ok())
        return -1;
    std::vector<std::string> args = command;
    std::vector<char*> argv = Argv(args);
    pid_t child = -1;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool SetMonitors(Display* display, const std::vector<TestMonitor>& monitors)
{
    if (!display)
        return false;
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources || resources->noutput < 1) {
        if (resources)
            XRRFreeScreenResources(resources);
        return false;
    }
    // The primary monitor takes the server's one output (and is then listed first); the others have none.
    size_t primary = 0;
    // Without a flagged monitor, index 0 still takes the output but no output is made primary;
    // with several flagged, the last one takes it.
    bool anyPrimary = false;
    for (size_t i = 0; i < monitors.size(); i++) {
        if (monitors[i].primary) {
            primary = i;
            anyPrimary = true;
        }
    }
    for (size_t i = 0; i < monitors.size(); i++) {
        XRRMonitorInfo* info = XRRAllocateMonitor(display, i == primary ? 1 : 0);
        const std::string name = "TEST" + std::to_string(i);
        info->name = XInternAtom(display, name.c_str(), False);
        info->x = monitors[i].x;
        info->y = monitors[i].y;
        info->width = monitors[i].width;
        info->height = monitors[i].height;
        info->mwidth = monitors[i].mmWidth;
        info->mheight = monitors[i].mmHeight;
        info->primary = monitors[i].primary ? True : False;
        if (i == primary)
            info->outputs[0] = resources->outputs[0];
        XRRSetMonitor(display, root, info);
        XRRFreeMonitors(info);
    }
    XRRSetOutputPrimary(display, root, anyPrimary ? resources->outputs[0] : None);
    XRRFreeScreenResources(resources);
    // Waits until the server has handled the requests, so that a client on another connection sees
    // the monitors as soon as this returns.
    XSync(display, False);
    return true;
}

} // namespace kyt_test
