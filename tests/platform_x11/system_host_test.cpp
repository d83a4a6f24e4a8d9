// The X11 platform object behind the system host over inproc, as a sharer in this process reaches it: surfaces,
// the surface layout report, a graphics update of a drawn change and input reaching the X server.
#include <gtest/gtest.h>

// Before the X headers, whose macros (None, Bool) clash with their names.
#include "services/system_host_client.h"
#include "services/system_host_msg.h"
#include "services/system_host_server.h"

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/system_x11.h"
#include "support/temp_dir.h"
#include "utils/stream.h"
#include "xvfb_fixture.h"

namespace {

using namespace std::chrono_literals;

// Runs one sharer against the platform object end to end: client calls go through an in-process
// host server to the X11 system object, which works on a private Xvfb screen. Owner stands at the
// sharer's end, where its callback stores surface layouts under a mutex and wakes the waiting
// test. The set-up order matters: environment, X server, platform object, listening host, then the
// client with its sink, and requests only after Connect. Graphics updates are pulled, one reply
// per request, while input is checked by asking the X server where the pointer is.
struct Owner {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SurfaceChangeMessage> layouts;

    // The client hands this pointer back to the sink as the sharer, so this cast and the one in
    // OnSurfaceChange must stay a pair.
    KytSharer* AsSharer() { return reinterpret_cast<KytSharer*>(this); }
    static int OnSurfaceChange(KytSharer* sharer, const SurfaceChangeMessage* message)
    {
        auto* self = reinterpret_cast<Owner*>(sharer);
        std::lock_guard<std::mutex> g(self->m);
        self->layouts.push_back(*message);
        self->cv.notify_all();
        return 1;
    }
    bool WaitForLayout()
    {
        std::unique_lock<std::mutex> g(m);
        // The predicate is tested before the first wait, so a layout that came early is not
        // missed; after 20 seconds without one the result is false.
        return cv.wait_for(g, 20s, [&] { return !layouts.empty(); });
    }
};

TEST(SystemHostOverInproc, ThePlatformObjectServesASharer)
{
    kyt_test::TempDir dir{"kyt_x11"};
    setenv("DREX_DATA_PATH", dir.Path("data").c_str(), 1);
    setenv("DREX_SYSTEM_PATH", dir.Path("system").c_str(), 1);
    // 96 DPI means a scale of 100 %, so the logical right edge checked below equals the 640 pixels
    // of the screen.
    setenv("DREX_DISPLAY_DPI", "96", 1);
    kyt_test::Xvfb server("640x480x24", {"+extension", "RANDR"});
    ASSERT_TRUE(server.ok());
    Display* d = server.display();
    ASSERT_NE(d, nullptr);

    KytSystem* system = KytSystemEx_New();
    ASSERT_NE(system, nullptr);
    KytSystemHostServer* host = KytSystemHostServer_NewWithSystem(system, true);
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(KytSystemHostServer_Listen(host), 1);
    Owner owner;
    KytSystemHostClientSink sink{};
    sink.OnSurfaceChange = &Owner::OnSurfaceChange;
    KytSystemHostClient* client = KytSystemHostClient_New(owner.AsSharer(), true);
    ASSERT_NE(client, nullptr);
    KytSystemHostClient_SetSink(client, &sink);
    ASSERT_EQ(KytSystemHostClient_Connect(client), 1);

    SurfaceDescriptor surfaces[16] = {};
    ASSERT_EQ(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), 1);
    EXPECT_EQ(surfaces[0].flags, 0x11);
    EXPECT_EQ(surfaces[0].logical.right, 640);

    KytSystemHostClient_ReadyForSurfaceUpdate(client);
    ASSERT_TRUE(owner.WaitForLayout());
    {
        std::lock_guard<std::mutex> g(owner.m);
        EXPECT_EQ(owner.layouts[0].count, 1);
        EXPECT_EQ(owner.layouts[0].width, 640);
        EXPECT_EQ(owner.layouts[0].height, 480);
    }

    // The first update is the whole surface; a drawn change then comes as one framed UPDATE of its box.
    auto update = [&](KytSizeRect* rect) {
        KytNngMessage* reply = nullptr;
        EXPECT_EQ(KytSystemHostClient_GetGraphicsUpdate(client, &reply), 1);
        if (!reply)
            return -2;
        const uint32_t length = KytNngMessage_GetLength(reply);
        const int32_t status = KytSystemHostReply_GetUpdateStatus(KytNngMessage_GetData(reply), length);
        // A status above 1 is the byte length of the update data and 1 means no change; the length
        // check keeps the header reads inside the reply.
        if (status > 1 && length >= 38) {
            KytStream s{};
            KytStream_Init(&s, KytNngMessage_GetData(reply) + 8, length - 8, false);
            s.length = length - 8;
            KytProtoHeader header{};
            EXPECT_EQ(KytProto_ReadHeader(&s, &header), 1);
            KytProtoUpdateMsg msg{};
            EXPECT_EQ(KytProto_ReadUpdateMsg(&s, &msg), 1);
            *rect = msg.rect;
            EXPECT_EQ(msg.length, static_cast<uint32_t>(status));
        }
        KytNngMessage_Free(reply);
        return status;
    };
    KytSizeRect rect{};
    ASSERT_GT(update(&rect), 1);
    EXPECT_EQ(rect.width, 640);
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, 0xFF8000);
    XFillRectangle(d, DefaultRootWindow(d), gc, 40, 30, 20, 10);
    XFreeGC(d, gc);
    // Xlib queues requests; XSync sends them and waits until the server has handled them, so the
    // fill is on the screen before the next update is asked for.
    XSync(d, False);
    ASSERT_GT(update(&rect), 1);
    EXPECT_EQ(rect.x, 40);
    EXPECT_EQ(rect.y, 30);
    EXPECT_EQ(rect.width, 20);
    EXPECT_EQ(rect.height, 10);
    EXPECT_EQ(update(&rect), 1) << "nothing changed";

    // The viewer's pointer reaches the X server.
    KytSystemHostClient_MouseEvent(client, 0, 123, 45);
    int rootX = -1, rootY = -1;
    // The event call gives no sign of when the pointer has moved, so the position is polled, for
    // at most 200 x 20 ms = 4 seconds.
    for (int i = 0; i < 200 && (rootX != 123 || rootY != 45); i++) {
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &wx, &wy, &mask);
        if (rootX != 123 || rootY != 45)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(rootX, 123);
    EXPECT_EQ(rootY, 45);

    // Freed from the outside in: the host works on the system object, so that object goes last.
    KytSystemHostClient_Free(client);
    KytSystemHostServer_Free(host);
    KytSystem_Free(system);
    unsetenv("DREX_DISPLAY_DPI");
}

} // namespace
