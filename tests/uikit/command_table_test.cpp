// Menu helpers, shortcut texts and the command table's rules.
#include "ui/command_table.h"

#include "control_fixture.h"
#include "ui/label.h"
#include "ui/menus.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QMenuBar>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::ControlWindow;

namespace {

std::string TextOf(HMENU menu, UINT item, BOOL byPosition)
{
    WCHAR buffer[128] = {};
    MENUITEMINFOW info;
    info.fMask = MIIM_STRING;
    info.dwTypeData = buffer;
    // The size counts wide characters, including the terminator. Text that does not fit is cut, so
    // test labels must stay below 128 characters.
    info.cch = 128;
    if (!GetMenuItemInfoW(menu, item, byPosition, &info))
        return "<none>";
    char* utf8 = KytUiUtilities_Utf16ToUtf8(buffer, -1);
    std::string out = utf8 ? utf8 : "";
    free(utf8);
    return out;
}

// A missing item answers 0xFFFF, which has the disabled and the checked bit set, so a check that
// expects either bit to be clear fails.
UINT StateOf(HMENU menu, UINT id)
{
    MENUITEMINFOW info;
    info.fMask = MIIM_STATE;
    return GetMenuItemInfoW(menu, id, FALSE, &info) ? info.fState : 0xFFFF;
}

// Takes over the returned string and frees it. A key without a text comes back as null and is
// spelled "<null>", so that the table of cases can name it.
std::string Format(uint16_t modifiers, uint16_t vk)
{
    char* t = KytMenu_FormatShortcut(modifiers, vk);
    std::string out = t ? t : "<null>";
    free(t);
    return out;
}

// What the callbacks answer per command id (absent: 1).
struct Answers {
    // For enabled, 0 disables and -1 leaves a menu item as it was. For active, 1 checks the item,
    // -1 leaves it alone, and another value such as 5 unchecks it.
    std::map<uint32_t, int32_t> enabled, active;
};

// Looks for the id before indexing the map. Indexing alone would insert a 0 for an unknown id, and
// that would mean disabled instead of the default 1.
int32_t Enabled(void* user, CommandTable*, uint32_t id)
{
    auto& m = static_cast<Answers*>(user)->enabled;
    return m.count(id) ? m[id] : 1;
}

int32_t Active(void* user, CommandTable*, uint32_t id)
{
    auto& m = static_cast<Answers*>(user)->active;
    return m.count(id) ? m[id] : 1;
}

// Keeps the whole wParam, because its high word tells where a command came from: 1 for a shortcut,
// 0 for a menu.
struct Commands {
    std::vector<WPARAM> received;
};

int OnCommand(KytUiElement*, void* user, intptr_t arg)
{
    static_cast<Commands*>(user)->received.push_back(reinterpret_cast<KytUiMessage*>(arg)->wParam);
    return 1;
}

// The constructor body makes the table last, since it needs the window's handle and the keyboard.
// The destructor frees the table before the keyboard it was given, and the window goes only after
// both, when the members are destroyed.
struct Fixture {
    ControlWindow window{"KytTestCommands"};
    Commands commands;
    KytKeyboard* keyboard = KytKeyboard_New();
    CommandTable* table = nullptr;
    Answers answers;
    Fixture()
    {
        window.window->RegisterCallback("OnCommand", &OnCommand, &commands);
        table = CommandTable_New(window.hwnd(), keyboard);
    }
    ~Fixture()
    {
        CommandTable_Free(table);
        KytKeyboard_Free(keyboard);
    }
};

} // namespace

TEST(UiCommandTable, FormatShortcutNamesModifiersInOrderAndTheKey)
{
    struct Case {
        uint16_t modifiers;
        uint16_t vk;
        const char* text;
    };
    // The modifier bits are 1 for Shift, 2 for Ctrl and 4 for Alt. The names come in the order
    // Ctrl, Alt, Shift whatever the bit values: 7 is 4 + 2 + 1 and gives "Ctrl+Alt+Shift+K".
    const Case cases[] = {
        {2, 'C', "Ctrl+C"},
        {3, 0x2D, "Ctrl+Shift+Insert"},
        {7, 'K', "Ctrl+Alt+Shift+K"},
        {5, '1', "Alt+Shift+1"},
        {4, 0x73, "Alt+F4"},
        {1, 0x2E, "Shift+Delete"},
        {0, 0x24, "Home"},
        {2, 0x22, "Ctrl+Page Down"},
        {0, 0x25, "Num 4"}, // an arrow key gets no extended bit
        {2, 0x0D, "Ctrl+Enter"},
        {0, 0x07, "<null>"}, // no scan code
        {2, 0x5B, "<null>"}, // a scan code without a plain name
    };
    for (const Case& c : cases)
        EXPECT_EQ(Format(c.modifiers, c.vk), c.text) << c.modifiers << " " << c.vk;
}

TEST(UiCommandTable, MenuHelpersAppendCheckEnableAndRename)
{
    HMENU menu = CreatePopupMenu();
    ASSERT_TRUE(KytMenu_AppendItem(menu, 10, "Open", 77));
    // The fields are key, modifiers and command id, so key and modifiers stand the other way round
    // than in the arguments of KytMenu_FormatShortcut.
    KytUiAccelerator save{'S', 2, 11};
    ASSERT_TRUE(KytMenu_AppendItemWithShortcut(menu, 11, "Save", 0, &save));
    // This key has no shortcut text, so its item shows the label alone, without a tab at the end.
    KytUiAccelerator none{0x07, 2, 12};
    ASSERT_TRUE(KytMenu_AppendItemWithShortcut(menu, 12, "Plain", 0, &none));
    ASSERT_TRUE(KytMenu_AppendSeparator(menu));
    HMENU sub = KytMenu_AppendSubMenu(menu, 13, "More", 0);
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(KytMenu_AppendItem(sub, 20, "Inside", 0));
    // The positions used below are 0 to 2 for the items, 3 for the separator and 4 for the
    // submenu.
    EXPECT_EQ(GetMenuItemCount(menu), 5);
    EXPECT_EQ(TextOf(menu, 0, TRUE), "Open");
    EXPECT_EQ(TextOf(menu, 1, TRUE), "Save\tCtrl+S");
    EXPECT_EQ(TextOf(menu, 2, TRUE), "Plain");
    EXPECT_EQ(TextOf(menu, 4, TRUE), "More");
    MENUITEMINFOW info;
    info.fMask = MIIM_DATA | MIIM_ID | MIIM_TYPE | MIIM_SUBMENU;
    ASSERT_TRUE(GetMenuItemInfoW(menu, 0, TRUE, &info));
    // The last argument of KytMenu_AppendItem ends up as the item's data.
    EXPECT_EQ(info.dwItemData, 77u);
    ASSERT_TRUE(GetMenuItemInfoW(menu, 3, TRUE, &info));
    EXPECT_EQ(info.fType & MFT_SEPARATOR, MFT_SEPARATOR);
    ASSERT_TRUE(GetMenuItemInfoW(menu, 4, TRUE, &info));
    EXPECT_EQ(info.hSubMenu, sub);

    // The return value is the state before the call, the last argument the new one. Checking an
    // unchecked item thus answers MF_UNCHECKED, and the next call answers MF_CHECKED.
    // KytMenu_EnableItem follows the same pattern.
    EXPECT_EQ(KytMenu_CheckItem(menu, 10, 1), MF_UNCHECKED);
    EXPECT_EQ(KytMenu_CheckItem(menu, 10, 0), MF_CHECKED);
    EXPECT_EQ(KytMenu_EnableItem(menu, 11, 0), static_cast<BOOL>(MF_ENABLED));
    EXPECT_EQ(StateOf(menu, 11) & MF_DISABLED, MF_DISABLED);
    EXPECT_EQ(StateOf(menu, 11) & MF_GRAYED, 0u); // disabled, not grayed
    EXPECT_EQ(KytMenu_EnableItem(menu, 11, 1), static_cast<BOOL>(MF_DISABLED));
    EXPECT_EQ(KytMenu_CheckItem(menu, 999, 1), MENU_ITEM_MISSING);
    EXPECT_TRUE(KytMenu_SetItemText(menu, 10, "Open…"));
    EXPECT_EQ(TextOf(menu, 10, FALSE), "Open…");
    EXPECT_FALSE(KytMenu_SetItemText(menu, 999, "x"));

    MENUITEMINFOX record;
    EXPECT_EQ(KytMenu_InitSubMenuItemInfo(nullptr, sub, 1, "x", 0), -1);
    ASSERT_EQ(KytMenu_InitSubMenuItemInfo(&record, sub, 14, "Extra", 5), 1);
    EXPECT_EQ(record.cbSize, 80u);
    EXPECT_EQ(record.fMask, MIIM_TYPE | MIIM_SUBMENU);
    EXPECT_EQ(record.wID, 14u);
    // The length counts the characters of "Extra" without the terminator.
    EXPECT_EQ(record.cch, 5u);
    // Destroying a menu also destroys its submenus, so the submenu needs no call of its own.
    DestroyMenu(menu);
}

TEST(UiCommandTable, CommandsKeepTheirFirstEntryAndComposeTheirText)
{
    Fixture f;
    ASSERT_NE(f.table, nullptr);
    EXPECT_EQ(CommandTable_AddCommand(f.table, 1, "Copy"), 1);
    // A second entry for the same id is refused and the first label stays.
    EXPECT_EQ(CommandTable_AddCommand(f.table, 1, "Again"), -1);
    EXPECT_EQ(CommandTable_GetEntry(f.table, 1)->label, "Copy");
    EXPECT_EQ(CommandTable_SetShortcut(f.table, 1, 2, 'C'), 1);
    EXPECT_EQ(CommandTable_SetShortcut(f.table, 1, 2, 'D'), -1); // bound once
    EXPECT_EQ(CommandTable_GetEntry(f.table, 1)->displayText, "Copy\tCtrl+C");
    EXPECT_EQ(CommandTable_SetText(f.table, 1, "Copy all"), 1);
    // The shown text is put together again from the new label and the shortcut already bound, so
    // renaming a command does not lose its shortcut.
    EXPECT_EQ(CommandTable_GetEntry(f.table, 1)->displayText, "Copy all\tCtrl+C");
    EXPECT_EQ(CommandTable_SetText(f.table, 9, "x"), -1);
    EXPECT_EQ(CommandTable_SetShortcut(f.table, 9, 2, 'X'), -1);
    // A null label is accepted and stored as empty text.
    EXPECT_EQ(CommandTable_AddCommand(f.table, 2, nullptr), 1);
    EXPECT_EQ(CommandTable_GetEntry(f.table, 2)->displayText, "");
    // Callback names are checked: an unknown one is refused with -1, so a misspelled name shows
    // only in the return value.
    EXPECT_EQ(CommandTable_RegisterCallback(f.table, "CommandVisible", &Enabled, &f.answers), -1);
    EXPECT_EQ(CommandTable_RegisterCallback(f.table, "CommandEnabled", &Enabled, &f.answers), 1);

    // A table can live without a keyboard. Commands still work, but a shortcut cannot be bound and
    // the shown text stays the plain label.
    CommandTable* noKeyboard = CommandTable_New(f.window.hwnd(), nullptr);
    ASSERT_NE(noKeyboard, nullptr);
    EXPECT_EQ(CommandTable_AddCommand(noKeyboard, 5, "Paste"), 1);
    EXPECT_EQ(CommandTable_SetShortcut(noKeyboard, 5, 2, 'V'), -1);
    EXPECT_EQ(CommandTable_GetEntry(noKeyboard, 5)->displayText, "Paste");
    CommandTable_Free(noKeyboard);
}

TEST(UiCommandTable, UpdateMenuAppliesTheEnableAndCheckRulesToCommandItemsOnly)
{
    Fixture f;
    CommandTable_RegisterCallback(f.table, "CommandEnabled", &Enabled, &f.answers);
    CommandTable_RegisterCallback(f.table, "CommandActive", &Active, &f.answers);
    // Three commands, one for each kind of answer: yes, no, and leave as it is.
    for (uint32_t id : {1u, 2u, 3u})
        CommandTable_AddCommand(f.table, id, ("Command " + std::to_string(id)).c_str());
    CommandTable_SetShortcut(f.table, 1, 3, 0x2D);
    HMENU menu = CreatePopupMenu();
    for (uint32_t id : {1u, 2u, 3u})
        ASSERT_EQ(CommandTable_AppendMenuItem(f.table, id, menu), 1);
    EXPECT_EQ(CommandTable_AppendMenuItem(f.table, 42, menu), -1);
    KytMenu_AppendSeparator(menu);
    KytMenu_AppendItem(menu, 999, "Foreign", 0);
    HMENU sub = KytMenu_AppendSubMenu(menu, 0, "Submenu", 0);
    ASSERT_NE(sub, nullptr);
    // Item 3 starts disabled and checked, and the foreign item starts disabled. If the update
    // touched either of them, the change would show; with untouched default states it could go
    // unnoticed.
    KytMenu_EnableItem(menu, 3, 0);
    KytMenu_CheckItem(menu, 3, 1);
    KytMenu_EnableItem(menu, 999, 0);
    // The update must also write the text again from the command's entry, so this one has to turn
    // back into "Command 2".
    KytMenu_SetItemText(menu, 2, "stale");

    // The answers include the foreign id 999 with 1. It must still stay disabled and unchecked,
    // because the table applies answers only to ids it has an entry for.
    f.answers.enabled = {{1, 1}, {2, 0}, {3, -1}, {999, 1}};
    f.answers.active = {{1, 1}, {2, 5}, {3, -1}, {999, 1}};
    EXPECT_EQ(CommandTable_UpdateMenu(f.table, menu), 1);
    EXPECT_EQ(StateOf(menu, 1) & (MF_DISABLED | MF_CHECKED), MF_CHECKED);
    EXPECT_EQ(StateOf(menu, 2) & (MF_DISABLED | MF_CHECKED), MF_DISABLED);
    EXPECT_EQ(StateOf(menu, 3) & (MF_DISABLED | MF_CHECKED), MF_DISABLED | MF_CHECKED); // left as it was
    EXPECT_EQ(StateOf(menu, 999) & (MF_DISABLED | MF_CHECKED), MF_DISABLED);
    EXPECT_EQ(TextOf(menu, 1, FALSE), "Command 1\tCtrl+Shift+Insert");
    EXPECT_EQ(TextOf(menu, 2, FALSE), "Command 2");
    EXPECT_EQ(TextOf(menu, 999, FALSE), "Foreign");
    EXPECT_EQ(TextOf(menu, 5, TRUE), "Submenu");
    // Three commands, a separator, the foreign item and the submenu. The command that could not be
    // appended has left nothing behind.
    EXPECT_EQ(GetMenuItemCount(menu), 6);
    DestroyMenu(menu);
}

TEST(UiCommandTable, ShortcutsSendTheCommandUnlessItIsDisabled)
{
    Fixture f;
    CommandTable_RegisterCallback(f.table, "CommandEnabled", &Enabled, &f.answers);
    for (uint32_t id : {1u, 2u, 3u})
        CommandTable_AddCommand(f.table, id, "c");
    ASSERT_EQ(CommandTable_SetShortcut(f.table, 1, 2, 'A'), 1);
    ASSERT_EQ(CommandTable_SetShortcut(f.table, 2, 2, 'B'), 1);
    ASSERT_EQ(CommandTable_SetShortcut(f.table, 3, 2, 'C'), 1);
    f.answers.enabled = {{1, 1}, {2, 0}, {3, -1}};
    // Shortcuts are fired by index, in the order they were bound: 0 is Ctrl+A, 1 is Ctrl+B, 2 is
    // Ctrl+C. Index 7 was never bound and fails.
    EXPECT_EQ(CommandTable_OnShortcut(f.table, 0), 1);
    EXPECT_EQ(CommandTable_OnShortcut(f.table, 1), -1);
    EXPECT_EQ(CommandTable_OnShortcut(f.table, 2), 1);
    EXPECT_EQ(CommandTable_OnShortcut(f.table, 7), -1);
    // The low word is the command id and the high word 1 marks a shortcut. Command 2 is disabled
    // and sends nothing, while the -1 answered for command 3 does not stop it.
    EXPECT_EQ(f.commands.received, (std::vector<WPARAM>{MAKEWPARAM(1, 1), MAKEWPARAM(3, 1)}));

    // The same keys for another command: the keyboard's index is shared and
    // now fires the second command; the first keeps its text.
    CommandTable_AddCommand(f.table, 4, "Again");
    ASSERT_EQ(CommandTable_SetShortcut(f.table, 4, 2, 'A'), 1);
    EXPECT_EQ(CommandTable_GetEntry(f.table, 1)->displayText, "c\tCtrl+A");
    EXPECT_EQ(CommandTable_GetEntry(f.table, 4)->displayText, "Again\tCtrl+A");
    f.commands.received.clear();
    EXPECT_EQ(CommandTable_OnShortcut(f.table, 0), 1);
    EXPECT_EQ(f.commands.received, (std::vector<WPARAM>{MAKEWPARAM(4, 1)}));

    // Command id 0 never fires.
    CommandTable_AddCommand(f.table, 0, "zero");
    ASSERT_EQ(CommandTable_SetShortcut(f.table, 0, 4, 'Z'), 1);
    // This shortcut has index 3, not 4: the second binding of Ctrl+A reused index 0, so only three
    // indexes were taken before it.
    EXPECT_EQ(CommandTable_OnShortcut(f.table, 3), -1);
}

TEST(UiCommandTable, TheThirtyThirdShortcutFailsAndKeepsTheLabelAlone)
{
    Fixture f;
    // 26 letters and 7 digits make 33 different keys, one more than can be bound. No key repeats,
    // since a repeated one would share an index and use up no place.
    const char keys[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";
    for (uint32_t i = 0; i < 33; ++i) {
        CommandTable_AddCommand(f.table, 100 + i, "Command");
        const int rc = CommandTable_SetShortcut(f.table, 100 + i, 2, static_cast<uint8_t>(keys[i]));
        EXPECT_EQ(rc, i < 32 ? 1 : -1) << i;
    }
    // Id 132 is the last, with i = 32 and the key 6. Its failed binding leaves the entry without a
    // shortcut, while id 131 got the last free place with Ctrl+5.
    const CommandTableEntry* last = CommandTable_GetEntry(f.table, 132);
    EXPECT_EQ(last->displayText, "Command");
    EXPECT_EQ(last->bound, 0);
    EXPECT_FALSE(last->hasShortcut);
    EXPECT_EQ(CommandTable_GetEntry(f.table, 131)->displayText, "Command\tCtrl+5");
}

namespace {

// The table must be set before a menu opens, because the popup callback updates the menu through
// it.
struct PopupLog {
    CommandTable* table = nullptr;
    std::vector<HMENU> opened;
    std::vector<LPARAM> doubleClicks;
};

// The lParam holds the mouse position, x in the low word and y in the high word, and is kept
// packed for comparison with MAKELPARAM.
int OnDoubleClick(KytUiElement*, void* user, intptr_t arg)
{
    static_cast<PopupLog*>(user)->doubleClicks.push_back(reinterpret_cast<KytUiMessage*>(arg)->lParam);
    return 1;
}

// The wParam is the handle of the menu about to open. Updating it here means that the states are
// current before a choice can be made.
int OnInitMenuPopup(KytUiElement*, void* user, intptr_t arg)
{
    auto* log = static_cast<PopupLog*>(user);
    const auto menu = reinterpret_cast<HMENU>(reinterpret_cast<KytUiMessage*>(arg)->wParam);
    log->opened.push_back(menu);
    CommandTable_UpdateMenu(log->table, menu);
    return 1;
}

} // namespace

TEST(UiCommandTable, APopupOpeningRefreshesItsCommandsAndAnswersTheChoice)
{
    Fixture f;
    PopupLog popup;
    popup.table = f.table;
    f.window.window->RegisterCallback("OnInitMenuPopup", &OnInitMenuPopup, &popup);
    CommandTable_RegisterCallback(f.table, "CommandEnabled", &Enabled, &f.answers);
    CommandTable_AddCommand(f.table, 1, "Copy");
    CommandTable_AddCommand(f.table, 2, "Paste");
    HMENU menu = CreatePopupMenu();
    CommandTable_AppendMenuItem(f.table, 1, menu);
    CommandTable_AppendMenuItem(f.table, 2, menu);
    // Only the answer for Paste changes here; the menu item itself is still enabled. It becomes
    // disabled when the menu opens and the callback runs the update.
    f.answers.enabled = {{1, 1}, {2, 0}};

    bool pasteRefused = false;
    // TrackPopupMenuEx does not return until the menu closes, so the choices are posted beforehand
    // and run while it waits. The refused choice leaves the menu open for the second one.
    // Capturing by reference works because the variable outlives that call.
    PostToUiThread([&] {
        pasteRefused = !test::ChooseMenuItem(2); // disabled by the refresh
        test::ChooseMenuItem(1);
    });
    EXPECT_EQ(TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY, 100, 100, f.window.hwnd(), nullptr), 1);
    EXPECT_TRUE(pasteRefused);
    EXPECT_EQ(popup.opened, (std::vector<HMENU>{menu}));
    EXPECT_EQ(test::TrackedMenu(), nullptr);

    // Without TPM_RETURNCMD the choice arrives as WM_COMMAND (id, 0).
    f.answers.enabled = {{1, 1}, {2, 1}};
    PostToUiThread([] { test::ChooseMenuItem(2); });
    // Here the return value only reports success; the chosen id comes as a command message, so
    // events must be pumped before looking for it.
    EXPECT_EQ(TrackPopupMenuEx(menu, 0, 100, 100, f.window.hwnd(), nullptr), TRUE);
    kyt_test::PumpEvents();
    // Posts the quit from inside the UI thread's queue, so that RunMessageLoop handles what is
    // already waiting and then returns.
    PostToUiThread([] { PostQuitMessage(0); });
    RunMessageLoop();
    // A single entry: the earlier choice of command 1 was returned by the call and sent no command
    // message.
    EXPECT_EQ(f.commands.received, (std::vector<WPARAM>{MAKEWPARAM(2, 0)}));
    // Closed without a choice.
    PostToUiThread([] { test::CloseMenu(); });
    // With TPM_RETURNCMD a result of 0 means that nothing was chosen, so no usable item should
    // have the id 0.
    EXPECT_EQ(TrackPopupMenuEx(menu, TPM_RETURNCMD, 100, 100, f.window.hwnd(), nullptr), 0);
    DestroyMenu(menu);
}

TEST(UiCommandTable, MenuBarSitsAboveTheClientAreaAndReportsToItsWindow)
{
    HMENU bar = CreateMenu();
    HMENU file = KytMenu_AppendSubMenu(bar, 100, "File", 0);
    ASSERT_NE(file, nullptr);
    KytMenu_AppendItem(file, 101, "Open", 0);
    KytMenu_AppendItem(file, 102, "Copy", 0);

    auto* window = new KytUiWindow();
    window->SetWindowClassName("KytTestMenuBar");
    window->SetClientSize(300, 200);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    window->SetBackground(red);
    window->SetMenu(bar);
    Commands commands;
    Answers answers;
    answers.enabled = {{102, 0}};
    // This table has neither window nor keyboard. It serves only to update the menu, and the
    // commands reach the window from the menu bar itself.
    CommandTable* table = CommandTable_New(nullptr, nullptr);
    CommandTable_RegisterCallback(table, "CommandEnabled", &Enabled, &answers);
    CommandTable_AddCommand(table, 102, "Copy");
    PopupLog popup;
    popup.table = table;
    window->RegisterCallback("OnCommand", &OnCommand, &commands);
    window->RegisterCallback("OnInitMenuPopup", &OnInitMenuPopup, &popup);
    window->RegisterCallback("OnLButtonDblClk", &OnDoubleClick, &popup);
    ASSERT_EQ(window->Create(), 1);
    auto* root = new KytUiVLayout(window);
    auto* label = new KytUiLabel(root);
    label->SetText("Below the bar");
    window->Refresh();
    kyt_test::PumpEvents();
    const HWND h = window->GetHandle();

    RECT client{}, frame{};
    GetClientRect(h, &client);
    GetWindowRect(h, &frame);
    EXPECT_EQ(client.right, 300);
    EXPECT_EQ(client.bottom, 200);
    // The client height stays at the 200 asked for and the bar's 20 pixels are added on top, which
    // gives 220.
    EXPECT_EQ(frame.bottom - frame.top, 220);
    EXPECT_EQ(GetMenu(h), bar);
    POINT origin{0, 0};
    ClientToScreen(h, &origin);
    EXPECT_EQ(origin.y, frame.top + 20);
    QWidget* labelWidget = test::WidgetOf(label->GetHandle());
    ASSERT_NE(labelWidget, nullptr);
    // Child widgets are shifted as well: a label at the top of the client area sits 20 pixels down
    // in the top-level widget.
    EXPECT_EQ(labelWidget->mapTo(labelWidget->window(), QPoint(0, 0)).y(), 20);

    // Mouse positions are client positions, below the bar.
    QTest::mouseDClick(test::WidgetOf(h)->windowHandle(), Qt::LeftButton, {}, QPoint(250, 160));
    kyt_test::PumpEvents();
    // The double click is made at y = 160 in the whole widget. Less the 20 pixels of the bar, the
    // window must report 140.
    EXPECT_EQ(popup.doubleClicks, (std::vector<LPARAM>{MAKELPARAM(250, 140)}));

    // The client area is painted below the bar.
    InvalidateRect(h, nullptr, TRUE);
    const QImage shot = test::WidgetOf(h)->grab().toImage();
    EXPECT_EQ(shot.pixel(150, 150) & 0xFFFFFF, 0xFF0000u);
    // Row 215 of the picture is client row 195. Without the shift the client area would end at row
    // 199 and this pixel would not be red.
    EXPECT_EQ(shot.pixel(150, 215) & 0xFFFFFF, 0xFF0000u); // the client's last rows, shifted down by the bar
    EXPECT_NE(shot.pixel(150, 5) & 0xFFFFFF, 0xFF0000u);

    auto* qbar = dynamic_cast<QMenuBar*>(test::MenuBarOf(h));
    ASSERT_NE(qbar, nullptr);
    ASSERT_EQ(qbar->actions().size(), 1);
    EXPECT_EQ(qbar->actions()[0]->text(), QStringLiteral("File"));
    QMenu* fileMenu = qbar->actions()[0]->menu();
    ASSERT_NE(fileMenu, nullptr);
    // Emitted by hand in place of opening the menu. It must reach the window's popup callback,
    // whose update then disables Copy.
    emit fileMenu->aboutToShow();
    EXPECT_EQ(popup.opened, (std::vector<HMENU>{file}));
    EXPECT_EQ(StateOf(file, 102) & MF_DISABLED, MF_DISABLED);
    // Action 0 is "Open", so the window must receive id 101 with a high word of 0, as for a choice
    // from a popup menu.
    fileMenu->actions()[0]->trigger();
    kyt_test::PumpEvents();
    EXPECT_EQ(commands.received, (std::vector<WPARAM>{MAKEWPARAM(101, 0)}));

    // Items added later show on the bar too.
    KytMenu_AppendSubMenu(bar, 200, "Help", 0);
    EXPECT_EQ(qbar->actions().size(), 2);
    // The window goes first, because its popup callback uses the table and its background uses the
    // brush. Both are released only after the window is deleted and the flush is done.
    delete window;
    test::Flush();
    CommandTable_Free(table);
    DeleteObject(red);
}
