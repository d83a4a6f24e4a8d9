/*
 * Keeps a record for each notification-area icon, found by owner window and id, and shows it
 * through a QSystemTrayIcon when the desktop's own tray is used. Shell_NotifyIconW adds, changes
 * and removes the records. User actions, whether signalled by Qt or injected by a test, go through
 * Post, which packs them as the icon's version asks and posts them to the owner. With a pretended
 * tray no Qt icon exists and the record alone holds the state. The map has no lock, so the
 * functions that look icons up turn away other threads.
 */
#include "platform/ui/notify_icon.h"

#include "platform/ui/gdi_internal.h"
#include "platform/ui/seam_internal.h"

#include "utils/log.h"

#include <QCursor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace kyt::win {
namespace detail {
namespace {

// One icon of the notification area.
struct TrayIcon {
    HWND owner = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    // Stays 0 until NIM_SETVERSION; Post uses the older message layout for values below 4.
    UINT version = 0;
    // Borrowed from the caller: removing the record does not destroy the handle.
    HICON icon = nullptr;
    std::u16string tip;
    // Takes the place of tip while it is not empty.
    std::u16string toolTip;
    std::vector<test::TrayBalloon> balloons;
    std::unique_ptr<QSystemTrayIcon> qt; // with the desktop's own tray host only
};

using Key = std::pair<HWND, UINT>;
// The records are held by pointer because MakeQtIcon's handlers capture a record's address before
// it is put into the map, and that address must not change.
std::map<Key, std::unique_ptr<TrayIcon>> g_icons; // UI thread
test::TrayHost g_host = test::TrayHost::System;

TrayIcon* Find(HWND owner, UINT id)
{
    auto it = g_icons.find({owner, id});
    return it == g_icons.end() ? nullptr : it->second.get();
}

// A text field up to its terminator, never past the field.
template <size_t N> std::u16string Field(const WCHAR (&text)[N])
{
    // A field filled to the end without a terminator is taken whole, so a szTip can give up to 128
    // characters.
    size_t n = 0;
    while (n < N && text[n])
        ++n;
    return std::u16string(reinterpret_cast<const char16_t*>(text), n);
}

QString Q(const std::u16string& text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

bool HostPresent()
{
    switch (g_host) {
    case test::TrayHost::Present:
        return true;
    case test::TrayHost::Absent:
        return false;
    default:
        return QSystemTrayIcon::isSystemTrayAvailable();
    }
}

// A null handle, an object of another kind or an empty image gives an empty QIcon. The call that
// set the icon still succeeds.
QIcon IconOf(HICON icon)
{
    GdiPtr object = icon ? LookupObject(reinterpret_cast<HGDIOBJ>(icon)) : nullptr;
    if (!object || object->kind != GdiKind::Icon || object->image.isNull())
        return {};
    return QIcon(QPixmap::fromImage(object->image));
}

// Posts an event of the icon to its owner with the current callback message.
bool Post(const TrayIcon& icon, UINT event)
{
    // Without a callback message the owner cannot be told; SendTrayEvent passes this on as a
    // failure.
    if (!icon.callbackMessage)
        return false;
    WPARAM wParam = icon.id;
    LPARAM lParam = static_cast<LPARAM>(event);
    // With the cursor at (300, 200), id 7 and WM_CONTEXTMENU (0x7B), version 4 gives wParam
    // 0x00C8012C and lParam 0x0007007B; earlier versions give 7 and 0x7B. Only the low 16 bits of
    // the id fit in the version 4 form.
    if (icon.version >= NOTIFYICON_VERSION_4) {
        const QPoint at = QCursor::pos();
        wParam = MAKEWPARAM(static_cast<uint16_t>(at.x()), static_cast<uint16_t>(at.y()));
        lParam = MAKELPARAM(static_cast<uint16_t>(event), static_cast<uint16_t>(icon.id));
    }
    return PostMessageW(icon.owner, icon.callbackMessage, wParam, lParam) != FALSE;
}

UINT EventCode(test::TrayEvent event)
{
    switch (event) {
    case test::TrayEvent::ContextMenu:
        return WM_CONTEXTMENU;
    case test::TrayEvent::DoubleClick:
        return WM_LBUTTONDBLCLK;
    case test::TrayEvent::BalloonClick:
        return NIN_BALLOONUSERCLICK;
    default:
        return NIN_SELECT;
    }
}

void ApplyToolTip(TrayIcon& icon)
{
    if (icon.qt)
        icon.qt->setToolTip(Q(icon.toolTip.empty() ? icon.tip : icon.toolTip));
}

// The Qt icon that shows the record on the desktop's own tray; its signals post the record's events. The record
// outlives its Qt icon (it owns it), so the handlers may reach it.
void MakeQtIcon(TrayIcon& icon)
{
    auto qt = std::make_unique<QSystemTrayIcon>();
    qt->setIcon(IconOf(icon.icon));
    TrayIcon* record = &icon;
    // The Qt icon is also the context of its connections, so they end with it and no handler runs
    // on a record that is gone.
    QObject::connect(qt.get(), &QSystemTrayIcon::activated, qt.get(),
                     [record](QSystemTrayIcon::ActivationReason reason) {
                         switch (reason) {
                         case QSystemTrayIcon::Context:
                             Post(*record, WM_CONTEXTMENU);
                             break;
                         case QSystemTrayIcon::DoubleClick:
                             Post(*record, WM_LBUTTONDBLCLK);
                             break;
                         case QSystemTrayIcon::Trigger:
                             Post(*record, NIN_SELECT);
                             break;
                         // Other reasons, such as a middle click, are not reported to the owner.
                         default:
                             break;
                         }
                     });
    QObject::connect(qt.get(), &QSystemTrayIcon::messageClicked, qt.get(),
                     [record] { Post(*record, NIN_BALLOONUSERCLICK); });
    // The record must hold the Qt icon before ApplyToolTip runs, which does nothing while icon.qt
    // is null.
    icon.qt = std::move(qt);
    ApplyToolTip(icon);
    icon.qt->show();
}

void ShowBalloon(TrayIcon& icon, const NOTIFYICONDATAW& data)
{
    test::TrayBalloon balloon{Field(data.szInfoTitle), Field(data.szInfo), data.dwInfoFlags};
    if (icon.qt) {
        QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::NoIcon;
        // The low four bits name the kind of balloon, and the higher ones are options: flags of
        // 0x12 still select the warning icon.
        switch (data.dwInfoFlags & 0x0F) {
        case NIIF_INFO:
        // The owner's own balloon icon is not read, so NIIF_USER is shown as information.
        case NIIF_USER:
            kind = QSystemTrayIcon::Information;
            break;
        case NIIF_WARNING:
            kind = QSystemTrayIcon::Warning;
            break;
        case NIIF_ERROR:
            kind = QSystemTrayIcon::Critical;
            break;
        default:
            break;
        }
        icon.qt->showMessage(Q(balloon.title), Q(balloon.text), kind);
    }
    icon.balloons.push_back(std::move(balloon));
    // A test host keeps the last balloons only: an application that runs long shows many.
    constexpr size_t kKept = 64;
    // Each call adds one balloon, so dropping one is enough to hold the limit: the 65th pushes out
    // the first.
    if (icon.balloons.size() > kKept)
        icon.balloons.erase(icon.balloons.begin());
}

// The fields of a record that NIM_ADD and NIM_MODIFY take.
void ApplyFields(TrayIcon& icon, const NOTIFYICONDATAW& data)
{
    // A field whose flag is not set keeps its earlier value, which lets NIM_MODIFY change one
    // thing at a time.
    if (data.uFlags & NIF_MESSAGE)
        icon.callbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON) {
        icon.icon = data.hIcon;
        // During NIM_ADD there is no Qt icon yet; MakeQtIcon picks up the stored values
        // afterwards.
        if (icon.qt)
            icon.qt->setIcon(IconOf(icon.icon));
    }
    if (data.uFlags & NIF_TIP) {
        icon.tip = Field(data.szTip);
        ApplyToolTip(icon);
    }
}

} // namespace

// Shutdown: the Qt icons go before the QApplication.
void ClearTrayIcons()
{
    g_icons.clear();
}

} // namespace detail

using namespace detail;

BOOL Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data)
{
    if (!data || !IsUiThread()) {
        // A non-null record here means that the thread was wrong, so the error code tells the two
        // refusals apart.
        SetLastError(data ? ERROR_WINDOW_OF_OTHER_THREAD : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TrayIcon* icon = Find(data->hWnd, data->uID);
    switch (message) {
    case NIM_ADD: {
        // Only adding needs a live owner. The other messages go by the stored key, so an icon can
        // still be deleted after its window is gone.
        if (icon || !IsLive(data->hWnd)) {
            SetLastError(icon ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (!HostPresent()) {
            KYT_LOG_D(TAG, "Shell_NotifyIconW: the desktop has no notification area");
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto added = std::make_unique<TrayIcon>();
        added->owner = data->hWnd;
        added->id = data->uID;
        // The fields go in first so that the Qt icon is shown with its picture and tip from the
        // start. NIF_INFO has no effect here: balloons are shown by NIM_MODIFY only.
        ApplyFields(*added, *data);
        if (g_host == test::TrayHost::System)
            MakeQtIcon(*added);
        g_icons[{data->hWnd, data->uID}] = std::move(added);
        return TRUE;
    }
    case NIM_MODIFY:
        if (!icon)
            break;
        ApplyFields(*icon, *data);
        if (data->uFlags & NIF_INFO)
            ShowBalloon(*icon, *data);
        return TRUE;
    case NIM_DELETE:
        if (!icon)
            break;
        g_icons.erase({data->hWnd, data->uID});
        return TRUE;
    case NIM_SETVERSION:
        // 0 is accepted as well as 3 and 4, and gives the same message layout as 3.
        if (!icon || (data->uVersion != 0 && data->uVersion != NOTIFYICON_VERSION &&
                      data->uVersion != NOTIFYICON_VERSION_4))
            break;
        icon->version = data->uVersion;
        return TRUE;
    // Moves no focus; the answer only says whether the icon exists.
    case NIM_SETFOCUS:
        return icon ? TRUE : FALSE;
    default:
        break;
    }
    // Reached by the cases that break: an unknown icon, a version that is not accepted or an
    // unknown message.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect)
{
    if (!identifier || !rect || !IsUiThread())
        return E_INVALIDARG;
    TrayIcon* icon = Find(identifier->hWnd, identifier->uID);
    if (!icon || !icon->qt)
        return E_FAIL;
    const QRect r = icon->qt->geometry();
    // Qt gives an empty rectangle when the platform does not tell where the icon is.
    if (r.isEmpty())
        return E_FAIL;
    *rect = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    return S_OK;
}

BOOL Shell_NotifyIconSetToolTip(HWND hwnd, UINT id, const WCHAR* text)
{
    if (!IsUiThread())
        return FALSE;
    TrayIcon* icon = Find(hwnd, id);
    if (!icon)
        return FALSE;
    // Null and empty text both leave this empty, and ApplyToolTip then falls back to the tip.
    icon->toolTip.clear();
    for (const WCHAR* p = text; p && *p; ++p)
        icon->toolTip.push_back(static_cast<char16_t>(*p));
    ApplyToolTip(*icon);
    return TRUE;
}

namespace test {

// Matters to later NIM_ADD calls. Icons that exist already keep their Qt icon, or stay without
// one.
void SetTrayHost(TrayHost host)
{
    g_host = host;
}

bool GetTrayIcon(HWND owner, UINT id, TrayIconState* state)
{
    const TrayIcon* icon = IsUiThread() ? Find(owner, id) : nullptr;
    if (!icon || !state)
        return false;
    state->callbackMessage = icon->callbackMessage;
    state->version = icon->version;
    state->icon = icon->icon;
    state->tip = icon->tip;
    state->toolTip = icon->toolTip;
    // The caller gets copies, so later changes to the icon do not show in its state.
    state->balloons = icon->balloons;
    return true;
}

bool SendTrayEvent(HWND owner, UINT id, TrayEvent event)
{
    const TrayIcon* icon = IsUiThread() ? Find(owner, id) : nullptr;
    return icon && Post(*icon, EventCode(event));
}

} // namespace test

} // namespace kyt::win
