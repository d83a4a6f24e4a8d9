/*
 * Implements the msctls_progress32 control class with a QProgressBar inside the control's widget.
 * ProgressProc keeps range, position, step and state in a record for each window handle; messages
 * that change the record end in Sync, which brings the Qt bar in line. The record is the authority
 * and the bar only its view, so queries are answered from the record. WM_CREATE makes the record
 * and WM_NCDESTROY removes it; without one, other messages go to DefWindowProcW.
 */
#include "platform/ui/progress.h"

#include "platform/ui/comctl_internal.h"

#include <QPaintEvent>
#include <QProgressBar>

#include <algorithm>

namespace kyt::win::detail {
namespace {

struct Progress {
    // The bar is a child of the control's widget and may be deleted with it; QPointer then turns
    // null, which is why users check it.
    QPointer<QProgressBar> bar;
    int minimum = 0;
    int maximum = 100;
    int position = 0;
    int step = 10;
    int state = PBST_NORMAL;
    // Has an effect only while the window also has the PBS_MARQUEE style.
    bool marquee = false;
};

ControlTable<Progress>& Table()
{
    static ControlTable<Progress> table;
    return table;
}

QColor StateColor(int state)
{
    switch (state) {
    case PBST_ERROR:
        return QColor(218, 38, 38);
    case PBST_PAUSED:
        return QColor(218, 203, 38);
    default:
        return QColor(6, 176, 37);
    }
}

// Brings the Qt bar in line with the control's state and window style.
void Sync(HWND hwnd, Progress& p)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec || !p.bar)
        return;
    const bool busy = (rec->style & PBS_MARQUEE) && p.marquee;
    // A range of 0 to 0 is how QProgressBar shows a busy bar. The real range stays in the record
    // and comes back when the marquee stops.
    if (busy) {
        if (p.bar->minimum() != 0 || p.bar->maximum() != 0)
            p.bar->setRange(0, 0);
    } else {
        // The range has to be set before the value, because QProgressBar ignores a value outside
        // its range. Changes are made only where something differs, since Sync also runs from
        // paintEvent and a needless change could ask for another paint.
        if (p.bar->minimum() != p.minimum || p.bar->maximum() != p.maximum)
            p.bar->setRange(p.minimum, p.maximum);
        if (p.bar->value() != p.position)
            p.bar->setValue(p.position);
    }
    p.bar->setOrientation((rec->style & PBS_VERTICAL) ? Qt::Vertical : Qt::Horizontal);
    QPalette pal = p.bar->palette();
    const QColor c = StateColor(p.state);
    if (pal.color(QPalette::Highlight) != c) {
        pal.setColor(QPalette::Highlight, c);
        p.bar->setPalette(pal);
    }
}

class Bar : public InputSink<QProgressBar> {
public:
    Bar(HWND hwnd, QWidget* parent) : InputSink<QProgressBar>(parent), hwnd_(hwnd)
    {
        setTextVisible(false);
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        // The style may have changed without a message (SetWindowLongPtrW).
        if (Progress* p = Table().Find(hwnd_))
            Sync(hwnd_, *p);
        QProgressBar::paintEvent(e);
    }

private:
    HWND hwnd_;
};

void SetPosition(Progress& p, int position)
{
    // The limits are put in order first because std::clamp needs the lower one first, and a caller
    // may set them reversed: with 100 to 20, a position of 150 becomes 100.
    p.position = std::clamp(position, std::min(p.minimum, p.maximum), std::max(p.minimum, p.maximum));
}

LRESULT ProgressProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Progress* p = Table().Find(hwnd);
    if (msg == WM_CREATE) {
        p = Table().Add(hwnd);
        RecordPtr rec = Lookup(hwnd);
        // Without a widget the control still keeps its record and answers messages; it just has no
        // bar.
        if (rec && rec->widget) {
            p->bar = new Bar(hwnd, rec->widget);
            p->bar->setGeometry(rec->widget->rect());
            p->bar->show();
            BridgeInput(hwnd, p->bar);
        }
        Sync(hwnd, *p);
        return 0;
    }
    if (msg == WM_NCDESTROY) {
        Table().Remove(hwnd);
        return 0;
    }
    if (!p)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    LRESULT result = 0;
    switch (msg) {
    case WM_SIZE:
        if (p->bar)
            p->bar->setGeometry(0, 0, LOWORD(static_cast<uintptr_t>(lParam)), HIWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    // The control has no use of its own for these keys and clicks.
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
        PassInputToQt();
        return 0;
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
        // Read before the limits change, since the reply is the old range. Each limit gets 16
        // bits: 0 to 100 is returned as 0x00640000.
        result = MAKELPARAM(p->minimum, p->maximum);
        // PBM_SETRANGE packs both limits into lParam as unsigned 16-bit values; PBM_SETRANGE32
        // passes one in each parameter and so can take larger or negative ones.
        if (msg == PBM_SETRANGE) {
            p->minimum = LOWORD(static_cast<uintptr_t>(lParam));
            p->maximum = HIWORD(static_cast<uintptr_t>(lParam));
        } else {
            p->minimum = static_cast<int>(wParam);
            p->maximum = static_cast<int>(lParam);
        }
        // The old position may lie outside the new range: 80 becomes 50 when the range shrinks to
        // 0 to 50.
        SetPosition(*p, p->position);
        break;
    }
    case PBM_SETPOS:
        result = p->position;
        SetPosition(*p, static_cast<int>(wParam));
        break;
    case PBM_DELTAPOS:
        result = p->position;
        // The cast to int lets a negative delta move the bar back.
        SetPosition(*p, p->position + static_cast<int>(wParam));
        break;
    case PBM_SETSTEP:
        result = p->step;
        p->step = static_cast<int>(wParam);
        break;
    case PBM_STEPIT:
        result = p->position;
        p->position += p->step;
        // Stepping past the end wraps round by the excess: from 95 with a step of 10 in 0 to 100,
        // 105 becomes 5. SetPosition then clamps what is still outside, as after a step longer
        // than the range or a negative one.
        if (p->position > p->maximum)
            p->position = p->minimum + (p->position - p->maximum);
        SetPosition(*p, p->position);
        break;
    case PBM_GETRANGE:
        // The structure is optional; without it the caller gets just the one limit that wParam
        // selects.
        if (lParam) {
            auto* range = reinterpret_cast<PBRANGE*>(lParam);
            range->iLow = p->minimum;
            range->iHigh = p->maximum;
        }
        return wParam ? p->minimum : p->maximum;
    case PBM_GETPOS:
        return p->position;
    case PBM_SETMARQUEE:
        p->marquee = wParam != 0;
        result = TRUE;
        break;
    case PBM_SETSTATE:
        result = p->state;
        // An unknown state leaves the current one in place, and the reply is the earlier state
        // either way.
        if (wParam >= PBST_NORMAL && wParam <= PBST_PAUSED)
            p->state = static_cast<int>(wParam);
        break;
    case PBM_GETSTATE:
        return p->state;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    // Messages that changed the record break out to here; pure queries have returned already.
    Sync(hwnd, *p);
    return result;
}

} // namespace

void RegisterProgressClass()
{
    static const char16_t kName[] = u"msctls_progress32";
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &ProgressProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail

namespace kyt::win::test {

bool ProgressViewOf(HWND hwnd, ProgressView* out)
{
    detail::Progress* p = detail::Table().Find(hwnd);
    if (!p || !p->bar || !out)
        return false;
    // The style may have changed since the last paint, so the bar is brought up to date before it
    // is read.
    detail::Sync(hwnd, *p);
    out->minimum = p->bar->minimum();
    out->maximum = p->bar->maximum();
    out->value = p->bar->value();
    out->busy = p->bar->minimum() == 0 && p->bar->maximum() == 0;
    // Drops the alpha byte: the normal green comes out as 0x06B025.
    out->barColor = p->bar->palette().color(QPalette::Highlight).rgb() & 0xFFFFFF;
    return true;
}

} // namespace kyt::win::test
