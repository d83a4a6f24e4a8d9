#include "platform/ui/menu.h"

#include "platform/ui/seam_internal.h"

#include <QAction>
#include <QMenu>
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
};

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

HMENU NewMenu(bool popup)
{
    if (!IsUiThread())
        return nullptr;
    auto rec = std::make_unique<MenuRecord>();
    rec->popup = popup;
    rec->menu = std::make_unique<QMenu>();
    const uintptr_t id = g_nextMenu++;
    g_menus[id] = std::move(rec);
    return reinterpret_cast<HMENU>(id);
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

} // namespace

void ClearMenus()
{
    g_menus.clear();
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
    entry.action = action;
    Sync(entry);
    m->items.insert(m->items.begin() + at, std::move(entry));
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
    Apply(entry, *info);
    Sync(entry);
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

} // namespace kyt::win
