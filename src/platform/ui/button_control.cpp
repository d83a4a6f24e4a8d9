// "BUTTON": push buttons drawn as the style's push button, check boxes and
// radio buttons as the style's indicator with the text drawn by DrawTextW in
// the colours the parent gives through WM_CTLCOLORSTATIC. Radio buttons of
// BS_RADIOBUTTON are not automatic: a click only notifies.
#include "platform/ui/controls_internal.h"
#include "platform/ui/dialog.h"
#include "platform/ui/monitor.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <map>

namespace kyt::win::detail {
namespace {

// What the window record does not hold for a button. The entry is made at WM_CREATE and erased at
// WM_NCDESTROY, so it follows the window's life.
struct ButtonState {
    WPARAM check = BST_UNCHECKED;
    // Only the handle is kept and it is not deleted here; null means the default font when a box's
    // text is drawn.
    HFONT font = nullptr;
    bool pressed = false;  // the left button or Space went down on it
    bool inside = false;   // the mouse is over it while pressed
    bool keyPress = false; // the press came from Space
    bool shield = false;
};

// Looking up with [] adds a default entry when there is none. A reference into the map stays good
// while other buttons come and go, but not once its own button is destroyed.
std::map<HWND, ButtonState> g_buttons; // UI thread

DWORD TypeOf(const WindowRecord& rec)
{
    return rec.style & BS_TYPEMASK;
}

bool IsPush(DWORD type)
{
    return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

bool IsRadio(DWORD type)
{
    return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

// Turns a length meant for 96 dpi into the window's own pixels: 20 becomes 30 at 144 dpi.
int Scale(HWND hwnd, int value)
{
    return MulDiv(value, DpiOfWindow(hwnd), 96);
}

// The common end of a mouse click, a Space press and BM_CLICK. Only the automatic kinds change
// their own mark; for the others the parent decides and sends BM_SETCHECK.
void Click(HWND hwnd)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return;
    ButtonState& st = g_buttons[hwnd];
    const DWORD type = TypeOf(*rec);
    // The mark changes before the parent is told, so a BM_GETCHECK in its handler reads the new
    // value.
    if (type == BS_AUTOCHECKBOX)
        st.check = st.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    else if (type == BS_AUTORADIOBUTTON)
        st.check = BST_CHECKED;
    InvalidateRect(hwnd, nullptr, TRUE);
    // Sent last: the handler may destroy this button and with it the map entry, so st must not be
    // used after the send.
    const HWND parent = GetParent(hwnd);
    if (parent)
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(rec->id), BN_CLICKED),
                     reinterpret_cast<LPARAM>(hwnd));
}

// Text extent of the button's text with its font; wrapped at width when it
// is above 0 and the button is multi-line.
QSize TextSize(const WindowRecord& rec, const ButtonState& st, int width)
{
    const QFontMetrics fm(QFontOf(st.font));
    QString text = TextOf(rec);
    text.remove(QLatin1Char('&'));
    int flags = Qt::TextShowMnemonic;
    if ((rec.style & BS_MULTILINE) && width > 0)
        flags |= Qt::TextWordWrap;
    // 100000 stands for no limit, so a text without a given width is measured at its full length.
    const QRect r = fm.boundingRect(QRect(0, 0, width > 0 ? width : 100000, 100000), flags, text);
    // At least one line of the font, so a button without text does not shrink to nothing.
    return QSize(r.width(), std::max(r.height(), fm.height()));
}

void PaintPush(HWND hwnd, WindowRecord& rec, const ButtonState& st)
{
    QWidget* w = rec.widget;
    QPainter p(w);
    QStyleOptionButton opt;
    // initFrom takes the palette and the enabled state from the widget; what the window record and
    // the button state know better is set over it afterwards.
    opt.initFrom(w);
    opt.rect = w->rect();
    opt.text = TextOf(rec);
    const QFont font = QFontOf(st.font);
    p.setFont(font);
    opt.fontMetrics = QFontMetrics(font);
    if (TypeOf(rec) == BS_DEFPUSHBUTTON)
        opt.features |= QStyleOptionButton::DefaultButton;
    // Dragging the mouse off a held button shows it raised again, the sign that letting go there
    // will not click.
    if (st.pressed && st.inside)
        opt.state |= QStyle::State_Sunken;
    else
        opt.state |= QStyle::State_Raised;
    if (GetFocus() == hwnd)
        opt.state |= QStyle::State_HasFocus;
    w->style()->drawControl(QStyle::CE_PushButton, &opt, &p, w);
}

// Works in two passes: background and text through the device context, then the indicator through
// a painter. The indicator has to come second, because the background fills the whole client area
// and would cover it.
void PaintBox(HWND hwnd, WindowRecord& rec, const ButtonState& st)
{
    const int box = Scale(hwnd, GetSystemMetrics(SM_CXMENUCHECK));
    RECT client{};
    GetClientRect(hwnd, &client);
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    if (hdc) {
        SelectObject(hdc, st.font ? st.font : GetStockObject(DEFAULT_GUI_FONT));
        SetBkMode(hdc, TRANSPARENT);
        if (HBRUSH brush = ControlColors(hwnd, hdc))
            FillRect(hdc, &client, brush);
        // Comes after ControlColors, so that grey wins over a text colour the parent has set.
        if (!IsWindowEnabled(hwnd))
            SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
        // Multi-line text starts where the measuring put it, so that it wraps
        // as measured; a single line gets a little more room from the box.
        RECT text{box + Scale(hwnd, (rec.style & BS_MULTILINE) ? 1 : 2), 0, client.right, client.bottom};
        UINT format = DT_NOPREFIX;
        if (rec.style & BS_MULTILINE)
            format |= DT_WORDBREAK;
        else
            format |= DT_SINGLELINE | DT_VCENTER;
        // DrawTextW takes a writable buffer, so it works on a copy and the record's text stays as
        // it is.
        std::u16string copy = rec.text;
        if (rec.style & BS_MULTILINE) {
            // Vertically centred as a block.
            RECT calc = text;
            DrawTextW(hdc, reinterpret_cast<WCHAR*>(copy.data()), static_cast<int>(copy.size()), &calc,
                      format | DT_CALCRECT);
            const int h = calc.bottom - calc.top;
            // In a client height of 40, a block of 30 starts at 5. One of 50 would start at -5, so
            // it is held at 0 and loses its end, not its first line.
            text.top = std::max(0, (client.bottom - h) / 2);
        }
        DrawTextW(hdc, reinterpret_cast<WCHAR*>(copy.data()), static_cast<int>(copy.size()), &text, format);
        EndPaint(hwnd, &ps);
    }
    if (!rec.widget)
        return;
    QWidget* w = rec.widget;
    QPainter p(w);
    QStyleOptionButton opt;
    opt.initFrom(w);
    // The box is centred on the height whatever the text does: 16 in a client height of 24 starts
    // at 4.
    opt.rect = QRect(0, (client.bottom - box) / 2, box, box);
    opt.state |= st.check == BST_CHECKED ? QStyle::State_On : QStyle::State_Off;
    if (st.pressed && st.inside)
        opt.state |= QStyle::State_Sunken;
    w->style()->drawPrimitive(IsRadio(TypeOf(rec)) ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox,
                              &opt, &p, w);
}

// Keeps the press state between messages: a button-down or Space key-down starts a press, and its
// release ends it and calls Click. Handlers change the state and ask for a repaint; drawing itself
// happens in WM_PAINT.
LRESULT ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_CREATE:
        g_buttons[hwnd] = ButtonState{};
        return 0;
    case WM_NCDESTROY:
        g_buttons.erase(hwnd);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_SETFONT:
        g_buttons[hwnd].font = reinterpret_cast<HFONT>(wParam);
        if (lParam)
            InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(g_buttons[hwnd].font);
    case WM_SETTEXT: {
        // The default handler goes first because it stores the new text; the repaint then shows
        // it.
        const LRESULT r = DefWindowProcW(hwnd, msg, wParam, lParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return r;
    }
    case WM_ENABLE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    // Tells the dialog code what kind of button this is, which it needs to move the default mark
    // between push buttons.
    case WM_GETDLGCODE: {
        const DWORD type = TypeOf(*rec);
        if (type == BS_DEFPUSHBUTTON)
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON)
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        return DLGC_BUTTON;
    }
    case WM_ERASEBKGND:
        return 1; // WM_PAINT draws everything
    case WM_PAINT: {
        // A copy, so a parent handler that runs while colours are fetched cannot change the state
        // halfway through the drawing.
        const ButtonState st = g_buttons[hwnd];
        // A painter may work on a widget only during that widget's own paint event, so a WM_PAINT
        // sent at another time draws nothing.
        if (!rec->widget || CurrentPaintWindow() != hwnd)
            return 0;
        if (IsPush(TypeOf(*rec)))
            PaintPush(hwnd, *rec, st);
        else
            PaintBox(hwnd, *rec, st);
        return 0;
    }
    // The second press of a quick pair arrives as a double-click message; treated as a normal
    // press, it makes two fast clicks count as two.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        ButtonState& st = g_buttons[hwnd];
        st.pressed = true;
        st.inside = true;
        st.keyPress = false;
        if (GetFocus() != hwnd)
            SetFocus(hwnd);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    case WM_MOUSEMOVE: {
        ButtonState& st = g_buttons[hwnd];
        if (st.pressed && !st.keyPress) {
            RECT r{};
            GetClientRect(hwnd, &r);
            const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
            // The right and bottom edges lie outside: at a width of 80, x 79 is in and 80 is out.
            // Coordinates are signed, so a drag past the left edge gives a negative x. A repaint
            // follows only when the edge is crossed.
            const bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            if (inside != st.inside) {
                st.inside = inside;
                InvalidateRect(hwnd, nullptr, TRUE);
            }
        }
        return 0;
    }
    case WM_LBUTTONUP: {
        ButtonState& st = g_buttons[hwnd];
        // A release without a press that began here, or during a Space press, is no click.
        if (!st.pressed || st.keyPress)
            return 0;
        RECT r{};
        GetClientRect(hwnd, &r);
        const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
        const bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
        // The press is cleared before Click, whose handler may open a dialog or destroy the
        // button; nothing may read st after that call.
        st.pressed = false;
        st.inside = false;
        InvalidateRect(hwnd, nullptr, TRUE);
        if (inside)
            Click(hwnd);
        return 0;
    }
    case WM_KEYDOWN:
        if (wParam == VK_SPACE) {
            ButtonState& st = g_buttons[hwnd];
            // Key repeat only sets the same values again, so holding Space gives one click, at its
            // release.
            st.pressed = st.inside = st.keyPress = true;
            InvalidateRect(hwnd, nullptr, TRUE);
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_KEYUP:
        if (wParam == VK_SPACE) {
            ButtonState& st = g_buttons[hwnd];
            // Space may have gone down while another control had the focus; its release here then
            // clicks nothing.
            const bool was = st.pressed && st.keyPress;
            st.pressed = st.inside = st.keyPress = false;
            InvalidateRect(hwnd, nullptr, TRUE);
            if (was)
                Click(hwnd);
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case BM_CLICK:
        Click(hwnd);
        return 0;
    case BM_GETCHECK:
        return static_cast<LRESULT>(g_buttons[hwnd].check);
    case BM_SETCHECK: {
        ButtonState& st = g_buttons[hwnd];
        // Only the low byte counts. The parent is not notified, so it can set the mark from its
        // BN_CLICKED handler without starting another click.
        const WPARAM v = wParam & 0xFF;
        if (st.check != v) {
            st.check = v;
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        return 0;
    }
    case BM_GETSTATE: {
        const ButtonState& st = g_buttons[hwnd];
        // The mark fills the low bits and the others are added on top: checked, held under the
        // mouse and focused gives 1 + 4 + 8 = 13.
        return static_cast<LRESULT>(st.check | (st.pressed && st.inside ? BST_PUSHED : 0) |
                                    (GetFocus() == hwnd ? 8 : 0));
    }
    case BM_SETSTYLE: {
        // Only push buttons change between the plain and the default kind.
        const DWORD type = TypeOf(*rec);
        const DWORD wanted = static_cast<DWORD>(wParam) & BS_TYPEMASK;
        if (IsPush(type) && IsPush(wanted) && type != wanted) {
            // Only the type bits are replaced, so alignment, multi-line and the window's other
            // styles stay.
            SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>((rec->style & ~BS_TYPEMASK) | wanted));
            if (lParam)
                InvalidateRect(hwnd, nullptr, TRUE);
        }
        return 0;
    }
    case BCM_GETIDEALSIZE: {
        auto* size = reinterpret_cast<SIZE*>(lParam);
        if (!size)
            return FALSE;
        const ButtonState& st = g_buttons[hwnd];
        const DWORD type = TypeOf(*rec);
        if (IsPush(type)) {
            // A cx above 0 on entry is the width to fit in. At 96 dpi, 120 leaves 100 for the
            // text, and 20 is added back to the measured width. If nothing is left after the
            // margin, TextSize measures without wrapping.
            const QSize t = TextSize(*rec, st, size->cx > 0 ? size->cx - Scale(hwnd, 20) : 0);
            size->cx = t.width() + Scale(hwnd, 20);
            size->cy = t.height() + Scale(hwnd, 10);
        } else {
            const int box = Scale(hwnd, GetSystemMetrics(SM_CXMENUCHECK));
            // Wider than the 1 or 2 that PaintBox leaves after the box, so the drawn text has a
            // little room to spare. With a box of 16 and a text of 50, cx becomes 70.
            const int gap = Scale(hwnd, 4);
            const QSize t = TextSize(*rec, st, size->cx > 0 ? size->cx - box - gap : 0);
            size->cx = box + gap + t.width();
            // The taller of box and text decides, so a small font does not cut the indicator.
            size->cy = std::max(box, t.height()) + Scale(hwnd, 2);
        }
        return TRUE;
    }
    case BCM_SETSHIELD:
        // No elevation shield on this desktop: kept, not drawn.
        g_buttons[hwnd].shield = wParam != 0;
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

// Has to run before the first "BUTTON" window is created, since creation looks the class up by
// name.
void RegisterButtonClass()
{
    static const char16_t kName[] = u"BUTTON";
    WNDCLASSEXW wc;
    // Without this style no WM_LBUTTONDBLCLK would arrive, and ButtonProc handles that message as
    // a press.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &ButtonProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail
