// The platform object on a private X server: surfaces from RandR monitors, DPI and scale factors, the default
// candidate, surface updates, the surface buffers, the system description and the table's forwarders.
// gtest first: the X headers define macros (None, Bool, Status) that clash with its names.
#include <gtest/gtest.h>

#include "platform/x11/system_x11.h"

#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/x11/injector.h"
#include "platform/x11/system_x11_internal.h"
#include "support/temp_dir.h"
#include "utils/platform.h"
#include "xvfb_fixture.h"

namespace {

// Counts the calls of a platform callback made from the desktop thread.
struct CallCounter {
    // Atomic because the desktop thread increments it while the test thread polls it.
    std::atomic<int> count{0};
    static int On(void* context, KytSystem*)
    {
        static_cast<CallCounter*>(context)->count++;
        return 1;
    }
};

// Scoped environment variable.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name)
    {
        // The old value is copied at once, because the text getenv points to may be changed by the
        // setenv or unsetenv below.
        if (const char* old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        // A null value removes the variable for the scope, which is how tests ask for the
        // behaviour without an override.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    // Tells a variable that was set to an empty text from one that was not set at all; old_ is
    // empty in both cases, but the destructor must restore the first and remove the second.
    bool had_ = false;
};

// A private data folder for the application object that Init reads its settings through.
struct AppFolders {
    // Must stay the first member: the variables below take their paths from it, and as members are
    // destroyed in reverse order they are restored before the folder object goes.
    kyt_test::TempDir dir{"kyt_x11"};
    EnvVar data{"DREX_DATA_PATH", dir.Path("data").c_str()};
    EnvVar system{"DREX_SYSTEM_PATH", dir.Path("system").c_str()};
    EnvVar download{"DREX_DOWNLOAD_PATH", dir.Path("download").c_str()};
};

// Keeps a copy of each layout report in order of arrival. There is no lock: the test using it does
// not call Init and expects the report to be stored by the time ReadyForSurfaceUpdate or
// SetSurfaceId returns.
struct SurfaceChanges {
    std::vector<SurfaceChangeMessage> messages;
    static int On(void* context, KytSystem*, SurfaceChangeMessage* message)
    {
        static_cast<SurfaceChanges*>(context)->messages.push_back(*message);
        return 1;
    }
};

// A mapped top-level window of the main window's class.
Window MainWindow(Display* display, int x, int y, int width, int height)
{
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0);
    XClassHint hint{};
    // The hint's fields are pointers to non-const char, so the texts live in local arrays; they
    // are needed only until XSetClassHint has returned.
    char name[] = "drex";
    char cls[] = "KytMainWindow";
    hint.res_name = name;
    hint.res_class = cls;
    // The class is set before the window is mapped, so the window already carries it when it
    // becomes visible.
    XSetClassHint(display, window, &hint);
    XMapWindow(display, window);
    // Makes sure the server knows the window before the caller enumerates surfaces through the
    // platform object.
    XSync(display, False);
    return window;
}

TEST(SurfaceDescriptor, ScaleFactorsAndLogicalRectangles)
{
    struct Case {
        const char* name;
        KytX11Monitor monitor;
        uint16_t dpi;
        KytEdgeRect logical;
        uint16_t scale;
        uint16_t flags;
    };
    // Logical values are physical ones times 96 / DPI: at 144 DPI, 2880 x 1800 becomes 1920 x 1200
    // and the scale is 144 * 100 / 96 = 150. The origin is divided by the same scale, so a left
    // edge at 2880 becomes 1920.
    const Case cases[] = {
        {"150 % at 0,0", {0, 0, 2880, 1800, 0, 0, true, 0}, 144, {0, 0, 1920, 1200}, 150, 0x11},
        {"125 %", {0, 0, 1920, 1080, 0, 0, false, 0}, 120, {0, 0, 1536, 864}, 125, 0},
        {"100 % at 1920", {1920, 0, 1920, 1080, 0, 0, false, 0}, 96, {1920, 0, 3840, 1080}, 100, 0},
        {"150 % at 2880", {2880, 0, 2880, 1800, 0, 0, false, 90}, 144, {1920, 0, 3840, 1200}, 150, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SurfaceDescriptor d = KytX11_MakeDescriptor(&c.monitor, 3, c.dpi);
        EXPECT_EQ(d.size, 32);
        EXPECT_EQ(d.index, 3);
        EXPECT_EQ(d.flags, c.flags);
        EXPECT_EQ(d.rotation, c.monitor.rotation);
        EXPECT_EQ(d.dpiX, c.dpi);
        EXPECT_EQ(d.dpiY, c.dpi);
        EXPECT_EQ(d.scaleX, c.scale);
        EXPECT_EQ(d.scaleY, c.scale);
        EXPECT_EQ(d.logical.left, c.logical.left);
        EXPECT_EQ(d.logical.top, c.logical.top);
        EXPECT_EQ(d.logical.right, c.logical.right);
        EXPECT_EQ(d.logical.bottom, c.logical.bottom);
        EXPECT_EQ(d.physical.left, c.monitor.x);
        EXPECT_EQ(d.physical.right, c.monitor.x + c.monitor.width);
        // The bottom edge equals the height alone because each monitor in the table has y = 0; a
        // case with another y would need it added here.
        EXPECT_EQ(d.physical.bottom, c.monitor.height);
    }
}

TEST(SurfaceDescriptor, RandrRotationsInDegrees)
{
    EXPECT_EQ(KytX11_RotationDegrees(1), 0);
    EXPECT_EQ(KytX11_RotationDegrees(2), 90);
    EXPECT_EQ(KytX11_RotationDegrees(4), 180);
    EXPECT_EQ(KytX11_RotationDegrees(8), 270);
    // RandR rotations are bits, and 16 is the reflection along X: 2 | 16 = 18 must still give 90,
    // so the reflection bits have to be masked off before the lookup.
    EXPECT_EQ(KytX11_RotationDegrees(2 | 16), 90) << "a reflection keeps the rotation";
}

TEST(SurfaceDescriptor, DpiFromTheOverrideOrThePhysicalSize)
{
    // The DPI follows from pixels and millimetres: 1920 * 25.4 / 508 = 96, and 1920 * 25.4 / 339 =
    // 143.9, which rounds to 144. A monitor with a size of 0 mm has nothing to divide by and gets
    // 96.
    const KytX11Monitor standard{0, 0, 1920, 1080, 508, 286, true, 0}; // 96 DPI
    const KytX11Monitor dense{0, 0, 1920, 1080, 339, 191, false, 0};   // 144 DPI
    const KytX11Monitor unknown{0, 0, 1920, 1080, 0, 0, false, 0};
    {
        EnvVar unset("DREX_DISPLAY_DPI", nullptr);
        EXPECT_EQ(KytX11_MonitorDpi(&standard, 0), 96);
        EXPECT_EQ(KytX11_MonitorDpi(&dense, 0), 144);
        EXPECT_EQ(KytX11_MonitorDpi(&unknown, 0), 96);
    }
    {
        // A single value holds for each monitor, whatever its index, and wins over the physical
        // size: the dense monitor gets 120 instead of 144.
        EnvVar all("DREX_DISPLAY_DPI", "120");
        EXPECT_EQ(KytX11_MonitorDpi(&standard, 0), 120);
        EXPECT_EQ(KytX11_MonitorDpi(&dense, 2), 120);
    }
    {
        // With a list, each monitor takes the value at its own index: index 1 gives 144 and index
        // 2 gives 120.
        EnvVar each("DREX_DISPLAY_DPI", "96,144,120");
        EXPECT_EQ(KytX11_MonitorDpi(&standard, 1), 144);
        EXPECT_EQ(KytX11_MonitorDpi(&standard, 2), 120);
        EXPECT_EQ(KytX11_MonitorDpi(&dense, 5), 144) << "no value for the index: the physical size";
    }
    {
        // A text that is no number counts as no override, so the physical size decides and gives
        // 96 again.
        EnvVar junk("DREX_DISPLAY_DPI", "lots");
        EXPECT_EQ(KytX11_MonitorDpi(&standard, 0), 96);
    }
}

TEST(SurfaceDescriptor, DefaultCandidateHoldsMostOfTheWindow)
{
    SurfaceDescriptor surfaces[2] = {};
    surfaces[0].physical = {0, 0, 1920, 1080};
    surfaces[1].physical = {1920, 0, 3840, 1080};
    const KytEdgeRect spread{1800, 100, 2400, 500}; // 120 px on the first, 480 on the second
    // The window is 400 pixels high on both surfaces, so the areas compared are 120 x 400 = 48000
    // and 480 x 400 = 192000. Only the surface with the larger one is marked.
    KytX11_MarkDefaultCandidate(surfaces, 2, &spread);
    EXPECT_EQ(surfaces[0].flags, 0);
    EXPECT_EQ(surfaces[1].flags, KYT_SURFACE_FLAG_DEFAULT);

    SurfaceDescriptor tie[2] = {};
    tie[0].physical = {0, 0, 1920, 1080};
    tie[1].physical = {1920, 0, 3840, 1080};
    // 100 x 100 pixels lie on each side of the border at 1920, so the areas are equal and the
    // order in the array decides.
    const KytEdgeRect middle{1820, 0, 2020, 100};
    KytX11_MarkDefaultCandidate(tie, 2, &middle);
    EXPECT_EQ(tie[0].flags, KYT_SURFACE_FLAG_DEFAULT) << "the first wins a tie";
    EXPECT_EQ(tie[1].flags, 0);

    SurfaceDescriptor none[1] = {};
    none[0].physical = {0, 0, 1920, 1080};
    const KytEdgeRect outside{2000, 0, 2100, 100};
    KytX11_MarkDefaultCandidate(none, 1, &outside);
    EXPECT_EQ(none[0].flags, 0) << "an area of 0 never counts";
}

// Gives each test its own X server and platform object. The folders are made with the fixture, so
// the environment is in place before Start creates the object, and TearDown frees the object while
// the server member still exists. Start is called by the tests themselves because each needs
// another screen or monitor layout.
struct PlatformOnXvfb : ::testing::Test {
    AppFolders folders;
    std::unique_ptr<kyt_test::Xvfb> server;
    KytSystem* system = nullptr;

    void Start(const std::string& screen, const std::vector<kyt_test::TestMonitor>& monitors = {})
    {
        server = std::make_unique<kyt_test::Xvfb>(screen, std::vector<std::string>{"+extension", "RANDR"});
        ASSERT_TRUE(server->ok());
        // The monitors are set before the platform object is made, so it finds the final layout
        // from the start. An empty list leaves the server's own single screen.
        if (!monitors.empty()) {
            ASSERT_TRUE(kyt_test::SetMonitors(server->display(), monitors));
        }
        system = KytSystemEx_New();
        ASSERT_NE(system, nullptr);
    }

    void TearDown() override
    {
        // A test that frees the object itself must set system to null, or it would be freed a
        // second time here.
        if (system)
            KytSystem_Free(system);
        // No object may stay registered for the process after a test, otherwise the next one would
        // start with a stale pointer.
        EXPECT_EQ(KytSystemEx_Get(), nullptr);
    }

    std::vector<SurfaceDescriptor> Enumerate()
    {
        SurfaceDescriptor surfaces[KYT_SURFACE_MAX] = {};
        const int count = KytSystem_EnumSurfaces(system, surfaces, KYT_SURFACE_MAX);
        // A negative count is an error code; taken as 0 it gives an empty list instead of an end
        // pointer before the beginning.
        return std::vector<SurfaceDescriptor>(surfaces, surfaces + std::max(count, 0));
    }
};

TEST_F(PlatformOnXvfb, OneScreenIsOnePrimarySurface)
{
    EnvVar dpi("DREX_DISPLAY_DPI", nullptr);
    Start("1024x768x24");
    EXPECT_EQ(KytSystemEx_Get(), system);
    const auto surfaces = Enumerate();
    ASSERT_EQ(surfaces.size(), 1u);
    EXPECT_EQ(surfaces[0].index, 0);
    EXPECT_EQ(surfaces[0].flags, KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_DEFAULT);
    EXPECT_EQ(surfaces[0].physical.right, 1024);
    EXPECT_EQ(surfaces[0].physical.bottom, 768);
    EXPECT_EQ(surfaces[0].rotation, 0);
}

TEST_F(PlatformOnXvfb, MonitorsSideBySideAtTheirDpi)
{
    struct Case {
        const char* dpi;
        uint16_t scale;
        int16_t secondLeft; // logical
    };
    // The second monitor starts at pixel 1920, so its logical left edge is 1920 / 1.25 = 1536 at
    // 120 DPI and 1920 / 1.5 = 1280 at 144.
    const Case cases[] = {{"96", 100, 1920}, {"120", 125, 1536}, {"144", 150, 1280}};
    Start("5760x1080x24", {{0, 0, 1920, 1080, 508, 286, true},
                           {1920, 0, 1920, 1080, 508, 286, false},
                           {3840, 0, 1920, 1080, 508, 286, false}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        // Only the variable changes between passes, while server and object stay the same, so the
        // override has to be read anew on each enumeration.
        EnvVar dpi("DREX_DISPLAY_DPI", c.dpi);
        const auto surfaces = Enumerate();
        ASSERT_EQ(surfaces.size(), 3u);
        EXPECT_EQ(surfaces[0].flags, KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_DEFAULT);
        EXPECT_EQ(surfaces[1].flags, 0);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(surfaces[i].index, i);
            EXPECT_EQ(surfaces[i].physical.left, 1920 * i);
            EXPECT_EQ(surfaces[i].scaleX, c.scale);
        }
        EXPECT_EQ(surfaces[1].logical.left, c.secondLeft);
    }
}

TEST_F(PlatformOnXvfb, TwoMonitorsAndThePhysicalSizeGivesTheDpi)
{
    EnvVar dpi("DREX_DISPLAY_DPI", nullptr);
    // RandR lists the primary monitor first.
    Start("3840x1080x24", {{0, 0, 1920, 1080, 508, 286, false}, {1920, 0, 1920, 1080, 339, 191, true}});
    const auto surfaces = Enumerate();
    ASSERT_EQ(surfaces.size(), 2u);
    // The primary monitor, given second to SetMonitors, comes out as surface 0: its 1920 pixels
    // over 339 mm make 144 DPI.
    EXPECT_EQ(surfaces[0].dpiX, 144);
    EXPECT_EQ(surfaces[0].flags, KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_DEFAULT);
    EXPECT_EQ(surfaces[0].physical.left, 1920);
    // At 150 % the left edge is 1920 / 1.5 = 1280 and the width also 1280, which puts the right
    // edge at 2560.
    EXPECT_EQ(surfaces[0].logical.left, 1280);
    EXPECT_EQ(surfaces[0].logical.right, 2560);
    EXPECT_EQ(surfaces[1].dpiX, 96);
    EXPECT_EQ(surfaces[1].flags, 0);
    // The index is the place in the list, not the position on the screen: the left monitor has
    // index 1 here.
    EXPECT_EQ(surfaces[1].index, 1);
}

TEST_F(PlatformOnXvfb, ThePrimaryListedFirstStaysTheDefault)
{
    EnvVar dpi("DREX_DISPLAY_DPI", "96");
    Start("3840x1080x24", {{0, 0, 1920, 1080, 508, 286, false}, {1920, 0, 1920, 1080, 508, 286, true}});
    // The window spans 1500 to 2100, so 420 of its columns are on the left display and 180 on the
    // right.
    MainWindow(server->display(), 1500, 100, 600, 400); // mostly on the left display, listed second
    const auto surfaces = Enumerate();
    ASSERT_EQ(surfaces.size(), 2u);
    EXPECT_EQ(surfaces[0].flags, KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_DEFAULT);
    // Two surfaces carry the default flag now, one as the primary and one for the window. Readers
    // of the flag must take the first one found.
    EXPECT_EQ(surfaces[1].flags, KYT_SURFACE_FLAG_DEFAULT);
    EXPECT_EQ(surfaces[1].physical.left, 0);

    SurfaceChanges changes;
    ASSERT_TRUE(KytSystem_RegisterCallback(system, "OnSurfaceChange", SurfaceChanges::On, &changes));
    ASSERT_EQ(KytSystem_ReadyForSurfaceUpdate(system), 1);
    ASSERT_EQ(changes.messages.size(), 1u);
    const SurfaceChangeMessage& m = changes.messages[0];
    EXPECT_EQ(m.one, 1);
    EXPECT_EQ(m.layout, 1);
    EXPECT_EQ(m.count, 2);
    // The reported size is that of the selected surface, not of the whole screen, which is 3840
    // wide.
    EXPECT_EQ(m.width, 1920);
    EXPECT_EQ(m.height, 1080);
    // Of the two candidates the first is selected, though the window lies mostly on the other one.
    EXPECT_EQ(m.surfaces[0].flags, KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_DEFAULT | KYT_SURFACE_FLAG_SELECTED);
    EXPECT_EQ(m.surfaces[1].flags & KYT_SURFACE_FLAG_SELECTED, 0);
    EXPECT_EQ(m.surfaces[2].size, 0) << "slots past the count stay zero";
    EXPECT_EQ(KytSystem_GetCaptureSurfaceId(system), 0);

    // Choosing a surface keeps it through an update that does not choose the default.
    ASSERT_EQ(KytSystem_SetSurfaceId(system, 1), 1);
    ASSERT_EQ(changes.messages.size(), 2u);
    // Each report raises the layout number by one, so a choice of surface counts as a new layout
    // even when no monitor changed.
    EXPECT_EQ(changes.messages[1].layout, 2);
    EXPECT_NE(changes.messages[1].surfaces[1].flags & KYT_SURFACE_FLAG_SELECTED, 0);
    EXPECT_EQ(KytSystem_GetCaptureSurfaceId(system), 1);
    KytSystemEx* self = KytSystemEx_From(system);
    // Surface 1 is the left monitor, so the capture geometry has to move from x = 1920 to 0.
    EXPECT_EQ(self->geometry.physical.x, 0);
    EXPECT_EQ(self->geometry.logical.width, 1920);
    // The geometry in use belongs to the layout reported last; a difference would mean that the
    // switch had not reached the capture side.
    EXPECT_EQ(self->capturedLayout, self->layoutCounter);

    // An id past the count takes the first surface.
    ASSERT_EQ(KytSystem_SetSurfaceId(system, 7), 1);
    EXPECT_NE(changes.messages[2].surfaces[0].flags & KYT_SURFACE_FLAG_SELECTED, 0);
}

TEST_F(PlatformOnXvfb, WithoutAPrimaryTheFirstCountsAsPrimaryAndTheMainWindowMarksItsDisplay)
{
    EnvVar dpi("DREX_DISPLAY_DPI", "96");
    Start("3840x1080x24", {{0, 0, 1920, 1080, 508, 286, false}, {1920, 0, 1920, 1080, 508, 286, false}});
    Display* display = server->display();
    SurfaceDescriptor surfaces[KYT_SURFACE_MAX] = {};
    ASSERT_EQ(KytSystem_EnumSurfaces(system, surfaces, KYT_SURFACE_MAX), 2);
    EXPECT_EQ(surfaces[0].flags, KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_DEFAULT);
    EXPECT_EQ(surfaces[1].flags, 0);

    // The main window mostly on the other display marks it as a candidate too; the first stays the default.
    const int other = surfaces[0].physical.left == 0 ? 1 : 0;
    // The position depends on which display came second in the list. At x = 1800 the window has
    // 120 columns on the left display and 480 on the right; at x = 100 it is wholly on the left
    // one.
    const Window window = MainWindow(display, other == 1 ? 1800 : 100, 100, 600, 400);
    ASSERT_EQ(KytSystem_EnumSurfaces(system, surfaces, KYT_SURFACE_MAX), 2);
    EXPECT_EQ(surfaces[other].flags, KYT_SURFACE_FLAG_DEFAULT);
    ASSERT_EQ(KytSystem_ReadyForSurfaceUpdate(system), 1);
    // The window's display is flagged as well, but the choice still goes to the first flagged
    // surface.
    EXPECT_EQ(KytSystem_GetCaptureSurfaceId(system), 0);
    XDestroyWindow(display, window);
    XSync(display, False);
}

TEST_F(PlatformOnXvfb, CaptureSurfaceSwitchTakesTheScaleOfItsDisplay)
{
    // One value per index: surface 0 gets 96 DPI (100 %) and surface 1 gets 144 (150 %).
    EnvVar dpi("DREX_DISPLAY_DPI", "96,144");
    Start("4800x1800x24", {{0, 0, 1920, 1080, 508, 286, true}, {1920, 0, 2880, 1800, 508, 286, false}});
    ASSERT_EQ(KytSystem_SetCaptureSurfaceId(system, 1), 1);
    KytSystemEx* self = KytSystemEx_From(system);
    EXPECT_FLOAT_EQ(KytSystemEx_GetScale(system), 1.5f);
    // The logical numbers are the physical ones divided by 1.5: left 1920 to 1280, width 2880 to
    // 1920 and height 1800 to 1200.
    EXPECT_EQ(self->geometry.logical.x, 1280);
    EXPECT_EQ(self->geometry.logical.width, 1920);
    EXPECT_EQ(self->geometry.logical.height, 1200);
    EXPECT_EQ(self->geometry.physical.width, 2880);
    // The input side keeps its own copy of the logical origin, which must follow the switch
    // together with the geometry.
    EXPECT_EQ(self->input.logicalLeft, 1280);
    EXPECT_NE(KytSystem_GetDesktop(system), nullptr) << "the switch opens the input desktop";
}

TEST_F(PlatformOnXvfb, SurfaceDimensionsAreHeightFirstWithHeadRoom)
{
    Start("640x480x24");
    // The height is the first argument, so 600, 800 means a surface 800 wide and 600 high; swapped
    // arguments would still run and only give the wrong shape.
    KytSystem_SetSurfaceDimensions(system, 600, 800);
    KytSystemEx* self = KytSystemEx_From(system);
    EXPECT_EQ(KytSurface_GetWidth(self->surface), 800u);
    EXPECT_EQ(KytSurface_GetHeight(self->surface), 600u);
    // The capacity counts only the bytes from encodeBuffer on; the head room in front of it is not
    // included.
    EXPECT_EQ(self->encodeCapacity, KytSurface_GetRgbSize(self->surface));
    // encodeBlock is the start of the memory and encodeBuffer lies KYT_UPDATE_HEAD_ROOM bytes into
    // it. The 16-byte alignment is that of the block, not necessarily of the buffer.
    EXPECT_EQ(self->encodeBuffer - self->encodeBlock, static_cast<ptrdiff_t>(KYT_UPDATE_HEAD_ROOM));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(self->encodeBlock) % 16, 0u);
    // A size of 0 x 0 drops the buffer, so code using encodeBuffer has to expect null after it.
    KytSystem_SetSurfaceDimensions(system, 0, 0);
    EXPECT_EQ(self->encodeBuffer, nullptr);
}

TEST_F(PlatformOnXvfb, InitLoadsTheBackEndsAndFreeStopsTheDesktopThread)
{
    Start("640x480x24");
    EXPECT_EQ(KytSystem_UpdateRefresh(system, nullptr), 1);
    EXPECT_EQ(KytSystem_UpdateSuppress(system, nullptr), 1);
    ASSERT_EQ(KytSystem_Init(system), 1);
    KytSystemEx* self = KytSystemEx_From(system);
    EXPECT_TRUE(self->initialised);
    EXPECT_TRUE(self->desktopThread.joinable());
    // The order of the back ends is fixed, and an inactive one keeps its slot: the second is
    // listed but has active at 0.
    ASSERT_EQ(self->captureApiCount, 3);
    EXPECT_STREQ(self->captureApis[0]->Name(), "DXGI");
    EXPECT_STREQ(self->captureApis[1]->Name(), "DX9");
    EXPECT_STREQ(self->captureApis[2]->Name(), "GDI");
    EXPECT_EQ(self->captureApis[0]->active, 1);
    EXPECT_EQ(self->captureApis[1]->active, 0);
    EXPECT_EQ(self->captureApis[2]->active, 1);
    // A repeated Init on an initialised object succeeds as well, so callers need not keep track of
    // it.
    EXPECT_EQ(KytSystem_Init(system), 1);
    // Uninit only takes back the initialised state; the object itself lives on until TearDown
    // frees it.
    EXPECT_EQ(KytSystem_Uninit(system), 1);
    EXPECT_FALSE(self->initialised);
}

TEST_F(PlatformOnXvfb, ThePlatformEntryMakesTheObject)
{
    Start("640x480x24");
    KytPlatformTable table{};
    // The table stores entries under one general function type, so the constructor is cast on the
    // way in and has to be called through its real type again.
    ASSERT_TRUE(KytPlatform_SetEntry(&table, "KytSystem", reinterpret_cast<KytPlatformFn>(KytSystemEx_New)));
    KytSystem* second = KytPlatform_SystemNew(&table);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(KytSystemEx_Get(), second) << "the newest object is the process's";
    EXPECT_EQ(second->reserved, nullptr);
    EXPECT_EQ(second->Attach, nullptr);
    // The second object is freed here and the first by TearDown, which then expects that neither
    // is left as the process's object.
    EXPECT_EQ(KytSystem_Free(second), 0);
}

TEST_F(PlatformOnXvfb, FreeWithoutADesktopThreadCompletes)
{
    Start("640x480x24");
    // Without Init there is no thread to join, and Free has to notice that, since joining such a
    // std::thread throws.
    EXPECT_FALSE(KytSystemEx_From(system)->desktopThread.joinable());
    EXPECT_EQ(KytSystem_Free(system), 0);
    system = nullptr;
}

TEST_F(PlatformOnXvfb, ScreenChangesAreReportedByTheDesktopThread)
{
    Start("1280x720x24");
    CallCounter counter;
    ASSERT_TRUE(KytSystem_RegisterCallback(system, "OnDisplayChange", CallCounter::On, &counter));
    ASSERT_EQ(KytSystem_Init(system), 1);
    // The thread selects the events on its own connection: a change made before that is not seen, so the layout
    // keeps changing (between two different ones) until a report comes, for up to a minute on a loaded machine.
    // Xvfb reports a change of the primary output, not of the monitor list alone, so the primary flag alternates too.
    for (int i = 0; i < 600 && counter.count == 0; i++) {
        // The layout changes on every tenth pass, about once a second, and the passes between only
        // wait. Even rounds split the screen 640 / 640 with a primary, odd ones 400 / 880 without.
        if (i % 10 == 0) {
            const bool odd = (i / 10) % 2 != 0;
            const int split = odd ? 400 : 640;
            kyt_test::SetMonitors(server->display(),
                                  {{0, 0, split, 720, 169, 190, !odd}, {split, 0, 1280 - split, 720, 169, 190, false}});
        }
        usleep(100 * 1000);
    }
    EXPECT_GT(counter.count.load(), 0);
}

// Drawing on the screen raises "OnDamage" from the desktop thread; each notice is reported and re-armed, so drawing
// again after a notice reports again.
TEST_F(PlatformOnXvfb, DrawingOnTheScreenRaisesDamageNotices)
{
    Start("640x480x24");
    CallCounter counter;
    ASSERT_TRUE(KytSystem_RegisterCallback(system, "OnDamage", CallCounter::On, &counter));
    ASSERT_EQ(KytSystem_Init(system), 1);
    Display* d = server->display();
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    // The thread makes its Damage object on its own connection: drawing before that is not seen, so the test draws
    // until a notice comes (for up to a minute on a loaded machine), and then until a second one.
    for (int wanted = 1; wanted <= 2; wanted++) {
        // Each round waits for the count to reach the wanted number, at most 600 x 100 ms = 60
        // seconds, and goes on drawing meanwhile.
        for (int i = 0; i < 600 && counter.count < wanted; i++) {
            // Colour and position vary from pass to pass, so each fill really changes pixels.
            XSetForeground(d, gc, static_cast<unsigned long>(0x102030 * (i + wanted)));
            XFillRectangle(d, DefaultRootWindow(d), gc, 10 + i % 100, 20, 32, 32);
            XSync(d, False);
            usleep(100 * 1000);
        }
        EXPECT_GE(counter.count.load(), wanted);
    }
    XFreeGC(d, gc);
}

TEST_F(PlatformOnXvfb, PipedInputReachesTheInjectorInOrder)
{
    Start("640x480x24");
    KytRecordingInjector recorder;
    KytSystemEx_SetInjector(system, &recorder);
    ASSERT_EQ(KytSystem_ReadyForSurfaceUpdate(system), 1); // opens the input desktop
    ASSERT_NE(KytSystem_GetDesktop(system), nullptr);
    ASSERT_EQ(KytSystem_Init(system), 1); // starts the desktop thread
    // This one action makes six key records: Ctrl down, Alt down, V down, V up, Alt up, Ctrl up.
    // With the single record of the Q that follows, 7 are expected.
    ASSERT_EQ(KytSystem_ActionEvent(system, 0, KYT_INPUT_ACTION_CTRL_ALT_V), 1);
    ASSERT_EQ(KytSystem_KeyboardEvent(system, 1, 'Q'), 1);
    for (int i = 0; i < 100 && recorder.Inputs().size() < 7; i++)
        usleep(50 * 1000);
    const auto inputs = recorder.Inputs();
    ASSERT_EQ(inputs.size(), 7u);
    const uint16_t keys[] = {0x11, 0x12, 'V', 'V', 0x12, 0x11, 'Q'};
    for (size_t i = 0; i < 7; i++)
        EXPECT_EQ(inputs[i].keyboard.virtualKey, keys[i]) << i;
    EXPECT_EQ(recorder.Batches().size(), 7u) << "the desktop thread injects one record at a time";

    // A batch longer than one atomic pipe write arrives whole and in order.
    recorder.Clear();
    // A record takes 288000 / 4000 = 72 bytes, so 150 of them are 10800 bytes. Linux keeps a pipe
    // write atomic only up to 4096 bytes, about 56 records, so this batch can arrive in parts that
    // must be joined again.
    std::vector<KytOsInput> many(150);
    for (size_t i = 0; i < many.size(); i++) {
        many[i].type = KYT_INPUT_KEYBOARD;
        // The scan code serves as a sequence number, so a lost, doubled or swapped record shows in
        // the comparison.
        many[i].keyboard.scanCode = static_cast<uint16_t>(i);
    }
    KytSystemEx_InjectInputs(system, many.data(), static_cast<uint32_t>(many.size()));
    for (int i = 0; i < 100 && recorder.Inputs().size() < many.size(); i++)
        usleep(50 * 1000);
    const auto received = recorder.Inputs();
    ASSERT_EQ(received.size(), many.size());
    for (size_t i = 0; i < received.size(); i++)
        ASSERT_EQ(received[i].keyboard.scanCode, i);
    // Freed here and not in TearDown, because the recorder is a local that is gone by then while
    // the desktop thread may still call it.
    KytSystem_Free(system);
    system = nullptr;
}

// Input that comes after the surface switch but before the first capture: the desktop thread carries it out at
// once, all of it and in order, even more of it than the pipe holds at a time.
TEST_F(PlatformOnXvfb, InputBeforeTheFirstCaptureIsCarriedOutWholeAndInOrder)
{
    Start("640x480x24");
    KytRecordingInjector recorder;
    KytSystemEx_SetInjector(system, &recorder);
    ASSERT_EQ(KytSystem_ReadyForSurfaceUpdate(system), 1); // opens the input desktop; no Init, no capture
    ASSERT_NE(KytSystem_GetDesktop(system), nullptr);
    constexpr size_t TOTAL = 4000; // 288 KB of records; the pipe holds 64 KB
    std::vector<KytOsInput> batch(100);
    for (size_t sent = 0; sent < TOTAL; sent += batch.size()) {
        for (size_t i = 0; i < batch.size(); i++) {
            batch[i] = KytOsInput{};
            batch[i].type = KYT_INPUT_KEYBOARD;
            // Numbers run on across batches up to 3999, which fits a 16-bit scan code, so no value
            // comes twice.
            batch[i].keyboard.scanCode = static_cast<uint16_t>(sent + i);
        }
        // When the pipe is full the remaining records have to wait for the reader; dropping them
        // would leave the count short of TOTAL.
        KytSystemEx_InjectInputs(system, batch.data(), static_cast<uint32_t>(batch.size()));
    }
    for (int i = 0; i < 600 && recorder.Inputs().size() < TOTAL; i++)
        usleep(50 * 1000);
    const auto received = recorder.Inputs();
    ASSERT_EQ(received.size(), TOTAL);
    for (size_t i = 0; i < received.size(); i++)
        ASSERT_EQ(received[i].keyboard.scanCode, i);
    EXPECT_FALSE(KytSystemEx_From(system)->initialised) << "nothing was captured";
}

TEST_F(PlatformOnXvfb, SecureAttentionGoesToItsCallback)
{
    Start("640x480x24");
    EXPECT_EQ(KytSystem_ActionEvent(system, 0, KYT_INPUT_ACTION_SECURE_ATTENTION), 1) << "no callback: 1";
    struct Sas {
        int calls = 0;
        uint8_t flags = 0;
        // Returns 7 for the right action, a value unlike the 1 given without a callback, so the
        // test can tell that the callback's own result is passed on.
        static int On(void* context, KytSystem*, uint8_t flags, uint16_t action)
        {
            auto* self = static_cast<Sas*>(context);
            self->calls++;
            self->flags = flags;
            return action == KYT_INPUT_ACTION_SECURE_ATTENTION ? 7 : -1;
        }
    } sas;
    ASSERT_TRUE(KytSystem_RegisterCallback(system, "OnInputActionSas", Sas::On, &sas));
    // A name that matches no callback is refused with false instead of being stored.
    EXPECT_FALSE(KytSystem_RegisterCallback(system, "OnSomethingElse", Sas::On, &sas));
    // The flags byte has to reach the callback unchanged, and 0x5A is easy to tell from the 0 it
    // starts with.
    EXPECT_EQ(KytSystem_ActionEvent(system, 0x5A, KYT_INPUT_ACTION_SECURE_ATTENTION), 7);
    EXPECT_EQ(sas.calls, 1);
    EXPECT_EQ(sas.flags, 0x5A);
}

TEST(SystemInfo, FilledFromOsReleaseAndUname)
{
    kyt_test::TempDir dir;
    const std::string path = dir.Path("os-release");
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before FillInfo reads it.
    std::ofstream(path) << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n";
    KytSystemInfo info{};
    // The caller states the structure's type before the call; 1 is filled in, while 2 is refused
    // in a test further down.
    info.type = 1;
    info.productType = 0x40;
    ASSERT_EQ(KytSystemEx_FillInfo(&info, path.c_str()), 1);
    EXPECT_EQ(info.flags & KYT_SYSTEM_INFO_FLAG_EXTENDED, KYT_SYSTEM_INFO_FLAG_EXTENDED);
    EXPECT_EQ(info.familyDetail, 2);
    EXPECT_EQ(info.versionMajor, 12);
    EXPECT_STREQ(info.productName.text, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_STREQ(info.extendedProductName.text, "Debian GNU/Linux 12 (bookworm)");
    // The edition comes from ID here; the file of the next test has no ID line, and there
    // VARIANT_ID gives it.
    EXPECT_STREQ(info.editionId.text, "debian");
    EXPECT_EQ(info.productType, 0x41) << "the caller's value with 1 ORed in";
    EXPECT_EQ(info.releaseId, 12u);
    EXPECT_GT(info.kernelName.length, 0);
}

// The release id is a text: the field holds the number it spells, not its first four bytes.
TEST(SystemInfo, ReleaseIdIsTheNumberTheTextHolds)
{
    kyt_test::TempDir dir;
    const std::string path = dir.Path("os-release");
    std::ofstream(path) << "NAME=Test\nVERSION_ID=\"2009\"\nVARIANT_ID=workstation\n";
    KytSystemInfo info{};
    info.type = 1;
    ASSERT_EQ(KytSystemEx_FillInfo(&info, path.c_str()), 1);
    EXPECT_EQ(info.releaseId, 2009u); // read as bytes, "2009" would be 0x39303032
    EXPECT_STREQ(info.editionId.text, "workstation");

    struct Case {
        const char* text;
        uint32_t value;
    };
    // Blanks in front are skipped and reading stops at the first character that is no digit, so
    // "22.04" gives 22. A text without leading digits gives 0, and so does 99999999999, which is
    // above the 32-bit maximum of 4294967295.
    const Case cases[] = {{"2009", 2009}, {"22.04", 22}, {"  7", 7}, {"", 0}, {"bookworm", 0}, {"99999999999", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(KytSystemEx_ParseReleaseId(c.text), c.value) << c.text;
}

TEST(SystemInfo, AnotherVersionIsLeftUntouched)
{
    KytSystemInfo info{};
    info.type = 2;
    // A marker value: it must still be there after the refused call, which shows that nothing was
    // written before the type was checked.
    info.flags = 0x80;
    EXPECT_EQ(KytSystemEx_FillInfo(&info, nullptr), 0);
    EXPECT_EQ(info.flags, 0x80);
    EXPECT_EQ(info.productName.length, 0);
}

TEST(SystemTable, ForwardersRefuseAMissingObjectOrSlot)
{
    // The forwarders answer a null object in their own return type: -1 for a status, 0 for an id,
    // null for a pointer and false for a registration.
    EXPECT_EQ(KytSystem_Init(nullptr), -1);
    EXPECT_EQ(KytSystem_GetCaptureSurfaceId(nullptr), 0);
    EXPECT_EQ(KytSystem_GetDesktop(nullptr), nullptr);
    EXPECT_FALSE(KytSystem_RegisterCallback(nullptr, "OnMouseCursor", KytCallbackFn{}, nullptr));
    // Value-initialised, so its function slots are null: the object exists, but there is nothing
    // to forward to.
    KytSystem empty{};
    EXPECT_EQ(KytSystem_Attach(&empty), -1);
    EXPECT_EQ(KytSystem_ChannelOpen(&empty), -1);
    EXPECT_EQ(KytSystem_GetGraphicsUpdate(&empty, nullptr), -1);
    KytSystem_SetSurfaceDimensions(&empty, 1, 1); // nothing to call: no crash
}

} // namespace
