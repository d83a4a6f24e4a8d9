/*
 * Holds the viewer's picture and decodes graphics updates into it. The surface is either allocated
 * here by SetSize or lent through SetBuffer, and each call replaces the one before. Decode checks
 * an update's rectangle against the surface, lets the codec write the pixels and then reports the
 * area to the caller and the listener. One mutex covers surface, codec, listener and counters, and
 * Lock and Unlock lend it to a reader that needs stable pixels. ScaledRect is separate arithmetic
 * that turns a changed area into the part of a scaled view to redraw.
 */
#include "session/viewer_frame.h"

#include "codec/codec.h"
#include "core/proto_display.h"
#include "utils/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr const char* TAG = "KytViewerFrame";
// Source pixels a bilinear rescale reaches beyond a changed pixel, and the destination pixels of rounding.
constexpr int64_t FILTER_REACH = 2;
constexpr int64_t ROUNDING = 1;

// Memory from std::aligned_alloc must go back through std::free; the default deleter would use
// delete.
struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
};

} // namespace

// The pixels pointer refers to the owned surface or to a lent buffer, and is null with zero sizes
// when there is neither. The codec is borrowed and is not freed with the frame.
struct KytViewerFrame {
    std::mutex lock;
    KytCodec* codec = nullptr;
    std::unique_ptr<uint8_t, AlignedFree> owned; // the owned surface (null while a lent buffer or none is used)
    uint8_t* pixels = nullptr;
    uint32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    KytViewerFrameListener listener = nullptr;
    void* listenerContext = nullptr;
    uint64_t decoded = 0;
    uint64_t refused = 0;
};

bool KytViewerFrame_SizeValid(uint32_t width, uint32_t height)
{
    // Zero sides are refused. The product is taken in 64 bits so that two large sides cannot wrap
    // to a small pixel count.
    return width >= 1 && height >= 1 && width <= KYT_VIEWER_FRAME_MAX_SIDE && height <= KYT_VIEWER_FRAME_MAX_SIDE &&
           static_cast<uint64_t>(width) * height <= KYT_VIEWER_FRAME_MAX_PIXELS;
}

KytViewerFrame* KytViewerFrame_New(KytCodec* codec)
{
    auto* frame = new (std::nothrow) KytViewerFrame();
    if (frame)
        frame->codec = codec;
    return frame;
}

void KytViewerFrame_Free(KytViewerFrame* frame)
{
    delete frame;
}

void KytViewerFrame_SetCodec(KytViewerFrame* frame, KytCodec* codec)
{
    if (!frame)
        return;
    std::lock_guard guard(frame->lock);
    frame->codec = codec;
    // A codec attached after the surface was set still learns its size; without a surface, the
    // later SetSize or SetBuffer tells it.
    if (codec && frame->pixels)
        KytCodec_SetSize(codec, frame->width, frame->height);
}

namespace {

// The lock is held.
void Clear(KytViewerFrame* frame)
{
    // Frees an owned surface only. For a lent buffer this pointer is already null, and the frame
    // just forgets the address.
    frame->owned.reset();
    frame->pixels = nullptr;
    frame->stride = frame->width = frame->height = 0;
}

} // namespace

int KytViewerFrame_SetSize(KytViewerFrame* frame, uint32_t width, uint32_t height)
{
    if (!frame)
        return -1;
    std::lock_guard guard(frame->lock);
    // The old surface goes first, so a refused size or failed allocation leaves no surface, and
    // Decode reports that until a later call succeeds.
    Clear(frame);
    if (!KytViewerFrame_SizeValid(width, height)) {
        KYT_LOG_W(TAG, "KytViewerFrame_SetSize: surface %ux%u refused", width, height);
        return -1;
    }
    const size_t size = static_cast<size_t>(width) * 4 * height; // a multiple of 16 bytes: rows of 4-byte pixels
    // std::aligned_alloc wants a size that is a multiple of the alignment. A 3x1 surface needs 12
    // bytes, and (12 + 15) / 16 * 16 gives 16.
    const size_t rounded = (size + 15) / 16 * 16;
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(16, rounded));
    if (!p) {
        KYT_LOG_W(TAG, "KytViewerFrame_SetSize: no surface of %zu bytes", size);
        return -1;
    }
    // Areas that no update has reached yet read as zero instead of old heap contents.
    std::memset(p, 0, rounded);
    frame->owned.reset(p);
    frame->pixels = p;
    frame->stride = width * 4;
    frame->width = width;
    frame->height = height;
    if (frame->codec) {
        KytCodec_Reset(frame->codec);
        KytCodec_SetSize(frame->codec, width, height);
    }
    return 1;
}

int KytViewerFrame_SetBuffer(KytViewerFrame* frame, uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height)
{
    if (!frame)
        return 0;
    std::lock_guard guard(frame->lock);
    Clear(frame);
    // Rows may be padded but not short: a width of 100 needs a stride of at least 400. Any
    // refusal, including null pixels, leaves the frame without a surface. The lender must keep an
    // accepted buffer alive until another call replaces it or the frame is freed.
    if (!pixels || !KytViewerFrame_SizeValid(width, height) || stride < static_cast<uint64_t>(width) * 4)
        return 0;
    frame->pixels = pixels;
    frame->stride = stride;
    frame->width = width;
    frame->height = height;
    if (frame->codec)
        KytCodec_SetSize(frame->codec, width, height);
    return 1;
}

void KytViewerFrame_SetListener(KytViewerFrame* frame, KytViewerFrameListener listener, void* context)
{
    if (!frame)
        return;
    // Decode calls the listener under this lock, so once this returns the previous listener is no
    // longer running and its context can be released.
    std::lock_guard guard(frame->lock);
    frame->listener = listener;
    frame->listenerContext = context;
}

int KytViewerFrame_Decode(KytViewerFrame* frame, const KytProtoUpdateMsg* update, KytViewerRect* changed)
{
    // Cleared first, so a caller that gets a refusal or a missing surface sees an empty rectangle.
    if (changed)
        *changed = KytViewerRect{};
    if (!frame)
        return KYT_VIEWER_FRAME_NO_SURFACE;
    std::lock_guard guard(frame->lock);
    if (!update) {
        ++frame->refused;
        return KYT_VIEWER_FRAME_REFUSED;
    }
    // A missing surface or codec is not counted as a refusal.
    if (!frame->pixels || !frame->codec)
        return KYT_VIEWER_FRAME_NO_SURFACE;
    // The peer's rectangle is checked against the surface before the codec sees it.
    const int64_t x = update->rect.x;
    const int64_t y = update->rect.y;
    const int64_t width = update->rect.width;
    const int64_t height = update->rect.height;
    // The sums are 64-bit, so large peer values cannot wrap past the test. On a surface 1920 wide,
    // x 1900 with width 20 ends at 1920 and passes; width 21 ends at 1921 and is refused.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > frame->width || y + height > frame->height) {
        ++frame->refused;
        KYT_LOG_W(TAG, "graphics update %lldx%lld at %lld,%lld lies outside the %ux%u surface",
                  static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(x),
                  static_cast<long long>(y), frame->width, frame->height);
        return KYT_VIEWER_FRAME_REFUSED;
    }
    const int decoded = KytCodec_Decode(frame->codec, frame->pixels, frame->stride, static_cast<int32_t>(x),
                                        static_cast<int32_t>(y), static_cast<int32_t>(width),
                                        static_cast<int32_t>(height), update->data, update->length, update->codecId);
    // A failed decode raises neither counter. It still goes on to report the rectangle, since the
    // codec was given the surface to write to.
    if (decoded < 0)
        KYT_LOG_W(TAG, "graphics update of codec %u does not decode", update->codecId);
    else
        ++frame->decoded;
    const KytViewerRect rect{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(width),
                             static_cast<int32_t>(height)};
    if (changed)
        *changed = rect;
    // Runs with the lock held, so the surface cannot be replaced during the call. The listener
    // must use the surface it is handed: calling back into a frame function that locks would
    // deadlock.
    if (frame->listener) {
        const KytViewerSurface surface{frame->pixels, frame->stride, frame->width, frame->height};
        frame->listener(frame->listenerContext, &surface, &rect);
    }
    return decoded < 0 ? KYT_VIEWER_FRAME_UNDECODABLE : KYT_VIEWER_FRAME_DECODED;
}

KytViewerSurface KytViewerFrame_Lock(KytViewerFrame* frame)
{
    if (!frame)
        return {};
    // The lock is held on return even when the surface is empty, so each call with a frame needs
    // an Unlock from the same thread. Until then Decode and the size changes wait.
    frame->lock.lock();
    return KytViewerSurface{frame->pixels, frame->stride, frame->width, frame->height};
}

void KytViewerFrame_Unlock(KytViewerFrame* frame)
{
    if (frame)
        frame->lock.unlock();
}

uint64_t KytViewerFrame_GetDecoded(KytViewerFrame* frame)
{
    if (!frame)
        return 0;
    std::lock_guard guard(frame->lock);
    return frame->decoded;
}

uint64_t KytViewerFrame_GetRefused(KytViewerFrame* frame)
{
    if (!frame)
        return 0;
    std::lock_guard guard(frame->lock);
    return frame->refused;
}

namespace {

// [first, last) of one axis mapped, grown and clipped; first >= last when nothing is left.
void ScaleAxis(int64_t first, int64_t last, int64_t source, int64_t dest, int32_t* outFirst, int32_t* outLast)
{
    // Clips to the source first; a range wholly outside comes back as 0, 0.
    first = std::max<int64_t>(first, 0);
    last = std::min<int64_t>(last, source);
    if (first >= last) {
        *outFirst = *outLast = 0;
        return;
    }
    // Widens the range before scaling and rounds outward. From 1000 to 500 pixels, [100, 110)
    // gives 98 * 500 / 1000 - 1 = 48 here and 112 * 500 / 1000 + 1 = 57 below, against an exact
    // [50, 55).
    int64_t a = (first - FILTER_REACH) * dest;
    // Integer division rounds toward zero, so negative values take their own branch. In the same
    // scaling, first 0 gives -1000 / 1000 = -1, then -2, which the clamp turns into 0.
    a = (a >= 0 ? a / source : -((-a + source - 1) / source)) - ROUNDING; // floor
    int64_t b = ((last + FILTER_REACH) * dest + source - 1) / source + ROUNDING; // ceiling
    *outFirst = static_cast<int32_t>(std::clamp<int64_t>(a, 0, dest));
    *outLast = static_cast<int32_t>(std::clamp<int64_t>(b, 0, dest));
}

} // namespace

KytViewerRect KytViewerFrame_ScaledRect(const KytViewerRect& changed, int32_t sourceWidth, int32_t sourceHeight,
                                        int32_t destWidth, int32_t destHeight)
{
    if (sourceWidth <= 0 || sourceHeight <= 0 || destWidth <= 0 || destHeight <= 0 || changed.width <= 0 ||
        changed.height <= 0)
        return {};
    int32_t x0, x1, y0, y1;
    // The end is summed in 64 bits, as x plus width may exceed 32.
    ScaleAxis(changed.x, static_cast<int64_t>(changed.x) + changed.width, sourceWidth, destWidth, &x0, &x1);
    ScaleAxis(changed.y, static_cast<int64_t>(changed.y) + changed.height, sourceHeight, destHeight, &y0, &y1);
    // Nothing left on one axis empties the whole rectangle.
    if (x0 >= x1 || y0 >= y1)
        return {};
    return KytViewerRect{x0, y0, x1 - x0, y1 - y0};
}
