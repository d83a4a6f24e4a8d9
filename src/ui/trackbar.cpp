/*
 * Shows a slider whose thumb, coloured bands, tick lines and labels are drawn by hand. A wrapper
 * window is the slider's parent, so custom-draw, scroll and background messages arrive in its
 * window procedure, which finds the object through the window's user data and calls the drawing
 * methods. The setters store bands and labels and ask for a repaint; range and position live in
 * the control, with a cached position that tells a real move from a value already known.
 * Construction makes both windows, and the methods that use the slider outside drawing test for
 * its absence.
 */
#include "ui/trackbar.h"

#include "ui/fontcache.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiTrackbar";
constexpr const char* kWrapperClass = "KytUiTrackbarWrapper";

// An 8 x 8 monochrome checkerboard (rows alternating 0x55 and 0xAA, a set
// bit white) as a pattern brush.
HBRUSH CheckerBrush()
{
    HDC dc = CreateCompatibleDC(nullptr);
    // A new memory DC holds a monochrome bitmap, so a bitmap compatible with it is monochrome too.
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 8, 8);
    HGDIOBJ old = SelectObject(dc, bitmap);
    for (int y = 0; y < 8; ++y) {
        // The leftmost pixel is the highest bit: in row 0 (0x55) x = 0 reads bit 7, a 0, and is
        // black, and x = 1 reads bit 6 and is white. Row 1 (0xAA) starts with white.
        const unsigned row = (y % 2 == 0) ? 0x55u : 0xAAu;
        for (int x = 0; x < 8; ++x)
            SetPixelV(dc, x, y, (row >> (7 - x)) & 1 ? RGB(255, 255, 255) : RGB(0, 0, 0));
    }
    // The bitmap has to leave the DC before a brush is made from it. The brush keeps its own copy
    // of the pattern, so the bitmap can be deleted afterwards.
    SelectObject(dc, old);
    DeleteDC(dc);
    LOGBRUSH lb;
    lb.lbStyle = BS_PATTERN;
    lb.lbHatch = reinterpret_cast<uintptr_t>(bitmap);
    HBRUSH brush = CreateBrushIndirect(&lb);
    DeleteObject(bitmap);
    return brush;
}

// The weights add up to 1, so the result stays within 0 to 255. RGB(160, 255, 160) gives 150.45 +
// 48 + 17.6 = 216.05, and all three channels become 216.
COLORREF Grey(COLORREF c)
{
    const int g = static_cast<int>(GetGValue(c) * 0.59 + GetRValue(c) * 0.3 + GetBValue(c) * 0.11) & 0xFF;
    return RGB(static_cast<BYTE>(g), static_cast<BYTE>(g), static_cast<BYTE>(g));
}

} // namespace

// Init goes on to Create, so the parent's window must exist by now. The result is dropped here:
// after a failure slider_ is simply null.
KytUiTrackbar::KytUiTrackbar(KytUiElement* parent) : KytUiElement(parent)
{
    labelFormat_ = DT_END_ELLIPSIS | DT_SINGLELINE;
    Init();
}

KytUiTrackbar::~KytUiTrackbar()
{
    Destroy();
    if (hwnd_ && kyt::win::IsWindow(hwnd_)) {
        // Messages sent while the window is being destroyed then find no object and cannot reach
        // this half-destroyed one. The slider is a child of the wrapper and goes with it.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    hwnd_ = nullptr;
    slider_ = nullptr;
}

int KytUiTrackbar::Init()
{
    // The names, colours and brushes are set before Create, which reads the slider's class name
    // and makes visible windows that may ask for the rest.
    uiClass_ = "KytUiTrackbar";
    SetWindowClassName("msctls_trackbar32");
    faceColor_ = GetSysColor(COLOR_BTNFACE);
    // A negative amount lowers the luma; DrawThumb outlines the disabled thumb in this darker
    // shade.
    darkFaceColor_ = ColorAdjustLuma(faceColor_, -333, TRUE);
    thumbBrush_ = CreateSolidBrush(faceColor_);
    thumbFocusBrush_ = CheckerBrush();
    bands_[0].color = RGB(160, 255, 160);
    bands_[1].color = RGB(255, 210, 160);
    bands_[2].color = RGB(255, 160, 160);
    return Create();
}

// May be called more than once, as the destructor calls it too: destroyed_ keeps the brushes and
// the base class from being torn down twice.
void KytUiTrackbar::Destroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    for (int i = 0; i < 3; ++i) {
        labels_[i].clear();
        hasLabel_[i] = false;
    }
    if (thumbBrush_)
        DeleteObject(thumbBrush_);
    if (thumbFocusBrush_)
        DeleteObject(thumbFocusBrush_);
    thumbBrush_ = thumbFocusBrush_ = nullptr;
    KytUiElement::Destroy();
}

// Holds one handler: a later registration replaces the earlier one, and a null fn turns the event
// off. Other names answer 0 and are not passed to the base class.
int KytUiTrackbar::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (!name || std::strcmp(name, "OnPositionChanged") != 0)
        return 0;
    onPositionChanged_ = reinterpret_cast<KytUiHandler>(fn);
    onPositionChangedUser_ = user;
    return 1;
}

int KytUiTrackbar::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiTrackbar::Create: root element must be a window");
        return 0;
    }
    WNDCLASSEXX wc;
    wc.style = classRecord_.style;
    wc.lpfnWndProc = &KytUiTrackbar::WrapperProc;
    wc.hInstance = classRecord_.instance;
    wc.hbrBackground = GetBackground();
    wc.lpszClassName = kWrapperClass;
    // The window class is shared by all trackbars, so from the second one on "already exists" is
    // the expected answer and counts as success.
    if (!RegisterClassExX(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        KYT_LOG_W(TAG, "KytUiTrackbar::Create: the wrapper class could not be registered");
        return 0;
    }
    // The object travels as the creation parameter: WM_CREATE in WrapperProc stores it and sets
    // hwnd_ before this call returns. The size stays zero until Arrange.
    hwnd_ = CreateWindowExX(0, kWrapperClass, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, w->GetHandle(), nullptr,
                            classRecord_.instance, this);
    if (!hwnd_) {
        KYT_LOG_W(TAG, "KytUiTrackbar::Create: the wrapper window could not be made");
        return 0;
    }
    // Registers the trackbar class, without which the slider could not be created. The slider's
    // parent is the wrapper, since a control sends its notifications to its parent.
    INITCOMMONCONTROLSEX icc;
    icc.dwICC = ICC_BAR_CLASSES;
    InitCommonControlsEx(&icc);
    slider_ = CreateWindowExX(
        0, GetWindowClassName(), nullptr, WS_CHILD | WS_VISIBLE | TBS_NOTICKS | TBS_TOOLTIPS | TBS_TRANSPARENTBKGND, 0,
        0, 0, 0, hwnd_, reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    // Has to follow the slider's creation, because SetFont measures labelHeight_ in the slider's
    // DC and skips that when there is none.
    KytUiElement::Create(); // sets the label font through SetFont
    // Hides the control's focus rectangle; DrawThumb shows the focus with the checkered brush
    // instead.
    if (slider_)
        SendMessageW(slider_, WM_UPDATEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS), 0);
    if (HBRUSH background = w->GetBackground())
        background_ = background;
    return 1;
}

// Reserves the room DrawDecorations fills: 12 units are its gap of 4 plus the band height of 8,
// and labels add another gap of 4 and one text line. Unscaled, a thumb 20 high needs 32, or 51
// with labels 15 high. The minimum height also counts the vertical margin, and the desired height
// is only ever raised to it.
void KytUiTrackbar::Measure(const KytUiSize* available)
{
    MeasureSelf(available);
    if (available)
        contentSize_.SetWidth(available->GetWidth() - ScaleForDpi(margin_.GetHorizontal()));
    // Zeroed so that without a slider the thumb simply counts as 0 high.
    RECT thumb{};
    if (slider_)
        SendMessageW(slider_, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
    int height = (thumb.bottom - thumb.top) + ScaleForDpi(12);
    if (AnyLabel())
        height += ScaleForDpi(4) + labelHeight_;
    contentSize_.SetHeight(height);
    minimumSize_.SetHeight(ScaleForDpi(margin_.GetVertical()) + height);
    if (desiredSize_.GetHeight() < minimumSize_.GetHeight())
        desiredSize_.SetHeight(minimumSize_.GetHeight());
}

void KytUiTrackbar::Arrange(const KytUiRect& rect)
{
    KytUiElement::Arrange(rect);
    PlaceContent();
    if (slider_ && hwnd_) {
        // The slider fills the wrapper, so the client area is read only after PlaceContent.
        RECT client{};
        GetClientRect(hwnd_, &client);
        SetWindowPos(slider_, nullptr, 0, 0, client.right - client.left, client.bottom - client.top,
                     SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

// Looks the font up for the current DPI and measures its line height, which Measure and
// DrawDecorations rely on. The handle comes from the cache and is never deleted here. Without
// slider or font the old height stays.
void KytUiTrackbar::SetFont(const KytUiFontRecord& font)
{
    font_ = font;
    labelFont_ = FontCache_GetFont(FontCache_Get(), &font_, GetDpi());
    if (slider_ && labelFont_) {
        HDC dc = GetDC(slider_);
        HGDIOBJ old = SelectObject(dc, labelFont_);
        TEXTMETRICW tm;
        if (GetTextMetricsW(dc, &tm))
            labelHeight_ = tm.tmHeight;
        SelectObject(dc, old);
        ReleaseDC(slider_, dc);
    }
}

int KytUiTrackbar::HandleMessage(KytUiMessage* msg)
{
    if (msg->message == WM_DPICHANGED) {
        // The DPI must be refreshed first, as SetFont asks GetDpi for the font size.
        RefreshDpi();
        SetFont(font_); // the label font follows the DPI
    }
    return 0;
}

// The outline, bands, tick lines and labels all take their colours from enabled_, so a change
// needs a full repaint of the slider.
void KytUiTrackbar::SetEnabled(int enabled)
{
    if (enabled == enabled_)
        return;
    KytUiElement::SetEnabled(enabled);
    if (slider_)
        InvalidateRect(slider_, nullptr, TRUE);
}

void KytUiTrackbar::SetRange(int32_t minimum, int32_t maximum)
{
    if (!slider_)
        return;
    // MAKELPARAM keeps the low 16 bits of each end, so 70000 arrives as 4464. The control moves a
    // position that lies outside the new range, hence the read back: a stale cache would make the
    // next scroll message look like a move.
    SendMessageW(slider_, TBM_SETRANGE, TRUE, MAKELPARAM(minimum, maximum));
    positionCache_ = static_cast<int32_t>(SendMessageW(slider_, TBM_GETPOS, 0, 0));
}

int32_t KytUiTrackbar::GetPosition()
{
    return slider_ ? static_cast<int32_t>(SendMessageW(slider_, TBM_GETPOS, 0, 0)) : 0;
}

void KytUiTrackbar::SetPosition(int32_t position)
{
    if (!slider_)
        return;
    // Cut to 16 bits before the range check: 65541 becomes 5, and -1 becomes 65535, which is
    // refused unless the range reaches that far.
    const auto value = static_cast<int32_t>(static_cast<uint16_t>(position));
    if (value < SendMessageW(slider_, TBM_GETRANGEMIN, 0, 0) || value > SendMessageW(slider_, TBM_GETRANGEMAX, 0, 0))
        return;
    // TBM_SETPOS sends the parent no scroll message, and the refreshed cache keeps a later one
    // with the same position from raising the event.
    SendMessageW(slider_, TBM_SETPOS, TRUE, value);
    positionCache_ = static_cast<int32_t>(SendMessageW(slider_, TBM_GETPOS, 0, 0));
}

void KytUiTrackbar::SetAutoTicks(int on)
{
    if (!slider_)
        return;
    // Changes this one bit and keeps the other styles given in Create.
    auto style = static_cast<DWORD>(GetWindowLongPtrW(slider_, GWL_STYLE));
    style = on ? (style | TBS_AUTOTICKS) : (style & ~TBS_AUTOTICKS);
    SetWindowLongPtrW(slider_, GWL_STYLE, static_cast<LONG_PTR>(style));
    InvalidateRect(slider_, nullptr, TRUE);
}

// The index is not checked; the three public setters pass 0 to 2. Unchanged ends return early to
// spare a repaint, and the ends are not compared with the range.
void KytUiTrackbar::SetBand(int index, int32_t from, int32_t to)
{
    Band& b = bands_[index];
    if (b.from == from && b.to == to)
        return;
    b.from = from;
    b.to = to;
    if (hwnd_)
        InvalidateRect(hwnd_, nullptr, FALSE);
    if (slider_)
        InvalidateRect(slider_, nullptr, FALSE);
}

void KytUiTrackbar::SetFirstRange(int32_t from, int32_t to)
{
    SetBand(0, from, to);
}

void KytUiTrackbar::SetSecondRange(int32_t from, int32_t to)
{
    SetBand(1, from, to);
}

void KytUiTrackbar::SetThirdRange(int32_t from, int32_t to)
{
    SetBand(2, from, to);
}

// A null text removes the label, while an empty one still counts as a label and keeps the row in
// Measure. Only a repaint is asked for, so a changed height shows after the next Measure and
// Arrange.
void KytUiTrackbar::SetLabel(const char* utf8, int index)
{
    if (index < 0 || index > 2)
        return;
    labels_[index].clear();
    hasLabel_[index] = false;
    if (utf8) {
        size_t n = 0;
        // The converted text is a heap buffer the caller frees. If the conversion fails, the label
        // stays present but empty.
        if (WCHAR* w = KytUiUtilities_Utf8ToUtf16(utf8, &n)) {
            labels_[index].assign(reinterpret_cast<const char16_t*>(w), n);
            free(w);
        }
        hasLabel_[index] = true;
    }
    if (hwnd_)
        InvalidateRect(hwnd_, nullptr, FALSE);
    if (slider_)
        InvalidateRect(slider_, nullptr, FALSE);
}

// ---- drawing ----

void KytUiTrackbar::DrawThumb(const NMCUSTOMDRAW* cd)
{
    const RECT& rc = cd->rc;
    const int l = rc.left, t = rc.top, r = rc.right, b = rc.bottom;
    // A rectangle with cut corners; right and bottom are exclusive, hence the extra 1. For a thumb
    // of 0, 0, 11, 21 the points run from (2, 0) over (0, 2), (0, 18), (2, 20), (8, 20), (10, 18)
    // and (10, 2) to (8, 0).
    const POINT points[8] = {{l + 2, t},     {l, t + 2},     {l, b - 3},     {l + 2, b - 1},
                             {r - 3, b - 1}, {r - 1, b - 3}, {r - 1, t + 2}, {r - 3, t}};
    HBRUSH brush = (cd->uItemState & CDIS_FOCUS) ? thumbFocusBrush_ : thumbBrush_;
    HPEN pen = CreatePen(PS_SOLID, 1, enabled_ ? RGB(0, 0, 0) : darkFaceColor_);
    HGDIOBJ oldBrush = SelectObject(cd->hdc, brush);
    HGDIOBJ oldPen = SelectObject(cd->hdc, pen);
    Polygon(cd->hdc, points, 8);
    // The pen must be out of the DC before it is deleted; the brushes belong to the object and
    // stay.
    SelectObject(cd->hdc, oldBrush);
    SelectObject(cd->hdc, oldPen);
    DeleteObject(pen);
}

void KytUiTrackbar::DrawDecorations(const NMCUSTOMDRAW* cd)
{
    HDC dc = cd->hdc;
    const int minimum = static_cast<int>(SendMessageW(slider_, TBM_GETRANGEMIN, 0, 0));
    const int maximum = static_cast<int>(SendMessageW(slider_, TBM_GETRANGEMAX, 0, 0));
    RECT thumb{};
    SendMessageW(slider_, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
    int y = thumb.bottom;
    auto tic = [this](int index) { return static_cast<int>(SendMessageW(slider_, TBM_GETTICPOS, index, 0)); };
    // The control numbers only the ticks between the two ends, so a range of one step or less has
    // none and gets neither bands nor lines.
    if (maximum - minimum > 1) {
        const int tw = thumb.right - thumb.left;
        RECT c{};
        GetClientRect(slider_, &c);
        // The end positions have no tick index and are worked out from the thumb width: with a
        // thumb 11 wide in a client area of 200, left is 13 and right is 186.
        const int left = c.left + 2 + tw;
        const int right = c.right - tw - 3;
        const int top = thumb.bottom + ScaleForDpi(4);
        const int bottom = top + ScaleForDpi(8);
        // With a range of 0 to 10, a band from 0 to 4 runs from left to tick index 3, one from 4
        // to 7 from index 3 to index 6, and one from 7 to 9 from index 6 to right, because 9 + 1
        // is the maximum. Neighbours that share a value thus share an edge.
        for (const Band& band : bands_) {
            RECT r{band.from == 0 ? left : tic(band.from - 1), top, band.to + 1 == maximum ? right : tic(band.to - 1),
                   bottom};
            HBRUSH brush = CreateSolidBrush(enabled_ ? band.color : Grey(band.color));
            FillRect(dc, &r, brush);
            DeleteObject(brush);
        }
        HPEN pen = CreatePen(PS_SOLID, 2, GetSysColor(enabled_ ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        // Drawn after the bands so that the lines lie on top. In a range of 5 to 8, value 5 is
        // left, 6 is tick index 0, 7 is index 1 and 8 is right.
        for (int v = minimum; v <= maximum; ++v) {
            const int x = v == minimum ? left : v == maximum ? right : tic(v - minimum - 1);
            MoveToEx(dc, x, top, nullptr);
            LineTo(dc, x, bottom);
        }
        SelectObject(dc, oldPen);
        DeleteObject(pen);
        // Labels start below the bands when these were drawn, otherwise right below the thumb.
        y = bottom;
    }
    if (!AnyLabel())
        return;
    RECT channel{};
    SendMessageW(slider_, TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
    const int top = y + ScaleForDpi(4);
    HGDIOBJ oldFont = labelFont_ ? SelectObject(dc, labelFont_) : nullptr;
    const COLORREF oldText = SetTextColor(dc, GetSysColor(enabled_ ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    HBRUSH background = GetBackground();
    // The text background is a plain colour, so it is taken from the background brush to blend in.
    const COLORREF oldBk =
        SetBkColor(dc, background ? KytUiUtilities_GetBrushColor(background) : GetSysColor(COLOR_WINDOW));
    const UINT formats[3] = {labelFormat_, labelFormat_ | DT_CENTER, labelFormat_ | DT_RIGHT};
    for (int i = 0; i < 3; ++i) {
        if (!hasLabel_[i])
            continue;
        // All three labels share one rectangle as wide as the channel; only the alignment flag
        // sets them apart.
        RECT r{channel.left, top, channel.right, top + labelHeight_};
        std::u16string text = labels_[i];
        DrawTextW(dc, reinterpret_cast<WCHAR*>(text.data()), static_cast<int>(text.size()), &r, formats[i]);
    }
    // The DC is the control's own, so its colours and font are put back.
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBk);
    if (oldFont)
        SelectObject(dc, oldFont);
}

LRESULT KytUiTrackbar::WrapperProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Null before WM_CREATE has stored the object and again once the destructor has cleared it, so
    // each case tests it before use.
    auto* self = reinterpret_cast<KytUiTrackbar*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_CREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        self = cs ? static_cast<KytUiTrackbar*>(cs->lpCreateParams) : nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        if (self)
            self->hwnd_ = hwnd;
        return 0;
    }
    case WM_NOTIFY: {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        if (!self || !hdr || hdr->code != NM_CUSTOMDRAW || hdr->hwndFrom != self->slider_)
            break;
        const auto* cd = reinterpret_cast<const NMCUSTOMDRAW*>(hdr);
        // This answer asks for a notification per item; without it the thumb and tick stages below
        // would not arrive.
        if (cd->dwDrawStage == CDDS_PREPAINT)
            return CDRF_NOTIFYITEMDRAW;
        if (cd->dwDrawStage != CDDS_ITEMPREPAINT)
            return 0;
        switch (cd->dwItemSpec) {
        case TBCD_CHANNEL:
            return CDRF_DODEFAULT;
        case TBCD_THUMB:
            self->DrawThumb(cd);
            // Tells the control that the item is already painted, so that it does not draw its own
            // over it.
            return CDRF_SKIPDEFAULT;
        case TBCD_TICS:
            self->DrawDecorations(cd);
            return CDRF_SKIPDEFAULT;
        default:
            return 0;
        }
    }
    case WM_HSCROLL: {
        if (!self || !self->slider_)
            return 0;
        int32_t p = static_cast<int32_t>(SendMessageW(self->slider_, TBM_GETPOS, 0, 0));
        // One drag sends several scroll messages, the last often with an unchanged position; only
        // a new value raises the event. The cache is set before the call, so a SetPosition made by
        // the handler is not overwritten. The handler must copy the value, as p lives only during
        // the call.
        if (p != self->positionCache_) {
            self->positionCache_ = p;
            if (self->onPositionChanged_)
                self->onPositionChanged_(self, self->onPositionChangedUser_, reinterpret_cast<intptr_t>(&p));
        }
        return 0;
    }
    case WM_PRINTCLIENT: {
        if (!self)
            break;
        // A slider with a transparent background has its parent paint behind it through this
        // message, with the DC in wParam.
        RECT r{};
        GetClientRect(self->slider_, &r);
        HBRUSH brush = self->GetBackground();
        FillRect(reinterpret_cast<HDC>(wParam), &r, brush ? brush : GetSysColorBrush(COLOR_WINDOW));
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}
