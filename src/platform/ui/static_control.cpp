// "STATIC": an owner-drawn static (SS_OWNERDRAW) has its parent draw it
// through WM_DRAWITEM; any other static draws its text itself with DrawTextW,
// aligned and shortened by its style, in the colours of WM_CTLCOLORSTATIC.
#include "platform/ui/controls_internal.h"

#include <map>

namespace kyt::win::detail {
namespace {

// Draws static text, or hands the drawing to the parent, from the text, style and id held in the
// window record. The one thing kept here is the font: WM_SETFONT stores it in this map, WM_GETFONT
// and Paint read it, and WM_NCDESTROY drops it. StaticProc answers the messages that change the
// look by invalidating the window, and the drawing itself happens in Paint on WM_PAINT.
std::map<HWND, HFONT> g_fonts; // UI thread

// The alignment and the ellipsis kind are each a value under a mask, not single bits, so they are
// masked and compared whole. SS_RIGHT with SS_ENDELLIPSIS gives word break, tabs, DT_RIGHT and
// DT_END_ELLIPSIS; values not listed add nothing, which leaves the text left-aligned.
UINT FormatOf(DWORD style)
{
    UINT format = DT_WORDBREAK | DT_EXPANDTABS;
    switch (style & SS_TYPEMASK) {
    case SS_CENTER:
        format |= DT_CENTER;
        break;
    case SS_RIGHT:
        format |= DT_RIGHT;
        break;
    default:
        break;
    }
    switch (style & SS_ELLIPSISMASK) {
    case SS_ENDELLIPSIS:
        format |= DT_END_ELLIPSIS;
        break;
    case SS_PATHELLIPSIS:
        format |= DT_PATH_ELLIPSIS;
        break;
    case SS_WORDELLIPSIS:
        format |= DT_WORD_ELLIPSIS;
        break;
    default:
        break;
    }
    return format;
}

void Paint(HWND hwnd, WindowRecord& rec)
{
    RECT client{};
    GetClientRect(hwnd, &client);
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    if (!hdc)
        return;
    auto font = g_fonts.find(hwnd);
    // WM_SETFONT with a null font leaves a null entry, so a missing and a null font both fall back
    // to the default one.
    SelectObject(hdc, font != g_fonts.end() && font->second ? font->second : GetStockObject(DEFAULT_GUI_FONT));
    if ((rec.style & SS_TYPEMASK) == SS_OWNERDRAW) {
        DRAWITEMSTRUCT dis;
        dis.CtlType = ODT_STATIC;
        dis.CtlID = static_cast<UINT>(rec.id);
        dis.itemAction = ODA_DRAWENTIRE;
        dis.itemState = IsWindowEnabled(hwnd) ? 0 : ODS_DISABLED;
        dis.hwndItem = hwnd;
        dis.hDC = hdc;
        dis.rcItem = client;
        // The parent draws during this call; dis and hdc are good only until EndPaint and the
        // return.
        if (const HWND parent = GetParent(hwnd))
            SendMessageW(parent, WM_DRAWITEM, static_cast<WPARAM>(rec.id), reinterpret_cast<LPARAM>(&dis));
    } else {
        if (HBRUSH brush = ControlColors(hwnd, hdc))
            FillRect(hdc, &client, brush);
        // Comes after ControlColors so that grey wins over the text colour set there.
        if (!IsWindowEnabled(hwnd))
            SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
        std::u16string copy = rec.text;
        DrawTextW(hdc, reinterpret_cast<WCHAR*>(copy.data()), static_cast<int>(copy.size()), &client,
                  FormatOf(rec.style));
    }
    EndPaint(hwnd, &ps);
}

LRESULT StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_NCDESTROY:
        // Without this, a later window given the same handle value would inherit the font.
        g_fonts.erase(hwnd);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_SETFONT:
        g_fonts[hwnd] = reinterpret_cast<HFONT>(wParam);
        if (lParam)
            InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_GETFONT: {
        auto it = g_fonts.find(hwnd);
        return it == g_fonts.end() ? 0 : reinterpret_cast<LRESULT>(it->second);
    }
    case WM_SETTEXT:
    case WM_ENABLE: {
        // The default handling runs first so that the repaint shows the new text or enabled state.
        const LRESULT r = DefWindowProcW(hwnd, msg, wParam, lParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return r;
    }
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        if (rec->widget && CurrentPaintWindow() == hwnd)
            Paint(hwnd, *rec);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

void RegisterStaticClass()
{
    static const char16_t kName[] = u"STATIC";
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &StaticProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail
