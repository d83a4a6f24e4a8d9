// The system report window without a channel to the sharer: the listing that cannot start is told in an error
// message and leaves the window usable; Generate without a checked table or without a query only warns and starts
// nothing; the window's output file lives as long as the window does. With the tool's output in that file, the
// report the window writes shows every table with its rows in the report view, which runs no script.
#include "app/exec_events.h"
#include "app/sysreport_view.h"
#include "app/sysreport_window.h"

#include "dialog_driver.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/webbrowser.h"
#include "platform/ui/window.h"
#include "support/temp_dir.h"
#include "ui/button.h"
#include "ui/message_window.h"
#include "ui/webview.h"
#include "utils/i18n.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The tool's output of a table report, as the window finds it in its output file once the last output record has
// come: values with markup and an ampersand, a number, a nested value, a null and an empty table.
constexpr const char* OUTPUT = R"j({"os_version":[{"name":"Debian GNU/Linux","version":"12 (bookworm)","major":12}],)j"
                               R"j("etc_hosts":[{"address":"127.0.0.1","hostnames":"localhost"},)j"
                               R"j({"address":"::1","hostnames":"<b>ip6</b> & co","extra":null}],)j"
                               R"j("mounts":[{"path":"/","options":{"ro":false}}],"users":[]})j";

struct Shown {
    bool viewed = false;
    std::string file;
    std::string text;
    std::string page;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls in the running loop until the report view is there (at most about 60 s), then reads what it shows and
// closes it and the report window.
void AwaitView(HWND dialog, Shown* shown, int tries)
{
    KytSondrReportViewParts parts;
    if (!KytSondrReportViewWindow_GetLast(&parts) && tries > 0) {
        QTimer::singleShot(20, [=] { AwaitView(dialog, shown, tries - 1); });
        return;
    }
    if (parts.window) {
        shown->viewed = true;
        shown->page = ReadAll(parts.path);
        test::WebBrowserView out;
        auto* web = static_cast<KytUiWebView*>(parts.webView);
        if (web->GetBrowser() && test::WebBrowserViewOf(web->GetBrowser()->GetControlWindow(), &out)) {
            shown->file = out.file;
            shown->text = out.text;
        }
        DestroyWindow(parts.window);
    }
    PostMessageW(dialog, WM_CLOSE, 0, 0);
}

void GenerateFromOutput(void* user, KytSondrReportWindow* window)
{
    auto* shown = static_cast<Shown*>(user);
    std::ofstream(KytSondrReportWindow_GetOutputPath(window), std::ios::binary) << OUTPUT;
    KytSondrReportView view;
    ASSERT_TRUE(KytSondrReportWindow_GetView(window, &view));
    view.title->SetText("Road <i>report</i> & more");
    const HWND hwnd = view.window;
    kyt_test::Soon([=] {
        PostMessageW(hwnd, KYT_EXEC_MSG_OUTPUT, 0, reinterpret_cast<LPARAM>(new KytExecOutputRecord{nullptr, 0, 1}));
        AwaitView(hwnd, shown, 3000);
    });
}

// The tables from the tool's output, once with Debian's Bootstrap and jQuery carried in the page and once where
// they are missing.
class SysReportWindowAssets : public ::testing::TestWithParam<bool> {};

TEST_P(SysReportWindowAssets, TheViewShowsEveryTableOfTheReportWithItsRowsWithoutScript)
{
    Texts texts;
    kyt_test::TempDir temp("kyt_sysreport_view");
    ASSERT_TRUE(temp.ok());
    kyt_test::TempDir noAssets("kyt_sysreport_noassets");
    ASSERT_TRUE(noAssets.ok());
    const char* oldTemp = std::getenv("TMPDIR");
    const std::string saved = oldTemp ? oldTemp : "";
    setenv("TMPDIR", temp.path().c_str(), 1);
    g_messages.clear();
    KytMessageWindow_SetTestHook(&Answer, nullptr);
    KytSondrReportWindow_SetMinimumStepTime(0);
    KytSondrReportWindow_SetAssetFolder(GetParam() ? nullptr : noAssets.path().c_str());
    Shown shown;
    KytSondrReportWindow_SetTestHook(&GenerateFromOutput, &shown);
    KytSondrReportWindow* window = KytSondrReportWindow_New(nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    KytSondrReportWindow_RunDialog(window);
    KytSondrReportWindow_SetTestHook(nullptr, nullptr);
    KytSondrReportWindow_SetAssetFolder(nullptr);
    KytSondrReportWindow_SetMinimumStepTime(1000);
    KytMessageWindow_SetTestHook(nullptr, nullptr);
    if (oldTemp)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");

    ASSERT_TRUE(shown.viewed) << "no report view";
    EXPECT_EQ(shown.file, temp.Path("Road _i_report__i_ & more.html"));
    const std::string& text = shown.text;
    // The title, each table's name with its columns and values (markup and "&" as they are), in the tool's order.
    size_t at = 0;
    for (const char* expected : {"Road <i>report</i> & more", "os_version", "name", "version", "major",
                                 "Debian GNU/Linux", "12 (bookworm)", "12", "etc_hosts", "address", "hostnames",
                                 "127.0.0.1", "localhost", "::1", "<b>ip6</b> & co", "mounts", "path", "options", "/",
                                 "{\"ro\":false}", "users", "No data"}) {
        const size_t found = text.find(expected, at);
        ASSERT_NE(found, std::string::npos) << "\"" << expected << "\" not shown after offset " << at << ":\n" << text;
        at = found + std::strlen(expected);
    }
    // The columns are the first row's: a key only a later row has is not one.
    EXPECT_EQ(text.find("extra"), std::string::npos) << text;
    // Nothing of the scripts shows, and no hint that the tables need one.
    for (const char* absent : {"jQuery", "var data", "function", "script"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in\n" << text;
    // The page asks for nothing from elsewhere: no element loads a script or style by address, and the styles it
    // carries import nothing.
    std::string markup;
    std::string styles;
    for (size_t at = 0; at < shown.page.size();) {
        const size_t script = shown.page.find("<script>", at);
        const size_t style = shown.page.find("<style>", at);
        const size_t open = std::min(script, style);
        markup += shown.page.substr(at, open == std::string::npos ? std::string::npos : open - at);
        if (open == std::string::npos)
            break;
        const bool isScript = open == script;
        const size_t close = shown.page.find(isScript ? "</script>" : "</style>", open);
        ASSERT_NE(close, std::string::npos);
        if (!isScript)
            styles += shown.page.substr(open, close - open);
        at = close;
    }
    for (const char* fetch : {" src=", "<link", "href=", "url("})
        EXPECT_EQ(markup.find(fetch), std::string::npos) << fetch << " in\n" << markup;
    for (const char* fetch : {"@import", "url(http", "url(//"})
        EXPECT_EQ(styles.find(fetch), std::string::npos) << fetch;
    // The view took its file with it; the window's output file went with the window.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
        files += entry.is_directory() ? 0 : 1;
    EXPECT_EQ(files, 0);
    // The packaged files are in the page where they are found.
    EXPECT_EQ(shown.page.find("jQuery v") != std::string::npos, GetParam());
    EXPECT_EQ(shown.page.find("Bootstrap v3") != std::string::npos, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Packaged, SysReportWindowAssets, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Found" : "Missing";
                         });

} // namespace
