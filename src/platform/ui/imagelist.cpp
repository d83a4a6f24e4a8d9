/*
 * Keeps lists of equally sized images behind opaque handles and shows one image as a drag picture
 * at the pointer. Images enter a list through Fit, so a stored image has its list's exact size and
 * one pixel format. The drag functions share one global record: begin fills it, enter sets the
 * origin and shows the window, move shifts it, leave hides it and end clears it. The drag holds
 * its own image, so its list may be destroyed meanwhile.
 */
#include "platform/ui/comctl_internal.h"

#include "platform/ui/gdi_internal.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>

#include <map>

namespace kyt::win::detail {
namespace {

struct ImageListRecord {
    int cx = 0;
    int cy = 0;
    UINT flags = 0;
    std::vector<QImage> images;
};

// UI thread only; handles are never reused.
std::map<uintptr_t, std::unique_ptr<ImageListRecord>> g_lists;
uintptr_t g_nextList = 0x7A000;

// The map keeps ownership; the pointer is good until ImageList_Destroy. A handle is only a map key
// cast to a pointer type and must not be dereferenced.
ImageListRecord* Find(HIMAGELIST list)
{
    auto it = g_lists.find(reinterpret_cast<uintptr_t>(list));
    return it == g_lists.end() ? nullptr : it->second.get();
}

QImage Fit(const QImage& image, int cx, int cy)
{
    // Premultiplied pixels keep the colour of transparent areas from bleeding into edges during
    // smooth scaling. Proportions are not kept: a 32 by 16 image in a 16 by 16 list is squeezed to
    // half its width.
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (out.width() != cx || out.height() != cy)
        out = out.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return out;
}

// The one drag image of the process.
struct Drag {
    bool active = false;
    QImage image;
    int hotX = 0;
    int hotY = 0;
    bool shown = false;
    POINT origin; // of the lock window, in screen coordinates
    POINT at;     // the image's top-left, screen coordinates
    QLabel* window = nullptr;
};
Drag g_drag;

void PlaceDragWindow()
{
    if (!g_drag.window)
        return;
    g_drag.window->move(g_drag.at.x, g_drag.at.y);
}

POINT LockOrigin(HWND lock)
{
    POINT origin{0, 0};
    // Null, the desktop and a dead window all mean plain screen coordinates. For others the origin
    // is the corner of the window rectangle, not of the client area.
    if (lock && lock != GetDesktopWindow() && IsLive(lock)) {
        RECT r{};
        GetWindowRect(lock, &r);
        origin = POINT{r.left, r.top};
    }
    return origin;
}

} // namespace

int ImageListAddImage(HIMAGELIST list, const QImage& image)
{
    ImageListRecord* rec = Find(list);
    if (!rec || image.isNull())
        return -1;
    rec->images.push_back(Fit(image, rec->cx, rec->cy));
    return static_cast<int>(rec->images.size()) - 1;
}

QImage ImageListImage(HIMAGELIST list, int index)
{
    ImageListRecord* rec = Find(list);
    if (!rec || index < 0 || index >= static_cast<int>(rec->images.size()))
        return {};
    // QImage shares its pixels until one side changes them, so the result stays valid after the
    // list is gone.
    return rec->images[static_cast<size_t>(index)];
}

} // namespace kyt::win::detail

namespace kyt::win {

using namespace detail;

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int)
{
    // A zero width must be refused here because ImageList_Add divides by it.
    if (cx <= 0 || cy <= 0 || cx > 4096 || cy > 4096)
        return nullptr;
    auto rec = std::make_unique<ImageListRecord>();
    rec->cx = cx;
    rec->cy = cy;
    rec->flags = flags;
    const uintptr_t id = g_nextList++;
    g_lists[id] = std::move(rec);
    return reinterpret_cast<HIMAGELIST>(id);
}

BOOL ImageList_Destroy(HIMAGELIST list)
{
    return g_lists.erase(reinterpret_cast<uintptr_t>(list)) ? TRUE : FALSE;
}

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP)
{
    ImageListRecord* rec = Find(list);
    GdiPtr bitmap = LookupObject(image);
    if (!rec || !bitmap || bitmap->kind != GdiKind::Bitmap || bitmap->image.isNull())
        return -1;
    // A strip: as many images as the bitmap holds at the list's width.
    const int count = std::max(1, bitmap->image.width() / rec->cx);
    const int first = static_cast<int>(rec->images.size());
    // At list width 16, a bitmap 50 pixels wide gives 50 / 16 = 3 images and its last two columns
    // are dropped.
    for (int i = 0; i < count; ++i) {
        // A lone image is passed whole, so Fit scales it instead of cutting it: 20 pixels at list
        // width 16 shrink to 16. A bitmap narrower than the list is stretched likewise.
        const QImage part = count == 1 ? bitmap->image : bitmap->image.copy(i * rec->cx, 0, rec->cx, rec->cy);
        ImageListAddImage(list, part);
    }
    return first;
}

int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon)
{
    ImageListRecord* rec = Find(list);
    GdiPtr object = LookupObject(reinterpret_cast<HGDIOBJ>(icon));
    if (!rec || !object || object->kind != GdiKind::Icon || object->image.isNull())
        return -1;
    // Only -1 appends; any other index must name an existing image.
    if (index == -1)
        return ImageListAddImage(list, object->image);
    if (index < 0 || index >= static_cast<int>(rec->images.size()))
        return -1;
    rec->images[static_cast<size_t>(index)] = Fit(object->image, rec->cx, rec->cy);
    return index;
}

int ImageList_GetImageCount(HIMAGELIST list)
{
    ImageListRecord* rec = Find(list);
    return rec ? static_cast<int>(rec->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy)
{
    ImageListRecord* rec = Find(list);
    if (!rec || !cx || !cy)
        return FALSE;
    *cx = rec->cx;
    *cy = rec->cy;
    return TRUE;
}

BOOL ImageList_GetImageInfo(HIMAGELIST list, int index, IMAGEINFO* info)
{
    ImageListRecord* rec = Find(list);
    if (!rec || !info || index < 0 || index >= static_cast<int>(rec->images.size()))
        return FALSE;
    *info = IMAGEINFO{};
    // Describes the images as if they lay side by side in one strip: index 2 in a 16 by 16 list
    // gives left 32 and right 48. They are really stored one by one.
    info->rcImage = RECT{index * rec->cx, 0, (index + 1) * rec->cx, rec->cy};
    return TRUE;
}

BOOL ImageList_BeginDrag(HIMAGELIST list, int index, int hotX, int hotY)
{
    const QImage image = ImageListImage(list, index);
    if (image.isNull() || g_drag.active)
        return FALSE;
    // Overwriting the record loses no window, because an inactive drag has none: ImageList_EndDrag
    // deletes it before clearing the record.
    g_drag = Drag{};
    g_drag.active = true;
    g_drag.image = image;
    g_drag.hotX = hotX;
    g_drag.hotY = hotY;
    return TRUE;
}

BOOL ImageList_DragEnter(HWND lock, int x, int y)
{
    if (!g_drag.active)
        return FALSE;
    g_drag.origin = LockOrigin(lock);
    // The hot spot is the point of the image that sits under the pointer: origin 100, x 30 and
    // hotX 8 put the left edge at 122.
    g_drag.at = POINT{g_drag.origin.x + x - g_drag.hotX, g_drag.origin.y + y - g_drag.hotY};
    // The window is made on the first enter and reused until the drag ends. Without an application
    // object no widget can exist, and the drag then tracks its position only.
    if (!g_drag.window && QGuiApplication::instance()) {
        g_drag.window = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                Qt::WindowTransparentForInput);
        // The drag picture must not take the activation from the window the user is dragging in.
        g_drag.window->setAttribute(Qt::WA_ShowWithoutActivating);
        g_drag.window->setAttribute(Qt::WA_TranslucentBackground);
        g_drag.window->setPixmap(QPixmap::fromImage(g_drag.image));
        g_drag.window->resize(g_drag.image.size());
    }
    PlaceDragWindow();
    if (g_drag.window)
        g_drag.window->show();
    g_drag.shown = true;
    return TRUE;
}

BOOL ImageList_DragMove(int x, int y)
{
    // The origin is the one taken at the last enter, so a lock window that moves during the drag
    // does not shift it.
    if (!g_drag.active || !g_drag.shown)
        return FALSE;
    g_drag.at = POINT{g_drag.origin.x + x - g_drag.hotX, g_drag.origin.y + y - g_drag.hotY};
    PlaceDragWindow();
    return TRUE;
}

BOOL ImageList_DragLeave(HWND)
{
    if (!g_drag.active)
        return FALSE;
    // Hidden rather than deleted, so the next enter can show it again.
    if (g_drag.window)
        g_drag.window->hide();
    g_drag.shown = false;
    return TRUE;
}

void ImageList_EndDrag()
{
    // Deleting null does nothing, so ending a drag that never began or never got a window is
    // harmless.
    delete g_drag.window;
    g_drag = Drag{};
}

} // namespace kyt::win

namespace kyt::win::test {

int ImageListCount()
{
    return static_cast<int>(detail::g_lists.size());
}

bool DragImageShown(POINT* at)
{
    // The position is given even when the answer is false; it is then the last one recorded, or
    // the default.
    if (at)
        *at = detail::g_drag.at;
    return detail::g_drag.active && detail::g_drag.shown;
}

} // namespace kyt::win::test
