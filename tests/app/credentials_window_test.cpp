// The credentials window: its row table, the record's copies of the session's
// values, and the window itself driven through its controls.
#include "app/credentials_window.h"

#include "auth/auth.h"
#include "auth/credstore.h"
#include "core/settings.h"
#include "dialog_driver.h"
#include "session/sharee.h"
#include "ui/button.h"
#include "ui/combobox.h"
#include "ui/element.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The nine flags are flattened into a string of digits, so one failed comparison prints the whole
// row set. Reading 010001010 from the left gives password, remember and type choice shown, with
// user name and automatic login absent for SRP.
TEST(CredentialsWindow, RowsFollowTheTypeAndPromptMode)
{
    struct Case {
        uint32_t type;
        bool prompt;
        // user, password, friendly name, friendly text, read-only, remember, auto, type choice, deny
        std::string shown;
        const char* button;
    };
    // PFP appears twice because its rows depend on the prompt flag as well. Going from 001100010
    // to 001110001, the two friendly rows stay, read-only turns on, the type choice disappears,
    // deny appears and the main button's key changes from request to accept.
    const Case cases[] = {
        {KYT_AUTH_TYPE_SRP, false, "010001010", "wndCredentials.btnLogin"},
        {KYT_AUTH_TYPE_NTLM, false, "110001110", "wndCredentials.btnLogin"},
        {KYT_AUTH_TYPE_SRD, false, "110001110", "wndCredentials.btnLogin"},
        {KYT_AUTH_TYPE_PFP, false, "001100010", "wndCredentials.btnRequest"},
        {KYT_AUTH_TYPE_PFP, true, "001110001", "wndCredentials.btnAccept"},
    };
    for (const Case& c : cases) {
        const KytCredentialsRows r = KytCredentialsWindow_RowsFor(c.type, c.prompt);
        std::string shown;
        // The order of this list defines which digit belongs to which flag, so it has to match the
        // order given above the shown field. Swapping two entries would make the expected strings
        // mean something else.
        for (bool b : {r.username, r.password, r.friendlyName, r.friendlyText, r.friendlyReadOnly, r.remember,
                       r.autoLogin, r.authType, r.deny})
            shown += b ? '1' : '0';
        EXPECT_TRUE(r.known) << c.type;
        EXPECT_EQ(shown, c.shown) << c.type << " prompt " << c.prompt;
        EXPECT_STREQ(r.mainButtonKey, c.button) << c.type;
    }
    // A type without a row set is reported through known being false. The values tried include
    // zero, a small gap value and 255, the largest that fits the one-byte type lists used
    // elsewhere in these tests.
    for (uint32_t other : {0u, 3u, 16u, 255u})
        EXPECT_FALSE(KytCredentialsWindow_RowsFor(other, false).known) << other;
}

// Values are loaded twice from one session: first with an overlong user name and no friendly name,
// then with an overlong friendly name. The second load shows that the record is refreshed and does
// not keep its earlier fallback.
TEST(CredentialsWindow, TheRecordCopiesTheSessionsValuesCutToTheirFields)
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetTargetId(settings, "sharer.example");
    KytSharee* sharee = KytSharee_New(settings);
    ASSERT_NE(sharee, nullptr);
    const std::string longName(300, 'u');
    KytSharee_SetUsername(sharee, longName.c_str());
    KytSharee_SetPassword(sharee, "pw");
    // Only remember is switched on, so the two getters checked after the load must return
    // different values. A load that mixed up the two flags would be caught.
    KytAuth_SetRememberPassword(KytSharee_GetAuth(sharee), true);

    KytCredentialsWindow* w = KytCredentialsWindow_New();
    ASSERT_NE(w, nullptr);
    // A null session must be tolerated and leave the window usable, which the real load right
    // after it relies on.
    KytCredentialsWindow_LoadFromSharee(w, nullptr); // nothing
    KytCredentialsWindow_LoadFromSharee(w, sharee);
    // The name has 300 characters and the record keeps the first 255, without an error being
    // reported.
    EXPECT_EQ(std::string(KytCredentialsWindow_GetUsername(w)), longName.substr(0, 255));
    EXPECT_STREQ(KytCredentialsWindow_GetPassword(w), "pw");
    EXPECT_STREQ(KytCredentialsWindow_GetFriendlyName(w), "unknown"); // no FriendlyName in the settings
    EXPECT_TRUE(KytCredentialsWindow_GetRemember(w));
    EXPECT_FALSE(KytCredentialsWindow_GetAutoLogin(w));

    // The name goes in through the settings the session hands out, because those are what the next
    // load reads. Of its 100 characters 63 survive, a much shorter limit than the user name has.
    KytSettings_SetFriendlyName(KytSharee_GetSettings(sharee), std::string(100, 'f').c_str());
    KytCredentialsWindow_LoadFromSharee(w, sharee);
    EXPECT_EQ(std::string(KytCredentialsWindow_GetFriendlyName(w)), std::string(63, 'f'));
    EXPECT_EQ(KytCredentialsWindow_SetFriendlyText(w, "why"), 1);
    EXPECT_STREQ(KytCredentialsWindow_GetFriendlyText(w), "why");

    uint8_t many[300];
    // The index wraps when it is cast to a byte, so entry 255 holds 255, entry 256 holds 0 again
    // and entry 299 holds 43.
    for (size_t i = 0; i < sizeof(many); ++i)
        many[i] = static_cast<uint8_t>(i);
    KytCredentialsWindow_SetAuthTypes(w, many, sizeof(many)); // keeps 255
    // Selecting a type after the oversized list shows that the cut list left the rest of the
    // record working.
    KytCredentialsWindow_SetAuthType(w, KYT_AUTH_TYPE_SRD);
    EXPECT_EQ(KytCredentialsWindow_GetAuthType(w), KYT_AUTH_TYPE_SRD);
    KytCredentialsWindow_Free(w);
    KytSharee_Free(sharee);
}

} // namespace

namespace {

// What the steps saw while the dialog was up is stored here and checked after it closed. Each flag
// starts at the opposite of the value its test expects, so steps that never ran make the test fail
// instead of passing by default.
struct Seen {
    bool srpRows = false;
    bool autoBeforeRemember = true, autoAfterRemember = false, autoAfterUncheck = true, autoCheckedAfterUncheck = true;
    bool pfpRows = false;
    bool promptRows = false;
    std::string storedPassword;
    // The steps to perform on the open dialog. They must end by pressing a button or closing the
    // window, since the call that runs the dialog does not return before that.
    std::function<void(const KytCredentialsView&, Seen&)> act;
};

// A control's handle leads to its outer widget, and the editable line is a child of that. The
// result is null when the box is null, has no widget or contains no line editor.
QLineEdit* LineOf(KytUiElement* box)
{
    QWidget* frame = box ? kyt::win::test::WidgetOf(box->GetHandle()) : nullptr;
    return frame ? frame->findChild<QLineEdit*>() : nullptr;
}

// The run blocks until the dialog closes, so the steps have to be arranged beforehand: the hook
// receives the controls and queues the steps, which then execute inside the dialog's own loop. The
// return value is the dialog's result.
int RunWith(KytCredentialsWindow* w, Seen& seen)
{
    KytCredentialsWindow_SetTestHook(
        [](void* user, const KytCredentialsView* view) {
            auto* s = static_cast<Seen*>(user);
            // The view is copied because the queued steps run after the hook has returned, when
            // the pointer it was given need not be valid any more. The pointer to the results may
            // be kept, as the caller is still blocked in the run.
            const KytCredentialsView v = *view;
            kyt_test::Soon([s, v] { s->act(v, *s); });
        },
        &seen);
    const int rc = KytCredentialsWindow_Run(w);
    // The hook holds the address of the caller's results, so it is removed before that object goes
    // out of scope. A later dialog would otherwise write through a dead pointer.
    KytCredentialsWindow_SetTestHook(nullptr, nullptr);
    kyt::win::test::Flush();
    return rc;
}

// The order matters, because the type box is addressed by position: 0 is SRP, 1 is SRD and 2 is
// PFP. Reordering this list changes what a selection of 2 means below.
const uint8_t kOffered[] = {KYT_AUTH_TYPE_SRP, KYT_AUTH_TYPE_SRD, KYT_AUTH_TYPE_PFP};

// One run goes through the dependent controls in sequence: remember on, automatic login on,
// remember off, a password typed, then the type switched. Each step builds on the state left by
// the one before, so their order cannot be changed freely.
TEST(CredentialsWindow, SrdRowsAutomaticLoginFollowsRememberAndHiddenValuesStay)
{
    KytCredentialsWindow* w = KytCredentialsWindow_New();
    KytCredentialsWindow_SetAuthTypes(w, kOffered, sizeof(kOffered));
    KytCredentialsWindow_SetAuthType(w, KYT_AUTH_TYPE_SRD);
    Seen seen;
    seen.act = [](const KytCredentialsView& v, Seen& s) {
        // This is the SRD row set 110001110 seen on the real controls, with the friendly name and
        // the deny button checked as absent.
        s.srpRows = v.username->IsVisible() && v.password->IsVisible() && v.remember->IsVisible() &&
                    v.autoLogin->IsVisible() && v.authType->IsVisible() && !v.friendlyName->IsVisible() &&
                    !v.denyButton->IsVisible();
        s.autoBeforeRemember = kyt::win::IsWindowEnabled(v.autoLogin->GetHandle());
        kyt_test::Click(v.remember->GetHandle());
        s.autoAfterRemember = kyt::win::IsWindowEnabled(v.autoLogin->GetHandle());
        // Automatic login is ticked before remember is cleared. Without this click the later check
        // could not tell a box that was unticked along with remember from one that was never
        // ticked.
        kyt_test::Click(v.autoLogin->GetHandle());
        kyt_test::Click(v.remember->GetHandle());
        s.autoAfterUncheck = kyt::win::IsWindowEnabled(v.autoLogin->GetHandle());
        s.autoCheckedAfterUncheck = static_cast<KytUiCheckBox*>(v.autoLogin)->IsChecked();
        // The text is typed while the password row is still visible, so there is something to lose
        // when the type changes.
        QTest::keyClicks(LineOf(v.password), "typed");
        // Choosing PFP (the third offered type) hides the password row: its text is not copied back.
        static_cast<KytUiComboBox*>(v.authType)->SetSelection(2);
        s.pfpRows = v.friendlyName->IsVisible() && v.friendlyText->IsVisible() && !v.password->IsVisible() &&
                    !v.username->IsVisible() && !v.remember->IsVisible();
        kyt_test::Click(v.mainButton->GetHandle());
    };
    // The main button ends the dialog with 1, even though the type was changed while it was open.
    EXPECT_EQ(RunWith(w, seen), 1);
    EXPECT_TRUE(seen.srpRows);
    EXPECT_FALSE(seen.autoBeforeRemember);
    EXPECT_TRUE(seen.autoAfterRemember);
    EXPECT_FALSE(seen.autoAfterUncheck);
    EXPECT_FALSE(seen.autoCheckedAfterUncheck);
    EXPECT_TRUE(seen.pfpRows);
    EXPECT_EQ(KytCredentialsWindow_GetAuthType(w), KYT_AUTH_TYPE_PFP);
    // The record started without a password and still has none, although "typed" was in the box
    // when its row was hidden. The chosen type, in contrast, was written back.
    EXPECT_STREQ(KytCredentialsWindow_GetPassword(w), "");
    KytCredentialsWindow_Free(w);
}

TEST(CredentialsWindow, PromptModeShowsTheRequestReadOnlyWithAcceptAndDeny)
{
    // Three ways to end the same prompt. Closing the window counts as a refusal and returns 2 just
    // as Deny does, so a caller never takes a dismissed prompt for consent.
    const struct {
        const char* how;
        std::function<void(const KytCredentialsView&)> answer;
        int expect;
    } ways[] = {
        {"Accept", [](const KytCredentialsView& v) { kyt_test::Click(v.mainButton->GetHandle()); }, 1},
        {"Deny", [](const KytCredentialsView& v) { kyt_test::Click(v.denyButton->GetHandle()); }, 2},
        {"close", [](const KytCredentialsView& v) { kyt::win::SendMessageW(v.window, kyt::win::WM_CLOSE, 0, 0); }, 2},
    };
    for (const auto& way : ways) {
        // A new window is made for each answer, so no state from the previous prompt can influence
        // the next.
        KytCredentialsWindow* w = KytCredentialsWindow_New();
        KytCredentialsWindow_SetAuthType(w, KYT_AUTH_TYPE_PFP);
        KytCredentialsWindow_SetPromptMode(w, true);
        KytCredentialsWindow_SetFriendlyName(w, "Viewer");
        KytCredentialsWindow_SetFriendlyText(w, "Let me in");
        Seen seen;
        std::string name;
        // Capturing by reference works here because the run does not return before these steps
        // have finished, so the locals are still alive.
        seen.act = [&](const KytCredentialsView& v, Seen& s) {
            s.promptRows = v.friendlyName->IsVisible() && v.friendlyText->IsVisible() && !v.authType->IsVisible() &&
                           v.denyButton->IsVisible() && v.mainButton->IsVisible() && !v.password->IsVisible();
            // Read-only: typing changes nothing.
            QTest::keyClicks(LineOf(v.friendlyName), "x");
            // The text is read after the key press and before the answer, as the controls may be
            // gone once the dialog has closed.
            name = LineOf(v.friendlyName) ? LineOf(v.friendlyName)->text().toStdString() : "";
            way.answer(v);
        };
        EXPECT_EQ(RunWith(w, seen), way.expect) << way.how;
        EXPECT_TRUE(seen.promptRows) << way.how;
        EXPECT_EQ(name, "Viewer") << way.how;
        KytCredentialsWindow_Free(w);
    }
    // Without a window there is nothing to answer, and -1 keeps that apart from accept (1) and
    // refuse (2).
    EXPECT_EQ(KytCredentialsWindow_Run(nullptr), -1);
}

// The vault entry and the session share the host name "vault.example", which is how the dialog
// finds the stored users. One user is preselected from the session and the other is picked by
// hand, so both ways of filling the password are covered.
TEST(CredentialsWindow, ChoosingAStoredUserNameFillsItsPassword)
{
    KytCredStore* store = KytCredStore_Get();
    ASSERT_NE(store, nullptr);
    KytCredStoreEntry* entry = KytCredStore_AddEntry(store, "vault.example");
    ASSERT_NE(entry, nullptr);
    // Alice is stored first, and the steps below rely on her being at position 0 in the user name
    // box.
    ASSERT_TRUE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRD, "alice", "alice-pw", false));
    ASSERT_TRUE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRD, "Bob", "bob-pw", false));

    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetTargetId(settings, "vault.example");
    KytSharee* sharee = KytSharee_New(settings);
    // The spelling differs from the stored "Bob" in case only, so an exact comparison would find
    // no match and leave the password empty.
    KytSharee_SetUsername(sharee, "BOB");
    KytCredentialsWindow* w = KytCredentialsWindow_New();
    KytCredentialsWindow_SetAuthTypes(w, kOffered, sizeof(kOffered));
    KytCredentialsWindow_SetAuthType(w, KYT_AUTH_TYPE_SRD);
    KytCredentialsWindow_LoadFromSharee(w, sharee);
    Seen seen;
    std::string preselected;
    seen.act = [&](const KytCredentialsView& v, Seen& s) {
        auto* names = static_cast<KytUiComboBox*>(v.username);
        // The entry matching the session's user name, ignoring case, is selected and its password filled.
        preselected = LineOf(v.password) ? LineOf(v.password)->text().toStdString() : "";
        // Selecting another user has to replace the password already filled in, here "bob-pw" by
        // "alice-pw", not only fill an empty box.
        names->SetSelection(0);
        s.storedPassword = LineOf(v.password) ? LineOf(v.password)->text().toStdString() : "";
        kyt_test::Click(v.mainButton->GetHandle());
    };
    EXPECT_EQ(RunWith(w, seen), 1);
    EXPECT_EQ(preselected, "bob-pw");
    EXPECT_EQ(seen.storedPassword, "alice-pw");
    // The user and password picked in the dialog reach the record as a pair, replacing the "BOB"
    // loaded from the session.
    EXPECT_STREQ(KytCredentialsWindow_GetPassword(w), "alice-pw");
    EXPECT_STREQ(KytCredentialsWindow_GetUsername(w), "alice");
    KytCredentialsWindow_Free(w);
    KytSharee_Free(sharee);
    // The entry is taken out of the store before it is freed, so the store does not keep a pointer
    // to it. Saving afterwards writes the vault without this host, which keeps it from showing up
    // in later tests that share the vault.
    KytCredStore_RemoveEntry(store, entry);
    KytCredStoreEntry_Free(entry);
    KytCredStore_Save(store);
    KytCredStore_Release();
}

} // namespace

namespace {

// Asked again after a failed attempt: the failure's text stands above the fields and the password that failed is
// gone from the password box; without a message the line is hidden.
TEST(CredentialsWindow, AFailureTextIsShownAndThePasswordThatFailedIsCleared)
{
    // Both cases load the same password; they differ in whether a message is set and the password
    // cleared. The second shows that the empty box of the first comes from clearing and not from
    // the load.
    const struct {
        const char* message;
        bool shown;
        const char* boxText;
    } cases[] = {
        {"The authentication sequence has failed.", true, ""},
        {"", false, "wrong"},
    };
    for (const auto& c : cases) {
        KytCredentialsWindow* w = KytCredentialsWindow_New();
        ASSERT_NE(w, nullptr);
        KytCredentialsWindow_SetAuthTypes(w, kOffered, sizeof(kOffered));
        KytCredentialsWindow_SetAuthType(w, KYT_AUTH_TYPE_SRP);
        KytSettings* settings = KytSettings_New(0, nullptr);
        KytSettings_SetTargetId(settings, "sharer.example");
        KytSharee* sharee = KytSharee_New(settings);
        ASSERT_NE(sharee, nullptr);
        KytSharee_SetPassword(sharee, "wrong");
        KytCredentialsWindow_LoadFromSharee(w, sharee);
        if (*c.message) {
            // Clearing comes after the load, since loading copies the session's password into the
            // record and would bring "wrong" back.
            KytCredentialsWindow_SetMessage(w, c.message);
            KytCredentialsWindow_ClearPassword(w);
        }
        EXPECT_STREQ(KytCredentialsWindow_GetMessage(w), c.message);
        struct Look {
            bool visible = false;
            std::string label, box;
        } look;
        Seen seen;
        seen.act = [&look](const KytCredentialsView& v, Seen&) {
            look.visible = v.message && v.message->IsVisible();
            look.label = v.message ? v.message->GetText() : "";
            if (QLineEdit* line = LineOf(v.password))
                look.box = line->text().toStdString();
            kyt_test::Click(v.mainButton->GetHandle());
        };
        EXPECT_EQ(RunWith(w, seen), 1) << c.message;
        EXPECT_EQ(look.visible, c.shown) << c.message;
        // The label's text is compared only when the line is visible; for a hidden line its
        // content is left open.
        if (c.shown) {
            EXPECT_EQ(look.label, c.message);
        }
        EXPECT_EQ(look.box, c.boxText) << c.message;
        // Accepting writes the box back to the record, so the record must agree with what was on
        // screen: empty after a failure, "wrong" otherwise.
        EXPECT_STREQ(KytCredentialsWindow_GetPassword(w), c.boxText);
        KytCredentialsWindow_Free(w);
        KytSharee_Free(sharee);
    }
}

} // namespace
