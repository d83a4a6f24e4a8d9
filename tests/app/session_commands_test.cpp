// The session window's commands on the offscreen platform: the menus shared by the menu bar and the context menu,
// the enabling and check rules as a menu shows them, shortcut texts, the Active monitor menu, and a command
// shortcut that acts locally instead of reaching the remote machine.
#include "app/session_commands.h"

#include "app/bookmark_editor.h"
#include "app/certificate_window.h"
#include "app/exec_sessions_window.h"

#include "platform/ui/keyhook.h"

#include "app/session_input.h"
#include "app/session_toolbar.h"
#include "app/session_window.h"
#include "app/session_window_internal.h"
#include "core/capabilities.h"
#include "core/input.h"
#include "core/settings.h"
#include "core/surface.h"
#include "platform/ui/menu.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "rtc/cert.h"
#include "session/access_control.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "ui/textbox.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include "../rtc/pki_fixture.h"
#include "session_frames.h"
#include "support/log_capture.h"

#include <QApplication>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace kyt::win;

namespace {

// One menu entry copied out as plain values. It is a snapshot: a change to the session afterwards
// does not show in it, so the tests read the menu again after each step. `submenu` is just the
// handle; the popup still belongs to its menu.
struct Item {
    UINT id = 0;
    bool separator = false;
    HMENU submenu = nullptr;
    bool enabled = true;
    bool checked = false;
    std::string text;
};

// Reads one level of a menu by position, so separators and submenu entries come along and an index
// in the result equals the menu position. It sends no WM_INITMENUPOPUP: the enabled and checked
// states are those the menu was last given, so go through Sub or Popup when they matter.
std::vector<Item> Items(HMENU menu)
{
    std::vector<Item> items;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        WCHAR buffer[256] = {};
        MENUITEMINFOW info;
        info.fMask = MIIM_ID | MIIM_SUBMENU | MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
        info.dwTypeData = buffer;
        // GetMenuItemInfoW uses `cch` for input and output, the buffer's size going in and the
        // text's length coming out, so it has to be set anew for every entry.
        info.cch = 256;
        // An ASSERT cannot be used in a function that returns a value. After a failure the entry
        // is still added, which keeps the later positions right.
        EXPECT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info));
        Item item;
        item.id = info.wID;
        item.separator = (info.fType & MFT_SEPARATOR) != 0;
        item.submenu = info.hSubMenu;
        item.enabled = (info.fState & MFS_DISABLED) == 0;
        item.checked = (info.fState & MFS_CHECKED) != 0;
        // The converted text is freed here after it is copied. A null result becomes an empty
        // text, because a std::string must not be built from null.
        char* text = KytUiUtilities_Utf16ToUtf8(buffer, -1);
        item.text = text ? text : "";
        std::free(text);
        items.push_back(item);
    }
    return items;
}

// Command ids in menu order; 0 for a separator, SUB for a submenu item (which has no id of its own).
constexpr UINT SUB = 1;
// Turns a menu into a list that a test can compare in one line: the Display popup gives {1101, 0,
// SUB, SUB}. The submenu test comes before the id, so whatever id such an entry carries is
// ignored. SUB is 1, clear of the command ids checked here, which start at 1001.
std::vector<UINT> Ids(HMENU menu)
{
    std::vector<UINT> ids;
    for (const Item& i : Items(menu))
        ids.push_back(i.separator ? 0 : i.submenu ? SUB : i.id);
    return ids;
}

// Looks at the given level only and does not go down into submenus. A missing id fails the test
// but does not stop it: the default Item that comes back counts as enabled and unchecked, so the
// checks after it may pass or fail without meaning anything.
Item Find(HMENU menu, UINT id)
{
    for (const Item& i : Items(menu))
        if (i.id == id && !i.separator)
            return i;
    ADD_FAILURE() << "no item " << id;
    return Item{};
}

// A session window over a sharee that is never connected. The tests play the peer and the receive
// thread by changing the session's objects directly, send commands to the window as WM_COMMAND,
// and read the outcome from the menus, the window's fields or the input queue.
class Commands : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because the shortcut setting has to be in the
    // settings before the sharee and the window are made from them.
    void Open(bool shortcuts = true)
    {
        // The parts are installed before the window exists; TearDown clears the hooks again, so
        // that they do not stay set for the next test.
        KytSessionWindow_InstallParts();
        KytSettings* settings = KytSettings_New(0, nullptr);
        KytSettings_SetSessionShortcutsEnabled(settings, shortcuts);
        sharee_ = KytSharee_New(settings);
        ASSERT_NE(sharee_, nullptr);
        KytShared* shared = KytSharee_GetShared(sharee_);
        input_ = KytShared_GetInput(shared);
        access_ = KytShared_GetAccessControl(shared);
        surfaces_ = KytShared_GetSurfaceManager(shared);
        window_ = KytSessionWindow_New();
        ASSERT_NE(window_, nullptr);
        ASSERT_EQ(KytSessionWindow_AttachSession(window_, sharee_), 1);
        // The codec pair and the frame of the receive-thread test are made for this same 640 by
        // 480; change them together.
        ASSERT_EQ(KytSessionWindow_SetSurfaceSize(window_, 640, 480), 1);
        ASSERT_EQ(KytSessionWindow_Create(window_), 1);
        hwnd_ = KytSessionWindow_GetHwnd(window_);
        state_ = window_;
    }
    // The window is freed while the hooks are still set, and the hooks are cleared last, after the
    // flush. The null check covers a test whose Open stopped before it had made a window.
    void TearDown() override
    {
        if (window_)
            KytSessionWindow_Free(window_);
        test::Flush();
        KytSessionWindow_SetHooks(nullptr);
    }
    // The submenu at the position, as WM_INITMENUPOPUP prepares it when it opens.
    HMENU Sub(HMENU menu, size_t position)
    {
        // Separators count as positions. The Actions popup is {1201, 1209, 0, SUB, SUB, ...}, so
        // its submenus are at 3 and 4, not at 2 and 3.
        const std::vector<Item> items = Items(menu);
        if (position >= items.size() || !items[position].submenu) {
            ADD_FAILURE() << "no submenu at " << position;
            return nullptr;
        }
        // SendMessageW returns after the window has handled the message, so the states are up to
        // date when the handle is returned. Items read from the popup before this call are stale.
        SendMessageW(hwnd_, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(items[position].submenu), 0);
        return items[position].submenu;
    }
    // The top-level popups: 0 Session, 1 Actions, 2 Display, 3 Bookmarks.
    HMENU Popup(size_t position) { return Sub(window_->menuBar, position); }
    // Adds to the rights given earlier in the test and hands over the whole list again: Interact
    // followed by Viewing leaves both in force. That is why the list is a member and not a local.
    void Allow(uint16_t kind, uint8_t flags)
    {
        list_.entries[list_.count++] = KytAccessControlDef{kind, flags, 0};
        KytAccessControl_SetList(access_, &list_);
    }

    KytSharee* sharee_ = nullptr;
    // The queue of events meant for the remote machine. Tests take events out with
    // KytInput_GetMessage, which removes them, so a second read sees just what was queued since.
    KytInput* input_ = nullptr;
    KytAccessControl* access_ = nullptr;
    KytSurfaceManager* surfaces_ = nullptr;
    KytSessionWindow* window_ = nullptr;
    KytSessionWindow* state_ = nullptr;
    HWND hwnd_ = nullptr;
    KytAccessControlList list_{};
};

// The handles are compared first. Once both menus are known to hold the same four popups, the id
// lists read through the menu bar hold for the context menu too.
TEST_F(Commands, MenusAreSharedByTheMenuBarAndTheContextMenu)
{
    Open();
    const HMENU context = KytSessionWindow_GetContextMenu(window_);
    const std::vector<Item> bar = Items(window_->menuBar);
    const std::vector<Item> popup = Items(context);
    ASSERT_EQ(bar.size(), 4u);
    ASSERT_EQ(popup.size(), 4u);
    const char* names[] = {"Session", "Actions", "Display", "Bookmarks"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(bar[i].submenu, nullptr);
        EXPECT_EQ(bar[i].submenu, popup[i].submenu) << "the same popup in both";
        EXPECT_EQ(bar[i].text, names[i]);
        EXPECT_EQ(popup[i].text, names[i]);
    }

    EXPECT_EQ(Ids(Popup(0)), (std::vector<UINT>{1001, SUB, SUB, 1024, 0, 1002, 0, 1030, 0, 1004}));
    EXPECT_EQ(Ids(Sub(Popup(0), 1)), (std::vector<UINT>{1006, 1007, 1008, 1009, 1010, 1011}));
    EXPECT_EQ(Ids(Sub(Popup(0), 2)), (std::vector<UINT>{1021, 1022, 1023}));
    EXPECT_EQ(Ids(Popup(1)), (std::vector<UINT>{1201, 1209, 0, SUB, SUB, 0, 1206, 0, 1205}));
    EXPECT_EQ(Ids(Sub(Popup(1), 3)), (std::vector<UINT>{1203, 1204}));
    // The exec sessions window's eight task types in menu order, a separator and "show".
    EXPECT_EQ(Ids(Sub(Popup(1), 4)), (std::vector<UINT>{1301, 1302, 1308, 1316, 1304, 1332, 1364, 1428, 0, 1208}));
    // An exec item's id is 1300 plus its type, and the types are single bits: 1304 is type 4 and
    // 1428 is type 128. The menu order is therefore not the numeric order.
    EXPECT_EQ(Find(Sub(Popup(1), 4), 1304).text, KytExecSessionsWindow_GetTypeName(4));
    EXPECT_EQ(Ids(Popup(2)), (std::vector<UINT>{1101, 0, SUB, SUB}));
    EXPECT_EQ(Ids(Sub(Popup(2), 2)), (std::vector<UINT>{1103, 0, 1104, 1105, 1106}));
    EXPECT_EQ(Ids(Popup(3)), (std::vector<UINT>{1401, 1402}));

    // The window shows the bar, except in full screen, where the toolbar stands in for it.
    EXPECT_EQ(GetMenu(hwnd_), window_->menuBar);
    KytSessionWindow_ToggleFullscreen(window_);
    EXPECT_EQ(GetMenu(hwnd_), nullptr);
    EXPECT_TRUE(IsWindowVisible(KytSessionToolbar_GetWindow(window_->toolbar)));
    KytSessionWindow_ToggleFullscreen(window_);
    EXPECT_EQ(GetMenu(hwnd_), window_->menuBar);
    EXPECT_FALSE(IsWindowVisible(KytSessionToolbar_GetWindow(window_->toolbar)));

    // The part after the tab is the shortcut column of the menu. View-Only Mode has no shortcut,
    // so its text ends with the name even when session shortcuts are on.
    EXPECT_EQ(Find(Popup(2), 1101).text, "Full Screen\tCtrl+Shift+Enter");
    EXPECT_EQ(Find(Popup(1), 1209).text, "Type Clipboard Contents\tCtrl+Alt+Shift+V");
    EXPECT_EQ(Find(Popup(0), 1001).text, "View-Only Mode");
}

TEST_F(Commands, WithoutSessionShortcutsMenusShowNoShortcutText)
{
    Open(false);
    EXPECT_EQ(Find(Popup(2), 1101).text, "Full Screen");
    EXPECT_EQ(Find(Sub(Popup(2), 2), 1106).text, "100%");
}

// The three modes have consecutive command ids in the order of their values, which lets the test
// add the mode to the first id. In the menu the current mode is checked and disabled: after mode 1
// the second item is checked and off, and the first and third are unchecked and on.
TEST_F(Commands, ApplyKeyCombinationsAndRecordingItems)
{
    Open();
    for (int mode = 0; mode < 3; ++mode) {
        SendMessageW(hwnd_, WM_COMMAND, KYT_CMD_APPLY_KEYS_LOCAL + mode, 0);
        EXPECT_EQ(window_->applyKeyCombinations, mode);
        // Fetched again after each command, since the states are refreshed when the popup is
        // prepared and not when the command runs.
        HMENU keys = Sub(Popup(0), 2);
        for (int other = 0; other < 3; ++other) {
            const Item item = Find(keys, KYT_CMD_APPLY_KEYS_LOCAL + other);
            EXPECT_EQ(item.checked, other == mode) << mode << " " << other;
            EXPECT_EQ(item.enabled, other != mode) << mode << " " << other;
        }
    }
    // Not recording: "start", always enabled.
    const Item recording = Find(Popup(0), KYT_CMD_RECORDING);
    EXPECT_EQ(recording.text, "Start Recording");
    EXPECT_TRUE(recording.enabled);
}

// The blocks build on one another, so their order matters: the rights and the forwarded input set
// up early are what the clipboard checks need later, and view-only mode comes after them because
// it stops the forwarding.
TEST_F(Commands, RulesFollowTheSessionState)
{
    Open();
    // Nothing allowed yet: view-only and Ctrl+Alt+Del are unavailable; no certificate.
    HMENU session = Popup(0);
    EXPECT_FALSE(Find(session, KYT_CMD_VIEW_ONLY).enabled);
    EXPECT_FALSE(Find(session, KYT_CMD_VIEW_CERTIFICATE).enabled);
    EXPECT_FALSE(Find(Popup(1), KYT_CMD_CTRL_ALT_DEL).enabled);

    // Interact allowed, input forwarded.
    Allow(KYT_ACCESS_CONTROL_INTERACT, KYT_ACCESS_CONTROL_FLAG_ENABLED);
    // Interact is granted, while Viewing may merely be requested. This gives the access submenu
    // its three cases: granted is checked, requestable is enabled but unchecked, and a kind with
    // no entry in the list, such as 1009, is disabled.
    Allow(KYT_ACCESS_CONTROL_VIEWING, KYT_ACCESS_CONTROL_FLAG_REQUESTABLE);
    KytInput_SetAllowed(input_, true);
    session = Popup(0);
    EXPECT_TRUE(Find(session, KYT_CMD_VIEW_ONLY).enabled);
    EXPECT_FALSE(Find(session, KYT_CMD_VIEW_ONLY).checked);
    HMENU access = Sub(session, 1);
    EXPECT_TRUE(Find(access, 1006).enabled) << "a requestable kind can be asked for";
    EXPECT_FALSE(Find(access, 1006).checked);
    EXPECT_TRUE(Find(access, 1007).checked) << "Interact is allowed";
    EXPECT_FALSE(Find(access, 1009).enabled);

    // Ctrl+Alt+Del needs the peer's action 1 without its disabled flag.
    KytInputActionList* actions = KytCapabilities_GetInputActionList(KytSharee_GetCapabilities(sharee_));
    ASSERT_NE(actions, nullptr);
    KytInputActionList_Add(actions, KYT_INPUT_ACTION_SECURE_ATTENTION, KYT_INPUT_ACTION_DISABLED);
    EXPECT_FALSE(Find(Popup(1), KYT_CMD_CTRL_ALT_DEL).enabled);
    // The flag is cleared in place. Entry 0 is the action added above because the list was empty
    // until then.
    actions->entries[0].flags = 0;
    EXPECT_TRUE(Find(Popup(1), KYT_CMD_CTRL_ALT_DEL).enabled);

    // Type the clipboard: 1 to 256 UTF-16 units.
    ASSERT_TRUE(SetClipboardTextX("hello"));
    EXPECT_TRUE(Find(Popup(1), KYT_CMD_TYPE_CLIPBOARD).enabled);
    // Both sides of the upper limit are tried, 257 and then 256, and after them the empty text for
    // the lower one. The letters are ASCII, so one character is one UTF-16 unit.
    ASSERT_TRUE(SetClipboardTextX(std::string(257, 'x').c_str()));
    EXPECT_FALSE(Find(Popup(1), KYT_CMD_TYPE_CLIPBOARD).enabled);
    ASSERT_TRUE(SetClipboardTextX(std::string(256, 'x').c_str()));
    EXPECT_TRUE(Find(Popup(1), KYT_CMD_TYPE_CLIPBOARD).enabled);
    ASSERT_TRUE(SetClipboardTextX(""));
    EXPECT_FALSE(Find(Popup(1), KYT_CMD_TYPE_CLIPBOARD).enabled);

    // Windows this viewer does not have yet stay unavailable.
    for (UINT id : {KYT_CMD_CHAT, KYT_CMD_SYSTEM_INFO})
        EXPECT_FALSE(Find(Popup(1), id).enabled) << id;
    EXPECT_FALSE(Find(Sub(Popup(1), 3), KYT_CMD_FILE_SEND).enabled);
    // The exec history can always be shown; no execution can start without the exec channel.
    EXPECT_TRUE(Find(Sub(Popup(1), 4), KYT_CMD_EXEC_SHOW).enabled);
    for (UINT type : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u})
        EXPECT_FALSE(Find(Sub(Popup(1), 4), KYT_CMD_EXEC_NEW + type).enabled) << type;
    // The bookmarks window and its editor are always there.
    EXPECT_TRUE(Find(Popup(3), KYT_CMD_SHOW_BOOKMARKS).enabled);
    EXPECT_TRUE(Find(Popup(3), KYT_CMD_ADD_BOOKMARK).enabled);

    // View-only mode checks its item; zoom steps are off under auto-zoom.
    SendMessageW(hwnd_, WM_COMMAND, KYT_CMD_VIEW_ONLY, 0);
    EXPECT_TRUE(Find(Popup(0), KYT_CMD_VIEW_ONLY).checked);
    EXPECT_FALSE(Find(Popup(1), KYT_CMD_TYPE_CLIPBOARD).enabled) << "input is not forwarded";
    // Set directly in the window instead of through the zoom command, so that the menu's rule
    // alone is tested. The zoom submenu is then asked for again to have its states worked out.
    window_->autoZoom = true;
    HMENU zoom = Sub(Popup(2), 2);
    EXPECT_TRUE(Find(zoom, KYT_CMD_ZOOM_AUTO).checked);
    for (UINT id : {KYT_CMD_ZOOM_IN, KYT_CMD_ZOOM_OUT, KYT_CMD_ZOOM_FULL})
        EXPECT_FALSE(Find(zoom, id).enabled) << id;
    window_->autoZoom = false;
    zoom = Sub(Popup(2), 2);
    EXPECT_TRUE(Find(zoom, KYT_CMD_ZOOM_FULL).checked);
    EXPECT_TRUE(Find(zoom, KYT_CMD_ZOOM_IN).enabled);
}

// The text is three characters of one, three and four UTF-8 bytes: the letter a, the euro sign
// U+20AC and U+1D11E. The last takes two UTF-16 units, yet three flags are expected, so it must go
// out as one event and not as two halves.
TEST_F(Commands, TypeClipboardSendsEveryCharacter)
{
    Open();
    Allow(KYT_ACCESS_CONTROL_INTERACT, KYT_ACCESS_CONTROL_FLAG_ENABLED);
    KytInput_SetAllowed(input_, true);
    KytInputEvent e;
    // Empties the queue first, so that what is read after the command was sent by the command.
    while (KytInput_GetMessage(input_, &e) == 1) {
    }
    ASSERT_TRUE(SetClipboardTextX("a\xE2\x82\xAC\xF0\x9D\x84\x9E"));
    SendMessageW(hwnd_, WM_COMMAND, KYT_CMD_TYPE_CLIPBOARD, 0);
    std::vector<uint8_t> flags;
    while (KytInput_GetMessage(input_, &e) == 1)
        if (e.type == KYT_INPUT_EVENT_UNICODE)
            flags.push_back(e.flags);
    EXPECT_EQ(flags, (std::vector<uint8_t>{0x00, 0x80, 0xC0}));
}

TEST_F(Commands, ActiveMonitorMenuListsEachSurfaceOnce)
{
    Open();
    // Eleven surfaces go past the nine that have a shortcut: the surface with index 8 is shown as
    // [9] with a shortcut text, the one with index 9 as [10] without.
    std::vector<SurfaceDescriptor> list(11);
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].size = KYT_SURFACE_DESCRIPTOR_SIZE;
        list[i].index = static_cast<uint16_t>(i);
        list[i].flags = i == 2 ? KYT_SURFACE_FLAG_SELECTED : 0;
        // The surfaces lie side by side, each 100 wide: index 3 covers x from 300 to 400.
        list[i].logical = KytEdgeRect{static_cast<int16_t>(i * 100), 0, static_cast<int16_t>(i * 100 + 100), 100};
    }
    ASSERT_EQ(KytSurfaceManager_SetSurfaceList(surfaces_, list.data(), static_cast<int>(list.size())), 1);
    KytSurfaceManager_SetSelectEnabled(surfaces_, true);
    KytSessionWindow_UpdateMonitorMenu(window_);
    KytSessionWindow_UpdateMonitorMenu(window_); // rebuilt, not appended to
    HMENU monitors = Sub(Popup(2), 3);
    const std::vector<Item> items = Items(monitors);
    // Eleven entries after two updates; a menu that was appended to would have 22 here.
    ASSERT_EQ(items.size(), list.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].id, 1110 + i);
        const std::string number = std::string("[").append(std::to_string(i + 1)).append("]");
        // `rfind` with position 0 can match at the start alone, so this checks that the text
        // begins with the number.
        EXPECT_EQ(items[i].text.rfind(number, 0), 0u) << items[i].text;
        EXPECT_EQ(items[i].text.find("\tCtrl+Shift+") != std::string::npos, i < 9) << items[i].text;
        EXPECT_EQ(items[i].checked, i == 2) << i;
        EXPECT_EQ(items[i].enabled, i != 2) << i;
    }
}

// The receive thread's posts to the window: the damage of a graphics update is drained (and so painted) with the
// parts installed, whose input hook sees every message first, and the monitor menu follows a surface list.
TEST_F(Commands, ReceiveThreadPostsReachTheWindowAndTheMonitorMenu)
{
    Open();
    kyt_test::CodecPair codecs(640, 480);
    // The window has to decode with the decoder that belongs to the encoder used below.
    window_->codec = codecs.decoder;
    std::vector<SurfaceDescriptor> list(3);
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].size = KYT_SURFACE_DESCRIPTOR_SIZE;
        list[i].index = static_cast<uint16_t>(i);
        list[i].logical = KytEdgeRect{static_cast<int16_t>(i * 100), 0, static_cast<int16_t>(i * 100 + 100), 100};
    }
    ASSERT_EQ(KytSurfaceManager_SetSurfaceList(surfaces_, list.data(), static_cast<int>(list.size())), 1);
    const auto frame = kyt_test::PatternFrame(640, 480, 5);
    const kyt_test::CodedUpdate update = kyt_test::Encode(codecs.encoder, frame, 640, 32, 32, 64, 64);
    std::thread receive([&] {
        KytSessionWindow_OnGraphicsUpdate(window_, &update.msg);
        window_->hooks.UpdateMonitorMenu(window_);
    });
    // The thread has ended, but this thread has not yet run its event loop, so the damage must
    // still be waiting: its message posted and its rectangles not drained.
    receive.join();
    {
        // The receive thread and the UI thread share the damage, so it is read under its lock. The
        // block releases the lock before the wait below, whose condition takes it again on this
        // same thread.
        std::lock_guard guard(window_->damage.lock);
        EXPECT_TRUE(window_->damage.posted);
        EXPECT_FALSE(window_->damage.rects.empty());
    }
    // The wait runs the event loop, and that is what delivers the posted message. The rectangles
    // must be gone and the posted mark cleared.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard guard(window_->damage.lock);
            return window_->damage.rects.empty() && !window_->damage.posted;
        },
        5000))
        << "the damage message never reached the window";
    EXPECT_TRUE(QTest::qWaitFor([&] { return GetMenuItemCount(Sub(Popup(2), 3)) == 3; }, 5000));
    EXPECT_EQ(window_->updatesDecoded, 1u);
}

// sendEvent returns after the event has been handled, so the result can be read at once. The
// modifiers are passed in by the caller, because an event made by hand does not follow the state
// of a real keyboard.
void SendKey(QWidget* w, bool press, int key, Qt::KeyboardModifiers modifiers)
{
    QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(w, &event);
}

// Drains the whole queue but keeps just the key presses, in the order they were sent. Releases and
// events of other kinds are dropped and cannot be read afterwards.
std::vector<uint16_t> SentKeys(KytInput* input)
{
    std::vector<uint16_t> keys;
    KytInputEvent e;
    while (KytInput_GetMessage(input, &e) == 1)
        if (e.type == KYT_INPUT_EVENT_KEYBOARD && e.flags == KYT_INPUT_KEY_DOWN)
            keys.push_back(e.keyboard.code);
    return keys;
}

// Ctrl+Shift+Enter through the keyboard hook, with the window focused.
void PressFullscreenShortcut(HWND hwnd)
{
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    QWidget* w = test::WidgetOf(hwnd);
    // The focus may arrive a little later, through the event loop. Keys sent before the window has
    // it would not test the shortcut.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->hasFocus(); }, 5000));
    const Qt::KeyboardModifiers both = Qt::ControlModifier | Qt::ShiftModifier;
    SendKey(w, true, Qt::Key_Control, Qt::ControlModifier);
    SendKey(w, true, Qt::Key_Shift, both);
    SendKey(w, true, Qt::Key_Return, both);
    SendKey(w, false, Qt::Key_Return, both);
    // A release carries the modifiers that are still held: Control remains when Shift goes up, and
    // nothing when Control does.
    SendKey(w, false, Qt::Key_Shift, Qt::ControlModifier);
    SendKey(w, false, Qt::Key_Control, Qt::NoModifier);
}

TEST_F(Commands, ACommandShortcutActsLocallyEvenInRemoteMode)
{
    Open();
    KytInput_SetAllowed(input_, true);
    KytSessionWindow_SetApplyKeyCombinations(window_, KYT_APPLY_KEYS_REMOTE);
    PressFullscreenShortcut(hwnd_);
    EXPECT_TRUE(window_->fullscreen);
    const std::vector<uint16_t> keys = SentKeys(input_);
    // 162 and 160 are the Windows key codes of the left Ctrl and left Shift keys. They have
    // already gone out when Enter completes the shortcut, so they are expected here; Enter, code
    // 13, is not.
    EXPECT_EQ(keys, (std::vector<uint16_t>{162, 160})) << "Enter stays local";
}

// A shortcut is taken locally only while its command is enabled. Here the three keys go to the
// remote machine, and auto-zoom stays on because the command did not run.
TEST_F(Commands, ADisabledCommandsShortcutIsAnOrdinaryCombination)
{
    Open();
    KytInput_SetAllowed(input_, true);
    KytSessionWindow_SetApplyKeyCombinations(window_, KYT_APPLY_KEYS_REMOTE);
    window_->autoZoom = true; // zoom 100 % (Ctrl+Shift+0) is unavailable
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    QWidget* w = test::WidgetOf(hwnd_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->hasFocus(); }, 5000));
    const Qt::KeyboardModifiers both = Qt::ControlModifier | Qt::ShiftModifier;
    SendKey(w, true, Qt::Key_Control, Qt::ControlModifier);
    SendKey(w, true, Qt::Key_Shift, both);
    SendKey(w, true, Qt::Key_0, both);
    SendKey(w, false, Qt::Key_0, both);
    SendKey(w, false, Qt::Key_Shift, Qt::ControlModifier);
    SendKey(w, false, Qt::Key_Control, Qt::NoModifier);
    EXPECT_TRUE(window_->autoZoom);
    EXPECT_EQ(SentKeys(input_), (std::vector<uint16_t>{162, 160, '0'})) << "sent as in any remote combination";
}

TEST_F(Commands, WithoutSessionShortcutsTheCombinationIsAnOrdinaryOne)
{
    Open(false);
    KytInput_SetAllowed(input_, true);
    KytSessionWindow_SetApplyKeyCombinations(window_, KYT_APPLY_KEYS_REMOTE);
    PressFullscreenShortcut(hwnd_);
    EXPECT_FALSE(window_->fullscreen);
    const std::vector<uint16_t> keys = SentKeys(input_);
    // Same keys as in the remote-mode test above, but with the shortcuts off nothing claims Enter,
    // so 13 follows the two modifiers.
    EXPECT_EQ(keys, (std::vector<uint16_t>{162, 160, 13}));
}

TEST_F(Commands, ARightClickBesideTheImageOpensTheContextMenu)
{
    Open();
    Allow(KYT_ACCESS_CONTROL_INTERACT, KYT_ACCESS_CONTROL_FLAG_ENABLED);
    KytInput_SetAllowed(input_, true);
    ASSERT_EQ(KytSessionWindow_SetZoom(window_, 50), 1);
    // The click below is at x = 2, which lies beside the image only if the image starts further
    // right.
    ASSERT_GT(window_->current->originX, 5) << "the image is centred with room beside it";
    // Beside the image: the menu opens and the choice runs as a command.
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::WidgetOf(hwnd_)->hasFocus(); }, 5000));
    KytSessionWindow_SetApplyKeyCombinations(window_, KYT_APPLY_KEYS_FULLSCREEN);
    // The field is set by hand, without the change a real toggle makes, so the grab has to be
    // worked out again by the call below.
    window_->fullscreen = true; // the keyboard grab holds
    KytSessionWindow_UpdateKeyboardGrab(window_);
    ASSERT_EQ(kyt::keyhook::GetKeyboardGrabWindow(), hwnd_);
    bool chosen = false;
    // Starts as the window, so that the null expected later can only have come from the posted
    // function.
    HWND grabDuringMenu = hwnd_;
    // Posted before the click, because the menu runs a loop of its own inside the button-up
    // message and does not return until it is closed. The function runs in that loop, notes who
    // holds the grab and makes the choice. Its captured locals are still alive, since the click
    // returns after it.
    PostToUiThread([&] {
        grabDuringMenu = kyt::keyhook::GetKeyboardGrabWindow();
        chosen = test::ChooseMenuItem(KYT_CMD_APPLY_KEYS_REMOTE);
    });
    SendMessageW(hwnd_, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(2, 5));
    SendMessageW(hwnd_, WM_RBUTTONUP, 0, MAKELPARAM(2, 5));
    EXPECT_TRUE(chosen);
    EXPECT_EQ(grabDuringMenu, nullptr) << "the menu has the keys while it runs";
    // The window takes the grab again with the focus (the offscreen platform leaves no window active after a
    // popup).
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    EXPECT_TRUE(QTest::qWaitFor([&] { return kyt::keyhook::GetKeyboardGrabWindow() == hwnd_; }, 5000))
        << "and the window again afterwards";
    EXPECT_EQ(window_->applyKeyCombinations, KYT_APPLY_KEYS_REMOTE);
    window_->fullscreen = false;
    EXPECT_EQ(test::TrackedMenu(), nullptr);
    KytInputEvent e;
    EXPECT_NE(KytInput_GetMessage(input_, &e), 1) << "nothing reaches the remote machine";

    // On the image the click is the remote machine's.
    const LPARAM onImage = MAKELPARAM(window_->current->originX + 5, window_->current->originY + 5);
    SendMessageW(hwnd_, WM_RBUTTONDOWN, MK_RBUTTON, onImage);
    SendMessageW(hwnd_, WM_RBUTTONUP, 0, onImage);
    // Events are not filtered by type, so the result also shows that nothing else was sent: one
    // event with the right button's mask 2, then one with no button down.
    std::vector<uint8_t> masks;
    while (KytInput_GetMessage(input_, &e) == 1)
        masks.push_back(e.flags);
    EXPECT_EQ(masks, (std::vector<uint8_t>{2, 0}));
}

TEST_F(Commands, ViewCertificateShowsThePeersCertificate)
{
    Open();
    EXPECT_FALSE(Find(Popup(0), KYT_CMD_VIEW_CERTIFICATE).enabled) << "no peer certificate";
    window_->peerCertificate = kyt_test::MakeIdentity("sharer.example");
    ASSERT_NE(window_->peerCertificate, nullptr);
    EXPECT_TRUE(Find(Popup(0), KYT_CMD_VIEW_CERTIFICATE).enabled);
    struct Seen {
        int shown = 0;
        HWND owner = nullptr;
    } seen;
    // The hook is a plain function and cannot capture, so it gets its record through the user
    // pointer. The record is a local of the test, which is why the hook is removed right after the
    // command.
    KytCertificateWindow_SetTestHook(
        [](void* user, const KytCertificateWindowView* view) {
            auto* s = static_cast<Seen*>(user);
            ++s->shown;
            s->owner = GetWindowOwner(view->window);
            const HWND dialog = view->window;
            PostToUiThread([dialog] { EndDialog(dialog, 0); }); // once its loop runs
        },
        &seen);
    // The certificate window is modal: this call returns once the function posted by the hook has
    // ended the dialog, and the counts can then be read.
    SendMessageW(hwnd_, WM_COMMAND, KYT_CMD_VIEW_CERTIFICATE, 0);
    KytCertificateWindow_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(seen.shown, 1);
    EXPECT_EQ(seen.owner, hwnd_);
}

// Add Bookmark opens the bookmark editor over the session window with the session's target in its address box.
TEST_F(Commands, AddBookmarkOpensTheEditorWithTheSessionsTarget)
{
    Open();
    // Set after the window was made, so the editor has to take the target from the settings at the
    // time of the command.
    KytSettings_SetTargetId(KytSharee_GetSettings(sharee_), "sharer.example:5000");
    struct Seen {
        int shown = 0;
        HWND owner = nullptr;
        std::string address;
    } seen;
    KytAddEditBookmarkWindow_SetTestHook(
        [](void* user, KytAddEditBookmarkWindow* editor) {
            auto* s = static_cast<Seen*>(user);
            ++s->shown;
            const HWND dialog = KytAddEditBookmarkWindow_GetHandle(editor);
            s->owner = GetWindowOwner(dialog);
            KytUiTextBox* address = KytAddEditBookmarkWindow_GetView(editor).boxes[1];
            PostToUiThread([s, dialog, address] { // once its loop runs: the address is filled in by then
                char* text = nullptr;
                // The copied text is used only if the call succeeded and gave one; it is freed
                // either way, as freeing null does nothing.
                if (address->DupText(&text) >= 0 && text)
                    s->address = text;
                std::free(text);
                SendMessageW(dialog, WM_CLOSE, 0, 0);
            });
        },
        &seen);
    SendMessageW(hwnd_, WM_COMMAND, KYT_CMD_ADD_BOOKMARK, 0);
    KytAddEditBookmarkWindow_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(seen.shown, 1);
    EXPECT_EQ(seen.owner, hwnd_);
    EXPECT_EQ(seen.address, "sharer.example:5000");
}

// The window takes files dropped on it; without a transfer to send them with, they are left, and so are the file
// transfer commands.
TEST_F(Commands, DroppedFilesAndTheTransferCommandsNeedAFileTransfer)
{
    Open();
    QWidget* widget = test::WidgetOf(hwnd_);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->acceptDrops());
    kyt_test::LogCapture log;
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/dropped.txt"))});
    // Qt offers a drop after the widget has accepted the drag, so the test sends the two events in
    // that order.
    QDragEnterEvent enter(QPoint(30, 40), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(30, 40), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &drop);
    EXPECT_TRUE(drop.isAccepted());
    // The warning can come after the drop event has returned, so events are processed until it is
    // logged, for 50 rounds at most. The exact count is checked afterwards, which also catches a
    // drop handled twice.
    for (int i = 0; i < 50 && log.Count(KYT_LOG_WARN, "files dropped while sending files is not available") == 0; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "files dropped while sending files is not available"), 1);
    // Sent straight to the window. A disabled menu item does not stop a WM_COMMAND, so the
    // handlers themselves have to cope with there being no transfer, and each logs its own warning
    // once.
    SendMessageW(hwnd_, WM_COMMAND, KYT_CMD_FILE_SEND, 0);
    SendMessageW(hwnd_, WM_COMMAND, KYT_CMD_FILE_SHOW, 0);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "no file transfer to send with"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "no file transfer to show"), 1);
}

} // namespace
