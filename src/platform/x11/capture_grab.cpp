/*
 * Reads rectangles of the root window into 32-bit pixel rows, over a connection that is opened
 * here or lent by the caller. Attach sets up one shared segment that later reads fill again and
 * again; where the server cannot use it, reads go through XGetImage if the caller allowed that.
 * Open builds on Attach, GrabLogical on Grab, and Close undoes whatever state it finds. Failed
 * requests reach the process-wide error handler, which leaves their code in lastError, so a read
 * or attach clears it first and looks at it once the server has answered.
 */
#include "platform/x11/capture_grab.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codec/image.h"
#include "utils/log.h"

#define TAG "KytSystem"

namespace {

// One value for all connections, because Xlib keeps a single error handler per process. Zero means
// no error since the last reset.
std::atomic<int> lastError{0};

// Returning lets the program carry on after a failed request, so lastError is the trace of the
// failure that callers can test.
int LogXError(Display* display, XErrorEvent* event)
{
    char text[128] = {0};
    XGetErrorText(display, event->error_code, text, sizeof(text));
    KYT_LOG_D(TAG, "X error %d (%s), request %d.%d", event->error_code, text, event->request_code, event->minor_code);
    lastError.store(event->error_code);
    return 0;
}

bool CopyImage(const XImage* image, int32_t width, int32_t height, uint8_t* dst, uint32_t dstStride)
{
    // Rows are copied as they are, without converting pixels, so any other layout is refused.
    // Source and destination strides may differ; each destination row needs room for width x 4
    // bytes.
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst)
        return false;
    for (int32_t row = 0; row < height; row++)
        memcpy(dst + static_cast<size_t>(row) * dstStride,
               image->data + static_cast<size_t>(row) * image->bytes_per_line, static_cast<size_t>(width) * 4);
    return true;
}

} // namespace

void KytX11_InstallErrorHandler()
{
    XSetErrorHandler(LogXError); // again each time: another part of the process may have put its own in place
}

bool KytScreenGrab::Open(const std::string& displayName, int32_t maxWidth, int32_t maxHeight, bool allowPlain)
{
    Close();
    if (maxWidth <= 0 || maxHeight <= 0)
        return false;
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display)
        return false;
    // A failed Attach leaves the connection open, since ownsDisplay_ is still false when it calls
    // Close. It is therefore closed here, and just once.
    if (!Attach(display, maxWidth, maxHeight, allowPlain)) {
        XCloseDisplay(display);
        return false;
    }
    // Set after Attach, which clears it; from here on Close also closes the connection.
    ownsDisplay_ = true;
    return true;
}

bool KytScreenGrab::Attach(Display* display, int32_t maxWidth, int32_t maxHeight, bool allowPlain)
{
    Close();
    KytX11_InstallErrorHandler();
    if (!display || maxWidth <= 0 || maxHeight <= 0)
        return false;
    display_ = display;
    ownsDisplay_ = false;
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    if (XShmQueryExtension(display_)) {
        // Sized for the largest read, with 4 bytes a pixel: 1920 x 1080 takes 8,294,400 bytes.
        // Reads check their size against the same two limits.
        const size_t bytes = static_cast<size_t>(maxWidth) * static_cast<size_t>(maxHeight) * 4;
        shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
            shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
            if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
                shm_.shmaddr = nullptr;
            } else {
                shm_.readOnly = False;
                // A refused attach arrives as an asynchronous error, not as the return value. The
                // code is cleared first, and XSync waits until the server has handled the request,
                // so lastError then tells whether it worked.
                lastError.store(0);
                if (XShmAttach(display_, &shm_)) {
                    XSync(display_, False);
                    shmAttached_ = lastError.load() == 0;
                }
            }
            // Removed now: the segment goes away with the last detach, also when the process dies.
            shmctl(shm_.shmid, IPC_RMID, nullptr);
        }
        if (!shmAttached_ && shm_.shmaddr) {
            shmdt(shm_.shmaddr);
            shm_.shmaddr = nullptr;
        }
    }
    if (!shmAttached_ && !allowPlain) {
        KYT_LOG_D(TAG, "no shared-memory images on %s", DisplayString(display));
        Close();
        return false;
    }
    return true;
}

void KytScreenGrab::Close()
{
    // The server lets go of the segment first, and XSync waits for that before the local mapping
    // is removed and the connection may be closed.
    if (display_ && shmAttached_) {
        XShmDetach(display_, &shm_);
        XSync(display_, False);
    }
    if (shm_.shmaddr)
        shmdt(shm_.shmaddr);
    // Everything is reset, so a second Close, such as the destructor's, finds nothing to undo.
    shm_ = XShmSegmentInfo{};
    shmAttached_ = false;
    if (display_ && ownsDisplay_)
        XCloseDisplay(display_);
    display_ = nullptr;
    ownsDisplay_ = false;
}

bool KytScreenGrab::Grab(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst, uint32_t dstStride)
{
    if (!display_ || width <= 0 || height <= 0 || !dst)
        return false;
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    if (shmAttached_) {
        // The image is laid over the segment, so each side must fit its limit: a 1920 x 1080
        // segment refuses 1080 x 1920, although the pixel count is the same.
        if (width > maxWidth_ || height > maxHeight_)
            return false;
        XImage* image =
            XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                            shm_.shmaddr, &shm_, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image)
            return false;
        lastError.store(0);
        bool ok = XShmGetImage(display_, root, image, x, y, AllPlanes) && lastError.load() == 0;
        if (ok)
            ok = CopyImage(image, width, height, dst, dstStride);
        image->data = nullptr; // the segment is not the image's to free
        XDestroyImage(image);
        return ok;
    }
    // Here Xlib allocates the pixels itself, so XDestroyImage frees them together with the image.
    lastError.store(0);
    XImage* image = XGetImage(display_, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (!image)
        return false;
    const bool ok = CopyImage(image, width, height, dst, dstStride);
    XDestroyImage(image);
    return ok;
}

const uint8_t* KytScreenGrab::Peek(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t* stride)
{
    if (!display_ || width <= 0 || height <= 0 || !stride)
        return nullptr;
    if (!shmAttached_) {
        *stride = static_cast<uint32_t>(width) * 4;
        // Grows or shrinks to this read, which may move the buffer; a pointer from an earlier Peek
        // must not be kept.
        plain_.resize(static_cast<size_t>(*stride) * static_cast<size_t>(height));
        return Grab(x, y, width, height, plain_.data(), *stride) ? plain_.data() : nullptr;
    }
    if (width > maxWidth_ || height > maxHeight_)
        return nullptr;
    const int screen = DefaultScreen(display_);
    XImage* image = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                    shm_.shmaddr, &shm_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image)
        return nullptr;
    // No copy is made, so the pixel layout that CopyImage would check is checked here. The pixels
    // stay in the segment after the image header is destroyed.
    lastError.store(0);
    const bool ok = XShmGetImage(display_, RootWindow(display_, screen), image, x, y, AllPlanes) &&
                    lastError.load() == 0 && image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    *stride = static_cast<uint32_t>(image->bytes_per_line);
    image->data = nullptr; // the segment is not the image's to free
    XDestroyImage(image);
    return ok ? reinterpret_cast<const uint8_t*>(shm_.shmaddr) : nullptr;
}

bool KytScreenGrab::GrabLogical(const CaptureGeometry* geometry, int32_t x, int32_t y, int32_t width, int32_t height,
                                uint8_t* dst, uint32_t dstStride)
{
    const KytSizeRect& logical = geometry->logical;
    const KytSizeRect& physical = geometry->physical;
    uint8_t* target = dst;
    if (logical.width == physical.width && logical.height == physical.height)
        return Grab(physical.x + x, physical.y + y, width, height, target, dstStride);
    // The box's physical counterpart, rounded outward and kept inside the display.
    const double sx = logical.width ? static_cast<double>(physical.width) / logical.width : 1.0;
    const double sy = logical.height ? static_cast<double>(physical.height) / logical.height : 1.0;
    // With 1280 logical columns on 1920 physical ones sx is 1.5: a box at x 101, 101 wide, runs
    // from floor(151.5) = 151 to ceil(303) = 303, so 152 columns are read.
    const int32_t px = std::clamp(static_cast<int32_t>(std::floor(x * sx)), 0, static_cast<int32_t>(physical.width));
    const int32_t py = std::clamp(static_cast<int32_t>(std::floor(y * sy)), 0, static_cast<int32_t>(physical.height));
    // Using px as the lower bound keeps the right edge from falling left of the left one.
    const int32_t pr =
        std::clamp(static_cast<int32_t>(std::ceil((x + width) * sx)), px, static_cast<int32_t>(physical.width));
    const int32_t pb =
        std::clamp(static_cast<int32_t>(std::ceil((y + height) * sy)), py, static_cast<int32_t>(physical.height));
    // A box wholly outside the surface shrinks to nothing in the clamping and ends here.
    if (pr <= px || pb <= py)
        return false;
    const uint32_t stride = static_cast<uint32_t>(pr - px) * 4;
    scaled_.resize(static_cast<size_t>(stride) * static_cast<size_t>(pb - py));
    if (!Grab(physical.x + px, physical.y + py, pr - px, pb - py, scaled_.data(), stride))
        return false;
    // The whole physical rectangle is stretched over width x height, also when clamping has cut
    // it. The scaler answers 0 for success.
    return Xpp_Scale_8u_C4R(scaled_.data(), static_cast<int32_t>(stride), pr - px, pb - py, target,
                            static_cast<int32_t>(dstStride), width, height, 2) == 0;
}
