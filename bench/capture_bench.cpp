// One full-screen 1920 x 1080 capture through each capture back end, on the display in $DISPLAY (a screen of at
// least that size; the benchmarks skip without one). Between iterations, outside the timing, the screen is
// repainted in another colour, so every capture finds the whole surface changed.
//
// Capture_Damage_1080p: the damage back end delivering YCoCg-R 4:2:0 planes (the colour format of JPEG with
// its YCoCg-R flag): the damage query, the shared-memory image of the changed box and the conversion. The
// baseline is a bare XShmGetImage of the same screen and the same SSE2 conversion straight from the segment.
//
// Capture_WholeScreen_1080p: the whole-screen back end in BGRX: the image of the whole surface, the tile
// comparison with the previous frame and the copy of the changed box. The baseline is a bare XShmGetImage.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <vector>

#include "codec/primitives.h"
#include "platform/x11/capture.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The screen and a second connection that repaints it.
class Screen {
public:
    Screen()
    {
        display_ = XOpenDisplay(nullptr);
        if (display_ && (DisplayWidth(display_, DefaultScreen(display_)) < kWidth ||
                         DisplayHeight(display_, DefaultScreen(display_)) < kHeight)) {
            XCloseDisplay(display_);
            display_ = nullptr;
        }
    }
    ~Screen()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    Display* display() const { return display_; }

    void Repaint()
    {
        GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
        XSetForeground(display_, gc, (colour_++ & 1) ? 0x204080 : 0x806040);
        XSetSubwindowMode(display_, gc, IncludeInferiors);
        XFillRectangle(display_, DefaultRootWindow(display_), gc, 0, 0, kWidth, kHeight);
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    unsigned colour_ = 0;
};

struct Frame {
    std::vector<uint8_t> rgb = std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 4);
    std::vector<uint8_t> planes[2][3];
    Frame()
    {
        for (auto& set : planes) {
            set[0].resize(static_cast<size_t>(kWidth) * kHeight);
            set[1].resize(static_cast<size_t>(kWidth / 2) * (kHeight / 2));
            set[2].resize(static_cast<size_t>(kWidth / 2) * (kHeight / 2));
        }
    }
    void Target(CaptureTarget* target, int32_t format)
    {
        *target = CaptureTarget{};
        target->format = format;
        target->rgb = rgb.data();
        target->rgbStride = kWidth * 4;
        for (int p = 0; p < 3; p++) {
            target->prevPlanes[p] = planes[0][p].data();
            target->nextPlanes[p] = planes[1][p].data();
            target->prevStrides[p] = target->nextStrides[p] = p == 0 ? kWidth : kWidth / 2;
        }
        region16_init(&target->invalid);
    }
};

void RunBackEnd(benchmark::State& state, CaptureApi* (*make)(CaptureGeometry*, const char*), int32_t format)
{
    Screen screen;
    if (!screen.ok()) {
        state.SkipWithError("no display of at least 1920x1080 in $DISPLAY");
        return;
    }
    CaptureGeometry geometry{};
    geometry.logical = {0, 0, kWidth, kHeight};
    geometry.physical = {0, 0, kWidth, kHeight};
    geometry.scale = 1.0f;
    CaptureApi* api = make(&geometry, DisplayString(screen.display()));
    if (!api || api->Load(api) != 1) {
        if (api)
            api->Destroy(api);
        state.SkipWithError("the back end cannot be used on this display");
        return;
    }
    Frame frame;
    for (auto _ : state) {
        state.PauseTiming();
        screen.Repaint();
        CaptureTarget target;
        frame.Target(&target, format);
        state.ResumeTiming();
        const int result = api->Capture(api, &target);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        if (result != KYT_CAPTURE_OK || region16_is_empty(&target.invalid))
            state.SkipWithError("the capture found no change");
        region16_uninit(&target.invalid);
        state.ResumeTiming();
    }
    api->Destroy(api);
}

void RunBaseline(benchmark::State& state, bool convert)
{
    Screen screen;
    if (!screen.ok()) {
        state.SkipWithError("no display of at least 1920x1080 in $DISPLAY");
        return;
    }
    Display* display = XOpenDisplay(DisplayString(screen.display()));
    if (!display || !XShmQueryExtension(display)) {
        if (display)
            XCloseDisplay(display);
        state.SkipWithError("no MIT-SHM on this display");
        return;
    }
    XShmSegmentInfo shm{};
    const int s = DefaultScreen(display);
    XImage* image = XShmCreateImage(display, DefaultVisual(display, s), DefaultDepth(display, s), ZPixmap, nullptr,
                                    &shm, kWidth, kHeight);
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    XShmAttach(display, &shm);
    XSync(display, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    Frame frame;
    uint8_t* planes[3] = {frame.planes[1][0].data(), frame.planes[1][1].data(), frame.planes[1][2].data()};
    const int32_t strides[3] = {kWidth, kWidth / 2, kWidth / 2};
    for (auto _ : state) {
        state.PauseTiming();
        screen.Repaint();
        state.ResumeTiming();
        XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
        if (convert)
            Xpp_RGBToYCoCgR420_8u_P3AC4R(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, planes,
                                         strides, kWidth, kHeight);
        benchmark::DoNotOptimize(image->data[0]);
    }
    XShmDetach(display, &shm);
    XSync(display, False);
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    XCloseDisplay(display);
}

void Capture_Damage_1080p_kyt(benchmark::State& state)
{
    RunBackEnd(state, KytDxgiCapture_New, KYT_CAPTURE_FORMAT_YCOCGR420);
}

void Capture_Damage_1080p_baseline(benchmark::State& state)
{
    RunBaseline(state, true);
}

void Capture_WholeScreen_1080p_kyt(benchmark::State& state)
{
    RunBackEnd(state, KytGdiCapture_New, KYT_CAPTURE_FORMAT_RGB32);
}

void Capture_WholeScreen_1080p_baseline(benchmark::State& state)
{
    RunBaseline(state, false);
}

} // namespace

BENCHMARK(Capture_Damage_1080p_kyt)->Name("Capture_Damage_1080p/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(Capture_Damage_1080p_baseline)->Name("Capture_Damage_1080p/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(Capture_WholeScreen_1080p_kyt)->Name("Capture_WholeScreen_1080p/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(Capture_WholeScreen_1080p_baseline)
    ->Name("Capture_WholeScreen_1080p/baseline")
    ->Unit(benchmark::kMillisecond);
