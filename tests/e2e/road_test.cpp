// The whole direct road: the listening server in interactive mode on 127.0.0.1 with its in-process system host over
// the X11 desktop platform, and a viewer that connects with KytSharee_ConnectUrl, logs in with SRP using the
// sharer's generated password, and decodes the sharer's screen into its frame buffer. Each case checks what the
// viewer's frame and the X server actually hold.
#include <gtest/gtest.h>

// Before the X headers, whose macros (None, Bool, Status) clash with their names.
#include "auth/auth.h"
#include "auth/credentials.h"
#include "codec/codec.h"
#include "core/proto_display.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/surface.h"
#include "services/system_host_server.h"
#include "session/server.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session/sharer.h"
#include "utils/i18n.h"
#include "utils/platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "platform/x11/system_x11.h"
#include "support/wait_until.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below, so the child
// sees the variables set with setenv just before the spawn.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using kyt_e2e::Frame;
using kyt_e2e::kHeight;
using kyt_e2e::kWidth;
using kyt_test::WaitUntil;

// Goes into the platform table as a bare function pointer under "KytSystem". The cast there hides
// the signature from the compiler, so a change to the return type or parameters here would not be
// caught.
KytSystem* NewX11System()
{
    return KytSystemEx_New();
}

// The sharing end: the server with the X11 platform behind its system host; each accepted sharer checks the
// viewer's SRP login against the generated password and attaches to the system host on association.
class Sharing {
public:
    // The password given, or one generated as the sharer shows it to its user.
    explicit Sharing(const char* password = nullptr)
    {
        // A password longer than 32 characters is cut to fit the buffer. When generation fails the
        // constructor returns with server_ still null, so ok() is false.
        if (password)
            std::snprintf(password_, sizeof(password_), "%s", password);
        else if (!KytCredentials_GeneratePassword(password_, 6, false))
            return;
        // The platform table belongs to the process, not to this object, so the destructor clears
        // the names again for the next test.
        KytPlatform_SetEntry(nullptr, "KytSystem", reinterpret_cast<KytPlatformFn>(&NewX11System));
        KytSystemHostServer_RegisterPlatformEntries(nullptr);
        settings_ = KytSettings_New(0, nullptr);
        KytSettings_SetSourceHostname(settings_, "127.0.0.1");
        // Port 0 lets the system pick a free port, so runs side by side don't collide. The real
        // number is read back once the server has started.
        KytSettings_SetSourcePort(settings_, 0);
        KytSettings_SetEncryptionEnabled(settings_, true);
        server_ = KytServer_New(settings_);
        if (!server_)
            return;
        // Both callbacks are in place before the start, so no connection can be accepted without
        // being recorded and wired up.
        KytServer_RegisterCallback(server_, "OnAccept", OnAccept, this);
        KytServer_RegisterCallback(server_, "OnSharerDetach", OnDetach, this);
        if (KytServer_Start(server_) < 1)
            return;
        port_ = KytServer_GetListenerPort(server_, 0);
    }
    // Stops the server first, then frees the accepted sharers that OnDetach did not report, then
    // the server, and last the settings it was created with.
    ~Sharing()
    {
        if (server_)
            KytServer_Stop(server_);
        // The list is built under the lock but freed outside it. The mutex is not recursive, so a
        // free that led back into OnDetach on this thread while the lock was held would deadlock.
        std::vector<KytSharer*> left;
        {
            std::lock_guard guard(lock_);
            for (KytSharer* s : accepted_)
                if (std::find(dropped_.begin(), dropped_.end(), s) == dropped_.end())
                    left.push_back(s);
        }
        for (KytSharer* s : left)
            KytSharer_Free(s);
        KytServer_Free(server_);
        KytSettings_Free(settings_);
        for (const char* name :
             {"KytSystem", "KytSystemHostServerNew", "KytSystemHostServerListen", "KytSystemHostServerFree"})
            KytPlatform_SetEntry(nullptr, name, nullptr);
    }
    // An early return in the constructor leaves either server_ null or port_ at 0, so this one
    // test covers each failed step.
    bool ok() const { return server_ && port_ > 0; }
    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
    const char* password() const { return password_; }
    // Null until a viewer has connected, so callers poll it. OnDetach does not remove from
    // accepted_, so the first sharer stays the answer even after it has detached.
    KytSharer* First()
    {
        std::lock_guard guard(lock_);
        return accepted_.empty() ? nullptr : accepted_.front();
    }
    // Counts the viewer's Terminate messages. The callback raises it while the test thread polls
    // it, hence the atomic.
    std::atomic<int> terminates{0};

private:
    static int OnServerBegin(void*, KytAuth* auth) { return KytAuth_Init(auth) < 1 ? -1 : 1; }
    // Hands the login the password that the viewer's SRP proof is checked against; it is the same
    // buffer that password() shows to the viewer.
    static int OnServerAuthenticating(void* context, KytAuth* auth)
    {
        KytAuth_SetPassword(auth, static_cast<Sharing*>(context)->password_);
        return 0;
    }
    // Attaches to the system host before answering, so the viewer is told of success only when
    // there is a desktop behind the session. A failure of either step returns -1.
    static int OnAssociateRequest(void*, KytSharer* sharer, const KytProtoAssociateMsg*)
    {
        if (KytSharer_Attach(sharer) != 1)
            return -1;
        return KytSharer_SendAssociateResponse(sharer, 0) > 0 ? 1 : -1;
    }
    // Wires up a new connection. Each callback gets this Sharing as its context, so the object has
    // to outlive the sharers it accepted.
    static int OnAccept(void* context, KytServer*, KytSharer* sharer)
    {
        auto* self = static_cast<Sharing*>(context);
        KytAuth* auth = KytSharer_GetAuth(sharer);
        KytAuth_RegisterCallback(auth, "OnServerBegin", OnServerBegin, self);
        KytAuth_RegisterCallback(auth, "OnServerAuthenticating", OnServerAuthenticating, self);
        KytSharer_RegisterCallback(sharer, "OnAssociateRequest", OnAssociateRequest, self);
        // The unary plus turns the captureless lambda into a plain function pointer, which is what
        // a C callback table can hold. A lambda with captures would not compile here.
        KytSharer_RegisterCallback(
            sharer, "Terminate",
            +[](void* c, KytSharer*, const KytProtoTerminateMsg*) { ++static_cast<Sharing*>(c)->terminates; }, self);
        // The sharer is published last, so First() never returns one whose callbacks are still
        // being registered.
        std::lock_guard guard(self->lock_);
        self->accepted_.push_back(sharer);
        return 1;
    }
    // Only notes the pointer, so that the destructor can leave this sharer out of those it frees.
    static int OnDetach(void* context, KytServer*, KytSharer* sharer)
    {
        auto* self = static_cast<Sharing*>(context);
        std::lock_guard guard(self->lock_);
        self->dropped_.push_back(sharer);
        return 1;
    }

    char password_[33] = {};
    KytSettings* settings_ = nullptr;
    KytServer* server_ = nullptr;
    int port_ = 0;
    // Guards accepted_ and dropped_, which the server's callbacks fill while the test thread reads
    // them.
    std::mutex lock_;
    std::vector<KytSharer*> accepted_;
    std::vector<KytSharer*> dropped_;
};

// The viewing end: a viewer session decoding into a frame of the screen's size. Its receive thread copies the frame
// after every graphics update (the test thread reads only the copy) and counts the updates' coded bytes.
class Viewer {
public:
    struct Options {
        // The tests treat 3 as GFWX and 2 as JPEG, and check that the updates received carry the
        // id asked for.
        uint16_t codecId = 3;
        uint32_t qualityMode = 3;
        bool acceptCertificate = true;
        std::string password; // empty: the sharer's
        bool webSocket = false;
        std::string url; // empty: the sharing's
    };
    Viewer(Sharing& sharing, const Options& options) : Viewer(sharing.url(), sharing.password(), options) {}
    // Does the whole connection before returning: connect, login up to the active state, then
    // start. Each step runs only if the one before gave 1, so a test reads connectResult,
    // activeResult and started in that order to see how far it came.
    Viewer(const std::string& url, const std::string& sharerPassword, const Options& options) : options_(options)
    {
        frame_.width = snapshot_.width = kWidth;
        frame_.height = snapshot_.height = kHeight;
        // Four bytes per pixel, all zero. The raw pointer to this buffer is given to the sharee
        // below, so the vector must not be resized or reassigned afterwards.
        frame_.pixels.assign(static_cast<size_t>(kWidth) * kHeight * 4, 0);
        snapshot_.pixels = frame_.pixels;
        password_ = options.password.empty() ? sharerPassword : options.password;
        KytSettings* settings = KytSettings_New(0, nullptr);
        KytSettings_SetEncryptionEnabled(settings, true);
        KytSettings_SetPreferredCodecId(settings, options.codecId);
        KytSettings_SetQualityMode(settings, options.qualityMode);
        sharee_ = KytSharee_New(settings);
        if (!sharee_)
            return;
        KytSharee_SetFrameBuffer(sharee_, frame_.pixels.data(), kWidth * 4, kWidth, kHeight);
        // Left out on request, so that a test can see the connection refused when nobody vouches
        // for the sharer's certificate.
        if (options.acceptCertificate)
            KytSharee_RegisterCallback(
                sharee_, "VerifyCertificate",
                +[](void* c, KytSharee*, KytCert*, uint32_t, int) {
                    ++static_cast<Viewer*>(c)->certificateChecks;
                    return 1; // the user makes an exception for the sharer's own certificate
                },
                this);
        KytSharee_RegisterCallback(
            sharee_, "Authenticate",
            +[](void* c, KytAuth*, KytAuthCredentials* credentials) {
                auto* self = static_cast<Viewer*>(c);
                // Counts every request for credentials, retries included. The same password is
                // given each time, so a wrong one runs through the sharer's whole allowance.
                ++self->logins;
                credentials->choice = KYT_AUTH_CREDENTIALS_SRP;
                std::snprintf(credentials->username, sizeof(credentials->username), "viewer");
                std::snprintf(credentials->password, sizeof(credentials->password), "%s", self->password_.c_str());
                return 1;
            },
            this);
        // Adds one entry to rects_ and one to codecIds_ for each update counted. That keeps them
        // in step, so a value read from Updates() can serve later as the starting index for
        // RectsSince().
        KytSharee_RegisterCallback(
            sharee_, "GraphicsUpdate",
            +[](void* c, KytSharee*, const KytProtoUpdateMsg* u) {
                auto* self = static_cast<Viewer*>(c);
                std::lock_guard guard(self->lock_);
                self->updates_++;
                self->bytes_ += u->length;
                self->rects_.push_back(u->rect);
                self->codecIds_.push_back(u->codecId);
                self->snapshot_.pixels = self->frame_.pixels;
            },
            this);
        KytSharee_RegisterCallback(
            sharee_, "Terminated", +[](void* c, KytSharee*) { static_cast<Viewer*>(c)->terminated = true; }, this);
        // The variable is process-wide, so it is set only around the connect; left in place it
        // could switch the transport of later viewers too.
        if (options.webSocket)
            setenv(KYT_WEBSOCKET_TRANSPORT_ENV, "1", 1);
        connectResult = KytSharee_ConnectUrl(sharee_, url.c_str(), 30000, nullptr);
        if (options.webSocket)
            unsetenv(KYT_WEBSOCKET_TRANSPORT_ENV);
        if (connectResult != 1)
            return;
        activeResult = KytSharee_RunUntilActive(sharee_, nullptr);
        if (activeResult == 1)
            started = KytSharee_Start(sharee_) == 1;
    }
    // Runs before the members are destroyed, so the frame buffer, the lock and the lists that the
    // callbacks use still exist while the sharee is being freed.
    ~Viewer() { KytSharee_Free(sharee_); }
    KytSharee* sharee() { return sharee_; }

    // Returns a copy, so the slow comparison with the screen runs without holding up the receive
    // thread.
    Frame Snapshot()
    {
        std::lock_guard guard(lock_);
        return snapshot_;
    }
    size_t Bytes()
    {
        std::lock_guard guard(lock_);
        return bytes_;
    }
    // The rectangles and codec ids received since the given count of updates.
    std::vector<KytSizeRect> RectsSince(size_t from)
    {
        std::lock_guard guard(lock_);
        // The start is clamped to the list's size, so a count at or past the end gives an empty
        // list instead of an invalid iterator.
        return {rects_.begin() + static_cast<std::ptrdiff_t>(std::min(from, rects_.size())), rects_.end()};
    }
    size_t Updates()
    {
        std::lock_guard guard(lock_);
        return updates_;
    }
    std::vector<uint16_t> CodecIds()
    {
        std::lock_guard guard(lock_);
        return codecIds_;
    }

    // 1 means success for both results. A value of 0 can also mean that the step was never
    // reached.
    int connectResult = 0;
    int activeResult = 0;
    bool started = false;
    // These three are atomic because callbacks write them, in part from the receive thread, while
    // the test reads them without the lock.
    std::atomic<int> logins{0};
    std::atomic<int> certificateChecks{0};
    std::atomic<bool> terminated{false};

private:
    Options options_;
    std::string password_;
    KytSharee* sharee_ = nullptr;
    // The decoder writes here through the raw pointer without taking the lock, so the test thread
    // must not read it; snapshot_ is the copy meant for that.
    Frame frame_;
    // Guards snapshot_, the two counters and the two lists below.
    std::mutex lock_;
    Frame snapshot_;
    size_t updates_ = 0;
    size_t bytes_ = 0;
    std::vector<KytSizeRect> rects_;
    std::vector<uint16_t> codecIds_;
};

// A viewer of codec 3 at the quality mode.
Viewer::Options AtQuality(uint32_t qualityMode)
{
    Viewer::Options options;
    options.qualityMode = qualityMode;
    return options;
}

// Copies row by row, because the rows of the source are further apart than those of the result.
// The rectangle must lie inside the frame; nothing checks it.
Frame Crop(const Frame& frame, int x, int y, int width, int height)
{
    Frame out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height * 4);
    for (int row = 0; row < height; row++)
        std::memcpy(out.At(0, row), frame.At(x, y + row), static_cast<size_t>(width) * 4);
    return out;
}

// Gives each test its own X desktop with a drawn scene and a listening server on it. Tests make
// their Viewer as a local, so it is gone before TearDown takes the server and the desktop away.
class Road : public ::testing::Test {
protected:
    void SetUp() override
    {
        desktop = std::make_unique<kyt_e2e::Desktop>();
        ASSERT_TRUE(desktop->ok());
        // A derived fixture has to fill the list before it calls this SetUp; later changes would
        // have no effect on the layout.
        if (!monitors.empty()) {
            ASSERT_TRUE(kyt_test::SetMonitors(desktop->display(), monitors));
        }
        // Drawn before the server starts, so the first picture sent already has the scene in it.
        desktop->DrawScene();
        sharing = std::make_unique<Sharing>();
        ASSERT_TRUE(sharing->ok());
    }
    void TearDown() override
    {
        // The server goes first, since its system host works on the X display that the desktop
        // owns.
        sharing.reset();
        desktop.reset();
    }
    // Waits until the viewer's frame is as close to the screen as asked; the last PSNR seen.
    double WaitForScreen(Viewer& viewer, double psnr, std::chrono::milliseconds timeout = 30s)
    {
        // Returned on a timeout as well, so a failing expectation prints how close the picture
        // came.
        double last = 0;
        WaitUntil(
            [&] {
                // The screen is grabbed anew on each try, so the comparison is with what the X
                // server holds now, not when the wait began.
                last = kyt_e2e::Psnr(viewer.Snapshot(), desktop->Grab());
                return last >= psnr;
            },
            timeout);
        return last;
    }

    std::vector<kyt_test::TestMonitor> monitors; // none: the server's one screen
    std::unique_ptr<kyt_e2e::Desktop> desktop;
    std::unique_ptr<Sharing> sharing;
};

// Splits the screen into two halves side by side, each 960 by 1080, with the second starting at x
// = 960.
class TwoMonitorRoad : public Road {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, which applies the layout and then starts the server on it.
        monitors = {{0, 0, 960, 1080, 254, 286, true}, {960, 0, 960, 1080, 254, 286, false}};
        Road::SetUp();
    }
};

// The viewer draws the chosen surface at the top left of its frame. The crop therefore stays at
// 0,0 in both waits, and only the grabbed part of the screen moves from x = 0 to x = 960.
TEST_F(TwoMonitorRoad, TheViewerSelectsTheSecondSurfaceAndReceivesItsPixels)
{
    Viewer viewer(*sharing, AtQuality(KYT_CODEC_QUALITY_HIGH));
    ASSERT_EQ(viewer.activeResult, 1);
    ASSERT_TRUE(viewer.started);
    KytSurfaceManager* surfaces = KytShared_GetSurfaceManager(KytSharee_GetShared(viewer.sharee()));
    ASSERT_EQ(KytSurfaceManager_GetSurfaceCount(surfaces), 2);
    // Nothing on the sharing side turned selection on: a server's sharer lets the viewer choose from the start.
    EXPECT_TRUE(KytSurfaceManager_IsSelectEnabled(surfaces)) << "the sharer's capabilities offer surface selection";
    const SurfaceDescriptor* second = KytSurfaceManager_GetSurface(surfaces, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->logical.left, 960);
    // The first surface arrives first.
    double psnr = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            psnr = kyt_e2e::Psnr(Crop(viewer.Snapshot(), 0, 0, 960, 1080), desktop->Grab(0, 0, 960, 1080));
            return psnr >= 40;
        },
        30s))
        << psnr;
    // Selects by the index the descriptor carries, not by its place in the list, as the two need
    // not be equal.
    ASSERT_GT(KytSurfaceManager_SelectSurface(surfaces, second->index), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            psnr = kyt_e2e::Psnr(Crop(viewer.Snapshot(), 0, 0, 960, 1080), desktop->Grab(960, 0, 960, 1080));
            return psnr >= 40;
        },
        30s))
        << "the second display's pixels at the viewer: " << psnr << " dB";
}

TEST_F(Road, TlsSrpGfwxShowsTheScreenAndThenOnlyWhatChanged)
{
    Viewer viewer(*sharing, AtQuality(KYT_CODEC_QUALITY_HIGH));
    ASSERT_EQ(viewer.connectResult, 1);
    ASSERT_EQ(viewer.activeResult, 1);
    ASSERT_TRUE(viewer.started);
    EXPECT_GE(viewer.certificateChecks, 1) << "the self-signed certificate went through the viewer's exception";
    EXPECT_EQ(viewer.logins, 1);
    EXPECT_GE(WaitForScreen(viewer, 40), 40.0);
    const auto ids = viewer.CodecIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](uint16_t id) { return id == 3; }));
    // The still screen is sent once more at the codec's finest setting, lossless for GFWX: that update covers the
    // whole screen, so it has to be in before the changes below are measured.
    EXPECT_GE(WaitForScreen(viewer, 1000), 1000.0) << "the still screen never became exact at the viewer";

    // Changes: one pixel, a box and a line of text; each appears, and the updates cover only them.
    struct Change {
        const char* name;
        std::function<void()> draw;
        // Chosen to contain all of the drawing, since the comparison at the end looks only inside
        // this rectangle.
        int x, y, width, height; // the changed area
        size_t maxBytes;
    };
    Display* d = desktop->display();
    const Change changes[] = {
        {"one pixel", [&] { desktop->SetPixel(1000, 500, 0xFF00FF); }, 1000, 500, 1, 1, 4000},
        {"a box", [&] { desktop->FillBox(1500, 100, 120, 80, 0x20C020); }, 1500, 100, 120, 80, 60000},
        {"text",
         [&] {
             // XDrawString takes the baseline, here y = 900. The glyphs stand mostly above it, so
             // the area checked runs from y = 885 for 25 rows, and starts 5 pixels left of the
             // text at x = 195.
             GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
             XSetForeground(d, gc, 0x000000);
             XDrawString(d, DefaultRootWindow(d), gc, 200, 900, "changed text", 12);
             XFreeGC(d, gc);
             // Makes sure the server has carried out the drawing before the expected pixels are
             // grabbed.
             XSync(d, False);
         },
         195, 885, 120, 25, 60000},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        // Both counts are taken before the drawing, so an update that arrives at once still counts
        // as new.
        const size_t updates = viewer.Updates();
        const size_t bytes = viewer.Bytes();
        c.draw();
        const Frame expected = desktop->Grab(c.x, c.y, c.width, c.height);
        ASSERT_TRUE(WaitUntil([&] { return viewer.Updates() > updates; }, 20s));
        // Give the sharer a few update periods to send the rest of the change.
        std::this_thread::sleep_for(500ms);
        for (const KytSizeRect& r : viewer.RectsSince(updates)) {
            // Passes when the update overlaps the changed area grown by 64 pixels on each side,
            // which leaves room for updates sent in blocks. For the pixel at x = 1000, an update
            // covering 960 to 1024 passes, while one starting at 1065 fails because 1065 is not
            // below 1000 + 1 + 64.
            EXPECT_TRUE(r.x < c.x + c.width + 64 && r.x + r.width > c.x - 64 && r.y < c.y + c.height + 64 &&
                        r.y + r.height > c.y - 64)
                << "an update away from the change: " << r.x << "," << r.y << " " << r.width << "x" << r.height;
            // A bound on each single update: an area of 65536 pixels or more fails, so resending
            // the whole screen for a small change is caught even though it overlaps the change.
            EXPECT_LT(static_cast<int>(r.width) * r.height, 256 * 256);
        }
        // Sums the coded bytes of all updates since the drawing, so a change split over many small
        // updates is held to the same limit.
        EXPECT_LT(viewer.Bytes() - bytes, c.maxBytes);
        double psnr = 0;
        EXPECT_TRUE(WaitUntil(
            [&] {
                // Less is asked than for the whole screen above, since the first updates of a
                // change may be coded with loss.
                psnr = kyt_e2e::Psnr(Crop(viewer.Snapshot(), c.x, c.y, c.width, c.height), expected);
                return psnr >= 30;
            },
            20s))
            << "the changed area at the viewer: " << psnr << " dB";
    }
}

TEST_F(Road, WebSocketJpegHighQualityIsCloseToTheScreen)
{
    Viewer::Options options;
    options.codecId = 2;
    options.qualityMode = KYT_CODEC_QUALITY_HIGH;
    options.webSocket = true;
    Viewer viewer(*sharing, options);
    ASSERT_EQ(viewer.connectResult, 1);
    ASSERT_EQ(viewer.activeResult, 1);
    ASSERT_TRUE(viewer.started);
    EXPECT_GE(WaitForScreen(viewer, 40), 40.0);
    const auto ids = viewer.CodecIds();
    ASSERT_FALSE(ids.empty());
    // Each update has to be JPEG, so a silent fall back to another codec fails the test even if
    // the picture is good.
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](uint16_t id) { return id == 2; }));
}

TEST_F(Road, ViewerInputReachesAnXClient)
{
    Display* d = desktop->display();
    // Covers the whole screen, so that the click at 1500,900 lands on this window.
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, 0, 0);
    XSelectInput(d, window, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    XMapWindow(d, window);
    // The window must be mapped before it is given the focus: XSetInputFocus on a window that is
    // not viewable is a BadMatch error, which by default ends the process.
    XSync(d, False);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    Viewer viewer(*sharing, AtQuality(KYT_CODEC_QUALITY_MEDIUM));
    ASSERT_EQ(viewer.activeResult, 1);
    ASSERT_TRUE(viewer.started);
    ASSERT_TRUE(WaitUntil([&] { return viewer.Updates() > 0; }, 30s));

    KytSharee* s = viewer.sharee();
    // The move is sent and confirmed on its own first, so the button events that follow are known
    // to start from the right place.
    ASSERT_GT(KytSharee_SendMouseEvent(s, 0, 1500, 900), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            Window root, child;
            // Starts outside the screen, so a query that fills in nothing cannot pass for a match.
            int rx = -1, ry = -1, wx, wy;
            unsigned mask;
            XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
            return rx == 1500 && ry == 900;
        },
        20s));
    // The mask holds the buttons that are down: 0x01 presses the left one and 0x00 lets it go,
    // with the position unchanged.
    KytSharee_SendMouseEvent(s, 0x01, 1500, 900);
    KytSharee_SendMouseEvent(s, 0x00, 1500, 900);
    // X has no wheel event and reports scrolling as buttons, so this one step of 120 should come
    // out as a press and release of button 4.
    KytSharee_SendScrollEvent(s, 0, 0, 120);
    // Shift goes down before the A and up after it, which is what lets the test check the shift
    // state on the A.
    KytSharee_SendKeyboardEvent(s, 1, 0xA0);
    KytSharee_SendKeyboardEvent(s, 1, 0x41);
    KytSharee_SendKeyboardEvent(s, 0, 0x41);
    KytSharee_SendKeyboardEvent(s, 0, 0xA0);
    // The UTF-8 bytes of U+00E9. The event has no separate release, yet the X client is expected
    // to see both a press and a release.
    const uint8_t eacute[2] = {0xC3, 0xA9};
    KytSharee_SendUnicodeEvent(s, 0, eacute, sizeof(eacute));

    struct Expect {
        int type;
        unsigned detail; // button, or keysym of the unshifted key
    };
    const Expect expected[] = {
        {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 4},         {ButtonRelease, 4},    {KeyPress, XK_Shift_L},
        {KeyPress, XK_a}, {KeyRelease, XK_a}, {KeyRelease, XK_Shift_L}, {KeyPress, XK_eacute}, {KeyRelease, XK_eacute},
    };
    std::vector<XEvent> events;
    WaitUntil(
        [&] {
            XSync(d, False);
            while (XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                // Other events are dropped, such as MappingNotify, which X sends to clients
                // without being asked and which would shift the indices compared below.
                if (e.type == ButtonPress || e.type == ButtonRelease || e.type == KeyPress || e.type == KeyRelease)
                    events.push_back(e);
            }
            return events.size() >= std::size(expected);
        },
        20s);
    // Fatal on purpose, as the loop below indexes events by the expected count.
    ASSERT_GE(events.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        EXPECT_EQ(events[i].type, expected[i].type) << i;
        if (events[i].type == ButtonPress || events[i].type == ButtonRelease) {
            EXPECT_EQ(events[i].xbutton.button, expected[i].detail) << i;
            EXPECT_EQ(events[i].xbutton.x_root, 1500) << i;
            EXPECT_EQ(events[i].xbutton.y_root, 900) << i;
        } else {
            // A copy, because XLookupKeysym takes a pointer to non-const. Index 0 asks for the
            // unshifted keysym, so the A typed with shift held still reads as XK_a.
            XKeyEvent key = events[i].xkey;
            EXPECT_EQ(XLookupKeysym(&key, 0), expected[i].detail) << i;
        }
    }
    // Index 5 is the press of the A. X puts in state the modifiers held just before the event, so
    // the shift pressed at index 4 shows here.
    EXPECT_TRUE(events[5].xkey.state & ShiftMask) << "the A came with the shift held";
    XDestroyWindow(d, window);
}

// The sharer takes the first try and three more (its failures must exceed the maximum of three), then ends the
// login with the failure status, which the viewer shows in its own words.
TEST_F(Road, AWrongPasswordFailsAfterTheAllowedAttempts)
{
    // Loads the English texts first, so that the status at the end has a message to look up.
    KytI18n* i18n = KytI18n_Get(false);
    ASSERT_NE(i18n, nullptr);
    KytI18n_SetLanguage(i18n, "en");
    ASSERT_EQ(KytI18n_Init(i18n), 1);
    Viewer::Options options;
    options.password = "wrong!";
    Viewer viewer(*sharing, options);
    // The connect still succeeds: the password is first used after it, while the session is on its
    // way to active.
    ASSERT_EQ(viewer.connectResult, 1);
    EXPECT_NE(viewer.activeResult, 1);
    EXPECT_EQ(viewer.logins, 4);
    const KytStatus status = KytSharee_GetStatus(viewer.sharee());
    EXPECT_EQ(status, KSTATUS_AUTH_FAILURE) << std::hex << status;
    const char* text = KytStatus_GetText(status);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(strlen(text), 0u);
    std::printf("the viewer shows: %s\n", text);
    KytSharer* sharer = sharing->First();
    if (sharer) {
        EXPECT_FALSE(KytSharer_IsActive(sharer));
    }
    // Releases until the returned count is no longer positive, so the language chosen here doesn't
    // carry over into later tests.
    while (KytI18n_Release() > 0) {
    }
}

TEST_F(Road, AnUntrustedCertificateWithoutACallbackIsRefused)
{
    Viewer::Options options;
    options.acceptCertificate = false;
    Viewer viewer(*sharing, options);
    // The refusal comes during the connect, so the constructor stops there and activeResult keeps
    // its initial 0.
    EXPECT_NE(viewer.connectResult, 1);
    EXPECT_NE(viewer.activeResult, 1);
    EXPECT_EQ(viewer.logins, 0) << "no password goes to a sharer whose certificate was refused";
}

// ---- Sharer and viewer in two processes ----

constexpr const char* kChildMode = "KYT_E2E_SHARER_CHILD";
constexpr const char* kChildPassword = "KYT_E2E_SHARER_PASSWORD";

// The sharer's process: this test binary run again with only this test and the mode in the environment. It serves
// one viewer on the X server named by DISPLAY, prints "PORT <n>" once it listens and ends its session as told:
// "viewer" waits for the viewer's TERMINATE, "sharer" sends its own once the session is active.
TEST(SharerProcess, ServesOneViewer)
{
    // The variable is set only by SharerChild, so in an ordinary run of the suite this test skips
    // itself.
    const char* mode = getenv(kChildMode);
    if (!mode)
        GTEST_SKIP() << "run by the two-process road test";
    Sharing sharing(getenv(kChildPassword));
    ASSERT_TRUE(sharing.ok());
    std::printf("PORT %s\n", sharing.url().substr(sharing.url().rfind(':') + 1).c_str());
    // Standard output is a pipe here and so fully buffered. Without the flush the line would stay
    // in the child and the parent would wait in vain.
    std::fflush(stdout);
    KytSharer* sharer = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (sharer = sharing.First()) != nullptr; }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return KytSharer_IsActive(sharer); }, 60s));
    if (std::string(mode) == "sharer") {
        std::this_thread::sleep_for(2s); // the session runs a little first
        // The status is set before the disconnect, so it is the reason that goes out with it; the
        // parent expects to find this same value at its viewer.
        KytSharer_SetStatus(sharer, KSTATUS_DISCONNECT_BY_REMOTE_USER);
        KytSharer_Disconnect(sharer);
    } else {
        EXPECT_TRUE(WaitUntil([&] { return sharing.terminates.load() == 1; }, 60s));
    }
    // Waited for in both modes before sharing is destroyed. A failure here makes the process exit
    // with a non-zero status, which is how the parent learns of it.
    EXPECT_TRUE(WaitUntil([&] { return KytSharer_IsTerminated(sharer); }, 60s));
}

// Runs the sharer's test in a second process and holds the read end of its output. A test calls
// ok(), then Port(), then Wait(); if it leaves early, the destructor kills and reaps the child.
class SharerChild {
public:
    SharerChild(const char* mode, const char* password)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // Set in this process because the child is given a copy of its environment, and removed
        // after the spawn so that nothing else here takes itself for the child.
        setenv(kChildMode, mode, 1);
        setenv(kChildPassword, password, 1);
        // The link is resolved in the new process before its program is replaced, when it still
        // points at this test binary.
        std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=SharerProcess.ServesOneViewer"};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change until the spawn is
        // done.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // posix_spawn returns an error number and may leave the pid undefined on failure, so it is
        // put back to -1 for ok() and the destructor.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        unsetenv(kChildMode);
        unsetenv(kChildPassword);
        // With the parent's copy of the write end closed, read reports end of file once the child
        // is gone, instead of blocking.
        close(fds[1]);
        out_ = fds[0];
    }
    ~SharerChild()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    // The port the child listens on, 0 when it did not say within a minute.
    int Port()
    {
        // Gathers the output over several reads, since the line may arrive in pieces and behind
        // other output. The newline is required too: "PORT 40" could be the start of "PORT 40123".
        std::string text;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            // Wakes at least every half second, so the deadline is checked even when the child is
            // silent.
            if (poll(&p, 1, 500) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = read(out_, buffer, sizeof(buffer));
            // End of file before the port was seen means the child ended early, so there is no
            // point in waiting out the minute.
            if (n <= 0)
                return 0;
            text.append(buffer, static_cast<size_t>(n));
            const size_t at = text.find("PORT ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return std::atoi(text.c_str() + at + 5);
        }
        return 0;
    }
    // The child's exit status, -1 when it did not end within a minute.
    int Wait()
    {
        // 600 rounds of 100 ms make up the minute.
        for (int i = 0; i < 600; i++) {
            // Its output is read on, so that its logging never fills the pipe.
            pollfd p{out_, POLLIN, 0};
            char buffer[4096];
            // A poll with no timeout guards each read, so draining never blocks. At end of file
            // read gives 0 and the loop ends.
            while (poll(&p, 1, 0) > 0 && read(out_, buffer, sizeof(buffer)) > 0) {
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been reaped and its pid may be reused, so it is forgotten here;
                // otherwise the destructor could kill an unrelated process.
                pid_ = -1;
                // A child ended by a signal has no exit status and is reported as -1, the same as
                // a timeout.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(100ms);
        }
        return -1;
    }
    bool ok() const { return pid_ > 0 && out_ >= 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(TwoProcessRoad, EachSideEndsTheSessionWithTerminate)
{
    kyt_e2e::Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    desktop.DrawScene();
    for (const char* mode : {"viewer", "sharer"}) {
        SCOPED_TRACE(mode);
        // Six characters and the terminator fit. It is made here because both processes need the
        // same password.
        char password[8] = {};
        ASSERT_TRUE(KytCredentials_GeneratePassword(password, 6, false));
        SharerChild child(mode, password);
        ASSERT_TRUE(child.ok());
        const int port = child.Port();
        ASSERT_GT(port, 0);
        {
            // The inner block frees the viewer before the wait for the child, so its connection
            // isn't held open while the child is finishing.
            Viewer viewer("127.0.0.1:" + std::to_string(port), password, AtQuality(KYT_CODEC_QUALITY_HIGH));
            ASSERT_EQ(viewer.activeResult, 1);
            ASSERT_TRUE(viewer.started);
            if (std::string(mode) == "viewer") {
                // At least one update must have come, so the session is ended while it is really
                // running.
                ASSERT_TRUE(WaitUntil([&] { return viewer.Updates() > 0; }, 30s));
                KytSharee_Stop(viewer.sharee(), true);
                KytSharee_Disconnect(viewer.sharee());
            } else {
                EXPECT_TRUE(WaitUntil([&] { return viewer.terminated.load(); }, 30s));
                // The sharer ended the session, so the viewer must be in its final state and hold
                // the very status the child set.
                EXPECT_EQ(KytSharee_GetState(viewer.sharee()), KYT_SHARED_STATE_FINAL);
                EXPECT_EQ(KytSharee_GetStatus(viewer.sharee()), KSTATUS_DISCONNECT_BY_REMOTE_USER);
            }
        }
        EXPECT_EQ(child.Wait(), 0) << "the sharer's process saw its session end";
    }
}

} // namespace
