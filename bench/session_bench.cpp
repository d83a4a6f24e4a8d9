// The whole direct road: a viewer over TLS on loopback watches the sharer's X desktop (its own Xvfb, 1920x1080)
// while a drawing thread changes the desktop on a fixed schedule, as a person's programs would. The viewer runs in a
// child process (this binary again, see SessionBench_ViewerMain) so that the two ends' CPU times are apart. Every
// drawn frame carries its number in a 64x64 marker of 4x4 black or white cells (12 bits of number, 4 of check),
// which survives the lossy coders; the viewer reads it back from its decoded frame buffer after each update and
// reports (number, time). From these the sharer side computes, per case:
//   fps                   distinct drawn frames that reached the viewer, per second
//   lat_median_ms, lat_p95_ms
//                         from the end of the drawing on the sharer's X server (XSync returned) to the decoded frame
//                         on the viewer (CLOCK_MONOTONIC in both processes)
//   sharer_cpu_ms_per_frame  the sharer process's CPU less the drawing thread's, per delivered frame
//   viewer_cpu_ms_per_frame  the viewer process's CPU per delivered frame
// Workloads: every pixel changes (a photo-like pattern shifted 8 pixels a frame), text scrolling in an 800x600
// window, a 64x64 square moving across a plain desktop; each at 30 Hz for GFWX and JPEG at quality mode 2. A slow
// viewer (it sleeps 50 ms after each update before it reads on) adds lat_p95_periods, the p95 latency in the
// viewer's own delivered frame periods. An idle screen changed in one small place once every 600 ms measures the
// latency of a change that finds the sharer idle. The time of a case (manual) is the CPU time of the whole road per
// delivered frame, sharer and viewer together; its baseline's is the CPU time of TurboJPEG's tjCompress2 and
// tjDecompress2 of the area each frame of the workload changes, at quality 85, so the ratio is the road's cost per
// frame over the bare codec's. Without Xvfb the road cases are skipped.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "auth/auth.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_thread.h"
#include "core/vaz/vyn/vyn_association.h"
#include "rtc/startup.h"
#include "rtc/webpki.h"
#include "session/broker.h"
#include "support/fake_services.h"
#include "support/temp_dir.h"
#include "utils/app.h"
#include "utils/env.h"
#include "utils/guid.h"
#include "auth/credentials.h"
#include "core/proto_display.h"
#include "core/settings.h"
#include "services/system_host_server.h"
#include "session/server.h"
#include "session/sharee.h"
#include "session/sharer.h"
#include "session_viewer.h"
#include "utils/platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/system_x11.h"
#include "xvfb_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int W = 1920;
constexpr int H = 1080;
constexpr int FPS = 30;
constexpr int CELL = 16;       // marker cell size
constexpr int MARK = 4 * CELL; // marker side
constexpr int TEXT_X = 200;    // the text window
constexpr int TEXT_Y = 150;
constexpr int TEXT_W = 800;
constexpr int TEXT_H = 600;
constexpr int SQUARE_Y = 480;    // the moving square's row
constexpr int SQUARE_STEP = 8;   // its movement per frame
constexpr int RUN_FRAMES = 150;  // frames drawn per moving case (5 s at 30 Hz)
constexpr int IDLE_CHANGES = 12; // changes of the idle case
constexpr int IDLE_GAP_MS = 600; // beyond the refinement of an idle screen (400 ms)

enum class Workload : int { FullScreen = 0, Text = 1, Square = 2, Idle = 3 };

double Seconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Now()
{
    return Seconds(CLOCK_MONOTONIC);
}

// ---- The marker ----

uint16_t MarkerBits(uint32_t n)
{
    const uint32_t number = n & 0xFFF;
    const uint32_t check = (number * 7 + (number >> 4) + 5) & 0xF;
    return static_cast<uint16_t>(number | (check << 12));
}

// The frame number of a marker's bits; -1 when the check does not hold.
int MarkerNumber(uint16_t bits)
{
    const uint32_t number = bits & 0xFFF;
    return MarkerBits(number) == bits ? static_cast<int>(number) : -1;
}

// Where frame n's marker lies.
void MarkerPosition(Workload w, uint32_t n, int* x, int* y)
{
    switch (w) {
    case Workload::Text:
        *x = TEXT_X + TEXT_W - MARK - 8;
        *y = TEXT_Y + 8;
        return;
    case Workload::Square:
        *x = static_cast<int>((n * SQUARE_STEP) % (W - MARK));
        *y = SQUARE_Y;
        return;
    case Workload::Idle:
        *x = 64 + static_cast<int>((n % 16) * 96);
        *y = 700;
        return;
    case Workload::FullScreen:
    default:
        *x = 0;
        *y = 0;
        return;
    }
}

// The bits read from a BGRX frame at (x, y): each cell's centre pixel, white for set.
bool ReadMarker(const uint8_t* frame, int x, int y, uint16_t* bits)
{
    if (x < 0 || y < 0 || x + MARK > W || y + MARK > H)
        return false;
    uint16_t v = 0;
    for (int i = 0; i < 16; i++) {
        const int cx = x + (i % 4) * CELL + CELL / 2;
        const int cy = y + (i / 4) * CELL + CELL / 2;
        const uint8_t* p = frame + (static_cast<size_t>(cy) * W + cx) * 4;
        const int luma = (p[0] + 2 * p[1] + p[2]) / 4;
        if (luma >= 192)
            v = static_cast<uint16_t>(v | (1u << i));
        else if (luma > 64)
            return false; // neither black nor white: not a marker
    }
    *bits = v;
    return true;
}

// ---- Drawing on the sharer's display ----

// A photo-like pattern twice the screen's width; frame n shows it from column 8 n on.
const std::vector<uint8_t>& Pattern()
{
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> p(static_cast<size_t>(2 * W) * H * 4);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < 2 * W; x++) {
                uint8_t* px = p.data() + (static_cast<size_t>(y) * 2 * W + x) * 4;
                px[0] = static_cast<uint8_t>((x * 3 + y) ^ (y >> 2));
                px[1] = static_cast<uint8_t>((x + 2 * y) / 5 + ((x * y) >> 9));
                px[2] = static_cast<uint8_t>(128 + ((x - y) >> 3));
                px[3] = 0;
            }
        return p;
    }();
    return pattern;
}

class Painter {
public:
    explicit Painter(Display* d) : d_(d), root_(DefaultRootWindow(d))
    {
        const int screen = DefaultScreen(d);
        gc_ = XCreateGC(d, root_, 0, nullptr);
        black_ = BlackPixel(d, screen);
        white_ = WhitePixel(d, screen);
        font_ = XLoadQueryFont(d, "fixed");
        if (font_)
            XSetFont(d, gc_, font_->fid);
        image_ = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                              reinterpret_cast<char*>(const_cast<uint8_t*>(Pattern().data())), 2 * W, H, 32, 2 * W * 4);
    }
    ~Painter()
    {
        if (image_) {
            image_->data = nullptr; // the pattern stays
            XDestroyImage(image_);
        }
        if (font_)
            XFreeFont(d_, font_);
        XFreeGC(d_, gc_);
    }

    void Fill(unsigned long pixel, int x, int y, int w, int h)
    {
        XSetForeground(d_, gc_, pixel);
        XFillRectangle(d_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }

    void Marker(int x, int y, uint32_t n)
    {
        const uint16_t bits = MarkerBits(n);
        XRectangle set[16];
        XRectangle clear[16];
        int s = 0, c = 0;
        for (int i = 0; i < 16; i++) {
            XRectangle r{static_cast<short>(x + (i % 4) * CELL), static_cast<short>(y + (i / 4) * CELL), CELL, CELL};
            if (bits & (1u << i))
                set[s++] = r;
            else
                clear[c++] = r;
        }
        XSetForeground(d_, gc_, white_);
        XFillRectangles(d_, root_, gc_, set, s);
        XSetForeground(d_, gc_, black_);
        XFillRectangles(d_, root_, gc_, clear, c);
    }

    // The desktop before the first frame of the workload.
    void Prepare(Workload w)
    {
        Fill(0x406080, 0, 0, W, H);
        if (w == Workload::Text) {
            Fill(0xF0F0F0, TEXT_X, TEXT_Y, TEXT_W, TEXT_H);
            for (int line = 0; line < TEXT_H / LINE; line++)
                TextLine(TEXT_Y + line * LINE, line);
        }
        XSync(d_, False);
    }

    // Draws frame n of the workload.
    void Draw(Workload w, uint32_t n)
    {
        int mx = 0, my = 0;
        MarkerPosition(w, n, &mx, &my);
        switch (w) {
        case Workload::FullScreen:
            XPutImage(d_, root_, gc_, image_, static_cast<int>((n * 8) % W), 0, 0, 0, W, H);
            break;
        case Workload::Text: {
            // Scrolls the window's text up by 4 pixels and writes the next line's part that came into view.
            XCopyArea(d_, root_, root_, gc_, TEXT_X, TEXT_Y + SCROLL, TEXT_W, TEXT_H - SCROLL, TEXT_X, TEXT_Y);
            Fill(0xF0F0F0, TEXT_X, TEXT_Y + TEXT_H - SCROLL, TEXT_W, SCROLL);
            if (n % (LINE / SCROLL) == 0)
                TextLine(TEXT_Y + TEXT_H - LINE, static_cast<int>(n / (LINE / SCROLL)) + TEXT_H / LINE);
            break;
        }
        case Workload::Square: {
            int px = 0, py = 0;
            MarkerPosition(w, n - 1, &px, &py);
            if (n > 0)
                Fill(0x406080, px, py, MARK, MARK);
            break;
        }
        case Workload::Idle:
        default:
            break;
        }
        Marker(mx, my, n);
        XSync(d_, False);
    }

private:
    static constexpr int LINE = 16;
    static constexpr int SCROLL = 4;

    void TextLine(int y, int index)
    {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%5d  The quick brown fox jumps over the lazy dog; int main() { return %d * 7 + frame[%d]; }",
                      index, index, index % 97);
        Fill(0xF0F0F0, TEXT_X, y, TEXT_W - MARK - 16, LINE);
        XSetForeground(d_, gc_, 0x202020);
        XDrawString(d_, root_, gc_, TEXT_X + 6, y + 12, text, static_cast<int>(std::strlen(text)));
    }

    Display* d_;
    Window root_;
    GC gc_;
    unsigned long black_ = 0;
    unsigned long white_ = 0;
    XFontStruct* font_ = nullptr;
    XImage* image_ = nullptr;
};

KytSystem* NewX11System()
{
    return KytSystemEx_New();
}

// ---- The sharer's side ----

struct Sharer {
    std::unique_ptr<kyt_test::Xvfb> xvfb;
    Display* display = nullptr;
    char password[8] = {};
    KytSettings* settings = nullptr;
    KytServer* server = nullptr;
    std::mutex lock;
    std::vector<KytSharer*> accepted;

    bool Open()
    {
        xvfb = std::make_unique<kyt_test::Xvfb>("1920x1080x24", std::vector<std::string>{"+extension", "RANDR"});
        if (!xvfb->ok() || !(display = xvfb->display()))
            return false;
        if (!KytCredentials_GeneratePassword(password, 6, false))
            return false;
        KytPlatform_SetEntry(nullptr, "KytSystem", reinterpret_cast<KytPlatformFn>(&NewX11System));
        KytSystemHostServer_RegisterPlatformEntries(nullptr);
        settings = KytSettings_New(0, nullptr);
        KytSettings_SetSourceHostname(settings, "127.0.0.1");
        KytSettings_SetSourcePort(settings, 0);
        KytSettings_SetEncryptionEnabled(settings, true);
        if (!(server = KytServer_New(settings)))
            return false;
        KytServer_RegisterCallback(
            server, "OnAccept",
            +[](void* c, KytServer*, KytSharer* sharer) {
                auto* self = static_cast<Sharer*>(c);
                KytAuth* auth = KytSharer_GetAuth(sharer);
                KytAuth_RegisterCallback(
                    auth, "OnServerBegin", +[](void*, KytAuth* a) { return KytAuth_Init(a) < 1 ? -1 : 1; }, nullptr);
                KytAuth_RegisterCallback(
                    auth, "OnServerAuthenticating",
                    +[](void* c2, KytAuth* a) {
                        KytAuth_SetPassword(a, static_cast<Sharer*>(c2)->password);
                        return 0;
                    },
                    self);
                KytSharer_RegisterCallback(
                    sharer, "OnAssociateRequest",
                    +[](void*, KytSharer* s, const KytProtoAssociateMsg*) {
                        if (KytSharer_Attach(s) != 1)
                            return -1;
                        return KytSharer_SendAssociateResponse(s, 0) > 0 ? 1 : -1;
                    },
                    nullptr);
                std::lock_guard guard(self->lock);
                self->accepted.push_back(sharer);
                return 1;
            },
            this);
        return KytServer_Start(server) >= 1;
    }

    std::string Url() { return "127.0.0.1:" + std::to_string(KytServer_GetListenerPort(server, 0)); }

    ~Sharer()
    {
        if (server)
            KytServer_Stop(server);
        for (KytSharer* s : accepted)
            KytSharer_Free(s);
        KytServer_Free(server);
        KytSettings_Free(settings);
        for (const char* name :
             {"KytSystem", "KytSystemHostServerNew", "KytSystemHostServerListen", "KytSystemHostServerFree"})
            KytPlatform_SetEntry(nullptr, name, nullptr);
    }
};

// The viewer child: started with its settings in the environment, it reports on its descriptor
// KYT_SESSION_BENCH_REPORT_FD "ready" once active, then one line "n t" per update whose marker it read, and at the
// end (its stdin closed) "cpu <seconds>".
class Viewer {
public:
    bool Start(const std::string& url, const char* password, uint16_t codecId, Workload w, int sleepMs)
    {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], KYT_SESSION_BENCH_REPORT_FD); // logs stay on stdout
        std::vector<std::string> env;
        for (char** e = environ; *e; e++)
            env.emplace_back(*e);
        env.push_back(std::string(KYT_SESSION_BENCH_VIEWER_ENV) + "=" + url + " " + password + " " +
                      std::to_string(codecId) + " " + std::to_string(static_cast<int>(w)) + " " +
                      std::to_string(sleepMs));
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        const int rc = posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = fdopen(out[0], "r");
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        char line[256];
        return fromChild_ && std::fgets(line, sizeof line, fromChild_) && std::strncmp(line, "ready", 5) == 0;
    }

    // The child counts its CPU time from here on.
    void Begin()
    {
        const char go = 's';
        if (toChild_ >= 0 && write(toChild_, &go, 1) != 1)
            std::perror("session bench: the viewer child");
    }

    // Ends the child and collects its reports.
    void Finish(std::map<int, double>* arrivals, double* cpu)
    {
        if (toChild_ >= 0) {
            close(toChild_);
            toChild_ = -1;
        }
        char line[256];
        while (fromChild_ && std::fgets(line, sizeof line, fromChild_)) {
            int n = 0;
            double t = 0;
            if (std::sscanf(line, "cpu %lf", &t) == 1)
                *cpu = t;
            else if (std::sscanf(line, "%d %lf", &n, &t) == 2 && !arrivals->count(n))
                (*arrivals)[n] = t;
        }
        Reap();
    }

    ~Viewer()
    {
        if (toChild_ >= 0)
            close(toChild_);
        if (pid_ > 0)
            kill(pid_, SIGKILL);
        Reap();
    }

private:
    void Reap()
    {
        if (fromChild_) {
            std::fclose(fromChild_);
            fromChild_ = nullptr;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE* fromChild_ = nullptr;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

void RoadKyt(benchmark::State& state, uint16_t codecId, Workload w, int sleepMs)
{
    Sharer sharer;
    Viewer viewer;
    if (!sharer.Open() || !viewer.Start(sharer.Url(), sharer.password, codecId, w, sleepMs)) {
        state.SkipWithError("no X server or no session");
        return;
    }
    Painter painter(sharer.display);
    painter.Prepare(w);
    std::this_thread::sleep_for(1s); // the first full screen and its refinement
    std::vector<double> drawn;
    double sharerCpu = 0;
    double started = 0;
    double ended = 0;
    viewer.Begin();
    for (auto _ : state) {
        const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double draw0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
        started = Now();
        const int frames = w == Workload::Idle ? IDLE_CHANGES : RUN_FRAMES;
        const double period = w == Workload::Idle ? IDLE_GAP_MS / 1000.0 : 1.0 / FPS;
        for (int n = 0; n < frames; n++) {
            const double due = started + n * period;
            const double wait = due - Now();
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            painter.Draw(w, static_cast<uint32_t>(n + 1));
            drawn.push_back(Now());
        }
        ended = Now();
        std::this_thread::sleep_for(w == Workload::Idle ? 100ms : 500ms); // the last frames on their way
        sharerCpu = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) - (Seconds(CLOCK_THREAD_CPUTIME_ID) - draw0);
    }
    std::map<int, double> arrivals;
    double viewerCpu = 0;
    viewer.Finish(&arrivals, &viewerCpu);
    std::vector<double> latencies;
    for (const auto& [n, t] : arrivals)
        if (n >= 1 && static_cast<size_t>(n) <= drawn.size())
            latencies.push_back(std::max(0.0, t - drawn[n - 1]) * 1000.0);
    const double frames = static_cast<double>(latencies.size());
    if (frames == 0) {
        state.SkipWithError("no frame arrived");
        return;
    }
    const double seconds = ended - started;
    state.SetIterationTime((sharerCpu + viewerCpu) / frames);
    state.counters["fps"] = w == Workload::Idle ? frames : frames / seconds;
    state.counters["lat_median_ms"] = Percentile(latencies, 0.5);
    state.counters["lat_p95_ms"] = Percentile(latencies, 0.95);
    state.counters["sharer_cpu_ms_per_frame"] = sharerCpu * 1000.0 / frames;
    state.counters["viewer_cpu_ms_per_frame"] = viewerCpu * 1000.0 / frames;
    if (sleepMs > 0)
        state.counters["lat_p95_periods"] = Percentile(latencies, 0.95) / (seconds * 1000.0 / frames);
}

// TurboJPEG's encode and decode of the area each frame of the workload changes.
void RoadBaseline(benchmark::State& state, Workload w)
{
    tjhandle compressor = tjInitCompress();
    tjhandle decompressor = tjInitDecompress();
    int width = W, height = H;
    if (w == Workload::Text) {
        width = TEXT_W;
        height = TEXT_H;
    } else if (w == Workload::Square || w == Workload::Idle) {
        width = MARK + SQUARE_STEP;
        height = MARK;
    }
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    constexpr int kFrames = 30;
    for (auto _ : state) {
        const double cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
        for (int n = 1; n <= kFrames; n++) {
            const uint8_t* source = Pattern().data() + static_cast<size_t>((n * 8) % W) * 4;
            if (tjCompress2(compressor, source, width, 2 * W * 4, height, TJPF_BGRX, &jpeg, &size, TJSAMP_420, 85,
                            TJFLAG_FASTDCT) != 0 ||
                tjDecompress2(decompressor, jpeg, size, out.data(), width, width * 4, height, TJPF_BGRX,
                              TJFLAG_FASTDCT) != 0) {
                state.SkipWithError("TurboJPEG failed");
                break;
            }
        }
        state.SetIterationTime((Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) / kFrames);
    }
    tjFree(jpeg);
    tjDestroy(compressor);
    tjDestroy(decompressor);
}

constexpr uint16_t GFWX = 3;
constexpr uint16_t JPEG = 2;

#define KYT_ROAD_CASE(name, codec, workload, sleepMs)                                                                  \
    BENCHMARK_CAPTURE(RoadKyt, name, codec, workload, sleepMs)                                                         \
        ->Name("Session_" #name "/kyt")                                                                                \
        ->UseManualTime()                                                                                              \
        ->Iterations(1)                                                                                                \
        ->Unit(benchmark::kMillisecond);                                                                               \
    BENCHMARK_CAPTURE(RoadBaseline, name, workload)                                                                    \
        ->Name("Session_" #name "/baseline")                                                                           \
        ->UseManualTime()                                                                                              \
        ->Iterations(1)                                                                                                \
        ->Unit(benchmark::kMillisecond)

KYT_ROAD_CASE(FullScreenGfwx, GFWX, Workload::FullScreen, 0);
KYT_ROAD_CASE(FullScreenJpeg, JPEG, Workload::FullScreen, 0);
KYT_ROAD_CASE(TextScrollGfwx, GFWX, Workload::Text, 0);
KYT_ROAD_CASE(TextScrollJpeg, JPEG, Workload::Text, 0);
KYT_ROAD_CASE(MovingSquareGfwx, GFWX, Workload::Square, 0);
KYT_ROAD_CASE(MovingSquareJpeg, JPEG, Workload::Square, 0);
KYT_ROAD_CASE(SlowViewerJpeg, JPEG, Workload::FullScreen, 50);
KYT_ROAD_CASE(SlowViewerGfwx, GFWX, Workload::FullScreen, 50);
KYT_ROAD_CASE(IdleChangeGfwx, GFWX, Workload::Idle, 0);
KYT_ROAD_CASE(IdleChangeJpeg, JPEG, Workload::Idle, 0);

// ---- Connecting: the direct road beside the brokered one ----
//
// The time from KytSharee_ConnectUrl to Active (handshake, authentication, association): directly to the sharer's
// listener, and by the sharer's broker id through the loopback broker (router, broker and relay stand-ins) over a
// host candidate and over the relay. The identity service's stand-in runs too, as the broker's configuration names
// one: the viewer fetches its OpenID configuration once and keeps it, where a missing service would be asked again
// at every broker request. The brokered road cannot beat the relay association's grace periods: the accepting side
// waits 2000 ms after its first relay registration for more candidates, the connecting side 250 ms after its first
// connection. Goal: the brokered road within twice the direct one plus those 2250 ms and 250 ms more.

enum class Road { Direct, BrokerHost, BrokerRelay };

std::vector<std::string> NoLocalAddresses()
{
    return {}; // one machine plays both peers: its host candidates on 127.0.0.1 stay usable
}

std::string NewGuidText()
{
    KytGuid guid{};
    KytGuid_Generate(&guid);
    char text[40] = {};
    KytGuid_BinToStr(&guid, text, 0);
    return text;
}

// The stand-in stack and the two broker clients of one run.
struct BrokerRoad {
    std::unique_ptr<kyt_test::FakeServices> services;
    kyt_test::TempDir* root = nullptr;
    KytVaz* sharer = nullptr;
    KytVaz* viewer = nullptr;

    // `root`: the run's folder, whose paths the application object was started with.
    bool Open(KytServer* server, kyt_test::TempDir* folder)
    {
        root = folder;
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                 "no_proxy", "NO_PROXY"})
            unsetenv(name); // everything is on loopback
        KytSocket_Startup();
        services = std::make_unique<kyt_test::FakeServices>("router,broker,relay,identity");
        if (!services->ok())
            return false;
        KytWebPki* store = KytWebPki_Get();
        const std::string ca = services->caPem();
        if (!store || mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(store),
                                             reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1) != 0)
            return false;
        services->Control("POST", "/broker/v3", R"({"cert_not_after": 7776000})");
        KytShareeBroker_Set(KytVazSession_ViewerRoad());
        static const KytVazSharerFunctions kSharerFunctions{&KytServer_GatherHosts, &KytServer_GetSettings,
                                                            &KytServer_StartBrokeredSharer};
        KytVaz_SetSharerFunctions(&kSharerFunctions);
        KytServer_SetRelayHook(VynAssociation_RelayHook, nullptr); // host candidates reach their association
        const std::string url = "https://localhost:" + std::to_string(services->port("broker", "https"));
        auto start = [&](bool serving) {
            KytVaz* client = KytVaz_New(true);
            if (!client)
                return client;
            KytVaz_AddRef(client);
            if (!serving) { // ids and broker folders of its own beside the sharer's
                client->clientUniqueId.Set(NewGuidText().c_str());
                client->serverUniqueId.Set(NewGuidText().c_str());
                client->vazPath.Set(root->Path("viewer/vaz/drex-test").c_str());
                client->serverVazPath.Set(root->Path("viewer/server/vaz/drex-test").c_str());
            } else {
                KytVaz_SetServer(client, server);
            }
            KytVaz_SetUrl(client, url.c_str());
            KytVaz_SetEnabled(client, true);
            KytVaz_Start(client);
            KytVaz_Wait(client, 30000, nullptr);
            return client;
        };
        sharer = start(true); // first: its connection makes the machine's registration files
        viewer = start(false);
        return sharer && viewer && KytVaz_GetState(sharer) == KYT_VAZ_STATE_CONNECTED &&
               KytVaz_GetState(viewer) == KYT_VAZ_STATE_CONNECTED;
    }

    ~BrokerRoad()
    {
        KytShareeBroker_Set(nullptr);
        if (sharer)
            KytVaz_SetServer(sharer, nullptr);
        KytVaz_Release(viewer);
        KytVaz_Release(sharer);
        KytWebPki_Release();
    }
};

void RoadConnect(benchmark::State& state, Road road)
{
    // The broker folders and peer certificates of the run stay in a folder of its own, never in the user's: the
    // application object reads these paths when it is first made, so one folder serves every case of the process.
    static kyt_test::TempDir folder("kyt_session_bench_broker");
    if (!folder.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    KytEnv_Set("DREX_DATA_PATH", folder.Path("data").c_str());
    KytEnv_Set("DREX_SYSTEM_PATH", folder.Path("system").c_str());
    {
        KytApp* app = KytApp_Get();
        const char* data = app ? KytApp_GetDataPath(app) : nullptr;
        const bool own = data && std::string(data).rfind(folder.path(), 0) == 0;
        KytApp_Release();
        if (!own) {
            state.SkipWithError("the application object holds other folders (run this benchmark on its own)");
            return;
        }
    }
    if (road == Road::BrokerRelay)
        KytEnv_Set("VYN_GATHER_HOSTS", "0");
    VynLocalAddresses_SetSourceForTesting(NoLocalAddresses);
    {
        Sharer sharer;
        if (!sharer.Open()) {
            state.SkipWithError("no X server");
            return;
        }
        BrokerRoad broker;
        if (road != Road::Direct && !broker.Open(sharer.server, &folder)) {
            state.SkipWithError("the loopback broker did not connect both peers");
            return;
        }
        const std::string target = road == Road::Direct ? sharer.Url() : std::string(KytVaz_GetId(broker.sharer));
        std::vector<double> times;
        for (auto _ : state) {
            KytSettings* settings = KytSettings_New(0, nullptr);
            KytSettings_SetEncryptionEnabled(settings, true);
            KytSharee* sharee = KytSharee_New(settings);
            if (road != Road::Direct)
                KytSharee_SetVaz(sharee, broker.viewer);
            KytSharee_RegisterCallback(
                sharee, "VerifyCertificate", +[](void*, KytSharee*, KytCert*, uint32_t, int) { return 1; }, nullptr);
            KytSharee_RegisterCallback(
                sharee, "Authenticate",
                +[](void* c, KytAuth*, KytAuthCredentials* cr) {
                    cr->choice = KYT_AUTH_CREDENTIALS_SRP;
                    std::snprintf(cr->username, sizeof(cr->username), "viewer");
                    std::snprintf(cr->password, sizeof(cr->password), "%s", static_cast<Sharer*>(c)->password);
                    return 1;
                },
                &sharer);
            kyt_event cancel = kyt_event_create(true, false); // the brokered road needs one, as the app gives
            const double t0 = Now();
            const bool active = KytSharee_ConnectUrl(sharee, target.c_str(), 30000, cancel) == 1 &&
                                KytSharee_RunUntilActive(sharee, cancel) == 1;
            const double elapsed = Now() - t0;
            kyt_event_close(cancel);
            KytSharee_Disconnect(sharee);
            KytSharee_Free(sharee);
            if (!active) {
                state.SkipWithError("the session did not reach Active");
                break;
            }
            state.SetIterationTime(elapsed);
            times.push_back(elapsed * 1000.0);
        }
        state.counters["connect_median_ms"] = Percentile(times, 0.5);
        // A sharer whose viewer left is freed by the server's worker, which the fixture's own free at its end cannot
        // tell apart: the accepted list is the server's from here on.
        std::lock_guard guard(sharer.lock);
        sharer.accepted.clear();
    }
    VynLocalAddresses_SetSourceForTesting(nullptr);
    KytEnv_Set("VYN_GATHER_HOSTS", nullptr);
}

BENCHMARK_CAPTURE(RoadConnect, Direct, Road::Direct)
    ->Name("SessionConnect/direct")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoadConnect, BrokerHost, Road::BrokerHost)
    ->Name("SessionConnect/broker_host")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoadConnect, BrokerRelay, Road::BrokerRelay)
    ->Name("SessionConnect/broker_relay")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ---- The viewer child ----

struct ViewerChild {
    std::vector<uint8_t> frame = std::vector<uint8_t>(static_cast<size_t>(W) * H * 4);
    Workload workload = Workload::FullScreen;
    int sleepMs = 0;
    int last = 0;
    char password[16] = {};
};

FILE* g_report = nullptr; // the viewer child's report stream

void OnUpdate(void* c, KytSharee*, const KytProtoUpdateMsg* u)
{
    auto* self = static_cast<ViewerChild*>(c);
    const double t = Now();
    int found = -1;
    if (self->workload == Workload::Square || self->workload == Workload::Idle) {
        // The marker moves: try the frames after the last one seen whose marker lies in the update's box.
        for (int n = self->last + 1; n < self->last + 64 && found < 0; n++) {
            int x = 0, y = 0;
            MarkerPosition(self->workload, static_cast<uint32_t>(n), &x, &y);
            if (x < u->rect.x || y < u->rect.y || x + MARK > u->rect.x + u->rect.width ||
                y + MARK > u->rect.y + u->rect.height)
                continue;
            uint16_t bits = 0;
            if (ReadMarker(self->frame.data(), x, y, &bits) && MarkerNumber(bits) == (n & 0xFFF))
                found = n;
        }
    } else {
        int x = 0, y = 0;
        MarkerPosition(self->workload, 0, &x, &y);
        uint16_t bits = 0;
        if (ReadMarker(self->frame.data(), x, y, &bits))
            found = MarkerNumber(bits);
    }
    if (found > self->last) {
        self->last = found;
        std::fprintf(g_report, "%d %.6f\n", found, t);
        std::fflush(g_report);
    }
    if (self->sleepMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(self->sleepMs));
}

} // namespace

int SessionBench_ViewerMain(const char* arguments)
{
    char url[128] = {};
    int codec = 0, workload = 0;
    ViewerChild child;
    if (std::sscanf(arguments, "%127s %15s %d %d %d", url, child.password, &codec, &workload, &child.sleepMs) != 5)
        return 2;
    child.workload = static_cast<Workload>(workload);
    if (!(g_report = fdopen(KYT_SESSION_BENCH_REPORT_FD, "w")))
        return 2;
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetEncryptionEnabled(settings, true);
    KytSettings_SetPreferredCodecId(settings, static_cast<uint16_t>(codec));
    KytSettings_SetQualityMode(settings, 2);
    KytSettings_SetMaxFrameRate(settings, FPS);
    KytSharee* sharee = KytSharee_New(settings);
    if (!sharee)
        return 1;
    KytSharee_SetFrameBuffer(sharee, child.frame.data(), W * 4, W, H);
    KytSharee_RegisterCallback(
        sharee, "VerifyCertificate", +[](void*, KytSharee*, KytCert*, uint32_t, int) { return 1; }, nullptr);
    KytSharee_RegisterCallback(
        sharee, "Authenticate",
        +[](void* c, KytAuth*, KytAuthCredentials* cr) {
            cr->choice = KYT_AUTH_CREDENTIALS_SRP;
            std::snprintf(cr->username, sizeof(cr->username), "viewer");
            std::snprintf(cr->password, sizeof(cr->password), "%s", static_cast<ViewerChild*>(c)->password);
            return 1;
        },
        &child);
    KytSharee_RegisterCallback(sharee, "GraphicsUpdate", OnUpdate, &child);
    if (KytSharee_ConnectUrl(sharee, url, 30000, nullptr) != 1 || KytSharee_RunUntilActive(sharee, nullptr) != 1 ||
        KytSharee_Start(sharee) != 1)
        return 1;
    std::fprintf(g_report, "ready\n");
    std::fflush(g_report);
    double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    char byte = 0;
    while (read(0, &byte, 1) > 0) // 's' starts the count; the sharer's side closes the pipe at the end of the case
        cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    std::fprintf(g_report, "cpu %.6f\n", cpu);
    std::fflush(g_report);
    _exit(0); // the session ends with the process; the sharer's side is gone already or going
}
