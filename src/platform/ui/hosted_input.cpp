/*
 * Sends the input of a hosted Qt widget through its window's procedure chain before Qt acts on it.
 * The event filter turns a key, focus or wheel event into messages for OfferMessage, which
 * publishes an Offer on the stack and dispatches. A control procedure that is reached marks that
 * Offer through QtHandles, and the mark decides whether Qt still gets a key or wheel event.
 * Requests for the non-client mouse leave are kept apart, in a set of windows.
 */
#include "platform/ui/hosted_input.h"

#include "platform/ui/dialog.h"

#include <QKeyEvent>
#include <QWheelEvent>
#include <QWidget>

#include <set>

namespace kyt::win::detail {
namespace {

// The Qt event being offered to a window's chain; reached is set when the
// chain's end let Qt handle it.
struct Offer {
    HWND hwnd = nullptr;
    bool reached = false;
};
// The innermost offer under way, null outside OfferMessage. A procedure can cause another offer
// while it runs, so the previous one is saved and put back.
thread_local Offer* t_offer = nullptr;

// Runs one message through the chain; true when Qt's handling should run.
bool OfferMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return false;
    Offer offer{hwnd, false};
    Offer* saved = t_offer;
    t_offer = &offer;
    Dispatch(rec, msg, wParam, lParam);
    t_offer = saved;
    // A procedure may destroy the window after the chain's end was reached; Qt's handling must not
    // run then.
    return offer.reached && IsLive(hwnd);
}

std::set<HWND> g_nonClientLeave; // UI thread

} // namespace

bool QtHandles(HWND hwnd)
{
    // Comparing the window keeps a message sent to another control during the offer from marking
    // it.
    if (!t_offer || t_offer->hwnd != hwnd)
        return false;
    t_offer->reached = true;
    return true;
}

// As a child of the hosted widget the filter is deleted with it. The widget must have its parent
// by now, or the parent's keys are not filtered.
HostedInput::HostedInput(HWND hwnd, QWidget* hosted) : QObject(hosted), hwnd_(hwnd), hosted_(hosted)
{
    hosted->installEventFilter(this);
    // Keys the hosted widget leaves alone propagate to the window's widget,
    // which would deliver them a second time.
    if (QWidget* host = hosted->parentWidget())
        host->installEventFilter(this);
}

bool HostedInput::eventFilter(QObject* watched, QEvent* e)
{
    if (!IsLive(hwnd_))
        return false;
    if (watched != hosted_)
        return e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease;
    switch (e->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* ke = static_cast<QKeyEvent*>(e);
        const bool press = e->type() == QEvent::KeyPress;
        const bool alt = (ke->modifiers() & Qt::AltModifier) != 0;
        const UINT vk = VirtualKeyFromQt(ke->key());
        // Key message bits: repeat count 1, scan code in bits 16 to 23, Alt in 29, previously down
        // in 30, release in 31. With scan code 0x1E a first press gives 0x001E0001 and its release
        // 0xC01E0001.
        LPARAM l = 1 | (static_cast<LPARAM>(ke->nativeScanCode() & 0xFF) << 16);
        if (alt)
            l |= LPARAM(1) << 29;
        if (!press || ke->isAutoRepeat())
            l |= LPARAM(1) << 30;
        if (!press)
            l |= LPARAM(1) << 31;
        int& mods = KeyModifierBits();
        const int savedMods = mods;
        mods = ((ke->modifiers() & Qt::ShiftModifier) ? 1 : 0) | ((ke->modifiers() & Qt::ControlModifier) ? 2 : 0) |
               (alt ? 4 : 0);
        // Puts the shared modifier bits back on every return below, the early ones included.
        struct Restore {
            int& bits;
            int saved;
            ~Restore() { bits = saved; }
        } restore{mods, savedMods};
        // Dialog keys and accelerators of the running loop come first.
        if (press && vk && FilterKey(MSG{hwnd_, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, l}))
            return true;
        // Stays true for a key without a virtual key, so its characters alone decide.
        bool qt = true;
        if (vk)
            qt =
                OfferMessage(hwnd_, press ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP), vk, l);
        if (press) {
            for (QChar c : ke->text()) {
                // The key message or an earlier character may have destroyed the window; the
                // remaining text is dropped and the event consumed.
                if (!IsLive(hwnd_))
                    return true;
                if (c.unicode() != 0 && !OfferMessage(hwnd_, alt ? WM_SYSCHAR : WM_CHAR, c.unicode(), l))
                    qt = false;
            }
        }
        return !qt || !IsLive(hwnd_);
    }
    case QEvent::FocusIn:
        // The procedures are only told of the focus change; whatever they answer, Qt carries it
        // out.
        OfferMessage(hwnd_, WM_SETFOCUS, 0, 0);
        return false;
    case QEvent::FocusOut:
        OfferMessage(hwnd_, WM_KILLFOCUS, 0, 0);
        return false;
    case QEvent::Wheel: {
        auto* we = static_cast<QWheelEvent*>(e);
        const QPoint d = we->angleDelta();
        const QPoint g = we->globalPosition().toPoint();
        WPARAM keys = 0;
        if (we->modifiers() & Qt::ShiftModifier)
            keys |= MK_SHIFT;
        if (we->modifiers() & Qt::ControlModifier)
            keys |= MK_CONTROL;
        if (d.y() == 0)
            return false;
        // Going through int16_t and WORD keeps the sign in the high word: a delta of -120 is sent
        // as 0xFF88.
        return !OfferMessage(hwnd_, WM_MOUSEWHEEL,
                             MAKEWPARAM(static_cast<WORD>(keys), static_cast<WORD>(static_cast<int16_t>(d.y()))),
                             MAKELPARAM(g.x(), g.y()));
    }
    default:
        return false;
    }
}

bool TrackNonClientLeave(HWND hwnd)
{
    if (!IsEditWindow(hwnd))
        return false;
    g_nonClientLeave.insert(hwnd);
    return true;
}

bool TracksNonClientLeave(HWND hwnd)
{
    return g_nonClientLeave.count(hwnd) != 0;
}

void EndNonClientLeave(HWND hwnd)
{
    g_nonClientLeave.erase(hwnd);
}

void ForgetMouseTracking(HWND hwnd)
{
    g_nonClientLeave.erase(hwnd);
}

void RegisterControlClasses()
{
    RegisterEditClass();
    RegisterComboBoxClass();
    RegisterListBoxClass();
}

} // namespace kyt::win::detail
