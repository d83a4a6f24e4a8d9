// The sharer's half of the road over a real X server: the X11 platform object behind the in-process system host,
// reached through the sharer's system host client. The framed UPDATE bytes it hands out are decoded by a viewer's
// codec and compared with what the X server holds; input sent through it reaches a test X client.
#include <gtest/gtest.h>

// Before the X headers, whose macros (None, Bool) clash with their names.
#include "codec/codec.h"
#include "services/system_host_client.h"
#include "services/system_host_msg.h"
#include "services/system_host_server.h"
#include "utils/stream.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "platform/x11/system_x11.h"

namespace {

using namespace std::chrono_literals;
using kyt_e2e::Frame;
using kyt_e2e::kHeight;
using kyt_e2e::kWidth;

constexpr uint16_t kJpeg = 2;
constexpr uint16_t kGfwx = 3;

struct Owner {
    std::mutex m;
    std::condition_variable cv;
    int layouts = 0;

    KytSharer* AsSharer() { return reinterpret_cast<KytSharer*>(this); }
    static int OnSurfaceChange(KytSharer* sharer, const SurfaceChangeMessage*)
    {
        auto* self = reinterpret_cast<Owner*>(sharer);
        std::lock_guard<std::mutex> g(self->m);
        self->layouts++;
        self->cv.notify_all();
        return 1;
    }
    bool WaitForLayout()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, 30s, [&] { return layouts > 0; });
    }
};

// What one GetGraphicsUpdate brought: the framed UPDATE messages' rectangles and their total size on the wire.
struct Batch {
    int status = -2;
    size_t wireBytes = 0;
    std::vector<KytSizeRect> rects;
};

class PlatformRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        desktop = std::make_unique<kyt_e2e::Desktop>();
        ASSERT_TRUE(desktop->ok());
        system = KytSystemEx_New();
        ASSERT_NE(system, nullptr);
        host = KytSystemHostServer_NewWithSystem(system, true);
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(KytSystemHostServer_Listen(host), 1);
        KytSystemHostClientSink sink{};
        sink.OnSurfaceChange = &Owner::OnSurfaceChange;
        client = KytSystemHostClient_New(owner.AsSharer(), true);
        ASSERT_NE(client, nullptr);
        KytSystemHostClient_SetSink(client, &sink);
        ASSERT_EQ(KytSystemHostClient_Connect(client), 1);
        viewer = KytCodec_New(0);
        ASSERT_NE(viewer, nullptr);
        KytCodec_SetSize(viewer, kWidth, kHeight);
        frame.width = kWidth;
        frame.height = kHeight;
        frame.pixels.assign(static_cast<size_t>(kWidth) * kHeight * 4, 0);
    }

    void TearDown() override
    {
        KytCodec_Free(viewer);
        KytSystemHostClient_Free(client);
        KytSystemHostServer_Free(host);
        if (system)
            KytSystem_Free(system);
        desktop.reset();
    }

    // Chooses the codec and quality, then starts updates on the first surface.
    void Start(uint16_t codecId, uint32_t mode)
    {
        ASSERT_TRUE(KytSystemHostClient_IsCodecSupported(client, codecId));
        KytSystemHostClient_SetCodecId(client, codecId);
        KytSystemHostClient_SetCodecQualityMode(client, mode);
        KytCodec_SetQualityMode(viewer, mode);
        ASSERT_TRUE(KytCodec_SetCodecId(viewer, codecId));
        ASSERT_TRUE(KytCodec_Init(viewer, codecId));
        SurfaceDescriptor surfaces[16] = {};
        ASSERT_GE(KytSystemHostClient_EnumSurfaces(client, surfaces, 16), 1);
        EXPECT_EQ(surfaces[0].logical.right, kWidth);
        EXPECT_EQ(surfaces[0].logical.bottom, kHeight);
        KytSystemHostClient_ReadyForSurfaceUpdate(client);
        ASSERT_TRUE(owner.WaitForLayout());
    }

    // One graphics update, each UPDATE in it decoded into the viewer's frame.
    Batch Update()
    {
        Batch batch;
        KytNngMessage* reply = nullptr;
        if (KytSystemHostClient_GetGraphicsUpdate(client, &reply) != 1 || !reply)
            return batch;
        const uint32_t length = KytNngMessage_GetLength(reply);
        const uint8_t* data = KytNngMessage_GetData(reply);
        batch.status = KytSystemHostReply_GetUpdateStatus(data, length);
        if (batch.status > 1 && length > 8) {
            batch.wireBytes = length - 8;
            KytStream s{};
            KytStream_Init(&s, const_cast<uint8_t*>(data) + 8, length - 8, false);
            s.length = length - 8;
            while (KytStream_GetRemainingLength(&s) > 0) {
                KytProtoHeader header{};
                KytProtoUpdateMsg msg{};
                if (KytProto_ReadHeader(&s, &header) != 1 || KytProto_ReadUpdateMsg(&s, &msg) != 1) {
                    ADD_FAILURE() << "an UPDATE that does not parse";
                    break;
                }
                batch.rects.push_back(msg.rect);
                EXPECT_GT(KytCodec_Decode(viewer, frame.pixels.data(), kWidth * 4, msg.rect.x, msg.rect.y,
                                          msg.rect.width, msg.rect.height, msg.data, msg.length, msg.codecId),
                          0)
                    << msg.rect.x << "," << msg.rect.y << " " << msg.rect.width << "x" << msg.rect.height;
            }
        }
        KytNngMessage_Free(reply);
        return batch;
    }

    // Updates until the platform reports nothing changed (or a generous number of rounds passed).
    std::vector<Batch> Drain()
    {
        std::vector<Batch> batches;
        for (int i = 0; i < 50; i++) {
            Batch b = Update();
            if (b.status <= 1)
                break;
            batches.push_back(std::move(b));
        }
        return batches;
    }

    std::unique_ptr<kyt_e2e::Desktop> desktop;
    KytSystem* system = nullptr;
    KytSystemHostServer* host = nullptr;
    KytSystemHostClient* client = nullptr;
    Owner owner;
    KytCodec* viewer = nullptr;
    Frame frame;
};

TEST_F(PlatformRoad, GfwxFullQualityGivesTheScreenPixelForPixel)
{
    desktop->DrawScene();
    Start(kGfwx, KYT_CODEC_QUALITY_FULL);
    const auto batches = Drain();
    ASSERT_FALSE(batches.empty());
    const Frame screen = desktop->Grab();
    const kyt_e2e::Point d = kyt_e2e::FirstDifference(frame, screen);
    EXPECT_EQ(d.x, -1) << "first difference at " << d.x << "," << d.y;

    // One changed pixel comes as a small update of that place, and the frame follows it.
    desktop->SetPixel(1000, 500, 0xFF00FF);
    const auto change = Drain();
    ASSERT_FALSE(change.empty());
    size_t bytes = 0;
    for (const Batch& b : change) {
        bytes += b.wireBytes;
        for (const KytSizeRect& r : b.rects) {
            EXPECT_LE(r.width * r.height, 64u * 64u) << "only the changed area is sent";
            EXPECT_TRUE(r.x <= 1000 && r.x + r.width > 1000 && r.y <= 500 && r.y + r.height > 500);
        }
    }
    EXPECT_LT(bytes, 2000u);
    EXPECT_EQ(kyt_e2e::FirstDifference(frame, desktop->Grab()).x, -1);
}

TEST_F(PlatformRoad, JpegHighQualityIsCloseToTheScreen)
{
    desktop->DrawScene();
    Start(kJpeg, KYT_CODEC_QUALITY_HIGH);
    ASSERT_FALSE(Drain().empty());
    EXPECT_GE(kyt_e2e::Psnr(frame, desktop->Grab()), 40.0);
}

// Input the viewer sends reaches a test X client on the sharer's display as the matching X events.
TEST_F(PlatformRoad, InputReachesAnXClient)
{
    Display* d = desktop->display();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, 0, 0);
    XSelectInput(d, window, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    XMapWindow(d, window);
    XSync(d, False);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    Start(kGfwx, KYT_CODEC_QUALITY_MEDIUM);
    // The platform's desktop thread, which carries input out, starts with the first capture.
    ASSERT_FALSE(Drain().empty());

    auto pointerAt = [&](int x, int y) {
        for (int i = 0; i < 250; i++) {
            Window root, child;
            int rx, ry, wx, wy;
            unsigned mask;
            XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
            if (rx == x && ry == y)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    KytSystemHostClient_MouseEvent(client, 0, 1500, 900);
    EXPECT_TRUE(pointerAt(1500, 900));
    KytSystemHostClient_MouseEvent(client, 0x01, 1500, 900); // left down
    KytSystemHostClient_MouseEvent(client, 0x00, 1500, 900); // and up
    KytSystemHostClient_ScrollEvent(client, 0, 0, 120);      // one notch away from the user
    KytSystemHostClient_KeyboardEvent(client, 1, 0xA0);      // left shift down
    KytSystemHostClient_KeyboardEvent(client, 1, 0x41);      // A
    KytSystemHostClient_KeyboardEvent(client, 0, 0x41);
    KytSystemHostClient_KeyboardEvent(client, 0, 0xA0);
    const uint8_t eacute[4] = {0xC3, 0xA9, 0, 0};
    KytSystemHostClient_UnicodeEvent(client, 1 << 6, eacute);

    std::vector<XEvent> events;
    for (int spins = 0; spins < 500 && events.size() < 10u; spins++) {
        XSync(d, False);
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ButtonPress || e.type == ButtonRelease || e.type == KeyPress || e.type == KeyRelease)
                events.push_back(e);
        }
        if (events.size() < 10u)
            std::this_thread::sleep_for(20ms);
    }
    struct Expect {
        int type;
        unsigned detail; // button, or keysym of the unshifted key
    };
    const Expect expected[] = {
        {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 4},         {ButtonRelease, 4},    {KeyPress, XK_Shift_L},
        {KeyPress, XK_a}, {KeyRelease, XK_a}, {KeyRelease, XK_Shift_L}, {KeyPress, XK_eacute}, {KeyRelease, XK_eacute},
    };
    ASSERT_GE(events.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        EXPECT_EQ(events[i].type, expected[i].type) << i;
        if (events[i].type == ButtonPress || events[i].type == ButtonRelease) {
            EXPECT_EQ(events[i].xbutton.button, expected[i].detail) << i;
            EXPECT_EQ(events[i].xbutton.x_root, 1500) << i;
            EXPECT_EQ(events[i].xbutton.y_root, 900) << i;
        } else {
            XKeyEvent key = events[i].xkey;
            EXPECT_EQ(XLookupKeysym(&key, 0), expected[i].detail) << i;
        }
    }
    // The A came with the shift held.
    EXPECT_TRUE(events[5].xkey.state & ShiftMask);
    XDestroyWindow(d, window);
}

} // namespace
