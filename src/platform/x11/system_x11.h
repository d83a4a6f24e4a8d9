// The desktop platform object on X11 (KytSystemEx): displays from RandR monitors as surfaces, capture of the
// selected surface through the ordered back ends, graphics updates, the cursor through XFixes, input through an
// injector (XTest by default) and the desktop thread, which carries piped input, reports RandR screen changes and
// raises "OnDamage" when the screen was drawn on (an X Damage object of the root window, reported once per change
// noticed).
//
// Displays are the monitors RandR lists (the primary first); when none is primary, the first counts as primary.
// DPI of a monitor: DREX_DISPLAY_DPI when set (one value for every monitor, or a comma-separated value per
// monitor index), else the monitor's size in pixels over its physical size, rounded to the nearest step of 24 DPI
// and at least 96; 96 when the physical size is unknown.
#pragma once

#include <cstdint>

#include "platform/x11/input.h"
#include "services/system_interface.h"

constexpr const char* KYT_MAIN_WINDOW_CLASS = "KytMainWindow"; // the window whose display is the default candidate

// The "KytSystem" platform entry: a new object on $DISPLAY, stored in the process-wide pointer; null when the
// display, an event, the pipe, the codec or the surface cannot be had.
KytSystem* KytSystemEx_New();
// The object of the process, or null.
KytSystem* KytSystemEx_Get();

// Replaces the injector (not owned; null restores the XTest injector of the object). Used by tests.
void KytSystemEx_SetInjector(KytSystem* system, KytInjector* injector);
// Injects a batch: directly on the calling thread without an input desktop, else through the desktop thread's
// pipe (one write per batch, so the records of one event stay together).
void KytSystemEx_InjectInputs(KytSystem* system, const KytOsInput* inputs, uint32_t count);
// Surface update, choosing the default surface when asked: fires "OnSurfaceChange"; 1.
int KytSystemEx_UpdateSurfaces(KytSystem* system, bool chooseDefault);
// The scale factor of the capture surface, as the last capture-surface switch computed it.
float KytSystemEx_GetScale(KytSystem* system);

// ---- Display enumeration, in pieces that need no server ----

// One monitor as RandR reports it.
struct KytX11Monitor {
    int32_t x, y, width, height; // pixels
    int32_t mmWidth, mmHeight;   // 0 when unknown
    bool primary;
    uint16_t rotation; // degrees
};

// The DPI of a monitor by its index and sizes (the override, else the physical size).
uint16_t KytX11_MonitorDpi(const KytX11Monitor* monitor, int index);
// The descriptor of a monitor at that index with that DPI: scale factor MulDiv(100, dpi, 96) / 100, logical
// rectangle = physical / factor (truncated), flags 0x11 for the primary.
SurfaceDescriptor KytX11_MakeDescriptor(const KytX11Monitor* monitor, int index, uint16_t dpi);
// Gives 0x10 to the descriptor whose physical rectangle holds most of the window rectangle (the first on a tie,
// never an area of 0).
void KytX11_MarkDefaultCandidate(SurfaceDescriptor* surfaces, int count, const KytEdgeRect* window);
// Degrees of a RandR rotation (RR_Rotate_* bits; reflections ignored).
uint16_t KytX11_RotationDegrees(uint16_t rotation);
// The scale factor of a DPI: MulDiv(100, dpi, 96) / 100.
float KytX11_ScaleFactor(uint16_t dpi);

// ---- Operating-system description ----

// Fills the description as GetInfo does, reading the os-release file at that path (null: the system's).
int KytSystemEx_FillInfo(KytSystemInfo* info, const char* osReleasePath);
// The number a release-id text holds (its leading decimal digits), 0 when none.
uint32_t KytSystemEx_ParseReleaseId(const char* text);
