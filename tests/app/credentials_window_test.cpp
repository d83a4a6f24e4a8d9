// The credentials window: its row table, the record's copies of the session's
// values, and the window itself driven through its controls.
#include "app/credentials_window.h"

#include "auth/auth.h"
#include "core/settings.h"
#include "session/sharee.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CredentialsWindow, RowsFollowTheTypeAndPromptMode)
{
    struct Case {
        uint32_t type;
        bool prompt;
        // user, password, friendly name, friendly text, read-only, remember, auto, type choice, deny
        std::string shown;
        const char* button;
    };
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
        for (bool b : {r.username, r.password, r.friendlyName, r.friendlyText, r.friendlyReadOnly, r.remember,
                       r.autoLogin, r.authType, r.deny})
            shown += b ? '1' : '0';
        EXPECT_TRUE(r.known) << c.type;
        EXPECT_EQ(shown, c.shown) << c.type << " prompt " << c.prompt;
        EXPECT_STREQ(r.mainButtonKey, c.button) << c.type;
    }
    for (uint32_t other : {0u, 3u, 16u, 255u})
        EXPECT_FALSE(KytCredentialsWindow_RowsFor(other, false).known) << other;
}

TEST(CredentialsWindow, TheRecordCopiesTheSessionsValuesCutToTheirFields)
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetTargetId(settings, "sharer.example");
    KytSharee* sharee = KytSharee_New(settings);
    ASSERT_NE(sharee, nullptr);
    const std::string longName(300, 'u');
    KytSharee_SetUsername(sharee, longName.c_str());
    KytSharee_SetPassword(sharee, "pw");
    KytAuth_SetRememberPassword(KytSharee_GetAuth(sharee), true);

    KytCredentialsWindow* w = KytCredentialsWindow_New();
    ASSERT_NE(w, nullptr);
    KytCredentialsWindow_LoadFromSharee(w, nullptr); // nothing
    KytCredentialsWindow_LoadFromSharee(w, sharee);
    EXPECT_EQ(std::string(KytCredentialsWindow_GetUsername(w)), longName.substr(0, 255));
    EXPECT_STREQ(KytCredentialsWindow_GetPassword(w), "pw");
    EXPECT_STREQ(KytCredentialsWindow_GetFriendlyName(w), "unknown"); // no FriendlyName in the settings
    EXPECT_TRUE(KytCredentialsWindow_GetRemember(w));
    EXPECT_FALSE(KytCredentialsWindow_GetAutoLogin(w));

    KytSettings_SetFriendlyName(KytSharee_GetSettings(sharee), std::string(100, 'f').c_str());
    KytCredentialsWindow_LoadFromSharee(w, sharee);
    EXPECT_EQ(std::string(KytCredentialsWindow_GetFriendlyName(w)), std::string(63, 'f'));
    EXPECT_EQ(KytCredentialsWindow_SetFriendlyText(w, "why"), 1);
    EXPECT_STREQ(KytCredentialsWindow_GetFriendlyText(w), "why");

    uint8_t many[300];
    for (size_t i = 0; i < sizeof(many); ++i)
        many[i] = static_cast<uint8_t>(i);
    KytCredentialsWindow_SetAuthTypes(w, many, sizeof(many)); // keeps 255
    KytCredentialsWindow_SetAuthType(w, KYT_AUTH_TYPE_SRD);
    EXPECT_EQ(KytCredentialsWindow_GetAuthType(w), KYT_AUTH_TYPE_SRD);
    KytCredentialsWindow_Free(w);
    KytSharee_Free(sharee);
}

} // namespace
