// The desktop platform object's record, shared by the files of the X11 platform; not part of its interface.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/surface.h"
#include "platform/x11/capture.h"
#include "platform/x11/input.h"
#include "platform/x11/visual_effects.h"
#include "services/system_interface.h"
#include "utils/callback.h"
#include "utils/event.h"

struct KytCodec;

// Positions of the six callbacks in the set.
enum KytSystemCallbackIndex : int {
    KYT_SYSTEM_CB_ACTION_SAS = 0,
    KYT_SYSTEM_CB_MOUSE_CURSOR = 1,
    KYT_SYSTEM_CB_MOUSE_POSITION = 2,
    KYT_SYSTEM_CB_SURFACE_CHANGE = 3,
    KYT_SYSTEM_CB_DISPLAY_CHANGE = 4,
    KYT_SYSTEM_CB_DAMAGE = 5,
    KYT_SYSTEM_CB_COUNT = 6,
};

struct KytSystemEx {
    KytSystem table; // first: the object is its table
    KytCallback callbacks[KYT_SYSTEM_CB_COUNT + 1];
    unsigned long lastCursor; // the XFixes serial of the last cursor reported; 0 = none
    bool cursorSeen;
    KytInjectionState input; // last position, button state, capture origin and scale
    KytInjector* injector;   // the one in use: own or a test's
    KytInjector* ownInjector;
    bool initialised;
    uint16_t layoutCounter;
    uint16_t capturedLayout;
    std::thread desktopThread;
    kyt_event stopEvent;  // manual-reset: the desktop thread ends
    kyt_event inputEvent; // auto-reset: records wait in the pipe
    int pipeRead;
    int pipeWrite;
    std::atomic<Display*> inputDesktop; // opened by the last capture-surface switch; null when none
    std::recursive_mutex lock;          // graphics update, surface update and resize
    Display* display;                   // the graphics calls' connection
    std::string displayName;
    int surfaceCount;
    SurfaceDescriptor* selected;
    SurfaceDescriptor surfaces[KYT_SURFACE_MAX];
    CaptureGeometry geometry;
    KytSurface* surface;
    uint16_t frameCounter;
    uint8_t* encodeBlock;  // the allocation: head room, then the encoded frame
    uint8_t* encodeBuffer; // KYT_UPDATE_HEAD_ROOM bytes past its start
    uint32_t encodeCapacity;
    KytCodec* codec;
    uint16_t codecId;
    // What was sent with a lossy coder since the last refinement (a box in surface coordinates) and when capture
    // last found a change: an idle screen is sent again with the codec's finest parameters.
    RECTANGLE_16 coarseBox;
    bool coarse;
    uint64_t lastChangeMs;
    uint32_t performanceFlags;
    KytVisualEffectsState* visualEffects;
    CaptureApi* captureApis[KYT_CAPTURE_API_MAX];
    int captureApiCount;
};

inline KytSystemEx* KytSystemEx_From(KytSystem* system)
{
    return reinterpret_cast<KytSystemEx*>(system);
}

// Codec and graphics pieces (capture.cpp).
bool KytSystemEx_CreateCodec(KytSystemEx* system);
void KytSystemEx_FreeCodec(KytSystemEx* system);
void KytSystemEx_ResetCodec(KytSystemEx* system);
int KytSystemEx_IsCodecSupported(KytSystem* system, uint16_t codecId);
int KytSystemEx_SetCodecQualityMode(KytSystem* system, uint32_t mode);
int KytSystemEx_SetCodecId(KytSystem* system, uint16_t codecId);
int KytSystemEx_SetCodecDef(KytSystem* system, const KytCodecDef* def);
int KytSystemEx_GetGraphicsUpdate(KytSystem* system, KytSystemReply* reply);
int KytSystemEx_CaptureEx(KytSystem* system, CaptureTarget* target);
// Fires "OnMouseCursor" when the cursor changed since the last report.
void KytSystemEx_CaptureCursor(KytSystemEx* system);
