/*
 * Keeps commands by id and ties each to its menu text, its shortcut and its state callbacks. Two
 * hash tables share the same entries: one finds them by command id and owns them, the other finds
 * them by the index the keyboard gave the shortcut. Menu refreshes and fired shortcuts both look
 * up an entry and ask the callbacks through Ask(). Display texts are composed whenever a label or
 * shortcut changes, so menus only copy them.
 */
#include "ui/command_table.h"

#include "platform/ui/window.h"
#include "ui/menus.h"
#include "utils/callback.h"
#include "utils/hashtable.h"
#include "utils/log.h"

#include <cstdlib>
#include <memory>
#include <new>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "CommandTable";

// The values index the callback array, so their order must match the rows of kCallbacks, which
// ends with a row of nulls.
enum CallbackIndex { kCommandEnabled, kCommandActive };
const KytCallback kCallbacks[] = {
    KytCallback_Declare<CommandTableStateFn>("CommandEnabled"),
    KytCallback_Declare<CommandTableStateFn>("CommandActive"),
    {nullptr, nullptr, nullptr},
};

// Numbers serve directly as keys and nothing is allocated for them. Zero becomes a null pointer,
// which is why both tables are made with KYT_HASHTABLE_ALLOW_NULL_KEYS: shortcut index 0 is an
// ordinary key.
void* KeyOf(uint32_t value)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

void FreeEntry(void* value)
{
    delete static_cast<CommandTableEntry*>(value);
}

// Must run after every change of label or shortcut. "Open" with "Ctrl+O" gives "Open", a tab and
// "Ctrl+O"; menus align the part after the tab in a column of its own.
void Compose(CommandTableEntry& e)
{
    e.displayText = e.hasLabel ? e.label : std::string();
    if (e.hasShortcut)
        e.displayText += "\t" + e.shortcutText;
}

} // namespace

struct CommandTable {
    HWND owner = nullptr;
    KytKeyboard* keyboard = nullptr;
    KytHashTable* commands = nullptr;  // id -> entry, owned
    KytHashTable* shortcuts = nullptr; // keyboard index -> entry, not owned
    KytCallback* callbacks = nullptr;

    CommandTableEntry* Find(uint32_t id) const
    {
        return static_cast<CommandTableEntry*>(KytHashTable_GetItemValue(commands, KeyOf(id)));
    }
    // The callback's answer, or `none` when it is not registered.
    bool Ask(CallbackIndex index, uint32_t id, int32_t* answer)
    {
        const KytCallback& e = callbacks[index];
        // *answer stays untouched without a callback, so callers can set their default beforehand.
        if (!e.function)
            return false;
        *answer = KytCallback_Call<CommandTableStateFn>(e, 0, this, id);
        return true;
    }
};

CommandTable* CommandTable_New(HWND owner, KytKeyboard* keyboard)
{
    auto* table = new (std::nothrow) CommandTable();
    if (!table)
        return nullptr;
    table->owner = owner;
    table->keyboard = keyboard;
    table->commands = KytHashTable_New(false, KYT_HASHTABLE_ALLOW_NULL_KEYS);
    table->shortcuts = KytHashTable_New(false, KYT_HASHTABLE_ALLOW_NULL_KEYS);
    table->callbacks = KytCallback_New(kCallbacks);
    if (!table->commands || !table->shortcuts || !table->callbacks) {
        // CommandTable_Free() accepts a partly built table, so one path serves whichever
        // allocation failed.
        CommandTable_Free(table);
        return nullptr;
    }
    KytHashTable_SetHashFunction(table->commands, &KytHashTable_IdentityHash);
    // Only the commands table gets a free function. The shortcuts table holds the same pointers,
    // and freeing there as well would delete the entries twice.
    KytHashTable_SetValueFreeFunction(table->commands, &FreeEntry);
    KytHashTable_SetHashFunction(table->shortcuts, &KytHashTable_IdentityHash);
    return table;
}

void CommandTable_Free(CommandTable* table)
{
    if (!table)
        return;
    // The borrowing table goes before the one whose release deletes the entries.
    if (table->shortcuts)
        KytHashTable_Free(table->shortcuts);
    if (table->commands)
        KytHashTable_Free(table->commands);
    free(table->callbacks);
    delete table;
}

int CommandTable_RegisterCallback(CommandTable* table, const char* name, CommandTableStateFn fn, void* user)
{
    if (!table)
        return -1;
    return KytCallback_Register(table->callbacks, name, fn, user) ? 1 : -1;
}

int CommandTable_AddCommand(CommandTable* table, uint32_t id, const char* label)
{
    if (!table || KytHashTable_ContainsKey(table->commands, KeyOf(id)))
        return -1;
    auto entry = std::unique_ptr<CommandTableEntry>(new (std::nothrow) CommandTableEntry());
    if (!entry)
        return -1;
    entry->id = id;
    entry->hasLabel = label != nullptr;
    entry->label = label ? label : "";
    Compose(*entry);
    // The unique_ptr keeps the entry until the table has accepted it, so a failed add deletes it
    // on return.
    if (KytHashTable_Add(table->commands, KeyOf(id), entry.get()) != 0)
        return -1;
    entry.release(); // the table owns it now
    return 1;
}

// Changes the stored text only; a menu built earlier shows it after the next
// CommandTable_UpdateMenu().
int CommandTable_SetText(CommandTable* table, uint32_t id, const char* label)
{
    CommandTableEntry* e = table ? table->Find(id) : nullptr;
    if (!e)
        return -1;
    e->hasLabel = label != nullptr;
    e->label = label ? label : "";
    Compose(*e);
    return 1;
}

int CommandTable_SetShortcut(CommandTable* table, uint32_t id, uint16_t modifiers, uint8_t virtualKey)
{
    CommandTableEntry* e = table ? table->Find(id) : nullptr;
    if (!e || !table->keyboard || e->bound)
        return -1;
    // Registered before the entry is touched, so a full keyboard leaves the command as it was.
    const int index = KytKeyboard_RegisterShortcut(table->keyboard, static_cast<uint8_t>(modifiers), virtualKey);
    if (index < 0) {
        KYT_LOG_W(TAG, "CommandTable_SetShortcut: no room for the shortcut of command %u", id);
        return -1;
    }
    e->modifiers = modifiers;
    e->virtualKey = virtualKey;
    e->bound = 1;
    char* text = KytMenu_FormatShortcut(modifiers, virtualKey);
    e->hasShortcut = text != nullptr;
    e->shortcutText = text ? text : "";
    free(text);
    Compose(*e);
    // The index is what the keyboard later hands to CommandTable_OnShortcut(), which finds the
    // entry by it.
    if (KytHashTable_Add(table->shortcuts, KeyOf(static_cast<uint32_t>(index)), e) != 0)
        return -1;
    return 1;
}

int CommandTable_AppendMenuItem(CommandTable* table, uint32_t id, HMENU menu)
{
    CommandTableEntry* e = table ? table->Find(id) : nullptr;
    if (!e)
        return -1;
    return KytMenu_AppendItem(menu, id, e->displayText.c_str(), 0) ? 1 : -1;
}

int CommandTable_UpdateMenu(CommandTable* table, HMENU menu)
{
    if (!table)
        return 1;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        MENUITEMINFOW info;
        info.fMask = MIIM_ID;
        // TRUE asks by position, since the ids are still unknown here. Items whose id is not in
        // the table are skipped below.
        if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info))
            continue;
        CommandTableEntry* e = table->Find(info.wID);
        if (!e)
            continue;
        int32_t r = 0;
        // A negative answer leaves the item as it is, 1 enables it, and 0 or 2 disables it.
        if (table->Ask(kCommandEnabled, e->id, &r) && r >= 0)
            KytMenu_EnableItem(menu, e->id, r == 1);
        if (table->Ask(kCommandActive, e->id, &r) && r >= 0)
            KytMenu_CheckItem(menu, e->id, r == 1);
        KytMenu_SetItemText(menu, e->id, e->displayText.c_str());
    }
    return 1;
}

int CommandTable_OnShortcut(CommandTable* table, uint8_t shortcutIndex)
{
    if (!table)
        return -1;
    auto* e = static_cast<CommandTableEntry*>(KytHashTable_GetItemValue(table->shortcuts, KeyOf(shortcutIndex)));
    if (!e || e->id == 0)
        return -1;
    // The default lets the shortcut run when no "CommandEnabled" is registered. Only an exact 0
    // stops it, so -1 still sends the command.
    int32_t r = 1;
    if (table->Ask(kCommandEnabled, e->id, &r) && r == 0)
        return -1;
    // A high word of 1 with a zero lParam is the form of an accelerator's WM_COMMAND. The low word
    // carries the id in 16 bits.
    SendMessageW(table->owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(e->id), 1), 0);
    return 1;
}

const CommandTableEntry* CommandTable_GetEntry(CommandTable* table, uint32_t id)
{
    return table ? table->Find(id) : nullptr;
}
