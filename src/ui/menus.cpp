/*
 * Turns UTF-8 texts into native menu items by filling a MENUITEMINFOX and handing it to the
 * matching X call. The append functions share that path, and a submenu additionally gets its own
 * popup handle. Shortcut texts are made first on the heap, joined to the label after a tab, and
 * freed once joined. No state is kept between calls.
 */
#include "ui/menus.h"

#include "platform/ui/keys.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace kyt::win;

// An id that the menu does not have gives (DWORD)-1, so test for that before testing the
// MF_CHECKED bit.
DWORD KytMenu_CheckItem(HMENU menu, UINT id, int flag)
{
    return CheckMenuItem(menu, id, MF_BYCOMMAND | (flag ? MF_CHECKED : MF_UNCHECKED));
}

BOOL KytMenu_EnableItem(HMENU menu, UINT id, int flag)
{
    return EnableMenuItem(menu, id, MF_BYCOMMAND | (flag ? MF_ENABLED : MF_DISABLED));
}

BOOL KytMenu_AppendItem(HMENU menu, UINT id, const char* text, uintptr_t itemData)
{
    MENUITEMINFOX info;
    info.fMask = MIIM_ID | MIIM_STRING | MIIM_DATA;
    info.fType = MFT_STRING;
    info.wID = id;
    info.dwItemData = itemData;
    info.dwTypeData = text;
    info.cch = text ? static_cast<UINT>(std::strlen(text)) : 0;
    return InsertMenuItemX(menu, id, FALSE, &info);
}

BOOL KytMenu_AppendItemWithShortcut(HMENU menu, UINT id, const char* label, uintptr_t itemData,
                                    const KytUiAccelerator* accelerator)
{
    char* shortcut = accelerator ? KytMenu_FormatShortcut(accelerator->modifiers, accelerator->key) : nullptr;
    if (!shortcut)
        return KytMenu_AppendItem(menu, id, label, itemData);
    // The tab makes the menu draw the shortcut in its own column: label "Open" with modifiers 2
    // and key 'O' gives "Open\tCtrl+O".
    const std::string text = std::string(label ? label : "") + "\t" + shortcut;
    free(shortcut);
    return KytMenu_AppendItem(menu, id, text.c_str(), itemData);
}

BOOL KytMenu_AppendSeparator(HMENU menu)
{
    return InsertMenuW(menu, static_cast<UINT>(-1), MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
}

HMENU KytMenu_AppendSubMenu(HMENU menu, UINT id, const char* text, uintptr_t itemData)
{
    HMENU popup = CreatePopupMenu();
    if (!popup)
        return nullptr;
    MENUITEMINFOX info;
    if (KytMenu_InitSubMenuItemInfo(&info, popup, id, text, itemData) != 1 ||
        !InsertMenuItemX(menu, id, FALSE, &info)) {
        // The popup is not attached to a parent yet, so nobody else would destroy it. Once
        // inserted, it is destroyed together with the parent menu.
        DestroyMenu(popup);
        return nullptr;
    }
    return popup;
}

int KytMenu_InitSubMenuItemInfo(MENUITEMINFOX* record, HMENU submenu, UINT id, const char* text, uintptr_t itemData)
{
    if (!record)
        return -1;
    *record = MENUITEMINFOX{};
    record->cbSize = sizeof(MENUITEMINFOX);
    record->fMask = MIIM_TYPE | MIIM_SUBMENU;
    record->fType = MFT_STRING;
    record->wID = id;
    record->hSubMenu = submenu;
    record->dwItemData = itemData;
    record->dwTypeData = text;
    record->cch = text ? static_cast<UINT>(std::strlen(text)) : 0;
    return 1;
}

BOOL KytMenu_SetItemText(HMENU menu, UINT id, const char* text)
{
    MENUITEMINFOX info;
    // Only the string is masked in, so the item's id, data, state and submenu stay as they are.
    info.fMask = MIIM_STRING;
    info.fType = MFT_STRING;
    info.dwTypeData = text;
    info.cch = text ? static_cast<UINT>(std::strlen(text)) : 0;
    return SetMenuItemInfoX(menu, id, FALSE, &info);
}

char* KytMenu_FormatShortcut(uint16_t modifiers, uint16_t virtualKey)
{
    const UINT scan = MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC);
    if (scan == 0)
        return nullptr;
    // GetKeyNameTextW expects the layout of a WM_KEYDOWN lParam: scan code in bits 16 to 23,
    // extended flag in bit 24. Delete (0x2E, scan code 0x53) becomes 0x530001 and, with the flag
    // added below, 0x1530001.
    LPARAM param = static_cast<LPARAM>((scan << 16) | 1);
    // Page Up, Page Down, End, Home, Insert and Delete are the extended keys
    // of the navigation block; the number pad has the same scan codes.
    if ((virtualKey >= 0x21 && virtualKey <= 0x24) || virtualKey == 0x2D || virtualKey == 0x2E)
        param |= LPARAM(1) << 24;
    WCHAR name[64];
    const int n = GetKeyNameTextW(param, name, 64);
    if (n <= 0)
        return nullptr;
    char* key = KytUiUtilities_Utf16ToUtf8(name, n);
    if (!key)
        return nullptr;
    std::string text;
    if (modifiers & 2)
        text += "Ctrl+";
    if (modifiers & 4)
        text += "Alt+";
    if (modifiers & 1)
        text += "Shift+";
    text += key;
    free(key);
    // Allocated with malloc to match the caller's free(); the extra byte carries the terminator.
    // Null also when this allocation fails.
    char* out = static_cast<char*>(malloc(text.size() + 1));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}
