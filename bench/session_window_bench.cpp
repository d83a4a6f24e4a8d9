// The session window on a real X server (its own Xvfb, 1920 x 1080 x 24): a graphics update decoded and painted,
// full frame and 64 x 64, against the plain way of showing a decoded frame: a full copy into a QImage and an update of
// the whole widget, which paints the whole image. Both sides decode the same JPEG data. Counters: painted pixels per
// update (the window paints the damaged area grown by 4 pixels; a 16 x 16 change paints at most 24 x 24), and, for
// the paced cases (30 updates a second for two seconds, decoded on a thread of their own as the session's receive
// thread does), the frames painted per second and the UI thread's busy share (its CPU time over the wall time).
#include <benchmark/benchmark.h>

#include "app/session_window.h"
#include "app/session_window_internal.h"
#include "codec/codec.h"
#include "codec/jpeg.h"
#include "core/capabilities.h"
#include "core/proto_display.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) clash with Qt's names.
#include "xvfb_fixture.h"

// Qt's xcb platform talks to D-Bus, and libdbus keeps one buffer for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace {

using namespace kyt::win;

constexpr int32_t W = 1920;
constexpr int32_t H = 1080;

// One X server and one UI for the whole process (a QApplication cannot move to another display).
bool Ui()
{
    static bool ok = [] {
        static std::unique_ptr<kyt_test::Xvfb> xvfb = std::make_unique<kyt_test::Xvfb>("1920x1080x24");
        if (!xvfb->ok())
            return false;
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("XDG_RUNTIME_DIR", "/tmp", 0);
        if (Initialize(nullptr, nullptr) != 1)
            return false;
        std::atexit([] { Shutdown(); });
        return true;
    }();
    return ok;
}

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs the UI thread's event loop for a while (sleeping while idle).
void RunFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

std::vector<uint8_t> LargeFrame(int32_t width, int32_t height, uint8_t seed)
{
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(x / 4 + seed);
            p[1] = static_cast<uint8_t>(y / 4 + seed * 3);
            p[2] = static_cast<uint8_t>((x ^ y) / 8);
            p[3] = 0xFF;
        }
    return frame;
}

KytCodec* NewCodec(uint8_t encoder)
{
    KytCodec* c = KytCodec_New(encoder);
    const KytCodecDef def{8, KYT_CODEC_JPEG, KYT_CODEC_JPEG_FLAG_YCOCGR};
    KytCodec_SetSize(c, W, H);
    KytCodec_SetCodecDef(c, &def);
    return c;
}

struct Update {
    std::vector<uint8_t> data;
    KytProtoUpdateMsg msg{};
};

// Coded updates of w x h over alternating pictures of a width x height surface, at changing places inside its
// top-left areaWidth x areaHeight.
const std::vector<Update>& CodedUpdates(int32_t width, int32_t height, int32_t w, int32_t h, int32_t areaWidth,
                                        int32_t areaHeight)
{
    static std::map<std::vector<int32_t>, std::vector<Update>> cache;
    std::vector<Update>& out = cache[{width, height, w, h, areaWidth, areaHeight}];
    if (!out.empty())
        return out;
    KytCodec* encoder = KytCodec_New(1);
    const KytCodecDef def{8, KYT_CODEC_JPEG, KYT_CODEC_JPEG_FLAG_YCOCGR};
    KytCodec_SetSize(encoder, width, height);
    KytCodec_SetCodecDef(encoder, &def);
    const std::vector<uint8_t> frames[2] = {LargeFrame(width, height, 1), LargeFrame(width, height, 90)};
    for (int i = 0; i < 16; ++i) {
        Update u;
        const auto x = static_cast<int16_t>(w == areaWidth ? 0 : (i * 211) % (areaWidth - w));
        const auto y = static_cast<int16_t>(h == areaHeight ? 0 : (i * 137) % (areaHeight - h));
        u.data.resize(KytJpeg_BufferSize(w, h));
        const int n = KytCodec_Encode(encoder, u.data.data(), static_cast<uint32_t>(u.data.size()), x, y, w, h,
                                      frames[i % 2].data(), static_cast<uint32_t>(width) * 4, KYT_CODEC_JPEG);
        u.data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        u.msg.msgType = KYT_UPDATE_MSG;
        u.msg.subtype = KYT_UPDATE_GRAPHICS;
        u.msg.codecId = KYT_CODEC_JPEG;
        u.msg.rect = {x, y, static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
        u.msg.length = static_cast<uint32_t>(u.data.size());
        out.push_back(std::move(u));
    }
    for (Update& u : out)
        u.msg.data = u.data.data();
    KytCodec_Free(encoder);
    return out;
}

// Coded updates of a rectangle size over the whole W x H surface.
const std::vector<Update>& Updates(int32_t w, int32_t h)
{
    return CodedUpdates(W, H, w, h, W, H);
}

// ---- ours ----

std::atomic<int> g_paints{0};

LRESULT CountPaints(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, UINT_PTR)
{
    if (msg == WM_PAINT)
        ++g_paints;
    return DefSubclassProc(hwnd, msg, wParam, lParam);
}

struct Ours {
    KytCodec* decoder = NewCodec(0);
    KytSessionWindow* window = nullptr;
    HWND hwnd = nullptr;
    bool Open()
    {
        window = KytSessionWindow_New();
        window->codec = decoder;
        if (KytSessionWindow_SetSurfaceSize(window, W, H) < 1 || KytSessionWindow_Create(window) < 1)
            return false;
        hwnd = KytSessionWindow_GetHwnd(window);
        SetWindowSubclass(hwnd, CountPaints, 1, 0);
        RunFor(300); // mapped and exposed
        return true;
    }
    ~Ours()
    {
        if (window)
            KytSessionWindow_Free(window);
        test::Flush();
        KytCodec_Free(decoder);
    }
    int64_t Damage()
    {
        std::lock_guard guard(window->damage.lock);
        int64_t area = 0;
        for (const RECT& r : window->damage.rects)
            area += static_cast<int64_t>(r.right - r.left) * (r.bottom - r.top);
        return area;
    }
};

void WaitPaint(int before)
{
    while (g_paints == before)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void UpdateKyt(benchmark::State& state, int32_t w, int32_t h, UINT dpi = 96)
{
    if (!Ui()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    Ours ours;
    if (!ours.Open()) {
        state.SkipWithError("no window");
        return;
    }
    if (dpi != 96) {
        // The monitor's DPI changes: every update now rescales the whole decoded surface into the frame bitmap.
        RECT suggested{0, 0, W, H};
        SendMessageW(ours.hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
        RunFor(100);
    }
    const auto& updates = Updates(w, h);
    size_t i = 0;
    int64_t painted = 0;
    int64_t largest = 0;
    for (auto _ : state) {
        const int before = g_paints;
        KytSessionWindow_OnGraphicsUpdate(ours.window, &updates[i++ % updates.size()].msg);
        const int64_t area = ours.Damage();
        painted += area;
        largest = std::max(largest, area);
        if (area > 0) // an update outside the visible part paints nothing
            WaitPaint(before);
    }
    state.counters["painted_px"] = benchmark::Counter(static_cast<double>(painted), benchmark::Counter::kAvgIterations);
    state.counters["painted_max_px"] = static_cast<double>(largest);
}

// ---- the plain way ----

class PlainView : public QWidget {
public:
    QImage image{W, H, QImage::Format_RGB32};
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.drawImage(0, 0, image);
        ++paints;
    }
};

struct Plain {
    KytCodec* decoder = NewCodec(0);
    std::vector<uint8_t> buffer = std::vector<uint8_t>(static_cast<size_t>(W) * H * 4);
    std::mutex lock;
    PlainView view;
    Plain()
    {
        view.setAttribute(Qt::WA_OpaquePaintEvent);
        view.resize(W, H);
        view.show();
        RunFor(300);
    }
    ~Plain() { KytCodec_Free(decoder); }
    void Decode(const Update& u)
    {
        std::lock_guard guard(lock);
        KytCodec_Decode(decoder, buffer.data(), W * 4, u.msg.rect.x, u.msg.rect.y, u.msg.rect.width, u.msg.rect.height,
                        u.msg.data, u.msg.length, u.msg.codecId);
    }
    // UI thread: the whole frame into the image, the whole widget repainted.
    void Show()
    {
        {
            std::lock_guard guard(lock);
            std::memcpy(view.image.bits(), buffer.data(), buffer.size());
        }
        view.update();
    }
};

void UpdateBaseline(benchmark::State& state, int32_t w, int32_t h, UINT dpi = 96)
{
    if (!Ui()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    Plain plain;
    const auto& updates = Updates(w, h);
    size_t i = 0;
    for (auto _ : state) {
        const int before = plain.view.paints;
        plain.Decode(updates[i++ % updates.size()]);
        if (dpi != 96) {
            // The plain way at another DPI: the whole decoded frame scaled, then shown.
            const QImage decoded(plain.buffer.data(), W, H, W * 4, QImage::Format_RGB32);
            const QImage scaled = decoded.scaled(W * static_cast<int>(dpi) / 96, H * static_cast<int>(dpi) / 96,
                                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            std::memcpy(plain.view.image.bits(), scaled.constBits(), plain.view.image.sizeInBytes());
            plain.view.update();
        } else {
            plain.Show();
        }
        while (plain.view.paints == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    state.counters["painted_px"] = benchmark::Counter(static_cast<double>(W) * H);
    state.counters["painted_max_px"] = static_cast<double>(W) * H;
}

// ---- paced at 30 updates a second, decoded off the UI thread ----

constexpr int PACED_FRAMES = 60;

struct PacedResult {
    double fps = 0;
    double busy = 0;
};

PacedResult Paced(const std::vector<Update>& updates, const std::function<void(const Update&)>& deliver,
                  const std::function<int()>& paints)
{
    const int before = paints();
    const double cpu0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < PACED_FRAMES; ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(33333) * i);
            deliver(updates[static_cast<size_t>(i) % updates.size()]);
        }
        done = true;
    });
    while (!done)
        RunFor(20);
    producer.join();
    RunFor(40); // the last update's paint
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    PacedResult r;
    r.fps = (paints() - before) / wall;
    r.busy = (ThreadCpuSeconds() - cpu0) / wall * 100.0;
    return r;
}

void PacedKyt(benchmark::State& state, int32_t w, int32_t h)
{
    if (!Ui()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    Ours ours;
    if (!ours.Open()) {
        state.SkipWithError("no window");
        return;
    }
    const auto& updates = Updates(w, h);
    PacedResult r;
    for (auto _ : state)
        r = Paced(
            updates, [&](const Update& u) { KytSessionWindow_OnGraphicsUpdate(ours.window, &u.msg); },
            [] { return g_paints.load(); });
    state.counters["fps"] = r.fps;
    state.counters["ui_busy_pct"] = r.busy;
}

void PacedBaseline(benchmark::State& state, int32_t w, int32_t h)
{
    if (!Ui()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    Plain plain;
    const auto& updates = Updates(w, h);
    PacedResult r;
    for (auto _ : state) {
        r = Paced(
            updates,
            [&](const Update& u) {
                plain.Decode(u);
                // The plain way shows each decoded frame from the UI thread.
                PostToUiThread([&plain] { plain.Show(); });
            },
            [&plain] { return plain.view.paints; });
    }
    state.counters["fps"] = r.fps;
    state.counters["ui_busy_pct"] = r.busy;
}

// ---- 64 x 64 updates on a large surface at a zoom and a DPI ----
// A small change on a 1920 x 1080 or 3840 x 2160 surface, the window at 100 % or 150 % zoom and at 96 or 144 DPI.
// The updates land in the surface's top-left 1024 x 640 pixels, which the maximized window shows at every case,
// so each one is decoded, drawn and painted. The goal: the time per update does not grow with the surface.

const std::vector<Update>& SmallUpdatesOn(int32_t width, int32_t height)
{
    return CodedUpdates(width, height, 64, 64, 1024, 640);
}

void SmallUpdateOnLarge(benchmark::State& state, int32_t width, int32_t height, int32_t zoom, UINT dpi)
{
    if (!Ui()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const auto& updates = SmallUpdatesOn(width, height);
    KytCodec* decoder = KytCodec_New(0);
    const KytCodecDef def{8, KYT_CODEC_JPEG, KYT_CODEC_JPEG_FLAG_YCOCGR};
    KytCodec_SetSize(decoder, width, height);
    KytCodec_SetCodecDef(decoder, &def);
    KytSessionWindow* window = KytSessionWindow_New();
    window->codec = decoder;
    if (KytSessionWindow_SetSurfaceSize(window, static_cast<uint32_t>(width), static_cast<uint32_t>(height)) < 1 ||
        KytSessionWindow_Create(window) < 1) {
        KytSessionWindow_Free(window);
        KytCodec_Free(decoder);
        state.SkipWithError("no window");
        return;
    }
    HWND hwnd = KytSessionWindow_GetHwnd(window);
    SetWindowSubclass(hwnd, CountPaints, 1, 0);
    RunFor(300);
    if (dpi != 96) {
        RECT suggested{0, 0, W, H};
        SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
        RunFor(100);
    }
    // A fixed zoom (a surface larger than the screen starts with auto-zoom on).
    window->autoZoom = false;
    KytSessionWindow_SetZoom(window, zoom);
    RunFor(200);
    size_t i = 0;
    int64_t painted = 0;
    for (auto _ : state) {
        const int before = g_paints;
        KytSessionWindow_OnGraphicsUpdate(window, &updates[i++ % updates.size()].msg);
        int64_t area = 0;
        {
            std::lock_guard guard(window->damage.lock);
            for (const RECT& r : window->damage.rects)
                area += static_cast<int64_t>(r.right - r.left) * (r.bottom - r.top);
        }
        painted += area;
        if (area > 0)
            WaitPaint(before);
    }
    state.counters["painted_px"] = benchmark::Counter(static_cast<double>(painted), benchmark::Counter::kAvgIterations);
    KytSessionWindow_Free(window);
    test::Flush();
    KytCodec_Free(decoder);
}

} // namespace

BENCHMARK_CAPTURE(UpdateKyt, full, W, H)->Name("SessionWindow_FullFrame/kyt")->UseRealTime()->Iterations(60);
BENCHMARK_CAPTURE(UpdateBaseline, full, W, H)->Name("SessionWindow_FullFrame/baseline")->UseRealTime()->Iterations(60);
BENCHMARK_CAPTURE(UpdateKyt, small, 64, 64)->Name("SessionWindow_64x64/kyt")->UseRealTime()->Iterations(300);
BENCHMARK_CAPTURE(UpdateBaseline, small, 64, 64)->Name("SessionWindow_64x64/baseline")->UseRealTime()->Iterations(300);
BENCHMARK_CAPTURE(UpdateKyt, tiny, 16, 16)->Name("SessionWindow_16x16/kyt")->UseRealTime()->Iterations(300);
BENCHMARK_CAPTURE(UpdateBaseline, tiny, 16, 16)->Name("SessionWindow_16x16/baseline")->UseRealTime()->Iterations(300);
BENCHMARK_CAPTURE(UpdateKyt, dpi144, 64, 64, 144)
    ->Name("SessionWindow_64x64At144Dpi/kyt")
    ->UseRealTime()
    ->Iterations(60);
BENCHMARK_CAPTURE(UpdateBaseline, dpi144, 64, 64, 144)
    ->Name("SessionWindow_64x64At144Dpi/baseline")
    ->UseRealTime()
    ->Iterations(60);
BENCHMARK_CAPTURE(PacedKyt, full, W, H)->Name("SessionWindow_FullFrame30fps/kyt")->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(PacedBaseline, full, W, H)
    ->Name("SessionWindow_FullFrame30fps/baseline")
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(PacedKyt, small, 64, 64)->Name("SessionWindow_64x64_30fps/kyt")->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(PacedBaseline, small, 64, 64)
    ->Name("SessionWindow_64x64_30fps/baseline")
    ->UseRealTime()
    ->Iterations(1);

// 64 x 64 updates on 1920 x 1080 and 3840 x 2160 surfaces at 100 % and 150 % zoom, 96 and 144 DPI.
#define KYT_SMALL_ON_LARGE(w, h, zoom, dpi)                                                                           \
    BENCHMARK_CAPTURE(SmallUpdateOnLarge, w##x##h##_##zoom##_##dpi, w, h, zoom, dpi)                                  \
        ->Name("SessionWindow_64x64_On" #w "x" #h "/zoom" #zoom "/dpi" #dpi)                                           \
        ->UseRealTime()                                                                                                \
        ->Iterations(40)
KYT_SMALL_ON_LARGE(1920, 1080, 100, 96);
KYT_SMALL_ON_LARGE(1920, 1080, 150, 96);
KYT_SMALL_ON_LARGE(1920, 1080, 100, 144);
KYT_SMALL_ON_LARGE(1920, 1080, 150, 144);
KYT_SMALL_ON_LARGE(3840, 2160, 100, 96);
KYT_SMALL_ON_LARGE(3840, 2160, 150, 96);
KYT_SMALL_ON_LARGE(3840, 2160, 100, 144);
KYT_SMALL_ON_LARGE(3840, 2160, 150, 144);
