#include "platform/ui/winevent.h"

#include "platform/ui/seam_internal.h"
#include "utils/log.h"

#include <QDateTime>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <unistd.h>

namespace kyt::win {

namespace detail {

namespace {

struct Hook {
    DWORD min = 0;
    DWORD max = 0;
    WINEVENTPROC proc = nullptr;
    DWORD process = 0;
    DWORD flags = 0;
    bool live = true;
};

// UI thread only, as every hook and event is.
std::vector<std::shared_ptr<Hook>>& Hooks()
{
    static std::vector<std::shared_ptr<Hook>> hooks;
    return hooks;
}

// What SetLayeredWindowAttributes gave each layered window.
struct Layer {
    COLORREF key = 0;
    BYTE alpha = 255;
    DWORD flags = 0;
};
std::map<HWND, Layer>& Layers()
{
    static std::map<HWND, Layer> layers;
    return layers;
}

// The image a layered window's WM_PAINT draws into.
thread_local QImage* t_layeredTarget = nullptr;

} // namespace

void RaiseWinEvent(DWORD event, HWND hwnd, int32_t idObject)
{
    if (Hooks().empty())
        return;
    // A copy: a procedure may hook or unhook.
    const std::vector<std::shared_ptr<Hook>> hooks = Hooks();
    const auto now = static_cast<DWORD>(QDateTime::currentMSecsSinceEpoch());
    for (const auto& hook : hooks) {
        if (!hook->live || event < hook->min || event > hook->max)
            continue;
        // Every event is raised on the UI thread, which is the thread of every hook.
        if (hook->flags & (WINEVENT_SKIPOWNTHREAD | WINEVENT_SKIPOWNPROCESS))
            continue;
        hook->proc(reinterpret_cast<HWINEVENTHOOK>(hook.get()), event, hwnd, idObject, CHILDID_SELF, 0, now);
    }
}

bool IsOverlay(const WindowRecord& rec)
{
    return !(rec.style & WS_CHILD) && (rec.style & WS_POPUP) && (rec.exStyle & WS_EX_LAYERED) && rec.owner;
}

QPaintDevice* LayeredPaintTarget()
{
    return t_layeredTarget;
}

void PaintLayered(QWidget& widget, const WindowRecord& rec, const std::function<void()>& paint)
{
    // As Windows' redirection surface: the window paints into an image of its own, which is then put over what
    // lies below at the window's alpha, the pixels of the colour key (and those never painted) left out.
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QImage* saved = t_layeredTarget;
    t_layeredTarget = &image;
    paint();
    t_layeredTarget = saved;
    Layer layer;
    if (const auto it = Layers().find(rec.handle); it != Layers().end())
        layer = it->second;
    if (layer.flags & LWA_COLORKEY) {
        const QRgb key = qRgb(layer.key & 0xFF, (layer.key >> 8) & 0xFF, (layer.key >> 16) & 0xFF);
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                if (row[x] == key)
                    row[x] = 0;
        }
    }
    QPainter painter(&widget);
    if (layer.flags & LWA_ALPHA)
        painter.setOpacity(layer.alpha / 255.0);
    painter.drawImage(0, 0, image);
}

void ForgetLayered(HWND hwnd)
{
    Layers().erase(hwnd);
}

} // namespace detail

using namespace detail;

HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HINSTANCE, WINEVENTPROC proc, DWORD idProcess, DWORD,
                              DWORD flags)
{
    if (!IsUiThread() || !proc || eventMin > eventMax) {
        KYT_LOG_W(TAG, "SetWinEventHook: no procedure, an empty range or not on the UI thread");
        return nullptr;
    }
    auto hook = std::make_shared<Hook>();
    hook->min = eventMin;
    hook->max = eventMax;
    hook->proc = proc;
    hook->process = idProcess;
    hook->flags = flags;
    // Another process's windows raise nothing here: such a hook stays silent.
    if (idProcess != 0 && idProcess != GetCurrentProcessId())
        hook->live = false;
    Hooks().push_back(hook);
    return reinterpret_cast<HWINEVENTHOOK>(hook.get());
}

BOOL UnhookWinEvent(HWINEVENTHOOK handle)
{
    if (!IsUiThread() || !handle)
        return FALSE;
    auto& hooks = Hooks();
    const auto it = std::find_if(hooks.begin(), hooks.end(),
                                 [handle](const auto& h) { return reinterpret_cast<HWINEVENTHOOK>(h.get()) == handle; });
    if (it == hooks.end())
        return FALSE;
    (*it)->live = false;
    hooks.erase(it);
    return TRUE;
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags)
{
    if (!IsUiThread())
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || !(rec->exStyle & WS_EX_LAYERED))
        return FALSE;
    Layers()[hwnd] = Layer{key & 0xFFFFFF, alpha, flags & (LWA_COLORKEY | LWA_ALPHA)};
    if (rec->widget)
        rec->widget->update();
    return TRUE;
}

} // namespace kyt::win
