// The last capture back ends: "DX9", listed but never active, and "GDI", which reads the whole capture surface
// (MIT-SHM, else XGetImage), scaled to the logical size, and finds the changes by comparing it with the previous
// frame in 16 x 16 tiles.
#include <new>
#include <string>
#include <vector>

#include "codec/primitives.h"
#include "platform/x11/capture.h"
#include "platform/x11/capture_grab.h"
#include "utils/log.h"

#define TAG "KytGdiCapture"

namespace {

// ---- DX9 ----

struct Dx9State {
    CaptureGeometry* geometry = nullptr;
};

const char* Dx9Name()
{
    return "DX9";
}

const char* Dx9Describe()
{
    return "unused capture entry";
}

int Dx9Load(CaptureApi* /*api*/)
{
    return -1;
}

int Dx9Unload(CaptureApi* /*api*/)
{
    return 1;
}

int Dx9Capture(CaptureApi* /*api*/, CaptureTarget* /*target*/)
{
    return KYT_CAPTURE_FAILED; // never called: the entry never becomes active
}

void Dx9Destroy(CaptureApi* api)
{
    if (!api)
        return;
    Dx9Unload(api);
    delete static_cast<Dx9State*>(api->state);
    delete api;
}

// ---- GDI ----

} // namespace

struct KytGdiCaptureInternal {
    CaptureGeometry* geometry = nullptr;
    std::string displayName;
    KytScreenGrab grab;
    bool created = false;
    bool includeLayered = false; // what CAPTUREBLT adds on a desktop without composition; X images always have it
    std::vector<uint8_t> bitmap; // logical size, stride width x 4
    uint32_t stride = 0;

    // Always usable; without composition the copy includes layered windows (as X images always do).
    int Load()
    {
        if (geometry->flags & KYT_CAPTURE_FLAG_NO_COMPOSITION) {
            KYT_LOG_I(TAG, "the display has no Composite extension: whole-screen capture serves");
            includeLayered = true;
        }
        return 1;
    }
};

namespace {

KytGdiCaptureInternal* Gdi(CaptureApi* api)
{
    return static_cast<KytGdiCaptureInternal*>(api->state);
}

const char* GdiName()
{
    return "GDI";
}

const char* GdiDescribe()
{
    return "whole-screen capture";
}

int GdiLoad(CaptureApi* api)
{
    return Gdi(api)->Load();
}

int GdiUnload(CaptureApi* api)
{
    KytGdiCaptureInternal* state = Gdi(api);
    state->grab.Close();
    state->bitmap.clear();
    state->bitmap.shrink_to_fit();
    state->created = false;
    return 1;
}

int GdiCapture(CaptureApi* api, CaptureTarget* target)
{
    KytGdiCaptureInternal* state = Gdi(api);
    const CaptureGeometry* g = state->geometry;
    const int32_t width = g->logical.width;
    const int32_t height = g->logical.height;
    if (width <= 0 || height <= 0)
        return KYT_CAPTURE_OK;
    if (!state->created) {
        if (!state->grab.Open(state->displayName, g->physical.width, g->physical.height, true))
            return KYT_CAPTURE_OK; // nothing to read from; the screen copy is not checked
        state->stride = static_cast<uint32_t>(width) * 4;
        if (g->logical.width != g->physical.width || g->logical.height != g->physical.height)
            state->bitmap.assign(static_cast<size_t>(state->stride) * static_cast<size_t>(height), 0);
        state->created = true;
    }
    // At 100 % the shared segment is the bitmap; otherwise the image is scaled into the bitmap.
    const uint8_t* pixels = state->bitmap.data();
    uint32_t stride = state->stride;
    if (g->logical.width == g->physical.width && g->logical.height == g->physical.height) {
        pixels = state->grab.Peek(g->physical.x, g->physical.y, width, height, &stride);
        if (!pixels)
            return KYT_CAPTURE_OK; // the result of the screen copy is not checked
    } else if (!state->grab.GrabLogical(g, 0, 0, width, height, state->bitmap.data(), state->stride)) {
        return KYT_CAPTURE_OK;
    }

    KytEdgeRect changed{};
    if (target->format == KYT_CAPTURE_FORMAT_YCOCGR420) {
        const int32_t strides[3] = {static_cast<int32_t>(target->nextStrides[0]),
                                    static_cast<int32_t>(target->nextStrides[1]),
                                    static_cast<int32_t>(target->nextStrides[2])};
        Xpp_RGBToYCoCgR420_8u_P3AC4R(pixels, static_cast<int32_t>(stride), target->nextPlanes, strides, width, height);
        if (Xpp_Compare8(target->prevPlanes[0], static_cast<int32_t>(target->prevStrides[0]), target->nextPlanes[0],
                         strides[0], width, height, &changed) > 0) {
            const RECTANGLE_16 r = {static_cast<UINT16>(changed.left), static_cast<UINT16>(changed.top),
                                    static_cast<UINT16>(changed.right), static_cast<UINT16>(changed.bottom)};
            region16_union_rect(&target->invalid, &target->invalid, &r);
        }
        return KYT_CAPTURE_OK;
    }
    if (Xpp_Compare32(pixels, static_cast<int32_t>(stride), target->rgb, static_cast<int32_t>(target->rgbStride), width,
                      height, &changed) > 0) {
        const RECTANGLE_16 r = {static_cast<UINT16>(changed.left), static_cast<UINT16>(changed.top),
                                static_cast<UINT16>(changed.right), static_cast<UINT16>(changed.bottom)};
        region16_union_rect(&target->invalid, &target->invalid, &r);
        const RECTANGLE_16* box = region16_extents(&target->invalid);
        Xpp_Copy(target->rgb, static_cast<int32_t>(target->rgbStride), box->left, box->top, box->right - box->left,
                 box->bottom - box->top, pixels, static_cast<int32_t>(stride), box->left, box->top);
    }
    return KYT_CAPTURE_OK;
}

void GdiDestroy(CaptureApi* api)
{
    if (!api)
        return;
    GdiUnload(api);
    delete Gdi(api);
    delete api;
}

} // namespace

CaptureApi* KytDx9Capture_New(CaptureGeometry* geometry, const char* /*displayName*/)
{
    auto* api = new (std::nothrow) CaptureApi{};
    auto* state = new (std::nothrow) Dx9State();
    if (!api || !state) {
        delete api;
        delete state;
        return nullptr;
    }
    state->geometry = geometry;
    api->Name = Dx9Name;
    api->Describe = Dx9Describe;
    api->Load = Dx9Load;
    api->Unload = Dx9Unload;
    api->Capture = Dx9Capture;
    api->Destroy = Dx9Destroy;
    api->state = state;
    return api;
}

CaptureApi* KytGdiCapture_New(CaptureGeometry* geometry, const char* displayName)
{
    auto* api = new (std::nothrow) CaptureApi{};
    auto* state = new (std::nothrow) KytGdiCaptureInternal();
    if (!api || !state) {
        delete api;
        delete state;
        return nullptr;
    }
    state->geometry = geometry;
    state->displayName = displayName ? displayName : "";
    api->Name = GdiName;
    api->Describe = GdiDescribe;
    api->Load = GdiLoad;
    api->Unload = GdiUnload;
    api->Capture = GdiCapture;
    api->Destroy = GdiDestroy;
    api->state = state;
    return api;
}
