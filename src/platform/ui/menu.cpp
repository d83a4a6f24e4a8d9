#include "platform/ui/menu.h"

#include "platform/ui/monitor.h"
#include "platform/ui/seam_internal.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include <algorithm>
#include <map>
#include <memory>

namespace kyt::win {
namespace detail {
namespace {

struct MenuItem {
    UINT type = MFT_STRING;
    UINT state = 0;
    UINT id = 0;
    HMENU submenu = nullptr;
    uintptr_t data = 0;
    std::u16string text;
    QPointer<QAction> action;
};

struct MenuRecord {
    bool popup = false;
    std::unique_ptr<QMenu> menu;
    std::vector<MenuItem> items;
    // The menus holding this one as a submenu: a popup may sit in a window's
    // menu bar and in its context menu at once, and serves whichever shows it.
    std::vector<HMENU> parents;
    HWND owner = nullptr; // of a popup while TrackPopupMenu runs it
    // Of the latest opening: the window that hears of the popup and its items
    // (WM_INITMENUPOPUP, WM_COMMAND), and the item position in the menu that
    // opened it.
    HWND shownFor = nullptr;
    UINT shownAt = 0;
};

// The menu bar of a top-level window: a QMenuBar across the top of its
// widget showing the bar menu's actions; the client area starts below it.
struct MenuBar {
    HMENU menu = nullptr;
    QMenuBar* raw = nullptr; // to know it again while it is destroyed
    QPointer<QMenuBar> bar;
};
std::map<HWND, MenuBar> g_bars; // UI thread

// The bar's height at the window's DPI.
int BarHeightAt(int dpi)
{
    return MulDiv(MENU_BAR_HEIGHT, dpi > 0 ? dpi : 96, 96);
}

// The menu font at a DPI: the application's font (which is the one for 96 DPI: Qt's own scaling is off) grown with
// the DPI, as the system's menu font grows on a screen of higher DPI.
QFont MenuFontAt(int dpi)
{
    QFont font = QApplication::font();
    if (dpi <= 0 || dpi == 96)
        return font;
    if (font.pixelSize() > 0)
        font.setPixelSize(MulDiv(font.pixelSize(), dpi, 96));
    else if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * dpi / 96.0);
    return font;
}

// The DPI of the window a menu serves (96 without one).
int DpiOf(HWND hwnd)
{
    RecordPtr rec = hwnd ? Lookup(hwnd) : nullptr;
    return rec && rec->dpi > 0 ? rec->dpi : 96;
}

// Keeps a bar as wide as its window and as high as its DPI asks (a window
// moved to a screen of another DPI is resized for it).
class BarSizer : public QObject {
public:
    BarSizer(HWND hwnd, QMenuBar* bar) : hwnd_(hwnd), bar_(bar) {}
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Resize && bar_) {
            RecordPtr rec = Lookup(hwnd_);
            const int dpi = rec ? rec->dpi : 96;
            const int height = BarHeightAt(dpi);
            bar_->setFont(MenuFontAt(dpi));
            bar_->setFixedHeight(height);
            bar_->setGeometry(0, 0, static_cast<QWidget*>(watched)->width(), height);
        }
        return false;
    }

private:
    HWND hwnd_;
    QPointer<QMenuBar> bar_;
};

// The popup TrackPopupMenuEx runs now.
struct Tracking {
    HMENU menu = nullptr;
    UINT flags = 0;
    UINT chosen = 0;
};
Tracking* g_tracking = nullptr; // UI thread

std::map<uintptr_t, std::unique_ptr<MenuRecord>> g_menus; // UI thread only
uintptr_t g_nextMenu = 0x20000;

MenuRecord* Find(HMENU menu)
{
    auto it = g_menus.find(reinterpret_cast<uintptr_t>(menu));
    return it == g_menus.end() ? nullptr : it->second.get();
}

MenuRecord* FindOrFail(HMENU menu)
{
    MenuRecord* m = IsUiThread() ? Find(menu) : nullptr;
    if (!m)
        SetLastError(IsUiThread() ? ERROR_INVALID_MENU_HANDLE : ERROR_WINDOW_OF_OTHER_THREAD);
    return m;
}

// The position of the item opening sub in menu, -1 when it has none.
int SubmenuPosition(const MenuRecord& menu, HMENU sub)
{
    for (size_t i = 0; i < menu.items.size(); ++i)
        if (menu.items[i].submenu == sub)
            return static_cast<int>(i);
    return -1;
}

// Whether the item action of menu (by its QMenu's current item) opens sub.
bool Opens(QAction* current, const MenuRecord& sub)
{
    return current && current->menu() == sub.menu.get();
}

void AddParent(MenuRecord& sub, HMENU parent)
{
    if (std::find(sub.parents.begin(), sub.parents.end(), parent) == sub.parents.end())
        sub.parents.push_back(parent);
}

// Drops parent from sub's parents once no item of parent opens sub any more.
void DropParent(HMENU sub, HMENU parent)
{
    MenuRecord* s = Find(sub);
    MenuRecord* p = Find(parent);
    if (!s || (p && SubmenuPosition(*p, sub) >= 0))
        return;
    s->parents.erase(std::remove(s->parents.begin(), s->parents.end(), parent), s->parents.end());
}

// Who shows a popup that is about to open, and where it sits in the menu
// opening it: the window running it with TrackPopupMenuEx, the window whose
// menu bar opens it, or the window its open parent popup serves. A popup
// shared by several menus answers for the one that opens it now.
struct Opener {
    HWND owner = nullptr;
    UINT position = 0;
};

Opener FindOpener(HMENU menu)
{
    MenuRecord* m = Find(menu);
    if (!m)
        return {};
    if (g_tracking && g_tracking->menu == menu)
        return {m->owner, 0};
    Opener fallback;
    for (HMENU parentHandle : m->parents) {
        MenuRecord* parent = Find(parentHandle);
        const int position = parent ? SubmenuPosition(*parent, menu) : -1;
        if (position < 0)
            continue;
        const auto at = static_cast<UINT>(position);
        if (parent->popup) {
            // A submenu of an open popup: it serves the window the popup serves.
            if (!parent->shownFor || !parent->menu->isVisible())
                continue;
            if (Opens(parent->menu->activeAction(), *m))
                return {parent->shownFor, at};
            if (!fallback.owner)
                fallback = {parent->shownFor, at};
            continue;
        }
        // A menu of a menu bar: the window whose bar opens it.
        for (auto& [hwnd, b] : g_bars) {
            if (b.menu != parentHandle || !b.bar)
                continue;
            if (Opens(b.bar->activeAction(), *m))
                return {hwnd, at};
            if (!fallback.owner && b.bar->isVisible())
                fallback = {hwnd, at};
        }
    }
    return fallback;
}

// Whether menu is root or opens from it through its submenus.
bool Within(HMENU menu, HMENU root, int depth = 0)
{
    if (menu == root)
        return true;
    MenuRecord* m = depth < 64 ? Find(menu) : nullptr;
    if (!m)
        return false;
    for (HMENU parent : m->parents)
        if (Within(parent, root, depth + 1))
            return true;
    return false;
}

void OnAboutToShow(HMENU menu)
{
    MenuRecord* m = Find(menu);
    if (!m)
        return;
    const Opener opener = FindOpener(menu);
    m->shownFor = opener.owner;
    m->shownAt = opener.position;
    // Sized for the window it serves, before it measures itself.
    m->menu->setFont(MenuFontAt(DpiOf(opener.owner)));
    if (opener.owner)
        SendMessageW(opener.owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu),
                     MAKELPARAM(static_cast<int>(opener.position), 0));
}

void OnTriggered(HMENU menu, QAction* action)
{
    MenuRecord* m = Find(menu);
    if (!m)
        return;
    for (const MenuItem& item : m->items) {
        if (item.action != action || item.submenu)
            continue;
        if (g_tracking && Within(menu, g_tracking->menu)) {
            g_tracking->chosen = item.id;
        } else if (const HWND owner = m->shownFor) {
            PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(item.id), 0), 0);
        }
        return;
    }
}

HMENU NewMenu(bool popup)
{
    if (!IsUiThread())
        return nullptr;
    auto rec = std::make_unique<MenuRecord>();
    rec->popup = popup;
    rec->menu = std::make_unique<QMenu>();
    const uintptr_t id = g_nextMenu++;
    const auto handle = reinterpret_cast<HMENU>(id);
    QMenu* qmenu = rec->menu.get();
    QObject::connect(qmenu, &QMenu::aboutToShow, qmenu, [handle] { OnAboutToShow(handle); });
    g_menus[id] = std::move(rec);
    return handle;
}

// The index of an item by position or by command id (searching submenus is
// not needed by the callers); -1 when there is none.
int IndexOf(const MenuRecord& m, UINT item, BOOL byPosition)
{
    if (byPosition)
        return item < m.items.size() ? static_cast<int>(item) : -1;
    for (size_t i = 0; i < m.items.size(); ++i)
        if (m.items[i].id == item && !(m.items[i].type & MFT_SEPARATOR))
            return static_cast<int>(i);
    return -1;
}

void Apply(MenuItem& item, const MENUITEMINFOW& info)
{
    if (info.fMask & (MIIM_FTYPE | MIIM_TYPE))
        item.type = info.fType;
    if (info.fMask & (MIIM_STATE))
        item.state = info.fState;
    if (info.fMask & MIIM_ID)
        item.id = info.wID;
    if (info.fMask & MIIM_SUBMENU)
        item.submenu = info.hSubMenu;
    if (info.fMask & MIIM_DATA)
        item.data = info.dwItemData;
    if ((info.fMask & MIIM_STRING) || ((info.fMask & MIIM_TYPE) && !(info.fType & MFT_SEPARATOR))) {
        item.text.clear();
        for (const WCHAR* p = info.dwTypeData; p && *p; ++p)
            item.text.push_back(static_cast<char16_t>(*p));
    }
}

void Sync(MenuItem& item)
{
    QAction* a = item.action;
    if (!a)
        return;
    a->setSeparator((item.type & MFT_SEPARATOR) != 0);
    a->setText(QString::fromStdU16String(item.text));
    a->setEnabled((item.state & MFS_GRAYED) == 0);
    a->setCheckable((item.state & MFS_CHECKED) != 0 || (item.type & MFT_RADIOCHECK) != 0);
    a->setChecked((item.state & MFS_CHECKED) != 0);
    MenuRecord* sub = item.submenu ? Find(item.submenu) : nullptr;
    a->setMenu(sub ? sub->menu.get() : nullptr);
}

bool ValidRecord(const MENUITEMINFOW* info)
{
    if (!info || info->cbSize != sizeof(MENUITEMINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// Shows the bar menu's items again on every bar that carries it.
void RefreshBars(HMENU menu)
{
    MenuRecord* m = Find(menu);
    for (auto& [hwnd, b] : g_bars) {
        if (b.menu != menu || !b.bar || !m)
            continue;
        b.bar->clear();
        b.bar->addActions(m->menu->actions());
    }
}

} // namespace

void ClearMenus()
{
    std::vector<QMenuBar*> bars;
    for (auto& [hwnd, b] : g_bars)
        if (b.bar)
            bars.push_back(b.bar.data());
    g_bars.clear();
    for (QMenuBar* bar : bars)
        delete bar;
    g_menus.clear();
}

int MenuBarHeight(HWND hwnd)
{
    if (!hwnd)
        return 0;
    auto it = g_bars.find(hwnd);
    if (it == g_bars.end() || !it->second.bar)
        return 0;
    RecordPtr rec = Lookup(hwnd);
    return rec ? BarHeightAt(rec->dpi) : 0;
}

bool AttachMenuBar(HWND hwnd, HMENU menu)
{
    RecordPtr rec = Lookup(hwnd);
    MenuRecord* m = Find(menu);
    if (!rec || !rec->widget || (rec->style & WS_CHILD) || !m)
        return false;
    auto old = g_bars.find(hwnd);
    if (old != g_bars.end()) {
        QMenuBar* gone = old->second.bar.data();
        g_bars.erase(old);
        delete gone;
    }
    auto* bar = new QMenuBar(rec->widget.data());
    bar->setNativeMenuBar(false);
    const int height = BarHeightAt(rec->dpi);
    bar->setFont(MenuFontAt(rec->dpi));
    bar->setFixedHeight(height);
    bar->setGeometry(0, 0, rec->widget->width(), height);
    auto* sizer = new BarSizer(hwnd, bar);
    sizer->setParent(bar);
    rec->widget->installEventFilter(sizer);
    bar->addActions(m->menu->actions());
    bar->show();
    m->owner = hwnd;
    g_bars[hwnd] = MenuBar{menu, bar, bar};
    QObject::connect(bar, &QObject::destroyed, [hwnd, bar] {
        auto it = g_bars.find(hwnd);
        if (it != g_bars.end() && it->second.raw == bar)
            g_bars.erase(it);
    });
    return true;
}

bool EnterMenuBar(HWND hwnd)
{
    auto it = g_bars.find(hwnd);
    if (it == g_bars.end() || !it->second.bar || !it->second.bar->isVisible())
        return false;
    QMenuBar* bar = it->second.bar;
    for (QAction* action : bar->actions())
        if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
            // The popup opens with its first item current: arrows and Return go on from there.
            bar->setActiveAction(action);
            return true;
        }
    return false;
}

} // namespace detail

using namespace detail;

HMENU CreateMenu()
{
    return NewMenu(false);
}

HMENU CreatePopupMenu()
{
    return NewMenu(true);
}

BOOL DestroyMenu(HMENU menu)
{
    MenuRecord* m = FindOrFail(menu);
    if (!m)
        return FALSE;
    std::vector<HMENU> subs;
    for (const MenuItem& item : m->items)
        if (item.submenu)
            subs.push_back(item.submenu);
    // Detach the submenus' QMenus from the actions before they go.
    for (MenuItem& item : m->items)
        if (item.action)
            item.action->setMenu(nullptr);
    // The menus still holding this one keep the item, without the popup.
    for (HMENU parentHandle : m->parents)
        if (MenuRecord* parent = Find(parentHandle))
            for (MenuItem& item : parent->items)
                if (item.submenu == menu && item.action)
                    item.action->setMenu(nullptr);
    g_menus.erase(reinterpret_cast<uintptr_t>(menu));
    for (HMENU sub : subs)
        if (Find(sub))
            DestroyMenu(sub);
    return TRUE;
}

BOOL IsMenu(HMENU menu)
{
    return IsUiThread() && Find(menu) ? TRUE : FALSE;
}

BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOW* info)
{
    MenuRecord* m = FindOrFail(menu);
    if (!m || !ValidRecord(info))
        return FALSE;
    if ((info->fMask & MIIM_SUBMENU) && info->hSubMenu && !Find(info->hSubMenu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    int at = byPosition ? static_cast<int>(std::min<size_t>(item, m->items.size())) : IndexOf(*m, item, FALSE);
    if (at < 0)
        at = static_cast<int>(m->items.size());
    MenuItem entry;
    Apply(entry, *info);
    QAction* before =
        at < static_cast<int>(m->items.size()) ? m->items[static_cast<size_t>(at)].action.data() : nullptr;
    auto* action = new QAction(m->menu.get());
    m->menu->insertAction(before, action);
    QObject::connect(action, &QAction::triggered, action, [menu, action] { OnTriggered(menu, action); });
    entry.action = action;
    if (MenuRecord* sub = entry.submenu ? Find(entry.submenu) : nullptr)
        AddParent(*sub, menu);
    Sync(entry);
    m->items.insert(m->items.begin() + at, std::move(entry));
    RefreshBars(menu);
    return TRUE;
}

BOOL SetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOW* info)
{
    MenuRecord* m = FindOrFail(menu);
    if (!m || !ValidRecord(info))
        return FALSE;
    const int at = IndexOf(*m, item, byPosition);
    if (at < 0) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    MenuItem& entry = m->items[static_cast<size_t>(at)];
    const HMENU before = entry.submenu;
    Apply(entry, *info);
    if (MenuRecord* sub = entry.submenu ? Find(entry.submenu) : nullptr)
        AddParent(*sub, menu);
    Sync(entry);
    if (before && before != entry.submenu)
        DropParent(before, menu);
    return TRUE;
}

BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, MENUITEMINFOW* info)
{
    MenuRecord* m = FindOrFail(menu);
    if (!m || !ValidRecord(info))
        return FALSE;
    const int at = IndexOf(*m, item, byPosition);
    if (at < 0) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    const MenuItem& entry = m->items[static_cast<size_t>(at)];
    if (info->fMask & (MIIM_FTYPE | MIIM_TYPE))
        info->fType = entry.type;
    if (info->fMask & MIIM_STATE)
        info->fState = entry.state;
    if (info->fMask & MIIM_ID)
        info->wID = entry.id;
    if (info->fMask & MIIM_SUBMENU)
        info->hSubMenu = entry.submenu;
    if (info->fMask & MIIM_DATA)
        info->dwItemData = entry.data;
    if (info->fMask & (MIIM_STRING | MIIM_TYPE)) {
        if (info->dwTypeData && info->cch > 0) {
            const size_t n = std::min<size_t>(entry.text.size(), info->cch - 1);
            for (size_t i = 0; i < n; ++i)
                info->dwTypeData[i] = static_cast<WCHAR>(entry.text[i]);
            info->dwTypeData[n] = 0;
        }
        info->cch = static_cast<UINT>(entry.text.size());
    }
    return TRUE;
}

int GetMenuItemCount(HMENU menu)
{
    MenuRecord* m = FindOrFail(menu);
    return m ? static_cast<int>(m->items.size()) : -1;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags)
{
    MenuRecord* m = FindOrFail(menu);
    const int at = m ? IndexOf(*m, item, (flags & MF_BYPOSITION) != 0) : -1;
    if (at < 0)
        return MENU_ITEM_MISSING;
    MenuItem& entry = m->items[static_cast<size_t>(at)];
    const DWORD previous = entry.state & MF_CHECKED;
    entry.state = (entry.state & ~MF_CHECKED) | (flags & MF_CHECKED);
    Sync(entry);
    return previous;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags)
{
    MenuRecord* m = FindOrFail(menu);
    const int at = m ? IndexOf(*m, item, (flags & MF_BYPOSITION) != 0) : -1;
    if (at < 0)
        return static_cast<BOOL>(MENU_ITEM_MISSING);
    MenuItem& entry = m->items[static_cast<size_t>(at)];
    const UINT previous = entry.state & (MF_GRAYED | MF_DISABLED);
    entry.state = (entry.state & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    Sync(entry);
    return static_cast<BOOL>(previous);
}

BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR id, const WCHAR* text)
{
    MENUITEMINFOW info;
    info.fMask = MIIM_FTYPE | MIIM_STATE;
    info.fState = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
    if (flags & MF_SEPARATOR) {
        info.fType = MFT_SEPARATOR;
    } else {
        info.fType = MFT_STRING;
        info.fMask |= MIIM_STRING;
        info.dwTypeData = const_cast<WCHAR*>(text);
        if (flags & MF_POPUP) {
            info.fMask |= MIIM_SUBMENU;
            info.hSubMenu = reinterpret_cast<HMENU>(id);
        } else {
            info.fMask |= MIIM_ID;
            info.wID = static_cast<UINT>(id);
        }
    }
    if (flags & MF_BYPOSITION) {
        MenuRecord* m = FindOrFail(menu);
        if (!m)
            return FALSE;
        if (position >= m->items.size())
            position = static_cast<UINT>(m->items.size());
    }
    return InsertMenuItemW(menu, position, (flags & MF_BYPOSITION) != 0, &info);
}

BOOL DeleteMenu(HMENU menu, UINT item, UINT flags)
{
    MenuRecord* m = FindOrFail(menu);
    const int at = m ? IndexOf(*m, item, (flags & MF_BYPOSITION) != 0) : -1;
    if (at < 0) {
        if (m)
            SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    MenuItem entry = m->items[static_cast<size_t>(at)];
    m->items.erase(m->items.begin() + at);
    if (entry.action) {
        entry.action->setMenu(nullptr);
        delete entry.action.data();
    }
    if (entry.submenu && Find(entry.submenu))
        DestroyMenu(entry.submenu);
    return TRUE;
}

BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND hwnd, const void*)
{
    MenuRecord* m = FindOrFail(menu);
    if (!m || !m->popup || g_tracking || !IsWindow(hwnd)) {
        if (m)
            SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Tracking tracking;
    tracking.menu = menu;
    tracking.flags = flags;
    g_tracking = &tracking;
    m->owner = hwnd;
    QPointer<QMenu> qmenu = m->menu.get();
    qmenu->setFont(MenuFontAt(DpiOf(hwnd)));
    QPoint at(x, y);
    if (flags & TPM_BOTTOMALIGN)
        at.ry() -= qmenu->sizeHint().height();
    qmenu->exec(at);
    g_tracking = nullptr;
    if (MenuRecord* still = Find(menu))
        still->owner = nullptr;
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(tracking.chosen);
    if (tracking.chosen && !(flags & TPM_NONOTIFY))
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(tracking.chosen), 0), 0);
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND hwnd, const RECT*)
{
    return TrackPopupMenuEx(menu, flags, x, y, hwnd, nullptr);
}

BOOL SetMenu(HWND hwnd, HMENU menu)
{
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    if (rec->style & WS_CHILD) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (menu && !FindOrFail(menu))
        return FALSE;
    const int before = MenuBarHeight(hwnd);
    if (menu) {
        if (!AttachMenuBar(hwnd, menu))
            return FALSE;
    } else {
        auto it = g_bars.find(hwnd);
        if (it != g_bars.end()) {
            QMenuBar* gone = it->second.bar.data();
            g_bars.erase(it);
            delete gone;
        }
    }
    const int offset = MenuBarHeight(hwnd);
    if (offset == before)
        return TRUE;
    // The children keep their client positions, now below (or without) the bar.
    for (HWND child : rec->children)
        if (RecordPtr c = Lookup(child); c && c->widget)
            c->widget->move(c->rect.left, c->rect.top + offset);
    RECT client{};
    GetClientRect(hwnd, &client);
    SendMessageW(hwnd, WM_SIZE, rec->zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    return TRUE;
}

HMENU GetMenu(HWND hwnd)
{
    auto it = IsUiThread() ? g_bars.find(hwnd) : g_bars.end();
    return it != g_bars.end() && it->second.bar ? it->second.menu : nullptr;
}

namespace test {

QWidget* MenuBarOf(HWND hwnd)
{
    auto it = g_bars.find(hwnd);
    return it != g_bars.end() ? it->second.bar.data() : nullptr;
}

HMENU TrackedMenu()
{
    return g_tracking ? g_tracking->menu : nullptr;
}

QWidget* PopupOf(HMENU menu)
{
    MenuRecord* m = Find(menu);
    return m ? m->menu.get() : nullptr;
}

bool ChooseMenuItem(UINT id)
{
    if (!g_tracking)
        return false;
    // Depth-first over the tracked menu and its submenus.
    std::vector<HMENU> pending{g_tracking->menu};
    while (!pending.empty()) {
        MenuRecord* m = Find(pending.back());
        pending.pop_back();
        if (!m)
            continue;
        for (const MenuItem& item : m->items) {
            if (item.submenu) {
                pending.push_back(item.submenu);
            } else if (item.id == id && item.action && item.action->isEnabled() && !(item.type & MFT_SEPARATOR)) {
                item.action->trigger();
                if (MenuRecord* root = Find(g_tracking->menu))
                    root->menu->close();
                return true;
            }
        }
    }
    return false;
}

void CloseMenu()
{
    if (g_tracking)
        if (MenuRecord* root = Find(g_tracking->menu))
            root->menu->close();
}

} // namespace test

} // namespace kyt::win
