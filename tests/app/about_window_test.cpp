// The about window: the product's name and version and the user's unique id, which Copy puts on the clipboard; with the unattended service running the machine-wide id is shown,
// and an id that cannot be read shows "unknown" with Copy disabled.
#include "app/about_window.h"

#include "utils/app.h"
#include "app_fixture.h"
#include "dialog_driver.h"
#include "platform/ui/window.h"
#include "support/temp_dir.h"
#include "ui/element.h"
#include "ui/utilities.h"
#include "utils/guid.h"
#include "utils/i18n.h"
#include "utils/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

using namespace kyt::win;

namespace {

using Texts = kyt_test::EnglishTexts;

// What was read while the window was up, kept as copies so that the tests can compare after it is
// freed. The clipboard text stays empty when Copy was disabled.
struct Seen {
    std::string title, name, id, link;
    bool copyEnabled = false;
    std::string clipboard;
};

// Runs `open` (which runs the window) with the window's view read, Copy clicked and the window closed from inside
// its loop.
void WithAboutWindow(Seen& seen, const std::function<void()>& open)
{
    KytAboutWindow_SetTestHook(
        [](void* user, const KytAboutView* view) {
            auto* s = static_cast<Seen*>(user);
            // Copied by value, since the queued lambda runs after the hook has returned and the
            // view is only lent through a pointer.
            const KytAboutView v = *view;
            kyt_test::Soon([s, v] {
                char title[256] = {};
                GetWindowTextX(v.window, title, sizeof(title));
                s->title = title;
                s->name = v.nameAndVersion->GetText();
                s->id = v.uniqueId->GetText();
                s->link = v.link->GetText();
                s->copyEnabled = IsWindowEnabled(v.copy->GetHandle()) != FALSE;
                // A disabled Copy is not clicked, and the clipboard is not read either, so text
                // left there by something else cannot end up in the result.
                if (s->copyEnabled) {
                    kyt_test::Click(v.copy->GetHandle());
                    if (char* text = GetClipboardTextX()) {
                        s->clipboard = text;
                        std::free(text);
                    }
                }
                // Comes last: the reads above need the window's elements, and closing is what lets
                // the run inside `open` return.
                SendMessageW(v.window, WM_CLOSE, 0, 0);
            });
        },
        &seen);
    open();
    // The hook holds a pointer to the caller's local `seen`; left in place, a later window would
    // write to an object that is gone.
    KytAboutWindow_SetTestHook(nullptr, nullptr);
}

TEST(AboutWindow, ShowsTheVersionAndCopiesTheUsersId)
{
    Texts texts;
    Seen seen;
    KytAboutWindow* window = KytAboutWindow_New(nullptr);
    ASSERT_NE(window, nullptr);
    WithAboutWindow(seen, [&] { EXPECT_EQ(KytAboutWindow_Run(window), 1); });
    KytAboutWindow_Free(window);

    KytApp* app = KytApp_Get();
    // Taken as a std::string before the release, because the text belongs to the application
    // object.
    const std::string userId = KytApp_GetUniqueId(app)->text;
    KytApp_Release();
    // 32 hex digits and 4 hyphens. This also rules out an empty id, with which the comparisons
    // below would prove little.
    ASSERT_EQ(userId.size(), 36u);
    EXPECT_EQ(seen.title, "About Drex Kyt");
    EXPECT_EQ(seen.name, std::string("Drex Kyt ") + KytVersion_GetString());
    EXPECT_EQ(seen.id, "Unique ID: " + userId);
    EXPECT_TRUE(seen.copyEnabled);
    // The bare id, without the "Unique ID: " label that the window shows in front of it.
    EXPECT_EQ(seen.clipboard, userId);
    EXPECT_EQ(seen.link, "<a href=\"https://www.drexkyt.net\">www.drexkyt.net</a>");
}

TEST(AboutWindow, WithoutAMachineIdTheServiceModeShowsUnknownAndCopyIsDisabled)
{
    Texts texts;
    KytApp* app = KytApp_Get();
    std::string machine;
    const bool hasMachineId = KytAboutWindow_UniqueId(app, true, &machine);
    KytApp_Release();
    // A precondition on the environment: with a server identity present the window would have an
    // id to show, and the checks below would fail for a reason unrelated to the window.
    ASSERT_FALSE(hasMachineId) << "this test's system folder holds a server identity: " << machine;
    Seen seen;
    KytAboutWindow* window = KytAboutWindow_New(nullptr);
    KytAboutWindow_SetServiceMode(window, true);
    WithAboutWindow(seen, [&] { EXPECT_EQ(KytAboutWindow_Run(window), 1); });
    KytAboutWindow_Free(window);
    EXPECT_EQ(seen.id, "Unique ID: unknown");
    EXPECT_FALSE(seen.copyEnabled);
}

// Which id: the system server's while the service runs, the user's otherwise; none when the system folder holds
// no server identity.
TEST(AboutWindow, TheMachineWideIdWhileTheServiceRuns)
{
    kyt_test::TempDir folder("kyt_about");
    ASSERT_TRUE(folder.ok());
    const std::string serverText = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    KytUniqueId server{};
    ASSERT_TRUE(KytGuid_StrToBin(serverText.c_str(), &server.guid));
    // The extra byte is the terminating NUL.
    std::memcpy(server.text, serverText.c_str(), serverText.size() + 1);
    std::error_code ignored;
    std::filesystem::create_directories(folder.Path("system/server"), ignored);
    ASSERT_TRUE(KytApp_SaveUniqueId(&server, folder.Path("system/server").c_str()));

    const char* saved = std::getenv("DREX_SYSTEM_PATH");
    const std::string before = saved ? saved : "";
    // Frees the application also when an ASSERT leaves the test early. Both objects are declared
    // after `folder`, so they are destroyed before it.
    struct App {
        KytApp* app = nullptr;
        ~App() { KytApp_Free(app); }
    };
    App withServer, without;
    // The variable is switched before each application is set up, and both use the same data
    // folder, so the system folder is the only difference between them. The checks further down
    // run after it has changed again, so they expect each application to keep the folder it was
    // initialised with.
    setenv("DREX_SYSTEM_PATH", folder.Path("system").c_str(), 1);
    withServer.app = KytApp_New(false);
    ASSERT_TRUE(KytApp_SetDataPath(withServer.app, folder.Path("data").c_str()));
    ASSERT_EQ(KytApp_InitEx(withServer.app, false), 1);
    setenv("DREX_SYSTEM_PATH", folder.Path("empty").c_str(), 1);
    without.app = KytApp_New(false);
    ASSERT_TRUE(KytApp_SetDataPath(without.app, folder.Path("data").c_str()));
    ASSERT_EQ(KytApp_InitEx(without.app, false), 1);
    setenv("DREX_SYSTEM_PATH", before.c_str(), 1);

    std::string id;
    EXPECT_TRUE(KytAboutWindow_UniqueId(withServer.app, true, &id));
    EXPECT_EQ(id, serverText);
    EXPECT_TRUE(KytAboutWindow_UniqueId(withServer.app, false, &id));
    EXPECT_EQ(id, KytApp_GetUniqueId(withServer.app)->text);
    // Guards against a user id that merely repeats the server's, which would let the check above
    // pass whichever id was chosen.
    EXPECT_NE(id, serverText);
    EXPECT_FALSE(KytAboutWindow_UniqueId(without.app, true, &id));
    // `id` still held the user's id from the call before, so this shows that a failing call
    // empties the output.
    EXPECT_EQ(id, "");
}

} // namespace
