#include "app/session_input.h"

#include "core/keyboard.h"
#include "session/sharee.h"
#include "utils/string.h"

#include <cstring>

using namespace kyt::win;

bool KytSessionInput_MapPoint(const KytSessionViewPlacement* view, LPARAM lParam, POINT* point)
{
    const int32_t x = LOWORD(static_cast<uintptr_t>(lParam));
    const int32_t y = HIWORD(static_cast<uintptr_t>(lParam));
    if (!view || !point)
        return false;
    const bool onImage = x >= view->originX && x < view->originX + view->viewWidth && y >= view->originY &&
                         y < view->originY + view->viewHeight;
    if (!onImage || view->zoom <= 0) {
        *point = POINT{x, y};
        return false;
    }
    point->x = (view->hPos + x - view->originX) * 100 / view->zoom;
    point->y = (view->vPos + y - view->originY) * 100 / view->zoom;
    return true;
}

POINT KytSessionInput_RemotePoint(POINT viewPoint, float scale)
{
    if (!(scale > 0.0f))
        return viewPoint;
    return POINT{static_cast<int32_t>(static_cast<float>(viewPoint.x) / scale),
                 static_cast<int32_t>(static_cast<float>(viewPoint.y) / scale)};
}

uint8_t KytSessionInput_ButtonBit(UINT msg, WPARAM wParam, bool* down)
{
    bool press = false;
    uint8_t bit = 0;
    switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        press = true;
        [[fallthrough]];
    case WM_LBUTTONUP:
        bit = KYT_SESSION_BUTTON_LEFT;
        break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
        press = true;
        [[fallthrough]];
    case WM_RBUTTONUP:
        bit = KYT_SESSION_BUTTON_RIGHT;
        break;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
        press = true;
        [[fallthrough]];
    case WM_MBUTTONUP:
        bit = KYT_SESSION_BUTTON_MIDDLE;
        break;
    case WM_XBUTTONDOWN:
    case WM_XBUTTONDBLCLK:
        press = true;
        [[fallthrough]];
    case WM_XBUTTONUP:
        if (HIWORD(wParam) == 1)
            bit = KYT_SESSION_BUTTON_X1;
        else if (HIWORD(wParam) == 2)
            bit = KYT_SESSION_BUTTON_X2;
        break;
    default:
        break;
    }
    if (down)
        *down = bit != 0 && press;
    return bit;
}

int16_t KytSessionInput_WheelDelta(WPARAM wParam)
{
    return static_cast<int16_t>(HIWORD(wParam));
}

bool KytSessionInput_IsExtendedKey(uint32_t vk, bool flagged)
{
    if (vk == 161)
        return false;
    const uint32_t low = vk & 0xFF;
    return (low >= 33 && low <= 40) || flagged;
}

int KytSessionInput_KeepsCombinationLocal(int mode, bool fullScreen)
{
    switch (mode) {
    case KYT_APPLY_KEYS_REMOTE:
        return 0;
    case KYT_APPLY_KEYS_FULLSCREEN:
        return fullScreen ? 0 : 1;
    default:
        return 1;
    }
}

int KytSessionInput_SuppressForUnicode(bool sendUnicode, uint32_t code)
{
    if (!sendUnicode || (code & KYT_KEYBOARD_EXTENDED))
        return 0;
    switch (code & 0xFF) {
    case 8:   // Backspace
    case 9:   // Tab
    case 13:  // Enter
    case 27:  // Esc
    case 32:  // Space
    case 46:  // Delete
    case 160: // left Shift
    case 162: // left Ctrl
        return 0;
    default:
        return 1;
    }
}

uint8_t KytSessionInput_UnicodeFlags(size_t length)
{
    if (length < 1 || length > 4)
        return 0;
    return static_cast<uint8_t>((length - 1) << 6);
}

int KytSessionInput_TypeText(KytSharee* sharee, const char* text)
{
    if (!text)
        return -1;
    const char* cursor = text;
    size_t remaining = std::strlen(text);
    while (remaining > 0) {
        char sequence[4];
        const char* before = cursor;
        const int length = KytString_GetUtf8Sequence(&cursor, remaining, sequence, sizeof(sequence));
        if (length <= 0) {
            if (length < 0)
                return 1; // the text ends inside a character: nothing more to send
            ++cursor;     // a byte that starts no character
            --remaining;
            continue;
        }
        remaining -= static_cast<size_t>(cursor - before);
        if (KytSharee_SendUnicodeEvent(sharee, KytSessionInput_UnicodeFlags(static_cast<size_t>(length)),
                                       reinterpret_cast<const uint8_t*>(sequence), static_cast<size_t>(length)) != 1)
            return -1;
    }
    return 1;
}
