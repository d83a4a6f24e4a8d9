// The Qt half of the keyboard hook: the application event filter, the hook chain, the tracked key state and the
// keyboard grab. The X server's side of the key state is in src/platform/x11keys.
#include "platform/ui/keyhook.h"

#include "platform/ui/keys.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/window.h"
#include "platform/x11keys/keymap.h"
#include "platform/x11keys/keymap_x11.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

// One installed procedure. Its address is the handle the caller gets, and the chain owns the
// object.
struct kyt::keyhook::HHOOK__ {
    HOOKPROC proc;
};

namespace kyt::keyhook {
namespace {

// Null without a GUI application or when Qt runs on another platform than X11. The key state
// functions take null as the sign to use the tracked state.
void* X11Display()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app)
        return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? static_cast<void*>(x11->display()) : nullptr;
}

// The virtual key of a Qt key, for key events without X codes (the offscreen platform, synthesized events).
uint8_t VkFromQtKey(int key)
{
    // The hook sees the left-hand modifiers; every other key has the virtual key of the window messages.
    switch (key) {
    case Qt::Key_Shift:
        return 0xA0;
    case Qt::Key_Control:
        return 0xA2;
    case Qt::Key_Alt:
        return 0xA4;
    case Qt::Key_AltGr:
        return 0xA5;
    default:
        return static_cast<uint8_t>(kyt::win::VirtualKeyFromQtKey(key));
    }
}

class HookFilter;

// The filter exists just while the chain has a hook in it, so keys are tracked only during that
// time.
struct HookState {
    std::vector<std::unique_ptr<HHOOK__>> chain; // newest first
    std::unique_ptr<HookFilter> filter;
    std::array<uint8_t, 256> held{};
    uint16_t toggles = 0; // tracked lock keys where the X server cannot tell
    HWND grab = nullptr;
};

HookState& State()
{
    static HookState state;
    return state;
}

// Runs one procedure, not the rest of the chain: each procedure decides whether later ones run by
// calling CallNextHookEx. Past the end the answer is 0, which lets the key through.
LRESULT RunFrom(size_t index, int code, WPARAM wParam, LPARAM lParam)
{
    HookState& state = State();
    if (index >= state.chain.size())
        return 0;
    return state.chain[index]->proc(code, wParam, lParam);
}

void TrackKey(uint8_t vk, bool down)
{
    HookState& state = State();
    // Only the change from released to held flips a lock key. Auto-repeat finds the key held
    // already and must not flip it again.
    if (down && !state.held[vk]) {
        // For a key that is no lock key the bit is 0 and the exclusive or changes nothing.
        // GetKeyState uses the same bits, also on the X server's toggles, so the two places must
        // agree.
        const uint16_t bit = vk == VK_SCROLL ? 1 : vk == VK_NUMLOCK ? 2 : vk == VK_CAPITAL ? 4 : vk == VK_KANA ? 8 : 0;
        state.toggles ^= bit;
    }
    state.held[vk] = down ? 1 : 0;
}

// Installed on the application, so it meets the same key event at several receivers. It records
// the key state at every widget, which is harmless to repeat, but calls the procedures for one
// target only.
class HookFilter : public QObject {
public:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        // Qt hands a key to the native window object before the widget; that first delivery is
        // passed over.
        if (!object->isWidgetType())
            return false;
        auto* ke = static_cast<QKeyEvent*>(event);
        const bool up = event->type() == QEvent::KeyRelease;
        if (up && ke->isAutoRepeat())
            return false; // a held key repeats its press only, as on Windows
        KytKeymapKey key;
        if (ke->nativeScanCode() != 0) {
            KytKeymap_Translate(ke->nativeScanCode(), ke->nativeVirtualKey(), &key);
        } else {
            key.vk = VkFromQtKey(ke->key());
            // Without X codes the extended flag follows from the virtual key alone: 0x21 to 0x2E,
            // 0x5B and 0x5D have it, so Left (0x25) is extended and A (0x41) is not.
            key.extended = (key.vk >= 0x21 && key.vk <= 0x2E) || key.vk == 0x5B || key.vk == 0x5D;
        }
        if (!key.vk)
            return false;
        // Whoever receives it, the key is held or released now.
        TrackKey(key.vk, !up);
        // The hook sees each key event once: at its first receiver, the grabbing or focused widget.
        QWidget* target = QWidget::keyboardGrabber();
        if (!target)
            target = QApplication::focusWidget();
        // A key that a widget ignores is sent on to its parents; those deliveries stop here.
        if (object != target)
            return false;
        // Lives on the stack, so a procedure must not keep the pointer after it returns.
        KBDLLHOOKSTRUCT info;
        info.vkCode = key.vk;
        info.scanCode = key.scanCode & 0xFF;
        info.flags = (key.extended ? LLKHF_EXTENDED : 0) | (up ? LLKHF_UP : 0);
        // The Alt keys themselves, 0xA4 and 0xA5, count as Alt even if the event's modifiers do
        // not say so.
        const bool alt = (ke->modifiers() & Qt::AltModifier) != 0 || key.vk == 0xA4 || key.vk == 0xA5;
        if (alt && !up)
            info.flags |= LLKHF_ALTDOWN;
        info.time = static_cast<DWORD>(ke->timestamp());
        // Control turns an Alt combination back into a plain key: Alt+F4 arrives as WM_SYSKEYDOWN,
        // Ctrl+Alt+F4 as WM_KEYDOWN.
        const bool sys = alt && !(ke->modifiers() & Qt::ControlModifier);
        const WPARAM msg = up ? (sys ? WM_SYSKEYUP : WM_KEYUP) : (sys ? WM_SYSKEYDOWN : WM_KEYDOWN);
        // True ends the delivery. The key was tracked before this, so GetKeyState reports even a
        // swallowed key as held.
        return RunFrom(0, HC_ACTION, msg, reinterpret_cast<LPARAM>(&info)) != 0;
    }
};

} // namespace

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE, DWORD)
{
    if (idHook != WH_KEYBOARD_LL || !proc || !QCoreApplication::instance())
        return nullptr;
    HookState& state = State();
    state.chain.insert(state.chain.begin(), std::make_unique<HHOOK__>(HHOOK__{proc}));
    if (!state.filter) {
        state.filter = std::make_unique<HookFilter>();
        QCoreApplication::instance()->installEventFilter(state.filter.get());
    }
    return state.chain.front().get();
}

BOOL UnhookWindowsHookEx(HHOOK hook)
{
    HookState& state = State();
    auto it = std::find_if(state.chain.begin(), state.chain.end(), [hook](const auto& h) { return h.get() == hook; });
    if (it == state.chain.end())
        return FALSE;
    state.chain.erase(it);
    if (state.chain.empty() && state.filter) {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeEventFilter(state.filter.get());
        state.filter.reset();
    }
    return TRUE;
}

// Looks the handle up anew on each call, so hooks added in front do no harm. With hook B installed
// after A, a key runs B at index 0, B's call runs A at index 1, and A's call passes the end and
// gives 0. A handle no longer in the chain gives 0 too.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam)
{
    HookState& state = State();
    for (size_t i = 0; i < state.chain.size(); ++i) {
        if (state.chain[i].get() == hook)
            return RunFrom(i + 1, code, wParam, lParam);
    }
    return 0;
}

int16_t GetAsyncKeyState(int vk)
{
    if (vk <= 0 || vk > 255)
        return 0;
    if (void* display = X11Display())
        return KytKeymapX11_IsKeyDown(display, static_cast<uint8_t>(vk)) ? static_cast<int16_t>(0x8000) : 0;
    // 0x8000 is negative as int16_t, so callers may test the sign as well as the bit.
    return State().held[static_cast<size_t>(vk)] ? static_cast<int16_t>(0x8000) : 0;
}

int16_t GetKeyState(int vk)
{
    if (vk <= 0 || vk > 255)
        return 0;
    HookState& state = State();
    // The high bit comes from the tracked events even under X11, unlike in GetAsyncKeyState; only
    // the toggle is asked of the server.
    int16_t result = state.held[static_cast<size_t>(vk)] ? static_cast<int16_t>(0x8000) : 0;
    const uint16_t bit = vk == VK_SCROLL ? 1 : vk == VK_NUMLOCK ? 2 : vk == VK_CAPITAL ? 4 : vk == VK_KANA ? 8 : 0;
    if (bit) {
        void* display = X11Display();
        const uint16_t toggles = display ? KytKeymapX11_GetToggleKeys(display) : state.toggles;
        // Both bits can be set at once: Caps Lock held down while switched on gives 0x8001.
        if (toggles & bit)
            result = static_cast<int16_t>(result | 1);
    }
    return result;
}

BOOL GrabKeyboard(HWND hwnd)
{
    QWidget* widget = kyt::win::test::WidgetOf(hwnd);
    if (!widget)
        return FALSE;
    HookState& state = State();
    // Both tests are needed, because another widget can take Qt's grab without state.grab
    // changing.
    if (state.grab == hwnd && QWidget::keyboardGrabber() == widget)
        return TRUE;
    widget->grabKeyboard();
    KytKeymapX11_Flush(X11Display());
    state.grab = hwnd;
    // grabKeyboard returns nothing, so success is read from who the grabber is now.
    return QWidget::keyboardGrabber() == widget ? TRUE : FALSE;
}

BOOL ReleaseKeyboardGrab(HWND hwnd)
{
    HookState& state = State();
    if (!state.grab || (hwnd && hwnd != state.grab))
        return FALSE;
    // A window that is gone took its grab with it.
    if (QWidget* widget = kyt::win::test::WidgetOf(state.grab))
        widget->releaseKeyboard();
    KytKeymapX11_Flush(X11Display());
    state.grab = nullptr;
    return TRUE;
}

HWND GetKeyboardGrabWindow()
{
    HookState& state = State();
    // A window destroyed while it held the grab is noticed only here, and the record is cleared
    // then.
    if (state.grab && !kyt::win::IsWindow(state.grab))
        state.grab = nullptr;
    return state.grab;
}

bool IsX11()
{
    return X11Display() != nullptr;
}

bool IsWayland()
{
    // A prefix test, because the platform name can carry a suffix, as in wayland-egl.
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

} // namespace kyt::keyhook
