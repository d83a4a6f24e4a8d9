// "SysLink": the markup's text laid out by a QTextDocument, its links drawn
// in the link colour (grey and plain while disabled) and hit-tested on the
// mouse; a click on an enabled link sends the parent WM_NOTIFY NM_CLICK with
// the link's NMLINK. The text colour and background come from
// WM_CTLCOLORSTATIC.
#include "platform/ui/controls_internal.h"
#include "platform/ui/link_markup.h"
#include "platform/ui/shell.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace kyt::win::detail {
namespace {

// Turns a window's link markup into HTML in one text document, which then serves painting,
// hit-testing and measuring. WM_CREATE and WM_SETTEXT go through Parse, which resets the link
// states and calls Build; WM_SETFONT and LM_SETITEM change one input and call Build alone, so the
// other states survive. The entries of states match markup.links by index, and that index is also
// the anchor name in the HTML, which is how a mouse position leads back to a link. Painting,
// hit-testing and measuring each set the document's width first, as they share its layout.
struct LinkState {
    LinkMarkup markup;
    std::vector<UINT> states; // per link, LIS_ENABLED by default
    std::unique_ptr<QTextDocument> doc = std::make_unique<QTextDocument>();
    HFONT font = nullptr;
    // Index of the link the button went down on, -1 for none.
    int pressed = -1;
    // Last position from WM_MOUSEMOVE, kept because WM_SETCURSOR carries no coordinates.
    POINT mouse{-1, -1};
};

std::map<HWND, std::unique_ptr<LinkState>> g_links; // UI thread

QString Q(const std::u16string& s, size_t from, size_t n)
{
    return QString::fromUtf16(s.data() + from, static_cast<qsizetype>(n));
}

// Alternates plain text and links, so the links must be in text order and must not overlap:
// link.start - at is unsigned. For "See help now" with a link at 4 of length 4, it adds "See ",
// then "help" as anchor #0, moves at to 8 and ends with " now".
void Build(LinkState& st)
{
    const std::u16string& text = st.markup.text;
    // pre-wrap keeps the line breaks and runs of spaces that HTML would collapse.
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap\">");
    size_t at = 0;
    for (size_t i = 0; i < st.markup.links.size(); ++i) {
        const LinkMarkupItem& link = st.markup.links[i];
        html += Q(text, at, link.start - at).toHtmlEscaped();
        const QString shown = Q(text, link.start, link.length).toHtmlEscaped();
        if (st.states[i] & LIS_ENABLED)
            html += QStringLiteral("<a href=\"#%1\" style=\"color:#0066cc; text-decoration:underline\">%2</a>")
                        .arg(static_cast<qulonglong>(i))
                        .arg(shown);
        else
            html += QStringLiteral("<span style=\"color:#6d6d6d\">%1</span>").arg(shown);
        at = link.start + link.length;
    }
    html += Q(text, at, text.size() - at).toHtmlEscaped();
    html += QStringLiteral("</span>");
    st.doc->setDocumentMargin(0);
    st.doc->setDefaultFont(QFontOf(st.font));
    st.doc->setHtml(html);
}

void Parse(HWND hwnd, LinkState& st)
{
    RecordPtr rec = Lookup(hwnd);
    st.markup = ParseLinkMarkup(rec ? rec->text : std::u16string());
    // Must precede Build, which reads one state per link. The pressed index is dropped too, as it
    // could now name a different link.
    st.states.assign(st.markup.links.size(), LIS_ENABLED);
    st.pressed = -1;
    Build(st);
}

// The index of the link under the point, -1 for none.
int LinkAt(HWND hwnd, LinkState& st, int x, int y)
{
    RECT client{};
    GetClientRect(hwnd, &client);
    // Lays the text out at the client width again, since LM_GETIDEALSIZE may have left another
    // width behind.
    st.doc->setTextWidth(std::max(1, client.right - client.left));
    const QString anchor = st.doc->documentLayout()->anchorAt(QPointF(x, y));
    if (!anchor.startsWith(QLatin1Char('#')))
        return -1;
    bool ok = false;
    const int i = anchor.mid(1).toInt(&ok);
    return ok && i >= 0 && static_cast<size_t>(i) < st.markup.links.size() ? i : -1;
}

// Cuts the text to fit and terminates it; capacity must be at least 1. With capacity 4, "abcdef"
// becomes "abc" and the terminator.
void Copy(const std::u16string& from, WCHAR* to, size_t capacity)
{
    const size_t n = std::min(from.size(), capacity - 1);
    for (size_t i = 0; i < n; ++i)
        to[i] = static_cast<WCHAR>(from[i]);
    to[n] = 0;
}

// Writes index, state, id and URL whatever the item's mask says. The caller must have checked the
// index.
void FillItem(const LinkState& st, int index, LITEM* item)
{
    const LinkMarkupItem& link = st.markup.links[static_cast<size_t>(index)];
    item->iLink = index;
    item->state = st.states[static_cast<size_t>(index)];
    Copy(link.id, item->szID, MAX_LINKID_TEXT);
    Copy(link.url, item->szUrl, L_MAX_URL_LENGTH);
}

void Paint(HWND hwnd, WindowRecord& rec, LinkState& st)
{
    RECT client{};
    GetClientRect(hwnd, &client);
    COLORREF color = GetSysColor(COLOR_WINDOWTEXT);
    PAINTSTRUCT ps;
    if (HDC hdc = BeginPaint(hwnd, &ps)) {
        SetTextColor(hdc, color);
        if (HBRUSH brush = ControlColors(hwnd, hdc))
            FillRect(hdc, &client, brush);
        // Reads the colour back because ControlColors may have changed it on the DC. The DC is
        // then closed before the QPainter opens, as Qt allows one active painter per device.
        color = GetTextColor(hdc);
        EndPaint(hwnd, &ps);
    }
    if (!rec.widget)
        return;
    if (!IsWindowEnabled(hwnd))
        color = GetSysColor(COLOR_GRAYTEXT);
    QPainter p(rec.widget.data());
    st.doc->setTextWidth(std::max(1, client.right - client.left));
    QAbstractTextDocumentLayout::PaintContext ctx;
    // Colours the plain text alone; the links carry their own colour from Build.
    ctx.palette.setColor(QPalette::Text, QColor(GetRValue(color), GetGValue(color), GetBValue(color)));
    st.doc->documentLayout()->draw(&p, ctx);
}

LRESULT SysLinkProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    auto found = g_links.find(hwnd);
    if (found == g_links.end()) {
        // State begins with WM_CREATE; earlier messages get the default handling.
        if (msg != WM_CREATE)
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        found = g_links.emplace(hwnd, std::make_unique<LinkState>()).first;
    }
    LinkState& st = *found->second;
    switch (msg) {
    case WM_CREATE:
        Parse(hwnd, st);
        return 0;
    case WM_NCDESTROY:
        // st refers into this entry and must not be used from here on.
        g_links.erase(found);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_SETTEXT: {
        // Stores the new text in the record, from which Parse then reads it.
        const LRESULT r = DefWindowProcW(hwnd, msg, wParam, lParam);
        Parse(hwnd, st);
        InvalidateRect(hwnd, nullptr, TRUE);
        return r;
    }
    case WM_SETFONT:
        st.font = reinterpret_cast<HFONT>(wParam);
        Build(st);
        if (lParam)
            InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(st.font);
    case WM_ENABLE:
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        if (rec->widget && CurrentPaintWindow() == hwnd)
            Paint(hwnd, *rec, st);
        return 0;
    case WM_MOUSEMOVE:
        st.mouse = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        SendMessageW(hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(1, WM_MOUSEMOVE));
        return 0;
    case WM_SETCURSOR: {
        const int i = LinkAt(hwnd, st, st.mouse.x, st.mouse.y);
        const bool hand = i >= 0 && (st.states[static_cast<size_t>(i)] & LIS_ENABLED);
        if (rec->widget) {
            if (hand)
                rec->widget->setCursor(Qt::PointingHandCursor);
            else
                rec->widget->unsetCursor();
        }
        return TRUE;
    }
    case WM_LBUTTONDOWN:
        st.pressed = LinkAt(hwnd, st, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        return 0;
    case WM_LBUTTONUP: {
        const int i = LinkAt(hwnd, st, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        // A click counts only if the button goes up on the link it went down on: pressing link 0
        // and releasing on link 1 sends nothing.
        const bool go = i >= 0 && i == st.pressed && (st.states[static_cast<size_t>(i)] & LIS_ENABLED);
        st.pressed = -1;
        const HWND parent = GetParent(hwnd);
        if (go && parent) {
            auto link = std::make_unique<NMLINK>();
            link->hdr.hwndFrom = hwnd;
            link->hdr.idFrom = static_cast<UINT_PTR>(rec->id);
            link->hdr.code = NM_CLICK;
            link->item.mask = LIF_ITEMINDEX | LIF_STATE | LIF_ITEMID | LIF_URL;
            FillItem(st, i, &link->item);
            // The parent must copy what it wants to keep, as link is freed after the call. st is
            // not read again, because the handler may change the text or destroy the window.
            SendMessageW(parent, WM_NOTIFY, static_cast<WPARAM>(rec->id), reinterpret_cast<LPARAM>(link.get()));
        }
        return 0;
    }
    case LM_SETITEM: {
        const auto* item = reinterpret_cast<const LITEM*>(lParam);
        if (!item || !(item->mask & LIF_ITEMINDEX) || item->iLink < 0 ||
            static_cast<size_t>(item->iLink) >= st.markup.links.size())
            return FALSE;
        if (item->mask & LIF_STATE) {
            UINT& state = st.states[static_cast<size_t>(item->iLink)];
            // Only bits in stateMask change: state 011 with mask 010 and new bits 000 becomes 001.
            // The rebuild follows because LIS_ENABLED decides between anchor and span.
            state = (state & ~item->stateMask) | (item->state & item->stateMask);
            Build(st);
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        return TRUE;
    }
    case LM_GETITEM: {
        auto* item = reinterpret_cast<LITEM*>(lParam);
        if (!item || !(item->mask & LIF_ITEMINDEX) || item->iLink < 0 ||
            static_cast<size_t>(item->iLink) >= st.markup.links.size())
            return FALSE;
        FillItem(st, item->iLink, item);
        return TRUE;
    }
    case LM_GETIDEALSIZE: {
        const int maxWidth = static_cast<int>(wParam);
        // A maximum of 0 or less means no limit, and -1 turns wrapping off. With a maximum of 200,
        // an ideal width of 143.2 answers 144 and one of 230 answers 200. The height is read after
        // the width is set, as it depends on the wrapping.
        st.doc->setTextWidth(maxWidth > 0 ? maxWidth : -1);
        const int width =
            static_cast<int>(std::ceil(std::min<qreal>(st.doc->idealWidth(), maxWidth > 0 ? maxWidth : 1e9)));
        const int height = static_cast<int>(std::ceil(st.doc->size().height()));
        if (auto* size = reinterpret_cast<SIZE*>(lParam)) {
            size->cx = width;
            size->cy = height;
        }
        return height;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

void RegisterSysLinkClass()
{
    static const char16_t kName[] = u"SysLink";
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &SysLinkProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail
