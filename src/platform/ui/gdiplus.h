// The few GDI+ calls the toolkit draws with, in the shape of GDI+'s flat API
// (kyt::win), over an antialiased QPainter. A graphics object is made from a
// memory device context with a bitmap selected (it draws on that bitmap);
// other contexts are refused. GDI+ must be started (GdiplusStartup) for any
// call to work. UI thread only.
#pragma once

#include "platform/ui/gdi.h"

#include <cstdint>
#include <vector>

namespace kyt::win {

enum GpStatus : int {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    GdiplusNotInitialized = 18,
};
using ARGB = uint32_t; // 0xAARRGGBB

struct GdiplusStartupInput {
    uint32_t GdiplusVersion = 1;
    void* DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
    void* NotificationHook = nullptr;
    void* NotificationUnhook = nullptr;
};

// Every successful start gives a token that one shutdown takes back.
GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
void GdiplusShutdown(uintptr_t token);

struct GpGraphics;
struct GpBrush;
struct GpSolidFill;

enum MatrixOrder : int { MatrixOrderPrepend = 0, MatrixOrderAppend = 1 };
enum InterpolationMode : int { InterpolationModeHighQualityBicubic = 7 };
enum SmoothingMode : int { SmoothingModeAntiAlias = 4 };

GpStatus GdipCreateFromHDC(HDC hdc, GpGraphics** graphics);
GpStatus GdipDeleteGraphics(GpGraphics* graphics);
GpStatus GdipTranslateWorldTransform(GpGraphics* graphics, float dx, float dy, MatrixOrder order);
GpStatus GdipRotateWorldTransform(GpGraphics* graphics, float angle, MatrixOrder order);
GpStatus GdipSetInterpolationMode(GpGraphics* graphics, InterpolationMode mode);
GpStatus GdipSetSmoothingMode(GpGraphics* graphics, SmoothingMode mode);
GpStatus GdipCreateSolidFill(ARGB color, GpSolidFill** brush);
GpStatus GdipDeleteBrush(GpBrush* brush);
inline GpBrush* AsBrush(GpSolidFill* fill)
{
    return reinterpret_cast<GpBrush*>(fill);
}
GpStatus GdipFillEllipseI(GpGraphics* graphics, GpBrush* brush, int x, int y, int width, int height);

} // namespace kyt::win

namespace kyt::win::test {
// Whether GDI+ runs (a start not yet shut down).
int GdiplusStarts();
// Makes the next GdiplusStartup calls fail (GenericError).
void SetGdiplusStartupFails(bool fails);
// The ellipses filled so far: colour and the centre in device coordinates.
struct GdiplusFill {
    ARGB color = 0;
    double centreX = 0;
    double centreY = 0;
    double width = 0;
};
std::vector<GdiplusFill> TakeGdiplusFills();
} // namespace kyt::win::test
