// The codec of one session end: turns a rectangle of a desktop frame into the coded bytes of one graphics update
// (Kyt_Encode*) and back (KytCodec_Decode). The session's capability exchange sets the codec id, quality mode and
// codec definition; the coder state is built at the first use after them and rebuilt after a reset or a codec
// switch. A codec has no lock: one thread at a time uses it.
#pragma once

#include <cstdint>

#include "core/capabilities.h"
#include "core/proto_display.h"

struct KytCodec;
struct KytRecorder;

// Quality modes; the codec accepts 1 to 4.
constexpr uint32_t KYT_CODEC_QUALITY_LOW = 1;
constexpr uint32_t KYT_CODEC_QUALITY_MEDIUM = 2; // the default
constexpr uint32_t KYT_CODEC_QUALITY_HIGH = 3;
constexpr uint32_t KYT_CODEC_QUALITY_FULL = 4;

// Colour formats of capture and encoding (KytColorFormat).
using KytColorFormat = int;
constexpr KytColorFormat KYT_COLOR_FORMAT_RGB32 = 0;     // BGRX pixels with a caller-given stride
constexpr KytColorFormat KYT_COLOR_FORMAT_YCBCR420 = 1;  // three 8-bit planes, chroma of half width and height
constexpr KytColorFormat KYT_COLOR_FORMAT_YCOCGR420 = 3; // the same layout holding YCoCg-R

// A codec with codec id 2 and quality mode 2; encoder is 1 for the encoding end. Null when memory runs out.
KytCodec* KytCodec_New(uint8_t encoder);
// Releases the coder state and the codec (not the recorder); null is ignored.
void KytCodec_Free(KytCodec* codec);
// Releases the coder state; the next use rebuilds it with the current size, quality mode and YCoCg flag.
void KytCodec_Reset(KytCodec* codec);
// The full frame size, in pixels; takes effect at the next initialisation.
void KytCodec_SetSize(KytCodec* codec, uint32_t width, uint32_t height);
// Accepts codec id 2 or 3 (true); any other id is refused and nothing changes.
bool KytCodec_SetCodecId(KytCodec* codec, uint16_t codecId);
// Stores a quality mode of 1 to 4; other values are ignored.
void KytCodec_SetQualityMode(KytCodec* codec, uint32_t qualityMode);
// JPEG definition: the YCoCg flag becomes bit 0 of its flags (true); GFWX: true, nothing stored; others: false.
bool KytCodec_SetCodecDef(KytCodec* codec, const KytCodecDef* def);
// The recorder that decoded frames are fed to (not owned); null detaches it.
void KytCodec_SetRecorder(KytCodec* codec, KytRecorder* recorder);
// True for codec ids 2 and 3; the codec is not used.
bool KytCodec_IsSupported(KytCodec* codec, uint16_t codecId);
// KYT_COLOR_FORMAT_YCOCGR420 for JPEG with the YCoCg flag (capture then makes planes for KytCodec_EncodeYCoCgR420),
// else KYT_COLOR_FORMAT_RGB32 (for KytCodec_Encode).
KytColorFormat KytCodec_GetCaptureColorFormat(KytCodec* codec);
// KYT_COLOR_FORMAT_YCOCGR420 with the YCoCg flag, else KYT_COLOR_FORMAT_YCBCR420.
KytColorFormat KytCodec_GetEncodeColorFormat(KytCodec* codec);
// Applies a codec id (a different one releases the state first) and builds the coder state if needed; false when
// memory runs out. Only a coder that exists counts as initialised: an unsupported id builds nothing.
bool KytCodec_Init(KytCodec* codec, uint16_t codecId);
// Codes the rectangle (x, y, width, height) of an RGB32 frame (the pointer addresses the whole frame). The coded
// size, 0 for a codec id without a coder here (nothing coded), or -1 (also for a rectangle outside the frame, or an
// output capacity below the worst case of the rectangle).
int KytCodec_Encode(KytCodec* codec, uint8_t* output, uint32_t capacity, int32_t x, int32_t y, int32_t width,
                    int32_t height, const uint8_t* source, uint32_t sourceStride, uint16_t codecId);
// Codes the rectangle as KytCodec_Encode does, with the finest parameters the coder has whatever the quality
// mode: GFWX lossless, JPEG at quality 100 with the accurate transform. A peer decodes it as any other update (the
// coded data carries its parameters). Used to refine an idle screen after lossy updates.
int KytCodec_EncodeFinest(KytCodec* codec, uint8_t* output, uint32_t capacity, int32_t x, int32_t y, int32_t width,
                          int32_t height, const uint8_t* source, uint32_t sourceStride, uint16_t codecId);
// True when KytCodec_Encode with this codec id gives back its source exactly (GFWX in quality mode 4).
bool KytCodec_IsLossless(const KytCodec* codec, uint16_t codecId);
// Codes the rectangle of YCoCg-R 4:2:0 planes that capture produced (whole-frame planes and their strides); only
// codec id 2 codes, any other id gives 0.
int KytCodec_EncodeYCoCgR420(KytCodec* codec, uint8_t* output, uint32_t capacity, int32_t x, int32_t y, int32_t width,
                             int32_t height, const uint8_t* const planes[3], const uint32_t strides[3],
                             uint16_t codecId);
// Decodes a peer's coded update into the rectangle of an RGB32 frame (the pointer addresses the whole frame) and
// writes nothing outside it. Positive on success: 1 for JPEG, the decoded sample count (width x height x 3) for
// GFWX; 0 for a codec id without a coder here; -1 on failure: also for a rectangle that is empty, negative or outside
// the frame size, and for an image whose size or layout differs from the rectangle, refused before anything is
// written. Callers test the sign, never for 1.
int KytCodec_Decode(KytCodec* codec, uint8_t* destination, uint32_t destinationStride, int32_t x, int32_t y,
                    int32_t width, int32_t height, const uint8_t* data, uint32_t size, uint16_t codecId);
