// The session window on a real X server of its own (Xvfb, 1920 x 1080 x 24): what the X server holds for the
// window (XGetImage) equals the decoded frame byte for byte, after full and partial updates, at zoom 100, zoomed
// and zoomed back; and a real viewer session against an in-process sharer with a fake desktop is shown and closed.
#include "app/session_commands.h"
#include "app/session_window.h"
#include "app/session_window_internal.h"
#include "auth/auth.h"
#include "codec/codec.h"
#include "core/mouse.h"
#include "core/settings.h"
#include "core/status.h"
#include "loopback.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session/sharer.h"
#include "session/sharing.h"
#include "session_fixture.h"
#include "session_frames.h"
#include "sharer_script.h"
#include "utils/i18n.h"

#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

// Last: Xlib's macros (None, Bool, Status) clash with Qt's and GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "xvfb_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kyt::win;

// Qt's xcb platform talks to D-Bus, and libdbus keeps one buffer for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace {

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        server_ = std::make_unique<kyt_test::Xvfb>("1920x1080x24"); // DISPLAY points at it while it lives
        ASSERT_TRUE(server_->ok()) << "Xvfb did not start";
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("XDG_RUNTIME_DIR", "/tmp", 0);
        ASSERT_EQ(Initialize(nullptr, nullptr), 1);
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        KytI18n* context = KytI18n_Get(false);
        KytI18n_SetLanguage(context, "en");
        KytI18n_Init(context);
    }
    void TearDown() override
    {
        KytI18n_Release();
        if (x_)
            XCloseDisplay(x_);
        Shutdown();
        server_.reset();
    }
    static Display* x_;

private:
    std::unique_ptr<kyt_test::Xvfb> server_;
};
Display* XvfbEnvironment::x_ = nullptr;

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The window's client area as the X server holds it (below the menu bar).
QImage ServerImage(HWND hwnd, int width, int height)
{
    Display* x = XvfbEnvironment::x_;
    const Window id = static_cast<Window>(test::WidgetOf(hwnd)->winId());
    RECT frame;
    GetWindowRect(hwnd, &frame);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    XSync(x, 0);
    XImage* image = XGetImage(x, id, origin.x - frame.left, origin.y - frame.top, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return {};
    QImage out(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int col = 0; col < width; ++col)
            reinterpret_cast<uint32_t*>(out.scanLine(y))[col] = static_cast<uint32_t>(XGetPixel(image, col, y));
    XDestroyImage(image);
    return out;
}

// Waits until the X server shows the area as the buffer holds it; the last difference otherwise.
std::string WaitPainted(HWND hwnd, int width, int height, const uint8_t* buffer, uint32_t stride, int offX, int offY)
{
    std::string diff = "never compared";
    (void)QTest::qWaitFor(
        [&] {
            QCoreApplication::processEvents();
            diff = kyt_test::FirstDifference(ServerImage(hwnd, width, height), -offX, -offY, buffer, stride, offX, offY,
                                             width, height);
            return diff.empty();
        },
        10000);
    return diff;
}

int Answer(void*, HWND, const char*, const char*, UINT)
{
    return IDOK;
}

// Bare, and with the input, command and toolbar parts the application installs (their input hook sees every
// message of the window first).
class SessionPixelsPainted : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam())
            KytSessionWindow_InstallParts();
    }
    void TearDown() override { KytSessionWindow_SetHooks(nullptr); }
};

TEST_P(SessionPixelsPainted, ContentEqualsTheDecodedFrame)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    constexpr int W = 800;
    constexpr int H = 600;
    kyt_test::CodecPair codecs(W, H);
    KytSessionWindow* window = KytSessionWindow_New();
    ASSERT_TRUE(window);
    window->codec = codecs.decoder;
    ASSERT_EQ(KytSessionWindow_SetSurfaceSize(window, W, H), 1);
    ASSERT_EQ(KytSessionWindow_Create(window), 1);
    HWND hwnd = KytSessionWindow_GetHwnd(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(test::WidgetOf(hwnd), 10000));
    RECT client;
    GetClientRect(hwnd, &client);
    ASSERT_EQ(client.right, W);
    ASSERT_EQ(client.bottom, H);

    auto feed = [&](const std::vector<kyt_test::CodedUpdate>& updates) {
        std::thread t([&] {
            for (const auto& u : updates)
                KytSessionWindow_OnGraphicsUpdate(window, &u.msg);
        });
        t.join();
    };
    // Full frame.
    const auto first = kyt_test::PatternFrame(W, H, 11);
    feed({kyt_test::Encode(codecs.encoder, first, W, 0, 0, W, H)});
    EXPECT_EQ(WaitPainted(hwnd, W, H, window->frameBits, window->frameStride, 0, 0), "");
    // Partial updates of a different picture.
    const auto second = kyt_test::PatternFrame(W, H, 77);
    feed({kyt_test::Encode(codecs.encoder, second, W, 0, 0, 64, 64),
          kyt_test::Encode(codecs.encoder, second, W, 400, 300, 64, 64),
          kyt_test::Encode(codecs.encoder, second, W, W - 16, H - 16, 16, 16)});
    EXPECT_EQ(WaitPainted(hwnd, W, H, window->frameBits, window->frameStride, 0, 0), "");
    // Zoomed in: the view is the zoom bitmap, scrolled.
    ASSERT_EQ(KytSessionWindow_SetZoom(window, 200), 1);
    SendMessageW(hwnd, WM_HSCROLL, MAKEWPARAM(SB_PAGEDOWN, 0), 0);
    SendMessageW(hwnd, WM_VSCROLL, MAKEWPARAM(SB_PAGEDOWN, 0), 0);
    ASSERT_EQ(window->current->hPos, 50);
    InvalidateRect(hwnd, nullptr, FALSE);
    QTest::qWait(100);
    GetClientRect(hwnd, &client);
    const int cw = std::min<int>(client.right, window->viewWidth);
    const int ch = std::min<int>(client.bottom, window->viewHeight);
    EXPECT_EQ(WaitPainted(hwnd, cw, ch, window->zoomBits + 50 * window->zoomStride + 50 * 4, window->zoomStride, 0, 0),
              "");
    // Back at 100: the decoded frame again, also after another partial update.
    ASSERT_EQ(KytSessionWindow_SetZoom(window, 100), 1);
    feed({kyt_test::Encode(codecs.encoder, first, W, 128, 128, 200, 100)});
    EXPECT_EQ(WaitPainted(hwnd, W, H, window->frameBits, window->frameStride, 0, 0), "");

    KytSessionWindow_Free(window);
    test::Flush();
}

INSTANTIATE_TEST_SUITE_P(SessionPixels, SessionPixelsPainted, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WithParts" : "Bare"; });

TEST(SessionPixels, ViewerSessionIsShownAndClosed)
{
    kyt_test::Loopback loop;
    ASSERT_TRUE(loop.ok());
    int result = 0;
    KytSharee* sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, nullptr, &result);
    ASSERT_TRUE(sharee);
    ASSERT_EQ(result, 1);
    const uint32_t width = KytSharee_GetSurfaceWidth(sharee);
    const uint32_t height = KytSharee_GetSurfaceHeight(sharee);
    ASSERT_GT(width, 0u);
    ASSERT_GT(height, 0u);

    KytSessionWindow_SetQuestionFn(Answer, nullptr);
    KytSessionWindow* window = KytSessionWindow_New();
    ASSERT_TRUE(window);
    ASSERT_EQ(KytSessionWindow_AttachSession(window, sharee), 1);
    ASSERT_EQ(KytSessionWindow_Create(window), 1);
    HWND hwnd = KytSessionWindow_GetHwnd(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(test::WidgetOf(hwnd), 10000));
    EXPECT_EQ(window->surfaceWidth, width);

    const bool standard = KytCodec_GetEncodeColorFormat(KytSharee_GetCodec(sharee)) != KYT_COLOR_FORMAT_YCOCGR420;
    const auto frame = kyt_test::PatternFrame(static_cast<int32_t>(width), static_cast<int32_t>(height), 21);
    const kyt_test::Bytes full = kyt_test::GraphicsUpdate(frame, width, height, 0, 0, static_cast<uint16_t>(width),
                                                          static_cast<uint16_t>(height), standard);
    ASSERT_FALSE(full.empty());
    loop.fake().QueueFrame(std::string(full.begin(), full.end()));
    ASSERT_EQ(KytSharee_Start(sharee), 1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard guard(window->lock);
            return window->updatesDecoded >= 1;
        },
        15000));
    RECT client;
    GetClientRect(hwnd, &client);
    const int cw = std::min<int>(client.right, window->viewWidth);
    const int ch = std::min<int>(client.bottom, window->viewHeight);
    if (window->zoom == 100) {
        EXPECT_EQ(WaitPainted(hwnd, cw, ch, window->frameBits, window->frameStride, 0, 0), "");
    }
    // What was decoded is the sharer's picture (JPEG: close, not equal).
    {
        std::lock_guard guard(window->lock);
        uint64_t total = 0;
        for (size_t i = 0; i < frame.size(); i += 4)
            for (size_t k = 0; k < 3; ++k)
                total += static_cast<uint64_t>(std::abs(int(frame[i + k]) - int(window->frameBits[i + k])));
        EXPECT_LT(static_cast<double>(total) / (static_cast<double>(frame.size()) / 4 * 3), 8.0);
    }
    // Choosing the sharer's second monitor (800 x 600): its surface list resizes the buffers and the window.
    SendMessageW(hwnd, WM_COMMAND, 1111, 0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            RECT rc;
            GetClientRect(hwnd, &rc);
            return window->surfaceWidth == 800 && rc.right == 800 && rc.bottom == 600;
        },
        15000))
        << window->surfaceWidth << "x" << window->surfaceHeight;
    EXPECT_EQ(window->frameWidth, 800);
    EXPECT_EQ(window->viewHeight, 600);
    // Closing asks, then ends the session with the sharer and destroys the window (which frees the session).
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !IsWindow(hwnd); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return loop.terminates > 0 || loop.detaches > 0; }, 10000));
    KytSessionWindow_SetQuestionFn(nullptr, nullptr);
    test::Flush();
}

struct Told {
    std::atomic<int> count{0};
    std::string text;
    static int Ask(void* context, HWND, const char* text, const char*, UINT)
    {
        auto* t = static_cast<Told*>(context);
        t->text = text ? text : "";
        ++t->count;
        return IDOK;
    }
};

TEST(SessionPixels, SharerCursorPauseAndEndReachTheWindow)
{
    kyt_test::Loopback loop;
    ASSERT_TRUE(loop.ok());
    int result = 0;
    KytSharee* sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, nullptr, &result);
    ASSERT_TRUE(sharee);
    ASSERT_EQ(result, 1);
    Told told;
    KytSessionWindow_SetQuestionFn(Told::Ask, &told);
    KytSessionWindow* window = KytSessionWindow_New();
    ASSERT_TRUE(window);
    ASSERT_EQ(KytSessionWindow_AttachSession(window, sharee), 1);
    ASSERT_EQ(KytSessionWindow_Create(window), 1);
    HWND hwnd = KytSessionWindow_GetHwnd(window);
    ASSERT_EQ(KytSharee_Start(sharee), 1);
    KytSharer* sharer = loop.WaitAccepted(0, std::chrono::seconds(10));
    ASSERT_NE(sharer, nullptr);

    // The sharer's cursor (a 32 x 32 image) becomes the window's class cursor.
    std::vector<uint8_t> bgra(32 * 32 * 4, 0x80);
    KytMouseCursorDef cursor{};
    cursor.format = KYT_MOUSE_CURSOR_IMAGE;
    cursor.width = 32;
    cursor.height = 32;
    cursor.image = bgra.data();
    cursor.imageLength = static_cast<uint32_t>(bgra.size());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return loop.fake().RaiseMouseCursor(&cursor) >= 0 && window->remoteCursor; }, 15000));
    EXPECT_EQ(GetClassCursor(hwnd), window->remoteCursor);

    // The sharer pauses: the pause overlay covers the centre of the view; resumed, the view is the frame again.
    ASSERT_TRUE(window->pausedOverlay);
    RECT client;
    GetClientRect(hwnd, &client);
    const int cw = std::min<int>(client.right, window->viewWidth);
    const int ch = std::min<int>(client.bottom, window->viewHeight);
    KytSharing* sharing = KytShared_GetSharing(KytSharer_GetShared(sharer));
    ASSERT_EQ(KytSharing_Suspend(sharing, "lunch"), 1);
    const int cx = window->current->originX + window->viewWidth / 2;
    const int cy = window->current->originY + window->viewHeight / 2;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard guard(window->lock);
            return !kyt_test::FirstDifference(ServerImage(hwnd, cw, ch), 0, 0, window->frameBits, window->frameStride,
                                              cx - 8, cy - 8, 16, 16)
                        .empty();
        },
        10000));
    ASSERT_EQ(KytSharing_Resume(sharing), 1);
    EXPECT_EQ(WaitPainted(hwnd, cw, ch, window->frameBits, window->frameStride, 0, 0), "");

    // The sharer ends the session and drops the connection: the window tells it once and goes.
    KytSharer_Close(sharer, KSTATUS_DISCONNECT_BY_REMOTE_USER);
    KytSharer_Stop(sharer, false);
    KytSharer_Disconnect(sharer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !IsWindow(hwnd); }, 15000))
        << "closing " << KytSharee_Closing(sharee) << ", state " << KytSharee_GetState(sharee) << ", told "
        << told.count;
    QTest::qWait(200);
    EXPECT_EQ(told.count, 1);
    EXPECT_FALSE(told.text.empty());
    KytSessionWindow_SetQuestionFn(nullptr, nullptr);
    test::Flush();
}

} // namespace
