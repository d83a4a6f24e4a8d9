/*
 * Turns window messages and hooked keys into mouse, wheel, key and Unicode events for the sharee.
 * Mouse messages enter through KytSessionWindow_HandleInput, are mapped onto the image, stored in
 * the window and sent from there. Keys take another path: the low-level hook finds the focused
 * session window and feeds its keyboard object, whose callbacks then send or hold back each key.
 * Characters arrive as WM_CHAR and are sent only in send-Unicode mode. The hook, its window count
 * and the class atom are shared by the process, so every successful KytSessionWindow_InputNew
 * needs its KytSessionWindow_InputFree.
 */
#include "app/session_input.h"

#include "app/session_commands.h"
#include "app/session_window_internal.h"
#include "channel/companions.h"
#include "core/input.h"
#include "core/keyboard.h"
#include "platform/ui/keyhook.h"
#include "session/sharee.h"
#include "ui/utilities.h"
#include "utils/log.h"
#include "utils/string.h"

#include <cstdlib>
#include <cstring>

using namespace kyt::win;
namespace hook = kyt::keyhook;

namespace {

constexpr const char* TAG = "KytSessionWindow";

// The process-wide hook: the count of session windows and the handle while installed.
int g_windowCount = 0;
// Null also while windows are counted but the hook was turned off by the environment or could not
// be installed; KytSessionWindow_UpdateKeyboardGrab takes no grab then.
hook::HHOOK g_hook = nullptr;
// The class atom of the session windows (the hook acts only for a focused window of this class).
ATOM g_sessionAtom = 0;

// Per window: a high surrogate waiting for its low half (WM_CHAR brings one UTF-16 unit at a time), and the
// window handle.
struct InputState {
    // 0 means that no half is waiting, which is unambiguous because a high surrogate lies in
    // 0xD800 to 0xDBFF.
    WCHAR pendingHigh = 0;
    HWND hwnd = nullptr; // the window, kept for the release of its grab after it is gone
};

InputState* StateOf(KytSessionWindow* w)
{
    return static_cast<InputState*>(w->inputState);
}

bool InputEnabled(KytSessionWindow* w)
{
    return w->input && KytInput_IsEnabled(w->input);
}

// Gathers a snapshot for the mapping. The view size and zoom are copied under the window's lock,
// which the renderer also holds when it reads them; without a current view the origin and scroll
// position stay 0.
KytSessionViewPlacement Placement(KytSessionWindow* w)
{
    KytSessionViewPlacement p;
    if (w->current) {
        p.originX = w->current->originX;
        p.originY = w->current->originY;
        p.hPos = w->current->hPos;
        p.vPos = w->current->vPos;
    }
    std::lock_guard guard(w->lock);
    p.viewWidth = w->viewWidth;
    p.viewHeight = w->viewHeight;
    p.zoom = w->zoom;
    return p;
}

} // namespace

bool KytSessionInput_MapPoint(const KytSessionViewPlacement* view, LPARAM lParam, POINT* point)
{
    // The words are read unsigned, so a point left of or above the client area becomes a large
    // number: -5 reads as 65531 and falls off the image.
    const int32_t x = LOWORD(static_cast<uintptr_t>(lParam));
    const int32_t y = HIWORD(static_cast<uintptr_t>(lParam));
    if (!view || !point)
        return false;
    const bool onImage = x >= view->originX && x < view->originX + view->viewWidth && y >= view->originY &&
                         y < view->originY + view->viewHeight;
    // Testing the zoom here also keeps the divisions below from dividing by zero.
    if (!onImage || view->zoom <= 0) {
        *point = POINT{x, y};
        return false;
    }
    // Multiplied before dividing, so that the integer division loses less. With originX 10, hPos
    // 50 and zoom 200, a client x of 110 gives (50 + 110 - 10) * 100 / 200 = 75.
    point->x = (view->hPos + x - view->originX) * 100 / view->zoom;
    point->y = (view->vPos + y - view->originY) * 100 / view->zoom;
    return true;
}

POINT KytSessionInput_RemotePoint(POINT viewPoint, float scale)
{
    // Written as a negation so that NaN is caught along with zero and negative scales; the point
    // then stays as it is. At a scale of 1.5, an x of 100 becomes 66.
    if (!(scale > 0.0f))
        return viewPoint;
    return POINT{static_cast<int32_t>(static_cast<float>(viewPoint.x) / scale),
                 static_cast<int32_t>(static_cast<float>(viewPoint.y) / scale)};
}

// A double-click message stands in for the second press, so it counts as a press; each press case
// falls through to its release case to share the bit.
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
    // An X button message with an unknown high word has set press but no bit, so down is tied to
    // the bit as well.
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
    // Tested on the whole code and before the flag, so a flagged right Shift is still answered as
    // not extended.
    if (vk == 161)
        return false;
    const uint32_t low = vk & 0xFF;
    return (low >= 33 && low <= 40) || flagged;
}

// Unknown modes fall to the default and stay local, like KYT_APPLY_KEYS_LOCAL.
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
    // An extended key goes out as a key whatever its low byte is; the list below is consulted only
    // for the others. For example, a plain 65 (A) is swallowed, but not when the mode is off.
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
    // 0 is also the value for a length of 1, so the result alone does not tell a bad length from a
    // single byte. A length of 3 gives 2 << 6 = 128.
    if (length < 1 || length > 4)
        return 0;
    return static_cast<uint8_t>((length - 1) << 6);
}

// Walks the text one character at a time, with cursor and remaining moving together. An empty text
// answers 1 without sending; after a failed send, the characters before it have already gone out.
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
        // The reader has moved the cursor past the sequence, so the distance from its old place is
        // what was consumed.
        remaining -= static_cast<size_t>(cursor - before);
        if (KytSharee_SendUnicodeEvent(sharee, KytSessionInput_UnicodeFlags(static_cast<size_t>(length)),
                                       reinterpret_cast<const uint8_t*>(sequence), static_cast<size_t>(length)) != 1)
            return -1;
    }
    return 1;
}

// ---- The session window's input part ----

bool KytSessionWindow_MapPoint(KytSessionWindow* window, LPARAM lParam, POINT* point)
{
    if (!window || !point)
        return false;
    const KytSessionViewPlacement placement = Placement(window);
    return KytSessionInput_MapPoint(&placement, lParam, point);
}

int KytSessionWindow_SendMouse(KytSessionWindow* window)
{
    // Returning here leaves the last sent position untouched, so once input is enabled again a
    // move is still compared with what the remote side last received.
    if (!window || !InputEnabled(window))
        return 1;
    float scale;
    {
        // Held only for the copy of the scale, so the send below runs without the window's lock.
        std::lock_guard guard(window->lock);
        scale = window->scale;
    }
    const POINT remote = KytSessionInput_RemotePoint(POINT{window->mouseX, window->mouseY}, scale);
    const int result = KytSharee_SendMouseEvent(window->sharee, window->buttonMask, static_cast<uint16_t>(remote.x),
                                                static_cast<uint16_t>(remote.y));
    // Recorded whatever the send answered. WM_MOUSEMOVE compares against these view positions,
    // taken before the DPI division, so a move that failed is not repeated at the same point.
    window->lastX = window->mouseX;
    window->lastY = window->mouseY;
    window->lastMask = window->buttonMask;
    return result;
}

int KytSessionWindow_TypeText(KytSessionWindow* window, const char* text)
{
    if (!window || !text)
        return -1;
    return KytSessionInput_TypeText(window->sharee, text);
}

// Answers 1 to keep the combination local and 0 to give it to the remote machine; the window's
// commands are asked before the mode is.
int KytSessionWindow_OnShortcut(void* context, KytKeyboard*, int index)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    if (!w)
        return 1;
    // A command's shortcut runs the command and stays local.
    if (KytSessionWindow_RunShortcutCommand(w, index) == 1)
        return 1;
    return KytSessionInput_KeepsCombinationLocal(w->applyKeyCombinations, w->fullscreen);
}

int KytSessionWindow_OnBeforeOutput(void* context, KytKeyboard*, uint32_t code)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    return w ? KytSessionInput_SuppressForUnicode(w->sendUnicode, code) : 0;
}

int KytSessionWindow_OnOutput(void* context, KytKeyboard*, uint32_t code)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    if (!w || !InputEnabled(w))
        return -1;
    // Bit 16 of the code travels as a separate 0 or 1, and the low 16 bits go as the key value.
    return KytSharee_SendKeyboardEvent(w->sharee, static_cast<uint8_t>((code >> 16) & 1),
                                       static_cast<uint16_t>(code & 0xFFFF));
}

void KytSessionWindow_OnToggle(void* context, KytKeyboard*, uint16_t state)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    if (w && InputEnabled(w))
        KytSharee_SendToggleEvent(w->sharee, 0, state);
}

// The low bit of GetKeyState tells whether a lock key is toggled on, not whether it is held down.
uint16_t KytSessionWindow_GetToggleKeys(void*, KytKeyboard*)
{
    uint16_t bits = 0;
    if (hook::GetKeyState(hook::VK_SCROLL) & 1)
        bits |= KYT_INPUT_TOGGLE_SCROLL_LOCK;
    if (hook::GetKeyState(hook::VK_NUMLOCK) & 1)
        bits |= KYT_INPUT_TOGGLE_NUM_LOCK;
    if (hook::GetKeyState(hook::VK_CAPITAL) & 1)
        bits |= KYT_INPUT_TOGGLE_CAPS_LOCK;
    if (hook::GetKeyState(hook::VK_KANA) & 1)
        bits |= KYT_INPUT_TOGGLE_KANA;
    return bits;
}

int KytSessionWindow_GetKeyState(void*, KytKeyboard*, uint8_t vk)
{
    // The high bit means that the key is down now; the low bit is masked off because it does not
    // say that.
    return (hook::GetAsyncKeyState(vk) & 0x8000) ? 1 : 0;
}

LRESULT KytSessionWindow_LowLevelKeyboardProc(int code, WPARAM wParam, LPARAM lParam)
{
    const HWND focus = GetFocus();
    // The atom stays 0 until a session window first receives WM_SETFOCUS, so until then every key
    // passes on. The class check must also come before the user data is read below, since a window
    // of another class may keep something else there.
    if (code != hook::HC_ACTION || !focus || !g_sessionAtom || GetClassAtom(focus) != g_sessionAtom)
        return hook::CallNextHookEx(g_hook, code, wParam, lParam);
    bool down;
    // Keys pressed while Alt is held arrive as the SYS variants, so Alt+Tab would be missed
    // without them.
    if (wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN)
        down = true;
    else if (wParam == WM_KEYUP || wParam == WM_SYSKEYUP)
        down = false;
    else
        return hook::CallNextHookEx(g_hook, 0, wParam, lParam);
    auto* w = reinterpret_cast<KytSessionWindow*>(GetWindowLongPtrW(focus, GWLP_USERDATA));
    const auto* info = reinterpret_cast<const hook::KBDLLHOOKSTRUCT*>(lParam);
    if (w && w->keyboard && info) {
        // Builds the code for the keyboard object: the virtual key in the low byte, with the
        // extended and down flags added. Page Up (33) gets the extended flag even when the event
        // does not carry it.
        uint32_t key = info->vkCode & 0xFF;
        if (KytSessionInput_IsExtendedKey(info->vkCode, (info->flags & hook::LLKHF_EXTENDED) != 0))
            key |= KYT_KEYBOARD_EXTENDED;
        if (down)
            key |= KYT_KEYBOARD_DOWN;
        // 0: a combination for the remote machine, which the local system must not see.
        if (KytKeyboard_Input(w->keyboard, key) == 0)
            return 1;
    }
    return hook::CallNextHookEx(g_hook, 0, wParam, lParam);
}

// The count rises even when no hook is installed, so that each window's
// KytSessionWindow_UnhookKeyboard still balances it.
int KytSessionWindow_HookKeyboard()
{
    if (g_windowCount++ == 0) {
        // Only the presence of the variable matters; its value is not looked at.
        if (std::getenv("DREX_DISABLE_KEYBOARD")) {
            KYT_LOG_W(TAG, "KytSessionWindow_HookKeyboard: Disabling keyboard hook to avoid freeze when using the "
                           "debugger");
        } else {
            // Thread id 0 makes the hook cover all threads of the desktop, not just this one.
            g_hook = hook::SetWindowsHookExW(hook::WH_KEYBOARD_LL, KytSessionWindow_LowLevelKeyboardProc, nullptr, 0);
        }
    }
    return 1;
}

void KytSessionWindow_UnhookKeyboard()
{
    // An unpaired call must not push the count below zero, or the next first window would not
    // install the hook.
    if (g_windowCount <= 0)
        return;
    if (--g_windowCount == 0 && g_hook) {
        hook::UnhookWindowsHookEx(g_hook);
        g_hook = nullptr;
    }
}

bool KytSessionWindow_IsKeyboardHooked()
{
    return g_hook != nullptr;
}

int KytSessionWindow_InputNew(KytSessionWindow* window)
{
    if (!window)
        return -1;
    auto* state = new (std::nothrow) InputState;
    window->keyboard = KytKeyboard_New();
    // Both allocations are checked together and undone together. The hook is not counted yet, so a
    // failure here leaves nothing for KytSessionWindow_InputFree to balance.
    if (!state || !window->keyboard) {
        delete state;
        KytKeyboard_Free(window->keyboard);
        window->keyboard = nullptr;
        return -1;
    }
    // A set inputState marks the input part as alive: KytSessionWindow_InputFree and
    // KytSessionWindow_HandleInput do nothing without it.
    window->inputState = state;
    KytKeyboard* k = window->keyboard;
    KytKeyboard_RegisterCallback(k, "OnBeforeOutput", KytSessionWindow_OnBeforeOutput, window);
    KytKeyboard_RegisterCallback(k, "OnOutput", KytSessionWindow_OnOutput, window);
    KytKeyboard_RegisterCallback(k, "OnShortcut", KytSessionWindow_OnShortcut, window);
    KytKeyboard_RegisterCallback(k, "OnToggle", KytSessionWindow_OnToggle, window);
    KytKeyboard_RegisterCallback(k, "GetToggleKeys", KytSessionWindow_GetToggleKeys, window);
    KytKeyboard_RegisterCallback(k, "GetKeyState", KytSessionWindow_GetKeyState, window);
    for (const KytSessionShortcut& s : KYT_SESSION_SYSTEM_SHORTCUTS)
        KytKeyboard_RegisterShortcut(k, s.modifiers, s.key);
    return KytSessionWindow_HookKeyboard();
}

void KytSessionWindow_InputFree(KytSessionWindow* window)
{
    if (!window || !window->inputState)
        return;
    // The window's own handle may already be cleared at this point, so the copy kept by
    // KytSessionWindow_UpdateKeyboardGrab serves instead. It has to be read before the state is
    // deleted below.
    const HWND hwnd = window->hwnd ? window->hwnd : StateOf(window)->hwnd;
    if (hwnd)
        hook::ReleaseKeyboardGrab(hwnd);
    // Uncounted before the keyboard object is freed. The hook may stay installed for other
    // windows, and its procedure skips a window whose keyboard is null.
    KytSessionWindow_UnhookKeyboard();
    KytKeyboard_Free(window->keyboard);
    window->keyboard = nullptr;
    delete StateOf(window);
    // Makes a second call return at the top, so the hook count drops only once per window.
    window->inputState = nullptr;
}

void KytSessionWindow_SetApplyKeyCombinations(KytSessionWindow* window, int mode)
{
    // A mode outside 0 to 2 is ignored and the current one stays in force.
    if (!window || mode < KYT_APPLY_KEYS_LOCAL || mode > KYT_APPLY_KEYS_FULLSCREEN)
        return;
    window->applyKeyCombinations = mode;
    KytSessionWindow_UpdateKeyboardGrab(window);
}

void KytSessionWindow_UpdateKeyboardGrab(KytSessionWindow* window)
{
    if (!window || !window->hwnd)
        return;
    // The handle is remembered whether or not a grab follows, so that the release at the end can
    // find it.
    if (InputState* state = StateOf(window))
        state->hwnd = window->hwnd;
    const int mode = window->applyKeyCombinations;
    // The hook is what feeds keys to the keyboard object here, so no grab is taken while it is
    // absent.
    const bool wanted = g_hook && GetFocus() == window->hwnd &&
                        (mode == KYT_APPLY_KEYS_REMOTE || (mode == KYT_APPLY_KEYS_FULLSCREEN && window->fullscreen));
    if (wanted)
        hook::GrabKeyboard(window->hwnd);
    else
        hook::ReleaseKeyboardGrab(window->hwnd);
}

namespace {

void OnButton(KytSessionWindow* w, UINT msg, WPARAM wParam, LPARAM lParam)
{
    POINT p;
    if (!KytSessionWindow_MapPoint(w, lParam, &p)) {
        // Off the image only the right button's release does something: the context menu at the pointer.
        if (msg == WM_RBUTTONUP && w->hwnd) {
            // Read as signed values, unlike in the mapping, so that a point outside the client
            // area keeps its true place on the screen.
            POINT screen{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            ClientToScreen(w->hwnd, &screen);
            const UINT command = KytSessionWindow_TrackContextMenu(w, screen);
            // 0 means that no command was chosen. The handle is tested again because the window
            // may have gone while the menu was open.
            if (command && w->hwnd)
                SendMessageW(w->hwnd, WM_COMMAND, command, 0);
        }
        return;
    }
    bool down = false;
    const uint8_t bit = KytSessionInput_ButtonBit(msg, wParam, &down);
    if (!bit)
        return;
    // Only this button's bit changes, so the others stay held: with left down (1), pressing right
    // gives 3, and releasing left then leaves 2.
    w->buttonMask = down ? static_cast<uint8_t>(w->buttonMask | bit) : static_cast<uint8_t>(w->buttonMask & ~bit);
    // The position has to be stored first, as KytSessionWindow_SendMouse takes it and the mask
    // from the window.
    w->mouseX = p.x;
    w->mouseY = p.y;
    KytSessionWindow_SendMouse(w);
}

void OnChar(KytSessionWindow* w, WPARAM wParam)
{
    const auto unit = static_cast<WCHAR>(wParam & 0xFFFF);
    if (unit == 8 || unit == 9 || unit == 10 || unit == 13 || unit == 27)
        return; // these travel as keys
    // Outside send-Unicode mode KytSessionWindow_OnBeforeOutput holds no key back, so sending the
    // character as well would type it twice.
    if (!w->sendUnicode)
        return;
    InputState* state = StateOf(w);
    // Room for a surrogate pair and the zero that ends the string.
    WCHAR units[3] = {unit, 0, 0};
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        state->pendingHigh = unit; // the character ends with the next unit
        return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // A low half without its high half forms no character and is dropped.
        if (!state->pendingHigh)
            return;
        // U+1F600, for example, comes as 0xD83D and then 0xDE00; joined, they become one 4-byte
        // UTF-8 sequence and go out as a single event with flags 192.
        units[0] = state->pendingHigh;
        units[1] = unit;
    }
    // Cleared for ordinary characters too, so a high half that was not followed by its low half is
    // forgotten and cannot join a later one.
    state->pendingHigh = 0;
    char* text = KytUiUtilities_Utf16ToUtf8(units, -1);
    if (text)
        KytSessionWindow_TypeText(w, text);
    // The converted text belongs to this function; freeing null is harmless.
    std::free(text);
}

} // namespace

bool KytSessionWindow_HandleInput(KytSessionWindow* window, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // Before KytSessionWindow_InputNew and after KytSessionWindow_InputFree, messages are left to
    // the caller and *result is not written.
    if (!window || !window->inputState)
        return false;
    *result = 0;
    switch (msg) {
    case WM_MOUSEMOVE: {
        POINT p;
        if (KytSessionWindow_MapPoint(window, lParam, &p)) {
            window->mouseX = p.x;
            window->mouseY = p.y;
            // Windows can send WM_MOUSEMOVE without any movement, and at high zoom several client
            // pixels share one view position; neither repeats an event.
            if (p.x != window->lastX || p.y != window->lastY)
                KytSessionWindow_SendMouse(window);
        }
        return false; // the window follows the pointer for its cursor
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
    case WM_XBUTTONDBLCLK:
        // The X button messages have consecutive values, which the range test below relies on;
        // Win32 expects TRUE for them when handled, and 0 for the other buttons.
        OnButton(window, msg, wParam, lParam);
        *result = (msg >= WM_XBUTTONDOWN && msg <= WM_XBUTTONDBLCLK) ? TRUE : 0;
        return true;
    case WM_MOUSEWHEEL: {
        if (!window->hwnd)
            return true;
        // Unlike the button messages, the wheel message carries screen coordinates, so they are
        // converted before the mapping.
        POINT client{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ScreenToClient(window->hwnd, &client);
        POINT p;
        // Packing cuts the coordinates to 16 bits, and a negative one then reads as a large
        // number, so a pointer outside the client area is off the image and nothing is sent.
        if (KytSessionWindow_MapPoint(window, MAKELPARAM(client.x, client.y), &p)) {
            window->mouseX = p.x;
            window->mouseY = p.y;
            // Sent whatever the input state, as the wheel always was.
            KytSharee_SendScrollEvent(window->sharee, 0, 0, KytSessionInput_WheelDelta(wParam));
        }
        return true;
    }
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
        return true; // keys go through the hook
    case WM_CHAR:
        OnChar(window, wParam);
        return true;
    // The atom is stored first, because the hook procedure ignores keys until it is known. The
    // grab comes last, once the keyboard object has been told that the window has the focus.
    case WM_SETFOCUS:
        if (window->hwnd)
            g_sessionAtom = GetClassAtom(window->hwnd);
        KytKeyboard_Enter(window->keyboard);
        // The clipboard may be touched from now on (a companion made later, as its channel opens, is told too).
        KytShareeEx_SetFocus(KytShareeEx_Of(window->sharee), true);
        KytSessionWindow_UpdateKeyboardGrab(window);
        return true;
    case WM_ACTIVATE:
        // Another window of the desktop is active: no grab may keep its keys.
        if (LOWORD(wParam) == WA_INACTIVE && window->hwnd)
            hook::ReleaseKeyboardGrab(window->hwnd);
        // Activated: the window itself takes the keyboard focus (it has no child that would), as an activated
        // window does by default; WM_SETFOCUS follows.
        if (LOWORD(wParam) != WA_INACTIVE && window->hwnd && GetFocus() != window->hwnd)
            SetFocus(window->hwnd);
        return false;
    // Undoes the focus steps. The grab is released outright, without weighing the mode, because no
    // mode keeps one without the focus.
    case WM_KILLFOCUS:
        if (window->hwnd)
            hook::ReleaseKeyboardGrab(window->hwnd);
        KytKeyboard_Leave(window->keyboard);
        KytShareeEx_SetFocus(KytShareeEx_Of(window->sharee), false);
        return true;
    default:
        return false;
    }
}
