/*
 * Drives the recorder through its C interface with generated frames and judges it by return
 * values, status, file number, log lines and the WebM files left in a temporary folder. A file is
 * opened by the first frame handed over while recording is enabled, not by enabling it, and it is
 * closed by a later frame, a timeout call, Uninit or Free. Finished files are read by the
 * fixture's parser and in some tests also decoded with ffmpeg or ffprobe. Some tests run in real
 * time, so their limits on waits and repeats are ranges.
 */
#include "codec/recorder.h"

#include "recording_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "utils/env.h"
#include "utils/file.h"
#include "utils/log.h"

namespace {

using kyt_test::ListFolder;
using kyt_test::MovingFrame;
using kyt_test::Quote;
using kyt_test::RunCommand;

constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 64;

void Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Hands over a packed frame, four bytes per pixel, with the whole area marked as changed. The
// frame must hold width * height * 4 bytes, so tests that pass another width also pass a frame
// made for it. A result of 1 means the frame was taken, which includes frames dropped while
// recording is off, and -1 means failure.
int Update(KytRecorder* recorder, const std::vector<uint8_t>& frame, uint32_t width = kWidth, uint32_t height = kHeight)
{
    return KytRecorder_Update(recorder, frame.data(), width * 4, width, height, 0, 0, static_cast<int32_t>(width),
                              static_cast<int32_t>(height));
}

// Gives each test a new recorder that writes into a folder of its own. TearDown frees the recorder
// before root_ is destroyed, so a recording still open is closed while its folder is there.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here skips the test body but not TearDown, which then frees a null
        // recorder, a call that NullRecorderIsHarmless covers.
        ASSERT_TRUE(root_.ok());
        recorder_ = KytRecorder_New();
        ASSERT_NE(recorder_, nullptr);
        KytRecorder_SetDirectory(recorder_, root_.path().c_str());
        KytRecorder_SetFilename(recorder_, "host");
    }
    void TearDown() override { KytRecorder_Free(recorder_); }

    std::string Path(const std::string& name) const { return root_.Path(name); }
    // The one recording in the folder; empty when there is not exactly one.
    std::string OnlyFile() const
    {
        // Callers assert that the result is not empty, so both a missing file and a surplus one
        // fail the test.
        const std::vector<std::string> names = ListFolder(root_.path());
        return names.size() == 1 ? Path(names.front()) : "";
    }

    kyt_test::TempDir root_{"kyt_recorder_test"};
    KytRecorder* recorder_ = nullptr;
};

TEST(RecorderBitRate, Formula)
{
    struct Case {
        uint32_t width, height, rate, quality, kbits;
    };
    // The rows fit width * height * rate * quality / 192000, rounded down and then held between 32
    // and 2048. For 1920 x 1080 at 15 fps and quality 5 that is 155520000 / 192000 = 810, while 30
    // fps and quality 10 would give 3240 and is cut to 2048.
    const Case cases[] = {
        {1920, 1080, 15, 5, 810},   {1920, 1080, 24, 0, 259}, // quality 0 counts as 1
        {320, 200, 1, 1, 32},                                 // raised to the minimum
        {1920, 1080, 30, 10, 2048},                           // lowered to the maximum
        {1920, 1080, 99, 1, 324},                             // rate clamped to 30
        {1280, 720, 0, 3, 32},                                // rate 0 counts as 1
        {1280, 720, 24, 20, 1152},                            // quality clamped to 10
        {1366, 768, 24, 3, 393},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytRecorder_CalculateBitRate(c.width, c.height, c.rate, c.quality), c.kbits)
            << c.width << "x" << c.height << " " << c.rate << " fps quality " << c.quality;
}

TEST_F(RecorderTest, FileNames)
{
    struct Case {
        const char* base;
        const char* pattern; // after the folder; \d stands for the time's digits
    };
    // Separators, wildcards and the percent sign each become one underscore. In "../up" the dots
    // stay and only the slash is replaced, which is enough to make it a plain file name.
    const Case cases[] = {
        {"host", R"(host-\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d-1\.webm)"},
        {"", R"(\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d-1\.webm)"}, // no leading "-"
        {"a/b\\c:d*e?f\"g<h>i|j%k", R"(a_b_c_d_e_f_g_h_i_j_k-\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d-1\.webm)"},
        {"../up", R"(\.\._up-\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d-1\.webm)"}, // stays in the folder
    };
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        // Each case gets a new folder, so that the single name found belongs to its own base name.
        kyt_test::TempDir folder("kyt_recorder_names");
        KytRecorder* recorder = KytRecorder_New();
        ASSERT_NE(recorder, nullptr);
        KytRecorder_SetDirectory(recorder, folder.path().c_str());
        KytRecorder_SetFilename(recorder, c.base);
        KytRecorder_SetEnabled(recorder, true);
        ASSERT_EQ(Update(recorder, frame), 1);
        // Freeing the recorder without disabling it first also ends the recording, so the folder
        // is listed after the file was closed.
        KytRecorder_Free(recorder);
        const std::vector<std::string> names = ListFolder(folder.path());
        ASSERT_EQ(names.size(), 1u);
        // regex_match must cover the entire name, so any extra text before or after the pattern
        // fails.
        EXPECT_TRUE(std::regex_match(names.front(), std::regex(c.pattern))) << names.front();
    }
}

TEST_F(RecorderTest, FileNumbersGrowWithEveryStop)
{
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 1);
    KytRecorder_SetEnabled(recorder_, true);
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    ASSERT_EQ(Update(recorder_, frame), 1);
    // Disabling closes the file at the next frame.
    KytRecorder_SetEnabled(recorder_, false);
    // The frame is accepted with 1 but not recorded. It only gives the recorder the occasion to
    // close file 1, after which the number is 2.
    ASSERT_EQ(Update(recorder_, frame), 1);
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 2);
    KytRecorder_SetEnabled(recorder_, true);
    ASSERT_EQ(Update(recorder_, frame), 1);
    // A new frame size closes the file and opens the next.
    const std::vector<uint8_t> larger = MovingFrame(kWidth * 2, kHeight, 0);
    // The buffer passed is twice as wide as before, and one WebM track keeps one size, so file 2
    // ends here and this frame opens file 3.
    ASSERT_EQ(Update(recorder_, larger, kWidth * 2, kHeight), 1);
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 3);
    // Uninit closes file 3, which raises the number to 4. The number names the next file, not the
    // last one written.
    KytRecorder_Uninit(recorder_);
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 4);

    const std::vector<std::string> names = ListFolder(root_.path());
    ASSERT_EQ(names.size(), 3u);
    for (int number = 1; number <= 3; ++number) {
        // Names contain the time of opening, so the files are found by their ending, such as
        // "-2.webm".
        const std::string suffix = std::string("-").append(std::to_string(number)).append(".webm");
        const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            // The length check comes first because the subtraction would wrap round for a name
            // shorter than the suffix.
            return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
        ASSERT_NE(found, names.end()) << suffix;
        const kyt_test::ParsedWebM parsed = kyt_test::ParseWebM(Path(*found));
        EXPECT_TRUE(parsed.ok);
        // Only the third file was opened by the wide frame, so it reports 192 pixels and the
        // others 96.
        EXPECT_EQ(parsed.pixelWidth, number == 3 ? kWidth * 2 : kWidth);
    }
}

TEST_F(RecorderTest, EnablingWithoutFramesLeavesNoFile)
{
    KytRecorder_SetEnabled(recorder_, true);
    EXPECT_TRUE(KytRecorder_IsEnabled(recorder_));
    KytRecorder_SetEnabled(recorder_, false);
    EXPECT_FALSE(KytRecorder_IsEnabled(recorder_));
    // Neither call has a file to close, so the number stays at 1: it grows with closed files, not
    // with switching on and off.
    KytRecorder_Timeout(recorder_);
    KytRecorder_Uninit(recorder_);
    EXPECT_TRUE(ListFolder(root_.path()).empty());
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 1);

    // Frames while disabled open nothing either.
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    EXPECT_EQ(Update(recorder_, frame), 1);
    EXPECT_TRUE(ListFolder(root_.path()).empty());
}

TEST_F(RecorderTest, TimeoutKeepsTheMinimumFrameRate)
{
    EXPECT_EQ(KytRecorder_GetTimeout(nullptr), -1);
    EXPECT_EQ(KytRecorder_GetTimeout(recorder_), -1); // not enabled
    KytRecorder_SetEnabled(recorder_, true);
    EXPECT_EQ(KytRecorder_GetTimeout(recorder_), -1); // no frame handed over yet
    // At 10 frames per second a slot lasts 100 ms. The minimum rate set next is lower, so an idle
    // screen is repeated every second slot.
    KytRecorder_SetFrameRate(recorder_, 10);
    KytRecorder_SetMinimumFrameRate(recorder_, 5); // a repeat every 200 ms

    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    ASSERT_EQ(Update(recorder_, frame), 1);
    const int32_t timeout = KytRecorder_GetTimeout(recorder_);
    // Some of the 200 ms has already passed since the frame was handed over, so only a range can
    // be checked.
    EXPECT_GE(timeout, 0);
    EXPECT_LE(timeout, 200);

    // An idle second and a half: the viewer's wait loop repeats the frame whenever its wait times out.
    const auto start = std::chrono::steady_clock::now();
    int repeats = 0;
    // Asks for the wait anew on each pass, as it shrinks with the time already spent. A wait of -1
    // would mean that the recording had ended, hence the assertion before sleeping.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        const int32_t wait = KytRecorder_GetTimeout(recorder_);
        ASSERT_GE(wait, 0);
        Sleep(wait);
        KytRecorder_Timeout(recorder_);
        ++repeats;
    }
    KytRecorder_SetMinimumFrameRate(recorder_, 99); // clamped to 30
    // 1000 ms / 30 is 33 ms after rounding down. With a rate of 99 the wait would be at most 10
    // ms, but this bound checks only the upper end.
    EXPECT_LE(KytRecorder_GetTimeout(recorder_), 33);
    KytRecorder_Uninit(recorder_);
    EXPECT_EQ(KytRecorder_GetTimeout(recorder_), -1); // no recording runs
    // Passes start about every 200 ms, at 0, 200 and so on up to 1400, which makes eight at most.
    // The lower limit of 3 leaves room for a slow machine that oversleeps.
    EXPECT_GE(repeats, 3);
    EXPECT_LE(repeats, 8);

    // Every repeat became a frame of the file, which spans the idle time.
    const std::string file = OnlyFile();
    ASSERT_FALSE(file.empty());
    const kyt_test::ParsedWebM parsed = kyt_test::ParseWebM(file);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.blocks.size(), static_cast<size_t>(repeats) + 1); // and the last encode at the end
    EXPECT_GE(parsed.duration, 1400.0);
    // ffmpeg decodes the whole file and discards the pictures. At this log level it prints only
    // errors, so empty output together with exit code 0 means that each frame could be decoded.
    const kyt_test::CommandResult decode = RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -f null -");
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.output, "");
}

TEST(RecorderFolder, DefaultsToTheTemporaryFolder)
{
    kyt_test::TempDir folder("kyt_recorder_tmpdir");
    ASSERT_TRUE(folder.ok());
    // The returned string belongs to the test, which frees it after putting the variable back.
    char* saved = KytEnv_GetString("TMPDIR");
    ASSERT_TRUE(KytEnv_Set("TMPDIR", folder.path().c_str()));
    KytEnv_Set("TEMP", nullptr);
    KytRecorder* recorder = KytRecorder_New();
    // The variable is restored before the first frame. The file still lands in the test's folder,
    // so the recorder must have taken the path when it was created.
    KytEnv_Set("TMPDIR", saved);
    std::free(saved);
    ASSERT_NE(recorder, nullptr); // no TEMP variable is needed
    KytRecorder_SetEnabled(recorder, true);
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    EXPECT_EQ(Update(recorder, frame), 1);
    KytRecorder_Free(recorder);
    EXPECT_EQ(ListFolder(folder.path()).size(), 1u);

    // Without a folder nothing is opened.
    recorder = KytRecorder_New();
    ASSERT_NE(recorder, nullptr);
    // An empty directory replaces the default taken from the environment, so the first frame has
    // nowhere to open a file.
    KytRecorder_SetDirectory(recorder, "");
    KytRecorder_SetEnabled(recorder, true);
    EXPECT_EQ(Update(recorder, frame), -1);
    EXPECT_EQ(KytRecorder_GetStatus(recorder), KYT_RECORDER_STATUS_OPEN_FAILED);
    KytRecorder_Free(recorder);
}

TEST_F(RecorderTest, MissingFolderFailsEachFrameUntilItExists)
{
    kyt_test::LogCapture logs;
    const std::string folder = Path("later");
    KytRecorder_SetDirectory(recorder_, folder.c_str());
    KytRecorder_SetEnabled(recorder_, true);
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    EXPECT_EQ(Update(recorder_, frame), -1);
    EXPECT_EQ(KytRecorder_GetStatus(recorder_), KYT_RECORDER_STATUS_OPEN_FAILED);
    // The expected text ends before the time in the file name, which the test cannot know.
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "failed to create recording file " + folder + "/host-"), 1);
    // A failed opening leaves recording enabled and uses up no file number, so the next frame can
    // retry. A failed write, tested below, switches recording off instead.
    EXPECT_TRUE(KytRecorder_IsEnabled(recorder_));
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 1);

    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(Update(recorder_, frame), 1); // the next frame tries again
    EXPECT_EQ(KytRecorder_GetStatus(recorder_), KYT_RECORDER_STATUS_OK);
    KytRecorder_Uninit(recorder_);
    EXPECT_EQ(ListFolder(folder).size(), 1u);
}

// Hands changing frames over, one per slot, until the recorder refuses one; the count of frames accepted.
int RecordUntilRefused(KytRecorder* recorder, int limit)
{
    for (int step = 0; step < limit; ++step) {
        // Noise compresses badly and the seed changes with each step, so each accepted frame adds
        // data to the file and a write failure comes up soon.
        const std::vector<uint8_t> frame = kyt_test::NoiseFrame(kWidth, kHeight, static_cast<uint32_t>(step));
        if (Update(recorder, frame) != 1)
            return step;
        // 40 ms is longer than a slot of 33 ms at 30 fps, so at that rate each frame gets a slot
        // of its own.
        Sleep(40);
    }
    return limit;
}

TEST_F(RecorderTest, FullDiskStopsTheRecordingAndKeepsItPlayable)
{
    // The highest rate and quality make the file grow quickly, so the limit set below is reached
    // well within 200 frames.
    KytRecorder_SetFrameRate(recorder_, 30);
    KytRecorder_SetVideoQuality(recorder_, 10);
    KytRecorder_SetEnabled(recorder_, true);
    ASSERT_EQ(RecordUntilRefused(recorder_, 4), 4);
    const std::string file = OnlyFile();
    ASSERT_FALSE(file.empty());
    struct stat status {};
    // Taken while the recording is still open: the size written so far is the base for the limit.
    ASSERT_EQ(stat(file.c_str(), &status), 0);

    // The file may grow by a few kilobytes more: then writes fail as on a full disk.
    const rlim_t limit = static_cast<rlim_t>(status.st_size) + 3000;
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, which would end the test process by default. When it is
    // ignored, the write fails with an error that the recorder can handle.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
    // again without privileges.
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    kyt_test::LogCapture logs;
    const int accepted = RecordUntilRefused(recorder_, 200);
    // Results are stored and checked only after the limit is lifted. It applies to the entire
    // process, and an assertion that returned early here would leave it in force for later tests.
    const KytRecorderStatus recorderStatus = KytRecorder_GetStatus(recorder_);
    const bool enabled = KytRecorder_IsEnabled(recorder_);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_LT(accepted, 200);
    EXPECT_EQ(recorderStatus, KYT_RECORDER_STATUS_WRITE_FAILED);
    EXPECT_FALSE(enabled); // no new file is started on the full disk
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "recording stopped: the file could not be written"), 1);
    // The file cut short counts as closed, so its number is used up.
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 2);
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    EXPECT_EQ(Update(recorder_, frame), 1); // disabled: frames are taken and dropped
    EXPECT_EQ(ListFolder(root_.path()).size(), 1u);

    // What was written before the disk filled up is a whole, playable file.
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // The limit held during closing as well, so whatever completes the file had to fit below it.
    EXPECT_LE(static_cast<rlim_t>(status.st_size), limit);
    const kyt_test::ParsedWebM parsed = kyt_test::ParseWebM(file);
    EXPECT_TRUE(parsed.ok);
    EXPECT_GE(parsed.blocks.size(), 3u);
    const kyt_test::CommandResult decode = RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -f null -");
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.output, "");
    // ffprobe decodes the stream to count frames and prints the bare number, which must match the
    // blocks found by the fixture's parser. A block cut off in the middle would make the two
    // differ.
    const kyt_test::CommandResult count = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                     "stream=nb_read_frames -of default=noprint_wrappers=1:nokey=1 " +
                                                     Quote(file));
    EXPECT_EQ(std::atoi(count.output.c_str()), static_cast<int>(parsed.blocks.size())) << count.output;
}

TEST_F(RecorderTest, RemovedFolderStopsTheRecording)
{
    const std::string folder = Path("recordings");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    KytRecorder_SetDirectory(recorder_, folder.c_str());
    KytRecorder_SetEnabled(recorder_, true);
    ASSERT_EQ(RecordUntilRefused(recorder_, 3), 3);
    std::error_code error;
    // Linux keeps accepting writes to a deleted file that is still open, so a failing write on a
    // descriptor held open cannot be what stops this recording.
    std::filesystem::remove_all(folder, error);
    ASSERT_FALSE(error);

    kyt_test::LogCapture logs;
    // The frame at which the loss is noticed is not fixed, only that it comes within 50 frames,
    // about two seconds.
    EXPECT_LT(RecordUntilRefused(recorder_, 50), 50);
    EXPECT_EQ(KytRecorder_GetStatus(recorder_), KYT_RECORDER_STATUS_WRITE_FAILED);
    EXPECT_FALSE(KytRecorder_IsEnabled(recorder_));
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "recording stopped: the file could not be written"), 1);

    // Started again, the next file cannot be created while the folder is gone.
    KytRecorder_SetEnabled(recorder_, true);
    const std::vector<uint8_t> frame = MovingFrame(kWidth, kHeight, 0);
    // The status now tells of a failed opening instead of a failed write, since no file was open
    // when this frame arrived.
    EXPECT_EQ(Update(recorder_, frame), -1);
    EXPECT_EQ(KytRecorder_GetStatus(recorder_), KYT_RECORDER_STATUS_OPEN_FAILED);
    // The recorder must not create the missing folder itself.
    EXPECT_FALSE(KytFile_Exists(folder.c_str()));
}

TEST(RecorderNull, NullRecorderIsHarmless)
{
    KytRecorder_SetEnabled(nullptr, true);
    EXPECT_FALSE(KytRecorder_IsEnabled(nullptr));
    KytRecorder_Timeout(nullptr);
    KytRecorder_SetDirectory(nullptr, "/tmp");
    // Update is the one call here with a result to check besides IsEnabled: a null recorder gives
    // -1, the same as a failed opening.
    EXPECT_EQ(KytRecorder_Update(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0), -1);
    KytRecorder_Free(nullptr);
}

} // namespace

namespace {

// Switching recording off closes the file at the wait loop's next wake-up, even when no frame follows.
TEST_F(RecorderTest, SwitchedOffClosesTheFileWithoutAnotherFrame)
{
    KytRecorder_SetEnabled(recorder_, true);
    KytRecorder_SetFrameRate(recorder_, 10);
    ASSERT_EQ(Update(recorder_, MovingFrame(kWidth, kHeight, 0)), 1);
    // 150 ms exceeds the slot of 100 ms at 10 fps, so the second frame falls into a new slot and
    // the file ends up with two frames.
    Sleep(150);
    ASSERT_EQ(Update(recorder_, MovingFrame(kWidth, kHeight, 1)), 1);
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 1);

    KytRecorder_SetEnabled(recorder_, false);
    EXPECT_EQ(KytRecorder_GetTimeout(recorder_), 0); // due at once
    // Here the timeout call does the closing that a frame does in FileNumbersGrowWithEveryStop.
    // Without it an idle screen would keep the file open after recording was switched off.
    KytRecorder_Timeout(recorder_);
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 2); // the file was closed
    EXPECT_EQ(KytRecorder_GetTimeout(recorder_), -1);   // nothing records any more
    KytRecorder_Timeout(recorder_);                     // nothing to close again
    EXPECT_EQ(KytRecorder_GetFileNumber(recorder_), 2);

    // The file is complete while the recorder lives on: a reader outside finds both frames.
    const std::string file = OnlyFile();
    ASSERT_FALSE(file.empty());
    const kyt_test::CommandResult probe =
        RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,nb_read_frames "
                   "-of csv=p=0 " +
                   Quote(file));
    EXPECT_EQ(probe.exitCode, 0);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // that accepts whatever ffprobe prints after the second comma.
    EXPECT_EQ(probe.output.rfind("vp8,2,", 0), 0u) << probe.output; // codec, frames read
}

} // namespace
