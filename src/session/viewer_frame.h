// The viewer frame: the decoded picture of the remote desktop on the viewing end. It owns the surface (4 bytes a
// pixel, BGRX, 16-byte aligned rows of width x 4 bytes) or decodes into a buffer its owner lends it, decodes each
// graphics update into it with the session's codec and reports the rectangle that changed to its one listener.
// The session core decodes every update into its frame before "GraphicsUpdate" runs; the session window draws the
// frame and rescales only what changed.
//
// Bounds: a surface is 1..16384 pixels a side and at most 2^28 pixels; an update's rectangle must be non-empty and
// lie inside the surface, or it is refused before the codec sees it (the peer chooses both).
//
// Threads: every function may be called from any thread; one lock guards the surface. The listener runs on the
// decoding thread with that lock held and gets a read-only view of the surface valid for the call only: it must not
// call back into the frame. Whoever takes another lock inside the listener takes it after the frame's lock
// everywhere (KytViewerFrame_Lock first).
#pragma once

#include <cstdint>

struct KytViewerFrame;
struct KytCodec;
struct KytProtoUpdateMsg;

// A rectangle of surface pixels: [x, x + width) x [y, y + height).
struct KytViewerRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// A read-only view of the surface (null pixels while there is none).
struct KytViewerSurface {
    const uint8_t* pixels = nullptr;
    uint32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Called after an update was decoded: the surface and the rectangle that changed.
using KytViewerFrameListener = void (*)(void* context, const KytViewerSurface* surface, const KytViewerRect* changed);

// Limits of a surface.
constexpr uint32_t KYT_VIEWER_FRAME_MAX_SIDE = 16384;
constexpr uint64_t KYT_VIEWER_FRAME_MAX_PIXELS = 1ull << 28;

// Results of KytViewerFrame_Decode.
constexpr int KYT_VIEWER_FRAME_DECODED = 1;     // decoded; the listener saw the rectangle
constexpr int KYT_VIEWER_FRAME_NO_SURFACE = 0;  // nothing to decode into (no surface or no codec)
constexpr int KYT_VIEWER_FRAME_REFUSED = -1;    // the rectangle is empty or leaves the surface, or no update
constexpr int KYT_VIEWER_FRAME_UNDECODABLE = -2; // the codec failed (the rectangle may be partly written and is
                                                 // reported as changed)

// A frame without a surface; the codec is borrowed (may be null until KytViewerFrame_SetCodec). Null on failure.
KytViewerFrame* KytViewerFrame_New(KytCodec* codec);
void KytViewerFrame_Free(KytViewerFrame* frame);
// The codec the updates decode with (borrowed; the owner keeps it alive while the frame may decode).
void KytViewerFrame_SetCodec(KytViewerFrame* frame, KytCodec* codec);

// An owned surface of width x height, cleared to black; the codec is reset and sized to it. 1, or -1 for a size out
// of bounds or no memory (the frame then has no surface).
int KytViewerFrame_SetSize(KytViewerFrame* frame, uint32_t width, uint32_t height);
// Decodes into the owner's buffer instead (rows of stride bytes, stride >= width x 4; kept alive by the owner while
// the frame may decode into it); the codec is sized to it. Null or a size out of bounds removes the surface. 1 when
// the buffer is used, 0 when the frame has no surface now.
int KytViewerFrame_SetBuffer(KytViewerFrame* frame, uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height);

// Sets the listener (null removes it).
void KytViewerFrame_SetListener(KytViewerFrame* frame, KytViewerFrameListener listener, void* context);

// Decodes one graphics update (bounds-checked). One of KYT_VIEWER_FRAME_*; *changed (when not null) is the changed
// rectangle when the codec ran and empty otherwise.
int KytViewerFrame_Decode(KytViewerFrame* frame, const KytProtoUpdateMsg* update, KytViewerRect* changed);

// Holds the frame's lock and answers the surface; KytViewerFrame_Unlock releases it.
KytViewerSurface KytViewerFrame_Lock(KytViewerFrame* frame);
void KytViewerFrame_Unlock(KytViewerFrame* frame);

// Counts since creation: updates decoded, updates refused before decoding.
uint64_t KytViewerFrame_GetDecoded(KytViewerFrame* frame);
uint64_t KytViewerFrame_GetRefused(KytViewerFrame* frame);

// A size that KytViewerFrame_SetSize accepts.
bool KytViewerFrame_SizeValid(uint32_t width, uint32_t height);
// The destination rectangle that rescaling a whole sourceWidth x sourceHeight image to destWidth x destHeight
// (bilinear) changes when the source rectangle changed: the mapped rectangle grown by the filter's reach and
// clipped to the destination. Empty for an empty or outside rectangle or a size of 0.
KytViewerRect KytViewerFrame_ScaledRect(const KytViewerRect& changed, int32_t sourceWidth, int32_t sourceHeight,
                                        int32_t destWidth, int32_t destHeight);
