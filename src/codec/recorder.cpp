/*
 * Turns the decoded frames into a series of files, with one KytWebM writer open at a time.
 * KytRecorder_Update opens a file lazily through KytRecorder_Init, and closes it when the frame
 * size changes or recording is switched off; KytRecorder_Timeout feeds the same writer while no
 * frames come. Both end in CheckWritten, which stops recording after a write error. The recording
 * flag and the writer pointer change together: KytRecorder_Init sets them once the file is open
 * and StopRecording clears them. Only the enabled flag and the status are atomic, so calls that
 * touch the rest belong on one thread.
 */
#include "codec/recorder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "codec/webm.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/timer.h"

namespace {

constexpr size_t TEXT_SIZE = 512; // texts of at most 511 bytes
constexpr const char* TAG = "KytRecorder";

void CopyText(char (&target)[TEXT_SIZE], const char* source)
{
    // Stopping at 511 bytes leaves room for the terminator; a 600-byte source keeps its first 511
    // bytes.
    const size_t length = strnlen(source, TEXT_SIZE - 1);
    std::memcpy(target, source, length);
    target[length] = '\0';
}

} // namespace

struct KytRecorder {
    bool recording = false;
    std::atomic<bool> enabled{false}; // written by the user interface, read with the next frame
    KytWebM* writer = nullptr;
    // Raised when a file is closed, not when it is opened, so a failed open uses the same number
    // again.
    int32_t fileNumber = 1;
    uint32_t minimumFrameRate = KYT_RECORDER_DEFAULT_MINIMUM_FRAME_RATE;
    uint32_t frameRate = KYT_RECORDER_DEFAULT_FRAME_RATE;
    // While a file is open, this is the size that it was opened with; KytRecorder_Update compares
    // each frame against it.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t videoQuality = 0;
    // Milliseconds of the last hand-over to the writer; 0 means none since the last file was
    // closed, and KytRecorder_GetTimeout then sees nothing to repeat.
    uint64_t lastFrameTime = 0;
    char baseName[TEXT_SIZE] = {};
    char folder[TEXT_SIZE] = {};
    std::atomic<int> status{KYT_RECORDER_STATUS_OK};
};

namespace {

// Does nothing when no file is open, so callers need not check first. Finalize has to precede
// Free: it encodes the waiting image and flushes the encoder, which Free destroys before closing
// the file.
void StopRecording(KytRecorder* recorder)
{
    if (!recorder->recording)
        return;
    KytWebM_Finalize(recorder->writer);
    KytWebM_Free(recorder->writer);
    recorder->writer = nullptr;
    ++recorder->fileNumber;
    recorder->recording = false;
    recorder->lastFrameTime = 0;
}

// After every hand-over: a file that can no longer be written ends the recording, keeping what it holds, and
// switches recording off until the user starts it again.
bool CheckWritten(KytRecorder* recorder)
{
    // Read before StopRecording, which frees the writer that holds the error.
    const int error = KytWebM_GetWriteError(recorder->writer);
    if (error == 0)
        return true;
    KYT_LOG_E(TAG, "recording stopped: the file could not be written (%s)", std::strerror(error));
    StopRecording(recorder);
    // Without this the next frame would open another file on the same failing disk.
    recorder->enabled = false;
    recorder->status = KYT_RECORDER_STATUS_WRITE_FAILED;
    return false;
}

} // namespace

KytRecorder* KytRecorder_New()
{
    auto* recorder = new (std::nothrow) KytRecorder();
    if (!recorder)
        return nullptr;
    // The temporary folder stands in as the default folder.
    if (!KytPath_CombineKnown(recorder->folder, sizeof(recorder->folder), KytKnownPathTemp, nullptr)) {
        delete recorder;
        return nullptr;
    }
    return recorder;
}

void KytRecorder_Free(KytRecorder* recorder)
{
    if (!recorder)
        return;
    KytRecorder_Uninit(recorder);
    delete recorder;
}

void KytRecorder_Uninit(KytRecorder* recorder)
{
    if (recorder)
        StopRecording(recorder);
}

// Only flips the flag. The file is opened or closed by the next KytRecorder_Update or
// KytRecorder_Timeout, so the calling thread never touches the writer.
void KytRecorder_SetEnabled(KytRecorder* recorder, bool enabled)
{
    if (recorder)
        recorder->enabled = enabled;
}

bool KytRecorder_IsEnabled(KytRecorder* recorder)
{
    return recorder && recorder->enabled;
}

void KytRecorder_SetDirectory(KytRecorder* recorder, const char* folder)
{
    if (recorder && folder)
        CopyText(recorder->folder, folder);
}

void KytRecorder_SetFilename(KytRecorder* recorder, const char* name)
{
    if (recorder && name)
        CopyText(recorder->baseName, name);
}

// The rate is handed to the writer when a file opens, so a change takes effect with the next file.
void KytRecorder_SetFrameRate(KytRecorder* recorder, uint32_t rate)
{
    if (recorder)
        recorder->frameRate = std::clamp(rate, KYT_RECORDER_MIN_RATE, KYT_RECORDER_MAX_RATE);
}

// Takes effect at the next KytRecorder_GetTimeout; the lower bound of 1 keeps the division there
// from dividing by zero.
void KytRecorder_SetMinimumFrameRate(KytRecorder* recorder, uint32_t rate)
{
    if (recorder)
        recorder->minimumFrameRate = std::clamp(rate, KYT_RECORDER_MIN_RATE, KYT_RECORDER_MAX_RATE);
}

void KytRecorder_SetVideoQuality(KytRecorder* recorder, uint32_t quality)
{
    if (recorder)
        recorder->videoQuality = std::clamp(quality, KYT_RECORDER_MIN_QUALITY, KYT_RECORDER_MAX_QUALITY);
}

// KytRecorder_Update overwrites this size before it opens a file. Changing it while one is open
// makes the next frame of the old size start a new file.
void KytRecorder_SetFrameSize(KytRecorder* recorder, uint32_t width, uint32_t height)
{
    if (!recorder)
        return;
    recorder->width = width;
    recorder->height = height;
}

uint32_t KytRecorder_CalculateBitRate(uint32_t width, uint32_t height, uint32_t frameRate, uint32_t quality)
{
    const double q = std::clamp(quality, KYT_RECORDER_MIN_QUALITY, KYT_RECORDER_MAX_QUALITY);
    const double r = std::clamp(frameRate, KYT_RECORDER_MIN_RATE, KYT_RECORDER_MAX_RATE);
    // The first factor is a double, so the product cannot overflow 32 bits. Quality 5 at 1280 x
    // 720 and 24 fps gives 576 kbit/s; quality 10 at 1920 x 1080 and 30 fps gives 3240, which is
    // cut to 2048.
    double rate = q * width * height * r / 10 * (1.0 / 1024) / 18.75;
    rate = std::clamp(rate, static_cast<double>(KYT_RECORDER_MIN_BIT_RATE),
                      static_cast<double>(KYT_RECORDER_MAX_BIT_RATE));
    return static_cast<uint32_t>(rate);
}

bool KytRecorder_Init(KytRecorder* recorder)
{
    if (!recorder)
        return false;
    if (recorder->recording)
        return true;

    char timeText[64] = {};
    const time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local) || std::strftime(timeText, sizeof(timeText), KYT_RECORDER_TIME_FORMAT, &local) == 0)
        return false;
    if (recorder->folder[0] == '\0')
        return false;

    char name[TEXT_SIZE];
    // An empty base name drops its dash too, so the name then starts with the time.
    const int length = std::snprintf(name, sizeof(name), KYT_RECORDER_FILE_NAME_FORMAT, recorder->baseName,
                                     recorder->baseName[0] ? "-" : "", timeText, recorder->fileNumber);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(name))
        return false; // a cut name would lose its extension
    char* sanitized = KytFile_SanitizeName(name, 0);
    if (!sanitized)
        return false;
    char path[TEXT_SIZE];
    const bool joined = KytPath_Combine(path, sizeof(path), recorder->folder, sanitized);
    std::free(sanitized);
    if (!joined)
        return false;

    KytWebM* writer = KytWebM_New();
    if (!writer)
        return false;
    const uint32_t bitRate =
        KytRecorder_CalculateBitRate(recorder->width, recorder->height, recorder->frameRate, recorder->videoQuality);
    if (!KytWebM_Init(writer, recorder->width, recorder->height, recorder->frameRate, bitRate, path)) {
        KytWebM_Free(writer);
        // The earlier failure returns leave the status alone; KytRecorder_Update sets it for them
        // when it made the call.
        recorder->status = KYT_RECORDER_STATUS_OPEN_FAILED;
        return false;
    }
    KYT_LOG_I(TAG, "recording to %s (%ux%u, %u fps, %u kbit/s)", path, recorder->width, recorder->height,
              recorder->frameRate, bitRate);
    // The recorder takes the writer over only once it is ready, so a failed attempt leaves nothing
    // for StopRecording to close.
    recorder->writer = writer;
    recorder->recording = true;
    recorder->status = KYT_RECORDER_STATUS_OK;
    return true;
}

int KytRecorder_Update(KytRecorder* recorder, const uint8_t* frame, uint32_t stride, uint32_t width, uint32_t height,
                       int32_t /*x*/, int32_t /*y*/, int32_t /*rectWidth*/, int32_t /*rectHeight*/)
{
    if (!recorder)
        return -1;
    // Tested before the frame is checked, so switching off closes the file even when the call
    // brings no usable frame.
    if (!recorder->enabled) {
        StopRecording(recorder);
        return 1;
    }
    // The size limit keeps the 16-bit casts in the KytWebM_Encode call from cutting the value.
    if (!frame || width > UINT16_MAX || height > UINT16_MAX)
        return -1;
    if (recorder->recording && (recorder->width != width || recorder->height != height))
        StopRecording(recorder); // a new size starts the next file
    if (!recorder->recording) {
        // KytRecorder_Init takes the file's size from the recorder, so it must be stored first.
        recorder->width = width;
        recorder->height = height;
        if (!KytRecorder_Init(recorder)) {
            recorder->status = KYT_RECORDER_STATUS_OPEN_FAILED;
            return -1;
        }
    }
    if (recorder->writer) {
        KytWebM_Encode(recorder->writer, frame, static_cast<uint16_t>(width), static_cast<uint16_t>(height), stride);
        recorder->lastFrameTime = KytTime_Get();
        if (!CheckWritten(recorder))
            return -1;
    }
    return 1;
}

int32_t KytRecorder_GetTimeout(KytRecorder* recorder)
{
    if (!recorder)
        return -1;
    // Switched off while a file is open: the file is closed at the next wake-up, not left open until a frame
    // happens to change.
    if (!recorder->enabled && recorder->recording)
        return 0;
    if (!recorder->enabled || recorder->lastFrameTime == 0)
        return -1;
    // At a minimum rate of 5 the frame is due 200 ms after the last hand-over: after 150 ms the
    // result is 50. Comparing before subtracting keeps an overdue frame from wrapping the unsigned
    // difference.
    const uint64_t due = recorder->lastFrameTime + 1000 / recorder->minimumFrameRate;
    const uint64_t now = KytTime_Get();
    return due > now ? static_cast<int32_t>(due - now) : 0;
}

void KytRecorder_Timeout(KytRecorder* recorder)
{
    if (!recorder)
        return;
    if (!recorder->enabled) {
        StopRecording(recorder);
        return;
    }
    if (!recorder->writer)
        return;
    // A null frame makes the writer encode its waiting image again.
    KytWebM_Encode(recorder->writer, nullptr, 0, 0);
    // Must stay ahead of CheckWritten, which resets the time to 0 when it stops the recording. A
    // time left without a writer would make KytRecorder_GetTimeout return 0 over and over once
    // recording is enabled again.
    recorder->lastFrameTime = KytTime_Get();
    CheckWritten(recorder);
}

int32_t KytRecorder_GetFileNumber(KytRecorder* recorder)
{
    return recorder ? recorder->fileNumber : 0;
}

KytRecorderStatus KytRecorder_GetStatus(KytRecorder* recorder)
{
    return recorder ? static_cast<KytRecorderStatus>(recorder->status.load()) : KYT_RECORDER_STATUS_OK;
}
