/*
 * Carries a remote cursor from its wire definition to the screen in two steps, joined by one slot.
 * KytSessionWindow_OnMouseCursor builds the image, leaves it in pendingCursor under cursorLock and
 * posts KYT_SESSION_MSG_CURSOR. ApplyRemoteCursor turns such an image into a system cursor that
 * the window record keeps, and ApplyCursor chooses between it and the arrow as the pointer enters
 * or leaves the view.
 */
#include "app/session_window.h"

#include "app/session_window_internal.h"
#include "app/session_window_parts.h"
#include "platform/ui/shell.h"
#include "platform/ui/window.h"

#include <cstring>
#include <memory>
#include <mutex>

// The session window's cursors: the local arrow, the remote cursor built on the receive thread and applied on the UI
// thread.
using namespace kyt::win;

namespace kyt_sw {

void ApplyCursor(KytSessionWindow* w)
{
    SetCursor(w->pointerInView && w->remoteCursor ? w->remoteCursor : w->arrowCursor);
}

// The local arrow: a classic 12 x 19 arrow, black with a white outline.
HCURSOR MakeArrowCursor()
{
    static const char* const rows[] = {
        "X...........", "XX..........", "X.X.........", "X..X........", "X...X.......", "X....X......", "X.....X.....",
        "X......X....", "X.......X...", "X........X..", "X.........X.", "X......XXXXX", "X...X..X....", "X..XX..X....",
        "X.X..X..X...", "XX...X..X...", "X.....X..X..", "......X..X..", ".......XX...",
    };
    const int width = 12;
    const int height = 19;
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old;
    uint8_t* bits;
    if (!MakeSection(nullptr, width, height, &dc, &bitmap, &old, &bits))
        return nullptr;
    auto* px = reinterpret_cast<uint32_t*>(bits);
    // Outline pixels black, the inside (between outline pixels on a row) white.
    for (int y = 0; y < height; ++y) {
        const char* row = rows[y];
        int first = -1;
        int last = -1;
        for (int x = 0; x < width; ++x) {
            if (row[x] == 'X') {
                if (first < 0)
                    first = x;
                last = x;
            }
        }
        // Row 3, "X..X", has first 0 and last 3, so pixels 1 and 2 turn white. The fill ends at
        // row 11 because lower rows have notches outside the shape: in row 16 it would paint
        // pixels 1 to 5.
        for (int x = 0; x < width; ++x) {
            if (row[x] == 'X')
                px[y * width + x] = 0xFF000000u;
            else if (y < 12 && first >= 0 && x > first && x < last)
                px[y * width + x] = 0xFFFFFFFFu;
        }
    }
    // The bitmap must leave the DC before the DC goes and the icon is made from it.
    SelectObject(dc, old);
    DeleteDC(dc);
    ICONINFO info;
    info.fIcon = FALSE;
    info.hbmColor = bitmap;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(bitmap);
    return reinterpret_cast<HCURSOR>(icon);
}

void ApplyRemoteCursor(KytSessionWindow* w, const KytSessionCursorImage& image)
{
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old;
    uint8_t* bits;
    if (!MakeSection(nullptr, static_cast<int32_t>(image.width), static_cast<int32_t>(image.height), &dc, &bitmap, &old,
                     &bits))
        return;
    // Needs exactly width x height pixels; 32-bit rows carry no padding, so one copy does.
    std::memcpy(bits, image.pixels.data(), image.pixels.size() * 4);
    SelectObject(dc, old);
    DeleteDC(dc);
    ICONINFO info;
    info.fIcon = FALSE;
    info.xHotspot = image.hotspotX;
    info.yHotspot = image.hotspotY;
    info.hbmColor = bitmap;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(bitmap);
    // On failure the previous remote cursor stays in use.
    if (!icon)
        return;
    if (w->remoteCursor)
        DestroyIcon(reinterpret_cast<HICON>(w->remoteCursor));
    w->remoteCursor = reinterpret_cast<HCURSOR>(icon);
    SetClassCursor(w->hwnd, w->remoteCursor);
    if (w->pointerInView && !w->localCursorHidden)
        SetCursor(w->remoteCursor);
    POINT p;
    if (GetCursorPos(&p))
        SetCursorPos(p.x, p.y);
}

} // namespace kyt_sw

using namespace kyt_sw;

int KytSessionWindow_OnMouseCursor(KytSessionWindow* w, KytInput*, const KytMouseCursorDef* cursor)
{
    if (!w)
        return -1;
    auto image = std::make_unique<KytSessionCursorImage>();
    if (KytSessionView_BuildCursor(cursor, image.get()) < 1)
        return -1;
    // The newest cursor waits in the record (a message lost with its window takes nothing with it).
    bool post;
    {
        std::lock_guard guard(w->cursorLock);
        // A filled slot means a message is already on its way: of three quick cursors the first
        // posts, the others just replace the image.
        post = !w->pendingCursor;
        w->pendingCursor = std::move(image);
    }
    // A failed post must empty the slot, or later cursors would find it filled and never post.
    if (post && (!w->hwnd || !PostMessageW(w->hwnd, KYT_SESSION_MSG_CURSOR, 0, 0))) {
        std::lock_guard guard(w->cursorLock);
        w->pendingCursor.reset();
        return -1;
    }
    return 1;
}
