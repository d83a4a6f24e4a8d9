// Two processes of the real executable, each on an X server of its own: the first shares its desktop, the second
// is the user's viewer. The test types the first one's address into the viewer's main window through XTest,
// presses Return, accepts the certificate prompt, types the password into the credentials window, and then finds
// the first desktop's picture in the viewer's session window and clicks into it; the click reaches an X client on
// the first desktop.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/temp_dir.h"
#include "xvfb_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSharedWidth = 800;
constexpr int kSharedHeight = 600;
constexpr int kBlock = 100;

// The first desktop's picture: 8 x 6 blocks of distinct colours (0xRRGGBB).
uint32_t BlockColour(int bx, int by)
{
    const uint32_t r = 40 + 25 * static_cast<uint32_t>(bx);
    const uint32_t g = 30 + 40 * static_cast<uint32_t>(by);
    const uint32_t b = 200 - 20 * static_cast<uint32_t>(bx) - 10 * static_cast<uint32_t>(by);
    return (r << 16) | (g << 8) | b;
}

bool Near(uint32_t a, uint32_t b, int tolerance = 24)
{
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
            return false;
    return true;
}

// One process of the executable with its own folders and display; its standard output is read by line.
class App {
public:
    App(const std::string& display, const std::string& folder, const std::vector<std::string>& args)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0 && v.rfind("DREX_", 0) != 0)
                env.push_back(v);
        }
        env.push_back("DISPLAY=" + display);
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("DREX_DATA_PATH=" + folder + "/data");
        env.push_back("DREX_SYSTEM_PATH=" + folder + "/system");
        env.push_back("DREX_DOWNLOAD_PATH=" + folder + "/downloads");
        env.push_back("DREX_PRINT_ACCESS=1");
        if (std::getenv("KYT_E2E_DEBUG")) {
            // Each process's log in its folder.
            env.push_back(std::string("WLOG_LEVEL=") +
                          (std::getenv("KYT_E2E_LEVEL") ? std::getenv("KYT_E2E_LEVEL") : "DEBUG"));
            env.push_back("WLOG_APPENDER=FILE");
            env.push_back("WLOG_FILEAPPENDER_OUTPUT_FILE_PATH=" + folder);
        }
        std::vector<std::string> argv = {KYT_DREXKYT};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a, e;
        for (auto& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, KYT_DREXKYT, &actions, nullptr, a.data(), e.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~App()
    {
        if (pid_ > 0) {
            // The application leads a process group of its own once it runs: whatever it started goes with it.
            const bool group = ::getpgid(pid_) == pid_;
            auto signal = [&](int number) {
                if (group)
                    ::kill(-pid_, number);
                ::kill(pid_, number);
            };
            signal(SIGTERM);
            int status = 0;
            for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(50ms);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                signal(SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (out_ >= 0)
            ::close(out_);
    }
    bool ok() const { return pid_ > 0; }
    // A line of its standard output, or nothing within the time.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof(chunk));
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

struct TopLevel {
    Window window;
    std::string name;
    int x, y, width, height;
};

std::vector<TopLevel> TopLevels(Display* d)
{
    std::vector<TopLevel> out;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &count))
        return out;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
            continue;
        char* name = nullptr;
        XFetchName(d, children[i], &name);
        out.push_back({children[i], name ? name : "", a.x, a.y, a.width, a.height});
        if (name)
            XFree(name);
    }
    if (children)
        XFree(children);
    return out;
}

std::optional<TopLevel> FindWindow(Display* d, const std::function<bool(const TopLevel&)>& match)
{
    for (const TopLevel& t : TopLevels(d))
        if (match(t))
            return t;
    return std::nullopt;
}

void MovePointer(Display* d, int x, int y)
{
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
}

void Click(Display* d, int x, int y)
{
    MovePointer(d, x, y);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

void Key(Display* d, KeySym sym)
{
    const KeyCode code = XKeysymToKeycode(d, sym);
    const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
    if (shift)
        XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(20ms);
}

// A key pressed with a modifier held (Ctrl+A).
void Chord(Display* d, KeySym modifier, KeySym sym)
{
    const KeyCode held = XKeysymToKeycode(d, modifier);
    const KeyCode code = XKeysymToKeycode(d, sym);
    XTestFakeKeyEvent(d, held, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XTestFakeKeyEvent(d, held, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(20ms);
}

void Type(Display* d, const std::string& text)
{
    for (char c : text) {
        const char name[2] = {c, 0};
        KeySym sym = c == ':' ? XK_colon : c == '.' ? XK_period : XStringToKeysym(name);
        Key(d, sym);
    }
}

uint32_t Pixel(XImage* image, int x, int y)
{
    return static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
}

// Where the first desktop's picture starts on the viewer's screen, when it is there.
std::optional<std::pair<int, int>> FindPicture(Display* d)
{
    const int w = DisplayWidth(d, DefaultScreen(d));
    const int h = DisplayHeight(d, DefaultScreen(d));
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, w, h, AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    if (const char* dump = std::getenv("KYT_E2E_DUMP")) {
        const std::string temp = std::string(dump) + ".part";
        if (FILE* f = std::fopen(temp.c_str(), "wb")) {
            std::fprintf(f, "P6 %d %d 255\n", w, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint32_t p = Pixel(image, x, y);
                    const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                                  static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)};
                    std::fwrite(rgb, 1, 3, f);
                }
            std::fclose(f);
            std::rename(temp.c_str(), dump);
        }
    }
    std::optional<std::pair<int, int>> found;
    const uint32_t first = BlockColour(0, 0);
    for (int y = 0; y + kSharedHeight <= h && !found; ++y) {
        for (int x = 0; x + kSharedWidth <= w; ++x) {
            if (!Near(Pixel(image, x, y), first) || !Near(Pixel(image, x + 50, y + 50), first))
                continue;
            bool all = true;
            for (int by = 0; by < kSharedHeight / kBlock && all; ++by)
                for (int bx = 0; bx < kSharedWidth / kBlock && all; ++bx)
                    all = Near(Pixel(image, x + bx * kBlock + 50, y + by * kBlock + 50), BlockColour(bx, by));
            if (all) {
                found = std::make_pair(x, y);
                break;
            }
        }
    }
    XDestroyImage(image);
    return found;
}

TEST(TwoProcesses, AViewerTypesTheAddressSeesTheDesktopAndClicksIntoIt)
{
    // Every wait is generous for a loaded machine, and all of them end within the test's own budget, so that the
    // test fails (and stops its processes and servers) before the test runner's time-out ends it.
    const auto budget = Clock::now() + 270s;
    auto Deadline = [budget](std::chrono::seconds wait) { return std::min(Clock::now() + wait, budget); };
    auto Until = [&](std::chrono::seconds wait) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Deadline(wait) - Clock::now());
    };
    kyt_test::Xvfb shared("800x600x24");
    ASSERT_TRUE(shared.ok());
    kyt_test::Xvfb viewing("1920x1080x24");
    ASSERT_TRUE(viewing.ok());
    using Connection = std::unique_ptr<Display, int (*)(Display*)>;
    Connection first(XOpenDisplay(shared.name().c_str()), &XCloseDisplay);
    Connection second(XOpenDisplay(viewing.name().c_str()), &XCloseDisplay);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Display* a = first.get();
    Display* b = second.get();
    kyt_test::TempDir folder("drexkyt_two");
    ASSERT_TRUE(folder.ok());

    // The X client on the first desktop: one window covering it, painted with the blocks, listening for clicks.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ExposureMask;
    const Window scene = XCreateWindow(a, DefaultRootWindow(a), 0, 0, kSharedWidth, kSharedHeight, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(a, scene);
    std::unique_ptr<std::remove_pointer_t<GC>, std::function<void(GC)>> gcOwner(XCreateGC(a, scene, 0, nullptr),
                                                                                [a](GC g) { XFreeGC(a, g); });
    GC gc = gcOwner.get();
    auto paint = [&] {
        for (int by = 0; by < kSharedHeight / kBlock; ++by)
            for (int bx = 0; bx < kSharedWidth / kBlock; ++bx) {
                XSetForeground(a, gc, BlockColour(bx, by));
                XFillRectangle(a, scene, gc, bx * kBlock, by * kBlock, kBlock, kBlock);
            }
        XRaiseWindow(a, scene);
        XSync(a, False);
    };
    paint();

    const std::string sharerFolder =
        std::getenv("KYT_E2E_SHARER") ? std::getenv("KYT_E2E_SHARER") : folder.Path("sharer");
    const std::string viewerFolder =
        std::getenv("KYT_E2E_VIEWER") ? std::getenv("KYT_E2E_VIEWER") : folder.Path("viewer");
    // The sharer starts without showing its window, so that the picture stays what the X client drew.
    ASSERT_EQ(::system(("mkdir -p '" + sharerFolder + "/data'").c_str()), 0);
    {
        FILE* config = std::fopen((sharerFolder + "/data/DrexKyt.cfg").c_str(), "w");
        ASSERT_NE(config, nullptr);
        std::fputs("{\"ShowMainWindowOnLaunch\": false}\n", config);
        std::fclose(config);
        ::chmod((sharerFolder + "/data/DrexKyt.cfg").c_str(), 0600);
    }
    App sharer(shared.name(), sharerFolder,
               {"--source-host", "127.0.0.1", "--source-port", "0", "--control-mode", "server"});
    ASSERT_TRUE(sharer.ok());
    std::optional<std::string> access;
    while ((access = sharer.ReadLine(Until(60s))) && access->rfind("address ", 0) != 0) {
    }
    ASSERT_TRUE(access.has_value()) << "the sharer never printed its address";
    char host[256] = {}, password[256] = {};
    int port = 0;
    ASSERT_EQ(std::sscanf(access->c_str(), "address %255s port %d password %255s", host, &port, password), 3)
        << *access;
    ASSERT_GT(port, 0);
    const std::string target = "127.0.0.1:" + std::to_string(port);

    App viewer(viewing.name(), viewerFolder, {"--control-mode", "client"});
    ASSERT_TRUE(viewer.ok());
    std::optional<TopLevel> main;
    for (auto end = Deadline(90s); !main && Clock::now() < end; std::this_thread::sleep_for(200ms))
        main = FindWindow(b, [](const TopLevel& t) { return t.name == "Drex Kyt"; });
    ASSERT_TRUE(main.has_value()) << "no main window on the viewer's desktop";

    // The target box has the focus from the start: the address, then Return (the default Connect). Keys go to the
    // window under the pointer (no window manager), so the pointer rests on the main window. Keys typed before the
    // window reads them would be lost: the address is typed again (over the old text) while no other window of the
    // viewer has come up.
    auto others = [&] {
        return FindWindow(b, [&](const TopLevel& t) { return t.window != main->window && !t.name.empty(); });
    };
    bool progress = false;
    for (int attempt = 0; attempt < 4 && !progress; ++attempt) {
        MovePointer(b, main->x + main->width / 2, main->y + 10);
        std::this_thread::sleep_for(500ms);
        if (attempt > 0)
            Chord(b, XK_Control_L, XK_a);
        Type(b, target);
        Key(b, XK_Return);
        for (auto end = Deadline(30s); !progress && Clock::now() < end; std::this_thread::sleep_for(200ms))
            progress = others().has_value();
    }
    ASSERT_TRUE(progress) << "the viewer did not start connecting";

    // The sharer's certificate is its own (no authority signed it): the prompt is accepted once (Return, the
    // default Accept). Then the password goes into the credentials window. A prompt still there some seconds after
    // its keys were sent gets them again.
    struct Answered {
        Window window = 0;
        Clock::time_point when{};
        bool Due(const TopLevel& t) const { return t.window != window || Clock::now() - when > 10s; }
    };
    Answered certificate, credentials;
    int certificatePrompts = 0, credentialPrompts = 0;
    std::optional<std::pair<int, int>> picture;
    for (auto end = Deadline(150s); !picture && Clock::now() < end; std::this_thread::sleep_for(300ms)) {
        if (auto prompt =
                FindWindow(b, [](const TopLevel& t) { return t.name.find("Certificate") != std::string::npos; });
            prompt && certificate.Due(*prompt)) {
            std::this_thread::sleep_for(300ms);
            MovePointer(b, prompt->x + prompt->width / 2, prompt->y + 5);
            std::this_thread::sleep_for(200ms);
            Key(b, XK_Return);
            certificate = {prompt->window, Clock::now()};
            ++certificatePrompts;
            continue;
        }
        if (auto login = FindWindow(b, [](const TopLevel& t) { return t.name.find("Security") != std::string::npos; });
            login && credentials.Due(*login)) {
            std::this_thread::sleep_for(300ms);
            MovePointer(b, login->x + login->width / 2, login->y + 5);
            std::this_thread::sleep_for(200ms);
            Chord(b, XK_Control_L, XK_a);
            Type(b, password);
            Key(b, XK_Return);
            credentials = {login->window, Clock::now()};
            ++credentialPrompts;
            continue;
        }
        if (credentialPrompts > 0) {
            picture = FindPicture(b);
            // The X client draws its picture again now and then: each drawing is new damage to send.
            if (!picture)
                paint();
        }
        if (std::getenv("KYT_E2E_DEBUG"))
            for (const TopLevel& t : TopLevels(b))
                std::fprintf(stderr, "window '%s' %dx%d+%d+%d\n", t.name.c_str(), t.width, t.height, t.x, t.y);
    }
    EXPECT_GE(certificatePrompts, 1) << "no certificate prompt";
    ASSERT_GE(credentialPrompts, 1) << "no credentials window";
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";

    // A click on block (3, 2) of the picture reaches the X client at that place of the first desktop.
    const int tx = 3 * kBlock + 50, ty = 2 * kBlock + 50;
    std::optional<std::pair<int, int>> pressed;
    for (auto end = Deadline(60s); !pressed && Clock::now() < end;) {
        Click(b, picture->first + tx, picture->second + ty);
        for (auto wait = Clock::now() + 2s; !pressed && Clock::now() < wait; std::this_thread::sleep_for(50ms)) {
            while (XPending(a)) {
                XEvent event{};
                XNextEvent(a, &event);
                if (event.type == ButtonPress && event.xbutton.window == scene)
                    pressed = std::make_pair(event.xbutton.x, event.xbutton.y);
            }
        }
    }
    ASSERT_TRUE(pressed.has_value()) << "the click did not reach the first desktop";
    EXPECT_NEAR(pressed->first, tx, 2);
    EXPECT_NEAR(pressed->second, ty, 2);
}

} // namespace
