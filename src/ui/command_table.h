// The command table behind a window's menu commands: each command id has a
// label and at most one keyboard shortcut; the table registers the shortcuts
// with the window's keyboard object, refreshes the enabled and checked states
// of a menu when it opens and turns a fired shortcut into the WM_COMMAND an
// accelerator would send. Two named callbacks decide the states, both
// int32_t (void* user, CommandTable* table, uint32_t id):
//   "CommandEnabled"  1 enabled, another value >= 0 disabled, < 0 unchanged
//                     (a shortcut runs unless it answers exactly 0)
//   "CommandActive"   1 checked, another value >= 0 unchecked, < 0 unchanged
// Functions answer 1 on success and -1 on failure unless they say otherwise.
// UI thread only; no lock.
//
// Order of use: New (after the window and its keyboard) -> RegisterCallback
// -> AddCommand (and SetShortcut) for each command -> AppendMenuItem while
// building the menus -> UpdateMenu on WM_INITMENUPOPUP -> OnShortcut from the
// keyboard's shortcut callback -> SetText when a label changes -> Free.
#pragma once

#include "core/keyboard.h"
#include "platform/ui/menu.h"

#include <cstdint>
#include <string>

struct CommandTable;

// One command.
struct CommandTableEntry {
    uint32_t id = 0;
    bool hasLabel = false;
    std::string label;
    // The label, then a tab and the shortcut text when a shortcut is bound.
    std::string displayText;
    bool hasShortcut = false;
    std::string shortcutText;
    uint8_t bound = 0;
    uint16_t modifiers = 0;
    uint8_t virtualKey = 0;
};

using CommandTableStateFn = int32_t (*)(void* user, CommandTable* table, uint32_t id);

// Null when an allocation fails. keyboard may be null (no shortcut can be bound then).
CommandTable* CommandTable_New(kyt::win::HWND owner, KytKeyboard* keyboard);
void CommandTable_Free(CommandTable* table);
// "CommandEnabled" or "CommandActive"; any other name is refused (and logged).
int CommandTable_RegisterCallback(CommandTable* table, const char* name, CommandTableStateFn fn, void* user);
// Fails when the id is present already (the first entry stays).
int CommandTable_AddCommand(CommandTable* table, uint32_t id, const char* label);
// Replaces the label; fails for an unknown id.
int CommandTable_SetText(CommandTable* table, uint32_t id, const char* label);
// Binds the shortcut (modifiers 1 Shift, 2 Ctrl, 4 Alt) once; fails without
// keyboard, for an unknown or bound command, or when the keyboard holds 32
// shortcuts already (the command then keeps its label alone).
int CommandTable_SetShortcut(CommandTable* table, uint32_t id, uint16_t modifiers, uint8_t virtualKey);
// Appends the command's item (its display text) to the menu.
int CommandTable_AppendMenuItem(CommandTable* table, uint32_t id, kyt::win::HMENU menu);
// Refreshes the states and texts of the menu's command items; other items
// stay as they are. Always 1.
int CommandTable_UpdateMenu(CommandTable* table, kyt::win::HMENU menu);
// The command of a fired shortcut as WM_COMMAND (id, 1) to the owner: 1 when
// sent; -1 for an unknown index, command id 0 or "CommandEnabled" answering 0.
int CommandTable_OnShortcut(CommandTable* table, uint8_t shortcutIndex);
// The command's entry (owned by the table), null for an unknown id.
const CommandTableEntry* CommandTable_GetEntry(CommandTable* table, uint32_t id);
