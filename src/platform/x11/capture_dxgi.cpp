// The first capture back end: X Damage reports the changed areas of the screen and MIT-SHM images of their
// bounding box are copied (format 0) or converted (format 3) into the target, scaled to the logical size.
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

struct DxgiState {
    CaptureGeometry* geometry = nullptr;
    std::string displayName;
    KytScreenGrab grab;
    Damage damage = 0;
    bool initialised = false;
    bool wholeSurface = false; // the first frame after initialisation: everything is new
    std::vector<uint8_t> box;  // format 3: the box's pixels before conversion
};

DxgiState* State(CaptureApi* api)
{
    return static_cast<DxgiState*>(api->state);
}

const char* Name()
{
    return "DXGI";
}

bool HasExtensions(Display* display)
{
    int event = 0, error = 0;
    return XDamageQueryExtension(display, &event, &error) && XFixesQueryExtension(display, &event, &error) &&
           XShmQueryExtension(display);
}

int Load(CaptureApi* api)
{
    DxgiState* state = State(api);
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
    DxgiState* state = State(api);
    if (state->damage && state->grab.IsOpen())
        XDamageDestroy(state->grab.GetDisplay(), state->damage);
    state->damage = 0;
    state->grab.Close();
    state->initialised = false;
    return 1;
}

// -1 failure, 1 ready.
int Init(DxgiState* state)
{
    const KytSizeRect& physical = state->geometry->physical;
    if (!state->grab.Open(state->displayName, physical.width, physical.height, false)) {
        KYT_LOG_W(TAG, "no shared-memory capture of %ux%u on %s", physical.width, physical.height,
                  state->displayName.c_str());
        return -1;
    }
    Display* display = state->grab.GetDisplay();
    if (!HasExtensions(display)) {
        state->grab.Close();
        return -1;
    }
    state->damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
    XSync(display, False);
    state->initialised = true;
    state->wholeSurface = true;
    return 1;
}

// Adds the changed physical rectangles, in logical surface coordinates rounded outward, to the region.
void AddChanged(DxgiState* state, const XRectangle* rects, int count, REGION16* region)
{
    const CaptureGeometry* g = state->geometry;
    const double sx = g->logical.width ? static_cast<double>(g->physical.width) / g->logical.width : 1.0;
    const double sy = g->logical.height ? static_cast<double>(g->physical.height) / g->logical.height : 1.0;
    for (int i = 0; i < count; i++) {
        const int32_t left = std::max<int32_t>(rects[i].x - g->physical.x, 0);
        const int32_t top = std::max<int32_t>(rects[i].y - g->physical.y, 0);
        const int32_t right = std::min<int32_t>(rects[i].x + rects[i].width - g->physical.x, g->physical.width);
        const int32_t bottom = std::min<int32_t>(rects[i].y + rects[i].height - g->physical.y, g->physical.height);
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

int Capture(CaptureApi* api, CaptureTarget* target)
{
    DxgiState* state = State(api);
    if (!state->initialised && Init(state) < 0)
        return KYT_CAPTURE_FAILED; // the next back end takes over
    Display* display = state->grab.GetDisplay();
    const CaptureGeometry* g = state->geometry;

    // Take what the server collected since the last pass.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
    }
    XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
    XDamageSubtract(display, state->damage, None, parts);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display, parts, &count);
    XFixesDestroyRegion(display, parts);
    if (state->wholeSurface) {
        state->wholeSurface = false;
        const XRectangle all = {g->physical.x, g->physical.y, g->physical.width, g->physical.height};
        AddChanged(state, &all, 1, &target->invalid);
    } else if (count == 0) {
        if (rects)
            XFree(rects);
        return KYT_CAPTURE_STOP;
    }
    AddChanged(state, rects, count, &target->invalid);
    if (rects)
        XFree(rects);

    const RECTANGLE_16 extents = {0, 0, g->logical.width, g->logical.height};
    region16_intersect_rect(&target->invalid, &target->invalid, &extents);
    if (region16_is_empty(&target->invalid))
        return KYT_CAPTURE_OK;
    const RECTANGLE_16* box = region16_extents(&target->invalid);
    int32_t x = box->left, y = box->top, w = box->right - box->left, h = box->bottom - box->top;

    if (target->format == KYT_CAPTURE_FORMAT_YCOCGR420) {
        // The chroma planes take 2 x 2 blocks: the converted box starts and ends on even positions.
        const int32_t right = std::min<int32_t>((x + w + 1) & ~1, g->logical.width & ~1);
        const int32_t bottom = std::min<int32_t>((y + h + 1) & ~1, g->logical.height & ~1);
        x &= ~1;
        y &= ~1;
        w = right - x;
        h = bottom - y;
        if (w <= 0 || h <= 0)
            return KYT_CAPTURE_OK;
        const uint32_t stride = static_cast<uint32_t>(w) * 4;
        state->box.resize(static_cast<size_t>(stride) * static_cast<size_t>(h));
        if (!state->grab.GrabLogical(g, x, y, w, h, state->box.data(), stride))
            return KYT_CAPTURE_FAILED;
        uint8_t* planes[3] = {
            target->nextPlanes[0] + x + static_cast<size_t>(y) * target->nextStrides[0],
            target->nextPlanes[1] + x / 2 + static_cast<size_t>(y / 2) * target->nextStrides[1],
            target->nextPlanes[2] + x / 2 + static_cast<size_t>(y / 2) * target->nextStrides[2],
        };
        const int32_t strides[3] = {static_cast<int32_t>(target->nextStrides[0]),
                                    static_cast<int32_t>(target->nextStrides[1]),
                                    static_cast<int32_t>(target->nextStrides[2])};
        Xpp_RGBToYCoCgR420_8u_P3AC4R(state->box.data(), static_cast<int32_t>(stride), planes, strides, w, h);
        return KYT_CAPTURE_OK;
    }
    uint8_t* at = target->rgb + static_cast<size_t>(y) * target->rgbStride + static_cast<size_t>(x) * 4;
    if (!state->grab.GrabLogical(g, x, y, w, h, at, target->rgbStride))
        return KYT_CAPTURE_FAILED;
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
    auto* state = new (std::nothrow) DxgiState();
    if (!api || !state) {
        delete api;
        delete state;
        return nullptr;
    }
    state->geometry = geometry;
    state->displayName = displayName ? displayName : "";
    api->Name = Name;
    api->Load = Load;
    api->Unload = Unload;
    api->Capture = Capture;
    api->Destroy = Destroy;
    api->state = state;
    return api;
}
