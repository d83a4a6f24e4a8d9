// The credential store dialog over the test vault of this binary's data
// folder: rows per host, masked passwords, removal and automatic login
// written at once, revealing only the selected row, masking again when
// the selection moves, and the options page's button.
#include "app/credstore_dialog.h"
#include "app/dialog_look.h"
#include "app/options_window.h"
#include "app_fixture.h"
#include "auth/credstore.h"
#include "core/settings.h"
#include "dialog_driver.h"
#include "platform/ui/window.h"
#include "ui/button.h"
#include "ui/listview.h"
#include "ui/window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

std::string K(const char* key)
{
    return KytDialogLook_Text(key);
}

// One list row in column order: type, user name, password and automatic login mark. Comparing
// whole rows checks the four texts together.
struct Shown {
    std::string type, user, password, autoText;
    bool operator==(const Shown& o) const
    {
        return type == o.type && user == o.user && password == o.password && autoText == o.autoText;
    }
};

std::string Cell(KytUiListView* list, int index, int column)
{
    // The buffer starts zeroed, so a cell for which nothing is written reads as an empty string.
    char text[256] = {};
    list->GetItemText(index, column, text, sizeof(text));
    return text;
}

// The row showing the user (empty: the SRP row of the host's group).
int RowOf(KytUiListView* list, const std::string& user, int group = -1)
{
    // The first match wins. Both hosts have a row with an empty user name, so a search for that is
    // only unambiguous with a group; a negative group matches any.
    for (int i = 0; i < list->GetItemCount(); ++i)
        if (Cell(list, i, 1) == user && (group < 0 || list->GetItemGroupId(i) == group))
            return i;
    // No match gives -1, which as a selected index means no selection.
    return -1;
}

// A vault of two hosts: "zeta.example" with only its SRP password, "alpha.example" with an SRP password and two
// SRD credentials, "bob" used for automatic login.
class CredStoreDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_ = KytCredStore_Get();
        ASSERT_NE(store_, nullptr);
        // Entries left in the vault are dropped first, because the tests count rows and expect
        // exactly the four created here.
        KytCredStore_FreeEntries(store_);
        KytCredStoreEntry* zeta = KytCredStore_AddEntry(store_, "zeta.example");
        KytCredStoreEntry* alpha = KytCredStore_AddEntry(store_, "alpha.example");
        ASSERT_TRUE(zeta && alpha);
        // SRP data carries no user name, hence the null. The row it produces has an empty user
        // cell, which is how the tests recognise it.
        ASSERT_TRUE(KytCredStoreEntry_SetData(store_, zeta, KYT_CREDSTORE_TYPE_SRP, nullptr, "zeta-pw", false));
        ASSERT_TRUE(KytCredStoreEntry_SetData(store_, alpha, KYT_CREDSTORE_TYPE_SRP, nullptr, "alpha-pw", false));
        // The last argument marks bob as the automatic login, taking that role from alpha's SRP
        // password.
        ASSERT_TRUE(KytCredStoreEntry_SetData(store_, alpha, KYT_CREDSTORE_TYPE_SRD, "bob", "bob-pw", true));
        ASSERT_TRUE(KytCredStoreEntry_SetData(store_, alpha, KYT_CREDSTORE_TYPE_SRD, "al", "al-pw", false));
        ASSERT_TRUE(KytCredStore_Save(store_));
    }
    void TearDown() override
    {
        // When a run stops early on a failed assertion its hook is still set and points to a local
        // that is gone, so it is removed here as well.
        KytCredStoreDlg_SetTestHook(nullptr, nullptr);
        // The store is null when the setup failed at its first assertion, and the teardown still
        // runs then. Otherwise the emptied vault is saved before it is released, so nothing leaks
        // into the next test.
        if (store_) {
            KytCredStore_FreeEntries(store_);
            KytCredStore_Save(store_);
            KytCredStore_Release();
        }
    }
    // Runs the dialog with the steps on its view once it is up, then closes it.
    void Run(std::function<void(const KytCredStoreDlgView&)> steps)
    {
        // The hook takes a plain function and one pointer, so a callable with captures has to
        // travel inside an object. It can live on the stack because showing the dialog blocks
        // until it has closed.
        struct Context {
            std::function<void(const KytCredStoreDlgView&)> steps;
        } context{std::move(steps)};
        KytCredStoreDlg_SetTestHook(
            [](void* user, const KytCredStoreDlgView* view) {
                auto* c = static_cast<Context*>(user);
                const KytCredStoreDlgView v = *view;
                // The steps are queued so that they run in the dialog's loop, where clicks are
                // handled as usual. The close message follows in the same queued call, so the
                // dialog ends even if the steps leave it open.
                kyt_test::Soon([c, v] {
                    c->steps(v);
                    kyt::win::SendMessageW(v.window, kyt::win::WM_CLOSE, 0, 0);
                });
            },
            &context);
        KytCredStoreDlg* dialog = KytCredStoreDlg_New(nullptr);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(KytCredStoreDlg_Show(dialog), 1);
        KytCredStoreDlg_Free(dialog);
        KytCredStoreDlg_SetTestHook(nullptr, nullptr);
        kyt::win::test::Flush();
    }
    KytCredStoreEntry* Alpha() { return KytCredStore_GetEntry(store_, "alpha.example"); }

    kyt_test::EnglishTexts texts_;
    KytCredStore* store_ = nullptr;
};

// The order of the steps matters: the untouched list is recorded first, then al is removed, then
// bob's mark is cleared. The vault is checked only after the dialog closed, without any separate
// save step in it.
TEST_F(CredStoreDialog, ListsTheVaultPerHostAndWritesRemovalAndAutoLoginAtOnce)
{
    std::vector<Shown> rows;
    // Despite its name this maps a host to the index of its SRP row, not to a group id.
    std::map<std::string, int> groupOf;
    // Each flag starts at the opposite of what is expected, so steps that did not run cannot pass.
    bool removeAtStart = true, autoAtStart = true, autoForLoneSrp = true, autoForSharedSrp = false;
    bool autoCheckedForBob = false;
    int countAfterRemove = -1;
    std::vector<std::string> autoTextsAfterClear;
    std::string zetaAfterClear;
    Run([&](const KytCredStoreDlgView& v) {
        for (int i = 0; i < v.list->GetItemCount(); ++i)
            rows.push_back({Cell(v.list, i, 0), Cell(v.list, i, 1), Cell(v.list, i, 2), Cell(v.list, i, 3)});
        removeAtStart = v.remove->IsEnabled();
        autoAtStart = v.autoLogin->IsEnabled();
        // Bob exists only on alpha, so the group of his row identifies that host. The two SRP rows
        // look the same in their user cell and are told apart by this group.
        const int alphaGroup = v.list->GetItemGroupId(RowOf(v.list, "bob"));
        for (int i = 0; i < v.list->GetItemCount(); ++i)
            if (Cell(v.list, i, 1).empty())
                groupOf[v.list->GetItemGroupId(i) == alphaGroup ? "alpha" : "zeta"] = i;
        v.list->SetSelectedIndex(groupOf["zeta"]);
        autoForLoneSrp = v.autoLogin->IsEnabled();
        v.list->SetSelectedIndex(groupOf["alpha"]);
        autoForSharedSrp = v.autoLogin->IsEnabled();
        v.list->SetSelectedIndex(RowOf(v.list, "al"));
        kyt_test::Click(v.remove->GetHandle());
        countAfterRemove = v.list->GetItemCount();
        // The index is looked up again because removing a row shifts the ones below it.
        v.list->SetSelectedIndex(RowOf(v.list, "bob"));
        autoCheckedForBob = v.autoLogin->IsChecked();
        kyt_test::Click(v.autoLogin->GetHandle()); // clears it
        for (int i = 0; i < v.list->GetItemCount(); ++i)
            if (v.list->GetItemGroupId(i) == alphaGroup)
                autoTextsAfterClear.push_back(Cell(v.list, i, 3));
            else
                zetaAfterClear = Cell(v.list, i, 3);
    });
    const std::string mask = KYT_CREDSTORE_DLG_MASK;
    // This has to be a fatal check, since the lines below index up to the fourth row.
    ASSERT_EQ(rows.size(), 4u);
    // Rows without a user name first, then by user name.
    EXPECT_EQ(rows[2], (Shown{K("wndCredStore.lblSRDType"), "al", mask, ""}));
    EXPECT_EQ(rows[3], (Shown{K("wndCredStore.lblSRDType"), "bob", mask, "Auto Login"}));
    // The vault makes a host's SRP password its automatic login until another is chosen.
    EXPECT_EQ(rows[groupOf["zeta"]], (Shown{"SRP", "", mask, "Auto Login"}));
    EXPECT_EQ(rows[groupOf["alpha"]], (Shown{"SRP", "", mask, ""}));
    EXPECT_FALSE(removeAtStart);
    EXPECT_FALSE(autoAtStart);
    EXPECT_FALSE(autoForLoneSrp) << "a host with only its SRP password has no choice of automatic login";
    EXPECT_TRUE(autoForSharedSrp);
    EXPECT_EQ(countAfterRemove, 3);
    EXPECT_TRUE(autoCheckedForBob);
    // Every row of the host loses its mark; the other host keeps its own.
    EXPECT_EQ(autoTextsAfterClear, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(zetaAfterClear, "Auto Login");

    KytCredStoreEntry* alpha = Alpha();
    ASSERT_NE(alpha, nullptr);
    // Alpha began with two SRD credentials. One is left, and the record at position 0 is bob, so
    // the removal of al reached the vault.
    EXPECT_EQ(KytCredStoreEntry_GetElementCount(store_, alpha, KYT_CREDSTORE_TYPE_SRD), 1);
    KytCredStoreSrdRecord record{};
    ASSERT_TRUE(KytCredStoreEntry_GetData(store_, alpha, KYT_CREDSTORE_TYPE_SRD, 0, &record));
    EXPECT_STREQ(record.username, "bob");
    // Clearing bob's mark leaves the host without an automatic login. The role does not fall back
    // to the SRP password.
    EXPECT_EQ(KytCredStoreEntry_HasAutoLogin(store_, alpha, nullptr), KYT_CREDSTORE_TYPE_NONE);
}

// The reveal box stays checked while the selection moves, so the password on display follows the
// selected row, and the row left behind is masked again.
TEST_F(CredStoreDialog, RevealShowsOnlyTheSelectedPasswordAndMasksItWhenTheSelectionMoves)
{
    std::string bobShown, bobAfterMove, alShown, alAfterUncheck;
    Run([&](const KytCredStoreDlgView& v) {
        v.list->SetSelectedIndex(RowOf(v.list, "bob"));
        kyt_test::Click(v.reveal->GetHandle());
        bobShown = Cell(v.list, RowOf(v.list, "bob"), 2);
        // No further click on reveal is needed: the same move masks bob and shows al.
        v.list->SetSelectedIndex(RowOf(v.list, "al"));
        bobAfterMove = Cell(v.list, RowOf(v.list, "bob"), 2);
        alShown = Cell(v.list, RowOf(v.list, "al"), 2);
        // Dropping the selection and returning to the same row does not reset the reveal box, so
        // the following click unchecks it.
        v.list->SetSelectedIndex(-1);
        v.list->SetSelectedIndex(RowOf(v.list, "al"));
        kyt_test::Click(v.reveal->GetHandle()); // unchecked
        alAfterUncheck = Cell(v.list, RowOf(v.list, "al"), 2);
    });
    const std::string mask = KYT_CREDSTORE_DLG_MASK;
    EXPECT_EQ(bobShown, "bob-pw");
    EXPECT_EQ(bobAfterMove, mask);
    EXPECT_EQ(alShown, "al-pw");
    EXPECT_EQ(alAfterUncheck, mask);
}

TEST_F(CredStoreDialog, TheOptionsCredentialsButtonOpensIt)
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    KytOptionsWindow* window = KytOptionsWindow_New(settings, 1, nullptr);
    ASSERT_NE(window, nullptr);
    // Both hooks write into this one object, one for the options page's button and one for the
    // store dialog behind it.
    struct Seen {
        bool enabled = false;
        int rows = -1;
    } seen;
    // This hook is installed before the options window runs, because the store dialog opens from
    // inside that run.
    KytCredStoreDlg_SetTestHook(
        [](void* user, const KytCredStoreDlgView* view) {
            // The rows are counted directly in the hook, since the list is already filled when the
            // hook is called. Only the window handle is carried into the queued close.
            static_cast<Seen*>(user)->rows = view->list->GetItemCount();
            const kyt::win::HWND h = view->window;
            kyt_test::Soon([h] { kyt::win::SendMessageW(h, kyt::win::WM_CLOSE, 0, 0); });
        },
        &seen);
    KytOptionsWindow_SetTestHook(
        [](void* user, KytOptionsWindow* w) {
            kyt_test::Soon([user, w] {
                auto* s = static_cast<Seen*>(user);
                KytOptionsWindow_SelectPage(w, "Credentials");
                KytUiElement* button = KytOptionsWindow_FindControl(w, "ManageCredentials");
                s->enabled = button && button->IsEnabled();
                if (button)
                    kyt_test::Click(button->GetHandle());
                // The store dialog runs inside the click above and is closed by its own hook's
                // queued message, so Cancel is pressed after it has gone. Cancel then lets the
                // options window's run return.
                kyt_test::Click(KytOptionsWindow_FindButton(w, "Cancel")->GetHandle());
            });
        },
        &seen);
    KytOptionsWindow_Run(window);
    KytOptionsWindow_SetTestHook(nullptr, nullptr);
    KytOptionsWindow_Free(window);
    KytSettings_Free(settings);
    EXPECT_TRUE(seen.enabled);
    // The fixture's vault gives one row for zeta and three for alpha.
    EXPECT_EQ(seen.rows, 4);
}

} // namespace
