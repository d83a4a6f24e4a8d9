/*
 * Turns the messages of a tooltip window into Qt tooltips on another window's widget. A message
 * handler edits the Tip stored under the tooltip window's handle, and Apply then writes the
 * resulting text and duration to the tool's widget. TTM_ADDTOOLW has to come first, because it
 * creates the entry that the other messages only look up. Text appears once TTM_ACTIVATE has also
 * switched the entry on, in either order with later text changes.
 */
#include "platform/ui/tooltip.h"

#include "platform/ui/seam_internal.h"
#include "platform/ui/test_hooks.h"

#include <map>

namespace kyt::win::detail {
namespace {

struct Tip {
    HWND tool = nullptr;
    std::u16string text;
    std::u16string title;
    bool active = false;
    int autoPopMs = -1;
    // The last width set, handed back as the previous value by the next TTM_SETMAXTIPWIDTH.
    int maxWidth = -1;
};

std::map<HWND, Tip> g_tips; // UI thread

std::u16string Copy(const WCHAR* s)
{
    std::u16string out;
    for (; s && *s; ++s)
        out.push_back(static_cast<char16_t>(*s));
    return out;
}

QString Q(const std::u16string& s)
{
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

// Works out the tooltip from the whole record, so handlers may change one field and call this. An
// inactive tip or an empty text clears the widget's tooltip.
void Apply(const Tip& tip)
{
    RecordPtr rec = Lookup(tip.tool);
    // The tool can be destroyed before its tooltip window, so its handle is looked up afresh.
    if (!rec || !rec->widget)
        return;
    QString text;
    if (tip.active && !tip.text.empty()) {
        // A title needs rich text, so both parts are escaped to show their characters literally.
        // The two-argument arg() fills both places at once, so a "%2" inside the title stays as it
        // is.
        text = tip.title.empty()
                   ? Q(tip.text)
                   : QStringLiteral("<b>%1</b><br>%2").arg(Q(tip.title).toHtmlEscaped(), Q(tip.text).toHtmlEscaped());
    }
    rec->widget->setToolTip(text);
    rec->widget->setToolTipDuration(tip.autoPopMs);
}

LRESULT ToolTipProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case TTM_ADDTOOLW: {
        const auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
        const HWND tool = info ? reinterpret_cast<HWND>(info->uId) : nullptr;
        if (!info || !(info->uFlags & TTF_IDISHWND) || !IsLive(tool))
            return FALSE;
        Tip& tip = g_tips[hwnd];
        tip.tool = tool;
        tip.text = Copy(info->lpszText);
        Apply(tip);
        return TRUE;
    }
    case TTM_UPDATETIPTEXTW: {
        const auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
        auto it = g_tips.find(hwnd);
        if (info && it != g_tips.end()) {
            it->second.text = Copy(info->lpszText);
            Apply(it->second);
        }
        return 0;
    }
    case TTM_ACTIVATE:
    case TTM_SETTITLEW:
    case TTM_SETDELAYTIME:
    case TTM_SETMAXTIPWIDTH: {
        auto it = g_tips.find(hwnd);
        if (it == g_tips.end())
            return 0;
        Tip& tip = it->second;
        LRESULT previous = 0;
        if (msg == TTM_ACTIVATE)
            tip.active = wParam != 0;
        else if (msg == TTM_SETTITLEW)
            tip.title = Copy(reinterpret_cast<const WCHAR*>(lParam));
        else if (msg == TTM_SETDELAYTIME && wParam == TTDT_AUTOPOP)
            tip.autoPopMs = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam)));
        else if (msg == TTM_SETMAXTIPWIDTH) {
            previous = tip.maxWidth;
            tip.maxWidth = static_cast<int>(lParam);
        }
        Apply(tip);
        return msg == TTM_SETTITLEW ? TRUE : previous;
    }
    case WM_DESTROY: {
        auto it = g_tips.find(hwnd);
        if (it != g_tips.end()) {
            // Copied because erase ends the life of the entry; the inactive copy then clears the
            // text left on the tool.
            Tip gone = it->second;
            g_tips.erase(it);
            gone.active = false;
            Apply(gone);
        }
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

void RegisterToolTipClass()
{
    static const char16_t kName[] = u"tooltips_class32";
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &ToolTipProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail

namespace kyt::win::test {

// Takes the tool's handle, not the tooltip window's, and returns the text with its bold markup
// when a title is set.
std::u16string ToolTipOf(HWND hwnd)
{
    QWidget* w = WidgetOf(hwnd);
    if (!w)
        return {};
    const QString t = w->toolTip();
    return std::u16string(reinterpret_cast<const char16_t*>(t.utf16()), static_cast<size_t>(t.size()));
}

} // namespace kyt::win::test
