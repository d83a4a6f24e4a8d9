// The system report window without a channel to the sharer: the listing that cannot start is told in an error
// message and leaves the window usable; Generate without a checked table or without a query only warns and starts
// nothing; the window's output file lives as long as the window does.
#include "app/sysreport_window.h"

#include "dialog_driver.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "ui/button.h"
#include "ui/message_window.h"
#include "utils/i18n.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using namespace kyt::win;

struct Texts {
    KytI18n* i18n = KytI18n_Get(false);
    Texts()
    {
        KytI18n_SetLanguage(i18n, "en");
        KytI18n_Init(i18n);
    }
    ~Texts() { KytI18n_Release(); }
};

// Every message window's icon kind, each answered at once.
std::vector<UINT> g_messages;

void Answer(void*, const KytMessageWindowView* view)
{
    g_messages.push_back(view->iconKind);
    const HWND button = view->buttons[0]->GetHandle();
    PostToUiThread([button] { SendMessageW(button, BM_CLICK, 0, 0); });
}

struct Seen {
    int32_t stateAtOpen = -1;
    int32_t stateAfterTables = -1;
    int32_t stateAfterQuery = -1;
    size_t messagesAtOpen = 0;
    size_t messagesAfterTables = 0;
    size_t messagesAfterQuery = 0;
    bool outputThere = false;
    std::string outputPath;
};

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void Drive(void* user, KytSondrReportWindow* window)
{
    auto* seen = static_cast<Seen*>(user);
    seen->stateAtOpen = KytSondrReportWindow_GetState(window);
    seen->messagesAtOpen = g_messages.size();
    seen->outputPath = KytSondrReportWindow_GetOutputPath(window);
    seen->outputThere = Exists(seen->outputPath);
    KytSondrReportView view;
    ASSERT_TRUE(KytSondrReportWindow_GetView(window, &view));
    const HWND generate = view.generate->GetHandle();
    const HWND custom = view.customQuery->GetHandle();
    const HWND hwnd = view.window;
    kyt_test::Soon([=] {
        // No table is listed, none checked.
        SendMessageW(generate, BM_CLICK, 0, 0);
        seen->stateAfterTables = KytSondrReportWindow_GetState(window);
        seen->messagesAfterTables = g_messages.size();
        // A custom query left empty.
        SendMessageW(custom, BM_CLICK, 0, 0);
        SendMessageW(generate, BM_CLICK, 0, 0);
        seen->stateAfterQuery = KytSondrReportWindow_GetState(window);
        seen->messagesAfterQuery = g_messages.size();
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
}

TEST(SysReportWindow, WithoutAChannelItWarnsAndStartsNothing)
{
    Texts texts;
    g_messages.clear();
    KytMessageWindow_SetTestHook(&Answer, nullptr);
    Seen seen;
    KytSondrReportWindow_SetTestHook(&Drive, &seen);
    KytSondrReportWindow* window = KytSondrReportWindow_New(nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    KytSondrReportWindow_RunDialog(window);
    KytSondrReportWindow_SetTestHook(nullptr, nullptr);
    KytMessageWindow_SetTestHook(nullptr, nullptr);

    // The listing could not start: one error message, and the window is idle (its inputs usable).
    EXPECT_EQ(seen.messagesAtOpen, 1u);
    ASSERT_GE(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(seen.stateAtOpen, KYT_SONDR_IDLE);
    // Generate without a table: a warning, nothing started.
    EXPECT_EQ(seen.messagesAfterTables, 2u);
    ASSERT_GE(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[1], static_cast<UINT>(MB_ICONWARNING));
    EXPECT_EQ(seen.stateAfterTables, KYT_SONDR_IDLE);
    // Generate with an empty query: a warning, nothing started.
    EXPECT_EQ(seen.messagesAfterQuery, 3u);
    ASSERT_EQ(g_messages.size(), 3u);
    EXPECT_EQ(g_messages[2], static_cast<UINT>(MB_ICONWARNING));
    EXPECT_EQ(seen.stateAfterQuery, KYT_SONDR_IDLE);
    // The output file was there while the window was, and went with it.
    EXPECT_TRUE(seen.outputThere) << seen.outputPath;
    EXPECT_FALSE(Exists(seen.outputPath));
}

} // namespace
