// Writes PNGs of the system report window (its table list filled as a listing fills it, and the state after a
// failed listing) and of the report view showing a report page:
//   kyt_report_gallery <folder>
// at the DPI of DREX_UI_DPI (96 when unset), which is part of each file's name; on whatever display Qt finds
// (scripts/ui_gallery.sh starts an Xvfb for it and runs this at 96 and 144 DPI).
#include "gallery.h"
#include "app/sysreport_page.h"
#include "app/sysreport_view.h"
#include "app/sysreport_window.h"
#include "platform/ui/listview.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/web/webengine.h"
#include "shared/resource.h"
#include "ui/element.h"
#include "ui/fontcache.h"
#include "ui/listview.h"
#include "ui/message_window.h"
#include "ui/button.h"
#include "ui/webview.h"
#include "utils/i18n.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kyt::win;

// Qt's xcb platform talks to D-Bus, and libdbus keeps one buffer for the life of the process; Chromium inside the
// report view's WebEngine and fontconfig keep their process-wide objects too. None of them is ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}

// kyt::win::WEB_ENGINE_ASAN_OPTIONS, and the full unwinder, which reaches the frames that the suppressions name in
// Chromium (built without frame pointers). Called before anything is set up: a literal.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0:fast_unwind_on_malloc=0";
}

namespace {

void Settle()
{
    GallerySettle(10);
}

void Save(HWND hwnd, const std::string& name)
{
    Settle();
    GallerySaveWindow(hwnd, name.c_str());
}

// The tables as a listing on a Linux sharer shows them; two of them checked, a title typed.
void Listed(void*, KytSondrReportWindow* window)
{
    KytSondrReportView view;
    if (!KytSondrReportWindow_GetView(window, &view))
        return;
    static const char* const tables[] = {"block_devices", "cpu_info",   "dns_resolvers",  "etc_hosts",
                                         "groups",        "interface_addresses", "interface_details",
                                         "kernel_info",   "load_average", "logged_in_users", "memory_info",
                                         "mounts",        "os_version", "processes",      "routes",
                                         "system_info",   "uptime",     "users"};
    auto* list = static_cast<KytUiListView*>(view.tables);
    list->DeleteAllItems();
    int index = 0;
    for (const char* name : tables) {
        LVITEMX item;
        item.mask = LVIF_TEXT;
        item.iItem = index++;
        item.pszText = name;
        list->InsertItem(&item);
    }
    for (int checked : {12, 15}) {
        LVITEMX state;
        state.stateMask = LVIS_STATEIMAGEMASK;
        state.state = INDEXTOSTATEIMAGEMASK(2);
        SendMessageW(list->GetHandle(), LVM_SETITEMSTATE, static_cast<WPARAM>(checked),
                     reinterpret_cast<LPARAM>(&state));
    }
    view.title->SetText("Build server");
    // The listing's end: no status text, no error sign.
    view.status->SetText("");
    view.errorImage->SetVisible(0);
    const HWND hwnd = view.window;
    PostToUiThread([hwnd] {
        Save(hwnd, "sysreport_window");
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
}

// The window after a failed listing (the message that it could not be started, as there is no companion here,
// answered).
void Failed(void*, KytSondrReportWindow* window)
{
    KytSondrReportView view;
    if (!KytSondrReportWindow_GetView(window, &view))
        return;
    // Once the window's loop runs (the window is shown).
    const HWND hwnd = view.window;
    // A listing whose output could not be read: the error state.
    PostMessageW(hwnd, KYT_SONDR_MSG_TABLES, 0, -1);
    PostToUiThread([hwnd] {
        Save(hwnd, "sysreport_window_error");
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
}

// The message that the listing could not be started (no companion here) is answered at once.
void AnswerMessage(void*, const KytMessageWindowView* view)
{
    const HWND button = view->buttons[0]->GetHandle();
    PostToUiThread([button] { SendMessageW(button, BM_CLICK, 0, 0); });
}

void ReportWindow()
{
    KytMessageWindow_SetTestHook(&AnswerMessage, nullptr);
    KytSondrReportWindow_SetTestHook(&Listed, nullptr);
    KytSondrReportWindow_RunDialog(KytSondrReportWindow_New(nullptr, nullptr));
    KytSondrReportWindow_SetTestHook(&Failed, nullptr);
    KytSondrReportWindow_RunDialog(KytSondrReportWindow_New(nullptr, nullptr));
    KytSondrReportWindow_SetTestHook(nullptr, nullptr);
    KytMessageWindow_SetTestHook(nullptr, nullptr);
}

std::string Template(KytResource* theme, int index)
{
    char* text = nullptr;
    const int n = KytResource_GetReportTemplate(theme, index, &text);
    std::string out = n > 0 && text ? std::string(text, static_cast<size_t>(n)) : std::string();
    std::free(text);
    return out;
}

void ReportView(KytResource* theme)
{
    const auto data = KytSysReportJson::parse(R"json({
        "os_version": [{"name": "Debian GNU/Linux", "version": "12 (bookworm)", "major": 12, "minor": 0,
                        "codename": "bookworm", "platform": "debian", "arch": "x86_64"}],
        "system_info": [{"hostname": "build-server", "cpu_brand": "AMD EPYC 7763 64-Core Processor",
                         "cpu_logical_cores": 16, "physical_memory": 67430682624}],
        "logged_in_users": []
    })json");
    KytSysReportTemplates templates;
    templates.head = Template(theme, 0);
    templates.body = Template(theme, 1);
    templates.script = Template(theme, 2);
    KytSysReportAssets assets;
    KytSysReport_LoadAssets(KYT_SYSREPORT_ASSET_FOLDER, &assets);
    const std::string page = KytSysReport_PageText("Build server", data, false, templates, assets);
    const std::string folder = GalleryFolder() + "/report_page_" + std::to_string(GalleryDpi());
    QDir(QString::fromStdString(folder)).removeRecursively();
    QDir().mkpath(QString::fromStdString(folder));
    std::string path;
    if (KytSysReport_WriteFile(folder.c_str(), "Build server", page, &path) != 1) {
        std::fprintf(stderr, "cannot write the report page\n");
        return;
    }
    if (KytSondrReportViewWindow_Show("Build server", path.c_str()) != 1)
        return;
    KytSondrReportViewParts parts;
    if (!KytSondrReportViewWindow_GetLast(&parts))
        return;
    // The page's scripts have run once its load has ended (the first load, about:blank, ends first).
    auto* web = static_cast<KytUiWebView*>(parts.webView);
    const HWND control = web && web->GetBrowser() ? web->GetBrowser()->GetControlWindow() : nullptr;
    test::WebEngineView shown;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000 && (!test::WebEngineViewOf(control, &shown) || shown.completed < 2))
        Settle();
    for (int i = 0; i < 10; ++i)
        Settle();
    Save(parts.window, "sysreport_view");
    DestroyWindow(parts.window);
    Settle();
    QDir(QString::fromStdString(folder)).removeRecursively();
}

} // namespace

int main(int argc, char** argv)
{
    if (!GalleryBegin(argc, argv))
        return 1;
    UseWebEngine();
    if (Initialize(&argc, argv) != 1)
        return 1;
    FontCache_Init();
    KytI18n* i18n = KytI18n_New(true);
    KytResource* theme = KytResource_Get();
    if (!theme) {
        std::fprintf(stderr, "the theme resources cannot be loaded\n");
        return 1;
    }
    KytSondrReportWindow_SetMinimumStepTime(0);
    ReportWindow();
    ReportView(theme);
    Settle();
    KytResource_Release();
    KytI18n_Free(i18n);
    FontCache_Uninit();
    Shutdown();
    std::printf("%d pictures\n", GalleryWritten());
    return GalleryWritten() > 0 ? 0 : 1;
}
