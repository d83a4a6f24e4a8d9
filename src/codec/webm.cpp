/*
 * Paces RGB32 frames, compresses them with libvpx and writes them through a muxer. KytWebM_Encode
 * converts each frame into the single I420 image, where it waits until a later call finds its slot
 * over; EncodePending then works out its duration, KytWebM_EncodeFrame calls the encoder and
 * DrainPackets passes the result to the muxer. A picture is thus encoded one call after it
 * arrived, and KytWebM_Finalize has to encode the last one. The order is KytWebM_Init,
 * KytWebM_Encode for the frames, KytWebM_Finalize, then KytWebM_Free; releasing without finalizing
 * loses the waiting image.
 */
#include "codec/webm.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <vpx/vp8.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "codec/color.h"
#include "codec/webm_muxer.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/timer.h"
#include "utils/version.h"

namespace {

constexpr size_t PATH_MAX_LENGTH = 511;
constexpr unsigned IMAGE_ALIGNMENT = 16;
constexpr uint32_t MAX_DIMENSION = 16383; // VP8 frame sizes are 14-bit
constexpr uint64_t NANOSECONDS_PER_MS = 1000000;
constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000;

} // namespace

struct KytWebM {
    std::string path;
    uint32_t frameRate = 0;
    // Accepted encoder calls, flush calls not included; it also decides when a key frame is
    // forced.
    uint64_t callCount = 0;
    // When the waiting image was last filled; it is the start of the first encoded frame's
    // duration.
    uint64_t conversionTime = 0;
    uint64_t firstFrameTime = 0;
    // Start of the current slot: the last encoder call, or the arrival of the first frame.
    uint64_t lastEncodeTime = 0;
    int64_t elapsed = 0; // sum of the encoded frames' durations, and the next frame's presentation time
    vpx_image_t image{};
    bool hasImage = false;
    vpx_codec_ctx_t codec{};
    vpx_codec_enc_cfg_t config{};
    // Set last among the resources, so it also tells the other functions that there is an encoder
    // to use.
    bool hasCodec = false;
    FILE* file = nullptr;
    int64_t lastBlockTime = -1; // ns; the first block may start at 0
    // Stays true after an encode, because the image is kept for repeats; only KytWebM_Finalize and
    // KytWebM_Uninit clear it.
    bool pending = false;
    // Works on the file above, so it must be finished and destroyed before that is closed.
    std::unique_ptr<kyt_webm::Muxer> muxer;
};

namespace {

// Hands every compressed frame that the encoder has ready to the muxer; true when any came out.
bool DrainPackets(KytWebM* writer)
{
    bool got = false;
    vpx_codec_iter_t iterator = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&writer->codec, &iterator)) {
        if (packet->kind != VPX_CODEC_CX_FRAME_PKT)
            continue;
        got = true;
        // Packet times are in the encoder's 1 ms time base, the muxer's in nanoseconds.
        int64_t time = packet->data.frame.pts * static_cast<int64_t>(NANOSECONDS_PER_MS);
        // Keeps block times strictly increasing: after a block at 40 ms, a packet that also says
        // 40 ms is written at 41 ms.
        if (time <= writer->lastBlockTime)
            time = writer->lastBlockTime + static_cast<int64_t>(NANOSECONDS_PER_MS);
        writer->lastBlockTime = time;
        // After a write error packets are still taken from the encoder and counted as output, but
        // no longer written.
        if (writer->muxer && !writer->muxer->Failed()) {
            const bool key = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
            if (!writer->muxer->AddFrame(static_cast<const uint8_t*>(packet->data.frame.buf), packet->data.frame.sz,
                                         static_cast<uint64_t>(time), key))
                KYT_LOG_E(KYT_WEBM_LOG_TAG, "writing recording file %s failed: %s", writer->path.c_str(),
                          std::strerror(writer->muxer->Error()));
        }
    }
    return got;
}

// One encoder call for the image (or none when flushing) at a presentation time and duration in ms: 1 when a
// compressed frame came out, 0 when none did, -1 when the encoder refused.
int KytWebM_EncodeFrame(KytWebM* writer, const vpx_image_t* image, int64_t pts, uint64_t duration)
{
    writer->lastEncodeTime = KytTime_Get();
    // At 24 fps the interval is 360, so calls 0, 360 and 720 force a key frame. KytWebM_Init
    // refuses a rate of 0, which keeps the remainder below defined.
    const uint64_t keyInterval = static_cast<uint64_t>(writer->frameRate) * KYT_WEBM_KEY_FRAME_SECONDS;
    const vpx_enc_frame_flags_t flags = writer->callCount % keyInterval == 0 ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&writer->codec, image, pts, duration, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
        KYT_LOG_W(KYT_WEBM_LOG_TAG, "VP8 encoding failed: %s", vpx_codec_error(&writer->codec));
        // A refused call leaves the elapsed time and the call count as they were, so the next one
        // uses the same presentation time.
        return -1;
    }
    const bool got = DrainPackets(writer);
    writer->elapsed += static_cast<int64_t>(duration);
    ++writer->callCount;
    return got ? 1 : 0;
}

// Encodes the waiting image for the current slot: its duration is the time since the last encode (for the very
// first one, since its conversion), at least 1 ms so that presentation times keep growing.
void EncodePending(KytWebM* writer, uint64_t now)
{
    // At 24 fps, take frames arriving at 0, 10, 50 and 100 ms. The one at 10 replaces the first;
    // the one at 50 has it encoded at time 0 for 50 - 10 = 40 ms; the one at 100 has the picture
    // from 50 encoded at time 40 for 50 ms.
    uint64_t duration = writer->elapsed == 0 ? now - writer->conversionTime : now - writer->lastEncodeTime;
    if (duration == 0)
        duration = 1;
    KytWebM_EncodeFrame(writer, &writer->image, writer->elapsed, duration);
}

} // namespace

KytWebM* KytWebM_New()
{
    return new (std::nothrow) KytWebM();
}

bool KytWebM_Init(KytWebM* writer, uint32_t width, uint32_t height, uint32_t frameRate, uint32_t bitRate,
                  const char* path)
{
    // A writer that already holds an encoder or a file is refused, as a second set-up would leak
    // them.
    if (!writer || !path || writer->hasCodec || writer->file)
        return false;
    if (width == 0 || height == 0 || width > MAX_DIMENSION || height > MAX_DIMENSION || frameRate == 0 ||
        std::strlen(path) > PATH_MAX_LENGTH)
        return false;

    if (!vpx_img_alloc(&writer->image, VPX_IMG_FMT_I420, width, height, IMAGE_ALIGNMENT))
        return false;
    writer->hasImage = true;

    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &writer->config, 0) != VPX_CODEC_OK) {
        KytWebM_Uninit(writer);
        return false;
    }
    writer->config.rc_target_bitrate = bitRate;
    writer->config.g_w = width;
    writer->config.g_h = height;
    // Milliseconds, matching the durations of EncodePending and the factor in DrainPackets.
    writer->config.g_timebase.num = 1;
    writer->config.g_timebase.den = 1000;
    writer->config.g_error_resilient = 1;
    writer->frameRate = frameRate;

    // Kept for KytWebM_Uninit, which deletes the file by this path if set-up fails after creating
    // it, since no time has been encoded by then.
    writer->path = path;
    writer->file = KytFile_Open(path, "wb");
    if (!writer->file) {
        KYT_LOG_E(KYT_WEBM_LOG_TAG, "failed to create recording file %s", path);
        KytWebM_Uninit(writer);
        return false;
    }

    try {
        writer->muxer = std::make_unique<kyt_webm::Muxer>(writer->file);
    } catch (const std::bad_alloc&) {
        KytWebM_Uninit(writer);
        return false;
    }
    if (vpx_codec_enc_init(&writer->codec, vpx_codec_vp8_cx(), &writer->config, 0) != VPX_CODEC_OK) {
        KYT_LOG_E(KYT_WEBM_LOG_TAG, "VP8 encoder set-up failed: %s", vpx_codec_error(&writer->codec));
        KytWebM_Uninit(writer);
        return false;
    }
    // Set only after the encoder exists, so that KytWebM_Uninit does not destroy one that was
    // never set up.
    writer->hasCodec = true;

    kyt_webm::SegmentInfo info;
    info.timecodeScale = KYT_WEBM_TIMECODE_SCALE;
    info.writingApp = std::string(KYT_WEBM_WRITING_APP_PREFIX) + " " + vpx_codec_version_str();
    info.muxingApp = std::string("DrexKyt ") + KytVersion_GetString();
    // The date counts nanoseconds from 2001: Unix second 978307201 gives 1000000000.
    info.dateUtc = (static_cast<int64_t>(KytUnixTime_Get()) - KYT_WEBM_DATE_EPOCH) * NANOSECONDS_PER_SECOND;
    if (!writer->muxer->Start(info, width, height)) {
        KYT_LOG_E(KYT_WEBM_LOG_TAG, "writing recording file %s failed: %s", path,
                  std::strerror(writer->muxer->Error()));
        KytWebM_Uninit(writer);
        return false;
    }
    return true;
}

int KytWebM_Encode(KytWebM* writer, const uint8_t* frame, uint16_t width, uint16_t height, uint32_t stride)
{
    if (!writer || !writer->hasCodec)
        return -1;
    // Without a frame the size is not looked at, so a repeat may pass zeros.
    if (frame && (width != writer->config.g_w || height != writer->config.g_h))
        return -1;
    const uint32_t rowBytes = static_cast<uint32_t>(width) * 4;
    if (stride == 0)
        stride = rowBytes;
    if (frame && stride < rowBytes)
        return -1;

    const uint64_t now = KytTime_Get();
    if (writer->pending) {
        const uint64_t since = now - writer->lastEncodeTime;
        // At 24 fps a slot is 1000 / 24 = 41 ms: a frame 30 ms after the last encode just replaces
        // the waiting image, one after 45 ms has it encoded first. A repeat does not wait for the
        // slot.
        if (!frame || since >= 1000 / writer->frameRate)
            EncodePending(writer, now);
    } else {
        // The first frame of the file: its slot starts now.
        writer->firstFrameTime = now;
        writer->lastEncodeTime = now;
    }
    if (!frame)
        return 0;

    uint8_t* planes[3] = {writer->image.planes[VPX_PLANE_Y], writer->image.planes[VPX_PLANE_U],
                          writer->image.planes[VPX_PLANE_V]};
    const int32_t steps[3] = {writer->image.stride[VPX_PLANE_Y], writer->image.stride[VPX_PLANE_U],
                              writer->image.stride[VPX_PLANE_V]};
    // Has to follow the encode above, because it overwrites the image that was waiting.
    Xpp_RGBToYCbCr420_8u_P3AC4R(frame, static_cast<int32_t>(stride), planes, steps, width, height);
    writer->conversionTime = now;
    writer->pending = true;
    return 1;
}

void KytWebM_Finalize(KytWebM* writer)
{
    if (!writer || !writer->hasCodec)
        return;
    if (writer->pending) {
        vpx_ref_frame_t reference{};
        reference.frame_type = VP8_LAST_FRAME;
        reference.img = writer->image;
        // Puts the waiting image in place of the encoder's last-frame reference, so the final
        // encode can predict from the very picture it encodes. The structure copy shares the
        // planes with the writer's image, which stays their owner.
        vpx_codec_control(&writer->codec, VP8_SET_REFERENCE, &reference);
        EncodePending(writer, KytTime_Get());
        writer->pending = false;
    }
    // Whatever the encoder still holds comes out with the flush calls.
    for (;;) {
        // A null image asks for held-back output. The calls bypass KytWebM_EncodeFrame, so they
        // add neither time nor count, and the loop ends at the first one that yields no frame.
        if (vpx_codec_encode(&writer->codec, nullptr, -1, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
            break;
        if (!DrainPackets(writer))
            break;
    }
    const uint64_t duration = KytWebM_Duration(writer);
    const uint64_t seconds = duration / 1000;
    // Uses whole seconds: 50 calls in 2500 ms log 50 / 2 = 25 fps, and a recording under one
    // second logs 0 instead of dividing by zero.
    const uint64_t actual = seconds ? writer->callCount / seconds : 0;
    KYT_LOG_D(KYT_WEBM_LOG_TAG, "encoded %d frames in %dms %d/%d fps (actual/limit)",
              static_cast<int>(writer->callCount), static_cast<int>(duration), static_cast<int>(actual),
              static_cast<int>(writer->frameRate));
}

void KytWebM_Free(KytWebM* writer)
{
    if (!writer)
        return;
    KytWebM_Uninit(writer);
    delete writer;
}

// Each resource is tested and then marked as gone, so this works after a KytWebM_Init that failed
// half-way and when called twice.
void KytWebM_Uninit(KytWebM* writer)
{
    if (!writer)
        return;
    if (writer->hasImage)
        vpx_img_free(&writer->image);
    writer->hasImage = false;
    if (writer->hasCodec)
        vpx_codec_destroy(&writer->codec);
    writer->hasCodec = false;
    writer->pending = false;
    if (writer->file) {
        // Needs the file still open, as does the muxer's destruction; the total passed is the
        // encoded time in milliseconds.
        if (writer->elapsed > 0 && writer->muxer && !writer->muxer->Finalize(static_cast<uint64_t>(writer->elapsed)))
            KYT_LOG_E(KYT_WEBM_LOG_TAG, "finishing recording file %s failed", writer->path.c_str());
        writer->muxer.reset();
        std::fclose(writer->file);
        writer->file = nullptr;
        if (writer->elapsed <= 0)
            KytFile_Delete(writer->path.c_str()); // nothing was recorded: leave no empty file behind
    }
    writer->muxer.reset();
}

uint64_t KytWebM_Duration(KytWebM* writer)
{
    if (!writer || writer->lastEncodeTime < writer->firstFrameTime)
        return 0;
    // Clock time, which can exceed the encoded time: in the example at EncodePending it is 50 ms
    // after the first encode, while 40 ms were encoded.
    return writer->lastEncodeTime - writer->firstFrameTime;
}

uint64_t KytWebM_FrameCount(KytWebM* writer)
{
    return writer ? writer->callCount : 0;
}

// The error lives in the muxer, so it has to be asked for before KytWebM_Uninit; afterwards the
// answer is 0.
int KytWebM_GetWriteError(KytWebM* writer)
{
    if (!writer || !writer->muxer || !writer->muxer->Failed())
        return 0;
    return writer->muxer->Error();
}
