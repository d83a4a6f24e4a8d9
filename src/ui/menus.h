// Menu helpers: native popup menus built from UTF-8 texts. Items are
// addressed by their command id, not by position; the append operations
// insert keyed by the item's own id, so the item goes to the end. UI thread
// only.
#pragma once

#include "platform/ui/menu.h"
#include "ui/utilities.h"
#include "ui/window.h"

#include <cstdint>

// Checks or unchecks the item; the previous state (MF_CHECKED bit).
kyt::win::DWORD KytMenu_CheckItem(kyt::win::HMENU menu, kyt::win::UINT id, int flag);
// Enables it, or disables it with MF_DISABLED (not grayed); the previous state.
kyt::win::BOOL KytMenu_EnableItem(kyt::win::HMENU menu, kyt::win::UINT id, int flag);
// A string item with id, text and item data; nonzero on success.
kyt::win::BOOL KytMenu_AppendItem(kyt::win::HMENU menu, kyt::win::UINT id, const char* text, uintptr_t itemData);
// As KytMenu_AppendItem with "label\tshortcut" made of the record's modifiers
// and key; the label alone when no shortcut text can be made.
kyt::win::BOOL KytMenu_AppendItemWithShortcut(kyt::win::HMENU menu, kyt::win::UINT id, const char* label,
                                              uintptr_t itemData, const KytUiAccelerator* accelerator);
kyt::win::BOOL KytMenu_AppendSeparator(kyt::win::HMENU menu);
// A new popup menu appended as a submenu item with the text; null on failure.
kyt::win::HMENU KytMenu_AppendSubMenu(kyt::win::HMENU menu, kyt::win::UINT id, const char* text, uintptr_t itemData);
// Fills an 80-byte record for a submenu item (type and submenu) for a later
// InsertMenuItemX; 1, or -1 for a null record.
int KytMenu_InitSubMenuItemInfo(MENUITEMINFOX* record, kyt::win::HMENU submenu, kyt::win::UINT id, const char* text,
                                uintptr_t itemData);
kyt::win::BOOL KytMenu_SetItemText(kyt::win::HMENU menu, kyt::win::UINT id, const char* text);
// "Ctrl+", "Alt+", "Shift+" (in this order, for the mask bits 2, 4 and 1) and
// the key's name, as a new UTF-8 text the caller frees with free(); null when
// the key has no scan code or no name.
char* KytMenu_FormatShortcut(uint16_t modifiers, uint16_t virtualKey);
