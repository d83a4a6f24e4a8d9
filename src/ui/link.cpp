/*
 * Puts an element around the native link control and turns its notices into URL or id callbacks.
 * Create makes the control and subclasses it, and SetText stores the markup together with the link
 * count that ApplyLinkStates needs to reach the links one by one. Measure asks the control for its
 * ideal size, and Arrange leaves the placing to the label's shared rule. Colour requests and
 * clicks arrive in HandleMessage, which accepts them only when they name this control's window.
 */
#include "ui/link.h"

#include "platform/ui/controls.h"
#include "ui/label.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiSysLink";

// No hand cursor and no click while the link is disabled.
LRESULT LinkSubclass(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, UINT_PTR)
{
    switch (msg) {
    case WM_SETCURSOR:
    case WM_LBUTTONDOWN:
        // Returning 0 without DefSubclassProc keeps the message from the control, so neither its
        // cursor nor its click handling runs.
        if (!IsWindowEnabled(hwnd))
            return 0;
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    case WM_NCDESTROY:
        // The subclass is taken off at the window's last message, which is then still passed on
        // down the chain.
        RemoveWindowSubclass(hwnd, &LinkSubclass, id);
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    default:
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    }
}

// The UTF-8 form of a NUL-terminated field, empty when it does not convert
// or does not fit in capacity bytes with its terminator.
std::string FieldUtf8(const WCHAR* text, size_t units, size_t capacity)
{
    size_t n = 0;
    // The scan stops at units, so a field filled without a terminator is not read past its end.
    while (n < units && text[n])
        ++n;
    if (n == 0)
        return {};
    char* utf8 = KytUiUtilities_Utf16ToUtf8(text, static_cast<int>(n));
    if (!utf8)
        return {};
    std::string out(utf8);
    free(utf8);
    // One byte is reserved for the terminator: 10 bytes of text need a capacity of 11. A longer
    // text becomes empty rather than being cut.
    if (out.size() + 1 > capacity)
        return {};
    return out;
}

} // namespace

KytUiSysLink::KytUiSysLink(KytUiElement* parent) : KytUiElement(parent)
{
    onAction_ = onUrl_ = nullptr;
    onActionUser_ = onUrlUser_ = nullptr;
    SetNames();
    // A virtual call inside a constructor runs this class's Create, which needs the names set just
    // before.
    Create();
    linksEnabled_ = 1;
    autoWidth_ = 1;
    linkCount_ = 0;
}

KytUiSysLink::~KytUiSysLink() = default;

void KytUiSysLink::SetNames()
{
    uiClass_ = "KytUiSysLink";
    SetWindowClassName("SysLink");
}

int KytUiSysLink::Init()
{
    SetNames();
    return Create();
}

int KytUiSysLink::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiSysLink::Create: root element must be a window");
        return 0;
    }
    // A parent element whose native window is not there yet also fails, but without a warning.
    if (!w->GetHandle())
        return 0;
    InitCommonControls();
    style_ |= GetBaseStyle();
    HWND hwnd =
        CreateWindowExX(exStyle_, "SysLink", GetText(), style_, 0, 0, 0, 0, w->GetHandle(),
                        reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    if (!hwnd)
        return 0;
    hwnd_ = hwnd;
    SetWindowSubclass(hwnd, &LinkSubclass, 1, 0);
    KytUiElement::Create();
    // Takes over the window's background unless owner_ is set, so that WM_CTLCOLORSTATIC has a
    // brush to answer with.
    if (!owner_ && w->GetBackground())
        SetBackground(w->GetBackground());
    return 1;
}

void KytUiSysLink::ApplyLinkStates()
{
    if (!hwnd_)
        return;
    // The control keeps a state per link, so each index below linkCount_ gets its own message;
    // stateMask limits the change to the enabled bit.
    for (int32_t i = 0; i < linkCount_; ++i) {
        LITEM item;
        item.mask = LIF_ITEMINDEX | LIF_STATE;
        item.iLink = i;
        item.state = linksEnabled_ ? LIS_ENABLED : 0;
        item.stateMask = LIS_ENABLED;
        SendMessageW(hwnd_, LM_SETITEM, 0, reinterpret_cast<LPARAM>(&item));
    }
}

void KytUiSysLink::SetText(const char* markup, int32_t linkCount)
{
    KytUiElement::SetText(markup);
    linkCount_ = linkCount;
    // Applies the current state again, since the links of the new markup know nothing of it.
    // linkCount_ must be stored before, because the loop in ApplyLinkStates runs over it.
    SetEnabled(linksEnabled_);
}

void KytUiSysLink::SetEnabled(int enabled)
{
    linksEnabled_ = enabled;
    KytUiElement::SetEnabled(enabled);
    ApplyLinkStates();
}

void KytUiSysLink::Measure(const KytUiSize* available)
{
    MeasureSelf(available);
    const int marginW = ScaleForDpi(margin_.GetHorizontal());
    const int marginH = ScaleForDpi(margin_.GetVertical());
    // The width inside the margins is the limit at which the control wraps: 300 available with
    // scaled margins of 20 leaves 280.
    contentSize_.SetWidth((available ? available->GetWidth() : desiredSize_.GetWidth()) - marginW);
    SIZE ideal{0, 0};
    // A negative width would turn into a huge unsigned limit, so it is raised to 0. Without a
    // window ideal stays 0 by 0 and only the margins count.
    if (hwnd_)
        SendMessageW(hwnd_, LM_GETIDEALSIZE, static_cast<WPARAM>(std::max(contentSize_.GetWidth(), 0)),
                     reinterpret_cast<LPARAM>(&ideal));
    // Shrinks the content to the text: an ideal width of 120 with margins of 20 gives a minimum of
    // 140. Without autoWidth_ the content keeps the offered width.
    if (autoWidth_) {
        contentSize_.SetWidth(ideal.cx);
        minimumSize_.SetWidth(marginW + ideal.cx);
        if (desiredSize_.GetWidth() < minimumSize_.GetWidth())
            desiredSize_.SetWidth(minimumSize_.GetWidth());
    }
    contentSize_.SetHeight(ideal.cy);
    minimumSize_.SetHeight(marginH + ideal.cy);
    if (desiredSize_.GetHeight() < minimumSize_.GetHeight())
        desiredSize_.SetHeight(minimumSize_.GetHeight());
}

void KytUiSysLink::Arrange(const KytUiRect& rect)
{
    KytUiLabel::ArrangeAtContentSize(this, rect);
}

int KytUiSysLink::HandleMessage(KytUiMessage* msg)
{
    switch (msg->message) {
    case WM_DPICHANGED:
        RefreshDpi();
        return 0;
    case WM_CTLCOLORSTATIC: {
        // The parent gets this message for its other controls too; lParam tells which one is
        // asking.
        if (!hwnd_ || reinterpret_cast<HWND>(msg->lParam) != hwnd_)
            return 0;
        HDC hdc = reinterpret_cast<HDC>(msg->wParam);
        if (HBRUSH foreground = GetForeground())
            SetTextColor(hdc, KytUiUtilities_GetBrushColor(foreground));
        if (HBRUSH background = GetBackground()) {
            SetBkColor(hdc, KytUiUtilities_GetBrushColor(background));
            msg->result = reinterpret_cast<LRESULT>(background);
        } else {
            // Without a background brush the text is drawn transparently and the hollow brush
            // leaves what lies beneath visible.
            SetBkMode(hdc, TRANSPARENT);
            msg->result = reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
        }
        return 1;
    }
    case WM_NOTIFY: {
        const auto* link = reinterpret_cast<const NMLINK*>(msg->lParam);
        if (!hwnd_ || !link || link->hdr.code != NM_CLICK || link->hdr.hwndFrom != hwnd_)
            return 0;
        const std::string url = FieldUtf8(link->item.szUrl, L_MAX_URL_LENGTH, L_MAX_URL_LENGTH);
        const std::string id = FieldUtf8(link->item.szID, MAX_LINKID_TEXT, MAX_LINKID_TEXT);
        // The choice looks at the raw field, so a URL that could not be converted still raises
        // OnUrl, with an empty text. A link with both fields falls back to OnAction when no URL
        // handler is set.
        if (link->item.szUrl[0] && onUrl_)
            onUrl_(this, onUrlUser_, url.c_str());
        else if (link->item.szID[0] && onAction_)
            onAction_(this, onActionUser_, id.c_str());
        return 0;
    }
    default:
        return 0;
    }
}

int KytUiSysLink::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (!name)
        return 0;
    if (std::strcmp(name, "OnAction") == 0) {
        // The generic pointer is cast back without a check, so the caller must pass a function of
        // the KytUiLinkHandler form; a null one switches the event off.
        onAction_ = reinterpret_cast<KytUiLinkHandler>(fn);
        onActionUser_ = user;
        return 1;
    }
    if (std::strcmp(name, "OnUrl") == 0) {
        onUrl_ = reinterpret_cast<KytUiLinkHandler>(fn);
        onUrlUser_ = user;
        return 1;
    }
    return 0;
}
