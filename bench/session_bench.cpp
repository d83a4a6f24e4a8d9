// The whole direct road: a viewer over TLS on loopback watches the sharer's X desktop (its own Xvfb, 1920x1080)
// while the benchmark changes the whole screen before every frame (a moving photo-like pattern). One iteration is
// one changed screen delivered to the viewer's frame buffer; the counters give frames delivered per second, the
// process's CPU time per frame (sharer and viewer share the process here) and coded bytes per frame, for GFWX and
// JPEG at quality mode 2. The baseline is TurboJPEG's tjCompress2 and tjDecompress2 of the same frames at quality
// 85. Without Xvfb the road cases are skipped.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "auth/auth.h"
#include "auth/credentials.h"
#include "core/proto_display.h"
#include "core/settings.h"
#include "services/system_host_server.h"
#include "session/server.h"
#include "session/sharee.h"
#include "session/sharer.h"
#include "utils/platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/system_x11.h"
#include "xvfb_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr int W = 1920;
constexpr int H = 1080;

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

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

KytSystem* NewX11System()
{
    return KytSystemEx_New();
}

struct Road {
    std::unique_ptr<kyt_test::Xvfb> xvfb;
    Display* display = nullptr;
    char password[8] = {};
    KytSettings* settings = nullptr;
    KytServer* server = nullptr;
    std::mutex lock;
    std::vector<KytSharer*> accepted;
    KytSharee* sharee = nullptr;
    std::vector<uint8_t> frame = std::vector<uint8_t>(static_cast<size_t>(W) * H * 4);
    std::atomic<uint64_t> updates{0};
    std::atomic<uint64_t> bytes{0};
    XImage* image = nullptr;

    bool Open(uint16_t codecId)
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
                auto* self = static_cast<Road*>(c);
                KytAuth* auth = KytSharer_GetAuth(sharer);
                KytAuth_RegisterCallback(
                    auth, "OnServerBegin", +[](void*, KytAuth* a) { return KytAuth_Init(a) < 1 ? -1 : 1; }, nullptr);
                KytAuth_RegisterCallback(
                    auth, "OnServerAuthenticating",
                    +[](void* c2, KytAuth* a) {
                        KytAuth_SetPassword(a, static_cast<Road*>(c2)->password);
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
        if (KytServer_Start(server) < 1)
            return false;
        const std::string url = "127.0.0.1:" + std::to_string(KytServer_GetListenerPort(server, 0));
        KytSettings* viewerSettings = KytSettings_New(0, nullptr);
        KytSettings_SetEncryptionEnabled(viewerSettings, true);
        KytSettings_SetPreferredCodecId(viewerSettings, codecId);
        KytSettings_SetQualityMode(viewerSettings, 2);
        KytSettings_SetMaxFrameRate(viewerSettings, 30);
        if (!(sharee = KytSharee_New(viewerSettings)))
            return false;
        KytSharee_SetFrameBuffer(sharee, frame.data(), W * 4, W, H);
        KytSharee_RegisterCallback(
            sharee, "VerifyCertificate", +[](void*, KytSharee*, KytCert*, uint32_t, int) { return 1; }, nullptr);
        KytSharee_RegisterCallback(
            sharee, "Authenticate",
            +[](void* c, KytAuth*, KytAuthCredentials* cr) {
                cr->choice = KYT_AUTH_CREDENTIALS_SRP;
                std::snprintf(cr->username, sizeof(cr->username), "viewer");
                std::snprintf(cr->password, sizeof(cr->password), "%s", static_cast<Road*>(c)->password);
                return 1;
            },
            this);
        KytSharee_RegisterCallback(
            sharee, "GraphicsUpdate",
            +[](void* c, KytSharee*, const KytProtoUpdateMsg* u) {
                auto* self = static_cast<Road*>(c);
                self->bytes += u->length;
                ++self->updates;
            },
            this);
        if (KytSharee_ConnectUrl(sharee, url.c_str(), 30000, nullptr) != 1 ||
            KytSharee_RunUntilActive(sharee, nullptr) != 1 || KytSharee_Start(sharee) != 1)
            return false;
        image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(const_cast<uint8_t*>(Pattern().data())), 2 * W, H, 32, 2 * W * 4);
        return image != nullptr;
    }

    // Changes the whole screen and waits until the viewer has received an update after it; false after 5 s.
    bool Frame(int n)
    {
        const uint64_t before = updates.load();
        GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
        XPutImage(display, DefaultRootWindow(display), gc, image, (n * 8) % W, 0, 0, 0, W, H);
        XFreeGC(display, gc);
        XSync(display, False);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (updates.load() == before) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    ~Road()
    {
        KytSharee_Free(sharee);
        if (server)
            KytServer_Stop(server);
        for (KytSharer* s : accepted)
            KytSharer_Free(s);
        KytServer_Free(server);
        KytSettings_Free(settings);
        for (const char* name :
             {"KytSystem", "KytSystemHostServerNew", "KytSystemHostServerListen", "KytSystemHostServerFree"})
            KytPlatform_SetEntry(nullptr, name, nullptr);
        if (image) {
            image->data = nullptr; // the pattern stays
            XDestroyImage(image);
        }
    }
};

void RoadKyt(benchmark::State& state, uint16_t codecId)
{
    Road road;
    if (!road.Open(codecId)) {
        state.SkipWithError("no X server or no session");
        return;
    }
    road.Frame(0); // the first full screen
    std::this_thread::sleep_for(200ms);
    int n = 1;
    const uint64_t bytesBefore = road.bytes.load();
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        if (!road.Frame(n++)) {
            state.SkipWithError("a frame did not arrive");
            break;
        }
    }
    const double frames = static_cast<double>(state.iterations());
    if (frames > 0) {
        state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
        state.counters["cpu_ms_per_frame"] = (ProcessCpuSeconds() - cpuBefore) * 1000.0 / frames;
        state.counters["bytes_per_frame"] = static_cast<double>(road.bytes.load() - bytesBefore) / frames;
    }
}

void RoadBaseline(benchmark::State& state)
{
    tjhandle compressor = tjInitCompress();
    tjhandle decompressor = tjInitDecompress();
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
    std::vector<uint8_t> out(frame.size());
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int n = 1;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint8_t* source = Pattern().data() + static_cast<size_t>((n++ * 8) % W) * 4;
        if (tjCompress2(compressor, source, W, 2 * W * 4, H, TJPF_BGRX, &jpeg, &size, TJSAMP_420, 85, TJFLAG_FASTDCT) !=
                0 ||
            tjDecompress2(decompressor, jpeg, size, out.data(), W, W * 4, H, TJPF_BGRX, TJFLAG_FASTDCT) != 0) {
            state.SkipWithError("TurboJPEG failed");
            break;
        }
        bytes += size;
    }
    const double frames = static_cast<double>(state.iterations());
    if (frames > 0)
        state.counters["bytes_per_frame"] = static_cast<double>(bytes) / frames;
    tjFree(jpeg);
    tjDestroy(compressor);
    tjDestroy(decompressor);
}

BENCHMARK_CAPTURE(RoadKyt, gfwx, 3)->Name("Session_FullScreenGfwx/kyt")->UseRealTime()->Iterations(60);
BENCHMARK(RoadBaseline)->Name("Session_FullScreenGfwx/baseline")->UseRealTime()->Iterations(60);
BENCHMARK_CAPTURE(RoadKyt, jpeg, 2)->Name("Session_FullScreenJpeg/kyt")->UseRealTime()->Iterations(60);
BENCHMARK(RoadBaseline)->Name("Session_FullScreenJpeg/baseline")->UseRealTime()->Iterations(60);

} // namespace
