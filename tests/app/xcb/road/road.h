// The user's road through the real executable: `drexkyt` processes on private X servers, driven through XTest as a
// person would, and the other side's X server, files and windows read back. One process is an App (its folders, its
// display, its standard output and error read by line); a Desktop is an Xvfb with the test's own connection and,
// when asked, a window manager (openbox); a Road is a sharer and a viewer brought to an open session window by
// typing the address, accepting the certificate and typing the password, as the user does. Every wait ends within
// the budget the test gives, so a failure stops the processes and servers before the test runner's time-out.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "xvfb_fixture.h"

namespace road {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A time budget for a whole test: each wait is the smaller of its own length and what is left.
class Budget {
public:
    explicit Budget(std::chrono::seconds total) : end_(Clock::now() + total) {}
    Clock::time_point Deadline(std::chrono::milliseconds wait) const { return std::min(Clock::now() + wait, end_); }
    std::chrono::milliseconds Left(std::chrono::milliseconds wait) const;

private:
    Clock::time_point end_;
};

// Polls `done` every `step` until it holds or the deadline passes; its last answer.
bool WaitFor(Clock::time_point deadline, const std::function<bool()>& done, std::chrono::milliseconds step = 200ms);

// How a process is started beyond its arguments: `prefix` runs before the executable (a program and its arguments
// that end by running the executable with the arguments after them, as "unshare -m ... --" does); `input`, when
// given, is what the process reads on standard input (then its end).
// `executable`, when not empty, is run instead of `drexkyt`.
struct Launch {
    std::vector<std::string> prefix;
    std::optional<std::string> input;
    std::string executable;
};

// One process of the executable. Its folders are <folder>/data, /system and /downloads; `env` adds or replaces
// variables ("NAME=value"). Standard output and standard error are read by line, each on its own.
// Which executable an App runs, when it is not `drexkyt` (a test peer).
struct Program {
    std::string path;
};

class App {
public:
    App(const std::string& display, const std::string& folder, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
    App(const std::string& display, const std::string& folder, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const Launch& launch);
    App(const Program& program, const std::string& display, const std::string& folder,
        const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~App(); // SIGTERM to the process group, then SIGKILL after 10 s
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) { return out_.ReadLine(timeout); }
    std::optional<std::string> ReadErrorLine(std::chrono::milliseconds timeout) { return err_.ReadLine(timeout); }
    // The first standard-output line starting with `prefix`, skipping the others.
    std::optional<std::string> ReadLineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout);
    // Everything both streams said so far (and until the process ends, when it has).
    std::string Output();
    std::string Errors();
    // Waits for the process's end: its exit code, 128 + signal when a signal ended it, nothing when it still runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Signal(int number);

private:
    struct Stream {
        int fd = -1;
        std::string buffer;
        std::string all;
        std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
        void Drain();
    };
    pid_t pid_ = -1;
    std::optional<int> status_;
    Stream out_, err_;
};

struct TopLevel {
    Window window;
    std::string name;
    int x, y, width, height;
};

// A private X server with the test's connection; with `windowManager`, openbox manages it (started when the server
// is, ended with it).
class Desktop {
public:
    explicit Desktop(const std::string& screen, bool windowManager = false);
    ~Desktop();
    bool ok() const { return display_ != nullptr && (!windowManager_ || wm_ > 0); }
    const std::string& name() const { return xvfb_.name(); }
    Display* display() const { return display_; }
    bool managed() const { return windowManager_; }

    // The viewable windows with a name: the top-level children of the root or, under a window manager, the client
    // windows inside its frames; position and size in root coordinates.
    std::vector<TopLevel> Windows();
    std::optional<TopLevel> Find(const std::function<bool(const TopLevel&)>& match);
    std::optional<TopLevel> FindNamed(const std::string& part); // name containing `part`
    std::optional<TopLevel> WaitForWindow(const std::string& part, Clock::time_point deadline);

    void MovePointer(int x, int y);
    void Click(int x, int y, int button = 1);
    void Key(KeySym sym);                         // shifted when the keysym needs it
    void Chord(const std::vector<KeySym>& keys);  // pressed in order, released in reverse
    void Type(const std::string& text);           // printable ASCII
    uint32_t PixelAt(int x, int y);               // 0xRRGGBB of the root window
    // The screen's pixels, 0xRRGGBB, row by row.
    std::vector<uint32_t> Grab(int& width, int& height);
    // Gives `window` the input focus the way a user's click on its title would (the pointer over it, XSetInputFocus).
    void Focus(const TopLevel& window);
    // Asks `window` to close the way a window manager's close button does (WM_DELETE_WINDOW).
    void Close(const TopLevel& window);
    // The atom names of a window's _NET_WM_STATE (empty when it has none).
    std::vector<std::string> NetWmState(Window window);
    // A window's WM_TRANSIENT_FOR (0 when it has none).
    Window TransientFor(Window window);
    // The window's current place and size in root coordinates, when it still exists.
    std::optional<TopLevel> Refresh(const TopLevel& window);
    // The outer frame of a client window in root coordinates: under a window manager the root's child that holds
    // it (title bar and borders included), without one the window itself.
    std::optional<TopLevel> FrameOf(const TopLevel& window);

private:
    kyt_test::Xvfb xvfb_;
    Display* display_ = nullptr;
    bool windowManager_ = false;
    pid_t wm_ = -1;
};

// An X client of the test on a desktop: one window (override-redirect unless asked otherwise) covering a rectangle,
// painted with a picture, recording the key presses and button presses it gets and the text the keys make.
class Scene {
public:
    Scene(Display* display, int x, int y, int width, int height, bool managed = false);
    ~Scene();
    Window window() const { return window_; }
    // Paints the 8 × 6 block picture of BlockColour (again), raised above the other windows.
    void Paint();
    void Fill(uint32_t colour);
    // Paints the block picture again inside the rectangle only, as a client answers an Expose of that area.
    void PaintArea(int x, int y, int width, int height);
    void FillRect(int x, int y, int width, int height, uint32_t colour);
    // Takes the pending events: presses are counted, keys turned into text through XLookupString.
    void Pump();
    std::string text() const { return text_; }
    int keyPresses() const { return keyPresses_; }
    std::vector<std::pair<int, int>> buttonPresses() const { return buttons_; }
    void Clear();
    void TakeFocus(); // XSetInputFocus on its window

private:
    Display* display_;
    Window window_ = 0;
    GC gc_ = nullptr;
    int width_, height_;
    std::string text_;
    int keyPresses_ = 0;
    std::vector<std::pair<int, int>> buttons_;
};

constexpr int kBlock = 100;
uint32_t BlockColour(int bx, int by);
bool Near(uint32_t a, uint32_t b, int tolerance = 24);
// Where a w × h block picture (top-left block colour BlockColour(0,0)) starts on the desktop's screen.
std::optional<std::pair<int, int>> FindPicture(Desktop& desktop, int width, int height);
// The width of the run of `colour` pixels on the row through (x, y), starting there: the size a block is shown at.
int RunWidth(Desktop& desktop, int x, int y, uint32_t colour);
// The picture's top-left corner: where block (0, 0) of the shown desktop starts, at any zoom (the first pixel of its
// colour on the screen, scanning rows).
std::optional<std::pair<int, int>> PictureCorner(Desktop& desktop);

// What a road starts with.
struct RoadOptions {
    std::string sharedScreen = "800x600x24";
    std::string viewingScreen = "1920x1080x24";
    bool windowManager = false;                 // openbox on the viewer's desktop
    std::string sharerConfig = "{\"ShowMainWindowOnLaunch\": false}"; // the sharer's DrexKyt.cfg
    std::string viewerConfig;                   // the viewer's DrexKyt.cfg, none when empty
    std::vector<std::string> sharerArgs = {"--source-host", "127.0.0.1", "--source-port", "0", "--control-mode",
                                           "server"};
    std::vector<std::string> viewerArgs = {"--control-mode", "client"};
    std::vector<std::string> sharerEnv, viewerEnv;
    Launch sharerLaunch; // how the sharer is started (directly, with nothing on standard input, by default)
    // Lays out what each application's folder holds before either starts (the sharer's, then the viewer's): false
    // fails the road.
    std::function<bool(const std::string& folder)> prepareFolder;
};

// A sharer on one desktop with a Scene covering it, and a viewer on another; Connect() brings the viewer to a
// session window showing the scene.
class Road {
public:
    explicit Road(RoadOptions options = {});
    bool ok() const { return ok_; }

    Desktop& shared() { return *shared_; }
    Desktop& viewing() { return *viewing_; }
    Scene& scene() { return *scene_; }
    App& sharer() { return *sharer_; }
    App* viewer() { return viewer_.get(); }
    const std::string& folder() const { return folder_.path(); }
    std::string sharerFolder() const { return folder_.Path("sharer"); }
    std::string viewerFolder() const { return folder_.Path("viewer"); }

    // What the sharer printed: "address A port P password W" (the first such line, and each later one).
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& password() const { return password_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // Reads the sharer's standard output for a newer "address ..." line (a password that changed), up to `wait`.
    bool ReadAccess(std::chrono::milliseconds wait);

    // Starts the viewer (when it does not run yet) and waits for its main window.
    std::optional<TopLevel> StartViewer(const Budget& budget);
    // Types `target` into the viewer's main window and presses Return, again while nothing answers.
    bool TypeTarget(const std::string& target, const Budget& budget);
    // Answers the certificate prompt with Return and the credentials window with `password` (the printed one by
    // default) until the session window shows the scene; the picture's top-left corner on the viewer's screen.
    std::optional<std::pair<int, int>> Connect(const Budget& budget, const std::string& password = {});
    // The same with the target the user types ("host:port").
    std::optional<std::pair<int, int>> ConnectTo(const std::string& target, const Budget& budget,
                                                 const std::string& password = {});
    // Closes the session window as the user does (its close button, then OK in the question) and waits until it
    // is gone; false when it stays.
    bool EndSession(const Budget& budget);
    // The viewer's session window, once there is one.
    std::optional<TopLevel> SessionWindow();
    // Answers the certificate prompt and the credentials window as Connect() does, until the session window is
    // there, without looking for the picture (a scaled one too); `onPrompt` sees each prompt before it is answered.
    std::optional<TopLevel> LogIn(const Budget& budget, const std::function<void(const TopLevel&)>& onPrompt = {});
    // The same for a connection the viewer started by other means (nothing is typed).
    std::optional<TopLevel> AwaitLogIn(const Budget& budget, const std::function<void(const TopLevel&)>& onPrompt = {});
    // How often Connect(), ConnectTo() and LogIn() answered a certificate prompt so far.
    int certificatePrompts() const { return certificatePrompts_; }

private:
    RoadOptions options_;
    kyt_test::TempDir folder_{"drexkyt_road"};
    std::unique_ptr<Desktop> shared_, viewing_;
    std::unique_ptr<Scene> scene_;
    std::unique_ptr<App> sharer_;
    std::unique_ptr<App> viewer_;
    std::optional<TopLevel> main_;
    std::string host_, password_;
    int port_ = 0;
    int certificatePrompts_ = 0;
    bool ok_ = false;
};

// A test of listening on the machine's own addresses runs again in a network namespace of its own (unshare -n),
// where loopback is up and 10.9.1.1/24 is the one outside address, so that it opens nothing on the host's
// addresses. Inside: this process is that run, go on. Ran: the run in the namespace ended with `status` (0 when
// every check there held; its output is this test's). Unavailable: no namespace can be made here.
enum class PrivateNetwork { Inside, Ran, Unavailable };
PrivateNetwork RunInPrivateNetwork(int& status);
constexpr const char* kPrivateAddress = "10.9.1.1";

// The start of such a test: outside the namespace it runs the test there and ends with that run's outcome (or
// skips where no namespace can be made); inside it goes on.
#define KYT_ROAD_IN_PRIVATE_NETWORK()                                                                            \
    do {                                                                                                       \
        int rerun_ = 0;                                                                                        \
        const auto where_ = ::road::RunInPrivateNetwork(rerun_);                                               \
        if (where_ == ::road::PrivateNetwork::Unavailable)                                                     \
            GTEST_SKIP() << "no network namespace of the test's own can be made here";                         \
        if (where_ == ::road::PrivateNetwork::Ran) {                                                           \
            EXPECT_EQ(rerun_, 0) << "the run in the test's own network namespace failed";                      \
            return;                                                                                            \
        }                                                                                                      \
    } while (false)

// The CLIPBOARD selection of a display through xclip, an X client independent of ours: SetClipboard makes `text` the
// selection (xclip owns it from the background until another client takes it over or the display ends);
// ReadClipboard is what pasting it gives (UTF-8), empty when no one owns it or the owner does not answer in 15 s.
bool SetClipboard(const std::string& display, const std::string& text);
std::string ReadClipboard(const std::string& display);
// Standard output of a shell command.
std::string Run(const std::string& command);
// The text quoted for the shell.
std::string Quote(const std::string& text);
// The SHA-256 of a PEM certificate's to-be-signed part (64 hex digits), as a viewer's known_hosts holds a
// certificate the user accepted for good.
std::string TbsHash(const std::string& certificate);

// Writes `text` to `path` with mode 0600, making its folder.
bool WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// The log file of the application started in `folder`: its data folder's logs folder, or with KYT_E2E_DEBUG the
// file the fixture names in the folder itself.
std::string LogFileOf(const std::string& folder);
// Everything the applications logged below `folder` so far (every .log file).
std::string Logged(const std::string& folder);

// The main window as a person reads it, at 96 DPI (the element rectangles counted from its bottom edge, so a menu
// bar above the tree or not makes no difference): the status light is the bottom-left 32 × 32 square, the Source
// ID box spans x 150..276 of the row 124..100 above the bottom.
constexpr uint32_t kLampGreen = 0x2DB83D; // the status lights' lamps
constexpr uint32_t kLampRed = 0xE04343;
// Pixels of the light's square near the lamp's colour, where the window is now (it may be placed again after it
// first shows); LightIs: enough of them to see the lamp lit in that colour.
int LampPixels(Desktop& desktop, const TopLevel& mainWindow, uint32_t colour);
bool LightIs(Desktop& desktop, const TopLevel& mainWindow, uint32_t colour);
// What the Source ID box holds, as a person gets it: a click into it, select all, copy, and the clipboard read
// back with xclip.
std::string CopyIdBox(Desktop& desktop, const TopLevel& mainWindow);

// With KYT_E2E_COPY=<folder>, the processes' folders (their logs with KYT_E2E_DEBUG) and their standard errors are
// kept there when the test ends.
struct KeepFolders {
    Road& road;
    ~KeepFolders();
};

} // namespace road
