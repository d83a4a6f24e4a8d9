// The session window: its arithmetic (zoom, damage, scrolling, sizing, bounds, cursors) and the window itself on
// the offscreen platform, fed with graphics updates as the session's receive thread would feed it.
#include "app/session_view.h"
#include "app/session_window.h"
#include "app/session_window_internal.h"

#include "core/input.h"
#include "core/mouse.h"
#include "core/settings.h"
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "platform/ui/monitor.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "session/access_control.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session/sharing.h"
#include "session/viewer_frame.h"
#include "session_frames.h"
#include "shared/resource.h"
#include "ui/message_window.h"
#include "utils/i18n.h"

#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using kyt::win::RECT;
using namespace kyt::win;

namespace {

TEST(SessionView, ZoomStepsAndFit)
{
    struct Case {
        int32_t zoom, in, out;
    } cases[] = {{100, 120, 80}, {390, 400, 370}, {400, 400, 380}, {20, 40, 20}, {39, 59, 20}, {30, 50, 20}};
    for (const Case& c : cases) {
        EXPECT_EQ(KytSessionView_ZoomIn(c.zoom), c.in) << c.zoom;
        EXPECT_EQ(KytSessionView_ZoomOut(c.zoom), c.out) << c.zoom;
    }
    // Fit takes the smaller ratio, without the 20..400 bounds; a zero surface counts as 1.
    EXPECT_EQ(KytSessionView_ZoomToFit(960, 1080, 1920, 1080), 50);
    EXPECT_EQ(KytSessionView_ZoomToFit(1920, 540, 1920, 1080), 50);
    EXPECT_EQ(KytSessionView_ZoomToFit(100, 100, 1000, 1000), 10);
    EXPECT_EQ(KytSessionView_ZoomToFit(800, 600, 0, 0), 60000);
    EXPECT_EQ(KytSessionView_ViewSize(1920, 50), 960);
    EXPECT_EQ(KytSessionView_ViewSize(1366, 33), 450); // truncated
    EXPECT_EQ(KytSessionView_Scale(1920, 144), 2880);
    EXPECT_EQ(KytSessionView_Scale(1, 144), 2); // MulDiv rounds 1.5 up
    EXPECT_EQ(KytSessionView_Origin(1000, 800), 100);
    EXPECT_EQ(KytSessionView_Origin(800, 1000), 0);
}

TEST(SessionView, DamageInflatedAndClipped)
{
    KytSessionView v{};
    struct Case {
        int32_t x, y, w, h;
        float scale;
        int32_t zoom, originX, originY, hPos, vPos;
        bool visible;
        RECT expect;
    } cases[] = {
        // A 16 x 16 change paints 24 x 24.
        {100, 100, 16, 16, 1.0f, 100, 0, 0, 0, 0, true, {96, 96, 120, 120}},
        // At the right and bottom edges of an 800 x 600 client area the rectangle is clipped.
        {790, 590, 16, 16, 1.0f, 100, 0, 0, 0, 0, true, {786, 586, 800, 600}},
        // Top-left corner: clipped at 0.
        {0, 0, 8, 8, 1.0f, 100, 0, 0, 0, 0, true, {0, 0, 12, 12}},
        // Origin and scroll offsets move it; zoom 200 doubles it.
        {10, 20, 16, 16, 1.0f, 200, 50, 40, 0, 0, true, {66, 76, 106, 116}},
        {100, 100, 16, 16, 1.0f, 100, 0, 0, 50, 60, true, {46, 36, 70, 60}},
        // DPI 144: scaled by 1.5.
        {100, 100, 16, 16, 1.5f, 100, 0, 0, 0, 0, true, {146, 146, 178, 178}},
        // Outside the visible part: nothing.
        {1000, 100, 16, 16, 1.0f, 100, 0, 0, 0, 0, false, {0, 0, 0, 0}},
        {100, 100, 16, 16, 1.0f, 100, 0, 0, 400, 0, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        v.originX = c.originX;
        v.originY = c.originY;
        v.hPos = c.hPos;
        v.vPos = c.vPos;
        RECT rc{1, 1, 1, 1};
        EXPECT_EQ(KytSessionView_DamageRect(c.x, c.y, c.w, c.h, c.scale, c.zoom, v, 800, 600, &rc), c.visible)
            << c.x << "," << c.y;
        EXPECT_EQ(rc.left, c.expect.left) << c.x << "," << c.y;
        EXPECT_EQ(rc.top, c.expect.top) << c.x << "," << c.y;
        EXPECT_EQ(rc.right, c.expect.right) << c.x << "," << c.y;
        EXPECT_EQ(rc.bottom, c.expect.bottom) << c.x << "," << c.y;
    }
}

TEST(SessionView, ScrollStepsAndBars)
{
    struct Case {
        uint16_t code, thumb;
        int32_t pos, max, expect;
    } cases[] = {
        {0, 0, 100, 500, 95},   {1, 0, 100, 500, 105}, {2, 0, 100, 500, 50},  {3, 0, 100, 500, 150},
        {0, 0, 3, 500, 0},      {3, 0, 480, 500, 500}, {4, 321, 0, 500, 321}, {5, 999, 0, 500, 500},
        {8, 77, 100, 500, 100}, {6, 0, 100, 500, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytSessionView_ScrollPosition(c.code, c.thumb, c.pos, c.max), c.expect) << c.code;

    KytSessionView v{};
    v.hPos = 900;
    // 800 x 600 client area, a 1920 x 1080 view: both bars, positions limited to the new maximum.
    EXPECT_TRUE(KytSessionView_UpdateBars(&v, false, 800, 600, 1920, 1080, 17, 17));
    EXPECT_EQ(v.hShown, 1);
    EXPECT_EQ(v.vShown, 1);
    EXPECT_EQ(v.hMax, 1120);
    EXPECT_EQ(v.vMax, 480);
    EXPECT_EQ(v.hPos, 900);
    EXPECT_FALSE(KytSessionView_UpdateBars(&v, false, 800, 600, 1600, 1080, 17, 17));
    EXPECT_EQ(v.hPos, 800);
    // The bar's thickness counts: 790 + 17 is not below 800.
    EXPECT_TRUE(KytSessionView_UpdateBars(&v, false, 790, 600, 800, 600, 17, 17));
    EXPECT_EQ(v.hShown, 0);
    EXPECT_EQ(v.hPos, 0);
    // Auto-zoom never shows a bar.
    EXPECT_FALSE(KytSessionView_UpdateBars(&v, true, 100, 100, 1920, 1080, 17, 17));
    EXPECT_EQ(v.vShown, 0);
}

TEST(SessionView, SizingLimitsOrKeepsAspect)
{
    KytSessionView v{};
    v.maxWidth = 1000;
    v.maxHeight = 700;
    v.bordersH = 0;
    v.bordersV = 20;
    RECT rc{0, 0, 1500, 900};
    KytSessionView_Sizing(KYT_WMSZ_RIGHT, &rc, false, v, 1920, 1080);
    EXPECT_EQ(rc.bottom, 700);
    rc = RECT{0, 0, 1500, 900};
    KytSessionView_Sizing(KYT_WMSZ_BOTTOM, &rc, false, v, 1920, 1080);
    EXPECT_EQ(rc.right, 1000);
    rc = RECT{100, 0, 1600, 900};
    KytSessionView_Sizing(KYT_WMSZ_TOPLEFT, &rc, false, v, 1920, 1080);
    EXPECT_EQ(rc.left, 600);
    // Auto-zoom: 16:9 kept, the borders outside the ratio.
    rc = RECT{0, 0, 960, 100};
    KytSessionView_Sizing(KYT_WMSZ_RIGHT, &rc, true, v, 1920, 1080);
    EXPECT_EQ(rc.bottom, 20 + 540);
    rc = RECT{0, 0, 100, 560};
    KytSessionView_Sizing(KYT_WMSZ_BOTTOM, &rc, true, v, 1920, 1080);
    EXPECT_EQ(rc.right, 960);
    rc = RECT{0, 0, 1000, 560};
    KytSessionView_Sizing(KYT_WMSZ_BOTTOMLEFT, &rc, true, v, 1920, 1080);
    EXPECT_EQ(rc.left, 1000 - 960);
}

TEST(SessionView, PeerBoundsRefuseBeforeAllocating)
{
    EXPECT_TRUE(KytSessionView_SurfaceSizeValid(1920, 1080));
    EXPECT_TRUE(KytSessionView_SurfaceSizeValid(16384, 16384));
    EXPECT_FALSE(KytSessionView_SurfaceSizeValid(0, 1080));
    EXPECT_FALSE(KytSessionView_SurfaceSizeValid(16385, 10));
    EXPECT_FALSE(KytSessionView_SurfaceSizeValid(65535, 65535));
    struct Case {
        int32_t x, y, w, h;
        bool ok;
    } cases[] = {{0, 0, 1920, 1080, true}, {1904, 1064, 16, 16, true}, {1905, 0, 16, 16, false},
                 {0, 1065, 16, 16, false}, {-1, 0, 16, 16, false},     {0, -32768, 16, 16, false},
                 {0, 0, 0, 16, false},     {0, 0, 65535, 1, false}};
    for (const Case& c : cases)
        EXPECT_EQ(KytSessionView_UpdateRectValid(c.x, c.y, c.w, c.h, 1920, 1080), c.ok) << c.x << "," << c.y;
}

TEST(SessionView, CursorFormats)
{
    // Format 0, 2 x 2 (mask rows of 2 bytes): AND 0 XOR 0 black, AND 0 XOR 1 white, AND 1 XOR 0 transparent,
    // AND 1 XOR 1 inverting (black), whose transparent neighbours get the white outline.
    uint8_t andMask[4] = {0x00, 0, 0xC0, 0};
    uint8_t xorMask[4] = {0x40, 0, 0x40, 0};
    KytMouseCursorDef mono{};
    mono.format = KYT_MOUSE_CURSOR_MONOCHROME;
    mono.width = 2;
    mono.height = 2;
    mono.hotspotX = 1;
    mono.mask = andMask;
    mono.maskLength = 4;
    mono.color = xorMask;
    mono.colorLength = 4;
    KytSessionCursorImage img;
    ASSERT_EQ(KytSessionView_BuildCursor(&mono, &img), 1);
    ASSERT_EQ(img.pixels.size(), 4u);
    EXPECT_EQ(img.pixels[0], 0xFF000000u);
    EXPECT_EQ(img.pixels[1], 0xFFFFFFFFu);
    EXPECT_EQ(img.pixels[2], 0xFFFFFFFFu); // transparent next to the inverting pixel: outline
    EXPECT_EQ(img.pixels[3], 0xFF000000u);
    EXPECT_EQ(img.hotspotX, 1u);

    // Format 1: 32-bit colour with alpha, premultiplied.
    uint8_t color[2 * 1 * 4] = {0x00, 0x00, 0xFF, 0x80, 0x10, 0x20, 0x30, 0xFF}; // BGRA
    uint8_t mask1[2] = {0, 0};
    KytMouseCursorDef col{};
    col.format = KYT_MOUSE_CURSOR_COLOR;
    col.width = 2;
    col.height = 1;
    col.color = color;
    col.colorLength = sizeof(color);
    col.mask = mask1;
    col.maskLength = 2;
    ASSERT_EQ(KytSessionView_BuildCursor(&col, &img), 1);
    EXPECT_EQ(img.pixels[0] >> 24, 0x80u);
    EXPECT_EQ((img.pixels[0] >> 16) & 0xFF, 0x80u); // red 255 x 128 / 255
    EXPECT_EQ(img.pixels[1], 0xFF302010u);

    // Format 2: a 3 x 2 BGRA image padded to the 32 x 32 square, the image at the top left.
    std::vector<uint8_t> bgra(3 * 2 * 4, 0);
    for (size_t i = 0; i < 6; ++i) {
        bgra[i * 4 + 0] = 0x11;
        bgra[i * 4 + 1] = 0x22;
        bgra[i * 4 + 2] = 0x33;
        bgra[i * 4 + 3] = 0xFF;
    }
    KytMouseCursorDef im{};
    im.format = KYT_MOUSE_CURSOR_IMAGE;
    im.width = 3;
    im.height = 2;
    im.image = bgra.data();
    im.imageLength = static_cast<uint32_t>(bgra.size());
    ASSERT_EQ(KytSessionView_BuildCursor(&im, &img), 1);
    EXPECT_EQ(img.width, 32u);
    EXPECT_EQ(img.height, 32u);
    EXPECT_EQ(img.pixels[0], 0xFF332211u);
    EXPECT_EQ(img.pixels[32 + 2], 0xFF332211u);
    EXPECT_EQ(img.pixels[3], 0u);
    EXPECT_EQ(img.pixels[2 * 32], 0u);

    // Short blocks and unknown formats are refused.
    mono.maskLength = 3;
    EXPECT_EQ(KytSessionView_BuildCursor(&mono, &img), -1);
    im.imageLength = 23;
    EXPECT_EQ(KytSessionView_BuildCursor(&im, &img), -1);
    KytMouseCursorDef bad = col;
    bad.format = 7;
    EXPECT_EQ(KytSessionView_BuildCursor(&bad, &img), -1);
}

// ---- the window ----

// What the question box was asked, and the answer it gives.
struct Questions {
    int answer = IDOK;
    std::vector<std::string> texts;
    static int Ask(void* context, HWND, const char* text, const char*, UINT)
    {
        auto* q = static_cast<Questions*>(context);
        q->texts.emplace_back(text ? text : "");
        return q->answer;
    }
};

class SessionWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        KytI18n* context = KytI18n_Get(false);
        ASSERT_NE(context, nullptr);
        KytI18n_SetLanguage(context, "en");
        KytI18n_Init(context);
    }
    static void TearDownTestSuite() { KytI18n_Release(); }
    void SetUp() override { KytSessionWindow_SetQuestionFn(Questions::Ask, &questions); }
    void TearDown() override
    {
        if (window)
            KytSessionWindow_Free(window);
        window = nullptr;
        test::Flush();
        KytSessionWindow_SetQuestionFn(nullptr, nullptr);
    }
    // A window over a surface of that size, without a session (or with the given one), decoding with codecs.
    void Open(uint32_t width, uint32_t height, KytSharee* sharee = nullptr)
    {
        codecs = std::make_unique<kyt_test::CodecPair>(width, height);
        window = KytSessionWindow_New();
        ASSERT_TRUE(window);
        if (sharee) {
            ASSERT_EQ(KytSessionWindow_AttachSession(window, sharee), 1);
        }
        window->codec = codecs->decoder;
        ASSERT_EQ(KytSessionWindow_SetSurfaceSize(window, width, height), 1);
        ASSERT_EQ(KytSessionWindow_Create(window), 1);
        hwnd = KytSessionWindow_GetHwnd(window);
        ASSERT_TRUE(hwnd);
    }
    // Feeds updates from another thread, as the receive thread does.
    void Feed(const std::vector<kyt_test::CodedUpdate>& updates)
    {
        std::thread t([&] {
            for (const auto& u : updates)
                KytSessionWindow_OnGraphicsUpdate(window, &u.msg);
        });
        t.join();
    }
    // The client area as painted (below the menu bar).
    QImage Grab()
    {
        RECT frame;
        RECT client;
        GetWindowRect(hwnd, &frame);
        GetClientRect(hwnd, &client);
        POINT origin{0, 0};
        ClientToScreen(hwnd, &origin);
        return test::WidgetOf(hwnd)
            ->grab(QRect(origin.x - frame.left, origin.y - frame.top, client.right, client.bottom))
            .toImage();
    }
    RECT WindowRect()
    {
        RECT rc;
        GetWindowRect(hwnd, &rc);
        return rc;
    }

    Questions questions;
    std::unique_ptr<kyt_test::CodecPair> codecs;
    KytSessionWindow* window = nullptr;
    HWND hwnd = nullptr;
};

TEST_F(SessionWindowTest, SmallDesktopFitsAt100AtTheWorkAreaCorner)
{
    Open(640, 480);
    RECT client;
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, 640);
    EXPECT_EQ(client.bottom, 480);
    const RECT rc = WindowRect();
    EXPECT_EQ(rc.left, 0);
    EXPECT_EQ(rc.top, 0);
    EXPECT_EQ(window->zoom, 100);
    EXPECT_FALSE(window->autoZoom);
    EXPECT_EQ(window->current, &window->views[KYT_SESSION_VIEW_WINDOWED]);
    EXPECT_EQ(window->current->hShown + window->current->vShown, 0);
    EXPECT_EQ(window->current->originX, 0);
}

TEST_F(SessionWindowTest, LargeDesktopCoversTheWorkAreaWithAutoZoom)
{
    Open(2560, 1600);
    MONITORINFO info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info));
    const RECT rc = WindowRect();
    EXPECT_EQ(rc.left, info.rcWork.left);
    EXPECT_EQ(rc.top, info.rcWork.top);
    EXPECT_EQ(rc.right - rc.left, info.rcWork.right - info.rcWork.left);
    EXPECT_EQ(rc.bottom - rc.top, info.rcWork.bottom - info.rcWork.top);
    EXPECT_TRUE(window->autoZoom);
    EXPECT_EQ(window->current, &window->views[KYT_SESSION_VIEW_WINDOWED]); // not really maximized
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->zoom != 100; }, 5000));
    RECT client;
    GetClientRect(hwnd, &client); // the work area less the menu bar
    const int32_t cw = client.right;
    const int32_t ch = client.bottom;
    EXPECT_EQ(window->zoom, std::min(cw * 100 / 2560, ch * 100 / 1600));
    EXPECT_EQ(window->current->hShown + window->current->vShown, 0);
    // Zoom commands do nothing while auto-zoom is on.
    const int32_t zoom = window->zoom;
    SendMessageW(hwnd, WM_COMMAND, 1104, 0);
    EXPECT_EQ(window->zoom, zoom);
}

TEST_F(SessionWindowTest, UpdatesDecodeIntoTheFrameAndPostDamageOnce)
{
    Open(640, 480);
    const auto frame = kyt_test::PatternFrame(640, 480, 1);
    Feed({kyt_test::Encode(codecs->encoder, frame, 640, 0, 0, 640, 480)});
    QTest::qWait(50);
    std::string diff = kyt_test::FirstDifference(Grab(), 0, 0, window->frameBits, window->frameStride, 0, 0, 640, 480);
    EXPECT_EQ(diff, "");

    // Three small changes: three 24 x 24 damaged areas, one post.
    auto next = kyt_test::PatternFrame(640, 480, 9);
    std::vector<kyt_test::CodedUpdate> small;
    for (int16_t x : {16, 200, 400})
        small.push_back(kyt_test::Encode(codecs->encoder, next, 640, x, 32, 16, 16));
    Feed(small);
    {
        std::lock_guard guard(window->damage.lock);
        ASSERT_EQ(window->damage.rects.size(), 3u);
        EXPECT_TRUE(window->damage.posted);
        for (const RECT& r : window->damage.rects) {
            EXPECT_EQ(r.right - r.left, 24);
            EXPECT_EQ(r.bottom - r.top, 24);
            EXPECT_EQ(r.top, 28);
        }
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard guard(window->damage.lock);
            return window->damage.rects.empty() && !window->damage.posted;
        },
        5000));
    diff = kyt_test::FirstDifference(Grab(), 0, 0, window->frameBits, window->frameStride, 0, 0, 640, 480);
    EXPECT_EQ(diff, "");
    EXPECT_EQ(window->updatesDecoded, 4u);
}

TEST_F(SessionWindowTest, PeerRectangleAndSurfaceSizeAreCheckedFirst)
{
    Open(640, 480);
    const auto frame = kyt_test::PatternFrame(1024, 768, 3);
    kyt_test::CodecPair wide(1024, 768);
    // Coded for a larger desktop: the rectangle lies partly outside this surface.
    std::vector<kyt_test::CodedUpdate> outside = {kyt_test::Encode(wide.encoder, frame, 1024, 632, 0, 16, 16),
                                                  kyt_test::Encode(wide.encoder, frame, 1024, 0, 472, 16, 16)};
    outside[0].msg.rect.x = 632;
    std::vector<uint8_t> before(window->frameBits, window->frameBits + window->frameSize);
    Feed(outside);
    EXPECT_EQ(window->updatesRefused, 2u);
    EXPECT_EQ(window->updatesDecoded, 0u);
    EXPECT_EQ(std::memcmp(before.data(), window->frameBits, before.size()), 0);
    {
        std::lock_guard guard(window->damage.lock);
        EXPECT_TRUE(window->damage.rects.empty());
    }
    // A surface size beyond the bound is refused before anything is allocated; the old buffers stay.
    uint8_t* bits = window->frameBits;
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{65535, 65535}, {40000, 100}, {0, 100}}) {
        EXPECT_EQ(KytSessionWindow_SetSurfaceSize(window, w, h), -1) << w << "x" << h;
        EXPECT_EQ(window->surfaceWidth, 640u);
        EXPECT_EQ(window->frameBits, bits);
    }
}

TEST_F(SessionWindowTest, DisconnectQuestion)
{
    struct Case {
        int answer;
        bool destroyed;
    } cases[] = {{IDOK, true}, {IDCANCEL, false}, {-1, false}};
    for (const Case& c : cases) {
        KytSharee* sharee = KytSharee_New(nullptr);
        ASSERT_TRUE(sharee);
        Open(320, 200, sharee);
        questions.answer = c.answer;
        questions.texts.clear();
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
        ASSERT_EQ(questions.texts.size(), 1u) << c.answer;
        EXPECT_EQ(questions.texts[0], "Do you want to disconnect from the session?");
        EXPECT_EQ(IsWindow(hwnd) == FALSE, c.destroyed) << c.answer;
        if (c.destroyed) {
            window = nullptr; // freed with its window
        } else {
            // No quit request is pending: the next loop ends with this test's own code, not 0.
            PostToUiThread([] { PostQuitMessage(7); });
            EXPECT_EQ(RunMessageLoop(), 7) << c.answer;
            EXPECT_EQ(KytSharee_Closing(sharee), -1);
            KytSessionWindow_Free(window);
            window = nullptr;
        }
        test::Flush();
    }
}

TEST_F(SessionWindowTest, SessionThatEndedShowsItsTextOnceAndCloses)
{
    KytSharee* sharee = KytSharee_New(nullptr);
    ASSERT_TRUE(sharee);
    Open(320, 200, sharee);
    KytSharee_GetShared(sharee)->closing = 0; // ended by itself
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_EQ(questions.texts.size(), 1u);
    EXPECT_FALSE(questions.texts[0].empty());
    EXPECT_FALSE(IsWindow(hwnd));
    window = nullptr;

    // Closed locally: no message at all.
    sharee = KytSharee_New(nullptr);
    Open(320, 200, sharee);
    KytSharee_Close(sharee, 0);
    questions.texts.clear();
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(questions.texts.empty());
    EXPECT_FALSE(IsWindow(hwnd));
    window = nullptr;
}

TEST_F(SessionWindowTest, ZoomCommandsAndScrolling)
{
    Open(640, 480);
    SendMessageW(hwnd, WM_COMMAND, 1104, 0);
    EXPECT_EQ(window->zoom, 120);
    EXPECT_EQ(KytSessionWindow_SetZoom(window, 390), 1);
    SendMessageW(hwnd, WM_COMMAND, 1104, 0);
    EXPECT_EQ(window->zoom, 400);
    EXPECT_EQ(KytSessionWindow_SetZoom(window, 400), 0); // unchanged
    EXPECT_EQ(window->viewWidth, 2560);
    KytSessionView* v = window->current;
    EXPECT_EQ(v->hShown, 1);
    EXPECT_EQ(v->vShown, 1);
    RECT client;
    GetClientRect(hwnd, &client);
    // The frame shows both bars, and they take their room from the client area.
    EXPECT_TRUE(IsScrollBarVisible(hwnd, SB_HORZ));
    EXPECT_TRUE(IsScrollBarVisible(hwnd, SB_VERT));
    EXPECT_EQ(client.right, 640 - GetSystemMetrics(SM_CXVSCROLL));
    EXPECT_EQ(v->hMax, 2560 - client.right);
    SendMessageW(hwnd, WM_HSCROLL, MAKEWPARAM(SB_LINEDOWN, 0), 0);
    EXPECT_EQ(v->hPos, 5);
    SendMessageW(hwnd, WM_HSCROLL, MAKEWPARAM(SB_PAGEDOWN, 0), 0);
    EXPECT_EQ(v->hPos, 55);
    SendMessageW(hwnd, WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, 60000), 0);
    EXPECT_EQ(v->vPos, v->vMax);
    SendMessageW(hwnd, WM_HSCROLL, MAKEWPARAM(SB_PAGEUP, 0), 0);
    SendMessageW(hwnd, WM_HSCROLL, MAKEWPARAM(SB_PAGEUP, 0), 0);
    EXPECT_EQ(v->hPos, 0);
    // Back to 100: bars gone, the view painted as decoded.
    SendMessageW(hwnd, WM_COMMAND, 1106, 0);
    EXPECT_EQ(window->zoom, 100);
    EXPECT_EQ(v->hShown + v->vShown, 0);
    EXPECT_FALSE(IsScrollBarVisible(hwnd, SB_HORZ));
    EXPECT_FALSE(IsScrollBarVisible(hwnd, SB_VERT));
    EXPECT_EQ(window->zoomBitmap, nullptr);
    const auto frame = kyt_test::PatternFrame(640, 480, 5);
    Feed({kyt_test::Encode(codecs->encoder, frame, 640, 0, 0, 640, 480)});
    QTest::qWait(50);
    EXPECT_EQ(kyt_test::FirstDifference(Grab(), 0, 0, window->frameBits, window->frameStride, 0, 0, 640, 480), "");
    SendMessageW(hwnd, WM_COMMAND, 1105, 0);
    EXPECT_EQ(window->zoom, 80);
    GetClientRect(hwnd, &client); // wider again: the frame's bars went with the zoom
    EXPECT_EQ(client.right, 640);
    EXPECT_EQ(window->current->originX, (client.right - 512) / 2);
}

TEST_F(SessionWindowTest, FullScreenCoversTheMonitorAndComesBack)
{
    Open(640, 480);
    ASSERT_TRUE(window->menuBar);
    EXPECT_EQ(GetMenu(hwnd), window->menuBar);
    const RECT before = WindowRect();
    SendMessageW(hwnd, WM_COMMAND, 1101, 0);
    MONITORINFO info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info));
    RECT rc = WindowRect();
    EXPECT_EQ(rc.left, info.rcMonitor.left);
    EXPECT_EQ(rc.right, info.rcMonitor.right);
    EXPECT_EQ(rc.bottom, info.rcMonitor.bottom);
    EXPECT_EQ(window->current, &window->views[KYT_SESSION_VIEW_FULLSCREEN]);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)) & WS_POPUP, WS_POPUP);
    EXPECT_EQ(GetMenu(hwnd), nullptr); // no menu bar in full screen
    // The view is centred on the monitor.
    EXPECT_EQ(window->current->originX, (info.rcMonitor.right - info.rcMonitor.left - 640) / 2);
    SendMessageW(hwnd, WM_COMMAND, 1101, 0);
    rc = WindowRect();
    EXPECT_EQ(rc.left, before.left);
    EXPECT_EQ(rc.top, before.top);
    EXPECT_EQ(rc.right, before.right);
    EXPECT_EQ(rc.bottom, before.bottom);
    EXPECT_EQ(window->current, &window->views[KYT_SESSION_VIEW_WINDOWED]);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)) & WS_POPUP, 0u);
    EXPECT_EQ(GetMenu(hwnd), window->menuBar);
}

TEST_F(SessionWindowTest, DpiChangeFrom96KeepsTheImage)
{
    Open(320, 200);
    const auto frame = kyt_test::PatternFrame(320, 200, 7);
    Feed({kyt_test::Encode(codecs->encoder, frame, 320, 0, 0, 320, 200)});
    KytSessionWindow_FlushDamage(window);
    std::vector<uint8_t> decoded(window->frameBits, window->frameBits + window->frameSize);
    RECT suggested{0, 0, 480, 300};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(window->frameWidth, 480);
    EXPECT_EQ(window->frameHeight, 300);
    EXPECT_EQ(window->viewWidth, 480);
    {
        // The decoded surface is kept as it was: the rescale reads it, it is not rebuilt from the frame bitmap.
        const KytViewerSurface surface = KytViewerFrame_Lock(window->frame);
        const size_t size = static_cast<size_t>(surface.stride) * surface.height;
        const bool same = size == decoded.size() && std::memcmp(surface.pixels, decoded.data(), size) == 0;
        KytViewerFrame_Unlock(window->frame);
        EXPECT_TRUE(same);
    }
    // The rescaled frame is not black: a pixel in the middle of a block keeps its colour.
    const uint8_t* px = window->frameBits + 30 * window->frameStride + 30 * 4;
    const uint8_t* src = decoded.data() + 20 * 320 * 4 + 20 * 4;
    EXPECT_NEAR(px[0], src[0], 8);
    EXPECT_NEAR(px[1], src[1], 8);
    // Later updates go through the decode buffer and damage the scaled area.
    Feed({kyt_test::Encode(codecs->encoder, kyt_test::PatternFrame(320, 200, 8), 320, 16, 16, 16, 16)});
    std::lock_guard guard(window->damage.lock);
    ASSERT_EQ(window->damage.rects.size(), 1u);
    EXPECT_EQ(window->damage.rects[0].left, 24 - 4);
    EXPECT_EQ(window->damage.rects[0].right, 24 + 24 + 4);
}

TEST_F(SessionWindowTest, RemoteCursorIsBuiltOffTheUiThreadAndApplied)
{
    Open(320, 200);
    std::vector<uint8_t> bgra(32 * 32 * 4, 0xFF);
    KytMouseCursorDef def{};
    def.format = KYT_MOUSE_CURSOR_IMAGE;
    def.width = 32;
    def.height = 32;
    def.hotspotX = 3;
    def.image = bgra.data();
    def.imageLength = static_cast<uint32_t>(bgra.size());
    int rc = 0;
    std::thread t([&] { rc = KytSessionWindow_OnMouseCursor(window, nullptr, &def); });
    t.join();
    EXPECT_EQ(rc, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->remoteCursor != nullptr; }, 5000));
    EXPECT_EQ(GetClassCursor(hwnd), window->remoteCursor);
    def.imageLength = 10;
    EXPECT_EQ(KytSessionWindow_OnMouseCursor(window, nullptr, &def), -1);
}

TEST_F(SessionWindowTest, AccessControlMessagesRefreshTheTitleAndWarn)
{
    KytSharee* sharee = KytSharee_New(nullptr);
    ASSERT_TRUE(sharee);
    KytSettings_SetTargetHostname(KytSharee_GetSettings(sharee), "desk.example");
    Open(320, 200, sharee);
    auto title = [&] {
        WCHAR text[512];
        const int n = GetWindowTextW(hwnd, text, 512);
        return std::u16string(reinterpret_cast<const char16_t*>(text), static_cast<size_t>(n));
    };
    // Input is not allowed yet: the title says so; once Interact is allowed, message 38770 (kind 2) refreshes it.
    EXPECT_EQ(title(), u"Drex Kyt - desk.example View-Only Mode");
    KytInput_SetAllowed(KytShared_GetInput(KytSharee_GetShared(sharee)), true);
    SendMessageW(hwnd, KYT_SESSION_MSG_ACCESS_KIND, 0, 2);
    EXPECT_EQ(title(), u"Drex Kyt - desk.example ");
    // A failed request (kind 4, reason 1) is shown as a warning with the reason's text.
    SendMessageW(hwnd, KYT_SESSION_MSG_ACCESS_FAILED, 0, MAKELPARAM(4, 1));
    ASSERT_EQ(questions.texts.size(), 1u);
    char* reason = KytAccessControl_GetReasonText(4, 1);
    ASSERT_TRUE(reason);
    EXPECT_EQ(questions.texts[0], reason);
    std::free(reason);
}

TEST_F(SessionWindowTest, DebugStatusBarSitsBelowTheView)
{
    setenv("KYT_CLIENT_DEBUG", "1", 1);
    Open(640, 480);
    unsetenv("KYT_CLIENT_DEBUG");
    ASSERT_TRUE(window->statusBar);
    EXPECT_TRUE(window->statusVisible);
    RECT client;
    GetClientRect(hwnd, &client);
    RECT bar;
    GetWindowRect(window->statusBar, &bar);
    const int32_t barHeight = bar.bottom - bar.top;
    EXPECT_EQ(barHeight, 22);
    // The window grew by the bar; the view keeps the whole image.
    EXPECT_EQ(client.bottom, 480 + barHeight);
    EXPECT_EQ(window->clientHeight, 480);
    RECT frame;
    GetWindowRect(hwnd, &frame);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    EXPECT_EQ(window->current->bordersV, (origin.y - frame.top) + barHeight); // menu bar above, status bar below
    EXPECT_EQ(window->current->vShown, 0);
    // Re-created at a new DPI, it stays visible.
    RECT suggested{0, 0, 960, 720};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_TRUE(window->statusVisible);
    ASSERT_TRUE(window->statusBar);
    EXPECT_TRUE(IsWindowVisible(window->statusBar));
}

// The toolkit's own message window, ended without an answer (its loop takes a quit request: -1): the window
// stays, and no quit request is left for the application's loop.
TEST_F(SessionWindowTest, MessageWindowEndedWithoutAnAnswerLeavesTheApplicationRunning)
{
    KytSessionWindow_SetQuestionFn(nullptr, nullptr);
    KytResource* theme = KytResource_Get(); // the message window's pictures
    ASSERT_TRUE(theme);
    KytSharee* sharee = KytSharee_New(nullptr);
    ASSERT_TRUE(sharee);
    Open(320, 200, sharee);
    int shown = 0;
    KytMessageWindow_SetTestHook(
        [](void* user, const KytMessageWindowView* view) {
            ++*static_cast<int*>(user);
            EXPECT_EQ(view->buttonCount, 2); // OK and Cancel
            PostQuitMessage(5);
        },
        &shown);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    KytMessageWindow_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(shown, 1);
    ASSERT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(KytSharee_Closing(sharee), -1);
    PostToUiThread([] { PostQuitMessage(7); });
    EXPECT_EQ(RunMessageLoop(), 7);
    KytSessionWindow_Free(window);
    window = nullptr;
    test::Flush();
    KytResource_Release();
}

TEST_F(SessionWindowTest, ViewOnlyOverlayIsCentredOnTheView)
{
    KytSharee* sharee = KytSharee_New(nullptr);
    ASSERT_TRUE(sharee);
    Open(640, 480, sharee);
    ASSERT_TRUE(window->viewingOverlay) << "the theme's overlay";
    const auto frame = kyt_test::PatternFrame(640, 480, 4);
    Feed({kyt_test::Encode(codecs->encoder, frame, 640, 0, 0, 640, 480)});
    KytSharing* sharing = KytShared_GetSharing(KytSharee_GetShared(sharee));
    KytSharing_SetAllowed(sharing, true);
    InvalidateRect(hwnd, nullptr, FALSE);
    EXPECT_EQ(kyt_test::FirstDifference(Grab(), 0, 0, window->frameBits, window->frameStride, 0, 0, 640, 480), "");
    // Not allowed: the 96 x 96 overlay covers the centre, the rest is the image.
    KytSharing_SetAllowed(sharing, false);
    InvalidateRect(hwnd, nullptr, FALSE);
    const QImage shown = Grab();
    EXPECT_NE(kyt_test::FirstDifference(shown, 0, 0, window->frameBits, window->frameStride, 272, 192, 96, 96), "");
    EXPECT_EQ(kyt_test::FirstDifference(shown, 0, 0, window->frameBits, window->frameStride, 0, 0, 640, 190), "");
    EXPECT_EQ(kyt_test::FirstDifference(shown, 0, 0, window->frameBits, window->frameStride, 0, 290, 640, 190), "");
}

// A surface size set on the UI thread once the window exists takes the window, its view and its zoom along, as a
// size posted by the receive thread does: the frame shows (before, the view kept its old, empty size).
TEST_F(SessionWindowTest, ASurfaceSetOnTheUiThreadAfterCreationIsShown)
{
    codecs = std::make_unique<kyt_test::CodecPair>(320, 200);
    window = KytSessionWindow_New();
    ASSERT_TRUE(window);
    window->codec = codecs->decoder;
    ASSERT_EQ(KytSessionWindow_Create(window), 1);
    hwnd = KytSessionWindow_GetHwnd(window);
    ASSERT_EQ(KytSessionWindow_SetSurfaceSize(window, 320, 200), 1);
    EXPECT_EQ(window->viewWidth, 320);
    EXPECT_EQ(window->viewHeight, 200);
    const auto frame = kyt_test::PatternFrame(320, 200, 5);
    Feed({kyt_test::Encode(codecs->encoder, frame, 320, 0, 0, 320, 200)});
    InvalidateRect(hwnd, nullptr, FALSE);
    RECT client;
    GetClientRect(hwnd, &client);
    ASSERT_GE(client.right, 320);
    ASSERT_GE(client.bottom, 200);
    EXPECT_EQ(kyt_test::FirstDifference(Grab(), 0, 0, window->frameBits, window->frameStride, 0, 0, 320, 200), "");
}

TEST_F(SessionWindowTest, MovingToThe144DpiScreenRescalesTheFrame)
{
    Open(320, 200);
    const auto frame = kyt_test::PatternFrame(320, 200, 12);
    Feed({kyt_test::Encode(codecs->encoder, frame, 320, 0, 0, 320, 200)});
    ASSERT_EQ(window->dpiX, 96u);
    // The second screen of the test's platform lies at (1920, 120) with 144 DPI.
    SetWindowPos(hwnd, nullptr, 2100, 300, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->dpiX == 144; }, 5000));
    EXPECT_EQ(window->frameWidth, 480);
    EXPECT_EQ(window->frameHeight, 300);
    EXPECT_FLOAT_EQ(window->scale, 1.5f);
    // What is painted is the rescaled frame.
    InvalidateRect(hwnd, nullptr, FALSE);
    RECT client;
    GetClientRect(hwnd, &client);
    const int w = std::min<int>(client.right, 480);
    const int h = std::min<int>(client.bottom, 300);
    EXPECT_EQ(kyt_test::FirstDifference(Grab(), 0, 0, window->frameBits, window->frameStride, 0, 0, w, h), "");
}

// The receive thread decodes and changes the surface size while the UI thread paints, zooms and scrolls: every
// buffer access goes through the window's lock, so nothing is read after it was freed (the sanitizers watch).
TEST_F(SessionWindowTest, ReceiveThreadAndUiThreadShareTheBuffers)
{
    Open(640, 480);
    kyt_test::CodecPair small(320, 240);
    const auto big = kyt_test::PatternFrame(640, 480, 2);
    const auto little = kyt_test::PatternFrame(320, 240, 3);
    std::vector<kyt_test::CodedUpdate> forBig;
    std::vector<kyt_test::CodedUpdate> forLittle;
    for (int16_t i = 0; i < 8; ++i) {
        forBig.push_back(kyt_test::Encode(codecs->encoder, big, 640, static_cast<int16_t>(i * 64), 100, 64, 64));
        forLittle.push_back(kyt_test::Encode(small.encoder, little, 320, static_cast<int16_t>(i * 32), 50, 32, 32));
    }
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (int round = 0; round < 20; ++round) {
            const bool toLittle = round % 2 == 0;
            {
                // As a surface list does: new size, and the codec follows it.
                std::lock_guard guard(window->lock);
                window->codec = toLittle ? small.decoder : codecs->decoder;
            }
            KytSessionWindow_SetSurfaceSize(window, toLittle ? 320 : 640, toLittle ? 240 : 480);
            for (const auto& u : toLittle ? forLittle : forBig)
                KytSessionWindow_OnGraphicsUpdate(window, &u.msg);
        }
        done = true;
    });
    int step = 0;
    while (!done) {
        KytSessionWindow_SetZoom(window, step % 3 == 0 ? 200 : 100);
        SendMessageW(hwnd, WM_HSCROLL, MAKEWPARAM(SB_PAGEDOWN, 0), 0);
        InvalidateRect(hwnd, nullptr, FALSE);
        QTest::qWait(5);
        ++step;
    }
    receiver.join();
    QTest::qWait(50);
    {
        std::lock_guard guard(window->lock);
        window->codec = codecs->decoder;
    }
    EXPECT_EQ(window->surfaceWidth, 640u);
    EXPECT_EQ(window->frameWidth, 640);
    EXPECT_EQ(window->updatesRefused, 0u);
    EXPECT_EQ(window->updatesDecoded, 20u * 8u);
}

} // namespace
