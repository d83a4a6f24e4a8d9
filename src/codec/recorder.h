// The viewer's session recorder: decides when a recording file is open, which decoded frames go into it and what
// it is called. The codec hands it every decoded frame (KytRecorder_Update); the viewer's receive loop waits at most
// KytRecorder_GetTimeout and then calls KytRecorder_Timeout, which repeats the last frame so that the video keeps
// its minimum frame rate while the screen is idle. Files are named "<base name>-<local time>-<number>.webm" in the
// recorder's folder (by default $TMPDIR, else /tmp; the session sets the RecordingPath setting's folder).
//
// The recorder has no lock: frames, repeats and time-outs come from the viewer's receive thread; only the enabled
// flag is written from another thread and read at the next frame.
#pragma once

#include <cstdint>

struct KytRecorder;

constexpr uint32_t KYT_RECORDER_MIN_RATE = 1;
constexpr uint32_t KYT_RECORDER_MAX_RATE = 30;
constexpr uint32_t KYT_RECORDER_DEFAULT_FRAME_RATE = 24;
constexpr uint32_t KYT_RECORDER_DEFAULT_MINIMUM_FRAME_RATE = 5;
constexpr uint32_t KYT_RECORDER_MIN_QUALITY = 1;
constexpr uint32_t KYT_RECORDER_MAX_QUALITY = 10;
constexpr uint32_t KYT_RECORDER_MIN_BIT_RATE = 32;   // kbit/s
constexpr uint32_t KYT_RECORDER_MAX_BIT_RATE = 2048; // kbit/s
constexpr const char* KYT_RECORDER_FILE_NAME_FORMAT = "%s%s%s-%d.webm";
constexpr const char* KYT_RECORDER_TIME_FORMAT = "%FT%T";

// What became of the last attempt to record, for the session to show.
enum KytRecorderStatus : int {
    KYT_RECORDER_STATUS_OK = 0,           // no failure since the last file opened
    KYT_RECORDER_STATUS_OPEN_FAILED = 1,  // the next file could not be created; the next frame tries again
    KYT_RECORDER_STATUS_WRITE_FAILED = 2, // writing failed (disk full, file or folder removed): recording stopped
                                          // and the recorder disabled; the file keeps what was written
};

// A recorder with the defaults: file number 1, frame rate 24, minimum frame rate 5, empty base name, the temporary
// folder; null when memory runs out.
KytRecorder* KytRecorder_New();
// Stops an open recording and frees the recorder; null is ignored.
void KytRecorder_Free(KytRecorder* recorder);
// Stops an open recording.
void KytRecorder_Uninit(KytRecorder* recorder);
void KytRecorder_SetEnabled(KytRecorder* recorder, bool enabled);
bool KytRecorder_IsEnabled(KytRecorder* recorder); // false for null
// Copies at most 511 bytes; ignored when either argument is null.
void KytRecorder_SetDirectory(KytRecorder* recorder, const char* folder);
// Copies at most 511 bytes.
void KytRecorder_SetFilename(KytRecorder* recorder, const char* name);
void KytRecorder_SetFrameRate(KytRecorder* recorder, uint32_t rate);        // clamped to 1..30
void KytRecorder_SetMinimumFrameRate(KytRecorder* recorder, uint32_t rate); // clamped to 1..30
void KytRecorder_SetVideoQuality(KytRecorder* recorder, uint32_t quality);  // clamped to 1..10
void KytRecorder_SetFrameSize(KytRecorder* recorder, uint32_t width, uint32_t height);
// q x width x height x rate / 10 / 1024 / 18.75 kbit/s with quality and rate clamped (quality 0 counts as 1),
// bounded to 32..2048.
uint32_t KytRecorder_CalculateBitRate(uint32_t width, uint32_t height, uint32_t frameRate, uint32_t quality);
// Opens the next file; true on success or when one is open.
bool KytRecorder_Init(KytRecorder* recorder);
// Takes a decoded frame (RGB32, rows of stride bytes) of the full width x height; the rectangle that changed is
// not used. 1, or -1 when a file could not be opened or written.
int KytRecorder_Update(KytRecorder* recorder, const uint8_t* frame, uint32_t stride, uint32_t width, uint32_t height,
                       int32_t x, int32_t y, int32_t rectWidth, int32_t rectHeight);
// Milliseconds until the last frame is due again (at least 0), or -1 (wait forever) when nothing records; 0 when
// recording was switched off while a file is open, so that the wait loop closes it at once.
int32_t KytRecorder_GetTimeout(KytRecorder* recorder);
// Repeats the last frame; when recording was switched off, closes the open file instead.
void KytRecorder_Timeout(KytRecorder* recorder);
// The number that the next file gets.
int32_t KytRecorder_GetFileNumber(KytRecorder* recorder);
// The outcome of the last file opened or written.
KytRecorderStatus KytRecorder_GetStatus(KytRecorder* recorder);
