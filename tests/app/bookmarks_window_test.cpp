// The bookmarks window and the bookmark editor, driven as a person would on the offscreen seam: what they save is
// read back from the bookmark folder and the vault.
#include "app/bookmark_editor.h"
#include "app/bookmarks_window.h"

#include "auth/credstore.h"
#include "core/bookmark.h"
#include "dialog_driver.h"
#include "platform/ui/dialog.h"
#include "platform/ui/listview.h"
#include "platform/ui/menu.h"
#include "shared/resource.h"
#include "support/wait_until.h"
#include "ui/button.h"
#include "ui/combobox.h"
#include "ui/listview.h"
#include "ui/message_window.h"
#include "utils/app.h"
#include "utils/i18n.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::LineIn;
using kyt_test::Soon;

namespace {

namespace fs = std::filesystem;

// The editor's line editors in creation order.
enum Line { kName = 0, kAddress = 1, kUniqueId = 2, kUsername = 3, kPassword = 4 };

// Copies the path into a string before the app is released, so the result does not lean on a
// reference that is no longer held. No app or no path gives an empty string, which SetUp turns
// into a failure.
std::string BookmarkFolder()
{
    KytApp* app = KytApp_Get();
    std::string folder = app && KytApp_GetBookmarkPath(app) ? KytApp_GetBookmarkPath(app) : "";
    KytApp_Release();
    return folder;
}

// The bookmark folder emptied for one test (and again at its end); the theme the message windows need.
class BookmarkWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Titles and messages are compared with English literals further down, so the language is
        // fixed before anything is shown.
        i18n_ = KytI18n_Get(false);
        ASSERT_NE(i18n_, nullptr);
        KytI18n_SetLanguage(i18n_, "en");
        KytI18n_Init(i18n_);
        theme_ = KytResource_Get();
        ASSERT_NE(theme_, nullptr);
        folder_ = BookmarkFolder();
        // Without a folder the test stops here. gtest still calls TearDown after a fatal failure
        // in SetUp, which is why TearDown checks theme_ and i18n_ before releasing them.
        ASSERT_FALSE(folder_.empty());
        // Bookmarks left by an earlier run would turn up in Stored() and in the window's list.
        Clear();
        KytMessageWindow_SetTestHook(&Message, &messages_);
    }
    // The hook goes first because it holds the address of messages_. The window is destroyed and
    // the queue flushed before the folder is emptied and the theme and language are released. A
    // test may have made no window, or destroyed it itself, and still ends here.
    void TearDown() override
    {
        KytMessageWindow_SetTestHook(nullptr, nullptr);
        KytBookmarksWindow_Destroy();
        test::Flush();
        Clear();
        if (theme_)
            KytResource_Release();
        if (i18n_)
            KytI18n_Release();
    }
    void Clear()
    {
        // With the error code, a folder that cannot be opened gives an empty loop instead of an
        // exception. The folder itself stays; what is in it goes, subfolders included.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder_, ec))
            fs::remove_all(entry.path(), ec);
    }
    // Notes the text and answers with the first button, so that no message window is left waiting
    // for a person.
    static void Message(void* user, const KytMessageWindowView* view)
    {
        static_cast<std::vector<std::string>*>(user)->push_back(view->text ? view->text : "");
        // The button is taken out now because the click comes later, when view may no longer be
        // valid.
        KytUiButton* first = view->buttons[0];
        Soon([first] { kyt_test::Click(first->GetHandle()); });
    }
    // Labels and targets of the folder, in list order.
    std::vector<std::string> Stored() const
    {
        std::vector<std::string> out;
        KytBookmark* list = KytBookmarkList_Load(folder_.c_str());
        for (KytBookmark* b = list; b; b = KytBookmark_Next(b)) {
            const char* label = KytBookmark_GetLabel(b);
            const char* target = KytBookmark_GetTargetId(b);
            out.push_back(std::string(label ? label : "") + "@" + (target ? target : ""));
        }
        // The strings in out are copies, so none of them points into the freed list.
        KytBookmarkList_Free(&list);
        return out;
    }
    // A bookmark written straight into the folder at position index.
    KytGuid Put(const char* label, const char* target, int index)
    {
        KytBookmark* b = KytBookmark_New();
        KytBookmark_SetLabel(b, label);
        KytBookmark_SetTargetId(b, target);
        // The list comes back ordered by this value. It need not be unique: the list test puts
        // "Zulu" at 0 while "attic" already leads the list.
        KytBookmark_SetIntValue(b, "index", index);
        KytGuid id{};
        // The id is copied out for the caller, who needs it after the bookmark is freed, for
        // instance to find the vault entry.
        KytBookmark_GetId(b, &id);
        // The file is named after the bookmark's own id, so two bookmarks with the same label do
        // not share a file. The path has to be set before the save below, which is given none.
        EXPECT_TRUE(KytBookmark_SetFile(b, folder_.c_str(), KytBookmark_GetId(b, nullptr), ".drex"));
        EXPECT_TRUE(KytBookmark_Save(b, nullptr));
        KytBookmark_Free(b);
        return id;
    }

    // Taken in SetUp and released in TearDown, like theme_; null means there is nothing to
    // release.
    KytI18n* i18n_ = nullptr;
    KytResource* theme_ = nullptr;
    std::string folder_;
    // Texts of the message windows in the order they appeared. It spans a whole test, so a test
    // that loops over cases clears it itself.
    std::vector<std::string> messages_;
};

// What a person types into the editor: the five boxes (null leaves one as it is), then the credential row.
struct Typing {
    // The texts are borrowed: copying a Typing copies pointers only, so the strings must live
    // until the dialog has ended. Null and "" differ, since "" empties the box, which is how the
    // edit test removes a unique id.
    const char* name;
    const char* address;
    const char* uniqueId;
    // There is no value for leaving the row alone: 0 moves a combo box that stands on SRP back to
    // None.
    int row; // 0 none, 1 SRP, 2 SRD
    const char* username;
    const char* password;
};

// The line editor of one of the editor's boxes.
QLineEdit* Box(const KytAddEditBookmarkWindowView& view, int line)
{
    // The Line values double as indexes into view.boxes.
    return LineIn(test::WidgetOf(view.boxes[line]->GetHandle()));
}

// The handle's widget may be the combo box itself or a wrapper around it, so both are tried; null
// if neither fits.
QComboBox* Combo(const KytAddEditBookmarkWindowView& view)
{
    QWidget* w = test::WidgetOf(view.authType->GetHandle());
    auto* combo = qobject_cast<QComboBox*>(w);
    return combo ? combo : (w ? w->findChild<QComboBox*>() : nullptr);
}

// The row is chosen before the user name and password are typed because it decides which of the
// two boxes are enabled: SRP turns off the user name, None the password.
void Type(const KytAddEditBookmarkWindowView& view, const Typing& t)
{
    auto set = [&view](int line, const char* text) {
        // The old text is cleared first, or the keys would be added to it: "Lab" would become
        // "LabLab 2".
        if (QLineEdit* edit = Box(view, line); edit && text) {
            edit->clear();
            QTest::keyClicks(edit, QString::fromUtf8(text));
        }
    };
    set(kName, t.name);
    set(kAddress, t.address);
    set(kUniqueId, t.uniqueId);
    if (QComboBox* combo = Combo(view)) {
        // The row is reached key by key from wherever the box stands: 1 to 0 takes one Up, 0 to 2
        // takes two Downs. The row must exist in the box, or the loop would not end.
        while (combo->currentIndex() > t.row)
            QTest::keyClick(combo, Qt::Key_Up);
        while (combo->currentIndex() < t.row)
            QTest::keyClick(combo, Qt::Key_Down);
    }
    set(kUsername, t.username);
    set(kPassword, t.password);
}

// Types into the editor, presses Save, and then Cancel in case the dialog stayed open; the dialog's result.
int TypeAndSave(KytAddEditBookmarkWindow* editor, const Typing& t, bool* stayedOpen = nullptr)
{
    // Handle and view are fetched now and captured by value, since the lambda runs later, inside
    // RunDialog.
    const HWND hwnd = KytAddEditBookmarkWindow_GetHandle(editor);
    const KytAddEditBookmarkWindowView view = KytAddEditBookmarkWindow_GetView(editor);
    // Must be queued before RunDialog, which does not return until the dialog has ended; queued
    // after it, nobody would be there to type.
    Soon([hwnd, view, t, stayedOpen] {
        Type(view, t);
        kyt_test::Click(GetDlgItem(hwnd, IDOK));
        // Read between Save and Cancel: only at this moment does a visible window mean that the
        // save was refused.
        if (stayedOpen)
            *stayedOpen = IsWindow(hwnd) && IsWindowVisible(hwnd);
        if (IsWindow(hwnd) && IsWindowVisible(hwnd))
            kyt_test::Click(GetDlgItem(hwnd, IDCANCEL));
    });
    // A save that ends the dialog gives 1; one that was refused, and then cancelled above, gives
    // 2.
    return KytAddEditBookmarkWindow_RunDialog(editor);
}

// Looks up the credentials stored under a bookmark's id. Both texts are always set, to empty ones
// if nothing is found, and without a vault the type is 255.
KytCredStoreType SharedEntry(const KytGuid& id, std::string* username, std::string* password)
{
    KytCredStore* vault = KytCredStore_Get();
    // Zeroed, so that both are valid empty strings even when the lookup writes nothing.
    char user[KYT_CREDSTORE_USERNAME_SIZE] = {};
    char secret[KYT_CREDSTORE_PASSWORD_SIZE] = {};
    const KytCredStoreType type =
        vault ? KytCredStore_GetSharedEntry(vault, &id, user, sizeof(user), secret, sizeof(secret)) : 255;
    if (vault)
        KytCredStore_Release();
    *username = user;
    *password = secret;
    return type;
}

// Two rounds with the same input except for one blank before the unique id. The first must leave
// the folder empty, the second must store the bookmark and, under its id, the credentials.
TEST_F(BookmarkWindows, TheEditorAddsABookmarkWithItsCredentials)
{
    KytAddEditBookmarkWindow* editor = KytAddEditBookmarkWindow_New(nullptr, nullptr);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(QString::fromUtf8("Drex Kyt Add Bookmark"),
              test::WidgetOf(KytAddEditBookmarkWindow_GetHandle(editor))->windowTitle());
    // Set from code instead of typed; the null address in the typing below leaves it in the box.
    KytAddEditBookmarkWindow_SetAddress(editor, "office.example:5000");
    EXPECT_EQ(TypeAndSave(editor, {"Office", nullptr, " AAAAAAAA-bbbb-cccc-dddd-eeeeeeeeeeee", 2, "alice", "pw"}), 2);
    KytAddEditBookmarkWindow_Free(editor);
    EXPECT_EQ(messages_, std::vector<std::string>{"Invalid unique ID"}); // blanks around the GUID: refused first
    EXPECT_TRUE(Stored().empty());

    // The first dialog has ended, so the second round gets a new editor and nothing typed before
    // can carry over.
    editor = KytAddEditBookmarkWindow_New(nullptr, nullptr);
    KytAddEditBookmarkWindow_SetAddress(editor, "office.example:5000");
    EXPECT_EQ(TypeAndSave(editor, {"Office", nullptr, "AAAAAAAA-bbbb-cccc-dddd-eeeeeeeeeeee", 2, "alice", "pw"}), 1);
    KytAddEditBookmarkWindow_Free(editor);
    ASSERT_EQ(Stored(), std::vector<std::string>{"Office@office.example:5000"});
    // The editor made the bookmark's own id, so it has to be read back before the vault can be
    // asked. The unique id is a different value, the one that was typed.
    KytBookmark* list = KytBookmarkList_Load(folder_.c_str());
    KytGuid id{}, unique{};
    KytBookmark_GetId(list, &id);
    ASSERT_TRUE(KytBookmark_GetUniqueId(list, &unique));
    // A GUID in text form takes 36 characters and a terminating null.
    char text[40] = {};
    KytGuid_BinToStr(&unique, text, 0);
    // Typed with capitals but kept in binary, so it comes back in lower case.
    EXPECT_STREQ(text, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    KytBookmarkList_Free(&list);
    std::string username, password;
    EXPECT_EQ(SharedEntry(id, &username, &password), KYT_CREDSTORE_TYPE_SRD);
    EXPECT_EQ(username, "alice");
    EXPECT_EQ(password, "pw");
    // Still the single message of the first round: the good save showed none.
    EXPECT_EQ(messages_.size(), 1u);
}

// Each bad value is named by its message and nothing reaches the folder; too long a text is refused, never cut.
TEST_F(BookmarkWindows, TheEditorRefusesBadValuesWithTheirMessages)
{
    // 256, 64 and 128 characters are each too long for their box. The strings live outside the
    // table because its entries hold only their pointers.
    const std::string longName(256, 'n');
    const std::string longPassword(64, 'p');
    const std::string longUser(128, 'u');
    // One value is wrong in each case and the others are acceptable, so the message can only come
    // from that value. In "host:70000", for example, the port lies above the highest possible one,
    // 65535. An empty unique id counts as acceptable.
    const struct {
        Typing typing;
        const char* message;
    } cases[] = {
        {{"", "host", "", 0, nullptr, nullptr}, "Invalid name"},
        {{longName.c_str(), "host", "", 0, nullptr, nullptr}, "Invalid name"},
        {{"n", "h/st", "", 0, nullptr, nullptr}, "Invalid target ID or address"},
        {{"n", "host:70000", "", 0, nullptr, nullptr}, "Invalid target ID or address"},
        {{"n", "host", "not-a-guid", 0, nullptr, nullptr}, "Invalid unique ID"},
        {{"n", "host", "", 1, nullptr, ""}, "The selected authentication type requires a valid password"},
        {{"n", "host", "", 2, "", "pw"}, "The selected authentication type requires a valid username"},
        {{"n", "host", "", 2, "bob", ""}, "The selected authentication type requires a valid password"},
        {{"n", "host", "", 1, nullptr, longPassword.c_str()},
         "The selected authentication type requires a valid password"},
        {{"n", "host", "", 2, longUser.c_str(), "pw"}, "The selected authentication type requires a valid username"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Otherwise the messages of earlier cases would be compared again.
        messages_.clear();
        KytAddEditBookmarkWindow* editor = KytAddEditBookmarkWindow_New(nullptr, nullptr);
        ASSERT_NE(editor, nullptr);
        bool stayedOpen = false;
        EXPECT_EQ(TypeAndSave(editor, c.typing, &stayedOpen), 2);
        KytAddEditBookmarkWindow_Free(editor);
        // A refusal must leave the editor open so that the value can be corrected; the result 2
        // alone does not show that, as any cancelled dialog gives it.
        EXPECT_TRUE(stayedOpen);
        EXPECT_EQ(messages_, std::vector<std::string>{c.message});
        EXPECT_TRUE(Stored().empty());
    }
    // Without an editor there is no dialog to run, and -1 keeps that apart from the results 1 and
    // 2.
    EXPECT_EQ(KytAddEditBookmarkWindow_RunDialog(nullptr), -1);
}

// A save that cannot be written says so, and still ends the dialog with 1.
TEST_F(BookmarkWindows, AFailedSaveIsShown)
{
    // The window is made while the folder is still in place; only the save meets the blocked path.
    KytBookmarksWindow* w = KytBookmarksWindow_Get();
    ASSERT_NE(w, nullptr);
    // A file where the bookmark folder's bookmark would go: the folder is replaced by a file.
    fs::remove_all(folder_);
    {
        // An empty file now bears the folder's name, so no path below it can be created, whatever
        // rights the test runs with.
        std::FILE* f = std::fopen(folder_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    KytAddEditBookmarkWindow* editor = KytAddEditBookmarkWindow_New(nullptr, nullptr);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(TypeAndSave(editor, {"Blocked", "blocked.example", "", 0, nullptr, nullptr}), 1);
    KytAddEditBookmarkWindow_Free(editor);
    // The file has to go first, as a directory cannot be created where a file stands. Stored() and
    // the later tests need the folder back.
    fs::remove(folder_);
    fs::create_directories(folder_);
    EXPECT_EQ(messages_, std::vector<std::string>{"The bookmark could not be saved"});
    EXPECT_TRUE(Stored().empty());
}

// One bookmark is opened twice: first with an SRP entry in the vault, then with an NTLM entry.
// Both times it is saved with the row None, and both times the entry must be gone.
TEST_F(BookmarkWindows, TheEditorEditsABookmarkAndItsVaultEntry)
{
    EXPECT_EQ(KytAddEditBookmarkWindow_AuthTypeToIndex(KYT_CREDSTORE_TYPE_NONE), 0);
    EXPECT_EQ(KytAddEditBookmarkWindow_AuthTypeToIndex(KYT_CREDSTORE_TYPE_SRP), 1);
    EXPECT_EQ(KytAddEditBookmarkWindow_AuthTypeToIndex(KYT_CREDSTORE_TYPE_SRD), 2);
    // NTLM has no row of its own and falls back to the first, so a row cannot be turned back into
    // the stored type.
    EXPECT_EQ(KytAddEditBookmarkWindow_AuthTypeToIndex(KYT_CREDSTORE_TYPE_NTLM), 0);
    const KytGuid id = Put("Lab", "lab.example", 0);
    {
        // The entry is stored before the editor is made, since the editor fills its row and
        // password from the vault.
        KytCredStore* vault = KytCredStore_Get();
        ASSERT_NE(vault, nullptr);
        ASSERT_TRUE(KytCredStore_SetSharedEntry(vault, &id, KYT_CREDSTORE_TYPE_SRP, "", "old-pw"));
        ASSERT_TRUE(KytCredStore_Save(vault));
        KytCredStore_Release();
    }
    KytBookmark* list = KytBookmarkList_Load(folder_.c_str());
    KytGuid unique{};
    KytGuid_StrToBin("11111111-2222-3333-4444-555555555555", &unique);
    // Set on the loaded bookmark only and not saved: the editor shows what the object it is given
    // holds.
    KytBookmark_SetUniqueId(list, &unique);
    // The editor works on this very bookmark, so the list is freed only after the editor.
    KytAddEditBookmarkWindow* editor = KytAddEditBookmarkWindow_New(nullptr, list);
    ASSERT_NE(editor, nullptr);
    const HWND hwnd = KytAddEditBookmarkWindow_GetHandle(editor);
    KytAddEditBookmarkWindowView view = KytAddEditBookmarkWindow_GetView(editor);
    EXPECT_EQ(test::WidgetOf(hwnd)->windowTitle(), QString::fromUtf8("Drex Kyt Edit Bookmark"));
    EXPECT_EQ(Box(view, kName)->text(), "Lab");
    EXPECT_EQ(Box(view, kAddress)->text(), "lab.example");
    EXPECT_EQ(Box(view, kUniqueId)->text(), "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(Combo(view)->currentIndex(), 1);
    EXPECT_FALSE(IsWindowEnabled(view.boxes[kUsername]->GetHandle())); // SRP has no user name
    EXPECT_TRUE(IsWindowEnabled(view.boxes[kPassword]->GetHandle()));
    EXPECT_EQ(kyt_test::TextOf(view.boxes[kPassword]), "old-pw");
    // Renamed, its unique id cleared, its credentials gone (type none).
    EXPECT_EQ(TypeAndSave(editor, {"Lab 2", "lab2.example", "", 0, nullptr, nullptr}), 1);
    KytAddEditBookmarkWindow_Free(editor);
    KytBookmarkList_Free(&list);
    EXPECT_TRUE(messages_.empty());
    // One entry and not two: the edit replaced the stored bookmark instead of adding another.
    EXPECT_EQ(Stored(), std::vector<std::string>{"Lab 2@lab2.example"});
    list = KytBookmarkList_Load(folder_.c_str());
    // With null for the output the call only tells whether a unique id is there.
    EXPECT_FALSE(KytBookmark_GetUniqueId(list, nullptr));
    KytBookmarkList_Free(&list);
    std::string username, password;
    // The id was taken before the edit, so this also shows that no old password stays behind under
    // it.
    EXPECT_EQ(SharedEntry(id, &username, &password), KYT_CREDSTORE_TYPE_NONE);

    // A stored NTLM entry shows the row None.
    {
        KytCredStore* vault = KytCredStore_Get();
        ASSERT_TRUE(KytCredStore_SetSharedEntry(vault, &id, KYT_CREDSTORE_TYPE_NTLM, "x", "y"));
        ASSERT_TRUE(KytCredStore_Save(vault));
        KytCredStore_Release();
    }
    list = KytBookmarkList_Load(folder_.c_str());
    editor = KytAddEditBookmarkWindow_New(nullptr, list);
    view = KytAddEditBookmarkWindow_GetView(editor);
    EXPECT_EQ(Combo(view)->currentIndex(), 0);
    EXPECT_FALSE(IsWindowEnabled(view.boxes[kPassword]->GetHandle()));
    // Nothing is typed and the row stays as shown; only Save is pressed.
    EXPECT_EQ(TypeAndSave(editor, {nullptr, nullptr, nullptr, 0, nullptr, nullptr}), 1);
    KytAddEditBookmarkWindow_Free(editor);
    KytBookmarkList_Free(&list);
    // The row on screen decides what is stored, so saving an untouched NTLM bookmark drops its
    // entry.
    EXPECT_EQ(SharedEntry(id, &username, &password), KYT_CREDSTORE_TYPE_NONE);
}

// ---- the bookmarks window ----

struct Connected {
    // Both vectors grow together in OnConnect, so the same index in each belongs to the same call.
    std::vector<std::string> targets;
    std::vector<KytGuid> ids;
};

// Target and id are copied, as the pointers need not outlive the call. A null target is written as
// "<null>" so that it cannot pass for an empty one.
void OnConnect(void* user, const char* target, const KytGuid* bookmark)
{
    auto* c = static_cast<Connected*>(user);
    c->targets.emplace_back(target ? target : "<null>");
    c->ids.push_back(bookmark ? *bookmark : KytGuid{});
}

// Reads the first column as the list shows it. Compared next to Stored(), it tells a list that was
// not refreshed from a folder that was not written.
std::vector<std::string> Items(KytUiListView* list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->GetItemCount(); ++i) {
        char text[256] = {};
        list->GetItemText(i, 0, text, sizeof(text));
        out.emplace_back(text);
    }
    return out;
}

// Runs what the window posted to itself.
void Pump()
{
    // Handling one event can post another, so a single pass might stop halfway; a fixed number of
    // passes cannot run for ever.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

QPoint ItemPoint(HWND list, int item)
{
    // The point comes in the list's coordinates, while the mouse events are sent to its viewport,
    // hence the mapping. An item at (0, 20) is hit at (30, 24), inside the row and off its edge,
    // less the viewport's offset in the list.
    POINT p{};
    EXPECT_TRUE(test::ListViewItemPoint(list, item, &p));
    return test::ListViewViewport(list)->mapFrom(test::WidgetOf(list), QPoint(p.x + 30, p.y + 4));
}

// The enabled state of the running popup's items, then the choice (0: closed without one).
struct MenuSeen {
    // In the order in which ChooseInMenu asks, so items[1] is Sort. Empty if no popup was running.
    std::vector<std::pair<UINT, bool>> items;
};

// Call it before the right click: the popup runs inside that click, and only work already queued
// can act on it. seen must live until then.
void ChooseInMenu(UINT id, MenuSeen* seen)
{
    Soon([id, seen] {
        HMENU menu = test::TrackedMenu();
        if (!menu)
            return;
        for (UINT item : {KYT_BOOKMARKS_CMD_OPEN, KYT_BOOKMARKS_CMD_SORT, KYT_BOOKMARKS_CMD_ADD, KYT_BOOKMARKS_CMD_EDIT,
                          KYT_BOOKMARKS_CMD_DELETE}) {
            MENUITEMINFOW info{};
            info.fMask = MIIM_STATE;
            GetMenuItemInfoW(menu, item, FALSE, &info);
            // Noted before the choice below, which ends the menu.
            seen->items.emplace_back(item, (info.fState & MFS_DISABLED) == 0);
        }
        // The popup is ended in both cases, or the click that opened it would keep waiting.
        if (id)
            test::ChooseMenuItem(id);
        else
            test::CloseMenu();
    });
}

// One long run on a single window: each step starts from the order and the selection the step
// before has left.
TEST_F(BookmarkWindows, TheWindowListsSearchesOpensReordersSortsAndDeletes)
{
    const KytGuid office = Put("Office", "office.example", 0);
    // Lower case on purpose: by character codes "Basement" and "Office" would come before "attic",
    // so the sort at the end shows that case is ignored.
    Put("attic", "attic.example", 1);
    Put("Basement", "basement.example", 2);
    KytBookmarksWindow* w = KytBookmarksWindow_Get();
    ASSERT_NE(w, nullptr);
    // A second Get returns the window that is already there.
    EXPECT_EQ(KytBookmarksWindow_Get(), w);
    const HWND hwnd = KytBookmarksWindow_GetHandle(w);
    EXPECT_FALSE(IsWindowVisible(hwnd)); // made hidden
    EXPECT_EQ(test::WidgetOf(hwnd)->windowTitle(), QString::fromUtf8("Drex Kyt Bookmarks"));
    Connected connected;
    // Only a known callback name is accepted. This one is refused, so the connections counted
    // below come from the next registration alone.
    EXPECT_FALSE(KytBookmarksWindow_RegisterCallback(w, "OnOther", &OnConnect, &connected));
    ASSERT_TRUE(KytBookmarksWindow_RegisterCallback(w, "OnConnect", &OnConnect, &connected));
    KytBookmarksWindow_Show();
    EXPECT_TRUE(IsWindowVisible(hwnd));
    const KytBookmarksWindowView view = KytBookmarksWindow_GetView(w);
    EXPECT_EQ(Items(view.list), (std::vector<std::string>{"Office", "attic", "Basement"}));

    // Search: the next label starting with the text (in any case) after the selection, wrapping; Return opens it.
    QLineEdit* search = LineIn(test::WidgetOf(view.search->GetHandle()), 0);
    ASSERT_NE(search, nullptr);
    QTest::keyClicks(search, "O");
    EXPECT_EQ(view.list->GetSelectedIndex(), 0); // Office
    search->clear();
    EXPECT_EQ(view.list->GetSelectedIndex(), -1);
    QTest::keyClicks(search, "ba");
    EXPECT_EQ(view.list->GetSelectedIndex(), 2); // "b" found Basement, "ba" wrapped round to it
    search->clear();
    QTest::keyClicks(search, "x");
    // No label starts with "x", so nothing is selected, as with an empty search.
    EXPECT_EQ(view.list->GetSelectedIndex(), -1);
    search->clear();
    QTest::keyClicks(search, "basement");
    QTest::keyClick(search, Qt::Key_Return);
    // Opening does not have to happen within the key press, so the queue is run before the
    // callback's record is read.
    Pump();
    ASSERT_EQ(connected.targets, std::vector<std::string>{"basement.example"});
    search->clear();
    EXPECT_EQ(view.list->GetSelectedIndex(), -1);

    // A double click opens with the bookmark's id.
    QWidget* viewport = test::ListViewViewport(view.list->GetHandle());
    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, ItemPoint(view.list->GetHandle(), 0));
    Pump();
    ASSERT_EQ(connected.targets.size(), 2u);
    EXPECT_EQ(connected.targets[1], "office.example");
    EXPECT_TRUE(KytGuid_IsEqual(&connected.ids[1], &office));

    // Dragging the first bookmark onto the last reorders the folder.
    const QPoint from = ItemPoint(view.list->GetHandle(), 0);
    // Both points are taken before the drag, while the rows are still in their old places.
    const QPoint onto = ItemPoint(view.list->GetHandle(), 2);
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from);
    // The first move of 12 pixels exceeds Qt's usual drag distance of 10 and so counts as a drag
    // and not as a click; the second reaches the target row.
    QTest::mouseMove(viewport, from + QPoint(0, 12));
    QTest::mouseMove(viewport, onto);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, onto);
    Pump();
    EXPECT_EQ(Items(view.list), (std::vector<std::string>{"attic", "Basement", "Office"}));
    // The new order must be on disk too, not only in the list.
    EXPECT_EQ(Stored(),
              (std::vector<std::string>{"attic@attic.example", "Basement@basement.example", "Office@office.example"}));

    // The context menu beside the items: only Add and Sort (more than one bookmark).
    MenuSeen beside;
    ChooseInMenu(0, &beside);
    // Five pixels above the lower edge of the viewport, below the three rows.
    QTest::mouseClick(viewport, Qt::RightButton, Qt::NoModifier, QPoint(20, viewport->height() - 5));
    Pump();
    EXPECT_EQ(beside.items, (std::vector<std::pair<UINT, bool>>{{KYT_BOOKMARKS_CMD_OPEN, false},
                                                                {KYT_BOOKMARKS_CMD_SORT, true},
                                                                {KYT_BOOKMARKS_CMD_ADD, true},
                                                                {KYT_BOOKMARKS_CMD_EDIT, false},
                                                                {KYT_BOOKMARKS_CMD_DELETE, false}}));

    // Delete on "Basement", then Sort By Name.
    MenuSeen onItem;
    ChooseInMenu(KYT_BOOKMARKS_CMD_DELETE, &onItem);
    QTest::mouseClick(viewport, Qt::RightButton, Qt::NoModifier, ItemPoint(view.list->GetHandle(), 1));
    Pump();
    EXPECT_EQ(onItem.items.size(), 5u);
    for (const auto& [id, enabled] : onItem.items)
        EXPECT_TRUE(enabled) << id;
    EXPECT_EQ(Items(view.list), (std::vector<std::string>{"attic", "Office"}));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"attic@attic.example", "Office@office.example"}));
    // Written past the window, which still shows two bookmarks until the message below makes it
    // read the folder again.
    Put("Zulu", "zulu.example", 0);
    PostMessageW(hwnd, KYT_BOOKMARKS_WM_CHANGED, 0, 0);
    Pump();
    // "attic" and "Zulu" both have the index 0, and "Office" follows with a higher one.
    EXPECT_EQ(Items(view.list), (std::vector<std::string>{"attic", "Zulu", "Office"}));
    MenuSeen sorting;
    ChooseInMenu(KYT_BOOKMARKS_CMD_SORT, &sorting);
    QTest::mouseClick(viewport, Qt::RightButton, Qt::NoModifier, ItemPoint(view.list->GetHandle(), 0));
    Pump();
    EXPECT_EQ(Items(view.list), (std::vector<std::string>{"attic", "Office", "Zulu"}));
    EXPECT_EQ(Stored(),
              (std::vector<std::string>{"attic@attic.example", "Office@office.example", "Zulu@zulu.example"}));

    // Closing only hides it.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // Unlike closing, this ends the window for good: its handle becomes invalid and there is no
    // current window.
    KytBookmarksWindow_Destroy();
    EXPECT_EQ(KytBookmarksWindow_Current(), nullptr);
    EXPECT_FALSE(IsWindow(hwnd));
    KytBookmarksWindow_Show(); // nothing without the window
}

// Add and Edit through the window's commands open the editor over it; the list follows.
TEST_F(BookmarkWindows, TheWindowAddsAndEditsThroughTheEditor)
{
    Put("Single", "single.example", 0);
    KytBookmarksWindow* w = KytBookmarksWindow_Get();
    ASSERT_NE(w, nullptr);
    KytBookmarksWindow_Show();
    const KytBookmarksWindowView view = KytBookmarksWindow_GetView(w);
    QWidget* viewport = test::ListViewViewport(view.list->GetHandle());

    // One bookmark: no sorting; Add through the editor.
    struct Driven {
        Typing typing;
        // Counts the editors that were opened, so a command that opens none, or two, is noticed.
        int runs = 0;
    } driven{{"Second", "second.example", "", 1, nullptr, "pw2"}};
    // The hook is called with the editor the window has opened. It only queues the typing, which
    // then runs while the dialog is up.
    KytAddEditBookmarkWindow_SetTestHook(
        [](void* user, KytAddEditBookmarkWindow* opened) {
            auto* d = static_cast<Driven*>(user);
            ++d->runs;
            // Copied, because driven.typing is replaced between the two commands while the hook
            // stays the same.
            const Typing t = d->typing;
            const HWND editor = KytAddEditBookmarkWindow_GetHandle(opened);
            const KytAddEditBookmarkWindowView view = KytAddEditBookmarkWindow_GetView(opened);
            Soon([editor, view, t] {
                Type(view, t);
                kyt_test::Click(GetDlgItem(editor, IDOK));
            });
        },
        &driven);
    MenuSeen adding;
    // Two steps are chained here: the queued choice picks Add in the popup, and the editor that
    // Add opens then triggers the hook.
    ChooseInMenu(KYT_BOOKMARKS_CMD_ADD, &adding);
    QTest::mouseClick(viewport, Qt::RightButton, Qt::NoModifier, ItemPoint(view.list->GetHandle(), 0));
    Pump();
    ASSERT_EQ(adding.items.size(), 5u);
    EXPECT_FALSE(adding.items[1].second) << "Sort with one bookmark";
    EXPECT_EQ(driven.runs, 1);
    // The new bookmark goes to the end of the list.
    EXPECT_EQ(Items(view.list), (std::vector<std::string>{"Single", "Second"}));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"Single@single.example", "Second@second.example"}));

    // Edit the first.
    driven.typing = {"Single renamed", nullptr, nullptr, 0, nullptr, nullptr};
    MenuSeen editing;
    ChooseInMenu(KYT_BOOKMARKS_CMD_EDIT, &editing);
    QTest::mouseClick(viewport, Qt::RightButton, Qt::NoModifier, ItemPoint(view.list->GetHandle(), 0));
    Pump();
    EXPECT_EQ(driven.runs, 2);
    // The hook points at the local driven, so it is removed before the test ends.
    KytAddEditBookmarkWindow_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(Items(view.list), (std::vector<std::string>{"Single renamed", "Second"}));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"Single renamed@single.example", "Second@second.example"}));
    EXPECT_TRUE(messages_.empty());
    // The empty folder shows the empty text.
    Clear();
    // Clear touches only the disk; the window keeps its old rows until it reloads.
    KytBookmarksWindow_Reload(w);
    EXPECT_EQ(view.list->GetItemCount(), 0);
    EXPECT_STREQ(view.list->GetEmptyText(), "No bookmarks");
}

} // namespace
