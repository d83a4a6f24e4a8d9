/*
 * Wraps the native progress control in a toolkit element and mirrors its range, position, state
 * and marquee flag in members, so the getters answer without asking the control. Construction runs
 * Init, which names the window class and calls Create, and then stores the defaults. The setters
 * pass later changes on as window messages. A position is judged against the stored maximum, so
 * the range has to be set before it.
 */
#include "ui/progress.h"

#include "platform/ui/progress.h"
#include "ui/utilities.h"
#include "utils/log.h"

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiProgressBar";

} // namespace

KytUiProgressBar::KytUiProgressBar(KytUiElement* parent) : KytUiElement(parent)
{
    Init();
    state_ = PBST_NORMAL;
    marquee_ = 0;
    minimum_ = 0;
    maximum_ = 0;
    position_ = 0;
}

KytUiProgressBar::~KytUiProgressBar()
{
    // The window may be gone already, destroyed along with its parent, so the handle is checked
    // first.
    if (hwnd_ && kyt::win::IsWindow(hwnd_))
        DestroyWindow(hwnd_);
    hwnd_ = nullptr;
}

int KytUiProgressBar::Init()
{
    uiClass_ = "KytUiProgressBar";
    SetWindowClassName("msctls_progress32");
    return Create();
}

int KytUiProgressBar::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiProgressBar::Create: root element must be a window");
        return 0;
    }
    INITCOMMONCONTROLSEX icc;
    icc.dwICC = ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&icc);
    const DWORD style = GetBaseStyle() | WS_BORDER;
    hwnd_ = CreateWindowExX(exStyle_, GetWindowClassName(), GetText(), style, 0, 0, 0, 0, w->GetHandle(),
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    if (!hwnd_)
        KYT_LOG_W(TAG, "KytUiProgressBar::Create: the control window could not be made");
    return KytUiElement::Create();
}

void KytUiProgressBar::SetRange(int32_t minimum, int32_t maximum)
{
    minimum_ = minimum;
    maximum_ = maximum;
    if (hwnd_)
        SendMessageW(hwnd_, PBM_SETRANGE, 0, MAKELPARAM(minimum, maximum));
}

void KytUiProgressBar::SetPosition(int32_t position)
{
    if (position == position_ || !hwnd_)
        return;
    position_ = position;
    // The control animates only upward moves: stepping past the target and
    // back shows the new position at once.
    if (position < maximum_) {
        // With a maximum of 100, position 40 is sent as 41 and then 40; the last step goes down
        // and is not animated.
        SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(position + 1), 0);
        SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    } else {
        // At the maximum there is no room to step past. For 100 of 100 the range first grows to
        // 101, because the control would clamp 101 to 100 and the step back would move nothing;
        // the real range returns last.
        SendMessageW(hwnd_, PBM_SETRANGE, 0, MAKELPARAM(minimum_, maximum_ + 1));
        SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(maximum_ + 1), 0);
        SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
        SendMessageW(hwnd_, PBM_SETRANGE, 0, MAKELPARAM(minimum_, maximum_));
    }
}

void KytUiProgressBar::SetState(int32_t state)
{
    state_ = state;
    if (hwnd_)
        SendMessageW(hwnd_, PBM_SETSTATE, static_cast<WPARAM>(state), 0);
}

void KytUiProgressBar::SetMarquee(int32_t on)
{
    marquee_ = on;
    if (!hwnd_)
        return;
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
    if (on) {
        // The style goes in before the message, since the control needs PBS_MARQUEE to run the
        // marquee.
        SetWindowLongPtrW(hwnd_, GWL_STYLE, static_cast<LONG_PTR>(style | PBS_MARQUEE));
        SendMessageW(hwnd_, PBM_SETMARQUEE, 1, 0);
    } else {
        SetWindowLongPtrW(hwnd_, GWL_STYLE, static_cast<LONG_PTR>(style & ~PBS_MARQUEE));
    }
}
