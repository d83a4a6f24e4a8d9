// Recording a 1920 x 1080 session at 30 fps: the recorder's cost per frame (pacing, conversion with the image
// primitives, VP8 real-time encoding, muxing and writing the file) against a bare libvpx VP8 real-time encode of the
// same frames with the same settings (bit rate, time base, error resilience, key-frame interval), converted with
// libyuv's ARGBToI420. Frames arrive at least 35 ms apart, just after each 33 ms slot of the recorder's pacing, so
// that every frame is encoded on both sides; the wait is not timed. The fixture's frames and each side's set-up
// (for the recorder its first frame, which opens the file and the encoder) come before the clock runs.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codec/recorder.h"
#include "codec/webm.h"
#include "frame_fixture.h"

namespace {

constexpr int32_t W = 1920;
constexpr int32_t H = 1080;
constexpr uint32_t RATE = 30;
constexpr uint32_t QUALITY = 5;
constexpr int FRAMES = 8;      // distinct frames, shown in turn
constexpr int ITERATIONS = 60; // two seconds of session
constexpr int SLOT_MS = 1000 / RATE + 2;

// Desktop-like frames with a moving window-sized patch, as a session that scrolls or plays something.
const std::vector<std::vector<uint8_t>>& Frames()
{
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> all;
        const std::vector<uint8_t> base = kyt_test::DesktopFrame(W, H);
        for (int i = 0; i < FRAMES; ++i) {
            std::vector<uint8_t> frame = base;
            for (int32_t y = 200; y < 600; ++y)
                for (int32_t x = 300 + i * 40; x < 900 + i * 40; ++x) {
                    uint8_t* p = &frame[(static_cast<size_t>(y) * W + x) * 4];
                    p[0] = static_cast<uint8_t>(x + y * i);
                    p[1] = static_cast<uint8_t>(x * 3 - y + i * 17);
                    p[2] = static_cast<uint8_t>(y * 2 + i * 29);
                }
            all.push_back(std::move(frame));
        }
        return all;
    }();
    return frames;
}

// Waits, untimed, until SLOT_MS after the previous frame arrived; a frame that took longer arrives at once.
void WaitForSlot(benchmark::State& state, std::chrono::steady_clock::time_point* last)
{
    state.PauseTiming();
    std::this_thread::sleep_until(*last + std::chrono::milliseconds(SLOT_MS));
    *last = std::chrono::steady_clock::now();
    state.ResumeTiming();
}

void RecordKyt(benchmark::State& state)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kyt_recorder_bench";
    std::filesystem::create_directories(folder);
    KytRecorder* recorder = KytRecorder_New();
    KytRecorder_SetDirectory(recorder, folder.c_str());
    KytRecorder_SetFilename(recorder, "bench");
    KytRecorder_SetFrameRate(recorder, RATE);
    KytRecorder_SetVideoQuality(recorder, QUALITY);
    KytRecorder_SetEnabled(recorder, true);
    // The recording starts, untimed, with the first frame: the file, the encoder's set-up and that frame's
    // conversion, as the baseline sets up its encoder before the clock runs. Every timed frame then encodes the one
    // before it and converts itself: one encode and one conversion per iteration on both sides.
    if (KytRecorder_Update(recorder, Frames()[0].data(), W * 4, W, H, 0, 0, W, H) != 1) {
        state.SkipWithError("recording failed");
        KytRecorder_Free(recorder);
        return;
    }
    auto last = std::chrono::steady_clock::now();
    int index = 1;
    for (auto _ : state) {
        WaitForSlot(state, &last);
        const std::vector<uint8_t>& frame = Frames()[index++ % FRAMES];
        if (KytRecorder_Update(recorder, frame.data(), W * 4, W, H, 0, 0, W, H) != 1) {
            state.SkipWithError("recording failed");
            break;
        }
    }
    KytRecorder_Free(recorder);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

void RecordBaseline(benchmark::State& state)
{
    vpx_codec_enc_cfg_t config;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config, 0);
    config.rc_target_bitrate = KytRecorder_CalculateBitRate(W, H, RATE, QUALITY);
    config.g_w = W;
    config.g_h = H;
    config.g_timebase.num = 1;
    config.g_timebase.den = 1000;
    config.g_error_resilient = 1;
    vpx_codec_ctx_t codec;
    vpx_image_t image;
    if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK ||
        !vpx_img_alloc(&image, VPX_IMG_FMT_I420, W, H, 16)) {
        state.SkipWithError("libvpx set-up failed");
        return;
    }
    Frames();
    auto last = std::chrono::steady_clock::now();
    int index = 0;
    int64_t pts = 0;
    uint64_t calls = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        WaitForSlot(state, &last);
        const std::vector<uint8_t>& frame = Frames()[index++ % FRAMES];
        libyuv::ARGBToI420(frame.data(), W * 4, image.planes[VPX_PLANE_Y], image.stride[VPX_PLANE_Y],
                           image.planes[VPX_PLANE_U], image.stride[VPX_PLANE_U], image.planes[VPX_PLANE_V],
                           image.stride[VPX_PLANE_V], W, H);
        const vpx_enc_frame_flags_t flags = calls++ % (RATE * KYT_WEBM_KEY_FRAME_SECONDS) == 0 ? VPX_EFLAG_FORCE_KF : 0;
        if (vpx_codec_encode(&codec, &image, pts, SLOT_MS, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
            state.SkipWithError("encode failed");
            break;
        }
        pts += SLOT_MS;
        vpx_codec_iter_t iterator = nullptr;
        while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iterator))
            if (packet->kind == VPX_CODEC_CX_FRAME_PKT)
                bytes += packet->data.frame.sz;
    }
    benchmark::DoNotOptimize(bytes);
    vpx_img_free(&image);
    vpx_codec_destroy(&codec);
}

} // namespace

BENCHMARK(RecordKyt)->Name("Recorder_Session_1080p30/kyt")->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordBaseline)
    ->Name("Recorder_Session_1080p30/baseline")
    ->Iterations(ITERATIONS)
    ->Unit(benchmark::kMillisecond);
