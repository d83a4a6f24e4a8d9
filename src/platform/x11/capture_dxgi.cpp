// The first capture back end ("DXGI"): X Damage reports the changed areas of the screen, and MIT-SHM images of
// their bounding box are copied (format 0) or converted (format 3) into the target, scaled to the logical size.
// A pass with no change answers 3 at once, so the dispatcher neither falls back nor encodes again.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "codec/primitives.h"
#include "platform/x11/capture.h"
#include "platform/x11/capture_grab.h"
#include "utils/log.h"

#define TAG "KytDxgiCapture"

namespace {

bool HasExtensions(Display* display)
{
    int event = 0, error = 0;
    return XDamageQueryExtension(display, &event, &error) && XFixesQueryExtension(display, &event, &error) &&
           XShmQueryExtension(display);
}

} // namespace

struct KytDxgiCaptureInternal {
    CaptureGeometry* geometry = nullptr;
    std::string displayName;
    Display* display = nullptr; // the back end's own connection
    Damage damage = 0;          // the changes of the root window
    KytScreenGrab grab;         // shared-memory images of the changed box
    bool initialised = false;
    bool wholeSurface = false;       // the first frame after initialisation: everything is new
    std::vector<XRectangle> changed; // what the last GetNextFrame collected, in root coordinates
    std::vector<uint8_t> box;        // format 3: the box's pixels before conversion

    // Opens the connection; then the changes and the images. -1 failure, 1 ready.
    int Init()
    {
        Release();
        display = XOpenDisplay(displayName.c_str());
        if (!display) {
            KYT_LOG_W(TAG, "cannot open display %s", displayName.c_str());
            return -1;
        }
        if (!HasExtensions(display)) {
            KYT_LOG_W(TAG, "display %s lacks Damage, XFixes or MIT-SHM", displayName.c_str());
            Release();
            return -1;
        }
        const int result = InitDuplication();
        if (result <= 0)
            Release();
        return result;
    }

    // The damage object over the root window; -1 on failure.
    int InitDuplication()
    {
        damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
        XSync(display, False);
        if (!damage) {
            KYT_LOG_E(TAG, "no damage object for surface id %d", geometry->surfaceId);
            return -1;
        }
        if (InitPipeline() < 0)
            return -1;
        initialised = true;
        wholeSurface = true;
        return 1;
    }

    // The shared-memory segment of the surface's physical size; -1 when it cannot be attached.
    int InitPipeline()
    {
        if (!grab.Attach(display, geometry->physical.width, geometry->physical.height, false)) {
            KYT_LOG_W(TAG, "no shared-memory images of %ux%u on %s", geometry->physical.width,
                      geometry->physical.height, displayName.c_str());
            return -1;
        }
        return 1;
    }

    void Release()
    {
        grab.Close();
        if (display && damage)
            XDamageDestroy(display, damage);
        damage = 0;
        if (display)
            XCloseDisplay(display);
        display = nullptr;
        initialised = false;
    }

    // Takes what the server collected since the last pass: 0 with changes, 3 when nothing changed.
    int GetNextFrame()
    {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
        XDamageSubtract(display, damage, None, parts);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(display, parts, &count);
        XFixesDestroyRegion(display, parts);
        changed.assign(rects, rects + (rects ? count : 0));
        if (rects)
            XFree(rects);
        if (wholeSurface) {
            wholeSurface = false;
            changed.push_back(
                {geometry->physical.x, geometry->physical.y, geometry->physical.width, geometry->physical.height});
        }
        return changed.empty() ? KYT_CAPTURE_STOP : KYT_CAPTURE_OK;
    }

    // Adds the changed rectangles, in logical surface coordinates rounded outward, to the region.
    void GetInvalidRegion(REGION16* region)
    {
        const CaptureGeometry* g = geometry;
        const double sx = g->logical.width ? static_cast<double>(g->physical.width) / g->logical.width : 1.0;
        const double sy = g->logical.height ? static_cast<double>(g->physical.height) / g->logical.height : 1.0;
        for (const XRectangle& rect : changed) {
            const int32_t left = std::max<int32_t>(rect.x - g->physical.x, 0);
            const int32_t top = std::max<int32_t>(rect.y - g->physical.y, 0);
            const int32_t right = std::min<int32_t>(rect.x + rect.width - g->physical.x, g->physical.width);
            const int32_t bottom = std::min<int32_t>(rect.y + rect.height - g->physical.y, g->physical.height);
            if (right <= left || bottom <= top)
                continue;
            RECTANGLE_16 r;
            r.left = static_cast<UINT16>(std::floor(left / sx));
            r.top = static_cast<UINT16>(std::floor(top / sy));
            r.right = static_cast<UINT16>(std::min<double>(std::ceil(right / sx), g->logical.width));
            r.bottom = static_cast<UINT16>(std::min<double>(std::ceil(bottom / sy), g->logical.height));
            if (r.right > r.left && r.bottom > r.top)
                region16_union_rect(region, region, &r);
        }
    }

    // Reads the box back into the target: copied (format 0) or converted (format 3). False when the server
    // refuses the image.
    bool FetchFrameData(CaptureTarget* target, int32_t x, int32_t y, int32_t w, int32_t h)
    {
        if (target->format != KYT_CAPTURE_FORMAT_YCOCGR420) {
            uint8_t* at = target->rgb + static_cast<size_t>(y) * target->rgbStride + static_cast<size_t>(x) * 4;
            return grab.GrabLogical(geometry, x, y, w, h, at, target->rgbStride);
        }
        // The chroma planes take 2 x 2 blocks: the converted box starts and ends on even positions.
        const int32_t right = std::min<int32_t>((x + w + 1) & ~1, geometry->logical.width & ~1);
        const int32_t bottom = std::min<int32_t>((y + h + 1) & ~1, geometry->logical.height & ~1);
        x &= ~1;
        y &= ~1;
        w = right - x;
        h = bottom - y;
        if (w <= 0 || h <= 0)
            return true;
        const uint8_t* pixels;
        uint32_t stride;
        if (geometry->logical.width == geometry->physical.width &&
            geometry->logical.height == geometry->physical.height) {
            // At 100 % the box is converted straight from the shared segment.
            pixels = grab.Peek(geometry->physical.x + x, geometry->physical.y + y, w, h, &stride);
            if (!pixels)
                return false;
        } else {
            stride = static_cast<uint32_t>(w) * 4;
            box.resize(static_cast<size_t>(stride) * static_cast<size_t>(h));
            if (!grab.GrabLogical(geometry, x, y, w, h, box.data(), stride))
                return false;
            pixels = box.data();
        }
        uint8_t* planes[3] = {
            target->nextPlanes[0] + x + static_cast<size_t>(y) * target->nextStrides[0],
            target->nextPlanes[1] + x / 2 + static_cast<size_t>(y / 2) * target->nextStrides[1],
            target->nextPlanes[2] + x / 2 + static_cast<size_t>(y / 2) * target->nextStrides[2],
        };
        const int32_t strides[3] = {static_cast<int32_t>(target->nextStrides[0]),
                                    static_cast<int32_t>(target->nextStrides[1]),
                                    static_cast<int32_t>(target->nextStrides[2])};
        Xpp_RGBToYCoCgR420_8u_P3AC4R(pixels, static_cast<int32_t>(stride), planes, strides, w, h);
        return true;
    }
};

namespace {

KytDxgiCaptureInternal* State(CaptureApi* api)
{
    return static_cast<KytDxgiCaptureInternal*>(api->state);
}

const char* Name()
{
    return "DXGI";
}

const char* Describe()
{
    return "XDamage+MIT-SHM capture";
}

int Load(CaptureApi* api)
{
    KytDxgiCaptureInternal* state = State(api);
    if (state->geometry->flags & (KYT_CAPTURE_FLAG_DXGI_DISABLED | KYT_CAPTURE_FLAG_NO_COMPOSITION))
        return -1;
    Display* display = XOpenDisplay(state->displayName.c_str());
    if (!display)
        return -1;
    const bool usable = HasExtensions(display);
    XCloseDisplay(display);
    return usable ? 1 : -1;
}

int Unload(CaptureApi* api)
{
    State(api)->Release();
    return 1;
}

int Capture(CaptureApi* api, CaptureTarget* target)
{
    KytDxgiCaptureInternal* state = State(api);
    if (!state->initialised && state->Init() < 0)
        return KYT_CAPTURE_FAILED; // the next back end takes over
    const int next = state->GetNextFrame();
    if (next != KYT_CAPTURE_OK)
        return next;
    state->GetInvalidRegion(&target->invalid);

    const CaptureGeometry* g = state->geometry;
    const RECTANGLE_16 extents = {0, 0, g->logical.width, g->logical.height};
    region16_intersect_rect(&target->invalid, &target->invalid, &extents);
    if (region16_is_empty(&target->invalid))
        return KYT_CAPTURE_OK;
    const RECTANGLE_16* box = region16_extents(&target->invalid);
    if (!state->FetchFrameData(target, box->left, box->top, box->right - box->left, box->bottom - box->top))
        return KYT_CAPTURE_FAILED; // shared memory refused: the next back end takes over
    return KYT_CAPTURE_OK;
}

void Destroy(CaptureApi* api)
{
    if (!api)
        return;
    Unload(api);
    delete State(api);
    delete api;
}

} // namespace

CaptureApi* KytDxgiCapture_New(CaptureGeometry* geometry, const char* displayName)
{
    auto* api = new (std::nothrow) CaptureApi{};
    auto* state = new (std::nothrow) KytDxgiCaptureInternal();
    if (!api || !state) {
        delete api;
        delete state;
        return nullptr;
    }
    state->geometry = geometry;
    state->displayName = displayName ? displayName : "";
    api->Name = Name;
    api->Describe = Describe;
    api->Load = Load;
    api->Unload = Unload;
    api->Capture = Capture;
    api->Destroy = Destroy;
    api->state = state;
    return api;
}
