// The writer of one recording file: libvpx's VP8 encoder in real-time mode and a WebM muxer over one file. Frames
// are paced to the recording's frame rate: a frame that arrives before its slot replaces the one waiting in the
// image, and each encoded frame lasts until the next encode, so the file has a variable frame rate whose maximum is
// the recording's rate. A key frame is forced every frame rate x 15 encoder calls.
#pragma once

#include <cstdint>

struct KytWebM;

constexpr const char* KYT_WEBM_LOG_TAG = "KytWebm";
constexpr uint64_t KYT_WEBM_TIMECODE_SCALE = 1000000;         // nanoseconds per time-code unit: 1 ms
constexpr int64_t KYT_WEBM_DATE_EPOCH = 978307200;            // 2001-01-01 00:00 UTC in Unix seconds
constexpr const char* KYT_WEBM_WRITING_APP_PREFIX = "vpxenc"; // followed by a blank and libvpx's version
constexpr const char* KYT_WEBM_CODEC_ID = "V_VP8";
constexpr uint32_t KYT_WEBM_KEY_FRAME_SECONDS = 15;

// A zeroed writer; null when memory runs out.
KytWebM* KytWebM_New();
// Prepares the I420 image and the encoder (bit rate in kbit/s, time base 1 ms, error resilient) and opens the file
// at path with its segment and video track. False on any failure, with everything built released; a file that
// cannot be created logs "failed to create recording file %s".
bool KytWebM_Init(KytWebM* writer, uint32_t width, uint32_t height, uint32_t frameRate, uint32_t bitRate,
                  const char* path);
// With a frame (RGB32, rows of stride bytes; 0 means width x 4): encodes the waiting image when its slot has come,
// then converts the frame into the image; 1. Without a frame: encodes the waiting image once more; 0. -1 when the
// frame's size is not the recording's or its stride is too small.
int KytWebM_Encode(KytWebM* writer, const uint8_t* frame, uint16_t width, uint16_t height, uint32_t stride = 0);
// Encodes the waiting image a last time and flushes the encoder; logs
// "encoded %d frames in %dms %d/%d fps (actual/limit)".
void KytWebM_Finalize(KytWebM* writer);
// KytWebM_Uninit, then frees the writer; null is ignored.
void KytWebM_Free(KytWebM* writer);
// Releases the encoder and the image, finalises the file (cues and sizes) when any time was encoded and closes it;
// a file in which nothing was encoded is deleted.
void KytWebM_Uninit(KytWebM* writer);
// Milliseconds from the first frame to the last encode; 0 for null.
uint64_t KytWebM_Duration(KytWebM* writer);
// Encoder calls so far; 0 for null.
uint64_t KytWebM_FrameCount(KytWebM* writer);
// 0 while the file is written, else the errno of the write that failed (disk full, file removed); from then on
// nothing more is written and what was written stays playable once the writer is released.
int KytWebM_GetWriteError(KytWebM* writer);
