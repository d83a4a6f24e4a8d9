/*
 * Drives the KytWebM writer through its C functions and checks the files with ffprobe, ffmpeg,
 * mkvinfo and libwebm's parser. A normal run goes Init, Encode with a picture or with null for a
 * repeat, Finalize, the counters, then Free, and the file is examined after that. The tests expect
 * Encode to return 1 for a picture it took, 0 for a repeat and -1 for a refusal. Pictures wait for
 * a time slot of 1000 / rate ms, so the number of frames in a file depends on real time and on
 * repeats, not just on the pictures handed over.
 */
#include "codec/webm.h"

#include "recording_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vpx/vpx_codec.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "codec/recorder.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/timer.h"

namespace {

using kyt_test::MovingFrame;
using kyt_test::Quote;
using kyt_test::RunCommand;

// The mkvinfo texts "Pixel width: 96" and "Pixel height: 64" and the crop position in the slot
// test are written out as literals and must change together with these sizes.
constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 64;

void Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class WebMTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    std::string Path(const std::string& name) const { return root_.Path(name); }

    // Returns a writer that the caller must release with KytWebM_Free. The checks are EXPECT
    // because ASSERT can't be used in a function that returns a value; after a failed Init the
    // test therefore goes on with the writer.
    KytWebM* Open(const std::string& name, uint32_t frameRate)
    {
        KytWebM* writer = KytWebM_New();
        EXPECT_NE(writer, nullptr);
        const uint32_t bitRate = KytRecorder_CalculateBitRate(kWidth, kHeight, frameRate, 5);
        EXPECT_TRUE(KytWebM_Init(writer, kWidth, kHeight, frameRate, bitRate, Path(name).c_str()));
        return writer;
    }

    kyt_test::TempDir root_{"kyt_webm_test"};
};

// One number of an ffprobe line "key=value".
double ProbeValue(const std::string& output, const std::string& key)
{
    // The key must start the line and be followed by "=", so "width" doesn't match
    // "coded_width=96". The first match wins and a missing key gives -1, which no expected value
    // equals. Text that isn't a number, such as "N/A", reads as 0.
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(key + "=", 0) == 0)
            return std::atof(line.c_str() + key.size() + 1);
    return -1;
}

TEST_F(WebMTest, RecordingIsAcceptedByIndependentTools)
{
    constexpr uint32_t kRate = 10;
    KytWebM* writer = Open("session.webm", kRate);
    // Changes for about a second (more frames than slots), then an idle second of repeats every 200 ms.
    const auto busyStart = std::chrono::steady_clock::now();
    // A picture every 35 ms against slots of 100 ms means about three pictures per slot. Encode
    // still returns 1 for each, since that reports the picture as taken, not as encoded.
    for (uint32_t step = 0; step < 30; ++step) {
        const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, step);
        EXPECT_EQ(KytWebM_Encode(writer, frame.data(), kWidth, kHeight), 1);
        Sleep(35);
    }
    // Measured instead of computed as 30 x 35 ms, because sleeps run longer on a loaded machine
    // and the upper limit on frames has to grow with them.
    const auto busyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - busyStart).count();
    for (int repeat = 0; repeat < 5; ++repeat) {
        Sleep(200);
        EXPECT_EQ(KytWebM_Encode(writer, nullptr, 0, 0), 0);
    }
    // Finalize encodes once more, so the counters are read after it, and before Free, which ends
    // the writer's life.
    KytWebM_Finalize(writer);
    const uint64_t duration = KytWebM_Duration(writer);
    const uint64_t frames = KytWebM_FrameCount(writer);
    KytWebM_Free(writer);
    // The sleeps alone add up to 30 x 35 + 5 x 200 = 2050 ms, which leaves a margin of 150 ms.
    EXPECT_GE(duration, 1900u);
    // One encode per 100 ms slot of the busy time, one per repeat and the last one.
    EXPECT_GE(frames, 10u);
    // For a busy time of 1080 ms the limit is 10 + 1 + 5 + 1 = 17, well below the 35 calls made,
    // so a writer that encoded on every call would fail.
    EXPECT_LE(frames, static_cast<uint64_t>(busyMs) / (1000 / kRate) + 1 + 5 + 1);

    const std::string file = Path("session.webm");
    const kyt_test::CommandResult probe =
        RunCommand("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                   "stream=codec_name,width,height,nb_read_frames:format=duration -of default=noprint_wrappers=1 " +
                   Quote(file));
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=vp8"), std::string::npos) << probe.output;
    EXPECT_EQ(ProbeValue(probe.output, "width"), kWidth);
    EXPECT_EQ(ProbeValue(probe.output, "height"), kHeight);
    // With -count_frames ffprobe decodes the stream and counts what comes out, so this compares
    // real frames with the writer's counter and not a number stored in the header.
    EXPECT_EQ(ProbeValue(probe.output, "nb_read_frames"), static_cast<double>(frames));
    // The file lasts from the first converted frame to the last encode: within one frame period of the writer's
    // own measure from the first frame.
    const double seconds = ProbeValue(probe.output, "duration");
    EXPECT_NEAR(seconds * 1000, static_cast<double>(duration), 1000.0 / kRate + 2) << probe.output;

    const kyt_test::CommandResult decode = RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -f null -");
    EXPECT_EQ(decode.exitCode, 0);
    // RunCommand merges standard error into the output and "-v error" silences everything milder,
    // so an empty text means the decoder had no complaint. The exit code alone can be 0 even when
    // some frames were damaged.
    EXPECT_EQ(decode.output, "");

    const kyt_test::CommandResult info = RunCommand("mkvinfo " + Quote(file));
    ASSERT_EQ(info.exitCode, 0) << info.output;
    // Built from the libvpx version in use, so an update of the library doesn't break the
    // comparison.
    const std::string writingApp = std::string("vpxenc ") + vpx_codec_version_str();
    for (const std::string& part : {std::string("Timestamp scale: 1000000"), "Writing application: " + writingApp,
                                    std::string("Multiplexing application: DrexKyt"), std::string("Codec ID: V_VP8"),
                                    std::string("Pixel width: 96"), std::string("Pixel height: 64")})
        EXPECT_NE(info.output.find(part), std::string::npos) << part << "\n" << info.output;

    const kyt_test::ParsedWebM parsed = kyt_test::ParseWebM(file);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.timecodeScale, KYT_WEBM_TIMECODE_SCALE);
    EXPECT_EQ(parsed.writingApp, writingApp);
    EXPECT_EQ(parsed.codecId, KYT_WEBM_CODEC_ID);
    EXPECT_EQ(parsed.trackNumber, 1u);
    EXPECT_EQ(parsed.pixelWidth, kWidth);
    // The creation date counts nanoseconds since 2001-01-01.
    const int64_t now = (static_cast<int64_t>(KytUnixTime_Get()) - KYT_WEBM_DATE_EPOCH) * 1000000000LL;
    // Allows ten minutes either way, in nanoseconds, which still catches a wrong epoch or unit.
    EXPECT_LE(std::llabs(parsed.dateUtc - now), 600LL * 1000000000LL);
    ASSERT_EQ(parsed.blocks.size(), frames);
    EXPECT_TRUE(parsed.blocks.front().key);
    EXPECT_EQ(parsed.blocks.front().timeMs, 0u);
    // Strictly increasing: two blocks with the same millisecond would fail too.
    for (size_t i = 1; i < parsed.blocks.size(); ++i)
        EXPECT_GT(parsed.blocks[i].timeMs, parsed.blocks[i - 1].timeMs) << i;
    EXPECT_LE(static_cast<double>(parsed.blocks.back().timeMs), parsed.duration);
    EXPECT_EQ(parsed.cuePoints, 1u); // one key frame: less than 15 s of calls at 10 fps
}

TEST_F(WebMTest, KeyFrameEveryRateTimesFifteenCalls)
{
    // The low rate keeps the test short: at 15 fps the second key frame would come at index 225.
    constexpr uint32_t kRate = 2; // a key frame every 30 encoder calls
    KytWebM* writer = Open("keys.webm", kRate);
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 1);
    ASSERT_EQ(KytWebM_Encode(writer, frame.data(), kWidth, kHeight), 1);
    // No sleeps are needed, since repeats don't wait for a slot. The picture above is just stored,
    // so the count is 70 repeats plus the one from Finalize, 71 in all.
    for (int call = 0; call < 70; ++call)
        ASSERT_EQ(KytWebM_Encode(writer, nullptr, 0, 0), 0); // each repeat encodes at once
    KytWebM_Finalize(writer);                                // the 71st call
    EXPECT_EQ(KytWebM_FrameCount(writer), 71u);
    KytWebM_Free(writer);

    const kyt_test::ParsedWebM parsed = kyt_test::ParseWebM(Path("keys.webm"));
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(parsed.blocks.size(), 71u);
    std::vector<size_t> keys;
    for (size_t i = 0; i < parsed.blocks.size(); ++i)
        if (parsed.blocks[i].key)
            keys.push_back(i);
    EXPECT_EQ(keys, (std::vector<size_t>{0, 30, 60}));
    // One cue point for each key frame, so that a player can seek to it.
    EXPECT_EQ(parsed.cuePoints, 3u);

    // The decoder agrees that exactly those frames are key frames.
    const kyt_test::CommandResult frames = RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " + Quote(Path("keys.webm")));
    ASSERT_EQ(frames.exitCode, 0) << frames.output;
    std::vector<size_t> decodedKeys;
    std::istringstream lines(frames.output);
    std::string line;
    // Each line stands for one frame and starts with 1 for a key frame. Searching backwards from
    // position 0 tests the first character alone, so anything ffprobe appends to the line doesn't
    // matter.
    for (size_t index = 0; std::getline(lines, line); ++index)
        if (line.rfind('1', 0) == 0)
            decodedKeys.push_back(index);
    EXPECT_EQ(decodedKeys, keys);
}

TEST_F(WebMTest, FileWithoutEncodedTimeIsDeleted)
{
    // Nothing handed over.
    KytWebM* writer = Open("nothing.webm", 15);
    // Init already creates the file, which is why Free has to remove it when nothing was encoded.
    EXPECT_TRUE(KytFile_Exists(Path("nothing.webm").c_str()));
    KytWebM_Free(writer);
    EXPECT_FALSE(KytFile_Exists(Path("nothing.webm").c_str()));

    // A frame converted but never encoded.
    writer = Open("converted.webm", 15);
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    ASSERT_EQ(KytWebM_Encode(writer, frame.data(), kWidth, kHeight), 1);
    // Free without Finalize drops the waiting picture instead of encoding it.
    KytWebM_Free(writer);
    EXPECT_FALSE(KytFile_Exists(Path("converted.webm").c_str()));

    // Finalised, the same frame is encoded and the file stays.
    writer = Open("kept.webm", 15);
    ASSERT_EQ(KytWebM_Encode(writer, frame.data(), kWidth, kHeight), 1);
    KytWebM_Finalize(writer);
    KytWebM_Free(writer);
    EXPECT_TRUE(KytFile_Exists(Path("kept.webm").c_str()));
    EXPECT_EQ(kyt_test::ParseWebM(Path("kept.webm")).blocks.size(), 1u);
}

TEST_F(WebMTest, FrameBeforeItsSlotReplacesTheWaitingOne)
{
    KytWebM* writer = Open("slot.webm", 15);
    const std::vector<uint8_t> red = kyt_test::SolidFrame(kWidth, kHeight, 0, 0, 255);
    const std::vector<uint8_t> blue = kyt_test::SolidFrame(kWidth, kHeight, 255, 0, 0);
    // Both frames fall into the first slot of 66 ms: no encode between them.
    ASSERT_EQ(KytWebM_Encode(writer, red.data(), kWidth, kHeight), 1);
    ASSERT_EQ(KytWebM_Encode(writer, blue.data(), kWidth, kHeight), 1);
    EXPECT_EQ(KytWebM_FrameCount(writer), 0u);
    // Starts after the two Encode calls, so the counts below concern the messages of Finalize.
    kyt_test::LogCapture logs;
    KytWebM_Finalize(writer);
    EXPECT_EQ(KytWebM_FrameCount(writer), 1u);
    // Less than a second of recording: the actual rate is 0.
    EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "encoded 1 frames in "), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "ms 0/15 fps (actual/limit)"), 1);
    KytWebM_Free(writer);

    // The one frame in the file is the later, blue one.
    const kyt_test::CommandResult pixel = RunCommand("ffmpeg -nostdin -v error -i " + Quote(Path("slot.webm")) +
                                                     " -frames:v 1 -vf crop=2:2:40:30 -f rawvideo -pix_fmt bgra -");
    ASSERT_EQ(pixel.exitCode, 0) << pixel.output;
    // 2 x 2 pixels of 4 bytes, taken near the middle of the picture. The exact size also shows
    // that no error text was mixed into the pixels.
    ASSERT_EQ(pixel.output.size(), 16u);
    // Limits instead of exact values, because VP8 is lossy and the colours pass through YUV. A red
    // picture or a blend of the two would miss them.
    EXPECT_GT(static_cast<uint8_t>(pixel.output[0]), 200); // blue
    EXPECT_LT(static_cast<uint8_t>(pixel.output[2]), 60);  // red
}

// Frame buffers may have rows longer than width x 4: the padding must not reach the picture.
TEST_F(WebMTest, PaddedRowsAreReadWithTheirStride)
{
    // 16 extra pixels make a row 448 bytes long instead of 384.
    constexpr uint32_t kStride = (kWidth + 16) * 4;
    std::vector<uint8_t> frame(kStride * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kStride / 4; ++x) {
            // Steps by the full stride, so x also covers the 16 padding pixels at the end of each
            // row.
            uint8_t* p = &frame[y * kStride + x * 4];
            const bool padding = x >= kWidth;
            p[0] = padding ? 0 : 255; // blue picture, red padding
            p[1] = 0;
            p[2] = padding ? 255 : 0;
            p[3] = 255;
        }
    KytWebM* writer = Open("padded.webm", 15);
    // The last argument is the row length in bytes; the calls that leave it out pass packed rows.
    ASSERT_EQ(KytWebM_Encode(writer, frame.data(), kWidth, kHeight, kStride), 1);
    KytWebM_Finalize(writer);
    KytWebM_Free(writer);
    const kyt_test::CommandResult pixels = RunCommand("ffmpeg -nostdin -v error -i " + Quote(Path("padded.webm")) +
                                                      " -frames:v 1 -f rawvideo -pix_fmt bgra -");
    ASSERT_EQ(pixels.exitCode, 0) << pixels.output;
    ASSERT_EQ(pixels.output.size(), kWidth * kHeight * 4);
    // A reader that assumed 384 bytes per row would start its second row in the red padding of the
    // first, and red would spread through the picture. The limit of 100 leaves room for coding
    // loss in the blue.
    int reddish = 0;
    for (size_t i = 0; i < pixels.output.size(); i += 4)
        if (static_cast<uint8_t>(pixels.output[i + 2]) > 100)
            ++reddish;
    EXPECT_EQ(reddish, 0);
}

TEST_F(WebMTest, RefusedSetUpAndFrames)
{
    kyt_test::LogCapture logs;
    KytWebM* writer = KytWebM_New();
    ASSERT_NE(writer, nullptr);
    // The folder "missing" doesn't exist, so the file can't be created.
    const std::string missing = Path("missing/file.webm");
    EXPECT_FALSE(KytWebM_Init(writer, kWidth, kHeight, 15, 100, missing.c_str()));
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "failed to create recording file " + missing), 1);
    // Zero width, zero frame rate and an excessive width are refused in turn, and the check after
    // them shows that no file is left behind.
    EXPECT_FALSE(KytWebM_Init(writer, 0, kHeight, 15, 100, Path("a.webm").c_str()));
    EXPECT_FALSE(KytWebM_Init(writer, kWidth, kHeight, 0, 100, Path("a.webm").c_str()));
    EXPECT_FALSE(KytWebM_Init(writer, 20000, kHeight, 15, 100, Path("a.webm").c_str()));
    EXPECT_FALSE(KytFile_Exists(Path("a.webm").c_str()));

    // The same writer accepts a valid set-up after the failed ones.
    ASSERT_TRUE(KytWebM_Init(writer, kWidth, kHeight, 15, 100, Path("b.webm").c_str()));
    const std::vector<uint8_t> small = MovingFrame(kWidth / 2, kHeight, 0);
    EXPECT_EQ(KytWebM_Encode(writer, small.data(), kWidth / 2, kHeight), -1); // not the recording's size
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    // The stride is 192 bytes where a row of 96 pixels needs 384.
    EXPECT_EQ(KytWebM_Encode(writer, frame.data(), kWidth, kHeight, kWidth * 2), -1); // rows too short
    KytWebM_Free(writer);

    // The counters give 0 for a null writer and Free accepts one, so callers can clean up without
    // a check.
    EXPECT_EQ(KytWebM_Duration(nullptr), 0u);
    EXPECT_EQ(KytWebM_FrameCount(nullptr), 0u);
    KytWebM_Free(nullptr);
}

} // namespace
