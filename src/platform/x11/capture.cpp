/*
 * Answers a graphics-update request with the encoded change of the screen and reports new cursor
 * shapes through a callback. Under the system's lock, a request points a capture target at the
 * surface's buffers, lets the active back ends fill it in list order and encodes the bounding box
 * of what changed. The encoded bytes go to a shared buffer with room in front, where the headers
 * are written before the whole is copied into the reply. What a lossy codec sent is remembered as
 * one box and sent again, finer, once the screen is idle. The cursor is looked at in the same
 * pass, after the back ends.
 */
#include "platform/x11/capture.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/cursor.h"
#include "core/mouse.h"
#include "core/proto_display.h"
#include "platform/x11/system_x11_internal.h"
#include "utils/log.h"
#include "utils/stream.h"

#define TAG "KytSystem"

namespace {

// The steady clock does not follow changes of the system time, so the idle wait and the capture
// times measured with it stay right.
uint64_t TickMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Rounds one axis of [start, end) outward to an even length inside [0, limit). With a fixed start, an odd limit
// keeps its last position out: planes of limit / 2 chroma samples have none for it.
void RoundOutward(int32_t* start, int32_t* end, int32_t limit, bool fixedStart)
{
    // With a limit of 7, [3,6) grows to [3,7) and [2,7) to [1,7), or to [2,6) when the start is
    // fixed. The full axis [0,7) has no room to grow: it stays odd, or becomes [0,6) with a fixed
    // start.
    if (((*end - *start) & 1) == 0)
        return;
    if (*end < limit)
        (*end)++;
    else if (fixedStart)
        (*end)--;
    else if (*start > 0)
        (*start)--;
}

// Writes the reply head, and for n > 0 the long header and the update body head, in front of the encoded data.
uint8_t* FrameReply(KytSystemEx* self, int32_t status, const KytSizeRect& rect, uint32_t n)
{
    // The heads go directly in front of the encoded bytes, so one copy from the returned pointer
    // takes both. The buffer must therefore have at least KYT_UPDATE_REPLY_FRAMED bytes of its own
    // allocation before encodeBuffer.
    uint8_t* start = self->encodeBuffer - KYT_UPDATE_REPLY_FRAMED;
    KytStream s{};
    KytStream_Init(&s, start, KYT_UPDATE_REPLY_FRAMED, false);
    KytStream_Write_UINT32(&s, 1);
    KytStream_Write_INT32(&s, status);
    KytStream_Write_UINT32(&s, KYT_UPDATE_GRAPHICS_FIXED + n);
    KytStream_Write_UINT8(&s, 0x00); // class 0, long form
    KytStream_Write_UINT8(&s, KYT_UPDATE_MSG);
    KytProtoUpdateMsg update{};
    update.subtype = KYT_UPDATE_GRAPHICS;
    update.codecId = self->codecId;
    // Each call uses up a frame number, so call this once per frame that is really put into a
    // reply.
    update.frameNumber = self->frameCounter++;
    update.updateKind = KYT_UPDATE_KIND;
    update.rect = rect;
    update.length = n;
    KytProto_WriteUpdateMsg(&s, &update);
    return start;
}

// Works at any stage of building a cursor, because free accepts null. The pointers are cleared so
// that a second call does no harm.
void FreeCursor(KytMouseCursorDef* cursor)
{
    free(cursor->mask);
    free(cursor->color);
    free(cursor->image);
    cursor->mask = cursor->color = cursor->image = nullptr;
}

} // namespace

// Clips the box to the surface and makes its sides even where there is room. A box from 3 to 8 on
// a wide surface becomes 3 to 9, or 2 to 8 with evenOrigin. A null box, or one that is empty or
// outside the surface, gives an all-zero rectangle, which callers must check before encoding.
KytSizeRect KytCapture_EncodeRect(const RECTANGLE_16* box, uint16_t surfaceWidth, uint16_t surfaceHeight,
                                  bool evenOrigin)
{
    KytSizeRect rect{};
    if (!box)
        return rect;
    int32_t left = box->left, right = std::min<int32_t>(box->right, surfaceWidth);
    int32_t top = box->top, bottom = std::min<int32_t>(box->bottom, surfaceHeight);
    if (right <= left || bottom <= top)
        return rect;
    if (evenOrigin) {
        left &= ~1;
        top &= ~1;
    }
    // Odd sizes grow by one column or row (never shrink): the reference frame already holds the whole change.
    RoundOutward(&left, &right, surfaceWidth, evenOrigin);
    RoundOutward(&top, &bottom, surfaceHeight, evenOrigin);
    // Rounding can empty the box: with evenOrigin and a surface 7 wide, a change in column 6 alone
    // becomes [6,6).
    if (right <= left || bottom <= top)
        return KytSizeRect{};
    rect.x = static_cast<int16_t>(left);
    rect.y = static_cast<int16_t>(top);
    rect.width = static_cast<uint16_t>(right - left);
    rect.height = static_cast<uint16_t>(bottom - top);
    return rect;
}

// ---- Codec slots ----

bool KytSystemEx_CreateCodec(KytSystemEx* system)
{
    system->codec = KytCodec_New(1);
    system->codecId = KYT_CODEC_JPEG;
    return system->codec != nullptr;
}

void KytSystemEx_FreeCodec(KytSystemEx* system)
{
    KytCodec_Free(system->codec);
    system->codec = nullptr;
}

void KytSystemEx_ResetCodec(KytSystemEx* system)
{
    if (system->codec)
        KytCodec_Reset(system->codec);
}

int KytSystemEx_IsCodecSupported(KytSystem* system, uint16_t codecId)
{
    return KytCodec_IsSupported(KytSystemEx_From(system)->codec, codecId) ? 1 : 0;
}

int KytSystemEx_SetCodecQualityMode(KytSystem* system, uint32_t mode)
{
    KytCodec_SetQualityMode(KytSystemEx_From(system)->codec, mode);
    return 1;
}

int KytSystemEx_SetCodecId(KytSystem* system, uint16_t codecId)
{
    KytSystemEx* self = KytSystemEx_From(system);
    // The update holds this lock from capture to reply, so the id written into a frame's header is
    // the one its data was encoded with.
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    self->codecId = codecId;
    return KytCodec_SetCodecId(self->codec, codecId) ? 1 : 0;
}

int KytSystemEx_SetCodecDef(KytSystem* system, const KytCodecDef* def)
{
    KytSystemEx* self = KytSystemEx_From(system);
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    return KytCodec_SetCodecDef(self->codec, def) ? 1 : 0;
}

// ---- Graphics update ----

int KytSystemEx_GetGraphicsUpdate(KytSystem* system, KytSystemReply* reply)
{
    KytSystemEx* self = KytSystemEx_From(system);
    CaptureTarget target{};
    region16_init(&target.invalid);
    // Held until the reply is written, because the surface, the codec and the encode buffer are
    // shared. The mutex is recursive since KytSystemEx_CaptureEx locks it again on this thread.
    std::lock_guard<std::recursive_mutex> guard(self->lock);

    const uint32_t width = KytSurface_GetWidth(self->surface);
    const uint32_t height = KytSurface_GetHeight(self->surface);
    // The status travels inside the reply: -1 for a failure or no surface, 0 while the layout is
    // out of step, 1 for nothing to send, otherwise the number of encoded bytes. The return value
    // tells only whether the reply could be filled.
    int32_t status = -1;
    uint32_t n = 0;
    KytSizeRect rect{};
    if (width > 0 && height > 0 && self->encodeBuffer) {
        KytSurfaceRgbBuffer rgb{};
        KytSurfacePlanes prev{}, next{};
        KytSurface_GetRgbBuffer(self->surface, &rgb);
        KytSurface_GetPrevBuffer(self->surface, &prev);
        KytSurface_GetNextBuffer(self->surface, &next);
        // The codec decides which buffers a back end fills: the planes for 4:2:0, the RGB frame
        // for everything else.
        target.format = KytCodec_GetCaptureColorFormat(self->codec) == KYT_COLOR_FORMAT_YCOCGR420
                            ? KYT_CAPTURE_FORMAT_YCOCGR420
                            : KYT_CAPTURE_FORMAT_RGB32;
        target.rgb = rgb.data;
        target.rgbStride = rgb.stride;
        for (int i = 0; i < 3; i++) {
            target.prevPlanes[i] = prev.planes[i];
            target.prevStrides[i] = prev.strides[i];
            target.nextPlanes[i] = next.planes[i];
            target.nextStrides[i] = next.strides[i];
        }
        const int r = KytSystemEx_CaptureEx(system, &target);

        // Back ends may report areas beyond the surface; clipping them keeps the encoder inside
        // the buffers.
        const RECTANGLE_16 extents = {0, 0, static_cast<UINT16>(width), static_cast<UINT16>(height)};
        region16_intersect_rect(&target.invalid, &target.invalid, &extents);
        const uint64_t now = TickMs();
        if (region16_is_empty(&target.invalid)) {
            status = r;
            // Nothing changed for a while: what went out lossy goes out once more with the finest parameters,
            // so that an idle screen ends as the sharer's pixels (exactly, where the codec can be lossless). Only
            // from the RGB frame, which holds the whole last captured image; a refinement that cannot be coded is
            // dropped, never a failure of the session.
            if (self->coarse && now - self->lastChangeMs >= KYT_CAPTURE_REFINE_IDLE_MS) {
                // Cleared before the attempt, so an area gets one refinement whether or not it
                // succeeds, until another lossy frame sets the flag again.
                self->coarse = false;
                RECTANGLE_16 box{};
                // The box was recorded in an earlier pass and the surface may have shrunk since,
                // so it is cut to the present size first.
                if (target.format == KYT_CAPTURE_FORMAT_RGB32 &&
                    rectangles_intersection(&self->coarseBox, &extents, &box)) {
                    KytCodec_SetSize(self->codec, width, height);
                    rect = KytCapture_EncodeRect(&box, static_cast<uint16_t>(width), static_cast<uint16_t>(height));
                    const int encoded =
                        KytCodec_EncodeFinest(self->codec, self->encodeBuffer, self->encodeCapacity, rect.x, rect.y,
                                              rect.width, rect.height, rgb.data, rgb.stride, self->codecId);
                    if (encoded > 0) {
                        n = static_cast<uint32_t>(encoded);
                        status = encoded;
                    } else {
                        KYT_LOG_D(TAG, "the refinement of %ux%u at %d,%d was not coded (%d)", rect.width, rect.height,
                                  rect.x, rect.y, encoded);
                    }
                }
            }
        } else {
            // Each change restarts the idle wait: after a change at 1000 ms, the refinement goes
            // out with the first unchanged pass from 1400 ms on.
            self->lastChangeMs = now;
            KytCodec_SetSize(self->codec, width, height);
            // Capture's own planes take chroma from pixel pairs at even positions: the rectangle starts on one.
            rect = KytCapture_EncodeRect(region16_extents(&target.invalid), static_cast<uint16_t>(width),
                                         static_cast<uint16_t>(height), target.format == KYT_CAPTURE_FORMAT_YCOCGR420);
            int encoded;
            // An area that rounding has emptied is not given to the encoder; it counts as nothing
            // to send.
            if (rect.width == 0 || rect.height == 0) {
                encoded = 0;
            } else if (target.format == KYT_CAPTURE_FORMAT_YCOCGR420) {
                const uint8_t* planes[3] = {next.planes[0], next.planes[1], next.planes[2]};
                encoded =
                    KytCodec_EncodeYCoCgR420(self->codec, self->encodeBuffer, self->encodeCapacity, rect.x, rect.y,
                                             rect.width, rect.height, planes, next.strides, self->codecId);
            } else {
                encoded = KytCodec_Encode(self->codec, self->encodeBuffer, self->encodeCapacity, rect.x, rect.y,
                                          rect.width, rect.height, rgb.data, rgb.stride, self->codecId);
            }
            // Comes after encoding, which still reads the planes this frame was captured into.
            KytSurface_UpdatePreviousFrame(self->surface);
            if (encoded > 0 && !KytCodec_IsLossless(self->codec, self->codecId)) {
                const RECTANGLE_16 sent = {static_cast<UINT16>(rect.x), static_cast<UINT16>(rect.y),
                                           static_cast<UINT16>(rect.x + rect.width),
                                           static_cast<UINT16>(rect.y + rect.height)};
                if (self->coarse) {
                    RECTANGLE_16& box = self->coarseBox;
                    // One box covers all lossy areas since the last refinement, with the gaps
                    // between them: columns 10 to 20 and 40 to 50 become 10 to 50. The new values
                    // are worked out before the assignment, so reading the old box here is fine.
                    box = {std::min(box.left, sent.left), std::min(box.top, sent.top), std::max(box.right, sent.right),
                           std::max(box.bottom, sent.bottom)};
                } else {
                    self->coarseBox = sent;
                }
                self->coarse = true;
            }
            if (encoded < 0) {
                status = -1;
            } else if (encoded == 0) {
                // The same status as a pass without changes; n stays 0, so the short reply is
                // sent.
                status = 1;
            } else {
                n = static_cast<uint32_t>(encoded);
                status = encoded;
            }
        }
    }
    // Stands before the early returns below, so the region's memory is released on each of them.
    region16_uninit(&target.invalid);

    // 100 encoded bytes make a reply of 138 bytes; without a frame it is the 8 bytes of the reply
    // head.
    const uint32_t length = n > 0 ? KYT_UPDATE_REPLY_FRAMED + n : KYT_UPDATE_REPLY_HEAD;
    if (!reply || !reply->SetLength || !reply->GetData)
        return -1;
    // The length is set before the data pointer is asked for, as the pointer must cover the full
    // length. A refusal is passed on to the caller unchanged.
    const int sized = reply->SetLength(reply->message, length);
    if (sized != 1)
        return sized;
    uint8_t* data = reply->GetData(reply->message);
    if (!data)
        return -1;
    if (n > 0) {
        // The frame number is taken only here, when the reply has its memory, so a reply that
        // could not be sized leaves no gap in the numbering.
        memcpy(data, FrameReply(self, status, rect, n), length);
    } else {
        KytStream s{};
        KytStream_Init(&s, data, KYT_UPDATE_REPLY_HEAD, false);
        KytStream_Write_UINT32(&s, 1);
        KytStream_Write_INT32(&s, status);
    }
    return 1;
}

int KytSystemEx_CaptureEx(KytSystem* system, CaptureTarget* target)
{
    KytSystemEx* self = KytSystemEx_From(system);
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    // Until the captured layout matches the current one, neither the screen nor the cursor is
    // read. The 0 becomes the reply's status, since the region is still empty.
    if (self->layoutCounter != self->capturedLayout)
        return 0;
    system->Init(system);
    bool captured = false;
    // The list order is the order of preference. The first back end that answers OK or STOP ends
    // the loop; after a failure the next active one gets its turn in the same pass.
    for (int i = 0; i < self->captureApiCount && !captured; i++) {
        CaptureApi* api = self->captureApis[i];
        if (!api->active)
            continue;
        const uint64_t start = TickMs();
        const int result = api->Capture(api, target);
        const uint64_t elapsed = TickMs() - start;
        switch (result) {
        case KYT_CAPTURE_OK:
            KYT_LOG_T(TAG, "%s: a frame in %dms", api->Describe(), static_cast<int>(elapsed));
            captured = true;
            break;
        // Unloaded but still active, so this back end can be tried again on a later pass, unlike
        // one that failed.
        case KYT_CAPTURE_TRY_AGAIN:
            KYT_LOG_D(TAG, "%s: try again", api->Describe());
            api->Unload(api);
            break;
        case KYT_CAPTURE_FAILED:
            KYT_LOG_E(TAG, "%s failed (it will be deactivated)", api->Describe());
            api->active = 0;
            api->Unload(api);
            break;
        // Counts as captured: with nothing new on the screen, a slower back end need not compare
        // whole images. The region stays empty.
        case KYT_CAPTURE_STOP:
            captured = true;
            break;
        default:
            break;
        }
    }
    if (!captured)
        KYT_LOG_W(TAG, "Failed to capture a frame");
    // Runs after a STOP too, so a new pointer shape is reported even while the screen stands
    // still.
    KytSystemEx_CaptureCursor(self);
    return 1;
}

// ---- Cursor ----

void KytSystemEx_CaptureCursor(KytSystemEx* self)
{
    // The image belongs to this method and needs an XFree on each way out.
    XFixesCursorImage* xcursor = XFixesGetCursorImage(self->display);
    if (!xcursor)
        return;
    // The serial changes with the cursor image, so an unchanged one saves the conversion and the
    // callback. The flag is needed for the first pass, when lastCursor holds no serial yet.
    if (self->cursorSeen && xcursor->cursor_serial == self->lastCursor) {
        XFree(xcursor);
        return;
    }
    // Remembered first: a cursor that cannot be read is not retried until another one is shown.
    self->cursorSeen = true;
    self->lastCursor = xcursor->cursor_serial;
    const uint32_t width = xcursor->width;
    const uint32_t height = xcursor->height;
    if (width == 0 || height == 0 || width > KYT_MOUSE_MAX_CURSOR_DIMENSION ||
        height > KYT_MOUSE_MAX_CURSOR_DIMENSION) {
        XFree(xcursor);
        return;
    }
    // XFixes gives premultiplied ARGB in the low 32 bits of each long: B, G, R, A in memory.
    auto* argb = static_cast<uint8_t*>(malloc(static_cast<size_t>(width) * height * 4));
    if (!argb) {
        XFree(xcursor);
        return;
    }
    for (size_t i = 0; i < static_cast<size_t>(width) * height; i++) {
        const uint32_t pixel = static_cast<uint32_t>(xcursor->pixels[i]);
        // Shifting gives the same byte order on any machine: 0x80402010 is stored as 10, 20, 40,
        // 80.
        argb[i * 4 + 0] = static_cast<uint8_t>(pixel);
        argb[i * 4 + 1] = static_cast<uint8_t>(pixel >> 8);
        argb[i * 4 + 2] = static_cast<uint8_t>(pixel >> 16);
        argb[i * 4 + 3] = static_cast<uint8_t>(pixel >> 24);
    }
    KytMouseCursorDef cursor{};
    cursor.format = KYT_MOUSE_CURSOR_COLOR;
    cursor.hotspotX = xcursor->xhot;
    cursor.hotspotY = xcursor->yhot;
    cursor.width = static_cast<uint16_t>(width);
    cursor.height = static_cast<uint16_t>(height);
    // Size, hotspot and pixels have been copied by now; nothing below may read the XFixes image.
    XFree(xcursor);

    // The colour bitmap and AND mask of the image.
    int ok = KytMouse_MakeCursorFromAlpha(argb, width, height, true, &cursor.color, &cursor.colorLength, &cursor.mask,
                                          &cursor.maskLength);
    free(argb);
    if (ok < 1) {
        FreeCursor(&cursor);
        return;
    }
    // Other widths take a detour: the bitmaps are turned back into a 32-bit image, which is scaled
    // to 32 x 32 and split into colour and mask again. A failed step drops the cursor without a
    // callback.
    if (cursor.width != 32) {
        uint8_t* image = nullptr;
        if (KytMouse_MakeAlphaFromCursor(&image, cursor.width, cursor.height, false, cursor.color, cursor.colorLength,
                                         cursor.mask, cursor.maskLength, 32) != 1) {
            FreeCursor(&cursor);
            return;
        }
        cursor.image = image;
        // Four bytes per pixel, so a 48 x 48 cursor has 9216.
        cursor.imageLength = static_cast<uint32_t>(cursor.width) * cursor.height * 4;
        cursor.format = KYT_MOUSE_CURSOR_IMAGE;
        if (KytMouse_MakeScaledCursor(&cursor, 32, 32) != 1) {
            FreeCursor(&cursor);
            return;
        }
        // A scale that is not set would divide by zero, so it counts as 1. The fraction is cut
        // off: at 1.5, a hotspot of 10 becomes 6.
        const float scale = self->geometry.scale > 0.0f ? self->geometry.scale : 1.0f;
        cursor.hotspotX = static_cast<uint16_t>(cursor.hotspotX / scale);
        cursor.hotspotY = static_cast<uint16_t>(cursor.hotspotY / scale);
        // The bitmaps of the unscaled cursor are freed before new ones take their place. Clearing
        // the pointers keeps FreeCursor from freeing them twice if the conversion fails.
        free(cursor.color);
        free(cursor.mask);
        cursor.color = cursor.mask = nullptr;
        cursor.colorLength = cursor.maskLength = 0;
        if (KytMouse_MakeCursorFromAlpha(cursor.image, cursor.width, cursor.height, false, &cursor.color,
                                         &cursor.colorLength, &cursor.mask, &cursor.maskLength) < 1) {
            FreeCursor(&cursor);
            return;
        }
        cursor.format = KYT_MOUSE_CURSOR_COLOR;
    }
    // The bitmaps are freed as soon as the callback returns, so it must copy what it wants to
    // keep. It runs with the system's lock held when called from the capture pass.
    KytCallback_Call<KytSystemMouseCursorFn>(self->callbacks[KYT_SYSTEM_CB_MOUSE_CURSOR], 0, &self->table, &cursor);
    FreeCursor(&cursor);
}
