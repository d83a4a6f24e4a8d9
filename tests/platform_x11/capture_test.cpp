// Capture on a private X server: graphics updates of drawn changes (Xlib and a real X client), the short reply of
// an unchanged screen, the back ends against each other, the fallback when the first back end cannot load, and
// the cursor reports.
#include <gtest/gtest.h>

// Before the X headers, whose macros (None) clash with its names.
#include "services/system_host_msg.h"

#include "platform/x11/capture.h"

#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "core/mouse.h"
#include "core/proto_display.h"
#include "platform/x11/system_x11.h"
#include "platform/x11/system_x11_internal.h"
#include "rtc/nng_socket.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/stream.h"
#include "xvfb_fixture.h"

namespace {

// Draws on a private X server, pulls one reply through KytSystem and checks its header, its box
// and often its decoded pixels. The fixture owns the server, the system and one reply message that
// successive Get calls write into. A test normally runs Start, draws with Fill, which returns once
// the server has drawn, and then calls Get. The EncodeRect tests need no server, and the back end
// comparison drives the capture interfaces directly without a KytSystem. Boxes and loops in the
// tests are worked out for this screen size, so changing it means recalculating them.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// One reply taken apart. The defaults differ from what a framed update carries (flags 0xFF against
// 0x00), so fields that a short reply never filled cannot pass for real ones. The payload is
// copied into data because the next Get reuses the reply message: a test that holds two updates
// must decode from data, not from body.data.
struct Update {
    uint32_t length = 0;
    uint32_t one = 0;
    int32_t status = 0;
    uint32_t messageSize = 0;
    uint8_t messageFlags = 0xFF;
    uint8_t messageType = 0;
    KytProtoUpdateMsg body{};
    std::vector<uint8_t> data;
};

struct CaptureOnXvfb : ::testing::Test {
    kyt_test::TempDir dir{"kyt_x11"};
    std::unique_ptr<kyt_test::Xvfb> server;
    KytSystem* system = nullptr;
    KytNngMessage* reply = nullptr;

    void SetUp() override
    {
        setenv("DREX_DATA_PATH", dir.Path("data").c_str(), 1);
        setenv("DREX_SYSTEM_PATH", dir.Path("system").c_str(), 1);
        setenv("DREX_DOWNLOAD_PATH", dir.Path("download").c_str(), 1);
        // 96 dpi is the 100 % case. It is set before Start creates the system, so a test that
        // wants another scale overrides it before calling Start.
        setenv("DREX_DISPLAY_DPI", "96", 1);
        reply = KytNngMessage_New();
        ASSERT_NE(reply, nullptr);
    }

    void TearDown() override
    {
        // The system goes first: the server is a member and is destroyed after TearDown, so it is
        // still running while the system shuts down.
        if (system)
            KytSystem_Free(system);
        KytNngMessage_Free(reply);
        unsetenv("DREX_DISPLAY_DPI");
    }

    // Brings up the server, then the system, which is given no display name and so needs the
    // server to exist already. The extra arguments follow the RANDR ones and let a test switch off
    // an extension. The surface has a size only after KytSystem_ReadyForSurfaceUpdate.
    void Start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"+extension", "RANDR"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<kyt_test::Xvfb>(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", args);
        ASSERT_TRUE(server->ok());
        ASSERT_NE(server->display(), nullptr);
        system = KytSystemEx_New();
        ASSERT_NE(system, nullptr);
        ASSERT_EQ(KytSystem_ReadyForSurfaceUpdate(system), 1);
    }

    void Fill(int x, int y, int w, int h, unsigned long pixel)
    {
        Display* d = server->display();
        GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
        XSetForeground(d, gc, pixel);
        // Lets the fill draw through child windows; by default the root's drawing is clipped where
        // a mapped window covers it.
        XSetSubwindowMode(d, gc, IncludeInferiors);
        XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFreeGC(d, gc);
        // Waits until the server has carried out the fill. Otherwise the request could still sit
        // in Xlib's buffer when the next Get captures the screen.
        XSync(d, False);
    }

    // Asks for one update and parses the reply in wire order: 8 bytes of result, 6 bytes of
    // message header, then the update body. It returns a value, so it uses EXPECT; the ASSERT
    // macros need a void function.
    Update Get()
    {
        Update u;
        KytSystemReply target = KytSystemHostReply_ForMessage(reply);
        EXPECT_EQ(KytSystem_GetGraphicsUpdate(system, &target), 1);
        u.length = KytNngMessage_GetLength(reply);
        KytStream s{};
        KytStream_Init(&s, KytNngMessage_GetData(reply), u.length, false);
        s.length = u.length;
        if (!KytStream_CheckSafeRead(&s, 8))
            return u;
        u.one = KytStream_Read_UINT32(&s);
        u.status = KytStream_Read_INT32(&s);
        // The 8-byte reply of an unchanged screen or a failure ends here, leaving the message
        // fields at their defaults.
        if (!KytStream_CheckSafeRead(&s, 6))
            return u;
        u.messageSize = KytStream_Read_UINT32(&s);
        u.messageFlags = KytStream_Read_UINT8(&s);
        u.messageType = KytStream_Read_UINT8(&s);
        EXPECT_EQ(KytProto_ReadUpdateMsg(&s, &u.body), 1);
        if (u.body.data)
            u.data.assign(u.body.data, u.body.data + u.body.length);
        return u;
    }

    // A frame with changes: a framed UPDATE of the given box.
    void ExpectBox(const Update& u, int x, int y, int w, int h)
    {
        // Status 1 means that nothing changed, so a real update has to be above it; there it is
        // the number of encoded bytes.
        ASSERT_GT(u.status, 1);
        EXPECT_EQ(u.one, 1u);
        // 38 is the 8 bytes of result, the 6 of message header and 24 of update fields before the
        // payload. The message size leaves out the first 14: with 1000 encoded bytes the reply is
        // 1038 long and messageSize is 1024.
        EXPECT_EQ(u.length, 38u + static_cast<uint32_t>(u.status));
        EXPECT_EQ(u.messageSize, 24u + static_cast<uint32_t>(u.status));
        EXPECT_EQ(u.messageFlags, 0x00);
        EXPECT_EQ(u.messageType, 0x42);
        EXPECT_EQ(u.body.subtype, KYT_UPDATE_GRAPHICS);
        EXPECT_EQ(u.body.codecId, KYT_CODEC_JPEG);
        EXPECT_EQ(u.body.updateKind, 3u);
        EXPECT_EQ(u.body.length, static_cast<uint32_t>(u.status));
        EXPECT_EQ(u.body.rect.x, x);
        EXPECT_EQ(u.body.rect.y, y);
        EXPECT_EQ(u.body.rect.width, w);
        EXPECT_EQ(u.body.rect.height, h);
    }

    void ExpectNothing(const Update& u)
    {
        EXPECT_EQ(u.length, 8u);
        EXPECT_EQ(u.one, 1u);
        EXPECT_EQ(u.status, 1);
    }
};

// The box is never cut below the change: an odd width or height grows by one column or row inside the surface.
TEST(EncodeRect, OddChangeBoxGrowsInsteadOfShrinking)
{
    struct Case {
        const char* name;
        RECTANGLE_16 box;
        uint16_t surfaceWidth;
        KytSizeRect expected;
    };
    // Boxes are left, top, right, bottom with the last two exclusive; the expected values are x,
    // y, width, height. The caret from 10 to 11 is one column wide and grows to 2. The pixel at
    // 639, 479 has no room to the right or below, so its box starts one earlier, at 638, 478. A
    // width of 641 that already fills the surface has no column to add and stays odd.
    const Case cases[] = {
        {"two changes, odd", {0, 0, 401, 251}, 640, {0, 0, 402, 252}},
        {"one-pixel caret", {10, 10, 11, 30}, 640, {10, 10, 2, 20}},
        {"at the right and bottom edges", {639, 479, 640, 480}, 640, {638, 478, 2, 2}},
        {"even stays", {2, 4, 8, 10}, 640, {2, 4, 6, 6}},
        {"odd surface, whole width", {0, 0, 641, 2}, 641, {0, 0, 641, 2}},
        {"beyond the surface is cut", {600, 470, 700, 500}, 640, {600, 470, 40, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KytSizeRect r = KytCapture_EncodeRect(&c.box, c.surfaceWidth, 480);
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
    }
}

// For capture's own 4:2:0 planes the box also starts on even positions (each chroma sample covers the pixel pair
// from an even position), and still covers every changed pixel; only an odd surface's last column, which those
// planes hold no chroma for, stays out.
TEST(EncodeRect, PlanesBoxStartsEvenAndCoversTheChange)
{
    struct Case {
        const char* name;
        RECTANGLE_16 box;
        uint16_t surfaceWidth;
        KytSizeRect expected;
    };
    // Here the start is rounded down and the end up. From 213 to 386 the box starts at 212 and is
    // 174 wide; from 11 to 13 it becomes 10 to 14, so 4 wide, although the change itself had an
    // even size.
    const Case cases[] = {
        {"a window's border at odd places", {213, 147, 386, 266}, 640, {212, 146, 174, 120}},
        {"odd start, even size", {11, 11, 13, 13}, 640, {10, 10, 4, 4}},
        {"one pixel at odd places", {201, 101, 202, 102}, 640, {200, 100, 2, 2}},
        {"even stays", {2, 4, 8, 10}, 640, {2, 4, 6, 6}},
        {"at the right and bottom edges", {639, 479, 640, 480}, 640, {638, 478, 2, 2}},
        {"odd surface, whole width", {0, 0, 641, 2}, 641, {0, 0, 640, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KytSizeRect r = KytCapture_EncodeRect(&c.box, c.surfaceWidth, 480, true);
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
        EXPECT_EQ(r.x % 2, 0);
        EXPECT_EQ(r.y % 2, 0);
        EXPECT_LE(r.x, c.box.left);
        EXPECT_LE(r.y, c.box.top);
        // The right edge is checked against the last even column, 640 on a surface of 641. The
        // bottom needs no such limit because the surface height is 480 here.
        EXPECT_GE(r.x + r.width, std::min<int>(c.box.right, c.surfaceWidth & ~1));
        EXPECT_GE(r.y + r.height, c.box.bottom);
    }
}

// Once the screen stays unchanged, what went out with a lossy coder goes out once more with the codec's finest
// parameters: GFWX then gives back the screen exactly; JPEG at its best. Only once: then nothing is sent.
TEST_F(CaptureOnXvfb, AnIdleScreenIsSentOnceMoreWithTheFinestParameters)
{
    Start();
    struct Case {
        const char* name;
        uint16_t codecId;
        bool exact;
    };
    const Case cases[] = {{"GFWX", KYT_CODEC_GFWX, true}, {"JPEG", KYT_CODEC_JPEG, false}};
    // Both codecs run on the same system one after the other, so the second case also shows that a
    // new change after a refinement is refined again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(KytSystem_SetCodecId(system, c.codecId), 1);
        KytSystem_SetCodecQualityMode(system, KYT_CODEC_QUALITY_MEDIUM);
        // Fine detail next to white: a lossy coder does not give it back exactly.
        Fill(0, 0, kWidth, kHeight, 0x203040);
        // Forty stripes one pixel wide, two pixels apart, at x 101 to 218. The colour falls by 3,
        // 2 and 1 in red, green and blue per stripe, and no channel gets low enough to borrow from
        // its neighbour. Together with the white box below, the drawing spans x 101 to 351 and y
        // 51 to 221.
        for (int i = 0; i < 40; i++)
            Fill(101 + 3 * i, 51 + (i % 7), 1, 40, 0xF0E0D0 - 0x030201 * i);
        Fill(150, 120, 201, 101, 0xFFFFFF);
        const Update changed = Get();
        ASSERT_GT(changed.status, 1);
        EXPECT_EQ(changed.body.codecId, c.codecId);
        // The 200 ms on top keep the test clear of the exact moment at which the screen counts as
        // idle.
        std::this_thread::sleep_for(std::chrono::milliseconds(KYT_CAPTURE_REFINE_IDLE_MS + 200));
        const Update refined = Get();
        ASSERT_GT(refined.status, 1) << "nothing was refined";
        EXPECT_EQ(refined.body.codecId, c.codecId);
        // It covers the change.
        EXPECT_LE(refined.body.rect.x, 101);
        EXPECT_LE(refined.body.rect.y, 51);
        EXPECT_GE(refined.body.rect.x + refined.body.rect.width, 351);
        EXPECT_GE(refined.body.rect.y + refined.body.rect.height, 221);

        // Decoded, the refinement holds the screen's pixels (exactly with GFWX).
        auto decode = [&](const Update& u, std::vector<uint8_t>& frame) {
            // A new decoder for each update, along with a frame of zeros, keeps anything of the
            // coarse image from helping the fine one.
            KytCodec* decoder = KytCodec_New(0);
            ASSERT_NE(decoder, nullptr);
            KytCodec_SetSize(decoder, kWidth, kHeight);
            EXPECT_GT(KytCodec_Decode(decoder, frame.data(), kWidth * 4, u.body.rect.x, u.body.rect.y,
                                      u.body.rect.width, u.body.rect.height, u.data.data(),
                                      static_cast<uint32_t>(u.data.size()), u.body.codecId),
                      0);
            KytCodec_Free(decoder);
        };
        std::vector<uint8_t> coarse(static_cast<size_t>(kWidth) * kHeight * 4, 0), fine = coarse;
        decode(changed, coarse);
        decode(refined, fine);
        Display* d = server->display();
        // The server's own pixels are the reference. They are read while nothing is being drawn,
        // so they match what both updates were captured from.
        XImage* screen = XGetImage(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        ASSERT_NE(screen, nullptr);
        auto errors = [&](const std::vector<uint8_t>& frame) {
            long sum = 0;
            int largest = 0;
            // The comparison keeps to the area of the drawing, which both updates cover. Outside
            // an update's box the decoded frame is still zero and would count as error.
            for (int y = 51; y < 221; y++)
                for (int x = 101; x < 351; x++) {
                    const unsigned long p = XGetPixel(screen, x, y);
                    const uint8_t* q = &frame[(static_cast<size_t>(y) * kWidth + x) * 4];
                    for (int k = 0; k < 3; k++) {
                        // Byte k of the pixel value lines up with byte k of the frame, blue first:
                        // 0x203040 gives 0x40, 0x30, 0x20. The fourth byte holds no colour and is
                        // left out.
                        const int e = std::abs(static_cast<int>((p >> (8 * k)) & 0xFF) - q[k]);
                        sum += e;
                        largest = std::max(largest, e);
                    }
                }
            return std::make_pair(sum, largest);
        };
        const auto before = errors(coarse);
        const auto after = errors(fine);
        XDestroyImage(screen);
        EXPECT_GT(before.first, 0) << "the medium quality was exact: the test shows nothing";
        if (c.exact) {
            EXPECT_EQ(after.first, 0);
            EXPECT_EQ(after.second, 0);
        } else {
            EXPECT_LT(after.first, before.first);
        }

        // Refined once: the idle screen sends nothing more.
        std::this_thread::sleep_for(std::chrono::milliseconds(KYT_CAPTURE_REFINE_IDLE_MS + 200));
        ExpectNothing(Get());
    }
}

// A lossless quality mode leaves nothing to refine.
TEST_F(CaptureOnXvfb, ALosslessScreenIsNotSentAgain)
{
    Start();
    ASSERT_EQ(KytSystem_SetCodecId(system, KYT_CODEC_GFWX), 1);
    KytSystem_SetCodecQualityMode(system, KYT_CODEC_QUALITY_FULL);
    Fill(0, 0, kWidth, kHeight, 0x203040);
    ASSERT_GT(Get().status, 1);
    // The same wait as in the test above, after which a lossy codec would have sent its
    // refinement.
    std::this_thread::sleep_for(std::chrono::milliseconds(KYT_CAPTURE_REFINE_IDLE_MS + 200));
    ExpectNothing(Get());
}

TEST_F(CaptureOnXvfb, DrawnChangesGiveOneUpdateOfTheirBox)
{
    Start();
    Fill(0, 0, kWidth, kHeight, 0x000000);
    const Update first = Get(); // the first frame is the whole surface
    ExpectBox(first, 0, 0, kWidth, kHeight);
    EXPECT_EQ(first.body.frameNumber, 0);

    Fill(101, 51, 33, 21, 0x3366CC);
    const Update drawn = Get();
    // 33 by 21 grows to 34 by 22, while the odd start stays: this path uses the plain box rule,
    // not the one for planes.
    ExpectBox(drawn, 101, 51, 34, 22);
    EXPECT_EQ(drawn.body.frameNumber, 1);

    ExpectNothing(Get());

    // Two changes are encoded as one box around both.
    Fill(0, 0, 100, 50, 0xFFFFFF);
    Fill(300, 200, 101, 51, 0xFFFFFF);
    // The union runs from 0, 0 to 401, 251 and is then made even, which gives 402 by 252.
    ExpectBox(Get(), 0, 0, 402, 252);
}

TEST_F(CaptureOnXvfb, OnePixelChangeIsDelivered)
{
    Start();
    Fill(0, 0, kWidth, kHeight, 0x000000);
    // Takes the whole-surface first frame out of the way, so that the next update holds the dot
    // alone.
    Get();
    Fill(201, 101, 1, 1, 0xFFFFFF);
    const Update u = Get();
    ExpectBox(u, 201, 101, 2, 2);
    // The encoded pixels hold the white dot.
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 4, 0);
    KytCodec* decoder = KytCodec_New(0);
    ASSERT_NE(decoder, nullptr);
    KytCodec_SetSize(decoder, kWidth, kHeight);
    ASSERT_EQ(KytCodec_Decode(decoder, frame.data(), kWidth * 4, u.body.rect.x, u.body.rect.y, u.body.rect.width,
                              u.body.rect.height, u.data.data(), static_cast<uint32_t>(u.data.size()), u.body.codecId),
              1);
    KytCodec_Free(decoder);
    const uint8_t* dot = &frame[(101 * kWidth + 201) * 4];
    // White would add up to 765. JPEG blurs the dot into its three black neighbours, so an average
    // above 120 per channel is enough to show that it was captured.
    EXPECT_GT(dot[0] + dot[1] + dot[2], 3 * 120);
}

TEST_F(CaptureOnXvfb, AnXClientPaintingTheRootIsOneWholeScreenUpdate)
{
    Start();
    // The first frame is used up here, and the empty reply after it proves that the later update
    // comes from the other client's painting.
    Get();
    ExpectNothing(Get());
    ASSERT_EQ(server->Run({"xsetroot", "-solid", "#208040"}), 0);
    const Update u = Get();
    ExpectBox(u, 0, 0, kWidth, kHeight);
    ASSERT_EQ(server->Run({"xsetroot", "-solid", "#208040"}), 0);
}

TEST_F(CaptureOnXvfb, FrameCounterWrapsAfter65535)
{
    Start();
    Get();
    // Puts the counter at its last 16-bit value rather than sending 65536 frames. A frame carries
    // the value from before the increment, so the next two are numbered 65535 and 0.
    KytSystemEx_From(system)->frameCounter = 65535;
    Fill(10, 10, 20, 20, 0xFF0000);
    EXPECT_EQ(Get().body.frameNumber, 65535);
    Fill(10, 10, 20, 20, 0x00FF00);
    EXPECT_EQ(Get().body.frameNumber, 0);
}

TEST_F(CaptureOnXvfb, NoSurfaceAnswersFailureAndAChangedLayoutCapturesNothing)
{
    // Start is not used because it would prepare the surface, and the first half of this test
    // needs a system that has none yet.
    server = std::make_unique<kyt_test::Xvfb>("320x240x24");
    ASSERT_TRUE(server->ok());
    system = KytSystemEx_New();
    ASSERT_NE(system, nullptr);
    // Get still expects the call itself to return 1: the failure is reported in the status of an
    // ordinary 8-byte reply.
    const Update u = Get();
    EXPECT_EQ(u.length, 8u);
    EXPECT_EQ(u.status, -1) << "a surface of zero size";

    ASSERT_EQ(KytSystem_ReadyForSurfaceUpdate(system), 1);
    // Stands in for a layout change that the prepared surface has not followed. The capture must
    // then return 0 and leave the invalid region empty.
    KytSystemEx_From(system)->layoutCounter++;
    CaptureTarget target{};
    region16_init(&target.invalid);
    EXPECT_EQ(KytSystem_CaptureEx(system, &target), 0);
    EXPECT_TRUE(region16_is_empty(&target.invalid));
    region16_uninit(&target.invalid);
}

TEST_F(CaptureOnXvfb, WhenTheFirstBackEndCannotLoadTheWholeScreenOneServes)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* extraLog;
    };
    const Case cases[] = {
        {"no composition",
         {"-extension", "Composite"},
         "the display has no Composite extension: whole-screen capture serves"},
        {"no shared memory", {"-extension", "MIT-SHM"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before Start, so it sees the lines written while the back
        // ends are loaded and its counts begin at zero.
        kyt_test::LogCapture log;
        Start(c.args);
        Fill(0, 0, kWidth, kHeight, 0x000000);
        Get();
        // Both lines are expected once: the first back end is tried and announced before the
        // whole-screen one takes over.
        EXPECT_EQ(log.Count(2, "Capture API: XDamage+MIT-SHM capture (Active: 0)"), 1);
        EXPECT_EQ(log.Count(2, "Capture API: whole-screen capture (Active: 1)"), 1);
        if (c.extraLog) {
            EXPECT_EQ(log.Count(2, c.extraLog), 1);
        }
        // The texts a user reads name what runs here, not the list's names of other systems' interfaces.
        for (int level = 2; level <= 5; level++)
            for (const char* foreign : {"DXGI", "DX9", "GDI", "dwm"})
                EXPECT_EQ(log.Count(level, foreign), 0) << foreign << " at level " << level;
        ExpectNothing(Get());
        // Changes are found in 16 x 16 tiles.
        Fill(101, 51, 33, 21, 0x3366CC);
        // The change covers x 101 to 134 and y 51 to 72. Widened to tile borders that is 96 to 144
        // and 48 to 80, so the box is 48 by 32 instead of the 34 by 22 that damage reports give.
        ExpectBox(Get(), 96, 48, 48, 32);
        // The system is freed while its server still runs. The pointer is cleared so that TearDown
        // does not free it a second time if the next Start fails.
        KytSystem_Free(system);
        system = nullptr;
        server.reset();
    }
}

TEST_F(CaptureOnXvfb, DamageAndWholeScreenBackEndsGiveTheSamePixels)
{
    server = std::make_unique<kyt_test::Xvfb>("640x480x24");
    ASSERT_TRUE(server->ok());
    ASSERT_EQ(server->Run({"xsetroot", "-solid", "#102030"}), 0);
    Fill(7, 9, 301, 97, 0xC04020);
    Fill(320, 200, 200, 200, 0x20C0F0);
    Fill(600, 470, 40, 10, 0xFFFFFF);

    struct Case {
        const char* name;
        int32_t format;
        uint16_t logicalWidth, logicalHeight;
    };
    const Case cases[] = {
        {"BGRX at 100 %", KYT_CAPTURE_FORMAT_RGB32, 640, 480},
        {"BGRX at 200 %", KYT_CAPTURE_FORMAT_RGB32, 320, 240},
        {"YCoCg-R planes", KYT_CAPTURE_FORMAT_YCOCGR420, 640, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureGeometry geometry{};
        geometry.logical = {0, 0, c.logicalWidth, c.logicalHeight};
        geometry.physical = {0, 0, kWidth, kHeight};
        // The ratio of physical to logical width: 640 / 320 gives 2.0 in the 200 % case, where the
        // image is half the screen in both directions.
        geometry.scale = static_cast<float>(kWidth) / c.logicalWidth;
        const uint32_t stride = c.logicalWidth * 4u;
        const size_t pixels = static_cast<size_t>(c.logicalWidth) * c.logicalHeight;
        std::vector<uint8_t> images[2];
        std::vector<uint8_t> prev[2][3], next[2][3];
        CaptureApi* apis[2] = {KytDxgiCapture_New(&geometry, server->name().c_str()),
                               KytGdiCapture_New(&geometry, server->name().c_str())};
        for (int b = 0; b < 2; b++) {
            ASSERT_NE(apis[b], nullptr);
            images[b].assign(stride * static_cast<size_t>(c.logicalHeight), 0);
            CaptureTarget target{};
            target.format = c.format;
            target.rgb = images[b].data();
            target.rgbStride = stride;
            for (int p = 0; p < 3; p++) {
                // Planes 1 and 2 hold one sample for 2 by 2 pixels: 640 by 480 has 307200 samples
                // in plane 0 and 76800 in the others, whose stride is 320.
                const size_t size = p == 0 ? pixels : pixels / 4;
                prev[b][p].assign(size, 0);
                next[b][p].assign(size, 0);
                target.prevPlanes[p] = prev[b][p].data();
                target.nextPlanes[p] = next[b][p].data();
                target.prevStrides[p] = target.nextStrides[p] = p == 0 ? c.logicalWidth : c.logicalWidth / 2u;
            }
            region16_init(&target.invalid);
            // The order is fixed: Load before Capture, Destroy last. Each back end writes into
            // buffers of its own, which outlive it and are compared after the loop.
            ASSERT_EQ(apis[b]->Load(apis[b]), 1) << apis[b]->Name();
            EXPECT_EQ(apis[b]->Capture(apis[b], &target), KYT_CAPTURE_OK) << apis[b]->Name();
            EXPECT_FALSE(region16_is_empty(&target.invalid)) << apis[b]->Name();
            region16_uninit(&target.invalid);
            apis[b]->Destroy(apis[b]);
        }
        if (c.format == KYT_CAPTURE_FORMAT_RGB32) {
            EXPECT_EQ(images[0], images[1]);
            // Spot check against the drawing (BGRX): inside the first rectangle.
            const uint8_t* px = &images[0][(50 * c.logicalHeight / 480) * stride + (100 * c.logicalWidth / 640) * 4];
            EXPECT_EQ(px[2], 0xC0);
            EXPECT_EQ(px[1], 0x40);
            EXPECT_EQ(px[0], 0x20);
        } else {
            for (int p = 0; p < 3; p++)
                EXPECT_EQ(next[0][p], next[1][p]) << "plane " << p;
        }
    }
}

// Collects cursor reports. On is static so that it can be passed as a plain function pointer, and
// the context leads back to the object, which must therefore outlive the passes that report to it.
// The fields are copied, so nothing depends on how long the definition stays valid.
struct Cursors {
    struct Seen {
        uint8_t format;
        uint16_t width, height, hotspotX, hotspotY;
        uint32_t maskLength, colorLength, imageLength;
    };
    std::vector<Seen> seen;
    static int On(void* context, KytSystem*, KytMouseCursorDef* c)
    {
        static_cast<Cursors*>(context)->seen.push_back(
            {c->format, c->width, c->height, c->hotspotX, c->hotspotY, c->maskLength, c->colorLength, c->imageLength});
        return 1;
    }
};

TEST_F(CaptureOnXvfb, EachCursorChangeIsReportedOnceWithImageAndHotspot)
{
    Start();
    Cursors cursors;
    ASSERT_TRUE(KytSystem_RegisterCallback(system, "OnMouseCursor", Cursors::On, &cursors));
    Get();
    Get();
    EXPECT_EQ(cursors.seen.size(), 1u) << "the first pass reports the cursor once";
    cursors.seen.clear();

    Display* d = server->display();
    // A cursor is shown while the pointer is inside the window that defines it, so the window
    // covers the whole screen and the pointer is moved into it.
    Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(d, window);
    XWarpPointer(d, None, window, 0, 0, 0, 0, 100, 100);
    const Cursor hand = XCreateFontCursor(d, XC_hand2);
    const Cursor watch = XCreateFontCursor(d, XC_watch);
    XDefineCursor(d, window, hand);
    XSync(d, False);
    // The expected hotspot is read from the server, because it belongs to the cursor image the
    // server picked and is not a fixed number.
    XFixesCursorImage* shown = XFixesGetCursorImage(d);
    ASSERT_NE(shown, nullptr);
    const uint16_t hotX = shown->xhot, hotY = shown->yhot;
    XFree(shown);

    Get();
    Get();
    ASSERT_EQ(cursors.seen.size(), 1u);
    const Cursors::Seen& c = cursors.seen[0];
    EXPECT_EQ(c.format, KYT_MOUSE_CURSOR_COLOR);
    EXPECT_EQ(c.width, 32);
    EXPECT_EQ(c.height, 32);
    EXPECT_EQ(c.hotspotX, hotX);
    EXPECT_EQ(c.hotspotY, hotY);
    EXPECT_EQ(c.colorLength, 32u * 32u * 4u);
    // The mask has one bit per pixel: 32 pixels are 4 bytes a row, and 32 rows make 128 bytes.
    EXPECT_EQ(c.maskLength, 4u * 32u);

    // Switching between two cursors reports each switch.
    XDefineCursor(d, window, watch);
    XSync(d, False);
    Get();
    XDefineCursor(d, window, hand);
    XSync(d, False);
    Get();
    Get();
    // Hand, watch and hand again make three. Going back to a cursor seen earlier counts as a
    // change, while the extra Get without a switch adds nothing.
    EXPECT_EQ(cursors.seen.size(), 3u);
    XFreeCursor(d, hand);
    XFreeCursor(d, watch);
    XDestroyWindow(d, window);
    XSync(d, False);
}

TEST_F(CaptureOnXvfb, ALargeCursorAt150PercentIsScaledTo32WithItsHotspot)
{
    // Replaces the 96 from SetUp and has to come before Start. 144 / 96 is a scale of 1.5, which
    // brings 48 pixels down to 32.
    setenv("DREX_DISPLAY_DPI", "144", 1);
    Start();
    Cursors cursors;
    ASSERT_TRUE(KytSystem_RegisterCallback(system, "OnMouseCursor", Cursors::On, &cursors));
    Get();
    cursors.seen.clear();

    // A 48 x 48 core cursor: a filled square with a hole, hotspot at 30, 15.
    Display* d = server->display();
    const Window root = DefaultRootWindow(d);
    // XCreatePixmapCursor takes pixmaps of depth 1. The source picks foreground or background per
    // pixel, and a zero in the mask makes the pixel transparent, which is how the hole from 16 to
    // 32 is cut.
    Pixmap source = XCreatePixmap(d, root, 48, 48, 1);
    Pixmap mask = XCreatePixmap(d, root, 48, 48, 1);
    GC gc = XCreateGC(d, source, 0, nullptr);
    XSetForeground(d, gc, 1);
    XFillRectangle(d, source, gc, 0, 0, 48, 48);
    XFillRectangle(d, mask, gc, 0, 0, 48, 48);
    XSetForeground(d, gc, 0);
    XFillRectangle(d, mask, gc, 16, 16, 16, 16);
    XFreeGC(d, gc);
    XColor white{}, black{};
    white.red = white.green = white.blue = 0xFFFF;
    const Cursor big = XCreatePixmapCursor(d, source, mask, &white, &black, 30, 15);
    // The server needs the pixmaps no longer once the cursor exists, so they can go before it is
    // used.
    XFreePixmap(d, source);
    XFreePixmap(d, mask);
    Window window = XCreateSimpleWindow(d, root, 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(d, window);
    XWarpPointer(d, None, window, 0, 0, 0, 0, 50, 50);
    XDefineCursor(d, window, big);
    XSync(d, False);
    XFixesCursorImage* shown = XFixesGetCursorImage(d);
    ASSERT_NE(shown, nullptr);
    // Makes sure that the server really shows 48 pixels; with a smaller cursor the 32 expected
    // below would say nothing about scaling.
    ASSERT_EQ(shown->width, 48);
    XFree(shown);

    Get();
    ASSERT_EQ(cursors.seen.size(), 1u);
    const Cursors::Seen& c = cursors.seen[0];
    EXPECT_EQ(c.width, 32);
    EXPECT_EQ(c.height, 32);
    EXPECT_EQ(c.hotspotX, 20) << "30 / 1.5";
    EXPECT_EQ(c.hotspotY, 10) << "15 / 1.5";
    EXPECT_EQ(c.format, KYT_MOUSE_CURSOR_COLOR);
    EXPECT_EQ(c.imageLength, 32u * 32u * 4u) << "the scaled image stays in the record";
    EXPECT_EQ(c.colorLength, 32u * 32u * 4u);
    XFreeCursor(d, big);
    XDestroyWindow(d, window);
    XSync(d, False);
}

} // namespace
